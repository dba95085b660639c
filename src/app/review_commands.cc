/*
 * Connects the review screen's calls to the review code: the slow part of a command runs on the
 * blocking pool, and its result comes back as JSON, as null or as an error. Edits and approvals
 * meet in two shared places, the record of edits in flight kept in the application state and the
 * control of the job's run, so both commands pass these on to the review code.
 */
#include "app/review_commands.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "app/blocking_work.h"
#include "db/cull.h"
#include "gallery/account.h"
#include "pipeline/preview_stage.h"
#include "review/review.h"

namespace tarnwick {

Result<Json> review_items(AppState& state, std::string job_id) {
  std::shared_ptr<db::Store> store = state.store;
  auto items = blocking_work(state, "Review list crashed: ", [&] {
    return review::list_review_items(*store, state.previews_dir, job_id);
  });
  if (!items) return fail(items.error());
  return Json(*items);
}

Result<Json> edit_photo(AppState& state, std::string job_id, std::int64_t file_id, std::uint8_t rotate,
                        double straighten) {
  std::shared_ptr<db::Store> store = state.store;
  // The preview is made as the preview stage makes it, with the face measurements the saved
  // account's gallery takes.
  pipeline::GalleryStageContext context;
  context.store = store;
  context.previews_dir = state.previews_dir;
  context.faces = pipeline::FaceSwitches{gallery::account_capabilities(*store, "face_count"),
                                         gallery::account_capabilities(*store, "eyes_state")};
  if (state.faces) {
    // The callback keeps its own copy of the engine pointer. Without a face engine it stays unset,
    // and the preview is made with no face summary requested through it.
    context.summarise_faces = [engine = state.faces](pipeline::FaceSummaryRequest request) {
      engine->summarise(std::move(request));
    };
  }
  const Clock& clock = clock_of(state);
  // Borrows context, clock and state by reference, so it must not be kept past the end of this
  // command. Only the rendering is sent to the pool from here; the rest of review::edit_photo runs
  // on the calling thread.
  review::RenderPreview render = [&](const db::JobRecord& job, const std::vector<std::string>& destinations,
                                     const db::FileRow& file) -> Result<std::filesystem::path> {
    return blocking_work(state, "Preview task crashed: ", [&]() -> Result<std::filesystem::path> {
      return pipeline::make_preview(context, job, destinations, file, clock);
    });
  };
  // A number beyond the float range becomes infinite and is refused as out of range.
  const review::Edit edit{std::move(job_id), file_id, rotate, static_cast<float>(straighten)};
  std::shared_ptr<review::EditsInFlight> edits = state.review_edits;
  // The job's control is passed as a lookup, not a value, so it is fetched when the review code
  // asks for it. The lookup reads edit.job_id because job_id itself was moved into edit above.
  auto item = review::edit_photo(*store, state.previews_dir, *edits, edit, render,
                                 [&] { return jobs::job_control(state, edit.job_id); });
  if (!item) return fail(item.error());
  return Json(*item);
}

Result<void> approve_photos(AppState& state, std::string job_id, std::vector<std::int64_t> file_ids) {
  std::shared_ptr<db::Store> store = state.store;
  if (auto known = review::check_job(*store, job_id); !known) return fail(known.error());
  // Looked up before the store work: a pass that ends its review wait in between leaves an empty
  // slot, and the photos wait for the next pass.
  std::shared_ptr<jobs::JobControl> control = jobs::job_control(state, job_id);
  std::shared_ptr<review::EditsInFlight> edits = state.review_edits;
  return blocking_work(state, "Approval crashed: ",
                     [&] { return review::approve_photos(*store, *edits, control, job_id, file_ids); });
}

Result<Json> suggest_level(AppState& state, std::string job_id, std::vector<std::int64_t> file_ids) {
  std::shared_ptr<db::Store> store = state.store;
  if (auto known = review::check_job(*store, job_id); !known) return fail(known.error());
  auto rows = db::list_review_files(*store, job_id);
  if (!rows) return fail(rows.error());
  // The items are put together on the calling thread from the job's review rows and the requested
  // ids; only the levelling itself goes to the pool, which takes the items over.
  std::vector<cull::LevelItem> items = review::level_items(*rows, state.previews_dir, job_id, file_ids);
  auto entries = blocking_work(state, "Auto straighten crashed: ", [&]() -> Result<std::vector<cull::LevelEntry>> {
    return cull::level_batch(std::move(items));
  });
  if (!entries) return fail(entries.error());
  return review::level_json(*entries);
}

namespace {

// The keys follow the order of a function's parameters after the state: for edit_photo, "fileId"
// feeds file_id and "straighten" feeds the final double. Reordering the parameters means
// reordering the keys.
constexpr CommandSpec kReviewCommands[] = {
    command<&review_items>("review_items", Mode::Async, "jobId"),
    command<&edit_photo>("edit_photo", Mode::Async, "jobId", "fileId", "rotate", "straighten"),
    command<&approve_photos>("approve_photos", Mode::Async, "jobId", "fileIds"),
    command<&suggest_level>("suggest_level", Mode::Async, "jobId", "fileIds"),
};

}  // namespace

std::span<const CommandSpec> review_commands() { return kReviewCommands; }

}  // namespace tarnwick
