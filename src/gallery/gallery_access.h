// What a running job's calls to the gallery service need: where to send them, as whom, and
// through which client. The job's upload context hands this out; the reports and the video
// record calls take nothing more of it.
#pragma once

#include <memory>
#include <string>

#include "util/http.h"

namespace tarnwick::gallery {

struct GalleryAccess {
  // The service address saved with the account when the job started, without a trailing "/".
  std::string server;
  // The publish token saved for that address. It travels only in the Authorization header of
  // requests to `server`, and the client never follows a redirect with it.
  std::string token;
  // The shared gallery client of the application.
  std::shared_ptr<const http::Client> client;
};

}  // namespace tarnwick::gallery
