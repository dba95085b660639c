// What the processor offers beyond the build's baseline (x86-64: SSE2), asked once, and how many
// processors the program may use.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick {

// The processors this process may run on, which is what its thread counts are sized by: the
// processors of its affinity mask (a program started under taskset, or in a container given
// some processors), and no more than a cgroup's processor quota allows (a container limited to
// two processors' time on a larger machine), rounded up; at least 1. Read once; safe from
// several threads. std::thread::hardware_concurrency counts every processor of the machine.
unsigned usable_processors();
// The same count, read afresh for the calling thread's affinity mask.
unsigned count_usable_processors();

// The processors a cgroup v2 "cpu.max" text ("200000 100000", or "max 100000" for no limit)
// allows, rounded up; nothing for no limit or a text that is not of that form.
std::optional<unsigned> cgroup_processor_quota(std::string_view cpu_max);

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

// Whether the processor runs AVX-512 Foundation instructions and the system keeps their registers;
// false on other architectures. Safe from several threads.
inline bool cpu_has_avx512() {
#if defined(__x86_64__)
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
#else
  return false;
#endif
}

}  // namespace tarnwick
