// Review before upload: a job started with review on keeps each previewed photo out of the gallery
// ("review" in its upload status) until the user approves it. Meanwhile the photo can be turned and
// straightened, which renders its gallery preview again, and a level can be suggested for it.
//
// The first edit of a photo keeps a copy of its preview as it was before any edit, the base
// preview ("{file id}.base.jpg" beside "{file id}.jpg" in the job's previews folder). The review
// screen shows the base preview turned on screen by the stored values; the gallery receives the
// preview, which carries them.
//
// An edit and an approval of one photo never interleave. Each changes the photo only while it is
// still under review (the condition is part of the UPDATE), so an edit never changes a photo
// already on its way to the gallery, and a photo enters the publish queue once. An approval that
// arrives while the photo's edit is under way is carried out by that edit as it ends
// (EditsInFlight), so the gallery receives the edited preview. Every preview is written under a
// temporary name and renamed, so whatever the publish stage reads is a whole preview.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cull/horizon.h"
#include "db/jobs.h"
#include "db/records.h"
#include "db/store.h"
#include "jobs/job_control.h"
#include "review/edits_in_flight.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::review {

inline constexpr std::string_view kNoSuchJob = db::kJobGone;
inline constexpr std::string_view kRotationOutOfRange = "Rotation out of range";
inline constexpr std::string_view kNoPreviewYet = "This photo has no preview yet";
inline constexpr std::string_view kAlreadyApproved = "This photo is already on its way to the gallery";
inline constexpr std::string_view kUnknownPhoto = "Unknown photo";

// previews / job id / "{file id}.base.jpg": the photo's preview as it was before its first edit.
std::filesystem::path base_preview_path(const std::filesystem::path& previews, std::string_view job_id,
                                        std::int64_t file_id);

// Succeeds only for the id of a stored job, which is also a plain folder name (never empty, ".",
// ".." or holding a separator): only such an id becomes part of a previews path. Else fails with
// kNoSuchJob, or with the store's error.
Result<void> check_job(db::Store& store, std::string_view job_id);

// Fills each row's base path: the base preview's path when something exists there, else a copy of
// its preview path.
std::vector<db::ReviewItem> to_review_items(std::vector<db::ReviewItem> rows, const std::filesystem::path& previews,
                                            std::string_view job_id);

// The job's photos under review or past it (done preview, upload not "n/a"), by id, with their
// base paths. Empty for a job with nothing to review. Fails for a job id that names no job.
Result<std::vector<db::ReviewItem>> list_review_items(db::Store& store, const std::filesystem::path& previews,
                                                      std::string_view job_id);

struct Edit {
  std::string job_id;
  std::int64_t file_id = 0;
  std::uint8_t rotate = 0;  // clockwise quarter turns, the new absolute value
  float straighten = 0;     // degrees, the new absolute value; positive turns clockwise on screen
};

// Renders the photo's gallery preview again from the photo itself with its stored edits, writing
// it whole at its preview path; gives that path. Called on the blocking pool by the command.
using RenderPreview = std::function<Result<std::filesystem::path>(const db::JobRecord& job,
                                                                  const std::vector<std::string>& destinations,
                                                                  const db::FileRow& file)>;

// Sets one photo's rotation and straightening while it waits for review, keeps its base preview
// on the first edit, renders its preview again and answers its refreshed item. Fails with
// kRotationOutOfRange (rotate above 3, |straighten| above 45 or not finite), kNoPreviewYet,
// kAlreadyApproved (also when an approval moved the photo on since it was looked at: then nothing
// is stored), kUnknownPhoto, a file error of the base copy (nothing stored), or the error of a
// later step (the values stay stored; the next edit or preview renders with them).
//
// While it runs the edit is counted in `edits`; an approval of the photo meanwhile is carried out
// as it ends (also when it fails), handing the photo to the running pass of the job that
// `find_control` gives (none: the job is not running).
using FindControl = std::function<std::shared_ptr<jobs::JobControl>()>;
Result<db::ReviewItem> edit_photo(db::Store& store, const std::filesystem::path& previews, EditsInFlight& edits,
                                  const Edit& edit, const RenderPreview& render, const FindControl& find_control);

// Moves the listed photos still in "review" to "pending" (a photo being edited is moved by its
// edit as it ends) and, when the job runs (`control` not null), sends the moved ones into the
// running pass's review slot (when it holds a sender) and fires the review wake-up, even when no
// photo moved. When a statement fails part-way, the photos already moved are still sent and the
// pass woken, and then the store's error is returned.
Result<void> approve_photos(db::Store& store, EditsInFlight& edits, const std::shared_ptr<jobs::JobControl>& control,
                            std::string_view job_id, const std::vector<std::int64_t>& file_ids);

// One level item per requested id, in order: its base preview when one exists, else its preview
// among `rows`, else no image.
std::vector<cull::LevelItem> level_items(const std::vector<db::ReviewItem>& rows, const std::filesystem::path& previews,
                                         std::string_view job_id, const std::vector<std::int64_t>& file_ids);

// [{"fileId", "angle"}], the angle in its shortest single-precision form or null.
Json level_json(const std::vector<cull::LevelEntry>& entries);

}  // namespace tarnwick::review
