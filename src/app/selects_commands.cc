/*
 * Takes a culled job's selects off the computer, either onto the selects drive or to Lightroom as
 * a request file. The command table leads to two thin wrappers that run the real work on the
 * blocking pool and turn the resulting hand-off status into JSON. Both workers load the job and
 * its destinations, drop the cached picks and sort, then read the sorted state to decide on a
 * refusal. Only after the refusals do they stamp the job's record and start the mirror, so the
 * order of the steps matters.
 */
#include "app/selects_commands.h"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "app/blocking_work.h"
#include "app/handoff_commands.h"
#include "cull/picks.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/lightroom.h"
#include "platform/folders.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// An error passes through unchanged, so a refusal's sentence reaches the page as it was written.
Result<Json> answer(Result<handoff::HandoffStatus> status) {
  if (!status) return fail(status.error());
  return handoff::handoff_status_json(*status);
}

AppError refusal(std::string_view text) { return AppError::msg(std::string(text)); }

}  // namespace

Result<handoff::HandoffStatus> copy_selects_blocking(AppState& state, const std::string& job_id) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  auto destinations = db::destination_paths(*state.store, job_id);
  if (!destinations) return fail(destinations.error());
  // Whatever follows, the next look at the job decides from fresh picks.
  cull::drop_cull_picks(*state.cull, job_id);
  if (!job->select_first) return fail(refusal("This job already copied the whole card."));

  auto sorted =
      state.handoff.sort(handoff::HandoffJob{*state.store, *destinations, *job, *state.cull, state.previews_dir});
  if (!sorted) return fail(sorted.error());
  // Only "off" and "waiting" stop the copy here. A job whose state is "sent" goes on, so its
  // selects can still be copied after the hand-off to Lightroom.
  if (sorted->state == "off") return fail(refusal("This job has no drive for the selects."));
  if (sorted->state == "waiting") {
    return fail(refusal("The photos are still being scored. Copy your selects once they are sorted."));
  }
  // The absent folder is tested first, as the photo count can be read only when there is one.
  if (!sorted->selects || sorted->selects->photos == 0) return fail(refusal("Pick at least one photo to copy."));

  // The stamp goes in before the status is read and before the mirror starts. When it can't be
  // stored, neither of them happens.
  if (auto marked = db::mark_selects_copy_requested(*state.store, job_id, rfc3339_local(clock_of(state).now()));
      !marked) {
    return fail(marked.error());
  }
  // Asked again because the sorted status above was taken before the request was stamped.
  auto status =
      state.handoff.status(handoff::HandoffJob{*state.store, *destinations, *job, *state.cull, state.previews_dir});
  if (!status) return fail(status.error());
  // The mirror's gate reads the job's record; a job that cannot be read again gets no mirror, and
  // its next request starts one.
  auto fresh = db::load_job(*state.store, job_id);
  if (!fresh) return fail(fresh.error());
  // The answer was taken before this call, so it doesn't show what this mirror run copies.
  state.handoff.start_mirror(state.store, *destinations, std::move(*fresh), state.cull, state.previews_dir);
  return status;
}

// The pending folder, the request file and the sent stamp are touched only once each refusal below
// has been passed, so a refused job can be sent again later.
Result<handoff::HandoffStatus> send_to_lightroom_blocking(AppState& state, platform::AppHandle& handle,
                                                          const std::string& job_id) {
  auto job = db::load_job(*state.store, job_id);
  if (!job) return fail(job.error());
  auto destinations = db::destination_paths(*state.store, job_id);
  if (!destinations) return fail(destinations.error());
  auto data = platform::user_data_dir();
  if (!data) return fail(data.error());
  const fs::path folder = *data / "Tarnwick" / "lightroom";

  cull::drop_cull_picks(*state.cull, job_id);
  const handoff::HandoffJob request{*state.store, *destinations, *job, *state.cull, state.previews_dir};
  auto status = state.handoff.sort(request);
  if (!status) return fail(status.error());
  // Whether or not the request goes out, the drive may have just been sorted.
  wake_originals_uploader(state, handle, job_id);
  if (status->state == "waiting") {
    return fail(refusal("Photos are still being copied or scored. Send them to Lightroom once they are sorted."));
  }
  if (status->state == "sent") return fail(refusal("These photos were already sent to Lightroom."));
  if (status->state == "off") return fail(refusal("This job has no AI cull or no working drive to sort."));
  // Lightroom opens a select-first job's photos from the selects drive, so they must all be there.
  if (job->select_first && (!status->copy_requested || (status->copy && status->copy->done < status->copy->total))) {
    // With 3 of 10 photos copied the job is refused, and with 10 of 10 it goes on. A requested
    // copy that carries no counts goes on too.
    return fail(refusal("Copy your selects first. Lightroom opens them from the drive."));
  }
  if (!status->selects) return fail(refusal("This job has no Selects folder yet."));
  // A request naming an empty Selects folder hands Lightroom nothing, yet would mark the job sent.
  if (status->selects->photos == 0) return fail(refusal("Pick at least one photo to send to Lightroom."));

  std::optional<std::string> others;
  if (status->others) {
    std::error_code ec;
    (void)fs::status(status->others->path, ec);
    // The second folder is optional: when it can't be looked up, for instance because it is gone,
    // the request goes out without it instead of failing.
    if (!ec) others = status->others->path;
  }
  // The id names the request file, so it is checked before anything is created on disk.
  if (!handoff::usable_as_request_name(job_id)) return fail(refusal("This job's id can't be used as a file name."));

  const fs::path pending = folder / "pending";
  std::error_code ec;
  fs::create_directories(pending, ec);
  if (ec) return fail(AppError::io(fmt::format("Couldn't create the folder {}: {}", pending.string(), ec.message())));
  // An absent and an empty job name both fall back to the folder's name.
  const std::string job_name = job->job_name && !job->job_name->empty() ? *job->job_name : job->folder_name;
  auto text = handoff::lightroom_request_text(
      {rfc3339_local(clock_of(state).now()), job_id, job_name, std::move(others), status->selects->path});
  if (!text) return fail(text.error());
  if (auto placed = handoff::place_lightroom_request(pending, job_id, *text); !placed) return fail(placed.error());

  // Stamped after the file is in place, so a request that couldn't be written never marks the job
  // sent. The clock is read anew, so this time can be later than the one inside the request.
  const std::string sent_at = rfc3339_local(clock_of(state).now());
  if (auto stored = db::set_handoff_at(*state.store, job_id, sent_at); !stored) return fail(stored.error());
  // The status in hand is brought up to date directly, which spares another sort.
  status->state = "sent";
  status->sent_at = sent_at;

  if (status->mirror_pending) {
    state.handoff.start_mirror(state.store, *destinations, *job, state.cull, state.previews_dir);
  }
  return status;
}

Result<Json> copy_selects(AppState& state, std::string job_id) {
  return blocking_work(state, "Copying the selects crashed: ",
                             [&]() -> Result<Json> { return answer(copy_selects_blocking(state, job_id)); });
}

Result<Json> send_to_lightroom(AppState& state, platform::AppHandle& handle, std::string job_id) {
  return blocking_work(state, "Lightroom hand-off crashed: ", [&]() -> Result<Json> {
    return answer(send_to_lightroom_blocking(state, handle, job_id));
  });
}

namespace {

// Only the job id is named as an argument, since the state and the handle are supplied by the
// application.
constexpr CommandSpec kSelectsCommands[] = {
    command<&copy_selects>("copy_selects", Mode::Async, "jobId"),
    command<&send_to_lightroom>("send_to_lightroom", Mode::Async, "jobId"),
};

}  // namespace

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const CommandSpec> selects_commands() { return kSelectsCommands; }

}  // namespace tarnwick
