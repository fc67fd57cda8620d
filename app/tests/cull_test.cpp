// The smart selection through the command handler: a folder of small JPEG photos with capture
// times (one burst of 13 within a second, one of 3, one photo without a time), prepared, analysed
// in both modes without a detector network, reviewed, confirmed and looked at in the loupe.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cull_cmd.h"
#include "app/pasta.h"
#include "app/taste.h"
#include "app/tests/command_host.h"
#include "engine/cull/analyze.h"
#include "engine/cull/ia.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"
#include "models/detector.h"

namespace {

using app::dispatch::Answer;
using Kind = app::dispatch::Answer::Kind;
using nlohmann::json;
namespace fs = std::filesystem;
namespace cull = app::cull_cmd;

// The 13 photos of a00..a12, the 3 of b0..b2 and z.jpg. Valid indices run from 0 to 16, so the
// tests use 17 as the first index that must be refused.
constexpr std::size_t kPhotos = 17;

// Builds a 160x120 JPEG of noise from the seed: the same seed gives the same pixels, and the sharp
// detail gives the analysis something to measure. Without a date no EXIF segment is written at
// all, and `subsec` is then ignored.
std::vector<std::uint8_t> cull_photo_bytes(unsigned seed, std::optional<std::string> date,
                                           std::optional<std::string> subsec) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> px(160 * 120 * 3);
  // Values stay within 40 to 209, clear of pure black and pure white.
  for (auto& p : px) p = static_cast<std::uint8_t>(40 + rng() % 170);
  engine::testing::JpegFixture f = engine::testing::JpegFixture{}.size(160, 120).with(px).at_quality(92);
  if (date) {
    const auto fields = engine::testing::fields([&](engine::jpeg::ExifFields& e) {
      e.date = date;
      e.sub_second = subsec;
    });
    // 0xE1 is JPEG's APP1 marker, the segment in which readers look for EXIF data.
    f.marker(0xE1, engine::testing::exif_payload(engine::jpeg::build_exif(fields)));
  }
  return engine::testing::make_jpeg(f);
}

// The keys of a JSON object text at its top level, in the order written.
std::vector<std::string> top_keys(const std::string& text) {
  std::vector<std::string> keys;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  // The last argument turns exceptions off: bad text comes back as a discarded value, which the
  // next line reports together with the text itself.
  const json parsed = json::parse(text, watch, false);
  EXPECT_FALSE(parsed.is_discarded()) << text;
  return keys;
}

using Keys = std::vector<std::string>;

// The error of a loupe answer, or an empty text for a success, so that an unexpected success shows
// up as a failed comparison instead of a read of an error that isn't there.
std::string refusal_text(const std::expected<app::records::CullPhoto, std::string>& r) {
  return r ? std::string() : r.error();
}

class CullCommands : public app_test::CommandHost {
 protected:
  void SetUp() override {
    CommandHost::SetUp();
    folder_ = (root_ / "selecao").string();
    fs::create_directories(folder_);
    // a00..a12: 80 ms apart; b0..b2: 300 ms apart; z: no capture time.
    for (int k = 0; k < 13; ++k) {
      // The fraction is padded to three digits because EXIF reads it as decimals of a second: 80
      // ms must be "080", as "80" would mean 0.80 s. The last photo, k = 12, lands on "960", so
      // all 13 share one second.
      put(fmt::format("a{:02}.jpg", k), cull_photo_bytes(k, "2024:05:01 10:00:00", fmt::format("{:03}", 80 * k)));
    }
    for (int k = 0; k < 3; ++k) {
      put(fmt::format("b{}.jpg", k), cull_photo_bytes(100 + k, "2024:05:01 10:05:00", fmt::format("{:03}", 300 * k)));
    }
    put("z.jpg", cull_photo_bytes(200, std::nullopt, std::nullopt));
    // The folder has to be remembered as given before a command names it; the preparation test
    // shows the refusal that comes otherwise. Then folder_info reads the folder and hands out the
    // generation that the later calls must carry.
    app::main::remember_given_folder(app::main::given_folders(), folder_);
    const Answer info = call("folder_info", args("{}")).answer;
    ASSERT_EQ(info.kind, Kind::Value) << info.text;
    gen_ = json::parse(info.text)["gen"].get<std::uint64_t>();
    ASSERT_EQ(json::parse(info.text)["total"], kPhotos);
  }

  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(fs::path(folder_) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // The folder and generation joined with more arguments given as a JSON object text.
  std::string args(const std::string& more) {
    // Source and generation are written last, so they replace any given in `more`. Tests that need
    // another folder, a stale generation or none build their JSON by hand and use call() directly.
    json a = json::parse(more);
    a["source"] = folder_;
    a["gen"] = gen_;
    return a.dump();
  }

  // The answer's text exactly as sent, for checks on key order or on the whole text, which parsing
  // would lose.
  std::string raw_of(const std::string& command, const std::string& more = "{}") {
    const app_test::Answered a = call(command, args(more));
    EXPECT_EQ(a.answer.kind, Kind::Value) << command << ": " << a.answer.text;
    return a.answer.text;
  }

  json value_of(const std::string& command, const std::string& more = "{}") {
    const app_test::Answered a = call(command, args(more));
    EXPECT_TRUE(a.answered) << command;
    EXPECT_EQ(a.answer.kind, Kind::Value) << command << ": " << a.answer.text;
    // A refusal is plain text and not JSON, so it gives a null value here after the failure is
    // recorded, instead of a parse exception that hides the refusal's message.
    return a.answer.kind == Kind::Value ? json::parse(a.answer.text) : json();
  }

  std::string refusal_of(const std::string& command, const std::string& more = "{}") {
    const app_test::Answered a = call(command, args(more));
    EXPECT_EQ(a.answer.kind, Kind::Refusal) << command << ": " << a.answer.text;
    return a.answer.text;
  }

  // Polls the status as the page does until the run has left loading and analysing.
  json wait_for_run() {
    // The limit keeps a stuck run from hanging the test: after 120 s a failure is recorded and the
    // last status returned, so the caller's own check on the phase fails as well.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    json status;
    while (std::chrono::steady_clock::now() < until) {
      status = value_of("cull_status");
      const std::string phase = status.value("phase", "");
      if (phase != "loading" && phase != "analyzing") return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the run did not end: " << status.dump();
    return status;
  }

  // Prepares, starts and waits to the end. `liked` is the text of a JSON array of photo indices
  // and is sent as the shown photos too, so each liked photo counts as one the user was shown.
  json run_mode(const std::string& mode, const std::string& liked = "[]") {
    value_of("cull_prepare");
    const json started = value_of("cull_start", fmt::format(R"({{"mode":"{}","liked":{},"shown":{}}})",
                                                            mode, liked, liked));
    // "ready" is accepted as well, because on so small a folder the worker may have finished by
    // the time the start command composes its answer.
    EXPECT_TRUE(started["phase"] == "loading" || started["phase"] == "analyzing" ||
                started["phase"] == "ready")
        << started.dump();
    return wait_for_run();
  }

  std::string taste_text() { return slurp(data_ / "selecao-gosto.json"); }

  bool logged(std::string_view message) {
    for (const std::string& line : log_lines()) {
      if (app_test::is_log_line(line, message)) return true;
    }
    return false;
  }

  std::string folder_;
  std::uint64_t gen_ = 0;
};

// Follows a folder from no state to prepared. The indices follow the file names: 0 to 12 are the
// burst of 13, 13 to 15 the burst of 3, and 16 the photo without a time, which forms a burst of
// its own. That makes 3 bursts, 2 of them with more than one photo, and 16 photos with a
// sub-second.
TEST_F(CullCommands, PreparationGroupsOnceAndShowsTheCalibrationBursts) {
  EXPECT_EQ(call("cull_status", json{{"source", folder_}}.dump()).answer.text, "null");
  const json first = value_of("cull_prepare");
  EXPECT_EQ(first["source"], folder_);
  EXPECT_EQ(first["total"], kPhotos);
  EXPECT_EQ(first["bursts"], 3);
  EXPECT_EQ(first["multi"], 2);
  EXPECT_EQ(first["peak_fps"], 13);
  EXPECT_EQ(first["with_subsec"], 16);
  // The burst of 13 shows 12 of its photos, the first and the last among them.
  EXPECT_EQ(first["calib"], json::parse("[[0,1,2,3,4,5,6,7,8,9,10,12],[13,14,15],[16]]"));
  EXPECT_EQ(first["ready"], false);
  EXPECT_TRUE(first["mode"].is_null());
  EXPECT_EQ(first["learned"], 0);
  EXPECT_EQ(first["hardware"].size(), 6u);
  EXPECT_EQ(top_keys(raw_of("cull_prepare")),
            (Keys{"source", "total", "bursts", "multi", "peak_fps", "with_subsec", "calib", "hardware",
                  "ready", "mode", "learned"}));

  // This is the third preparation of the same generation. It must give the same answer from the
  // grouping already held, which the single grouping line counted in the log below confirms.
  EXPECT_EQ(value_of("cull_prepare"), first);
  int grouped = 0;
  for (const std::string& line : log_lines()) {
    grouped += line.find("seleção: 17 fotos, 3 rajadas pelo tempo, pico de 13 fotos/s (") != std::string::npos;
  }
  EXPECT_EQ(grouped, 1);
  EXPECT_EQ(raw_of("cull_status"),
            fmt::format(R"({{"source":{},"phase":"prepared","mode":null,"done":0,"total":17,"rate":0,)"
                        R"("eta_s":0,"took_s":0,"error":null,"engines":null}})",
                        json(folder_).dump()));

  // Refusals: an empty folder, a stale generation, a folder never handed out.
  EXPECT_EQ(refusal_of("cull_layout"), cull::kNotAnalyzed);
  // Three refusals told apart by their text: a known folder with a generation it doesn't have, a
  // folder never remembered (refused whatever its generation), and then that same folder once
  // remembered, which gets as far as being found empty.
  const json stale = json{{"source", folder_}, {"gen", gen_ + 1}};
  EXPECT_EQ(call("cull_prepare", stale.dump()).answer.text, app::pasta::kFolderChanged);
  const std::string other = (root_ / "vazia").string();
  fs::create_directories(other);
  const json never = json{{"source", other}, {"gen", 1}};
  EXPECT_EQ(call("cull_prepare", never.dump()).answer.text,
            "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo.");
  app::main::remember_given_folder(app::main::given_folders(), other);
  const json empty = json::parse(call("folder_info", json{{"source", other}}.dump()).answer.text);
  EXPECT_EQ(call("cull_prepare", json{{"source", other}, {"gen", empty["gen"]}}.dump()).answer.text,
            cull::kNoPhotos);
}

TEST_F(CullCommands, BothModesEndReadyWithoutADetectorNetwork) {
  if (!models::detector_model().empty()) GTEST_SKIP() << "this build holds a detector network";
  struct Case {
    std::string mode;
    bool opens_detector;
  };
  // Both modes run on the same folder, one after the other, so the second also shows that a
  // finished analysis can be replaced by one in another mode. The full mode tries to open the
  // detector and the fast one doesn't, hence the single detector line expected in the log.
  for (const Case& c : {Case{"padrao", true}, Case{"fast", false}}) {
    SCOPED_TRACE(c.mode);
    const json status = run_mode(c.mode, "[0]");
    EXPECT_EQ(status["phase"], "ready") << status.dump();
    EXPECT_EQ(status["mode"], c.mode);
    EXPECT_EQ(status["done"], kPhotos);
    EXPECT_TRUE(status["error"].is_null());
    EXPECT_EQ(status["engines"], json::parse(R"x({"detector":"sem detector (assunto pela nitidez)",)x"
                                             R"x("faces":false,"appearance":"grade de cor e contraste"})x"));
    const float took = status["took_s"].get<float>();
    // A run may be too short to give a time above zero; the rate is then not a division by it, and
    // there is nothing to compare.
    if (took > 0) {
      EXPECT_FLOAT_EQ(status["rate"].get<float>(), static_cast<float>(kPhotos) / took);
    }
    EXPECT_EQ(status["eta_s"], 0);

    const std::string layout_text = raw_of("cull_layout");
    EXPECT_EQ(top_keys(layout_text), (Keys{"burst", "bursts", "default_fps", "has_style", "mode"}));
    const json layout = json::parse(layout_text);
    EXPECT_EQ(layout["mode"], c.mode);
    EXPECT_EQ(layout["burst"].size(), kPhotos);
    // The analysis may split the time bursts further by the colours of their subjects.
    EXPECT_GE(layout["bursts"].get<int>(), 3);
    for (const json& b : layout["burst"]) EXPECT_LT(b.get<int>(), layout["bursts"].get<int>());
    EXPECT_EQ(layout["default_fps"], 10);
    // The full mode keeps its detector switch (and sizes) without a detector, and finds no
    // subject among detections it never had.
    auto ready = cull::ready_analysis(folder_, gen_);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->analysis->detector_used, c.opens_detector);
    for (const auto& f : ready->analysis->facts) EXPECT_FALSE(f.flags & engine::cull::analyze::kHasSubject);
    const json again = value_of("cull_prepare");
    EXPECT_EQ(again["ready"], true);
    EXPECT_EQ(again["mode"], c.mode);
  }
  int detector_lines = 0;
  for (const std::string& line : log_lines()) {
    detector_lines += line.find("seleção: detector não abriu") != std::string::npos;
  }
  EXPECT_EQ(detector_lines, 1);
  EXPECT_TRUE(logged(fmt::format("seleção: detector não abriu, seguindo sem ele | {}",
                                 engine::cull::ia::kNoModelText)));
  EXPECT_TRUE(logged("seleção: começando a Seleção Padrão em 17 fotos (1 marcadas na calibração)"));
  EXPECT_TRUE(logged("seleção: começando a Seleção Rápida em 17 fotos (1 marcadas na calibração)"));
}

// Index 17 is one past the last photo. It is refused in `liked` and also in `shown`, even when the
// liked photo itself exists.
TEST_F(CullCommands, StartRefusesUnknownPhotosAndAnswersARunningAnalysis) {
  EXPECT_EQ(refusal_of("cull_start", R"({"mode":"fast"})"), cull::kNotAnalyzed);
  value_of("cull_prepare");
  EXPECT_EQ(refusal_of("cull_start", R"({"mode":"fast","liked":[17]})"), cull::kPhotoGone);
  EXPECT_EQ(refusal_of("cull_start", R"({"mode":"fast","liked":[1],"shown":[1,17]})"), cull::kPhotoGone);
  EXPECT_EQ(value_of("cull_status")["phase"], "prepared");

  // A run under way: a start answers its status and starts nothing; a cancel raises its flag.
  std::uint64_t run = 0;
  {
    // The phase is set by hand with no worker behind it, so it can't move on during the checks.
    // The block ends the hold on the lock before the next commands, which read this state and are
    // waited for on this thread.
    std::lock_guard hold(cull::cull_state().lock);
    cull::CullState& s = *cull::cull_state().state;
    s.phase = cull::CullPhase::Loading;
    s.mode = app::records::CullMode::Fast;
    run = s.run;
  }
  const json answered = value_of("cull_start", R"({"mode":"padrao","liked":[2]})");
  EXPECT_EQ(answered["phase"], "loading");
  EXPECT_EQ(answered["mode"], "fast");
  // Cancelling raises the flag and leaves the phase as it is; moving back to prepared is the
  // worker's task, and there is none here. The unchanged run number and the empty liked list then
  // show that the refused start left no trace.
  EXPECT_EQ(value_of("cull_cancel")["phase"], "loading");
  std::lock_guard hold(cull::cull_state().lock);
  const cull::CullState& s = *cull::cull_state().state;
  EXPECT_EQ(s.run, run);
  EXPECT_TRUE(s.liked.empty());
  EXPECT_TRUE(s.cancel->load());
}

TEST_F(CullCommands, AWorkerWritesOnlyItsOwnRun) {
  value_of("cull_prepare");
  // Puts the shared state into a loading run and builds the package a worker would get for it. An
  // offset of 0 makes the package belong to the current run; any other makes it a leftover of
  // another one. The lock is released when the package is returned, before the worker starts.
  const auto package = [](bool cancelled, std::uint64_t run_offset) {
    std::lock_guard hold(cull::cull_state().lock);
    cull::CullState& s = *cull::cull_state().state;
    s.phase = cull::CullPhase::Loading;
    s.mode = app::records::CullMode::Fast;
    s.cancel->store(cancelled);
    cull::StartPackage p;
    p.folder = s.folder;
    p.bursts = s.bursts;
    p.cancel = s.cancel;
    p.done = s.done;
    p.run = s.run + run_offset;
    p.mode = app::records::CullMode::Fast;
    return p;
  };
  // Cancelled: back to prepared, no error, whatever the analysis said.
  cull::run_cull_worker(package(true, 0));
  EXPECT_EQ(value_of("cull_status")["phase"], "prepared");
  EXPECT_TRUE(value_of("cull_status")["error"].is_null());
  EXPECT_TRUE(logged("seleção: análise cancelada"));
  // A worker of a replaced run finishes its analysis and changes nothing.
  cull::run_cull_worker(package(false, 1000));
  const json untouched = value_of("cull_status");
  EXPECT_EQ(untouched["phase"], "loading");
  // Had the leftover worker stored its result, the engines would be filled in here.
  EXPECT_TRUE(untouched["engines"].is_null());
  // Its own run: ready.
  cull::run_cull_worker(package(false, 0));
  EXPECT_EQ(value_of("cull_status")["phase"], "ready");
}

// Reviews one finished analysis again and again under different limits and marks. A review is
// computed from what is sent with it: marks from one call don't carry over to the next.
TEST_F(CullCommands, ReviewRecountsUnderANewLimitAndMarks) {
  EXPECT_EQ(refusal_of("cull_review", R"({"fps":0})"), cull::kNotAnalyzed);
  ASSERT_EQ(run_mode("fast")["phase"], "ready");
  const json open = value_of("cull_review", R"({"fps":0})");
  EXPECT_EQ(open["state"].size(), kPhotos);
  EXPECT_EQ(open["score"].size(), kPhotos);
  EXPECT_EQ(open["counts"]["total"], kPhotos);
  EXPECT_EQ(open["counts"]["fps"], 0);

  const json limited = value_of("cull_review", R"({"fps":5})");
  EXPECT_GT(limited["counts"]["fps"].get<int>(), 0);
  // The limit takes photos from the approved and counts them under "fps". With no marks, the two
  // together must equal the approved count without a limit, so no photo is lost or counted twice.
  EXPECT_EQ(limited["counts"]["approved"].get<int>() + limited["counts"]["fps"].get<int>(),
            open["counts"]["approved"].get<int>());
  // 120 is the highest limit accepted and 121 the first refused.
  EXPECT_EQ(value_of("cull_review", R"({"fps":120})")["counts"]["total"], kPhotos);
  EXPECT_EQ(refusal_of("cull_review", R"({"fps":121})"), cull::kBadFps);
  EXPECT_EQ(refusal_of("cull_review", R"({"fps":0,"manual":[[17,true]]})"), cull::kPhotoGone);

  // The last mark of a photo wins.
  const json rejected = value_of("cull_review", R"({"fps":0,"manual":[[4,true],[4,false]]})");
  // This 17 is a state value, not the photo count or an index: the state of a photo rejected by
  // hand. Approved photos have states below 10, which is also how the selection test picks out the
  // expected paths.
  EXPECT_EQ(rejected["state"][4], 17);
  EXPECT_EQ(rejected["counts"]["manual"], 1);
  const json approved = value_of("cull_review", R"({"fps":0,"manual":[[4,false],[4,true]]})");
  EXPECT_LT(approved["state"][4].get<int>(), 10);

  EXPECT_EQ(top_keys(raw_of("cull_review", R"({"fps":0})")), (Keys{"state", "score", "critical", "counts"}));

  // Another generation of the same folder is not this analysis.
  put("c.jpg", cull_photo_bytes(300, std::nullopt, std::nullopt));
  const json info = json::parse(call("folder_info", json{{"source", folder_}}.dump()).answer.text);
  ASSERT_EQ(info["gen"], gen_ + 1);
  EXPECT_EQ(refusal_of("cull_review", R"({"fps":0})"), app::pasta::kFolderChanged);
  gen_ += 1;
  EXPECT_EQ(refusal_of("cull_review", R"({"fps":0})"), cull::kNotAnalyzed);
}

// Photos 1 and 2 are liked in the calibration; the marks then reject 1 and approve 3. The
// selection must return the paths the review approves under the same marks, in index order, and
// teach the taste from photos 2 and 3.
TEST_F(CullCommands, SelectionTeachesTheTasteAndResetForgetsIt) {
  ASSERT_EQ(run_mode("fast", "[1,2]")["phase"], "ready");
  const std::string marks = R"({"fps":0,"manual":[[3,true],[1,false]]})";
  const json review = value_of("cull_review", marks);
  const json paths = value_of("cull_selection", marks);
  auto ready = cull::ready_analysis(folder_, gen_);
  ASSERT_TRUE(ready.has_value());
  json expected = json::array();
  for (std::size_t i = 0; i < kPhotos; ++i) {
    if (review["state"][i].get<int>() < 10) expected.push_back(ready->folder->photos[i].string());
  }
  EXPECT_EQ(paths, expected);

  // The photos the user kept: 2 of the calibration picks (1 was rejected by hand) and 3 by hand.
  const std::vector<std::uint32_t> positive = {2, 3};
  const app::taste::Stats want = app::taste::Stats::collect(*ready->analysis, positive);
  ASSERT_GT(want.n, 0);
  const auto stored = app::taste::parse(taste_text());
  ASSERT_TRUE(stored.has_value()) << taste_text();
  // An exact comparison of doubles: the statistics must come back from the JSON file with no digit
  // lost. The other mode's record stays all zero.
  EXPECT_EQ(stored->fast, want);
  EXPECT_EQ(stored->padrao, app::taste::Stats{});
  EXPECT_FALSE(fs::exists(data_ / "selecao-gosto.json.tmp"));
  const auto n = app::taste::rounded_weight(want.n);
  // Both numbers are the same because the taste was empty before this batch.
  EXPECT_TRUE(logged(fmt::format("seleção: gosto aprendido com {} foto(s) deste lote; {} no total", n, n)));
  EXPECT_EQ(value_of("cull_prepare")["learned"], n);

  // Confirming again replaces this analysis's part instead of adding it twice.
  const std::string before = taste_text();
  value_of("cull_selection", marks);
  // Adding the batch a second time would give twice want.n here.
  EXPECT_EQ(app::taste::parse(taste_text())->fast.n, want.n);

  // Nothing approved: refused, the taste untouched.
  std::string all_out = R"({"fps":0,"manual":[)";
  // Rejects each photo by hand: [[0,false],[1,false], and so on up to 16, with a comma before each
  // pair but the first.
  for (std::size_t i = 0; i < kPhotos; ++i) all_out += fmt::format("{}[{},false]", i ? "," : "", i);
  all_out += "]}";
  EXPECT_EQ(refusal_of("cull_selection", all_out), cull::kNoneApproved);
  EXPECT_EQ(taste_text(), before);

  EXPECT_EQ(call("cull_taste_reset").answer.text, "0");
  EXPECT_FALSE(fs::exists(data_ / "selecao-gosto.json"));
  // Forgetting a taste that has no file is not an error and gives the same answer.
  EXPECT_EQ(call("cull_taste_reset").answer.text, "0");
  EXPECT_EQ(value_of("cull_prepare")["learned"], 0);
  // After forgetting, the same confirmation adds to an empty taste.
  value_of("cull_selection", marks);
  EXPECT_EQ(app::taste::parse(taste_text())->fast, want);
}

TEST_F(CullCommands, AFolderInTheTastesPlaceReadsAsNoTaste) {
  // A folder with something inside takes the file's name, so there is an entry at that path which
  // can't be read as text. Preparation must go on with an empty taste rather than fail.
  fs::create_directories(data_ / "selecao-gosto.json" / "dentro");
  const app_test::Answered a = call("cull_prepare", args("{}"));
  ASSERT_TRUE(a.answered);
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  EXPECT_EQ(json::parse(a.answer.text)["learned"], 0);
}

TEST_F(CullCommands, EveryFolderCommandWaitsForARunningExport) {
  value_of("cull_prepare");
  // Raised by hand; no export is running. Several of these commands would be refused for lack of
  // an analysis otherwise, so getting the export's text shows that the export is checked first.
  state_.exporting->store(true);
  const std::string wait = "As fotos estão sendo exportadas. Espere a exportação terminar.";
  for (const auto& [command, more] : std::vector<std::pair<std::string, std::string>>{
           {"cull_prepare", "{}"}, {"cull_start", R"({"mode":"fast"})"}, {"cull_layout", "{}"},
           {"cull_review", R"({"fps":0})"}, {"cull_selection", R"({"fps":0})"},
           {"cull_photo", R"({"idx":0})"}}) {
    EXPECT_EQ(refusal_of(command, more), wait) << command;
  }
  // The status is not folder work: it still answers.
  EXPECT_EQ(value_of("cull_status")["phase"], "prepared");
  state_.exporting->store(false);
}

TEST_F(CullCommands, CancelLeavesAFinishedAnalysisAlone) {
  ASSERT_EQ(run_mode("fast")["phase"], "ready");
  EXPECT_EQ(value_of("cull_cancel")["phase"], "ready");
  {
    std::lock_guard hold(cull::cull_state().lock);
    EXPECT_FALSE(cull::cull_state().state->cancel->load());
  }
  // The source is matched as written: the same folder with a slash at the end is not the prepared
  // one, and both commands answer null for it.
  EXPECT_EQ(call("cull_cancel", json{{"source", folder_ + "/"}}.dump()).answer.text, "null");
  EXPECT_EQ(call("cull_status", json{{"source", folder_ + "/"}}.dump()).answer.text, "null");
}

std::vector<std::uint8_t> from_data_url(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix);
  const std::string b64 = url.substr(prefix.size());
  EXPECT_EQ(b64.size() % 4, 0u);
  // Base64 decodes to three bytes for each four characters, so a buffer as long as the text is
  // always enough; `len` then gives the true size. With no end pointer asked for, the decoder
  // fails if characters are left over, so trailing junk is caught too.
  std::vector<std::uint8_t> out(b64.size());
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

TEST_F(CullCommands, LoupeServesTheNewestRequestOnly) {
  EXPECT_EQ(refusal_of("cull_photo", R"({"idx":0})"), cull::kNotAnalyzed);
  value_of("cull_prepare");
  // Before any analysis the loupe still works, centred on the middle.
  for (const bool zoom : {false, true}) {
    const std::string text = raw_of("cull_photo", fmt::format(R"({{"idx":16,"zoom":{}}})", zoom));
    // The size is 160x120 with and without zoom, and the two bytes checked at the end, FF D8, open
    // every JPEG.
    EXPECT_EQ(top_keys(text), (Keys{"idx", "image", "w", "h", "zoom"}));
    const json photo = json::parse(text);
    EXPECT_EQ(photo["idx"], 16);
    EXPECT_EQ(photo["zoom"], zoom);
    EXPECT_EQ(photo["w"], 160);
    EXPECT_EQ(photo["h"], 120);
    const auto jpeg = from_data_url(photo["image"]);
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
  }
  EXPECT_EQ(refusal_of("cull_photo", R"({"idx":17})"), cull::kPhotoGone);

  // Three requests wait while a loupe job holds the lock: the first two give way to the third.
  std::vector<std::expected<app::records::CullPhoto, std::string>> answers(3, std::unexpected(std::string()));
  std::vector<std::thread> waiting;
  {
    std::lock_guard busy(cull::loupe_lock());
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint64_t before = cull::loupe_requests();
      waiting.emplace_back([&, k] { answers[k] = cull::photo_blocking(folder_, gen_, k, false, 400, 300); });
      while (cull::loupe_requests() == before) std::this_thread::yield();
    }
  }
  // Joined after the block has released the loupe lock: joining while holding it would wait
  // forever for threads that need it.
  for (auto& t : waiting) t.join();
  EXPECT_EQ(refusal_text(answers[0]), cull::kSuperseded);
  EXPECT_EQ(refusal_text(answers[1]), cull::kSuperseded);
  ASSERT_TRUE(answers[2].has_value()) << answers[2].error();
  EXPECT_EQ(answers[2]->idx, 2u);
}

TEST(CullZoomCentre, FaceThenSubjectThenTheMiddle) {
  namespace an = engine::cull::analyze;
  EXPECT_EQ(cull::zoom_centre(nullptr), (std::pair{0.5f, 0.5f}));
  an::CullFacts f;
  EXPECT_EQ(cull::zoom_centre(&f), (std::pair{0.5f, 0.5f}));
  f.box = {200, 100, 400, 600};
  // Box values are thousandths of the frame: left, top, right, bottom. Across, the centre is the
  // middle, (200 + 400) / 2 = 300. Down, it sits near the top of the subject, 22% of its height:
  // 100 + 0.22 x 500 = 210.
  auto [x, y] = cull::zoom_centre(&f);
  EXPECT_FLOAT_EQ(x, 0.3f);
  EXPECT_FLOAT_EQ(y, 0.21f);
  // A face flag without a face box keeps the subject rule.
  f.flags = an::kEyesMeasured;
  EXPECT_FLOAT_EQ(cull::zoom_centre(&f).second, 0.21f);
  // With both the flag and the region present, the plain middle of the region wins over the
  // subject: (500 + 700) / 2 = 600 and (500 + 900) / 2 = 700.
  f.eye_region = {500, 500, 700, 900};
  EXPECT_EQ(cull::zoom_centre(&f), (std::pair{0.6f, 0.7f}));
}

TEST(CullCalibration, LongBurstsShowTwelveEvenlySpread) {
  const auto picks = [](std::size_t n) {
    std::vector<std::uint32_t> burst(n);
    // Photo indices start at 100, so the picks are shown to be the burst's own photo indices and
    // not positions inside it; the 100 is taken off again for reading.
    for (std::size_t i = 0; i < n; ++i) burst[i] = static_cast<std::uint32_t>(100 + i);
    std::vector<std::uint64_t> out;
    for (std::uint64_t v : cull::calib_picks(burst)) out.push_back(v - 100);
    return out;
  };
  EXPECT_EQ(picks(12), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(picks(13), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
  EXPECT_EQ(picks(24), (std::vector<std::uint64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 23}));
  // The expected picks are i x (n - 1) / 11 rounded down, for i from 0 to 11. With 25 photos, i =
  // 5 gives 10.9, so 10, and i = 6 gives 13.09, so 13. The first and last photos are always
  // included.
  EXPECT_EQ(picks(25), (std::vector<std::uint64_t>{0, 2, 4, 6, 8, 10, 13, 15, 17, 19, 21, 24}));
  EXPECT_TRUE(picks(0).empty());
}

// Uses a state of its own and passes the current time in as an argument, so the figures are exact
// and the test never sleeps.
TEST(CullStatusRecord, RateAndTimeLeftByPhase) {
  cull::CullState s;
  auto reading = std::make_shared<app::pasta::FolderReading>();
  reading->source = "/fotos";
  reading->photos.resize(100);
  s.folder = reading;
  s.done->store(40);
  const auto t0 = std::chrono::steady_clock::now();
  s.started = t0;
  s.phase = cull::CullPhase::Analyzing;
  s.mode = app::records::CullMode::Padrao;
  // Inside the first 0.3 s nothing is estimated.
  auto early = cull::status_json(s, t0 + std::chrono::milliseconds(200));
  EXPECT_EQ(early.rate, 0);
  EXPECT_EQ(early.eta_s, 0);
  auto later = cull::status_json(s, t0 + std::chrono::seconds(4));
  // 40 photos in 4 s make 10 a second; the 60 left then need 6 s.
  EXPECT_FLOAT_EQ(later.rate, 10);
  EXPECT_FLOAT_EQ(later.eta_s, 6);
  EXPECT_EQ(later.done, 40u);
  // A counter ahead of the list is shown as the list.
  s.done->store(150);
  EXPECT_EQ(cull::status_json(s, t0 + std::chrono::seconds(4)).done, 100u);
  s.phase = cull::CullPhase::Ready;
  // Once ready, the counter no longer matters: all 100 are shown as done. The rate comes from the
  // time taken, 0 while that is 0 and 100 / 5 = 20 after.
  s.done->store(3);
  s.took_s = 0;
  auto ready = cull::status_json(s, t0);
  EXPECT_EQ(ready.done, 100u);
  EXPECT_EQ(ready.rate, 0);
  s.took_s = 5;
  EXPECT_FLOAT_EQ(cull::status_json(s, t0).rate, 20);
  EXPECT_EQ(cull::status_json(s, t0).eta_s, 0);
  s.phase = cull::CullPhase::Prepared;
  // A failure has no phase of its own in the state: prepared together with an error text is
  // reported as "error". The counter's 3 shows again, since the run isn't ready, and the mode and
  // time taken stay.
  s.error = "A análise parou por um erro interno.";
  const auto failed = cull::status_json(s, t0);
  EXPECT_EQ(failed.phase, "error");
  EXPECT_EQ(app::records::cull_status_json(failed),
            R"({"source":"/fotos","phase":"error","mode":"padrao","done":3,"total":100,"rate":0,)"
            R"("eta_s":0,"took_s":5,"error":"A análise parou por um erro interno.","engines":null})");
}

}  // namespace
