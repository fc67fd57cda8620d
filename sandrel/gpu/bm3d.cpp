/*
 * Denoises square tiles of four planes with BM3D compute kernels on the graphics card.
 * GpuBm3d::create checks the configuration and the device, expands the kernel templates for its
 * parameters, and builds the pipelines, the constants and a first set of tile buffers. filter_tile
 * mixes the planes, borrows a buffer set, lets run_passes record match, filter and put back for
 * one or two steps, and mixes the result back. Concurrent tiles share the kernels but not the
 * buffers, which pass through a free list guarded by two mutexes and a wake counter. A set whose
 * run failed is destroyed instead of going back to the list.
 */
#include "sandrel/gpu/bm3d.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/channel.h"
#include "sandrel/gpu/backend.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/sandrel_gpu_wgsl.h"
#include "sandrel/gpu/testing.h"

namespace sandrel_gpu::bm3d {

namespace dn = sandrel_denoise::bm3d;

namespace {

// An unknown name gives an empty view, not an error. Otherwise the view points straight into the
// embedded bytes.
std::string_view embedded(std::string_view name) {
  auto bytes = sandrel_gpu::wgsl::find(name);
  if (!bytes) return {};
  return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// Bindings 0 and 1 are the same for all kernels: the step record and the constants. The string
// describes the rest, so "rw" makes binding 2 read-only and binding 3 read-write.
gpu::BindGroupLayout layout_of(const gpu::Device& device, std::string_view reads) {
  // reads: one letter per binding from 2 on, 'r' read-only, 'w' read-write.
  gpu::BindGroupLayoutDescriptor d;
  d.entries.push_back({0, gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform}});
  d.entries.push_back({1, gpu::BufferBindingLayout{gpu::BufferBindingType::ReadOnlyStorage}});
  for (std::size_t i = 0; i < reads.size(); ++i) {
    d.entries.push_back({static_cast<std::uint32_t>(i + 2),
                         gpu::BufferBindingLayout{reads[i] == 'r'
                                                      ? gpu::BufferBindingType::ReadOnlyStorage
                                                      : gpu::BufferBindingType::Storage}});
  }
  return device.create_bind_group_layout(d);
}

// Workgroups of 64 invocations, rounded up: 65 invocations need 2 groups.
std::uint32_t groups_for(std::uint64_t invocations) {
  return static_cast<std::uint32_t>((static_cast<std::uint32_t>(invocations) + 63u) / 64u);
}

// Dereferences without a check, so callers must have found the error set.
std::string pop_text(const std::optional<gpu::Error>& e) { return std::string(gpu::error_text(*e)); }

}  // namespace

std::string build_params(std::string_view text, std::string_view pattern,
                         std::string_view replacement) {
  std::string out;
  // An empty pattern would match at every position without moving forward, and the loop below
  // would not end.
  if (pattern.empty()) return std::string(text);
  std::size_t at = 0;
  while (true) {
    std::size_t hit = text.find(pattern, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(replacement);
    // The search resumes behind the match in the source text, so a replacement that contains the
    // pattern is not expanded again.
    at = hit + pattern.size();
  }
  out.append(text.substr(at));
  return out;
}

std::string_view prelude() { return embedded("bm3d_header.wgsl"); }

// The largest power of two not above cap: 13 gives 8, 16 gives 16, and 0 or 1 gives 1. The Haar
// steps pair blocks at doubling distances and need such a size.
std::size_t group_bound(std::size_t cap) {
  std::size_t k = 1;
  while (k * 2 <= cap) k *= 2;
  return k;
}

namespace {

// The in-place Haar steps over the variables name0 .. name{k - 1}, one line per pair of blocks:
// forward from the finest pairs, inverse from the coarsest.
std::string haar_lines(std::string_view indent, std::string_view name, std::size_t k,
                       bool forward) {
  std::vector<std::size_t> steps;
  for (std::size_t s = 1; 2 * s <= k; s *= 2) steps.push_back(s);
  if (!forward) std::reverse(steps.begin(), steps.end());
  std::string out;
  for (std::size_t s : steps) {
    // With k = 4, distance 1 emits the pairs (0, 1) and (2, 3) under m >= 2u, and distance 2 emits
    // (0, 2) under m >= 4u. The inverse emits distance 2 first. With k = 1 there is no step and
    // the text is empty.
    for (std::size_t j = 0; j + s < k; j += 2 * s) {
      out += fmt::format(
          "{0}{{ let a = {1}{2}; let d = {1}{3}; {1}{2} = pick(a, haar_sum(a, d), m >= {4}u); "
          "{1}{3} = pick(d, haar_diff(a, d), m >= {4}u); }}\n",
          indent, name, j, j + s, 2 * s);
    }
  }
  return out;
}

// A sorted insertion into the list d0 .. d{n - 1}, c0 .. c{n - 1}: entry i keeps its place when
// it stays, else takes the new one when the entry before it stays, else the entry before it.
std::string insert_lines(std::string_view indent, std::size_t n) {
  std::string out;
  // Runs from the last entry down because entry i reads entry i - 1, which must still hold its old
  // value. With n = 3 the order is d2 from d1, d1 from d0, then d0. The names s, word and stays0
  // onwards are only read here, so the template has to define them before the marker.
  for (std::size_t i = n; i-- > 1;) {
    out += fmt::format("{0}d{1} = select(select(d{2}, s, stays{2}), d{1}, stays{1});\n", indent,
                       i, i - 1);
    out += fmt::format("{0}c{1} = select(select(c{2}, word, stays{2}), c{1}, stays{1});\n", indent,
                       i, i - 1);
  }
  out += fmt::format("{0}d0 = select(s, d0, stays0);\n{0}c0 = select(word, c0, stays0);\n", indent);
  return out;
}

// The reference block's rows of candidates: for each of the four rows j, the 2 radius + 4 values
// from `row` on (v{j}_{k}), and the four from each of the first 2 radius + 1 (q{j}_{k}).
std::string window_lines(std::string_view indent, std::size_t radius) {
  std::string out;
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 0; k < 2 * radius + 4; ++k) {
      out += fmt::format("{0}let v{1}_{2} = src[row + {1}u * p.t + {2}u];\n", indent, j, k);
    }
    // With radius 2 there are values 0 to 7 and vectors 0 to 4; the last vector takes values 4 to
    // 7, so the row is used up exactly.
    for (std::size_t k = 0; k <= 2 * radius; ++k) {
      out += fmt::format("{0}let q{1}_{2} = vec4<f32>(v{1}_{2}, v{1}_{3}, v{1}_{4}, v{1}_{5});\n",
                         indent, j, k, k + 1, k + 2, k + 3);
    }
  }
  return out;
}

// `text` with each run of lines from {{each ox}} to {{end}} repeated for ox = -radius .. radius,
// {{ox}} replaced by ox and {{k}} by ox + radius.
std::string repeat_offsets(std::string_view text, std::size_t radius) {
  const std::string_view open = "{{each ox}}\n", close = "{{end}}\n";
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t begin = text.find(open, at);
    // A block ends at the first {{end}} after its start, so blocks cannot be nested. A start
    // without an end stops the loop, and the remaining text is copied unchanged.
    const std::size_t end = begin == std::string_view::npos ? begin : text.find(close, begin);
    if (end == std::string_view::npos) break;
    out.append(text.substr(at, begin - at));
    const std::string_view body = text.substr(begin + open.size(), end - begin - open.size());
    const auto r = static_cast<std::ptrdiff_t>(radius);
    // Radius 1 gives three copies of the body, with ox = -1, 0, 1 and k = 0, 1, 2.
    for (std::ptrdiff_t ox = -r; ox <= r; ++ox) {
      out += build_params(build_params(body, "{{ox}}", std::to_string(ox)), "{{k}}",
                          std::to_string(ox + r));
    }
    at = end + close.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

// Offset blocks and the radius are filled in over the whole text first, so the line pass below
// also sees markers inside repeated bodies. After that a line is handled for one kind of marker:
// haar, insert and window replace the entire line, keeping just its indent, while a line with
// {{i}} is repeated count times. Each emitted template line ends in a newline, even if the
// source's last line had none.
std::string expand_kernel(std::string_view source, std::size_t count, std::string_view form,
                          std::size_t radius) {
  const std::string text =
      build_params(repeat_offsets(source, radius), "{{radius}}", std::to_string(radius));
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("{{hard}}") || line.starts_with("{{wiener}}")) {
      const std::size_t close = line.find("}}") + 2;
      // Lines marked for one form survive only if the form matches, and lose the mark. For
      // {{hard}} close is 8, so the four letters from position 2 are compared. An empty form drops
      // both kinds.
      if (line.compare(2, close - 4, form) != 0) continue;
      line.erase(0, close);
    }
    const std::size_t mark = line.find("{{");
    const std::string_view indent = std::string_view(line).substr(0, line.find_first_not_of(' '));
    const bool forward = line.find("{{haar_fwd ") != std::string::npos;
    if (forward || line.find("{{haar_inv ") != std::string::npos) {
      // Both haar markers are 11 characters long including the space, so the name starts at mark +
      // 11. This needs the haar marker to be the first {{ on the line.
      const std::string name = line.substr(mark + 11, line.find("}}", mark) - mark - 11);
      out += haar_lines(indent, name, count, forward);
    } else if (line.find("{{insert}}") != std::string::npos) {
      out += insert_lines(indent, count);
    } else if (line.find("{{window}}") != std::string::npos) {
      out += window_lines(indent, radius);
    } else if (line.find("{{i}}") != std::string::npos) {
      for (std::size_t i = 0; i < count; ++i) {
        out += build_params(line, "{{i}}", std::to_string(i));
        out += '\n';
      }
    } else {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::string kernel_source(std::string_view label, const dn::Params& params) {
  // The candidate list is built for cap itself, whereas the filter is built for the power of two
  // below or at it: with cap 12 the match kernel keeps 12 entries and the filter transforms 8.
  if (label == "bm3d match") {
    return expand_kernel(embedded("bm3d_match.wgsl"), params.cap, "", params.radius);
  }
  if (label == "bm3d put back") return std::string(embedded("bm3d_put_back.wgsl"));
  std::string text(embedded("bm3d_transforms.wgsl"));
  text += '\n';
  // The filter source follows the transforms in one module. Any label other than "bm3d wiener"
  // that gets this far selects the hard form.
  text += expand_kernel(embedded("bm3d_filter.wgsl"), group_bound(params.cap),
                        label == "bm3d wiener" ? "wiener" : "hard", 0);
  return text;
}

Kernels build_kernels(BuildEnv& env, const dn::Params& params) {
  const gpu::Device& device = env.device->device;
  Kernels k;
  // The letters must agree with the buffer order in TileBuffers::make: match reads an image and
  // writes members, filter writes blocks and weights, put back writes the resulting image.
  k.match_layout = layout_of(device, "rw");
  k.filter_layout = layout_of(device, "rrrww");
  k.put_back_layout = layout_of(device, "rrrrw");
  auto build = [&](const char* label, const gpu::BindGroupLayout& layout) {
    return build_pipeline(env, label, kernel_source(label, params), layout);
  };
  k.match = build("bm3d match", k.match_layout);
  k.filter = build("bm3d filter", k.filter_layout);
  // Built only on demand. run_passes reaches for this pipeline when its own params.wiener is set,
  // so both parameter sets have to agree on that flag.
  if (params.wiener) k.wiener = build("bm3d wiener", k.filter_layout);
  k.put_back = build("bm3d put back", k.put_back_layout);
  return k;
}

// Words 0 to 15 hold the dct table, 16 to 31 the window, both as float bits, and the reference
// positions follow as integers from word 32. Three positions make 35 words.
std::vector<std::uint32_t> constants(const dn::Tables& tables,
                                     std::span<const std::size_t> starts) {
  std::vector<std::uint32_t> out(32 + starts.size());
  for (std::size_t i = 0; i < 16; ++i) {
    out[i] = std::bit_cast<std::uint32_t>(tables.dct[i]);
    out[16 + i] = std::bit_cast<std::uint32_t>(tables.window[i]);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) out[32 + i] = static_cast<std::uint32_t>(starts[i]);
  return out;
}

// Cuts the values into consecutive pieces of n and drops an incomplete tail: 10 values with n = 4
// give two pieces. With n = 0 there are none.
std::vector<std::vector<float>> tile_grid(std::span<const float> values, std::size_t n) {
  std::vector<std::vector<float>> out;
  for (std::size_t at = 0; n > 0 && at + n <= values.size(); at += n) {
    out.emplace_back(values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// Joins the parts end to end in order, without adding anything up; tile_grid undoes it for parts
// of equal length.
std::vector<float> tile_totals(std::span<const std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads the filter's device, sizes, kernels and constants, so all of these must be set before the
// call. Images take 16 bytes per cell, four planes of floats. At nr = 20 there are 400 reference
// blocks, and the blocks buffer takes 1,638,400 bytes.
TileBuffers TileBuffers::make(const GpuBm3d& f) {
  const gpu::Device& d = f.device().device;
  using U = gpu::BufferUsage;
  const std::uint64_t t2 = f.t() * f.t(), nr2 = f.nr() * f.nr();
  auto make = [&](const char* label, std::uint64_t size, U usage, bool exact = false) {
    return d.create_buffer({label, exact ? size : std::max<std::uint64_t>(size, 16), usage, false});
  };
  TileBuffers b;
  b.y = make("bm3d y", 16 * t2, U::Storage | U::CopyDst);
  b.basic = make("bm3d basic", 16 * t2, U::Storage | U::CopySrc);
  b.out = make("bm3d out", 16 * t2, U::Storage | U::CopySrc);
  b.members = make("bm3d members", 68 * nr2, U::Storage);
  b.blocks = make("bm3d blocks", 4096 * nr2, U::Storage);
  b.weights = make("bm3d weights", 16 * nr2, U::Storage);
  b.first = make("bm3d first step", 48, U::Uniform | U::CopyDst);
  b.second = make("bm3d second step", 48, U::Uniform | U::CopyDst);
  // Mappable memory may only be a copy target, so results are copied here from a storage buffer.
  // The size is kept exact because run_passes maps 16 * t2 bytes.
  b.readback = make("bm3d readback", 16 * t2, U::MapRead | U::CopyDst, true);
  const Kernels& k = f.kernels();
  auto group = [&](const gpu::BindGroupLayout& layout, const gpu::Buffer& rec,
                   std::initializer_list<gpu::Buffer> rest) {
    gpu::BindGroupDescriptor g;
    g.layout = layout;
    g.entries.push_back({0, gpu::BufferBinding{rec}});
    g.entries.push_back({1, gpu::BufferBinding{f.consts()}});
    std::uint32_t i = 2;
    for (const auto& buf : rest) g.entries.push_back({i++, gpu::BufferBinding{buf}});
    return d.create_bind_group(g);
  };
  // Groups 0 to 2 belong to the first step and 3 to 5 to the second, matching the index step * 3 +
  // k in run_passes. The second step matches on basic, the first step's result, and puts its
  // blocks back into out. Members, blocks and weights are reused by both steps, so the steps must
  // run in order.
  b.groups[0] = group(k.match_layout, b.first, {b.y, b.members});
  b.groups[1] = group(k.filter_layout, b.first, {b.y, b.basic, b.members, b.blocks, b.weights});
  b.groups[2] = group(k.put_back_layout, b.first, {b.y, b.members, b.blocks, b.weights, b.basic});
  b.groups[3] = group(k.match_layout, b.second, {b.basic, b.members});
  b.groups[4] = group(k.filter_layout, b.second, {b.y, b.basic, b.members, b.blocks, b.weights});
  b.groups[5] = group(k.put_back_layout, b.second, {b.y, b.members, b.blocks, b.weights, b.out});
  return b;
}

void TileBuffers::destroy() {
  // A buffer added to the set has to be listed both here and in bytes().
  for (auto* buf : {&y, &basic, &out, &members, &blocks, &weights, &first, &second, &readback}) {
    buf->destroy();
  }
}

std::uint64_t TileBuffers::bytes() const {
  std::uint64_t sum = 0;
  for (const auto* buf : {&y, &basic, &out, &members, &blocks, &weights, &first, &second, &readback}) {
    sum += buf->size();
  }
  return sum;
}

std::expected<std::shared_ptr<GpuBm3d>, std::string> GpuBm3d::create(
    const sandrel_denoise::Bm3dConfig& config, std::uint64_t t) {
  auto use = acquire_device();
  if (!use) return std::unexpected(std::string("Norvel is closing"));
  // Sigma is 0 here because the strength is known only per tile; filter_tile derives the
  // parameters again with the real value.
  auto params = dn::derive_params(config, t, 0.0f);
  if (!params) return std::unexpected(std::string("the tile is smaller than a block"));
  if (params->step == 0 || params->block != 4 || params->cap > 16) {
    return std::unexpected(
        fmt::format("the kernels do {} x {} blocks in groups of at most {}", 4, 4, 16));
  }
  if (t > kMaxTile) {
    return std::unexpected(fmt::format(
        "tiles of more than {} cells on a side are not done on the GPU", kMaxTile));
  }
  if (auto f = nn::stored_error()) return std::unexpected("stopped after a GPU failure: " + *f);
  if (backend::gpu_disabled()) return std::unexpected(disabled_text());
  const nn::DenoiseDevice::Outcome* outcome = nullptr;
  {
    auto second = acquire_device();
    if (!second) return std::unexpected(std::string("Norvel is closing"));
    outcome = &nn::DenoiseDevice::shared();
  }
  if (!*outcome) return std::unexpected(outcome->error());
  const nn::DenoiseDevice& dev = ***outcome;
  // A block of 4 cells has t - 3 possible starts along a side, 61 for t = 64.
  auto starts = dn::reference_positions(static_cast<std::size_t>(t - 3), params->step);
  const std::uint64_t nr = starts.size();
  // Checked before anything is allocated. With nr = 100 the blocks need 40,960,000 bytes, reported
  // as 39 MB.
  const std::uint64_t blocks_bytes = nr * nr * 4096;
  if (blocks_bytes > dev.storage_limit()) {
    return std::unexpected(fmt::format("{} cannot hold a tile's filtered blocks ({} MB)",
                                       dev.info.name, blocks_bytes / 1'048'576));
  }
  auto filter = std::make_shared<GpuBm3d>();
  filter->device_ = &dev;
  filter->config_ = config;
  filter->t_ = t;
  filter->nr_ = nr;
  filter->nb_ = t - 3;
  auto words = constants(dn::transforms(4), starts);
  const gpu::Device& d = dev.device;
  // Error scopes form a stack, so they are popped below in reverse order. All three are popped
  // before any result is looked at, which leaves the device's stack as it was.
  d.push_error_scope(gpu::ErrorKind::OutOfMemory);
  d.push_error_scope(gpu::ErrorKind::Validation);
  d.push_error_scope(gpu::ErrorKind::Internal);
  BuildEnv env{&dev, std::string(prelude()), {}};
  filter->kernels_ = build_kernels(env, *params);
  filter->consts_ = d.create_buffer_init(
      {"bm3d consts", std::as_bytes(std::span(words)), gpu::BufferUsage::Storage});
  // The first buffer set is made inside the scopes, so lack of memory for it already fails the
  // creation.
  filter->free_.push_back(TileBuffers::make(*filter));
  auto internal = d.pop_error_scope();
  auto validation = d.pop_error_scope();
  auto oom = d.pop_error_scope();
  const std::optional<gpu::Error>* first = oom ? &oom : validation ? &validation : internal ? &internal : nullptr;
  if (first != nullptr) {
    return std::unexpected(fmt::format("{}: the denoise kernels could not be set up ({})",
                                       dev.info.name, pop_text(*first)));
  }
  return filter;
}

std::uint64_t GpuBm3d::sets() {
  std::lock_guard lock(count_mutex_);
  return count_;
}

// The set goes into the list before the counter moves, so a waiter woken by the new value can find
// it. The count stays unchanged, as the set still exists.
void GpuBm3d::release_buffers(TileBuffers buffers) {
  {
    std::lock_guard lock(free_mutex_);
    free_.push_back(std::move(buffers));
  }
  wake_.fetch_add(1);
  wake_.notify_one();
}

// Gives up the place of a set that the caller has destroyed, so that take_buffers may create
// another. Locks are taken in the same order as there, the free list first; the reverse order
// could deadlock.
void GpuBm3d::discard_buffers() {
  {
    std::lock_guard a(free_mutex_);
    std::lock_guard b(count_mutex_);
    count_ = count_ == 0 ? 0 : count_ - 1;
  }
  wake_.fetch_add(1);
  wake_.notify_one();
}

// Prefers a free set, creates one while the count is below 2, and otherwise blocks until a set is
// returned or discarded.
std::expected<TileBuffers, std::string> GpuBm3d::take_buffers() {
  for (;;) {
    std::unique_lock list(free_mutex_);
    if (!free_.empty()) {
      TileBuffers b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    std::unique_lock count(count_mutex_);
    if (count_ < 2) {
      // The place is claimed before the slow allocation, which runs with both locks released. Two
      // threads therefore cannot both take the last place, and a failure hands it back through
      // discard_buffers.
      ++count_;
      count.unlock();
      list.unlock();
      const gpu::Device& d = device_->device;
      d.push_error_scope(gpu::ErrorKind::OutOfMemory);
      d.push_error_scope(gpu::ErrorKind::Validation);
      TileBuffers b = TileBuffers::make(*this);
      auto validation = d.pop_error_scope();
      auto oom = d.pop_error_scope();
      if (oom || validation) {
        b.destroy();
        discard_buffers();
        return std::unexpected(pop_text(oom ? oom : validation));
      }
      return b;
    }
    count.unlock();
    // The counter is read while the list is still locked. A set returned after the check above
    // needs that lock first, so its increment comes after this read and the wait returns at once
    // instead of missing it.
    std::uint32_t seen = wake_.load();
    list.unlock();
    wake_.wait(seen);
  }
}

std::expected<std::vector<float>, std::string> GpuBm3d::run_passes(
    TileBuffers& b, std::span<const float> values, const dn::Params& params) {
  const gpu::Device& d = device_->device;
  const gpu::Queue& q = device_->queue;
  // The floor keeps sigma above zero for a strength of 0. The match limits scale with sigma
  // squared and lambda with sigma: at strength 0.1, tau is tau_hard * 0.01.
  const float sigma = std::max(params.strength, 0.001f);
  StepRecord first;
  first.t = static_cast<std::uint32_t>(t_);
  first.nr = static_cast<std::uint32_t>(nr_);
  first.nb = static_cast<std::uint32_t>(nb_);
  first.search = static_cast<std::uint32_t>(params.radius);
  first.cap = static_cast<std::uint32_t>(params.cap);
  first.tau = params.tau_hard * (sigma * sigma);
  first.lambda = params.lambda * sigma;
  first.sigma = sigma;
  // The second step differs from the first in its wiener flag and its match limit alone.
  StepRecord second = first;
  second.wiener = 1;
  second.tau = params.tau_wiener * (sigma * sigma);

  d.push_error_scope(gpu::ErrorKind::OutOfMemory);
  d.push_error_scope(gpu::ErrorKind::Validation);
  d.push_error_scope(gpu::ErrorKind::Internal);
  q.write_buffer(b.y, 0, std::as_bytes(values));
  q.write_buffer(b.first, 0, std::as_bytes(std::span(&first, 1)));
  q.write_buffer(b.second, 0, std::as_bytes(std::span(&second, 1)));
  // Match runs one invocation per reference block and filter four. For nr = 10 that is 100 and 400
  // invocations, or 2 and 7 groups; for t = 30, put back runs 8 * 30 = 240 invocations in 4
  // groups.
  const std::uint64_t t2 = t_ * t_, nr2 = nr_ * nr_;
  // The aggregation takes the cells of a row four at a time.
  const std::uint32_t counts[3] = {groups_for(nr2), groups_for(4 * nr2),
                                   groups_for((t_ + 3) / 4 * t_)};
  const gpu::ComputePipeline* pipes[2][3] = {
      {&kernels_.match, &kernels_.filter, &kernels_.put_back},
      {&kernels_.match, &kernels_.wiener, &kernels_.put_back}};
  auto enc = d.create_command_encoder();
  {
    auto pass = enc.begin_compute_pass();
    for (int step = 0; step < (params.wiener ? 2 : 1); ++step) {
      for (int k = 0; k < 3; ++k) {
        pass.set_pipeline(*pipes[step][k]);
        pass.set_bind_group(0, b.groups[static_cast<std::size_t>(step * 3 + k)]);
        pass.dispatch_workgroups(counts[k]);
      }
    }
    pass.end();
  }
  // Without the second step, the first step's image is the final result.
  enc.copy_buffer_to_buffer(params.wiener ? b.out : b.basic, 0, b.readback, 0, 16 * t2);
  (void)ctx::queue_submit(q, enc.finish());
  auto [tx, rx] = base::channel::bounded<std::optional<std::string>>(1);
  b.readback.map_async(gpu::MapMode::Read, 0, 16 * t2,
                       [tx = tx](gpu::MapAsyncStatus s, std::string_view message) mutable {
                         std::optional<std::string> outcome;
                         if (s != gpu::MapAsyncStatus::Success) outcome.emplace(message);
                         (void)tx.try_send(std::move(outcome));
                       });
  // Drops the local sender so that the callback holds the last one. If the callback is destroyed
  // without running, the receiver learns that the sender is gone instead of waiting out its limit.
  tx = {};
  auto waited = d.wait(std::nullopt, ctx::kDeviceWaitLimit);
  // The scopes are popped whether or not the wait succeeded, before any return, to keep the stack
  // balanced.
  auto internal = d.pop_error_scope();
  auto validation = d.pop_error_scope();
  auto oom = d.pop_error_scope();
  // Running out of memory fails this tile without storing an error. The cases below do store one,
  // and filter_tile checks for a stored error before it starts a tile.
  if (oom) return std::unexpected("the GPU ran out of memory: " + pop_text(oom));
  if (internal || validation) {
    std::string e = pop_text(internal ? internal : validation);
    nn::set_error("device error: " + e);
    return std::unexpected("the GPU reported an error: " + e);
  }
  if (!waited) {
    if (waited.error().kind == gpu::PollErrorKind::Timeout) {
      nn::set_error("the GPU did not finish a tile: " + waited.error().message);
      return std::unexpected("the GPU did not finish: " + waited.error().message);
    }
    // Any wait failure other than a timeout is thrown and ends in the catch block of filter_tile.
    throw std::runtime_error(waited.error().message);
  }
  auto got = rx.recv_for(ctx::kMappingWaitLimit);
  if (!got) {
    return std::unexpected(readback_error(got.error() == base::channel::RecvError::Timeout
                                              ? "receiving timed out"
                                              : "the sending side is gone")
                               .message);
  }
  // An empty optional means that the mapping succeeded; a value carries the failure message.
  if (got->has_value()) return std::unexpected(readback_error(**got).message);
  auto view = b.readback.get_mapped_range(0, 16 * t2);
  if (!view) return std::unexpected(readback_error(view.error()).message);
  std::vector<float> out(view->size() / 4);
  // The values are copied out before unmap, which ends the validity of the view.
  std::memcpy(out.data(), view->data(), out.size() * 4);
  b.readback.unmap();
  return out;
}

// Declined means that the tile does not suit this filter, Failed that the GPU could not do it.
// Buffers and positions are sized for t_, so a tile of any other size is declined even if its
// parameters are valid.
std::expected<sandrel_denoise::Planes, TileError> GpuBm3d::filter_tile(
    std::span<const std::vector<float>> planes, std::size_t count, std::uint64_t t, float sigma) {
  using Kind = TileError::Kind;
  if (auto f = nn::stored_error()) {
    return std::unexpected(TileError{Kind::Failed, "the GPU is not used any more: " + *f});
  }
  auto params = dn::derive_params(config_, t, sigma);
  if (!params || t != t_) {
    return std::unexpected(TileError{Kind::Declined, "the tile is not the size the filter was made for"});
  }
  bool square = count == 4 && planes.size() == 4;
  for (std::size_t i = 0; square && i < 4; ++i) square = planes[i].size() == t * t;
  if (!square) return std::unexpected(TileError{Kind::Declined, "the tile is not four square planes"});
  // The Hadamard transform of order 4 is its own inverse up to scale, which is why the same call
  // also ends the function.
  sandrel_denoise::Planes mixed = dn::hadamard4(planes.first(4));
  auto use = acquire_device();
  if (!use) return std::unexpected(TileError{Kind::Failed, "Norvel is closing"});
  auto buffers = take_buffers();
  if (!buffers) {
    return std::unexpected(
        TileError{Kind::Failed, "the GPU could not make room for another tile: " + buffers.error()});
  }
  std::vector<float> values = tile_totals(mixed);
  std::expected<std::vector<float>, std::string> run;
  try {
    if (testing::tile_fault()) throw std::runtime_error("injected");
    run = run_passes(*buffers, values, *params);
  } catch (...) {
    nn::set_error("a denoise tile panicked");
    // After a failure the buffers may still be mapped or in use, so the set is destroyed and its
    // place freed instead of being returned to the list. The same holds for an error result below.
    buffers->destroy();
    discard_buffers();
    return std::unexpected(TileError{Kind::Failed, "the GPU runner gave up"});
  }
  if (!run) {
    buffers->destroy();
    discard_buffers();
    return std::unexpected(TileError{Kind::Failed, run.error()});
  }
  release_buffers(std::move(*buffers));
  // The result has 4 * t * t values, so the cut yields four planes; for t = 64 they hold 4,096
  // values each.
  auto cut = tile_grid(*run, static_cast<std::size_t>(t * t));
  return dn::hadamard4(cut);
}

}  // namespace sandrel_gpu::bm3d
