#include "sandrel/gpu/testing.h"

namespace sandrel_gpu::testing {

namespace {
std::optional<DenoiserHook>& hook_slot() {
  static std::optional<DenoiserHook> h;
  return h;
}
ctx::KernelBuilder& builder_slot() {
  static ctx::KernelBuilder b;
  return b;
}
}  // namespace

void set_denoiser_hook(DenoiserHook hook) { hook_slot() = hook; }
const std::optional<DenoiserHook>& denoiser_hook() { return hook_slot(); }

void set_kernel_builder(ctx::KernelBuilder builder) { builder_slot() = std::move(builder); }
const ctx::KernelBuilder& kernel_builder_override() { return builder_slot(); }

}  // namespace sandrel_gpu::testing
