/*
 * Finds the raw directory and the private maker directory of a parsed TIFF, and measures black
 * from decoded samples. The raw directory is recognised by its contents, down to the JPEG header
 * of its chunk, so a directory that merely carries the right tags is passed over. Nothing is kept
 * between calls, but the black measurement needs the samples fully decoded, in rows without
 * padding.
 */
#include <algorithm>

#include "tovira/raw/detect.h"
#include "tovira/raw/kodak.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::kodak {

const tovira_tiff::Ifd* find_dcs_ifd(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  if (!upper_make(tiff).starts_with("KODAK")) return nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    if (ifd->get_u64(262) != std::optional<std::uint64_t>{32803} ||
        ifd->get_u64(259) != std::optional<std::uint64_t>{7})
      continue;
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    const auto chunks = layout->chunks(file.size());
    if (chunks.size() != 1 || chunks[0].offset >= file.size()) continue;
    // The declared byte count is cut to what follows the offset so that subspan stays in range: in
    // a 1,000-byte file, offset 900 with count 500 leaves 100 bytes.
    const std::uint64_t avail = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
    auto frame = ljpeg::frame_info(file.subspan(chunks[0].offset, avail));
    // Two interleaved components share each row, so a frame 1,000 wide holds 2,000 image columns.
    if (!frame || frame->components != 2 || frame->precision != 12 ||
        frame->width * 2 != layout->width || frame->height != layout->height)
      continue;
    // Only the curve's length is tested here; response_curve checks its values during decode.
    const tovira_tiff::TiffEntry* curve = ifd->entry(291);
    if (!curve || curve->value.len() != 4096) continue;
    return ifd;
  }
  return nullptr;
}

std::optional<tovira_tiff::Ifd> read_kodak_ifd(std::span<const std::uint8_t> file, bool big_endian,
                                               const tovira_tiff::Ifd& ifd) {
  const tovira_tiff::TiffEntry* pointer = ifd.entry(33424);
  if (!pointer) return std::nullopt;
  const auto offset = pointer->get_u64(0);
  if (!offset) return std::nullopt;
  const tovira_tiff::TiffLimits limits = single_ifd_limits();
  // Clamping keeps an oversized offset large, where truncation to 32 bits could wrap it to an
  // unrelated low position.
  auto parsed = tovira_tiff::parse_ifd_at(file, std::min<std::uint64_t>(*offset, UINT32_MAX),
                                          big_endian, 0, false, limits);
  if (!parsed) return std::nullopt;
  return std::move(parsed->ifd);
}

CellLevels cell_black_levels(std::span<const std::uint16_t> samples, std::uint64_t row_length) {
  if (row_length == 0) return CellLevels::zero();
  std::vector<std::uint64_t> hist(4 * 4096, 0);
  std::uint64_t counts[4] = {};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::uint64_t x = i % row_length, y = i / row_length;
    const std::size_t cell = static_cast<std::size_t>((y & 1) * 2 + (x & 1));
    ++hist[cell * 4096 + std::min<std::uint16_t>(samples[i], 4095)];
    ++counts[cell];
  }
  CellLevels levels;
  levels.values.assign(4, 0.0f);
  levels.repeat_width = 2;
  levels.repeat_height = 2;
  for (std::size_t cell = 0; cell < 4; ++cell) {
    if (counts[cell] == 0) return CellLevels::zero();
    // Rounds up, so 25,000 samples need 3 and the third-smallest sample gives the level. The need
    // lies between 1 and the cell's count, so the scan below always finds a value.
    const std::uint64_t need = (counts[cell] + 9999) / 10000;
    std::uint64_t run = 0;
    for (std::size_t v = 0; v < 4096; ++v) {
      run += hist[cell * 4096 + v];
      if (run >= need) {
        levels.values[cell] = static_cast<float>(v);
        break;
      }
    }
  }
  return levels;
}

}  // namespace tovira_raw::kodak
