// The video follower: after the video stage has handed a video to the gallery service, the
// service still transcodes it ("processing"). One follower per job asks the service about each
// such video until it is "ready" or "failed", and then decides the finished job's status again.
// It runs beside the job's runner, so videos that reach "processing" later in the run are followed
// too, and gives up after three hours in which no video changed, leaving the rest "processing" for
// a later follower (the next snapshot read, job start or application start starts one).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "jobs/registry.h"
#include "util/clock.h"

namespace tarnwick::pipeline {

// The first wait between two polling rounds, and the wait after a round that changed something.
inline constexpr Clock::Duration kFollowDelay = std::chrono::seconds(5);
// Rounds without change wait half as long again each time, up to this.
inline constexpr Clock::Duration kFollowDelayCap = std::chrono::seconds(60);
// The follow ends after this long without any video changing status.
inline constexpr Clock::Duration kFollowGiveUp = std::chrono::hours(3);

inline constexpr std::string_view kStillWaitingForUpload =
    "Plumeris is still waiting for this upload. Retry to send it again.";

// One follow of the job's processing videos, on the state's clock: starts only when the saved
// account is the one the job was created under and a sign-in for its service exists, then polls
// until nothing is left to follow, the service ends the sign-in or no longer knows the job's
// gallery or video, nothing changed for kFollowGiveUp, a store read fails, or `stop` is
// requested. Ends silently in every case; clears the job's offline flag if it set it. The
// registry (jobs::ensure_follower) runs it again when asked meanwhile. Blocking.
void follow_video_processing(const jobs::JobsContext& state, platform::AppHandle& handle, const std::string& job_id,
                             std::stop_token stop);

// Makes follow_video_processing the pipeline's video follower.
void install_video_follower(const jobs::JobsContext& state);

}  // namespace tarnwick::pipeline
