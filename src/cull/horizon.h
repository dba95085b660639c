// Horizon level estimation: by how many degrees a photo's scene is tilted, found from its one
// dominant family of straight edges (near-vertical ones when there are enough, else
// near-horizontal ones), and the straightening that levels it. No state, no locks: batches may
// run side by side.
//
// Angles are in image coordinates (x right, y down): a scene turned clockwise on screen by phi
// (horizontal lines lower at their right end) has its best candidate at +phi, and the
// suggestion is -phi.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "media/image.h"

namespace tarnwick::cull {

// The straightening that levels the photo in `path`, in degrees with one decimal (0 for a scene
// already level within 0.2 degrees), or nothing when the file can't be read or decoded (the
// decoder is chosen by the extension: JPEG, PNG, TIFF, WebP), the picture is too small, has too
// few clear edges, no direction stands out, or the tilt exceeds 5 degrees.
std::optional<float> estimate_horizon(const std::filesystem::path& path);
// The same for a decoded picture.
std::optional<float> estimate_horizon_image(const Image& image);

// One photo of a level batch: its file id and the image to look at, if there is one.
struct LevelItem {
  std::int64_t file_id = 0;
  std::optional<std::filesystem::path> path;
};
struct LevelEntry {
  std::int64_t file_id = 0;
  std::optional<float> angle;
  bool operator==(const LevelEntry&) const = default;
};
// One entry per item, in order; an item without a path is not read, and a failing item only
// loses its own angle. Runs the photos one after another on the calling thread.
std::vector<LevelEntry> level_batch(std::vector<LevelItem> items);

// The steps, for the tests.

// Fitted into 800 x 800 with the aspect ratio kept (small pictures are enlarged), with a
// separable tent filter; a picture already of the fitted size comes back unchanged.
Image fit_for_horizon(const Image& image);

struct EdgePoint {
  float x = 0;
  float y = 0;
};
struct EdgePoints {
  std::vector<EdgePoint> horizontal;  // on near-horizontal edges, in scan order
  std::vector<EdgePoint> vertical;    // on near-vertical edges, in scan order
};
// Sobel over the interior of `p` (luminance times 255, row by row): a pixel whose gradient
// magnitude times 0.25 reaches 40 joins the horizontal list when |gy| > 3|gx|, else the
// vertical list when |gx| > 3|gy|, else neither.
EdgePoints find_edge_points(std::span<const float> p, std::uint32_t width, std::uint32_t height);

// Keeps every k-th point (k = ceil(n / 40,000)) of a list longer than 40,000.
void thin_edge_points(std::vector<EdgePoint>& points);

enum class EdgeFamily { None, Vertical, Horizontal };
// The vertical family with at least 400 points, else the horizontal one with at least 300.
EdgeFamily choose_edge_family(std::size_t vertical, std::size_t horizontal);

// The suggestion from the 201 candidate scores (candidates -10.0 ... +10.0 degrees by 0.1):
// the highest score wins (the larger angle on a tie) when it reaches 1.25 times the mean and
// lies within 5 degrees.
std::optional<float> level_from_scores(std::span<const float> scores);

}  // namespace tarnwick::cull
