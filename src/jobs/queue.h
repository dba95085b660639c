// Starting stored jobs: the queue of jobs waiting for their card, the start of one queued job,
// and the gallery account a start reads its plan from. run_job, queue_job, dispatch_job_queue
// and refresh_account_for_job are declared in jobs/registry.h, where job creation finds them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "gallery/profile.h"
#include "jobs/registry.h"
#include "platform/credentials.h"
#include "util/http.h"

namespace tarnwick::jobs {

// run_job's answer for a job the user discarded: it never runs again.
inline constexpr std::string_view kDiscarded = "This job was discarded";

// The task body that starts one job taken from the queue: re-reads the plan for a gallery job,
// then run_job. A busy source puts the job back in the queue (requeue_job); a job started or
// discarded meanwhile by a command is left to that command; any other failure stops the job
// (only while it is still "queued") and reports it with "job-progress" and "job-error".
void start_queued_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id);

// Puts a job whose start found its card busy back at the end of the queue and dispatches
// again: the run that held the card may have ended, and dispatched, while this start was on its
// way, and nothing else would ever dispatch for the job.
void requeue_job(const JobsContext& state, platform::AppHandle& handle, const std::string& job_id);

// Sets the status only when the stored one is among `from` (at most four words); gives whether
// the row changed.
Result<bool> set_job_status_from(db::Store& store, std::string_view job_id, std::string_view status,
                                 std::initializer_list<std::string_view> from);

// The plan a start uses after a profile answer, and what the answer changes in the saved
// account (it is only changed when it belongs to `server`):
//  - fetched: the profile's plan, possibly none; the saved account takes the plan and the
//    profile's name, e-mail, capabilities and storage;
//  - not found (a service without the profile call): no plan, and the saved plan is cleared;
//  - anything else (no answer, a refusal such as a 401, an unreadable answer): the saved plan,
//    and the saved account is left exactly as it was.
std::optional<GalleryPlan> apply_profile_answer(db::Store& store, std::string_view server,
                                                const gallery::ProfileFetch& answer);

using ProfileFetcher = std::function<gallery::ProfileFetch(std::string_view server, std::string_view token)>;

// The context's gallery account: the one the application's state holds (tests install their
// own), else the account saved in the store and the credential store, fetched with the gallery
// client.
std::shared_ptr<GalleryAccount> gallery_account_of(const JobsContext& state);

// The gallery account as saved in the store and the credential store; the profile is fetched
// with `fetch` (the gallery client's profile call when empty).
std::shared_ptr<GalleryAccount> saved_gallery_account(std::shared_ptr<db::Store> store,
                                                      std::shared_ptr<platform::CredentialStore> credentials,
                                                      std::shared_ptr<http::Client> client, ProfileFetcher fetch = {});

}  // namespace tarnwick::jobs
