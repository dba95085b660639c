// The culling models' registry: which state each model of the catalogue is in, which ones a
// user found damaged, and the fingerprints of the files last verified. Nothing of it is kept
// between runs: every model starts "not downloaded" and the model manager finds its real state
// on disk again.
//
// The three collections sit behind their own mutexes, each taken alone for one lookup or
// update and never two together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/error.h"
#include "util/json_strict.h"
#include "util/notify.h"

namespace tarnwick::models {

inline constexpr std::string_view kCullModelId = "dinov2-small@8b1f705a";
inline constexpr std::string_view kJudgeModelId = "gemma-4-e4b-it@a69f018d";
// Photo search's model: "@" and the first seven hexadecimal digits of its pinned revision.
inline constexpr std::string_view kSearchModelId = "embeddinggemma-2-q4@daa72c5";

// One file of a model. The digests, sizes and addresses come from the catalogue data the build
// or a setting provides; nothing here makes them up.
struct ModelFile {
  std::string name;                  // relative to the model's folder; also its name in messages
  std::string sha256;                // 64 lower-case hexadecimal characters
  std::vector<std::string> sources;  // https addresses, tried in order
  std::uint64_t size = 0;            // exact length in bytes
};

struct ModelSpec {
  std::string id;  // names the model's folder and keys every registry map
  std::vector<ModelFile> files;
  std::string notice;  // written as NOTICE.txt after a download
};

struct NotDownloaded {
  bool operator==(const NotDownloaded&) const = default;
};
struct Downloading {
  bool operator==(const Downloading&) const = default;
};
struct Ready {
  bool operator==(const Ready&) const = default;
};
struct Failed {
  std::string message;
  bool operator==(const Failed&) const = default;
};
using ModelState = std::variant<NotDownloaded, Downloading, Ready, Failed>;

// {"state": "notDownloaded" | "downloading" | "ready" | "failed", "message" only when failed}
Json model_state_json(const ModelState& state);

// What binds a verification to one file: the identity of the bytes that were hashed. A file
// replaced by another (a new inode), rewritten in place (new change time, which no program can
// set back) or moved to another file system no longer has the fingerprint of its verification.
struct FileFingerprint {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write
  std::int64_t changed_ns = 0;   // last change of the inode (contents, name, mode)
  bool operator==(const FileFingerprint&) const = default;
};

// The fingerprint of the file open as `fd`, or of the file at `path` now (links followed, as a
// reader of the path would); nothing when it cannot be read or is not a regular file.
std::optional<FileFingerprint> fd_fingerprint(int fd);
std::optional<FileFingerprint> file_fingerprint(const std::filesystem::path& path);

struct ModelsState {
  std::filesystem::path folder;

  std::mutex states_mu;  // "model states"
  std::map<std::string, ModelState, std::less<>> states;
  std::mutex dirty_mu;  // "model dirty"
  std::set<std::string, std::less<>> dirty;
  std::mutex verified_mu;  // "model verified"
  std::map<std::string, std::vector<FileFingerprint>, std::less<>> verified;
  // The catalogue of this run: set once at start-up, before any task reads it, and only read
  // afterwards.
  std::vector<ModelSpec> catalogue;

  // Signalled when a model becomes ready and when one is marked damaged. A waiter reads the
  // generation before it looks, so no signal between its look and its wait is lost.
  Notify changed;
};

// The registry with the cull and judge models both "not downloaded".
std::shared_ptr<ModelsState> new_models_state(std::filesystem::path folder);

std::filesystem::path model_folder(const ModelsState& models, std::string_view id);

// Replaces the model's state; does not signal `changed`.
void set_model_state(ModelsState& models, std::string_view id, ModelState state);
// Nothing for an id without an entry.
std::optional<ModelState> model_state(ModelsState& models, std::string_view id);
// True only when the model's state is ready; an id without an entry is not.
bool model_is_ready(ModelsState& models, std::string_view id);

// Every file exists with exactly its catalogue size (metadata only; an empty list passes).
bool model_files_present(const std::filesystem::path& model_folder, std::span<const ModelFile> files);
// What a full check of one model file found.
enum class FileCheck {
  Matched,     // its SHA-256 equals the catalogue digest exactly
  Differed,    // it was read whole and its digest differs: it was deleted (a failed delete is ignored)
  Unreadable,  // it is missing, could not be read, changed while it was read, or the check was
               // stopped: left where it is, since none of these says anything about its bytes
  NoDigest,    // the catalogue gives no digest for it, so it cannot be checked: left where it is
};
// Checks one file of a model (the model folder joined with the file's name); deletes it only
// when its digest differs. The digest is taken through one open descriptor whose fingerprint is
// read before and after, so `matched`, when given, receives the fingerprint of exactly the bytes
// that matched. Reads every byte: run it off the async threads. A requested `stop` ends the read.
FileCheck check_model_file(const std::filesystem::path& model_folder, const ModelFile& file,
                           FileFingerprint* matched = nullptr, std::stop_token stop = {});

// Every file's SHA-256 equals its catalogue digest exactly. A file whose digest differs is
// deleted (a failed delete is ignored); a file that cannot be read, or has no digest in the
// catalogue, is kept. Either way the answer is false. Every file is checked, so one call removes
// every damaged file. An empty list passes. Reads every byte: run it off the async threads.
bool verify_model_files(const std::filesystem::path& model_folder, std::span<const ModelFile> files);
// The same, giving the fingerprints of the verified files in catalogue order, or nothing when
// one did not match (or `stop` ended the check).
std::optional<std::vector<FileFingerprint>> verify_model_files_bound(const std::filesystem::path& model_folder,
                                                                     std::span<const ModelFile> files,
                                                                     std::stop_token stop = {});
// The file's SHA-256 as 64 lower-case hexadecimal characters, read in 8 KiB pieces; the
// system's error when it cannot be opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Sends the model back to "not downloaded", puts it on the manager's list to look at again,
// forgets its verified fingerprints (each under its own lock, in that order) and signals
// `changed`.
void mark_model_damaged(ModelsState& models, std::string_view id);

// One fingerprint per file, in order, of the files as they are now; a file that cannot be read
// gives an empty fingerprint, which no verified file has.
std::vector<FileFingerprint> file_fingerprints(const std::filesystem::path& model_folder,
                                               std::span<const ModelFile> files);
// Stores the fingerprints of the model's verified files (as check_model_file gave them).
void mark_model_verified(ModelsState& models, std::string_view id, std::vector<FileFingerprint> fingerprints);
// The fingerprints stored when the model was last verified, if any.
std::optional<std::vector<FileFingerprint>> verified_fingerprints(ModelsState& models, std::string_view id);
// Whether the model's files on disk are still the ones last verified: fingerprints are stored
// and every file has its stored fingerprint now.
bool model_files_still_verified(ModelsState& models, const ModelSpec& spec);
// The catalogue's entry for the model, if the run's catalogue has one.
std::optional<ModelSpec> catalogue_spec(const ModelsState& models, std::string_view id);
// Takes the id off the list of damaged models; true when it was on it.
bool take_dirty(ModelsState& models, std::string_view id);

// Waits until `changed` moves past `seen` (read with models.changed.generation() before the
// caller looked at the models), the timeout passes or `stop` is requested.
std::uint64_t wait_models_changed(ModelsState& models, std::uint64_t seen, std::stop_token stop, const Clock& clock,
                                  std::optional<Clock::Duration> timeout = std::nullopt);

}  // namespace tarnwick::models
