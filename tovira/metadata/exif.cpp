/*
 * Turns a TIFF stream into one PhotoMetadata record. read_metadata parses the bytes and calls
 * fill_record, which copies the directory tags first and then merges the IPTC block and XMP packet
 * of IFD0. After that come the sources that depend on what the record already holds: maker notes
 * for a missing lens name, an embedded JPEG and further ISO tags for streams with the Panasonic
 * signature, and last the Sony autofocus reader. Unusable values come back as empty optionals, so
 * a bad tag leaves its field empty instead of failing the read.
 */
#include "tovira/metadata/exif.h"

#include <cmath>
#include <string_view>

#include "tovira/metadata/datetime.h"
#include "tovira/metadata/iptc.h"
#include "tovira/metadata/jpeg_segments.h"
#include "tovira/metadata/sony_af.h"
#include "tovira/metadata/text.h"
#include "tovira/metadata/xmp_packet.h"
#include "tovira/tiff/maker_note.h"

namespace tovira_metadata::exif {
namespace {

using tovira_tiff::Ifd;
using tovira_tiff::Tiff;
using tovira_tiff::TiffEntry;
using Bytes = std::span<const std::uint8_t>;

// Compares five bytes but drops six, so the padding byte after the NUL may hold any value; a block
// of exactly six bytes gives an empty view. Bytes without the prefix come back unchanged, which
// lets bare TIFF streams through. TIFF offsets count from the start of the returned view, so later
// maker-note calls must use it and not the input.
Bytes skip_exif_prefix(Bytes b) {
  static constexpr std::uint8_t kPrefix[5] = {'E', 'x', 'i', 'f', 0};
  if (b.size() > 5 && std::equal(kPrefix, kPrefix + 5, b.begin())) return b.subspan(6);
  return b;
}

// NaN fails the comparison and infinity fails isfinite, so both are refused along with zero and
// negatives.
bool positive(double v) { return v > 0 && std::isfinite(v); }

// The tag's entry in the Exif directory, else in IFD0.
const TiffEntry* exif_else_ifd0(const Ifd* exif, const Ifd& ifd0, std::uint16_t tag) {
  // The choice is made on presence, not content: an Exif entry with an unusable value still hides
  // the one in IFD0.
  if (exif)
    if (const auto* e = exif->entry(tag)) return e;
  return ifd0.entry(tag);
}

std::optional<double> positive_entry(const TiffEntry* e) {
  if (!e) return std::nullopt;
  const auto v = e->get_f64(0);
  if (v && positive(*v)) return v;
  return std::nullopt;
}

// Needs exactly four values with the first above zero; the negated test also refuses NaN there.
// The other three are not checked, so a zero among them does not reject the set.
std::optional<std::array<double, 4>> four_values(const TiffEntry& e) {
  const auto v = e.to_f64_vec();
  if (v.size() != 4 || !(v[0] > 0)) return std::nullopt;
  return std::array<double, 4>{v[0], v[1], v[2], v[3]};
}

// Takes the first directory in all_ifds order that owns a GPS directory, so it need not hang off
// IFD0. The Tiff keeps ownership, and the pointer is valid only while it lives.
const Ifd* gps_directory(const Tiff& tiff) {
  for (const Ifd* d : tiff.all_ifds())
    if (d->gps) return d->gps.get();
  return nullptr;
}

// Only the text is folded, so prefix must be given in upper case.
bool upper_starts_with(const std::optional<std::string>& s, std::string_view prefix) {
  return s && text::ascii_upper(text::trim(*s)).starts_with(prefix);
}

// Parses the note from its own bytes with base 0, because fill_record has no stream to pass. All
// four values must be positive and finite, the first two in ascending order and below 10000, the
// last two below 100: 24, 70, 2.8, 4 passes, while 70, 24, 2.8, 4 is refused.
std::optional<std::array<double, 4>> nikon_lens_spec(const Ifd* exif, bool big_endian) {
  if (!exif) return std::nullopt;
  const auto bytes = exif->get_bytes(37500);
  if (!bytes) return std::nullopt;
  const auto note = tovira_tiff::parse_maker_note(*bytes, 0, bytes->size(), big_endian);
  if (!note) return std::nullopt;
  const auto v = note->ifd.get_f64_vec(132);
  if (!v || v->size() != 4) return std::nullopt;
  for (double x : *v)
    if (!positive(x)) return std::nullopt;
  const auto& a = *v;
  if (!(a[0] < 10000) || !(a[1] >= a[0] && a[1] < 10000) || !(a[2] < 100) || !(a[3] < 100))
    return std::nullopt;
  return std::array<double, 4>{a[0], a[1], a[2], a[3]};
}

// Returns the first of three dates that parse_exif accepts, so a malformed one falls through to
// the next. Each date is tied to its own sub-second and offset tags, which are read from the Exif
// directory even when the date comes from IFD0. An unreadable offset leaves the time without one
// but does not reject the date.
std::optional<MetaDateTime> capture_time(const Ifd& ifd0, const Ifd* exif) {
  struct Triple {
    const Ifd* dir;
    std::uint16_t date, subsec, offset;
  };
  const Triple triples[] = {
      {exif, 36867, 37521, 36881}, {exif, 36868, 37522, 36882}, {&ifd0, 306, 37520, 36880}};
  for (const auto& t : triples) {
    const auto text = tag_text(t.dir, t.date);
    if (!text) continue;
    auto v = datetime::parse_exif(*text);
    if (!v) continue;
    if (const auto sub = tag_text(exif, t.subsec)) *v = datetime::with_subsec(*v, *sub);
    v->has_offset = false;
    v->offset_minutes = 0;
    if (const auto off_text = tag_text(exif, t.offset))
      if (const auto off = datetime::parse_offset(*off_text)) {
        v->has_offset = true;
        v->offset_minutes = *off;
      }
    return v;
  }
  return std::nullopt;
}

// Both angles and both hemisphere letters are required: without a letter the sign would be a
// guess, so there is no position at all. Altitude is optional and cannot cost the position.
std::optional<GpsPosition> gps_position(const Ifd* gps) {
  if (!gps) return std::nullopt;
  auto lat = gps_degrees(*gps, 2);
  auto lon = gps_degrees(*gps, 4);
  if (!lat || !lon) return std::nullopt;
  const RefSign ns = gps_ref_sign(*gps, 1, 'N', 'S');
  const RefSign ew = gps_ref_sign(*gps, 3, 'E', 'W');
  if (ns == RefSign::Neither || ew == RefSign::Neither) return std::nullopt;
  if (ns == RefSign::Negative) *lat = -*lat;
  if (ew == RefSign::Negative) *lon = -*lon;
  if (std::fabs(*lat) > 90 || std::fabs(*lon) > 180) return std::nullopt;
  GpsPosition p;
  p.latitude = *lat;
  p.longitude = *lon;
  if (const auto alt = gps->get_f64(6); alt && std::isfinite(*alt)) {
    // A reference of 1 marks an altitude below sea level; an absent or different reference leaves
    // the sign as stored.
    p.altitude = gps->get_u32(5) == 1u ? -*alt : *alt;
  }
  return p;
}

}  // namespace

std::optional<std::string> tag_text(const Ifd* dir, std::uint16_t tag) {
  if (!dir) return std::nullopt;
  const TiffEntry* e = dir->entry(tag);
  if (!e) return std::nullopt;
  const auto s = e->to_string();
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  // Text made only of spaces and NULs counts as absent, which lets callers move on to a fallback
  // tag. The explicit length 2 keeps the NUL in the search set, since a plain literal would end at
  // it.
  if (t.find_first_not_of(std::string_view{" \0", 2}) == std::string_view::npos)
    return std::nullopt;
  // t is a view into the local s, so the result has to be a copy.
  return std::string(t);
}

// Sums degrees, minutes and seconds: 40, 26, 46.8 gives 40 + 0.4333 + 0.013 = 40.4463. Parts
// beyond the stored count stay 0, so a single decimal value works too, but a stored part that
// cannot be read fails the whole angle. The hemisphere sign is applied by gps_position.
std::optional<double> gps_degrees(const Ifd& gps, std::uint16_t tag) {
  const TiffEntry* e = gps.entry(tag);
  if (!e) return std::nullopt;
  const std::size_t n = e->value.len();
  double parts[3] = {0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0 && n <= i) break;
    const auto v = e->get_f64(i);
    if (!v) return std::nullopt;
    parts[i] = *v;
  }
  const double deg = parts[0] + parts[1] / 60 + parts[2] / 3600;
  if (!std::isfinite(deg)) return std::nullopt;
  return deg;
}

// Judges by the first letter after leading white space, in either case; the two letters must be
// passed in upper case. Neither covers a missing tag, empty text and any other letter.
RefSign gps_ref_sign(const Ifd& gps, std::uint16_t tag, char positive, char negative) {
  const TiffEntry* e = gps.entry(tag);
  if (!e) return RefSign::Neither;
  const auto s = e->to_string();
  if (!s) return RefSign::Neither;
  const std::string_view t = text::trim_start(*s);
  if (t.empty()) return RefSign::Neither;
  char c = t[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == negative) return RefSign::Negative;
  if (c == positive) return RefSign::Positive;
  return RefSign::Neither;
}

// Needs at least one directory in tiff, since front() on an empty list is undefined. It also runs
// on the TIFF inside an embedded JPEG, so it may rely only on what the Tiff holds.
PhotoMetadata fill_record(const Tiff& tiff) {
  PhotoMetadata r;
  const Ifd& ifd0 = tiff.ifds.front();
  const Ifd* exif = tiff.exif_ifd();
  r.make = tag_text(&ifd0, 271);
  r.model = tag_text(&ifd0, 272);
  if (!r.model) r.model = tag_text(&ifd0, 50708);
  r.software = tag_text(&ifd0, 305);
  r.artist = tag_text(&ifd0, 315);
  r.copyright = tag_text(&ifd0, 33432);
  r.description = tag_text(&ifd0, 270);
  r.body_serial = tag_text(exif, 42033);
  if (!r.body_serial) r.body_serial = tag_text(&ifd0, 50735);
  r.lens_make = tag_text(exif, 42035);
  r.lens_model = tag_text(exif, 42036);
  r.lens_serial = tag_text(exif, 42037);

  // If the Exif entry is present but unusable, the IFD0 entry is not tried; only the Nikon maker
  // note can still fill the gap.
  if (const TiffEntry* spec = exif ? exif->entry(42034) : nullptr) {
    r.lens_spec = four_values(*spec);
  } else if (const TiffEntry* info = ifd0.entry(50736)) {
    r.lens_spec = four_values(*info);
  }
  if (!r.lens_spec && upper_starts_with(r.make, "NIKON"))
    r.lens_spec = nikon_lens_spec(exif, tiff.big_endian);

  // The record counts orientations from 0, so stored 1..8 becomes 0..7 (6 gives 5); other values
  // leave the field untouched.
  if (const auto o = ifd0.get_u16(274); o && *o >= 1 && *o <= 8)
    r.orientation = static_cast<std::uint8_t>(*o - 1);
  // 65535 is -1 seen as an unsigned 16-bit number, so it is treated like the negatives; ratings
  // above 5 are capped.
  if (const auto v = ifd0.get_i64(18246))
    r.rating = (*v == 65535 || *v < 0) ? std::int8_t{-1}
                                       : static_cast<std::int8_t>(std::min<std::int64_t>(*v, 5));

  // Without a direct value the APEX one is converted: time is 2^-Tv, so 7 gives 1/128 s, and the
  // f-number below is 2^(Av/2), so 6 gives f/8. The limit of 64 also refuses NaN and keeps the
  // result finite and above zero.
  r.exposure_time = positive_entry(exif_else_ifd0(exif, ifd0, 33434));
  if (!r.exposure_time && exif)
    if (const auto tv = exif->get_f64(37377); tv && std::fabs(*tv) < 64)
      r.exposure_time = std::exp2(-*tv);
  r.f_number = positive_entry(exif_else_ifd0(exif, ifd0, 33437));
  if (!r.f_number && exif)
    if (const auto av = exif->get_f64(37378); av && std::fabs(*av) < 64)
      r.f_number = std::exp2(*av / 2);

  // a is the primary ISO and b the substitute; 0 counts as absent. 65535 is the most a 16-bit tag
  // can hold, so there b wins if it exists: 65535 with b = 102400 gives 102400, while a = 400
  // stays 400 whatever b says.
  std::optional<std::uint64_t> a;
  if (const TiffEntry* e = exif_else_ifd0(exif, ifd0, 34855)) a = e->get_u64(0);
  if (a == 0u) a.reset();
  std::optional<std::uint64_t> b;
  if (exif) {
    b = exif->get_u64(34866);
    if (b == 0u) b = exif->get_u64(34867);
    if (b == 0u) b.reset();
  }
  std::optional<std::uint64_t> iso = a ? ((*a == 65535 && b) ? b : a) : b;
  if (iso) r.iso = static_cast<std::uint32_t>(std::min<std::uint64_t>(*iso, 0xFFFFFFFFu));

  r.focal_length = positive_entry(exif_else_ifd0(exif, ifd0, 37386));
  if (exif) {
    r.focal_length_35mm = positive_entry(exif->entry(41989));
    if (const auto v = exif->get_f64(37380); v && std::isfinite(*v) && std::fabs(*v) < 100)
      r.exposure_bias = v;
    r.exposure_program = exif->get_u16(34850);
    r.metering_mode = exif->get_u16(37383);
    r.white_balance = exif->get_u16(41987);
    if (const auto f = exif->get_u16(37385)) r.flash = Flash{*f, (*f & 1u) != 0};
  }
  r.capture_time = capture_time(ifd0, exif);

  // Width and height fall back separately, each when its Exif value is missing or zero.
  if (const auto w = exif ? exif->get_u32(40962) : std::nullopt; w && *w != 0)
    r.pixel_width = w;
  else
    r.pixel_width = ifd0.get_u32(256);
  if (const auto h = exif ? exif->get_u32(40963) : std::nullopt; h && *h != 0)
    r.pixel_height = h;
  else
    r.pixel_height = ifd0.get_u32(257);

  r.gps = gps_position(gps_directory(tiff));

  // Kinds 0 and 6 are used as bytes directly. Other kinds are turned back into bytes in the file's
  // own order; with the wrong order the dataset headers would be scrambled and the walk in
  // parse_iptc would stop.
  if (const TiffEntry* e = ifd0.entry(33723)) {
    const auto k = e->value.kind();
    std::vector<std::uint8_t> bytes;
    if (k == 0 || k == 6) {
      const auto v = e->as_bytes();
      bytes.assign(v->begin(), v->end());
    } else {
      bytes = e->value.to_bytes(tiff.big_endian);
    }
    r.fill_missing(parse_iptc(bytes));
  }
  if (const TiffEntry* e = ifd0.entry(700)) {
    if (const auto raw = e->as_bytes()) {
      const std::string packet = text::decode_lossy(
          std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
      if (const auto x = parse_xmp_packet(packet)) {
        // The size found in the directories is put back after the merge, even when it is empty, so
        // the packet cannot change it.
        const auto width = r.pixel_width;
        const auto height = r.pixel_height;
        r.overlay_xmp(x->record);
        r.fill_missing(x->record);
        r.pixel_width = width;
        r.pixel_height = height;
      }
    }
  }
  return r;
}

// The signature is checked on the entry's bytes, but the note is parsed from the whole stream at
// the entry's offset. stream must therefore be the same view that tiff was parsed from.
std::optional<std::string> panasonic_lens_model(Bytes stream, const Tiff& tiff) {
  const Ifd* exif = tiff.exif_ifd();
  if (!exif) return std::nullopt;
  const TiffEntry* e = exif->entry(37500);
  if (!e) return std::nullopt;
  const auto k = e->value.kind();
  if (k != 0 && k != 6) return std::nullopt;
  const auto bytes = e->as_bytes();
  static constexpr std::string_view kSig{"Panasonic\0", 10};
  if (bytes->size() < 10 ||
      std::string_view(reinterpret_cast<const char*>(bytes->data()), 10) != kSig)
    return std::nullopt;
  const auto note = tovira_tiff::parse_maker_note(stream, e->offset, e->count(), tiff.big_endian);
  if (!note) return std::nullopt;
  return tag_text(&note->ifd, 81);
}

// Drops 65535 only when the tag is stored as kind 2 and neither of the two further tags holds a
// nonzero value, which would show the ISO to be more than a 16-bit ceiling. Any other ISO passes
// through unchanged.
std::optional<std::uint32_t> trusted_iso(std::optional<std::uint32_t> iso, const Tiff& tiff) {
  if (!iso || *iso != 65535) return iso;
  const Ifd* exif = tiff.exif_ifd();
  const TiffEntry* ps = exif_else_ifd0(exif, tiff.ifds.front(), 34855);
  if (!ps || ps->value.kind() != 2) return iso;
  if (exif) {
    for (std::uint16_t tag : {std::uint16_t{34866}, std::uint16_t{34867}}) {
      const auto v = exif->get_u64(tag);
      if (v && *v != 0) return iso;
    }
  }
  return std::nullopt;
}

std::expected<PhotoMetadata, tovira_tiff::TiffError> read_metadata(
    Bytes bytes, const tovira_tiff::TiffLimits& limits) {
  const Bytes stream = skip_exif_prefix(bytes);
  const auto tiff = tovira_tiff::parse_tiff(stream, limits);
  if (!tiff) return std::unexpected(tiff.error());
  PhotoMetadata r = fill_record(*tiff);
  const Ifd& ifd0 = tiff->ifds.front();
  if (!r.lens_model) {
    r.lens_model = panasonic_lens_model(stream, *tiff);
    // The make is read from IFD0 again because r.make has already been through the merges in
    // fill_record.
    if (!r.lens_model && upper_starts_with(tag_text(&ifd0, 271), "CANON")) {
      const Ifd* exif = tiff->exif_ifd();
      if (const TiffEntry* e = exif ? exif->entry(37500) : nullptr)
        if (const auto note =
                tovira_tiff::parse_maker_note(stream, e->offset, e->count(), tiff->big_endian))
          r.lens_model = tag_text(&note->ifd, 149);
    }
  }
  static constexpr std::uint8_t kPanasonic[4] = {0x49, 0x49, 0x55, 0x00};
  if (stream.size() >= 4 && std::equal(kPanasonic, kPanasonic + 4, stream.begin())) {
    // Has to run before the merge below, so that the field is empty when the embedded record
    // offers its ISO. The embedded value gets the same check against its own Tiff.
    r.iso = trusted_iso(r.iso, *tiff);
    if (const TiffEntry* e = ifd0.entry(46)) {
      if (const auto jpeg = e->as_bytes()) {
        const auto blobs = container::jpeg_blobs(*jpeg);
        if (blobs.exif) {
          const Bytes inner = skip_exif_prefix(*blobs.exif);
          if (const auto t = tovira_tiff::parse_tiff(inner, limits)) {
            PhotoMetadata embedded = fill_record(*t);
            if (!embedded.lens_model) embedded.lens_model = panasonic_lens_model(inner, *t);
            embedded.iso = trusted_iso(embedded.iso, *t);
            r.fill_missing(embedded);
          }
        }
      }
    }
    // Last resort for the ISO. The bounds leave out 0 and the all-ones values 65535 and
    // 4294967295, and an entry of another kind is ignored.
    if (!r.iso) {
      const TiffEntry* t23 = ifd0.entry(23);
      const TiffEntry* t55 = ifd0.entry(55);
      if (t23 && t23->value.kind() == 2) {
        if (const auto v = ifd0.get_u32(23); v && *v >= 1 && *v <= 65534) r.iso = v;
      }
      if (!r.iso && t55 && t55->value.kind() == 3) {
        if (const auto v = ifd0.get_u32(55); v && *v >= 1 && *v <= 4294967294u) r.iso = v;
      }
    }
  }
  // Comes last because it takes the merged make, model and 0-based orientation.
  r.sony_af = makernote::read_sony_af(stream, *tiff, r.make, r.model, r.orientation);
  return r;
}

PhotoMetadata read(Bytes bytes) {
  auto r = read_metadata(bytes, tovira_tiff::TiffLimits{});
  // r is not const, so the record is moved out and not copied. The parse error is lost here;
  // callers that need it use read_metadata.
  return r ? std::move(*r) : PhotoMetadata{};
}

std::optional<std::uint16_t> read_tags(Bytes bytes) {
  const auto tiff = tovira_tiff::parse_tiff(skip_exif_prefix(bytes), tovira_tiff::TiffLimits{});
  if (!tiff) return std::nullopt;
  // Read as 64 bits before clamping, so a stored 70000 gives 65535 and does not wrap to 4464.
  const auto v = tiff->ifds.front().get_u64(274);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 65535));
}

}  // namespace tovira_metadata::exif
