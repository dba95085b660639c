// How much a piece of work raises the process's memory, for tests of what a reader keeps of an
// answer far larger than it means to take.
#pragma once

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

// AddressSanitizer's count of the bytes its heap has handed out and not yet had back; absent in a
// build without it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tarnwick::testing {

// The peak resident memory of the process so far, in KiB.
inline long peak_resident_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// How far `work` raised the peak, in KiB. It may read low (never high) when the process once
// held more than it does now, so a bound on it is robust; a test that must see a large growth
// cannot rely on it. Under AddressSanitizer freed memory stays resident for a while (its
// quarantine), so work that frees as much as it allocates, piece after piece, still raises the
// peak; heap_growth_kib does not count it.
inline long peak_growth_kib(const std::function<void()>& work) {
  const long before = peak_resident_kib();
  work();
  return peak_resident_kib() - before;
}

// The bytes of heap in use now: handed out and not given back.
inline std::size_t heap_in_use() {
  if (__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The most heap in use while `work` runs beyond what was in use before, in KiB, sampled every
// millisecond from a thread of its own: it may miss a moment's peak (never read high), so it
// tells what work holds for some time, such as a download kept in memory while it arrives.
inline long heap_growth_kib(const std::function<void()>& work) {
  const std::size_t before = heap_in_use();
  std::atomic<std::size_t> most{before};
  const auto sample = [&most] {
    const std::size_t now = heap_in_use();
    std::size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  };
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  work();
  sample();
  done.store(true);
  sampler.join();
  return static_cast<long>((most.load() - before) / 1024);
}

}  // namespace tarnwick::testing
