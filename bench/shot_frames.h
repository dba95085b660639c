// The frames of a wedding shot in bursts, as the cull's benchmarks make them: a frame is its
// scene (a 384-value embedding) plus a little noise, with zero to three faces and a peak, all
// drawn from one seeded generator in a fixed order, so every run makes the same frames.
#pragma once

#include <random>
#include <vector>

#include "db/records.h"

namespace tarnwick::bench {

inline constexpr int kDims = 384;

struct Photo {
  std::vector<float> embedding;
  std::vector<db::FaceSignal> faces;
  double peak = 1;
};

// The draws of one shoot, in the order the frames take them.
struct ShootDraws {
  std::mt19937 rng{7};
  std::normal_distribution<float> gauss{0, 1};
  std::uniform_int_distribution<int> burst{1, 8};
  std::uniform_real_distribution<double> unit{0, 1};
};

// One frame of `scene`.
inline Photo frame_of(const std::vector<float>& scene, ShootDraws& d) {
  Photo p;
  p.embedding.resize(kDims);
  for (int i = 0; i < kDims; ++i) p.embedding[i] = scene[i] + 0.25F * d.gauss(d.rng);
  const int faces = static_cast<int>(d.unit(d.rng) * 4);
  for (int f = 0; f < faces; ++f) {
    db::FaceSignal face;
    face.area = 0.003 + 0.05 * d.unit(d.rng);
    face.sharp = 50 + 100 * d.unit(d.rng);
    face.blink = static_cast<float>(d.unit(d.rng) * 0.8);
    face.smile = static_cast<float>(d.unit(d.rng));
    face.box = {0.1, 0.1, 0.2, 0.2};
    p.faces.push_back(face);
  }
  p.peak = 20 + 200 * d.unit(d.rng);
  return p;
}

}  // namespace tarnwick::bench
