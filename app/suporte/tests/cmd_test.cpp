/*
 * Drives the support commands against a temporary data folder and checks what they leave behind:
 * the installation id, the remembered graphics card facts, log lines and stored reports. A file
 * test writes its input with put, calls one command, then reads the same folder back, so the files
 * are the only state its steps share. Sounds and events leave no file, so those tests install a
 * sink first and judge the calls it recorded.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/main/log.h"
#include "app/suporte/cmd.h"
#include "app/tests/temp_home.h"
#include "base/thread.h"
#include "engine/process.h"

namespace {

using namespace app::suporte_cmd;
using nlohmann::json;
namespace fs = std::filesystem;
using app_test::is_log_line;
using app_test::lines_of;

class SupportFiles : public app_test::TempHome {
 protected:
  // The program log is pointed into the test's own folder, so tests can count its lines exactly
  // and can also replace or delete it as plain input.
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
    app::main::set_log_path(data_ / "dravik.log");
  }
  // Binary mode keeps "\r\n" and the byte 0xff as given. The temporary stream closes at the end of
  // the statement, so the text is on disk before a command reads it.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(data_ / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) { return slurp(data_ / name); }
};

TEST_F(SupportFiles, InstallationIdIsKeptOrMadeAnew) {
  // With the folder gone, context has to create both the folder and the id file. The equal id from
  // the second call shows that it is read back, not made again.
  fs::remove_all(data_);
  const auto first = app::suporte::context(data_);
  EXPECT_EQ(first.install_id.size(), 32u);
  EXPECT_EQ(read("suporte-id"), first.install_id);
  EXPECT_EQ(app::suporte::context(data_).install_id, first.install_id);
  EXPECT_EQ(first.log_path, data_ / "dravik.log");
  EXPECT_EQ(first.product, "dravik");
  EXPECT_EQ(first.version, "6.0.0");

  const std::string upper(40, 'A');
  // Length alone does not decide: 31 times "c" plus "g" has 32 characters but "g" is no hex digit.
  // Fifteen characters are too few, while 40 capitals pass and keep their case.
  const struct {
    std::string file;
    bool kept;
    std::string id;
  } cases[] = {
      {std::string(32, 'a') + "\n", true, std::string(32, 'a')},
      {upper, true, upper},
      {std::string(15, 'b'), false, ""},
      {std::string(31, 'c') + "g", false, ""},
      {"\xff" + std::string(20, 'd'), false, ""},
  };
  for (const auto& c : cases) {
    put("suporte-id", c.file);
    const auto ctx = app::suporte::context(data_);
    if (c.kept) {
      EXPECT_EQ(ctx.install_id, c.id);
      // The newline is dropped from the id in use but stays in the file: a kept id is not written
      // back.
      EXPECT_EQ(read("suporte-id"), c.file);
    } else {
      EXPECT_EQ(ctx.install_id.size(), 32u);
      EXPECT_EQ(read("suporte-id"), ctx.install_id);
    }
  }
}

// Blankness only decides whether there is an address; one that passes keeps its outer spaces.
TEST(AccountEmail, OnlyWhenAskedAndNotBlank) {
  EXPECT_EQ(account_email(true, std::string(" a@b.c ")), std::string(" a@b.c "));
  EXPECT_FALSE(account_email(true, std::string("   ")));
  EXPECT_FALSE(account_email(true, std::nullopt));
  EXPECT_FALSE(account_email(false, std::string("a@b.c")));
}

TEST_F(SupportFiles, GpuModeSavedAndRemembered) {
  put("gpu.txt", "vulkan");
  save_gpu_mode(data_, json{{"mode", "dx12"}, {"seen", json::array()}});
  EXPECT_EQ(read("sistema.json"), R"({"gpu_mode":"dx12","gpus":[]})");
  EXPECT_EQ(read("gpu.txt"), "dx12");
  auto log = lines_of(read("dravik.log"));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(is_log_line(log[0], "placa de vídeo: modo \"dx12\" guardado para as próximas aberturas"));

  // The stored mode is compared without its surrounding white space, so " dx12\n" equals "dx12":
  // the file is not rewritten and no second log line appears.
  put("gpu.txt", " dx12\n");
  save_gpu_mode(data_, json{{"mode", "dx12"}, {"seen", json::array()}});
  EXPECT_EQ(read("gpu.txt"), " dx12\n");
  // "software" is recorded in sistema.json as the current mode but does not replace the remembered
  // one in gpu.txt.
  save_gpu_mode(data_, json{{"mode", "software"}, {"seen", json::array({json{{"name", "x"}}})}});
  EXPECT_EQ(read("sistema.json"), R"({"gpu_mode":"software","gpus":[{"name":"x"}]})");
  EXPECT_EQ(read("gpu.txt"), " dx12\n");
  // A value that is not an object still gives a complete record, with a null mode and no cards.
  save_gpu_mode(data_, json::array());
  EXPECT_EQ(read("sistema.json"), R"({"gpu_mode":null,"gpus":[]})");
  EXPECT_EQ(lines_of(read("dravik.log")).size(), 1u);
}

TEST_F(SupportFiles, NoGpuModeRememberedAtSafeLevelTwo) {
  engine::process::set_safe_level(2);
  put("gpu.txt", "vulkan");
  save_gpu_mode(data_, json{{"mode", "dx12"}});
  EXPECT_EQ(read("gpu.txt"), "vulkan");
  EXPECT_FALSE(fs::exists(data_ / "dravik.log"));
}

// Cards come from sistema.json, then the caller's list, then the log; the mode comes from
// sistema.json, then gpu.txt, then the fixed word "padrao".
TEST_F(SupportFiles, GpuFactsFromTheFirstSourceThatHasThem) {
  const json seen = json::array({json{{"name", "proc"}, {"kind", "software"}, {"api", "vulkan"},
                                      {"driver", ""}, {"chosen", true}}});
  put("sistema.json", R"({"gpu_mode":"vulkan","gpus":[{"name":"rec"}]})");
  auto facts = recall_gpu_facts(data_, seen);
  EXPECT_EQ(facts.gpus, json::parse(R"([{"name":"rec"}])"));
  EXPECT_EQ(facts.mode, "vulkan");

  // The two facts fall back separately: an empty card list counts as missing and the caller's list
  // is used, but an empty mode is an answer and stays empty.
  put("sistema.json", R"({"gpu_mode":"","gpus":[]})");
  facts = recall_gpu_facts(data_, seen);
  EXPECT_EQ(facts.gpus, seen);
  EXPECT_EQ(facts.mode, "");

  put("sistema.json", "{broken");
  put("gpu.txt", "  integrada \n");
  put("dravik.log", "x | GPU encontrada: A | tipo DiscreteGpu | API Vulkan | driver 1.0 \n");
  facts = recall_gpu_facts(data_, json::array());
  EXPECT_EQ(facts.gpus, json::parse(R"([{"api":"vulkan","chosen":false,"driver":"1.0","kind":"discrete","name":"A"}])"));
  EXPECT_EQ(facts.mode, "integrada");

  fs::remove(data_ / "dravik.log");
  put("gpu.txt", "");
  facts = recall_gpu_facts(data_, json::array());
  EXPECT_EQ(facts.gpus, json::array());
  EXPECT_EQ(facts.mode, "padrao");
}

TEST_F(SupportFiles, GpuLinesOfTheLog) {
  // The "escolhida" line adds no entry. It matches name and API together, so it marks the Dx12
  // entry of A and fills in driver 2.0, while the Vulkan entry of A stays unchosen. Six card lines
  // therefore give five entries.
  std::string log =
      "t | GPU encontrada: A | tipo DiscreteGpu | API Vulkan | driver 1.0 x\r\n"
      "t | GPU encontrada: A | tipo DiscreteGpu | API Dx12 | driver\n"
      "t | GPU encontrada: B | tipo Cpu | API Vulkan\n"
      "t | GPU encontrada: C | tipo Other | API Gl | driver d\n"
      "t | GPU encontrada: D\n"
      "t | GPU escolhida: A | tipo DiscreteGpu | API Dx12 | driver 2.0 | maior textura 16384 | maior buffer 256 MB\n"
      "t | nada aqui\n";
  put("dravik.log", log);
  const auto entries = gpus_from_log(data_);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0], json::parse(R"({"name":"A","kind":"discrete","api":"vulkan","driver":"1.0 x","chosen":false})"));
  EXPECT_EQ(entries[1], json::parse(R"({"name":"A","kind":"discrete","api":"dx12","driver":"2.0","chosen":true})"));
  EXPECT_EQ(entries[2]["kind"], "software");
  EXPECT_EQ(entries[3]["kind"], "unknown");
  EXPECT_EQ(entries[4]["kind"], "");

  // Thirteen different cards against a limit of twelve: the list is full before the line that
  // chooses G0.
  std::string many;
  for (int i = 0; i < 13; ++i) many += fmt::format("GPU encontrada: G{} | API Vulkan\n", i);
  many += "GPU escolhida: G0 | API Vulkan\n";
  put("dravik.log", many);
  const auto twelve = gpus_from_log(data_);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[0]["chosen"], false);  // the later line is never read

  // Only the end of the log is searched: a card about 150,000 bytes from the end is found, one
  // 300,000 bytes away is not. The marker may also stand in the middle of a line.
  put("dravik.log", std::string(150'000, 'x') + "GPU encontrada: Z | API Vulkan\n" + std::string(150'000, 'y'));
  EXPECT_EQ(gpus_from_log(data_).size(), 1u);
  put("dravik.log", "GPU encontrada: Z | API Vulkan\n" + std::string(300'000, 'y'));
  EXPECT_TRUE(gpus_from_log(data_).empty());
}

TEST(BatchEndSound, OneNamedThreadPerSound) {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<std::uint32_t, std::string>> played;
  // The sink runs on the sound's own thread, so the list is changed under the lock and the waiting
  // test is woken after each entry.
  set_sound_sink([&](std::uint32_t type) {
    std::lock_guard hold(lock);
    played.emplace_back(type, std::string(base::thread::current_name()));
    cv.notify_all();
  });
  batch_end_sound(2);
  batch_end_sound(0);
  batch_end_sound(1);
  batch_end_sound(7);
  std::unique_lock hold(lock);
  ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return played.size() == 3; }));
  // The threads may finish in any order, so types are compared as a multiset, which still counts
  // 0x10 twice.
  std::multiset<std::uint32_t> types;
  for (const auto& [type, name] : played) {
    types.insert(type);
    EXPECT_EQ(name, "som");
  }
  EXPECT_EQ(types, (std::multiset<std::uint32_t>{0, 0x10, 0x10}));
  // A wrongly played sound would need this lock to record itself; holding it during the pause
  // would hide the very call being looked for.
  hold.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(played.size(), 3u);  // request 2 never played
}

TEST_F(SupportFiles, PhotoFileStamps) {
  put("a.jpg", "1234");
  put("b.jpg", "xy");
  // One second after the epoch must come back as 1,000,000,000, which fixes the unit of a stamp as
  // nanoseconds.
  fs::last_write_time(data_ / "b.jpg", fs::file_time_type::clock::from_sys(
                                           std::chrono::sys_seconds(std::chrono::seconds(1))));
  // Stamps follow the order of the paths, and a missing file keeps its place with an empty stamp,
  // so a caller can match them by index.
  const auto stamps = photo_file_stamps({data_ / "a.jpg", data_ / "nada.jpg", data_ / "b.jpg"});
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(stamps[0].size, 4u);
  EXPECT_GT(stamps[0].modified, 0u);
  EXPECT_EQ(stamps[1], FileStamp{});
  EXPECT_EQ(stamps[2].size, 2u);
  EXPECT_EQ(stamps[2].modified, 1'000'000'000u);
  EXPECT_TRUE(photo_file_stamps({}).empty());
  const auto before = photo_file_stamps({data_ / "a.jpg"});
  // The new text has the same four bytes of length, so only the time can differ. It is set five
  // seconds ahead because two quick writes could share one file time.
  put("a.jpg", "5678");
  fs::last_write_time(data_ / "a.jpg", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_NE(photo_file_stamps({data_ / "a.jpg"}), before);
}

}  // namespace

namespace {

class ReportCreation : public SupportFiles {};

TEST_F(ReportCreation, StoresLogsAndAnnouncesOnce) {
  std::vector<std::pair<std::string, json>> events;
  set_event_sink([&](std::string_view name, const json& payload) {
    events.emplace_back(std::string(name), payload);
  });
  const auto first = create_report(data_, "ui_error", "tela", "TypeError: x is 1", "at f (a.js:1)",
                                   json{{"source", "app.js"}}, "A tela do Dravik encontrou um erro inesperado.");
  ASSERT_TRUE(first);
  ASSERT_EQ(events.size(), 1u);
  // The event carries only id, kind and summary; message and stack stay in the stored report.
  EXPECT_EQ(events[0].first, "suporte");
  EXPECT_EQ(events[0].second.dump(),
            json({{"id", first->id}, {"kind", "ui_error"},
                  {"summary", "A tela do Dravik encontrou um erro inesperado."}})
                .dump());
  const auto log = lines_of(read("dravik.log"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(is_log_line(log.back(),
                          "relatório de erro guardado (ui_error, tela); só é enviado se a pessoa aceitar"));
  // A JSON object is walked in name order, so this list is alphabetical whatever order the members
  // were added in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->payload["system"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "cores", "cpu", "gpu_mode", "gpus", "os",
                                            "os_version", "ram_free_mb", "ram_mb", "safe_mode"}));
  EXPECT_EQ(first->payload["system"]["safe_mode"], 0);
  EXPECT_EQ(first->payload["context"], json({{"source", "app.js"}}));

  // The same first line again: nothing stored, logged or announced.
  const auto lines = log.size();
  // Digits are folded in the fingerprint, so "x is 7" names the same failure as "x is 1" although
  // the stack and summary differ.
  EXPECT_FALSE(create_report(data_, "ui_error", "tela", "TypeError: x is 7", "", json::object(), "s"));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(lines_of(read("dravik.log")).size(), lines);
  // The sink refers to the local event list, so it is removed before that list goes away.
  set_event_sink(nullptr);
}

}  // namespace
