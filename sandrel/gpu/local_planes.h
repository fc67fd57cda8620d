// Dispatch helpers over the element-wise local kernels: the generic one-thread-per-item
// dispatch, and the guided filters chained from it (plain, reduced resolution, cross guided).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu::render {

// Records `kernel` over n items with P = [n, extra...] and the bindings a, b, c, dst (b and c
// may be null: the placeholder is bound).
void elementwise(ctx::Batch& batch, std::string_view kernel, std::uint64_t n,
                 std::initializer_list<std::uint32_t> extra, const ctx::DeviceBuffer& a,
                 const ctx::DeviceBuffer* b, const ctx::DeviceBuffer* c, const ctx::DeviceBuffer& dst);

// The pair plane of blurred guided-filter coefficients (k, b) of plane p.
ctx::DeviceBuffer guided_coefficients(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w,
                                      std::uint64_t h, float sigma, float eps);
// The self-guided filter at full resolution.
ctx::DeviceBuffer guided_filter(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w, std::uint64_t h,
                                float sigma, float eps);
// The reduction factor of the base layer: floor(sigma / 3) within 1..16.
std::uint32_t base_reduction(float sigma);
// The guided filter computed on the plane reduced by base_reduction(sigma), applied at full size.
ctx::DeviceBuffer base_layer(ctx::Batch& batch, const ctx::DeviceBuffer& p, std::uint64_t w, std::uint64_t h,
                             float sigma, float eps);
// The cross guided filter of input p by guide I: mode 0 never lowers p, other modes blend by
// `amount`.
ctx::DeviceBuffer guided_cross(ctx::Batch& batch, const ctx::DeviceBuffer& guide, const ctx::DeviceBuffer& p,
                               std::uint64_t w, std::uint64_t h, float sigma, std::uint32_t mode, float amount);

}  // namespace sandrel_gpu::render
