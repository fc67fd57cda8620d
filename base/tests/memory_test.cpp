#include "base/memory.h"
#include "base/byte_runs.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace {

// A zero-filled large vector of n elements, made on the calling thread, on a one-thread arena (the
// pages are never mapped ahead there) and from inside pool tasks (mapping ahead nests).
void expect_large_zeros(std::size_t n) {
  const auto check = [n] {
    const std::vector<std::uint16_t> got = base::large_vector<std::uint16_t>(n);
    ASSERT_EQ(got.size(), n);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint16_t v) { return v == 0; })) << n;
  };
  check();
  tbb::task_arena one(1);
  one.execute(check);
  base::parallel::for_each(2, [&](std::size_t) { check(); });
}

TEST(Memory, LargeVectorIsZeroAcrossItsSteps) {
  // Sizes around the fill's steps of 256 KiB (131,072 two-byte elements), an empty buffer, and one
  // large enough (over four huge pages) for the pool to map its pages ahead of the fill.
  const std::size_t slice = (std::size_t{256} << 10) / 2;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, slice - 1, slice, slice + 1, 3 * slice + 17,
                        5 * base::kHugePage / 2 + 3})
    expect_large_zeros(n);
}

}  // namespace

TEST(Memory, LargeZeroedIsZeroOnMemoryWrittenBefore) {
  // Small enough that the freed buffer's memory is likely handed out again (and that a sanitizer
  // build fills fresh memory with a pattern), so an unwritten element would show.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{500}}) {
    {
      base::uninit_vector<float> used = base::large_uninit_vector<float>(n);
      for (float& v : used) v = -3.5f;
    }
    const base::uninit_vector<float> z = base::large_zeroed<float>(n);
    ASSERT_EQ(z.size(), n);
    EXPECT_TRUE(std::all_of(z.begin(), z.end(), [](float v) { return v == 0.0f; })) << n;
  }
}

TEST(Memory, UninitVectorEqualsAPlainVectorOfTheSameElements) {
  struct Case {
    std::vector<float> a, b;
    bool equal;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{1.0f, 2.0f}, {1.0f, 2.0f}, true},
      {{1.0f, 2.0f}, {1.0f, 2.5f}, false},
      {{1.0f, 2.0f}, {1.0f}, false},
      {{0.0f}, {-0.0f}, true},
  };
  for (const Case& c : cases) {
    const base::uninit_vector<float> u(c.a.begin(), c.a.end());
    EXPECT_EQ(u == c.b, c.equal) << c.a.size() << " " << c.b.size();
    EXPECT_EQ(c.b == u, c.equal);
    EXPECT_EQ(u != c.b, !c.equal);
  }
}

TEST(ByteRuns, EverySetByteIsVisitedOnceInOrder) {
  // One set byte at every place of maps of every length up to 80, and a few denser maps.
  std::vector<std::vector<std::uint8_t>> maps;
  for (std::size_t n = 0; n <= 80; ++n) {
    maps.emplace_back(n, 0);
    for (std::size_t at = 0; at < n; ++at) {
      maps.emplace_back(n, 0);
      maps.back()[at] = static_cast<std::uint8_t>(1 + at % 255);
    }
  }
  for (std::size_t n : {33u, 64u, 71u}) {
    std::vector<std::uint8_t> every_third(n, 0);
    for (std::size_t i = 0; i < n; i += 3) every_third[i] = 0x80;
    maps.push_back(every_third);
    maps.emplace_back(n, 0xff);
  }
  for (const auto& map : maps) {
    const std::size_t n = map.size();
    std::vector<std::size_t> seen;
    base::for_each_maybe_set(map.data(), n, [&](std::size_t i) { seen.push_back(i); });
    ASSERT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
                std::adjacent_find(seen.begin(), seen.end()) == seen.end())
        << "length " << n;
    for (std::size_t i = 0; i < n; ++i) {
      if (map[i] != 0) {
        EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), i)) << "length " << n << ", at " << i;
      }
    }
    for (std::size_t i : seen) {
      ASSERT_LT(i, n);
      // A visited zero byte shares its group of 8 with a set one, or lies in the last n % 8.
      const std::size_t group = i / 8 * 8;
      const bool tail = group + 8 > n;
      const bool set_beside =
          !tail && std::any_of(map.begin() + group, map.begin() + group + 8, [](auto b) { return b != 0; });
      EXPECT_TRUE(map[i] != 0 || tail || set_beside) << "length " << n << ", at " << i;
    }
  }
}
