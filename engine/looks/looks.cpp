/*
 * Holds the table of looks and turns a photo file into the upright, reduced picture that previews
 * are developed from. In preview, reading and decoding lead to an optional reduction, then orient,
 * then focus_point, which has to see upright pixels. Separately, typical_photos ranks a folder:
 * typical_candidates picks indices, worker tasks measure them, and the photos closest to the
 * medians come first. Both paths judge sharpness by the same gradient over tightly packed RGBA
 * bytes. The table is constant, so looks are changed on copies, and detail_gains goes back to the
 * untouched row by id.
 */
#include "engine/looks/looks.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "base/parallel.h"
#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/process.h"
#include "engine/raw_loader.h"
#include "engine/recipe.h"
#include "engine/resize.h"
#include "engine/text_util.h"

namespace engine::looks {
namespace {

//                 id, name, description,
//                 shadow_a, shadow_b, highlight_a, highlight_b, detail, local_contrast,
//                 shadow_delta, blend, midtone_lightness, contrast, chroma, fade, temperature,
//                 denoise, color_denoise, reserved
constexpr LookSpec kTable[] = {
    {"padrao", "Preset Vireo",
     "O tratamento oficial do Dravik: curvas, luz e cores fiéis ao Lightroom.",
     0, 0, 0, 0, 0.5f, 0.2f, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0},
    {"claro", "Sombras -50%",
     "Mesma base do Preset Vireo, reduzindo apenas as sombras em 50% para mais profundidade.",
     0, 0, 0, 0, 0.5f, 0.2f, 0.65f, 1, -1.2f, 1.04f, 1, 0, 0, 0, 0, 0},
    {"vivo", "Mais Vívida",
     "Base do Preset Vireo com cores mais vivas, contraste marcante e nitidez extra.",
     0, 0, 0, 0.8f, 1.3f, 0.3f, 0, 1, 0.5f, 1.14f, 1.22f, 0, 0.6f, 0, 0, 0},
    {"dramatico", "Tons Escuros",
     "Base do Preset Vireo com tons mais escuros, sombras reduzidas e menos saturação.",
     -0.5f, -1.8f, 0.4f, 1.2f, 0.9f, 0.28f, 0.65f, 1, -4.5f, 1.16f, 0.84f, 0, 0, 0, 0, 0},
};

// Reads the pixel at 4 bytes each with no row padding and skips alpha. There is no bounds check,
// so callers must keep x and y inside the picture.
float luma(std::span<const std::uint8_t> p, std::size_t w, std::size_t x, std::size_t y,
           float wr, float wg, float wb) {
  const std::uint8_t* q = p.data() + (y * w + x) * 4;
  return wr * q[0] + wg * q[1] + wb * q[2];
}

// Sums the absolute horizontal and vertical central differences of luma, so a flat area gives 0
// and the ceiling is about 510. It reads one pixel to each side: x and y must be at least 1 and at
// most size minus 2, since x - 1 on an unsigned 0 would wrap.
float gradient(std::span<const std::uint8_t> p, std::size_t w, std::size_t x, std::size_t y) {
  auto Y = [&](std::size_t xx, std::size_t yy) {
    return luma(p, w, xx, yy, 0.2126f, 0.7152f, 0.0722f);
  };
  return std::fabs(Y(x + 1, y) - Y(x - 1, y)) + std::fabs(Y(x, y + 1) - Y(x, y - 1));
}

// One candidate's result. It starts as failed, so a task that returns early or runs out of memory
// needs no clean-up; spread and detail mean something only when status is 0.
struct Measure {
  std::size_t index = 0;
  float spread = 0;
  float detail = 0;
  int status = 2;  // 0 measured, 1 needs a raw development, 2 failed
};

void measure_image(Measure& m, const Rgba8Image& img) {
  m.spread = recipe::lstar_spread(img.pixels, img.width, img.height);
  m.detail = detail_score(img.pixels, img.width, img.height);
  m.status = 0;
}

// A single raw path among the candidates brings the whole pass down to one thread. Otherwise the
// core count is capped by available memory: 2 GiB gives 1 thread, 3 GiB gives 2, 8 GiB gives 4,
// and an unknown amount gives 2.
std::size_t threads_for(std::span<const std::filesystem::path> photos,
                        const std::vector<std::size_t>& candidates) {
  for (const std::size_t i : candidates) {
    if (pipeline::is_raw_path(photos[i])) return 1;
  }
  std::size_t p = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown; without this the result would be
  // 0 threads.
  if (p == 0) p = 4;
  std::size_t m = 2;
  if (const auto mem = pipeline::memory_info()) {
    const double gib = static_cast<double>(mem->available) / (1024.0 * 1024.0 * 1024.0);
    m = gib < 2.5 ? 1 : gib < 5 ? 2 : 4;
  }
  return std::min(p, m);
}

}  // namespace

std::span<const LookSpec> table() { return kTable; }

// The pointer refers to the static table, so it stays valid for the whole run; an unknown id gives
// null.
const LookSpec* find(std::string_view id) {
  for (const LookSpec& row : kTable) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// Works on its own copy, so the table row is untouched. Denoise values are set outright while the
// others are shifted or scaled, so applying it twice would compound: "dramatico" goes from
// shadow_delta 0.65 to 1.5 and from detail 0.9 to 0.63, and a second pass would move both again.
LookSpec night(LookSpec row) {
  row.shadow_delta += 0.85f;
  row.denoise = 2;
  row.color_denoise = 1;
  row.detail *= 0.7f;
  row.local_contrast *= 0.7f;
  return row;
}

std::pair<float, float> detail_gains(const LookSpec& row) {
  float g = row.detail;
  if (pipeline::v2_detail()) {
    // The unmodified table row gives the reference t, and 0.5 stands in for an id not in the
    // table. Scaling by (t + 2.5) / t turns an unchanged row into t + 2.5 and keeps later changes
    // proportional: "vivo" has 1.3 and becomes 3.8, and its night copy with 0.91 becomes 2.66,
    // still 70%.
    float t = 0.5f;
    if (const LookSpec* base = find(row.id)) t = base->detail;
    if (t > 0) g = g * (t + 2.5f) / t;
  }
  return {g, row.local_contrast};
}

// Walks the output pixels and looks up the source pixel for each, so every output position is
// written exactly once. Codes 5 to 8 exchange the sides. With code 6 a 3x2 image becomes 2x3, and
// output (0,0) reads source (0,1), the bottom-left corner, which is a clockwise quarter turn.
OrientedImage orient(std::span<const std::uint8_t> rgba, std::uint32_t width,
                     std::uint32_t height, std::uint16_t t) {
  OrientedImage out;
  if (t < 2 || t > 8) {
    out.pixels.assign(rgba.begin(), rgba.end());
    out.width = width;
    out.height = height;
    return out;
  }
  const std::size_t w = width, h = height;
  const bool swap = t >= 5;
  const std::size_t ow = swap ? h : w, oh = swap ? w : h;
  out.width = static_cast<std::uint32_t>(ow);
  out.height = static_cast<std::uint32_t>(oh);
  out.pixels.resize(ow * oh * 4);
  // A buffer too short for its stated size yields an all-zero image of the turned size instead of
  // a read past the end.
  if (rgba.size() < w * h * 4) return out;
  for (std::size_t y = 0; y < oh; ++y) {
    for (std::size_t x = 0; x < ow; ++x) {
      std::size_t sx = 0, sy = 0;
      switch (t) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;
      }
      std::copy_n(rgba.data() + (sy * w + sx) * 4, 4, out.pixels.data() + (y * ow + x) * 4);
    }
  }
  return out;
}

// Scores a 3x3 grid by mean gradient and centres a window of at most 1000x750 on the best cell,
// pushed back inside the image. For 3000x2000 with the top-right cell winning, cx is 2500 and left
// is 2000, so x is 2500/3000 = 0.833; top is held at 0, so y is 375/2000 = 0.1875. An image no
// larger than the window gives the middle.
std::array<float, 2> focus_point(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height) {
  const std::int64_t w = width, h = height;
  if (w == 0 || h == 0) return {0.5f, 0.5f};
  const std::int64_t W = std::min<std::int64_t>(w, 1000), H = std::min<std::int64_t>(h, 750);
  std::int64_t left = 0, top = 0;
  if (w >= 9 && h >= 9) {
    // Starting below 0 lets the first cell win even with score 0. The strict comparison later
    // keeps the earlier cell on a tie, so a flat image picks the top-left one.
    double best = -1;
    std::int64_t cx = 0, cy = 0;
    for (std::int64_t r = 0; r < 3; ++r) {
      const std::int64_t y0 = r * h / 3;
      // Samples start 4 pixels into the cell and stop 4 before the image edge, which keeps the
      // neighbours read by gradient in range.
      const std::int64_t y_end = std::min(y0 + h / 3, h - 4);
      if (y0 + 4 >= y_end) {
        // A band without sample rows counts once, as score 0 at its first cell.
        if (0 > best) best = 0, cx = w / 6, cy = y0 + h / 6;
        continue;
      }
      for (std::int64_t c = 0; c < 3; ++c) {
        const std::int64_t x0 = c * w / 3;
        const std::int64_t x_end = std::min(x0 + w / 3, w - 4);
        double sum = 0;
        std::size_t n = 0;
        for (std::int64_t y = y0 + 4; y < y_end; y += 6) {
          for (std::int64_t x = x0 + 4; x < x_end; x += 6) {
            sum += gradient(rgba, static_cast<std::size_t>(w), static_cast<std::size_t>(x),
                            static_cast<std::size_t>(y));
            ++n;
          }
        }
        const double score = n ? sum / static_cast<double>(n) : 0.0;
        if (score > best) best = score, cx = x0 + w / 6, cy = y0 + h / 6;
      }
    }
    left = std::min(std::max<std::int64_t>(cx - W / 2, 0), w - W);
    top = std::min(std::max<std::int64_t>(cy - H / 2, 0), h - H);
  }
  return {(static_cast<float>(left) + static_cast<float>(W) / 2.0f) / static_cast<float>(w),
          (static_cast<float>(top) + static_cast<float>(H) / 2.0f) / static_cast<float>(h)};
}

// Images under 9 pixels on a side, or with too few bytes, score 0. A 13x13 image gets 2 rows and 2
// columns, sampled at 4 and 8, so the neighbours at 3 and 9 are still inside.
float detail_score(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width < 9 || height < 9) return 0;
  if (rgba.size() < static_cast<std::size_t>(width) * height * 4) return 0;
  std::size_t rows = (height - 8) / 4;
  if (height % 4 != 0) rows += 1;
  const std::size_t cols = (width - 5) / 4;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t j = 0; j < rows; ++j) {
    const std::size_t y = 4 + 4 * j;
    if (y + 1 >= height) break;
    for (std::size_t i = 0; i < cols; ++i) {
      sum += gradient(rgba, width, 4 + 4 * i, y);
      ++count;
    }
  }
  return count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
}

std::vector<std::size_t> typical_candidates(std::size_t n) {
  std::vector<std::size_t> out;
  if (n <= 3) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(i);
    return out;
  }
  // Leaves out the first and last fifth of the folder and spreads at most 8 picks over the rest.
  // For n = 100, b is 20 and d is 60, giving 20, 27, 35, 42, 50, 57, 65 and 72. Since c never
  // exceeds d, no index repeats.
  const std::size_t b = n / 5, d = n - 2 * b, c = std::min<std::size_t>(d, 8);
  for (std::size_t i = 0; i < c; ++i) out.push_back(b + i * d / c);
  return out;
}

// Candidates that cannot be measured are left out, so the result can be shorter than the candidate
// list. Folders of up to 3 photos return at once in folder order, without reading a file.
std::vector<std::size_t> typical_photos(std::span<const std::filesystem::path> photos) {
  const std::vector<std::size_t> candidates = typical_candidates(photos.size());
  if (photos.size() <= 3) return candidates;

  std::vector<Measure> measures(candidates.size());
  // Each task writes only its own slot of measures, so no lock is needed. Index and status are set
  // again at the start because the fallback below may run the same slot a second time.
  auto measure = [&](std::size_t k) {
    Measure& m = measures[k];
    m.index = candidates[k];
    m.status = 2;
    try {
      const auto bytes = pipeline::read_photo_file(photos[m.index]);
      if (!bytes) return;
      const pipeline::Bytes data(*bytes);
      if (auto img = pipeline::decode_raw_rgba(data, 1500)) {
        measure_image(m, *img);
      } else if (pipeline::is_jpeg(data)) {
        if (auto jpg = pipeline::decode_jpeg(data)) measure_image(m, *jpg);
      } else {
        // Neither a usable raw preview nor a JPEG: left for the sequential pass after the tasks. A
        // JPEG that fails to decode stays at 2 and is not tried again.
        m.status = 1;
      }
    } catch (const std::bad_alloc&) {
      // Dropped (status 2), like a photo that cannot be read.
    }
  };
  const std::size_t threads = threads_for(photos, candidates);
  try {
    tbb::task_arena arena(static_cast<int>(threads));
    arena.execute([&] { base::parallel::for_each(candidates.size(), measure); });
  } catch (const std::exception&) {
    // If the arena cannot be set up or the run throws, all candidates are measured again from the
    // start without it.
    base::parallel::for_each(candidates.size(), measure);
  }

  std::vector<Measure> measured;
  for (Measure& m : measures) {
    if (m.status == 1) {
      // Raws without a usable camera preview are developed one at a time, here.
      m.status = 2;
      try {
        if (const auto bytes = pipeline::read_photo_file(photos[m.index])) {
          if (auto img = pipeline::decode_preview(*bytes, 1500)) measure_image(m, *img);
        }
      } catch (const std::bad_alloc&) {
        // Dropped, like a photo without a picture.
      }
    }
    if (m.status == 0) measured.push_back(m);
  }
  // With nothing measured there is no median to take, and the candidates go back in folder order.
  if (measured.empty()) return candidates;

  auto median = [&](float Measure::*field) {
    std::vector<float> v;
    for (const Measure& m : measured) v.push_back(m.*field);
    std::sort(v.begin(), v.end());
    // For an even count this is the upper of the two middle values; the list must not be empty,
    // which the return above ensures.
    return v[v.size() / 2];
  };
  const float ms = median(&Measure::spread);
  const float md = median(&Measure::detail);
  auto key = [&](const Measure& m) {
    // Lower is more typical. With medians of 40 for spread and 10 for detail, a photo at 42 and 5
    // gets 2 + 100 = 102 and falls behind one at 70 and 9, which gets 30.
    return std::fabs(m.spread - ms) + (m.detail < 0.6f * md ? 100.0f : 0.0f);
  };
  // The stable sort keeps folder order among equal keys, so the same measurements always give the
  // same ranking.
  std::stable_sort(measured.begin(), measured.end(),
                   [&](const Measure& a, const Measure& b) { return key(a) < key(b); });
  std::vector<std::size_t> out;
  for (const Measure& m : measured) out.push_back(m.index);
  return out;
}

std::expected<PreviewPhoto, std::string> preview(const std::filesystem::path& path,
                                                 std::uint32_t long_side,
                                                 std::string_view log_label) {
  const auto file = pipeline::read_photo_file(path);
  if (!file) return std::unexpected("Não consegui ler a foto: " + file.error());
  const pipeline::Bytes data(*file);
  auto decoded = pipeline::decode_photo(data, long_side);
  // Checked before the decode result is used, so a file lost during decoding is reported as a read
  // failure whether or not decoding seemed to succeed.
  if (file->lost()) {
    return std::unexpected(std::string("Não consegui ler a foto: ") + pipeline::kFileLost);
  }
  const std::string name = text::utf8_lossy(path.filename().string());
  if (!decoded) {
    std::string shown = pipeline::decode_failure_reason(pipeline::is_jpeg(data), decoded.error());
    // The decoder's English stays in the log; the page shows the photographer's words.
    if (shown != decoded.error()) {
      process::log_line(fmt::format("{}: foto {}: erro ao decodificar o JPEG: {}", log_label,
                                    diag::anon_name(name).value_or(""), decoded.error()));
    }
    return std::unexpected(std::move(shown));
  }

  PreviewPhoto out;
  out.name = name;
  out.raw = decoded->raw.has_value();
  // Only the image is moved out; decoded->raw is still read below for orientation and ISO.
  Rgba8Image img = std::move(decoded->image);
  out.source_width = img.width;
  out.source_height = img.height;
  // The picture decoded from a raw can be smaller than the developed raw, so the raw's own
  // geometry replaces its size. If that cannot be read or does not fit 32 bits, the decoded size
  // stays.
  if (out.raw) {
    if (const auto dims = raw_loader::read_raw_geometry(data)) {
      if (dims->output_width <= UINT32_MAX && dims->output_height <= UINT32_MAX) {
        out.source_width = static_cast<std::uint32_t>(dims->output_width);
        out.source_height = static_cast<std::uint32_t>(dims->output_height);
      }
    }
  }
  out.source_long = std::max(out.source_width, out.source_height);

  const double mp = static_cast<double>(img.width) * img.height / 1'000'000.0;
  process::log_line(fmt::format("{}: foto {} ({}x{}, {:.1f} megapixels)", log_label,
                                diag::anon_name(out.name).value_or(""), img.width, img.height, mp));

  std::uint16_t t = 1;
  // A raw without EXIF blocks falls back to the orientation its decoder reported; everything else
  // uses the file's EXIF.
  if (!out.raw || !jpeg::exif_blocks(data).empty()) {
    t = exif::orientation(data);
  } else {
    t = decoded->raw->orientation;
  }
  t = std::clamp<std::uint16_t>(t, 1, 8);
  out.iso = exif::iso(data);
  if (!out.iso && out.raw) out.iso = decoded->raw->iso;

  const std::uint32_t longest = std::max(img.width, img.height);
  // The decoder may return more than long_side, and smaller pictures are never enlarged. 6000x4000
  // at 1500 gives r = 0.25 and 1500x1000; the floor of 1 keeps a very thin picture from rounding
  // to a zero side.
  if (longest > long_side) {
    const double r = static_cast<double>(long_side) / longest;
    const auto nw = static_cast<std::uint32_t>(std::max(1.0, std::round(img.width * r)));
    const auto nh = static_cast<std::uint32_t>(std::max(1.0, std::round(img.height * r)));
    auto resized = resize::resize_cropped(img.pixels, img.width, img.height, nw, nh);
    if (!resized) return std::unexpected(std::move(resized).error());
    img = std::move(*resized);
    process::log_line(fmt::format("{}: prévia redimensionada para {}x{}", log_label, nw, nh));
  }
  // Turning after the reduction moves fewer pixels, and the limit still holds because a turn only
  // exchanges the sides.
  OrientedImage up = orient(img.pixels, img.width, img.height, t);
  out.focus = focus_point(up.pixels, up.width, up.height);
  out.width = up.width;
  out.height = up.height;
  out.pixels = std::move(up.pixels);
  return out;
}

}  // namespace engine::looks
