// The slider re-clamp of every settings merge reads and writes each registry key without
// allocating. This binary counts every operator new of the process, so it holds this test alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "sandrel/develop/settings.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted_allocation(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// Every form the program's allocator defines, so that it is not linked in beside these.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sandrel_develop {
namespace {

TEST(SettingsClampAllocations, EveryKeyReadAndWrittenBackWithoutAllocating) {
  DevelopSettings s;
  s.light.exposure = 7;
  s.wb.temp = std::numeric_limits<double>::quiet_NaN();
  s.crop.geometry.angle = -90;
  s.masks.resize(3);
  s.point_colors.resize(2);

  allocations = 0;
  counting = true;
  DevelopSettings::clamp_params(s);
  long lookups = 0;
  for (const ParamSpec& p : kParamSpecs) {
    if (const auto v = DevelopSettings::get_param(s, p.key)) lookups += DevelopSettings::set_param(s, p.key, *v);
  }
  lookups += DevelopSettings::set_param(s, "pointColor.1.hueShift", 500);
  counting = false;

  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(lookups, 127);
  EXPECT_EQ(s.light.exposure, 5.0);
  EXPECT_EQ(s.wb.temp, 6500.0);
  EXPECT_EQ(s.crop.geometry.angle, -45.0);
  EXPECT_EQ(s.point_colors[1].hue_shift, 100.0);
  // The counter itself works.
  counting = true;
  auto* probe = new DevelopSettings;
  counting = false;
  delete probe;
  EXPECT_GE(allocations.load(), 1);
}

}  // namespace
}  // namespace sandrel_develop
