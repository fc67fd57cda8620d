/*
 * Checks how the data folder, the temporary folder and canonical paths are worked out. The first
 * two tests change environment variables, which belong to the whole process and are not put back,
 * so each case sets the variables it depends on. The last builds a small tree of folders and links
 * on disk and resolves paths through it.
 */
#include "platform/os/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A null value removes the variable, while "" leaves it set but empty; the cases tell the two
// apart.
void set_or_unset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

struct HomeCase {
  const char* xdg;
  const char* home;
  // Empty when neither variable yields an absolute path. With "dados/relativos" and "/home/ana",
  // the relative value is passed over and HOME gives /home/ana/.local/share.
  std::optional<std::string> expected;
};

TEST(DataHome, FollowsXdgRulesAndIgnoresRelativeValues) {
  const HomeCase cases[] = {
      {"/srv/dados", "/home/ana", "/srv/dados"},
      {"dados/relativos", "/home/ana", "/home/ana/.local/share"},
      {"", "/home/ana", "/home/ana/.local/share"},
      {nullptr, "/home/ana", "/home/ana/.local/share"},
      {nullptr, "relativa", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"relativo", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    set_or_unset("XDG_DATA_HOME", c.xdg);
    set_or_unset("HOME", c.home);
    auto got = platform_os::data_home();
    SCOPED_TRACE(testing::Message() << (c.xdg ? c.xdg : "(unset)") << " / "
                                    << (c.home ? c.home : "(unset)"));
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.expected);
    }
  }
}

TEST(TempDir, TakesAbsoluteTmpdirElseTmp) {
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(platform_os::temp_dir(), fs::path("/var/tmp/x"));
  ::setenv("TMPDIR", "rel", 1);
  EXPECT_EQ(platform_os::temp_dir(), fs::path("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(platform_os::temp_dir(), fs::path("/tmp"));
}

TEST(CanonicalPath, ResolvesLinksDotsAndRefusesWhatDoesNotExist) {
  std::string pattern = (fs::temp_directory_path() / "platform-os-paths-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // The temporary folder may itself be reached through a link, so the root is resolved first;
  // otherwise the comparisons below could differ in their prefix.
  const fs::path root = *platform_os::canonical_path(pattern);
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a" / "b", root / "link");
  fs::create_directory_symlink(root / "missing", root / "dangling");

  EXPECT_EQ(platform_os::canonical_path(root / "link"), root / "a" / "b");
  EXPECT_EQ(platform_os::canonical_path(root.string() + "/a/b/"), root / "a" / "b");
  EXPECT_EQ(platform_os::canonical_path(root / "a" / "b" / ".." / "b" / "."), root / "a" / "b");
  EXPECT_EQ(platform_os::canonical_path(root / "nada"), std::nullopt);
  // Cancelling "nada/.." as text would give the existing folder a, so this shows that every
  // component must exist.
  EXPECT_EQ(platform_os::canonical_path(root / "nada" / ".." / "a"), std::nullopt);
  EXPECT_EQ(platform_os::canonical_path(root / "dangling"), std::nullopt);
  EXPECT_EQ(platform_os::canonical_path(""), std::nullopt);
  // The length of 8 keeps the embedded null byte in the string. Cut off at that byte, the path
  // would name the existing folder a, so an empty result shows it is refused and not shortened.
  EXPECT_EQ(platform_os::canonical_path(root.string() + std::string("/a\0/../x", 8)), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
