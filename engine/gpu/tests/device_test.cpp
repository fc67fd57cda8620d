// The GPU engine on the software Vulkan device: opening a mode, the probe body, the grid develop
// against CPU predictions, its band log line, its failures and the engine lock.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>

#include "engine/gpu/times.h"
#include "engine/gpu/tests/fixture.h"
#include "platform/gpu/testing.h"

namespace engine::gpu::test {
namespace {

namespace pg = platform_gpu;

TEST(GpuOpen, SoftwareModeOpensLlvmpipeWithItsLogLines) {
  LogCapture log;
  auto e = open_mode(software_mode(), 3.0f, 12.0f);
  if (!e) GTEST_SKIP() << e.error();
  EXPECT_TRUE(e->is_software);
  EXPECT_TRUE(e->is_weak);
  EXPECT_EQ(e->adapter.kind, "software");
  EXPECT_EQ(e->adapter.api, "vulkan");
  EXPECT_TRUE(e->adapter.chosen);
  EXPECT_EQ(e->adapter_name, e->adapter.name);
  EXPECT_NE(e->adapter_name.find("llvmpipe"), std::string::npos) << e->adapter_name;
  EXPECT_GE(e->max_buffer_size, 256ull << 20);
  EXPECT_GT(e->max_texture_2d, 0u);
  EXPECT_EQ(e->band_day, 0u);
  for (std::size_t k = 0; k < kKernelCount; ++k) EXPECT_TRUE(e->pipelines[k]) << kEntryPoints[k];

  const auto lines = log.snapshot();
  auto index_of = [&](const std::string& prefix) -> std::ptrdiff_t {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    }
    ADD_FAILURE() << "no line starting with " << prefix;
    return -1;
  };
  const std::vector<std::string> order = {
      "GPU: instância criada (",
      "GPU encontrada: ",
      "GPU escolhida: " + e->adapter_name + " | tipo CPU | API Vulkan | driver ",
      "GPU: abrindo o dispositivo…",
      "GPU: dispositivo aberto (",
      "GPU: preparando os programas da placa (shader)…",
      "GPU: compilando k_prep…",
      "GPU: compilando k_ydown…",
      "GPU: tudo pronto ("};
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(index_of(order[i - 1]), index_of(order[i])) << order[i];
  }
  EXPECT_EQ(log.count_prefix("GPU: compilando "), kKernelCount);
  // Every entry point of the program compiled and every layout matched.
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);

  const auto seen = adapters_seen();
  const auto it = std::find_if(seen.begin(), seen.end(),
                               [&](const GpuAdapterInfo& a) { return a.name == e->adapter_name; });
  ASSERT_NE(it, seen.end());
  EXPECT_TRUE(it->chosen);
  EXPECT_EQ(
      std::count_if(seen.begin(), seen.end(), [&](const GpuAdapterInfo& a) { return a == *it; }),
      1);
}

TEST(GpuOpen, Dx12ModesFindNoAdapterOnVulkan) {
  for (const GpuMode& m : gpu_adapter_options()) {
    if (m.id != "dx12" && m.id != "integrada-dx12") continue;
    auto e = open_mode(m, 3.0f, 12.0f);
    ASSERT_FALSE(e) << m.id;
    EXPECT_EQ(e.error(), "nenhuma placa de vídeo compatível encontrada por este modo");
  }
}

TEST(GpuProbe, SoftwareRendersTheTestPhoto) {
  auto r = probe_mode("software");
  if (!r && r.error() == "nenhuma placa de vídeo compatível encontrada por este modo") {
    GTEST_SKIP() << "no software Vulkan device";
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->find("llvmpipe"), std::string::npos) << *r;
  EXPECT_EQ(times().grid_develops.load(), 1u);
}

TEST(GpuProbe, UnknownAndUnavailableModes) {
  EXPECT_EQ(probe_mode("DX12").error(), "modo de placa desconhecido: DX12");
  EXPECT_EQ(probe_mode(" software").error(), "modo de placa desconhecido:  software");
  EXPECT_EQ(probe_mode("dx12").error(),
            "nenhuma placa de vídeo compatível encontrada por este modo");
}

// ---------------------------------------------------------------------------------------------
// The grid develop

TEST_F(GpuEngineTest, IdentityGridReturnsThePhotoAtEveryRowPitch) {
  const auto grid = uniform_grid(kIdentity);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {1, 9}, {64, 33}, {65, 17}, {100, 40}, {37, 1}};
  for (const auto& [w, h] : sizes) {
    const auto photo = random_photo(w, h, w * 31 + h);
    auto out = develop(inputs(photo, w, h, grid));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), photo.size()) << w;
    EXPECT_LE(max_diff(*out, photo), 1) << w << "x" << h;
  }
}

TEST_F(GpuEngineTest, AffineGridGivesTheExpectedColours) {
  const std::array<float, 12> m = {0.5f, 0.0f, 0.0f,  0.1f, 0.0f, 0.25f,
                                   0.5f, 0.0f, -1.0f, 0.0f, 0.0f, 1.0f};
  const auto photo = random_photo(70, 50);
  auto out = develop(inputs(photo, 70, 50, uniform_grid(m)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, expected_affine(photo, m)), 1);
  // Alpha is always 255 and values are clamped (1.25 x blue + ... exceeds 1).
  const std::array<float, 12> bright = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0.2f};
  auto clamped = develop(inputs(photo, 70, 50, uniform_grid(bright)));
  ASSERT_TRUE(clamped) << clamped.error();
  EXPECT_LE(max_diff(*clamped, expected_affine(photo, bright)), 1);
}

// The red offset grows with the luminance bin (0.5 x z / 7), so it reads back the guide: the
// pixel's own luminance at radius 0, the mean over the window clipped to the photo above 0.
TEST_F(GpuEngineTest, GuideRadiusPicksTheLuminanceBin) {
  std::vector<float> grid = uniform_grid(kIdentity);
  for (std::size_t z = 0; z < 8; ++z) {
    for (std::size_t cell = 0; cell < 256; ++cell) {
      grid[(3 * 8 + z) * 256 + cell] = 0.5f * static_cast<float>(z) / 7.0f;
    }
  }
  constexpr std::uint32_t w = 20, h = 7;
  auto photo = random_photo(w, h, 9);
  for (std::size_t i = 0; i < photo.size(); i += 4)
    photo[i] = 0;  // red then shows the offset alone
  auto lum = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * w + x) * 4;
    return 0.2126 * photo[i] / 255.0 + 0.7152 * photo[i + 1] / 255.0 +
           0.0722 * photo[i + 2] / 255.0;
  };
  for (const std::uint32_t radius : {0u, 2u}) {
    auto in = inputs(photo, w, h, grid);
    in.guide_radius = radius;
    auto out = develop(in);
    ASSERT_TRUE(out) << out.error();
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        double sum = 0;
        int n = 0;
        for (int j = -int(radius); j <= int(radius); ++j) {
          for (int i = -int(radius); i <= int(radius); ++i) {
            const int xx = int(x) + i, yy = int(y) + j;
            if (xx < 0 || yy < 0 || xx >= int(w) || yy >= int(h)) continue;
            sum += lum(xx, yy);
            ++n;
          }
        }
        const double guide = std::clamp(sum / n, 0.0, 1.0);
        const int expected = static_cast<int>(std::lround(0.5 * guide * 255.0));
        EXPECT_NEAR((*out)[(std::size_t{y} * w + x) * 4], expected, 1)
            << "radius " << radius << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(GpuEngineTest, FirstBandOf128RowsIsLoggedOncePerKind) {
  const auto grid = uniform_grid(kIdentity);
  const auto photo = random_photo(40, 300);
  ASSERT_TRUE(develop(inputs(photo, 40, 300, grid)));
  EXPECT_TRUE(log.has("GPU: faixas de 128 linhas para começar (dia, modo seguro 0)"));
  EXPECT_GE(engine.band_day, 128u);
  EXPECT_EQ(engine.band_night, 0u);
  ASSERT_TRUE(develop(inputs(photo, 40, 300, grid)));
  EXPECT_EQ(log.count_prefix("GPU: faixas de "), 1u);

  auto night = inputs(photo, 40, 300, grid);
  night.look[10] = 0.5f;
  ASSERT_TRUE(develop(night));
  EXPECT_TRUE(log.has("GPU: faixas de 128 linhas para começar (noite, modo seguro 0)"));
  EXPECT_GE(engine.band_night, 32u);
}

TEST_F(GpuEngineTest, ATwentyRowPhotoIsOneShortBand) {
  const auto photo = random_photo(50, 20);
  auto out = develop(inputs(photo, 50, 20, uniform_grid(kIdentity)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, photo), 1);
  EXPECT_TRUE(log.has("GPU: faixas de 20 linhas para começar (dia, modo seguro 0)"));
  EXPECT_EQ(engine.band_day, 32u);
}

TEST_F(GpuEngineTest, ManyBandsCoverEveryRow) {
  // Bands of 32 to 128 rows over 1,000 rows: every row is written once by its own band.
  const auto photo = random_photo(24, 1000, 3);
  const std::array<float, 12> m = {0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};  // channels rotated
  auto out = develop(inputs(photo, 24, 1000, uniform_grid(m)));
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, expected_affine(photo, m)), 1);
}

TEST_F(GpuEngineTest, DeltaImageShiftsColoursByItsGain) {
  const auto photo = random_photo(40, 30);
  const std::vector<std::uint8_t> delta = [] {
    std::vector<std::uint8_t> d(8 * 6 * 4);
    for (std::size_t i = 0; i < d.size(); i += 4) {
      d[i] = 148;
      d[i + 1] = 108;
      d[i + 2] = 128;
      d[i + 3] = 255;
    }
    return d;
  }();
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, 40, 30, grid);
  in.delta = DeltaImage{delta, 8, 6, 1.0f};
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  const std::array<float, 12> shifted = {1, 0, 0, 20.0f / 255, 0, 1, 0, -20.0f / 255, 0, 0, 1, 0};
  EXPECT_LE(max_diff(*out, expected_affine(photo, shifted)), 1);
  in.delta->gain = 0.0f;
  auto none = develop(in);
  ASSERT_TRUE(none) << none.error();
  EXPECT_LE(max_diff(*none, photo), 1);
}

TEST_F(GpuEngineTest, BlendZeroReturnsThePhotoWhateverTheGrid) {
  const auto photo = random_photo(33, 21);
  const auto grid = uniform_grid({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0.5f});
  auto in = inputs(photo, 33, 21, grid);
  in.look = {0, 5, 1.3f, 0.8f, 3, 1, 2, 3, 4, 5, 0, 0};
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, photo), 1);
}

TEST_F(GpuEngineTest, IdentityCalibrationAndNeutralLookKeepThePhoto) {
  std::vector<float> calibration;
  for (int i = 0; i <= 20; ++i) calibration.push_back(5.0f * static_cast<float>(i));
  for (int i = 0; i < 16; ++i) {
    calibration.push_back(0.0f);
    calibration.push_back(1.0f);
  }
  const auto photo = random_photo(30, 30);
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, 30, 30, grid);
  in.calibration = calibration;
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, photo), 2);

  // Lightness knots raised by 10: every pixel ends lighter (or stays white).
  for (int i = 0; i <= 20; ++i) calibration[i] = std::min(100.0f, 5.0f * i + 10.0f);
  in.calibration = calibration;
  auto lighter = develop(in);
  ASSERT_TRUE(lighter) << lighter.error();
  int darker = 0;
  for (std::size_t i = 0; i < photo.size(); i += 4) {
    const int before = photo[i] + photo[i + 1] + photo[i + 2];
    const int after = (*lighter)[i] + (*lighter)[i + 1] + (*lighter)[i + 2];
    darker += after + 3 < before ? 1 : 0;
  }
  EXPECT_EQ(darker, 0);
}

TEST_F(GpuEngineTest, NightFilterLeavesAFlatPhotoAlone) {
  std::vector<std::uint8_t> photo(48 * 40 * 4);
  for (std::size_t i = 0; i < photo.size(); i += 4) {
    photo[i] = 60;
    photo[i + 1] = 50;
    photo[i + 2] = 40;
    photo[i + 3] = 255;
  }
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, 48, 40, grid);
  in.look[10] = 1.0f;
  in.look[11] = 0.0f;
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, photo), 1);
  EXPECT_TRUE(log.has("GPU: faixas de 40 linhas para começar (noite, modo seguro 0)"));
}

TEST_F(GpuEngineTest, NightFilterSmoothsNoiseInTheDark) {
  auto photo = random_photo(48, 48, 11);
  for (std::size_t i = 0; i < photo.size(); i += 4) {
    for (int c = 0; c < 3; ++c) photo[i + c] = static_cast<std::uint8_t>(30 + photo[i + c] % 9);
  }
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, 48, 48, grid);
  in.look[10] = 1.0f;
  in.look[11] = 1.0f;
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  auto spread = [](const std::vector<std::uint8_t>& p) {
    double s = 0, s2 = 0;
    const double n = static_cast<double>(p.size() / 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
      s += p[i];
      s2 += double(p[i]) * p[i];
    }
    return s2 / n - (s / n) * (s / n);
  };
  EXPECT_LT(spread(*out), 0.5 * spread(photo));
}

TEST_F(GpuEngineTest, DeliverySizeDetailRunsAndKeepsAFlatPhoto) {
  std::vector<std::uint8_t> photo(200 * 120 * 4, 90);
  for (std::size_t i = 3; i < photo.size(); i += 4) photo[i] = 255;
  const auto grid = uniform_grid(kIdentity);
  auto in = inputs(photo, 200, 120, grid);
  in.fine = 1.0f;
  in.delivery = {true, 100, 60};
  ASSERT_TRUE(delivery_detail_on(in));
  auto out = develop(in);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LE(max_diff(*out, photo), 1);
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

TEST_F(GpuEngineTest, ResourcesFollowThePhotoSize) {
  const auto grid = uniform_grid(kIdentity);
  const auto a = random_photo(40, 30, 1), b = random_photo(31, 45, 2);
  for (int round = 0; round < 2; ++round) {
    auto ra = develop(inputs(a, 40, 30, grid));
    ASSERT_TRUE(ra) << ra.error();
    EXPECT_LE(max_diff(*ra, a), 1);
    auto rb = develop(inputs(b, 31, 45, grid));
    ASSERT_TRUE(rb) << rb.error();
    EXPECT_LE(max_diff(*rb, b), 1);
  }
  EXPECT_EQ(engine.pass->kept->width, 31u);
}

// A photo staged ahead of the lock is what the develop uploads when its size matches (so staging
// another photo of that size develops that one); of another size it is left unspent, and
// without one the develop copies its own photo.
TEST_F(GpuEngineTest, StagedPhotoServesTheDevelopOfItsSize) {
  pg::testing::import_host_memory(engine.device, false);  // else nothing is staged
  const auto grid = uniform_grid(kIdentity);
  const auto a = random_photo(40, 30, 11), b = random_photo(40, 30, 12);
  const auto c = random_photo(31, 45, 13);
  const auto alone_a = develop(inputs(a, 40, 30, grid));
  const auto alone_b = develop(inputs(b, 40, 30, grid));
  ASSERT_TRUE(alone_a && alone_b);
  ASSERT_NE(*alone_a, *alone_b);
  struct Case {
    const std::vector<std::uint8_t>* staged;
    std::uint32_t w, h;
    const std::vector<std::uint8_t>* expected;
    bool spent;
  };
  for (const Case& k : {Case{&a, 40, 30, &*alone_a, true}, Case{&b, 40, 30, &*alone_b, true},
                        Case{&c, 31, 45, &*alone_a, false}}) {
    StagedPhoto staged = stage_photo(engine, *k.staged, k.w, k.h);
    ASSERT_TRUE(staged.rows.has_value());
    auto out = run_grid_develop(engine, inputs(a, 40, 30, grid), &staged);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(std::move(*out).take(), *k.expected);
    EXPECT_EQ(staged.rows.has_value(), !k.spent);
  }
  // Refused staging memory leaves nothing staged, and the develop copies the photo itself.
  pg::testing::inject(engine.device, pg::testing::Fault::RefuseStaging);
  StagedPhoto refused = stage_photo(engine, a, 40, 30);
  EXPECT_FALSE(refused.rows.has_value());
  auto out = run_grid_develop(engine, inputs(a, 40, 30, grid), &refused);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::move(*out).take(), *alone_a);

  // The upload's end is told once, after the first of several bands.
  const auto tall = random_photo(40, 100, 14);
  engine.band_day = 32;
  int told = 0;
  auto banded = run_grid_develop(engine, inputs(tall, 40, 100, grid), nullptr, [&] { ++told; });
  ASSERT_TRUE(banded) << banded.error();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(std::move(*banded).take(), *develop(inputs(tall, 40, 100, grid)));
}

// A pipeline made ahead of its develop, on another thread while a develop of the defaults runs,
// is the one the develop uses: made once, and the develop gives what a develop that made its
// own (on another engine) gives.
TEST_F(GpuEngineTest, PipelineMadeAheadServesTheDevelop) {
  const auto grid = uniform_grid(kIdentity);
  const auto photo = random_photo(40, 30, 21);
  GridInputs detailed = inputs(photo, 40, 30, grid);
  detailed.fine = 0.4f;
  detailed.local = 0.3f;
  auto other = open_mode(software_mode(), 3.0f, 12.0f);
  ASSERT_TRUE(other) << other.error();
  const auto expected = run_passes_checked(*other, detailed);
  ASSERT_TRUE(expected) << expected.error();

  const std::uint64_t made_before = times().pipelines_made.load();
  std::thread ahead([&] { prepare_grid_pipeline(engine, detailed); });
  const auto plain = develop(inputs(photo, 40, 30, grid));
  ahead.join();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(times().pipelines_made.load(), made_before + 1);
  prepare_grid_pipeline(engine, detailed);
  const auto out = develop(detailed);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(times().pipelines_made.load(), made_before + 1);
  EXPECT_EQ(*out, *expected);
  EXPECT_NE(*out, *plain);
}

// A develop that needs a pipeline while it is being made ahead, on another thread, waits for
// that one instead of making its own: the set is made once, and the develop gives what a develop
// that made its own (on another engine) gives.
TEST_F(GpuEngineTest, ADevelopArrivingWhileItsPipelineIsMadeAheadWaitsForIt) {
  const auto grid = uniform_grid(kIdentity);
  const auto photo = random_photo(40, 30, 22);
  GridInputs detailed = inputs(photo, 40, 30, grid);
  detailed.fine = 0.4f;
  auto other = open_mode(software_mode(), 3.0f, 12.0f);
  ASSERT_TRUE(other) << other.error();
  const auto expected = run_passes_checked(*other, detailed);
  ASSERT_TRUE(expected) << expected.error();

  // The pipeline being made holds until the develop has asked for it.
  const std::thread::id develop_thread = std::this_thread::get_id();
  std::mutex lock;
  std::condition_variable changed;
  bool making = false, asked = false;
  on_stage_pipeline_for_tests([&](bool about_to_make) {
    std::unique_lock hold(lock);
    if (about_to_make && std::this_thread::get_id() != develop_thread) {
      making = true;
      changed.notify_all();
      changed.wait(hold, [&] { return asked; });
    } else if (!about_to_make && std::this_thread::get_id() == develop_thread) {
      asked = true;
      changed.notify_all();
    }
  });
  const std::uint64_t made_before = times().pipelines_made.load();
  const GridStages stages = grid_stages(detailed, false);
  std::thread ahead([&] { prepare_stage_pipelines(engine, std::span(&stages, 1)); });
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return making; });
  }
  const auto out = develop(detailed);
  ahead.join();
  on_stage_pipeline_for_tests({});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(times().pipelines_made.load(), made_before + 1);
  EXPECT_EQ(*out, *expected);
}

// A photo of many huge pages, staged a slice at a time while the pool maps the staging memory
// ahead of the copy, develops as the same photo copied under the lock does.
TEST_F(GpuEngineTest, ALargeStagedPhotoDevelopsAsOneCopiedUnderTheLock) {
  pg::testing::import_host_memory(engine.device, false);  // else nothing is staged
  const auto grid = uniform_grid(kIdentity);
  const auto big = random_photo(1900, 1500, 21);  // 11.4 MB
  const auto copied = develop(inputs(big, 1900, 1500, grid));
  ASSERT_TRUE(copied) << copied.error();
  StagedPhoto staged = stage_photo(engine, big, 1900, 1500);
  ASSERT_TRUE(staged.rows.has_value());
  auto out = run_grid_develop(engine, inputs(big, 1900, 1500, grid), &staged);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(staged.rows.has_value());
  EXPECT_TRUE(std::move(*out).take() == *copied);
}

// An output not yet taken keeps its read buffer: the develops after it (same size, another size,
// the first size again) copy into others, and every output packs the bytes of its own photo, as
// a develop taken at once gives them. Taken outputs hand their buffers on to later develops that
// need no more than one holds.
TEST_F(GpuEngineTest, OutputsNotYetTakenKeepTheirReadBuffers) {
  // Else the rows land in memory of their own.
  pg::testing::import_host_memory(engine.device, false);
  const auto grid = uniform_grid(kIdentity);
  struct Photo {
    std::uint32_t w, h;
    std::vector<std::uint8_t> pixels;
  };
  const std::vector<Photo> photos = {{40, 30, random_photo(40, 30, 1)},
                                     {40, 30, random_photo(40, 30, 2)},
                                     {31, 45, random_photo(31, 45, 3)},
                                     {40, 30, random_photo(40, 30, 4)}};
  std::vector<std::vector<std::uint8_t>> alone;
  for (const Photo& p : photos) {
    auto out = develop(inputs(p.pixels, p.w, p.h, grid));
    ASSERT_TRUE(out) << out.error();
    alone.push_back(std::move(*out));
  }
  std::vector<GridOutput> waiting;
  for (const Photo& p : photos) {
    auto out = run_grid_develop(engine, inputs(p.pixels, p.w, p.h, grid));
    ASSERT_TRUE(out) << out.error();
    waiting.push_back(std::move(*out));
  }
  EXPECT_EQ(engine.pass->reads.size(), photos.size());
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::move(waiting[i]).take(), alone[i]);
  }
  // Every buffer is free again: one of the right size serves the next develop and the other free
  // ones go; one still busy stays beside a new one.
  {
    auto out = run_grid_develop(engine, inputs(photos[2].pixels, 31, 45, grid));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(engine.pass->reads.size(), 1u);
    auto other = run_grid_develop(engine, inputs(photos[0].pixels, 40, 30, grid));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(engine.pass->reads.size(), 2u);
    EXPECT_EQ(std::move(*other).take(), alone[0]);
  }
  auto again = develop(inputs(photos[1].pixels, 40, 30, grid));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, alone[1]);
  EXPECT_EQ(engine.pass->reads.size(), 1u);

  // Read buffers of 256-byte rows: 30 rows, then 45 (too large for the 30), then 30 again and
  // 10 (the 45 serve both).
  const auto small = random_photo(10, 10, 5);
  struct Step {
    const std::vector<std::uint8_t>* pixels;
    std::uint32_t w, h;
    bool same_buffer;
  };
  const Step steps[] = {{&photos[2].pixels, 31, 45, false},
                        {&photos[3].pixels, 40, 30, true},
                        {&small, 10, 10, true}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.h);
    // Held, so that a new slot cannot take the old one's address.
    const std::shared_ptr<ReadSlot> before = engine.pass->reads.front();
    auto out = develop(inputs(*step.pixels, step.w, step.h, grid));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(max_diff(*out, *step.pixels), 0);
    ASSERT_EQ(engine.pass->reads.size(), 1u);
    EXPECT_EQ(engine.pass->reads.front() == before, step.same_buffer);
  }
}

// Where the device imports host memory, the develop reads the photo's own bytes in place (none
// staged) and its rows land in memory that becomes the output (the photo's own, when it was
// handed over), with no read buffer of the engine's: the bytes are those of the copied path, at
// row pitches equal to the row and not, for outputs taken at once and for outputs taken after
// later develops, and the imports are given back by the time the outputs are taken.
TEST_F(GpuEngineTest, LentPhotoAndLandedRowsGiveTheBytesOfTheCopiedPath) {
  if (!engine.device.imports_host_memory()) GTEST_SKIP() << "the driver imports no host memory";
  const auto grid = uniform_grid(kIdentity);
  struct Photo {
    std::uint32_t w, h;
    std::vector<std::uint8_t> pixels;
  };
  // Rows of 256 bytes, of 260 in a pitch of 512, a single row, and a photo of image-sized
  // blocks (11.4 MB).
  const std::vector<Photo> photos = {{64, 33, random_photo(64, 33, 1)},
                                     {65, 17, random_photo(65, 17, 2)},
                                     {37, 1, random_photo(37, 1, 3)},
                                     {1900, 1500, random_photo(1900, 1500, 4)}};
  std::vector<std::vector<std::uint8_t>> copied;
  pg::testing::import_host_memory(engine.device, false);
  for (const Photo& p : photos) {
    GridInputs in = inputs(p.pixels, p.w, p.h, grid);
    in.look[1] = 0.2f;  // a look that moves every pixel
    auto out = develop(in);
    ASSERT_TRUE(out) << out.error();
    copied.push_back(std::move(*out));
  }
  pg::testing::import_host_memory(engine.device, true);
  engine.pass->reads.clear();  // the copied path's, all free
  std::vector<GridOutput> waiting;
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "taken at once" : "taken later");
    for (std::size_t i = 0; i < photos.size(); ++i) {
      SCOPED_TRACE(i);
      const Photo& p = photos[i];
      EXPECT_FALSE(stage_photo(engine, p.pixels, p.w, p.h).rows.has_value());
      GridInputs in = inputs(p.pixels, p.w, p.h, grid);
      in.look[1] = 0.2f;
      const std::uint64_t imports = pg::testing::host_imports(engine.device);
      auto out = run_grid_develop(engine, in);
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(pg::testing::host_imports(engine.device) - imports, 2u);  // photo and rows
      EXPECT_TRUE(engine.pass->reads.empty());
      if (at_once) {
        EXPECT_EQ(std::move(*out).take(), copied[i]);
      } else {
        waiting.push_back(std::move(*out));
      }
    }
  }
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::move(waiting[i]).take(), copied[i]);
  }
  // A photo handed over is taken whole, and its memory is the output's.
  for (std::size_t i = 0; i < photos.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "handed over " << i);
    const Photo& p = photos[i];
    std::vector<std::uint8_t> handed = p.pixels;
    const std::uint8_t* memory = handed.data();
    StagedPhoto staged = stage_photo(engine, std::move(handed), p.w, p.h);
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(staged.rows.has_value());
    ASSERT_TRUE(staged.owned);
    GridInputs in = inputs(*staged.owned, p.w, p.h, grid);
    in.look[1] = 0.2f;
    const std::uint64_t imports = pg::testing::host_imports(engine.device);
    auto out = run_grid_develop(engine, in, &staged);
    ASSERT_TRUE(out) << out.error();
    EXPECT_FALSE(staged.owned);
    EXPECT_EQ(pg::testing::host_imports(engine.device) - imports, 2u);
    const std::vector<std::uint8_t> taken = std::move(*out).take();
    EXPECT_EQ(taken.data(), memory);
    EXPECT_EQ(taken, copied[i]);
  }
}

TEST_F(GpuEngineTest, CountersGrowWithEachDevelop) {
  const auto before = times().grid_develops.load();
  const auto photo = random_photo(64, 64);
  ASSERT_TRUE(develop(inputs(photo, 64, 64, uniform_grid(kIdentity))));
  EXPECT_EQ(times().grid_develops.load(), before + 1);
  EXPECT_GT(times().upload_ns.load(), 0u);
  EXPECT_GT(times().compute_ns.load(), 0u);
  EXPECT_GT(times().readback_ns.load(), 0u);
}

TEST_F(GpuEngineTest, RefusesSizesAndShortGrids) {
  const auto photo = random_photo(10, 10);
  const auto grid = uniform_grid(kIdentity);
  // The counters are the process's: earlier tests' develops are in them.
  const std::uint64_t develops_before = times().grid_develops.load();
  EXPECT_EQ(develop(inputs(photo, 0, 10, grid)).error(), "Imagem vazia (dimensão zero).");
  const std::vector<float> short_grid(100, 0.0f);
  EXPECT_FALSE(develop(inputs(photo, 10, 10, short_grid)));
  EXPECT_EQ(times().grid_develops.load(), develops_before);
}

TEST_F(GpuEngineTest, LostDeviceFailsThisAndEveryLaterDevelop) {
  const auto photo = random_photo(40, 40);
  const auto grid = uniform_grid(kIdentity);
  pg::testing::inject(engine.device, pg::testing::Fault::LoseDevice);
  auto first = develop(inputs(photo, 40, 40, grid));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().rfind(
                "Placa de vídeo indisponível: a placa de vídeo foi perdida (Unknown: ", 0),
            0u)
      << first.error();
  EXPECT_EQ(log.count_prefix("GPU perdida (Unknown): "), 1u);
  auto later = develop(inputs(photo, 0, 0, grid));
  EXPECT_EQ(later.error(), first.error());
}

TEST_F(GpuEngineTest, FailedWaitAndFailedMapGiveTheirTexts) {
  const auto photo = random_photo(40, 40);
  const auto grid = uniform_grid(kIdentity);
  pg::testing::inject(engine.device, pg::testing::Fault::FailPoll);
  auto waited = develop(inputs(photo, 40, 40, grid));
  ASSERT_FALSE(waited);
  EXPECT_EQ(
      waited.error().rfind("Placa de vídeo indisponível: a placa de vídeo não respondeu (", 0), 0u)
      << waited.error();

  // Only a read buffer is mapped: rows landed in memory of their own are not.
  pg::testing::import_host_memory(engine.device, false);
  pg::testing::inject(engine.device, pg::testing::Fault::FailMap);
  auto mapped = develop(inputs(photo, 40, 40, grid));
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().rfind("Falha ao ler buffer da GPU: ", 0), 0u) << mapped.error();
  pg::testing::import_host_memory(engine.device, true);

  // Kept resources survive the failures.
  auto again = develop(inputs(photo, 40, 40, grid));
  ASSERT_TRUE(again) << again.error();
  EXPECT_LE(max_diff(*again, photo), 1);
}

TEST_F(GpuEngineTest, OutOfMemoryIsCaughtByTheErrorScopes) {
  const auto photo = random_photo(40, 40);
  pg::testing::inject(engine.device, pg::testing::Fault::OutOfMemory);
  auto out = develop(inputs(photo, 40, 40, uniform_grid(kIdentity)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("Placa de vídeo indisponível: sem memória na placa de vídeo (", 0),
            0u)
      << out.error();
  // The failed texture also made its bind group invalid (a validation error): out of memory wins.
  // The scopes were closed: nothing reached the uncaptured handler.
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

TEST_F(GpuEngineTest, WorkTheDriverRefusesIsCaughtByTheValidationScope) {
  const auto photo = random_photo(40, 40);
  const auto grid = uniform_grid(kIdentity);
  const std::vector<std::uint8_t> short_delta(8 * 8 * 4 - 4, 128);  // one pixel short
  auto in = inputs(photo, 40, 40, grid);
  in.delta = DeltaImage{short_delta, 8, 8, 1.0f};
  auto out = develop(in);
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().rfind("Placa de vídeo indisponível: o driver da placa recusou o trabalho (", 0),
      0u)
      << out.error();
  EXPECT_EQ(log.count_prefix("GPU erro não capturado"), 0u);
}

TEST(GpuLock, WaitingForTheEngineIsCounted) {
  LockedEngine locked;
  const auto before = times().lock_wait_ns.load();
  std::atomic<bool> held{false};
  std::atomic<bool> knocking{false};
  // The holder keeps the engine for 80 ms after the other thread is at its door.
  std::thread holder([&] {
    auto g = lock_engine(locked);
    held = true;
    while (!knocking) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  });
  while (!held) std::this_thread::yield();
  {
    knocking = true;
    auto g = lock_engine(locked);
    EXPECT_EQ(g.engine, &locked.engine);
  }
  holder.join();
  EXPECT_GE(times().lock_wait_ns.load() - before, 20'000'000u);
}

}  // namespace
}  // namespace engine::gpu::test
