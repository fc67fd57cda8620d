/*
 * Holds the per-photo building blocks of the selection and the style scoring that runs across the
 * whole folder. A file becomes an upright image of limited size, preferably from its embedded
 * preview and otherwise from the whole file; subject choice then works on the detections found in
 * such an image. Boxes travel in the facts as thousandths, and an all-zero box or colour grid
 * stands for no measurement. Style scoring reads those boxes and grids, so it needs both filled in
 * beforehand, and it marks photos it cannot score with NaN.
 */
#include "engine/cull/analyze.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "base/env.h"
#include "engine/cull/outside_scores.h"
#include "engine/diag.h"
#include "engine/exif.h"
#include "engine/image.h"
#include "engine/jpeg/jpeg.h"
#include "engine/pipeline/pipeline.h"
#include "engine/process.h"

namespace engine::cull::analyze {

// Everything but the index and flag keeps its default, so time is kNoTime, style and eyes are NaN
// and the grid is zero. The flag also keeps the photo out of the sharpness reference in run().
CullRecord failure_record(std::uint64_t index) {
  CullRecord r;
  r.index = index;
  r.facts.index = static_cast<std::uint32_t>(index);
  r.facts.flags = kFailed;
  return r;
}

Box16 to_thousandths(Box box) {
  auto q = [](float v) {
    const float r = std::round(std::clamp(v, 0.0f, 1.0f) * 1000.0f);
    return static_cast<std::uint16_t>(std::clamp(r, 0.0f, 65535.0f));
  };
  return {q(box.x0), q(box.y0), q(box.x1), q(box.y1)};
}

Box from_thousandths(const Box16& b) {
  return {b[0] / 1000.0f, b[1] / 1000.0f, b[2] / 1000.0f, b[3] / 1000.0f};
}

namespace {

// An inverted box has area 0 rather than a negative or falsely positive one.
float area(float x0, float y0, float x1, float y1) {
  return std::max(0.0f, x1 - x0) * std::max(0.0f, y1 - y0);
}

}  // namespace

// Only persons (kind 0) covering more than 0.4% of the frame are candidates. With a previous box,
// the best overlap of at least 0.3 wins; if none reaches that, the choice falls back to size,
// position and score. Equal values go to the later detection in both passes.
std::optional<std::size_t> pick_subject(std::span<const Detection> detections,
                                        std::optional<Box> previous) {
  std::vector<std::size_t> cand;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const Detection& d = detections[i];
    if (d.kind == 0 && area(d.x0, d.y0, d.x1, d.y1) > 0.004f) cand.push_back(i);
  }
  if (cand.empty()) return std::nullopt;
  if (previous) {
    const Box& p = *previous;
    const float pa = area(p.x0, p.y0, p.x1, p.y1);
    std::optional<std::size_t> best;
    float best_iou = 0;
    for (std::size_t i : cand) {
      const Detection& d = detections[i];
      const float iw = std::max(0.0f, std::min(d.x1, p.x1) - std::max(d.x0, p.x0));
      const float ih = std::max(0.0f, std::min(d.y1, p.y1) - std::max(d.y0, p.y0));
      const float inter = iw * ih;
      const float uni = area(d.x0, d.y0, d.x1, d.y1) + pa - inter;
      // Intersection over union: two boxes of 0.2 x 0.4 shifted sideways by 0.05 share 0.06 of a
      // union of 0.10, giving 0.6, so they count as the same person.
      const float iou = uni > 0 ? inter / uni : 0.0f;
      if (iou >= 0.3f && (!best || iou >= best_iou)) {
        best = i;
        best_iou = iou;
      }
    }
    if (best) return best;
  }
  std::optional<std::size_t> best;
  float best_w = 0;
  for (std::size_t i : cand) {
    const Detection& d = detections[i];
    const float cx = (d.x0 + d.x1) / 2, cy = (d.y0 + d.y1) / 2;
    const float dist = std::sqrt((cx - 0.5f) * (cx - 0.5f) + (cy - 0.5f) * (cy - 0.5f));
    // A centred box keeps its full area times score, while one centred in a corner (distance 0.71)
    // keeps about 0.29 of it. The 0.2 floor therefore acts only on centres outside the frame.
    const float w = area(d.x0, d.y0, d.x1, d.y1) * std::max(1.0f - dist, 0.2f) * d.score;
    if (!best || w >= best_w) {
      best = i;
      best_w = w;
    }
  }
  return best;
}

// Photos without a capture time and indices beyond the facts are left out, so they cannot raise
// the peak.
std::uint32_t CullAnalysis::default_fps() const {
  std::uint32_t peak = 0;
  for (const auto& g : bursts) {
    std::vector<std::int64_t> times;
    for (std::uint32_t i : g)
      if (i < facts.size() && facts[i].time_ms != kNoTime) times.push_back(facts[i].time_ms);
    peak = std::max(peak, bursts::peak_of_times(std::move(times)));
  }
  return peak >= 11 ? 10 : 0;
}

std::optional<std::span<const float, 64>> grid_at(std::span<const float> table, std::size_t index) {
  // The division drops an incomplete last row, so the 64 values read below lie inside the table.
  if (table.size() / 64 <= index) return std::nullopt;
  std::span<const float, 64> row(table.data() + 64 * index, 64);
  // A NaN compares unequal to zero, so it counts as a value.
  if (std::all_of(row.begin(), row.end(), [](float v) { return v == 0.0f; })) return std::nullopt;
  return row;
}

namespace {

using Features = std::array<double, 5>;

// An all-zero box is the mark for none, as in a failed record.
bool has_box(const CullFacts& f) {
  return std::any_of(f.box.begin(), f.box.end(), [](std::uint16_t v) { return v != 0; });
}

// Features in order: square root of the box area, centre x, centre y, height, and log of focal
// length over 50. The box {300, 200, 700, 900} gives about 0.53, 0.5, 0.55 and 0.7. An unknown
// focal length gives 0, the same as 50 mm. The order must match the stored taste sums and
// kSpreadFloors.
Features framing(const CullFacts& f) {
  // The corners are unsigned; an inverted pair counts as 0, which also keeps the square root real.
  const auto diff = [](std::uint16_t a, std::uint16_t b) { return a > b ? a - b : 0; };
  const double w = diff(f.box[2], f.box[0]) / 1000.0;
  const double h = diff(f.box[3], f.box[1]) / 1000.0;
  const double x0 = f.box[0] / 1000.0, y0 = f.box[1] / 1000.0;
  const double x1 = f.box[2] / 1000.0, y1 = f.box[3] / 1000.0;
  return {std::sqrt(w * h), (x0 + x1) / 2, (y0 + y1) / 2, h,
          f.focal_mm > 0 ? std::log(f.focal_mm / 50.0) : 0.0};
}

// Gaussian of the mean squared deviation: 1 at the mean, about 0.61 when all five features are one
// spread away. Each spread must be above zero.
double framing_score(const Features& v, const Features& mean, const Features& spread) {
  double sum = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double z = (v[i] - mean[i]) / spread[i];
    sum += z * z;
  }
  return std::exp(-0.5 * sum / 5);
}

// The vector must not be empty, as the sum is divided by its size.
double mean_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace

// Scores come from the liked photos when at least one has a usable grid, otherwise from the stored
// taste, otherwise not at all. The liked path blends colour similarity with framing and derives a
// threshold; the taste path scores framing alone and leaves the threshold at 0.
StyleResult style_scores(std::span<CullFacts> facts, std::span<const float> grid_matrix,
                         std::span<const std::uint32_t> liked, std::span<const std::uint32_t> shown,
                         const std::optional<TasteStatsStored>& taste) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = facts.size();
  StyleResult result;
  // Cleared first, so photos skipped later, and early returns, leave NaN instead of an older
  // score.
  for (auto& f : facts) f.style = kNaN;
  std::vector<std::uint32_t> L;
  for (std::uint32_t i : liked)
    if (i < n && grid_at(grid_matrix, i)) L.push_back(i);

  if (L.empty()) {
    if (!taste) return result;
    const auto stats = metrics::taste_stats({taste->count, taste->sums, taste->squares});
    if (!stats.valid) return result;
    Features mean, spread;
    for (std::size_t k = 0; k < 5; ++k) {
      mean[k] = stats.means[k];
      spread[k] = stats.spreads[k];
    }
    // has_style turns true only once some photo with a box has been scored.
    for (auto& f : facts) {
      if (!has_box(f)) continue;
      f.style = static_cast<float>(framing_score(framing(f), mean, spread));
      result.has_style = true;
    }
    return result;
  }

  // The sum of the liked grids is scaled to unit length, so the number of liked photos does not
  // change the size of the similarities. A sum of almost zero length is left as it is to avoid
  // dividing by it.
  std::array<double, 64> centroid{};
  for (std::uint32_t i : L) {
    const auto row = *grid_at(grid_matrix, i);
    for (std::size_t k = 0; k < 64; ++k) centroid[k] += row[k];
  }
  double len = 0;
  for (double v : centroid) len += v * v;
  len = std::sqrt(len);
  if (len > 1e-9)
    for (double& v : centroid) v /= len;

  // Mean and spread of the liked photos' framing; stays empty when none of them has a box, and the
  // score is then colour alone.
  std::optional<std::pair<Features, Features>> frame_stats;
  {
    std::vector<Features> boxes;
    for (std::uint32_t i : L)
      if (has_box(facts[i])) boxes.push_back(framing(facts[i]));
    if (!boxes.empty()) {
      Features mean{}, spread{};
      for (const auto& b : boxes)
        for (std::size_t k = 0; k < 5; ++k) mean[k] += b[k];
      for (double& m : mean) m /= static_cast<double>(boxes.size());
      for (const auto& b : boxes)
        for (std::size_t k = 0; k < 5; ++k) spread[k] += (b[k] - mean[k]) * (b[k] - mean[k]);
      // A single liked box has spread 0 in every feature; the floors keep framing_score from
      // dividing by zero.
      for (std::size_t k = 0; k < 5; ++k)
        spread[k] = std::max(std::sqrt(spread[k] / static_cast<double>(boxes.size())),
                             static_cast<double>(metrics::kSpreadFloors[k]));
      frame_stats = {mean, spread};
    }
  }

  // Photos without a grid keep an empty entry here and stay out of the mean and deviation. Since L
  // is not empty, values holds at least one number.
  std::vector<std::optional<double>> sim(n);
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = grid_at(grid_matrix, i);
    if (!row) continue;
    double s = 0;
    for (std::size_t k = 0; k < 64; ++k) s += (*row)[k] * centroid[k];
    sim[i] = s;
    values.push_back(s);
  }
  const double m = mean_of(values);
  double var = 0;
  for (double v : values) var += (v - m) * (v - m);
  // The lower bound covers folders whose similarities are all equal; each photo then gets colour
  // 0.5.
  const double d = std::max(std::sqrt(var / static_cast<double>(values.size())), 1e-4);
  for (std::size_t i = 0; i < n; ++i) {
    if (!sim[i]) continue;
    // Similarity relative to this folder: the mean maps to 0.5, one standard deviation above it to
    // 0.75, and two or more to 1.
    const double colour = std::clamp((*sim[i] - m) * 0.25 / d + 0.5, 0.0, 1.0);
    if (frame_stats && has_box(facts[i])) {
      const double fr = framing_score(framing(facts[i]), frame_stats->first, frame_stats->second);
      facts[i].style = static_cast<float>(0.6 * colour + 0.4 * fr);
    } else {
      facts[i].style = static_cast<float>(colour);
    }
  }

  // A NaN in one grid makes the folder mean NaN and with it every score, so A ends up empty and
  // the result is no style at all.
  std::vector<double> A;
  for (std::uint32_t i : L)
    if (!std::isnan(facts[i].style)) A.push_back(facts[i].style);
  if (A.empty()) {
    for (auto& f : facts) f.style = kNaN;
    return result;
  }
  const double e = *std::min_element(A.begin(), A.end());
  std::vector<double> B;
  auto others = outside_scores(
      shown, std::span<const CullFacts>(facts.data(), std::min<std::size_t>(n, facts.size())), liked);
  while (const auto score = others.next()) B.push_back(*score);
  const double ma = mean_of(A);
  // The threshold lies halfway between the two means but not above the lowest liked score: means
  // 0.8 and 0.4 give 0.6, or 0.55 if the weakest pick scored 0.55. Without a clear separation it
  // is 0.15 below that lowest score, at least 0.
  if (!B.empty() && ma > mean_of(B)) {
    result.threshold = static_cast<float>(std::min((ma + mean_of(B)) / 2, e));
  } else {
    result.threshold = static_cast<float>(std::max(e - 0.15, 0.0));
  }
  result.has_style = true;
  return result;
}

// ---- photo input ----

std::uint64_t edge_from(const std::optional<std::string>& value, bool detector_switch) {
  const std::uint64_t fallback = detector_switch ? 1280 : 640;
  if (!value) return fallback;
  std::string_view v = *value;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Nine digits at most, so the sum below cannot overflow; the range check follows only after
  // parsing.
  if (v.empty() || v.size() > 9) return fallback;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n >= 128 && n <= 4096 ? n : fallback;
}

std::uint64_t analysis_edge(bool detector_switch) {
  return edge_from(base::env::get("DRAVIK_CULL_EDGE"), detector_switch);
}

// Returns nothing on any doubt about the range or content, and load_photo then reads the whole
// file.
std::optional<std::vector<std::uint8_t>> read_preview(const std::filesystem::path& path,
                                                      std::uint64_t offset, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uint64_t length = std::filesystem::file_size(path, ec);
  // Comparing with length - offset avoids the overflow that offset + size could have. It also
  // bounds the allocation below by the file's real size.
  if (ec || offset > length || size > length - offset) return std::nullopt;
  if (size < 5) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (!in || static_cast<std::uint64_t>(in.gcount()) != size) return std::nullopt;
  // FF D8 is the marker that opens a JPEG stream.
  if (bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  return bytes;
}

// Values 2 to 8 are the EXIF orientations that need a change; others, and images with too few
// pixels, come back as an unchanged copy.
RgbImage orient(const RgbImage& image, std::uint16_t orientation) {
  const std::uint64_t W = image.width, H = image.height;
  if (orientation < 2 || orientation > 8 || W == 0 || H == 0 || image.pixels.size() < W * H * 3)
    return image;
  // Orientations 5 to 8 exchange rows and columns, so width and height trade places.
  const bool swap = orientation >= 5;
  RgbImage out;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.pixels.resize(W * H * 3);
  for (std::uint64_t y = 0; y < out.height; ++y) {
    for (std::uint64_t x = 0; x < out.width; ++x) {
      // For each output pixel, c and r are the source column and row. With orientation 6 on a 3 x
      // 2 image, output (0, 0) reads column 0, row 1: the bottom left corner moves to the top
      // left, a quarter turn clockwise.
      std::uint64_t c = 0, r = 0;
      switch (orientation) {
        case 2: c = W - 1 - x; r = y; break;
        case 3: c = W - 1 - x; r = H - 1 - y; break;
        case 4: c = x; r = H - 1 - y; break;
        case 5: c = y; r = x; break;
        case 6: c = y; r = H - 1 - x; break;
        case 7: c = W - 1 - y; r = H - 1 - x; break;
        default: c = W - 1 - y; r = x; break;
      }
      std::memcpy(&out.pixels[(y * out.width + x) * 3], &image.pixels[(r * W + c) * 3], 3);
    }
  }
  return out;
}

namespace {

RgbImage from_jpeg(jpeg::RgbImage&& decoded) {
  RgbImage out;
  out.width = decoded.width;
  out.height = decoded.height;
  out.pixels = std::move(decoded.pixels);
  return out;
}

// The image of a whole photo file, at the analysis size.
std::expected<RgbImage, std::string> photo_image(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t edge) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    auto decoded = jpeg::decode_limited(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    // A cut or damaged photo is judged as one that does not open, not by its grey half.
    if (!decoded->incomplete.empty()) return std::unexpected(std::move(decoded->incomplete));
    // Shrinking first means fewer pixels to turn, and the long edge is the same before and after
    // turning.
    const RgbImage fitted = metrics::fit_long_edge(from_jpeg(std::move(*decoded)), edge);
    return orient(fitted, engine::exif::orientation(bytes));
  }
  if (auto raw = pipeline::decode_raw_rgba(bytes, 1500)) {
    RgbImage rgb;
    rgb.width = raw->width;
    rgb.height = raw->height;
    rgb.pixels = image::rgba_to_rgb(std::move(raw->pixels));
    return metrics::fit_long_edge(rgb, edge);
  }
  // The embedded preview is missing or too small to judge the photo by: the raw's own
  // development, as its thumbnail has it, turned upright by the file's orientation.
  if (auto none = pipeline::not_a_photo(bytes)) return std::unexpected(std::move(*none));
  auto developed = pipeline::decode_preview(bytes, 1500);
  if (!developed) return std::unexpected(std::move(developed.error()));
  RgbImage rgb;
  rgb.width = developed->width;
  rgb.height = developed->height;
  rgb.pixels = image::rgba_to_rgb(std::move(developed->pixels));
  return orient(metrics::fit_long_edge(rgb, edge), engine::exif::orientation(bytes));
}

}  // namespace

// Tries the embedded preview first. A missing, unreadable, incomplete or too small one is no error
// and leads on to the whole file.
std::expected<RgbImage, std::string> load_photo(const std::filesystem::path& path,
                                                const exif::PhotoHead* head, std::uint64_t edge) {
  if (head && head->preview) {
    if (auto bytes = read_preview(path, head->preview->offset, head->preview->length)) {
      if (auto decoded = jpeg::decode_limited(*bytes); decoded && decoded->incomplete.empty()) {
        const double larger = std::max(decoded->width, decoded->height);
        // The preview's longer side must reach 60% of the wanted edge: at least 768 pixels for
        // 1280.
        if (0.6 * static_cast<double>(edge) <= larger) {
          const RgbImage fitted = metrics::fit_long_edge(from_jpeg(std::move(*decoded)), edge);
          return orient(fitted, head->orientation);
        }
      }
    }
  }
  auto file = pipeline::read_photo_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto image = photo_image(*file, edge);
  // Asked after decoding and before the image is used, so a lost file is reported as such even if
  // the decoder returned a picture.
  if (file->lost()) return std::unexpected(std::string(pipeline::kFileLost));
  if (!image) {
    // The imaging libraries' words go to the log; the page reads the sentence for their kind.
    std::string shown = pipeline::decode_failure_reason(pipeline::is_jpeg(*file), image.error());
    // Logged only when the sentence replaced the decoder's text; otherwise the caller already
    // receives that text.
    if (shown != image.error()) {
      const std::string name = path.filename().string();
      process::log_line(fmt::format("seleção: foto {}: erro ao decodificar: {}",
                                    diag::anon_name(name).value_or(name), image.error()));
    }
    return std::unexpected(std::move(shown));
  }
  return image;
}

}  // namespace engine::cull::analyze
