/*
 * Checks the denoiser's own error record, the opening or refusal of its shared device, the build
 * of a kernel on that device, and the wording of a readback error. The record keeps its first
 * message, so the tests that store one need a process each: in a shared one the second would still
 * read the first one's text. The device tests likewise set their environment variable or hook
 * before they ask for the shared device.
 */
#include "sandrel/gpu/nn.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace gpu = platform_gpu;
namespace nn = sandrel_gpu::nn;

// False also when no adapter is found, so the test that relies on it is skipped on such a machine.
bool software_only() {
  auto a = gpu::Instance::create().request_adapter({gpu::PowerPreference::HighPerformance, false});
  return a && a->info().device_type == gpu::DeviceType::Cpu;
}

TEST(DenoiserRecord, FirstMessageStays) {
  EXPECT_FALSE(nn::stored_error());
  nn::set_error("device lost (Unknown): a");
  nn::set_error("device error: b");
  EXPECT_EQ(nn::stored_error(), "device lost (Unknown): a");
  // Read a second time because reading must not use the record up.
  EXPECT_EQ(nn::stored_error(), "device lost (Unknown): a");
  EXPECT_TRUE(sandrel_gpu::gpu_allowed());  // the render side is untouched
}

TEST(DenoiserRecord, HandlersStoreWithoutStoppingTheRender) {
  nn::on_device_lost(gpu::DeviceLostReason::Unknown, "gone");
  EXPECT_EQ(nn::stored_error(), "device lost (Unknown): gone");
  EXPECT_FALSE(sandrel_gpu::gpu_failed());
}

TEST(DenoiseDevice, RefusesTheSoftwareAdapterEvenWithTheSwitch) {
  if (!software_only()) GTEST_SKIP();
  setenv("SANDREL_GPU_ALLOW_SOFTWARE", "yes", 1);
  const auto& o = nn::DenoiseDevice::shared();
  ASSERT_FALSE(o);
  // rfind from position 0 is a prefix test; the adapter's name between the two parts differs by
  // machine.
  EXPECT_EQ(o.error().rfind("software adapter (", 0), 0u);
  EXPECT_TRUE(o.error().ends_with(") skipped: the CPU is faster"));
}

TEST(DenoiseDevice, BackendOffRefusesAtOnce) {
  setenv("SANDREL_GPU_BACKEND", "off", 1);
  EXPECT_EQ(nn::DenoiseDevice::shared().error(), "disabled by SANDREL_GPU_BACKEND=off");
}

TEST(DenoiseDevice, HookOpensItAndBuildsKernels) {
  if (!gpu::testing::wgsl_available()) GTEST_SKIP();
  sandrel_gpu::testing::set_denoiser_hook({true, 8u << 20});
  const auto& o = nn::DenoiseDevice::shared();
  if (!o) GTEST_SKIP() << o.error();
  const nn::DenoiseDevice& d = **o;
  EXPECT_EQ(d.device.label(), "sandrel-denoise");
  EXPECT_EQ(d.storage_limit(), 8u << 20);
  // K is declared in the environment's text and merely used by the kernel's body, so the build
  // succeeds only if the two are joined.
  sandrel_gpu::bm3d::BuildEnv env{&d, "const K: f32 = 2.0;", {}};
  auto layout = d.device.create_bind_group_layout(
      {"", {{0, gpu::BufferBindingLayout{gpu::BufferBindingType::Storage}}}});
  // The scope brackets the build, so a validation error comes back from the pop with its message.
  d.device.push_error_scope(gpu::ErrorKind::Validation);
  auto p = sandrel_gpu::bm3d::build_pipeline(
      env, "bm3d match",
      "@group(0) @binding(0) var<storage, read_write> o: array<f32>;\n"
      "@compute @workgroup_size(1) fn main() { o[0] = K; }\n",
      layout);
  auto err = d.device.pop_error_scope();
  EXPECT_FALSE(err) << err->message;
  EXPECT_TRUE(p);
  ASSERT_EQ(env.times.size(), 1u);
  EXPECT_EQ(env.times[0].label, "bm3d match");
  EXPECT_GE(env.times[0].ms, 0.0);
}

TEST(Bm3d, ReadbackErrorKeepsTheMessage) {
  auto e = sandrel_gpu::bm3d::readback_error("timeout: x");
  EXPECT_EQ(e.kind, sandrel_gpu::bm3d::TileFailure::Kind::Failed);
  EXPECT_EQ(e.message, "reading the result back failed: timeout: x");
}

}  // namespace
