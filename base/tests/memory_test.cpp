#include "base/memory.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace {

// Fills every third element of a large_vector_filled buffer from the pool, each as soon as the
// zeroing has passed it, and checks the whole buffer against the same values written into a
// plainly zeroed one.
void expect_filled_like_plain(std::size_t n) {
  const auto value = [](std::size_t i) { return static_cast<std::uint16_t>(i * 7 + 1); };
  std::atomic<std::size_t> waited_past_end{0};
  const auto got = base::large_vector_filled<std::uint16_t>(n, [&](std::uint16_t* data, const base::FillMark& zeroed) {
    base::parallel::for_range(n, [&](std::size_t begin, std::size_t end) {
      zeroed.wait_for(end);
      for (std::size_t i = begin; i < end; ++i)
        if (i % 3 == 0) data[i] = value(i);
    });
    zeroed.wait_for(n);
    waited_past_end += 1;
  });
  std::vector<std::uint16_t> want(n, 0);
  for (std::size_t i = 0; i < n; i += 3) want[i] = value(i);
  EXPECT_EQ(waited_past_end.load(), 1u);
  ASSERT_EQ(got.size(), n);
  EXPECT_TRUE(got == want) << n << " elements";
}

TEST(Memory, LargeVectorFilledBehindTheZeroing) {
  // Sizes around the zeroing's steps of 256 KiB (131,072 two-byte elements) and an empty buffer.
  const std::size_t slice = (std::size_t{256} << 10) / 2;
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, slice - 1, slice, slice + 1, 3 * slice + 17}) {
    expect_filled_like_plain(n);
    // On one thread the pool's part runs only after the zeroing (it must not wait for itself),
    // and from inside a pool task the calling thread's zeroing still goes ahead.
    tbb::task_arena one(1);
    one.execute([&] { expect_filled_like_plain(n); });
    base::parallel::for_each(2, [&](std::size_t) { expect_filled_like_plain(n); });
  }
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
