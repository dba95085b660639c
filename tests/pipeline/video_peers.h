// The two peers of a video upload in the pipeline's tests: the real tus server behind https
// (tests/tus/video_host.mjs, one per test binary) and the Plumeris stand-in handing out credentials
// that this host accepts.
#pragma once

#include <stdexcept>
#include <string>

#include "standin.h"
#include "standin_data.h"
#include "tus/video_host.h"

namespace tarnwick::testing {

// The shared video host; throws (failing the test that asked) when it could not be started.
inline VideoHost& video_host() {
  std::string problem;
  auto* host = VideoHost::shared(problem);
  if (host == nullptr) throw std::runtime_error("the video host did not start: " + problem);
  return *host;
}

// Options of a stand-in whose credentials name the video host's endpoint and are signed with its
// key. The stand-in's library must also be the host's: see use_video_host_library.
inline standin::Options video_standin_options() {
  standin::Options options;
  options.video_endpoint = video_host().credentials("probe", 4102444800).endpoint;
  options.video_signing_key = "test-api-key";
  return options;
}

inline void use_video_host_library(standin::PlumerisStandIn& standin) {
  standin.edit([](standin::Data& d) { d.video_library = "library-7"; });
}

}  // namespace tarnwick::testing
