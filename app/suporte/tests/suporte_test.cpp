/*
 * Tests the life of a stored failure report: the record text and its reader, the pending folder,
 * the builder that fills a payload from a request and the log files, and the payload as it is sent
 * or previewed. Most cases run in a fixture over a temporary data folder, where they write logs or
 * records by hand, call the builder and then look at the payload or at the files left behind. The
 * builder refuses a failure whose fingerprint is already stored, so a test that builds several
 * reports varies the message or clears the folder in between. The log tests also hook the moment a
 * log has been read, to change the file at that exact point.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/main/log.h"
#include "app/suporte/suporte.h"
#include "app/suporte/cmd.h"
#include "app/tests/temp_home.h"

namespace {

using namespace app::suporte;
using nlohmann::json;
namespace fs = std::filesystem;

std::uint64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A view, not a copy: the text passed in must outlive the span, which is why callers keep it in a
// named string or a literal.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives each test a fresh data folder and a context made from it. The helpers write files
// directly, so a test can set up states that the builder itself would not produce.
class Reports : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The names to scrub come from these variables; with them unset, results do not depend on who
    // runs the tests. A test that needs a name sets it itself.
    for (const char* var : {"USERPROFILE", "HOME", "USERNAME", "USER", "LOGNAME"}) ::unsetenv(var);
    fs::create_directories(data_);
    ctx_ = context(data_);
  }
  // The file name and the id inside the text are independent here, so a test can make them
  // disagree.
  void put(const std::string& file, const std::string& text) {
    fs::create_directories(data_ / "relatorios");
    std::ofstream(data_ / "relatorios" / file, std::ios::binary) << text;
  }
  // Records share the fingerprint "p" unless told otherwise; the listing does not mind equal ones,
  // as it shows three of them side by side.
  static std::string record(std::string_view id, std::uint64_t created, std::string_view print = "p") {
    Pending p;
    p.id = id;
    p.created_ms = created;
    p.kind = "k";
    p.stage = "s";
    p.summary = "resumo";
    p.fingerprint = print;
    p.payload = json::object();
    return record_text(p);
  }
  // Everything but the message is fixed, so two requests count as the same failure exactly when
  // their messages do.
  ReportRequest request(std::string message) {
    ReportRequest r;
    r.kind = "export";
    r.stage = "exportacao";
    r.message = std::move(message);
    r.summary = "Algo falhou.";
    r.context = json::object();
    r.system = json{{"os", "linux"}};
    return r;
  }
  // Replaces the file's content. Numbering starts at 0, so 200 lines end with number 199, and the
  // last line also gets its line feed.
  void write_log(const std::string& name, int lines, const std::string& tag) {
    std::ofstream out(data_ / name, std::ios::binary);
    for (int i = 0; i < lines; ++i) out << tag << i << "\n";
  }
  SupportContext ctx_;
};

TEST(ReportRecord, ReadingRules) {
  // Keys in reverse order and an unknown "x" are both accepted: an object is read by name.
  const std::string good =
      R"({"payload":{"a":1},"x":true,"fingerprint":"f","summary":"s","stage":"t","kind":"k","created_ms":5,"id":"ab"})";
  auto p = read_report_record(bytes_of(good));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "ab");
  EXPECT_EQ(p->created_ms, 5u);
  EXPECT_EQ(p->payload, json({{"a", 1}}));
  // The array form holds the same seven values by position; a null payload counts as present, and
  // blanks after the value are allowed.
  EXPECT_TRUE(read_report_record(bytes_of(R"(["ab",5,"k","t","s","f",null] )")));
  // In order: no payload, id given twice, negative time, time written as a float, numeric id, text
  // after the value, an array one value short, and a byte that is not UTF-8.
  for (const std::string& bad : std::vector<std::string>{
           std::string(R"({"id":"ab","created_ms":5,"kind":"k","stage":"t","summary":"s","fingerprint":"f"})"),
           std::string(R"({"id":"ab","id":"cd","created_ms":5,"kind":"k","stage":"t","summary":"s","fingerprint":"f","payload":0})"),
           std::string(R"({"id":"ab","created_ms":-5,"kind":"k","stage":"t","summary":"s","fingerprint":"f","payload":0})"),
           std::string(R"({"id":"ab","created_ms":5.0,"kind":"k","stage":"t","summary":"s","fingerprint":"f","payload":0})"),
           std::string(R"({"id":1,"created_ms":5,"kind":"k","stage":"t","summary":"s","fingerprint":"f","payload":0})"),
           std::string(R"({"id":"ab","created_ms":5,"kind":"k","stage":"t","summary":"s","fingerprint":"f","payload":0} x)"),
           std::string(R"(["ab",5,"k","t","s","f"])"),
           std::string("{\"id\":\"\xff\"}"),
       }) {
    EXPECT_FALSE(read_report_record(bytes_of(bad))) << bad;
  }
}

TEST(ReportRecord, FileTextIsCompactInFixedOrder) {
  Pending p;
  p.id = "0a";
  p.created_ms = 7;
  p.kind = "crash";
  p.stage = "início";
  p.summary = "a\"b\\c\x01\n";
  p.fingerprint = "f";
  // The payload's keys come out sorted at both depths (a before z, b before y), while the record's
  // own fields keep their fixed order from id to payload.
  p.payload = json{{"z", 1}, {"a", json{{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(record_text(p),
            R"({"id":"0a","created_ms":7,"kind":"crash","stage":"início","summary":"a\"b\\c\u0001\n","fingerprint":"f","payload":{"a":{"b":3,"y":2},"z":1}})");
}

TEST(ReportIds, OnlyShortAsciiIds) {
  // The longest id allowed is 32 characters; 33 is refused below.
  EXPECT_TRUE(id_ok(std::string(32, 'A')));
  EXPECT_TRUE(id_ok("aZ09"));
  // An id becomes part of a file name, so the empty one, punctuation, path pieces and accented
  // letters all fail.
  for (const std::string& bad : std::vector<std::string>{std::string(), std::string(33, 'a'), std::string("a-b"),
                                std::string("a.b"), std::string("ação"), std::string("../x")}) {
    EXPECT_FALSE(id_ok(bad)) << bad;
  }
}

TEST_F(Reports, ListingReadsThePendingFilesAndExpiresOldOnes) {
  // The reports folder does not exist yet; that gives an empty list, not an error.
  EXPECT_TRUE(list_pending(data_).empty());
  const std::uint64_t now = now_ms();
  const std::uint64_t month = kMaxAgeMs;
  put("pendente-a.json", record("a", now - 1000));
  // Listed all the same: the "pendente-" prefix decides, not the extension, and the id is taken
  // from the record.
  put("pendente-qualquer.txt", record("b", now));
  put("outro-c.json", record("c", now));
  put("pendente-d.json", "{not json");
  put("pendente-e.json", record("e", now - month + 60'000));  // a minute inside the limit
  put("pendente-f.json", record("f", now - month - 60'000));  // a minute past it
  // An expired record whose id names another file: its own file goes, never the other one.
  put("pendente-g.json", record("a", now - month - 60'000));
  const auto listed = list_pending(data_);
  std::vector<std::string> ids;
  for (const auto& p : listed) ids.push_back(p.id);
  // Newest first: b is from now, a is one second old, and e is nearly at the age limit.
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "e"}));
  const fs::path dir = data_ / "relatorios";
  // A file that cannot be read as a record is skipped but kept; the age limit deletes only what
  // could be read and dated.
  EXPECT_TRUE(fs::exists(dir / "pendente-d.json"));
  EXPECT_TRUE(fs::exists(dir / "outro-c.json"));
  EXPECT_FALSE(fs::exists(dir / "pendente-f.json"));
  EXPECT_FALSE(fs::exists(dir / "pendente-g.json"));
  EXPECT_TRUE(fs::exists(dir / "pendente-a.json"));
}

TEST_F(Reports, LoadAndRemoveCheckTheId) {
  put("pendente-abc.json", record("abc", now_ms()));
  EXPECT_TRUE(load_pending(data_, "abc"));
  EXPECT_FALSE(load_pending(data_, "ab-c"));
  // An id that fails the check makes removal do nothing, so the stored file is still there.
  remove_pending(data_, "../relatorios/pendente-abc");
  EXPECT_TRUE(fs::exists(*pending_path(data_, "abc")));
  remove_pending(data_, "abc");
  EXPECT_FALSE(fs::exists(*pending_path(data_, "abc")));
  remove_pending(data_, "abc");  // gone already: nothing happens
}

TEST_F(Reports, BuilderStoresOnePerFailure) {
  // The first report is stored under a new 16-character id, and its fingerprint of the same length
  // is what later requests are compared with.
  const auto first = build_report_dir(ctx_, request("Falhou a foto 12 de 30"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->fingerprint.size(), 16u);
  EXPECT_TRUE(fs::exists(*pending_path(data_, first->id)));
  // Same first line but for digit values and ASCII case: the same failure.
  EXPECT_FALSE(build_report_dir(ctx_, request("FALHOU a foto 99 de 77\noutra linha")));
  // Digits are masked one by one, so the three of 123 do not match the two of 12 and this is a new
  // failure.
  EXPECT_TRUE(build_report_dir(ctx_, request("Falhou a foto 123 de 30")));
  // Repeats are looked up among the stored reports; once this one is gone, the same message can be
  // stored again.
  remove_pending(data_, first->id);
  EXPECT_TRUE(build_report_dir(ctx_, request("Falhou a foto 12 de 30")));
  // Nothing but finished reports in the folder: no temporary file is left behind.
  for (const auto& e : fs::directory_iterator(data_ / "relatorios")) {
    EXPECT_TRUE(e.path().filename().string().starts_with("pendente-")) << e.path();
  }
}

TEST(ReportFingerprint, FirstLineDigitsAndAsciiCase) {
  const std::string base = fingerprint("k", "s", "Erro 12 em ABC");
  // Only the first line counts, and its end may be a carriage return with line feed. 12 and 99
  // have the same number of digits, and ABC folds to abc.
  EXPECT_EQ(fingerprint("k", "s", "erro 99 em abc\r\nresto"), base);
  EXPECT_NE(fingerprint("k", "s", "Erro 123 em ABC"), base);
  // Case folding stops at ASCII, so Ç and ç stay different.
  EXPECT_NE(fingerprint("k", "s", "Erro 12 em ABÇ"), fingerprint("k", "s", "Erro 12 em ABç"));
  // Kind and stage are part of the fingerprint too: the same message from another place is another
  // failure.
  EXPECT_NE(fingerprint("k2", "s", "Erro 12 em ABC"), base);
  EXPECT_NE(fingerprint("k", "s2", "Erro 12 em ABC"), base);
}

TEST_F(Reports, PayloadCapsAndContext) {
  json context = json::object();
  // Names m00 to m40 sort by number thanks to the two digits. With the long name below that makes
  // 42 entries, of which the first 40 are considered.
  for (int i = 0; i < 41; ++i) context[fmt::format("m{:02}", i)] = i;
  context["m00"] = nullptr;
  context["m01"] = json::array({1, 2});
  context["m02"] = "senha=abc";
  context[std::string(50, 'n')] = true;  // sorts after every "m.." name: past the 40th
  auto r = request(std::string(2000, 'a'));
  r.context = context;
  r.stage = std::string(70, 's');
  // This is 9,999 + 4 = 10,003 bytes, so the cut lands one byte into the first ç and has to step
  // back to a whole character.
  r.stack = std::string(9999, 'x') + "çç";
  const auto p = build_report_dir(ctx_, r);
  ASSERT_TRUE(p);
  const json& payload = p->payload;
  EXPECT_EQ(payload["message"], std::string(2000, 'a'));
  EXPECT_EQ(payload["stage"], std::string(64, 's') + "…");
  // Only the payload's stage is cut to 64 characters plus the mark; the record keeps all 70.
  EXPECT_EQ(p->stage, std::string(70, 's'));
  EXPECT_EQ(payload["stack"], std::string(9999, 'x') + "…");  // the 2-byte ç does not fit
  EXPECT_EQ(payload["v"], 1);
  EXPECT_EQ(payload["product"], "dravik");
  EXPECT_EQ(payload["version"], "6.0.0");
  EXPECT_EQ(payload["install"].get<std::string>().size(), 64u);
  const json& kept = payload["context"];
  EXPECT_FALSE(kept.contains("m00"));
  // A value that is not a plain scalar is kept as its JSON text.
  EXPECT_EQ(kept["m01"], "[1,2]");
  // Context values pass through the scrubber as well, which hides what follows "senha=".
  EXPECT_EQ(kept["m02"], "senha=<segredo>");
  EXPECT_TRUE(kept.contains("m39"));
  EXPECT_FALSE(kept.contains("m40"));
  // The null m00 is dropped after taking one of the 40 places: 40 - 1 = 39. Were it not counted,
  // m40 would have come in.
  EXPECT_EQ(kept.size(), 39u);
  // One byte over the limit is cut, while exactly 2,000 above passed whole. The letter b makes
  // this a new failure; a repeat would give no report to read from.
  EXPECT_EQ(build_report_dir(ctx_, request(std::string(2001, 'b')))->payload["message"],
            std::string(2000, 'b') + "…");
}

TEST_F(Reports, LogTailJoinsTheOlderGenerationOnlyForAShortLog) {
  write_log("dravik.log.antigo", 200, "velho ");
  // A current log of 19 lines is short enough to be joined to the older one; 20 lines, further
  // down, are not. The tail holds 160 lines: 160 - 19 - 1 leaves 140 old ones, which start at 200
  // - 140 = 60.
  write_log("dravik.log", 19, "novo ");
  auto tail = build_report_dir(ctx_, request("um"))->payload["log_tail"].get<std::string>();
  // 140 old lines, the blank line where the generations meet, 19 new ones.
  EXPECT_TRUE(tail.starts_with("velho 60\n")) << tail.substr(0, 40);
  EXPECT_NE(tail.find("velho 199\n\nnovo 0\n"), std::string::npos);
  EXPECT_TRUE(tail.ends_with("novo 18"));
  write_log("dravik.log", 20, "novo ");
  tail = build_report_dir(ctx_, request("dois"))->payload["log_tail"].get<std::string>();
  EXPECT_TRUE(tail.starts_with("novo 0\n"));
  // With no current log the older one fills all 160 lines, so it starts at 200 - 160 = 40.
  fs::remove(data_ / "dravik.log");
  tail = build_report_dir(ctx_, request("tres"))->payload["log_tail"].get<std::string>();
  EXPECT_TRUE(tail.starts_with("velho 40\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with("velho 199")) << tail.substr(tail.size() - 20);
}

// A log that grew far past the size at which start-up moves it aside gives a report the tail
// that a log holding only its end gives: whatever came before, in many lines or in one.
TEST_F(Reports, LogTailOfAHugeLogIsTheTailOfItsEnd) {
  ::setenv("HOME", "/home/carla", 1);
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    lines += fmt::format("2026-12-15 10:00:{:02} UTC | foto /home/carla/Fotos/IMG_{:04}.JPG: falhou\n",
                         i % 60, i);
  }
  // 4,000 words of 8 bytes make 32,000 bytes without a single line feed, so a tail of it has to be
  // cut by size and not by lines.
  std::string words;
  for (int i = 0; i < 4'000; ++i) words += "palavra ";
  std::string many_lines;
  while (many_lines.size() < 3'000'000) many_lines += "2026-12-15 09:00:00 UTC | exportação: pronta\n";
  // Built from the same 8-byte word as the text above, so the join falls between words and the two
  // runs can end in identical tails.
  std::string one_line;
  while (one_line.size() < 3'000'000) one_line += "palavra ";
  // A current log of one line is short enough for the older generation to be joined in front of
  // it.
  const std::string start = "2026-12-15 10:01:00 UTC | === Dravik aberto\n";
  struct Case {
    const char* what;
    std::string before, end;
    bool in_older;  // the end is the older generation's, under a current log of one line
  };
  const std::vector<Case> cases = {
      {"lines before lines", many_lines, lines, false},
      {"one long line before lines", one_line + "\n", lines, false},
      {"one line only", one_line, words, false},
      {"older generation, lines before lines", many_lines, lines, true},
      {"older generation, one line only", one_line, words, true},
  };
  // Builds one report from the given pair of logs. The report folder is emptied first because the
  // message is the same each time and would otherwise be refused as a repeat; an empty older text
  // means that the file is absent.
  const auto tail_of = [&](const std::string& older, const std::string& current) {
    fs::remove_all(data_ / "relatorios");
    fs::remove(data_ / "dravik.log.antigo");
    if (!older.empty()) std::ofstream(data_ / "dravik.log.antigo", std::ios::binary) << older;
    std::ofstream(data_ / "dravik.log", std::ios::binary | std::ios::trunc) << current;
    const auto p = build_report_dir(ctx_, request("falhou"));
    return p ? p->payload["log_tail"].get<std::string>() : std::string("(nenhum relatório)");
  };
  for (const Case& c : cases) {
    // The expected tail comes from a log that holds just the end, so the test needs no copy of the
    // cutting rules.
    const std::string small = c.in_older ? tail_of(c.end, start) : tail_of("", c.end);
    const std::string huge =
        c.in_older ? tail_of(c.before + c.end, start) : tail_of("", c.before + c.end);
    EXPECT_EQ(huge, small) << c.what;
    // Keeps the comparison meaningful: two empty tails, or two missing reports, would be equal as
    // well.
    EXPECT_GT(small.size(), 10'000u) << c.what;
    // The home folder's name must be scrubbed even where the cut falls close to a path.
    EXPECT_EQ(small.find("carla"), std::string::npos) << c.what;
  }
}

// Lines appended while a report reads the log (by other threads and the export worker, which log
// exactly when reports are made) leave the end already read as it was: the report keeps its tail
// and the GPU scan its adapters.
TEST_F(Reports, LogTailAndGpuScanKeepTheirEndWhileAWriterAppends) {
  const fs::path log = data_ / "dravik.log";
  // 299 lines plus the adapter line make 300, so a 160-line tail starts at 300 - 160 = 140 and
  // ends with the adapter.
  write_log("dravik.log", 299, "linha ");
  const std::string adapter = "GPU encontrada: A | tipo DiscreteGpu | API Vulkan | driver 1.0";
  app::main::log_line_to(log, adapter);
  // Each time a reader has read the log's end, the writer appends three lines and the reader
  // waits for them before it goes on.
  std::mutex lock;
  std::condition_variable cv;
  // Both counters and the stop flag are guarded by the mutex. A reader raises asked and waits
  // until done reaches its number, so the lines are in the file before the read goes on.
  int asked = 0, done = 0;
  bool stop = false;
  std::thread writer([&] {
    std::unique_lock hold(lock);
    for (int n = 0;;) {
      cv.wait(hold, [&] { return stop || asked > done; });
      if (stop) return;
      // The mutex is free while the lines are written, and done is raised only after all three are
      // in the file.
      hold.unlock();
      for (int i = 0; i < 3; ++i) app::main::log_line_to(log, fmt::format("escritor {}", n++));
      hold.lock();
      ++done;
      cv.notify_all();
    }
  });
  on_log_read_for_tests([&](const fs::path&) {
    std::unique_lock hold(lock);
    // This reading's own number: the wait ends when the writer has answered this request, not
    // merely an earlier one.
    const int mine = ++asked;
    cv.notify_all();
    cv.wait(hold, [&] { return done >= mine; });
  });
  const auto p = build_report_dir(ctx_, request("um"));
  const auto gpus = app::suporte_cmd::gpus_from_log(data_);
  // The hook refers to locals of this test, so it is taken out before the writer stops; a later
  // call would wait for an answer that no longer comes.
  on_log_read_for_tests({});
  {
    // Set under the mutex, so the writer cannot check the flag, miss the change and then sleep
    // through the wake-up.
    const std::lock_guard hold(lock);
    stop = true;
  }
  cv.notify_all();
  // Joined before the assertions that can leave the test, since destroying a running std::thread
  // ends the program. After the join, done can be read without the mutex.
  writer.join();
  // One reading for the report and one for the GPU scan: a log that merely grew is not read again.
  EXPECT_EQ(done, 2);
  ASSERT_TRUE(p);
  const std::string tail = p->payload["log_tail"];
  EXPECT_TRUE(tail.starts_with("linha 140\n")) << tail.substr(0, 20);
  EXPECT_TRUE(tail.ends_with(" | " + adapter)) << tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 80));
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0]["name"], "A");
}

// A log cut, replaced or removed while it is read is read again, once: the report takes the log
// that is there then, and a log that changes under both readings counts as unreadable, so that
// the older generation gives the tail. The GPU scan reads the log the same way.
TEST_F(Reports, LogCutOrReplacedWhileReadIsReadAgainOnce) {
  const fs::path log = data_ / "dravik.log";
  // Written aside and renamed over the log, so the path leads to a different file while the reader
  // may still hold the old one. Its 30 + 1 lines are enough to stand without the older generation.
  const auto replace = [&](int) {
    write_log("dravik.log.novo", 30, "novo ");
    app::main::log_line_to(data_ / "dravik.log.novo", "GPU encontrada: B | API Vulkan");
    fs::rename(data_ / "dravik.log.novo", log);
  };
  // Shorter at each reading: 30 lines, then 20.
  const auto cut = [&](int reading) { write_log("dravik.log", 40 - 10 * reading, "curto "); };
  // The change runs at the first reading, or at each one if every_read is set. The field reads is
  // the expected number of readings of the current log, first and last are the ends of the tail,
  // and an empty gpu means that no adapter is found.
  const struct {
    const char* what;
    std::function<void(int reading)> change;
    bool every_read;
    int reads;
    std::string first, last, gpu;
  } cases[] = {
      {"replaced under its name", replace, false, 2, "novo 0", "GPU encontrada: B | API Vulkan", "B"},
      {"cut and written again", cut, false, 2, "curto 0", "curto 29", ""},
      {"removed", [&](int) { fs::remove(log); }, false, 1, "antigo 40", "antigo 199", ""},
      {"cut at every reading", cut, true, 2, "antigo 40", "antigo 199", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change is tried on the report and on the GPU scan, which must agree on the number of
    // readings.
    for (const bool report : {true, false}) {
      fs::remove_all(data_ / "relatorios");
      // Both logs are written anew for each run, because the change of the run before has altered
      // or removed the current one.
      write_log("dravik.log.antigo", 200, "antigo ");
      write_log("dravik.log", 300, "velho ");
      app::main::log_line_to(log, "GPU encontrada: A | API Vulkan");
      int reads = 0;
      on_log_read_for_tests([&](const fs::path& read) {
        // The hook fires for other files too, so only readings of the current log count. The
        // counter is raised before every_read is looked at, which gives change the numbers 1 and
        // 2.
        if (read == log && (++reads == 1 || c.every_read)) c.change(reads);
      });
      if (report) {
        const auto p = build_report_dir(ctx_, request("um"));
        ASSERT_TRUE(p);
        const std::string tail = p->payload["log_tail"];
        EXPECT_TRUE(tail.starts_with(c.first + "\n")) << tail.substr(0, 20);
        EXPECT_TRUE(tail.ends_with(c.last)) << tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 40));
        // No line of the log as it was before the change may be mixed into the tail.
        EXPECT_EQ(tail.find("velho"), std::string::npos);
      } else {
        const auto gpus = app::suporte_cmd::gpus_from_log(data_);
        std::vector<std::string> names;
        for (const auto& g : gpus) names.push_back(g["name"]);
        EXPECT_EQ(names, c.gpu.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.gpu});
      }
      // Cleared at the end of each run, because the hook refers to this run's counter and case.
      on_log_read_for_tests({});
      EXPECT_EQ(reads, c.reads);
    }
  }
}

TEST_F(Reports, CrashReportCarriesTheScrubbedLogTail) {
  ::setenv("HOME", (root_ / "casa" / "carla").c_str(), 1);
  {
    // One path lies under another home and one under the HOME set above; the name must vanish from
    // both, and the photo's file name becomes a "foto-" label.
    std::ofstream log(data_ / "dravik.log", std::ios::binary);
    log << "2026-12-15 10:00:00 UTC | foto /home/carla/Fotos/IMG_0042.JPG: falhou\n"
        << "2026-12-15 10:00:01 UTC | pasta " << (root_ / "casa" / "carla").string() << "/saida\n";
  }
  auto r = request("O Dravik fechou de repente na última vez, durante: exportação de 3 fotos");
  r.kind = "crash";
  const auto p = build_report_dir(ctx_, r);
  ASSERT_TRUE(p);
  const std::string tail = p->payload["log_tail"];
  EXPECT_NE(tail.find("<pasta>/foto-"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("IMG_0042"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("carla"), std::string::npos) << tail;
  // The size that goes out is that of the compact JSON text, with at most 56,000 bytes for this
  // report.
  EXPECT_LE(json(payload_to_send(*p, std::nullopt)).dump().size(), 56'000u);
}

TEST_F(Reports, ThirteenthReportPrunesTheOldest) {
  const std::uint64_t now = now_ms();
  // Each record is one millisecond newer than the one before, so r0 is the oldest. The
  // fingerprints differ, as they would for twelve separate failures.
  for (int i = 0; i < 12; ++i) {
    put(fmt::format("pendente-r{}.json", i), record(fmt::format("r{}", i), now - 100'000 + i, fmt::format("p{}", i)));
  }
  ASSERT_TRUE(build_report_dir(ctx_, request("novo")));
  const auto listed = list_pending(data_);
  ASSERT_EQ(listed.size(), 12u);
  EXPECT_FALSE(fs::exists(*pending_path(data_, "r0")));
  // The new report makes 13, so r0 goes. The list runs from newest to oldest: the new one, then
  // r11 down to r1.
  EXPECT_EQ(listed.back().id, "r1");
}

TEST_F(Reports, UserNamesFromTheEnvironment) {
  ::setenv("HOME", "/home/carla", 1);
  ::setenv("USERPROFILE", "C:\\", 1);
  ::setenv("USERNAME", "Admin", 1);
  ::setenv("USER", "bia", 1);
  ::setenv("LOGNAME", "Carla", 1);
  // The home folder is kept as a whole path and LOGNAME as a name; the bare drive, "Admin" and
  // "bia" are left out. The name passed in comes last.
  EXPECT_EQ(user_names_with(std::string("fotografa")),
            (std::vector<std::string>{"/home/carla", "Carla", "fotografa"}));
  // The passed name is filtered like the others: "root" adds nothing, the same as no name at all.
  EXPECT_EQ(user_names_with(std::string("root")), (std::vector<std::string>{"/home/carla", "Carla"}));
  EXPECT_EQ(user_names_with(std::nullopt), (std::vector<std::string>{"/home/carla", "Carla"}));
  EXPECT_FALSE(pending_path(data_, "../x"));
}

TEST_F(Reports, PayloadToSendAddsTheAccountAndShortens) {
  Pending p;
  p.payload = json{{"log_tail", std::string(60'000, 'l')}, {"stack", std::string(150, 's')}, {"v", 1}};
  // No address, an empty one and one of blanks all mean that no account is added.
  for (const auto& email : {std::optional<std::string>(), std::optional<std::string>(""),
                            std::optional<std::string>("   ")}) {
    EXPECT_FALSE(payload_to_send(p, email).contains("account"));
  }
  // Blanks around the address are trimmed. The log tail is shortened first and from its front, as
  // its newest lines are at the end.
  const json sent = payload_to_send(p, std::string("  ana@x.com "));
  EXPECT_EQ(sent["account"], json({{"email", "ana@x.com"}}));
  EXPECT_LE(sent.dump().size(), 56'000u);
  EXPECT_TRUE(sent["log_tail"].get<std::string>().starts_with("…"));
  EXPECT_EQ(sent["stack"], std::string(150, 's'));  // untouched once the tail sufficed

  Pending big;
  // The bulk sits in a field that is not shortened, so the tail and then the stack are emptied and
  // the result is still over the limit; it is returned as it is.
  big.payload = json{{"log_tail", "curto"}, {"stack", std::string(500, 's')}, {"system", std::string(60'000, 'y')}};
  const json still = payload_to_send(big, std::nullopt);
  EXPECT_EQ(still["log_tail"], "");
  EXPECT_EQ(still["stack"], "");
  EXPECT_GT(still.dump().size(), 56'000u);

  Pending exact;
  exact.payload = json{{"log_tail", ""}};
  // The empty object takes 15 bytes and each plain letter adds one, so 55,985 letters give exactly
  // 56,000, which must pass untouched.
  exact.payload["log_tail"] = std::string(56'000 - exact.payload.dump().size(), 'e');
  ASSERT_EQ(exact.payload.dump().size(), 56'000u);
  EXPECT_EQ(payload_to_send(exact, std::nullopt), exact.payload);
  Pending array;
  // A payload that is not an object has no fields to shorten or to add an account to, so it comes
  // back whole despite its size and the address.
  array.payload = json::array({std::string(60'000, 'a')});
  EXPECT_EQ(payload_to_send(array, std::string("a@b.c")), array.payload);
}

TEST_F(Reports, PreviewTextIsIndentedAndSorted) {
  const auto p = build_report_dir(ctx_, request("um"));
  ASSERT_TRUE(p);
  const auto text = report_text(data_, p->id, std::string("a@b.co"));
  ASSERT_TRUE(text);
  // Keys are sorted, so the account added for the preview comes first, and an empty context stays
  // visible as an empty object.
  EXPECT_TRUE(text->starts_with("{\n  \"account\": {\n    \"email\": \"a@b.co\"\n  },\n  \"context\": {},"))
      << text->substr(0, 80);
  EXPECT_TRUE(text->ends_with("\"version\": \"6.0.0\"\n}"));
  std::vector<std::string> keys;
  const json parsed = json::parse(*text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account", "context", "install", "kind", "log_tail",
                                            "message", "product", "stack", "stage", "system", "v",
                                            "version"}));
  remove_pending(data_, p->id);
  // A report already removed and an id that could not exist give the same sentence.
  EXPECT_EQ(report_text(data_, p->id, std::nullopt).error(), "Esse relatório não existe mais.");
  EXPECT_EQ(report_text(data_, "a.b", std::nullopt).error(), "Esse relatório não existe mais.");
}

TEST(ReportCaps, TailAndPrefixAtCharacterBoundaries) {
  EXPECT_EQ(keep_tail("abc", 3), "abc");
  // The mark comes on top of the limit: three bytes are kept and the mark is put before them.
  EXPECT_EQ(keep_tail("abcd", 3), "…bcd");
  EXPECT_EQ(keep_tail("aéb", 2), "…b");  // position 2 is inside é
  EXPECT_EQ(cap("abcd", 3), "abc…");
  // A prefix steps back to the start of é and keeps one byte, while a tail steps forward past it;
  // neither exceeds its limit.
  EXPECT_EQ(cap("aéb", 2), "a…");
  EXPECT_EQ(cap("", 0), "");
}

}  // namespace
