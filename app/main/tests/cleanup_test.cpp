/*
 * Runs the clean-up of leftover export files on real files whose modification times are set by
 * hand, and checks both the disk and the log. The fixture points the log into a fresh data folder,
 * so a log file that does not exist proves that no line was written. Paths of a chosen age are
 * handed over together with a pause, and looked up again afterwards.
 */
#include "app/main/cleanup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/main/log.h"
#include "app/tests/temp_home.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_test::is_log_line;
using app_test::lines_of;

class InterruptedExport : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
    app::main::set_log_path(data_ / "dravik.log");
    out_ = root_ / "saida";
    fs::create_directories(out_);
  }
  fs::path part(const std::string& name, std::chrono::seconds age) {
    const fs::path p = out_ / name;
    std::ofstream(p) << "meia foto";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  std::vector<std::string> log() { return lines_of(slurp(data_ / "dravik.log")); }
  fs::path out_;
};

TEST_F(InterruptedExport, OldFilesGoAtOnceYoungOnesAfterThePause) {
  const fs::path old = part("a.jpg.part", 120s);
  const fs::path young = part("b.jpg.part", 10s);
  fs::create_directory(out_ / "c.jpg.part");
  std::thread late_writer([&] {
    // The young file comes of age while the clean-up waits: right after its first pass.
    while (fs::exists(old)) std::this_thread::sleep_for(1ms);
    // At 10 s the file was too young for the first pass; at 61 s the pass after the 2 s pause
    // takes it.
    fs::last_write_time(young, fs::file_time_type::clock::now() - 61s);
  });
  app::main::clean_interrupted_export({old, young, out_ / "c.jpg.part", out_ / "missing.part"},
                                      2s);
  late_writer.join();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(young));
  EXPECT_TRUE(fs::is_directory(out_ / "c.jpg.part"));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_log_line(lines[0],
                          "exportação interrompida na última vez: 2 arquivo(s) .part apagado(s)"));
}

TEST_F(InterruptedExport, NothingDeletedWritesNoLine) {
  const fs::path young = part("b.jpg.part", 5s);
  // 5 s old before the 10 ms pause and hardly older after it, so it stays.
  app::main::clean_interrupted_export({young, out_ / "missing.part"}, 10ms);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(data_ / "dravik.log"));
}

}  // namespace
