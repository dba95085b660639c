// How sharp a photo is, from the Laplacian of grey copies of it: the whole frame at a fixed
// width, the best region of a fixed grid, and each face. The numbers are exact functions of the
// pixels (no fused multiply-adds), the same on every run and every machine, so a photo culled
// twice is measured the same and the picks do not move.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "media/image.h"

namespace tarnwick::cull {

// An 8-bit grey image, rows top to bottom.
struct GreyImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height
};

// Rec. 601 luma, rounded; grey images keep their grey and alpha is dropped.
GreyImage to_grey(const Image& image);

// Resizes to exactly width x height with a separable triangle (tent) filter, widened by the
// shrink factor when shrinking so that every source pixel contributes. Sides below 1 count as
// 1; an empty image gives a black one.
GreyImage resize_triangle(const GreyImage& grey, std::uint32_t width, std::uint32_t height);

// One value per pixel, row by row: the four neighbours' sum less four times the pixel, a
// neighbour beyond the border being the nearest edge pixel. Empty for an empty image.
std::vector<double> luma_laplacian(const GreyImage& grey);

// The mean squared deviation from the mean; 0 for an empty list.
double population_variance(const std::vector<double>& values);

// Whole-frame sharpness: the variance of the Laplacian at 800 pixels wide (height scaled, at
// least 1). 0 for an empty image.
double frame_sharpness(const GreyImage& grey);

// Best-region sharpness: the frame at exactly 1200 x 800, cut into 8 rows of 12 blocks of
// 100 x 100; the 95th percentile of the 96 blocks' Laplacian variances. 0 for an empty image.
double peak_sharpness(const GreyImage& grey);

// A face's sharpness: its rectangle (x, y, width, height in pixels of the image) clamped to the
// image, at 160 x 160, the variance of its Laplacian. 0 for an empty image.
double face_sharpness(const GreyImage& grey, const std::array<std::uint32_t, 4>& rect);

}  // namespace tarnwick::cull
