#include "sandrel/pipeline/finish/profiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>

namespace sandrel_pipeline::finish {
namespace {

TEST(RegisteredProfileTest, NoKeyNeverTakesTheLockAndNoProfileIsRegistered) {
  // Another thread holds the registry's lock: a lookup of key 0 that took it would never return.
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder([&] {
    const std::lock_guard held(profile_registry_lock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_EQ(registered_profile(0), nullptr);
  release.set_value();
  holder.join();

  for (std::uint64_t key : {std::uint64_t{1}, std::uint64_t{42}, ~std::uint64_t{0}}) {
    EXPECT_EQ(registered_profile(key), nullptr) << key;
  }
}

}  // namespace
}  // namespace sandrel_pipeline::finish
