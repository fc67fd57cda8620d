/*
 * Calls the preset commands by name through a command host and checks the answer, the files under
 * the data folder, the log and the preview generation. A stored preset is an `<id>.xmp` file that
 * `index.json` names and puts in order. Opening a file fills one process-wide slot; a save with a
 * null id stores what the slot holds, and a successful save empties it. The upload tests put a
 * fake request function in place of the network and must take it out again.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/preset_cmd.h"
#include "app/presets.h"
#include "app/previa.h"
#include "app/suporte/api.h"
#include "app/tests/command_host.h"
#include "app/tests/test_service.h"
#include "base/os_error.h"
#include "engine/pipeline/pipeline.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "presets/tests/nodes.h"

namespace {

using app::dispatch::Answer;
using Kind = app::dispatch::Answer::Kind;
using app::suporte::ApiReply;
using nlohmann::json;
namespace fs = std::filesystem;
namespace presets = app::presets;
namespace cmd = app::preset_cmd;

// A Camera Raw settings preset as Lightroom exports it, with the given attributes.
std::string xmp(std::string_view attrs = "", std::string_view body = "") {
  // `attrs` lands inside the Description start tag and `body` between that tag and its end tag, so
  // names, masks and comments go in `body`. The same arguments give the same bytes, which lets
  // tests compare a stored file with a second call.
  return fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF>\n  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" {}>\n{}  </rdf:Description>\n"
      " </rdf:RDF>\n</x:xmpmeta>\n",
      attrs, body);
}

// Fixture for the command tests. The file dialog is replaced by one that answers at once with
// `chosen_`, and the process-wide state (open slot, request function, service settings) is cleared
// so that one test does not see what another left.
class Presets : public app_test::CommandHost {
 protected:
  using Answered = app_test::Answered;

  void SetUp() override {
    CommandHost::SetUp();
    presets::open_empty();
    // The promise is fulfilled before its future is handed over, so the command finds the answer
    // ready and no second thread is needed. The future keeps the value alive after `p` is
    // destroyed on return.
    host_.pick_file = [this](platform_shell::DialogOptions o) {
      asked_.push_back(o);
      std::promise<std::optional<std::string>> p;
      p.set_value(chosen_);
      return platform_shell::DialogAnswer(p.get_future());
    };
  }
  void TearDown() override {
    // Tests install request functions that capture their own locals by reference. Putting an empty
    // function back keeps later code from calling one after those locals are gone.
    app::suporte::set_api_request({});
    app_test::set_test_service(std::nullopt);
    presets::open_empty();
    CommandHost::TearDown();
  }

  fs::path folder() const { return data_ / "presets"; }

  // Stores presets straight on disk, as an earlier run would have left them.
  void store(const std::vector<std::pair<std::string, std::string>>& id_names,
             const std::string& text = xmp()) {
    // Adds to what is already stored: the index is read back first, a missing or unreadable one
    // counting as an empty list, and the new entries go at the end. Repeated calls therefore build
    // the list in call order, while the ids given in one call share one text.
    fs::create_directories(folder());
    std::vector<presets::SavedPreset> list = presets::parse_index(slurp(folder() / "index.json"))
                                                 .value_or(std::vector<presets::SavedPreset>{});
    for (const auto& [id, name] : id_names) {
      write(folder() / (id + ".xmp"), text);
      list.push_back({id, name});
    }
    write(folder() / "index.json", presets::index_json(list));
  }

  // Opens `file` through the page's file dialog.
  Answered open(const fs::path& file) {
    // The fake dialog copies `chosen_` when the command asks, so the path must be set before the
    // call.
    chosen_ = file.string();
    return call("preset_open");
  }

  // Writes a preset file and opens it.
  Answered open_text(const std::string& text, const std::string& file_name = "Meu preset.xmp") {
    // The file name matters: a preset with no name inside takes the name of its file without the
    // extension, so "limite.xmp" opens as "limite".
    const fs::path file = root_ / file_name;
    write(file, text);
    return open(file);
  }

  // A refusal is a plain sentence, not JSON, so `parse` throws on it and the test fails here
  // instead of going on with an empty list.
  json list() { return json::parse(call("presets_list").answer.text); }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const json& e : list()) out.push_back(e["id"]);
    return out;
  }

  Answered save(const std::string& name, const std::string& id_json = "null",
                const std::string& adjust = "{}") {
    // `id_json` and `adjust` are pasted in as raw JSON: `null` saves the open preset as a new one,
    // and a stored id needs its own quotes, as in "\"p3\"". The name goes through `dump`, so
    // quotes and tabs in it are escaped. The doubled braces are how fmt writes a literal brace.
    return call("preset_save", fmt::format(R"({{"id":{},"name":{},"adjust":{}}})", id_json,
                                           json(name).dump(), adjust));
  }

  // Options of each dialog the commands opened. Staying empty shows that a command refused before
  // it asked for a file.
  std::vector<platform_shell::DialogOptions> asked_;
  // What the dialog answers; no value stands for a dialog closed without a choice.
  std::optional<std::string> chosen_;
};

void expect_refusal(const app_test::Answered& a, std::string_view sentence) {
  // These checks do not stop the caller, so a loop over many bad inputs reports each mismatch, not
  // just the first.
  EXPECT_TRUE(a.answered);
  EXPECT_EQ(a.answer.kind, Kind::Refusal) << a.answer.text;
  EXPECT_EQ(a.answer.text, sentence);
}

// ---------------------------------------------------------------------------------------------
// The store on disk

TEST_F(Presets, FirstStartListsNothingAndCreatesNothing) {
  EXPECT_EQ(call("presets_list").answer.text, "[]");
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(Presets, TheEarlierLayoutMovesInOnceAsP0) {
  struct Case {
    const char* old_name;  // null: no name file
    const char* stored;
  };
  // The stored name is the old one with the blanks at its ends cut. A file with only blanks and a
  // missing file both give "Meu preset".
  for (const Case& c : {Case{" \n", "Meu preset"}, Case{nullptr, "Meu preset"},
                        Case{"\t Casamentos 2023 \r\n", "Casamentos 2023"}}) {
    SCOPED_TRACE(c.stored);
    // Each case needs a store without `p0`; with the one from the previous case still listed, the
    // old files would be left where they are.
    fs::remove_all(folder());
    const std::string old_text = "texto antigo, nunca conferido";
    write(data_ / "meu-preset.xmp", old_text);
    if (c.old_name) write(data_ / "meu-preset.nome", c.old_name);
    const json l = list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["id"], "p0");
    EXPECT_EQ(l[0]["name"], c.stored);
    EXPECT_EQ(slurp(folder() / "index.json"), fmt::format(R"([{{"id":"p0","name":"{}"}}])", c.stored));
    // The old text is not XMP, yet it arrives byte for byte: the move does not check what it
    // carries.
    EXPECT_EQ(slurp(folder() / "p0.xmp"), old_text);
    EXPECT_FALSE(fs::exists(data_ / "meu-preset.xmp"));
    EXPECT_FALSE(fs::exists(data_ / "meu-preset.nome"));
    EXPECT_FALSE(fs::exists(folder() / "index.part"));
    EXPECT_FALSE(fs::exists(folder() / "p0.part"));
  }
}

TEST_F(Presets, OldFilesStayWhenP0IsAlreadyListed) {
  store({{"p0", "Já migrado"}});
  write(data_ / "meu-preset.xmp", "outro");
  write(data_ / "meu-preset.nome", "Outro nome");
  // The listed `p0` wins: moving the old files in would overwrite a preset the index already
  // names.
  EXPECT_EQ(list()[0]["name"], "Já migrado");
  EXPECT_EQ(slurp(data_ / "meu-preset.xmp"), "outro");
  EXPECT_TRUE(fs::exists(data_ / "meu-preset.nome"));
  EXPECT_EQ(slurp(folder() / "p0.xmp"), xmp());
}

TEST_F(Presets, OldFilesStayUntilTheIndexIsWritten) {
  // An index that cannot be written: its temporary name is taken by a folder.
  fs::create_directories(folder() / "index.part");
  write(data_ / "meu-preset.xmp", xmp());
  write(data_ / "meu-preset.nome", "Antigo");
  (void)list();
  // The old files may go only after the index names `p0`. Deleting them earlier would lose the old
  // name whenever the index write fails, as it does here.
  EXPECT_TRUE(fs::exists(data_ / "meu-preset.xmp"));
  EXPECT_TRUE(fs::exists(data_ / "meu-preset.nome"));
  EXPECT_FALSE(fs::exists(folder() / "index.json"));
  // Once the index can be written the next load finishes the move.
  fs::remove_all(folder() / "index.part");
  EXPECT_EQ(ids(), std::vector<std::string>{"p0"});
  EXPECT_FALSE(fs::exists(data_ / "meu-preset.xmp"));
}

TEST_F(Presets, IndexReading) {
  using L = std::vector<presets::SavedPreset>;
  // Spaces, key order and unknown keys such as `x` do not matter; only `id` and `name` are taken.
  EXPECT_EQ(presets::parse_index(" [ {\"x\":1,\"name\":\"B\",\"id\":\"p1\"} ]\n"), (L{{"p1", "B"}}));
  EXPECT_EQ(presets::parse_index("[]"), L{});
  // In turn: empty text, an object in place of the list, a missing name, `id` given twice, an id
  // that is a number, an entry that is a bare string, text after the list, and a byte that is not
  // valid UTF-8. One bad entry refuses the whole index; the good ones are not picked out.
  for (const char* bad : {"", "{}", "[{\"id\":\"p1\"}]", "[{\"id\":\"p1\",\"name\":\"a\",\"id\":\"p2\"}]",
                          "[{\"id\":1,\"name\":\"a\"}]", "[\"p1\"]", "[] x", "[{\"id\":\"p1\",\"name\":\"\xff\"}]"}) {
    EXPECT_FALSE(presets::parse_index(bad)) << bad;
  }
  // The text is compact, `id` before `name`, with accents kept as UTF-8 and only the quotes
  // escaped. Other tests compare the index file with text of this form.
  EXPECT_EQ(presets::index_json({{"p1", "Açaí \"x\""}, {"p2", ""}}),
            R"([{"id":"p1","name":"Açaí \"x\""},{"id":"p2","name":""}])");
}

TEST_F(Presets, ADamagedIndexIsMadeAgainFromThePresetFiles) {
  std::vector<std::string> notices;
  host_.emit = [&](std::string_view event, std::string payload) {
    if (event == "notice") notices.push_back(std::move(payload));
  };
  const fs::path index = folder() / "index.json";
  struct Damage {
    const char* what;
    std::function<void()> make;
  };
  // Each `make` damages the index of a folder the loop has just made again. The garbage case
  // passes its length of 7 because the text starts with a zero byte, where a C string would end.
  // The pipe has no writer, so a plain blocking open for reading would wait on it, and the load
  // has to notice what it is first.
  const std::vector<Damage> damages = {
      {"empty", [&] { write(index, ""); }},
      {"garbage", [&] { write(index, std::string("\0\xff{lixo", 7)); }},
      {"100 MB", [&] {
         // Growing the file fills it with zero bytes, so it reaches 104,857,600 bytes without that
         // much being written.
         write(index, "[");
         fs::resize_file(index, std::uintmax_t{100} << 20);
       }},
      {"a folder", [&] { fs::create_directories(index / "dentro"); }},
      {"a dangling link", [&] { fs::create_symlink(folder() / "sumiu.json", index); }},
      {"unreadable (a pipe)", [&] { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }},
      {"cut short", [&] { write(index, R"([{"id":"p9","name":"Nove"},{"id":"p17)"); }},
  };
  // The only preset here with a name inside. Its outer blanks are cut and inner runs become one
  // space, giving "Praia do Sol".
  const std::string named =
      xmp("crs:Exposure2012=\"+1.00\"",
          "   <crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">  Praia   do Sol </rdf:li></rdf:Alt></crs:Name>\n");
  // What the saves would have listed, in the order of the first saves.
  const std::vector<presets::SavedPreset> expected = {
      {"p0", "Meu preset"}, {"p9", "Meu preset"}, {"p1734182400123", "Praia do Sol"}, {"p1734182499999", "Meu preset"}};
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    fs::remove_all(folder());
    fs::create_directories(folder());
    notices.clear();
    // The files are not written in the expected order. The rebuilt list follows the numbers in the
    // ids, so `p9` comes before `p1734182400123`; plain text order would put `p9` last.
    write(folder() / "p1734182499999.xmp", xmp("crs:Dehaze=\"+5\""));
    write(folder() / "p1734182400123.xmp", named);
    write(folder() / "p9.xmp", xmp());
    // Not a preset at all, and still expected in the list: a rebuild keeps a file for its id and
    // does not drop it for its contents.
    write(folder() / "p0.xmp", "texto antigo, nunca conferido");
    write(folder() / "a.b.xmp", xmp());  // not an id a save gives
    write(folder() / "p5.part", xmp());
    fs::create_directories(folder() / "p7.xmp");  // a folder is no preset file
    d.make();
    // `symlink_status` looks at the link itself, so the dangling link has a type to compare. The
    // same type under the new name below shows that the damaged thing was moved aside as it was,
    // be it a folder, a link or a pipe.
    const auto before = fs::symlink_status(index).type();

    const json l = list();
    ASSERT_EQ(l.size(), expected.size()) << l.dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(l[i]["id"], expected[i].id);
      EXPECT_EQ(l[i]["name"], expected[i].name);
    }
    EXPECT_EQ(slurp(index), presets::index_json(expected));
    EXPECT_EQ(fs::symlink_status(folder() / "index-danificado.json").type(), before);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(json::parse(notices[0]), json({{"kind", "info"}, {"msg", presets::kRebuiltNotice}}));
    EXPECT_TRUE(log_lines().back().find("meus presets: índice danificado (") != std::string::npos) << log_lines().back();
    EXPECT_EQ(slurp(folder() / "p1734182400123.xmp"), named);  // the presets themselves untouched

    // Told once: the mended index reads as it is.
    EXPECT_EQ(list(), l);
    EXPECT_EQ(notices.size(), 1u);
  }
  // A second damage keeps the first one's copy (the last case's, a file).
  const std::string first_copy = slurp(folder() / "index-danificado.json");
  EXPECT_EQ(first_copy, R"([{"id":"p9","name":"Nove"},{"id":"p17)");
  write(index, "[");
  EXPECT_EQ(ids().size(), expected.size());
  // The first copy's name is taken, so this one gets a number. Writing over it would lose the only
  // trace of the names in the first damaged index.
  EXPECT_EQ(slurp(folder() / "index-danificado-2.json"), "[");
  EXPECT_EQ(slurp(folder() / "index-danificado.json"), first_copy);
  // No index at all is an empty store, as on a first start: nothing is made up.
  fs::remove(index);
  EXPECT_EQ(call("presets_list").answer.text, "[]");
  EXPECT_FALSE(fs::exists(index));
}

// A read that fails for a passing reason says nothing of what the index holds: each call is served
// from the preset files, nothing is written or moved (a save refuses rather than write the list
// back, a removal leaves the index to the next write, the earlier layout waits), the page is not
// told, the log says it once, and the names typed at save time are there again once it reads.
TEST_F(Presets, APassingReadErrorNeverReplacesTheIndex) {
  std::vector<std::string> notices;
  host_.emit = [&](std::string_view event, std::string payload) {
    if (event == "notice") notices.push_back(std::move(payload));
  };
  store({{"p1734182400123", "Casamento Ana"},
         {"p1734182499999", "Formatura"},
         {"p1734182555555", "Praia"}});
  const fs::path index = folder() / "index.json";
  // Counts the log lines about an index that could not be read, whatever reason follows the
  // bracket.
  const auto said = [&] {
    const auto lines = log_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("meus presets: não consegui ler o índice (") != std::string::npos;
    });
  };
  // Fills the slot, so the refused saves below fail because of the index and not for want of an
  // open preset.
  open_text(xmp("crs:Exposure2012=\"+0.50\""));
  std::ptrdiff_t told = 0;
  for (const int code : {EIO, EMFILE, ENOMEM}) {
    SCOPED_TRACE(code);
    const std::string good = slurp(index);
    // The failure stays on until the call with zeros below. Only the index reads of the store
    // fail; `slurp` still sees the real file.
    presets::testing::fail_index_reads(code, 1000);
    // Two calls under one failure: the second must give the same list and add no second log line.
    for (int call = 0; call < 2; ++call) {
      const json l = list();
      ASSERT_EQ(l.size(), 3u) << l.dump();
      EXPECT_EQ(l[0]["id"], "p1734182400123");
      // The typed names live only in the index. The preset file has no name inside, so the list
      // falls back to "Meu preset" until the index reads again.
      EXPECT_EQ(l[0]["name"], "Meu preset");
    }
    expect_refusal(save("Nova"),
                   fmt::format("Não consegui guardar o preset: {}", base::os_error::phrase(code)));
    EXPECT_TRUE(presets::open_copy()) << "the opened preset stays";
    // Three preset files and the index: the refused save left neither a new preset nor a part file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 4);
    EXPECT_EQ(slurp(index), good);
    EXPECT_FALSE(fs::exists(folder() / "index-danificado.json"));
    EXPECT_TRUE(notices.empty());
    // Two lists and one refused save add a single line in each round. A good read ends the round,
    // and the next failure is logged again.
    EXPECT_EQ(said(), ++told);

    presets::testing::fail_index_reads(0, 0);
    const json l = list();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[1]["name"], "Formatura");
  }

  presets::testing::fail_index_reads(EIO, 1000);
  const std::string good = slurp(index);
  (void)call("preset_remove", R"({"id":"p1734182555555"})");
  // The preset file goes at once though the index still names it. That is enough to hide it, since
  // an entry without its file is not listed.
  EXPECT_FALSE(fs::exists(folder() / "p1734182555555.xmp"));
  write(data_ / "meu-preset.xmp", xmp());
  // Two, not three: the old preset is not moved in while the index cannot be read, because `p0`
  // could not be added to it.
  EXPECT_EQ(ids().size(), 2u);
  EXPECT_EQ(slurp(index), good);
  EXPECT_TRUE(fs::exists(data_ / "meu-preset.xmp"));
  presets::testing::fail_index_reads(0, 0);
  // With the index readable, the removed preset stays hidden for lack of its file, the typed names
  // are back, and the waiting old preset joins at the end as `p0`.
  EXPECT_EQ(ids(), (std::vector<std::string>{"p1734182400123", "p1734182499999", "p0"}));
  EXPECT_EQ(list()[1]["name"], "Formatura");
  EXPECT_EQ(said(), told + 1);
}

TEST_F(Presets, EntriesWithoutFileOrWithBadIdsAreHiddenAndDroppedAtTheNextWrite) {
  store({{"p1", "Um"}, {"p2", "Dois"}});
  fs::create_directories(folder());
  // This entry has its file, so the dot in its id is the only thing that can hide it.
  write(folder() / "a.b.xmp", xmp());
  auto index = *presets::parse_index(slurp(folder() / "index.json"));
  index.push_back({"a.b", "Com ponto"});
  write(folder() / "index.json", presets::index_json(index));
  fs::remove(folder() / "p1.xmp");
  EXPECT_EQ(ids(), std::vector<std::string>{"p2"});
  EXPECT_NE(slurp(folder() / "index.json").find("p1"), std::string::npos);  // not written back
  (void)call("preset_remove", R"({"id":"p9"})");
  // No entry has the id `p9`, yet the removal writes the index. That write drops `p1`, which has
  // no file, and `a.b`, whose id is not valid.
  EXPECT_EQ(slurp(folder() / "index.json"), R"([{"id":"p2","name":"Dois"}])");
}

TEST_F(Presets, WritesGoThroughAPartFile) {
  // The folder "novo" does not exist yet, so the write has to make it. The part file takes the
  // target's name with the extension replaced: "index.json" goes through "index.part".
  const fs::path target = root_ / "novo" / "index.json";
  ASSERT_TRUE(presets::write_atomic(target, "[]"));
  EXPECT_EQ(slurp(target), "[]");
  EXPECT_FALSE(fs::exists(root_ / "novo" / "index.part"));
  // A failed rename leaves the ".part" file and the target as it was.
  fs::create_directories(root_ / "pasta.xmp");
  // The target is a folder, and a file cannot be renamed over a folder. The failure comes at the
  // last step, when the new bytes are already in the part file.
  const auto failed = presets::write_atomic(root_ / "pasta.xmp", "x");
  ASSERT_FALSE(failed);
  // The page reads the system's failure in Portuguese alone.
  EXPECT_EQ(failed.error(), "Não consegui guardar o preset: é uma pasta, não um arquivo");
  EXPECT_EQ(slurp(root_ / "pasta.part"), "x");
  // A folder that cannot be made.
  write(root_ / "arquivo", "");
  // "arquivo" is a plain file, so no folder can exist at that path and the write fails before
  // there is a part file.
  const auto no_folder = presets::write_atomic(root_ / "arquivo" / "p1.xmp", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(),
            "Não consegui criar a pasta dos presets: uma das pastas do caminho não é mais uma pasta");
}

TEST_F(Presets, NewIdsComeFromTheClockAndNeverRepeat) {
  using namespace std::chrono;
  const auto at = sys_days(year(2024) / 12 / 14) + hours(13) + minutes(20) + milliseconds(123);
  // The id is `p` and the milliseconds since 1970: 2024-12-14 13:20:00 UTC is second 1734182400,
  // and the 123 milliseconds follow.
  EXPECT_EQ(presets::new_id(at, {}), "p1734182400123");
  // Five seconds before 1970 would count as -5000; the number is held at 1, so the id keeps to `p`
  // and digits.
  EXPECT_EQ(presets::new_id(system_clock::time_point(-seconds(5)), {}), "p1");
  // Two saves in one millisecond, or a clock set before 1970, must not share a file.
  EXPECT_EQ(presets::new_id(at, {{"p1734182400123", "a"}, {"p1734182400124", "b"}}), "p1734182400125");
  EXPECT_EQ(presets::new_id(system_clock::time_point(-seconds(5)), {{"p1", "a"}}), "p2");
}

TEST_F(Presets, InvalidIdsTouchNoFile) {
  store({{"p5", "Cinco"}});
  // An id of 25 characters is already too long, even with plain letters only.
  const std::string long_id(25, 'a');
  fs::create_directories(folder() / "a");
  // Each file lies where one of the bad ids would lead if it were joined to the folder unchecked:
  // "../vitima" reaches the data folder, "a/b" the subfolder. Their contents are compared at the
  // end, so a write or removal through such an id would show.
  const std::vector<fs::path> bait = {data_ / "vitima.xmp",       folder() / "a.b.xmp",
                                      folder() / "a" / "b.xmp",   folder() / "a\\b.xmp",
                                      folder() / "a b.xmp",       folder() / (long_id + ".xmp")};
  for (const fs::path& p : bait) write(p, xmp("crs:Exposure2012=\"+1.00\""));
  const std::string index_before = slurp(folder() / "index.json");
  // The slot is filled so that the saves below are refused for their id, and so that the last
  // check can show they did not empty it.
  presets::open_fill({xmp(), "Aberto"});
  for (const std::string id : {"a.b", "../vitima", "a/b", "a\\b", "a b", long_id.c_str()}) {
    SCOPED_TRACE(id);
    const std::string arg = json(id).dump();
    expect_refusal(call("preset_edit", fmt::format(R"({{"id":{}}})", arg)), presets::kGone);
    expect_refusal(call("preset_report", fmt::format(R"({{"id":{}}})", arg)), presets::kGone);
    expect_refusal(save("Novo", arg), presets::kGone);
    expect_refusal(call("preset_send_belvane", fmt::format(R"({{"id":{}}})", arg)), presets::kGone);
    const auto removed = call("preset_remove", fmt::format(R"({{"id":{}}})", arg));
    // A removal is not refused; it answers with the list as it is, which holds `p5` alone.
    EXPECT_EQ(json::parse(removed.answer.text).size(), 1u);
  }
  for (const fs::path& p : bait) EXPECT_EQ(slurp(p), xmp("crs:Exposure2012=\"+1.00\"")) << p;
  EXPECT_EQ(slurp(folder() / "index.json"), index_before);
  // Removing a valid id that is not listed does raise the generation, so zero shows that invalid
  // ids are turned away before that step.
  EXPECT_EQ(state_.preview_generation.load(), 0u);
  EXPECT_TRUE(presets::open_copy());  // the refused saves kept the open preset
}

// ---------------------------------------------------------------------------------------------
// The list

TEST_F(Presets, ListFlags) {
  // The mask marker sits in an XML comment and still sets `mascara`: the flag comes from the
  // marker's presence in the text, not from a mask that would be drawn.
  store({{"p1", "Máscara num comentário"}}, xmp("", "<!-- crs:PaintBasedCorrections -->\n"));
  store({{"p2", "HDR"}}, xmp("crs:HDREditMode=\"1\""));
  store({{"p3", "Casa"}}, std::string(engine::pipeline::house_look_xmp()));
  store({{"p4", "Não é preset"}}, "só texto");
  // The marker is here too, but the text is not valid UTF-8, so no flag is set. The entry is
  // listed all the same, as is the plain text of `p4`, which leaves the user able to remove it.
  store({{"p5", "Quebrado"}}, "\xff\xfe crs:PaintBasedCorrections");
  store({{"p6", "Mesmo nome"}}, xmp("crs:Clarity2012=\"+10\""));
  store({{"p7", "Mesmo nome"}}, xmp("crs:Dehaze=\"+5\""));
  // `ordered_json` keeps the keys as written, so comparing the dumped text also fixes the order of
  // the fields.
  const nlohmann::ordered_json expected = nlohmann::ordered_json::parse(R"([
    {"id":"p1","name":"Máscara num comentário","hdr":false,"mascara":true,"preset_vireo":false,"fiel_ok":false},
    {"id":"p2","name":"HDR","hdr":true,"mascara":false,"preset_vireo":false,"fiel_ok":true},
    {"id":"p3","name":"Casa","hdr":true,"mascara":false,"preset_vireo":true,"fiel_ok":false},
    {"id":"p4","name":"Não é preset","hdr":false,"mascara":false,"preset_vireo":false,"fiel_ok":false},
    {"id":"p5","name":"Quebrado","hdr":false,"mascara":false,"preset_vireo":false,"fiel_ok":false},
    {"id":"p6","name":"Mesmo nome","hdr":false,"mascara":false,"preset_vireo":false,"fiel_ok":true},
    {"id":"p7","name":"Mesmo nome","hdr":false,"mascara":false,"preset_vireo":false,"fiel_ok":true}])");
  EXPECT_EQ(call("presets_list").answer.text, expected.dump());
}

// A well-formed preset whose one correction holds `components` radial mask components.
std::string radial_components(int components) {
  std::string masks;
  for (int i = 0; i < components; ++i) masks += "<rdf:li crs:What=\"Mask/CircularGradient\"/>";
  // The exposure beside the mask group means the preset still has something to apply when its only
  // correction is left out.
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
         "crs:Exposure2012=\"+0.20\"><crs:MaskGroupBasedCorrections><rdf:Seq><rdf:li><rdf:Description "
         "crs:What=\"Correction\" crs:LocalExposure2012=\"0.1\"><crs:CorrectionMasks><rdf:Seq>" +
         masks +
         "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li></rdf:Seq></crs:MaskGroupBasedCorrections>"
         "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST_F(Presets, PresetsWithMasksPastTheBoundOpenAndAreReadAgain) {
  // Stored while the gate refused them: each is used again, on both engines, as it is.
  std::vector<std::string> texts = {radial_components(101)};
  for (const auto& c : ::presets::testing::many_masks_never_drawn()) {
    texts.push_back(::presets::testing::packet(R"(crs:Exposure2012="+0.70" crs:Contrast2012="+20")", c.body));
  }
  // Text number i is stored as `p` and i + 1, so `p1` is the preset with 101 components that the
  // report below asks for.
  for (std::size_t i = 0; i < texts.size(); ++i) store({{"p" + std::to_string(i + 1), "Muitas"}}, texts[i]);
  // Too many components leave out the correction, not the preset, so the faithful engine still
  // takes it.
  for (const json& e : list()) EXPECT_EQ(e["fiel_ok"], true) << e["id"];
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string id = "p" + std::to_string(i + 1);
    EXPECT_EQ(call("preset_edit", fmt::format(R"({{"id":"{}"}})", id)).answer.kind, Kind::Value) << id;
    EXPECT_TRUE(presets::read_preset_xmp(data_, id)) << id;
  }
  // The report says which correction is left out, and why.
  const auto report = call("preset_report", R"({"id":"p1"})");
  ASSERT_EQ(report.answer.kind, Kind::Value) << report.answer.text;
  EXPECT_NE(json::parse(report.answer.text)["texto"].get<std::string>().find(
                "“Máscara 1” (101 componentes de máscara, acima do limite de 100 por correção)"),
            std::string::npos)
      << report.answer.text;
  // With nothing else in it, it opens on the fast engine alone.
  EXPECT_EQ(open_text(::presets::testing::packet("", ::presets::testing::radial_corrections("MaskGroupBasedCorrections", 1, 101)))
                .answer.kind,
            Kind::Value);
}

TEST_F(Presets, HouseLookMatchIgnoresLightButNotLooks) {
  const std::string house(engine::pipeline::house_look_xmp());
  // `value()` throws when the checker refuses the text, so a broken edit below fails the test and
  // does not pass as "no match".
  auto recipe = [](const std::string& text) { return engine::xmp::check_preset(text, "x").value(); };
  EXPECT_TRUE((recipe(house).matches_vireo()));
  std::string other_hdr = house;
  // The 23 characters are the whole attribute, quotes included. Should the house look stop having
  // it, `find` gives npos and `replace` throws, so the test cannot pass on unchanged text.
  other_hdr.replace(other_hdr.find("crs:HDRMaxValue=\"+2.30\""), 23, "crs:HDRMaxValue=\"+1.00\"");
  ASSERT_NE(other_hdr, house);
  EXPECT_TRUE((recipe(other_hdr).matches_vireo()));
  // A light value the house look leaves to the automatic tone is set: not the house look.
  std::string brighter = house;
  brighter.insert(brighter.find("crs:Texture"), "crs:Exposure2012=\"+1.50\"\n   ");
  EXPECT_FALSE((recipe(brighter).matches_vireo()));
  std::string clearer = house;
  // One step of Texture, from 0 to 1, is enough to break the match, while the HDR limit above may
  // differ freely.
  clearer.replace(clearer.find("crs:Texture=\"0\""), 15, "crs:Texture=\"+1\"");
  EXPECT_FALSE((recipe(clearer).matches_vireo()));
  EXPECT_FALSE((recipe(xmp()).matches_vireo()));
}

// ---------------------------------------------------------------------------------------------
// Opening, editing and saving

// A slider past single precision opens the way the export renders it: held at its range's end.
TEST_F(Presets, OpenShowsASliderPastSinglePrecisionAtItsEnd) {
  // The largest single precision number is about 3.4e38, so both values would become infinite in a
  // float. They must end at the sliders' limits, 5 and -100, with their signs kept.
  const auto a = open_text(xmp("crs:Exposure2012=\"3.5e38\" crs:Contrast2012=\"-1e39\""));
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  const json e = json::parse(a.answer.text);
  EXPECT_EQ(e["controls"][0]["value"], 5.0);
  EXPECT_EQ(e["controls"][0]["active"], true);
  EXPECT_EQ(e["controls"][1]["value"], -100.0);
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "meus presets: aberto para ajuste (hdr false, 2 controle(s) ativos)"));
}

TEST_F(Presets, OpenReadsTheFileIntoTheEditor) {
  const auto a = open_text(xmp("crs:Exposure2012=\"+1.00\""));
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].title, "Escolha o preset exportado do Lightroom (.xmp)");
  ASSERT_EQ(asked_[0].filters.size(), 1u);
  EXPECT_EQ(asked_[0].filters[0].name, "Preset do Lightroom (XMP)");
  EXPECT_EQ(asked_[0].filters[0].extensions, std::vector<std::string>{"xmp"});
  const json e = json::parse(a.answer.text);
  // The raw text is compared because the parsed `json` sorts its keys and would hide a changed
  // order. The empty id marks a preset that is open but not stored.
  EXPECT_TRUE(a.answer.text.starts_with(R"({"id":"","name":"Meu preset","hdr":false,"controls":[{"key":"Exposure2012",)"))
      << a.answer.text.substr(0, 200);
  EXPECT_NE(a.answer.text.find(R"(],"curves":[{"channel":)"), std::string::npos);
  EXPECT_TRUE(a.answer.text.ends_with(R"(],"preset_vireo":false})"));
  EXPECT_EQ(e["controls"][0]["value"], 1.0);
  EXPECT_EQ(e["controls"][0]["active"], true);
  EXPECT_EQ(e["controls"][0].size(), 11u);
  EXPECT_EQ(e["curves"].size(), 4u);
  // Without curves in the preset each channel still gets one; the first is the straight line from
  // 0 to 255, which changes nothing.
  EXPECT_EQ(e["curves"][0]["points"], json::parse("[[0,0],[255,255]]"));
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "meus presets: aberto para ajuste (hdr false, 1 controle(s) ativos)"));
  ASSERT_TRUE(presets::open_copy());
  EXPECT_EQ(presets::open_copy()->name, "Meu preset");
  EXPECT_FALSE(fs::exists(folder()));  // nothing stored until it is saved
  // A name inside the preset wins over the file's name.
  const auto named = open_text(xmp("", "   <crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">Praia</rdf:li></rdf:Alt></crs:Name>\n"));
  EXPECT_EQ(json::parse(named.answer.text)["name"], "Praia");
}

TEST_F(Presets, OpenRefusalsAndTheClosedDialogLeaveTheOpenPresetAlone) {
  ASSERT_EQ(open_text(xmp(), "Primeiro.xmp").answer.kind, Kind::Value);
  chosen_.reset();
  // Closing the dialog is not an error: the answer is `null`, not a refusal.
  EXPECT_EQ(call("preset_open").answer.text, "null");
  // "été" in Latin-1: the byte 0xE9 followed by `t` is not valid UTF-8. A file with the wrong
  // encoding, a folder and a missing file share one sentence.
  expect_refusal(open_text("\xe9t\xe9", "latin1.xmp"), cmd::kUnreadable);
  expect_refusal(open(root_), cmd::kUnreadable);
  expect_refusal(open(root_ / "sumiu.xmp"), cmd::kUnreadable);
  expect_refusal(open_text("<x/>", "outro.xmp"),
                 "Esse arquivo não parece um preset exportado do Lightroom (.xmp). Exporte o preset em XMP e tente de novo.");
  std::string big = xmp();
  // One byte past the limit. The padding is spaces after the last tag, which the checker accepts,
  // so only the size can cause the refusal; at exactly 1,000,000 bytes the same text opens.
  big.resize(1'000'001, ' ');
  expect_refusal(open_text(big, "grande.xmp"), "Esse arquivo é grande demais para ser um preset do Lightroom.");
  big.resize(1'000'000);
  EXPECT_EQ(open_text(big, "limite.xmp").answer.kind, Kind::Value);
  EXPECT_EQ(presets::open_copy()->name, "limite");
}

TEST_F(Presets, AHugeFileIsRefusedWithoutBeingRead) {
  // Sparse: it takes no room on the disk, but a whole read would take its size in memory.
  constexpr std::uintmax_t kSize = std::uintmax_t{256} << 20;
  const fs::path file = root_ / "enorme.xmp";
  write(file, xmp());
  fs::resize_file(file, kSize);
  const auto peak_kib = [] {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux this is the peak memory of the process in KiB. It does not go down, so the later
    // reading minus the earlier one cannot wrap below zero.
    return static_cast<std::uintmax_t>(usage.ru_maxrss);
  };
  const std::uintmax_t before = peak_kib();
  expect_refusal(open(file), "Esse arquivo é grande demais para ser um preset do Lightroom.");
  // The peak may grow by less than 64 MiB, a quarter of the file. Reading the file whole would
  // raise it by about 256 MiB.
  EXPECT_LT((peak_kib() - before) * 1024, kSize / 4);
  EXPECT_FALSE(presets::open_copy());
}

TEST_F(Presets, OpenStopsBeforeTheDialogAtTwentyPresets) {
  for (int i = 1; i <= 19; ++i) store({{fmt::format("p{}", i), "x"}});
  EXPECT_EQ(open_text(xmp()).answer.kind, Kind::Value);
  // Nineteen presets left room for one more and the dialog came up. With the twentieth the command
  // must refuse first, which the cleared `asked_` shows by staying empty.
  store({{"p20", "x"}});
  asked_.clear();
  expect_refusal(open_text(xmp()), cmd::kFullForOpen);
  EXPECT_EQ(cmd::kFullForOpen, "Você já tem 20 presets guardados. Remova um para subir outro.");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(Presets, SaveNormalisesTheName) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  // Each "é" takes two bytes, so this is 90 bytes and the 80 kept below are 40 letters. The limit
  // counts characters: cutting at 40 bytes would leave 20 letters.
  const std::string e45 = [] { std::string s; for (int i = 0; i < 45; ++i) s += "é"; return s; }();
  const std::string e40 = e45.substr(0, 80);
  // Blanks include the no-break space U+00A0 and the wide space U+3000, not only ASCII ones. A run
  // of them inside the name becomes one space, and those at the ends go.
  const std::vector<Case> cases = {
      {"  Dia   de\tsol  ", "Dia de sol"},
      {"Noite\u00a0\u3000 azul\n", "Noite azul"},
      {e45, e40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Opened again for each case, because the save of the previous one emptied the slot.
    ASSERT_EQ(open_text(xmp()).answer.kind, Kind::Value);
    const auto a = save(c.typed);
    ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
    EXPECT_EQ(json::parse(a.answer.text).back()["name"], c.stored);
  }
}

TEST_F(Presets, ARefusedSaveKeepsTheOpenPreset) {
  ASSERT_EQ(open_text(xmp()).answer.kind, Kind::Value);
  // Nothing is left of this name once its blanks are cut, the no-break space among them.
  expect_refusal(save(" \t\u00a0 "), cmd::kNoName);
  expect_refusal(save("Bom", "null", R"({"NaoExiste":1})"), "Ajuste desconhecido: NaoExiste.");
  for (int i = 1; i <= 20; ++i) store({{fmt::format("p{}", i), "x"}});
  // The sentence speaks of the full store and not of opening again, so the two refusals before it
  // left the slot filled.
  expect_refusal(save("Bom"), cmd::kFullForSave);
  EXPECT_EQ(cmd::kFullForSave, "Você já tem 20 presets guardados. Remova um para guardar outro.");
  EXPECT_EQ(state_.preview_generation.load(), 0u);
  // Adjusting one of the twenty is always allowed; it empties the slot like every save.
  ASSERT_EQ(save("Ajustado", "\"p3\"", R"({"Exposure2012":0.5})").answer.kind, Kind::Value);
  EXPECT_FALSE(presets::open_copy());
  // Saving the stored `p3` emptied the slot as well, so a new preset has to be opened again.
  expect_refusal(save("Bom"), presets::kOpenAgain);
  // Opened again, removed one, saved: the new preset goes to the end.
  (void)call("preset_remove", R"({"id":"p1"})");
  ASSERT_EQ(open_text(xmp()).answer.kind, Kind::Value);
  const auto a = save("Bom");
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  const json l = json::parse(a.answer.text);
  // Twenty stored, one removed, one added.
  ASSERT_EQ(l.size(), 20u);
  EXPECT_EQ(l.back()["name"], "Bom");
  const std::string id = l.back()["id"];
  // `p` and 13 digits, the length of the present time in milliseconds since 1970.
  EXPECT_EQ(id.size(), 14u);
  EXPECT_EQ(id[0], 'p');
  EXPECT_EQ(id.find_first_not_of("0123456789", 1), std::string::npos) << id;
  // Saved without adjustments, the preset is stored byte for byte as it was opened.
  EXPECT_EQ(slurp(folder() / (l.back()["id"].get<std::string>() + ".xmp")), xmp());
}

TEST_F(Presets, SavingAStoredPresetKeepsItsIdAndPlace) {
  for (const char* name : {"Primeiro", "Segundo"}) {
    ASSERT_EQ(open_text(xmp()).answer.kind, Kind::Value);
    ASSERT_EQ(save(name).answer.kind, Kind::Value);
  }
  const std::vector<std::string> before = ids();
  ASSERT_EQ(before.size(), 2u);
  // The two saves may fall in the same millisecond; the second must then take the next free
  // number, or it would overwrite the first preset's file.
  EXPECT_NE(before[0], before[1]);
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "meus presets: guardado (2 no total)"));
  // An id in place of null saves over the stored preset. Its name and exposure change, while the
  // order of the list and the other entry stay.
  const auto a = save("Renomeado", json(before[0]).dump(), R"({"Exposure2012":1.5})");
  ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
  EXPECT_EQ(ids(), before);
  EXPECT_EQ(list()[0]["name"], "Renomeado");
  EXPECT_EQ(list()[1]["name"], "Segundo");
  const json editor = json::parse(call("preset_edit", fmt::format(R"({{"id":"{}"}})", before[0])).answer.text);
  EXPECT_EQ(editor["id"], before[0]);
  EXPECT_EQ(editor["name"], "Renomeado");
  EXPECT_EQ(editor["controls"][0]["value"], 1.5);
  // Two new presets and one change: each successful save raises the generation by one.
  EXPECT_EQ(state_.preview_generation.load(), 3u);
  EXPECT_FALSE(fs::exists(folder() / "index.part"));
  // An entry that left the index meanwhile.
  fs::remove(folder() / (before[1] + ".xmp"));
  // The index still names this id; the missing file alone is enough for the save to be refused.
  expect_refusal(save("X", json(before[1]).dump()), presets::kGone);
}

TEST_F(Presets, EditRefusesWhatTheCheckerRefuses) {
  store({{"p1", "Texto"}}, "não é xmp");
  // A stored file goes through the same check as one being opened, so the user reads the same
  // sentence for either.
  expect_refusal(call("preset_edit", R"({"id":"p1"})"),
                 "Esse arquivo não parece um preset exportado do Lightroom (.xmp). Exporte o preset em XMP e tente de novo.");
  expect_refusal(call("preset_edit", R"({"id":"p2"})"), presets::kGone);
}

TEST_F(Presets, ReportChecksThePresetThenExplainsIt) {
  // Without an id the report is about the open preset, and the slot is empty; with an id it is
  // about a stored one. The two sentences tell these cases apart.
  expect_refusal(call("preset_report"), presets::kOpenAgain);
  expect_refusal(call("preset_report", R"({"id":"p1"})"), presets::kGone);
  // Temperature is here because its note depends on the engine, which gives the loop below
  // something that differs between its two rounds.
  const std::string text = xmp("crs:Exposure2012=\"+1.00\" crs:Temperature=\"5200\" crs:WhiteBalance=\"Custom\"");
  ASSERT_EQ(open_text(text).answer.kind, Kind::Value);
  expect_refusal(call("preset_report", R"({"id":"","adjust":{"Nada":1}})"), "Ajuste desconhecido: Nada.");
  // The fields as the engine the switch chooses takes them, in the page's order, and the house
  // look flag.
  for (bool fiel : {true, false}) {
    (void)call("preset_motor", fmt::format(R"({{"fiel":{}}})", fiel));
    // The reference is asked for directly, with the same text and the same switch as the command
    // has just been given, so the answer is compared with live values and not with copied
    // sentences.
    const auto fields = engine::preset_norvel::field_report(text, fiel);
    ASSERT_TRUE(fields) << fields.error();
    const auto a = call("preset_report", R"({"adjust":null})");
    ASSERT_EQ(a.answer.kind, Kind::Value) << a.answer.text;
    const auto got = nlohmann::ordered_json::parse(a.answer.text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"aplicados", "neutros", "ignorados", "avisos", "texto", "preset_vireo"}));
    EXPECT_EQ(got["texto"], fields->texto);
    EXPECT_EQ(got["preset_vireo"], false);
    ASSERT_EQ(got["aplicados"].size(), fields->aplicados.size());
    EXPECT_EQ(got["aplicados"][0].dump(),
              nlohmann::ordered_json({{"campo", fields->aplicados[0].campo}, {"valor", fields->aplicados[0].valor},
                                      {"grupo", fields->aplicados[0].grupo}, {"nota", fields->aplicados[0].nota}})
                  .dump());
    const auto temperature = std::find_if(got["aplicados"].begin(), got["aplicados"].end(),
                                          [](const auto& i) { return i["campo"] == "Temperature"; });
    ASSERT_NE(temperature, got["aplicados"].end());
    // The warning about JPEG must appear with the switch off and be absent with it on, hence the
    // comparison with `!fiel`.
    EXPECT_EQ((*temperature)["nota"] == "num JPEG o resultado pode diferir do Lightroom", !fiel);
  }
  const auto edited = nlohmann::ordered_json::parse(call("preset_report", R"({"adjust":{}})").answer.text);
  EXPECT_EQ(edited["preset_vireo"], false);
  ASSERT_EQ(save("Guardado").answer.kind, Kind::Value);
  expect_refusal(call("preset_report"), presets::kOpenAgain);
  // The value is text where a number is needed. The slot is empty at this point, and still the
  // answer names the argument, so arguments are checked before the slot is looked at.
  EXPECT_EQ(call("preset_report", R"({"adjust":{"Exposure2012":"1"}})").answer.key, "adjust");
}

TEST_F(Presets, CancelEmptiesTheOpenPreset) {
  ASSERT_EQ(open_text(xmp()).answer.kind, Kind::Value);
  EXPECT_EQ(call("preset_cancel").answer.text, "null");
  expect_refusal(save("Depois"), presets::kOpenAgain);
  // Giving up an open preset changes nothing stored, so the generation stays at zero.
  EXPECT_EQ(state_.preview_generation.load(), 0u);
}

TEST_F(Presets, RemoveRewritesTheIndexEvenForAnUnknownId) {
  store({{"p1", "Um"}, {"p2", "Dois"}});
  const json after = json::parse(call("preset_remove", R"({"id":"p1"})").answer.text);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "p2");
  EXPECT_FALSE(fs::exists(folder() / "p1.xmp"));
  EXPECT_EQ(slurp(folder() / "index.json"), R"([{"id":"p2","name":"Dois"}])");
  (void)call("preset_remove", R"({"id":"p77"})");
  // Both removals count, the one of `p77` too, though no such preset was listed.
  EXPECT_EQ(state_.preview_generation.load(), 2u);
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "meus presets: removido um"));
  // A missing id is an argument error that names its key, not a refusal with a sentence.
  EXPECT_EQ(call("preset_remove", "{}").answer.key, "id");
}

// ---------------------------------------------------------------------------------------------
// Engine switch

TEST_F(Presets, EngineSwitchRaisesTheGenerationOnlyOnARealChange) {
  struct Step {
    bool exporting;
    bool fiel;
    bool faithful_after;
    std::uint64_t generation_after;
  };
  // The switch starts on, so the first step changes nothing. Turning it off gives generation 1 and
  // repeating that keeps 1. During an export the request to turn it on is ignored, though still
  // answered with `null`; once the export is over the same request works and gives 2.
  const Step steps[] = {{false, true, true, 0}, {false, false, false, 1}, {false, false, false, 1},
                        {true, true, false, 1}, {false, true, true, 2}};
  for (const Step& s : steps) {
    state_.exporting->store(s.exporting);
    const auto a = call("preset_motor", fmt::format(R"({{"fiel":{}}})", s.fiel));
    EXPECT_EQ(a.answer.kind, Kind::Value);
    EXPECT_EQ(a.answer.text, "null");
    EXPECT_EQ(engine::preset_norvel::faithful_switch().load(), s.faithful_after);
    EXPECT_EQ(state_.preview_generation.load(), s.generation_after);
  }
}

TEST_F(Presets, EngineSwitchWaitsForTheRunningPreview) {
  // Stands in for a preview being drawn: the command needs this lock before it may change the
  // switch.
  std::unique_lock preview(app::previa::preview_lock());
  auto done = std::async(std::launch::async, [this] { return call("preset_motor", R"({"fiel":false})"); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The command has been waiting for 200 ms and the switch has not moved, so it is set only once
  // the lock is held. Setting it earlier would change the engine under a running preview.
  EXPECT_TRUE(engine::preset_norvel::faithful_switch().load());
  // The lock must be released before `done` is waited for. The command is blocked on it, so the
  // other order would leave both threads waiting.
  preview.unlock();
  EXPECT_EQ(done.get().answer.text, "null");
  EXPECT_FALSE(engine::preset_norvel::faithful_switch().load());
}

// ---------------------------------------------------------------------------------------------
// Upload to Belvane

struct Sent {
  std::string path;
  std::string body;
};

TEST(PresetUpload, OutcomeTable) {
  using K = ApiReply::Kind;
  // A reply with status 200; whether the upload succeeded is then decided by the body alone.
  auto ok = [](const char* body) { return ApiReply{K::Ok, json::parse(body), "", "", 200}; };
  auto refused = [](std::uint16_t status, const char* error, const char* message) {
    return ApiReply{K::Refused, nullptr, error, message, status};
  };
  struct Case {
    ApiReply reply;
    // True when the service replaced a preset it already had, false when it stored a new one,
    // otherwise the sentence for the user.
    std::expected<bool, std::string> result;
  };
  // Success needs `ok` to be the boolean true; the text "true" or a null body is a bad answer.
  // `replaced` counts only as a boolean too, so "sim" or no value means false. For refusals the
  // service's message is passed on, with three exceptions: a name already in use gets advice on
  // renaming, 404 gets a fixed sentence, and so does 413 unless its code is "too_large".
  const std::vector<Case> cases = {
      {ApiReply{K::Unreachable, nullptr, "", "", 0}, std::unexpected(std::string(cmd::kSendUnreachable))},
      {ok(R"({"ok":true,"replaced":true})"), true},
      {ok(R"({"ok":true,"replaced":false})"), false},
      {ok(R"({"ok":true,"replaced":"sim"})"), false},
      {ok(R"({"ok":true})"), false},
      {ok(R"({"ok":false,"replaced":true})"), std::unexpected(std::string(cmd::kSendBadAnswer))},
      {ok(R"({"ok":"true"})"), std::unexpected(std::string(cmd::kSendBadAnswer))},
      {ok("null"), std::unexpected(std::string(cmd::kSendBadAnswer))},
      {refused(400, "invalid_preset", "Já existe um preset com esse nome, escolha um nome novo."),
       std::unexpected(std::string("Já existe um preset com esse nome, escolha um nome novo. Troque o nome em "
                                   "Ajustar, salve e envie de novo."))},
      {refused(400, "invalid_preset", "XMP inválido."), std::unexpected(std::string("XMP inválido."))},
      {refused(400, "outro", "Falta um nome."), std::unexpected(std::string("Falta um nome."))},
      {refused(404, "", "Não foi possível falar com o servidor."), std::unexpected(std::string(cmd::kSendNotOffered))},
      {refused(413, "payload", "grande"), std::unexpected(std::string(cmd::kSendTooLarge))},
      {refused(413, "too_large", "O preset passa de 1 MB."), std::unexpected(std::string("O preset passa de 1 MB."))},
      {refused(401, "auth", "Entre de novo na sua conta."), std::unexpected(std::string("Entre de novo na sua conta."))},
  };
  std::vector<Sent> sent;
  app::suporte::set_api_request([&](std::string_view base, std::string_view path,
                                    const std::optional<std::string>& auth, const json& body) {
    EXPECT_EQ(base, "https://servico.exemplo/api");
    EXPECT_FALSE(auth);
    sent.push_back({std::string(path), body.dump()});
    // The call is recorded first, so the size minus one is the number of the current case. This
    // relies on one request per case: a second one would shift the replies of all later cases.
    return cases[sent.size() - 1].reply;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cmd::send_preset_blocking("https://servico.exemplo/api", "Praia", "<xmp ção/>"), cases[i].result);
  }
  // There is no fixture here to do it, and the function refers to `cases` and `sent`, which end
  // with this test.
  app::suporte::set_api_request({});
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].path, "/dravik/presets");
  EXPECT_EQ(sent[0].body, R"({"name":"Praia","xmp":"<xmp ção/>"})");
}

TEST_F(Presets, SendingAStoredPreset) {
  store({{"p1", "Praia"}}, xmp("crs:Vibrance=\"+10\""));
  // An unknown preset is reported before the missing service address, which is not set yet at this
  // point either.
  expect_refusal(call("preset_send_belvane", R"({"id":"p2"})"), presets::kGone);
  // Without a service address nothing is sent.
  bool asked = false;
  app::suporte::set_api_request([&](std::string_view, std::string_view, const std::optional<std::string>&,
                                    const json&) {
    asked = true;
    return ApiReply{};
  });
  expect_refusal(call("preset_send_belvane", R"({"id":"p1"})"), cmd::kSendNoService);
  EXPECT_FALSE(asked);
  app::ServiceSettings settings;
  settings.service_base = "https://servico.exemplo/api";
  app_test::set_test_service(settings);
  std::string body;
  app::suporte::set_api_request([&](std::string_view, std::string_view, const std::optional<std::string>&,
                                    const json& b) {
    body = b.dump();
    return ApiReply{ApiReply::Kind::Ok, json::parse(R"({"ok":true,"replaced":true})"), "", "", 200};
  });
  const auto a = call("preset_send_belvane", R"({"id":"p1"})");
  EXPECT_EQ(a.answer.kind, Kind::Value);
  EXPECT_EQ(a.answer.text, "true");
  // The name comes from the index and the text from the preset's file, sent unchanged.
  EXPECT_EQ(body, json({{"name", "Praia"}, {"xmp", xmp("crs:Vibrance=\"+10\"")}}).dump());
  EXPECT_TRUE(app_test::is_log_line(log_lines().back(), "meus presets: um enviado para o Belvane"));
  // A request that throws must not escape the command: it becomes an ordinary refusal with a
  // sentence of its own.
  app::suporte::set_api_request([](std::string_view, std::string_view, const std::optional<std::string>&,
                                   const json&) -> ApiReply { throw std::runtime_error("falhou"); });
  expect_refusal(call("preset_send_belvane", R"({"id":"p1"})"), cmd::kSendFailed);
}

}  // namespace
