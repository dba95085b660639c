// The one application state that start-up builds and every command and background task shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "cloud/connections.h"
#include "cull/cull_state.h"
#include "db/store.h"
#include "face/engine.h"
#include "handoff/handoff.h"
#include "handoff/kept_status.h"
#include "handoff/sort.h"
#include "jobs/registry.h"
#include "sources/facts.h"
#include "sources/stages.h"
#include "sources/warm.h"
#include "llama/llama_server.h"
#include "models/registry.h"
#include "originals/uploader_registry.h"
#include "platform/credentials.h"
#include "platform/instance_lock.h"
#include "platform/opener.h"
#include "review/edits_in_flight.h"
#include "search/search_db.h"
#include "updater/status.h"
#include "util/clock.h"
#include "util/http.h"
#include "util/pool.h"
#include "util/task_set.h"

namespace tarnwick {

struct CreationContext;
namespace originals {
struct OriginalsContext;
}
namespace pipeline {
struct PipelineContext;
}

inline constexpr std::string_view kVersion = "0.2.7";

struct AppState {
  // This process's hold on the data folder, first so that it is let go of last, after every
  // store below is closed and every job thread joined.
  platform::InstanceLock instance_lock;
  std::shared_ptr<db::Store> store;
  // What the page must be told once at start: the sentence saying that ingest.db was damaged,
  // set aside and replaced by a new one, and where the old file is. Empty on a usual start.
  std::string start_notice;
  std::filesystem::path previews_dir;  // made by the preview writers
  // The search index, or the sentence that says why search.db could not be opened; photo
  // search reports it and the rest of the application works without it.
  std::variant<std::shared_ptr<SearchState>, std::string> search;
  std::shared_ptr<LlamaServer> llama;
  // The culling models' registry, and the cull object built over it (the picks cache, the
  // loaded cull model, the face analysis).
  std::shared_ptr<models::ModelsState> models_state;
  // The culling models' catalogue that the keepers download and the cull embedding verifies by.
  std::vector<models::ModelSpec> model_catalogue;
  std::shared_ptr<cull::CullState> cull;
  // The selects hand-off: sorting into Selects and Others, and the selects mirror.
  handoff::Handoff handoff = handoff::this_version_handoff();
  // The jobs whose "cull-sort" thread runs; shared with those threads.
  std::shared_ptr<handoff::HandoffSorts> handoff_sorts = std::make_shared<handoff::HandoffSorts>();
  // The hand-off status each job's poll last got, with what it was made from.
  std::shared_ptr<handoff::KeptStatuses> handoff_statuses = std::make_shared<handoff::KeptStatuses>();
  // The review edits under way, which approvals of the same photos wait for.
  std::shared_ptr<review::EditsInFlight> review_edits = std::make_shared<review::EditsInFlight>();

  // Sources and cards.
  std::shared_ptr<SourceFacts> facts;
  std::atomic<std::uint64_t> scan_generation{0};
  std::atomic<std::uint64_t> events_generation{0};
  std::shared_ptr<WarmState> warm_up = std::make_shared<WarmState>();
  // Counts the faces of a photo for the people filter. Without face models in the build it
  // answers "can't tell" and the people filter keeps every photo.
  FaceCounter face_counter = [](const std::filesystem::path&, FileKind) { return std::optional<std::uint32_t>(); };

  // The face engine that answers every face request; none when the build carries no face
  // models.
  std::shared_ptr<face::FaceEngine> faces;

  // The gallery service: the shared client of its calls, the credential store that keeps the
  // publish token, and the opener that shows its pages in the browser.
  std::shared_ptr<http::Client> gallery_client;
  std::shared_ptr<platform::CredentialStore> credentials;
  // Who hears that a call of the credential store waits on the desktop's keyring prompt (see
  // platform::telling_long_waits): the page, once the application's door is known.
  struct KeyringWaits {
    std::mutex mutex;
    std::function<void(bool)> tell;
  };
  std::shared_ptr<KeyringWaits> keyring_waits = std::make_shared<KeyringWaits>();
  std::shared_ptr<platform::Opener> opener;
  // The cloud providers: the shared client of their requests, the connections' token providers
  // and the browser sign-in that waits.
  std::shared_ptr<CloudState> cloud;
  // The updater: its configuration, the status the window follows, the pending update and the
  // downloaded package. Start-up puts in the configured one; until then nothing is configured.
  std::shared_ptr<updater::Updates> updates = std::make_shared<updater::Updates>();

  // Blocking file, image and database work of asynchronous commands goes here, never onto the
  // command pool that runs them.
  std::shared_ptr<ThreadPool> blocking;
  // The command pool itself, owned by the application, which drops this state first: the photo
  // search shares its scoring with the pool's idle workers and never waits for a queued job, so
  // it is safe from the blocking pool. None (tests that make a state of their own): the query
  // scores on its own thread.
  ThreadPool* commands = nullptr;
  const Clock* clock = nullptr;

  // Ingest jobs: the runs going, the jobs waiting for their card, the video followers, what the
  // pipeline provides to a run (empty: not in this build), the gallery account a start reads
  // (empty: the saved one), and the threads of the runs. `job_tasks` stays last, so those
  // threads are stopped and joined before anything they use goes.
  jobs::RunningJobs active;
  jobs::JobQueue queued;
  jobs::Followers followers;
  jobs::PipelineHooks pipeline;
  std::shared_ptr<jobs::GalleryAccount> gallery_account;
  // The jobs whose RAW originals uploader is in a pass; its tasks run on `job_tasks`.
  originals::OriginalsUploaders originals_uploaders;
  TaskSet job_tasks;

  // Each feature that works with more than one of the states above declares what it takes, and
  // the application state hands it over wherever a feature function is called with the state:
  // references into this state, which outlives every task they reach.
  operator jobs::JobsContext();
  operator CreationContext();
  operator pipeline::PipelineContext();
  operator originals::OriginalsContext();
};

// The state's clock: the one a test put in, else the system's.
inline const Clock& clock_of(const AppState& state) { return state.clock != nullptr ? *state.clock : system_clock(); }

}  // namespace tarnwick
