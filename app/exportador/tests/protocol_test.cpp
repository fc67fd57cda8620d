/*
 * Pins the text protocol between the export worker and the program that starts it: one JSON object
 * per line in one direction, a plain cancel line in the other. Messages are written to a temporary
 * file and read back, so the checks cover the bytes on the wire and not just the JSON values. The
 * input watcher and the written hooks can end or hang their whole process, so they run in forked
 * children, and the parent judges them by exit code or signal.
 */
#include "app/exportador/protocol.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/temp_home.h"

namespace app::exportador {
namespace {

using json = nlohmann::json;

// Everything written to a FILE* through write_line, read back.
std::string written_text(const std::vector<json>& messages) {
  std::FILE* f = std::tmpfile();
  for (const auto& m : messages) write_line(f, m);
  // A stream opened for update needs a positioning call between writing and reading; this one also
  // puts the reading at the first byte.
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(WorkerLines, ExactTextsAndKeyOrder) {
  InFlight fly;
  std::vector<json> sent;
  // The reporter keeps a pointer to `fly` and reads it at each report, so the same reporter gives
  // an empty list in the first message and the photo in the second.
  const Reporter reporter{[&](const json& m) { sent.push_back(m); }, &fly};
  Progress p;
  p.total = 30;
  p.imported = 5;
  p.treated = 4;
  p.exported = 3;
  p.failed = 1;
  p.elapsed_s = 1.5f;
  // 0.3f widened to double is 0.30000001192092896, yet the line below must say 0.3: floats have to
  // be shortened before they become JSON numbers.
  p.speed = 0.3f;
  reporter.progress(p);
  set_in_flight(fly, {"foto-0123456789ab.jpg"});
  // JSON has no NaN, so this speed has to come out as null, as the unset `eta_s` and `power_tip`
  // do in the first report.
  p.speed = std::numeric_limits<float>::quiet_NaN();
  p.eta_s = 12.25f;
  p.power_tip = "O computador está na bateria.";
  p.finished = true;
  reporter.progress(p);
  ASSERT_EQ(sent.size(), 2u);

  const GpuAdapterRecord llvmpipe{"llvmpipe", "Cpu", "Vulkan", "Mesa", true};
  RunSummary summary;
  summary.total = 2;
  summary.exported = 1;
  summary.failed = {"IMG 1.jpg"};
  summary.reasons = {"o arquivo está vazio (0 bytes)"};
  summary.elapsed_s = 2.0f;
  summary.avg_speed = 0.5f;
  summary.largest = 123456;
  summary.out_dir = "/saída";
  const std::string text = written_text(
      {hello_message(), note_message("Abrindo a placa…"),
       gpu_message("vulkan", llvmpipe, {llvmpipe}), sent[0], sent[1], written_message(7),
       done_message(to_json(summary)), written_message(8), error_message("tarde", true)});
  const auto lines = app_test::lines_of(text);
  // Nine messages go in and seven lines come out: `write_line` drops the written and error
  // messages that come after the done message.
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(lines[0], R"({"t":"hello"})");
  // nlohmann's default object sorts its keys, so the order is alphabetical whatever the order of
  // insertion: m before t here, chosen before mode before seen in the next line.
  EXPECT_EQ(lines[1], R"({"m":"Abrindo a placa…","t":"n"})");
  EXPECT_EQ(
      lines[2],
      R"({"chosen":{"api":"Vulkan","chosen":true,"driver":"Mesa","kind":"Cpu","name":"llvmpipe"},)"
      R"("mode":"vulkan","seen":[{"api":"Vulkan","chosen":true,"driver":"Mesa","kind":"Cpu",)"
      R"("name":"llvmpipe"}],"t":"gpu"})");
  EXPECT_EQ(lines[3],
            R"({"fly":[],"p":{"cancelled":false,"elapsed_s":1.5,"eta_s":null,"exported":3,)"
            R"("failed":1,"finished":false,"imported":5,"measure_total":0,"measured":0,)"
            R"("power_tip":null,"speed":0.3,"total":30,"treated":4},"t":"p"})");
  EXPECT_EQ(lines[4],
            R"({"fly":["foto-0123456789ab.jpg"],"p":{"cancelled":false,"elapsed_s":1.5,)"
            R"("eta_s":12.25,"exported":3,"failed":1,"finished":true,"imported":5,)"
            R"("measure_total":0,"measured":0,"power_tip":"O computador está na bateria.",)"
            R"("speed":null,"total":30,"treated":4},"t":"p"})");
  EXPECT_EQ(lines[5], R"({"i":7,"t":"x"})");
  // Nothing follows the outcome line.
  EXPECT_EQ(lines[6],
            R"({"s":{"avg_speed":0.5,"cancelled":false,"elapsed_s":2.0,"exported":1,)"
            R"("failed":["IMG 1.jpg"],"largest":123456,"out_dir":"/saída",)"
            R"j("reasons":["o arquivo está vazio (0 bytes)"],"stopped":null,"total":2},"t":"done"})j");
  // With the run's develop counts, the steps so far and the develops on the processor.
  base::progress::Counts work;
  // The third pointer given to a Reporter adds two keys, `steps` as beat and `cpu_work` as cpu;
  // without it, as in the reports above, they are absent. Both sort before fly, so checking the
  // start of the line is enough.
  work.steps = 12;
  work.cpu_work = 1;
  const Reporter beating{[&](const json& m) { sent.push_back(m); }, &fly, &work};
  beating.progress(Progress{});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(line_text(sent[2]).starts_with(R"({"beat":12,"cpu":1,"fly":["foto-0123456789ab.jpg"],"p":{)"))
      << line_text(sent[2]);
  summary.stopped = "A pasta de exportação ficou sem espaço.";
  EXPECT_EQ(to_json(summary)["stopped"], "A pasta de exportação ficou sem espaço.");
  EXPECT_EQ(error_message("x", false).dump(), R"({"fatal":false,"m":"x","t":"err"})");
  EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}

// The read end is closed before the first write, so writing fails with EPIPE. SIGPIPE has to be
// ignored first, since its default action would kill the test program, and it stays ignored for
// the rest of the process.
TEST(WorkerLines, ClosedOutputDoesNotStopTheWriter) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // From here the stream owns the descriptor, and `fclose` closes both.
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  write_line(out, hello_message());
  write_line(out, written_message(1));
  std::fclose(out);
  SUCCEED();
}

TEST(WorkerLines, CancelLines) {
  // White space is trimmed at both ends, including the no-break and ideographic spaces, and what
  // remains must be exactly "cancel" in lower case.
  const std::pair<const char*, bool> cases[] = {
      {"cancel\n", true},
      {"cancel", true},
      {"  cancel\t\n", true},
      {"cancel\r\n", true},
      {"\u00A0cancel\u3000", true},
      {"Cancel\n", false},
      {"cancel now\n", false},
      {"cancelar\n", false},
      {"\n", false},
  };
  for (const auto& [line, cancels] : cases) EXPECT_EQ(is_cancel_line(line), cancels) << line;
}

// A child process whose input watcher reads from a pipe the test writes to. Its main thread
// ends the child with 10 as soon as it sees the cancel flag, unless `ignore_cancel`.
pid_t start_watcher(int& to_child, bool ignore_cancel) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[1]);
    // The child has just closed its copy of the write end: a pipe reaches end of file only when no
    // process holds a write end, so the parent's close would otherwise go unnoticed.
    std::FILE* in = ::fdopen(fds[0], "r");
    // Static, because the detached thread keeps a reference to it that must not depend on this
    // stack frame.
    static std::atomic<bool> cancel{false};
    // The loop below polls every 10 ms, far inside the 300 ms given here, so a child that heeds
    // the flag exits with 10 before the watcher ends it with 6.
    std::thread([in] { watch_input(in, cancel, std::chrono::milliseconds(300), 6); }).detach();
    // A bound of about ten seconds: a child nobody ends leaves with 11, which no test expects, so
    // the test fails and does not hang.
    for (int i = 0; i < 1000; ++i) {
      if (!ignore_cancel && cancel.load()) ::_exit(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(11);
  }
  ::close(fds[0]);
  // The caller owns this descriptor and must close it.
  to_child = fds[1];
  return pid;
}

// Waits for the child and reaps it. A signal comes back negative, so an abort (-SIGABRT) cannot be
// mistaken for the watcher's exit code 6.
int exit_code_of(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void send(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The program's reader of those lines, fed the same stream in pieces of every size: lines split
// anywhere give the same messages; a carriage return before the line feed is dropped; a line that
// is not JSON is skipped; a line that is not UTF-8 ends the stream, and so does a refusing taker.
TEST(WorkerLines, ReaderJoinsPiecesAndStopsWhereTheStreamEnds) {
  // Two good lines, one that is not JSON, a good one ending in CR LF, an empty one, then the
  // invalid byte. The message with i 5 lies past that byte and must not be delivered.
  const std::string stream = written_text({note_message("um"), written_message(3)}) +
                             "not json\n{\"t\":\"x\",\"i\":4}\r\n\n" + "\xff\n" +
                             "{\"t\":\"x\",\"i\":5}\n";
  const std::vector<json> want = {note_message("um"), written_message(3),
                                  json{{"t", "x"}, {"i", 4}}};
  // A piece of 1 cuts between all bytes, even between the carriage return and the line feed; the
  // last size feeds the stream whole.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    LineReader reader;
    std::vector<json> got;
    bool more = true;
    for (std::size_t at = 0; at < stream.size() && more; at += piece) {
      more = reader.feed(std::string_view(stream).substr(at, piece), [&](json m) {
        got.push_back(std::move(m));
        return true;
      });
    }
    EXPECT_FALSE(more) << piece;
    EXPECT_EQ(got, want) << piece;
    // The end is final: a reader that has stopped refuses even a valid line.
    EXPECT_FALSE(reader.feed("{}\n", [](json) { return true; }));
  }
  LineReader refusing;
  int taken = 0;
  // The first object makes `taken` 1, and 1 < 1 is false, so the taker refuses and the second
  // object is never handed over.
  EXPECT_FALSE(refusing.feed("{}\n{}\n", [&](json) { return ++taken < 1; }));
  EXPECT_EQ(taken, 1);
  LineReader partial;
  // Without a line feed there is no message yet, so this refusing taker is not called and the
  // reader asks for more.
  EXPECT_TRUE(partial.feed("{\"t\":", [](json) { return false; }));
}

TEST(InputWatcher, CancelLineCancels) {
  int fd = -1;
  const pid_t pid = start_watcher(fd, false);
  ASSERT_GT(pid, 0);
  send(fd, "Cancel\ncancel now\nstatus\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the other lines must not cancel";
  // The descriptor stays open until the exit code is in, because closing it also cancels and would
  // give the same 10.
  send(fd, " \tcancel\r\n");
  EXPECT_EQ(exit_code_of(pid), 10);
  ::close(fd);
}

TEST(InputWatcher, ClosedInputCancelsThenEndsTheProcess) {
  int fd = -1;
  pid_t pid = start_watcher(fd, false);
  ASSERT_GT(pid, 0);
  ::close(fd);
  EXPECT_EQ(exit_code_of(pid), 10);

  pid = start_watcher(fd, true);
  ASSERT_GT(pid, 0);
  ::close(fd);
  EXPECT_EQ(exit_code_of(pid), 6);

  // Bytes that are not UTF-8 end the reading as a closed input does.
  pid = start_watcher(fd, true);
  ASSERT_GT(pid, 0);
  // The pipe is still open while the parent waits, so only the invalid bytes can have ended the
  // reading.
  send(fd, "\xFF\xFE\n");
  EXPECT_EQ(exit_code_of(pid), 6);
  ::close(fd);
}

using WrittenHook = app_test::TempHome;

TEST_F(WrittenHook, CountsThenCrashesOrHangs) {
  std::vector<json> sent;
  const Sink sink = [&](const json& m) { sent.push_back(m); };
  std::atomic<std::uint64_t> written{0};
  on_written(sink, written, {}, 4);
  on_written(sink, written, {}, 0);
  // The counter counts calls and not photo indexes: indexes 4 and 0 make 2.
  EXPECT_EQ(written.load(), 2u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dump(), R"({"i":4,"t":"x"})");

  const auto log = root_ / "dravik.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::atomic<std::uint64_t> n{0};
    // The third written photo falls within the five calls below, so the abort comes before the
    // normal exit with 0.
    const WrittenHooks hooks{3, std::nullopt, log};
    for (std::uint64_t i = 0; i < 5; ++i) on_written({}, n, hooks, i);
    ::_exit(0);
  }
  EXPECT_EQ(exit_code_of(pid), -SIGABRT);
  // An abort from anywhere else would give the same status; the log line shows that it was the
  // hook's.
  const auto lines = app_test::lines_of(slurp(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(app_test::is_log_line(lines[0], "[exportador] TESTE: queda simulada"));

  pid = ::fork();
  if (pid == 0) {
    std::atomic<std::uint64_t> n{0};
    const WrittenHooks hooks{std::nullopt, 1, log};
    on_written({}, n, hooks, 0);
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  // Had the hook returned, the child would have exited at once and `waitpid` would give its pid; 0
  // means it is still running. It must then be killed, or the wait below would block.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the hang hook returned";
  ::kill(pid, SIGKILL);
  EXPECT_EQ(exit_code_of(pid), -SIGKILL);
}

}  // namespace
}  // namespace app::exportador
