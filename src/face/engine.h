// The face engine: the three model slots and the face threads that answer every face request of
// the program. One engine serves the cull worker's full analyses, the preview stage's summaries
// and the source scan's counts; its models stay loaded for as long as it lives, and it lives at
// least as long as any request it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "face/analysis.h"
#include "face/face_model.h"
#include "face/face_pool.h"
#include "media/image.h"
#include "util/clock.h"

namespace tarnwick::face {

class FaceEngine {
 public:
  // An engine for `models` with `threads` face threads on `clock` (which must outlive it). The
  // models load on first use.
  FaceEngine(FaceModelBytes models, std::size_t threads, const Clock& clock, ModelLoader loader = load_face_model);
  FaceEngine(const FaceEngine&) = delete;
  FaceEngine& operator=(const FaceEngine&) = delete;
  // Drops the queued requests (their callers' channels close) and waits for the running ones.
  ~FaceEngine() = default;

  // Each hands its request to the face threads and returns at once. A request still queued when
  // its caller stops waiting (kAnalysisWait, kSummaryWait, kCountWait from now) is dropped unrun.
  // Safe from several threads.
  void analyse(FaceAnalysisRequest request);
  void summarise(FaceSummaryRequest request);
  void count(FaceCountRequest request);

  // The face count of `photo`, waiting at most kCountWait for it; none when the faces could not
  // be counted in that time. Blocks the calling thread, which must not be a face thread.
  std::optional<std::uint32_t> count_within_limit(Image photo);

  const FaceModels& models() const { return models_; }
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  FaceModels models_;
  // Declared last, so its threads have ended before the models go.
  FacePool pool_;
};

// The engine of the face models this program carries, with face threads for this machine; none
// when the program carries no face models, and every face request then goes unanswered.
std::shared_ptr<FaceEngine> carried_face_engine(const Clock& clock);

// The cull worker's full analysis through `engine`; empty without an engine.
AnalyseFaces analyse_faces_with(std::shared_ptr<FaceEngine> engine);

}  // namespace tarnwick::face
