// What the processor offers beyond the build's baseline (x86-64: SSE2), asked once.
#pragma once

namespace tarnwick {

// Whether the processor runs AVX2 instructions; false on other architectures. Safe from several
// threads.
inline bool cpu_has_avx2() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace tarnwick
