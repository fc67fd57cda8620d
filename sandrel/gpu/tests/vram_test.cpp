/*
 * Checks the free-memory query without a graphics card: tests write small sysfs-like trees or
 * shell scripts into a TempDir, run the record readers on them and compare what match_records
 * picks. Others call the parser and matcher directly with literals. The last one works on the
 * process-wide list behind memory(), and its expectations hold whatever entries were there before.
 */
#include "sandrel/gpu/vram.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace vram = sandrel_gpu::vram;

class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "sgpu-vram-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // With an error_code, a failed removal is not thrown out of the destructor, which would end
    // the process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const fs::path& rel, std::string_view text) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel) << text;
  }
  fs::path path;
};

TEST(Vram, BusIdsParseInBothPrintedForms) {
  EXPECT_EQ(vram::parse_bus_id("00000000:01:00.0"), (vram::BusId{0, 1, 0, 0}));
  EXPECT_EQ(vram::parse_bus_id(" 0000:0a:1f.7 "), (vram::BusId{0, 10, 31, 7}));
  // In turn: no dot, a single colon, a sign with no digits, a non-hex digit, and 0x100000000, one
  // past the 32-bit range.
  for (const char* bad : {"0000:01:00", "0000:01.0", "+:01:00.0", "0000:0g:00.0", "100000000:0:0.0"}) {
    EXPECT_FALSE(vram::parse_bus_id(bad)) << bad;
  }
}

TEST(Vram, AmdSysfsTreeCountsEachCardOnceAndNeverWraps) {
  TempDir t;
  t.write("devices/0000:03:00.0/vendor", "0x1002\n");
  t.write("devices/0000:03:00.0/device", "0x744c\n");
  t.write("devices/0000:03:00.0/mem_info_vram_total", "1000\n");
  // More used than total must give 0 free bytes, not a huge wrapped number.
  t.write("devices/0000:03:00.0/mem_info_vram_used", "1500\n");
  t.write("devices/0000:04:00.0/vendor", "0x1002");
  t.write("devices/0000:04:00.0/device", "0x73bf");
  t.write("devices/0000:04:00.0/mem_info_vram_total", "17163091968");
  t.write("devices/0000:04:00.0/mem_info_vram_used", "+163091968");
  t.write("devices/0000:05:00.0/vendor", "0x8086");
  // Two entries lead to the same 03:00.0 device and card2 has another vendor id, so four links
  // yield two records.
  for (auto [card, dev] : {std::pair{"card0", "0000:03:00.0"}, {"card0-DP-1", "0000:03:00.0"},
                           {"card1", "0000:04:00.0"}, {"card2", "0000:05:00.0"}}) {
    fs::create_directories(t.path / "drm" / card);
    fs::create_symlink(t.path / "devices" / dev, t.path / "drm" / card / "device");
  }
  auto records = vram::amd_records(t.path / "drm");
  ASSERT_EQ(records.size(), 2u);
  auto by_bus = [&](std::uint32_t bus) {
    return vram::match_records(records, {vram::kAmd, 0, vram::BusId{0, bus, 0, 0}});
  };
  EXPECT_EQ(by_bus(3), 0u);
  EXPECT_EQ(by_bus(4), 17'000'000'000u);
  EXPECT_FALSE(by_bus(9));
  EXPECT_EQ(vram::match_records(records, {vram::kAmd, 0x73bf, std::nullopt}), 17'000'000'000u);
  EXPECT_TRUE(vram::amd_records(t.path / "missing").empty());
}

TEST(Vram, MatchingByDeviceId) {
  const vram::CardRecord twins[] = {{100, std::nullopt, 0x2684}, {200, std::nullopt, 0x2684}};
  EXPECT_FALSE(vram::match_records(twins, {vram::kNvidia, 0x2684, std::nullopt}));
  // A lone record is taken even though its id 0x1111 is not the 0x2684 asked for; below, two
  // records without a match give none.
  const vram::CardRecord one[] = {{300, vram::BusId{0, 1, 0, 0}, 0x1111}};
  EXPECT_EQ(vram::match_records(one, {vram::kNvidia, 0x2684, std::nullopt}), 300u);
  EXPECT_FALSE(vram::match_records(twins, {vram::kNvidia, 0x9999, std::nullopt}));
}

TEST(Vram, OtherVendorsGetNoAnswer) {
  EXPECT_FALSE(vram::query_free({0x8086, 0x56a0, std::nullopt}));
}

TEST(Vram, FakeNvidiaSmi) {
  TempDir t;
  t.write("smi",
          "#!/bin/sh\n"
          "[ \"$1\" = --query-gpu=pci.bus_id,pci.device_id,memory.free ] || exit 3\n"
          "printf '00000000:01:00.0, 0x268410DE, 20000\\r\\n'\n"
          "printf '00000000:02:00.0, 0x268410DE, 17592186044416\\n'\n"
          "printf 'garbage\\n'\n");
  fs::permissions(t.path / "smi", fs::perms::owner_all);
  auto records = vram::nvidia_records(t.path / "smi");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);  // 2^44 MiB rejects the second line
  EXPECT_EQ((*records)[0].device_id, 0x2684u);
  EXPECT_EQ((*records)[0].free_bytes, std::uint64_t{20000} * 1'048'576);

  t.write("fails", "#!/bin/sh\nprintf '00000000:01:00.0, 0x1, 5\\n'\nexit 1\n");
  fs::permissions(t.path / "fails", fs::perms::owner_all);
  EXPECT_FALSE(vram::nvidia_records(t.path / "fails"));
  EXPECT_FALSE(vram::nvidia_records(t.path / "absent"));

  // exec turns the shell itself into sleep, so killing the child leaves no second process holding
  // the pipe.
  t.write("hangs", "#!/bin/sh\nexec sleep 60\n");
  fs::permissions(t.path / "hangs", fs::perms::owner_all);
  EXPECT_FALSE(vram::nvidia_records(t.path / "hangs", std::chrono::milliseconds(100)));
}

TEST(Vram, MemoryKeepsFourAndOnePerKey) {
  // Storing ids 0 to 4 pushes out 0; storing 4 again replaces its entry, leaving 1, 2, 3, 4.
  for (std::uint32_t i = 0; i < 5; ++i) vram::remember({vram::kAmd, i, std::nullopt}, {true, i});
  vram::remember({vram::kAmd, 4, std::nullopt}, {false, 0});
  auto& m = vram::memory();
  // Locked after the last remember(), which takes this same non-recursive mutex itself.
  std::lock_guard lock(m.mutex);
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries.front().key.device_id, 1u);
  EXPECT_EQ(m.entries.back().key.device_id, 4u);
  EXPECT_FALSE(m.entries.back().answer.found);
}

}  // namespace
