/*
 * Assembles the upload context that a job's stages share. The host and the client settings are
 * worked out from the environment or the defaults, then new_job_uploader joins them with the
 * caller's credentials and the account's capabilities. The result is handed out as pointer to
 * const, so its fields are settled before any stage sees them.
 */
#include "tus/job_uploader.h"

#include <cstdlib>

#include "gallery/account.h"
#include "util/text.h"

namespace tarnwick::tus {

namespace {

// The variable's value without surrounding blanks; empty when unset.
std::string_view environment_value(std::string_view name) {
  const char* set = std::getenv(std::string(name).c_str());
  // The view points into the environment's own storage, not into the temporary name, so callers
  // copy it before the variable can change.
  std::string_view value = set ? set : "";
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

}  // namespace

std::string video_upload_host() {
  const std::string_view host = environment_value(kVideoUploadHostVariable);
  if (host.empty()) return std::string(kVideoUploadHost);
  // check_tus_endpoint compares hosts byte for byte, so "LocalHost:8443" has to become
  // "localhost:8443" to match.
  return ascii_lower(host);
}

http::ClientSettings job_upload_client_settings() {
  http::ClientSettings settings;
  settings.connect_limit = std::chrono::seconds(15);
  settings.read_limit = std::chrono::seconds(90);
  settings.follow_redirects = false;
  if (const std::string_view ca = environment_value(kVideoUploadCaVariable); !ca.empty()) settings.ca_file = std::string(ca);
  return settings;
}

Result<std::shared_ptr<const JobUploader>> new_job_uploader(std::shared_ptr<db::Store> store, std::string server,
                                                            std::string token, bool without_gallery) {
  auto client = http::Client::build(job_upload_client_settings());
  if (!client) return fail(client.error());
  auto uploader = std::make_shared<JobUploader>();
  uploader->server = std::move(server);
  uploader->token = std::move(token);
  uploader->client = std::move(*client);
  uploader->upload_host = video_upload_host();
  if (!without_gallery && store) {
    uploader->face_count = gallery::account_capabilities(*store, "face_count");
    uploader->eyes_state = gallery::account_capabilities(*store, "eyes_state");
  }
  // Moved only now, because the capability reads above still dereference the store.
  uploader->store = std::move(store);
  return std::shared_ptr<const JobUploader>(std::move(uploader));
}

}  // namespace tarnwick::tus
