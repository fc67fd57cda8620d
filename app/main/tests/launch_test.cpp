// The burst analysis commands, the batch's burst and light options and the batch launcher, with
// the real task runtime, a fresh data home and real test JPEGs in two bursts of five. Batches
// that run go to real worker processes of the tests' build of the program.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/corrida_cmd.h"
#include "app/exportador/run.h"
#include "app/exportador/supervisor.h"
#include "app/main/batch_launcher.h"
#include "app/pasta.h"
#include "app/suporte/cmd.h"
#include "app/tests/command_host.h"
#include "app/tests/temp_home.h"
#include "base/tests/built_paths.h"
#include "engine/diag.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "platform/os/process.h"

namespace {

namespace fs = std::filesystem;
namespace cc = app::corrida_cmd;
using Kind = app::dispatch::Answer::Kind;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Pixels from a linear congruential generator whose 32-bit overflow is part of the sum: the same
// seed gives the same picture, another seed another texture. The top byte is taken because the low
// bits of such a generator repeat in short cycles. 96 by 64 pixels make 18432 bytes.
std::vector<std::uint8_t> noise_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : out) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A second desktop program on this test's data home, started from the desktop with no display,
// so it has only its standard error to speak through; `program` and `arguments` may wrap it.
// Its way of ending and what it said there, once it ends; the bound only keeps a start that hangs
// from holding the test for ever.
std::pair<std::optional<platform_os::ExitStatus>, std::string> second_start(
    const fs::path& said, const fs::path& program = built_paths::test_program,
    const std::vector<std::string>& arguments = {}) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // A program that cannot be started gives an empty status, which callers must check before they
  // read it.
  auto second = platform_os::spawn_piped(program, arguments, said);
  EXPECT_TRUE(second) << second.error();
  if (!second) return {};
  ::close(second->input);
  ::close(second->output);
  std::optional<platform_os::ExitStatus> ended;
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (!ended && Clock::now() < until) {
    // The answer has two layers: the outer one fails if the wait itself fails, which ends the
    // loop, and the inner one stays empty while the program still runs.
    auto status = second->child.try_wait();
    EXPECT_TRUE(status);
    if (!status) break;
    ended = *status;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The text is read after the loop even when the bound has passed, so a failing test can still
  // show what was said.
  std::ifstream in(said, std::ios::binary);
  return {ended, std::string(std::istreambuf_iterator<char>(in), {})};
}

// Fixture for the commands: it keeps the events sent to the page as parsed JSON in one list, in
// the order they came. Events arrive from the analysis and batch threads while the test looks at
// them, so the list is touched only under events_lock_, and events_changed_ wakes a test that
// waits for one.
class LaunchTest : public app_test::CommandHost {
 protected:
  void SetUp() override {
    CommandHost::SetUp();
    host_.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard hold(events_lock_);
      events_.emplace_back(std::string(name), json::parse(payload));
      events_changed_.notify_all();
    };
    app::suporte_cmd::set_sound_sink([](std::uint32_t) {});
    bursts_ = (root_ / "rajadas").string();
    make_bursts(bursts_);
    // The commands refuse a folder the program never handed out, so the test's own folder is
    // entered as the folder dialog would do it.
    app::main::remember_given_folder(app::main::given_folders(), bursts_);
  }

  // Two bursts of five shots, a minute apart, 100 ms between the shots of a burst.
  static void make_bursts(const fs::path& dir, int bursts = 2, int shots = 5) {
    fs::create_directories(dir);
    for (int b = 0; b < bursts; ++b) {
      // One texture for the whole burst: its shots show the same picture and differ in their time
      // alone.
      const auto texture = noise_rgb(96, 64, static_cast<std::uint32_t>(b + 1));
      for (int s = 0; s < shots; ++s) {
        engine::jpeg::ExifFields f;
        // The burst number is the minute and the shot sets the fraction: burst 1, shot 2 is taken
        // at 10:01:00 with a sub-second of 300. The first and last of five shots lie 400 ms apart.
        f.date = fmt::format("2024:05:01 10:{:02}:00", b);
        f.sub_second = std::to_string(100 + s * 100);
        f.serial = "CAM";
        // 0xE1 is the APP1 marker, the segment in which a JPEG carries its EXIF data.
        const auto bytes = engine::testing::make_jpeg(
            engine::testing::JpegFixture{}.size(96, 64).with(texture).marker(
                0xE1, engine::testing::exif_payload(engine::jpeg::build_exif(f))));
        // File numbers run on from burst to burst, so name order is also time order: with five
        // shots, burst 1, shot 0 becomes IMG_0006.jpg.
        std::ofstream(dir / fmt::format("IMG_{:04}.jpg", b * shots + s + 1), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
      }
    }
  }

  // Returns copies, so the caller can go through them without the lock while new events come in.
  std::vector<json> events(std::string_view name) {
    std::lock_guard hold(events_lock_);
    std::vector<json> out;
    for (const auto& [n, p] : events_) {
      if (n == name) out.push_back(p);
    }
    return out;
  }

  // The first event of that name the test accepts, waiting for it at most `limit`.
  // Only events from position `from` on count.
  std::optional<json> wait_event(std::string_view name, const std::function<bool(const json&)>& ok,
                                 std::chrono::seconds limit = std::chrono::seconds(60),
                                 std::size_t from = 0) {
    std::unique_lock hold(events_lock_);
    std::optional<json> found;
    // The list is searched before the first sleep, so an event that came before the call is found
    // too. When the limit passes the list is searched once more, and `found` stays empty if
    // nothing fits.
    events_changed_.wait_for(hold, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        const auto& [n, p] = events_[i];
        if (n == name && ok(p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Runs a command that must succeed. A refusal fails the test but does not stop it: the caller
  // goes on with a null value.
  json value(const std::string& command, const json& args) {
    const auto a = call(command, args.dump());
    EXPECT_TRUE(a.answered) << command;
    EXPECT_EQ(a.answer.kind, Kind::Value) << command << ": " << a.answer.text;
    return a.answer.kind == Kind::Value ? json::parse(a.answer.text) : json();
  }

  // The counterpart for a command that must be refused. The text is handed back even if the
  // command succeeded, so that the caller's comparison shows what was answered instead.
  std::string refusal(const std::string& command, const json& args) {
    const auto a = call(command, args.dump());
    EXPECT_TRUE(a.answered) << command;
    EXPECT_EQ(a.answer.kind, Kind::Refusal) << command << " answered " << a.answer.text;
    return a.answer.text;
  }

  // Returns the number of this reading. Later commands send it back as `gen`, and one that names
  // another reading is refused.
  std::uint64_t read_folder(const std::string& folder) {
    return value("folder_info", {{"source", folder}})["gen"].get<std::uint64_t>();
  }

  // Reads the folder, runs its burst analysis to the end and returns the final state.
  json analyse(const std::string& folder) {
    read_folder(folder);
    std::size_t from = 0;
    {
      // The place in the list is noted before the start: a folder analysed earlier in the same
      // test already has a final event there, which would otherwise be taken for the end of this
      // run.
      std::lock_guard hold(events_lock_);
      from = events_.size();
    }
    const json started = value("corrida_analyze", {{"source", folder}});
    EXPECT_EQ(started["source"], folder);
    const auto last = wait_event("corrida", [&](const json& s) {
      // An analysis ends in one of two ways, ready or with an error. Waiting for ready alone would
      // sit out the whole minute after a failure.
      return s["source"] == folder && (s["ready"] == true || !s["error"].is_null());
    }, std::chrono::seconds(60), from);
    EXPECT_TRUE(last) << "the analysis ended";
    return last.value_or(json());
  }

  std::mutex events_lock_;
  std::condition_variable events_changed_;
  std::vector<std::pair<std::string, json>> events_;
  std::string bursts_;
};

// ---------------------------------------------------------------------------------------------
// Burst analysis

TEST_F(LaunchTest, AnalysisReportsWhileReadingThenItsResultAndLayout) {
  const std::uint64_t gen = read_folder(bursts_);
  // Every decode slot held: the reader cannot start a photo until the test lets it.
  engine::DecodeGate& gate = engine::DecodeGate::instance();
  gate.acquire_urgent();
  // The whole answer is compared, so a field added or lost shows up as well. The path goes in
  // through dump(), which adds the quotes and escapes that JSON needs.
  const json started = value("corrida_analyze", {{"source", bursts_}});
  EXPECT_EQ(started, json::parse(fmt::format(
                         R"({{"source":{},"total":10,"done":0,"ready":false,"error":null,"bursts":0,)"
                         R"("multi":0,"no_time":0,"keep":[0,0,0],"overrides":0}})",
                         json(bursts_).dump())));
  EXPECT_TRUE(wait_event("corrida", [](const json& s) { return s["ready"] == false; }))
      << "an event while the photos are read";
  EXPECT_EQ(refusal("corrida_layout", {{"source", bursts_}, {"gen", gen}}), cc::kStillRunning);
  EXPECT_EQ(refusal("corrida_override", {{"source", bursts_}, {"burst", 0}, {"frame", 0}}),
            cc::kNotThisBurst)
      << "while running the override names no burst";
  // The slots must be given back on each way through the test, as other decoding in this process
  // waits for them. The checks since they were taken are therefore of the kind that records a
  // failure and goes on.
  gate.release();

  const auto last = wait_event("corrida", [](const json& s) { return s["ready"] == true; });
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["done"], 10);
  EXPECT_EQ((*last)["bursts"], 2);
  EXPECT_EQ((*last)["multi"], 2);
  EXPECT_EQ((*last)["no_time"], 0);
  // The number of photos picked in the whole folder with one, two and three picks per burst: two
  // bursts give 2, then 4, and a third pick adds none here.
  EXPECT_EQ((*last)["keep"], json::parse("[2,4,4]"));
  for (const json& e : events("corrida")) EXPECT_LE(e["done"], e["total"]);

  const json layout = value("corrida_layout", {{"source", bursts_}, {"gen", gen}, {"keep", 2}});
  ASSERT_EQ(layout["bursts"].size(), 2u);
  const json& first = layout["bursts"][0];
  EXPECT_EQ(first["n"], 0);
  EXPECT_EQ(first["frames"], json::parse("[0,1,2,3,4]"));
  EXPECT_EQ(first["picks"].size(), 2u);
  EXPECT_TRUE(first["forced"].is_null());
  EXPECT_EQ(first["t0"], "10:00:00");
  // The shots run from sub-second 100 to 500, which is 0.4 s.
  EXPECT_EQ(first["span_s"], 0.4);
  EXPECT_EQ(first["d0"], "2024-05-01");
  EXPECT_EQ(layout["bursts"][1]["t0"], "10:01:00");
  for (const json& v : first["sharp"]) {
    EXPECT_GE(v.get<double>(), 0.0);
    EXPECT_LE(v.get<double>(), 1.0);
  }
  // No `keep` is one pick per burst, 5 the same as 3.
  EXPECT_EQ(value("corrida_layout", {{"source", bursts_}, {"gen", gen}})["bursts"][0]["picks"].size(), 1u);
  EXPECT_EQ(value("corrida_layout", {{"source", bursts_}, {"gen", gen}, {"keep", 5}}),
            value("corrida_layout", {{"source", bursts_}, {"gen", gen}, {"keep", 3}}));

  // The same unchanged folder: the same job, no second reading.
  const json again = value("corrida_analyze", {{"source", bursts_}});
  EXPECT_EQ(again, *last);
  const auto lines = log_lines();
  // The line is written when a reading starts, so a count of one shows that the second request was
  // answered from the job already there.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("rajadas: analisando 10 fotos (1 trabalhadores)") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_EQ(value("corrida_status", {{"source", bursts_}}), *last);
  // The status belongs to the folder of the job; for another folder it is null and not a refusal.
  EXPECT_TRUE(value("corrida_status", {{"source", photos_}}).is_null());
}

TEST_F(LaunchTest, OverridesAreSetReplacedRemovedAndCleared) {
  const json done = analyse(bursts_);
  ASSERT_EQ(done["ready"], true);
  const json src = bursts_;
  auto set = [&](int burst, int frame) {
    return value("corrida_override", {{"source", src}, {"burst", burst}, {"frame", frame}});
  };
  EXPECT_EQ(set(0, 4)["overrides"], 1);
  EXPECT_EQ(set(0, 3)["overrides"], 1) << "a second choice replaces the first";
  // Asks for one pick per burst, so the chosen frame must take the place of the one the analysis
  // would have picked.
  const json layout = value("corrida_layout", {{"source", src}, {"gen", 1}, {"keep", 1}});
  EXPECT_EQ(layout["bursts"][0]["forced"], 3);
  EXPECT_EQ(layout["bursts"][0]["picks"], json::parse("[3]"));
  // Frames are numbered through the whole folder and not within a burst: burst 1 holds 5 to 9.
  // Frame 5 is therefore right here and refused for burst 0 just below.
  EXPECT_EQ(set(1, 5)["overrides"], 2);

  EXPECT_EQ(refusal("corrida_override", {{"source", src}, {"burst", 0}, {"frame", 5}}), cc::kNotThisBurst);
  EXPECT_EQ(refusal("corrida_override", {{"source", src}, {"burst", 2}, {"frame", 0}}), cc::kNotThisBurst);
  // Burst and frame would be accepted; the refusal comes from the reading number alone.
  EXPECT_EQ(refusal("corrida_override", {{"source", src}, {"burst", 0}, {"frame", 1}, {"gen", 7}}),
            app::pasta::kFolderChanged);
  EXPECT_EQ(refusal("corrida_override", {{"source", photos_}, {"burst", 0}, {"frame", 1}}), cc::kNotReady);

  EXPECT_EQ(value("corrida_override_remove", {{"source", src}, {"burst", 0}})["overrides"], 1);
  EXPECT_EQ(value("corrida_override_remove", {{"source", src}, {"burst", 9}})["overrides"], 1)
      << "removing what is not there changes nothing";
  // Clearing where there is no job answers null, whereas setting a choice there is refused.
  EXPECT_TRUE(value("corrida_override_clear", {{"source", photos_}}).is_null());
  const json cleared = value("corrida_override_clear", {{"source", src}, {"gen", 1}});
  EXPECT_EQ(cleared["overrides"], 0);
  // The counts are back to what the analysis gave, so no trace of the choices is left in them.
  EXPECT_EQ(cleared["keep"], done["keep"]);
}

TEST_F(LaunchTest, AnotherFolderOrChangedPhotosReplaceTheJob) {
  ASSERT_EQ(analyse(bursts_)["ready"], true);
  value("corrida_override", {{"source", bursts_}, {"burst", 0}, {"frame", 1}});

  // The same folder with one photo more: a new reading, a new job without the overrides.
  make_bursts(fs::path(bursts_) / "mais", 1, 1);
  const json changed = analyse(bursts_);
  EXPECT_EQ(changed["total"], 11);
  EXPECT_EQ(changed["overrides"], 0);

  const std::string other = (root_ / "outra").string();
  make_bursts(other, 1, 3);
  app::main::remember_given_folder(app::main::given_folders(), other);
  const json second = analyse(other);
  EXPECT_EQ(second["total"], 3);
  // Three shots in one burst give a single pick, whichever number per burst is asked for.
  EXPECT_EQ(second["keep"], json::parse("[1,1,1]"));
  // One job is kept at a time: once the second folder has been analysed, the first has neither a
  // status nor a burst to choose in.
  EXPECT_TRUE(value("corrida_status", {{"source", bursts_}}).is_null()) << "superseded";
  EXPECT_EQ(refusal("corrida_override", {{"source", bursts_}, {"burst", 0}, {"frame", 0}}), cc::kNotReady);
}

TEST_F(LaunchTest, BurstCommandsWaitWhileABatchExports) {
  // Raised by hand, with no batch behind it: the commands look at this flag alone.
  state_.exporting->store(true);
  const std::string wait(cc::kExporting), chosen(cc::kNotChosen);
  // This folder was never handed out, so each command has two reasons to refuse it, and the answer
  // shows which is checked first.
  const std::string never = (root_ / "nunca").string();
  const std::vector<std::pair<std::string, json>> rows = {
      {"corrida_analyze", {{"source", bursts_}}},
      {"corrida_layout", {{"source", bursts_}, {"gen", 1}}},
      {"corrida_override", {{"source", bursts_}, {"burst", 0}, {"frame", 0}}},
      {"corrida_override_remove", {{"source", bursts_}, {"burst", 0}}},
      {"corrida_override_clear", {{"source", bursts_}}},
  };
  for (const auto& [command, args] : rows) {
    EXPECT_EQ(refusal(command, args), wait) << command;
    json elsewhere = args;
    elsewhere["source"] = never;
    EXPECT_EQ(refusal(command, elsewhere), chosen) << command << ": the folder check comes first";
  }
  // Asking for the status is allowed during an export. It is null because no analysis was let
  // through above.
  EXPECT_TRUE(value("corrida_status", {{"source", bursts_}}).is_null());
}

// ---------------------------------------------------------------------------------------------
// Burst and light options of a batch

TEST_F(LaunchTest, BatchOptionsRefuseInOrder) {
  const std::vector<fs::path> photos = app::pasta::read(app::pasta::import_slot(), bursts_, true)->photos;
  const std::string folder = (root_ / "pasta").string();
  fs::create_directories(folder);
  const fs::path outside = root_ / "fora.jpg";
  std::ofstream(outside) << "x";
  // A link inside the folder handed out, to that photo outside it.
  const fs::path link = fs::path(bursts_) / "atalho.jpg";
  // The link's own path lies in a folder that was handed out. It must still be refused below,
  // because what counts is where it leads.
  fs::create_symlink(outside, link);
  using Req = app::records::CorridaReq;
  struct Row {
    Req req;
    std::string refusal;
  };
  const std::string not_done =
      "A análise das rajadas desta pasta não aconteceu. Volte ao passo 1 e escolha a pasta de novo.";
  // The fields are the burst choice, the picks per burst, the light choice, the reference photo
  // and the size limit in MB. Rows with more than one bad value fix the order of the checks: "x",
  // "y" and 3 together name the burst option, "y" and 3 the light option. No analysis has run, so
  // "melhores" is refused before its missing reference is noticed.
  const std::vector<Row> rows = {
      {{"x", {}, "y", {}, 3}, "Opção de rajadas inválida (x)."},
      {{{}, {}, "y", {}, 3}, "Opção de luz inválida (y)."},
      {{"melhores", {}, {}, {}, 3}, "Limite de tamanho inválido (3 MB). Escolha 12, 5 ou 2 MB, ou nenhum."},
      {{"melhores", {}, "referencia", {}, {}}, not_done},
      {{"separar", {}, {}, {}, {}}, not_done},
      {{{}, {}, "referencia", {}, {}}, "Escolha a foto de referência para igualar a luz."},
      {{{}, {}, "referencia", folder, {}}, std::string(cc::kReferenceMissing)},
      {{{}, {}, "referencia", (root_ / "nada.jpg").string(), {}}, std::string(cc::kReferenceMissing)},
      // An existing photo the program never handed out is no reference either.
      {{{}, {}, "referencia", outside.string(), {}}, std::string(cc::kReferenceMissing)},
      {{{}, {}, "referencia", link.string(), {}}, std::string(cc::kReferenceMissing)},
  };
  for (const Row& row : rows) {
    const auto plan = cc::light_options(photos, bursts_, row.req);
    ASSERT_FALSE(plan) << row.refusal;
    EXPECT_EQ(plan.error(), row.refusal);
  }
  // An empty list of photos is refused even when no option is set.
  EXPECT_EQ(cc::light_options({}, bursts_, std::nullopt).error(), "Nenhuma foto sobrou para exportar.");

  const auto none = cc::light_options(photos, bursts_, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->photos, photos);
  EXPECT_EQ(none->summary, "");
  EXPECT_FALSE(none->split);
  EXPECT_EQ(none->light, cc::LightChoice::None);
  EXPECT_EQ(none->max_bytes, 0u);
  // A limit of 0 is the same as no limit.
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{{}, {}, {}, {}, 0})->max_bytes, 0u);

  // A photo inside a folder handed out, or one the file dialog handed out, is a reference.
  const auto inside = cc::light_options(photos, bursts_, Req{{}, {}, "referencia", photos[3].string(), 12});
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->light, cc::LightChoice::Reference);
  // The bound in bytes stays 5% under the size named to the user: 12 MB is 12,000,000 bytes, and
  // 95% of that is 11,400,000.
  EXPECT_EQ(inside->max_bytes, 11'400'000u);
  EXPECT_EQ(inside->summary, "luz igualada à foto de referência; até 12 MB por foto");
  // The very file refused in the rows above is accepted once it has been handed out, so those rows
  // have to be checked before this line.
  cc::remember_reference(outside);
  EXPECT_TRUE(cc::light_options(photos, bursts_, Req{{}, {}, "referencia", outside.string(), {}}));
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{{}, {}, "cena", {}, {}})->summary,
            "luz igualada por cena");
}

TEST_F(LaunchTest, BestAndSplitFollowAFinishedAnalysis) {
  const std::vector<fs::path> photos = app::pasta::read(app::pasta::import_slot(), bursts_, true)->photos;
  using Req = app::records::CorridaReq;
  // Running: refused until it has finished.
  engine::DecodeGate::instance().acquire_urgent();
  // The held slots keep the analysis from finishing, so the refusal below does not depend on how
  // fast this machine is.
  value("corrida_analyze", {{"source", bursts_}});
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"melhores", {}, {}, {}, {}}).error(),
            "A análise das rajadas ainda não terminou. Espere ela chegar a 100% ou escolha \"Todas "
            "as fotos\".");
  engine::DecodeGate::instance().release();
  ASSERT_TRUE(wait_event("corrida", [](const json& s) { return s["ready"] == true; }));

  const auto best = cc::light_options(photos, bursts_, Req{"melhores", 2, {}, {}, {}});
  ASSERT_TRUE(best) << best.error();
  EXPECT_EQ(best->photos.size(), 4u);
  EXPECT_EQ(best->summary, "só as melhores: 4 de 10 fotos (2 por rajada)");
  // The picks come back in path order and not by sharpness, so the export goes through them in the
  // order of the folder.
  EXPECT_TRUE(std::is_sorted(best->photos.begin(), best->photos.end()));
  // The number per burst is brought into the range 1 to 3: 0 counts as 1 and gives one photo from
  // each of the two bursts, and 7 counts as 3 in the summary below.
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"melhores", 0, {}, {}, {}})->photos.size(), 2u);
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"melhores", 7, {}, {}, {}})->summary,
            "só as melhores: 4 de 10 fotos (3 por rajada)");

  const auto split = cc::light_options(photos, bursts_, Req{"separar", {}, {}, {}, {}});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->photos, photos);
  ASSERT_TRUE(split->split);
  EXPECT_EQ(split->split->folders, (std::vector<std::string>{"Melhores", "Outras"}));
  std::vector<fs::path> melhores;
  // choices runs side by side with the photos, and each entry is an index into folders: 0 is
  // "Melhores", 1 is "Outras".
  for (std::size_t i = 0; i < photos.size(); ++i) {
    if (split->split->choices[i] == 0) melhores.push_back(photos[i]);
  }
  // The split was asked for without a number and still matches the choice of two per burst, so two
  // is what an unset number means here.
  EXPECT_EQ(melhores, best->photos);
  EXPECT_EQ(split->summary, "separadas em pastas: 4 em \"Melhores\" e 6 em \"Outras\"");

  const auto three = cc::light_options(photos, bursts_, Req{"melhores", {}, "referencia", photos[0].string(), 5});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->summary,
            "só as melhores: 4 de 10 fotos (2 por rajada); luz igualada à foto de referência; até 5 "
            "MB por foto");
  // 95% of 5,000,000 bytes.
  EXPECT_EQ(three->max_bytes, 4'750'000u);

  // A photo touched after the analysis.
  fs::last_write_time(photos[6], fs::last_write_time(photos[6]) + std::chrono::seconds(5));
  const std::string changed =
      "As fotos da pasta mudaram depois da análise das rajadas. Volte ao passo 1 e escolha a pasta "
      "de novo.";
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"melhores", {}, {}, {}, {}}).error(), changed);
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"separar", {}, {}, {}, {}}).error(), changed);
  // "todas" takes nothing from the analysis, so a stale one does not stand in its way.
  EXPECT_TRUE(cc::light_options(photos, bursts_, Req{"todas", {}, {}, {}, {}}));
}

TEST_F(LaunchTest, AFailedAnalysisRefusesSplitButNotAll) {
  const std::vector<fs::path> photos = app::pasta::read(app::pasta::import_slot(), bursts_, true)->photos;
  // With the slots held the reader cannot run to its end first, so the cancel is sure to find the
  // analysis unfinished. The slots are released afterwards so that the reader can go on and
  // report.
  engine::DecodeGate::instance().acquire_urgent();
  value("corrida_analyze", {{"source", bursts_}});
  cc::cancel_unfinished();
  engine::DecodeGate::instance().release();
  const auto failed = wait_event("corrida", [](const json& s) { return !s["error"].is_null(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], cc::kCancelled);
  using Req = app::records::CorridaReq;
  EXPECT_EQ(cc::light_options(photos, bursts_, Req{"separar", {}, {}, {}, {}}).error(),
            "A análise das rajadas desta pasta não deu certo. Escolha \"Todas as fotos\" ou volte ao "
            "passo 1 e escolha a pasta de novo.");
  EXPECT_TRUE(cc::light_options(photos, bursts_, Req{"todas", {}, {}, {}, {}}));
  // The next analysis of the folder starts afresh.
  const json again = value("corrida_analyze", {{"source", bursts_}});
  EXPECT_TRUE(again["error"].is_null());
  // The cancelled job is not handed out again as that of an unchanged folder would be: the count
  // starts from 0.
  EXPECT_EQ(again["done"], 0);
  // Its reading thread must not outlive the test.
  EXPECT_TRUE(wait_event("corrida", [](const json& s) { return s["ready"] == true; }));
}

// ---------------------------------------------------------------------------------------------
// The batch launcher

TEST_F(LaunchTest, LauncherRefusesInOrder) {
  const std::string src = bursts_;
  // Enters a folder as handed out and returns its path as text, whether or not it exists yet. The
  // rows below can then fail on the relation between the two folders and not on a folder nobody
  // chose.
  const auto given = [](const fs::path& p) {
    app::main::remember_given_folder(app::main::given_folders(), p);
    return p.string();
  };
  const std::string out = given(root_ / "saida");
  const std::string sub = given(fs::path(src) / "prontas");
  fs::create_directories(fs::path(src) / "prontas");
  const std::string sibling = given(root_ / "rajadas2");
  const std::string upper = given(root_ / "RAJADAS");
  const std::string dotdot = given(fs::path(src) / "prontas" / "..");
  fs::create_symlink(fs::path(src) / "prontas", root_ / "atalho");
  const std::string link_inside = given(root_ / "atalho");
  fs::create_symlink(src, root_ / "atalho-raiz");
  const std::string link_same = given(root_ / "atalho-raiz");
  const std::string empty = given(root_ / "vazia");
  fs::create_directories(empty);
  const std::string never = (root_ / "nunca").string();

  const std::string same(app::main::kSameFolder), inside(app::main::kInsideFolder);
  const std::string none_selected =
      "Nenhuma foto foi selecionada. Aprove pelo menos uma foto, ou pule a seleção para tratar todas.";
  struct Row {
    json args;
    std::string refusal;
  };
  // The first rows carry several bad values and drop one at a time, which fixes the order of the
  // checks: the missing preset, the quality, the size, the import folder, the export folder.
  // Folders are compared by where they lead, so a trailing slash, ".." or a link does not hide
  // that the export would land in the import folder or inside it.
  const std::vector<Row> rows = {
      {{{"source", never}, {"dest", src}, {"look", "meu:sumiu"}, {"quality", 90}},
       std::string(app::main::kPresetGone)},
      {{{"source", never}, {"dest", src}, {"quality", 90}, {"longEdge", 2000}},
       "Qualidade de exportação inválida (90%). Escolha 100%, 80%, 60% ou 50%."},
      {{{"source", never}, {"dest", src}, {"longEdge", 2000}},
       "Tamanho de exportação inválido (2000 px). Escolha 1.500, 3.500 ou 4.500 px, ou Original."},
      {{{"source", never}, {"dest", src}}, std::string(cc::kNotChosen)},
      {{{"source", src}, {"dest", never}}, std::string(app::main::kExportNotChosen)},
      {{{"source", src}, {"dest", src + "/"}}, same},
      {{{"source", src}, {"dest", dotdot}}, same},
      {{{"source", src}, {"dest", link_same}}, same},
      {{{"source", src}, {"dest", sub}}, inside},
      {{{"source", src}, {"dest", link_inside}}, inside},
      // Siblings and another letter case are other folders: the checks go on.
      {{{"source", src}, {"dest", sibling}, {"selecao", json::array()}}, none_selected},
      {{{"source", src}, {"dest", upper}, {"selecao", json::array()}}, none_selected},
      {{{"source", empty}, {"dest", out}}, "Não encontrei fotos na pasta de importação."},
      {{{"source", src}, {"dest", out}, {"selecao", json::array()}, {"corrida", {{"mode", "x"}}}},
       none_selected},
      {{{"source", src}, {"dest", out}, {"selecao", {(root_ / "nada.jpg").string()}}},
       "As fotos da pasta mudaram depois da seleção. Volte ao passo 1 e escolha a pasta de novo."},
      {{{"source", src}, {"dest", out}, {"corrida", {{"mode", "x"}}}}, "Opção de rajadas inválida (x)."},
      {{{"source", src}, {"dest", out}, {"corrida", {{"mode", "melhores"}}}},
       "A análise das rajadas desta pasta não aconteceu. Volte ao passo 1 e escolha a pasta de novo."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(refusal("start_import", row.args), row.refusal) << row.args.dump();
  }
  // A refusal must leave the flag down, or the next start would be turned away as busy.
  EXPECT_FALSE(state_.exporting->load());

  // The same arguments are used for the update and for the running batch, so nothing but the state
  // can cause these two refusals.
  state_.updating = true;
  EXPECT_EQ(refusal("start_import", {{"source", src}, {"dest", out}}), app::main::kUpdating);
  EXPECT_FALSE(state_.exporting->load());
  state_.updating = false;
  state_.exporting->store(true);
  EXPECT_EQ(refusal("start_import", {{"source", src}, {"dest", out}}), app::main::kBusy);
  EXPECT_TRUE(state_.exporting->load()) << "the running batch keeps its flag";
  // The marker in the data folder stands for a batch under way, so no refused start may leave one.
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
}

TEST_F(LaunchTest, WithoutRawReadingTheSentenceNamesJpeg) {
  ::setenv("DRAVIK_RAW", "0", 1);
  const std::string raws = (root_ / "so-raw").string();
  fs::create_directories(raws);
  // With raw reading switched off a .nef file does not count as a photo, so the folder reads as
  // empty.
  write(fs::path(raws) / "a.nef", "x");
  app::main::remember_given_folder(app::main::given_folders(), raws);
  app::main::remember_given_folder(app::main::given_folders(), root_ / "saida");
  EXPECT_EQ(refusal("start_import", {{"source", raws}, {"dest", (root_ / "saida").string()}}),
            "Não encontrei fotos JPEG na pasta de importação.");
}

TEST_F(LaunchTest, AFailureAfterTheBusyGuardLowersTheFlagAndRemovesTheMarker) {
  const fs::path out = root_ / "saida";
  app::main::remember_given_folder(app::main::given_folders(), out);
  app::main::Launch launch;
  launch.state = &state_;
  launch.how.data_dir = data_;
  // Throws what std::thread throws when the system has no thread to spare. By then the batch has
  // been announced in the log, so this is a failure late in the launch.
  launch.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  app::records::StartImport args;
  args.source = bursts_;
  args.dest = out.string();
  const auto started = app::main::start_import_blocking(launch, args);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), app::main::kLaunchFailed);
  // Both have to be taken back. A flag left up would make each later start busy until the program
  // closes, and a marker left behind would look like a run that died.
  EXPECT_FALSE(state_.exporting->load());
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  // The start and the failure are the last two lines, in that order. Size, quality and look were
  // left unset in the arguments, so the line shows their defaults.
  EXPECT_TRUE(app_test::is_log_line(
      lines[lines.size() - 2],
      "início: exportação de 10 fotos (lado maior 3500 px, qualidade 80%, acabamento padrao)"));
  EXPECT_TRUE(app_test::is_log_line(lines.back(),
                                    "exportação: falhou | Erro interno ao preparar a exportação."));
}

// Batches that run, in real worker processes.
class LaunchSlow : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // Read by the sanitizer at start-up, so it reaches only the worker processes.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    launch_.state = &state_;
    launch_.how.data_dir = data_;
    // The batch starts this program as its worker, so a crash or hang set through the environment
    // happens in another process.
    launch_.how.worker = built_paths::test_program;
    launch_.how.events = [this](std::string_view name, const json& payload) {
      if (name == "progress") {
        std::ifstream in(data_ / app::exportador::kRunDetailFile);
        // Read while the batch runs, because the detail file is removed when it ends. It may not
        // be there at the moment of an event, and empty text is then passed over.
        std::string text{std::istreambuf_iterator<char>(in), {}};
        // This lock has to end with the inner block: host_.emit takes the same mutex, and a thread
        // that locks a std::mutex twice can block itself for good.
        std::lock_guard hold(events_lock_);
        if (!text.empty()) details_.push_back(std::move(text));
      }
      host_.emit(name, payload.dump());
    };
    // Reports are gathered in a list that the tests can count and look into.
    launch_.how.reports = [this](const app::exportador::FailureReport& r) {
      std::lock_guard hold(events_lock_);
      reports_.push_back(r);
    };
  }

  // The final event can reach the page before the launcher lowers the flag, so a test that looks
  // at the flag waits here first. After ten seconds it returns either way, and the caller's own
  // check decides.
  void wait_flag_down() {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (state_.exporting->load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Cancels the batch and waits for its end, once, when asked or when it goes: a hung worker would
  // keep the batch, and this process, alive however the test leaves.
  struct Cancel {
    // Must hold something that can be called when the object goes: an empty std::function would
    // throw out of the destructor, which ends the process. An empty lambda is the way to say that
    // nothing is left to do.
    std::function<void()> run;
    ~Cancel() { run(); }
  };

  // Starts a batch of the bursts into "saida" whose one hung photo is never written, and waits
  // for its first progress; the result cancels it.
  std::unique_ptr<Cancel> start_hung_batch() {
    ::setenv("DRAVIK_TEST_HANG_AFTER", "1", 1);
    const fs::path out = root_ / "saida";
    app::main::remember_given_folder(app::main::given_folders(), out);
    app::records::StartImport args;
    args.source = bursts_;
    args.dest = out.string();
    const auto started = app::main::start_import_blocking(launch_, args);
    EXPECT_TRUE(started) << (started ? std::string() : started.error());
    // Made in place: a Cancel moved from would run its own copy as it goes.
    auto cancel = std::make_unique<Cancel>();
    cancel->run = [this] {
      {
        // The lock is given back before the wait below, so this thread cannot hold up a batch that
        // still has to reach batch_cancel on its way out.
        std::lock_guard hold(state_.batch_cancel_lock);
        if (state_.batch_cancel) (*state_.batch_cancel)->store(true);
      }
      EXPECT_TRUE(wait_event("done", [](const json&) { return true; }, std::chrono::seconds(300)))
          << slurp(data_ / "dravik.log");
      wait_flag_down();
    };
    // Without a running batch no "done" would ever come, and the wait for it would last its full
    // five minutes.
    if (!started) cancel->run = [] {};
    EXPECT_TRUE(!started || wait_event("progress", [](const json&) { return true; }, std::chrono::seconds(300)))
        << slurp(data_ / "dravik.log");
    return cancel;
  }

  app::main::Launch launch_;
  // Both lists are filled from the batch's threads under events_lock_. The tests read them without
  // it, so they do so once the batch has ended.
  std::vector<std::string> details_;
  std::vector<app::exportador::FailureReport> reports_;
};

TEST_F(LaunchSlow, ACrashedWorkerRestartsAtLevelOneAndExportsEveryPhoto) {
  ::setenv("DRAVIK_TEST_CRASH_AFTER", "3", 1);
  const fs::path out = root_ / "saida";
  app::main::remember_given_folder(app::main::given_folders(), out);
  app::records::StartImport args;
  args.source = bursts_;
  args.dest = out.string();
  args.nome = "festa";
  const auto started = app::main::start_import_blocking(launch_, args);
  ASSERT_TRUE(started) << started.error();
  // The call returns the number of photos as soon as the batch is under way, not when it ends: the
  // flag is still up on the next line.
  EXPECT_EQ(*started, 10u);
  EXPECT_TRUE(state_.exporting->load());
  // The export folder is put on the second list too, the one for folders that were exported to.
  EXPECT_TRUE(app::main::is_given_folder(app::main::export_folders(), out));
  // The burst commands wait for the batch.
  EXPECT_EQ(refusal("corrida_analyze", {{"source", bursts_}}), cc::kExporting);
  EXPECT_EQ(refusal("start_import", {{"source", bursts_}, {"dest", out.string()}}), app::main::kBusy);

  ASSERT_TRUE(wait_event("done", [](const json&) { return true; }, std::chrono::seconds(300)))
      << slurp(data_ / "dravik.log");
  const json done = events("done").at(0);
  // The crash was recovered from, so the page gets the end of the batch and no failure.
  EXPECT_TRUE(events("failed").empty());
  EXPECT_EQ(done["exported"], 10);
  EXPECT_EQ(done["total"], 10);
  EXPECT_EQ(done["safe_level"], 1);
  wait_flag_down();
  EXPECT_FALSE(state_.exporting->load());

  const auto notices = events("notice");
  EXPECT_TRUE(std::any_of(notices.begin(), notices.end(), [](const json& n) {
    return n.value("kind", "") == "safe" && n.value("level", 0) == 1;
  }));
  // The level is written down as well, so it outlives this run of the program.
  EXPECT_EQ(json::parse(slurp(data_ / "seguro.json"))["level"], 1);
  std::vector<std::string> names, want;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // festa-0001.jpg to festa-0010.jpg: photos written before the crash and after the restart share
  // one numbering, without a gap or a number used twice.
  for (int i = 1; i <= 10; ++i) want.push_back(fmt::format("festa-{:04}.jpg", i));
  EXPECT_EQ(names, want) << "contiguous names, no .part left";
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento-detalhe.json"));

  // Photo names: plain for the page, anonymised (once) in the log, the detail file and reports.
  bool plain_fly = false;
  for (const json& p : events("progress")) {
    for (const json& n : p["fly"]) plain_fly |= n.get<std::string>().starts_with("IMG_");
  }
  EXPECT_TRUE(plain_fly);
  std::set<std::string> anonymised;
  for (int i = 1; i <= 10; ++i) {
    // The detail file adds the picture's size to the anonymised name, so the set is built with the
    // same ending. Comparing with names made by anon_name also catches one that was anonymised
    // twice.
    anonymised.insert(engine::diag::anon_name(fmt::format("IMG_{:04}.jpg", i)).value() + " 96x64");
  }
  EXPECT_FALSE(details_.empty());
  for (const std::string& d : details_) {
    const json detail = json::parse(d);
    for (const json& n : detail["fly"]) EXPECT_TRUE(anonymised.contains(n.get<std::string>())) << d;
  }
  // One crash makes one report; the photos that went well after the restart add none.
  ASSERT_EQ(reports_.size(), 1u);
  const std::string photo = reports_[0].context["photo"].get<std::string>();
  EXPECT_EQ(photo.find("IMG_"), std::string::npos) << photo;
  const std::string log = slurp(data_ / "dravik.log");
  EXPECT_EQ(log.find("IMG_"), std::string::npos) << log;
  EXPECT_NE(log.find("exportação: terminou | 10 de 10 fotos, 0 falhas (modo seguro 1)"),
            std::string::npos)
      << log;
}

TEST_F(LaunchSlow, APlainWorkerErrorFailsTheBatchOnce) {
  std::ofstream(root_ / "arquivo") << "x";
  // The parent of this folder is a plain file, so the folder cannot be created. The worker then
  // ends with an error it can explain, which is another case than a crash.
  const fs::path out = root_ / "arquivo" / "saida";
  app::main::remember_given_folder(app::main::given_folders(), out);
  app::records::StartImport args;
  args.source = bursts_;
  args.dest = out.string();
  const auto started = app::main::start_import_blocking(launch_, args);
  ASSERT_TRUE(started) << started.error();
  const auto failed = wait_event("failed", [](const json&) { return true; }, std::chrono::seconds(120));
  ASSERT_TRUE(failed) << slurp(data_ / "dravik.log");
  EXPECT_TRUE(failed->get<std::string>().starts_with("Não consegui criar a pasta de exportação: "))
      << *failed;
  wait_flag_down();
  // The error would be the same on each attempt, so it is told once: no second round appears in
  // the log, and the batch does not go on to "done".
  EXPECT_EQ(events("failed").size(), 1u);
  EXPECT_TRUE(events("done").empty());
  EXPECT_TRUE(reports_.empty()) << "not retried";
  EXPECT_FALSE(state_.exporting->load());
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento-detalhe.json"));
  EXPECT_EQ(slurp(data_ / "dravik.log").find("rodada 2"), std::string::npos);
}

// A second start of the program on the data folder of one that is exporting leaves it alone:
// the batch's marker and job stay as they are, nothing is reported, and the second start ends
// saying that the program is already open. This test process is the first program: it holds the
// data folder as the desktop program does, and its batch stays in flight, its one hung photo
// never written, until the test cancels it.
TEST_F(LaunchSlow, ASecondStartDuringABatchTouchesNothingAndSaysSo) {
  ASSERT_EQ(app::main::hold_data_folder(data_).kind, app::main::FolderHold::Kind::Held);
  const auto cancel = start_hung_batch();
  // A check that fails inside the helper does not stop this test, so it leaves here. The
  // destructor of `cancel` still ends a batch that was started.
  if (::testing::Test::HasFailure()) return;
  // The detail file may come later than the first progress event, so it is waited for; the
  // assertion below fails if it has not appeared after a minute.
  for (const auto until = Clock::now() + std::chrono::seconds(60);
       !fs::exists(data_ / app::exportador::kRunDetailFile) && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Both texts are taken before the second start, to be compared byte for byte after it.
  const std::string stage = slurp(data_ / "em_andamento.txt");
  const std::string job = slurp(data_ / app::exportador::kJobFile);
  ASSERT_TRUE(stage.starts_with("exportação de 10 fotos")) << stage;
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(fs::exists(data_ / app::exportador::kRunDetailFile));

  // Also once the running program's lock file is gone: the folder itself stays held.
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "lock file deleted" : "lock file in place");
    if (deleted) {
      // The second round starts the program once more without the lock file, while the same batch
      // is still running.
      ASSERT_TRUE(fs::remove(data_ / "dravik.lock"));
    }
    const auto [ended, said] = second_start(root_ / "segunda.txt");
    ASSERT_TRUE(ended) << "the second start did not end";
    // The second program ends by itself with code 0: finding the folder held is an ordinary end,
    // neither an error nor a signal.
    EXPECT_EQ(*ended, (platform_os::ExitStatus{false, 0}));
    EXPECT_TRUE(said.ends_with("O Dravik já está aberto.\n")) << said;
  }

  EXPECT_EQ(slurp(data_ / "em_andamento.txt"), stage);
  EXPECT_EQ(slurp(data_ / app::exportador::kJobFile), job);
  EXPECT_TRUE(fs::exists(data_ / app::exportador::kRunDetailFile));
  EXPECT_FALSE(fs::exists(data_ / "relatorios")) << "no report";
  const std::string log = slurp(data_ / "dravik.log");
  // The log is shared through the data folder, so a second start that went too far would leave its
  // heading or a warning in it.
  EXPECT_EQ(log.find("=== Dravik"), std::string::npos) << log;
  EXPECT_EQ(log.find("ATENÇÃO"), std::string::npos) << log;
}

// A batch whose data folder was moved away and made again while it ran ends without removing the
// marker, job and worker error that another program put at their paths meanwhile.
TEST_F(LaunchSlow, ABatchEndingRemovesNoFileItDidNotWrite) {
  const auto cancel = start_hung_batch();
  if (::testing::Test::HasFailure()) return;
  ASSERT_TRUE(fs::exists(data_ / "em_andamento.txt"));
  ASSERT_TRUE(fs::exists(data_ / app::exportador::kJobFile));
  ASSERT_TRUE(fs::exists(data_ / app::exportador::kWorkerErrorFile));

  // The files move along with the renamed folder, but the path the batch knows now leads to a new
  // one. Its clean-up by path would meet the other program's files, put there under the same three
  // names.
  fs::rename(data_, root_ / "movida");
  fs::create_directories(data_);
  const std::map<std::string, std::string> others = {
      {"em_andamento.txt", "exportação de 3 fotos (de outro programa)"},
      {std::string(app::exportador::kJobFile), R"({"out_dir":"/outro"})"},
      {std::string(app::exportador::kWorkerErrorFile), "do outro"},
  };
  for (const auto& [name, text] : others) std::ofstream(data_ / name, std::ios::binary) << text;
  // Ends the batch now, so that its clean-up has run before the files are compared. The empty
  // lambda after it keeps the destructor from doing the same again.
  cancel->run();
  cancel->run = [] {};
  for (const auto& [name, text] : others) EXPECT_EQ(slurp(data_ / name), text) << name;
}

// Whatever becomes of a running program's lock file, and on a file system that keeps no locks,
// a second program finds the data folder held: it says so, ends and leaves the folder as it was.
class SecondStart : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Read by the sanitizer at start-up, so it reaches only the second programs.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }
};

TEST_F(SecondStart, WhateverBecomesOfTheLockFileTheRunningProgramKeepsTheFolder) {
  // One way to spoil the lock file, applied while this process holds the folder.
  // without_permission_override starts the second program without root's power to read any file;
  // without_locks makes locking unavailable for this folder from the start.
  struct Damage {
    const char* what;
    std::function<void(const fs::path& lock)> make;
    bool without_permission_override = false;
    bool without_locks = false;
  };
  const std::vector<Damage> damages = {
      {"deleted", [](const fs::path& lock) { ASSERT_TRUE(fs::remove(lock)); }},
      {"replaced by a folder", [](const fs::path& lock) {
         fs::remove(lock);
         // A folder with something in it, so that a plain removal of the lock path fails.
         fs::create_directories(lock / "dentro");
       }},
      {"replaced by a dangling link", [this](const fs::path& lock) {
         fs::remove(lock);
         // The link points into a folder that does not exist. A program that followed it and made
         // the missing parts would create "sumiu", which is looked for at the end.
         fs::create_symlink(root_ / "sumiu" / "x", lock);
       }},
      {"made unreadable", [](const fs::path& lock) {
         ASSERT_EQ(::chmod(lock.c_str(), 0), 0);
       }, true},
      {"replaced by a FIFO", [](const fs::path& lock) {
         fs::remove(lock);
         // Opening a FIFO to read normally blocks until someone writes, so a second start that
         // simply opened the lock file would hang and run into the bound.
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       }},
      {"on a file system without locks", [](const fs::path&) {}, false, true},
  };
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  // The XDG rules ask for a runtime folder that its owner alone can use, hence 0700.
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    // Each case gets a data home of its own, named after it, because this process may still hold
    // the folders of the earlier cases.
    const fs::path home = root_ / d.what;
    const fs::path data = home / "com.ostrel.dravik";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    if (d.without_locks) ::setenv("DRAVIK_TEST_NO_FLOCK", data.c_str(), 1);
    ASSERT_EQ(app::main::hold_data_folder(data).kind, app::main::FolderHold::Kind::Held);
    // The folder is held first and damaged afterwards, as happens to a program that is already
    // running.
    d.make(data / "dravik.lock");
    // Taken after the damage, so the comparison at the end shows what the second program alone
    // added or removed.
    std::set<fs::path> before;
    for (const auto& e : fs::directory_iterator(data)) before.insert(e.path().filename());

    // As root, the permissions of a file bind only a program without the power to override them.
    fs::path program = built_paths::test_program;
    std::vector<std::string> arguments;
    if (d.without_permission_override && ::geteuid() == 0) {
      program = "/usr/bin/setpriv";
      // Dropping both powers from the inheritable and the bounding set keeps the program that
      // setpriv starts from getting them back.
      arguments = {"--inh-caps=-dac_override,-dac_read_search",
                   "--bounding-set=-dac_override,-dac_read_search", built_paths::test_program};
    }
    const auto [ended, said] = second_start(root_ / "segunda.txt", program, arguments);
    ASSERT_TRUE(ended) << "the second start did not end";
    EXPECT_EQ(*ended, (platform_os::ExitStatus{false, 0}));
    EXPECT_TRUE(said.ends_with("O Dravik já está aberto.\n")) << said;
    std::set<fs::path> after;
    for (const auto& e : fs::directory_iterator(data)) after.insert(e.path().filename());
    EXPECT_EQ(after, before);
  }
  ::unsetenv("DRAVIK_TEST_NO_FLOCK");
  EXPECT_FALSE(fs::exists(root_ / "sumiu"));
}

// Whatever becomes of a running program's data folder at its path (renamed away and made again,
// removed, replaced by a link to another folder), a second program started on that path finds it
// held, says so and ends, making nothing there.
TEST_F(SecondStart, WhateverBecomesOfTheDataFolderItsPathStaysHeld) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path& data)>>> damages = {
      {"renamed away and made again", [](const fs::path& data) {
         // The folder this process holds moves along to "movida", and the path now leads to a new,
         // empty one. A lock on the old folder or on a file in it says nothing about the new one.
         fs::rename(data, data.parent_path() / "movida");
         fs::create_directories(data);
       }},
      {"removed", [](const fs::path& data) { fs::remove_all(data); }},
      {"replaced by a link", [this](const fs::path& data) {
         fs::rename(data, data.parent_path() / "movida");
         fs::create_directories(root_ / "outra pasta");
         fs::create_directory_symlink(root_ / "outra pasta", data);
       }},
  };
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  // Uses error codes instead of exceptions, because in one case the folder does not exist: the
  // listing is then empty, and a folder made by the second program shows as a change of type.
  const auto listing = [](const fs::path& p) {
    std::set<fs::path> names;
    std::error_code ec;
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
      names.insert(it->path().filename());
    }
    return names;
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    const fs::path home = root_ / what;
    const fs::path data = home / "com.ostrel.dravik";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ASSERT_EQ(app::main::hold_data_folder(data).kind, app::main::FolderHold::Kind::Held);
    damage(data);
    // Looks at the path itself and does not follow a link, so a link replaced by a real folder, or
    // a removed folder made again, is noticed.
    const auto type = fs::symlink_status(data).type();
    const auto before = listing(data);

    const auto [ended, said] = second_start(root_ / "segunda.txt");
    ASSERT_TRUE(ended) << "the second start did not end";
    EXPECT_EQ(*ended, (platform_os::ExitStatus{false, 0}));
    EXPECT_TRUE(said.ends_with("O Dravik já está aberto.\n")) << said;
    EXPECT_EQ(fs::symlink_status(data).type(), type);
    // The listing does follow a link, so files left in the folder it leads to would show here too.
    EXPECT_EQ(listing(data), before);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Another local user can open neither the data folder nor its lock file, so cannot hold a lock on
// either to keep the program from starting; a folder an earlier build left open to others is
// closed by the next start.
TEST_F(SecondStart, AnotherUserCanOpenNeitherTheDataFolderNorItsLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (::getpwnam("nobody") == nullptr || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs the user nobody and setpriv";
  }
  // Whether `nobody` can open `path` for reading, as a shared flock needs.
  const auto others_open = [this](const fs::path& path) {
    // The shell opens the path for reading and ends with 0 if that worked. The path arrives as $0,
    // the first argument after the script, so spaces and quotes in it need no escaping.
    auto opener = platform_os::spawn_piped(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh",
                                 "-c", "exec 3<\"$0\"", path.string()},
        root_ / "outro.txt");
    EXPECT_TRUE(opener);
    // Where the attempt itself goes wrong the answer is true, which fails the checks that expect
    // the path to be closed. A broken helper cannot pass for a closed folder.
    if (!opener) return true;
    ::close(opener->input);
    ::close(opener->output);
    for (;;) {
      auto status = opener->child.try_wait();
      if (!status) return true;
      if (*status) return **status == platform_os::ExitStatus{false, 0};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  // Opens the way to the data folder for everyone. Otherwise the other user would be stopped at
  // the test's own folder, and the checks would say nothing about the modes below it.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  for (const bool earlier_build : {false, true}) {
    SCOPED_TRACE(earlier_build ? "left by an earlier build" : "made by this build");
    const fs::path data = root_ / (earlier_build ? "antiga" : "nova") / "com.ostrel.dravik";
    if (earlier_build) {
      fs::create_directories(data);
      std::ofstream(data / "dravik.lock", std::ios::binary) << "";
      ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
      ASSERT_EQ(::chmod((data / "dravik.lock").c_str(), 0644), 0);
      // Shows that the helper can answer true at all, and that it is the hold below that closes
      // the two paths.
      ASSERT_TRUE(others_open(data)) << "the fixture is open to others";
      ASSERT_TRUE(others_open(data / "dravik.lock"));
    }
    ASSERT_EQ(app::main::hold_data_folder(data).kind, app::main::FolderHold::Kind::Held);
    EXPECT_FALSE(others_open(data));
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);  // only so that the file's own mode is what bars
    EXPECT_FALSE(others_open(data / "dravik.lock"));
  }
}

// A worker that dies before it speaks: the batch goes on inside the program within the same
// attempt, and the crash marker says so while it runs.
TEST_F(LaunchSlow, AWorkerDeadAtStartMovesTheBatchInsideTheProgramAndMarksIt) {
  ::setenv("DRAVIK_TEST_CHILD_DIE_AT_START", "1", 1);
  const fs::path out = root_ / "saida";
  app::main::remember_given_folder(app::main::given_folders(), out);
  app::records::StartImport args;
  args.source = bursts_;
  args.dest = out.string();
  const auto started = app::main::start_import_blocking(launch_, args);
  ASSERT_TRUE(started) << started.error();
  bool marked = false;
  const auto until = Clock::now() + std::chrono::seconds(300);
  // The marker exists only while the batch runs, so it is read again every 10 ms until it carries
  // the ending or the batch is over.
  while (!marked && state_.exporting->load() && Clock::now() < until) {
    const std::string stage = slurp(data_ / "em_andamento.txt");
    // Both ends of the text are checked: the mark is added to the stage, which still says what is
    // being exported.
    marked = stage.starts_with("exportação de 10 fotos") && stage.ends_with(" [dentro da tela]");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(marked);
  ASSERT_TRUE(wait_event("done", [](const json&) { return true; }, std::chrono::seconds(300)))
      << slurp(data_ / "dravik.log");
  EXPECT_EQ(events("done").at(0)["exported"], 10);
  wait_flag_down();
  const std::string log = slurp(data_ / "dravik.log");
  EXPECT_NE(log.find("o processo separado nem chegou a dizer que nasceu"), std::string::npos) << log;
  // Moving inside the program does not use up an attempt, so the log shows no second round.
  EXPECT_EQ(log.find("rodada 2"), std::string::npos) << "the same attempt, not a new one";
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
}

// Inside the program the watchdog can only tell a hung run to stop; the batch gives up, and the
// stopped run writes nothing more beside the next attempt or batch.
TEST_F(LaunchSlow, ARunInsideTheProgramThatWasGivenUpOnNeverWritesAgain) {
  ::setenv("DRAVIK_TEST_CHILD_DIE_AT_START", "1", 1);
  ::setenv("DRAVIK_TEST_HANG_AFTER", "1", 1);
  ::setenv("DRAVIK_WATCHDOG_SECS", "1", 1);
  // The job is built by hand and given to the supervisor directly, without the launcher, so its
  // result comes back to this thread when the batch gives up.
  app::exportador::Job job;
  const fs::path in = root_ / "grandes";
  fs::create_directories(in);
  // Twelve large photos keep the run busy, so there is still work in hand when the watchdog tells
  // it to stop.
  for (int i = 0; i < 12; ++i) {
    const auto bytes = engine::testing::make_jpeg(
        engine::testing::JpegFixture{}.size(2000, 1500).with(noise_rgb(2000, 1500, i + 7)).at_quality(80));
    job.files.push_back(in / fmt::format("G_{:02}.jpg", i));
    std::ofstream(job.files.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  job.out_dir = root_ / "saida";
  job.look_id = "padrao";
  job.long_edge = 0;
  job.log_path = data_ / "dravik.log";
  const auto result = app::exportador::supervise(launch_.how, job, std::make_shared<std::atomic<bool>>(false));
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("mesmo no modo mais seguro"), std::string::npos) << result.error();
  const auto listing = [&] {
    std::vector<std::string> names;
    // If the export folder was never made the error code is set, and the list stays empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(job.out_dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  // Taken as soon as the supervisor has given up; a photo that turns up after this was written by
  // a run that had been stopped.
  const auto at_the_end = listing();
  // At least one photo, the hung one, is missing, so the run really was cut short.
  EXPECT_LT(at_the_end.size(), job.files.size());
  // The stopped run has no way left to say when it is done: give its photos in hand their time.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(listing(), at_the_end);
  // The writer that hangs for ever stays behind in this process: leave without running exit
  // handlers under it, and so without TearDown, whose folder goes first.
  std::error_code ec;
  fs::remove_all(root_, ec);
  // _Exit does not flush the C streams, so the test's output is written out first. The result has
  // to travel in the exit code, as the test framework does not get to finish either.
  std::fflush(nullptr);
  if (::testing::Test::HasFailure()) std::_Exit(1);
  std::_Exit(0);
}

// The run inside the program with its right to write taken away: it treats, writes nothing and
// leaves nothing behind.
TEST_F(LaunchSlow, ARunWithARevokedTokenWritesNothing) {
  app::exportador::Job job;
  job.files = app::pasta::read(app::pasta::import_slot(), bursts_, true)->photos;
  job.files.resize(2);
  job.out_dir = root_ / "saida";
  job.look_id = "padrao";
  job.long_edge = 0;
  job.log_path = data_ / "dravik.log";
  // Revoked before the run starts, so there is no moment at which a photo could still be written.
  engine::pipeline::WriteToken token;
  token.revoke();
  std::atomic<bool> cancel{false};
  const auto summary = app::exportador::run_export(job, [](const json&) {}, cancel, false, &token);
  // Losing the right to write is not an error: the run ends normally, with nothing exported and no
  // photo counted as failed.
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->exported, 0u);
  EXPECT_TRUE(summary->failed.empty());
  std::error_code ec;
  // The run may have made the export folder before it came to write, so an empty folder passes as
  // well as none.
  EXPECT_TRUE(fs::is_empty(job.out_dir, ec) || !fs::exists(job.out_dir));
}

}  // namespace
