// Translation of a checked module to GLSL 4.30 compute source for shaderc, one entry point at a
// time. WGSL's defined behaviours that GLSL leaves open are written out: integer division and
// remainder by zero, truncated float remainder, masked shift counts, saturating float-to-integer
// conversion, clamped array, vector and matrix indices, clamped texel loads and discarded
// out-of-bounds texel stores. Every variable is `precise` so that no float operation is fused.
#pragma once

#include <string>
#include <string_view>

#include "platform/gpu/wgsl.h"
#include "platform/gpu/wgsl/program.h"

namespace platform_gpu::wgsl {

// Gives every declaration and local of a checked program its GLSL name (done once, so that
// translation only reads the program and may run on many threads at once).
void assign_glsl_names(Program& program);

// Sets `texel_readable` on every read-only storage array of 32-bit scalars or of four-component
// vectors of them that the module only indexes directly (`x[i]`) and measures
// (`arrayLength(&x)`). Any other use (a pointer to it or to one of its elements, kept or passed
// on) leaves it a plain storage buffer. Run once on a checked program.
void mark_texel_readable(Program& program);

// The texel element of a variable marked texel-readable, else None.
TexelElement texel_element(const Program& program, const GlobalVar& v);

// Throws CompileError when the entry point cannot be expressed in GLSL.
std::string emit_glsl(const Program& program, const Function& entry, const GlslOptions& options);

}  // namespace platform_gpu::wgsl
