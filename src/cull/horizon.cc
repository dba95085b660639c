/*
 * Estimates how far a photo is tilted and returns the turn that levels it, in tenths of a degree,
 * or nullopt when the evidence is weak. A file is decoded, resampled so its longer side is 800,
 * and turned into grey values, where strong edges are sorted into near-vertical and
 * near-horizontal points. One of the two groups is then projected along 201 candidate angles, and
 * the angle that gathers the points into the sharpest lines wins. Each stage passes its result to
 * the next and no state is kept between calls, so level_batch can work through its photos
 * independently.
 */
#include "cull/horizon.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include "media/image_codecs.h"

namespace tarnwick::cull {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFitSide = 800;
constexpr std::uint32_t kMinimumSide = 16;
// Compared with a quarter of the gradient length on the 0 to 255 grey scale, so a clean upright
// step of 40 levels just passes.
constexpr float kEdgeThreshold = 40.0f;
constexpr std::size_t kMinimumPoints = 300;
constexpr std::size_t kMinimumVertical = 400;
constexpr std::size_t kMinimumHorizontal = 300;
constexpr std::size_t kMostPoints = 40000;
constexpr int kCandidates = 201;
// Files larger than this are not read: their pixels could not fit the decoder's limit anyway.
constexpr std::uintmax_t kLargestFile = std::uintmax_t{512} << 20;

// Degrees for candidate i in steps of a tenth: 0 gives -10, 100 gives 0 and 200 gives 10.
float candidate_angle(int i) { return static_cast<float>(i) * 0.1f + -10.0f; }

// The image decoder picked by the file's extension, with its default allocation limit.
std::optional<Image> decode_by_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  ImageFormat format;
  if (ext == ".jpg" || ext == ".jpeg") {
    format = ImageFormat::Jpeg;
  } else if (ext == ".png") {
    format = ImageFormat::Png;
  } else if (ext == ".tif" || ext == ".tiff") {
    format = ImageFormat::Tiff;
  } else if (ext == ".webp") {
    format = ImageFormat::Webp;
  } else {
    return std::nullopt;
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before the buffer is allocated; a missing file sets ec and ends here too.
  if (ec || size > kLargestFile) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(size);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return std::nullopt;
  try {
    auto image = decode_image(bytes, format);
    if (!image) return std::nullopt;
    return std::move(*image);
  } catch (const std::bad_alloc&) {
    // Only the decoder running out of memory is handled here; other exceptions reach the caller,
    // and level_batch catches those derived from std::exception.
    return std::nullopt;
  }
}

// Tent weights for the outputs of a source -> target resample along one axis.
struct Tent {
  // Output o reads length[o] source pixels from start[o] on, with its weights beginning at
  // weights[offset[o]].
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> length;
  std::vector<std::size_t> offset;
  std::vector<float> weights;
};

// When shrinking, the tent widens with the ratio so that every source pixel counts; when enlarging
// it keeps a reach of 1. For source 4 and target 2, output 0 has position 1 and centre 0.5, reads
// pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25, and divides them by 1.75.
Tent tent(std::uint32_t source, std::uint32_t target) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  Tent t;
  for (std::uint32_t o = 0; o < target; ++o) {
    const float position = (static_cast<float>(o) + 0.5f) * ratio;
    // The two clamps keep the window inside the source and at least one pixel long.
    const std::int64_t lo = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(position - scale)), 0,
                                                     std::int64_t{source} - 1);
    const std::int64_t hi = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(position + scale)), lo + 1,
                                                     std::int64_t{source});
    const float centre = position - 0.5f;
    const std::size_t at = t.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = lo; i < hi; ++i) {
      const float w = std::max(0.0f, 1.0f - std::fabs((static_cast<float>(i) - centre) / scale));
      t.weights.push_back(w);
      sum += w;
    }
    // Windows cut off at the picture's border lose part of the tent, so dividing by the sum keeps
    // brightness even there; the test avoids dividing by 0.
    if (sum != 0.0f) {
      for (std::size_t k = at; k < t.weights.size(); ++k) t.weights[k] /= sum;
    }
    t.start.push_back(static_cast<std::uint32_t>(lo));
    t.length.push_back(static_cast<std::uint32_t>(hi - lo));
    t.offset.push_back(at);
  }
  return t;
}

// Never returns 0: an 8000 x 2 picture has ratio 0.1, and its height of 0.2 becomes 1.
std::uint32_t fitted_side(std::uint32_t side, double ratio) {
  const double v = std::round(static_cast<double>(side) * ratio);
  return v < 1.0 ? 1u : static_cast<std::uint32_t>(v);
}

std::vector<float> luminance_times_255(const Image& image) {
  const std::size_t n = std::size_t{image.width} * image.height;
  std::vector<float> p(n);
  const std::uint8_t ch = image.channels;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* px = &image.pixels[i * ch];
    float l;
    // A fourth channel is ignored, and with one or two channels the first is taken as the grey
    // value.
    if (ch >= 3) {
      l = 0.2126f * (static_cast<float>(px[0]) / 255.0f) + 0.7152f * (static_cast<float>(px[1]) / 255.0f) +
          0.0722f * (static_cast<float>(px[2]) / 255.0f);
    } else {
      l = static_cast<float>(px[0]) / 255.0f;
    }
    p[i] = l * 255.0f;
  }
  return p;
}

}  // namespace

// Smaller pictures are enlarged too, so the pixel thresholds meet a similar scale: 4000 x 3000
// becomes 800 x 600. Both sides must be above 0, which estimate_horizon_image checks first.
Image fit_for_horizon(const Image& image) {
  const double ratio = std::min(static_cast<double>(kFitSide) / image.width, static_cast<double>(kFitSide) / image.height);
  const std::uint32_t W = fitted_side(image.width, ratio);
  const std::uint32_t H = fitted_side(image.height, ratio);
  if (W == image.width && H == image.height) return image;
  const std::uint8_t ch = image.channels;
  const Tent rows = tent(image.height, H);
  const Tent cols = tent(image.width, W);
  Image out{W, H, ch, std::vector<std::uint8_t>(std::size_t{W} * H * ch)};
  // Vertical pass, then horizontal, one output row at a time: the same sums as two whole passes
  // with one row of the intermediate in memory.
  std::vector<float> row(std::size_t{image.width} * ch);
  for (std::uint32_t y = 0; y < H; ++y) {
    const float* wy = &rows.weights[rows.offset[y]];
    for (std::size_t i = 0; i < row.size(); ++i) {
      float acc = 0.0f;
      for (std::uint32_t t = 0; t < rows.length[y]; ++t) {
        acc += static_cast<float>(image.pixels[std::size_t{rows.start[y] + t} * row.size() + i]) * wy[t];
      }
      row[i] = acc;
    }
    for (std::uint32_t x = 0; x < W; ++x) {
      const float* wx = &cols.weights[cols.offset[x]];
      for (std::uint8_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (std::uint32_t t = 0; t < cols.length[x]; ++t) acc += row[std::size_t{cols.start[x] + t} * ch + c] * wx[t];
        out.pixels[(std::size_t{y} * W + x) * ch + c] =
            static_cast<std::uint8_t>(std::round(std::clamp(acc, 0.0f, 255.0f)));
      }
    }
  }
  return out;
}

EdgePoints find_edge_points(std::span<const float> p, std::uint32_t width, std::uint32_t height) {
  EdgePoints points;
  if (width < 3 || height < 3) return points;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return p[std::size_t{y} * width + x]; };
  for (std::uint32_t y = 1; y + 1 < height; ++y) {
    for (std::uint32_t x = 1; x + 1 < width; ++x) {
      // Sobel gradients; the loops leave out the outermost pixels because each point needs all
      // eight neighbours.
      const float gx = (at(x + 1, y - 1) + 2.0f * at(x + 1, y) + at(x + 1, y + 1)) -
                       (at(x - 1, y - 1) + 2.0f * at(x - 1, y) + at(x - 1, y + 1));
      const float gy = (at(x - 1, y + 1) + 2.0f * at(x, y + 1) + at(x + 1, y + 1)) -
                       (at(x - 1, y - 1) + 2.0f * at(x, y - 1) + at(x + 1, y - 1));
      if (!(std::sqrt(gx * gx + gy * gy) * 0.25f >= kEdgeThreshold)) continue;
      const float ax = std::fabs(gx);
      const float ay = std::fabs(gy);
      const EdgePoint point{static_cast<float>(x), static_cast<float>(y)};
      // A gradient that is mostly vertical means a horizontal edge. The factor 3 admits edges
      // within about 18 degrees of an axis, wider than the 10 degrees searched, and drops
      // diagonals.
      if (ay > 3.0f * ax) {
        points.horizontal.push_back(point);
      } else if (ax > 3.0f * ay) {
        points.vertical.push_back(point);
      }
    }
  }
  return points;
}

// Keeps every step-th point, with the step rounded up so the cap holds: 100,000 points give step 3
// and leave 33,334. More than 20,000 always remain, so thinning cannot push a group below its
// minimum in choose_edge_family.
void thin_edge_points(std::vector<EdgePoint>& points) {
  if (points.size() <= kMostPoints) return;
  const std::size_t step = (points.size() + kMostPoints - 1) / kMostPoints;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); i += step) points[kept++] = points[i];
  points.resize(kept);
}

// Vertical edges win whenever there are enough of them, even if horizontal ones are more numerous.
EdgeFamily choose_edge_family(std::size_t vertical, std::size_t horizontal) {
  if (vertical >= kMinimumVertical) return EdgeFamily::Vertical;
  if (horizontal >= kMinimumHorizontal) return EdgeFamily::Horizontal;
  return EdgeFamily::None;
}

std::optional<float> level_from_scores(std::span<const float> scores) {
  if (scores.size() != kCandidates) return std::nullopt;
  int best = 0;
  float sum = 0.0f;
  for (int i = 0; i < kCandidates; ++i) {
    if (scores[i] >= scores[best]) best = i;  // a tie goes to the larger angle
    sum += scores[i];
  }
  const float mean = sum / static_cast<float>(kCandidates);
  const float angle = candidate_angle(best);
  // The peak must stand at least a quarter above the mean, so flat scores give no answer. A best
  // angle beyond 5 degrees is rejected rather than cut back to 5.
  if (!(mean > 0.0f) || !(scores[best] / mean >= 1.25f) || !(std::fabs(angle) <= 5.0f)) return std::nullopt;
  if (std::fabs(angle) < 0.2f) return 0.0f;
  // The sign flips because the result is the correction, not the tilt: a best candidate of 2.3
  // returns -2.3.
  return std::round(angle * -10.0f) / 10.0f;
}

std::optional<float> estimate_horizon_image(const Image& image) {
  // The later stages index pixels without checks, so the buffer must match the stated size
  // exactly.
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4 ||
      image.pixels.size() != std::size_t{image.width} * image.height * image.channels) {
    return std::nullopt;
  }
  const Image fitted = fit_for_horizon(image);
  const std::uint32_t W = fitted.width;
  const std::uint32_t H = fitted.height;
  // With the longer side at 800, this turns away strips longer than about 50 to 1.
  if (W < kMinimumSide || H < kMinimumSide) return std::nullopt;

  EdgePoints points = find_edge_points(luminance_times_255(fitted), W, H);
  if (points.horizontal.size() + points.vertical.size() < kMinimumPoints) return std::nullopt;
  thin_edge_points(points.horizontal);
  thin_edge_points(points.vertical);
  const EdgeFamily family = choose_edge_family(points.vertical.size(), points.horizontal.size());
  if (family == EdgeFamily::None) return std::nullopt;
  const auto& chosen = family == EdgeFamily::Vertical ? points.vertical : points.horizontal;

  const float W_f = static_cast<float>(W);
  const float H_f = static_cast<float>(H);
  const float D = std::sqrt(W_f * W_f + H_f * H_f);
  // A point's distance from the origin is at most the diagonal D, so adding D keeps rho between
  // about 0 and 2D. Bins are one pixel wide; 800 x 600 gives D = 1000 and 2004 bins.
  std::vector<std::uint32_t> histogram(static_cast<std::size_t>(2.0f * D) + 4);
  std::vector<float> scores;
  scores.reserve(kCandidates);
  for (int i = 0; i < kCandidates; ++i) {
    const float theta = candidate_angle(i) * 0.017453292f;
    const float s = std::sin(theta);
    const float c = std::cos(theta);
    std::fill(histogram.begin(), histogram.end(), 0u);
    for (const EdgePoint& pt : chosen) {
      // Points on one line tilted by theta share the same rho, so at the right angle they fall
      // into few bins.
      const float rho = family == EdgeFamily::Horizontal ? pt.y * c - pt.x * s + D : pt.x * c + pt.y * s + D;
      std::size_t bin = rho > 0.0f ? static_cast<std::size_t>(rho) : 0;
      if (bin < histogram.size()) ++histogram[bin];
    }
    double score = 0.0;
    // Squaring rewards concentration: 100 points in one bin score 10,000, but spread evenly over
    // ten bins only 1,000.
    for (std::uint32_t n : histogram) score += static_cast<double>(n) * n;
    scores.push_back(static_cast<float>(score));
  }
  return level_from_scores(scores);
}

// An unreadable file and a photo without a clear tilt both give nullopt, so the caller cannot tell
// them apart.
std::optional<float> estimate_horizon(const fs::path& path) {
  auto image = decode_by_extension(path);
  if (!image) return std::nullopt;
  return estimate_horizon_image(*image);
}

// Returns one entry per item in the same order; an item without a path keeps its file_id and gets
// no angle.
std::vector<LevelEntry> level_batch(std::vector<LevelItem> items) {
  std::vector<LevelEntry> out;
  out.reserve(items.size());
  for (auto& item : items) {
    std::optional<float> angle;
    if (item.path) {
      try {
        angle = estimate_horizon(*item.path);
      } catch (const std::exception&) {
        angle = std::nullopt;  // one photo's failure never ends the batch
      }
    }
    out.push_back({item.file_id, angle});
  }
  return out;
}

}  // namespace tarnwick::cull
