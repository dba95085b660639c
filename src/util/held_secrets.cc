#include "util/held_secrets.h"

#include <string.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace tarnwick {
namespace {
// Named, so that these helpers meet no namesake of another file compiled in the same batch.
namespace held {

constexpr std::string_view kLabel = "[redacted]";

// Fingerprints are polynomials in a random point modulo the Mersenne prime 2^61 - 1: two texts
// of length n collide for at most n - 1 of the 2^61 - 1 points, and a text from outside cannot
// aim at a collision without knowing the point. Being a polynomial, the fingerprint of every
// window of a text follows from the previous one in constant time.
constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

std::uint64_t reduce(std::uint64_t x) {
  x = (x & kModulus) + (x >> 61);
  return x >= kModulus ? x - kModulus : x;
}

// The compiler's 128-bit integers hold a product of two residues whole.
__extension__ typedef unsigned __int128 Wide;

std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  const Wide product = static_cast<Wide>(a) * b;
  const std::uint64_t low = static_cast<std::uint64_t>(product) & kModulus;
  const std::uint64_t high = static_cast<std::uint64_t>(product >> 61);
  return reduce(low + high);
}

std::uint64_t plus(std::uint64_t a, std::uint64_t b) { return reduce(a + b); }
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return reduce(a + kModulus - b); }

// A byte's weight: never zero, so that leading zero bytes still count.
std::uint64_t weight(char c) { return static_cast<unsigned char>(c) + std::uint64_t{1}; }

std::uint64_t random_point() {
  std::uint64_t x = 0;
  for (;;) {
    const ssize_t n = ::getrandom(&x, sizeof x, 0);
    if (n == static_cast<ssize_t>(sizeof x)) break;
    // Without the kernel's generator the fingerprints could be aimed at; there is no fallback.
    if (n < 0 && errno != EINTR) std::abort();
  }
  // Far from 0 and 1, where the polynomial would tell texts apart by little or nothing.
  constexpr std::uint64_t kLowest = std::uint64_t{1} << 20;
  return kLowest + x % (kModulus - 2 * kLowest);
}

struct Print {
  std::size_t length = 0;
  std::uint64_t value = 0;
};

class Registry {
 public:
  Registry() : point_(random_point()) {}

  std::uint64_t point() const { return point_; }

  void set(std::uint64_t holder, std::vector<Print> prints) {
    std::unique_lock lock(mutex_);
    if (prints.empty()) {
      if (by_holder_.erase(holder) == 0) return;
    } else {
      by_holder_[holder] = std::move(prints);
    }
    rebuild();
  }

  // Where held secrets stand in `text`, as [begin, end) ranges in the order found.
  std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view text) const {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::shared_lock lock(mutex_);
    for (const auto& [length, values] : by_length_) {
      if (length > text.size()) break;
      // The weight of a window's first byte, so that it can leave as the window moves on.
      std::uint64_t first_weight = 1;
      for (std::size_t i = 1; i < length; ++i) first_weight = times(first_weight, point_);
      std::uint64_t h = 0;
      for (std::size_t i = 0; i < length; ++i) h = plus(times(h, point_), weight(text[i]));
      for (std::size_t at = 0;; ++at) {
        if (std::binary_search(values.begin(), values.end(), h)) found.emplace_back(at, at + length);
        if (at + length == text.size()) break;
        h = minus(h, times(weight(text[at]), first_weight));
        h = plus(times(h, point_), weight(text[at + length]));
      }
    }
    return found;
  }

 private:
  // The prints by length, each list sorted, rebuilt on every change: holds are few and rare,
  // searches many.
  void rebuild() {
    by_length_.clear();
    for (const auto& [holder, prints] : by_holder_) {
      for (const Print& p : prints) by_length_[p.length].push_back(p.value);
    }
    for (auto& [length, values] : by_length_) {
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
    }
  }

  const std::uint64_t point_;
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, std::vector<Print>> by_holder_;
  std::map<std::size_t, std::vector<std::uint64_t>> by_length_;
};

// Never destroyed: a HeldSecret in a static object may let go of its secret after every other
// static is gone.
Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

std::atomic<std::uint64_t> next_holder{1};

// The value as it stands inside a JSON string; with `slash`, "/" written "\/" as some writers do.
std::string json_escaped(std::string_view value, bool slash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 6);  // at most "\u00XX" a byte: no copy is left behind by a growth
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || (slash && c == '/')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The value as an address's query or a form carries it: every byte but letters, digits and
// "-._~" as "%XX".
std::string percent_encoded(std::string_view value, bool lower) {
  const char* hex = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

std::vector<Print> prints_of(std::string_view value, std::uint64_t point) {
  std::vector<Print> prints;
  if (value.size() < kShortestHeldSecret) return prints;
  std::string forms[] = {std::string(value), json_escaped(value, false), json_escaped(value, true),
                         percent_encoded(value, false), percent_encoded(value, true)};
  for (std::string& form : forms) {
    std::uint64_t h = 0;
    for (char c : form) h = plus(times(h, point), weight(c));
    prints.push_back({form.size(), h});
    // The forms are copies of the secret: they go before their memory is handed back.
    ::explicit_bzero(form.data(), form.size());
  }
  std::sort(prints.begin(), prints.end(),
            [](const Print& a, const Print& b) { return std::pair(a.length, a.value) < std::pair(b.length, b.value); });
  prints.erase(std::unique(prints.begin(), prints.end(),
                           [](const Print& a, const Print& b) { return a.length == b.length && a.value == b.value; }),
               prints.end());
  return prints;
}

}  // namespace held
}  // namespace

HeldSecret::HeldSecret() : id_(held::next_holder.fetch_add(1, std::memory_order_relaxed)) {}

HeldSecret::~HeldSecret() { drop(); }

void HeldSecret::hold(std::string_view value) {
  held::Registry& r = held::registry();
  r.set(id_, held::prints_of(value, r.point()));
}

void HeldSecret::drop() { held::registry().set(id_, {}); }

std::string mask_held_secrets(std::string_view text) {
  auto found = held::registry().find(text);
  if (found.empty()) return std::string(text);
  std::sort(found.begin(), found.end());
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t begin = found[i].first;
    std::size_t end = found[i].second;
    // Ranges that overlap one another are one secret's worth of text.
    for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
    out.append(text.substr(from, begin - from));
    out.append(held::kLabel);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace tarnwick
