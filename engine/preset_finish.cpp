/*
 * Reads the preset switches from the environment and holds the byte passes that close a preset
 * render: a tone table, a 3 x 3 sharpening and a weighted blend. The switches are parsed at the
 * first call of switches() and stay fixed, while the faithful switch and the preview generation
 * are shared atomics that can change as the program runs. The pixel passes work in place on RGBA
 * bytes; the sharpening and the blend leave the buffer as it is when the sizes do not fit.
 */
#include <algorithm>
#include <charconv>
#include <memory>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/parallel.h"
#include "base/siphash.h"
#include "engine/lr_common.h"
#include "engine/preset_norvel.h"
#include "engine/process.h"
#include "engine/text_util.h"

namespace engine::preset_norvel {
namespace {

// An unset variable gives none, while one that is set but blank gives an empty view, so the
// comparisons below can tell the two apart.
std::optional<std::string_view> trimmed(const base::env::Cached& sw) {
  const auto& v = sw.get();
  if (!v) return std::nullopt;
  return text::trim(*v);
}

// True unless the trimmed text is exactly "0": an unset variable compares as different from "0"
// and so leaves the switch on, as does "00" or "false".
bool off_when_zero(const base::env::Cached& sw) { return trimmed(sw) != std::optional<std::string_view>("0"); }

Switches read_switches() {
  static const base::env::Cached norvel("DRAVIK_PRESET_NORVEL"), v3("DRAVIK_PRESET_V3"),
      gpu("DRAVIK_PRESET_GPU"), luz("DRAVIK_LUZ_LR"), luz_local("DRAVIK_LUZ_LOCAL"), wb("DRAVIK_WB_LR"),
      clar("DRAVIK_CLAR_LR"), vig("DRAVIK_VIG_LR"), detail("DRAVIK_V2_DETAIL"), sharp("DRAVIK_PRESET_SHARPEN");
  Switches s;
  s.norvel = trimmed(norvel) != std::optional<std::string_view>("0") &&
             trimmed(v3) != std::optional<std::string_view>("1");
  s.gpu = off_when_zero(gpu);
  s.luz = off_when_zero(luz);
  s.luz_local = off_when_zero(luz_local);
  s.wb = off_when_zero(wb);
  s.clar = off_when_zero(clar);
  s.vig = off_when_zero(vig);
  // This switch works the other way round: it needs an exact "1", so unset means off.
  s.v2_detail = trimmed(detail) == std::optional<std::string_view>("1");
  s.sharpen = sharpen_setting(trimmed(sharp));
  return s;
}

// The table past 117, verbatim: entries for 118 to 255 in order.
constexpr std::uint8_t kHdrTail[138] = {
    117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 126, 127, 128, 129, 130, 130, 131, 132, 133, 134, 135, 135,
    136, 137, 137, 138, 138, 139, 140, 140, 141, 142, 142, 143, 143, 144, 144, 145, 145, 146, 146, 147, 147, 148,
    149, 150, 150, 151, 152, 153, 153, 154, 154, 155, 156, 156, 157, 158, 158, 159, 159, 160, 160, 161, 162, 162,
    163, 163, 164, 164, 166, 166, 166, 167, 167, 168, 168, 170, 170, 171, 171, 172, 172, 172, 174, 174, 175, 175,
    176, 176, 177, 178, 178, 179, 179, 180, 180, 181, 182, 182, 183, 183, 184, 184, 185, 186, 186, 187, 188, 188,
    189, 189, 190, 190, 192, 192, 193, 193, 194, 194, 195, 196, 196, 198, 198, 200, 200, 204, 206, 209, 211, 214,
    216, 217, 220, 222, 224, 226};

struct LogOnce {
  std::mutex mutex;
  std::set<std::pair<std::uint32_t, std::uint64_t>> seen;
};

}  // namespace

std::atomic<bool>& faithful_switch() {
  static std::atomic<bool> on{true};
  return on;
}

std::atomic<std::uint64_t>& preview_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

const Switches& switches() {
  static const Switches s = read_switches();
  return s;
}

std::optional<double> sharpen_setting(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = text::trim(*text);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be the number: "1,5" stops at the comma and is refused. A refusal is none,
  // which sharpen() turns into its default strength, unlike "0", which turns sharpening off.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // from_chars also reads "nan", which would pass both range comparisons, so the finite test has
  // to stay.
  if (!std::isfinite(v) || v < 0.0 || v > 3.0) return std::nullopt;
  return v;
}

std::uint32_t preset_tag(std::optional<std::string_view> xmp) {
  base::siphash::Hasher h(1, 3, {});
  // The presence word keeps a recipe without XMP text apart from one whose text is empty.
  std::uint8_t presence[8] = {static_cast<std::uint8_t>(xmp ? 1 : 0), 0, 0, 0, 0, 0, 0, 0};
  h.write(std::span<const std::uint8_t>(presence));
  if (xmp) {
    h.write(*xmp);
    const std::uint8_t end = 0xFF;
    h.write(std::span<const std::uint8_t>(&end, 1));
  }
  return static_cast<std::uint32_t>(h.finish() & 0xFFFFFF);
}

void log_once(std::optional<std::string_view> xmp, std::string_view message) {
  static LogOnce once;
  base::siphash::Hasher h(1, 3, {});
  h.write(message);
  const std::uint8_t end = 0xFF;
  h.write(std::span<const std::uint8_t>(&end, 1));
  const auto key = std::make_pair(preset_tag(xmp), h.finish());
  {
    // The lock covers only the insert, so a slow log write holds up no other thread. Of several
    // threads with the same key, the one whose insert succeeds writes the line.
    std::lock_guard lock(once.mutex);
    if (!once.seen.insert(key).second) return;
  }
  process::log_line(fmt::format("{} [preset {:06x}]", message, key.first));
}

const std::array<std::uint8_t, 256>& hdr_table() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    for (int v = 0; v <= 117; ++v) t[v] = static_cast<std::uint8_t>(v);
    // The tail starts at input 118, hence the offset: 118 reads entry 0 and gives 117, the same as
    // input 117, and 255 reads entry 137 and gives 226.
    for (int v = 118; v <= 255; ++v) t[v] = kHdrTail[v - 118];
    return t;
  }();
  return table;
}

void apply_hdr(std::span<std::uint8_t> rgba) {
  const auto& t = hdr_table();
  lr::map_rgb_bytes(rgba, t, t, t);
}

void sharpen(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  const Switches& s = switches();
  if (s.v2_detail) return;
  // A setting of 0.1 equals the default strength, and 3 gives 9. A setting of 0 reaches sharpen_at
  // as k = 0 and returns there.
  sharpen_at(rgba, width, height, s.sharpen ? 3.0 * *s.sharpen : 0.3);
}

void sharpen_at(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, double k) {
  // Written as a negation so that a NaN strength is refused too.
  if (!(k > 0.0) || width == 0 || height == 0) return;
  if (rgba.size() != static_cast<std::size_t>(width) * height * 4) return;
  // The photo is sharpened in place in bands of rows; each band keeps its own rows' luma, and
  // the rows just outside it come from a copy of every band's first and last row taken before
  // any band changes, so every pixel sees the luma of the untouched photo.
  constexpr std::size_t kBand = 16;
  const std::size_t w = width, h = height;
  // Rounded up so a short last band counts: 40 rows make 3 bands, the last of 8 rows.
  const std::size_t bands = (h + kBand - 1) / kBand;
  std::uint8_t* data = rgba.data();
  const auto luma_row = [&](std::size_t y, float* out) {
    const std::uint8_t* p = data + y * w * 4;
    for (std::size_t x = 0; x < w; ++x, p += 4) out[x] = (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) / 255.0f;
  };
  const auto band_end = [&](std::size_t b) { return std::min(h, (b + 1) * kBand); };
  // Two rows of luma for each band: slot 2b holds its first row and slot 2b + 1 its last. The
  // memory starts uninitialised, which holds because the next loop fills every slot; a band of one
  // row stores that row twice.
  auto edges = std::make_unique_for_overwrite<float[]>(bands * 2 * w);
  base::parallel::for_range(bands, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      luma_row(b * kBand, &edges[2 * b * w]);
      luma_row(band_end(b) - 1, &edges[(2 * b + 1) * w]);
    }
  });
  // Turns a luma difference on the 0..1 scale into byte levels: k = 0.3 gives 76.5.
  const float gain = static_cast<float>(k * 255.0);
  base::parallel::for_range(bands, [&](std::size_t first, std::size_t last) {
    auto own = std::make_unique_for_overwrite<float[]>(kBand * w);
    for (std::size_t b = first; b < last; ++b) {
      const std::size_t y0 = b * kBand, y1 = band_end(b);
      // The band's luma must be complete before its first pixel is written, since the rows below
      // read it after their neighbours have changed.
      for (std::size_t y = y0; y < y1; ++y) luma_row(y, &own[(y - y0) * w]);
      const auto row = [&](std::size_t y) -> const float* {
        // Band 1 finds row 15 in slot 1 and row 32 in slot 4. The caller holds y inside the photo,
        // so band 0 never asks for a row above it, nor the last band for one below.
        if (y < y0) return &edges[(2 * (b - 1) + 1) * w];
        if (y >= y1) return &edges[2 * (b + 1) * w];
        return &own[(y - y0) * w];
      };
      for (std::size_t y = y0; y < y1; ++y) {
        const float* rows[3] = {row(y == 0 ? 0 : y - 1), row(y), row(std::min(y + 1, h - 1))};
        for (std::size_t x = 0; x < w; ++x) {
          // Columns, like rows, repeat at the border, so the sum always has nine samples: a corner
          // pixel counts itself four times.
          const std::size_t xs[3] = {x == 0 ? 0 : x - 1, x, std::min(x + 1, w - 1)};
          float sum = 0.0f;
          for (const float* r : rows)
            for (std::size_t xx : xs) sum += r[xx];
          // The difference from the local mean is capped at 0.06 to limit halos, then shrunk by
          // 0.004 so faint noise stays still. At k = 0.3 a difference of 0.02 becomes 0.016, or
          // 1.2 levels, and moves a byte by 1; the cap allows 4.
          float d = std::clamp(rows[1][x] - sum / 9.0f, -0.06f, 0.06f);
          const float e = std::copysign(std::max(std::fabs(d) - 0.004f, 0.0f), d);
          if (e == 0.0f) continue;
          // Red, green and blue get the same step, so their differences hold until a channel
          // reaches 0 or 255.
          std::uint8_t* p = data + (y * w + x) * 4;
          for (int ch = 0; ch < 3; ++ch)
            p[ch] = static_cast<std::uint8_t>(std::clamp(std::round(p[ch] + e * gain), 0.0f, 255.0f));
        }
      }
    }
  });
}

void blend_region(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> copy,
                  std::span<const std::uint8_t> base, std::span<const float> plane, std::uint32_t width) {
  if (pixels.size() != copy.size() || pixels.size() != base.size()) return;
  if (plane.size() * 4 != pixels.size() || width == 0 || plane.size() % width != 0) return;
  const std::size_t rows = plane.size() / width;
  std::uint8_t* data = pixels.data();
  base::parallel::for_range(rows, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first * width; i < last * width; ++i) {
      const float w = plane[i];
      // The self-comparison is false only for a NaN, which must go before the clamp because the
      // clamp would let it through.
      if (!(w == w) || w == 0.0f) continue;
      const float m = std::clamp(w, 0.0f, 1.0f);
      // Catches negative weights, which the clamp has just brought to 0.
      if (m == 0.0f) continue;
      blend_pixel(data + i * 4, copy.data() + i * 4, base.data() + i * 4, m);
    }
  });
}

}  // namespace engine::preset_norvel
