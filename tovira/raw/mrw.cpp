/*
 * Decodes MRW files, in which a run of tagged blocks is followed by the sensor data. parse_blocks
 * records where each block's contents lie, and decode looks blocks up by tag: PRD is required and
 * gives geometry and storage, while WBG (white balance) and TTW (an embedded TIFF with orientation
 * and camera) are optional. Blocks hold positions rather than bytes, so they only make sense with
 * the file they came from. Since parse_blocks keeps only blocks that end at or before data_offset,
 * decode slices them without checking again.
 */
#include "tovira/raw/mrw.h"

#include <cstring>

#include "base/format.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::mrw {

namespace {

// Neither reader checks bounds, so callers must first make sure that all four (or two) bytes
// exist.
std::uint32_t mrw_be32(std::span<const std::uint8_t> b, std::uint64_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t mrw_be16(std::span<const std::uint8_t> b, std::uint64_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Compares exactly three bytes, as tags have no terminator. If a tag occurs twice, the first in
// file order is used.
const MrwBlock* first_block(const MrwBlocks& blocks, const char* tag) {
  for (const MrwBlock& b : blocks.blocks)
    if (std::memcmp(b.tag.data(), tag, 3) == 0) return &b;
  return nullptr;
}

// Lets the storage error be worded even when the PRD block ends before the byte it reports.
std::string optional_byte(std::span<const std::uint8_t> prd, std::size_t at) {
  return at < prd.size() ? base::format("Some({})", prd[at]) : std::string("None");
}

}  // namespace

std::optional<MrwBlocks> parse_blocks(std::span<const std::uint8_t> file) {
  if (file.size() < 8 || std::memcmp(file.data(), "\0MRM", 4) != 0) return std::nullopt;
  // The stored length counts from byte 8, so the sensor data starts at 8 plus that length; the sum
  // is 64-bit and cannot wrap.
  const std::uint64_t d = 8ull + mrw_be32(file, 4);
  if (d > file.size()) return std::nullopt;
  MrwBlocks out;
  out.data_offset = d;
  std::uint64_t pos = 8;
  // A block at 8 with n = 24 has its contents at 16 and the next header at 40. Each step moves at
  // least 8 bytes, so a zero length cannot stall the walk. A block running past d ends it without
  // an error, and the blocks found so far are kept.
  while (out.blocks.size() < 64) {
    if (pos + 8 > d) break;
    const std::uint64_t n = mrw_be32(file, pos + 4);
    const std::uint64_t end = pos + 8 + n;
    if (end > d) break;
    // A block whose first byte is not zero is left out, but its length is still followed to the
    // next one.
    if (file[pos] == 0) out.blocks.push_back({{static_cast<char>(file[pos + 1]), static_cast<char>(file[pos + 2]),
                                               static_cast<char>(file[pos + 3])},
                                              pos + 8, n});
    pos = end;
  }
  return out;
}

std::optional<AsShotWb> wbg_white_balance(std::span<const std::uint8_t> wbg,
                                          std::span<const std::uint8_t> cell_colors) {
  double sum[3] = {}, count[3] = {};
  for (std::size_t i = 0; i < std::min<std::size_t>(cell_colors.size(), 4); ++i) {
    // Value i occupies bytes 4 + 2i and 5 + 2i, so the fourth one needs 12 bytes.
    if (wbg.size() < 6 + 2 * i) return std::nullopt;
    // Values are averaged per colour, with any colour above 2 counted as 2. For cells coloured 0,
    // 1, 1, 2 holding 512, 256, 260, 384 the means are 512, 258, 384 and the result is about 1.98,
    // 1, 1.49.
    const std::size_t c = std::min<std::uint8_t>(cell_colors[i], 2);
    sum[c] += mrw_be16(wbg, 4 + 2 * i);
    count[c] += 1;
  }
  float mean[3];
  for (int c = 0; c < 3; ++c) {
    // A colour with no cell or a zero sum gives no balance at all, which also keeps the divisions
    // below from dividing by zero.
    if (count[c] == 0 || !(sum[c] > 0)) return std::nullopt;
    mean[c] = static_cast<float>(sum[c] / count[c]);
  }
  return AsShotWb{mean[0] / mean[1], 1.0f, mean[2] / mean[1]};
}

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  const auto blocks = parse_blocks(file);
  if (!blocks) return std::unexpected(RawError::corrupt("Mrw block header"));
  const MrwBlock* prd_block = first_block(*blocks, "PRD");
  if (!prd_block) return std::unexpected(RawError::unsupported("Mrw file without a PRD block"));
  const auto prd = file.subspan(prd_block->data, prd_block->length);
  if (prd.size() < 16) return std::unexpected(RawError::corrupt("Mrw PRD block too short"));
  // The size test comes first so that bytes 16 and 18 can be read. Byte 16 then selects the
  // layout: 16 means two bytes per sample, 12 means two samples packed in three bytes.
  const bool supported = prd.size() >= 19 && ((prd[16] == 16 && prd[18] == 0x52) || (prd[16] == 12 && prd[18] == 0x59));
  if (!supported)
    return std::unexpected(RawError::unsupported(base::format(
        "Mrw storage {}/{} is not decoded yet", optional_byte(prd, 16), optional_byte(prd, 18))));
  if (prd.size() < 24) return std::unexpected(RawError::corrupt("Mrw PRD block too short"));
  const bool packed = prd[16] == 12;
  const std::uint16_t bayer = mrw_be16(prd, 22);
  CfaPattern cfa;
  if (bayer == 1) cfa = CfaPattern::from_name("RGGB");
  else if (bayer == 4) cfa = CfaPattern::from_name("GBRG");
  else return std::unexpected(RawError::unsupported(base::format("Mrw Bayer layout {}", bayer)));
  const std::uint64_t h = mrw_be16(prd, 8), w = mrw_be16(prd, 10);
  const std::uint64_t image_h = mrw_be16(prd, 12), image_w = mrw_be16(prd, 14);
  if (w == 0 || h == 0 || (packed && w % 2 != 0)) return std::unexpected(RawError::corrupt("Mrw sensor size"));
  const std::uint64_t n = w * h;
  if (n > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));
  // With 3000 x 2000 samples this is 9,000,000 bytes packed or 12,000,000 unpacked. Packed widths
  // are even, so n / 2 is exact. The length is checked for metadata only as well.
  const std::uint64_t need = packed ? 3 * (n / 2) : 2 * n;
  if (file.size() < blocks->data_offset + need)
    return std::unexpected(RawError::corrupt(base::format("Mrw sensor data truncated (needs {} bytes)", need)));

  RawImage img;
  img.samples = Samples::zeros_u16(0);
  // Stands as the white level when only metadata is wanted, since no samples are then read to
  // estimate one.
  img.white = {4095.0f};
  if (!metadata_only) {
    Samples::U16 samples(n, 0);
    const auto data = file.subspan(blocks->data_offset, need);
    if (packed) {
      unpack::unpack_msb_stream(data, 12, samples);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) samples[i] = mrw_be16(data, 2 * i);
    }
    // Two-byte storage can hold values above 4095, so they are capped before the 12-bit white
    // estimate.
    for (std::uint16_t& v : samples) v = std::min<std::uint16_t>(v, 4095);
    img.white = {shared::estimate_white_level(samples, 12).second};
    img.samples = Samples{std::move(samples)};
  }
  // Needs cfa.colors, so it has to run before cfa is moved into the image below.
  if (const MrwBlock* wbg = first_block(*blocks, "WBG"))
    img.as_shot_wb = wbg_white_balance(file.subspan(wbg->data, wbg->length), cfa.colors);
  if (const MrwBlock* ttw = first_block(*blocks, "TTW")) {
    // A TTW block that does not parse or has no directories is ignored, and decoding goes on
    // without its orientation and camera.
    if (auto tiff = tovira_tiff::Tiff::parse(file.subspan(ttw->data, ttw->length)); tiff && !tiff->ifds.empty()) {
      img.orientation = orientation_of(tiff->ifds.front());
      img.camera = CameraId::from_ifd(tiff->ifds.front());
    }
  }
  img.cfa = std::move(cfa);
  img.width = w;
  img.height = h;
  img.bits_per_sample = 12;
  img.active_area = {0, 0, w, h};
  // The stated image size is limited to the sensor size so the crop cannot reach past the samples.
  img.crop = {0, 0, std::min(image_w, w), std::min(image_h, h)};
  img.format = RawFormat::Mrw;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::mrw
