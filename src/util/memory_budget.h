// A count of bytes that threads share out among themselves, so that work whose memory grows
// with its input (a full-size photo decode) runs side by side only as far as the memory allows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tarnwick {

class MemoryBudget {
 public:
  // Bytes taken from a budget until the hold is destroyed or released.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Gives the bytes back at once; the hold is then empty.
    void release();
    // Gives back what is held beyond `bytes` (nothing when it holds no more), which is then
    // the size known to be needed; never waits.
    void shrink_to(std::uint64_t bytes);

   private:
    friend class MemoryBudget;
    Hold(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A request's size as measured, or as guessed before it could be.
  enum class Size : std::uint8_t { known, guessed };

  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Blocks until `bytes` fit beside what is held, or until nothing is held at all: a request
  // larger than the whole budget still runs, alone, rather than never. Holds must not be
  // grown while held (a hold that needs more is released and taken afresh), or two takers
  // could each wait for the other.
  Hold take(std::uint64_t bytes, Size size = Size::known);

  // The largest known size asked for so far (taken, or shrunk to), 0 before the first: a guess
  // for a request whose size is not known yet. Guesses do not count, lest one generous guess
  // inflate every later one.
  std::uint64_t largest() const;
  std::uint64_t total() const { return total_; }
  std::uint64_t used() const;
  // The most held at once so far.
  std::uint64_t most_used() const;

 private:
  void give_back(std::uint64_t bytes, bool ends_hold);
  void note_known(std::uint64_t bytes);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
  std::uint64_t most_used_ = 0;
  std::uint64_t holds_ = 0;
  std::uint64_t largest_ = 0;
};

}  // namespace tarnwick
