/*
 * Drives the preview commands through a command host: each test sends JSON, then checks the
 * answer, the progress events, the log and the crash marker. Requests carry the folder generation
 * that SetUp obtained, so the folder must be read before anything is previewed. Progress values
 * also show how much work was done: just 0.08 and 1.0 mean that earlier results were reused, while
 * values between them mean that something was rendered. Reading the progress empties the event
 * list, so it is done after each request that is judged by itself. One test calls the task
 * directly with its own callbacks, and the last one checks the record writers without a host.
 */
#include "app/previa.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/presets.h"
#include "app/tests/preset_xmp.h"
#include "app/tests/preview_host.h"

namespace {

namespace previa = app::previa;
using Kind = app::dispatch::Answer::Kind;
using app_test::Answered;
using nlohmann::json;
namespace fs = std::filesystem;

class Preview : public app_test::PreviewHost {
 protected:
  void SetUp() override {
    PreviewHost::SetUp();
    // Cached previews live outside the fixture. One left by an earlier test in the same process
    // would skip rendering and change the progress values expected here.
    previa::clear_cache();
    // The three photos differ in size, orientation and ISO, and b.jpg has no EXIF at all. The
    // tests count on name order: index 0 is a.jpg, 1 is b.jpg and 2 is c.jpg.
    put(shots_ / "a.jpg", photo(480, 320, 400u));
    put(shots_ / "b.jpg", photo(320, 480));
    put(shots_ / "c.jpg", photo(400, 300, 3200u));
    // Must follow the three writes, because the reading has to count 3 photos.
    gen_ = read_folder(shots_);
    // Whether the crash marker is there while the looks render.
    on_event_ = [this](const app_test::Event& e) {
      // The open range from 0.6 to 0.95 catches 0.62, 0.71, 0.8 and 0.89, one event for each
      // built-in look, and leaves out 0.58 and 1.0. The number check comes first because pct can
      // be null, and get<float> throws on null.
      if (e.name == "calib" && e.payload["pct"].is_number() &&
          e.payload["pct"].get<float>() > 0.6f && e.payload["pct"].get<float>() < 0.95f) {
        // Runs inside emit with lock_ held, so calling progress() or take_events() from here would
        // take the same lock a second time.
        marker_while_rendering_.push_back(fs::exists(data_ / "em_andamento.txt"));
      }
    };
  }

  // A null index leaves the choice of photo to the command, while a number names it. The default
  // req matches the default of progress(); change both together.
  Answered preview(const json& index, std::string_view look, bool night = false,
                   std::uint64_t req = 7) {
    return call("preview_photo", json{{"source", shots_.string()},
                                      {"gen", gen_},
                                      {"req", req},
                                      {"index", index},
                                      {"look", look},
                                      {"night", night}}
                                     .dump());
  }

  // The `pct` of the events, checking that every one is a `calib` event of request `req`.
  std::vector<float> progress(std::uint64_t req = 7) {
    std::vector<float> out;
    // Taking the events empties the list, so the next call reports just what arrived in between.
    for (const app_test::Event& e : take_events()) {
      EXPECT_EQ(e.name, "calib");
      EXPECT_EQ(e.payload["req"], req);
      EXPECT_TRUE(e.payload["text"].is_string());
      // A null pct throws here and fails the test, so the returned list holds real numbers only.
      out.push_back(e.payload["pct"].get<float>());
    }
    return out;
  }

  // True if some log line has the prefix right after its first " | ". Later bars belong to the
  // message, which lets a prefix such as "calibração: erro | ..." contain one itself.
  bool logged(std::string_view prefix) {
    for (const std::string& line : log_lines()) {
      const auto bar = line.find(" | ");
      if (bar != std::string::npos && std::string_view(line).substr(bar + 3).starts_with(prefix))
        return true;
    }
    return false;
  }

  std::uint64_t gen_ = 0;
  // One entry per event in the range, in order of arrival. It is not emptied between requests, so
  // a test that sends several must remember where its own entries begin.
  std::vector<bool> marker_while_rendering_;
};

TEST_F(Preview, TheFirstPreviewRendersTheFourLooksUnderTheCrashMarker) {
  const Answered a = preview(nullptr, "vivo");
  ASSERT_TRUE(a.answered);
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  // Checked on the raw text because json sorts its keys when parsing, which would hide the order
  // req, gen, file. The failure message is cut to 80 characters since the answer carries whole
  // images.
  EXPECT_TRUE(a.answer.text.starts_with(fmt::format(R"({{"req":7,"gen":{},"file":")", gen_)))
      << a.answer.text.substr(0, 80);
  const json out = json::parse(a.answer.text);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  // The exact set of keys: adding a field to the answer or dropping one fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "focus", "gen", "index", "iso", "looks", "mp",
                                      "original", "raw", "req", "shown", "src_long", "total"}));
  EXPECT_EQ(out["total"], 3);
  const std::uint64_t index = out["index"];
  // Which photo gets picked is left open, so the later checks follow the index. This must stop the
  // test on failure, or files[index] would read past the end.
  ASSERT_LT(index, 3u);
  const std::vector<std::string> files{"a.jpg", "b.jpg", "c.jpg"};
  EXPECT_EQ(out["file"], files[index]);
  EXPECT_EQ(out["raw"], false);
  ASSERT_EQ(out["focus"].size(), 2u);
  const std::uint32_t w = out["original"]["w"], h = out["original"]["h"];
  EXPECT_EQ(out["src_long"], std::max(w, h));
  // Decodes the image itself, so the w and h of the record are compared with real pixels.
  EXPECT_EQ(url_size(out["original"]["image"]), (std::pair{w, h}));
  EXPECT_EQ(out["shown"]["id"], "vivo");
  EXPECT_EQ(out["shown"]["name"], "Mais Vívida");
  EXPECT_EQ(out["shown"]["w"], w);
  EXPECT_EQ(url_size(out["shown"]["image"]), (std::pair{w, h}));
  EXPECT_NE(out["shown"]["image"], out["original"]["image"]);
  const std::vector<std::string> ids{"padrao", "claro", "vivo", "dramatico"};
  ASSERT_EQ(out["looks"].size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(out["looks"][k]["id"], ids[k]);
    const auto [tw, th] = url_size(out["looks"][k]["thumb"]);
    // The longer side is 320 whichever way the photo is turned; b.jpg is upright, so its height
    // would be the one that counts.
    EXPECT_EQ(std::max(tw, th), 320u);
  }
  EXPECT_EQ(out["looks"][0]["name"], "Preset Vireo");
  EXPECT_EQ(out["looks"][0]["desc"],
            "O tratamento oficial do Dravik: curvas, luz e cores fiéis ao Lightroom.");

  const std::vector<float> pct = progress();
  // Nine is the first value, the last one and the seven looked for below. Further steps may be
  // added without failing the test.
  ASSERT_GE(pct.size(), 9u);
  EXPECT_FLOAT_EQ(pct.front(), 0.08f);
  EXPECT_FLOAT_EQ(pct.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
  for (float want : {0.25f, 0.3f, 0.58f, 0.62f, 0.71f, 0.8f, 0.89f}) {
    // Exact comparison works because the number is written in short form: 0.62 parses to a double
    // and narrows back to 0.62f.
    EXPECT_NE(std::find(pct.begin(), pct.end(), want), pct.end()) << want;
  }
  // Four entries prove two things: the marker was there at each look, and no other event fell in
  // the range.
  EXPECT_EQ(marker_while_rendering_, std::vector<bool>(4, true));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
  EXPECT_TRUE(logged("início: calibração dos acabamentos (prévia)"));
  EXPECT_TRUE(logged("calibração: ok"));
  // The index counts from 0 and the log from 1, so index 0 is logged as "foto 1 de 3".
  EXPECT_TRUE(logged(fmt::format("prévia: foto {} de 3 (vivo) em ", index + 1)));

  // The same photo by its index and another look: nothing is decoded or rendered again.
  const Answered same = preview(index, "padrao");
  ASSERT_EQ(same.answer.kind, Kind::Value) << same.answer.text;
  const json again = json::parse(same.answer.text);
  EXPECT_EQ(progress(), (std::vector<float>{0.08f, 1.0f}));
  EXPECT_EQ(again["shown"]["id"], "padrao");
  EXPECT_EQ(again["original"], out["original"]);
  // Only the shown image depends on the look asked for; the original and the four thumbnails must
  // come back identical.
  EXPECT_EQ(again["looks"], out["looks"]);

  // The night switch renders the four looks again, without the marker of a first preview.
  const std::size_t marked = marker_while_rendering_.size();
  const Answered night = preview(index, "padrao", true);
  ASSERT_EQ(night.answer.kind, Kind::Value) << night.answer.text;
  const std::vector<float> night_pct = progress();
  // The early steps 0.25 and 0.3 must not come back; the steps from 0.58 on do, because the looks
  // are rendered with the night setting.
  EXPECT_EQ(night_pct, (std::vector<float>{0.08f, 0.58f, 0.62f, 0.71f, 0.8f, 0.89f, 1.0f}));
  EXPECT_EQ(
      std::vector<bool>(marker_while_rendering_.begin() + marked, marker_while_rendering_.end()),
      std::vector<bool>(4, false));
  EXPECT_TRUE(logged(fmt::format("prévia: foto {} de 3 (padrao, noite) em ", index + 1)));

  // The second first-preview request of the reading picks the same photo without searching.
  const Answered typical = preview(nullptr, "claro", true);
  ASSERT_EQ(typical.answer.kind, Kind::Value) << typical.answer.text;
  EXPECT_EQ(json::parse(typical.answer.text)["index"], index);
  // Nothing is rendered although the look is new, because the night request just before already
  // rendered all four looks for this photo.
  EXPECT_EQ(progress(), (std::vector<float>{0.08f, 1.0f}));
}

// The progress list tells how far each request got: empty means it was refused before the first
// event, 0.08 means it was refused after it.
TEST_F(Preview, RefusalsComeInTheirOrderAndAreLogged) {
  struct Case {
    json index;
    std::string look;
    std::string text;
    std::vector<float> pct;
  };
  // An id after "meu:" is refused at once when it is empty, has 25 characters or contains a dash,
  // whereas 24 letters pass and fail only at the store. Look names are case-sensitive, and index 3
  // is one past the last of three photos.
  const std::vector<Case> cases = {
      {0, "meu:", std::string(previa::kPresetGone), {}},
      {0, "meu:" + std::string(25, 'a'), std::string(previa::kPresetGone), {}},
      {0, "meu:a-b", std::string(previa::kPresetGone), {}},
      {0, "Padrao", std::string(previa::kLookUnknown), {}},
      {3, "padrao", "Foto não encontrada.", {0.08f}},
      // A well-formed id the store does not hold.
      {0, "meu:" + std::string(24, 'Z'), std::string(previa::kPresetGone), {0.08f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.look);
    const Answered a = preview(c.index, c.look);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.answer.kind, Kind::Refusal);
    EXPECT_EQ(a.answer.text, c.text);
    // Also clears the events, so the next case starts from an empty list.
    EXPECT_EQ(progress(), c.pct);
    EXPECT_TRUE(logged("prévia: erro | " + c.text));
  }
  // An older generation of the folder.
  const Answered old = call("preview_photo", json{{"source", shots_.string()},
                                                  {"gen", gen_ + 5},
                                                  {"req", 1},
                                                  {"index", 0},
                                                  {"look", "padrao"}}
                                                 .dump());
  // A generation that differs from the one the reading returned is refused before any progress is
  // sent.
  EXPECT_EQ(old.answer.text, app::pasta::kFolderChanged);
  EXPECT_TRUE(progress().empty());
  // A folder without photos (camera raw reading is on by default).
  const std::string empty = (root_ / "vazia").string();
  fs::create_directories(empty);
  // The new folder is registered just as the host registers its own, and before it is read.
  app::main::remember_given_folder(app::main::given_folders(), empty);
  const std::uint64_t empty_gen = read_folder(empty);
  const Answered none = call(
      "preview_photo",
      json{
          {"source", empty}, {"gen", empty_gen}, {"req", 1}, {"index", nullptr}, {"look", "padrao"}}
          .dump());
  EXPECT_EQ(none.answer.text, "Não encontrei fotos na pasta de importação.");
  // With a null index the failure is logged under the calibration, and the marker must be gone
  // afterwards even though nothing was previewed.
  EXPECT_TRUE(logged("calibração: erro | Não encontrei fotos na pasta de importação."));
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt"));
}

TEST_F(Preview, TheTaskTurnsAwayARequestThatWaitedWhileABatchStarted) {
  const app::pasta::Reading reading =
      app::pasta::lookup(app::pasta::import_slot(), shots_.string(), true);
  ASSERT_TRUE(reading);
  // The three callbacks share one list, so it keeps their order relative to each other, and an
  // empty list proves that none of them ran.
  std::vector<std::string> stages;
  previa::Callbacks cb;
  cb.exporting = [] { return true; };
  // The error text is distinctive: if the task went on to the GPU during an export, this text
  // would be returned instead of the export refusal.
  cb.open_gpu =
      [](const app::main::ProgressSink&) -> std::expected<app::main::SharedEngine, std::string> {
    return std::unexpected(std::string("não deveria abrir"));
  };
  cb.progress = [&](float, std::string_view text) { stages.emplace_back(text); };
  cb.mark_stage = [&](std::string_view s) { stages.emplace_back(s); };
  cb.clear_stage = [&](std::string_view s) { stages.emplace_back(s); };
  const auto out = previa::preview_task({std::nullopt, "padrao", 1, false}, *reading, cb);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "As fotos estão sendo exportadas. A prévia volta quando a exportação terminar.");
  EXPECT_TRUE(stages.empty());

  // A GPU that cannot be opened refuses with its own text and closes the marker with it; an
  // internal failure leaves the lock usable for the next preview.
  cb.exporting = [] { return false; };
  const auto refused = previa::preview_task({std::nullopt, "padrao", 1, false}, *reading, cb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "não deveria abrir");
  ASSERT_FALSE(stages.empty());
  // The marker is set before any progress is reported, so a crash in the very first step would
  // still leave it behind.
  EXPECT_EQ(stages.front(), "calibração dos acabamentos (prévia)");
  EXPECT_EQ(stages.back(), "calibração: erro | não deveria abrir");
  cb.open_gpu =
      [](const app::main::ProgressSink&) -> std::expected<app::main::SharedEngine, std::string> {
    throw std::runtime_error("falhou");
  };
  EXPECT_THROW((void)previa::preview_task({0, "claro", 1, true}, *reading, cb), std::runtime_error);
  // Tries the lock without waiting, so a lock still held after the exception shows up as a failed
  // check and not as a hanging test.
  std::unique_lock probe(previa::preview_lock(), std::try_to_lock);
  EXPECT_TRUE(probe.owns_lock());
}

TEST_F(Preview, AUserPresetIsRenderedOnceAndAgainAfterTheEngineSwitch) {
  namespace presets = app::presets;
  ASSERT_TRUE(presets::write_atomic(presets::preset_path(data_, "p1"),
                                    app_test::preset_xmp("crs:Exposure2012=\"+1.00\"")));
  // The HDREditMode value of 1 is what brings the longer HDR description checked below; p1 lacks
  // it and gets the plain one.
  ASSERT_TRUE(presets::write_atomic(presets::preset_path(data_, "p2"),
                                    app_test::preset_xmp("crs:Contrast2012=\"+30\" crs:HDREditMode=\"1\"")));
  // The order of the index is the order of the looks in the answer: p1 first, then p2.
  ASSERT_TRUE(presets::save_index(data_, {{"p1", "Claro"}, {"p2", "Brilho"}}));

  const Answered a = preview(0, "meu:p2");
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  const json out = json::parse(a.answer.text);
  EXPECT_EQ(out["shown"]["id"], "meu:p2");
  EXPECT_EQ(out["shown"]["name"], "Brilho");
  EXPECT_EQ(out["shown"]["desc"], "O seu preset (com HDR ligado: o brilho dos realces é compensado).");
  const std::uint32_t w = out["original"]["w"], h = out["original"]["h"];
  EXPECT_EQ(url_size(out["shown"]["image"]), (std::pair{w, h}));
  EXPECT_NE(out["shown"]["image"], out["original"]["image"]);
  // For a user preset the list holds the user's presets in place of the four built-in looks. Only
  // the one asked for is rendered, so p1 has a null thumb.
  ASSERT_EQ(out["looks"].size(), 2u);
  EXPECT_EQ(out["looks"][0]["id"], "meu:p1");
  EXPECT_EQ(out["looks"][0]["desc"], "O seu preset do Lightroom.");
  EXPECT_TRUE(out["looks"][0]["thumb"].is_null());
  EXPECT_EQ(std::max(url_size(out["looks"][1]["thumb"]).first, url_size(out["looks"][1]["thumb"]).second), 320u);
  std::vector<float> pct = progress();
  // 0.7 appears when a user preset is rendered and is missing when the result is reused, which the
  // two requests below rely on.
  EXPECT_NE(std::find(pct.begin(), pct.end(), 0.7f), pct.end());
  EXPECT_TRUE(logged("prévia: foto 1 de 3 (meu preset) em "));

  // Asked again: nothing renders; after a real engine change it renders again.
  ASSERT_EQ(preview(0, "meu:p2").answer.kind, Kind::Value);
  EXPECT_EQ(progress(), (std::vector<float>{0.08f, 1.0f}));
  // Switching the engine must invalidate the stored rendering; without that, the next request
  // would show the image of the previous engine.
  ASSERT_EQ(call("preset_motor", R"({"fiel":false})").answer.text, "null");
  const Answered fast = preview(0, "meu:p2");
  ASSERT_EQ(fast.answer.kind, Kind::Value) << fast.answer.text;
  pct = progress();
  EXPECT_NE(std::find(pct.begin(), pct.end(), 0.7f), pct.end());

  // A preset gone from the store, and one that no longer reads.
  EXPECT_EQ(preview(0, "meu:p9").answer.text, previa::kPresetGone);
  // The broken file is p1 while p2 is the preset asked for: one unreadable preset refuses the
  // preview of the other.
  ASSERT_TRUE(presets::write_atomic(presets::preset_path(data_, "p1"), "não é xmp"));
  EXPECT_EQ(preview(0, "meu:p2").answer.text, previa::kPresetUnreadable);
}

TEST_F(Preview, ThePresetEditorsPreviewRendersTheEditedPreset) {
  namespace presets = app::presets;
  ASSERT_TRUE(presets::write_atomic(presets::preset_path(data_, "p1"),
                                    app_test::preset_xmp("crs:Exposure2012=\"+1.00\"")));
  ASSERT_TRUE(presets::save_index(data_, {{"p1", "Claro"}}));
  const Answered a = call(
      "preset_preview",
      json{{"id", "p1"}, {"adjust", json{{"Exposure2012", 2}}}, {"source", shots_.string()}, {"index", 0}}.dump());
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  // ordered_json keeps the order of the text, so here the sequence of the keys is checked as well
  // as their names.
  const auto out = nlohmann::ordered_json::parse(a.answer.text);
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "original", "image", "w", "h", "preset_vireo"}));
  EXPECT_EQ(out["file"], "a.jpg");
  EXPECT_EQ(out["preset_vireo"], false);
  EXPECT_EQ(url_size(out["image"]), (std::pair{out["w"].get<std::uint32_t>(), out["h"].get<std::uint32_t>()}));
  EXPECT_EQ(url_size(out["original"]), url_size(out["image"]));
  // The adjusted exposure has to change the picture, so an answer that returned the original twice
  // would fail.
  EXPECT_NE(out["image"], out["original"]);
  const Answered missing = call(
      "preset_preview",
      json{{"id", "p1"}, {"adjust", json::object()}, {"source", shots_.string()}, {"index", 3}}.dump());
  EXPECT_EQ(missing.answer.text, "Foto não encontrada.");
  const Answered gone = call(
      "preset_preview",
      json{{"id", "p7"}, {"adjust", json::object()}, {"source", shots_.string()}, {"index", 0}}.dump());
  EXPECT_EQ(gone.answer.text, app::presets::kGone);
}
}  // namespace

namespace {

// JSON has no NaN, so it is written as null. The float 0.62 must come out as 0.62 and not as its
// widened double, 0.6200000047683716.
TEST(PreviewRecords, NumbersTheyCannotWriteBecomeNull) {
  EXPECT_EQ(app::records::calib_json(9, std::numeric_limits<float>::quiet_NaN(), "Pronto"),
            R"({"req":9,"pct":null,"text":"Pronto"})");
  EXPECT_EQ(app::records::calib_json(9, 0.62f, "Preparando a prévia…"),
            R"({"req":9,"pct":0.62,"text":"Preparando a prévia…"})");
  // Width times height over a million: 6000 by 4000 is 24,000,000 pixels, hence 24.0, and a zero
  // side gives 0.0.
  EXPECT_EQ(app::records::megapixels(6000, 4000), 24.0);
  EXPECT_EQ(app::records::megapixels(1000, 600), 0.6);
  EXPECT_EQ(app::records::megapixels(0, 600), 0.0);
  // Four bytes make one full Base64 group, "/9j/", and leave one byte over, which becomes "4A" and
  // two padding signs.
  const std::vector<std::uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(app::records::jpeg_data_url(bytes), "data:image/jpeg;base64,/9j/4A==");
}

}  // namespace
