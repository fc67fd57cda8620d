/*
 * Checks two process-wide records: the count of device uses with its closing step, and the GPU
 * failure with the text made from it. Both last as long as the process, so the tests count on
 * starting fresh.
 */
#include "sandrel/gpu/lib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

namespace sg = sandrel_gpu;

TEST(Gate, CountsUsesAndRefusesOnceClosing) {
  auto a = sg::acquire_device();
  auto b = sg::acquire_device();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sg::device_users(), 2u);
  sg::release_device(std::move(*a));
  EXPECT_EQ(sg::device_users(), 1u);
  // Closing starts on a second thread while b is still held, so the refusal can be checked before
  // the last use ends.
  std::thread closer([] { sg::close_gate(); });
  while (!sg::gate_closing()) std::this_thread::yield();
  EXPECT_FALSE(sg::acquire_device());
  EXPECT_EQ(sg::unavailable_reason(), "Norvel is closing");
  sg::release_device(std::move(*b));
  closer.join();
  EXPECT_EQ(sg::device_users(), 0u);
}

TEST(FailureRecord, FirstReasonWins) {
  EXPECT_TRUE(sg::gpu_allowed());
  EXPECT_FALSE(sg::unavailable_reason());  // nothing created, nothing failed
  sg::record_failure("device lost (Unknown): gone");
  sg::record_failure("device error: later");
  EXPECT_FALSE(sg::gpu_allowed());
  EXPECT_EQ(sg::unavailable_reason(), "stopped after a GPU failure: device lost (Unknown): gone");
}

TEST(FailureRecord, DisabledTextsComeFirst) {
  setenv("SANDREL_GPU", "0", 1);
  // The switch is reported even though a failure is on record.
  sg::record_failure("device error: x");
  EXPECT_EQ(sg::unavailable_reason(), "disabled by SANDREL_GPU=0");
}

TEST(FailureRecord, BackendOffIsNamed) {
  setenv("SANDREL_GPU", "0", 1);
  // With both switches set, the backend one gives the text.
  setenv("SANDREL_GPU_BACKEND", "off", 1);
  EXPECT_EQ(sg::unavailable_reason(), "disabled by SANDREL_GPU_BACKEND=off");
}

}  // namespace
