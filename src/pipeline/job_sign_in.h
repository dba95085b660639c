// The gallery sign-in a job may use now: the one saved on this computer, and only for a job
// created under that account's service and studio, so that nothing of one studio's job goes to
// another's.
#pragma once

#include <optional>
#include <string>

#include "gallery/gallery_access.h"
#include "jobs/registry.h"

namespace tarnwick::pipeline {

// Nothing when no one is signed in, when the saved sign-in is for another service or studio than
// the job's, or when it cannot be read.
std::optional<gallery::GalleryAccess> job_sign_in(const jobs::JobsContext& state, const std::string& job_id);

}  // namespace tarnwick::pipeline
