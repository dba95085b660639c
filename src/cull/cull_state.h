// The application's one shared cull object, made at start-up and handed to the cull stage, the
// cull commands, the hand-off and the judge: where the ONNX Runtime library is, the culling
// models' registry, the loaded embedding model, the per-job picks cache, and the face engine's
// full analysis.
#pragma once

#include <chrono>
#include <filesystem>
#include <atomic>
#include <memory>
#include <mutex>

#include "face/analysis.h"
#include "models/registry.h"
#include "util/clock.h"
#include "util/notify.h"

namespace tarnwick::cull {

// The loaded cull embedding model, shared by every cull worker (defined with the embedding).
struct CullSession;
// The per-job picks, with their own lock (defined with the picks cache).
struct PicksCache;
// What the background re-cull remembers of the photos it tried (defined with the cull model task).
struct CullAttempts;

struct CullState {
  std::filesystem::path onnx_runtime_library;
  // A stale entry of the picks cache younger than this is still served.
  Clock::Duration picks_refresh = std::chrono::seconds(2);
  std::shared_ptr<models::ModelsState> models;
  // The embedding model's catalogue entry (its files, sizes and digests), filled by set-up from
  // the catalogue. Without one the model is never loaded: its files could not be verified.
  models::ModelSpec cull_model;

  std::mutex cull_model_mu;  // "cull model": guards `session`
  std::shared_ptr<CullSession> session;

  std::shared_ptr<PicksCache> picks;  // "cull picks" lives inside

  // Empty when this build carries no face models: photos are then culled without faces.
  face::AnalyseFaces analyse_faces;

  // Woken each time a photo's signals are saved whole, so the judge looks at it without waiting
  // for its own round; a judge that is not waiting then finds the photo on its next round.
  Notify judge_wakeup;
  // Whether the judge runs on the GPU; the judge server sets it, the cull view shows it.
  std::atomic<bool> judge_on_gpu{true};

  std::shared_ptr<CullAttempts> attempts;
};

// A cull object with an empty picks cache, nothing loaded and nothing tried yet.
std::shared_ptr<CullState> new_cull_state(std::filesystem::path onnx_runtime_library,
                                          std::shared_ptr<models::ModelsState> models);

}  // namespace tarnwick::cull
