/*
 * Checks a packed render on the device and copies it into a texture, so that only a counter and a
 * histogram come back to the CPU. Both checks finish before the texture is created, and a refusal
 * leaves its reason in the thread's error slot. The copy itself is submitted without waiting for
 * it.
 */
#include "sandrel/gpu/present.h"

#include <array>

#include <fmt/format.h>

#include "base/saturate.h"
#include "sandrel/gpu/render_checks.h"
#include "sandrel/gpu/support.h"

namespace sandrel_gpu::render {

namespace gpu = platform_gpu;

// Bin 0 is compared with the histogram's own total because that may count fewer samples than there
// are pixels. Small images are exempt: 64 x 64 is tested, 64 x 63 is not.
bool entirely_black(const sandrel_raster::Histogram& h, std::uint64_t pixels) {
  return pixels >= 4096 && h.r[0] == h.total && h.g[0] == h.total && h.b[0] == h.total;
}

std::optional<PresentedImage> present(ctx::Batch& batch, const ctx::DeviceBuffer& packed, std::uint64_t width,
                                      std::uint64_t height) {
  ctx::Ctx& c = *batch.ctx;
  const std::uint64_t n = base::sat_mul(width, height);
  ctx::DeviceBuffer counter = c.alloc(1);
  // The count is compared with zero below, so it must not start from leftover contents.
  ctx::clear(batch, counter);
  {
    const std::array<std::uint32_t, 1> words{base::saturate_cast<std::uint32_t>(n)};
    const std::array<const ctx::DeviceBuffer*, 3> bind{&packed, nullptr, &counter};
    const auto g = groups256(n);
    batch.dispatch("unwritten", words, bind, g[0], g[1], g[2]);
  }
  PresentedImage out;
  out.width = width;
  out.height = height;
  out.histogram = gpu_histogram(batch, packed, width, 0, 0, width, height);
  const std::vector<std::uint32_t> count = batch.readback_u32(counter, 1);
  // An empty readback becomes 0 here, which would look like a complete image; the error test that
  // follows must therefore come before the count is trusted.
  const std::uint32_t unwritten = count.empty() ? 0 : count[0];
  if (ctx::holds_error()) return std::nullopt;
  if (unwritten != 0) {
    ctx::set_last_error(ctx::kFailed, unwritten_message(unwritten, n));
    return std::nullopt;
  }
  if (entirely_black(out.histogram, n)) {
    ctx::set_last_error(ctx::kResultCheck, "the GPU result is entirely black; rendering it on the CPU to be sure");
    return std::nullopt;
  }
  // Texture copies need rows that are a multiple of 256 bytes, or 64 packed pixels. A width of
  // 1000 is padded to 1024, while 1920 is already 30 * 64 and is copied straight from packed.
  const std::uint64_t stride = padded_stride(width);
  // Declared outside the branch because source may point to it until the copy is recorded.
  ctx::DeviceBuffer padded;
  const ctx::DeviceBuffer* source = &packed;
  if (stride != width) {
    padded = c.alloc(base::sat_mul(stride, height));
    const std::array<std::uint32_t, 3> words{base::saturate_cast<std::uint32_t>(width),
                                             base::saturate_cast<std::uint32_t>(height),
                                             base::saturate_cast<std::uint32_t>(stride)};
    const std::array<const ctx::DeviceBuffer*, 3> bind{&packed, &padded, nullptr};
    const auto g = tiles16(width, height);
    batch.dispatch("pad_rows", words, bind, g[0], g[1], g[2]);
    source = &padded;
  }
  gpu::TextureDescriptor td;
  td.label = "sandrel view";
  td.size = {base::saturate_cast<std::uint32_t>(width), base::saturate_cast<std::uint32_t>(height), 1};
  td.usage = gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst | gpu::TextureUsage::TextureBinding;
  out.texture = c.device.create_texture(td);
  if (!batch.encoder) batch.encoder = c.device.create_command_encoder();
  // The row pitch uses the padded stride, but the copy extent is the real width, so the padding
  // never reaches the texture.
  gpu::TexelCopyBufferInfo from{source->live(), {0, base::saturate_cast<std::uint32_t>(4 * stride),
                                                 base::saturate_cast<std::uint32_t>(height)}};
  gpu::TexelCopyTextureInfo to{out.texture, 0, {0, 0, 0}};
  batch.encoder->copy_buffer_to_texture(from, to, td.size);
  batch.submit();
  if (ctx::holds_error()) return std::nullopt;
  return out;
}

}  // namespace sandrel_gpu::render
