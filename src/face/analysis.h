// What the rest of the program learns about the faces in a photo. The face engine answers three
// kinds of request (the full analysis for culling, the summary for gallery previews, the bare
// count for the source scan's people filter); each request owns its photo (the full analysis a
// share of one that nobody changes) and its reply senders, and its caller waits only as long as it chooses: a reply released unsent, or
// one that comes after the caller stopped waiting, means "no faces measured".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "media/image.h"
#include "util/channel.h"

namespace tarnwick::face {

// The closed eyes among the faces large enough for the eye test.
struct EyesSummary {
  std::uint32_t closed = 0;  // faces with both eyes closed
  bool main_closed = false;  // one of the main faces has both eyes closed
  bool operator==(const EyesSummary&) const = default;
};

// One face of the full analysis.
struct FaceBox {
  std::array<double, 4> box{};         // left, top, right, bottom as fractions of the photo
  std::array<std::uint32_t, 4> rect{};  // x, y, width, height in photo pixels; sides at least 1
  double area = 0;                      // of the box, as a fraction of the photo
  float blink = 0;                      // the larger eye-blink score; 0 when not analysed
  float smile = 0;                      // the mean smile score; 0 when not analysed
  bool operator==(const FaceBox&) const = default;
};

struct FaceAnalysis {
  std::uint32_t count = 0;             // faces found, at most 100
  std::optional<EyesSummary> eyes;     // absent when no face qualified for the eye test
  std::vector<FaceBox> faces;          // every face found, largest first
};

// The photo of a full analysis, which the face engine only reads: shared with the caller, who may
// go on reading it while the faces are measured, instead of copied for the face thread (some 5 MB
// of every culled photo). Made from a shared photo, or from an Image, which it then holds alone.
class SharedPhoto {
 public:
  SharedPhoto(std::shared_ptr<const Image> photo) : photo_(std::move(photo)) {}
  SharedPhoto(Image photo) : photo_(std::make_shared<const Image>(std::move(photo))) {}
  const Image& operator*() const { return *photo_; }
  const Image* operator->() const { return photo_.get(); }

 private:
  std::shared_ptr<const Image> photo_;  // never null
};

struct FaceAnalysisRequest {
  Sender<FaceAnalysis> reply;
  SharedPhoto photo;
};

// The face summary of a gallery preview: the count on `count` and then, only when `want_eyes`
// is set, the closed eyes (none when no face qualified) on `eyes`.
struct FaceSummaryRequest {
  Sender<std::uint32_t> count;
  Sender<std::optional<EyesSummary>> eyes;
  Image photo;
  bool want_eyes = false;
};

// The bare face count of the source scan's people filter.
struct FaceCountRequest {
  Sender<std::uint32_t> reply;
  Image photo;
};

// How long each caller waits for its answer after handing the request off; a request still
// queued when its caller has stopped waiting is dropped unrun.
inline constexpr std::chrono::milliseconds kAnalysisWait{3500};
inline constexpr std::chrono::milliseconds kSummaryWait{2000};
inline constexpr std::chrono::milliseconds kCountWait{8000};

// Hands a full analysis to the face engine and returns at once; the engine answers on the
// request's sender. Empty when this build carries no face models: the caller then measures no
// faces.
using AnalyseFaces = std::function<void(FaceAnalysisRequest request)>;

}  // namespace tarnwick::face
