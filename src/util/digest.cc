/*
 * Feeds bytes piece by piece into a running xxHash or GLib state and gives the digest so far as
 * hexadecimal. Reading it leaves that state intact, so updates may continue. Destructors free the
 * library's handle before the State that holds it.
 */
#include "util/digest.h"

#include <fmt/format.h>
#include <glib.h>
#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

namespace tarnwick {

struct Xxh3Digest::State {
  XXH3_state_t* xxh3;
};

Xxh3Digest::Xxh3Digest() : state_(new State{XXH3_createState()}) {
  if (!state_->xxh3) {
    // A constructor that throws gets no destructor call, so State is freed here.
    delete state_;
    throw std::bad_alloc();
  }
  XXH3_128bits_reset(state_->xxh3);
}

Xxh3Digest::Xxh3Digest(Xxh3Digest&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

// The old state passes to other, whose destructor frees it; self-assignment changes nothing.
Xxh3Digest& Xxh3Digest::operator=(Xxh3Digest&& other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

Xxh3Digest::~Xxh3Digest() {
  if (!state_) return;
  XXH3_freeState(state_->xxh3);
  delete state_;
}

void Xxh3Digest::update(const std::byte* data, std::size_t size) { XXH3_128bits_update(state_->xxh3, data, size); }

std::string Xxh3Digest::text() const {
  XXH128_canonical_t canonical;
  // The canonical form is big-endian, so the text is the same on every machine.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state_->xxh3));
  std::string out;
  out.reserve(32);
  for (unsigned char byte : canonical.digest) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
  return out;
}

struct Sha256Digest::State {
  GChecksum* checksum;
};

Sha256Digest::Sha256Digest() : state_(new State{g_checksum_new(G_CHECKSUM_SHA256)}) {}

Sha256Digest::~Sha256Digest() {
  g_checksum_free(state_->checksum);
  delete state_;
}

void Sha256Digest::update(const std::byte* data, std::size_t size) {
  // GLib takes the length as a signed size; feed very large pieces in parts.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  // 2.5 GiB goes in as 1, 1 and 0.5 GiB; size 0 adds nothing.
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t n = std::min(kPiece, size - at);
    g_checksum_update(state_->checksum, reinterpret_cast<const guchar*>(data + at), static_cast<gssize>(n));
  }
}

std::string Sha256Digest::text() const {
  // g_checksum_get_string closes the checksum to further updates; read a copy so text() may be
  // asked at any point.
  GChecksum* copy = g_checksum_copy(state_->checksum);
  // The returned string belongs to copy, so out must duplicate it before the free.
  std::string out = g_checksum_get_string(copy);  // lower-case hexadecimal
  g_checksum_free(copy);
  return out;
}

}  // namespace tarnwick
