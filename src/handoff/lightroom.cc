/*
 * Turns a hand-off request into JSON text and puts it in a folder so that a reader sees either the
 * earlier request or the whole new one. The text is built first and then placed under a name made
 * from the job id. Placing does not check that id, so usable_as_request_name has to accept it
 * beforehand.
 */
#include "handoff/lightroom.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "util/file_error.h"
#include "util/json.h"
#include "util/owned_fd.h"

namespace tarnwick::handoff {
namespace fs = std::filesystem;
namespace {

Result<void> write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    // A write may take only part of the text: if 60 of 100 bytes go out, the next round sends the
    // remaining 40.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("write", path, errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> lightroom_request_text(const LightroomRequest& request) {
  Json out = Json::object();
  out["createdAt"] = request.created_at;
  out["jobId"] = request.job_id;
  out["jobName"] = request.job_name;
  out["others"] = request.others ? Json(*request.others) : Json(nullptr);
  out["selects"] = request.selects;
  out["smartPreviews"] = true;
  out["version"] = 1;
  try {
    return out.dump();
  } catch (const Json::exception& e) {
    return fail(AppError::msg(fmt::format("Couldn't write the Lightroom request: {}", e.what())));
  }
}

bool usable_as_request_name(std::string_view job_id) {
  if (job_id.empty()) return false;
  for (char c : job_id) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // Refusing "/" and "." keeps the name inside the folder.
    if (!plain) return false;
  }
  return true;
}

Result<void> place_lightroom_request(const fs::path& folder, std::string_view job_id, std::string_view text) {
  const fs::path temp = folder / fmt::format("{}.json.tmp", job_id);
  const fs::path target = folder / fmt::format("{}.json", job_id);
  {
    // O_TRUNC empties a temporary file left by an earlier failed attempt.
    OwnedFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(file_error("create", temp, errno));
    if (auto written = write_all(fd.get(), text, temp); !written) return written;
    if (::fsync(fd.get()) != 0) return fail(file_error("flush", temp, errno));
    // release() gives up ownership first, so the descriptor isn't closed twice and close's error
    // is still reported.
    if (::close(fd.release()) != 0) return fail(file_error("close", temp, errno));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved now because unlink may overwrite errno.
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(AppError::io(fmt::format("Couldn't place the Lightroom request: {}", std::strerror(err))));
  }
  // The new name is only lasting once the folder itself is on the disk.
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

}  // namespace tarnwick::handoff
