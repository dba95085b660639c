// Running digests of a byte stream, fed piece by piece, so one read of a file can serve several.
#pragma once

#include <cstddef>
#include <string>

namespace tarnwick {

// XXH3-128 with seed 0, written as 32 lower-case hexadecimal digits, high half first: the form
// of every file's recorded source digest.
class Xxh3Digest {
 public:
  Xxh3Digest();
  Xxh3Digest(const Xxh3Digest&) = delete;
  Xxh3Digest& operator=(const Xxh3Digest&) = delete;
  // A moved-from digest may only be destroyed or assigned to.
  Xxh3Digest(Xxh3Digest&& other) noexcept;
  Xxh3Digest& operator=(Xxh3Digest&& other) noexcept;
  ~Xxh3Digest();
  void update(const std::byte* data, std::size_t size);
  std::string text() const;

 private:
  struct State;
  State* state_;
};

// SHA-256, written as 64 lower-case hexadecimal digits.
class Sha256Digest {
 public:
  Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  ~Sha256Digest();
  void update(const std::byte* data, std::size_t size);
  std::string text() const;

 private:
  struct State;
  State* state_;
};

}  // namespace tarnwick
