// The bodies of the three face requests, run on a face thread: the full analysis, the summary
// and the count. Each sends what it measured on the request's senders and releases them; a
// detection failure sends nothing, so the caller's channel closes empty.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "face/analysis.h"
#include "face/detector.h"
#include "face/face_model.h"
#include "face/face_scores.h"

namespace tarnwick::face {

inline constexpr std::uint32_t kMostFaces = 100;     // counts above this are reported as this
inline constexpr std::size_t kScoredFaces = 12;      // the full analysis scores the largest 12
inline constexpr float kEyeTestSide = 40.0f;         // fitted pixels on the shorter box side
inline constexpr std::size_t kMainFaces = 3;         // the largest three are the main faces

// Both eyes count as closed from a blink score of 0.5 each.
bool eyes_closed(const FaceScores& scores);

// The larger of the two blink scores; when one is not a number, the other.
float blink_of(const FaceScores& scores);

// A detection as a face of the full analysis: its box as fractions of the photo and its pixel
// rectangle, clipped to the photo (width x height pixels), with blink and smile left at 0.
FaceBox photo_box(const FaceDetection& face, float scale, std::uint32_t width, std::uint32_t height);

void analyse_faces(const FaceModels& models, FaceAnalysisRequest request);
void summarise_faces(const FaceModels& models, FaceSummaryRequest request);
void count_faces(const FaceModels& models, FaceCountRequest request);

}  // namespace tarnwick::face
