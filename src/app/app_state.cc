/*
 * Builds the small context structs that feature functions take, each made afresh from the one
 * application state whenever that state is passed where a context is expected.
 */
#include "app/app_state.h"

#include "jobs/create.h"
#include "originals/start.h"
#include "pipeline/runner.h"

namespace tarnwick {

AppState::operator jobs::JobsContext() {
  // Designated initialisers must follow the order in which JobsContext declares its fields.
  return {.store = store,
          .active = active,
          .queued = queued,
          .followers = followers,
          .pipeline = pipeline,
          .gallery_account = gallery_account,
          .credentials = credentials,
          .gallery_client = gallery_client,
          .job_tasks = job_tasks,
          .blocking = blocking,
          .clock = clock};
}

// `.jobs = *this` runs the JobsContext conversion above, so a field added there reaches this
// context and the two below as well.
AppState::operator CreationContext() {
  return {.jobs = *this, .facts = facts, .warm_up = warm_up, .face_counter = face_counter};
}

AppState::operator pipeline::PipelineContext() {
  return {.jobs = *this, .previews_dir = previews_dir, .faces = faces, .cloud = cloud, .cull = cull};
}

AppState::operator originals::OriginalsContext() {
  return {.jobs = *this, .uploaders = originals_uploaders, .handoff = handoff, .cull = cull, .previews_dir = previews_dir};
}

}  // namespace tarnwick
