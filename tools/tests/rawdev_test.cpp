// dravik_rawdev on the raw front end's two end-to-end DNG files.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/tests/built_paths.h"
#include "sandrel/raw/tests/front_end_files.h"
#include "tools/tests/fixture_files.h"

namespace {

namespace fe = sandrel_raw_test::front_end;

// Each test writes its input file, runs the built command through a shell and checks the exit
// status and the printed text, which travel together in this record. The status stays -1 when the
// pipe can't be opened or the command doesn't exit normally, so it matches no status the tests
// expect.
struct ToolRun {
  std::string out;
  int status = -1;
};

ToolRun run_rawdev(const std::string& args) {
  ToolRun r;
  // Standard error joins the pipe, so a message printed there can be compared too.
  FILE* p = ::popen((std::string(built_paths::rawdev) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string written(const std::string& name, bool xtrans) {
  return rawinfo_tool::write_fixture(name, fe::file(xtrans).write());
}

// The newline pins the end of the line: "hot pixels replaced: 1" isn't satisfied by a count of 12.
void expect_line(const std::string& out, const std::string& line) {
  EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing \"" << line << "\" in\n" << out;
}

TEST(RawDev, PrintsEachStage) {
  for (bool xtrans : {false, true}) {
    const std::string path = written(xtrans ? "xtrans.dng" : "bayer.dng", xtrans);
    const ToolRun full = run_rawdev(path);
    ASSERT_EQ(full.status, 0) << full.out;
    expect_line(full.out, "format: Dng");
    expect_line(full.out, "stored: 86 x 62, 1 sample(s) a pixel, 16 bits");
    expect_line(full.out, "crop: 66 x 42 at (6, 6)");
    expect_line(full.out, "output: 66 x 42");
    expect_line(full.out, "hot pixels replaced: 1");
    expect_line(full.out, "white balance: 2.0000 1.0000 1.5000");
    expect_line(full.out, "developed (method 2): 66 x 42");
    EXPECT_NE(full.out.find("clipped pixels: "), std::string::npos);
    // Paired with the check above, this demands a count other than zero; alone it would also pass
    // if the line were missing.
    EXPECT_EQ(full.out.find("clipped pixels: 0\n"), std::string::npos);

    const ToolRun binned = run_rawdev(path + (xtrans ? " --bin 3" : " --bin 2 --method 0"));
    ASSERT_EQ(binned.status, 0) << binned.out;
    // The 66 x 42 output divides evenly: by 3 it gives 22 x 14, by 2 it gives 33 x 21.
    expect_line(binned.out, xtrans ? "binned by 3: 22 x 14" : "binned by 2: 33 x 21");
    if (!xtrans) {
      const ToolRun refused = run_rawdev(path + " --bin 3");
      ASSERT_EQ(refused.status, 0) << refused.out;
      // Binning the Bayer file by 3 yields no image, yet the command still ends with status 0.
      expect_line(refused.out, "binned by 3: no image");
    }
  }
}

TEST(RawDev, RefusalsAndUsage) {
  const std::string text = "\xFF\xD8\xFF\xE0 not really a picture";
  const std::string path = rawinfo_tool::write_fixture(
      "not_raw.jpg", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  const ToolRun r = run_rawdev(path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "not a recognised raw file\n");
  EXPECT_EQ(run_rawdev("").status, 2);
  // The same file gives status 1 without the option, so the bad method must win over the
  // unrecognised content.
  EXPECT_EQ(run_rawdev(path + " --method 3").status, 2);
}

}  // namespace
