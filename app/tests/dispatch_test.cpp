/*
 * Feeds commands to the dispatcher as a name plus JSON text and checks what comes back: whether
 * the name was handled, on which thread it was answered, and the kind, text and key of the answer.
 * One large table covers the command set with its values, refusals and argument errors; the tests
 * after it follow single commands through several calls. The CommandHost fixture holds what they
 * share: the photo folder, the data folder, the state, the replaceable dialogs, and the records of
 * launches, exits and log lines. Calls inside a test build on each other, because a folder has to
 * be handed out before most commands accept it and earlier calls leave state behind.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/main/batch_launcher.h"
#include "app/cull_cmd.h"
#include "app/exportador/safe.h"
#include "app/pasta.h"
#include "app/previa.h"
#include "app/suporte/suporte.h"
#include "app/suporte/cmd.h"
#include "app/suporte/upload.h"
#include "app/update.h"
#include "app/tests/command_host.h"
#include "engine/process.h"

namespace {

using app::dispatch::Answer;
using app::dispatch::Runs;
using Kind = app::dispatch::Answer::Kind;
using app_test::CommandHost;
namespace d = app::dispatch;
namespace fs = std::filesystem;

// The meaning of text follows kind: serialized JSON for a value, the whole sentence for a refusal,
// the name of the rejected argument for an argument error. "(dynamic)" in a value or refusal row
// means that just the kind is compared, for answers that vary or are too long to pin down.
struct Case {
  std::string command;
  std::string args;  // "$P" stands for the photo folder, "$O" for a folder never handed out
  Kind kind;
  std::string text;  // the value, the sentence, or the refused key
};

// Fills in the placeholders of a row, "$P" first and then "$O". The paths go into the JSON text as
// they are, without escaping, so they must not contain quotes or backslashes.
std::string subst(std::string s, const std::string& photos, const std::string& other) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"$P", photos}, {"$O", other}}) {
    // Each pass searches from the start again until no placeholder is left, so a replacement must
    // not contain its own placeholder or the loop would not end.
    for (std::size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  }
  // With photos "/t/fotos" and other "/t/outra", {"source":"$P","dest":"$O"} becomes
  // {"source":"/t/fotos","dest":"/t/outra"}.
  return s;
}

// Answers carry JSON text, so a command with nothing to return answers the bare word null, while a
// string value keeps its quotes, as in "\"6.0.0\"".
const std::string kNull = "null";
// Compared as text, not as parsed JSON, so the key order level, reason, bad is part of what is
// checked.
const std::string kSafe0 = R"({"level":0,"reason":"","bad":[]})";

// One row per command of the table at least, with its answer and its argument refusals.
const std::vector<Case> kCases = {
    {"pick_folder", "{}", Kind::ArgumentError, "title"},
    {"pick_folder", R"({"title":"Importar","start":5})", Kind::ArgumentError, "start"},
    {"count_photos", R"({"source":"$P"})", Kind::Value, "3"},
    {"count_photos", R"({"source":"$O"})", Kind::Value, "0"},
    {"count_photos", R"({"source":"$P/nada"})", Kind::Value, "0"},
    {"count_photos", R"({"source":5})", Kind::ArgumentError, "source"},
    {"count_photos", R"({"source":"$P","look":"vivo"})", Kind::Value, "3"},
    {"folder_info", R"({"source":"$P"})", Kind::Value,
     R"({"gen":1,"total":3,"raw":1,"jpeg":2,"pares":1,"raw_on":true,"raw_fora":0,"existe":true})"},
    {"folder_info", R"({"source":"$O"})", Kind::Refusal, std::string(d::kNotChosen)},
    {"photo_thumbs", R"({"source":"$P","gen":99,"idxs":[0,1]})", Kind::Refusal, std::string(app::pasta::kFolderChanged)},
    {"photo_thumbs", R"({"source":"$P","gen":-1,"idxs":[]})", Kind::ArgumentError, "gen"},
    {"photo_thumbs", R"({"source":"$P","gen":1,"idxs":[1.5]})", Kind::ArgumentError, "idxs"},
    {"reveal_folder", R"({"path":"$P"})", Kind::Value, kNull},
    {"reveal_folder", "{}", Kind::ArgumentError, "path"},
    {"reveal_log", "{}", Kind::Value, kNull},
    {"corrida_analyze", R"({"source":"$P"})", Kind::Value, "(dynamic)"},
    {"corrida_analyze", R"({"source":"$O"})", Kind::Refusal, std::string(d::kNotChosen)},
    {"corrida_status", R"({"source":"$P"})", Kind::Value, "(dynamic)"},
    {"corrida_layout", R"({"source":"$P","gen":2,"keep":2})", Kind::Refusal, std::string(app::pasta::kFolderChanged)},
    {"corrida_layout", R"({"source":"$P"})", Kind::ArgumentError, "gen"},
    {"corrida_override", R"({"source":"$P","burst":0,"frame":1})", Kind::Refusal, "Essa foto não é dessa rajada."},
    {"corrida_override", R"({"source":"$P","burst":0})", Kind::ArgumentError, "frame"},
    {"corrida_override_remove", R"({"source":"$P","burst":999999999})", Kind::Value, "(dynamic)"},
    {"corrida_override_clear", R"({"source":"$P"})", Kind::Value, "(dynamic)"},
    {"corrida_override_clear", R"({"source":"$P","gen":null})", Kind::Value, "(dynamic)"},
    {"corrida_override_clear", R"({"source":"$P","gen":"1"})", Kind::ArgumentError, "gen"},
    {"light_pick_reference", "{}", Kind::Value, kNull},
    {"cull_prepare", R"({"source":"$P","gen":1})", Kind::Value, "(dynamic)"},
    {"cull_start", R"({"source":"$P","gen":1,"mode":"fast","liked":[3],"shown":null})", Kind::Refusal,
     "Essa foto não existe mais na pasta."},
    {"cull_start", R"({"source":"$P","gen":1,"mode":"rapido"})", Kind::ArgumentError, "mode"},
    {"cull_status", R"({"source":"$O"})", Kind::Value, kNull},
    {"cull_status", R"({"source":"$P"})", Kind::Value, "(dynamic)"},
    {"cull_cancel", R"({"source":"$P"})", Kind::Value, "(dynamic)"},
    {"cull_cancel", "{}", Kind::ArgumentError, "source"},
    {"cull_layout", R"({"source":"$P","gen":1})", Kind::Refusal, std::string(app::cull_cmd::kNotAnalyzed)},
    {"cull_review", R"({"source":"$P","gen":1,"fps":5,"manual":[[0,true]]})", Kind::Refusal,
     std::string(app::cull_cmd::kNotAnalyzed)},
    {"cull_review", R"({"source":"$P","gen":1,"fps":5,"manual":[[0,"sim"]]})", Kind::ArgumentError, "manual"},
    {"cull_selection", R"({"source":"$P","gen":1})", Kind::ArgumentError, "fps"},
    {"cull_photo", R"({"source":"$P","gen":1,"idx":0,"zoom":true,"w":800})", Kind::Refusal, "(dynamic)"},
    {"cull_taste_reset", "{}", Kind::Value, "0"},
    {"preview_photo", R"({"source":"$P","gen":99,"req":3,"look":"padrao"})", Kind::Refusal,
     std::string(app::pasta::kFolderChanged)},
    {"preview_photo", R"({"source":"$O","gen":1,"req":3,"look":"padrao"})", Kind::Refusal,
     std::string(d::kNotChosen)},
    {"preview_photo", R"({"source":"$P","gen":1,"req":3})", Kind::ArgumentError, "look"},
    {"presets_list", "{}", Kind::Value, "[]"},
    {"preset_open", "{}", Kind::Value, kNull},
    {"preset_edit", R"({"id":"p1"})", Kind::Refusal, "Esse preset não existe mais."},
    {"preset_preview", R"({"adjust":{},"source":"$P"})", Kind::Refusal, "Escolha o arquivo do preset de novo."},
    {"preset_preview", R"({"adjust":[],"source":"$P"})", Kind::ArgumentError, "adjust"},
    {"preset_report", "{}", Kind::Refusal, "Escolha o arquivo do preset de novo."},
    {"preset_save", R"({"name":"Meu","adjust":{}})", Kind::Refusal, "Escolha o arquivo do preset de novo."},
    {"preset_save", R"({"adjust":{}})", Kind::ArgumentError, "name"},
    {"preset_save", R"({"name":"Meu","adjust":{"Exposure2012":true}})", Kind::ArgumentError, "adjust"},
    {"preset_remove", R"({"id":"p1"})", Kind::Value, "[]"},
    {"preset_cancel", "{}", Kind::Value, kNull},
    {"preset_motor", R"({"fiel":true})", Kind::Value, kNull},
    {"preset_motor", R"({"fiel":"sim"})", Kind::ArgumentError, "fiel"},
    {"preset_send_belvane", R"({"id":"p1"})", Kind::Refusal, "Esse preset não existe mais."},
    // This test build carries no colour models: the launcher stops at them, after the quality.
    {"start_import", R"({"source":"$P","dest":"$O"})", Kind::Refusal, "Perfil de tratamento não encontrado no aplicativo."},
    {"start_import", R"({"source":"$P","dest":"$O","quality":255,"longEdge":0,"corrida":{"mode":"melhores"}})",
     Kind::Refusal, "Qualidade de exportação inválida (255%). Escolha 100%, 80%, 60% ou 50%."},
    {"start_import", R"({"source":"$P"})", Kind::ArgumentError, "dest"},
    {"start_import", R"({"source":"$P","dest":"$O","quality":"80"})", Kind::ArgumentError, "quality"},
    {"start_import", R"({"source":"$P","dest":"$O","quality":256})", Kind::ArgumentError, "quality"},
    {"start_import", R"({"source":"$P","dest":"$O","quality":80.5})", Kind::ArgumentError, "quality"},
    {"start_import", R"({"source":"$P","dest":"$O","longEdge":-1})", Kind::ArgumentError, "longEdge"},
    {"start_import", R"({"source":"$P","dest":"$O","corrida":[1,2,3,4]})", Kind::ArgumentError, "corrida"},
    {"start_import", R"({"source":"$P","dest":"$O","selecao":["a",1]})", Kind::ArgumentError, "selecao"},
    {"cancel_import", "{}", Kind::Value, kNull},
    {"sair_agora", "{}", Kind::Value, kNull},
    {"seguro_status", "{}", Kind::Value, kSafe0},
    {"seguro_desligar", "{}", Kind::Value, kSafe0},
    {"suporte_pendentes", "{}", Kind::Value, "[]"},
    {"suporte_previa", R"({"id":"abc","includeEmail":false})", Kind::Refusal, std::string(app::suporte::kReportGone)},
    {"suporte_previa", R"({"id":"abc"})", Kind::ArgumentError, "includeEmail"},
    {"suporte_enviar", R"({"id":"abc","includeEmail":true})", Kind::Refusal, std::string(app::suporte_cmd::kSendNoService)},
    {"suporte_salvar", R"({"id":"abc","includeEmail":false})", Kind::Refusal, std::string(app::suporte::kReportGone)},
    {"suporte_descartar", R"({"id":"../abc"})", Kind::Value, kNull},
    {"suporte_novo", "{}", Kind::Value, "(dynamic)"},
    {"suporte_erro_tela", R"({"message":"m","stack":"s","source":"x.js"})", Kind::Value, kNull},
    {"suporte_erro_tela", R"({"message":"m","stack":"s"})", Kind::ArgumentError, "source"},
    {"previous_crash", "{}", Kind::Value, kNull},
    {"app_version", "{}", Kind::Value, "\"6.0.0\""},
    {"update_check", "{}", Kind::Refusal, std::string(app::update::kNoUpdater)},
    {"update_install", "{}", Kind::Refusal, std::string(app::update::kNoUpdater)},
    {"open_site", R"({"url":"https://orvane.com.br/ajuda"})", Kind::Value, kNull},
    {"open_site", R"({"url":"http://orvane.com.br/ajuda"})", Kind::Refusal, "Endereço não permitido."},
    {"open_site", R"({"url":"https://ORVANE.com.br/"})", Kind::Refusal, "Endereço não permitido."},
    {"open_site", R"({"url":"https://orvane.com.br.exemplo.net/"})", Kind::Refusal, "Endereço não permitido."},
    {"selftest_note", R"({"json":"{}"})", Kind::Value, kNull},
    {"selftest_report", R"({"json":"{}"})", Kind::Value, kNull},
    {"selftest_report", "{}", Kind::ArgumentError, "json"},
};

// The rows run in order against one host, so state carries over: folder_info gives the photo
// folder generation 1, and later rows use gen 1 as the current one and 2 or 99 as outdated ones. A
// row inserted in the middle must not change the photos or the generation the later rows count on.
TEST_F(CommandHost, EveryCommandAnswersAsItsTableSays) {
  // This folder exists on disk but is never registered as given to the page. The rows that expect
  // kNotChosen therefore prove that the refusal comes from the missing registration and not from a
  // missing folder.
  const std::string other = (root_ / "outra").string();
  fs::create_directories(other);
  // Collects the names the table exercised, for the coverage check after the loop.
  std::set<std::string> seen;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // Every row goes through subst, including those without a placeholder, which come out
    // unchanged.
    const app_test::Answered a = call(c.command, subst(c.args, photos_, other));
    // Stops the test at a name the dispatcher doesn't know, since there would be no answer to
    // compare. It also catches a row left behind after its command was renamed or removed.
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.answer.kind, c.kind) << a.answer.text;
    // For a rejected argument the key is the contract and the wording is free, as long as there is
    // some. A start_import with quality 256, for instance, has to name "quality", whatever the
    // message says.
    if (c.kind == Kind::ArgumentError) {
      EXPECT_EQ(a.answer.key, c.text) << a.answer.text;
      EXPECT_FALSE(a.answer.text.empty());
    } else if (c.text != "(dynamic)") {
      EXPECT_EQ(a.answer.text, c.text);
    }
    // A command that runs now answers before the handler returns, on its thread; a task never
    // answers on the thread that handed it over.
    EXPECT_EQ(a.on_caller_thread, d::route(c.command) == Runs::Now);
    seen.insert(c.command);
  }
  // Every name the dispatcher lists needs at least one row above, so a new command without a row
  // fails here with its name printed.
  for (std::string_view name : d::command_names()) EXPECT_TRUE(seen.contains(std::string(name))) << name;
  // Pins the size of the command set. Adding or removing a command means changing this number
  // together with the table.
  EXPECT_EQ(d::command_names().size(), 52u);
  // The burst analysis the table started reads on a thread of its own: let it end first.
  for (int i = 0; i < 400; ++i) {
    // Polls through the ordinary status command, so the wait sees just what the page would see.
    const auto state = call("corrida_status", subst(R"({"source":"$P"})", photos_, other));
    const auto s = nlohmann::json::parse(state.answer.text);
    // Three states end the wait: no analysis for the folder (null), a finished one, or one that
    // stopped with an error. The null test has to come first, because the other two look up keys
    // in the state.
    if (s.is_null() || s["ready"] == true || !s["error"].is_null()) break;
    // 400 rounds of 50 ms give the analysis at least 20 seconds. Running out of rounds is not a
    // failure in itself; the test just ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Sends a path with an embedded NUL in each path argument listed below and expects it to be
// rejected while the arguments are read, before the command acts on the path.
TEST_F(CommandHost, APathHoldingANulIsAnArgumentErrorOfEveryCommand) {
  // "$N" is the photo folder followed by a NUL and "/../outra": the system would read it as the
  // photo folder itself. With a subfolder in it, a listing of such a path used never to end.
  fs::create_directories(fs::path(photos_) / "DCIM" / "100CANON");
  const std::string nul = photos_ + "\\u0000/../outra";
  // start_import takes paths in four places, so it has four rows: source, dest, an entry of the
  // selecao list, and the reference inside corrida. Each row spoils one of them and keeps the
  // others well formed, so the error can only come from that one. A new path argument belongs here
  // too.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"pick_folder", R"({"title":"Importar","start":"$N"})"},
      {"count_photos", R"({"source":"$N"})"},
      {"folder_info", R"({"source":"$N"})"},
      {"photo_thumbs", R"({"source":"$N","gen":1,"idxs":[0]})"},
      {"reveal_folder", R"({"path":"$N"})"},
      {"corrida_analyze", R"({"source":"$N"})"},
      {"corrida_status", R"({"source":"$N"})"},
      {"corrida_layout", R"({"source":"$N","gen":1})"},
      {"corrida_override", R"({"source":"$N","burst":0,"frame":0})"},
      {"corrida_override_remove", R"({"source":"$N","burst":0})"},
      {"corrida_override_clear", R"({"source":"$N"})"},
      {"cull_prepare", R"({"source":"$N","gen":1})"},
      {"cull_start", R"({"source":"$N","gen":1,"mode":"fast"})"},
      {"cull_status", R"({"source":"$N"})"},
      {"cull_cancel", R"({"source":"$N"})"},
      {"cull_layout", R"({"source":"$N","gen":1})"},
      {"cull_review", R"({"source":"$N","gen":1,"fps":0})"},
      {"cull_selection", R"({"source":"$N","gen":1,"fps":0})"},
      {"cull_photo", R"({"source":"$N","gen":1,"idx":0})"},
      {"preview_photo", R"({"source":"$N","gen":1,"req":1,"look":"padrao"})"},
      {"preset_preview", R"({"adjust":{},"source":"$N"})"},
      {"start_import", R"({"source":"$N","dest":"$O"})"},
      {"start_import", R"({"source":"$P","dest":"$N"})"},
      {"start_import", R"({"source":"$P","dest":"$O","selecao":["$N"]})"},
      {"start_import", R"({"source":"$P","dest":"$O","corrida":{"light":"referencia","reference":"$N"}})"},
  };
  const std::string other = (root_ / "saida").string();
  for (const auto& [command, args] : rows) {
    std::string sent = subst(args, photos_, other);
    // "$N" is replaced here because subst knows only the other two placeholders. The 2 is the
    // placeholder's length.
    for (std::size_t at; (at = sent.find("$N")) != std::string::npos;) sent.replace(at, 2, nul);
    SCOPED_TRACE(command + " " + sent);
    const app_test::Answered a = call(command, sent);
    ASSERT_TRUE(a.answered);
    EXPECT_EQ(a.answer.kind, Kind::ArgumentError) << a.answer.text;
    // Looks for a fragment of the message, because an argument error alone could also come from
    // another argument of the row, and then the path check would not have been tested.
    EXPECT_NE(a.answer.text.find("expected a path without NUL characters"), std::string::npos)
        << a.answer.text;
  }
}

// Names match exactly: a different case, a missing last letter, a trailing space and an empty name
// all count as unknown. Such a call is reported as not handled, which is different from a refusal,
// so the shell can still take it.
TEST_F(CommandHost, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"Start_import", "start_impor", "start_import ", "", "APP_VERSION"}) {
    EXPECT_FALSE(call(name).handled) << name;
  }
}

// Arguments that are empty, null, an array or not JSON at all are all treated as {}. A command
// without required arguments still works, and one that needs some complains about the missing key
// rather than about the syntax.
TEST_F(CommandHost, MissingArgumentsReadAsAnEmptyObject) {
  for (const char* args : {"", "null", "[1,2]", "não é json"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("app_version", args).answer.text, "\"6.0.0\"");
    const auto a = call("count_photos", args);
    EXPECT_EQ(a.answer.kind, Kind::ArgumentError);
    // The same key as for a plain {}: the reader finds no "source", whatever the text was.
    EXPECT_EQ(a.answer.key, "source");
  }
}

// Samples the three ways a command can run. Moving a command from one to another changes the
// thread its body runs on, so the choice is fixed here by name.
TEST_F(CommandHost, RoutesFollowTheTable) {
  const std::vector<std::pair<const char*, Runs>> routes = {
      {"pick_folder", Runs::TaskPool}, {"folder_info", Runs::TaskPool}, {"cull_start", Runs::Task},
      {"cull_taste_reset", Runs::Task}, {"update_check", Runs::TaskPool}, {"corrida_status", Runs::Now},
      {"selftest_report", Runs::Now}, {"start_import", Runs::TaskPool}, {"presets_list", Runs::Now}};
  for (auto [name, runs] : routes) EXPECT_EQ(d::route(name), runs) << name;
  // An unknown name has no route at all; it does not fall back to a default one.
  EXPECT_FALSE(d::route("Start_import"));
}

TEST_F(CommandHost, CommandsThatWaitForABatchRefuseWhileOneExports) {
  // The flag is raised by hand and no batch runs, so the refusals below depend on this flag alone.
  state_.exporting->store(true);
  // Two different sentences: the preview commands explain themselves in their own words, and the
  // other blocked commands share one.
  const std::string wait(d::kExportingWait), preview(d::kExportingPreview);
  // The last three rows are the counterpart: changing the preset engine, asking for the burst
  // status and reading the safe mode keep answering during an export. The burst status is null
  // because no analysis was started on this host.
  const std::vector<Case> cases = {
      {"corrida_analyze", R"({"source":"$P"})", Kind::Refusal, wait},
      {"corrida_layout", R"({"source":"$P","gen":1})", Kind::Refusal, wait},
      {"corrida_override", R"({"source":"$P","burst":0,"frame":0})", Kind::Refusal, wait},
      {"corrida_override_remove", R"({"source":"$P","burst":0})", Kind::Refusal, wait},
      {"corrida_override_clear", R"({"source":"$P"})", Kind::Refusal, wait},
      {"cull_prepare", R"({"source":"$P","gen":1})", Kind::Refusal, wait},
      {"cull_start", R"({"source":"$P","gen":1,"mode":"padrao"})", Kind::Refusal, wait},
      {"cull_photo", R"({"source":"$P","gen":1,"idx":0})", Kind::Refusal, wait},
      {"photo_thumbs", R"({"source":"$P","gen":1,"idxs":[]})", Kind::Refusal, wait},
      {"preview_photo", R"({"source":"$P","gen":1,"req":1,"look":"vivo"})", Kind::Refusal, preview},
      {"preset_preview", R"({"adjust":{},"source":"$P"})", Kind::Refusal, preview},
      {"preset_motor", R"({"fiel":false})", Kind::Value, kNull},
      {"corrida_status", R"({"source":"$P"})", Kind::Value, kNull},
      {"seguro_status", "{}", Kind::Value, kSafe0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // None of these rows uses "$O", so the second folder can be empty.
    const auto a = call(c.command, subst(c.args, photos_, ""));
    EXPECT_EQ(a.answer.kind, c.kind);
    EXPECT_EQ(a.answer.text, c.text);
  }
}

// The generation is how the other commands notice that the page holds an outdated listing. It has
// to stay the same while the photos do, or valid requests would be refused, and it has to move
// when they change.
TEST_F(CommandHost, FolderInfoKeepsItsGenerationUntilThePhotosChange) {
  // Doubled braces are how fmt writes a literal brace, so this gives {"source":"<photo folder>"}.
  const std::string args = fmt::format(R"({{"source":"{}"}})", photos_);
  const auto first = nlohmann::json::parse(call("folder_info", args).answer.text);
  EXPECT_EQ(nlohmann::json::parse(call("folder_info", args).answer.text)["gen"], first["gen"]);
  // One more photo file is enough to change the listing: the total goes from 3 to 4.
  write(fs::path(photos_) / "d.jpeg", "y");
  const auto after = nlohmann::json::parse(call("folder_info", args).answer.text);
  // Exactly one step up, even though the folder was asked about twice before the change: asking
  // does not advance the number.
  EXPECT_EQ(after["gen"], first["gen"].get<int>() + 1);
  EXPECT_EQ(after["total"], 4);
}

// All three folders report zero photos, so the total alone cannot tell them apart; "existe" does.
// A path that leads to a file counts as a folder that isn't there.
TEST_F(CommandHost, FolderInfoTellsAFolderThatIsNotThereFromAnEmptyOne) {
  fs::create_directories(root_ / "vazia");
  write(root_ / "arquivo.jpg", "x");
  const std::vector<std::pair<fs::path, bool>> rows = {
      {root_ / "vazia", true}, {root_ / "nao-existe", false}, {root_ / "arquivo.jpg", false}};
  for (const auto& [folder, there] : rows) {
    SCOPED_TRACE(folder.string());
    // Without this the command would refuse the path as not chosen and never get as far as looking
    // at the disk.
    app::main::remember_given_folder(app::main::given_folders(), folder);
    const auto a = call("folder_info", nlohmann::json{{"source", folder.string()}}.dump());
    ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
    const auto info = nlohmann::json::parse(a.answer.text);
    EXPECT_EQ(info["total"], 0);
    // The null default makes an absent "existe" a plain mismatch, since null equals neither true
    // nor false.
    EXPECT_EQ(info.value("existe", nlohmann::json()), nlohmann::json(there));
  }
}

TEST_F(CommandHost, PickFolderAnswersTheChosenFolderAndHandsItToThePage) {
  const fs::path chosen = root_ / "escolhida";
  fs::create_directories(chosen);
  // Records what each dialog was asked, so the title and start folder passed on by the command can
  // be checked.
  std::vector<platform_shell::DialogOptions> asked;
  // The fake dialog captures this by reference, so changing it later changes what the next dialog
  // answers.
  std::optional<std::string> answer = chosen.string();
  host_.pick_folder = [&](platform_shell::DialogOptions o) {
    asked.push_back(o);
    std::promise<std::optional<std::string>> p;
    // The promise is fulfilled before its future is returned, so the command finds the answer
    // ready and does not have to wait.
    p.set_value(answer);
    return platform_shell::DialogAnswer(p.get_future());
  };
  // Checked before the call so that the same check afterwards proves the command did the
  // registering.
  EXPECT_FALSE(app::main::is_given_folder(app::main::given_folders(), chosen));
  // The start folder asked for does not exist: its last two parts are invented.
  const auto a = call("pick_folder", fmt::format(R"({{"title":"Importar","start":"{}/nada/mais"}})", photos_));
  EXPECT_EQ(a.answer.text, nlohmann::json(chosen.string()).dump());
  EXPECT_TRUE(app::main::is_given_folder(app::main::given_folders(), chosen));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Importar");
  // The dialog got the nearest folder that exists: "/nada/mais" was dropped and the photo folder
  // remained.
  EXPECT_EQ(asked[0].start_folder, photos_);

  // Cancelled, or a dialog that went away without answering: null.
  answer.reset();
  EXPECT_EQ(call("pick_folder", R"({"title":"Exportar","start":null})").answer.text, "null");
  // A null start reaches the dialog as an empty folder rather than as an error.
  EXPECT_EQ(asked.back().start_folder, "");
  // The promise is destroyed when the lambda returns, still without a value, so reading the future
  // throws a broken promise error. The command has to treat that like a cancelled dialog.
  host_.pick_folder = [](platform_shell::DialogOptions) {
    std::promise<std::optional<std::string>> gone;
    return platform_shell::DialogAnswer(gone.get_future());
  };
  EXPECT_EQ(call("pick_folder", R"({"title":"Exportar"})").answer.text, "null");
}

TEST_F(CommandHost, AFailureEscapingACommandIsAnsweredAndLogged) {
  // What the desktop hands the commands can fail too: a body on the window's thread (sair_agora),
  // and bodies that run as tasks (the two dialogs).
  host_.exit = [](int) { throw std::runtime_error("saída quebrada"); };
  host_.pick_folder = [](platform_shell::DialogOptions) -> platform_shell::DialogAnswer {
    throw std::runtime_error("diálogo quebrado");
  };
  // An int is not a std::exception and has no what(), so this goes through the handling for
  // unknown types and is logged with a fixed description.
  host_.pick_file = [](platform_shell::DialogOptions) -> platform_shell::DialogAnswer { throw 7; };
  // logged is the cause expected at the end of the log line, after the bar.
  struct Failing {
    std::string command, args, logged;
  };
  for (const Failing& f : {Failing{"sair_agora", "{}", "saída quebrada"},
                           Failing{"pick_folder", R"({"title":"Importar"})", "diálogo quebrado"},
                           Failing{"light_pick_reference", "{}", "exceção sem descrição"}}) {
    SCOPED_TRACE(f.command);
    const auto a = call(f.command, f.args);
    ASSERT_TRUE(a.answered);
    // The page gets one general sentence whatever went wrong, with the key empty because no
    // argument is to blame. The actual cause is found only in the log, which the next check
    // covers.
    EXPECT_EQ(a.answer, (Answer{Kind::Refusal, std::string(d::kInternalFailure), {}}));
    EXPECT_TRUE(app_test::is_log_line(log_lines().back(), fmt::format("comando {}: erro interno | {}", f.command, f.logged)))
        << log_lines().back();
  }
}

// Goes up from the given path until a folder exists: a file gives its parent, and three missing
// levels below the photo folder give the photo folder itself. A relative path that leads nowhere,
// or an empty one, gives an empty path, not the current directory.
TEST_F(CommandHost, DialogStartsInTheNearestExistingFolder) {
  EXPECT_EQ(d::dialog_start_folder(photos_ + "/a.jpg"), fs::path(photos_));
  EXPECT_EQ(d::dialog_start_folder(photos_ + "/x/y/z"), fs::path(photos_));
  EXPECT_EQ(d::dialog_start_folder(photos_), fs::path(photos_));
  EXPECT_EQ(d::dialog_start_folder("nada/aqui"), fs::path());
  EXPECT_EQ(d::dialog_start_folder(""), fs::path());
}

// Reading the message also clears it, so a page that reloads does not show the same crash again.
TEST_F(CommandHost, PreviousCrashIsHandedOutOnce) {
  state_.set_previous_crash("exportação: lote de 20 fotos");
  EXPECT_EQ(call("previous_crash").answer.text, "\"exportação: lote de 20 fotos\"");
  EXPECT_EQ(call("previous_crash").answer.text, "null");
}

TEST_F(CommandHost, CancelImportRaisesTheRunningBatchsFlag) {
  EXPECT_EQ(call("cancel_import").answer.text, "null");  // no batch: nothing to do
  // The flag is shared between the test and the state, so the test can still read it after the
  // command has raised it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    // The lock guards the pointer in the state, not the flag, which is atomic. The inner block
    // releases it before the command is called on the next line.
    std::lock_guard hold(state_.batch_cancel_lock);
    state_.batch_cancel = flag;
  }
  EXPECT_EQ(call("cancel_import").answer.text, "null");
  // Cancelling twice is harmless: the answer is the same and the flag stays raised.
  EXPECT_EQ(call("cancel_import").answer.text, "null");
  EXPECT_TRUE(flag->load());
}

TEST_F(CommandHost, QuitAndSelfTestReportEndTheProgramWithZero) {
  call("sair_agora");
  // Drops the first 26 characters of the line and compares the message alone. A shorter line would
  // make substr throw.
  EXPECT_EQ(log_lines().back().substr(26), "o programa foi fechado pela pessoa com o lote rodando (confirmou)");
  const fs::path report = root_ / "rel.json";
  call("selftest_report", R"({"json":"{\"ok\":true}"})");  // unset: no file, still exits
  EXPECT_FALSE(fs::exists(report));
  ::setenv("QUELDAR_SELFTEST", report.c_str(), 1);
  // A note goes to a file of its own beside the report, named after it with ".fase1" added, so the
  // report itself holds just the final result.
  call("selftest_note", R"({"json":"fase"})");
  call("selftest_report", R"({"json":"{\"ok\":true}"})");
  ::unsetenv("QUELDAR_SELFTEST");
  // The "json" argument is a string, and its contents are written exactly as received, without
  // another round of quoting.
  EXPECT_EQ(slurp(report), R"({"ok":true})");
  EXPECT_EQ(slurp(root_ / "rel.json.fase1"), "fase");
  // One zero for sair_agora and one for each of the two reports. The note in between adds none, so
  // it does not end the program.
  EXPECT_EQ(exits_, (std::vector<int>{0, 0, 0}));
}

// A path is opened only if it is a folder on one of the lists of folders handed to the page: those
// picked or given, and those exported to.
TEST_F(CommandHost, RevealFolderOpensOnlyFoldersThePageWasGiven) {
  const fs::path exported = root_ / "saida";
  fs::create_directories(exported);
  const fs::path stranger = root_ / "estranha";
  fs::create_directories(stranger);
  // Four ways to fall outside the lists: a file inside a given folder, a path that does not exist,
  // an existing folder nobody handed out, and an export folder not registered yet. The last one is
  // opened further down once it is on the list.
  for (const fs::path& p : {fs::path(photos_) / "a.jpg", root_ / "sumiu", stranger, exported}) {
    call("reveal_folder", nlohmann::json{{"path", p.string()}}.dump());
  }
  EXPECT_TRUE(launched_.empty());
  const auto lines = log_lines();
  // Also protects the loop start: with fewer than four lines the unsigned subtraction would wrap
  // around to a huge index.
  ASSERT_GE(lines.size(), 4u);
  for (std::size_t i = lines.size() - 4; i < lines.size(); ++i) {
    EXPECT_TRUE(app_test::is_log_line(lines[i],
        "abrir pasta recusado: não é uma pasta que o programa devolveu à tela")) << lines[i];
  }
  // The same folder that was refused a moment ago is accepted from here on; nothing but the
  // registration has changed.
  app::main::remember_given_folder(app::main::export_folders(), exported);
  // The trailing slash does not prevent the match with the registered folder, and the path goes to
  // the opener as the page wrote it.
  call("reveal_folder", nlohmann::json{{"path", exported.string() + "/"}}.dump());
  call("reveal_log");
  ASSERT_EQ(launched_.size(), 2u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", exported.string() + "/"}));
  // reveal_log takes no path from the page and opens the data folder, so it needs no registration.
  EXPECT_EQ(launched_[1], (std::vector<std::string>{"xdg-open", data_.string()}));
  // A system without an opener: the page hears it, with the folder's place.
  app::main::set_launcher([](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  });
  const auto a = call("reveal_folder", nlohmann::json{{"path", exported.string()}}.dump());
  EXPECT_EQ(a.answer.kind, Kind::Refusal);
  EXPECT_EQ(a.answer.text, "Não consegui abrir a pasta: este computador não tem um programa que abra pastas. Ela fica em " +
                               exported.string() + ".");
  EXPECT_EQ(call("reveal_log").answer.kind, Kind::Refusal);
}

// A registered folder that has disappeared gets a sentence with its old place, unlike an
// unregistered missing path, which is refused with a log line. Both lists are tried, since a
// folder can come from either.
TEST_F(CommandHost, RevealFolderSaysWhereAFolderItHandedOutWasOnceItIsGone) {
  const fs::path exported = root_ / "saida-apagada";
  const fs::path imported = root_ / "cartao-tirado";
  for (const auto& [folder, list] : {std::pair{exported, &app::main::export_folders()}, {imported, &app::main::given_folders()}}) {
    SCOPED_TRACE(folder.string());
    // The folder exists when it is registered and is removed afterwards, as with an export that
    // was deleted or a card that was taken out.
    fs::create_directories(folder);
    app::main::remember_given_folder(*list, folder);
    fs::remove(folder);
    const auto a = call("reveal_folder", nlohmann::json{{"path", folder.string()}}.dump());
    EXPECT_EQ(a.answer.kind, Kind::Refusal);
    EXPECT_EQ(a.answer.text, "Não consegui abrir a pasta: ela não existe mais. Ela ficava em " + folder.string() + ".");
  }
  // The missing folder is noticed before the opener is started, so nothing was launched for either
  // one.
  EXPECT_TRUE(launched_.empty());
}

// The program and the address are two separate entries of the argument list, so the spaces and the
// semicolon in the address stay part of one argument and no shell splits them.
TEST_F(CommandHost, OpenSiteHandsTheAddressAsOneArgument) {
  const std::string url = "https://www.orvane.com.br/ajuda?x=1;rm -rf /";
  EXPECT_EQ(call("open_site", nlohmann::json{{"url", url}}.dump()).answer.text, "null");
  ASSERT_EQ(launched_.size(), 1u);
  EXPECT_EQ(launched_[0], (std::vector<std::string>{"xdg-open", url}));
  app::main::set_launcher([](const std::vector<std::string>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  });
  const auto a = call("open_site", R"({"url":"https://orvane.com.br/"})");
  EXPECT_EQ(a.answer.kind, Kind::Refusal);
  // Here the launcher's own error text is the refusal, whereas reveal_folder wraps the failure in
  // a sentence of its own.
  EXPECT_EQ(a.answer.text, "No such file or directory");
}

TEST_F(CommandHost, SafeModeOffRemovesTheFileAndTheGpuChoice) {
  // Safe mode lives in two places, a file in the data folder and a level held by the process. The
  // test sets both to 2 so that it can check that both are cleared.
  app::exportador::write_safe_state(data_, 2, "travou");
  for (const char* f : {"gpu.txt", "gpu-ruim.txt", "gpu-sondada.txt"}) write(data_ / f, "dx12\n");
  engine::process::set_safe_level(2);
  const auto before = nlohmann::json::parse(call("seguro_status").answer.text);
  EXPECT_EQ(before["level"], 2);
  EXPECT_EQ(before["reason"], "travou");
  // The command answers with the state after switching off, so the page needs no second call to
  // refresh itself.
  EXPECT_EQ(call("seguro_desligar").answer.text, kSafe0);
  for (const char* f : {"seguro.json", "gpu.txt", "gpu-ruim.txt", "gpu-sondada.txt"}) {
    EXPECT_FALSE(fs::exists(data_ / f)) << f;
  }
  // The level held by the process drops at once as well, without waiting for a new start to read
  // the file.
  EXPECT_EQ(engine::process::safe_level(), 0);
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "modo seguro desligado pela pessoa"));
  // With the files already gone the command still succeeds and gives the same answer, so pressing
  // the button twice does no harm.
  EXPECT_EQ(call("seguro_desligar").answer.text, kSafe0);  // nothing left to remove
}

TEST_F(CommandHost, PageErrorsAreLoggedShortAndOnlyTheFirstThree) {
  std::vector<std::string> events;
  // The sink keeps a reference to the local events list, so it has to be taken off again before
  // the test returns.
  app::suporte_cmd::set_event_sink([&](std::string_view name, const nlohmann::json&) {
    events.emplace_back(name);
  });
  // Searches the whole log instead of its last line, because reporting a page error may write
  // other lines after it.
  auto logged = [this](const std::string& m) {
    for (const auto& l : log_lines()) if (app_test::is_log_line(l, m)) return true;
    return false;
  };
  // One character over the limit of 300, the shortest message that gets cut.
  const std::string long_message(301, 'e');
  call("suporte_erro_tela", nlohmann::json{{"message", long_message}, {"stack", "s"}, {"source", "a.js"}}.dump());
  EXPECT_TRUE(logged("ERRO NA TELA: " + std::string(300, 'e') + "…"));
  // Exactly 300 characters: this one is logged whole and without the ellipsis. It is also the
  // second of the three errors that may be logged.
  call("suporte_erro_tela", nlohmann::json{{"message", std::string(300, 'f')}, {"stack", ""}, {"source", ""}}.dump());
  EXPECT_TRUE(logged("ERRO NA TELA: " + std::string(300, 'f')));
  call("suporte_erro_tela", R"({"message":"terceiro","stack":"","source":""})");
  // Counted after the third error, so the next check shows that the fourth adds no line at all.
  const auto lines = log_lines().size();
  call("suporte_erro_tela", R"({"message":"quarto","stack":"","source":""})");
  EXPECT_EQ(log_lines().size(), lines);
  // The whole message is kept in the report.
  const auto pending = app::suporte::list_pending(data_);
  bool whole = false;
  // Searches the serialized payload, so the test does not depend on which field holds the message.
  // It works because the message is plain letters that JSON does not escape.
  for (const auto& p : pending) whole = whole || p.payload.dump().find(long_message) != std::string::npos;
  EXPECT_TRUE(whole);
  EXPECT_FALSE(events.empty());
  // Removes the sink before the list it refers to goes out of scope; a later event would otherwise
  // write to a destroyed vector.
  app::suporte_cmd::set_event_sink({});
}

TEST(ShortPageError, CutsOnACharacterBoundary) {
  EXPECT_EQ(d::short_page_error(std::string(300, 'a')), std::string(300, 'a'));
  // In UTF-8 'ç' takes two bytes, here the 300th and the 301st. Cutting at 300 would leave half a
  // character, so the cut moves back to 299. The ellipsis is added on top of the limit and does
  // not count towards it.
  const std::string accents = std::string(299, 'a') + "ção";  // 'ç' straddles byte 300
  EXPECT_EQ(d::short_page_error(accents), std::string(299, 'a') + "…");
}

// Follows one manual report through its life: created, replaced by a second one, previewed, saved
// to a file and discarded. The steps depend on each other through the id.
TEST_F(CommandHost, ManualReportReplacesTheEarlierOneAndCanBeSavedAndDiscarded) {
  const auto first = call("suporte_novo");
  ASSERT_EQ(first.answer.kind, Kind::Value) << first.answer.text;
  const auto one = nlohmann::json::parse(first.answer.text);
  EXPECT_EQ(one["kind"], "manual");
  EXPECT_EQ(one["summary"], "Você pediu um relatório do Dravik para a equipe da Orvane.");
  const auto two = nlohmann::json::parse(call("suporte_novo").answer.text);
  const auto listed = nlohmann::json::parse(call("suporte_pendentes").answer.text);
  // Two reports were requested but just one is pending, and the next check shows that it is the
  // newer one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], two["id"]);
  // Keys in their fixed order, "id" first.
  EXPECT_EQ(call("suporte_pendentes").answer.text.find("{\"id\":"), 1u);

  const std::string id = two["id"];
  const auto preview = call("suporte_previa", nlohmann::json{{"id", id}, {"includeEmail", false}}.dump());
  ASSERT_EQ(preview.answer.kind, Kind::Value) << preview.answer.text;
  const auto saved = call("suporte_salvar", nlohmann::json{{"id", id}, {"includeEmail", false}}.dump());
  ASSERT_EQ(saved.answer.kind, Kind::Value) << saved.answer.text;
  const fs::path file = data_ / ("relatorio-" + id + ".json");
  EXPECT_EQ(saved.answer.text, nlohmann::json(file.string()).dump());
  // The preview answer is a JSON string whose content is the report text, so it is parsed once to
  // get that text back. The file must match it byte for byte: what the person was shown is what
  // gets saved.
  EXPECT_EQ(slurp(file), nlohmann::json::parse(preview.answer.text).get<std::string>());
  ASSERT_FALSE(launched_.empty());
  // Saving also opens the data folder, where the new file is.
  EXPECT_EQ(launched_.back(), (std::vector<std::string>{"xdg-open", data_.string()}));

  call("suporte_descartar", nlohmann::json{{"id", id}}.dump());
  EXPECT_EQ(call("suporte_pendentes").answer.text, "[]");
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(),
                                    "relatório de erro descartado pela pessoa (nada foi enviado)"));
}

}  // namespace
