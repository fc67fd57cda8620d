// Drives what the export road does with a photo's own bytes before any pixel is developed: the
// libjpeg wrapper (decode under limits, the frame-size walk), the metadata carried into every
// exported file (segment walk, EXIF blocks, the EXIF rewritten with the exported size, the EXIF
// built for a raw source), the engine's EXIF facts (capture time, orientation, ISO) and the
// culling preparation's header record. The first byte picks the road; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "engine/cull/exif.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// A small finished encoding, as the encoder hands it to the metadata step.
const std::vector<std::uint8_t>& encoded_photo() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> rgba(16 * 8 * 4);
    for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
    auto encoded = engine::jpeg::encode(rgba, 16, 8, 85);
    if (!encoded) std::abort();
    return std::move(*encoded);
  }();
  return bytes;
}

void decode(Bytes file, std::uint8_t flags) {
  engine::jpeg::DecodeOptions options;
  options.rgba = (flags & 1) != 0;
  // Small enough that a hostile header is refused instead of allocated at fuzzing speed.
  options.max_dimension = 2048;
  options.max_scans = 100;
  options.max_memory = 64u << 20;
  const auto decoded = engine::jpeg::decode_with_options(file, options);
  if (decoded && decoded->header) {
    const std::size_t want = std::size_t{decoded->header->width} * decoded->header->height *
                             (options.rgba ? 4 : 3);
    if (decoded->pixels.size() != want) std::abort();
  }
  (void)engine::jpeg::frame_size(file);
}

void carry_metadata(Bytes file) {
  for (const Bytes seg : engine::jpeg::segments(file)) {
    // Every kept segment is a whole marker segment lying inside the file.
    if (seg.size() < 4 || seg[0] != 0xFF) std::abort();
    if (seg.size() != 2 + ((std::size_t{seg[2]} << 8) | seg[3])) std::abort();
  }
  (void)engine::jpeg::exif_blocks(file);
  const std::vector<std::uint8_t>& encoded = encoded_photo();
  const auto out = engine::jpeg::with_metadata(file, encoded);
  // The metadata step adds at most what the size cap was told it would add (less when it cuts
  // a thumbnail), and the exported file still shows the encoded frame.
  if (out.size() > encoded.size() + engine::jpeg::metadata_overhead(file)) std::abort();
  if (engine::jpeg::frame_size(out) != engine::jpeg::frame_size(encoded)) std::abort();
  if (const auto built = engine::jpeg::exif_from_source(file)) {
    (void)engine::jpeg::with_metadata(*built, encoded);
  }
}

void exif_facts(Bytes file) {
  (void)engine::exif::capture_time(file);
  const std::uint16_t orientation = engine::exif::orientation(file);
  if (orientation < 1 || orientation > 8) std::abort();
  (void)engine::exif::iso(file);
}

void walk_tiff(Bytes file, std::uint8_t flags) {
  const auto block = engine::exif::open_block(file);
  if (!block) return;
  if (const auto root = engine::exif::ifd0(*block)) {
    (void)engine::exif::find_entry(*block, root->first, root->second, 274);
    (void)engine::exif::exif_ifd(*block);
  }
  const auto offset = engine::exif::u32_at(*block, 4).value_or(8);
  (void)engine::jpeg::ifd_extent(file, block->big_endian, offset);
  std::vector<std::uint8_t> copy(file.begin(), file.end());
  (void)engine::jpeg::patch_sizes(copy, block->big_endian, offset, 6000u + flags, 4000);
}

void built_exif(Bytes rest) {
  FuzzedDataProvider in(rest.data(), rest.size());
  engine::jpeg::ExifFields fields;
  auto text = [&]() -> std::optional<std::string> {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(300);
  };
  fields.make = text();
  fields.model = text();
  fields.orientation = in.ConsumeIntegralInRange<std::uint16_t>(1, 8);
  fields.date = text();
  fields.sub_second = text();
  fields.serial = text();
  if (in.ConsumeBool()) fields.iso = in.ConsumeIntegral<std::uint32_t>();
  const auto block = engine::jpeg::build_exif_block(fields);
  if (!block) return;
  // What the program writes, it reads back.
  if (engine::exif::orientation(*block) != fields.orientation) std::abort();
  if (fields.iso && *fields.iso != 0 && engine::exif::iso(*block) != fields.iso) std::abort();
  carry_metadata(*block);
  (void)engine::jpeg::exif_for_raw(fields.make.value_or(""), fields.model.value_or(""),
                                   in.ConsumeIntegral<std::uint16_t>(), fields.iso);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const Bytes file(data + 1, size - 1);
  switch (selector % 6) {
    case 0: decode(file, selector >> 3); break;
    case 1: carry_metadata(file); break;
    case 2: exif_facts(file); break;
    case 3: (void)engine::cull::exif::parse_head(file); break;
    case 4: walk_tiff(file, selector); break;
    case 5: built_exif(file); break;
  }
  return 0;
}
