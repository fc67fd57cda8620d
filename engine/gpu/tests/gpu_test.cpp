// The GPU engine's rules that need no GPU: the mode table and trial order, the time-limit
// switches, the size check, the adapter list, the Intel swap and the band rule of the grid
// develop followed with made-up band durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"

namespace engine::gpu {
namespace {

namespace pg = platform_gpu;

std::vector<std::string> ids(const std::vector<GpuMode>& modes) {
  std::vector<std::string> out;
  for (const GpuMode& m : modes) out.push_back(m.id);
  return out;
}

TEST(GpuModes, TableRowsInOrder) {
  const auto t = gpu_adapter_options();
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(ids(t), (std::vector<std::string>{"padrao", "dx12", "vulkan", "integrada",
                                              "integrada-dx12", "software"}));
  EXPECT_EQ(t[0].label, "padrão (a melhor placa)");
  EXPECT_EQ(t[1].label, "DirectX 12");
  EXPECT_EQ(t[2].label, "Vulkan");
  EXPECT_EQ(t[3].label, "placa de vídeo integrada");
  EXPECT_EQ(t[4].label, "placa integrada (DirectX 12)");
  EXPECT_EQ(t[5].label, "software (sem placa de vídeo)");
  EXPECT_EQ(t[0].backends, pg::Backends::all());
  EXPECT_EQ(t[1].backends, pg::Backends::of(pg::Backend::Dx12));
  EXPECT_EQ(t[2].backends, pg::Backends::of(pg::Backend::Vulkan));
  EXPECT_EQ(t[3].power, pg::PowerPreference::LowPower);
  EXPECT_EQ(t[4].backends, pg::Backends::of(pg::Backend::Dx12));
  EXPECT_EQ(t[5].power, pg::PowerPreference::None);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(t[i].force_fallback) << i;
  EXPECT_TRUE(t[5].force_fallback);
}

// These run with DRAVIK_GPU unset (the targets with it set are gpu_env_test.cpp).
TEST(GpuModes, PreferenceMovesItsRowToTheFront) {
  ASSERT_FALSE(std::getenv("DRAVIK_GPU"));
  const std::vector<std::string> table = ids(gpu_adapter_options());
  EXPECT_EQ(ids(chosen_mode(std::nullopt)), table);
  EXPECT_EQ(ids(chosen_mode("dx12")),
            (std::vector<std::string>{"dx12", "padrao", "vulkan", "integrada", "integrada-dx12",
                                      "software"}));
  EXPECT_EQ(ids(chosen_mode("  Vulkan ")),
            (std::vector<std::string>{"vulkan", "padrao", "dx12", "integrada", "integrada-dx12",
                                      "software"}));
  EXPECT_EQ(ids(chosen_mode("SOFTWARE\t")).front(), "software");
  EXPECT_EQ(ids(chosen_mode("cuda")), table);
  EXPECT_EQ(ids(chosen_mode("")), table);
}

TEST(GpuModes, ModesToProbeLeaveOutBadOnesButNeverSoftware) {
  const std::vector<std::string> all = ids(gpu_adapter_options());
  EXPECT_EQ(modes_to_probe(std::nullopt, all), std::vector<std::string>{"software"});
  EXPECT_EQ(modes_to_probe("integrada", {"padrao", "Vulkan"}),
            (std::vector<std::string>{"integrada", "vulkan", "software"}));
  EXPECT_EQ(modes_to_probe(std::nullopt, {}), ids(offered_modes(std::nullopt)));
}

// Only Vulkan opens in this build: the two Direct3D 12 modes are neither probed nor started,
// whatever is preferred, and a preference for one of them leaves the next of its order in front.
TEST(GpuModes, ModesWithoutABackEndOfThisBuildAreNeverOffered) {
  ASSERT_FALSE(std::getenv("DRAVIK_GPU"));
  ASSERT_EQ(pg::kSupportedBackends, pg::Backends::of(pg::Backend::Vulkan));
  const std::vector<GpuMode> rows = gpu_adapter_options();
  const std::vector<std::string> table{"padrao", "vulkan", "integrada", "software"};
  const struct {
    std::optional<std::string> pref;
    std::vector<std::string> offered;
  } cases[] = {
      {std::nullopt, table},
      {"dx12", table},
      {"integrada-dx12", table},
      {" DX12 ", table},
      {"vulkan", {"vulkan", "padrao", "integrada", "software"}},
      {"software", {"software", "padrao", "vulkan", "integrada"}},
  };
  for (const auto& c : cases) {
    const std::string name = c.pref.value_or("(none)");
    const std::vector<GpuMode> offered = offered_modes(c.pref);
    EXPECT_EQ(ids(offered), c.offered) << name;
    EXPECT_EQ(modes_to_probe(c.pref, {}), c.offered) << name;
    for (const GpuMode& m : offered) {
      EXPECT_FALSE((m.backends & pg::kSupportedBackends).empty()) << name << " " << m.id;
      const auto row = std::find_if(rows.begin(), rows.end(),
                                    [&](const GpuMode& r) { return r.id == m.id; });
      ASSERT_NE(row, rows.end()) << m.id;
      EXPECT_EQ(m.label, row->label);
    }
  }
}

TEST(GpuStart, EnvSecsAcceptsOnlyAPlusAndDigits) {
  const char* kVar = "DRAVIK_TEST_ENV_SECS";
  unsetenv(kVar);
  EXPECT_EQ(env_secs(kVar, 30), 30u);
  const struct {
    const char* value;
    std::uint64_t expected;
  } cases[] = {
      {"+7", 7},
      {"7", 7},
      {"0", 0},
      {"+45", 45},
      {" 7", 30},
      {"7 ", 30},
      {"7s", 30},
      {"-7", 30},
      {"", 30},
      {"+", 30},
      {"++7", 30},
      {"0x10", 30},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 30},
  };
  for (const auto& c : cases) {
    setenv(kVar, c.value, 1);
    EXPECT_EQ(env_secs(kVar, 30), c.expected) << '"' << c.value << '"';
  }
  unsetenv(kVar);
}

GpuEngine sized_engine(std::uint32_t max_texture, std::uint64_t max_buffer) {
  GpuEngine e;
  e.max_texture_2d = max_texture;
  e.max_buffer_size = max_buffer;
  return e;
}

TEST(GpuChecks, SizeCheckGivesTheRowPitchOrTheRefusal) {
  const GpuEngine e = sized_engine(8192, 256ull << 20);
  const struct {
    std::uint32_t width;
    std::uint32_t pitch;
  } pitches[] = {{1, 256}, {64, 256}, {65, 512}, {100, 512}, {8192, 32768}};
  for (const auto& p : pitches) {
    auto r = check_size(e, p.width, 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, p.pitch) << p.width;
  }
  EXPECT_EQ(check_size(e, 0, 100).error(), "Imagem vazia (dimensão zero).");
  EXPECT_EQ(check_size(e, 100, 0).error(), "Imagem vazia (dimensão zero).");
  EXPECT_EQ(check_size(e, 8193, 10).error(),
            "Imagem muito grande (8193x10) para esta placa de vídeo (limite: 8192 px).");
  // 8,192 rows of 32,768 bytes are 256 MiB exactly, which fits; one row more does not.
  EXPECT_TRUE(check_size(e, 8192, 8192));
  const GpuEngine small = sized_engine(16384, 256ull << 20);
  EXPECT_EQ(check_size(small, 8192, 8193).error(),
            "Imagem excede o limite de buffer da placa de vídeo (256.0 MB > 256.0 MB).");
  EXPECT_EQ(check_size(small, 10000, 16384).error(),
            "Imagem excede o limite de buffer da placa de vídeo (628.0 MB > 256.0 MB).");
}

TEST(GpuChecks, ALostDeviceFailsEveryCheckFirst) {
  GpuEngine e = sized_engine(8192, 256ull << 20);
  EXPECT_FALSE(check_lost(e));
  on_device_lost(*e.loss, pg::DeviceLostReason::Unknown, "driver reset");
  const std::string lost =
      "Placa de vídeo indisponível: a placa de vídeo foi perdida (Unknown: driver reset)";
  EXPECT_EQ(check_lost(e), lost);
  EXPECT_EQ(check_size(e, 0, 100).error(), lost);
  EXPECT_EQ(check_size(e, 10, 10).error(), lost);
  // The latest loss replaces the earlier text.
  on_device_lost(*e.loss, pg::DeviceLostReason::Destroyed, "gone");
  EXPECT_EQ(check_lost(e),
            "Placa de vídeo indisponível: a placa de vídeo foi perdida (Destroyed: gone)");
}

TEST(GpuAdapters, SameAdapterIsMergedAndChosenNeverReturnsToFalse) {
  pg::AdapterInfo a;
  a.name = "Card";
  a.device_type = pg::DeviceType::DiscreteGpu;
  a.backend = pg::Backend::Vulkan;
  a.driver = " nv";
  a.driver_info = "535 ";
  const GpuAdapterInfo r = adapter_info_of(a, false);
  EXPECT_EQ(r, (GpuAdapterInfo{"Card", "discrete", "vulkan", "nv 535", false}));
  pg::AdapterInfo blank = a;
  blank.driver.clear();
  blank.driver_info.clear();
  blank.device_type = pg::DeviceType::Cpu;
  blank.backend = pg::Backend::Gl;
  EXPECT_EQ(adapter_info_of(blank, true), (GpuAdapterInfo{"Card", "software", "gl", "", true}));
  pg::AdapterInfo other = a;
  other.device_type = pg::DeviceType::Other;
  other.backend = pg::Backend::Dx12;
  EXPECT_EQ(adapter_info_of(other, false).kind, "unknown");
  EXPECT_EQ(adapter_info_of(other, false).api, "dx12");

  // The list is the process's: adapters that earlier tests started are in it before these.
  const std::size_t before = adapters_seen().size();
  record_adapter(r);
  GpuAdapterInfo same_other_kind = r;
  same_other_kind.kind = "integrated";
  same_other_kind.chosen = true;
  record_adapter(same_other_kind);  // same name, api and driver: merged, chosen set
  record_adapter(r);                // chosen stays true
  record_adapter(adapter_info_of(blank, false));
  const auto seen = adapters_seen();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before], (GpuAdapterInfo{"Card", "discrete", "vulkan", "nv 535", true}));
  EXPECT_EQ(seen[before + 1].api, "gl");
}

TEST(GpuAdapters, IntelVulkanIntegratedGivesWayToIntelDx12) {
  auto info = [](std::uint32_t vendor, pg::DeviceType type, pg::Backend backend) {
    pg::AdapterInfo a;
    a.vendor_id = vendor;
    a.device_type = type;
    a.backend = backend;
    return a;
  };
  using T = pg::DeviceType;
  using B = pg::Backend;
  const std::vector<pg::AdapterInfo> list = {
      info(0x10DE, T::DiscreteGpu, B::Dx12), info(0x8086, T::Cpu, B::Dx12),
      info(0x8086, T::IntegratedGpu, B::Vulkan), info(0x8086, T::IntegratedGpu, B::Dx12),
      info(0x8086, T::Other, B::Dx12)};
  const pg::AdapterInfo intel_vk = list[2];
  EXPECT_EQ(intel_swap(intel_vk, false, list), 3u);
  EXPECT_FALSE(intel_swap(intel_vk, true, list));  // the software mode never swaps
  // Only Vulkan enumerated (mode "vulkan"): nothing to swap to.
  EXPECT_FALSE(intel_swap(intel_vk, false, std::vector<pg::AdapterInfo>{list[2]}));
  EXPECT_FALSE(intel_swap(list[0], false, list));
  EXPECT_FALSE(intel_swap(info(0x8086, T::DiscreteGpu, B::Vulkan), false, list));
  EXPECT_FALSE(intel_swap(list[3], false, list));  // already Direct3D 12
}

// ---------------------------------------------------------------------------------------------
// The band rule

struct Band {
  std::uint32_t first;
  std::uint32_t rows;
  bool first_band;
  bool last_band;
  bool operator==(const Band&) const = default;
};

// Runs the rule over `height` rows; band i takes durations[i] ms (the last value repeats).
std::pair<std::vector<Band>, std::uint32_t> follow(std::uint32_t height, const BandStart& start,
                                                   std::vector<std::uint64_t> durations) {
  std::vector<Band> bands;
  auto r = run_bands(height, start,
                     [&](std::uint32_t first, std::uint32_t rows, bool f,
                         bool l) -> std::expected<std::uint64_t, std::string> {
                       const std::size_t i = std::min(bands.size(), durations.size() - 1);
                       bands.push_back({first, rows, f, l});
                       return durations[i];
                     });
  EXPECT_TRUE(r);
  return {bands, r.value_or(0)};
}

std::vector<std::uint32_t> rows_of(const std::vector<Band>& bands) {
  std::vector<std::uint32_t> out;
  for (const Band& b : bands) out.push_back(b.rows);
  return out;
}

TEST(GpuBands, StartingHeightByDeviceAndSafeLevel) {
  const struct {
    std::uint32_t height;
    std::uint32_t remembered;
    int level;
    bool software, weak, night;
    std::uint32_t band, largest;
    std::optional<std::uint32_t> announced;
  } cases[] = {
      {4000, 0, 0, false, false, false, 1024, 4000, 1024},          // discrete, day
      {4000, 0, 0, false, false, true, 512, 4000, 512},             // discrete, night
      {4000, 0, 0, false, true, false, 256, 4000, 256},             // integrated
      {4000, 0, 0, true, true, true, 128, 4000, 128},               // software
      {4000, 0, 1, false, false, false, 128, 256, 128},             // safe level 1
      {4000, 0, 2, false, false, true, 128, 256, 128},              // safe level 2
      {4000, 700, 1, false, false, false, 256, 256, std::nullopt},  // capped at safe levels
      {4000, 64, 0, false, false, false, 64, 4000, std::nullopt},   // remembered: no line
      {600, 0, 0, false, false, false, 600, 600, 600},  // the line names min(start, height)
      {20, 0, 0, true, true, false, 32, 32, 20},        // a short photo: one band of 32
      {20, 0, 1, false, false, false, 32, 32, 20},
      {100, 0, 2, false, false, false, 100, 100, 100},  // safe cap from 32..256
  };
  for (const auto& c : cases) {
    const BandStart s = start_band(c.height, c.remembered, c.level, c.software, c.weak, c.night);
    EXPECT_EQ(s.band, c.band) << c.height << " " << c.remembered << " " << c.level;
    EXPECT_EQ(s.largest, c.largest) << c.height << " " << c.level;
    EXPECT_EQ(s.announced, c.announced) << c.height << " " << c.level;
  }
}

TEST(GpuBands, AdaptHalvesDoublesAndKeepsBounds) {
  EXPECT_EQ(adapt_band(256, 4000, 351), 128u);
  EXPECT_EQ(adapt_band(256, 4000, 350), 256u);
  EXPECT_EQ(adapt_band(256, 4000, 117), 256u);
  EXPECT_EQ(adapt_band(256, 4000, 116), 512u);
  EXPECT_EQ(adapt_band(48, 4000, 1000), 32u);  // not below 32
  EXPECT_EQ(adapt_band(32, 4000, 1000), 32u);
  EXPECT_EQ(adapt_band(2048, 3000, 10), 3000u);  // not above the largest band
  EXPECT_EQ(adapt_band(256, 256, 10), 256u);
}

TEST(GpuBands, BandsFollowTheDurations) {
  // Fast bands double up to the photo height; the short last band changes nothing.
  {
    const auto [bands, final_band] = follow(1000, start_band(1000, 0, 0, true, true, false), {50});
    EXPECT_EQ(rows_of(bands), (std::vector<std::uint32_t>{128, 256, 512, 104}));
    EXPECT_EQ(final_band, 1000u);  // 512 doubled, capped at the largest band
    EXPECT_EQ(bands.front(), (Band{0, 128, true, false}));
    EXPECT_EQ(bands.back(), (Band{896, 104, false, true}));
  }
  // Slow bands halve to the floor of 32.
  {
    const auto [bands, final_band] = follow(300, start_band(300, 0, 0, true, true, false), {400});
    EXPECT_EQ(rows_of(bands), (std::vector<std::uint32_t>{128, 64, 32, 32, 32, 12}));
    EXPECT_EQ(final_band, 32u);
  }
  // Within the 117..350 ms window the height holds.
  {
    const auto [bands, final_band] = follow(500, start_band(500, 0, 0, true, true, false), {200});
    EXPECT_EQ(rows_of(bands), (std::vector<std::uint32_t>{128, 128, 128, 116}));
    EXPECT_EQ(final_band, 128u);
  }
  // A short last band, however slow, is not counted.
  {
    const auto [bands, final_band] =
        follow(200, start_band(200, 0, 0, true, true, false), {200, 5000});
    EXPECT_EQ(rows_of(bands), (std::vector<std::uint32_t>{128, 72}));
    EXPECT_EQ(final_band, 128u);
  }
  // Safe level 1: never above 256 rows.
  {
    const auto [bands, final_band] = follow(2000, start_band(2000, 0, 1, false, false, false), {1});
    EXPECT_EQ(rows_of(bands),
              (std::vector<std::uint32_t>{128, 256, 256, 256, 256, 256, 256, 256, 80}));
    EXPECT_EQ(final_band, 256u);
  }
  // A photo 20 rows high: one band (of 32).
  {
    const auto [bands, final_band] = follow(20, start_band(20, 0, 0, true, true, false), {1});
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0], (Band{0, 20, true, true}));
    EXPECT_EQ(final_band, 32u);
  }
  // The learned height carries over to the next photo of its kind.
  {
    const auto s = start_band(3000, 512, 0, false, false, false);
    const auto [bands, final_band] = follow(3000, s, {200});
    EXPECT_EQ(bands.front().rows, 512u);
    EXPECT_FALSE(s.announced);
    EXPECT_EQ(final_band, 512u);
  }
}

TEST(GpuBands, AFailedBandEndsTheRun) {
  int calls = 0;
  auto r = run_bands(
      1000, start_band(1000, 0, 0, true, true, false),
      [&](std::uint32_t, std::uint32_t, bool, bool) -> std::expected<std::uint64_t, std::string> {
        if (++calls == 2) return std::unexpected(std::string("falhou"));
        return 10;
      });
  EXPECT_EQ(r.error(), "falhou");
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------------------------
// The grid buffer

TEST(GpuGridBuffer, TailFollowsTheCoefficients) {
  std::vector<float> coefficients(kGridCoefficients, 0.5f);
  coefficients[24575] = 7.0f;  // k 11, bin 7, cell (15, 15)
  std::vector<float> calibration(kCalibrationValues);
  for (std::size_t i = 0; i < calibration.size(); ++i) calibration[i] = static_cast<float>(i + 1);
  GridInputs in;
  in.width = 100;
  in.height = 50;
  in.coefficients = coefficients;
  in.guide_radius = 2;
  std::vector<std::uint8_t> delta(4, 0);
  in.delta = DeltaImage{delta, 1, 1, 0.75f};
  in.fine = 0.25f;
  in.local = -0.5f;
  in.calibration = calibration;
  for (std::size_t i = 0; i < 12; ++i) in.look[i] = 100.0f + static_cast<float>(i);
  const std::vector<float> g = grid_buffer(in, true);
  ASSERT_EQ(g.size(), kGridCoefficients + kGridTail);
  EXPECT_EQ(g[24575], 7.0f);
  EXPECT_EQ(g[24576], 2.0f);
  EXPECT_EQ(g[24577], 0.75f);
  EXPECT_EQ(g[24578], 0.25f);
  EXPECT_EQ(g[24579], -0.5f);
  EXPECT_EQ(g[24580], 1.0f);
  EXPECT_EQ(g[24581], 1.0f);
  EXPECT_EQ(g[24633], 53.0f);
  EXPECT_EQ(g[24634], 100.0f);
  EXPECT_EQ(g[24645], 111.0f);
  EXPECT_EQ(g[24646], 0.0f);
  EXPECT_EQ(g[24647], 1.0f);
  // The paired tables: knots i and i + 1 from vector 6162, then sector j's rotation and gain
  // with the next sector's (the last with the first) from vector 6182.
  const auto vec = [&](std::size_t v) {
    return std::array<float, 4>{g[4 * v], g[4 * v + 1], g[4 * v + 2], g[4 * v + 3]};
  };
  EXPECT_EQ(vec(6162), (std::array<float, 4>{1, 2, 0, 0}));
  EXPECT_EQ(vec(6181), (std::array<float, 4>{20, 21, 0, 0}));
  EXPECT_EQ(vec(6182), (std::array<float, 4>{22, 23, 24, 25}));
  EXPECT_EQ(vec(6196), (std::array<float, 4>{50, 51, 52, 53}));
  EXPECT_EQ(vec(6197), (std::array<float, 4>{52, 53, 22, 23}));

  // Any other calibration length: off and its slots zero; no delta: gain 0.
  calibration.pop_back();
  in.calibration = calibration;
  in.delta.reset();
  const std::vector<float> h = grid_buffer(in, false);
  EXPECT_EQ(h[24577], 0.0f);
  EXPECT_EQ(h[24580], 0.0f);
  for (std::size_t i = 24581; i < 24634; ++i) EXPECT_EQ(h[i], 0.0f) << i;
  EXPECT_EQ(h[24647], 0.0f);
  for (std::size_t i = 24648; i < h.size(); ++i) EXPECT_EQ(h[i], 0.0f) << i;
}

// The four coefficients of one output channel at one grid node sit together, nodes in the
// model's order: element (k, z, y, x) moves to ((k / 4 * 8 + z) * 16 + y) * 16 + x, component k % 4.
TEST(GpuGridBuffer, CoefficientsAreGroupedByChannelRowAndNode) {
  std::vector<float> coefficients(kGridCoefficients);
  for (std::size_t i = 0; i < coefficients.size(); ++i) coefficients[i] = static_cast<float>(i);
  GridInputs in;
  in.coefficients = coefficients;
  const std::vector<float> g = grid_buffer(in, false);
  ASSERT_EQ(g.size(), kGridCoefficients + kGridTail);
  std::vector<bool> seen(kGridCoefficients);
  for (std::size_t k = 0; k < 12; ++k) {
    for (std::size_t node = 0; node < 2048; ++node) {
      const std::size_t at = ((k / 4) * 2048 + node) * 4 + k % 4;
      ASSERT_EQ(g[at], static_cast<float>(k * 2048 + node)) << k << " " << node;
      seen[at] = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 24576);
  EXPECT_EQ(g[24576], 0.0f);  // the tail follows at its own index
}

TEST(GpuGridBuffer, DeliveryDetailOnlyForANoticeableReduction) {
  GridInputs in;
  in.width = 6000;
  in.height = 4000;
  in.fine = 0.3f;
  in.delivery = {true, 3500, 2333};
  EXPECT_TRUE(delivery_detail_on(in));
  in.delivery = {true, 4800, 3200};  // 4800 x 1.25 = 6000: still on
  EXPECT_TRUE(delivery_detail_on(in));
  in.delivery = {true, 4801, 3201};
  EXPECT_FALSE(delivery_detail_on(in));
  in.delivery = {false, 3500, 2333};
  EXPECT_FALSE(delivery_detail_on(in));
  in.delivery = {true, 3500, 1};
  EXPECT_FALSE(delivery_detail_on(in));
  in.delivery = {true, 3500, 2333};
  in.fine = 0.0f;
  EXPECT_FALSE(delivery_detail_on(in));
}

}  // namespace
}  // namespace engine::gpu
