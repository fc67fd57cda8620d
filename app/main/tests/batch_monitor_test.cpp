#include "app/main/batch_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The page offers to open the export folder only while it is there: a folder that was removed,
// moved or replaced by a file after the batch is not offered; one reached through a link is.
TEST(BatchSummaryForThePage, TellsWhetherTheExportFolderIsStillThere) {
  const fs::path dir = fs::temp_directory_path() / ("dravik-resumo-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "saida");
  std::ofstream(dir / "arquivo") << "x";
  fs::create_directory_symlink(dir / "saida", dir / "atalho");
  const struct {
    json out_dir;
    bool exists;
  } cases[] = {
      {(dir / "saida").string(), true},
      {(dir / "atalho").string(), true},
      {(dir / "levada").string(), false},
      {(dir / "arquivo").string(), false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    const json page = app::main::summary_for_page(json{{"exported", 3}, {"out_dir", c.out_dir}});
    EXPECT_EQ(page["out_dir_exists"], c.exists) << c.out_dir;
    EXPECT_EQ(page["exported"], 3);
    EXPECT_EQ(page["out_dir"], c.out_dir);
  }
  fs::remove_all(dir);
}

}  // namespace
