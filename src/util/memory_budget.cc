#include "util/memory_budget.h"

#include <algorithm>
#include <utility>

namespace tarnwick {

MemoryBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Hold& MemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryBudget::Hold::release() {
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
}

MemoryBudget::Hold MemoryBudget::take(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  largest_ = std::max(largest_, bytes);
  freed_.wait(lock, [&] { return holds_ == 0 || (used_ <= total_ && bytes <= total_ - used_); });
  used_ += bytes;
  ++holds_;
  return Hold(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    --holds_;
  }
  freed_.notify_all();
}

std::uint64_t MemoryBudget::largest() const {
  std::lock_guard lock(mutex_);
  return largest_;
}

std::uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace tarnwick
