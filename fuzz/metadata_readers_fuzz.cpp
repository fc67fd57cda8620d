// Drives the photo-metadata readers that whole-file fuzzing reaches only by luck: the Canon CR3
// box walk with its codec, sensor and timed-metadata parsers, the IPTC block reader, the Sony
// autofocus reader (handed a supported body, so the maker note itself is what varies) and the
// quick EXIF/XMP/Photoshop readers and rewriters of the still-image decoders. The first byte picks
// the reader; the rest is the data.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tovira/metadata/cr3.h"
#include "tovira/metadata/iptc.h"
#include "tovira/metadata/quick.h"
#include "tovira/metadata/sony_af.h"
#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tiff.h"

namespace {

using Bytes = std::span<const std::uint8_t>;
namespace container = tovira_metadata::container;
namespace makernote = tovira_metadata::makernote;

// Parsing failure is an accepted outcome and ends the run quietly. Once read_cr3 succeeds, the
// ranges it hands back are held against the input, and one that leaves it aborts, which the fuzzer
// records as a crash.
void cr3(Bytes file) {
  std::uint32_t budget = 4096;
  (void)container::list_boxes(file, 0, file.size(), budget);
  const auto boxes = container::read_cr3(file);
  if (!boxes) return;
  // The length is compared with the bytes left after the offset, because offset + length could
  // wrap round and pass. In a 100-byte file, offset 90 with length 10 passes and length 11 aborts.
  // The offset test must come first, or the subtraction itself would wrap.
  auto inside = [&](const container::ByteRange& r) {
    if (r.offset > file.size() || file.size() - r.offset < r.length) std::abort();
  };
  for (const auto& range : boxes->cmt) {
    if (range) inside(*range);
  }
  if (boxes->thumbnail) inside(*boxes->thumbnail);
  if (boxes->xmp_packet) inside(*boxes->xmp_packet);
  for (const container::Cr3Track& track : boxes->tracks) {
    (void)container::cr3_cmp1(track, file);
    (void)container::cr3_sensor_box(track, file);
  }
  // These ranges come from cr3_ctmd, not read_cr3, so they need their own check.
  for (const container::Cr3TimedRecord& record : container::cr3_ctmd(*boxes, file)) {
    inside(record.data_range);
  }
}

// Hands the payload straight to both parsers, so an input needs no valid box structure to reach
// them.
void cr3_parts(Bytes payload) {
  (void)container::parse_cmp1(payload);
  (void)container::parse_sensor_box(payload);
}

void iptc(Bytes block, std::uint8_t flags) {
  (void)tovira_metadata::parse_iptc(block);
  (void)tovira_metadata::iptc::dataset_text(block, (flags & 1) != 0);
}

// An absent result is fine; a present one must hold fractions from 0 to 1. NaN compares false with
// both bounds, so only the isfinite test catches it.
void check_af(const std::optional<tovira_metadata::SonyAf>& af) {
  if (!af) return;
  for (const double v : af->focus_box) {
    if (!std::isfinite(v) || v < 0 || v > 1) std::abort();
  }
}

constexpr std::string_view kBodies[] = {"ILCE-7M4", "ILCE-1", "DSC-RX100M7", "ZV-E10", "ILCE-6400"};

void sony_af(Bytes stream, std::uint8_t flags) {
  const auto tiff = tovira_tiff::Tiff::parse(stream);
  // Bytes that are not a TIFF still exercise the two helpers that take a raw block. Bit 0 of the
  // flags is the switch, the remaining bits the second argument.
  if (!tiff) {
    (void)makernote::sony_decipher_9402((flags & 1) != 0, flags >> 1, stream);
    (void)makernote::focus_frame_size((flags & 1) != 0, stream);
    return;
  }
  // The low three flag bits give the orientation and the bits above them the body: flags 10 means
  // orientation 2 and index 1, "ILCE-1".
  const std::uint8_t orientation = flags % 8;
  const std::optional<std::string> make = std::string("SONY");
  const std::optional<std::string> model = std::string(kBodies[(flags >> 3) % std::size(kBodies)]);
  check_af(makernote::read_sony_af(stream, *tiff, make, model, orientation));
  // The first directory read as if it were the maker note, so the fuzzer need not build one.
  for (const tovira_tiff::Ifd* ifd : tiff->all_ifds()) {
    check_af(makernote::sony_af_from_note(*ifd, tiff->big_endian, orientation));
    if (const tovira_tiff::TiffEntry* note = ifd->entry(37500)) {
      if (const auto parsed = tovira_tiff::parse_maker_note(stream, note->offset, note->count(),
                                                            tiff->big_endian)) {
        // Uses the byte order found for the note, which can differ from that of the enclosing
        // file.
        check_af(makernote::sony_af_from_note(parsed->ifd, parsed->big_endian, orientation));
      }
    }
  }
}

void quick(Bytes data, std::uint8_t flags) {
  namespace exif = tovira_metadata::exif;
  namespace xmp = tovira_metadata::xmp;
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (flags % 3) {
    case 0: {
      (void)exif::read_ifd0_basic(data);
      // A classic directory starts with a two-byte entry count, so stepping back 2 from the first
      // entry finds its start: 10 gives 8. The guard keeps the subtraction from going below zero.
      if (const auto where = exif::locate_ifd0(data); where && !where->bigtiff) {
        (void)exif::read_classic_ifd(data, where->big_endian, where->first_entry >= 2
                                                                  ? where->first_entry - 2
                                                                  : 0);
      }
      const std::uint16_t orientation = exif::orientation(data);
      // Holds for any input, including one without a readable orientation.
      if (orientation < 1 || orientation > 8) std::abort();
      if (const auto reset = exif::reset_orientation(data)) {
        // The copy keeps its size and now reads upright.
        if (reset->size() != data.size() || exif::orientation(*reset) != 1) std::abort();
      }
      (void)exif::resolution(data);
      break;
    }
    case 1: {
      // Feeds the rewritten packet back in, so the rewriter also meets its own output.
      if (const auto reset = xmp::reset_orientation(text)) (void)xmp::reset_orientation(*reset);
      (void)xmp::resolution(text);
      (void)tovira_metadata::xmp_text_values(text, "tiff:Orientation");
      (void)tovira_metadata::parse_rational_text(text.substr(0, 64));
      break;
    }
    case 2: (void)tovira_metadata::psir::resolution_info(data); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const Bytes rest(data + 1, size - 1);
  // The remainder uses the whole byte, while the flags are its upper five bits, 0 to 31. Byte 83
  // picks sony_af with flags 10.
  switch (selector % 5) {
    case 0: cr3(rest); break;
    case 1: cr3_parts(rest); break;
    case 2: iptc(rest, selector >> 3); break;
    case 3: sony_af(rest, selector >> 3); break;
    case 4: quick(rest, selector >> 3); break;
  }
  return 0;
}
