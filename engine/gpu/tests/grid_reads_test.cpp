// The grid develop against earlier forms of its kernels: the one that read the coefficients one
// at a time from a buffer in the model's own order (the same photos with the same inputs render
// alike, by day and by night, with the plain slice and with every stage of the body on), and the
// one that read the stage switches from the buffer at every pixel (the same bytes for every set
// of switches, each set's pipeline made once).
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/gpu/tests/fixture.h"
#include "engine/gpu/tests/grid_scalar_reads.h"
#include "engine/gpu/tests/grid_switch_reads.h"
#include "engine/gpu/times.h"
#include "shaders/shaders.h"

namespace engine::gpu::test {
namespace {

namespace pg = platform_gpu;

// An earlier kernels' program: the colour rules and bindings with `grid` as plain floats when
// `scalar`, then the earlier grid kernels.
std::string earlier_program(const char* grid_kernels, bool scalar) {
  std::string text = shaders::program_with_blur_widths(3.0f, 12.0f);
  text.resize(text.find("// ---- grid develop"));
  if (scalar) {
    const std::string wide = "var<storage, read> grid: array<vec4<f32>>;";
    const std::size_t at = text.find(wide);
    if (at == std::string::npos) return {};
    text.replace(at, wide.size(), "var<storage, read> grid: array<f32>;");
  }
  return text + grid_kernels;
}

// An earlier kernel over the whole photo in one dispatch, after k_ydown when delivery-size
// detail is on, as the develop runs them; `scalar`: the coefficients in the model's own order.
std::expected<std::vector<std::uint8_t>, std::string> earlier_develop(GpuEngine& engine,
                                                                      const GridInputs& in,
                                                                      const char* grid_kernels,
                                                                      bool scalar) {
  using TU = pg::TextureUsage;
  const pg::Device& dev = engine.device;
  const bool detail = delivery_detail_on(in);
  const bool night = in.look[10] > 0.0f || in.look[11] > 0.0f;
  std::vector<float> values = grid_buffer(in, detail);
  if (scalar) std::copy(in.coefficients.begin(), in.coefficients.end(), values.begin());

  static constexpr std::uint8_t kNeutral[4] = {128, 128, 128, 255};
  std::span<const std::uint8_t> delta(kNeutral, 4);
  std::uint32_t dw = 1, dh = 1;
  if (in.delta) {
    delta = in.delta->pixels;
    dw = in.delta->width;
    dh = in.delta->height;
  }
  const std::uint32_t lw = detail ? in.delivery.width : 1, lh = detail ? in.delivery.height : 1;
  constexpr auto k8 = pg::TextureFormat::Rgba8Unorm;
  auto photo = texture_2d(dev, "scalar", in.width, in.height, k8, TU::CopyDst | TU::TextureBinding);
  auto out = texture_2d(dev, "scalar", in.width, in.height, k8, TU::CopySrc | TU::StorageBinding);
  auto delta_t = texture_2d(dev, "scalar", dw, dh, k8, TU::CopyDst | TU::TextureBinding);
  auto luma = texture_2d(dev, "scalar", lw, lh, pg::TextureFormat::Rgba16Float,
                             TU::TextureBinding | TU::StorageBinding);
  engine.queue.write_texture({photo, 0, {}}, std::as_bytes(in.photo), {0, in.width * 4, in.height},
                             {in.width, in.height, 1});
  engine.queue.write_texture({delta_t, 0, {}}, std::as_bytes(delta), {0, dw * 4, dh}, {dw, dh, 1});
  auto grid = dev.create_buffer_init({"scalar-grid", std::as_bytes(std::span<const float>(values)),
                                      pg::BufferUsage::Storage | pg::BufferUsage::CopyDst});
  const std::uint32_t pitch = (in.width * 4 + 255) / 256 * 256;
  auto read = dev.create_buffer({"scalar-read", std::uint64_t{pitch} * in.height,
                                 pg::BufferUsage::MapRead | pg::BufferUsage::CopyDst, false});

  const pg::ShaderModule module =
      dev.create_shader_module({"earlier", earlier_program(grid_kernels, scalar)});
  const pg::ComputePipeline slice = make_pipeline(dev, module, night ? "k_grid_night" : "k_grid");
  const pg::BindGroup group = dev.create_bind_group(
      {"scalar",
       slice.get_bind_group_layout(0),
       {{1, photo.create_view()},
        {3, out.create_view()},
        {4, engine.sampler},
        {5, delta_t.create_view()},
        {6, luma.create_view()},
        {7, pg::BufferBinding{grid, 0, pg::kWholeSize}}}});
  pg::CommandEncoder enc = dev.create_command_encoder("scalar");
  if (detail) {
    const pg::BindGroup ydown = dev.create_bind_group(
        {"scalar-ydown",
         engine.pipelines[kYdown].get_bind_group_layout(0),
         {{1, photo.create_view()}, {2, luma.create_view()}, {4, engine.sampler}}});
    pg::ComputePassEncoder pass = enc.begin_compute_pass("k_ydown");
    pass.set_pipeline(engine.pipelines[kYdown]);
    pass.set_bind_group(0, ydown);
    pass.dispatch_workgroups((lw + 15) / 16, (lh + 15) / 16);
    pass.end();
  }
  {
    pg::ComputePassEncoder pass = enc.begin_compute_pass("slice");
    pass.set_pipeline(slice);
    pass.set_bind_group(0, group);
    pass.dispatch_workgroups((in.width + 15) / 16, (in.height + 15) / 16);
    pass.end();
  }
  enc.copy_texture_to_buffer({out, 0, {}}, {read, {0, pitch, in.height}},
                             {in.width, in.height, 1});
  engine.queue.submit({enc.finish()});
  if (auto waited = wait_idle(engine); !waited) return std::unexpected(waited.error());
  return readback(engine, read, in.width, in.height, pitch);
}

// A grid that differs from node to node and bin to bin, so that every interpolation weight counts.
std::vector<float> scalar_varied_grid() {
  std::vector<float> g(kGridCoefficients);
  const float base[12] = {0.9f, 0.05f, 0.0f, 0.02f, 0.0f, 1.05f, 0.0f, -0.01f, 0.03f, 0.0f, 0.95f, 0.0f};
  for (std::size_t i = 0; i < g.size(); ++i) {
    g[i] = base[i / 2048] + 0.08f * std::sin(0.37f * static_cast<float>(i));
  }
  return g;
}

// A calibration of 21 uneven knots and 16 hue sectors of differing shifts and gains.
std::vector<float> varied_calibration() {
  std::vector<float> calibration;
  for (int i = 0; i <= 20; ++i) calibration.push_back(5.0f * i + static_cast<float>(i % 3 - 1));
  for (int j = 0; j < 16; ++j) {
    calibration.push_back(static_cast<float>(j % 5) - 2.0f);
    calibration.push_back(1.0f + 0.02f * static_cast<float>(j % 4));
  }
  return calibration;
}

TEST_F(GpuEngineTest, KernelsRenderAsTheirFormThatReadOneCoefficientAtATime) {
  const std::vector<float> grid = scalar_varied_grid();
  const std::vector<float> calibration = varied_calibration();
  struct Case {
    const char* name;
    std::uint32_t w, h;
    bool full;   // guide radius, delta, detail, calibration and a look
    bool night;
    bool delivery;
  };
  const Case cases[] = {
      {"plain slice", 97, 61, false, false, false},
      {"every stage by day", 150, 90, true, false, false},
      {"every stage at night, delivery-size detail", 200, 130, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto photo = random_photo(c.w, c.h, c.w + c.h);
    std::vector<std::uint8_t> delta = random_photo(c.w / 4, c.h / 4, 3);
    for (std::size_t i = 0; i < delta.size(); ++i) {
      if (i % 4 != 3) delta[i] = static_cast<std::uint8_t>(118 + delta[i] % 21);
    }
    GridInputs in = inputs(photo, c.w, c.h, grid);
    if (c.full) {
      in.guide_radius = 2;
      in.delta = DeltaImage{delta, c.w / 4, c.h / 4, 0.6f};
      in.fine = 0.4f;
      in.local = 0.3f;
      in.calibration = calibration;
      in.look = {0.8f, 2, 1.05f, 1.1f, 1, 0.5f, -0.5f, 0.3f, 0.2f, 0.5f, 0, 0};
    }
    if (c.night) {
      in.look[10] = 0.6f;
      in.look[11] = 0.5f;
    }
    if (c.delivery) in.delivery = {true, c.w / 2, c.h / 2};
    ASSERT_EQ(delivery_detail_on(in), c.delivery);
    auto now = develop(in);
    ASSERT_TRUE(now) << now.error();
    auto before = earlier_develop(engine, in, kScalarGridWgsl, true);
    ASSERT_TRUE(before) << before.error();
    EXPECT_LE(max_diff(*now, *before), 1);
    EXPECT_GT(max_diff(*now, photo), 8);  // the grid did change the photo
  }
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

TEST_F(GpuEngineTest, StageSwitchesAsOverridesGiveTheBytesOfTheKernelsThatReadThem) {
  const std::vector<float> grid = scalar_varied_grid();
  const std::vector<float> calibration = varied_calibration();
  constexpr std::array<float, 12> kLook = {0.8f, 2, 1.05f, 1.1f, 1, 0.5f, -0.5f, 0.3f, 0.2f, 0.5f,
                                           0, 0};
  // guide: the guide radius; delta: no delta image (-1) or one with that gain.
  struct Case {
    const char* name;
    bool calibration, fine, local, delivery, look;
    float night, night_colour;
    std::uint32_t guide;
    float delta;
  };
  const Case cases[] = {
      {"plain slice", false, false, false, false, false, 0, 0, 0, -1},
      {"guide alone", false, false, false, false, false, 0, 0, 1, -1},
      {"a delta image with a gain", false, false, false, false, false, 0, 0, 0, 0.6f},
      {"a delta image without a gain", false, false, false, false, false, 0, 0, 0, 0},
      {"calibration", true, false, false, false, false, 0, 0, 1, 0.6f},
      {"local contrast alone", false, false, true, false, false, 0, 0, 1, 0.6f},
      {"detail on a delta image without a gain", true, true, true, false, false, 0, 0, 0, 0},
      {"detail at delivery size", false, true, true, true, false, 0, 0, 1, 0.6f},
      {"a look", false, false, false, false, true, 0, 0, 1, 0.6f},
      {"calibration and a look", true, false, false, false, true, 0, 0, 1, 0.6f},
      {"everything by day", true, true, true, true, true, 0, 0, 1, 0.6f},
      {"night without its colour pass", false, false, false, false, false, 0.6f, 0, 1, 0.6f},
      {"night colour pass alone", false, false, false, false, false, 0, 0.5f, 1, 0.6f},
      {"everything at night", true, true, true, true, true, 0.6f, 0.5f, 1, 0.6f},
      {"calibration again", true, false, false, false, false, 0, 0, 1, 0.6f},
  };
  const std::uint64_t made_before = times().pipelines_made.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::uint32_t w = 120, h = 75;
    const auto photo = random_photo(w, h, w + h);
    std::vector<std::uint8_t> delta = random_photo(w / 4, h / 4, 3);
    for (std::size_t i = 0; i < delta.size(); ++i) {
      if (i % 4 != 3) delta[i] = static_cast<std::uint8_t>(118 + delta[i] % 21);
    }
    GridInputs in = inputs(photo, w, h, grid);
    in.guide_radius = c.guide;
    if (c.delta >= 0) in.delta = DeltaImage{delta, w / 4, h / 4, c.delta};
    if (c.calibration) in.calibration = calibration;
    if (c.fine) in.fine = 0.4f;
    if (c.local) in.local = 0.3f;
    if (c.look) in.look = kLook;
    in.look[10] = c.night;
    in.look[11] = c.night_colour;
    if (c.delivery) in.delivery = {true, w / 2, h / 2};
    ASSERT_EQ(delivery_detail_on(in), c.delivery);
    auto now = develop(in);
    ASSERT_TRUE(now) << now.error();
    auto before = earlier_develop(engine, in, kSwitchReadsGridWgsl, false);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(max_diff(*now, *before), 0);
  }
  // Every set but the plain ones made one pipeline, once: the plain slice and a delta image
  // without a gain share the engine's own k_grid.
  EXPECT_EQ(times().pipelines_made.load() - made_before, 12u);
  const auto lines = log.snapshot();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "GPU: programa da faixa para dia, guia, delta, calibração"),
            1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GPU: programa da faixa para dia, guia"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "GPU: programa da faixa para dia, calibração, detalhe"), 1);
  EXPECT_EQ(log.count_prefix("GPU: programa da faixa para "), 12u);
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

// The slice runs over all strips at once band by band, on column values taken once before the
// first band: a photo of several strips (the last one partial) in bands that start within grid
// cells renders as the earlier kernel run over the whole photo at once, with the plain slice and
// with every stage by day and at night.
TEST_F(GpuEngineTest, StripsAndBandsGiveTheBytesOfOneWholeDispatch) {
  const std::vector<float> grid = scalar_varied_grid();
  const std::vector<float> calibration = varied_calibration();
  constexpr std::uint32_t w = 2 * kGridStrip + 77, h = 301;
  const auto photo = random_photo(w, h, 11);
  std::vector<std::uint8_t> delta = random_photo(w / 4, h / 4, 3);
  for (std::size_t i = 0; i < delta.size(); ++i) {
    if (i % 4 != 3) delta[i] = static_cast<std::uint8_t>(118 + delta[i] % 21);
  }
  for (const bool full : {false, true}) {
    for (const bool night : {false, true}) {
      SCOPED_TRACE(::testing::Message()
                   << (full ? "every stage" : "plain slice") << (night ? " at night" : " by day"));
      GridInputs in = inputs(photo, w, h, grid);
      if (full) {
        in.guide_radius = 1;
        in.delta = DeltaImage{delta, w / 4, h / 4, 0.6f};
        in.fine = 0.4f;
        in.local = 0.3f;
        in.calibration = calibration;
        in.look = {0.8f, 2, 1.05f, 1.1f, 1, 0.5f, -0.5f, 0.3f, 0.2f, 0.5f, 0, 0};
        in.delivery = {true, w / 2, h / 2};
      }
      if (night) in.look[10] = 0.6f;
      // Bands of 37 rows to begin with (a grid cell is 20 rows), then as the rule lets them grow.
      engine.band_day = engine.band_night = 37;
      auto now = develop(in);
      ASSERT_TRUE(now) << now.error();
      auto before = earlier_develop(engine, in, kSwitchReadsGridWgsl, false);
      ASSERT_TRUE(before) << before.error();
      EXPECT_EQ(max_diff(*now, *before), 0);
      EXPECT_GT(max_diff(*now, photo), 8);
    }
  }
  // A narrower photo after them takes its column values in the wider one's buffer, over what
  // those left there, and renders alike too.
  const pg::Buffer columns = engine.pass->columns;
  ASSERT_TRUE(columns);
  constexpr std::uint32_t nw = kGridStrip + 33, nh = 97;
  const auto narrow = random_photo(nw, nh, 5);
  GridInputs in = inputs(narrow, nw, nh, grid);
  in.calibration = calibration;
  auto now = develop(in);
  ASSERT_TRUE(now) << now.error();
  auto before = earlier_develop(engine, in, kSwitchReadsGridWgsl, false);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(max_diff(*now, *before), 0);
  EXPECT_EQ(engine.pass->columns.size(), columns.size());
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

}  // namespace
}  // namespace engine::gpu::test
