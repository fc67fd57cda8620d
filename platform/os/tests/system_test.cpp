/*
 * Feeds fixed texts to the parsers of system facts and then asks the real machine once. The fixed
 * texts pin down quoting, whole-key matching and the refusal of incomplete figures; the live test
 * checks only bounds and relations, since the values differ between machines.
 */
#include "platform/os/system.h"

#include <gtest/gtest.h>

namespace {

TEST(SystemFacts, OsReleaseQuotingAndFallbacks) {
  const std::string_view text =
      "NAME=\"Debian GNU/Linux\"\n"
      "# PRETTY_NAME=\"commented out\"\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
      "VERSION='12 (it''s)'\n"
      "ID=debian\n"
      "ODD=\"say \\\"hi\\\" \\$HOME\"\n";
  EXPECT_EQ(platform_os::os_release_value(text, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(platform_os::os_release_value(text, "ID"), "debian");
  // The doubled quote closes one quoted piece and opens the next, as in a shell, so no quote is
  // left in the result.
  EXPECT_EQ(platform_os::os_release_value(text, "VERSION"), "12 (its)");
  EXPECT_EQ(platform_os::os_release_value(text, "ODD"), "say \"hi\" $HOME");
  // A key must match in full; NAM is just the start of NAME.
  EXPECT_FALSE(platform_os::os_release_value(text, "NAM"));
  EXPECT_FALSE(platform_os::os_release_value("", "NAME"));
}

TEST(SystemFacts, CpuinfoAndMeminfo) {
  // The first model name wins, and the blank before its line end is trimmed.
  EXPECT_EQ(platform_os::cpuinfo_model_name("processor\t: 0\nvendor_id\t: X\n"
                                            "model name\t: AMD Ryzen 7 5800X 8-Core Processor \n"
                                            "model name\t: second\n"),
            "AMD Ryzen 7 5800X 8-Core Processor");
  EXPECT_FALSE(platform_os::cpuinfo_model_name("processor : 0\nHardware : BCM2835\n"));

  const auto mem = platform_os::parse_meminfo(
      "MemTotal:       16315336 kB\nMemFree:          801004 kB\nMemAvailable:    9473804 kB\n");
  ASSERT_TRUE(mem);
  // The kB figures count 1024 bytes each: 16315336 becomes 16706904064.
  EXPECT_EQ(mem->total_bytes, 16315336ull * 1024);
  EXPECT_EQ(mem->available_bytes, 9473804ull * 1024);
  // MemFree is not MemAvailable, and a kernel without the estimate gives nothing.
  EXPECT_FALSE(platform_os::parse_meminfo("MemTotal: 100 kB\nMemFree: 50 kB\n"));
  // A total of zero is refused even though both lines are there.
  EXPECT_FALSE(platform_os::parse_meminfo("MemTotal: 0 kB\nMemAvailable: 0 kB\n"));
  EXPECT_FALSE(platform_os::parse_meminfo("MemTotal: many kB\nMemAvailable: 5 kB\n"));
}

TEST(SystemFacts, ThisMachine) {
  EXPECT_GE(platform_os::logical_processors(), 1u);
  const auto mem = platform_os::memory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total_bytes, 0u);
  EXPECT_LE(mem->available_bytes, mem->total_bytes);
  EXPECT_TRUE(platform_os::kernel_release());
}

}  // namespace
