// What the processor offers the kernels that choose a hand-written or cloned version at run time:
// each answer is read once.
#pragma once

namespace base::cpu {

// AVX-512 F, DQ, VL and BW: what the kernels' x86-64-v4 versions use.
inline bool has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  }();
  return has;
}

inline bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// AVX2 with fused multiply-add.
inline bool has_avx2_fma() {
  static const bool has = has_avx2() && [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  return has;
}

}  // namespace base::cpu
