// The WGSL kernels of the GPU develop render: the eleven kernel texts with their bindings and
// entry points, the source each is compiled from (the generated constant prelude, the binding
// lines, the shared helpers, the text), and the build of all their pipelines into the kernel
// table, once per process, on worker threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandrel/gpu/ctx.h"

namespace sandrel_gpu::render {

struct KernelBinding {
  std::string_view name;
  bool read_write = false;
  std::string_view type;  // "f32", "u32" or "atomic<u32>"
};

struct KernelModule {
  std::string_view label;  // the name of its embedded text
  std::string_view text;   // empty when the text is not built into this program
  std::vector<KernelBinding> bindings;
  std::vector<std::string_view> entries;
};

// The eleven texts in build order.
const std::vector<KernelModule>& kernel_modules();

// The constant prelude every source starts with, built once.
const std::string& kernel_prelude();

// The full source of a text: prelude, parameter binding, its bindings, shared helpers, text.
std::string assemble(const KernelModule& module);

// Builds every entry point of the modules; the first failure in collection order otherwise.
std::expected<ctx::KernelTable, std::string> build_modules(const platform_gpu::Device& device,
                                                           std::span<const KernelModule> modules);

// Workers used for a build on a machine with this many processors (at least 1, at most 50).
unsigned build_workers(unsigned processors);

}  // namespace sandrel_gpu::render
