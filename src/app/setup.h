// Start-up: the folders, stores and shared objects the application needs, built once in a
// fixed order before the first command is served, and what exit must stop.
#pragma once

#include <chrono>

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/dispatcher.h"
#include "platform/app_handle.h"
#include "platform/ipc.h"
#include "platform/second_start.h"
#include "util/task_set.h"
#include "util/error.h"

namespace tarnwick {

struct AppFolders {
  std::filesystem::path data_dir;   // ingest.db, search.db, models
  std::filesystem::path cache_dir;  // previews, search thumbnails, source facts
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> resource_dir;
};

// The folders of this user and this installation. Fails when the data or cache folder cannot
// be known, which ends start-up.
Result<AppFolders> app_folders();

// The ONNX Runtime library: libonnxruntime.so.1 in the installation's resource folder or beside
// the executable, whichever exists (a build from the source tree links the npm package's copy
// beside the program). Only the installation's own copy is loaded: no variable of the
// environment (ORT_DYLIB_PATH included) can put another library into the process. When neither
// exists, the resource folder's path, so the engine's message names where it should be; empty
// when neither folder is known. Never fails.
std::filesystem::path resolve_onnxruntime_path(const AppFolders& folders);

// What start-up takes instead of the operating system's own credential store and opener; each
// one left empty is the system's (open_credential_store over the data folder, system_opener).
// The loopback door's test switch fills both, so browser tests neither open a browser nor touch
// the user's keyring.
struct PlatformOverrides {
  std::shared_ptr<platform::CredentialStore> credentials;
  std::shared_ptr<platform::Opener> opener;
};

// Opens ingest.db in `data_dir` (db::open_store) and sets the jobs the last process left
// "running", "paused" or "queued" to "stopped". The file is damaged when it is empty, when a
// statement met it damaged (the marker db::open_store leaves, from this start or an earlier run,
// the latter confirmed by a check of the whole file), or when that start fails and SQLite
// reports it damaged (corrupt, or not a database). A damaged file is set aside beside it with its
// -wal and -shm files (db::set_aside_damaged, stamped with the clock's time), a new one is opened
// in its place with the settings that could still be read from the old one, and `notice` gets
// the sentence for the page that says so, what could not be kept and where the old file is. Any
// other failure (a busy, locked, unreadable or full file) is returned as a sentence naming the
// file.
Result<std::shared_ptr<db::Store>> open_job_store(const std::filesystem::path& data_dir, const Clock& clock,
                                                  std::string& notice);

// Opens the stores and builds AppState in the fixed start-up order. Fails only when the data
// folder or ingest.db cannot be made, opened, migrated, or its interrupted jobs reset. Once it
// holds the folder, and before anything writes into the cache, it removes the temporary files a
// killed process left in the cache's folders (asset_roots and the folders two levels below).
Result<std::shared_ptr<AppState>> setup_app(const AppFolders& folders, std::shared_ptr<ThreadPool> blocking,
                                            const Clock& clock, const PlatformOverrides& overrides = {});

// Starts one keeper task per catalogue model, in catalogue order (the cull model first, then
// the judge model), on `tasks`; photo search's model gets none (it comes at the user's word). The catalogue comes from load_model_catalogue; when it cannot
// be read, the reason goes to standard error and the models are kept without sources or
// digests, so none is downloaded.
void start_model_keepers(TaskSet& tasks, std::shared_ptr<models::ModelsState> registry, const Clock& clock);
void start_model_keepers(TaskSet& tasks, std::shared_ptr<models::ModelsState> registry,
                         std::vector<models::ModelSpec> catalogue, const Clock& clock);
// The culling models' catalogue: the data file's, else the built-in facts alone (said on stderr).
std::vector<models::ModelSpec> read_model_catalogue();

// Makes `engine` the application's face engine (none: the build carries no face models) and
// lets the source scan's people filter count faces through it, waiting at most 8 s a photo.
void install_face_engine(AppState& state, std::shared_ptr<face::FaceEngine> engine);

// What the application does when the shell reports that it exits: end the local judge server
// and every exchange with it at once and refuse new starts, so that no llama-server outlives
// the window and no judge waits out an answer. Nothing else is flushed or awaited.
void on_app_exit(AppState& state);

// From the quit on, the process ends within `limit` whatever a copy, a drive or a peer still
// does: the shutdown that stops and joins the work and closes the stores normally ends well
// before; past the limit the process ends as it is, which the stores survive as they survive a
// kill (every write of theirs is a whole transaction in their log).
void end_process_within(std::chrono::milliseconds limit, int status);
inline constexpr std::chrono::milliseconds kQuitLimit{1800};

// The asset folders the page may load images from.
std::vector<std::filesystem::path> asset_roots(const AppFolders& folders);

// A start that finds another Tarnwick on its data folder hands over to it rather than fail. A
// start of the window asks it to bring its window forward and ends with status 0 without a word,
// as a desktop app does; it is told with one sentence on standard error, and status 1, when the
// one that runs serves a browser instead. A --serve start says where the one that runs serves
// (its address without the token: "open the address it printed"), or that it runs on this
// desktop, and ends with status 1. Gives that status, or none when nothing answers on the folder:
// this start goes on. `lock_held`: this start found the lock held, so one runs there, and it is
// asked again for a few seconds (it opens its socket right after its lock), then said to be not
// answering, with what the person can do about it as the system shows that one's state (most
// often held by a card or a drive that stopped answering; see platform::look_at_silent_first).
std::optional<int> hand_over_to_running_start(const AppFolders& folders, bool window, bool lock_held);

// What the one that runs is asked to wait for before a second start gives up on it.
inline constexpr std::chrono::milliseconds kRunningStartWait{10'000};

// Everything both doors stand on: the state, the pools and the command channel.
class Application {
 public:
  // `handle` is the door events go out through; it must outlive the application.
  static Result<std::unique_ptr<Application>> start(const AppFolders& folders, platform::AppHandle& handle,
                                                    const PlatformOverrides& overrides = {});
  ~Application();

  // Routes one call of the page; `handle` is the door it came through.
  bool handle(platform::IpcCall& call, platform::AppHandle& handle);
  void exit();
  AppState& state() { return *state_; }
  // From now on second starts are answered with what `answer` gives (see
  // hand_over_to_running_start); until then they wait. `answer` runs on a thread of its own and
  // must not outlive `handle`; it is dropped at exit().
  void answer_second_starts(platform::SecondStartAnswers::Answer answer);

 private:
  Application() = default;
  std::shared_ptr<ThreadPool> commands_;
  // Commands that wait on a remote party; apart, so a hung service cannot starve local commands.
  std::shared_ptr<ThreadPool> network_;
  std::shared_ptr<ThreadPool> blocking_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
  platform::AppHandle* handle_ = nullptr;
  // Background threads (card watch, ...): asked to stop and joined before the state goes.
  TaskSet background_;
  // Last, so that it stops first: it reaches the door and the lock's socket.
  std::optional<platform::SecondStartAnswers> second_starts_;
};

}  // namespace tarnwick
