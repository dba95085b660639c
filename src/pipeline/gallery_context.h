// What the gallery side of a pass (the preview workers and the photo-publish workers) takes from
// the run: the store, the previews folder, the signed-in gallery access, the face switches and
// the face measurement, and the start of the publishing back-off. Made once when a run starts and
// shared read-only by every worker of every pass of that run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "face/analysis.h"
#include "gallery/gallery_access.h"
#include "jobs/job_control.h"
#include "media/image.h"
#include "pipeline/copy_stage.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/memory_budget.h"

namespace tarnwick::pipeline {

// Which face measurements the gallery of the job takes: on only for a job with a gallery whose
// signed-in account lists "face_count" (count) or "eyes_state" (eyes).
struct FaceSwitches {
  bool count = false;
  bool eyes = false;
};

using face::EyesSummary;

// One face measurement of a finished preview. The measurement sends the face count on `count`
// and then, only when `want_eyes` is set, the closed eyes (none when no face qualified) on
// `eyes`; releasing a sender unsent means "no answer".
using face::FaceSummaryRequest;

// Hands one photo's face measurement off and returns at once; nobody waits for the answer past
// the stage's limits.
using SummariseFaces = std::function<void(FaceSummaryRequest request)>;

struct GalleryStageContext {
  std::shared_ptr<db::Store> store;
  std::filesystem::path previews_dir;
  // The service address and publish token saved when the run started (both empty for a job
  // without a gallery) and the application's gallery client.
  gallery::GalleryAccess gallery;
  FaceSwitches faces;
  // Empty while this build has no face models: previews are then made without measuring faces,
  // and the face columns keep what they hold.
  SummariseFaces summarise_faces;
  // The first wait after a passing publishing failure.
  Clock::Duration retry_base = std::chrono::seconds(2);
  // The sign-in saved now, when it is for the run's service and studio: what publishing goes
  // on with after the service said the run's own sign-in has ended. Empty, or nothing: there
  // is none to go on with yet.
  std::function<std::optional<gallery::GalleryAccess>()> current_sign_in;
  // What tests may hook into the read that takes a photo's first digest (`after_chunk` only).
  CopyHooks digest_read;
};

// What the photo-publish workers of one pass share about the service's answers.
struct PublishingState {
  // Photos this pass has published.
  std::atomic<std::uint64_t> published{0};
  // Set once a photo met only unreadable answers, as many as a photo is given, while no photo got
  // through: the service is answering nothing this version can read, and the pass publishes no
  // more. Its photos stay as they are for a retry.
  std::atomic<bool> unreadable{false};
};

// What the pass hands each gallery worker; all of it outlives the worker.
struct GalleryTask {
  const GalleryStageContext& context;
  const db::JobRecord& job;
  const std::vector<std::string>& destinations;  // the job's destination paths, by index
  const FilesById& files;
  jobs::JobControl& control;
  // The memory the pass's preview workers share out among their full-size decodes (none: no
  // bound).
  MemoryBudget* preview_memory = nullptr;
  // Shared by the pass's photo-publish workers (none: each worker keeps its own).
  PublishingState* publishing = nullptr;
};

}  // namespace tarnwick::pipeline
