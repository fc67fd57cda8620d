// The trainer's command line on a tiny corpus of JPEG files it has not seen: one step per set,
// both sets written, and the report's lines; the auto-tone mode writes its two tables. Bad
// arguments and a missing photo fail cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/tests/built_paths.h"
#include "engine/jpeg/jpeg.h"

namespace {

namespace fs = std::filesystem;

// The code stays -1 when the trainer did not exit normally, so a crash cannot pass for one of the
// exit codes the cases expect.
struct Outcome {
  int code = -1;
  std::string out;
};

// Each case has its own folder and log, named after the process too, since ctest may run the
// cases at the same time and another suite may run beside this one.
std::string case_name() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Runs the trainer through the shell and waits for it. Standard error goes into the same log as
// standard output, so a case can look for error messages and report lines in one string. args is
// pasted in as it is, so callers quote their own paths.
Outcome run(const std::string& args) {
  const fs::path log = fs::path(::testing::TempDir()) / ("tools_cli_" + case_name() + "_" + std::to_string(getpid()) + ".txt");
  const std::string cmd =
      std::string("'") + built_paths::trainer + "' " + args + " >'" + log.string() + "' 2>&1";
  Outcome r;
  const int status = std::system(cmd.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  in.close();
  fs::remove(log);
  return r;
}

class TrainerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("tools_cli_" + case_name() + "_" + std::to_string(getpid()));
    // A folder left by an earlier process with the same number would otherwise bring old
    // checkpoints and sets into this case.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream list(dir / "corpus.txt");
    // A line starting with # is a heading, and the columns are separated by tabs.
    list << "# path\tpackage\tversion\tlicence\n";
    for (int p = 0; p < 3; ++p) {
      const std::uint32_t w = 80, h = 56;
      std::vector<std::uint8_t> px(w * h * 4);
      // Red rises to the right and green downwards, with green scaled by the photo's number so
      // that the three files differ: its largest value is about 83 in photo 0 and 250 in photo 2.
      for (std::uint32_t i = 0; i < w * h; ++i) {
        const double u = double(i % w) / w, v = double(i / w) / h;
        px[i * 4] = static_cast<std::uint8_t>(std::lround(255 * u));
        px[i * 4 + 1] = static_cast<std::uint8_t>(std::lround(255 * v * (p + 1) / 3));
        px[i * 4 + 2] = static_cast<std::uint8_t>(std::lround(255 * (1 - u) * v));
        px[i * 4 + 3] = 255;
      }
      auto jpeg = engine::jpeg::encode(px, w, h, 90);
      // A fatal failure in SetUp keeps the test body from running on a half-written corpus.
      ASSERT_TRUE(jpeg.has_value());
      const fs::path file = dir / ("photo" + std::to_string(p) + ".jpg");
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
      list << file.string() << "\ttest\t1\tnone\n";
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(TrainerCli, OneStepWritesBothSetsAndReports) {
  const Outcome r = run("--corpus '" + (dir / "corpus.txt").string() + "' --work '" +
                    (dir / "work").string() + "' --out '" + (dir / "out").string() +
                    "' --steps 1 --variants 2 --side 40 --batch 2 --threads 2");
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* name : {"nublado_a.f32", "nublado_b.f32"}) {
    // At four bytes a float this is 254,360 values; a set of any other length fails here.
    EXPECT_EQ(fs::file_size(dir / "out" / name), 1'017'440u) << name;
    EXPECT_TRUE(fs::exists(dir / "work" / name)) << name;
  }
  EXPECT_TRUE(fs::exists(dir / "work" / "checkpoint_a.bin"));
  // Three photos with two variants each make the 6 samples.
  EXPECT_NE(r.out.find("6 samples of 3 photos"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"padrao\""), std::string::npos) << r.out;
}

// A second run starts from the first run's sets with neutral ramps added, and reports the sets
// before and after, the ramps' colour spread, the greys through the grid and the looks, and the
// looks alone (a flat grey stays grey through "padrao" with the identity grid).
TEST_F(TrainerCli, AWarmStartWithNeutralRampsReportsBeforeAndAfter) {
  const std::string common = "--corpus '" + (dir / "corpus.txt").string() +
                             "' --variants 2 --side 40 --batch 2 --threads 2 --steps 1";
  // The first run's output folder becomes the second run's --init, so this run must succeed before
  // the rest means anything.
  const Outcome first = run(common + " --work '" + (dir / "work").string() + "' --out '" +
                            (dir / "first").string() + "'");
  ASSERT_EQ(first.code, 0) << first.out;
  const Outcome r = run(common + " --work '" + (dir / "warm").string() + "' --out '" +
                        (dir / "out").string() + "' --init '" + (dir / "first").string() +
                        "' --ramps 5 --rate 0.0002");
  ASSERT_EQ(r.code, 0) << r.out;
  // Ramps get variants just as photos do: (3 + 5) * 2 = 16 samples.
  EXPECT_NE(r.out.find("16 samples of 3 photos and 5 neutral ramps"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("set a before: training"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ensemble before, neutral greys through the looks: grid 0.02 ("),
            std::string::npos) << r.out;
  // Linear 0.02 encodes to about 0.152 in sRGB, and 0.152 * 255 rounds to 39, so equal channels at
  // 39 mean the look left this grey alone.
  EXPECT_NE(r.out.find("the looks alone (identity grid), neutral greys: padrao 0.02 (39.0, 39.0, "
                       "39.0)"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("training ramps ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("neutral ramps ("), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("dramatico 0.18 ("), std::string::npos) << r.out;
  for (const char* name : {"nublado_a.f32", "nublado_b.f32"}) {
    EXPECT_EQ(fs::file_size(dir / "out" / name), 1'017'440u) << name;
  }
  const std::string work = " --work '" + (dir / "w").string() + "'";
  // The two exit codes are told apart here: 2 for a value the command line refuses, 1 for a folder
  // that turns out to be missing when the run needs it.
  EXPECT_EQ(run(common + work + " --rate 2").code, 2);
  EXPECT_EQ(run(common + work + " --init '" + (dir / "nowhere").string() + "'").code, 1);
}

TEST_F(TrainerCli, AutoToneWritesBothTablesAndReports) {
  const Outcome r = run("--auto-tone --corpus '" + (dir / "corpus.txt").string() + "' --work '" +
                        (dir / "work").string() + "' --tables '" + (dir / "tables").string() +
                        "' --variants 2 --side 40 --render 32 --tone-steps 1");
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char* name : {"xmp_auto_weights.inc", "auto_expo_weights.inc"}) {
    std::ifstream in(dir / "tables" / name);
    std::stringstream ss;
    ss << in.rdbuf();
    // The tables are looked up by the marker in their text, not by size, since existence alone
    // would also accept an empty file.
    EXPECT_NE(ss.str().find("Generated by dravik_trainer --auto-tone"), std::string::npos) << name;
    EXPECT_TRUE(fs::exists(dir / "work" / name)) << name;
  }
  EXPECT_NE(r.out.find("6 samples searched"), std::string::npos) << r.out;
  // With two variants per photo, 2 held-out samples mean that one of the three photos was kept out
  // of the fit.
  EXPECT_NE(r.out.find("held out (2 samples)"), std::string::npos) << r.out;
  // Neither x nor y is set up by the test. Code 2 instead of 1 shows that the render size is
  // refused as an argument, not reported as a missing corpus.
  EXPECT_EQ(run("--auto-tone --corpus x --work y --render 8").code, 2);
}

TEST_F(TrainerCli, RefusesBadArgumentsAndMissingPhotos) {
  EXPECT_EQ(run("--steps 0").code, 2);
  EXPECT_EQ(run("--corpus x --work y --sets c").code, 2);
  // Appending keeps the three good photos from SetUp, so the run has to fail on one bad line among
  // valid ones.
  std::ofstream(dir / "corpus.txt", std::ios::app) << (dir / "gone.jpg").string() << "\tt\t1\tn\n";
  const Outcome r = run("--corpus '" + (dir / "corpus.txt").string() + "' --work '" +
                    (dir / "work").string() + "' --steps 1 --variants 1 --side 40");
  EXPECT_EQ(r.code, 1);
  // The message must name the file, so that a user with a long list can find the entry at fault.
  EXPECT_NE(r.out.find("gone.jpg"), std::string::npos) << r.out;
}

}  // namespace
