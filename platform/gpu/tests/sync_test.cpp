// Submission indexes, polling and deadlines, mapping callbacks, loss during work, many threads,
// and the process-wide shader caches.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using gpu::BufferUsage;
using gpu::testing::Fault;
using wgsl::BindingKind;
using namespace std::chrono_literals;

// A bounded kernel of about a second or two on llvmpipe. llvmpipe stops every invocation after
// about 65,535 loop iterations, so the work is a long unrolled body in many workgroups; xorshift
// steps keep the compiler from folding the body into one step.
const char* kLongKernel = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer O { uint o[]; };
layout(set = 0, binding = 1, std430) readonly buffer N { uint n; };
#define S x ^= x << 13; x ^= x >> 17; x ^= x << 5;
#define S8 S S S S S S S S
#define S64 S8 S8 S8 S8 S8 S8 S8 S8
void main() {
  uint x = gl_GlobalInvocationID.x + 1u;
  for (uint i = 0u; i < n; ++i) { S64 }
  o[gl_GlobalInvocationID.x] = x;
}
)";

// Adds a dispatch that is still running when the test thread goes on, which the timeout and device
// loss tests depend on.
class Sync : public GpuTest {
 protected:
  // Submits the kernel and returns its submission index without waiting for it. Callers pick the
  // length of the work through the number of groups.
  gpu::SubmissionIndex long_kernel(std::uint32_t groups = 64) {
    auto p = pipeline(kLongKernel,
                      entry({64, 1, 1}, {binding(0, 0, BindingKind::StorageBuffer, "o"),
                                         binding(0, 1, BindingKind::ReadOnlyStorageBuffer, "n")}));
    // 60000 iterations stay under the loop limit described above. Each one does 64 xorshift steps,
    // so an invocation makes 3,840,000 of them.
    const std::vector<std::uint32_t> n{60000};
    auto nb = buffer_with(bytes_of(n));
    // One uint for each invocation: 64 groups of 64 invocations need 4 * 64 * 64 = 16384 bytes.
    long_out = empty_buffer(4 * 64 * groups);
    return dispatch(p, group(p, 0, {whole(0, long_out), whole(1, nb)}), groups);
  }
  // A member, so that a test can still use the output after long_kernel returns, as the loss test
  // does when it copies from it.
  gpu::Buffer long_out;
};

TEST_F(Sync, IndexNeverSubmittedAndTimeout) {
  // Even an empty submission gets an index, so last + 1 is the first one not handed out yet.
  const auto last = queue.submit({});
  auto w = device.wait(last + 1);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, gpu::PollErrorKind::IndexNeverSubmitted);
  EXPECT_EQ(w.error().message, "index never submitted");

  const auto index = long_kernel();
  EXPECT_GT(index, last);
  const auto t0 = std::chrono::steady_clock::now();
  // 10 ms is far below the kernel's running time, so the deadline must pass first. The 1 s bound
  // below then shows that the wait gave up instead of sitting out the kernel.
  w = device.wait(index, 10ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, gpu::PollErrorKind::Timeout);
  EXPECT_EQ(w.error().message, "timeout");
  EXPECT_LT(waited, 1s);
  // Unfinished work is not an error for poll: it succeeds and reports that the queue is not empty.
  auto p = device.poll();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->queue_empty);
  // No watchdog on llvmpipe: wait it out before the device goes.
  w = device.wait();
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_TRUE(w->queue_empty);
  // A finished index succeeds even with no time allowed, so completion counts before the deadline
  // does.
  EXPECT_TRUE(device.wait(index, 0ns).has_value());
}

TEST_F(Sync, MapCallbacksRunExactlyOnceInsidePollOrWait) {
  const std::vector<std::uint32_t> data{1, 2, 3, 4};
  auto src = buffer_with(bytes_of(data));
  auto dst = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto enc = device.create_command_encoder();
  enc.copy_buffer_to_buffer(src, 0, dst, 0, 16);
  queue.submit({enc.finish()});
  // Plain variables are enough here: the callback writes them on the poller thread, and join()
  // orders those writes before the reads below.
  int calls = 0;
  std::thread::id where;
  dst.map_async(gpu::MapMode::Read, 0, gpu::kWholeSize,
                [&](gpu::MapAsyncStatus s, std::string_view) {
                  EXPECT_EQ(s, gpu::MapAsyncStatus::Success);
                  where = std::this_thread::get_id();
                  ++calls;
                });
  EXPECT_EQ(dst.map_state(), gpu::MapState::Pending);
  // Leaves time for a callback that would wrongly run by itself to show up in the next check.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 0);  // only poll and wait run callbacks
  // Waiting on a second thread shows that the callback runs on the thread that waits, not on the
  // one that called map_async.
  std::thread poller([&] { ASSERT_TRUE(device.wait().has_value()); });
  poller.join();
  EXPECT_EQ(calls, 1);
  EXPECT_NE(where, std::this_thread::get_id());
  ASSERT_TRUE(device.poll().has_value());
  EXPECT_EQ(calls, 1);
  auto range = dst.get_mapped_range();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(std::memcmp(range->data(), data.data(), 16), 0);

  // Mapping a mapped buffer is an error; unmapping a pending one aborts it, once.
  std::vector<gpu::MapAsyncStatus> seen;
  // The scope catches the validation error of the second mapping. Its callback also gets a status,
  // but only later, inside wait.
  device.push_error_scope(gpu::ErrorKind::Validation);
  dst.map_async(gpu::MapMode::Read, 0, 16, [&](auto s, std::string_view) { seen.push_back(s); });
  EXPECT_TRUE(device.pop_error_scope().has_value());
  // The failed call left the first mapping in place. It must be released before the next map_async
  // can become pending.
  dst.unmap();
  dst.map_async(gpu::MapMode::Read, 0, 16, [&](auto s, std::string_view) { seen.push_back(s); });
  dst.unmap();
  // Neither the failed nor the aborted request has called back yet, as map_async and unmap only
  // leave the callbacks for a later wait or poll.
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(device.wait().has_value());
  ASSERT_TRUE(device.poll().has_value());
  // The statuses arrive in the order of the requests, and the extra poll before this adds no third
  // one.
  EXPECT_EQ(seen, (std::vector{gpu::MapAsyncStatus::Error, gpu::MapAsyncStatus::Aborted}));
}

TEST_F(Sync, InjectedLossDuringWorkFiresUnknownAndFailsTheWait) {
  std::atomic<int> calls{0};
  // Starts as a value the test does not expect, so that Unknown at the end must have come from the
  // callback.
  gpu::DeviceLostReason reason = gpu::DeviceLostReason::Destroyed;
  device.set_device_lost_callback([&](gpu::DeviceLostReason r, std::string_view) {
    reason = r;
    ++calls;
  });
  const auto index = long_kernel(16);
  auto readable = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  auto enc = device.create_command_encoder();
  // The copy reads what the kernel writes, so it cannot finish before the kernel does and the
  // mapping below is still pending when the device is lost.
  enc.copy_buffer_to_buffer(long_out, 0, readable, 0, 16);
  queue.submit({enc.finish()});
  std::vector<gpu::MapAsyncStatus> seen;
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  gpu::testing::inject(device, Fault::LoseDevice);
  auto w = device.wait(index);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, gpu::PollErrorKind::DeviceLost);
  // Both the loss callback and the aborted mapping have been delivered by the time the failed wait
  // returns.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reason, gpu::DeviceLostReason::Unknown);
  EXPECT_EQ(seen, std::vector{gpu::MapAsyncStatus::Aborted});
  // The loss is lasting: later polls fail as well.
  EXPECT_FALSE(device.poll().has_value());
  // The work still running on the CPU renderer is waited for when the device goes.
}

TEST_F(Sync, PipelinesAndSubmissionsFromManyThreads) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Pushed inside the thread, so that each thread pops the two scopes it pushed itself.
      device.push_error_scope(gpu::ErrorKind::Validation);
      device.push_error_scope(gpu::ErrorKind::Internal);
      // Each thread builds a kernel of its own and one shared by all.
      const std::string own =
          "#version 450\nlayout(local_size_x = 64) in;\n"
          "layout(set = 0, binding = 0, std430) buffer B { uint b[]; };\n"
          "void main() { uint i = gl_GlobalInvocationID.x; if (i < b.length()) b[i] = i * " +
          std::to_string(t + 2) + "u; }\n";
      const auto e = entry({64, 1, 1}, {binding(0, 0, BindingKind::StorageBuffer, "b")});
      auto p = pipeline(own, e);
      auto shared = pipeline(
          "#version 450\nlayout(local_size_x = 64) in;\n"
          "layout(set = 0, binding = 0, std430) buffer B { uint b[]; };\n"
          "void main() { b[gl_GlobalInvocationID.x] += 1u; }\n",
          e);
      // 16 groups of 64 make 1024 invocations, enough to reach all 1000 elements.
      auto b = empty_buffer(4 * 1000);
      auto enc = device.create_command_encoder();
      {
        auto pass = enc.begin_compute_pass();
        pass.set_pipeline(p);
        pass.set_bind_group(0, group(p, 0, {whole(0, b)}));
        pass.dispatch_workgroups(16);
        // The second dispatch adds to what the first one wrote, so it must see those writes
        // although both are in one pass. In thread 1, element 10 becomes 10 * 3 = 30 and then 31.
        pass.set_pipeline(shared);
        pass.set_bind_group(0, group(shared, 0, {whole(0, b)}));
        pass.dispatch_workgroups(16);
      }
      queue.submit({enc.finish()});
      const auto got = read_as<std::uint32_t>(b, 1000);
      for (std::uint32_t i = 0; i < 1000; ++i) {
        // The size is tested first, so a short read counts as a failure and is not indexed past
        // its end. The break counts a bad buffer once, not once per element.
        if (got.size() != 1000 || got[i] != i * (t + 2) + 1) {
          ++failures;
          break;
        }
      }
      if (device.pop_error_scope() || device.pop_error_scope()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(Sync, ShaderCacheIsKeyedBySourceEntryAndOptions) {
  const std::string glsl =
      "#version 450\nlayout(local_size_x = 1) in;\n"
      "layout(set = 0, binding = 0, std430) buffer B { uint b[]; };\n"
      "void main() { b[0] = 77u; }\n";
  const auto e = entry({1, 1, 1}, {binding(0, 0, BindingKind::StorageBuffer, "b")});
  // The counters cover the whole process, including earlier tests, so only differences between two
  // readings mean anything.
  const auto before = gpu::testing::cache_stats();
  auto make = [&](bool zero) {
    gpu::ComputePipelineDescriptor d;
    d.module = gpu::testing::create_glsl_module(device, "k", glsl, e);
    d.zero_initialize_workgroup_memory = zero;
    return device.create_compute_pipeline(d);
  };
  make(true);
  make(true);
  // Only the option differs from the builds above, yet this is a miss. The three builds give miss,
  // hit, miss: two misses and one hit.
  auto p = make(false);
  const auto after = gpu::testing::cache_stats();
  EXPECT_EQ(after.spirv_misses - before.spirv_misses, 2u);
  EXPECT_EQ(after.spirv_hits - before.spirv_hits, 1u);
  auto b = empty_buffer(4);
  dispatch(p, group(p, 0, {whole(0, b)}), 1);
  EXPECT_EQ(read_as<std::uint32_t>(b, 1), std::vector<std::uint32_t>{77});

  // A source that fails reports its error on every build, cached or not.
  for (int i = 0; i < 2; ++i) {
    // A shader that does not compile is reported as an internal error, so a validation scope would
    // not catch it.
    device.push_error_scope(gpu::ErrorKind::Internal);
    pipeline("#version 450\nlayout(local_size_x = 1) in;\nvoid main() { oops(); }\n", e);
    auto err = device.pop_error_scope();
    ASSERT_TRUE(err.has_value()) << i;
  }
  // A second device reuses what the first compiled.
  auto other = adapter.request_device({"other", adapter.limits()});
  ASSERT_TRUE(other.has_value());
  const auto s0 = gpu::testing::cache_stats();
  gpu::ComputePipelineDescriptor d;
  // Source and entry are the same as before and both values of the zeroing option are cached by
  // now, so this build hits whichever one is the default.
  d.module = gpu::testing::create_glsl_module(*other, "k", glsl, e);
  other->create_compute_pipeline(d);
  EXPECT_EQ(gpu::testing::cache_stats().spirv_hits, s0.spirv_hits + 1);
}

TEST_F(Sync, DroppingTheDeviceSettlesPendingMaps) {
  auto readable = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::vector<gpu::MapAsyncStatus> seen;
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  // Both handles are let go without any poll or wait, so the pending callback has to be run by the
  // teardown itself.
  device = {};
  queue = {};
  EXPECT_EQ(seen, std::vector{gpu::MapAsyncStatus::Aborted});
  // The buffer outlives its device handle harmlessly.
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  EXPECT_EQ(seen.back(), gpu::MapAsyncStatus::Aborted);
  readable.unmap();
  readable.destroy();
}

}  // namespace
}  // namespace gpu_test
