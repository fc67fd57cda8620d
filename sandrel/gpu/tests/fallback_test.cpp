// The render entry with its CPU fallback, driven by test renders on the machine's software
// adapter (admitted by SANDREL_GPU_ALLOW_SOFTWARE). Every test runs in a process of its own, so
// the switches and the one-way failure record start fresh.
#include "sandrel/gpu/fallback.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/gpu/testing.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace sg = sandrel_gpu;
namespace ctx = sandrel_gpu::ctx;
using sandrel_pipeline::RenderOutput;

// Inputs of one render through the entry, default-built unless a test changes a member. The
// installed test renders ignore these values, so an empty image is enough. run() is const, so the
// CPU-only cases can be driven through const pointers.
struct Call {
  sandrel_raster::Rgb32f image;
  sandrel_pipeline::SourceMeta source;
  sandrel_develop::DevelopSettings settings;
  sandrel_pipeline::RenderRequest request;
  sg::RenderResult run(sg::RenderCacheSlot* slot = nullptr, bool flag = false) const {
    return sg::render_with_fallback(image, source, settings, request, slot, flag);
  }
};

// Four bytes a pixel, all set to 7, so picture(4, 2) carries 32 bytes. The size matters most: the
// entry prints it in its reasons, as in "6×4: ...".
RenderOutput picture(std::uint64_t w, std::uint64_t h) {
  RenderOutput out;
  out.picture.width = w;
  out.picture.height = h;
  out.picture.data.assign(w * h * 4, 7);
  return out;
}

// Counts the installed renders that were reached. Nothing sets it back to 0, so a test either
// starts from a fresh process and expects an absolute count, or compares with a count taken just
// before.
int g_calls = 0;

// Installs a test render and opens the context on the software adapter.
bool use_render(sg::render::RenderImage render) {
  // Returns before the environment or the render hook is touched, so the caller can still skip
  // with nothing to undo.
  if (!platform_gpu::testing::wgsl_available()) return false;
  // Set before the test first asks for Ctx::shared(), because the software adapter is admitted by
  // this switch.
  setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
  // The wrapper counts first and forwards afterwards, so a render that throws is still counted.
  // The inner render is held by value and outlives the caller's temporary.
  sg::testing::set_render_image([render](auto&&... args) {
    ++g_calls;
    return render(args...);
  });
  return true;
}

// The result is captured by value and copied out on each call, so one instance can serve repeated
// renders. Passing nullopt makes a render that gives no image.
sg::render::RenderImage returning(std::optional<RenderOutput> out) {
  return [out](ctx::Ctx&, auto&&...) { return out; };
}

TEST(RenderEntry, SwitchedOffDeclinesWithoutAReasonAndCreatesNothing) {
  setenv("SANDREL_GPU", "0", 1);
  // Installed directly instead of through use_render, so this test needs no WGSL front end. The
  // lambda therefore has to count for itself.
  sg::testing::set_render_image([](ctx::Ctx&, auto&&...) {
    ++g_calls;
    return std::optional(picture(2, 2));
  });
  const auto r = Call{}.run();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error());
  EXPECT_EQ(g_calls, 0);
  // Asks existing() and not shared(), which the other tests use to obtain a context; here the
  // point is that there is none.
  EXPECT_EQ(ctx::Ctx::existing(), nullptr);
  EXPECT_EQ(sg::unavailable_reason(), "disabled by SANDREL_GPU=0");
}

TEST(RenderEntry, CpuOnlyRequestsDeclineWithoutTheGate) {
  // The software switch is not set here: these requests are turned down on their own content,
  // before a device matters.
  sg::testing::set_render_image(returning(picture(2, 2)));
  Call fill;
  // One spot in Fill mode is enough to make the request CPU-only; the other settings keep their
  // defaults.
  fill.settings.spots.emplace_back().mode = sandrel_develop::SpotMode::Fill;
  Call rgb16;
  rgb16.request.kind = sandrel_pipeline::OutputKind::Rgb16;
  Call linear;
  linear.request.kind = sandrel_pipeline::OutputKind::Linear;
  Call hdr_view;
  hdr_view.request.visualize.kind = 5;
  for (const Call* c : {&fill, &rgb16, &linear, &hdr_view}) {
    const auto r = c->run();
    ASSERT_FALSE(r);
    // An empty error means a plain decline: the caller gets no image and no message to report.
    EXPECT_FALSE(r.error());
  }
  EXPECT_EQ(ctx::Ctx::existing(), nullptr);
  EXPECT_EQ(sg::device_users(), 0u);
}

TEST(RenderEntry, AnImageComesBackAndTheCacheIsKeptInTheSlot) {
  // The entry's result holds images only: it never offers the window hand-off.
  bool offered = true;
  // The last parameter is the hand-off offer. It starts as true outside and is captured by
  // reference, so the check sees what the entry really passed.
  const auto render = [&offered](ctx::Ctx&, const auto&, const auto&, const auto&, const auto&, auto*, bool handoff) {
    offered = handoff;
    return std::optional(picture(4, 2));
  };
  if (!use_render(render)) GTEST_SKIP() << "no WGSL front end";
  sg::RenderCacheSlot slot;
  // An int in the std::any makes the later cast to the cache type fail unless the entry has
  // replaced the content.
  slot.object = 42;  // something else: replaced by the render's cache
  const auto r = Call{}.run(&slot, true);
  EXPECT_FALSE(offered);
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  ASSERT_TRUE(r) << r.error().value_or("");
  EXPECT_EQ(r->picture.width, 4u);
  EXPECT_EQ(sg::device_users(), 0u);
  EXPECT_EQ(ctx::render_depth(), 0u);
  // The pointer form of any_cast gives null on a different type, so this assertion stops the test
  // before the value form on the next line could throw.
  ASSERT_TRUE(std::any_cast<std::shared_ptr<sg::render::GpuRenderCache>>(&slot.object));
  const auto kept = std::any_cast<std::shared_ptr<sg::render::GpuRenderCache>>(slot.object);
  // A second render with the same slot keeps the same cache object; comparing the shared pointers
  // checks identity, not equal contents.
  ASSERT_TRUE(Call{}.run(&slot));
  EXPECT_EQ(std::any_cast<std::shared_ptr<sg::render::GpuRenderCache>>(slot.object), kept);
}

TEST(RenderEntry, DeclinesOfTestRenders) {
  struct Case {
    const char* what;
    sg::render::RenderImage render;
    std::string reason;
    bool gpu_failed;
  };
  // A reason starts with the size when the render returned a picture and with "GPU render" when it
  // did not. None of the cases sets the failure record, or the following case would be declined
  // before its render ran.
  const Case cases[] = {
      {"no image", returning(std::nullopt), "GPU render: no image came back", false},
      {"a window hand-off, which is no image here",
       [](ctx::Ctx&, auto&&...) { return sg::render::Output(sg::render::PresentedImage{4, 4, {}, {}}); },
       "GPU render: no image came back", false},
      {"over the storage limit",
       [](ctx::Ctx&, auto&&...) {
         // The render returns a picture and also leaves an error behind. The error wins, and the
         // picture serves just to give the size in the reason.
         ctx::set_last_error(ctx::kOverLimit, "a 1145 MiB buffer exceeds the device's 128 MiB storage-buffer limit");
         return std::optional(picture(6, 4));
       },
       "6×4: a 1145 MiB buffer exceeds the device's 128 MiB storage-buffer limit", false},
      {"a failed result check",
       [](ctx::Ctx&, auto&&...) {
         ctx::set_last_error(ctx::kResultCheck, "result check failed");
         return std::optional<RenderOutput>();
       },
       "GPU render: result check failed", false},
      {"out of device memory",
       [](ctx::Ctx& c, auto&&...) {
         // The fault is planted on the device first and the allocation after it runs into it, so
         // the error arises inside the context and not through set_last_error.
         platform_gpu::testing::inject(c.device, platform_gpu::testing::Fault::OutOfMemory);
         (void)c.alloc(1024);
         return std::optional(picture(3, 3));
       },
       "3×3: out of device memory: Out of Memory", false},
  };
  ASSERT_TRUE(use_render(returning(std::nullopt)));
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(use_render(c.render));
    // Earlier cases have already raised the counter, so each case is measured by its difference.
    const int before = g_calls;
    const auto r = Call{}.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(g_calls, before + 1);  // each attempt reached the GPU: none of these stops it
    EXPECT_EQ(r.error(), c.reason);
    EXPECT_EQ(sg::gpu_failed(), c.gpu_failed);
    EXPECT_EQ(sg::device_users(), 0u);
  }
}

TEST(RenderEntry, AFailedReadbackStopsTheGpuForTheProcess) {
  ASSERT_TRUE(use_render([](ctx::Ctx&, auto&&...) {
    // Unlike kOverLimit and kResultCheck above, kFailed ends GPU use for the whole process, and
    // the reason gains "the GPU is not used again".
    ctx::set_last_error(ctx::kFailed, "readback failed: gone");
    return std::optional(picture(8, 8));
  }));
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  const auto r = Call{}.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "8×8: readback failed: gone; the GPU is not used again");
  EXPECT_EQ(sg::unavailable_reason(), "stopped after a GPU failure: readback failed: gone");
  // The second attempt declines without a reason, since the failure was already reported once, and
  // g_calls stays at 1 because the render is not reached.
  const auto later = Call{}.run();
  ASSERT_FALSE(later);
  EXPECT_FALSE(later.error());
  EXPECT_EQ(g_calls, 1);
}

TEST(RenderEntry, APanicIsRecordedAndNeverReachesTheCaller) {
  // The return type is spelled out because a body that just throws would be deduced as void, which
  // does not fit the render's signature.
  ASSERT_TRUE(use_render([](ctx::Ctx&, auto&&...) -> std::optional<RenderOutput> {
    throw std::runtime_error("boom");
  }));
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  const auto r = Call{}.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a GPU render panicked; the GPU is not used again");
  EXPECT_EQ(sg::unavailable_reason(), "stopped after a GPU failure: a GPU render panicked");
  // The use count and the render depth return to 0 even when the render leaves by an exception.
  EXPECT_EQ(sg::device_users(), 0u);
  EXPECT_EQ(ctx::render_depth(), 0u);
}

TEST(RenderEntry, AFailureDuringTheRenderDiscardsItsImage) {
  ASSERT_TRUE(use_render([](ctx::Ctx&, auto&&...) {
    // Records the failure in the middle of the render without setting a last error. The 2 by 2
    // picture that follows looks complete, so the entry has to look at the failure record again
    // after the render returns.
    sg::record_failure("device lost (Unknown): gone");
    return std::optional(picture(2, 2));
  }));
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  const auto r = Call{}.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "device failure during the render: stopped after a GPU failure: device lost (Unknown): gone");
}

}  // namespace
