// The model keeper: one background task per catalogue model that keeps the model's files
// present and verified on disk and publishes its state in the registry.
//
// Each pass looks at the model's folder: a model that is ready, not reported damaged and
// complete with the files it was verified with is left alone; a complete folder whose files
// still carry the fingerprints of the bytes last verified is ready again; any other complete
// folder is hashed in full; a model with missing or damaged files is downloaded, file by file,
// over https only, resuming partial files by byte range. A file is taken into a ready model only once its SHA-256 matched the
// catalogue's digest in this run (or carries the fingerprint of such a match), so a model with
// no published digest never becomes ready. A failed pass is tried again after a growing wait.
//
// The tasks never hold back for a running job and never hold a registry lock across file or
// network work.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <stop_token>
#include <string>

#include "models/registry.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http.h"

namespace tarnwick::models {

// How model downloads reach their sources.
struct DownloadSettings {
  std::chrono::milliseconds connect_limit{15'000};
  // The longest wait for the next piece of an answer; a whole download has no time limit, so a
  // multi-gigabyte file is never cut off by time alone.
  std::chrono::milliseconds read_limit{30'000};
  // Certificate authorities trusted in place of the system's (a local stand-in host).
  std::optional<std::string> ca_file;
};

// The settings of a normal run: the limits above and TARNWICK_MODEL_CA.
DownloadSettings download_settings_from_environment();

// A client that refuses every address that is not https, redirects included. Fails with the
// client library's sentence.
Result<std::shared_ptr<http::Client>> build_download_client(std::chrono::milliseconds connect_limit,
                                                            std::chrono::milliseconds read_limit, bool https_only,
                                                            const std::optional<std::string>& ca_file);

// Downloads every file of the model that is missing, has the wrong size or fails its digest,
// then writes NOTICE.txt (replacing any earlier one). A file present with its catalogue size is
// hashed first (unless `already_verified` holds its fingerprint of this pass and the file still
// has it) and fetched again only when its digest differs. Partial files ("<file>.part") are
// resumed by byte range and kept across failures. Gives the fingerprints of the verified files
// in catalogue order. Fails with the sentence that becomes the model's "failed" message; a
// requested stop ends it as a failure too.
Result<std::vector<FileFingerprint>> download_model_file(
    const ModelSpec& spec, const std::filesystem::path& model_folder, const DownloadSettings& settings,
    std::stop_token stop, const std::map<std::string, FileFingerprint>& already_verified = {});

// The wait after the n-th consecutive failure (n >= 1): 5 s doubling to at most 600 s, plus a
// jitter of up to a tenth of that taken from the sub-second part of `now`.
std::chrono::seconds failure_delay(std::uint32_t failures, Clock::WallTime now);

// How one pass ended.
enum class PassEnd {
  Nothing,  // the model was ready, not reported damaged and complete
  Ready,    // it became ready (fingerprints, a full check or a download)
  Failed,   // its download failed; the state says why
  Stopped,  // a stop was requested during the pass
};

// One pass over one model (see the file comment); `failures` counts consecutive failed passes
// and is reset when the model becomes ready.
PassEnd model_pass(ModelsState& models, const ModelSpec& spec, const DownloadSettings& settings,
                   std::uint32_t& failures, std::stop_token stop);

// The wait between passes after success: until `changed` moves past `seen`, or a 60-second
// look finds a file missing, of the wrong size or no longer the file verified, or a stop is
// requested.
void wait_model_work(ModelsState& models, const ModelSpec& spec, std::uint64_t seen, const Clock& clock,
                     std::stop_token stop);

// The task body: passes and waits until a stop is requested.
void model_manager(std::shared_ptr<ModelsState> models, ModelSpec spec, DownloadSettings settings, const Clock& clock,
                   std::stop_token stop);

}  // namespace tarnwick::models
