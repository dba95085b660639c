#include "app/setup.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "cull/cull_model_task.h"
#include "cull/progress_poller.h"
#include "db/job_lists.h"
#include "db/damaged_file.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "db/settings.h"
#include "gallery/service.h"
#include "handoff/catch_up.h"
#include "jobs/registry.h"
#include "jobs/registry_followers.h"
#include "judge/judge_loop.h"
#include "judge/verdict.h"
#include "models/catalogue.h"
#include "models/manager.h"
#include "models/registry.h"
#include "originals/start.h"
#include "pipeline/left_temporaries.h"
#include "pipeline/runner.h"
#include "pipeline/video_follower.h"
#include "platform/folders.h"
#include "search/search_db.h"
#include "search/selects_sync.h"
#include "search/worker.h"
#include "sources/cards.h"
#include "util/text.h"
#include "updater/auto_update.h"
#include "updater/check.h"
#include "updater/config.h"
#include "updater/install.h"
#include "util/atomic_file.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// A call of the keyring that has not answered after this long is taken for one that waits on its
// prompt: the keyring itself answers in milliseconds.
constexpr auto kKeyringAsksAfter = std::chrono::milliseconds(1500);

// Starts an index pass of `search` for the selects sync. The hook outlives nothing: it holds the
// application state weakly, and a pass asked for once the application is going starts nothing.
StartIndexPass search_pass_starter(const std::shared_ptr<AppState>& state, platform::AppHandle& handle,
                                   std::shared_ptr<SearchState> search) {
  return [weak = std::weak_ptr<AppState>(state), &handle, search = std::move(search)] {
    if (weak.expired()) return;
    auto job_active = [weak] {
      auto app = weak.lock();
      return app && jobs::any_job_active(*app);
    };
    start_search_index(SearchIndexHost{&handle, std::move(job_active)}, search, false);
  };
}

// Opens ingest.db and sets the jobs the last process left active to "stopped".
Result<std::shared_ptr<db::Store>> open_and_reset(const fs::path& data_dir) {
  auto store = db::open_store(data_dir);
  if (!store) return fail(store.error());
  // The process that drove these jobs is gone; they resume only when the user asks.
  auto reset = [&]() -> Result<void> {
    auto unfinished = db::list_unfinished_jobs(**store);
    if (!unfinished) return fail(unfinished.error());
    for (const auto& job : *unfinished) {
      if (job.status != "running" && job.status != "paused" && job.status != "queued") continue;
      if (auto r = db::set_job_status(**store, job.id, "stopped"); !r) return r;
    }
    return {};
  }();
  if (!reset) {
    // The file may be set aside as damaged: its -wal stays beside it as it was.
    (*store)->with_conn([](db::Connection& c) { c.keep_wal_on_close(); });
    return fail(reset.error());
  }
  return store;
}

// Why ingest.db is to be set aside before anything opens it: it is empty, or a statement of an
// earlier run met it damaged and a check of the whole file agrees. Nothing when it may be opened.
std::optional<std::string> damage_before_open(const fs::path& file) {
  if (db::file_is_empty(file)) return "it is empty";
  auto marked = db::damage_marked(file);
  if (!marked) return std::nullopt;
  if (db::file_is_damaged(file, db::DamageCheck::PagesAndIndexes)) return *marked;
  // What that run met did not last (a failing read of the disk, say), or the file went: a sound
  // file stays in use.
  db::clear_damage_marker(file);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::cerr << "Tarnwick: the job history " << file.string() << " was found damaged (" << *marked
              << "), but it checks sound now and stays in use\n";
  }
  return std::nullopt;
}

// The page's sentence once a damaged job history was set aside: what of it could not be kept,
// and where it is.
std::string set_aside_notice(const fs::path& kept, const db::ReadableSettings& settings) {
  std::string_view lost;
  if (settings.complete) {
    lost = "jobs run before now aren't listed, but your settings were kept";
  } else if (!settings.rows.empty()) {
    lost = "jobs run before now aren't listed and some of your settings couldn't be kept, so check them and sign in "
           "again if you need to";
  } else {
    lost = "jobs run before now aren't listed and your settings couldn't be kept, so check them and sign in again if "
           "you need to";
  }
  return fmt::format(
      "The job history was damaged and couldn't be read, so Tarnwick started a new one: {}. The damaged file is kept "
      "as {}.",
      lost, kept.string());
}

}  // namespace

Result<std::shared_ptr<db::Store>> open_job_store(const fs::path& data_dir, const Clock& clock,
                                                  std::string& notice) {
  const fs::path file = data_dir / "ingest.db";
  std::optional<std::string> damage = damage_before_open(file);
  if (!damage) {
    auto store = open_and_reset(data_dir);
    if (store) return store;
    // The failed store's connection is closed by now: nothing writes to the file it set aside.
    // A start-up statement that met the damage left the marker; a check of the pages finds
    // the rest.
    if (auto marked = db::damage_marked(file); marked) {
      damage = std::move(*marked);
    } else if (db::file_is_damaged(file)) {
      damage = store.error().text();
    } else {
      return fail(AppError(store.error().kind(),
                           fmt::format("Couldn't open the job history {}: {}", file.string(), store.error().text())));
    }
  }
  // Read before the file moves, on a connection closed again before it does.
  db::ReadableSettings settings = db::readable_settings(file);
  auto kept = db::set_aside_damaged(file, now_rfc3339(clock));
  if (!kept) return fail(kept.error());
  // Left beside the new file, the marker would have that one checked at the next start.
  db::clear_damage_marker(file);
  std::cerr << "Tarnwick: the job history " << file.string() << " was damaged (" << *damage << "); it is kept as "
            << kept->string() << " and a new one was started\n";
  auto fresh = open_and_reset(data_dir);
  if (!fresh) {
    return fail(AppError(fresh.error().kind(), fmt::format("Couldn't start a new job history {}: {}", file.string(),
                                                           fresh.error().text())));
  }
  if (!settings.rows.empty()) {
    if (auto carried = db::carry_settings(**fresh, settings.rows); !carried) {
      std::cerr << "Tarnwick: the settings read from " << kept->string()
                << " couldn't be written into the new job history (" << carried.error().text() << ")\n";
      settings = {};
    }
  }
  notice = set_aside_notice(*kept, settings);
  return fresh;
}

Result<AppFolders> app_folders() {
  auto data = platform::app_data_dir();
  if (!data) return fail(data.error());
  auto cache = platform::app_cache_dir();
  if (!cache) return fail(cache.error());
  return AppFolders{*data, *cache, platform::executable_dir(), platform::resource_dir()};
}

fs::path resolve_onnxruntime_path(const AppFolders& folders) {
  constexpr const char* kLibrary = "libonnxruntime.so.1";
  std::optional<fs::path> first;
  for (const auto& folder : {folders.resource_dir, folders.exe_dir}) {
    if (!folder) continue;
    fs::path candidate = *folder / kLibrary;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
    if (!first) first = std::move(candidate);
  }
  // Not found: the resource folder's path, which the engine's "missing" sentence then names.
  return first.value_or(fs::path());
}

std::vector<fs::path> asset_roots(const AppFolders& folders) {
  return {folders.cache_dir / "previews", folders.cache_dir / "search-thumbs"};
}

Result<std::shared_ptr<AppState>> setup_app(const AppFolders& folders, std::shared_ptr<ThreadPool> blocking,
                                            const Clock& clock, const PlatformOverrides& overrides) {
  // Before anything is written there: the job history names accounts, jobs and galleries, and
  // the cache holds every photo's preview.
  for (const auto& folder : {folders.data_dir, folders.cache_dir}) {
    if (auto closed = platform::keep_private(folder); !closed) return fail(closed.error());
  }
  // Before any store is opened or the jobs a crash left running are reset: those of an app
  // still running on this folder are live.
  auto lock = platform::InstanceLock::take(folders.data_dir);
  if (!lock) return fail(lock.error());
  // The previews, cull thumbnails, large previews and thumbnails an earlier process was killed
  // while writing left their temporary files in the cache ("previews/<job>/cull" the deepest). Only
  // now: nothing of this process writes there yet, and the lock keeps out any other app of this
  // folder, so every such file is abandoned.
  for (const fs::path& root : asset_roots(folders)) (void)remove_abandoned_temporaries_within(root, 2);
  auto state = std::make_shared<AppState>();
  state->instance_lock = std::move(*lock);
  state->blocking = std::move(blocking);
  state->clock = &clock;

  auto store = open_job_store(folders.data_dir, clock, state->start_notice);
  if (!store) return fail(store.error());
  state->store = *store;

  state->previews_dir = folders.cache_dir / "previews";

  fs::path ort = resolve_onnxruntime_path(folders);
  // One reading of the catalogue data serves the culling models and photo search's model.
  state->model_catalogue = read_model_catalogue();
  if (auto search = open_search_db(ort, folders.data_dir, folders.cache_dir, search_model_of(state->model_catalogue));
      search) {
    state->search = *search;
  } else {
    std::cerr << "search: photo search is unavailable (" << search.error().text() << ")\n";
    state->search = search.error().text();
  }

  state->models_state = models::new_models_state(folders.data_dir / "models");
  // The judge's server start and the judge's readiness read the judge model's files from here.
  state->models_state->catalogue = state->model_catalogue;
  state->cull = cull::new_cull_state(ort, state->models_state);
  // The cull embedding loads its model only after its files verify against this entry.
  for (const auto& spec : state->model_catalogue) {
    if (spec.id == models::kCullModelId) state->cull->cull_model = spec;
  }

  state->llama = locate_llama_server(folders.exe_dir, folders.resource_dir, clock);
  state->llama->models = state->models_state;
  // The cull view reads the judge's GPU flag from the cull state; the server writes it there.
  state->llama->judge_on_gpu = std::shared_ptr<std::atomic<bool>>(state->cull, &state->cull->judge_on_gpu);
  state->gallery_client = gallery::new_gallery_client();

  state->facts = open_source_facts_db(folders.cache_dir / "source-facts.db");
  install_face_engine(*state, face::carried_face_engine(clock));
  state->cull->analyse_faces = face::analyse_faces_with(state->faces);

  // The keyring's prompt waits on a person, in real time, whatever clock the rest runs on.
  state->credentials = platform::telling_long_waits(
      overrides.credentials ? overrides.credentials : platform::open_credential_store(folders.data_dir), system_clock(),
      kKeyringAsksAfter, [waits = state->keyring_waits](bool waiting) {
        std::lock_guard lock(waits->mutex);
        if (waits->tell) waits->tell(waiting);
      });
  state->opener = overrides.opener ? overrides.opener : platform::system_opener();
  auto cloud = build_cloud_client(credential_secret_store(state->credentials));
  if (!cloud) return fail(cloud.error());
  state->cloud = std::move(*cloud);
  state->updates = updater::configure_updater();
  // A package the install refused for what it holds would be refused again after a restart too:
  // the refusal is kept in the store, and no check of a later run offers that package either.
  if (auto kept = db::get_setting(*state->store, db::setting::kUpdateRefused); kept && *kept) {
    state->updates->slot.refused = updater::read_refused_package(**kept);
  }
  state->updates->keep_refusal = [store = state->store](const updater::RefusedPackage& refused) {
    (void)db::set_setting(*store, db::setting::kUpdateRefused, updater::refused_package_text(refused));
  };
  if (auto target = updater::running_install_target(); target) updater::take_apply_report(*state->updates, target->install_dir);
  pipeline::install_job_runner(*state);
  pipeline::install_video_follower(*state);
  originals::install_originals_start(*state);
  return state;
}

std::vector<models::ModelSpec> read_model_catalogue() {
  auto catalogue = models::load_model_catalogue();
  if (catalogue) return std::move(*catalogue);
  // The models then have no source and no digest: their keepers say so in their state.
  std::cerr << "models: " << catalogue.error().text() << "\n";
  return models::built_in_catalogue();
}

void start_model_keepers(TaskSet& tasks, std::shared_ptr<models::ModelsState> registry, const Clock& clock) {
  start_model_keepers(tasks, std::move(registry), read_model_catalogue(), clock);
}

void start_model_keepers(TaskSet& tasks, std::shared_ptr<models::ModelsState> registry,
                         std::vector<models::ModelSpec> catalogue, const Clock& clock) {
  const auto settings = models::download_settings_from_environment();
  for (auto& spec : catalogue) {
    // Photo search's model comes only when the user asks for it (search_download_model).
    if (!models::kept_in_background(spec.id)) continue;
    const std::string name = "model " + spec.id;
    tasks.spawn(name, [registry, spec = std::move(spec), settings, &clock](std::stop_token stop) {
      models::model_manager(registry, spec, settings, clock, stop);
    });
  }
}

void install_face_engine(AppState& state, std::shared_ptr<face::FaceEngine> engine) {
  state.faces = std::move(engine);
  if (!state.faces) return;
  state.face_counter = count_photo_faces(
      [engine = state.faces](const Image& photo) { return engine->count_within_limit(photo); }, face::kCountWait);
}

void on_app_exit(AppState& state) {
  if (state.llama) close_llama_server(*state.llama);
}

Result<std::unique_ptr<Application>> Application::start(const AppFolders& folders, platform::AppHandle& handle,
                                                        const PlatformOverrides& overrides) {
  std::unique_ptr<Application> app(new Application());
  app->commands_ = std::make_shared<ThreadPool>("commands", 8);
  app->blocking_ = std::make_shared<ThreadPool>("blocking", 16);
  app->network_ = std::make_shared<ThreadPool>("network", 8);
  auto state = setup_app(folders, app->blocking_, system_clock(), overrides);
  if (!state) return fail(state.error());
  app->state_ = *state;
  app->state_->commands = app->commands_.get();
  app->handle_ = &handle;
  {
    std::lock_guard lock(app->state_->keyring_waits->mutex);
    app->state_->keyring_waits->tell = [&handle](bool waiting) { handle.emit("keyring-asks", Json{{"asking", waiting}}); };
  }
  app->dispatcher_ = std::make_unique<Dispatcher>(app_commands(), *app->commands_, *app->network_);
  // Before any background task can sort a job, so that every sort reaches the search index.
  auto* search = std::get_if<std::shared_ptr<SearchState>>(&app->state_->search);
  if (search) install_selects_hook(*search, search_pass_starter(app->state_, handle, *search));
  start_model_keepers(app->background_, app->state_->models_state, app->state_->model_catalogue, system_clock());
  spawn_card_watch_threads(app->background_, *app->handle_, system_clock());
  // Videos the service was still processing when the last process ended are followed again.
  if (auto processing = db::jobs_with_processing_videos(*app->state_->store); processing) {
    jobs::resume_followers(*app->state_, *app->handle_, *processing);
  }
  // Photos culled before the cull model was installed get their embeddings once it is, while
  // no job runs.
  app->background_.spawn("cull-model", [state = app->state_](std::stop_token stop) {
    cull::CullModelTaskInput input{state->store, state->cull, state->previews_dir,
                                   [&state = *state] { return jobs::any_job_active(state); }};
    cull::cull_model_task(input, stop, system_clock());
  });
  // Temporary files that discarded jobs' copies left on drives that were not plugged in when
  // the jobs were discarded.
  app->background_.spawn("left-temporaries", [state = app->state_](std::stop_token stop) {
    (void)pipeline::sweep_owed_destinations(*state->store, stop);
  });
  // Selects drives that disagree with their job's selection (an override or a sort the last run
  // did not finish mirroring) are brought in step once, a little after start.
  app->background_.spawn("cull-catch-up", [state = app->state_](std::stop_token stop) {
    handoff::culled_jobs_pass({state->store, state->cull, state->handoff, state->previews_dir, state->blocking},
                           system_clock(), stop);
  });
  // Originals that an earlier run left "pending" or "uploading" are taken up once, a little
  // after start, so the window comes up first.
  app->background_.spawn("originals-start", [state = app->state_, &handle](std::stop_token stop) {
    originals::originals_follow_up_task(*state, handle, system_clock(), stop);
  });
  // Culled photos get the judge's verdicts while the judge model is ready; the same thread stops
  // the judge server once it has been idle.
  app->background_.spawn("judge", [state = app->state_, &handle](std::stop_token stop) {
    judge::JudgeLoopInput input{
        judge::JudgePassInput{state->store, state->cull, state->handoff, state->previews_dir,
                              [llama = state->llama](const fs::path& photo, std::optional<FileKind> kind) {
                                return judge::judge_photo(photo, kind, *llama);
                              },
                              &system_clock(),
                              [&state = *state, &handle](const db::JobRecord& job) {
                                if (state.pipeline.start_originals) state.pipeline.start_originals(handle, job);
                              }},
        state->llama, state->models_state, [&state = *state] { return jobs::any_job_active(state); }};
    judge::judge_loop(input, system_clock(), stop);
  });
  app->background_.spawn("cull-progress", [state = app->state_, &handle](std::stop_token stop) {
    cull::cull_progress_poller(state->store, handle, cull::cull_progress_wake(), system_clock(), stop);
  });
  // The search index's selects are brought in step with the culled jobs once per start.
  if (search) {
    app->background_.spawn("selects-sync", [state = app->state_, search = *search,
                                            start = search_pass_starter(app->state_, handle, *search)](
                                               std::stop_token stop) {
      selects_sync_task(*search, *state->store, start, stop);
    });
  }
  // The updater's own task, last: checks now and then, downloads when no job runs, never
  // installs.
  app->background_.spawn("auto-update", [state = app->state_, &handle](std::stop_token stop) {
    const updater::AutoUpdateHooks hooks{
        [&state = *state] {
          auto value = db::get_setting(*state.store, "auto_update");
          return value && *value && **value == "off";
        },
        [&state = *state] { return jobs::any_job_active(state); },
        [&state = *state, &handle] { updater::check_for_update(*state.updates, handle, system_clock(), kVersion); },
        [&state = *state, &handle] { (void)updater::download_update_file(*state.updates, handle, system_clock()); }};
    updater::auto_update_loop(*state->updates, hooks, system_clock(), stop);
  });
  return app;
}

Application::~Application() {
  // A keyring call still waiting tells no door that is going.
  if (state_) {
    std::lock_guard lock(state_->keyring_waits->mutex);
    state_->keyring_waits->tell = nullptr;
  }
  // The hook reaches this application's state and door, which go with it.
  if (state_ && std::holds_alternative<std::shared_ptr<SearchState>>(state_->search)) {
    handoff::install_selects_changed_hook({});
  }
  background_.request_stop();
  if (state_) {
    // A judge exchange or a server start would otherwise keep the judge's thread, which the
    // background set joins, for minutes.
    on_app_exit(*state_);
    // An index worker is a detached thread that reaches into the state, the job registry and the
    // door: it is stopped (a check of the model's files included) and waited for before they go.
    // Before the pools, so that a model download on them sees the cancel too.
    if (auto* search = std::get_if<std::shared_ptr<SearchState>>(&state_->search); search && *search) {
      stop_search_workers(**search);
    }
  }
  // Tasks still queued settle their calls as dropped; running ones finish before the state goes.
  if (commands_) commands_->shutdown();
  if (network_) network_->shutdown();
  if (blocking_) blocking_->shutdown();
}

bool Application::handle(platform::IpcCall& call, platform::AppHandle& handle) {
  return dispatcher_->invoke(call, Supplied{state_.get(), &handle});
}

void end_process_within(std::chrono::milliseconds limit, int status) {
  try {
    std::thread([limit, status] {
      std::this_thread::sleep_for(limit);
      std::cerr << "Tarnwick: the shutdown took longer than " << limit.count() << " ms; ending now\n";
      std::fflush(nullptr);
      std::_Exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the deadline: the shutdown takes as long as it takes.
  }
}

void Application::answer_second_starts(platform::SecondStartAnswers::Answer answer) {
  second_starts_.emplace(state_->instance_lock.second_start_socket(), std::move(answer));
}

namespace {

// What the launcher gave this start to let the running window take the focus; only the bytes a
// startup-notification id is made of, so it cannot break the one-line exchange.
std::string startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string id;
    for (const char* c = value; *c != '\0'; ++c) {
      if (*c > ' ' && *c < 0x7f) id.push_back(*c);
    }
    return id;
  }
  return {};
}

// What a start that got no answer from the one that holds its folder tells the person. The usual
// reason is a card, a reader or a drive that stopped answering a read or a write: the kernel
// holds the thread that waits on it, and a process that holds such a thread cannot end, even
// when killed, until the device answers or is unplugged. Ending the other Tarnwick helps only
// while it has not been ended already.
std::string not_answering(const platform::SilentFirst& first) {
  const std::string which = first.pid > 0 ? fmt::format(" (process {})", first.pid) : std::string();
  if (first.ending) {
    return fmt::format(
        "Tarnwick: already running for this account{} but not answering: it is closing but stays held by a card or "
        "drive that stopped answering; unplug that card or its reader, or that drive, then start Tarnwick again.",
        which);
  }
  if (first.waiting_in_kernel) {
    return fmt::format(
        "Tarnwick: already running for this account{} but not answering, likely waiting for a card or drive that "
        "stopped answering; unplug that card or its reader, or that drive, or quit the other Tarnwick, then start "
        "Tarnwick again.",
        which);
  }
  return fmt::format(
      "Tarnwick: already running for this account{} but not answering; wait a moment and start it again, or end the "
      "one that runs.",
      which);
}

}  // namespace

std::optional<int> hand_over_to_running_start(const AppFolders& folders, bool window, bool lock_held) {
  const platform::SecondStart ask{window, window ? startup_id() : std::string()};
  const auto deadline = std::chrono::steady_clock::now() + kRunningStartWait;
  for (;;) {
    auto answer = platform::ask_first_start(folders.data_dir, ask, kRunningStartWait);
    if (answer && *answer) {
      const std::string& serving = (*answer)->serving;
      if (window && serving.empty()) return 0;
      if (!serving.empty()) {
        std::cerr << "Tarnwick: already running for this account and serving " << serving
                  << "; open the address it printed.\n";
      } else {
        std::cerr << "Tarnwick: already running for this account on this computer's desktop; quit it there to "
                     "serve it to a browser.\n";
      }
      return 1;
    }
    if (!lock_held) return std::nullopt;
    if (!answer || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << not_answering(platform::look_at_silent_first(folders.data_dir)) << "\n";
  return 1;
}

void Application::exit() {
  // A second start from here on is not told of a window that is closing.
  second_starts_.reset();
  // The judge's thread is told first, so that the exchange the quit cuts short is not taken for
  // the photo's failure.
  background_.request_stop();
  on_app_exit(*state_);
}

}  // namespace tarnwick
