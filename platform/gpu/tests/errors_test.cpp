// WebGPU's error model: scopes per thread, the uncaptured handler, invalid objects, injected
// faults and the loss of the device.
#include <latch>
#include <thread>

#include "platform/gpu/tests/gpu_fixture.h"

namespace gpu_test {
namespace {

using gpu::BufferUsage;
using gpu::ErrorKind;
using gpu::testing::Fault;
using wgsl::BindingKind;

// The length check lets a dispatch of one workgroup serve buffers shorter than 64 words. With a
// 16-byte `b`, invocations 0 to 3 copy and 4 to 63 do nothing. `a` is read under the same check,
// so it must be at least as long as `b`.
const char* kCopyKernel = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer A { uint a[]; };
layout(set = 0, binding = 1, std430) buffer B { uint b[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < b.length()) b[i] = a[i];
}
)";

// Describes kCopyKernel by hand, so size, binding numbers and access must follow the GLSL text
// when that changes. The names "a" and "b" matter too: the layout mismatch messages quote them.
wgsl::EntryPoint copy_entry() {
  return entry({64, 1, 1}, {binding(0, 0, BindingKind::ReadOnlyStorageBuffer, "a"),
                            binding(0, 1, BindingKind::StorageBuffer, "b")});
}

class Errors : public GpuTest {
 protected:
  // Runs `f` inside a validation scope and returns what the scope caught.
  template <class F>
  std::optional<gpu::Error> caught(F&& f, ErrorKind kind = ErrorKind::Validation) {
    // The scope belongs to the calling thread, so `f` must raise its errors there. An error of
    // another kind passes this scope by and, with no outer scope to take it, ends in `uncaptured`,
    // which fails the test in TearDown.
    device.push_error_scope(kind);
    f();
    return device.pop_error_scope();
  }
};

TEST_F(Errors, InvalidBufferDescriptionsAreValidationErrors) {
  const std::uint64_t max = device.limits().max_buffer_size;
  struct Case {
    gpu::BufferDescriptor desc;
    const char* words;
  };
  // Each row is meant to break one rule, and `words` is the part of the message that names it. In
  // the last row the size 6 is refused because the buffer is to be mapped at creation.
  const Case cases[] = {
      {{"huge", max + 4, kStorage, false}, "max_buffer_size"},
      {{"none", 16, BufferUsage::None, false}, "usage is empty"},
      {{"read+storage", 16, BufferUsage::MapRead | BufferUsage::Storage, false}, "MAP_READ"},
      {{"write+dst", 16, BufferUsage::MapWrite | BufferUsage::CopyDst, false}, "MAP_WRITE"},
      {{"odd mapped", 6, kStorage, true}, "multiple of 4"},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda so that the object handed back can still be examined once the
    // scope is closed.
    gpu::Buffer b;
    auto e = caught([&] { b = device.create_buffer(c.desc); });
    // ASSERT rather than EXPECT, because the lines below dereference `e`.
    ASSERT_TRUE(e.has_value()) << c.desc.label;
    EXPECT_EQ(e->kind, ErrorKind::Validation);
    EXPECT_NE(e->message.find(c.words), std::string::npos) << e->message;
    EXPECT_NE(e->message.find(c.desc.label), std::string::npos) << e->message;
    EXPECT_TRUE(static_cast<bool>(b));  // creation hands back an (invalid) object
    // Holds for the last row as well, which asked for a buffer mapped from the start.
    EXPECT_FALSE(b.get_mapped_range().has_value());
  }
}

TEST_F(Errors, LayoutAndShaderMismatchesAreValidationErrors) {
  using gpu::BufferBindingLayout;
  using gpu::BufferBindingType;
  // The last two values stay the same for every entry, so the rows below differ only in binding
  // number and type.
  const auto buffer_entry = [](std::uint32_t n, BufferBindingType t) {
    return gpu::BindGroupLayoutEntry{n, BufferBindingLayout{t, false, 0}};
  };
  struct Case {
    std::vector<gpu::BindGroupLayoutEntry> entries;
    const char* words;  // empty: the layout fits
  };
  // Access must match in both directions: a read_write layout is refused for a read-only binding,
  // just as a read-only layout is for a read_write one. The fifth row leaves out binding 0
  // altogether.
  const Case cases[] = {
      {{buffer_entry(0, BufferBindingType::ReadOnlyStorage),
        buffer_entry(1, BufferBindingType::Storage)},
       ""},
      {{buffer_entry(0, BufferBindingType::Storage), buffer_entry(1, BufferBindingType::Storage)},
       "uses @group(0) @binding(0) \"a\" as a read-only storage buffer, the layout declares a "
       "read_write"},
      {{buffer_entry(0, BufferBindingType::ReadOnlyStorage),
        buffer_entry(1, BufferBindingType::ReadOnlyStorage)},
       "\"b\" as a read_write storage buffer, the layout declares a read-only"},
      {{buffer_entry(0, BufferBindingType::Uniform), buffer_entry(1, BufferBindingType::Storage)},
       "the layout declares a uniform buffer"},
      {{buffer_entry(1, BufferBindingType::Storage)}, "which the layout lacks"},
      {{buffer_entry(0, BufferBindingType::ReadOnlyStorage),
        gpu::BindGroupLayoutEntry{1, gpu::TextureBindingLayout{}}},
       "the layout declares a sampled texture"},
  };
  for (const auto& c : cases) {
    // Both layouts are made outside the scope on purpose. They are valid in themselves, and an
    // error from them would reach `uncaptured` instead of passing for the mismatch that pipeline
    // creation has to report.
    auto bgl = device.create_bind_group_layout({"bgl", c.entries});
    auto layout = device.create_pipeline_layout({"layout", {bgl}});
    gpu::ComputePipeline p;
    auto e = caught([&] { p = pipeline(kCopyKernel, copy_entry(), layout); });
    if (std::string_view(c.words).empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when `e` holds an
      // error, so the dereference never meets an empty optional.
      EXPECT_FALSE(e.has_value()) << e->message;
    } else {
      ASSERT_TRUE(e.has_value()) << c.words;
      EXPECT_EQ(e->kind, ErrorKind::Validation);
      EXPECT_NE(e->message.find(c.words), std::string::npos) << e->message;
    }
  }
  // A layout with more groups than the shader uses, and a fitting explicit layout, both work.
  auto bgl = device.create_bind_group_layout({"bgl",
                                              {buffer_entry(0, BufferBindingType::ReadOnlyStorage),
                                               buffer_entry(1, BufferBindingType::Storage)}});
  // Becomes group 1, which the kernel never mentions; its empty entry list is valid.
  auto spare = device.create_bind_group_layout({"spare", {}});
  auto layout = device.create_pipeline_layout({"layout", {bgl, spare}});
  auto e = caught([&] { pipeline(kCopyKernel, copy_entry(), layout); });
  EXPECT_FALSE(e.has_value()) << e->message;
}

TEST_F(Errors, InvalidObjectsOnlyProduceMoreValidationErrors) {
  // A shader that does not compile: an internal error, and an invalid pipeline.
  gpu::ComputePipeline broken;
  auto internal =
      caught([&] { broken = pipeline("#version 450\nvoid main() { nonsense; }\n", copy_entry()); },
             ErrorKind::Internal);
  ASSERT_TRUE(internal.has_value());
  EXPECT_NE(internal->message.find("does not compile"), std::string::npos) << internal->message;

  device.push_error_scope(ErrorKind::Validation);
  // Asking an invalid pipeline for a layout is itself a validation error, but still hands back an
  // object. That object goes into the bind group below, so the invalidity spreads from pipeline to
  // layout to group.
  auto layout = broken.get_bind_group_layout(0);
  EXPECT_TRUE(device.pop_error_scope().has_value());

  gpu::Buffer bad_buffer;
  EXPECT_TRUE(caught([&] {
    bad_buffer = device.create_buffer({"bad", 16, BufferUsage::None, false});
  }));
  // One scope spans bind group creation, recording and submit. Several of these steps may fail,
  // and the scope keeps the first error only, so the check below asks just for "is invalid".
  device.push_error_scope(ErrorKind::Validation);
  auto g = device.create_bind_group({"g", layout, {whole(0, bad_buffer)}});
  auto enc = device.create_command_encoder("enc");
  {
    auto pass = enc.begin_compute_pass();
    pass.set_pipeline(broken);
    pass.set_bind_group(0, g);
    pass.dispatch_workgroups(1);
  }
  enc.copy_buffer_to_buffer(bad_buffer, 0, bad_buffer, 0, 4);
  auto cb = enc.finish();
  // Even a refused submit returns a submission index; it serves as a lower bound for `last`
  // further down.
  const auto before = queue.submit({cb});
  auto first = device.pop_error_scope();
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->message.find("is invalid"), std::string::npos) << first->message;
  // Invalid objects do not cost the device: polling still works after the refused submit.
  EXPECT_TRUE(device.poll().has_value());

  // A submit with a destroyed buffer, or a mapped one, is refused and runs nothing.
  auto p = pipeline(kCopyKernel, copy_entry());
  // 64 words are 256 bytes, the size of `b` and exactly one workgroup of the kernel.
  std::vector<std::uint32_t> data(64, 5);
  auto a = buffer_with(bytes_of(data));
  auto b = empty_buffer(256);
  auto grp = group(p, 0, {whole(0, a), whole(1, b)});
  auto readable = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  readable.map_async(gpu::MapMode::Read, 0, 16, {});
  // Waiting completes the mapping, so `readable` is mapped, not merely pending, when the copy into
  // it is submitted.
  ASSERT_TRUE(device.wait().has_value());
  auto enc2 = device.create_command_encoder("mapped");
  // Recorded outside a scope: naming a mapped buffer is no error while recording, only at submit.
  enc2.copy_buffer_to_buffer(a, 0, readable, 0, 16);
  // An empty submit yields the current index. The refused submit below must return the same one,
  // which shows that it added no work to the queue.
  const auto last = queue.submit({});
  EXPECT_GE(last, before);
  auto e = caught([&] { EXPECT_EQ(queue.submit({enc2.finish()}), last); });
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message.find("is mapped"), std::string::npos) << e->message;
  // Destroyed after `grp` was made, so the group itself is valid and recording with it raises
  // nothing. The check that matters happens in submit.
  a.destroy();
  auto enc3 = device.create_command_encoder("destroyed");
  {
    auto pass = enc3.begin_compute_pass();
    pass.set_pipeline(p);
    pass.set_bind_group(0, grp);
    pass.dispatch_workgroups(1);
  }
  auto cb3 = enc3.finish();
  e = caught([&] { queue.submit({cb3}); });
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message.find("was destroyed"), std::string::npos) << e->message;
  // The refused submit above already used up the command buffer, so handing it in again is an
  // error too.
  e = caught([&] { queue.submit({cb3}); });  // consumed
  ASSERT_TRUE(e.has_value());
}

TEST_F(Errors, UncapturedHandlerAndNestedScopes) {
  // With no scope open the error goes to the handler. The list must be cleared afterwards, since
  // TearDown fails on anything left in it.
  device.create_buffer({"loose", 16, BufferUsage::None, false});
  ASSERT_EQ(uncaptured.size(), 1u);
  EXPECT_NE(uncaptured[0].find("\"loose\""), std::string::npos);
  uncaptured.clear();

  // A validation error passes an out-of-memory scope by and lands in the outer scope.
  device.push_error_scope(ErrorKind::Validation);
  device.push_error_scope(ErrorKind::OutOfMemory);
  device.create_buffer({"inner", 16, BufferUsage::None, false});
  device.create_buffer({"second", 16, BufferUsage::None, false});
  // Scopes close in reverse order, so this is the out-of-memory one, which has caught nothing.
  EXPECT_FALSE(device.pop_error_scope().has_value());
  auto outer = device.pop_error_scope();
  ASSERT_TRUE(outer.has_value());
  EXPECT_NE(outer->message.find("\"inner\""), std::string::npos);  // the first one wins
  EXPECT_TRUE(uncaptured.empty());

  // Popping without an open scope returns an error to the caller instead of an empty optional, and
  // it does not go to the handler.
  auto none = device.pop_error_scope();
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->message.find("no error scope"), std::string::npos);
}

TEST_F(Errors, ScopesBelongToTheirThread) {
  // `made` holds b's pop back until a's error exists; `checked` keeps a's scope open until b has
  // popped. A scope stack shared between the threads would therefore show up as an error caught by
  // b.
  std::latch made(1), checked(1);
  std::optional<gpu::Error> a_caught, b_caught;
  std::thread a([&] {
    device.push_error_scope(ErrorKind::Validation);
    device.create_buffer({"thread a", 16, BufferUsage::None, false});
    made.count_down();
    checked.wait();
    a_caught = device.pop_error_scope();
  });
  std::thread b([&] {
    device.push_error_scope(ErrorKind::Validation);
    made.wait();
    b_caught = device.pop_error_scope();
    checked.count_down();
  });
  // The results are read only after both joins, so they need no lock.
  a.join();
  b.join();
  EXPECT_FALSE(b_caught.has_value());
  ASSERT_TRUE(a_caught.has_value());
  EXPECT_NE(a_caught->message.find("thread a"), std::string::npos);
  EXPECT_TRUE(uncaptured.empty());
}

// Twenty pipelines, more than most machines have processors: every fifth one does not compile
// (an internal error), every third of the others asks for too large a workgroup (a validation
// error). Each text differs, so that each is compiled, several at once.
std::vector<gpu::ComputePipelineDescriptor> mixed_pipelines(const gpu::Device& device) {
  // One above the device's own limit, so the size is refused whatever adapter runs the test.
  const std::uint32_t too_wide = device.limits().max_compute_workgroup_size_x + 1;
  std::vector<gpu::ComputePipelineDescriptor> descs;
  for (int i = 0; i < 20; ++i) {
    gpu::ComputePipelineDescriptor d;
    d.label = "kernel " + std::to_string(i);
    // The closing newline ends the GLSL comment; without it the broken function added below would
    // be part of that comment and the text would compile.
    std::string glsl = std::string(kCopyKernel) + "// " + d.label + "\n";
    wgsl::EntryPoint e = copy_entry();
    // Indices 4, 9, 14 and 19 do not compile; 2, 5, 8, 11 and 17 are too wide. 14 meets both
    // conditions and counts as the first kind, which leaves eleven valid pipelines.
    if (i % 5 == 4) {
      glsl += "void broken() { nonsense; }\n";
    } else if (i % 3 == 2) {
      // Only the description changes; the GLSL text keeps its 64.
      e.workgroup_size = {too_wide, 1, 1};
    }
    d.module = gpu::testing::create_glsl_module(device, d.label, glsl, e);
    descs.push_back(std::move(d));
  }
  return descs;
}

TEST_F(Errors, PipelineBatchesReportInTurnToTheTakingThread) {
  // One after another, every error reaching the uncaptured handler.
  std::vector<gpu::ComputePipeline> one_by_one;
  for (const auto& d : mixed_pipelines(device)) one_by_one.push_back(device.create_compute_pipeline(d));
  // A moved-from vector has no specified content, so the clear below is needed before it collects
  // again.
  const std::vector<std::string> expected = std::move(uncaptured);
  uncaptured.clear();
  // Four internal errors and five validation errors.
  ASSERT_EQ(expected.size(), 4u + 5u);

  gpu::PipelineBatch batch = device.create_compute_pipelines(mixed_pipelines(device));
  ASSERT_EQ(batch.size(), 20u);
  std::vector<gpu::ComputePipeline> batched;
  for (std::size_t i = 0; i < 20; ++i) {
    // Starts negative so that the check shows `next` really stored a duration.
    std::chrono::nanoseconds took{-1};
    batched.push_back(batch.next(&took));
    EXPECT_GE(took.count(), 0);
  }
  // Equal in text and in order: `next` reports by index, kernel 2 first and kernel 4 second,
  // whatever order the compilations finish in.
  EXPECT_EQ(uncaptured, expected);
  uncaptured.clear();
  // An exhausted batch gives an empty pipeline, which tests false. An invalid pipeline tests true,
  // and the loop further down relies on that difference to get past kernel 2.
  EXPECT_FALSE(static_cast<bool>(batch.next()));  // every one taken

  // The same pipelines: valid where one made alone is valid, and working.
  for (std::size_t i = 0; i < 20; ++i) {
    // Asking for a layout serves as the probe for validity, since an invalid pipeline answers with
    // a validation error.
    const bool alone = !caught([&] { one_by_one[i].get_bind_group_layout(0); }).has_value();
    const bool in_batch = !caught([&] { batched[i].get_bind_group_layout(0); }).has_value();
    EXPECT_EQ(in_batch, alone) << i;
    EXPECT_EQ(in_batch, i % 5 != 4 && i % 3 != 2) << i;
  }
  const std::vector<std::uint32_t> words{7, 8, 9, 10};
  auto a = buffer_with(bytes_of(words));
  auto b = empty_buffer(16);
  // Kernel 0 is one of the valid ones. One workgroup is enough for the four words, as the kernel
  // skips indices past the end of `b`.
  dispatch(batched[0], group(batched[0], 0, {whole(0, a), whole(1, b)}), 1);
  const auto out = read(b, 16);
  EXPECT_EQ(std::memcmp(out.data(), words.data(), 16), 0);

  // The taking thread's scopes catch them, whichever thread made the pipeline.
  gpu::PipelineBatch scoped = device.create_compute_pipelines(mixed_pipelines(device));
  // Pushed after the batch was started, so what counts is the scopes open when `next` is called.
  // Each scope takes its own kind and lets the other pass.
  device.push_error_scope(ErrorKind::Internal);
  device.push_error_scope(ErrorKind::Validation);
  while (scoped.next()) {
  }
  auto validation = device.pop_error_scope();
  auto internal = device.pop_error_scope();
  ASSERT_TRUE(validation.has_value() && internal.has_value());
  // Each scope keeps its first error: kernel 2 is the first too wide, kernel 4 the first that does
  // not compile.
  EXPECT_NE(validation->message.find("\"kernel 2\""), std::string::npos) << validation->message;
  EXPECT_NE(internal->message.find("\"kernel 4\""), std::string::npos) << internal->message;
  EXPECT_TRUE(uncaptured.empty());
}

TEST_F(Errors, PipelineBatchesAfterTheLossOrDroppedReportNothing) {
  {
    // Dropped with pipelines still being made: it waits for them, and their errors go nowhere.
    gpu::PipelineBatch dropped = device.create_compute_pipelines(mixed_pipelines(device));
    (void)dropped.next();
  }
  // The one pipeline taken was kernel 0, which is valid, so an error here could only come from
  // those never taken.
  EXPECT_TRUE(uncaptured.empty());
  gpu::PipelineBatch batch = device.create_compute_pipelines(mixed_pipelines(device));
  for (int i = 0; i < 3; ++i) (void)batch.next();
  ASSERT_EQ(uncaptured.size(), 1u);  // kernel 2's
  uncaptured.clear();
  device.destroy();
  // The rest, including failures such as kernels 4 and 5, still come out as objects, but their
  // errors are no longer reported.
  for (int i = 3; i < 20; ++i) EXPECT_TRUE(static_cast<bool>(batch.next()));
  EXPECT_TRUE(uncaptured.empty());
}

TEST_F(Errors, InjectedOutOfMemoryLandsInTheOutOfMemoryScope) {
  // Arms a single failure for the next allocation, so nothing else may allocate before the buffer
  // under test.
  gpu::testing::inject(device, Fault::OutOfMemory);
  device.push_error_scope(ErrorKind::OutOfMemory);
  device.push_error_scope(ErrorKind::Validation);
  auto b = device.create_buffer({"big", 1 << 20, kStorage, false});
  // The inner validation scope stays empty: the error passed it by and went to the outer one.
  EXPECT_FALSE(device.pop_error_scope().has_value());
  auto oom = device.pop_error_scope();
  ASSERT_TRUE(oom.has_value());
  EXPECT_EQ(oom->kind, ErrorKind::OutOfMemory);
  // `error_text` gives a fixed text here, while the label is found in `message`.
  EXPECT_EQ(gpu::error_text(*oom), "Out of Memory");
  EXPECT_NE(oom->message.find("\"big\""), std::string::npos);
  // Only the armed allocation fails; textures fail the same way.
  auto e = caught(
      [&] {
        device.create_buffer({"next", 1 << 20, kStorage, false});
      },
      ErrorKind::OutOfMemory);
  EXPECT_FALSE(e.has_value());
  // The first fault was used up by "big", so it has to be armed again for the texture.
  gpu::testing::inject(device, Fault::OutOfMemory);
  e = caught(
      [&] {
        device.create_texture(
            {"tex", {64, 64, 1}, 1, 1, gpu::TextureFormat::Rgba8Unorm, gpu::TextureUsage::CopyDst});
      },
      ErrorKind::OutOfMemory);
  EXPECT_TRUE(e.has_value());
}

TEST_F(Errors, RefusedStagingAndFailedMappingsAndPolls) {
  auto target = empty_buffer(64);
  gpu::testing::inject(device, Fault::RefuseStaging);
  // The refusal shows only in the missing return value; the validation scope around it stays
  // empty, and so must `uncaptured`.
  auto e = caught([&] { EXPECT_FALSE(queue.write_buffer_with(target, 0, 64).has_value()); });
  EXPECT_FALSE(e.has_value());  // a refusal is an answer, not an error
  EXPECT_TRUE(queue.write_buffer_with(target, 0, 64).has_value());
  // Offset 2 breaks the alignment rule although the size of 4 keeps it. This is misuse by the
  // caller, so unlike a refusal it is an error.
  e = caught([&] { EXPECT_FALSE(queue.write_buffer_with(target, 2, 4).has_value()); });
  ASSERT_TRUE(e.has_value());
  EXPECT_NE(e->message.find("multiples of 4"), std::string::npos);
  gpu::testing::inject(device, Fault::RefuseStaging);
  const std::vector<std::uint32_t> words{1, 2};
  // In `write_buffer` the same refusal surfaces as an out-of-memory error.
  e = caught([&] { queue.write_buffer(target, 0, bytes_of(words)); }, ErrorKind::OutOfMemory);
  EXPECT_TRUE(e.has_value());

  auto readable = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  gpu::testing::inject(device, Fault::FailMap);
  std::vector<gpu::MapAsyncStatus> seen;
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  // A failed mapping does not fail the wait; the failure is told to the callback alone.
  ASSERT_TRUE(device.wait().has_value());
  ASSERT_EQ(seen, std::vector{gpu::MapAsyncStatus::Error});
  // The buffer is back in its unmapped state, which is what allows the second `map_async` to
  // succeed.
  EXPECT_EQ(readable.map_state(), gpu::MapState::Unmapped);
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  ASSERT_TRUE(device.wait().has_value());
  EXPECT_EQ(seen.back(), gpu::MapAsyncStatus::Success);

  gpu::testing::inject(device, Fault::FailPoll);
  auto p = device.poll();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, gpu::PollErrorKind::Failed);
  // The injected failure hits one poll and leaves the device usable, unlike a loss.
  EXPECT_TRUE(device.poll().has_value());
}

TEST_F(Errors, DestroyFiresDestroyedAndAbortsPendingMaps) {
  std::vector<std::pair<gpu::DeviceLostReason, std::string>> lost;
  device.set_device_lost_callback(
      [&](gpu::DeviceLostReason r, std::string_view m) { lost.emplace_back(r, std::string(m)); });
  auto readable = empty_buffer(16, BufferUsage::MapRead | BufferUsage::CopyDst);
  std::vector<gpu::MapAsyncStatus> seen;
  // No wait follows, so the mapping is still pending when the device is destroyed.
  readable.map_async(gpu::MapMode::Read, 0, 16,
                     [&](auto s, std::string_view) { seen.push_back(s); });
  device.destroy();
  // Checked straight after `destroy`, so the callback must have run by the time that returns.
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, gpu::DeviceLostReason::Destroyed);
  EXPECT_FALSE(lost[0].second.empty());
  auto p = device.wait();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, gpu::PollErrorKind::DeviceLost);
  // Checked only after the failed wait: the pending callback still runs, with Aborted, and is not
  // dropped.
  EXPECT_EQ(seen, std::vector{gpu::MapAsyncStatus::Aborted});
  // After the loss nothing reports errors and nothing crashes.
  auto b = device.create_buffer({"after", 16, BufferUsage::None, false});
  queue.submit({device.create_command_encoder().finish()});
  device.destroy();
  // The second `destroy` does not call the callback again.
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_TRUE(uncaptured.empty());
  // A late registration hears about the loss at once.
  int late = 0;
  device.set_device_lost_callback([&](gpu::DeviceLostReason r, std::string_view) {
    EXPECT_EQ(r, gpu::DeviceLostReason::Destroyed);
    ++late;
  });
  // No poll comes between registration and this check, so the callback must run within the
  // registration itself.
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace gpu_test
