/*
 * Rations memory between threads: take blocks until the bytes fit under total_, then returns a
 * Hold that gives them back when shrunk or released. One mutex guards the counters. A request
 * larger than total_ is admitted once no holds remain.
 */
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
  // Emptying the hold here makes a second release do nothing.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0), true);
}

void MemoryBudget::Hold::shrink_to(std::uint64_t bytes) {
  if (budget_ == nullptr) return;
  budget_->note_known(std::min(bytes, bytes_));
  if (bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes, false);
  bytes_ = bytes;
}

MemoryBudget::Hold MemoryBudget::take(std::uint64_t bytes, Size size) {
  std::unique_lock lock(mutex_);
  if (size == Size::known) largest_ = std::max(largest_, bytes);
  // With total_ 100, a lone hold of 150 leaves used_ at 150; checking used_ <= total_ first keeps
  // 100 - 150 from wrapping to a huge number.
  freed_.wait(lock, [&] { return holds_ == 0 || (used_ <= total_ && bytes <= total_ - used_); });
  used_ += bytes;
  most_used_ = std::max(most_used_, used_);
  ++holds_;
  return Hold(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes, bool ends_hold) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    if (ends_hold) --holds_;
  }
  // Waiters need different amounts, so waking only one could pick one that still does not fit.
  freed_.notify_all();
}

void MemoryBudget::note_known(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  largest_ = std::max(largest_, bytes);
}

std::uint64_t MemoryBudget::largest() const {
  std::lock_guard lock(mutex_);
  return largest_;
}

std::uint64_t MemoryBudget::most_used() const {
  std::lock_guard lock(mutex_);
  return most_used_;
}

std::uint64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace tarnwick
