/*
 * Checks how text, mostly from environment variables, becomes GPU choices: words are parsed into a
 * backend kind or into size limits, an adapter wish is matched against a list of cards, and
 * switches are set with setenv and then queried. The parsers and the card matcher are called
 * directly with prepared input, while the switch tests go through the environment, and some read
 * the outcome from captured log lines. Order matters in those tests: capture the log, set the
 * variables, then query, because an answer may be kept for the rest of the process.
 */
#include "sandrel/gpu/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

namespace be = sandrel_gpu::backend;
namespace gpu = platform_gpu;
using Kind = be::BackendChoice::Kind;

// The sink holds a pointer to this object, so it must stay in place until the destructor clears
// the sink; the mutex member makes the type neither copyable nor movable. The lock lets records
// arrive from other threads while count runs.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  ~LogCapture() { base::log::set_sink({}); }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(mutex);
    // Whole messages are compared, so a line with an extra prefix or suffix is not counted.
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }
};

TEST(BackendWords, ParseAsTheSwitchReadsThem) {
  struct Case {
    const char* text;
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {"  Off ", Kind::Off}, {"OFF", Kind::Off}, {"cpu", Kind::Off}, {"0", Kind::Off},
      {"auto", Kind::Default}, {"GLOW", Kind::Default}, {"vulkan", Kind::Explicit},
      {"metal", Kind::Explicit}, {"", std::nullopt}, {"  ", std::nullopt},
      {"warp-drive", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = be::parse_backend_word(c.text);
    // Has to end the test on a mismatch: the check below dereferences c.kind whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.kind.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->kind, *c.kind) << c.text;
    }
  }
}

TEST(BackendWords, LimitsRequests) {
  constexpr std::uint64_t M = 1'048'576;
  struct Case {
    const char* text;
    std::optional<be::LimitsRequest> want;
  };
  // The second limit is twice the first, and that doubling sets the upper bound: 2^43 MiB is 2^63
  // bytes, which doubles to 2^64 and no longer fits 64 bits, while one MiB less doubles to 2^64 -
  // 2^21 and fits. A request of 0 is raised to 1 MiB, and a repeated unit is stripped as often as
  // it occurs.
  const Case cases[] = {
      {"512MiB", be::LimitsRequest{512 * M, 1024 * M}},
      {"512 mb", be::LimitsRequest{512 * M, 1024 * M}},
      {"0", be::LimitsRequest{M, 2 * M}},
      {"  WebGPU ", be::LimitsRequest{128 * M, 256 * M}},
      {"+7mibmib", be::LimitsRequest{7 * M, 14 * M}},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"lots", std::nullopt},
      {"8796093022208", std::nullopt},  // 2^43
      {"8796093022207", be::LimitsRequest{8796093022207 * M, 2 * 8796093022207 * M}},
  };
  for (const auto& c : cases) EXPECT_EQ(be::parse_limits(c.text), c.want) << c.text;
}

gpu::AdapterInfo card(std::string name, gpu::DeviceType type) {
  gpu::AdapterInfo a;
  a.name = std::move(name);
  a.device_type = type;
  return a;
}

TEST(AdapterWish, ChoosesByWholeNameThenKindThenOrder) {
  using T = gpu::DeviceType;
  const std::vector<gpu::AdapterInfo> list = {
      card("Radeon RX 7900 XT", T::DiscreteGpu), card("Radeon RX", T::IntegratedGpu),
      card("GeForce RTX 4090", T::DiscreteGpu), card("GeForce RTX 4090", T::DiscreteGpu),
      card("llvmpipe (LLVM 15.0.6, 256 bits)", T::Cpu)};
  // The wish is part of entries 0 and 1, but it is the whole name of entry 1, which therefore wins
  // although it is the integrated card. The message lists the matches in ranked order, not in list
  // order.
  auto exact = be::match_wish(list, "radeon rx");
  ASSERT_EQ(exact.chosen, 1u);
  EXPECT_EQ(exact.message,
            "gpu: SANDREL_GPU_ADAPTER=radeon rx matches 2 graphics cards (Radeon RX, Radeon RX "
            "7900 XT): using Radeon RX (a card's whole name first, then dedicated before "
            "built-in cards, then the system's order); give more of the name to pick another");
  // Entries 2 and 3 tie on name and kind, so the earlier one in the list is taken.
  auto twins = be::match_wish(list, "4090");
  EXPECT_EQ(twins.chosen, 2u);
  EXPECT_NE(twins.message.find("matches 2 graphics cards (GeForce RTX 4090, GeForce RTX 4090)"),
            std::string::npos);
  auto one = be::match_wish(list, "7900");
  EXPECT_EQ(one.chosen, 0u);
  EXPECT_EQ(one.message, "gpu: SANDREL_GPU_ADAPTER=7900: using Radeon RX 7900 XT");
  auto soft = be::match_wish(list, "llvm");
  EXPECT_FALSE(soft.chosen);
  EXPECT_EQ(soft.level, base::log::Level::Warning);
  EXPECT_EQ(soft.message,
            "gpu: SANDREL_GPU_ADAPTER=llvm names only a software renderer (llvmpipe (LLVM "
            "15.0.6, 256 bits)), never used: the processor is faster; using the default choice");
  // The span leaves only the two Radeon cards. With no match there is no ranking, so the message
  // names them in list order.
  auto none = be::match_wish(std::span(list).first(2), "intel");
  EXPECT_FALSE(none.chosen);
  EXPECT_EQ(none.message,
            "gpu: SANDREL_GPU_ADAPTER=intel names none of the graphics cards (Radeon RX 7900 XT, "
            "Radeon RX); using the default choice");
}

TEST(AdapterWish, IsTrimmedAndLowerCasedInUnicode) {
  // The accented capital takes two bytes in UTF-8, so lower-casing byte by byte as ASCII would
  // leave it unchanged. The wish is read afresh on each call, or the second setenv below would
  // have no effect.
  setenv("SANDREL_GPU_ADAPTER", "  ÉCRAN Radeon ", 1);
  EXPECT_EQ(be::adapter_wish(), "écran radeon");
  setenv("SANDREL_GPU_ADAPTER", "   ", 1);
  EXPECT_FALSE(be::adapter_wish());
}

TEST(LogOnce, LogsEachTextOnceAndStopsRememberingAt64) {
  LogCapture log;
  be::log_once(base::log::Level::Info, "first");
  be::log_once(base::log::Level::Info, "first");
  EXPECT_EQ(log.count("first"), 1u);
  // If "first" holds one of the 64 places, "text 0" to "text 62" fill the rest. "text 69" is then
  // never remembered and is logged again when repeated, while "text 0" still is remembered and
  // stays at one line.
  for (int i = 0; i < 70; ++i) be::log_once(base::log::Level::Info, "text " + std::to_string(i));
  be::log_once(base::log::Level::Info, "text 69");
  be::log_once(base::log::Level::Info, "text 0");
  EXPECT_EQ(log.count("text 69"), 2u);
  EXPECT_EQ(log.count("text 0"), 1u);
}

// Switches read once per process: each case runs in a process of its own.
TEST(Switches, BackendOffWithBlanksDisables) {
  setenv("SANDREL_GPU_BACKEND", " Off ", 1);
  EXPECT_TRUE(be::gpu_disabled());
  EXPECT_TRUE(be::disabled_by_backend());
  EXPECT_FALSE(be::instance_backends());
}

// Unlike SANDREL_GPU_BACKEND, whose words are matched in any case, this variable needs its word in
// lower case; blanks around it are still trimmed, as the next test shows.
TEST(Switches, SandrelGpuIsCaseSensitive) {
  setenv("SANDREL_GPU", "OFF", 1);
  EXPECT_FALSE(be::gpu_disabled());
}

TEST(Switches, SandrelGpuOffDisablesWithoutTheBackendChoice) {
  setenv("SANDREL_GPU", " off ", 1);
  EXPECT_TRUE(be::gpu_disabled());
  // Tells the two switches apart: the GPU is off here, but not because of the backend variable.
  EXPECT_FALSE(be::disabled_by_backend());
}

TEST(Switches, MetalOnlyFallsBackToTheDefaultWithAWarning) {
  LogCapture log;
  setenv("SANDREL_GPU_BACKEND", "metal", 1);
  EXPECT_EQ(be::instance_backends(), be::kDefault);
  EXPECT_EQ(log.count("gpu: backend {Metal} is not in this build ({Vulkan, Direct3D 12, "
                      "OpenGL}); using {Vulkan}"),
            1u);
}

TEST(Switches, UnknownWordThenTheLayerVariableIsConsulted) {
  LogCapture log;
  setenv("SANDREL_GPU_BACKEND", "warp", 1);
  // The temporary string gives setenv a null-terminated name and lives until the call returns;
  // setenv makes its own copy.
  setenv(std::string(gpu::kBackendVariable).c_str(), "gl", 1);
  EXPECT_EQ(be::backend_choice(),
            (be::BackendChoice{Kind::Explicit, gpu::Backends::of(gpu::Backend::Gl)}));
  EXPECT_EQ(log.count("gpu: SANDREL_GPU_BACKEND=warp names no known backend; ignored"), 1u);
}

TEST(Switches, TheLayerVariableCannotSwitchTheGpuOff) {
  LogCapture log;
  setenv(std::string(gpu::kBackendVariable).c_str(), "off", 1);
  EXPECT_FALSE(be::gpu_disabled());
  EXPECT_EQ(be::backend_choice().kind, Kind::Default);
  EXPECT_EQ(log.count(std::string("gpu: ") + std::string(gpu::kBackendVariable) +
                      "=off ignored (use SANDREL_GPU_BACKEND=off)"),
            1u);
}

TEST(Switches, EmptyProfileTurnsProfilingOn) {
  setenv("SANDREL_PROFILE", "", 1);
  EXPECT_TRUE(be::profile_enabled());
}

// This switch is read on every call, so one process can step through all the words. Case and outer
// blanks are ignored, but the word must be complete: "Yes " counts and "y" does not.
TEST(Switches, AllowSoftwareWords) {
  for (const char* yes : {"1", " ON", "Yes ", "true"}) {
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", yes, 1);
    EXPECT_TRUE(be::allow_software()) << yes;
  }
  for (const char* no : {"2", "y", ""}) {
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", no, 1);
    EXPECT_FALSE(be::allow_software()) << no;
  }
}

}  // namespace
