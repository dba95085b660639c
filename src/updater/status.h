// The updater's one shared record and the one update status the window follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/app_handle.h"
#include "util/clock.h"
#include "util/json.h"

namespace tarnwick::updater {

namespace status {
struct NotConfigured {};
struct Idle {};
struct Checking {};
struct UpToDate {
  std::string checked_at;  // RFC 3339, UTC, whole seconds, "Z"
};
struct Available {
  std::string version;
  std::optional<std::string> notes;  // plain text, shown as text and never as markup
};
struct Downloading {
  std::string version;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;  // the announced Content-Length; none in the first status
};
struct Ready {
  std::string version;
};
struct Failed {
  std::string message;
};
}  // namespace status

using UpdateStatus = std::variant<status::NotConfigured, status::Idle, status::Checking, status::UpToDate,
                                  status::Available, status::Downloading, status::Ready, status::Failed>;

// {"state": ..., fields in their declared order}; an absent value is null, never left out.
Json update_status_json(const UpdateStatus& status);
std::string serialize_update_status(const UpdateStatus& status);

// Where updates come from, fixed at start-up.
struct UpdateConfig {
  std::string feed_address;
  // The minisign public key that update packages are signed with (base64 text of the key file).
  std::string public_key;
  // Certificate authorities trusted in place of the system's (the tests' stand-in feed).
  std::optional<std::string> ca_file;
  // The largest package that is downloaded; a larger one is refused before a byte of it is kept.
  std::uint64_t package_limit = std::uint64_t{1} << 30;
  // Where a downloaded package is kept until it is installed: the package of hundreds of
  // megabytes goes to the disk as it arrives, never into memory.
  std::filesystem::path package_folder;
};

// A newer version that the feed offers with an https download.
struct PendingUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string download_address;
  std::string signature;  // the minisign signature of the package, as the feed carries it
};

// A package that the install refused for what it is: every later install of it would be refused
// the same way, so no check offers it again. Known by the signature the feed gave for it (a new
// build of the same version is signed anew).
struct RefusedPackage {
  std::string version;
  std::string signature;
  std::string sentence;  // why, as the install said it
};

// The refusal as the text kept between runs ({"version", "signature", "sentence"}), and read back:
// none for a text that is not one (a refusal that cannot be read is forgotten, and the package
// offered again, which is no worse than before it was kept).
std::string refused_package_text(const RefusedPackage& refused);
std::optional<RefusedPackage> read_refused_package(std::string_view text);

struct UpdateSlot {
  std::optional<PendingUpdate> pending_update;
  std::optional<RefusedPackage> refused;
  // The downloaded package whose signature held, a file in the configuration's package folder;
  // only a successful download fills it.
  std::optional<std::filesystem::path> package;
  std::optional<Clock::SteadyTime> last_check;
};

struct Updates {
  std::optional<UpdateConfig> config;

  // Held only to copy or replace the status, never while emitting.
  mutable std::mutex status_lock;
  UpdateStatus status = status::Idle{};

  // Held for a whole check, download or install (network waits included), so they never
  // overlap and the statuses of one operation reach the window in order.
  std::mutex slot_lock;
  UpdateSlot slot;

  // Told each package that an install refuses for good, under the slot lock, so that the refusal
  // outlives this run; none keeps it for this run alone.
  std::function<void(const RefusedPackage&)> keep_refusal;
};

// Replaces the stored status and then emits "update-status" with its JSON, on every call.
// A failure to emit is ignored; the status is replaced in any case.
void set_update_status(Updates& updates, platform::AppHandle& handle, UpdateStatus status);
UpdateStatus current_update_status(const Updates& updates);

}  // namespace tarnwick::updater
