// The scan must stay buildable by the fuzz project (clang 14 with libstdc++ 12), so nothing here
// may use std::expected or util/error.h.
#include "media/embedded_jpeg.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "media/embedded_jpeg_scan.h"

namespace tarnwick {
namespace embedded_jpeg_scan {
namespace {

constexpr std::size_t kMinLongSide = 640;

bool is_standalone_marker(std::uint8_t type) { return type == 0x01 || (type >= 0xD0 && type <= 0xD7); }

bool is_start_of_frame(std::uint8_t type) {
  return type >= 0xC0 && type <= 0xCF && type != 0xC4 && type != 0xC8 && type != 0xCC;
}

struct Frame {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

// Where a walk stands: at a marker's FF, or inside entropy-coded data. A walk's future depends
// on nothing else, which is what lets abandoned walks teach later ones.
struct Place {
  std::size_t pos = 0;
  bool entropy = false;
};

enum class Step { Moved, MovedPastFrame, Abandoned, EndOfImage };

std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// One step of a candidate's walk. Every read is checked against the end first; the subtractions
// cannot wrap because `at.pos` never passes the end.
Step step(std::span<const std::uint8_t> bytes, Place& at, Frame& frame) {
  const std::size_t n = bytes.size();
  const std::size_t p = at.pos;
  if (at.entropy) {
    if (p >= n) return Step::Abandoned;
    if (bytes[p] != 0xFF) {
      at.pos = p + 1;
      return Step::Moved;
    }
    if (n - p < 2) return Step::Abandoned;
    const std::uint8_t next = bytes[p + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at.pos = p + 2;
    } else if (next == 0xFF) {
      at.pos = p + 1;
    } else {
      at.entropy = false;  // a marker ends the entropy-coded data right here
    }
    return Step::Moved;
  }
  if (p >= n || bytes[p] != 0xFF || n - p < 2) return Step::Abandoned;
  const std::uint8_t type = bytes[p + 1];
  if (type == 0xFF) {
    at.pos = p + 1;
    return Step::Moved;
  }
  if (is_standalone_marker(type)) {
    at.pos = p + 2;
    return Step::Moved;
  }
  if (type == 0xD9) return Step::EndOfImage;
  if (n - p < 4) return Step::Abandoned;
  const std::size_t length = read_be16(bytes, p + 2);
  if (length < 2) return Step::Abandoned;
  bool frame_read = false;
  if (is_start_of_frame(type)) {
    if (n - p < 9) return Step::Abandoned;
    frame.height = read_be16(bytes, p + 5);
    frame.width = read_be16(bytes, p + 7);
    frame_read = true;
  }
  // The next marker (or the scan's data) would lie at or past the end: nothing left to read.
  if (n - p <= 2 + length) return Step::Abandoned;
  at.pos = p + 2 + length;
  at.entropy = type == 0xDA;
  return frame_read ? Step::MovedPastFrame : Step::Moved;
}

// What earlier abandoned walks learnt about a place, two bits per place and mode.
enum class Lesson : std::uint8_t {
  Unknown = 0,
  // Every walk that reaches this place is abandoned, whatever it saw before.
  Doomed = 1,
  // Walks from here reach an end-of-image marker without passing a start-of-frame, so a walk
  // arriving here ends as its own earlier frames decide.
  NoFrameAhead = 2,
};

class Lessons {
 public:
  // Places run from 0 to the size itself (a walk may stop exactly at the end).
  static std::unique_ptr<Lessons> make(std::size_t size) {
    auto lessons = std::unique_ptr<Lessons>(new (std::nothrow) Lessons);
    if (!lessons) return nullptr;
    lessons->bits_.reset(new (std::nothrow) std::uint8_t[size / 2 + 1]());
    if (!lessons->bits_) return nullptr;
    return lessons;
  }

  Lesson get(Place at) const {
    return static_cast<Lesson>((bits_[at.pos / 2] >> shift(at)) & 3u);
  }
  void set(Place at, Lesson lesson) {
    std::uint8_t& cell = bits_[at.pos / 2];
    cell = static_cast<std::uint8_t>((cell & ~(3u << shift(at))) | (static_cast<unsigned>(lesson) << shift(at)));
  }

 private:
  static unsigned shift(Place at) { return static_cast<unsigned>((at.pos % 2) * 4 + (at.entropy ? 2 : 0)); }
  std::unique_ptr<std::uint8_t[]> bits_;
};

class Scanner {
 public:
  Scanner(std::span<const std::uint8_t> bytes, const Options& options, Stats& stats)
      : bytes_(bytes), options_(options), stats_(stats) {}

  std::optional<ByteRange> run() {
    const std::size_t n = bytes_.size();
    if (n < 4) return std::nullopt;
    std::optional<ByteRange> chosen;
    std::uint32_t chosen_area = 0;
    std::size_t from = 0;
    while (auto start = next_candidate(from)) {
      maybe_start_remembering();
      Frame frame;
      const auto end = walk(*start, frame);
      if (!end) {
        from = *start + 1;
        continue;
      }
      const std::uint32_t area = std::uint32_t{frame.width} * frame.height;
      if (std::max(frame.width, frame.height) >= kMinLongSide && (!chosen || area > chosen_area)) {
        chosen = ByteRange{*start, *end};
        chosen_area = area;
      }
      if (*end > n - 4) break;
      from = *end;
    }
    return chosen;
  }

 private:
  // The first FF D8 FF at or after `from` that starts no later than 4 bytes before the end.
  std::optional<std::size_t> next_candidate(std::size_t from) const {
    const std::size_t n = bytes_.size();
    const std::size_t last = n - 4;
    while (from <= last) {
      const void* hit = std::memchr(bytes_.data() + from, 0xFF, last - from + 1);
      if (!hit) return std::nullopt;
      const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes_.data());
      if (bytes_[i + 1] == 0xD8 && bytes_[i + 2] == 0xFF) return i;
      from = i + 1;
    }
    return std::nullopt;
  }

  // Abandoning a candidate resumes the search one byte after its start, so candidates nested in
  // a long abandoned one would each walk most of the same ground again. Past a budget of steps
  // the scan remembers, for every place an abandoned walk passed, how walks from there end.
  void maybe_start_remembering() {
    if (lessons_ || memory_refused_ || stats_.steps < options_.remember_after_steps) return;
    lessons_ = Lessons::make(bytes_.size());
    memory_refused_ = lessons_ == nullptr;  // without memory the answer is the same, only slower
    stats_.remembered = lessons_ != nullptr;
  }

  // Walks the candidate at `start`; one past its end-of-image marker when it completes with a
  // frame of non-zero sides, nothing when it is abandoned.
  std::optional<std::size_t> walk(std::size_t start, Frame& frame) {
    enum class End { Failed, MetDoomed, OpenEnd };
    Place at{start + 2, false};
    std::uint64_t visited = 0;
    std::optional<std::uint64_t> last_frame_step;
    bool trust_lessons = lessons_ != nullptr;
    End end;
    for (;;) {
      if (trust_lessons) {
        const Lesson lesson = lessons_->get(at);
        if (lesson == Lesson::Doomed) {
          end = End::MetDoomed;
          break;
        }
        if (lesson == Lesson::NoFrameAhead) {
          if (frame.empty()) {
            end = End::OpenEnd;
            break;
          }
          // This walk will complete; the rest is walked for its end position only.
          trust_lessons = false;
        }
      }
      if (!trust_lessons && at.entropy) skip_plain_entropy(at);
      const Step s = step(bytes_, at, frame);
      ++visited;
      ++stats_.steps;
      if (s == Step::MovedPastFrame) last_frame_step = visited - 1;
      if (s == Step::Abandoned) {
        end = End::Failed;
        break;
      }
      if (s == Step::EndOfImage) {
        if (!frame.empty()) return at.pos + 2;
        end = End::OpenEnd;
        break;
      }
    }
    if (trust_lessons) learn(start, visited, end == End::OpenEnd ? last_frame_step : std::optional<std::uint64_t>{},
                             end == End::OpenEnd);
    return std::nullopt;
  }

  // Bytes other than FF inside entropy-coded data each just move on by one.
  void skip_plain_entropy(Place& at) {
    const std::size_t n = bytes_.size();
    if (at.pos >= n || bytes_[at.pos] == 0xFF) return;
    const void* hit = std::memchr(bytes_.data() + at.pos, 0xFF, n - at.pos);
    const std::size_t to = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes_.data()) : n;
    stats_.steps += to - at.pos;
    at.pos = to;
  }

  // Walks the abandoned candidate again and records what its places lead to. When it ran into an
  // end-of-image marker (its own or, through a lesson, another walk's), the places up to its last
  // start-of-frame lead to that frame and are doomed like it; the places after it lead to the
  // marker with no frame on the way. Otherwise every place leads to an abandoned walk.
  void learn(std::size_t start, std::uint64_t visited, std::optional<std::uint64_t> last_frame_step, bool open_end) {
    Place at{start + 2, false};
    Frame scratch;
    for (std::uint64_t k = 0; k < visited; ++k) {
      const bool doomed = !open_end || (last_frame_step && k <= *last_frame_step);
      lessons_->set(at, doomed ? Lesson::Doomed : Lesson::NoFrameAhead);
      step(bytes_, at, scratch);
      ++stats_.steps;
    }
  }

  std::span<const std::uint8_t> bytes_;
  const Options& options_;
  Stats& stats_;
  std::unique_ptr<Lessons> lessons_;
  bool memory_refused_ = false;
};

}  // namespace

std::uint64_t default_remember_after(std::size_t size) {
  constexpr std::uint64_t kSlack = std::uint64_t{1} << 20;
  const std::uint64_t n = size;
  if (n > (std::numeric_limits<std::uint64_t>::max() - kSlack) / 4) return std::numeric_limits<std::uint64_t>::max();
  return 4 * n + kSlack;
}

std::optional<ByteRange> scan(std::span<const std::uint8_t> bytes, const Options& options, Stats* stats) {
  Stats local;
  Scanner scanner(bytes, options, stats ? *stats : local);
  return scanner.run();
}

}  // namespace embedded_jpeg_scan

std::optional<ByteRange> find_embedded_jpeg(std::span<const std::uint8_t> bytes) {
  return embedded_jpeg_scan::scan(bytes, {.remember_after_steps = embedded_jpeg_scan::default_remember_after(bytes.size())});
}

}  // namespace tarnwick
