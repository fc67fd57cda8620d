// The render context on the machine's adapter (Mesa's software one here, admitted by
// SANDREL_GPU_ALLOW_SOFTWARE) with a small kernel set of the tests' own.
#include "sandrel/gpu/ctx.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <thread>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace gpu = platform_gpu;
namespace ctx = sandrel_gpu::ctx;
using ctx::DeviceBuffer;

// The factor travels as the bits of a float in the first parameter word. The length guard is
// needed because a dispatch runs whole groups of 64, so the last group can reach past the end of
// dst.
constexpr const char* kScale = R"(
@group(0) @binding(0) var<storage, read> p: array<u32>;
@group(0) @binding(1) var<storage, read> src: array<f32>;
@group(0) @binding(2) var<storage, read_write> dst: array<f32>;
@compute @workgroup_size(64)
fn scale(@builtin(global_invocation_id) g: vec3<u32>) {
  let i = g.x;
  if (i >= arrayLength(&dst)) { return; }
  dst[i] = src[i] * bitcast<f32>(p[0]);
}
)";

// Builds the pipelines with two workers that draw jobs from one shared counter and write into one
// locked table. Each thread has its own error slot, which needs no lock, and both are joined
// before the slots or the table are read and before the locals they refer to go away.
std::expected<ctx::KernelTable, std::string> test_kernels(const gpu::Device& device,
                                                          const gpu::Limits&) {
  gpu::BindGroupLayoutDescriptor bl;
  using BT = gpu::BufferBindingType;
  for (std::uint32_t i = 0; i < 3; ++i) {
    bl.entries.push_back({i, gpu::BufferBindingLayout{i == 2 ? BT::Storage : BT::ReadOnlyStorage}});
  }
  auto group = device.create_bind_group_layout(bl);
  // The final 2 is the number of buffers a dispatch must bind, src and dst; the parameter words at
  // binding 0 are not counted.
  ctx::KernelJob job{"scale", device.create_pipeline_layout({"", {group}}),
                     device.create_shader_module({"scale", kScale}), group, 2};
  std::vector<ctx::KernelJob> jobs{job, job};  // the same name twice: the later entry stays
  std::atomic<std::size_t> next{0};
  ctx::LockedKernelTable table;
  std::optional<std::string> errors[2];
  std::thread a([&] { errors[0] = ctx::pipeline_worker(device, jobs, next, jobs.size(), table); });
  std::thread b([&] { errors[1] = ctx::pipeline_worker(device, jobs, next, jobs.size(), table); });
  a.join();
  b.join();
  for (auto& e : errors) {
    if (e) return std::unexpected(*e);
  }
  return std::move(table.table);
}

class Context : public ::testing::Test {
 protected:
  void open(const char* limits = nullptr) {
    if (!gpu::testing::wgsl_available()) GTEST_SKIP() << "no WGSL front end";
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
    if (limits != nullptr) setenv("SANDREL_GPU_LIMITS", limits, 1);
    // The variables and the kernel builder have to be in place before shared() opens the context,
    // since it hands every caller the same one.
    sandrel_gpu::testing::set_kernel_builder(test_kernels);
    const auto& o = ctx::Ctx::shared();
    if (!o) GTEST_SKIP() << o.error();
    c = *o;
    // Each test starts without a held error, which would otherwise hide the errors it checks for.
    ctx::clear_last_error();
  }
  ctx::Ctx* c = nullptr;
};

TEST(ContextRefused, SoftwareAdapterWithoutTheSwitch) {
  auto adapter = gpu::Instance::create().request_adapter({gpu::PowerPreference::HighPerformance, false});
  if (!adapter || adapter->info().device_type != gpu::DeviceType::Cpu) GTEST_SKIP();
  const auto& o = ctx::Ctx::shared();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), "software adapter (" + adapter->info().name +
                           ") skipped: the CPU pipeline is faster");
  EXPECT_EQ(sandrel_gpu::unavailable_reason(), o.error());
  // Without a context a released buffer is parked on its thread, not pooled.
  auto deferred = ctx::counters().deferred_bytes.load();
  { DeviceBuffer parked(ctx::TrackedBuffer{{}, 100}, 25); }
  // The buffer was declared with 100 bytes for 25 values of 4 bytes, and those 100 bytes appear as
  // deferred when the inner block ends.
  EXPECT_EQ(ctx::counters().deferred_bytes.load(), deferred + 100);
  EXPECT_EQ(ctx::counters().pooled_bytes.load(), 0u);
}

TEST_F(Context, OverTheStorageLimitGivesAPlaceholder) {
  open();
  if (c->storage_limit != 134'217'728) GTEST_SKIP() << "expects a 128 MiB binding limit";
  auto live = ctx::counters().live_bytes.load();
  // 300,000,000 values of 4 bytes are 1,200,000,000 bytes, about 1144.4 MiB, reported rounded up.
  // The caller gets a 16-byte placeholder that still reports the length asked for, so code that
  // goes on using the buffer sees the count it expects.
  DeviceBuffer b = c->alloc(300'000'000);
  EXPECT_EQ(ctx::counters().live_bytes.load(), live + 16);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_EQ(b.len(), 300'000'000u);
  EXPECT_EQ(b.live().label(), "placeholder");
  EXPECT_EQ(ctx::last_error(),
            (ctx::GpuError{"a 1145 MiB buffer exceeds the device's 128 MiB storage-buffer limit", 0}));
  // A count whose byte size would wrap is refused too, and the first error stays.
  DeviceBuffer huge = c->alloc(std::uint64_t{1} << 62);
  // 2^62 values of 4 bytes make 2^64 bytes, which wraps to 0 in 64 bits and would pass a plain
  // size comparison.
  EXPECT_EQ(huge.size(), 16u);
  EXPECT_EQ(ctx::last_error()->message.substr(0, 7), "a 1145 ");
}

TEST_F(Context, LimitsSwitchLowersTheLimitToTheByte) {
  open("64");
  ASSERT_EQ(c->storage_limit, 64u * ctx::kMiB);
  // 64 MiB holds exactly 16,777,216 four-byte values, so the limit itself is allowed. One value
  // more is 4 bytes over and is reported as 65 MiB.
  DeviceBuffer ok = c->alloc(16'777'216);
  EXPECT_FALSE(ctx::holds_error());
  EXPECT_EQ(ok.size(), 64u * ctx::kMiB);
  DeviceBuffer over = c->alloc(16'777'217);
  EXPECT_EQ(ctx::last_error(),
            (ctx::GpuError{"a 65 MiB buffer exceeds the device's 64 MiB storage-buffer limit", 0}));
  ctx::clear_last_error();
  ctx::set_storage_cap(4096);
  // 1025 values take 4100 bytes against a cap of 4096. In the message the size is rounded up to 1
  // MiB and the limit down to 0.
  DeviceBuffer capped = c->alloc(1025);
  EXPECT_EQ(ctx::last_error()->message,
            "a 1 MiB buffer exceeds the device's 0 MiB storage-buffer limit");
  // Both the cap and the held error belong to the thread that set them: the same request passes
  // here while the outer thread has a cap and holds an error.
  std::thread([&] {
    DeviceBuffer other = c->alloc(1025);
    EXPECT_FALSE(ctx::holds_error());
  }).join();
  ctx::set_storage_cap(std::nullopt);
}

TEST_F(Context, PoolReusesTheTightestFitUpToAQuarterLarger) {
  open();
  // Empties the pool so that the exact sizes and order below do not depend on what opening the
  // context left behind.
  c->pool.trim(*c, 0);
  { DeviceBuffer a = c->alloc(1000), b = c->alloc(1250), z = c->alloc(0); EXPECT_EQ(z.size(), 4u); EXPECT_EQ(z.len(), 0u); }
  // Released in reverse order of declaration; new entries go to the end.
  EXPECT_EQ(c->pool.sizes(), (std::vector<std::uint64_t>{4, 5000, 4000}));
  // 4 + 5000 + 4000; an allocation of 0 values still takes 4 bytes.
  EXPECT_EQ(ctx::counters().pooled_bytes.load(), 9004u);
  {
    DeviceBuffer d = c->alloc(800);  // 3200 + 800 = 4000: the 4000-byte entry fits exactly
    EXPECT_EQ(d.size(), 4000u);
    EXPECT_EQ(c->pool.sizes(), (std::vector<std::uint64_t>{4, 5000}));
    DeviceBuffer g = c->alloc(1);  // the 4-byte front entry; the last moves into its place
    EXPECT_EQ(g.size(), 4u);
    EXPECT_EQ(c->pool.sizes(), (std::vector<std::uint64_t>{5000}));
    DeviceBuffer e = c->alloc(999);  // 3996 .. 4995: 5000 is one too many
    EXPECT_EQ(e.size(), 3996u);
  }
  // Inside a render scope released buffers are parked until the scope ends.
  ctx::begin_render_scope();
  // Scopes nest. Buffers released inside stay deferred through the first end and reach the pool
  // only when the outermost scope ends.
  ctx::begin_render_scope();
  auto pooled = ctx::counters().pooled_bytes.load();
  { DeviceBuffer f = c->alloc(5000); }
  EXPECT_EQ(ctx::counters().deferred_bytes.load(), 20000u);
  EXPECT_EQ(ctx::counters().pooled_bytes.load(), pooled);
  ctx::end_render_scope(*c);
  EXPECT_EQ(ctx::counters().deferred_bytes.load(), 20000u);
  ctx::end_render_scope(*c);
  EXPECT_EQ(ctx::counters().deferred_bytes.load(), 0u);
  EXPECT_EQ(ctx::counters().pooled_bytes.load(), pooled + 20000);
  // Pooled buffers still count as live, so trimming the pool to 0 lowers the live total by all
  // that was pooled, including the 20,000 bytes just returned.
  auto live = ctx::counters().live_bytes.load();
  c->pool.trim(*c, 0);
  EXPECT_TRUE(c->pool.sizes().empty());
  EXPECT_EQ(ctx::counters().pooled_bytes.load(), 0u);
  EXPECT_EQ(ctx::counters().live_bytes.load(), live - pooled - 20000);
}

TEST_F(Context, PoolStaysUnderItsBudget) {
  open();
  // Leftover entries would change which buffer is at the front and gets dropped. Here the 40 MB
  // entry goes, leaving 240 MB, under the budget of 268,435,456 bytes.
  c->pool.trim(*c, 0);
  {
    DeviceBuffer a = c->alloc(30'000'000), b = c->alloc(30'000'000), d = c->alloc(10'000'000);
  }
  // Returned 40, 120, 120 MB: 280 MB exceed 256 MiB, so the front entry went.
  EXPECT_EQ(c->pool.sizes(), (std::vector<std::uint64_t>{120'000'000, 120'000'000}));
}

TEST_F(Context, DispatchUploadAndReadBack) {
  open();
  // 2^18 + 1 values need (262,145 + 63) / 64 = 4097 groups, and the last one has a single value to
  // write. The values are whole numbers below 1000, so doubling is exact and the results can be
  // compared for equality.
  std::vector<float> values(262'145);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000);
  DeviceBuffer src = c->upload(values.data(), values.size());
  DeviceBuffer dst = c->alloc(values.size());
  ctx::Batch batch(*c);
  const std::uint32_t factor = std::bit_cast<std::uint32_t>(2.0f);
  const DeviceBuffer* binds[] = {&src, &dst};
  batch.dispatch("scale", std::span(&factor, 1), binds, (values.size() + 63) / 64);
  auto out = batch.readback(dst, values.size());
  ASSERT_FALSE(ctx::holds_error()) << ctx::last_error()->message;
  ASSERT_EQ(out.size(), values.size());
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 2.0f * values[i]) << i;
  // The readback has submitted the recorded work and left no encoder open.
  EXPECT_FALSE(batch.encoder);

  // A copy of a range, read as RGB pixels and as words.
  DeviceBuffer part = batch.copy_range(src, 3, 24);
  // The copied range starts at value 3 and holds 24 values, which is 4 x 2 pixels of three, so the
  // first pixel is 3, 4, 5.
  auto rgb = batch.readback_rgb(part, 4, 2);
  ASSERT_EQ(rgb.pixels.size(), 8u);
  EXPECT_EQ(rgb.pixels[0], (std::array<float, 3>{3, 4, 5}));
  EXPECT_EQ(rgb.width, 4u);
  EXPECT_TRUE(batch.readback_u32(src, 0).empty());

  // No parameter words and a binding left to the dummy buffer: recorded without errors.
  const DeviceBuffer* one[] = {&src, nullptr};
  batch.dispatch("scale", {}, one, 1);
  batch.submit_wait();
  EXPECT_FALSE(ctx::holds_error());
}

TEST_F(Context, DispatchMistakesAreRecordedAndTheFirstStays) {
  open();
  DeviceBuffer a = c->alloc(16), b = c->alloc(16), d = c->alloc(16);
  ctx::Batch batch(*c);
  const DeviceBuffer* three[] = {&a, &b, &d};
  batch.dispatch("scale", {}, three, 1);
  EXPECT_EQ(ctx::last_error(), (ctx::GpuError{"scale: binding count 3 != 2", 3}));
  // An error is already held, so the unknown kernel goes unreported until the first error is
  // cleared.
  batch.dispatch("nothing", {}, {}, 1);
  EXPECT_EQ(ctx::last_error()->message, "scale: binding count 3 != 2");
  ctx::clear_last_error();
  batch.dispatch("nothing", {}, {}, 1);
  EXPECT_EQ(ctx::last_error(), (ctx::GpuError{"unknown kernel nothing", 3}));
  // With an error held, work still counts and triggers a submission that submits nothing.
  batch.dispatch("scale", {}, three, 64, 64, 16);
  // The dispatch asked for 64 x 64 x 16 = 65,536 groups, enough to trigger the submission, which
  // resets the work count and drops the encoder.
  EXPECT_EQ(batch.work, 0u);
  EXPECT_FALSE(batch.encoder);
  // While an error is held, a readback still returns as many values as were asked for, all zero,
  // and leaves the error as it was.
  auto zeros = batch.readback(a, 5);
  EXPECT_EQ(zeros, std::vector<float>(5));
  EXPECT_EQ(ctx::last_error()->message, "unknown kernel nothing");
}

TEST_F(Context, ShortSourceAndFailedMappingGiveZeros) {
  open();
  DeviceBuffer a = c->alloc(1024);
  ctx::Batch batch(*c);
  auto z = batch.readback_u32(a, 1025);
  EXPECT_EQ(z.size(), 1025u);
  EXPECT_EQ(ctx::last_error(), (ctx::GpuError{"readback of 1025 values from a buffer of 1024", 3}));
  ctx::clear_last_error();
  // Injected after the clear, since a held error would keep the mapping failure from being
  // recorded. The pixels still come back in full number, and only the start of the message is
  // compared because the rest is the detail of the failure.
  gpu::testing::inject(c->device, gpu::testing::Fault::FailMap);
  auto rgb = batch.readback_rgb(a, 4, 2);
  EXPECT_EQ(rgb.pixels.size(), 8u);
  ASSERT_TRUE(ctx::last_error());
  EXPECT_EQ(ctx::last_error()->code, 3);
  EXPECT_EQ(ctx::last_error()->message.rfind("readback failed: ", 0), 0u);
}

TEST_F(Context, RefusedStagingIsCodeOne) {
  open();
  gpu::testing::inject(c->device, gpu::testing::Fault::RefuseStaging);
  std::vector<float> v(10, 1.0f);
  DeviceBuffer b = c->upload(v.data(), v.size());
  EXPECT_EQ(ctx::last_error(),
            (ctx::GpuError{"out of device memory: the upload's staging buffer couldn't be allocated", 1}));
  // The refusal concerns the staging copy; the target buffer of 10 x 4 bytes exists all the same.
  // With the error held, the next upload gives only a 16-byte placeholder of length 10.
  EXPECT_EQ(b.size(), 40u);
  DeviceBuffer held = c->upload(v.data(), v.size());  // the thread holds an error
  EXPECT_EQ(held.size(), 16u);
  EXPECT_EQ(held.len(), 10u);
  // The error is cleared first so that this is a real upload. Uploading 0 values gives length 1,
  // whereas alloc(0) reports length 0.
  DeviceBuffer none = [&] { ctx::clear_last_error(); return c->upload(v.data(), 0); }();
  EXPECT_EQ(none.len(), 1u);
}

TEST_F(Context, CachedTablesUploadOncePerTableObject) {
  open();
  auto t = std::make_shared<const ctx::HostTable>(ctx::HostTable{{1, 2, 3}, {4, 5, 6}});
  // Equal contents in a different object. The caches go by the table object, so the twin gets a
  // buffer of its own, from the slot as well as from cached_buffer.
  auto twin = std::make_shared<const ctx::HostTable>(*t);
  ctx::TableSlot slot;
  auto a = c->cached_table(slot, t);
  EXPECT_EQ(c->cached_table(slot, t), a);
  EXPECT_NE(c->cached_table(slot, twin), a);
  auto s = c->cached_buffer(t);
  EXPECT_EQ(c->cached_buffer(t), s);
  ctx::Batch batch(*c);
  // The rows of the table are uploaded one after another as a flat run of values.
  EXPECT_EQ(batch.readback(*s, 6), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  t.reset();
  EXPECT_NE(c->cached_buffer(twin), s);
}

TEST_F(Context, LostDeviceStopsTheGpuForTheProcess) {
  open();
  // The first failed poll marks the device as lost for the whole process. Later polls, even
  // non-blocking ones, report the shorter message without the cause, so this test needs a process
  // of its own.
  gpu::testing::inject(c->device, gpu::testing::Fault::FailPoll);
  auto r = c->poll_wait(ctx::Poll::Wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the device is lost (Device::poll failed)");
  EXPECT_TRUE(ctx::device_lost());
  EXPECT_EQ(c->poll_wait(ctx::Poll::NonBlocking).error(), "the device is lost");
  EXPECT_EQ(sandrel_gpu::unavailable_reason(),
            "stopped after a GPU failure: device lost: Device::poll failed");
}

TEST_F(Context, UncapturedErrorIsAFailure) {
  open();
  // Calls the handler directly, with no real device fault. The recorded reason names the kind of
  // error and leaves out the message text.
  ctx::on_uncaptured_error({gpu::ErrorKind::OutOfMemory, "x"});
  EXPECT_EQ(sandrel_gpu::failure_reason(), "device error: Out of Memory");
}

}  // namespace
