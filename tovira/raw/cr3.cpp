/*
 * Reads the TIFF blocks of a CR3 file and turns the Canon ColorData list in them into white
 * balance, black and white levels. The list's version number selects the positions to read, and
 * values that fail a plausibility test are flagged or dropped instead of reported as errors.
 * Separately, refine_white_level works on the decoded samples: it builds a histogram per colour,
 * lets estimate_clip_level look for the pile-up of clipped samples, and raises the recorded white
 * if that lies higher.
 */
#include "tovira/raw/cr3.h"

#include "tovira/raw/detect.h"

namespace tovira_raw::cr3 {

std::optional<tovira_tiff::Ifd> cmt_block_ifd(
    std::span<const std::uint8_t> file,
    const std::array<std::optional<tovira_metadata::container::ByteRange>, 4>& blocks,
    std::size_t k) {
  if (k >= blocks.size() || !blocks[k]) return std::nullopt;
  const auto& r = *blocks[k];
  // Comparing the length with what remains after the offset avoids the sum offset + length, which
  // could wrap for values read from a file.
  if (r.offset > file.size() || r.length > file.size() - r.offset) return std::nullopt;
  auto tiff = tovira_tiff::parse_tiff(file.subspan(std::size_t(r.offset), std::size_t(r.length)),
                                      raw_tiff_limits());
  if (!tiff || tiff->ifds.empty()) return std::nullopt;
  return std::move(tiff->ifds.front());
}

}  // namespace tovira_raw::cr3

#include <algorithm>
#include <cmath>

#include "tovira/raw/canon.h"

namespace tovira_raw::cr3 {

std::optional<tovira_tiff::Tiff> parse_tiff_block(std::span<const std::uint8_t> block) {
  auto tiff = tovira_tiff::parse_tiff(block, tovira_tiff::TiffLimits{});
  if (!tiff) return std::nullopt;
  return std::move(*tiff);
}

// Returns the next block tagged as a maker note whose first directory has a ColorData entry
// (16385). The span is advanced past each block examined, so another call resumes after the last
// hit, and seen and budget carry over between calls as well.
std::optional<tovira_tiff::Tiff> find_maker_block(
    std::span<const std::uint8_t> file,
    std::span<const tovira_metadata::container::Cr3TimedRecord>& blocks, SeenBlocks& seen,
    std::uint64_t& budget) {
  while (!blocks.empty()) {
    const auto block = blocks.front();
    blocks = blocks.subspan(1);
    if (block.tag != 37500) continue;
    const auto& r = block.data_range;
    // The range is marked as seen before the budget test, so a block skipped for its size is not
    // tried again. Smaller blocks after it may still fit.
    if (!seen.insert({r.offset, r.length}).second) continue;
    if (budget < r.length) continue;
    budget -= r.length;
    if (r.offset > file.size() || r.length > file.size() - r.offset) continue;
    auto tiff = parse_tiff_block(file.subspan(std::size_t(r.offset), std::size_t(r.length)));
    if (!tiff || tiff->ifds.empty()) continue;
    if (tiff->ifds.front().entry(16385)) return tiff;
  }
  return std::nullopt;
}

namespace {

// An empty list is reported as nothing, which is what lets version_of read the front element
// unchecked.
std::optional<std::vector<std::uint64_t>> color_data_values(const tovira_tiff::Ifd* maker) {
  if (!maker) return std::nullopt;
  const tovira_tiff::TiffEntry* e = maker->entry(16385);
  if (!e) return std::nullopt;
  auto values = e->to_u64_vec();
  if (values.empty()) return std::nullopt;
  return values;
}

// Indices into the ColorData list; as_shot and black each start a run of four values. White is
// optional because version 66 has no position for it.
struct LevelPositions {
  std::size_t as_shot, black;
  std::optional<std::size_t> white;
};

std::optional<LevelPositions> level_positions(std::int64_t version) {
  switch (version) {
    case 16: case 17: case 18: case 19: return LevelPositions{71, 329, 797};
    case 32: case 33: return LevelPositions{85, 343, 811};
    case 34: case 48: return LevelPositions{105, 363, 641};
    case 64: case 65: return LevelPositions{105, 383, 661};
    case 66: return LevelPositions{105, 383, std::nullopt};
    default: return std::nullopt;
  }
}

// The version is the low 16 bits read as signed, so 65535 becomes -1 and matches no table.
std::int64_t version_of(const std::vector<std::uint64_t>& v) {
  return std::int16_t(std::uint16_t(v.front() & 0xFFFF));
}

}  // namespace

// Each of the three results has its own valid flag and is judged separately. Black and white are
// stored even when they fail their test, so a caller must look at the flag before using them.
ColorDataLevels as_shot_wb(const tovira_tiff::Ifd* maker, std::uint8_t bits) {
  ColorDataLevels out;
  const auto values = color_data_values(maker);
  if (!values) return out;
  const auto pos = level_positions(version_of(*values));
  if (!pos) return out;
  // The clamp keeps the shift in range. For 14 bits full is 16383 and half is 8191.5.
  const unsigned b = std::clamp<unsigned>(bits, 1, 16);
  const float full = float((1u << b) - 1), half = full / 2;
  const auto four = [&](std::size_t at) -> std::optional<std::array<float, 4>> {
    if (at > values->size() || values->size() - at < 4) return std::nullopt;
    return std::array<float, 4>{float((*values)[at]), float((*values)[at + 1]), float((*values)[at + 2]),
                                float((*values)[at + 3])};
  };
  if (const auto v = four(pos->as_shot)) {
    // Gains are relative to the mean of the two greens: 2048, 1024, 1024, 1536 give 2, 1 and 1.5.
    // The division comes before the test of g, but a green of 0 fails that test and its quotients
    // are discarded.
    const float g = ((*v)[1] + (*v)[2]) * 0.5f;
    const float rg = (*v)[0] / g, bg = (*v)[3] / g;
    if (g >= 64 && g <= 32767 && std::fabs((*v)[1] - (*v)[2]) <= 0.1f * g && rg >= 0.1f && rg < 8 &&
        bg >= 0.1f && bg < 8) {
      out.as_shot_valid = 1;
      out.as_shot = AsShotWb{rg, 1.0f, bg};
    }
  }
  float m = 0;
  if (const auto v = four(pos->black)) {
    out.black = *v;
    const bool all_zero = std::all_of(v->begin(), v->end(), [](float x) { return x == 0; });
    const bool too_high = std::any_of(v->begin(), v->end(), [&](float x) { return x >= half; });
    // All zeros are treated as a list without black values, and a black at or above half scale as
    // implausible.
    if (!all_zero && !too_high) {
      out.black_valid = 1;
      for (float x : *v) m = std::max(m, x);
    }
  }
  if (pos->white && *pos->white < values->size()) {
    out.white = float((*values)[*pos->white]);
    out.white_valid = out.white > m && out.white >= half && out.white <= full;
  }
  return out;
}

std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd* maker) {
  const auto values = color_data_values(maker);
  if (!values) return std::nullopt;
  const std::int64_t v = version_of(*values);
  // The version groups match those of level_positions, except that 64 to 66 share one table here.
  // An unlisted version has no presets.
  WbPresetTable table;
  if (v >= 16 && v <= 19)
    table = {{{136, 140}, {141, 145}, {146, 150}, {151, 155}, {166, 170}}};
  else if (v == 32 || v == 33)
    table = {{{150, 154}, {155, 159}, {160, 164}, {165, 169}, {180, 184}}};
  else if (v == 34 || v == 48)
    table = {{{205, 209}, {210, 214}, {215, 219}, {220, 224}, {235, 239}}};
  else if (v >= 64 && v <= 66)
    table = {{{110, 114}, {115, 119}, {120, 124}, {125, 129}, {135, 139}}};
  else
    return std::nullopt;
  return wb_presets_from_table(*values, table);
}

// Rearranges four levels into a 2 x 2 cell whose origin is the corner at left, top. Each row of
// kChannels maps a cell position to a level for one layout, and an odd left or top swaps columns
// or rows. With layout 0, left 1 and top 0 the cell becomes levels 1, 0, 3, 2. An unknown layout
// is treated as 0.
CellLevels cell_levels(const std::array<float, 4>& levels, std::uint8_t layout, std::uint64_t left,
                       std::uint64_t top) {
  static constexpr std::uint8_t kChannels[4][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};
  const auto& ch = kChannels[layout < 4 ? layout : 0];
  const std::uint64_t px = left & 1, py = top & 1;
  CellLevels out;
  out.repeat_width = 2;
  out.repeat_height = 2;
  out.values.resize(4);
  for (std::uint64_t dy = 0; dy < 2; ++dy)
    for (std::uint64_t dx = 0; dx < 2; ++dx) out.values[dy * 2 + dx] = levels[ch[((py ^ dy) * 2) + (px ^ dx)]];
  return out;
}

// Returns the lowest clipping level found among the three channels, or full_scale when no channel
// shows a clear peak. Bins below k0, the bin of the old white, cannot be part of a peak.
float estimate_clip_level(const ClipHistogram& h, std::size_t k0, float old_white, float full_scale) {
  float level = full_scale;
  for (std::size_t c = 0; c < 3; ++c) {
    if (h.above[c] < 64) continue;
    std::uint64_t best = 0;
    std::size_t s = 0, t = 0;
    bool found = false;
    for (std::size_t j = k0 + 1; j <= 256; ++j) {
      const std::size_t from = std::max(j >= 8 ? j - 8 : 0, k0);
      std::uint64_t sum = 0;
      for (std::size_t b = from; b < j; ++b) sum += h.count[b][c];
      // On a tie the later window wins, which moves its start onto a lone spike: with all samples
      // in bin 240, the windows ending at 241 to 248 tie and the last one, bins 240 to 247, is
      // kept.
      if (!found || sum >= best) best = sum, s = from, t = j, found = true;
    }
    if (!found || best < 64) continue;
    const double mw = double(best) / double(t - s);
    std::uint64_t lb = 0, nb = 0, above = 0;
    for (std::size_t b = s >= 8 ? s - 8 : 0; b < s; ++b) lb += h.count[b][c], ++nb;
    for (std::size_t b = t; b < 256; ++b) above += h.count[b][c];
    const double mb = double(lb) / double(std::max<std::uint64_t>(nb, 1));
    // A clipping peak rises abruptly and has almost nothing above it. The eight bins below may
    // average at most 1/16 of the window's mean, and the bins above may hold at most 2% of its
    // samples.
    if ((lb > 0 && 16 * mb > mw) || double(above) > 0.02 * double(best)) continue;
    const double threshold = std::max({mw / 16, 16 * mb, 1.0});
    for (std::size_t b = s; b < t; ++b) {
      if (double(h.count[b][c]) < threshold) continue;
      // The first well-filled bin marks the edge of the peak, and its smallest sample is the
      // level. Bin k0 can also hold samples below the old white, so an edge that is not above it
      // is ignored.
      if (float(h.smallest[b][c]) > old_white) level = std::min(level, float(h.smallest[b][c]));
      break;
    }
  }
  return level;
}

// Leaves the image unchanged unless every test passes; the record is written only in the last two
// statements. It needs a single-channel CFA mosaic with one common white that lies between the
// mean black and full scale.
void refine_white_level(RawImage& img) {
  if (img.format != RawFormat::Cr3 || !std::isfinite(img.color.baseline_exposure)) return;
  if (img.bits_per_sample < 1 || img.bits_per_sample > 16) return;
  const auto* samples = img.samples.u16();
  if (!samples || !img.cfa || img.samples_per_pixel != 1) return;
  const CfaPattern& cfa = *img.cfa;
  if (cfa.width < 1 || cfa.width > 16 || cfa.height < 1 || cfa.height > 16 ||
      cfa.colors.size() != cfa.width * cfa.height)
    return;
  if (img.height != 0 && img.width > UINT64_MAX / img.height) return;
  if (img.width * img.height != samples->size()) return;
  if (img.white.empty()) return;
  const float b = img.white.front();
  double d = 0;
  for (float v : img.black.values) d += v;
  if (!img.black.values.empty()) d /= double(img.black.values.size());
  const double full = double((1u << img.bits_per_sample) - 1);
  if (!std::isfinite(b) || !std::isfinite(d) || d < 0 || !(d < b) || !(b < full)) return;
  if (!std::all_of(img.white.begin(), img.white.end(), [&](float w) { return w == b; })) return;
  const RawRect& a = img.active_area;
  if (a.width == 0 || a.height == 0 || a.x > img.width || a.width > img.width - a.x || a.y > img.height ||
      a.height > img.height - a.y)
    return;
  // 256 bins cover the range from mean black to full scale: 14 bits with black 2048 give
  // ceil(14335 / 256) = 56 values per bin. Samples below black fall into bin 0.
  const double bin = std::max(std::ceil((full - d) / 256), 1.0);
  ClipHistogram h;
  for (auto& row : h.smallest) row.fill(65535);
  for (std::uint64_t y = a.y; y < a.y + a.height; ++y) {
    const std::uint16_t* row = samples->data() + y * img.width;
    for (std::uint64_t x = a.x; x < a.x + a.width; ++x) {
      const std::uint16_t s = row[x];
      if (s > full) return;
      const std::size_t c = std::min<std::uint8_t>(cfa.color_at(x, y), 2);
      const std::size_t k = std::min<std::size_t>(std::size_t(std::max(double(s) - d, 0.0) / bin), 255);
      ++h.count[k][c];
      h.smallest[k][c] = std::min(h.smallest[k][c], s);
      if (s > b) ++h.above[c];
    }
  }
  const std::uint64_t above = h.above[0] + h.above[1] + h.above[2];
  // At least 64 samples, and at least one in 100000 of the active area, must exceed the old white:
  // 200 for 20 million pixels. This keeps a few hot pixels from moving the level.
  if (above < 64 || double(above) < 0.00001 * double(a.width) * double(a.height)) return;
  const std::size_t k0 = std::min<std::size_t>(std::size_t((double(b) - d) / bin), 255);
  const float level = estimate_clip_level(h, k0, b, float(full));
  // Raising white makes normalised values darker, and the exposure gain in stops offsets that.
  // With black 2048, white going from 8192 to 14336 doubles the range from 6144 to 12288 and adds
  // 1.
  const double gain = std::log2((double(level) - d) / (double(b) - d));
  if (!(level > b) || !std::isfinite(gain)) return;
  std::fill(img.white.begin(), img.white.end(), level);
  img.color.baseline_exposure += gain;
}

RawError sample_outside_error() { return RawError::corrupt("CR3 raw sample outside file"); }

std::optional<tovira_tiff::MakerNote> parse_maker_ifd(std::span<const std::uint8_t> file, bool big_endian,
                                                      const tovira_tiff::TiffEntry& maker_note) {
  return tovira_tiff::parse_maker_note(file, maker_note.offset, maker_note.count(), big_endian);
}

}  // namespace tovira_raw::cr3
