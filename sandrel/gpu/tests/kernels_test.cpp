// The render kernels' assembly and build, and the kernels that exist so far against their CPU
// twins, on the machine's adapter (Mesa's software one here, with its own limits).
#include "sandrel/gpu/kernels.h"

#include "sandrel/gpu/local_planes.h"
#include "sandrel/pipeline/local/layers.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "sandrel/pipeline/redeye/eyes.h"
#include "sandrel/pipeline/spots/apply.h"
#include "tovira/develop/color.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/finish_words.h"
#include "sandrel/gpu/nrcj_band.h"
#include "sandrel/gpu/noise_step.h"
#include "sandrel/gpu/planes.h"
#include "sandrel/gpu/wb_steps.h"
#include "sandrel/gpu/present.h"
#include "sandrel/gpu/sample_warp.h"
#include "sandrel/gpu/render.h"
#include "sandrel/gpu/support.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/pipeline/optics/min_filter.h"
#include "sandrel/raster/blur.h"
#include "sandrel/raster/histogram.h"
#include "tovira/develop/local.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"
#include "tovira/develop/stats.h"

namespace {

namespace gpu = platform_gpu;
namespace ctx = sandrel_gpu::ctx;
namespace render = sandrel_gpu::render;
using sandrel_raster::Plane32f;

// A w x h image holding a copy of the samples `v`.
sandrel_raster::Rgb32f rgb_of(std::span<const float> v, std::size_t w, std::size_t h) {
  // The samples are copied, so the source vector stays available as the reference after the image
  // has been changed in place.
  return {sandrel_raster::FloatBuffer(v.begin(), v.end()), w, h};
}

// Keeps the modules whose text is present, so the fixture can build a subset without empty sources
// reaching the compiler.
std::vector<render::KernelModule> built_in() {
  std::vector<render::KernelModule> out;
  for (const auto& m : render::kernel_modules()) {
    if (!m.text.empty()) out.push_back(m);
  }
  return out;
}

TEST(KernelPrelude, ConstantsAsWritten) {
  const std::string& p = render::kernel_prelude();
  for (const char* line : {"const TONE_MIN_EV: f32 = -14.0;\n", "const TONE_MAX_EV: f32 = 10.0;\n",
                           "const TONE_N: u32 = 4096u;\n", "const TONE_MIN_GAIN: f32 = 6.1035156e-5;\n",
                           "const BLANK_G: f32 = 0.55;\n", "const MASK_TERMS: u32 = 21u;\n",
                           "const MASK_SUMS: u32 = 17u;\n",
                           "const PRO_Y = vec3<f32>(0.2880402, 0.7118741, 8.57e-5);\n", "const NCAND: u32 = 48u;\n",
                           "const PROOF_DISP_G: f32 = 0.25;\n", "const GRAIN_H3: u32 = 1540483477u;\n",
                           "const CRYSTAL_TPL: f32 = 12000.0;\n", "const DEEP_WRITTEN: u32 = 2147483648u;\n",
                           "const F_W: u32 = 0u;\n", "const F_H: u32 = 1u;\n", "const F_MIX_HUE: u32 = 31u;\n",
                           "const F_MIX_SAT: u32 = 39u;\n", "const F_DEEP: u32 = 265u;\n"}) {
    // The strings run to the line break, so a constant with further digits or another type does
    // not match by its beginning.
    EXPECT_NE(p.find(line), std::string::npos) << line;
  }
  // The matrices come first, in their order.
  EXPECT_EQ(p.rfind("const OK_TO_LMS = array<vec3<f32>, 3>(vec3<f32>(", 0), 0u);
  // Checks the order as well as the presence, by comparing positions in the text.
  EXPECT_LT(p.find("OK_FROM_LAB"), p.find("PRO_FROM_2020"));
  EXPECT_LT(p.find("PRO_TO_2020"), p.find("TONE_MIN_EV"));
  EXPECT_LT(p.find("F_W:"), p.find("F_DEEP:"));
  std::size_t slots = 0;
  // Counts by the "const F_" prefix, so a constant of that form added for another purpose would
  // change the 92.
  for (std::size_t at = p.find("const F_"); at != std::string::npos; at = p.find("const F_", at + 1)) ++slots;
  EXPECT_EQ(slots, 92u);
}

TEST(KernelPrelude, SourceOrder) {
  const auto& modules = render::kernel_modules();
  // The tests below pick modules by index, with the finish at 0 and the histogram at 7. Fixed
  // totals bring a reordering or an addition to attention here.
  ASSERT_EQ(modules.size(), 11u);
  std::size_t entries = 0;
  for (const auto& m : modules) entries += m.entries.size();
  EXPECT_EQ(entries, 50u);
  const auto& finish = modules[0];
  ASSERT_EQ(finish.bindings.size(), 9u);
  const std::string s = render::assemble(finish);
  EXPECT_EQ(s.rfind(render::kernel_prelude(), 0), 0u);
  const std::size_t p_line = s.find("@group(0) @binding(0) var<storage, read> P: array<u32>;\n");
  // The parameter buffer P is declared directly behind the prelude, at binding 0. A module's own
  // nine buffers therefore take bindings 1 to 9.
  EXPECT_EQ(p_line, render::kernel_prelude().size());
  EXPECT_NE(s.find("@group(0) @binding(1) var<storage, read> img: array<f32>;\n"), std::string::npos);
  EXPECT_NE(s.find("@group(0) @binding(9) var<storage, read_write> out: array<u32>;\n"), std::string::npos);
  EXPECT_EQ(s.find("@binding(10)"), std::string::npos);
  // The declarations come before the kernel's body.
  EXPECT_LT(s.find("@binding(9)"), s.find("fn oklab_inv"));
  // The histogram text: its atomic binding and the helpers even where unused.
  const std::string h = render::assemble(modules[7]);
  EXPECT_NE(h.find("@group(0) @binding(2) var<storage, read_write> bins: array<atomic<u32>>;\n"),
            std::string::npos);
  EXPECT_NE(h.find("fn lin_index"), std::string::npos);
  EXPECT_EQ(render::build_workers(1), 1u);
  EXPECT_EQ(render::build_workers(8), 8u);
  // There are 50 entries to build, so more than 50 workers would have nothing to do.
  EXPECT_EQ(render::build_workers(64), 50u);
}

// Fixture for the kernels that run on the shared context. A test calls open() first, which
// installs the builder, opens the context and begins a render scope; TearDown checks for leftover
// errors and ends the scope.
class Kernels : public ::testing::Test {
 protected:
  void open() {
    if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "no WGSL front end";
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
    // Has to be installed before the first Ctx::shared(), which is when the kernels get built. It
    // builds the modules that have a text.
    sandrel_gpu::testing::set_kernel_builder(
        [](const gpu::Device& device, const gpu::Limits&) { return render::build_modules(device, built_in()); });
    const auto& o = ctx::Ctx::shared();
    if (!o) GTEST_SKIP() << o.error();
    c = *o;
    // TearDown fails a test on any recorded error, so an old one is dropped before the scope
    // begins.
    ctx::clear_last_error();
    ctx::begin_render_scope();
  }
  void TearDown() override {
    if (c != nullptr) {
      // Kernels report trouble through the last error. Tests that provoke one take or clear it
      // themselves before they end.
      EXPECT_FALSE(ctx::last_error()) << ctx::last_error()->message;
      ctx::end_render_scope(*c);
    }
  }
  ctx::DeviceBuffer up(std::span<const float> v) { return c->upload(v.data(), v.size()); }
  ctx::DeviceBuffer up(std::initializer_list<float> v) { return up(std::span(v.begin(), v.size())); }
  ctx::Ctx* c = nullptr;
};

// Even noise from -1 to 3, so negative samples and samples above 1 both occur. A fixed seed makes
// the data repeatable; tests that need another range reshape it afterwards.
std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 3.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(KernelBuild, OneProcessorAndABrokenText) {
  if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "no WGSL front end";
  // This test opens a device of its own and leaves the shared context alone, so a broken build
  // cannot spoil it.
  auto adapter = gpu::Instance::create().request_adapter({gpu::PowerPreference::HighPerformance, false});
  if (!adapter) GTEST_SKIP();
  auto device = adapter->request_device({"test", adapter->limits()});
  ASSERT_TRUE(device);
  const auto modules = built_in();
  // A process-wide override that forces the build through a single worker; it is taken back below.
  sandrel_gpu::testing::set_build_processors(1);
  auto table = render::build_modules(*device, modules);
  ASSERT_TRUE(table) << table.error();
  std::size_t entries = 0;
  for (const auto& m : modules) entries += m.entries.size();
  EXPECT_EQ(table->size(), entries);
  // The parameter buffer is not counted: the histogram has the pixels and the bins, and resize_v
  // three buffers.
  EXPECT_EQ(table->at("histogram").bindings, 2u);
  EXPECT_EQ(table->at("resize_v").bindings, 3u);
  sandrel_gpu::testing::set_build_processors(std::nullopt);

  // Spoils the module at index 1 alone. The build has to fail as a whole and return a message, not
  // a table with a gap.
  sandrel_gpu::testing::set_kernel_text_suffix(std::pair<std::size_t, std::string>{1, "fn broken( {\n"});
  auto bad = render::build_modules(*device, modules);
  sandrel_gpu::testing::set_kernel_text_suffix(std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());

  // Every text is built in: the whole set of fifty pipelines, the finish binding its nine buffers.
  ASSERT_EQ(modules.size(), 11u);
  auto all = render::build_kernels(*device, adapter->limits());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->size(), 50u);
  EXPECT_EQ(all->at("main").bindings, 9u);
}

TEST_F(Kernels, HistogramEqualsTheCpuCount) {
  open();
  // An odd width and more than a million pixels, so that the sampling step is above 1 and the
  // columns do not divide evenly.
  const std::uint64_t W = 1001, H = 1000;
  sandrel_raster::Rgba8Image img;
  img.width = W;
  img.height = H;
  img.data.resize(4 * W * H);
  std::mt19937 rng(7);
  for (auto& b : img.data) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint32_t> words(W * H);
  // A pixel's four bytes become one word, with red lowest on a little-endian machine, which is the
  // packing the kernel reads.
  std::memcpy(words.data(), img.data.data(), img.data.size());
  ctx::Batch batch(*c);
  ctx::DeviceBuffer px = c->upload(words.data(), words.size());
  std::vector<std::array<std::uint32_t, 3>> grids;
  // The observer captures grids by reference, so it is removed again before the region is counted;
  // one recorded dispatch is expected.
  sandrel_gpu::testing::set_dispatch_observer(
      [&](std::string_view, std::span<const std::uint32_t>, std::array<std::uint32_t, 3> g) { grids.push_back(g); });
  const auto whole = render::gpu_histogram(batch, px, W, 0, 0, W, H);
  sandrel_gpu::testing::set_dispatch_observer(nullptr);
  // Every second pixel is counted in both directions: 501 columns by 500 rows make 250,500.
  EXPECT_EQ(whole.total, 250'500u);
  ASSERT_EQ(grids.size(), 1u);
  // Groups of 16 by 16 samples: 32 * 16 = 512 covers both 501 and 500.
  EXPECT_EQ(grids[0], (std::array<std::uint32_t, 3>{32, 32, 1}));
  EXPECT_EQ(whole, sandrel_raster::Histogram::of_srgb8(img));
  // A small region is counted in full, 300 * 200 = 60,000, which shows that the step follows the
  // size of the region and not that of the image.
  const auto region = render::gpu_histogram(batch, px, W, 10, 20, 300, 200);
  EXPECT_EQ(region, sandrel_raster::Histogram::of_srgb8(img.crop(10, 20, 300, 200)));
  EXPECT_EQ(region.total, 60'000u);
}

TEST_F(Kernels, MedianResizeGaussAndMinMaxEqualTheirTwins) {
  open();
  ctx::Batch batch(*c);
  // Median: bit-equal to the CPU median, radius above 24 taken as 24, narrow planes clamped.
  for (const auto [w, h, r] : {std::array<std::uint32_t, 3>{150, 70, 3}, {37, 20, 30}, {5, 130, 1}}) {
    // The width is also the seed, so the three shapes get different data.
    Plane32f p{noise(w * h, w), w, h};
    ctx::DeviceBuffer src = up(p.data);
    ctx::DeviceBuffer med = render::median_hv(batch, src, w, h, r);
    const auto got = batch.readback(med, w * h);
    // The CPU function is given the limited radius explicitly; for the 37 by 20 plane 30 becomes
    // 24, which still reaches past the height.
    const auto want = tovira_develop::local::median_hv(p, std::min<std::uint32_t>(r, 24));
    EXPECT_EQ(got, want.data) << w << "x" << h << " r " << r;
  }
  // Resize: both passes, bit-equal to the CPU passes in the same order.
  for (const auto filter : {sandrel_raster::ResampleFilter::Box, sandrel_raster::ResampleFilter::Lanczos3}) {
    // Serves as a holder for three channels of noise; the plane's own width and height do not
    // describe that many samples.
    Plane32f p{noise(3 * 90 * 60, 3), 90, 60};
    sandrel_raster::Rgb32f rgb = rgb_of(p.data, 90, 60);
    ctx::DeviceBuffer src = up(rgb.data);
    // From 90 by 60 to 41 by 77, so one call shrinks the width and enlarges the height.
    ctx::DeviceBuffer out = render::resize(batch, src, 90, 60, 41, 77, 3, filter);
    // Columns first and rows second, as on the device. The results are compared for equality, and
    // the other order would round differently.
    const auto want = rgb.resize_h(41, filter).resize_v(77, filter);
    EXPECT_EQ(batch.readback(out, want.data.size()), want.data);
  }
  {
    ctx::DeviceBuffer src = up({1, 2, 3, 4});
    // An unchanged size gives the samples back exactly.
    ctx::DeviceBuffer same = render::resize(batch, src, 2, 2, 2, 2, 1, sandrel_raster::ResampleFilter::Box);
    EXPECT_EQ(batch.readback(same, 4), (std::vector<float>{1, 2, 3, 4}));
    // A target width of 0 is taken as 1, so each row becomes its mean: (1 + 2) / 2 = 1.5 and (3 +
    // 4) / 2 = 3.5.
    ctx::DeviceBuffer thin = render::resize(batch, src, 2, 2, 0, 2, 1, sandrel_raster::ResampleFilter::Box);
    EXPECT_EQ(batch.readback(thin, 2), (std::vector<float>{1.5f, 3.5f}));
  }
  // Exact Gaussian with explicit taps.
  {
    const std::uint32_t w = 64, h = 33;
    Plane32f p{noise(w * h, 11), w, h};
    const auto taps = sandrel_raster::blur::taps(1.7f);
    ctx::DeviceBuffer src = up(p.data);
    ctx::DeviceBuffer tb = up(taps);
    // The horizontal pass writes here and the vertical pass reads it. Neither can work in place,
    // because neighbouring pixels still need the unblurred values.
    ctx::DeviceBuffer scratch = c->alloc(w * h);
    ctx::DeviceBuffer out = c->alloc(w * h);
    // The third word is the radius: an odd number of taps divided by 2 drops the centre one.
    const std::array<std::uint32_t, 3> words{w, h, static_cast<std::uint32_t>(taps.size() / 2)};
    const auto g = render::tiles16(w, h);
    const std::array<const ctx::DeviceBuffer*, 3> b1{&src, &tb, &scratch};
    batch.dispatch("gauss_h", words, b1, g[0], g[1]);
    const std::array<const ctx::DeviceBuffer*, 3> b2{&scratch, &tb, &out};
    batch.dispatch("gauss_v", words, b2, g[0], g[1]);
    const auto want = sandrel_raster::blur::gaussian_taps(p, taps);
    const auto got = batch.readback(out, w * h);
    float worst = 0.0f;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want.data[i]));
    // A small tolerance and not equality, since the weighted sums may round differently on the
    // device.
    EXPECT_LE(worst, 1e-6f);
  }
  // Square minimum and maximum, radius past the width clipped to the row.
  for (const auto& [r, is_max] : {std::pair<std::uint32_t, std::uint32_t>{2, 0}, {3, 1}, {500, 0}}) {
    const std::uint32_t w = 40, h = 23;
    Plane32f p{noise(w * h, 5 + r), w, h};
    ctx::DeviceBuffer src = up(p.data);
    ctx::DeviceBuffer out = render::min_max(batch, src, w * h, w, h, r, is_max);
    // The CPU filter works on one line, so the square window is put together from a pass over the
    // rows and one over the columns, each column copied out to a line and back.
    std::vector<float> rows(w * h), cols(w * h), col(h), col_out(h);
    for (std::uint32_t y = 0; y < h; ++y) {
      sandrel_pipeline::optics::min_filter(&p.data[y * w], w, r, is_max == 1, &rows[y * w]);
    }
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t y = 0; y < h; ++y) col[y] = rows[y * w + x];
      sandrel_pipeline::optics::min_filter(col.data(), h, r, is_max == 1, col_out.data());
      for (std::uint32_t y = 0; y < h; ++y) cols[y * w + x] = col_out[y];
    }
    EXPECT_EQ(batch.readback(out, w * h), cols) << r;
  }
}

TEST_F(Kernels, BoxBlurAgainstTheCpuBlur) {
  open();
  ctx::Batch batch(*c);
  // One and three channels, a tall plane, and sigmas from 0.8 to 10, so the box radii vary.
  for (const auto& [w, h, nc, sigma] : {std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, float>{70, 45, 1, 2.0f},
                                       {33, 90, 3, 10.0f}, {20, 10, 3, 0.8f}}) {
    const auto data = noise(w * h * nc, w + nc);
    ctx::DeviceBuffer src = up(data);
    ctx::DeviceBuffer out = render::blur_passes(batch, src, w, h, nc, sigma);
    const auto got = batch.readback(out, data.size());
    std::vector<float> want;
    // The CPU has separate functions for one channel and for three, while the kernel takes the
    // count as nc.
    if (nc == 1) {
      want = sandrel_raster::blur::gaussian(Plane32f{data, w, h}, sigma).data;
    } else {
      const sandrel_raster::FloatBuffer blurred = sandrel_raster::blur::gaussian_rgb(rgb_of(data, w, h), sigma).data;
      want.assign(blurred.begin(), blurred.end());
    }
    float worst = 0.0f;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 2e-5f) << w << "x" << h << " sigma " << sigma;
  }
  // Copies: sigma at most 0.3, NaN, three zero radii.
  ctx::DeviceBuffer src = up({1, 2, 3, 4});
  // NaN compares false with any limit, so it needs care in the kernel's check; the expected result
  // is a plain copy in all three cases.
  for (float s : {0.3f, std::nanf(""), 0.5f}) {
    ctx::DeviceBuffer out = render::blur_passes(batch, src, 2, 2, 1, s);
    EXPECT_EQ(batch.readback(out, 4), (std::vector<float>{1, 2, 3, 4})) << s;
  }
}

TEST_F(Kernels, JointBandDispatchOrder) {
  open();
  ctx::Batch batch(*c);
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> seen;
  std::vector<std::array<std::uint32_t, 3>> grids;
  sandrel_gpu::testing::set_dispatch_observer(
      [&](std::string_view k, std::span<const std::uint32_t> w, std::array<std::uint32_t, 3> g) {
        // Keeps the dispatches of this filter and ignores any others the setup may issue. The
        // words are copied because the span belongs to the caller.
        if (k.starts_with("nrcj_")) {
          seen.emplace_back(std::string(k), std::vector<std::uint32_t>(w.begin(), w.end()));
          grids.push_back(g);
        }
      });
  const std::uint32_t w = 6000, rows = 10;
  // Left unfilled, as this test looks at the order of dispatches and not at pixels. 200 rows leave
  // room for a band that starts at row 100.
  ctx::DeviceBuffer image = c->alloc(3ull * w * 200);
  const render::NoiseWords nm{};
  // Three strides, so the part that repeats between the steps appears twice.
  const std::vector<render::DiffusionStep> steps{{1, 0.25f}, {2, 0.2f}, {4, 0.1f}};
  // Only the recorded order and words count here.
  (void)render::setup_nrcj_pass(batch, image, w, 100, rows, nm, 30.0f, 0.5f, steps);
  sandrel_gpu::testing::set_dispatch_observer(nullptr);
  // Drops whatever the unfilled input led to, since TearDown would report it as a failure.
  ctx::clear_last_error();
  std::vector<std::string> names;
  for (const auto& s : seen) names.push_back(s.first);
  // A step runs the horizontal and vertical diffusion twice. Between two steps come the paths and
  // new links for the next stride; after the last step nothing more is prepared. The first step
  // has nrcj_links1 in the place of the paths.
  const std::vector<std::string> want{
      "nrcj_yuv",   "nrcj_speck", "nrcj_pilot", "nrcj_uv",    "nrcj_links1", "nrcj_links", "nrcj_dh",
      "nrcj_dv",    "nrcj_dh",    "nrcj_dv",    "nrcj_paths", "nrcj_links",  "nrcj_dh",    "nrcj_dv",
      "nrcj_dh",    "nrcj_dv",    "nrcj_paths", "nrcj_links", "nrcj_dh",     "nrcj_dv",    "nrcj_dh",
      "nrcj_dv"};
  EXPECT_EQ(names, want);
  // The pixel count of the band and the index of its first pixel: 60,000 pixels from 100 * 6000
  // on.
  EXPECT_EQ(seen[0].second, (std::vector<std::uint32_t>{w * rows, 100 * w}));
  EXPECT_EQ(seen[1].second.size(), 15u);
  EXPECT_EQ(seen[5].second.size(), 14u);
  // Word 13 of the links is the stride of the step being prepared: 1 here, 2 and 4 in the later
  // ones. The paths carry the stride of the step just finished, 1 and then 2.
  EXPECT_EQ(seen[5].second[13], 1u);
  EXPECT_EQ(seen[10].second, (std::vector<std::uint32_t>{w * rows, w, rows, 1}));
  EXPECT_EQ(seen[11].second[13], 2u);
  EXPECT_EQ(seen[16].second[3], 2u);
  EXPECT_EQ(seen[17].second[13], 4u);
  // 60,000 pixels at 256 a group need 234.4 groups, rounded up to 235.
  EXPECT_EQ(grids[0], (std::array<std::uint32_t, 3>{235, 1, 1}));

  // No speck share and one step: neither speck nor further paths or links.
  seen.clear();
  sandrel_gpu::testing::set_dispatch_observer([&](std::string_view k, std::span<const std::uint32_t> wd,
                                                  std::array<std::uint32_t, 3>) {
    if (k.starts_with("nrcj_")) seen.emplace_back(std::string(k), std::vector<std::uint32_t>(wd.begin(), wd.end()));
  });
  // A single step, run once with a speck share of 0 and once with NaN, which has to count as none.
  const std::vector<render::DiffusionStep> one{{1, 0.25f}};
  (void)render::setup_nrcj_pass(batch, image, 100, 0, 3, nm, 30.0f, 0.0f, one);
  (void)render::setup_nrcj_pass(batch, image, 100, 0, 3, nm, 30.0f, std::nanf(""), one);
  sandrel_gpu::testing::set_dispatch_observer(nullptr);
  ctx::clear_last_error();
  std::size_t specks = 0, paths = 0;
  for (const auto& s : seen) {
    specks += s.first == "nrcj_speck";
    paths += s.first == "nrcj_paths";
  }
  EXPECT_EQ(specks, 0u);
  EXPECT_EQ(paths, 0u);
  // Nine dispatches a run: yuv, pilot, uv, links1, links and two pairs of diffusion passes.
  EXPECT_EQ(seen.size(), 2u * 9u);
  // 10 million items need 39,063 groups. A row of the grid is held to 32,768, so a second one is
  // added, and the surplus groups have no items.
  EXPECT_EQ(render::groups256(10'000'000), (std::array<std::uint32_t, 3>{32768, 2, 1}));
  EXPECT_EQ(render::groups256(100), (std::array<std::uint32_t, 3>{1, 1, 1}));
}

TEST_F(Kernels, ProfileStageLineAndPeak) {
  open();
  ctx::Batch batch(*c);
  ctx::StageClock clock{std::chrono::steady_clock::now()};
  // Allocated and dropped at once, so the peak is above the live amount when the stage is
  // reported.
  ctx::DeviceBuffer big = c->alloc(1 << 20);
  big = ctx::DeviceBuffer{};
  ::testing::internal::CaptureStderr();
  ctx::profile_stage(clock, batch, "planes");
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("  gpu planes: ")) << line;
  EXPECT_TRUE(line.ends_with(" MB)\n")) << line;
  // Reporting a stage sets the peak back to the current use, so the next stage measures its own
  // peak.
  EXPECT_EQ(ctx::counters().peak_bytes.load(), ctx::counters().live_bytes.load());
  ctx::StageClock off;
  ctx::profile_stage(off, batch, "quiet");
}

TEST_F(Kernels, PresentChecksAndPads) {
  open();
  ctx::Batch batch(*c);
  // Makes a picture in one packed colour, with alpha in the top byte as the finish kernel writes
  // it.
  auto packed = [&](std::uint64_t w, std::uint64_t h, std::uint32_t px) {
    std::vector<std::uint32_t> v(w * h, px);
    return c->upload(v.data(), v.size());
  };
  // Black below 4096 pixels is kept; at 64 x 64 it is refused with code 2.
  ctx::DeviceBuffer small = packed(63, 63, 0xff000000u);
  auto ok = render::present(batch, small, 63, 63);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->texture.size().width, 63u);
  EXPECT_EQ(ok->histogram.total, 63u * 63u);
  ctx::DeviceBuffer black = packed(64, 64, 0xff000000u);
  EXPECT_FALSE(render::present(batch, black, 64, 64));
  // Taking the error also removes it, so the refusal expected here does not fail the test in
  // TearDown.
  auto e = ctx::take_last_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 2);
  EXPECT_EQ(e->message, "the GPU result is entirely black; rendering it on the CPU to be sure");
  // One pixel with alpha 254: code 3.
  std::vector<std::uint32_t> v(100 * 50, 0xff102030u);
  // Just the alpha byte differs, fe in place of ff. The colour is not black, so the black check
  // cannot be the one that answers.
  v[777] = 0xfe102030u;
  ctx::DeviceBuffer holed = c->upload(v.data(), v.size());
  EXPECT_FALSE(render::present(batch, holed, 100, 50));
  e = ctx::take_last_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 3);
  EXPECT_EQ(e->message, "the GPU returned an incomplete image (1 of 5000 pixels unwritten)");
  // Widths of 1 and 64.
  EXPECT_EQ(render::padded_stride(1), 64u);
  EXPECT_EQ(render::padded_stride(64), 64u);
  // The narrowest case, with 63 padding pixels a row; the 64-wide one below needs none.
  ctx::DeviceBuffer one = packed(1, 5, 0xff0000ffu);
  EXPECT_TRUE(render::present(batch, one, 1, 5));
  ctx::DeviceBuffer wide = packed(64, 2, 0xff0000ffu);
  EXPECT_TRUE(render::present(batch, wide, 64, 2));
}

TEST_F(Kernels, GeometrySample) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t W = 23, H = 17;
  sandrel_raster::Rgb32f img = rgb_of(noise(3 * W * H, 3), W, H);
  auto src = std::make_shared<ctx::DeviceBuffer>(up(img.data));
  // Orientation 5 (rotate 90 clockwise): an exact permutation into H x W.
  {
    // Six integers that lead from an output pixel back to its source pixel, the same form as the
    // affine maps but without fractions.
    const auto m = render::orientation_map(5, W, H);
    // Source size, then output size with the sides exchanged, then the six map values from word 4
    // on.
    std::array<std::uint32_t, 10> words{W, H, H, W};
    for (int k = 0; k < 6; ++k) words[4 + k] = std::bit_cast<std::uint32_t>(m[k]);
    ctx::DeviceBuffer out = c->alloc(3 * W * H);
    // The kernels of this module share a layout of three buffers; orient has no use for the third,
    // so it stays null.
    const std::array<const ctx::DeviceBuffer*, 3> bind{src.get(), &out, nullptr};
    const auto g = render::tiles16(H, W);
    batch.dispatch("orient", words, bind, g[0], g[1]);
    const auto got = batch.readback(out, 3 * W * H);
    for (std::uint32_t y = 0; y < W; ++y) {
      for (std::uint32_t x = 0; x < H; ++x) {
        // The test applies the map itself. The assertion is exact because pixels are moved and not
        // blended.
        const int sx = m[0] * int(x) + m[1] * int(y) + m[2], sy = m[3] * int(x) + m[4] * int(y) + m[5];
        for (int k = 0; k < 3; ++k) ASSERT_EQ(got[3 * (y * H + x) + k], img.data[3 * (sy * W + sx) + k]);
      }
    }
  }
  // The affine resample against the CPU bilinear sample.
  const std::array<double, 6> aff{0.7, 0.2, -0.15, 0.9, 1.5, -2.0};
  {
    auto out = render::pack_sample_affine(batch, src, W, H, 30, 20, aff);
    const auto got = batch.readback(*out, 3 * 30 * 20);
    float worst = 0.0f;
    for (std::uint32_t y = 0; y < 20; ++y) {
      for (std::uint32_t x = 0; x < 30; ++x) {
        // Positions are pixel centres. Output pixel (0, 0) maps to x = 1.775 and y = -1.45, above
        // the image, so the treatment of the edge is compared as well.
        const float px = float(x) + 0.5f, py = float(y) + 0.5f;
        const auto want = img.sample_bilinear(float(aff[0]) * px + float(aff[2]) * py + float(aff[4]),
                                              float(aff[1]) * px + float(aff[3]) * py + float(aff[5]));
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(got[3 * (y * 30 + x) + k] - want[k]));
      }
    }
    EXPECT_LE(worst, 1e-5f);
  }
  // The warped sample: radial distortion, red scaled on its own, a vignette gain; the coverage
  // mask decides the blank pixels, even where the position would be inside.
  {
    auto warp = sandrel_pipeline::optics::Warp::identity(W, H);
    warp.k1 = 0.1;
    // Red alone gets a scale of its own; green and blue share one position.
    warp.ca = {0.02, 0.0, 0.0};
    warp.vig_stops = 1.0;
    const std::uint32_t w = 26, h = 19;
    const std::array<double, 6> a{0.9, 0.0, 0.0, 0.9, 0.3, 0.2};
    const auto words = render::pack_sample_warp(warp, W, H, w, h, a, 1.0, 1.0);
    EXPECT_EQ(words[63], 1u);
    const std::uint64_t R = render::coverage_row_words(w);
    // One bit a pixel in rows of R words; pixel x is bit x % 32 of word x / 32.
    std::vector<std::uint32_t> mask(R * h);
    render::coverage_mask(mask, w, R, a, warp);
    mask[0] &= ~1u;  // pixel (0, 0) forced blank
    ctx::DeviceBuffer cov = c->upload(mask.data(), mask.size());
    ctx::DeviceBuffer out = c->alloc(3 * w * h);
    const std::array<const ctx::DeviceBuffer*, 3> bind{src.get(), &out, &cov};
    const auto g = render::tiles16(w, h);
    batch.dispatch("sample_warp", words, bind, g[0], g[1]);
    const auto got = batch.readback(out, 3 * w * h);
    // Blank pixels take the fixed grey BLANK_G from the kernel prelude. It can be compared exactly
    // because no sampling is involved.
    EXPECT_EQ(got[0], 0.55f);
    EXPECT_EQ(got[2], 0.55f);
    float worst = 0.0f;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // Blank pixels have no source position to compare, and one of them was forced by hand.
        if (((mask[y * R + x / 32] >> (x % 32)) & 1u) == 0) continue;
        const double px = x + 0.5, py = y + 0.5;
        const double tx = a[0] * px + a[2] * py + a[4], ty = a[1] * px + a[3] * py + a[5];
        const auto s = warp.corrected_to_source(tx, ty, 1);
        // Channel 0 has its own source position, so red is sampled a second time there and put in
        // place of the first sample.
        const auto r = warp.corrected_to_source(tx, ty, 0);
        auto want = img.sample_bilinear(float(s.x), float(s.y));
        want[0] = img.sample_bilinear(float(r.x), float(r.y))[0];
        // The gain is worked out at the position of channel 1 and used for all three channels.
        const float gain = float(sandrel_pipeline::optics::warp_gain(warp, s));
        for (int k = 0; k < 3; ++k) {
          worst = std::max(worst, std::abs(got[3 * (y * w + x) + k] - want[k] * gain));
        }
      }
    }
    EXPECT_LE(worst, 1e-3f);
  }
}

// A size mismatch is reported and the common part is still compared, so a short readback does not
// lead to reading past its end.
float worst_of(std::span<const float> a, std::span<const float> b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST_F(Kernels, LocalKernelsAgainstTheirTwins) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 41, h = 29, n = w * h;
  auto rgb = noise(3 * n, 21);
  // Brings the noise into 0 to 0.9; the line below then adds one negative sample for the clamping
  // tests.
  for (auto& v : rgb) v = std::abs(v) * 0.3f;
  rgb[0] = -0.5f;
  const sandrel_raster::Rgb32f img = rgb_of(rgb, w, h);
  ctx::DeviceBuffer image = up(rgb);
  // Runs one per-pixel kernel with up to three inputs and returns its output. items counts pixels
  // and out_len counts floats, so a colour result needs 3 * n.
  auto run = [&](std::string_view k, std::uint64_t items, std::initializer_list<std::uint32_t> extra,
                 const ctx::DeviceBuffer& a, const ctx::DeviceBuffer* b, const ctx::DeviceBuffer* cc,
                 std::uint64_t out_len) {
    ctx::DeviceBuffer out = c->alloc(out_len);
    render::elementwise(batch, k, items, extra, a, b, cc, out);
    return batch.readback(out, out_len);
  };
  // Log luminance and the dark channel.
  EXPECT_LE(worst_of(run("log_lum_k", n, {}, image, nullptr, nullptr, n),
                     sandrel_pipeline::local::log_lum_plane(img).data),
            2e-6f);
  const auto dark = run("dark_k", n, {}, image, nullptr, nullptr, n);
  // Pixel 5 starts at element 15; the dark channel is the plain minimum of its three samples.
  EXPECT_EQ(dark[5], std::min({rgb[15], rgb[16], rgb[17]}));
  // White balance without a matrix only clamps negatives.
  const auto wb = run("wb_k", n, {0}, image, nullptr, nullptr, 3 * n);
  EXPECT_EQ(wb[0], 0.0f);
  EXPECT_EQ(wb[1], rgb[1]);
  // clamp_between does not care which bound is larger.
  ctx::DeviceBuffer lo = up(std::vector<float>(n, 0.1f));
  ctx::DeviceBuffer hi = up(std::vector<float>(n, 0.2f));
  ctx::DeviceBuffer dk = up(dark);
  // Swapping the two bounds gives the same plane, so a caller need not sort them.
  EXPECT_EQ(run("clamp_between_k", n, {}, dk, &lo, &hi, n), run("clamp_between_k", n, {}, dk, &hi, &lo, n));
  // Red eye against the CPU eye.
  {
    sandrel_pipeline::redeye::EyeK human{10.0f, 12.0f, 6.0f, 0.5f, false, {}};
    sandrel_pipeline::redeye::EyeK pet{30.0f, 15.0f, 5.0f, 0.3f, true, sandrel_pipeline::redeye::Catchlight{31, 14, 2}};
    const std::vector<sandrel_pipeline::redeye::EyeK> eyes{human, pet};
    // The pixel count, the width and the number of eyes, followed by nine floats an eye.
    std::vector<std::uint32_t> words{n, w, 2};
    for (const auto& e : eyes) {
      // An eye without a catchlight still fills its nine places: the sixth is a flag and the last
      // three are 0, so the spacing stays fixed.
      const float lw[9] = {e.cx, e.cy, e.r, e.darken, e.pet ? 1.0f : 0.0f, e.catchlight ? 1.0f : 0.0f,
                           e.catchlight ? e.catchlight->x : 0.0f, e.catchlight ? e.catchlight->y : 0.0f,
                           e.catchlight ? e.catchlight->r : 0.0f};
      for (float v : lw) words.push_back(std::bit_cast<std::uint32_t>(v));
    }
    auto red = rgb;
    // Raises red everywhere so that the pupils have something to correct.
    for (std::size_t i = 0; i < n; ++i) red[3 * i] = 0.8f;
    ctx::DeviceBuffer ri = up(red);
    ctx::DeviceBuffer out = c->alloc(3 * n);
    const std::array<const ctx::DeviceBuffer*, 4> bind{&ri, nullptr, nullptr, &out};
    const auto g = render::groups256(n);
    batch.dispatch("redeye_k", words, bind, g[0], g[1]);
    const auto got = batch.readback(out, 3 * n);
    std::vector<float> want(3 * n);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        const auto v = sandrel_pipeline::redeye::eye_pixel({red[3 * i], red[3 * i + 1], red[3 * i + 2]}, x, y, eyes);
        std::copy(v.begin(), v.end(), want.begin() + 3 * i);
      }
    }
    EXPECT_LE(worst_of(got, want), 1e-5f);
    // Guards against an empty success: if neither side had changed a pixel, the comparison above
    // would pass as well.
    EXPECT_NE(got, red);
  }
  // OkLab of the defringe input.
  {
    const auto lab = run("fringe_lab", n, {}, image, nullptr, nullptr, 3 * n);
    float worst = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      // The kernel clamps negatives before the conversion, so the CPU input is clamped the same
      // way; pixel 0 has a negative red.
      const auto l = tovira_develop::color::to_oklab(
          {std::max(rgb[3 * i], 0.0f), std::max(rgb[3 * i + 1], 0.0f), std::max(rgb[3 * i + 2], 0.0f)});
      worst = std::max({worst, std::abs(lab[3 * i] - l.l), std::abs(lab[3 * i + 1] - l.a),
                        std::abs(lab[3 * i + 2] - l.b)});
    }
    EXPECT_LE(worst, 1e-5f);
  }
  // Cross guided filter, mode 0: never below the input.
  {
    Plane32f p{noise(n, 4), w, h};
    // A quarter of the noise, clamped, gives an input from 0 to 0.75.
    for (auto& v : p.data) v = std::clamp(v * 0.25f, 0.0f, 1.0f);
    ctx::DeviceBuffer guide = up(sandrel_pipeline::local::log_lum_plane(img).data);
    ctx::DeviceBuffer input = up(p.data);
    ctx::DeviceBuffer out = render::guided_cross(batch, guide, input, w, h, 3.0f, 0, 0.0f);
    const auto got = batch.readback(out, n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_GE(got[i], p.data[i]);
  }
  // The base layer against the CPU base layer, full and reduced resolution.
  EXPECT_EQ(render::base_reduction(5.9f), 1u);
  EXPECT_EQ(render::base_reduction(6.0f), 2u);
  EXPECT_EQ(render::base_reduction(48.0f), 16u);
  EXPECT_EQ(render::base_reduction(500.0f), 16u);
  for (const float sigma : {2.5f, 7.0f}) {
    const Plane32f p = sandrel_pipeline::local::log_lum_plane(img);
    ctx::DeviceBuffer src = up(p.data);
    ctx::DeviceBuffer out = render::base_layer(batch, src, w, h, sigma, 0.35f);
    EXPECT_LE(worst_of(batch.readback(out, n), tovira_develop::local::base_layer(p, sigma, 0.35f).data), 1e-3f)
        << sigma;
  }
  // A 5 x 5 plane reduced by 16 is one coarse pixel spread over all 25.
  {
    ctx::DeviceBuffer src = up(noise(25, 9));
    ctx::DeviceBuffer out = render::base_layer(batch, src, 5, 5, 60.0f, 0.35f);
    // Checks that a plane smaller than the reduction factor goes through and comes back in full
    // size; the values are not compared.
    EXPECT_EQ(batch.readback(out, 25).size(), 25u);
  }
  // n = 0: one workgroup, nothing written.
  {
    std::vector<std::array<std::uint32_t, 3>> grids;
    sandrel_gpu::testing::set_dispatch_observer(
        [&](std::string_view, std::span<const std::uint32_t>, std::array<std::uint32_t, 3> g) { grids.push_back(g); });
    // The 7 is there to show a stray write: the one group runs, finds no items and leaves it.
    ctx::DeviceBuffer out = up({7.0f});
    render::elementwise(batch, "dark_k", 0, {}, image, nullptr, nullptr, out);
    sandrel_gpu::testing::set_dispatch_observer(nullptr);
    EXPECT_EQ(batch.readback(out, 1)[0], 7.0f);
    ASSERT_EQ(grids.size(), 1u);
    EXPECT_EQ(grids[0], (std::array<std::uint32_t, 3>{1, 1, 1}));
  }
}

TEST_F(Kernels, JointBandAgainstTheCpuFilter) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 60, h = 44, n = w * h;
  std::mt19937 rng(3);
  std::normal_distribution<float> chroma_noise(0.0f, 0.02f);
  std::vector<float> rgb(3 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // A step in brightness down the middle, with noise in red and blue alone. The filter has to
    // smooth the colour without carrying it over the edge.
    const float base = (i % w) < w / 2 ? 0.2f : 0.45f;
    rgb[3 * i] = base + chroma_noise(rng);
    rgb[3 * i + 1] = base;
    rgb[3 * i + 2] = base + chroma_noise(rng);
  }
  rgb[3 * (20 * w + 20)] += 0.5f;  // a red speck
  tovira_develop::KernelSettings ks;
  ks.process = 14;
  ks.detail.nr_color = 60.0;
  tovira_develop::JointNoise model;
  model.alpha = {1e-3f, 2e-4f, 2e-4f};
  model.beta = {1e-4f, 4e-4f, 4e-4f};
  model.ymax = {1.0f, 1.0f, 1.0f};
  sandrel_raster::Rgb32f cpu = rgb_of(rgb, w, h);
  // Works in place on a copy, so rgb stays the input of the device run.
  tovira_develop::nrc_joint::denoise(cpu, ks, 1.0f, model);

  // The strength 60 as 0.6 of the full scale. hs is then 0.35 / 0.75, about 0.467, which gives the
  // setup 64 - 39 * 0.467 = 45.8 and a speck share of 0.733.
  const float a = 0.6f;
  const float hs = std::clamp((a - 0.25f) / 0.75f, 0.0f, 1.0f);
  const float sigma = *tovira_develop::nrc_joint::filter_sigma(ks, 1.0f);
  std::vector<render::DiffusionStep> steps;
  // The steps come from the CPU's own schedule, so both sides use the same strides and rates.
  for (const auto& p : tovira_develop::nrc_joint::diffusion_schedule(sigma, w, h)) {
    steps.push_back({static_cast<std::uint32_t>(p.stride), p.rate});
  }
  // With a single step, the paths and the later links would not be covered.
  ASSERT_GE(steps.size(), 2u);
  const render::NoiseWords nw{model.alpha[0], model.alpha[1], model.alpha[2], model.beta[0], model.beta[1],
                              model.beta[2], model.ymax[0], model.ymax[1], model.ymax[2], 1.0f};
  ctx::DeviceBuffer image = up(rgb);
  // Row 0 and h rows make the whole image one band.
  ctx::DeviceBuffer chroma =
      render::setup_nrcj_pass(batch, image, w, 0, h, nw, 64.0f - 39.0f * hs, 0.5f * hs + 0.5f, steps);
  ctx::DeviceBuffer out = c->alloc(3 * n);
  // The kernels here share three buffers, image, optional second input and output, and words[0] is
  // the item count that sets the number of groups.
  auto joint = [&](std::string_view k, std::vector<std::uint32_t> words, const ctx::DeviceBuffer* bb,
                   const ctx::DeviceBuffer& dst) {
    const std::array<const ctx::DeviceBuffer*, 3> bind{&image, bb, &dst};
    const auto g = render::groups256(words[0]);
    batch.dispatch(k, words, bind, g[0], g[1]);
  };
  joint("nrcj_recon", {n, std::bit_cast<std::uint32_t>(1.0f), 0, 0}, &chroma, out);
  const auto got = batch.readback(out, 3 * n);
  EXPECT_LE(worst_of(got, cpu.data), 2e-4f);
  // The speck started near 0.7 on a ground of 0.2. It has to come back to within 0.2 of the
  // ground.
  EXPECT_LT(std::abs(got[3 * (20 * w + 20)] - 0.2f), 0.2f);

  // The noise samples: border records invalid, inner ones valid with finite squares.
  ctx::DeviceBuffer samples = c->alloc(11 * 100);
  joint("nrcj_samples", {100, w, h, 13}, nullptr, samples);
  const auto rec = batch.readback(samples, 11 * 100);
  EXPECT_EQ(rec[0], 0.0f);
  EXPECT_EQ(rec[11 * 10], 1.0f);
  EXPECT_GT(rec[11 * 10 + 1], 0.0f);
}

TEST_F(Kernels, SpotScoresAndClone) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t W = 90, H = 70;
  auto data = noise(3 * W * H, 17);
  for (auto& v : data) v = std::abs(v);
  const sandrel_raster::Rgb32f img = rgb_of(data, W, H);
  ctx::DeviceBuffer image = up(data);
  const float r = 6.0f;
  const std::array<float, 2> t{40.0f, 33.0f};
  std::vector<float> pts;
  // The candidate offsets from the CPU code. They come first in the point buffer, followed by 24
  // unit directions 15 degrees apart.
  const auto cand = sandrel_pipeline::spots::ring_directions(r);
  for (const auto& o : cand) pts.insert(pts.end(), o.begin(), o.end());
  for (int i = 0; i < 24; ++i) {
    const double a = i * 15.0 * 3.14159265358979323846 / 180.0;
    pts.push_back(static_cast<float>(std::cos(a)));
    pts.push_back(static_cast<float>(std::sin(a)));
  }
  ctx::DeviceBuffer pb = up(pts);
  ctx::DeviceBuffer scores = c->alloc(48);
  // Limits of the outer and inner sampling rings: 6.3 to 9.6 outside and 1.2 to 5.4 inside for r =
  // 6. A middle radius is added to each, 7.95 and 3.3.
  const float a0 = 1.05f * r, a2 = 1.6f * r, i0 = 0.2f * r, i2 = 0.9f * r;
  std::vector<std::uint32_t> words{W, H};
  for (float v : {t[0], t[1], a0, (a0 + a2) / 2.0f, a2, i0, (i0 + i2) / 2.0f, i2}) {
    words.push_back(std::bit_cast<std::uint32_t>(v));
  }
  const std::array<const ctx::DeviceBuffer*, 6> bind{&image, &pb, &scores, nullptr, nullptr, nullptr};
  batch.dispatch("spot_score", words, bind, 1);
  const auto got = batch.readback(scores, 48);
  // The kernel delivers 48 raw scores and the CPU code ranks them. Comparing the ranking with the
  // full CPU search tests what is used in the end, the order of the sources.
  const auto ranked = sandrel_pipeline::spots::rank_sources(cand, got);
  EXPECT_EQ(ranked, sandrel_pipeline::spots::search_sources(img, t, r));
  EXPECT_LT(ranked.size(), 48u);  // the far candidates leave the image
  EXPECT_GT(ranked.size(), 0u);

  // A clone spot of one point: the disc around it takes the source patch at the offset.
  const std::uint32_t bx = 30, by = 25, bw = 20, bh = 18;
  std::vector<std::uint32_t> sw{W, H, bx, by, bw, bh, 1};
  // Radius 6 first; the last two floats are the offset to the source, 12 right and 4 up.
  for (float v : {r, 3.0f, 1.0f, 12.0f, -4.0f}) sw.push_back(std::bit_cast<std::uint32_t>(v));
  sw.push_back(0);
  ctx::DeviceBuffer point = up({40.0f, 33.0f});
  ctx::DeviceBuffer al = c->alloc(bw * bh), sp = c->alloc(3 * bw * bh), df = c->alloc(3 * bw * bh),
                    wt = c->alloc(bw * bh);
  const std::array<const ctx::DeviceBuffer*, 6> sb{&image, &point, &al, &sp, &df, &wt};
  const auto g = render::tiles16(bw, bh);
  // The first kernel fills the four box buffers from the image, and the second uses them to change
  // the image. Gathering first matters because the image is changed in place.
  batch.dispatch("spot_prep", sw, sb, g[0], g[1]);
  batch.dispatch("spot_apply", sw, sb, g[0], g[1]);
  const auto after = batch.readback(image, 3 * W * H);
  // Pixel (39, 33) lies close to the spot's centre, where the patch replaces the image fully. Its
  // centre moves to (51.5, 29.5), again a pixel centre, so no blending blurs the comparison.
  const std::size_t centre = 33 * W + 39;
  const auto src = img.sample_bilinear(39.5f + 12.0f, 33.5f - 4.0f);
  EXPECT_NEAR(after[3 * centre], src[0], 1e-6f);
  // Pixel (5, 5) is outside the box and has to be unchanged to the last bit.
  const std::size_t far = 5 * W + 5;
  EXPECT_EQ(after[3 * far], data[3 * far]);
}

TEST_F(Kernels, MaskShapesCombineAndFinalize) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 40, h = 30, n = w * h;
  std::vector<float> log_l(n);
  // The same ramp in every row, from -8 at the left to 3.7 in the last column, so y below is
  // simply x / 40.
  for (std::uint32_t i = 0; i < n; ++i) log_l[i] = -8.0f + 12.0f * float(i % w) / float(w);
  ctx::DeviceBuffer image = up(std::vector<float>(3 * n, 0.2f));
  ctx::DeviceBuffer ll = up(log_l);
  ctx::DeviceBuffer plane = c->alloc(n);
  // Two planes in one buffer, cleared because plane 0 is later expected to be exactly 0.
  ctx::DeviceBuffer alpha = c->alloc(2 * n);
  ctx::clear(batch, alpha);
  auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // Draws one shape into plane and returns a copy. The result stays in the buffer, which is where
  // combine takes its input from.
  auto shape = [&](std::vector<std::uint32_t> words, const ctx::DeviceBuffer* aux) {
    const std::array<const ctx::DeviceBuffer*, 5> bind{&image, &ll, aux, &plane, &alpha};
    const auto g = render::tiles16(w, h);
    batch.dispatch("shape", words, bind, g[0], g[1]);
    return batch.readback(plane, n);
  };
  // combine and finalize work pixel by pixel on plane and alpha, so the image inputs stay unbound.
  auto per_pixel = [&](std::string_view k, std::vector<std::uint32_t> words) {
    const std::array<const ctx::DeviceBuffer*, 5> bind{nullptr, nullptr, nullptr, &plane, &alpha};
    const auto g = render::groups256(n);
    batch.dispatch(k, words, bind, g[0], g[1]);
  };
  // The common start of a shape block: the size, the kind of shape in word 2 and the invert flag
  // in word 3. The shape's own values are added behind it.
  const std::vector<std::uint32_t> head{w, h, 2, 0, f(1), 0, 0, f(1), 0, 0};
  // Luminance range: y = (log_l + ev + 8) / 12 over lo .. hi with their feathers.
  auto words = head;
  for (float v : {0.3f, 0.6f, 0.1f, 0.1f, 0.0f}) words.push_back(f(v));
  const auto lum = shape(words, nullptr);
  // One row is enough, as the input does not change from row to row.
  for (std::uint32_t x = 0; x < w; ++x) {
    const float y = std::clamp((log_l[x] + 8.0f) / 12.0f, 0.0f, 1.0f);
    auto ss = [](float e0, float e1, float v) {
      const float t = std::clamp((v - e0) / (e1 - e0), 0.0f, 1.0f);
      return t * t * (3.0f - 2.0f * t);
    };
    // The range rises from 0.2 to 0.3 and falls from 0.6 to 0.7. At x = 10, y is 0.25, halfway up
    // the first feather, so the result is 0.5.
    EXPECT_NEAR(lum[x], ss(0.2f, 0.3f, y) * (1.0f - ss(0.6f, 0.7f, y)), 1e-6f) << x;
  }
  // Copy into plane 1, then add an inverted copy: every pixel becomes max(v, 1 - v).
  per_pixel("combine", {n, 0, 1, 0});
  words[3] = 1;
  const auto inv = shape(words, nullptr);
  per_pixel("combine", {n, 0, 1, 1});
  auto planes = batch.readback(alpha, 2 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(planes[i], 0.0f);
    EXPECT_EQ(planes[n + i], std::max(lum[i], inv[i]));
  }
  // Amount 1 leaves the plane alone, amount 0 clears it.
  per_pixel("finalize", {n, 0, 1, 0, f(1.0f)});
  EXPECT_EQ(batch.readback(alpha, 2 * n), planes);
  per_pixel("finalize", {n, 0, 1, 0, f(0.0f)});
  planes = batch.readback(alpha, 2 * n);
  EXPECT_EQ(*std::max_element(planes.begin(), planes.end()), 0.0f);

  // A brush stroke of two overlapping dabs: 1 - (1 - a flow)^2 capped at the density, as the
  // CPU's dab-by-dab sum min(S + (1 - S) a flow, density).
  sandrel_pipeline::masks::PreparedStroke s;
  // Both dabs sit on the centre of pixel (10, 10), so that pixel receives the full flow twice.
  s.dabs = {{10.5, 10.5}, {10.5, 10.5}};
  s.radius = 4.0;
  s.hard = 1.0;
  s.flow = 0.4f;
  s.density = 0.5f;
  const std::vector<sandrel_pipeline::masks::PreparedStroke> strokes{s};
  const auto packed = render::pack_stroke_points(strokes, true);
  ctx::DeviceBuffer aux = up(packed);
  auto bw = head;
  // Kind 4 is the brush, and the word added next is the number of strokes.
  bw[2] = 4;
  bw.push_back(1);
  const auto brush = shape(bw, &aux);
  float sv = 0.0f;
  // 0.4 after the first dab, then 0.4 + 0.6 * 0.4 = 0.64, which the density holds at 0.5.
  for (int k = 0; k < 2; ++k) sv = std::min(sv + (1.0f - sv) * 1.0f * 0.4f, 0.5f);
  EXPECT_NEAR(brush[10 * w + 10], sv, 1e-6f);
  // The corner is about 14 pixels away, well outside the radius of 4.
  EXPECT_EQ(brush[0], 0.0f);
}

TEST_F(Kernels, NoiseStepBandsAndCpuTwin) {
  open();
  ctx::Batch batch(*c);
  // Narrow and tall, so that a small memory budget splits it into several bands of rows.
  const std::uint32_t w = 64, h = 400, n = w * h;
  std::mt19937 rng(5);
  std::normal_distribution<float> nz(0.0f, 0.02f);
  std::vector<float> rgb(3 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float base = (i / w) < h / 2 ? 0.25f : 0.4f;
    rgb[3 * i] = std::max(base + nz(rng), 0.0f);
    // Green gets less noise than red and blue, so brightness and colour noise differ.
    rgb[3 * i + 1] = std::max(base + 0.3f * nz(rng), 0.0f);
    rgb[3 * i + 2] = std::max(base + nz(rng), 0.0f);
  }
  sandrel_develop::DevelopSettings s;
  s.process = 14;
  s.detail.nr_luminance = 30.0;
  s.detail.nr_color = 10.0;
  tovira_develop::JointNoise model;
  model.alpha = {1e-3f, 2e-4f, 2e-4f};
  model.beta = {1e-4f, 4e-4f, 4e-4f};
  model.ymax = {1.0f, 1.0f, 1.0f};
  sandrel_raster::Rgb32f cpu = rgb_of(rgb, w, h);
  sandrel_pipeline::nrc_joint::run_cpu(cpu, s, 1.0f, model);

  // Runs the whole noise step under a given band budget in MiB; null removes the setting. The
  // budget travels in an environment variable, so it holds until the next run changes it.
  auto run = [&](const char* band_mb) {
    if (band_mb != nullptr) {
      setenv("NRV2_GPU_BAND_MB", band_mb, 1);
    } else {
      unsetenv("NRV2_GPU_BAND_MB");
    }
    ctx::DeviceBuffer out = render::local_planes(batch, up(rgb), w, h, s, 1.0f, model);
    return batch.readback(out, 3 * n);
  };
  const auto whole = run(nullptr);
  EXPECT_LE(worst_of(whole, cpu.data), 2e-3f);
  // A budget of 1 MiB: 1 MiB less the 12 bytes a pixel of output, over 48 bytes a pixel of a
  // 64-pixel row, leaves 241 rows, more than twice the halo of 88: bands of 65 core rows.
  const auto banded = run("1");
  // Each band reads extra rows around its core, so the joins between bands must not show beyond
  // rounding.
  EXPECT_LE(worst_of(banded, whole), 1e-4f);
  std::size_t recons = 0;
  sandrel_gpu::testing::set_dispatch_observer(
      [&](std::string_view k, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) {
        recons += k == "nrcj_recon";
      });
  const auto again = run("1");
  // 400 rows in cores of 65 need seven bands, and a band ends in one nrcj_recon.
  EXPECT_EQ(recons, 7u);
  recons = 0;
  // The dispatch count of 0 shows that the device filter was not used, and the result still has to
  // match the CPU.
  const auto thin = run("0");  // no room for a band: the CPU twin
  sandrel_gpu::testing::set_dispatch_observer(nullptr);
  EXPECT_EQ(recons, 0u);
  // The same input and budget give the same bits again.
  EXPECT_EQ(again, banded);
  EXPECT_LE(worst_of(thin, cpu.data), 2e-3f);
  // Removed so that later code in the process runs without the limit.
  unsetenv("NRV2_GPU_BAND_MB");
}

TEST_F(Kernels, ViewPlanes) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 8, h = 5, n = w * h;
  sandrel_develop::DevelopSettings s;
  sandrel_develop::MaskComponent comp;
  comp.shape = sandrel_develop::shape::Linear{};
  sandrel_develop::Mask shown, hidden, empty;
  shown.components = {comp};
  hidden.components = {comp};
  hidden.visible = false;
  // A hidden mask and one without components stand before the real one. The shown mask therefore
  // takes plane 0, which is what read_planes returns.
  s.masks = {hidden, empty, shown};
  ASSERT_EQ(render::enabled_masks(s, 1.5).size(), 1u);
  std::vector<float> values(2 * n);
  // Each sample holds its own index, so a plane read from the wrong place is easy to tell.
  for (std::uint32_t i = 0; i < 2 * n; ++i) values[i] = float(i);
  ctx::DeviceBuffer planes = up(values);
  const auto got = render::read_planes(s, 1.5, batch, planes, n, w, h);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].width, w);
  EXPECT_EQ(got[0].data, std::vector<float>(values.begin(), values.begin() + n));

  render::HostCopies copies;
  ctx::DeviceBuffer ll = up(std::vector<float>(n, -1.0f));
  // The environment refers to the batch, the copies and the settings, so these have to outlive it.
  render::ViewEnv env{batch, w, h, copies, nullptr, &ll, nullptr, nullptr, s};
  // A device plane comes back as it is and is released.
  ctx::DeviceBuffer cut = batch.copy_range(planes, n, n);
  // The buffer is handed over by move and cannot be used here afterwards.
  const auto plane = render::overlay_masks(std::move(cut), env);
  EXPECT_EQ(plane.data, std::vector<float>(values.begin() + n, values.end()));
  // The detail view: a given plane passes whatever the mode; mode 8 without one gives none.
  EXPECT_EQ(render::detail_view_on_cpu(plane, env, {8})->data, plane.data);
  EXPECT_FALSE(render::detail_view_on_cpu(std::nullopt, env, {8}));
  // Mode 9 has no plane given, so the view is worked out on the CPU and log_l is read back for it.
  // The copy stays in copies, where a later view can find it.
  const auto detail = render::detail_view_on_cpu(std::nullopt, env, {9, nullptr, nullptr, 100.0, 100});
  ASSERT_TRUE(detail);
  ASSERT_TRUE(copies.log_l);
  EXPECT_EQ(copies.log_l->data, std::vector<float>(n, -1.0f));

  // A zero-width median copies; a minimum wider than the row gives each row its minimum.
  ctx::DeviceBuffer none = up({5.0f});
  // With a width of 0 there is nothing to filter, and the single sample comes back as it was.
  EXPECT_EQ(batch.readback(render::median_hv(batch, none, 0, 3, 4), 1), std::vector<float>{5.0f});
  ctx::DeviceBuffer row = up({3, 1, 4, 1, 5, 9, 2, 6});
  ctx::DeviceBuffer mn = render::min_max(batch, row, 8, 8, 1, 50, 0);
  EXPECT_EQ(batch.readback(mn, 8), std::vector<float>(8, 1.0f));
}

TEST_F(Kernels, PassesPastTheLoopBudgetRunOnTheirCpuTwins) {
  open();
  ctx::Batch batch(*c);
  // Counts every dispatch, so a pass that went to the CPU shows as 0.
  std::size_t dispatches = 0;
  sandrel_gpu::testing::set_dispatch_observer(
      [&](std::string_view, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) { ++dispatches; });
  // 66,000 source columns into one: 66,000 taps, just past the budget.
  const std::uint32_t sw = 66'000;
  Plane32f p{noise(2 * sw, 12), sw, 2};
  ctx::DeviceBuffer src = up(p.data);
  ctx::DeviceBuffer out = render::resize(batch, src, sw, 2, 1, 2, 1, sandrel_raster::ResampleFilter::Box);
  // Equality and not closeness, as the result comes from the same CPU code.
  EXPECT_EQ(batch.readback(out, 2), p.resize_h(1, sandrel_raster::ResampleFilter::Box)
                                        .resize_v(2, sandrel_raster::ResampleFilter::Box)
                                        .data);
  // Within the budget the kernels run.
  ctx::DeviceBuffer fits = render::resize(batch, src, sw, 2, 2, 2, 1, sandrel_raster::ResampleFilter::Box);
  EXPECT_EQ(dispatches, 2u);
  // A box pass whose window passes the budget: radius about 32,800 on a 40,000-pixel row.
  dispatches = 0;
  const std::uint32_t w = 40'000;
  Plane32f row{noise(w, 13), w, 1};
  ctx::DeviceBuffer rs = up(row.data);
  ctx::DeviceBuffer blurred = render::blur_passes(batch, rs, w, 1, 1, 32'800.0f);
  EXPECT_EQ(dispatches, 0u);
  EXPECT_EQ(batch.readback(blurred, w), sandrel_raster::blur::gaussian(row, 32'800.0f).data);
  sandrel_gpu::testing::set_dispatch_observer(nullptr);
  const auto radii = sandrel_raster::blur::box_radii(32'800.0f, w, 1);
  // Confirms that the case really lies past the limit: the window of 2r + 1 and the rows handled
  // with it exceed the budget. Without this check a changed limit could leave the test without a
  // subject.
  EXPECT_GT(2 * radii[2] + 1 + render::box_rows(static_cast<std::uint32_t>(radii[2])), render::kLoopBudget);
}

TEST_F(Kernels, PreparePlanesAgainstTheCpuLayers) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 57, h = 43, n = w * h;
  auto rgb = noise(3 * n, 31);
  // Values from 0.01 to 0.61. No sample is 0 or negative, so the logarithm stays clear of its
  // floor.
  for (auto& v : rgb) v = std::abs(v) * 0.2f + 0.01f;
  const sandrel_raster::Rgb32f img = rgb_of(rgb, w, h);
  ctx::DeviceBuffer image = up(rgb);
  const Plane32f cpu_l = sandrel_pipeline::local::log_lum_plane(img);
  ctx::DeviceBuffer ll = render::log_lum_plane(batch, image, w, h);
  const auto gl = batch.readback(ll, n);
  EXPECT_LE(worst_of(gl, cpu_l.data), 2e-6f);
  ctx::DeviceBuffer l = up(cpu_l.data);  // the same input for every layer below
  // One value on each side of 8, where the CPU call switches its last argument.
  for (const std::uint32_t process : {5u, 14u}) {
    ctx::DeviceBuffer base = render::base_plane(batch, l, w, h, 8.0f, 3, process);
    const auto want = tovira_develop::local::base_layer_guided(cpu_l, 8.0f, 3, process >= 8);
    EXPECT_LE(worst_of(batch.readback(base, n), want.data), 2e-3f) << process;
  }
  // The same base layer function as elsewhere, with a wider edge tolerance of 0.8.
  ctx::DeviceBuffer clar = render::clarity_plane(batch, l, w, h, 4.0f);
  EXPECT_LE(worst_of(batch.readback(clar, n), tovira_develop::local::base_layer(cpu_l, 4.0f, 0.8f).data), 2e-3f);
  ctx::DeviceBuffer tex = render::texture_plane(batch, l, w, h, 1.7f);
  EXPECT_LE(worst_of(batch.readback(tex, n), sandrel_raster::blur::gaussian(cpu_l, 1.7f).data), 2e-5f);
  // Compared with the explicit taps and not with the box approximation used for the texture plane,
  // hence the tighter tolerance.
  ctx::DeviceBuffer shp = render::sharpen_plane(batch, l, w, h, 0.9f);
  EXPECT_LE(worst_of(batch.readback(shp, n),
                     sandrel_raster::blur::gaussian_taps(cpu_l, sandrel_raster::blur::taps(0.9f)).data),
            1e-6f);
  auto dark = render::dark_plane(batch, image, w, h, 3.0f);
  Plane32f cpu_dark{std::vector<float>(n), w, h};
  for (std::uint32_t i = 0; i < n; ++i) cpu_dark.data[i] = std::min({rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
  const Plane32f blurred = sandrel_raster::blur::gaussian(cpu_dark, 3.0f);
  // The airlight is a quantile over every seventh pixel of the blurred plane, 351 of 2451. The
  // test takes the same sample, because another step would give another value.
  std::vector<float> every7;
  for (std::uint32_t i = 0; i < n; i += 7) every7.push_back(blurred.data[i]);
  EXPECT_NEAR(dark.airlight, tovira_develop::stats::quantile_995(every7), 1e-5f);
  EXPECT_LE(worst_of(batch.readback(dark.plane, n), blurred.data), 2e-5f);
  ctx::DeviceBuffer chroma = render::chroma_plane(batch, image, w, h, 2.5f);
  EXPECT_LE(worst_of(batch.readback(chroma, 3 * n), sandrel_pipeline::local::chroma_plane(img, 2.5f).data), 1e-4f);
}

TEST_F(Kernels, WhiteBalanceDefringeAndRedEyeSteps) {
  open();
  ctx::Batch batch(*c);
  const std::uint32_t w = 48, h = 36, n = w * h;
  std::vector<float> rgb(3 * n);
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> jitter(0.0f, 0.05f);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const bool bright = x >= w / 2;
      // Six columns, 21 to 26, lie on the edge between dark and bright. Extra red and blue there
      // make the purple seam that defringe has to find.
      const bool fringe = x + 3 >= w / 2 && x < w / 2 + 3;
      rgb[3 * i] = (bright ? 0.8f : 0.05f) + (fringe ? 0.25f : 0.0f) + jitter(rng);
      rgb[3 * i + 1] = (bright ? 0.8f : 0.05f) + jitter(rng);
      rgb[3 * i + 2] = (bright ? 0.8f : 0.05f) + (fringe ? 0.35f : 0.0f) + jitter(rng);
    }
  }
  ctx::DeviceBuffer image = up(rgb);
  // White balance: the matrix, then negatives at 0.
  const std::array<float, 9> m{1.2f, 0.0f, -2.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.9f};
  const auto wb = batch.readback(render::white_balance(batch, image, w, h, m), 3 * n);
  EXPECT_FLOAT_EQ(wb[1], rgb[1]);
  EXPECT_FLOAT_EQ(wb[2], 0.9f * rgb[2]);
  // The zero term is written out so that the sum has the same steps as the matrix product; the
  // comparison is exact.
  EXPECT_EQ(wb[0], std::max(1.2f * rgb[0] + 0.0f * rgb[1] + -2.0f * rgb[2], 0.0f));
  // Defringe against the CPU defringe.
  sandrel_develop::DevelopSettings s;
  s.optics.defringe_purple_amount = 15.0;
  s.optics.defringe_purple_hue_lo = 280.0;
  s.optics.defringe_purple_hue_hi = 340.0;
  s.optics.defringe_green_amount = 5.0;
  const double scale = 1000.0 / 4000.0;
  // The settings and the scale are the same as in the CPU call below, so both sides work with the
  // same widths.
  const auto params = sandrel_pipeline::optics::defringe_params(s, scale);
  ASSERT_TRUE(params);
  sandrel_raster::Rgb32f cpu = rgb_of(rgb, w, h);
  sandrel_pipeline::optics::defringe(cpu, s, scale);
  // If the CPU had found no fringe, the comparison below would prove nothing.
  ASSERT_NE(cpu.data, rgb);
  const auto got = batch.readback(render::defringe(batch, image, w, h, *params), 3 * n);
  EXPECT_LE(worst_of(got, cpu.data), 1e-4f);
  // No eyes: nothing dispatched, the image stays.
  EXPECT_FALSE(render::red_eye(batch, image, w, h, {}));
}

}  // namespace
