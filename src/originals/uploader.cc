/*
 * Runs passes over a job's RAW files and decides when to run the next one. originals_pass goes
 * through its gates in order, from the account and the job to the layout, the sort, an existing
 * hold and the plan, then gives each eligible file and its XMP sidecar to upload_original.
 * originals_uploader_loop repeats passes while work is left, waiting longer between them, and
 * shares the job's claim in the registry with spawn_originals_uploader, so a start request during
 * a pass turns into one more pass.
 */
#include "originals/uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/originals.h"
#include "db/progress.h"
#include "gallery/profile.h"

namespace tarnwick::originals {
namespace fs = std::filesystem;

namespace {

// The hold a plan check asks for, or none when the plan archives RAW originals.
struct PlanHold {
  std::string text;
  std::optional<std::string> upgrade_url;
};

// The plan check of a pass: a hold, none (go on), or the retry-later mark.
std::optional<std::optional<PlanHold>> check_plan(const OriginalsLink& link) {
  const gallery::GalleryAccess& g = link.gallery;
  gallery::ProfileFetch profile = gallery::fetch_profile(*g.client, g.server, g.token);
  using Kind = gallery::ProfileFetch::Kind;
  switch (profile.kind) {
    case Kind::Transient:
      return std::nullopt;
    case Kind::NotFound:
      return std::optional<PlanHold>(PlanHold{std::string(kPlanNotConfirmed), std::nullopt});
    case Kind::Failed:
      return std::optional<PlanHold>(PlanHold{std::string(kPlanCheckFailed) + profile.message, std::nullopt});
    case Kind::Fetched:
      break;
  }
  const gallery::Me& me = *profile.me;
  if (std::ranges::find(me.capabilities, "originals_archive") == me.capabilities.end()) {
    return std::optional<PlanHold>(PlanHold{std::string(kNoArchiveCapability), std::nullopt});
  }
  if (!me.plan || !me.plan->raw) {
    return std::optional<PlanHold>(PlanHold{std::string(kPlanWithoutRaw), g.server + "/studio/settings/plan"});
  }
  return std::optional<PlanHold>();
}

// Whether the task may go on: the same account is signed in and the job is still there.
bool still_current(const UploaderInputs& in) {
  // An unset callback counts as signed in; a job that cannot be loaded counts as gone.
  if (in.still_signed_in && !in.still_signed_in()) return false;
  auto job = db::load_job(*in.store, in.job.id);
  return job && job->status != "discarded";
}

bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && !ec;
}

}  // namespace

HandoffState handoff_state_before_sorting(const db::JobRecord& job) {
  return job.cull ? HandoffState::Waiting : HandoffState::Off;
}

std::string original_archive_path(db::OriginalsMode layout, std::string_view name,
                                  std::optional<std::string_view> place) {
  const bool selects = place && *place == "selects";
  // For A1.CR3 marked "selects" both layouts give Selects/A1.CR3; otherwise Split gives
  // Others/A1.CR3 and Selects gives Unselected/A1.CR3.
  switch (layout) {
    case db::OriginalsMode::Split:
      return fmt::format("{}/{}", selects ? "Selects" : "Others", name);
    case db::OriginalsMode::Selects:
      return fmt::format("{}/{}", selects ? "Selects" : "Unselected", name);
    default:
      return std::string(name);
  }
}

std::string sidecar_text(std::string_view rel_path) {
  std::string out(rel_path);
  // Looks for the last separator of either kind so that a dot in a folder name is left alone:
  // a.b/IMG becomes a.b/IMG.xmp, and DCIM\A1.CR3 becomes DCIM/A1.xmp.
  const std::size_t slash = out.find_last_of("/\\");
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = out.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > start) out.erase(dot);
  out += ".xmp";
  std::ranges::replace(out, '\\', '/');
  return out;
}

Result<PassEnd> originals_pass(const UploaderInputs& in, std::stop_token stop) {
  if (!still_current(in)) return PassEnd::Leave;
  const db::JobRecord& job = in.job;
  db::Store& store = *in.store;
  const db::OriginalsMode layout = job.originals;
  if (layout == db::OriginalsMode::Off || job.gallery_id.empty()) return PassEnd::Done;
  const auto working = working_copy_index(in.destinations);
  if (!working) return PassEnd::Done;
  const fs::path root(in.destinations[*working]);

  // These two layouts take their folders from the sort, so nothing goes up until the state is
  // Sorted or Sent.
  if (layout == db::OriginalsMode::Split || layout == db::OriginalsMode::Selects) {
    auto state = in.handoff ? in.handoff(job) : Result<HandoffState>(handoff_state_before_sorting(job));
    if (!state) return fail(state.error());
    if (*state != HandoffState::Sorted && *state != HandoffState::Sent) return PassEnd::Done;
  }

  auto held = db::job_originals_held(store, job.id);
  if (!held) return fail(held.error());
  if (*held) return PassEnd::Done;

  auto plan = check_plan(in.link);
  if (!plan) return PassEnd::RetryLater;
  if (*plan) {
    if (auto r = db::hold_job_originals(store, job.id, (*plan)->text, (*plan)->upgrade_url); !r) return fail(r.error());
    if (in.progressed) in.progressed();
    return PassEnd::Done;
  }

  auto files = db::list_files(store, job.id);
  if (!files) return fail(files.error());
  std::set<std::string> seen;
  for (const db::FileRow& file : *files) {
    if (stop.stop_requested()) return PassEnd::Done;
    if (file.kind != FileKind::Raw) continue;
    // rel_path is the key of the original's row, so a second file with the same path would work on
    // the same row.
    if (!seen.insert(file.rel_path).second) continue;
    // The destination name may differ from the source path; it shapes the working copy's path and
    // the archive path, while the key stays with rel_path.
    const std::string& name = file.dest_rel ? *file.dest_rel : file.rel_path;
    std::optional<std::string_view> place;
    if (file.cull_place) place = *file.cull_place;

    bool needs_verified_copy = true;
    if (layout == db::OriginalsMode::Full) {
      // Full with select-first sends nothing here. In the other layouts a file without a cull
      // place is passed over, and select-first lets only the selects through.
      if (job.select_first) continue;
    } else {
      if (!place) continue;
      // Without select-first the hand-off's sort already vouches for the working copy.
      needs_verified_copy = job.select_first;
      if (job.select_first && *place != "selects") continue;
    }
    if (needs_verified_copy) {
      auto copy = db::copy_status(store, job.id, file.id, static_cast<std::int64_t>(*working));
      if (!copy) return fail(copy.error());
      if (*copy != "verified") continue;
    }

    auto working_copy = destination_file_path(root, job, name, file.kind, place);
    if (!working_copy) return fail(working_copy.error());
    // False only in the Selects layout for a file outside the selects; upload_original is still
    // called, so that one already archived moves to its new path.
    const bool keep = layout != db::OriginalsMode::Selects || (place && *place == "selects");
    auto digest = db::file_source_hash(store, job.id, file.id);
    if (!digest) return fail(digest.error());

    OriginalItem raw{file.id, file.rel_path, file.rel_path, *working_copy, original_archive_path(layout, name, place),
                     *digest};
    if (auto r = upload_original(in.link, store, job, raw, keep, stop); !r) return fail(r.error());

    fs::path sidecar = *working_copy;
    sidecar.replace_extension("xmp");
    if (regular_file(sidecar)) {
      // The sidecar has its own row, keyed by the source path with .xmp, for example DCIM/A1.xmp
      // beside DCIM/A1.CR3, and no source digest to compare with.
      const std::string key = sidecar_text(file.rel_path);
      OriginalItem xmp{std::nullopt, key, key, sidecar, original_archive_path(layout, sidecar_text(name), place),
                       std::nullopt};
      if (auto r = upload_original(in.link, store, job, xmp, keep, stop); !r) return fail(r.error());
    }
    if (in.progressed) in.progressed();
  }
  return PassEnd::Done;
}

void originals_uploader_loop(const UploaderInputs& in, std::stop_token stop) {
  const Clock& clock = *in.link.clock;
  std::chrono::seconds delay = kFirstBackOff;
  auto pass = [&]() -> PassEnd {
    auto ended = originals_pass(in, stop);
    if (ended) return *ended;
    // An error that ends a pass is never dropped: the files after it wait for a later pass, and
    // the person sees why.
    std::cerr << fmt::format("originals: {}: {}\n", in.job.id, ended.error().text());
    if (in.report_error) in.report_error(ended.error().text());
    if (in.progressed) in.progressed();
    return PassEnd::Done;
  };

  PassEnd ended = pass();
  for (;;) {
    // When no further pass was asked for, the call gives up the claim, so the wait below runs
    // without it. A requested pass starts the delay over.
    while (ended != PassEnd::Leave && !stop.stop_requested() && take_rerun_or_release(*in.registry, in.job.id)) {
      delay = kFirstBackOff;
      ended = pass();
    }
    // Leave or a stop can cut the condition above short before the claim is given up, so it is
    // released here.
    if (ended == PassEnd::Leave || stop.stop_requested()) {
      // Leave the registry as a task that ended normally would, so a later start is not refused.
      release_originals_uploader(*in.registry, in.job.id);
      return;
    }
    // After RetryLater the wait comes regardless; otherwise the task ends unless the store still
    // counts pending originals.
    if (ended != PassEnd::RetryLater) {
      auto summary = db::originals_summary(*in.store, in.job.id, in.job.originals);
      if (!summary || summary->pending <= 0) return;
    }
    if (!clock.sleep_for(delay, stop)) return;
    // The wait doubles up to kLongestBackOff and goes back to kFirstBackOff with a requested pass.
    delay = std::min(delay * 2, kLongestBackOff);
    // The claim was free during the wait; if another task took it, that one carries on and this
    // one ends.
    if (!claim_originals_uploader(*in.registry, in.job.id)) return;
    ended = pass();
  }
}

}  // namespace tarnwick::originals
