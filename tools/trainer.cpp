/*
 * Prepares pairs of input and target pictures, fits a weight set to them and measures the result.
 * Photos and generated grey ramps go through make_sample, which augments them, renders the target
 * on the GPU and can keep both pictures in a cache file. fit then repeats three calls: batch_for
 * picks samples, batch_gradient runs the net forward and backward, and adam_step moves the
 * weights, while a checkpoint carries the state from one run to the next. Random choices come from
 * a seed mixed with indices, so equal options give the same crops, batches and starting weights.
 * The error functions compare an ensemble with the targets, on the CPU or through the GPU.
 */
#include "tools/trainer.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <sstream>

#include "engine/condition.h"
#include "engine/gpu/develop.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/params.h"
#include "engine/looks/looks.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/develop.h"
#include "tools/net.h"
#include "tools/slice.h"

namespace tools {

namespace em = engine::model;
namespace fs = std::filesystem;

// Weight sets, checkpoints and cached samples are written by copying memory, so the host's byte
// order becomes the file's.
static_assert(std::endian::native == std::endian::little, "weight sets are little-endian f32");

namespace {

// SplitMix64: a small generator whose sequence is fixed by its seed on every platform and
// library, unlike the standard distributions.
struct Rng {
  // The whole state. Each draw advances it, so adding, removing or reordering draws changes all
  // values that follow from the same seed.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the result
  // can be 0 but never reaches 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  double normal() {
    // Box-Muller transform, using two uniform draws for one normal value. The floor keeps the
    // logarithm finite when the first draw is 0.
    const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }
};

// Folds two numbers into one seed. The arguments are not interchangeable, so nested calls such as
// mix(mix(seed, photo), variant) must keep their order to give the same sequences.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  Rng r{a * 0x100000001B3ull ^ (b + 0x632BE59BD9B4E019ull)};
  return r.next();
}

// Linear light to the sRGB curve, both in 0 to 1. The clamp lets callers multiply by 255 and store
// a byte without overflow: 0.18 gives about 0.461, which is code 118.
float srgb_encode(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// An empty file is returned as an empty vector and not as an error, so the callers check the
// length before they read from it.
std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return bytes;
}



// What a cached sample was made from; a change of any of it renders the sample again.
std::uint64_t sample_key(const Image& photo, const Augment& a, std::uint32_t long_side) {
  // FNV-1a over the photo's pixels, the augmentation, the sample size and the target's render
  // parameters, fed in a fixed order.
  std::uint64_t h = 1469598103934665603ull;
  auto add = [&](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  add(photo.rgba.data(), photo.rgba.size());
  const float fields[] = {a.crop_x, a.crop_y, a.crop_w, a.crop_h, a.flip ? 1.0f : 0.0f,
                          a.ev,     a.warm,   a.tint,   a.gamma};
  add(fields, sizeof fields);
  add(&long_side, sizeof long_side);
  const auto recipe = target_recipe();
  // Built for a 1 by 1 picture: this brings the recipe and the preset strengths into the key, so a
  // changed look no longer matches the cached files.
  const auto params = engine::gpu::build_params(recipe, 1, 1, engine::gpu::kPresetStrengths);
  add(&params, sizeof params);
  return h;
}

constexpr std::uint32_t kSampleMagic = 0x53545244;  // "DRTS"
constexpr std::uint32_t kStateMagic = 0x53465244;   // "DRFS"

// Returns nothing for a file that is absent, cut short, of another kind or made from other inputs.
// None of these is an error; make_sample renders the sample again and replaces the file.
std::optional<Sample> read_cached(const fs::path& path, std::uint64_t key) {
  auto bytes = read_file(path);
  if (!bytes || bytes->size() < 20) return std::nullopt;
  std::uint32_t magic = 0, w = 0, h = 0;
  std::uint64_t k = 0;
  std::memcpy(&magic, bytes->data(), 4);
  std::memcpy(&k, bytes->data() + 4, 8);
  std::memcpy(&w, bytes->data() + 12, 4);
  std::memcpy(&h, bytes->data() + 16, 4);
  // Bytes of one picture. A 48 x 32 sample has n = 6,144, so its file must be 20 + 2 * 6,144 =
  // 12,308 bytes long; the exact match is what keeps the two copies below within the buffer.
  const std::size_t n = static_cast<std::size_t>(w) * h * 4;
  if (magic != kSampleMagic || k != key || bytes->size() != 20 + 2 * n) return std::nullopt;
  Sample s;
  s.input = {std::vector<std::uint8_t>(bytes->begin() + 20, bytes->begin() + 20 + n), w, h};
  s.target = {std::vector<std::uint8_t>(bytes->begin() + 20 + n, bytes->end()), w, h};
  return s;
}

// Layout: magic at 0, key at 4, width at 12, height at 16, then the input pixels and the target
// pixels. One size is stored for both, so input and target must have the same dimensions.
std::expected<void, std::string> write_cached(const fs::path& path, std::uint64_t key,
                                              const Sample& s) {
  std::string out(20, '\0');
  const std::uint32_t w = s.input.width, h = s.input.height;
  std::memcpy(out.data(), &kSampleMagic, 4);
  std::memcpy(out.data() + 4, &key, 8);
  std::memcpy(out.data() + 12, &w, 4);
  std::memcpy(out.data() + 16, &h, 4);
  out.append(reinterpret_cast<const char*>(s.input.rgba.data()), s.input.rgba.size());
  out.append(reinterpret_cast<const char*>(s.target.rgba.data()), s.target.rgba.size());
  return write_file(path, out);
}

// Makes one sample, from the cache when its key matches and otherwise by augmenting and rendering.
// The index seeds the augmentation, names the cache file and later decides the split, so ramps
// need indices that no photo uses.
std::expected<Sample, std::string> make_sample(const engine::gpu::GpuEngine& engine,
                                               const Image& photo, std::uint32_t index,
                                               std::uint32_t variant, bool ramp,
                                               const PrepareOptions& options) {
  const Augment a = ramp ? ramp_augment_for(options.seed, index, variant)
                         : augment_for(options.seed, index, variant);
  const std::uint64_t key = sample_key(photo, a, options.long_side);
  fs::path cache_file;
  std::optional<Sample> s;
  if (!options.cache.empty()) {
    // Index 3 with variant 2 is kept as 0003_002.bin. The name does not hold the key, so a sample
    // made from changed inputs overwrites the old file instead of adding one.
    cache_file = options.cache / fmt::format("{:04}_{:03}.bin", index, variant);
    s = read_cached(cache_file, key);
  }
  if (!s) {
    Sample made;
    made.input = apply_augment(photo, a, options.long_side);
    auto target = render_target(engine, made.input);
    if (!target) return std::unexpected(target.error());
    made.target = std::move(*target);
    if (!cache_file.empty()) {
      // A cache that cannot be written ends the preparation, although the sample itself was
      // rendered.
      if (auto w = write_cached(cache_file, key, made); !w) return std::unexpected(w.error());
    }
    s = std::move(made);
  }
  // These fields and the model input are not in the cache file, so they are set here for loaded
  // and rendered samples alike.
  s->photo = index;
  s->variant = variant;
  s->ramp = ramp;
  s->model_input = em::prepare_input(s->input.rgba, s->input.width, s->input.height);
  return std::move(*s);
}

// The neutral ramps after `first` photos.
std::expected<void, std::string> add_ramps(const engine::gpu::GpuEngine& engine,
                                           std::uint32_t first, const PrepareOptions& options,
                                           std::vector<Sample>& out) {
  // Twice the sample size, the same limit prepare_samples puts on photos, so that a crop still has
  // pixels to spare.
  const auto ramps = neutral_ramps(options.ramps, options.long_side * 2);
  for (std::uint32_t k = 0; k < ramps.size(); ++k) {
    for (std::uint32_t v = 0; v < options.variants; ++v) {
      // Ramps continue the photo numbering: with 40 photos the first ramp is number 40. held_out
      // and split_for therefore treat them like further photos.
      auto s = make_sample(engine, ramps[k], first + k, v, true, options);
      if (!s) return std::unexpected(fmt::format("neutral ramp {}: {}", k + 1, s.error()));
      out.push_back(std::move(*s));
    }
  }
  return {};
}

// Linear level to the 8-bit sRGB code; levels outside 0 to 1 are clamped first.
std::uint8_t grey_code(double linear) {
  return static_cast<std::uint8_t>(
      std::lround(srgb_encode(static_cast<float>(std::clamp(linear, 0.0, 1.0))) * 255.0f));
}

}  // namespace

// Draws grey pictures of four kinds in turn: a linear ramp across, an exponential ramp down, 24
// patches, and a flat field with a ramp strip at the bottom. After each four the round goes up by
// one, which mirrors the ramps in odd rounds, shuffles the patches and picks the next flat level.
// For example k = 7 is the flat kind in round 1, with level 0.18 and its strip reversed.
std::vector<Image> neutral_ramps(std::uint32_t count, std::uint32_t side) {
  constexpr double kFlat[] = {0.02, 0.18, 0.05, 0.45, 0.008, 0.8};
  // At least 2 on each side, because the positions below are divided by w - 1 and h - 1.
  const std::uint32_t w = std::max<std::uint32_t>(side, 2);
  const std::uint32_t h = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::lround(w * 2.0 / 3.0)));
  std::vector<Image> out;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t kind = k % 4, round = k / 4;
    const bool reverse = round % 2 == 1;
    Image im{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 255), w, h};
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        double u = static_cast<double>(x) / (w - 1), v = static_cast<double>(y) / (h - 1);
        if (reverse) {
          u = 1.0 - u;
          v = 1.0 - v;
        }
        double level = 0.0;
        if (kind == 0) {
          level = u;
        } else if (kind == 1) {
          // Nine stops from top to bottom: 2^-9, about 0.002, at v = 0 and full level at v = 1.
          level = std::exp2(-9.0 * (1.0 - v));
        } else if (kind == 2) {
          const std::uint32_t col = std::min<std::uint32_t>(5, x * 6 / w);
          const std::uint32_t row = std::min<std::uint32_t>(3, y * 4 / h);
          // Spreads neighbouring levels apart. 5 has no common factor with 24, so each of the 24
          // levels appears exactly once; in round 0 the top row holds patches 0, 5, 10, 15, 20 and
          // 1.
          const std::uint32_t patch = ((row * 6 + col) * 5 + round * 7) % 24;
          level = 0.9 * std::exp2(-9.0 * patch / 23.0);
        } else {
          // The last tenth of the rows is the ramp strip, the rest one flat level. kFlat has six
          // entries and starts over after six rounds.
          level = y * 10 >= h * 9 ? u : kFlat[round % std::size(kFlat)];
        }
        const std::uint8_t c = grey_code(level);
        std::uint8_t* px = im.rgba.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        px[0] = px[1] = px[2] = c;
      }
    }
    out.push_back(std::move(im));
  }
  return out;
}

// Takes the same draws as a photo, then drops the two colour shifts, so the three channels stay
// equal. Crop, flip, exposure and gamma still vary.
Augment ramp_augment_for(std::uint64_t seed, std::uint32_t photo, std::uint32_t variant) {
  Augment a = augment_for(seed, photo, variant);
  a.warm = 0;
  a.tint = 0;
  return a;
}

// Writes to a temporary name beside the target and renames it when complete, so a run that stops
// half way leaves the previous file in place. Checkpoints, cached samples and weight sets depend
// on this. Two writers of the same path would share the temporary name.
std::expected<void, std::string> write_file(const fs::path& path, std::span<const char> bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("cannot create {}", tmp.string()));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Pushes the buffered bytes out now, so that a full disk shows in the check below and not
    // unnoticed when the stream closes.
    out.flush();
    if (!out) return std::unexpected(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  return {};
}

// A photo reduced so that its long side is at most `side`, before any augmentation.
Image reduce(const Image& in, std::uint32_t side) {
  const std::uint32_t longest = std::max(in.width, in.height);
  // Never enlarges. With side 512 a 6000 x 4000 photo becomes 512 x 341, and a 300 x 200 one is
  // returned as it is.
  if (longest <= side) return in;
  const double s = static_cast<double>(side) / longest;
  const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(in.width * s)));
  const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(in.height * s)));
  return {em::resize_rgba8(in.rgba, in.width, in.height, w, h), w, h};
}

// Reads one photo per line in four columns separated by tabs. The first malformed line ends the
// reading with an error, and so does a list with no entries.
std::expected<std::vector<CorpusEntry>, std::string> read_corpus(const fs::path& list) {
  std::ifstream in(list);
  if (!in) return std::unexpected(fmt::format("cannot open the corpus list {}", list.string()));
  std::vector<CorpusEntry> out;
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    // Counted before blank and comment lines are skipped, so the message gives the line number an
    // editor shows.
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    // An empty last column is not counted by getline, so a line that ends in a tab after three
    // fields is refused here.
    if (cols.size() != 4) {
      return std::unexpected(
          fmt::format("{} line {}: not path, package, version and licence", list.string(), number));
    }
    out.push_back({cols[0], cols[1], cols[2], cols[3]});
  }
  if (out.empty()) return std::unexpected(fmt::format("{} lists no photo", list.string()));
  return out;
}

// Draws a crop, flip, colour shift and exposure that depend only on the three arguments, so a
// sample can be made again without its neighbours. The order of the draws is part of the result:
// moving one changes the augmentations and with them the cache keys.
Augment augment_for(std::uint64_t seed, std::uint32_t photo, std::uint32_t variant) {
  Augment a;
  // Variant 0 is the photo without any change, so each photo is also present as it is.
  if (variant == 0) return a;
  Rng r{mix(mix(seed, photo), variant)};
  const double scale = r.uniform(0.55, 1.0);
  const double aspect = r.uniform(0.85, 1.15);
  // The aspect stretches one side and shrinks the other: scale 0.8 and aspect 1.1 give a width of
  // 0.88 and a height of about 0.73. The limit of 1 matters when a large scale meets a strong
  // aspect.
  a.crop_w = static_cast<float>(std::min(1.0, scale * aspect));
  a.crop_h = static_cast<float>(std::min(1.0, scale / aspect));
  // The offset is drawn from the room the crop leaves, so that the crop ends inside the photo.
  a.crop_x = static_cast<float>(r.uniform(0.0, 1.0 - a.crop_w));
  a.crop_y = static_cast<float>(r.uniform(0.0, 1.0 - a.crop_h));
  a.flip = r.uniform() < 0.5;
  a.warm = static_cast<float>(r.uniform(-0.25, 0.25));
  a.tint = static_cast<float>(r.uniform(-0.08, 0.08));
  if (r.uniform() < 0.3) {
    // Darker, flatter light, nearer to a gym or an evening event.
    a.ev = static_cast<float>(r.uniform(-2.0, -0.7));
    a.gamma = static_cast<float>(r.uniform(1.0, 1.4));
  } else {
    // Gamma keeps its default here, and no gamma value is drawn from the generator on this branch.
    a.ev = static_cast<float>(r.uniform(-2.0, 2.0));
  }
  return a;
}

// Applies the steps in a fixed order: crop, resize, tone, flip. The photo must have at least one
// pixel on each side, since width - 1 and height - 1 are used as limits.
Image apply_augment(const Image& photo, const Augment& a, std::uint32_t long_side) {
  const auto x0 = std::min(photo.width - 1, static_cast<std::uint32_t>(a.crop_x * photo.width));
  const auto y0 = std::min(photo.height - 1, static_cast<std::uint32_t>(a.crop_y * photo.height));
  // At least one pixel, and no further than the photo's edge. The offset is cut down while the
  // size is rounded, so without the upper limit the copy below could read past a row.
  const auto cw = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(a.crop_w * photo.width)),
                                            1, photo.width - x0);
  const auto ch = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(a.crop_h * photo.height)),
                                            1, photo.height - y0);
  std::vector<std::uint8_t> crop(static_cast<std::size_t>(cw) * ch * 4);
  for (std::uint32_t y = 0; y < ch; ++y) {
    std::memcpy(crop.data() + static_cast<std::size_t>(y) * cw * 4,
                photo.rgba.data() + ((static_cast<std::size_t>(y0) + y) * photo.width + x0) * 4,
                static_cast<std::size_t>(cw) * 4);
  }
  // The longer side of the crop becomes long_side exactly. Unlike reduce, this also enlarges a
  // crop that is smaller.
  const double s = static_cast<double>(long_side) / std::max(cw, ch);
  const auto w = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(cw * s)));
  const auto h = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(ch * s)));
  Image out{em::resize_rgba8(crop, cw, ch, w, h), w, h};

  // Skipped when nothing changes, so the resized bytes are kept without a trip through linear
  // light and back.
  const bool tone = a.ev != 0 || a.warm != 0 || a.tint != 0 || a.gamma != 1;
  if (tone) {
    const auto& lin = engine::pipeline::srgb_decode_table();
    const float gain = std::exp2(a.ev);
    // The colour exponents of the three channels add up to 0, so warmth and tint shift colour
    // without changing the product of the gains. With ev 0, warm 0.2 and tint 0, red is multiplied
    // by 1.22, green by 1 and blue by 0.82.
    const float g[3] = {gain * std::exp(a.warm - a.tint / 2), gain * std::exp(a.tint),
                        gain * std::exp(-a.warm - a.tint / 2)};
    for (std::size_t i = 0; i < out.rgba.size(); i += 4) {
      for (std::size_t c = 0; c < 3; ++c) {
        float v = lin[out.rgba[i + c]] * g[c];
        // Works on linear light. A gamma above 1 darkens the middle tones and leaves 0 and 1 where
        // they are.
        if (a.gamma != 1) v = std::pow(std::clamp(v, 0.0f, 1.0f), a.gamma);
        out.rgba[i + c] = static_cast<std::uint8_t>(std::lround(srgb_encode(v) * 255.0f));
      }
    }
  }
  if (a.flip) {
    for (std::uint32_t y = 0; y < h; ++y) {
      std::uint8_t* row = out.rgba.data() + static_cast<std::size_t>(y) * w * 4;
      // Stops at half the width, since going further would swap the pixels back. The middle column
      // of an odd width stays in place.
      for (std::uint32_t x = 0; x < w / 2; ++x) {
        std::swap_ranges(row + x * 4, row + x * 4 + 4, row + (w - 1 - x) * 4);
      }
    }
  }
  return out;
}

// The look the net is fitted to: the house look's full-shadow recipe with automatic tone off.
// sample_key hashes the parameters built from it, so a change to the recipe renders cached samples
// again.
engine::Recipe target_recipe() {
  engine::Recipe r = engine::pipeline::house_look().full_shadows.clone();
  r.auto_tone = false;
  return r;
}

std::expected<Image, std::string> render_with(const engine::gpu::GpuEngine& engine,
                                              const engine::Recipe& recipe, const Image& photo) {
  auto params = engine::gpu::build_params(recipe, photo.width, photo.height,
                                          engine::gpu::kPresetStrengths);
  params.sharp[2] = 0.0f;
  auto out = engine::gpu::run_passes(engine, photo.rgba, photo.width, photo.height, params,
                                     engine::gpu::BlurSet::Full,
                                     engine::gpu::look_factor(photo.width, photo.height));
  if (!out) return std::unexpected(out.error());
  return Image{std::move(*out), photo.width, photo.height};
}

std::expected<Image, std::string> render_target(const engine::gpu::GpuEngine& engine,
                                                const Image& photo) {
  return render_with(engine, target_recipe(), photo);
}

// Takes decoded pictures as they are, without the reduction prepare_samples applies. A photo's
// position in the vector becomes its index, and the ramps follow after the last one.
std::expected<std::vector<Sample>, std::string> prepare_from_images(
    const engine::gpu::GpuEngine& engine, const std::vector<Image>& photos,
    const PrepareOptions& options) {
  std::vector<Sample> out;
  for (std::uint32_t p = 0; p < photos.size(); ++p) {
    for (std::uint32_t v = 0; v < options.variants; ++v) {
      auto s = make_sample(engine, photos[p], p, v, false, options);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
  }
  if (auto r = add_ramps(engine, static_cast<std::uint32_t>(photos.size()), options, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

// Decodes, reduces and samples the corpus one photo at a time, so only one decoded photo is held
// at once. The first photo that fails ends the whole preparation with its path in the message.
// Order matters: an entry's place in the list seeds its crops and decides its split.
std::expected<std::vector<Sample>, std::string> prepare_samples(
    const engine::gpu::GpuEngine& engine, const std::vector<CorpusEntry>& corpus,
    const PrepareOptions& options, const std::function<void(const std::string&)>& log) {
  if (!options.cache.empty()) {
    std::error_code ec;
    // Created before the first sample, because write_file does not make directories.
    fs::create_directories(options.cache, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", options.cache.string(), ec.message()));
  }
  std::vector<Sample> out;
  for (std::uint32_t p = 0; p < corpus.size(); ++p) {
    auto bytes = read_file(corpus[p].path);
    if (!bytes) return std::unexpected(bytes.error());
    auto decoded = engine::pipeline::decode_jpeg(*bytes);
    if (!decoded) {
      return std::unexpected(fmt::format("{}: {}", corpus[p].path.string(), decoded.error()));
    }
    // The smallest crop (55 % of each side) still has more pixels than a variant keeps.
    const Image photo = reduce({std::move(decoded->pixels), decoded->width, decoded->height},
                               options.long_side * 2);
    for (std::uint32_t v = 0; v < options.variants; ++v) {
      auto s = make_sample(engine, photo, p, v, false, options);
      if (!s) return std::unexpected(fmt::format("{}: {}", corpus[p].path.string(), s.error()));
      out.push_back(std::move(*s));
    }
    if (log) log(fmt::format("photo {}/{} ready: {}", p + 1, corpus.size(), corpus[p].path.string()));
  }
  if (auto r = add_ramps(engine, static_cast<std::uint32_t>(corpus.size()), options, out); !r) {
    return std::unexpected(r.error());
  }
  if (log && options.ramps > 0) log(fmt::format("{} neutral ramps ready", options.ramps));
  return out;
}

// Returns the mean and the standard deviation of each image feature over the samples, means first.
// They become the statistics part of a new weight set.
std::array<std::vector<float>, 2> corpus_statistics(std::span<const Sample> samples) {
  constexpr std::size_t n = em::kFeatureCount;
  std::vector<double> sum(n, 0.0), sq(n, 0.0);
  for (const Sample& s : samples) {
    const auto f = em::image_features(s.model_input);
    for (std::size_t i = 0; i < n; ++i) {
      sum[i] += f[i];
      sq[i] += static_cast<double>(f[i]) * f[i];
    }
  }
  std::array<std::vector<float>, 2> out{std::vector<float>(n), std::vector<float>(n)};
  // At least 1, so no samples give means of 0 and deviations at the floor instead of a division by
  // zero.
  const double count = std::max<std::size_t>(samples.size(), 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double mean = sum[i] / count;
    // Rounding can bring the difference slightly below 0 for a feature that hardly varies, and its
    // square root would not be a number.
    const double var = std::max(sq[i] / count - mean * mean, 0.0);
    out[0][i] = std::clamp(static_cast<float>(mean), -kLimit, kLimit);
    // A statistic that never varies would divide by zero; a small floor keeps it finite.
    out[1][i] = std::clamp(static_cast<float>(std::sqrt(var)), 1e-3f, kLimit);
  }
  // The first two features get fixed values whatever the samples say. This must stay after the
  // loop, which fills the same places.
  out[0][0] = 0.07444f;
  out[1][0] = 0.13111f;
  out[0][1] = 0.06911f;
  out[1][1] = 0.11041f;
  return out;
}

// Photos 2, 7, 12 and so on are kept out of training. The choice is by photo and not by sample, so
// all variants of a photo fall on the same side.
bool held_out(std::uint32_t photo) { return photo % 5 == 2; }

// Divides sample indices into training and held-out ones. Both sets hold out the same photos, but
// each also leaves a different fifth of the training photos out of both lists.
Split split_for(std::span<const Sample> samples, char set) {
  const std::uint32_t fold = set == 'a' ? 0 : 1;
  Split s;
  std::uint32_t rank = 0;  // the photo's place among the training photos
  std::uint32_t last = UINT32_MAX;
  for (std::uint32_t i = 0; i < samples.size(); ++i) {
    const std::uint32_t p = samples[i].photo;
    if (held_out(p)) {
      s.held.push_back(i);
      continue;
    }
    if (p != last) {
      last = p;
      // (p + 2) / 5 counts the held-out photos below p. For p = 8 these are 2 and 7, so the rank
      // is 6.
      rank = p - (p + 2) / 5;  // training photos before p
    }
    // Set a leaves out ranks 0, 5, 10, which are photos 0, 6 and 12 + 1 = 13 as 12 is held out;
    // set b leaves out ranks 1 and 6, photos 1 and 8, and so on.
    if (rank % 5 == fold) continue;
    s.train.push_back(i);
  }
  return s;
}

// Puts the fixed weights and bias of the first slot back into set a; other sets are left alone. It
// runs on starting weights and after each step, since the optimiser moves these entries like the
// rest.
void apply_pins(std::vector<float>& set, char which) {
  if (which != 'a') return;
  const auto& l = layout()[0];
  set[l.weights_at + 0] = -0.01603f;
  set[l.weights_at + 1] = 0.068659f;
  set[l.weights_at + 2] = -0.189561f;
  set[l.weights_at + 3] = -0.185944f;
  set[l.biases_at] = 0.172383f;
}

// Keeps all values, statistics included, within the limit on stored weights. It is called last,
// after any change to the set.
void project(std::vector<float>& set) {
  for (float& v : set) v = std::clamp(v, -kLimit, kLimit);
}

// Starts from an existing set with the optimiser's moments at zero. The statistics stay those
// inside the set, and its length must already be kValues, which fit checks.
FitState warm_state(std::vector<float> set, char which) {
  FitState st;
  st.set = std::move(set);
  apply_pins(st.set, which);
  project(st.set);
  st.m.assign(kValues, 0.0f);
  st.v.assign(kValues, 0.0f);
  return st;
}

// Cuts the statistics back out of a full set: means from kMeansAt up to kDevsAt, deviations from
// there to the end.
std::array<std::vector<float>, 2> set_statistics(std::span<const float> set) {
  return {std::vector<float>(set.begin() + kMeansAt, set.begin() + kDevsAt),
          std::vector<float>(set.begin() + kDevsAt, set.begin() + kValues)};
}

FitState initial_state(std::uint64_t seed, char which,
                       const std::array<std::vector<float>, 2>& stats) {
  FitState st;
  st.set.assign(kValues, 0.0f);
  // The set's letter goes into the seed, so a and b start from different weights under the same
  // seed.
  Rng r{mix(seed, static_cast<std::uint64_t>(which))};
  for (std::size_t s = 0; s < layout().size(); ++s) {
    const SlotLayout& l = layout()[s];
    // Scales the noise by the number of values feeding one output, nine per input for a 3 x 3
    // convolution. With 16 inputs that is sqrt(2 / 144), about 0.118. Biases are not drawn and
    // start at 0.
    double scale = std::sqrt(2.0 / static_cast<double>(l.inputs * (l.conv3 ? 9 : 1)));
    // Slot 10 starts at a tenth of the usual scale, so its first outputs are small.
    if (s == 10) scale *= 0.1;
    for (std::size_t i = 0; i < l.weight_count(); ++i) {
      st.set[l.weights_at + i] = static_cast<float>(scale * r.normal());
    }
  }
  std::copy(stats[0].begin(), stats[0].end(), st.set.begin() + kMeansAt);
  std::copy(stats[1].begin(), stats[1].end(), st.set.begin() + kDevsAt);
  // Has to follow the random fill, which would otherwise overwrite the fixed values.
  apply_pins(st.set, which);
  project(st.set);
  st.m.assign(kValues, 0.0f);
  st.v.assign(kValues, 0.0f);
  return st;
}

// Returns the mean loss of the batch and replaces grad with the mean gradient. Each sample goes
// through forward, slice_loss, which fills the gradient of the grid, and backward, which carries
// it on to the weights.
double batch_gradient(const std::vector<float>& set, std::span<const Sample> samples,
                      std::span<const std::uint32_t> batch, std::uint32_t threads,
                      std::vector<float>& grad) {
  const Net net = pack(set);
  // One buffer per sample. Workers write only to their own index, so they need no lock, at the
  // cost of kValues floats for each sample in the batch.
  std::vector<std::vector<float>> grads(batch.size());
  std::vector<double> losses(batch.size(), 0.0);
  // Limits the work to the requested number of threads; a request for 0 becomes 1.
  tbb::task_arena arena(static_cast<int>(std::max<std::uint32_t>(threads, 1)));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t b = range.begin(); b < range.end(); ++b) {
                          const Sample& s = samples[batch[b]];
                          Trace t;
                          forward(net, s.model_input, t);
                          std::vector<float> dgrid(em::kGridSize, 0.0f);
                          losses[b] = slice_loss(t.grid, s.input.rgba, s.target.rgba,
                                                 s.input.width, s.input.height, dgrid);
                          grads[b].assign(kValues, 0.0f);
                          backward(net, t, dgrid, grads[b]);
                        }
                      });
  });
  grad.assign(kValues, 0.0f);
  double loss = 0.0;
  const float inv = 1.0f / static_cast<float>(std::max<std::size_t>(batch.size(), 1));
  // Added up in batch order after the parallel part. Float sums depend on their order, so adding
  // inside the workers would make the result vary with the scheduling.
  for (std::size_t b = 0; b < batch.size(); ++b) {
    loss += losses[b];
    for (std::size_t i = 0; i < kValues; ++i) grad[i] += grads[b][i];
  }
  for (float& g : grad) g *= inv;
  return loss / static_cast<double>(std::max<std::size_t>(batch.size(), 1));
}

// One Adam update. The statistics behind the layer values are never moved, and the fixed values
// and the limit are restored before the step is counted.
void adam_step(FitState& st, const std::vector<float>& grad, const FitOptions& o) {
  constexpr double b1 = 0.9, b2 = 0.999, eps = 1e-8;
  // Counted from 1: at t = 0 both corrections below would be 0 and the update would divide by
  // them.
  const double t = static_cast<double>(st.step + 1);
  const double progress = std::min(1.0, static_cast<double>(st.step) / std::max<std::uint32_t>(o.steps, 1));
  // Cosine decay from the full rate to a tenth of it: half way the factor is 0.1 + 0.9 * 0.5 =
  // 0.55. It depends on o.steps, so resuming with another total changes the rate from there on.
  const double rate = o.rate * (0.1 + 0.9 * 0.5 * (1.0 + std::cos(std::numbers::pi * progress)));
  const double c1 = 1.0 - std::pow(b1, t), c2 = 1.0 - std::pow(b2, t);
  for (std::size_t i = 0; i < kLayerValues; ++i) {
    const double g = grad[i];
    const double m = b1 * st.m[i] + (1.0 - b1) * g;
    const double v = b2 * st.v[i] + (1.0 - b2) * g * g;
    st.m[i] = static_cast<float>(m);
    st.v[i] = static_cast<float>(v);
    st.set[i] -= static_cast<float>(rate * (m / c1) / (std::sqrt(v / c2) + eps));
  }
  apply_pins(st.set, o.set);
  project(st.set);
  ++st.step;
}

// Picks the batch for a step from the seed and step number alone, which lets a resumed fit
// continue with the batches it would have had. The samples form one long stream, shuffled anew for
// each pass over the training list.
std::vector<std::uint32_t> batch_for(std::uint64_t seed, std::span<const std::uint32_t> train,
                                     std::uint64_t step, std::uint32_t batch) {
  std::vector<std::uint32_t> out;
  const std::uint64_t n = train.size();
  if (n == 0) return out;
  std::uint64_t epoch = UINT64_MAX;
  std::vector<std::uint32_t> perm;
  // A batch may cross into the next pass. With 10 samples and a batch of 4, step 2 takes positions
  // 8 to 11: the last two of pass 0 and the first two of pass 1.
  for (std::uint64_t q = step * batch; q < (step + 1) * batch; ++q) {
    if (q / n != epoch) {
      epoch = q / n;
      // Each shuffle starts from the original order and not from the previous one, so a pass does
      // not depend on those before it.
      perm.assign(train.begin(), train.end());
      Rng r{mix(seed, epoch + 1000)};
      for (std::size_t i = perm.size(); i > 1; --i) {
        std::swap(perm[i - 1], perm[r.next() % i]);
      }
    }
    out.push_back(perm[q % n]);
  }
  return out;
}

// Layout: magic at 0, version at 4, step at 8, then the weights and the two moments. The moments
// are needed to resume, as the weights alone would restart the averages.
std::expected<void, std::string> save_state(const FitState& st, const fs::path& path) {
  std::string out(16, '\0');
  const std::uint32_t version = 1;
  std::memcpy(out.data(), &kStateMagic, 4);
  std::memcpy(out.data() + 4, &version, 4);
  std::memcpy(out.data() + 8, &st.step, 8);
  for (const auto* v : {&st.set, &st.m, &st.v}) {
    out.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(float));
  }
  return write_file(path, out);
}

std::expected<FitState, std::string> load_state(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t want = 16 + 3 * kValues * sizeof(float);
  std::uint32_t magic = 0, version = 0;
  // Only a file of the exact length is looked into. For any other the magic stays 0, and the one
  // message below covers it.
  if (bytes->size() == want) {
    std::memcpy(&magic, bytes->data(), 4);
    std::memcpy(&version, bytes->data() + 4, 4);
  }
  if (magic != kStateMagic || version != 1) {
    return std::unexpected(fmt::format("{} is not a checkpoint of this trainer", path.string()));
  }
  FitState st;
  std::memcpy(&st.step, bytes->data() + 8, 8);
  std::size_t at = 16;
  for (auto* v : {&st.set, &st.m, &st.v}) {
    v->resize(kValues);
    std::memcpy(v->data(), bytes->data() + at, kValues * sizeof(float));
    at += kValues * sizeof(float);
  }
  return st;
}

// Fits one set until it reaches o.steps. Starting points are tried in order: an existing
// checkpoint, then the given weights, then new random ones. A checkpoint that is already at
// o.steps is returned without further training, and one that cannot be read is an error, not a
// reason to start over.
std::expected<FitState, std::string> fit(std::span<const Sample> samples,
                                         const std::array<std::vector<float>, 2>& stats,
                                         const FitOptions& o,
                                         const std::function<void(const std::string&)>& log) {
  FitState st;
  if (!o.checkpoint.empty() && fs::exists(o.checkpoint)) {
    auto loaded = load_state(o.checkpoint);
    if (!loaded) return std::unexpected(loaded.error());
    st = std::move(*loaded);
    if (log) log(fmt::format("set {}: resumed at step {}", o.set, st.step));
  } else if (!o.init.empty()) {
    if (o.init.size() != kValues) {
      return std::unexpected(std::string("a warm start needs a weight set of 254,360 values"));
    }
    st = warm_state(o.init, o.set);
  } else {
    st = initial_state(o.seed, o.set, stats);
  }
  const Split split = split_for(samples, o.set);
  if (split.train.empty()) return std::unexpected(std::string("no training sample"));
  std::vector<float> grad;
  double recent = 0.0;
  std::uint32_t in_recent = 0;
  auto window = std::chrono::steady_clock::now();
  while (st.step < o.steps) {
    const auto batch = batch_for(o.seed, split.train, st.step, o.batch);
    const double loss = batch_gradient(st.set, samples, batch, o.threads, grad);
    // Checked before the update, so a loss that is not finite never reaches the weights or the
    // checkpoint.
    if (!std::isfinite(loss)) {
      return std::unexpected(fmt::format("set {}: the loss is not finite at step {}", o.set, st.step));
    }
    adam_step(st, grad, o);
    recent += loss;
    ++in_recent;
    // adam_step has already raised the counter, so reports come after steps 25, 50 and so on, and
    // once at the end.
    const bool report = st.step % 25 == 0 || st.step == o.steps;
    if (report && log) {
      const auto now = std::chrono::steady_clock::now();
      // Averages over the steps since the last report, which can be fewer than 25 after a resume.
      // The loss is a mean square on a 0 to 1 scale: 0.0004 is an RMS of 0.02 * 255 = 5.1 levels.
      log(fmt::format("set {} step {}: loss {:.6f} (RMS {:.2f} levels), {:.2f} s a step", o.set,
                      st.step, recent / in_recent, std::sqrt(recent / in_recent) * 255.0,
                      std::chrono::duration<double>(now - window).count() / in_recent));
      window = now;
    }
    if (report) {
      recent = 0.0;
      in_recent = 0;
    }
    if (!o.checkpoint.empty() &&
        (st.step % std::max<std::uint32_t>(o.checkpoint_every, 1) == 0 || st.step == o.steps)) {
      if (auto w = save_state(st, o.checkpoint); !w) return std::unexpected(w.error());
    }
  }
  return st;
}

// Averages the errors over the chosen samples on the CPU, each sample counting the same. The
// identity error compares the untouched input with the target, which is the figure the model has
// to beat. An empty choice leaves the sums undivided.
Errors slice_errors(const em::Ensemble& ensemble, std::span<const Sample> samples,
                    std::span<const std::uint32_t> which) {
  Errors e;
  for (const std::uint32_t i : which) {
    const Sample& s = samples[i];
    const auto grid = em::predict_ensemble(ensemble, s.model_input);
    const auto out = slice_image(grid, s.input.rgba, s.input.width, s.input.height);
    e.model += mean_abs_levels(out, s.target.rgba);
    e.identity += mean_abs_levels(s.input.rgba, s.target.rgba);
    e.change += mean_abs_levels(out, s.input.rgba);
    // The empty span stands in place of the grid's gradient, as only the loss value is used here.
    e.loss += slice_loss(grid, s.input.rgba, s.target.rgba, s.input.width, s.input.height, {});
    double spread = 0.0;
    for (std::size_t p = 0; p + 3 < out.size(); p += 4) {
      // The distance between the strongest and weakest channel, 0 for a neutral pixel: 120, 118,
      // 125 adds 7.
      spread += std::max({out[p], out[p + 1], out[p + 2]}) - std::min({out[p], out[p + 1], out[p + 2]});
    }
    e.spread += spread / static_cast<double>(std::max<std::size_t>(out.size() / 4, 1));
    ++e.samples;
  }
  if (e.samples) {
    const double n = static_cast<double>(e.samples);
    e.model /= n;
    e.identity /= n;
    e.change /= n;
    e.loss /= n;
    e.spread /= n;
  }
  return e;
}

std::expected<void, std::string> write_set(const std::vector<float>& set, const fs::path& path) {
  // A set of another length would be refused by read_set, which knows a set only by its size,
  // since the file has no header.
  if (set.size() != kValues) return std::unexpected(std::string("a weight set has 254,360 values"));
  return write_file(path, std::span(reinterpret_cast<const char*>(set.data()),
                                    set.size() * sizeof(float)));
}

std::expected<std::vector<float>, std::string> read_set(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != kValues * sizeof(float)) {
    return std::unexpected(fmt::format("{} is not a weight set of 254,360 values", path.string()));
  }
  std::vector<float> set(kValues);
  std::memcpy(set.data(), bytes->data(), bytes->size());
  return set;
}

}  // namespace tools

namespace tools {

// Measures each chosen sample three ways through the GPU: with the predicted grid, with an
// identity grid as the baseline, and with the complete look. The first failure ends the run
// without partial averages.
std::expected<GpuErrors, std::string> gpu_errors(engine::gpu::LockedEngine& locked,
                                                 const em::Ensemble& ensemble,
                                                 std::span<const Sample> samples,
                                                 std::span<const std::uint32_t> which) {
  namespace gpu = engine::gpu;
  const engine::LookSpec* padrao = engine::looks::find("padrao");
  if (!padrao) return std::unexpected(std::string("the look table has no \"padrao\""));
  // The look path takes a shared handle, so the ensemble is copied once here and not again for
  // each sample.
  auto handle = std::make_shared<const em::Ensemble>(ensemble);
  const engine::pipeline::LookSource source = engine::condition::EnsembleHandle(handle);
  const std::array<float, 12> neutral = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto identity = em::identity_grid();
  GpuErrors e;
  for (const std::uint32_t i : which) {
    const Sample& s = samples[i];
    const auto grid = em::predict_ensemble(ensemble, s.model_input);
    auto slice_of = [&](const std::vector<float>& g)
        -> std::expected<std::vector<std::uint8_t>, std::string> {
      gpu::GridInputs in;
      in.photo = s.input.rgba;
      in.width = s.input.width;
      in.height = s.input.height;
      in.coefficients = g;
      in.look = neutral;
      // Held only for this one pass. It is gone again before develop_look is called, which is
      // handed the lockable engine and not the guard.
      auto guard = gpu::lock_engine(locked);
      return gpu::run_passes_checked(*guard, in);
    };
    auto sliced = slice_of(grid);
    if (!sliced) return std::unexpected(sliced.error());
    // Goes through the same passes as the prediction, so the two errors differ only by the
    // coefficients.
    auto plain = slice_of(identity);
    if (!plain) return std::unexpected(plain.error());
    auto full = engine::pipeline::develop_look(locked, source, s.input.rgba, s.input.width,
                                               s.input.height, *padrao, 0);
    if (!full) return std::unexpected(full.error());
    e.slice += mean_abs_levels(*sliced, s.target.rgba);
    e.identity += mean_abs_levels(*plain, s.target.rgba);
    e.change += mean_abs_levels(*sliced, s.input.rgba);
    e.padrao += mean_abs_levels(*full, s.target.rgba);
    ++e.samples;
  }
  if (e.samples) {
    const double n = static_cast<double>(e.samples);
    e.slice /= n;
    e.identity /= n;
    e.change /= n;
    e.padrao /= n;
  }
  return e;
}

namespace {

// An opaque picture of one grey; level is linear light, so 0.18 fills it with code 118.
std::vector<std::uint8_t> flat_grey(float level, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4, 255);
  const std::uint8_t c = grey_code(level);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgba[i] = rgba[i + 1] = rgba[i + 2] = c;
  return rgba;
}

// Mean of each channel in 8-bit levels, alpha left out. An empty picture gives zeros.
std::array<double, 3> mean_rgb(std::span<const std::uint8_t> rgba) {
  std::array<double, 3> mean{};
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (std::size_t k = 0; k < 3; ++k) mean[k] += rgba[i + k];
  }
  const double n = static_cast<double>(std::max<std::size_t>(rgba.size() / 4, 1));
  for (double& m : mean) m /= n;
  return mean;
}

}  // namespace

// Sends a flat grey through the predicted grid alone and returns the mean of each channel, so
// unequal values show a colour cast. The model sees the same grey picture that is rendered.
std::expected<std::array<double, 3>, std::string> grey_through_grid(
    engine::gpu::LockedEngine& locked, const em::Ensemble& ensemble, float level,
    std::uint32_t width, std::uint32_t height) {
  const auto rgba = flat_grey(level, width, height);
  const auto grid = em::predict_ensemble(ensemble, em::prepare_input(rgba, width, height));
  engine::gpu::GridInputs in;
  in.photo = rgba;
  in.width = width;
  in.height = height;
  in.coefficients = grid;
  in.look = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  auto guard = engine::gpu::lock_engine(locked);
  auto out = engine::gpu::run_passes_checked(*guard, in);
  if (!out) return std::unexpected(out.error());
  return mean_rgb(*out);
}

// As grey_through_grid, but through the complete named look; a name missing from the table is an
// error and nothing is rendered.
std::expected<std::array<double, 3>, std::string> grey_through_look(
    engine::gpu::LockedEngine& locked, const em::Ensemble& ensemble, std::string_view look,
    float level, std::uint32_t width, std::uint32_t height) {
  const engine::LookSpec* spec = engine::looks::find(look);
  if (!spec) return std::unexpected(fmt::format("the look table has no \"{}\"", look));
  auto handle = std::make_shared<const em::Ensemble>(ensemble);
  const engine::pipeline::LookSource source = engine::condition::EnsembleHandle(handle);
  const auto rgba = flat_grey(level, width, height);
  auto out = engine::pipeline::develop_look(locked, source, rgba, width, height, *spec, 0);
  if (!out) return std::unexpected(out.error());
  return mean_rgb(*out);
}

}  // namespace tools
