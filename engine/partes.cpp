/*
 * Turns an RGBA photo into skin, teeth and person planes with two passes of a segmentation
 * network. The first pass sees the whole photo shrunk to the 256 grid; cells that are probably not
 * background are grouped into people, and each person's box is scaled back to photo pixels, padded
 * and cut into overlapping crops. The second pass runs on those crops, and their class maps are
 * merged pixel by pixel, smaller crops winning where they see a person. Both passes borrow an
 * inference session from a mutex-guarded pool shared by the process, so concurrent callers do not
 * wait for each other's runs. A failure at any step ends in an empty optional.
 */
#include "engine/partes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/parallel.h"
#include "engine/pipeline/pipeline.h"
#include "engine/text_util.h"
#include "models/partes.h"
#include "platform/onnx/onnx.h"

namespace engine::partes {
namespace {

constexpr std::size_t kInputValues = static_cast<std::size_t>(kGrid) * kGrid * 3;
constexpr std::size_t kOutputValues = static_cast<std::size_t>(kGrid) * kGrid * kClasses;
// Upper limit on second-pass network runs for one photo. Six people with up to seven crops each
// could otherwise ask for far more.
constexpr std::size_t kMaxCrops = 16;

// The feature stays on unless the variable is set to 0, with surrounding blanks ignored; an unset
// variable or any other text leaves it on.
bool switch_on() {
  static const base::env::Cached sw("DRAVIK_PARTES");
  const auto& v = sw.get();
  return !(v && text::trim(*v) == "0");
}

// A session together with the tensor names it was asked for once at creation, so later runs need
// not query them again.
struct PooledSession {
  platform_onnx::Session session;
  std::string input;
  std::string output;
};

// The mutex guards every field here. The vector holds idle sessions only: one in use has been
// moved out, so no two threads run the same entry.
struct Pool {
  std::mutex mutex;
  std::vector<PooledSession> sessions;
  std::vector<std::byte> test_model;
  bool use_test_model = false;
  std::function<void()> hook;
};

Pool& pool() {
  static Pool p;
  return p;
}

// Counts attempts, since it is raised before each run, including runs that then fail. It is atomic
// because runs happen outside the pool's mutex.
std::atomic<std::size_t> g_inputs_run{0};

// Each step needs the one before it, and the first error is passed on as text. The empty-model
// check comes before any session work, so a missing model gives a plain message.
std::expected<PooledSession, std::string> create_session(std::span<const std::byte> model) {
  auto env = pipeline::onnx_env();
  if (!env) return std::unexpected(env.error());
  if (model.empty()) return std::unexpected(std::string("no person-part segmentation model is built in"));
  auto options = platform_onnx::create_session_options();
  if (!options) return std::unexpected(options.error());
  if (auto t = platform_onnx::set_intra_op_threads(*options, 2); !t) return std::unexpected(t.error());
  auto session = platform_onnx::create_session(**env, model, *options);
  if (!session) return std::unexpected(session.error());
  auto in = platform_onnx::input_name(*session, 0);
  if (!in) return std::unexpected(in.error());
  auto out = platform_onnx::output_name(*session, 0);
  if (!out) return std::unexpected(out.error());
  return PooledSession{std::move(*session), std::move(*in), std::move(*out)};
}

// Class probabilities of one output: a softmax over each pixel's six scores.
ClassMap normalise(std::span<const float> scores) {
  // The length must be a multiple of kClasses or the inner loops would read past the end;
  // run_model checks the output size before calling.
  ClassMap map(scores.begin(), scores.end());
  for (std::size_t p = 0; p < map.size(); p += kClasses) {
    float top = map[p];
    for (int c = 1; c < kClasses; ++c) top = std::max(top, map[p + c]);
    float sum = 0.0f;
    for (int c = 0; c < kClasses; ++c) {
      // Subtracting the top score makes the largest exponential exactly 1, so large scores cannot
      // overflow and the sum is at least 1. Scores 1000 and 998 become 1 and about 0.135.
      map[p + c] = std::exp(map[p + c] - top);
      sum += map[p + c];
    }
    for (int c = 0; c < kClasses; ++c) map[p + c] /= sum;
  }
  return map;
}

// Bilinear sample of class `cls` at (u, v) in 0..1 of the map.
float sample(const ClassMap& map, int cls, double u, double v) {
  auto axis = [](double p, int& k, int& k1, float& f) {
    // Cell centres lie at (k + 0.5) / 256, hence the half-cell shift. For p = 0.5 this gives
    // 127.5: cells 127 and 128, weighted equally. For p = 1 the clamp gives 255, both neighbours
    // are cell 255, and nothing outside the map is read.
    p = std::clamp(p * kGrid - 0.5, 0.0, static_cast<double>(kGrid - 1));
    k = static_cast<int>(p);
    k1 = std::min(k + 1, kGrid - 1);
    f = static_cast<float>(p - k);
  };
  int r0, r1, c0, c1;
  float fr, fc;
  axis(v, r0, r1, fr);
  axis(u, c0, c1, fc);
  auto at = [&](int r, int c) { return map[(static_cast<std::size_t>(r) * kGrid + c) * kClasses + cls]; };
  const float top = at(r0, c0) + fc * (at(r0, c1) - at(r0, c0));
  const float bottom = at(r1, c0) + fc * (at(r1, c1) - at(r1, c0));
  return top + fr * (bottom - top);
}

// Rounds to nearest, so a probability of 0.5 becomes 128, the threshold segment later uses for a
// strong value.
std::uint8_t to_plane(float p) {
  return static_cast<std::uint8_t>(std::clamp(p, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// The padded photo box of a component of the 256 grid, along one axis.
std::pair<std::uint32_t, std::uint32_t> padded(std::uint32_t lo, std::uint32_t hi, std::uint32_t size) {
  // The product is formed in 64 bits to avoid overflow. With size 1024 and cells 64 to 128, a =
  // 256 and b = 512, pad is 30, and the result is 218 to 550. The a + 1 minimum keeps the box
  // non-empty when a photo side is shorter than the grid.
  const std::uint64_t a = static_cast<std::uint64_t>(size) * lo / kGrid;
  const std::uint64_t b = std::max(a + 1, static_cast<std::uint64_t>(size) * hi / kGrid);
  const std::uint64_t pad = 3 * (b - a) / 25;
  const std::uint64_t start = a > pad + 8 ? a - pad - 8 : 0;
  const std::uint64_t end = std::min<std::uint64_t>(size, b + pad + 8);
  return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)};
}

}  // namespace

std::expected<std::vector<ClassMap>, std::string> run_model(std::span<const ModelInput> inputs) {
  Pool& p = pool();
  std::optional<PooledSession> held;
  std::span<const std::byte> model;
  std::function<void()> hook;
  {
    // The lock covers only taking a session and copying the settings. Creating and running
    // sessions happens outside it, so the pool grows to meet the number of simultaneous calls.
    std::lock_guard lock(p.mutex);
    if (!p.sessions.empty()) {
      held.emplace(std::move(p.sessions.back()));
      p.sessions.pop_back();
    }
    model = p.use_test_model ? std::span<const std::byte>(p.test_model) : models::partes_model();
    hook = p.hook;
  }
  if (!held) {
    auto created = create_session(model);
    if (!created) return std::unexpected(created.error());
    held.emplace(std::move(*created));
  }
  // Called with the mutex released, so a hook may itself call functions that lock the pool, such
  // as pool_size.
  if (hook) hook();

  std::expected<std::vector<ClassMap>, std::string> result{std::vector<ClassMap>{}};
  const std::int64_t shape[] = {1, kGrid, kGrid, 3};
  for (const ModelInput& input : inputs) {
    g_inputs_run.fetch_add(1, std::memory_order_relaxed);
    auto out = platform_onnx::run(held->session, held->input, input, shape, held->output);
    if (!out) {
      result = std::unexpected(out.error());
      // Leaves the loop rather than the function, so the session still goes back to the pool
      // below. The error replaces the maps gathered so far.
      break;
    }
    if (out->data.size() != kOutputValues) {
      result = std::unexpected(std::string("saída do modelo com tamanho inesperado"));
      break;
    }
    result->push_back(normalise(out->data));
  }
  {
    std::lock_guard lock(p.mutex);
    p.sessions.push_back(std::move(*held));
  }
  return result;
}

// The box must lie inside the photo, with x1 and y1 not below x0 and y0, because no bounds are
// checked here. An empty box gives an all-zero input.
ModelInput crop_input(std::span<const std::uint8_t> pixels, std::uint32_t width, Box box) {
  ModelInput out(kInputValues, 0.0f);
  const std::uint32_t bw = box.x1 - box.x0;
  const std::uint32_t bh = box.y1 - box.y0;
  if (bw == 0 || bh == 0) return out;
  struct Span {
    std::uint32_t first, end, step;
  };
  auto spans = [](std::uint32_t extent) {
    std::vector<Span> s(kGrid);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(kGrid); ++i) {
      const auto first = static_cast<std::uint32_t>(static_cast<std::uint64_t>(extent) * i / kGrid);
      const auto next = static_cast<std::uint32_t>(static_cast<std::uint64_t>(extent) * (i + 1) / kGrid);
      // Every cell gets at least one pixel, so small boxes repeat pixels: with extent 100, cells 0
      // to 2 all read pixel 0. With extent 4000, cell 0 spans 15 pixels at step 3 and reads 0, 3,
      // 6, 9 and 12.
      const std::uint32_t end = std::min(extent, std::max(first + 1, next));
      s[i] = {first, end, std::max<std::uint32_t>(1, (end - first) / 4)};
    }
    return s;
  };
  const auto rows = spans(bh);
  const auto cols = spans(bw);
  // Output rows on the pool: a whole photo's sampled rows come from memory, and one core alone
  // cannot keep enough of their lines in flight.
  base::parallel::for_range(kGrid, [&](std::size_t first_row, std::size_t last_row) {
    for (std::size_t r = first_row; r < last_row; ++r) {
      const Span& rs = rows[r];
      for (int c = 0; c < kGrid; ++c) {
        const Span& cs = cols[c];
        std::uint32_t sum[3] = {0, 0, 0};
        std::uint32_t n = 0;
        for (std::uint32_t y = rs.first; y < rs.end; y += rs.step) {
          const std::uint8_t* line =
              pixels.data() + (static_cast<std::size_t>(box.y0 + y) * width + box.x0) * 4;
          for (std::uint32_t x = cs.first; x < cs.end; x += cs.step) {
            const std::uint8_t* px = line + static_cast<std::size_t>(x) * 4;
            sum[0] += px[0];
            sum[1] += px[1];
            sum[2] += px[2];
            ++n;
          }
        }
        float* cell = out.data() + (r * kGrid + c) * 3;
        // Averages and scales to 0..1 in one factor. The count n is never zero because each row
        // and column span holds at least one pixel.
        const float scale = 1.0f / (static_cast<float>(n) * 255.0f);
        for (int ch = 0; ch < 3; ++ch) cell[ch] = static_cast<float>(sum[ch]) * scale;
      }
    }
  });
  return out;
}

// Flood fill with an explicit stack, so a large region cannot exhaust the call stack. A mask of
// the wrong size gives no people.
std::vector<Component> people_boxes(std::span<const std::uint8_t> mask) {
  std::vector<Component> found;
  if (mask.size() != static_cast<std::size_t>(kGrid) * kGrid) return found;
  std::vector<std::uint8_t> seen(mask.size(), 0);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t start = 0; start < mask.size(); ++start) {
    if (mask[start] != 1 || seen[start]) continue;
    Component comp;
    // Starts inverted, with minima at 256 and maxima at 0, so the first cell sets all four sides.
    comp.box = {static_cast<std::uint32_t>(kGrid), static_cast<std::uint32_t>(kGrid), 0, 0};
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t i = stack.back();
      stack.pop_back();
      const std::uint32_t x = i % kGrid, y = i / kGrid;
      ++comp.pixels;
      comp.box.x0 = std::min(comp.box.x0, x);
      comp.box.y0 = std::min(comp.box.y0, y);
      comp.box.x1 = std::max(comp.box.x1, x + 1);
      comp.box.y1 = std::max(comp.box.y1, y + 1);
      auto visit = [&](std::uint32_t j) {
        if (mask[j] == 1 && !seen[j]) {
          // Marked when pushed, not when popped, so a cell reached from two neighbours is stacked
          // and counted once.
          seen[j] = 1;
          stack.push_back(j);
        }
      };
      // The border tests stop a region from wrapping: the last cell of one row and the first of
      // the next have adjacent indices but do not touch.
      if (x > 0) visit(i - 1);
      if (x + 1 < static_cast<std::uint32_t>(kGrid)) visit(i + 1);
      if (y > 0) visit(i - kGrid);
      if (y + 1 < static_cast<std::uint32_t>(kGrid)) visit(i + kGrid);
    }
    if (comp.pixels > 98) found.push_back(comp);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Component& a, const Component& b) { return a.pixels > b.pixels; });
  if (found.size() > 6) found.resize(6);
  return found;
}

std::vector<Box> crops_for_person(Box box, std::uint32_t width, std::uint32_t height) {
  std::vector<Box> out = {box};
  const std::uint64_t bw = box.x1 - box.x0;
  const std::uint64_t bh = box.y1 - box.y0;
  auto tile = [&](std::uint64_t x, std::uint64_t y, std::uint64_t tw, std::uint64_t th) {
    out.push_back({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x + tw),
                   static_cast<std::uint32_t>(y + th)});
  };
  if (static_cast<std::uint64_t>(width) * height < 2 * bw * bh) {
    if (bw < bh) {
      // Two columns by three rows for a tall box. A 600 x 900 box gives 390 x 390 tiles at x
      // offsets 0 and 210 and y offsets 0, 255 and 510; neighbours overlap and the last tile ends
      // exactly at the box edge.
      const std::uint64_t tw = std::min(bw, 13 * bw / 20), th = std::min(bh, 13 * bh / 30);
      for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 0; j < 2; ++j) tile(box.x0 + (bw - tw) * j, box.y0 + (bh - th) * i / 2, tw, th);
    } else {
      // A wide or square box uses the same proportions turned round: three columns by two rows.
      const std::uint64_t tw = std::min(bw, 13 * bw / 30), th = std::min(bh, 13 * bh / 20);
      for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j) tile(box.x0 + (bw - tw) * j / 2, box.y0 + (bh - th) * i, tw, th);
    }
  } else if (bh >= 64) {
    out.push_back({box.x0, box.y0, box.x1, static_cast<std::uint32_t>(box.y0 + 35 * bh / 100)});
  }
  return out;
}

PersonParts compose(std::uint32_t width, std::uint32_t height, std::span<const Crop> crops) {
  PersonParts parts;
  const std::uint32_t longest = std::max(width, height);
  auto scaled = [&](std::uint32_t v) {
    // Planes are never enlarged. A 4000 x 3000 photo gives 1024 x 768, and the minimum of 1 keeps
    // a very thin photo from losing a side.
    if (longest <= 1024) return std::max<std::uint32_t>(1, v);
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) * 1024 / longest));
  };
  parts.width = scaled(width);
  parts.height = scaled(height);
  const std::size_t count = static_cast<std::size_t>(parts.width) * parts.height;
  parts.skin.assign(count, 0);
  parts.teeth.assign(count, 0);
  parts.person.assign(count, 0);
  const std::uint32_t ow = parts.width, oh = parts.height;
  base::parallel::for_range(oh, [&](std::size_t first, std::size_t last) {
    for (std::size_t y = first; y < last; ++y) {
      const double py = (static_cast<double>(y) + 0.5) * height / oh;
      for (std::uint32_t x = 0; x < ow; ++x) {
        const double px = (static_cast<double>(x) + 0.5) * width / ow;
        // A pixel that no crop covers keeps these zeros in all three planes.
        float best = 0.0f, skin = 0.0f, teeth = 0.0f;
        double last_area = 0.0;
        for (const Crop& c : crops) {
          // The half-open test also guarantees that the box has a non-zero width and height before
          // the divisions below.
          if (!(c.box.x0 <= px && px < c.box.x1 && c.box.y0 <= py && py < c.box.y1)) continue;
          const double bw = c.box.x1 - c.box.x0, bh = c.box.y1 - c.box.y0;
          const double u = (px - c.box.x0) / bw, v = (py - c.box.y0) / bh;
          // Person means anything but background, so it includes the skin and teeth classes.
          const float p = 1.0f - sample(c.map, 0, u, v);
          const double area = bw * bh;
          // Among crops above 0.5 the smallest area wins, even with a lower probability: 0.6 from
          // a tile replaces 0.9 from the full box. On equal areas the earlier crop stays. If none
          // exceeds 0.5, the highest probability is kept.
          const bool take = (p > 0.5f && (best <= 0.5f || area < last_area)) || (p <= 0.5f && best <= 0.5f && p > best);
          if (!take) continue;
          // Skin and teeth come from the same crop as the person value, so the three planes agree
          // at each pixel.
          skin = sample(c.map, 3, u, v);
          teeth = sample(c.map, 4, u, v);
          best = p;
          last_area = area;
        }
        const std::size_t i = y * ow + x;
        parts.skin[i] = to_plane(skin);
        parts.teeth[i] = to_plane(teeth);
        parts.person[i] = to_plane(best);
      }
    }
  });
  return parts;
}

std::optional<PersonParts> segment(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                   std::uint32_t height) {
  if (!switch_on()) return std::nullopt;
  if (width < 16 || height < 16) return std::nullopt;
  // The size must match exactly, since crop_input reads through the raw pointer without checking.
  if (pixels.size() != static_cast<std::size_t>(width) * height * 4) return std::nullopt;

  const ModelInput whole = crop_input(pixels, width, {0, 0, width, height});
  auto first = run_model(std::span(&whole, 1));
  if (!first || first->empty()) return std::nullopt;
  const ClassMap& map = first->front();
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(kGrid) * kGrid);
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = map[i * kClasses] < 0.5f ? 1 : 0;
  const auto people = people_boxes(mask);
  if (people.empty()) return std::nullopt;

  std::vector<Box> boxes;
  for (const Component& c : people) {
    const auto [x0, x1] = padded(c.box.x0, c.box.x1, width);
    const auto [y0, y1] = padded(c.box.y0, c.box.y1, height);
    for (const Box& b : crops_for_person({x0, y0, x1, y1}, width, height)) boxes.push_back(b);
  }
  // People come largest first, so the cut drops crops of the smallest ones.
  if (boxes.size() > kMaxCrops) boxes.resize(kMaxCrops);

  std::vector<ModelInput> inputs;
  inputs.reserve(boxes.size());
  for (const Box& b : boxes) inputs.push_back(crop_input(pixels, width, b));
  auto maps = run_model(inputs);
  if (!maps || maps->size() != boxes.size()) return std::nullopt;
  std::vector<Crop> crops;
  crops.reserve(boxes.size());
  // Boxes and maps are paired by index, which holds because run_model keeps the input order.
  // Moving avoids copying 393,216 floats per crop.
  for (std::size_t i = 0; i < boxes.size(); ++i) crops.push_back({boxes[i], std::move((*maps)[i])});

  PersonParts parts = compose(width, height, crops);
  const auto strong = [](std::uint8_t v) { return v >= 128; };
  // A result needs at least one skin or teeth pixel of probability about 0.5 or more; a person
  // plane alone counts as no result.
  if (std::none_of(parts.skin.begin(), parts.skin.end(), strong) &&
      std::none_of(parts.teeth.begin(), parts.teeth.end(), strong))
    return std::nullopt;
  return parts;
}

namespace testing {

// Idle sessions are dropped under the same lock as the swap, because a session stays tied to the
// model it was created from. Passing an empty vector makes later session creation fail.
void use_model(std::vector<std::byte> model) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.test_model = std::move(model);
  p.use_test_model = true;
  p.sessions.clear();
}

// Counts idle sessions; one held by a running call is not included.
std::size_t pool_size() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.sessions.size();
}

std::size_t inputs_run() { return g_inputs_run.load(); }

// An empty function removes the hook, since run_model tests it before calling.
void on_session(std::function<void()> hook) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.hook = std::move(hook);
}

}  // namespace testing
}  // namespace engine::partes
