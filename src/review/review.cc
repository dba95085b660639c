#include "review/review.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "db/cull.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "db/review.h"
#include "media/photo_decode.h"
#include "util/atomic_file.h"
#include "util/random.h"
#include "util/text.h"

namespace tarnwick::review {
namespace fs = std::filesystem;

namespace {

// Whether something is at the path (its metadata can be read): any failure counts as nothing.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

std::string path_text(const fs::path& path) { return encode_utf8(decode_utf8_lossy(path.native())); }

std::optional<db::ReviewItem> find_row(const std::vector<db::ReviewItem>& rows, std::int64_t file_id) {
  for (const db::ReviewItem& row : rows) {
    if (row.file_id == file_id) return row;
  }
  return std::nullopt;
}

Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(AppError::io(fmt::format("Couldn't read the preview {}: {}", path_text(path),
                                         std::error_code(errno, std::generic_category()).message())));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(AppError::io(fmt::format("Couldn't read the preview {}", path_text(path))));
  return bytes;
}

// Keeps the preview as it is now as the photo's base preview, once. The copy is written whole
// under a name of its own and then linked to the base name, which never replaces a file there:
// of two first edits racing, the first copy placed stays, and it is the unedited preview, since
// an edit renders only after its copy is placed.
Result<void> keep_base_preview(const fs::path& preview, const fs::path& base) {
  if (exists_at(base)) return {};
  auto bytes = read_whole(preview);
  if (!bytes) return fail(bytes.error());
  const fs::path temporary = base.parent_path() / fmt::format(".{}.{}.tmp", base.filename().string(), random_hex(4));
  if (auto written = write_file_atomically(temporary, *bytes, FileReaders::owner_only); !written) {
    return fail(written.error());
  }
  const int linked = ::link(temporary.c_str(), base.c_str());
  const int link_error = errno;
  std::error_code ignored;
  fs::remove(temporary, ignored);
  if (linked != 0 && link_error != EEXIST) {
    return fail(AppError::io(fmt::format("Couldn't keep the unedited preview {}: {}", path_text(base),
                                         std::error_code(link_error, std::generic_category()).message())));
  }
  return {};
}

// Hands photos just moved to "pending" to the job's running pass, and wakes its review wait.
void hand_on_approved(const std::shared_ptr<jobs::JobControl>& control, const std::vector<std::int64_t>& moved) {
  if (!control) return;
  {
    std::lock_guard lock(control->review_mutex);
    if (control->review_slot) {
      // A send into a pass that no longer publishes (the job was stopped) is dropped; the photo
      // stays "pending" for the next pass.
      for (std::int64_t id : moved) control->review_slot->send(id);
    }
  }
  control->review_wake.notify_all();
}

// A job id that can stand as one folder name inside the previews folder.
bool plain_folder_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

fs::path base_preview_path(const fs::path& previews, std::string_view job_id, std::int64_t file_id) {
  return previews / fs::path(job_id) / fmt::format("{}.base.jpg", file_id);
}

Result<void> check_job(db::Store& store, std::string_view job_id) {
  if (!plain_folder_name(job_id)) return fail(AppError::msg(std::string(kNoSuchJob)));
  auto exists = db::job_exists(store, job_id);
  if (!exists) return fail(exists.error());
  if (!*exists) return fail(AppError::msg(std::string(kNoSuchJob)));
  return {};
}

std::vector<db::ReviewItem> to_review_items(std::vector<db::ReviewItem> rows, const fs::path& previews,
                                            std::string_view job_id) {
  for (db::ReviewItem& item : rows) {
    const fs::path base = base_preview_path(previews, job_id, item.file_id);
    item.base_path = exists_at(base) ? std::optional<std::string>(path_text(base)) : item.preview_path;
  }
  return rows;
}

Result<std::vector<db::ReviewItem>> list_review_items(db::Store& store, const fs::path& previews,
                                                      std::string_view job_id) {
  if (auto known = check_job(store, job_id); !known) return fail(known.error());
  auto rows = db::list_review_files(store, job_id);
  if (!rows) return fail(rows.error());
  return to_review_items(std::move(*rows), previews, job_id);
}

Result<db::ReviewItem> edit_photo(db::Store& store, const fs::path& previews, EditsInFlight& edits,
                                  const Edit& edit, const RenderPreview& render, const FindControl& find_control) {
  if (edit.rotate > 3 || !(std::fabs(edit.straighten) <= 45.0f)) return fail(AppError::msg(std::string(kRotationOutOfRange)));
  if (auto known = check_job(store, edit.job_id); !known) return fail(known.error());

  auto rows = db::list_review_files(store, edit.job_id);
  if (!rows) return fail(rows.error());
  auto row = find_row(*rows, edit.file_id);
  if (!row) return fail(AppError::msg(std::string(kNoPreviewYet)));
  if (row->approved) return fail(AppError::msg(std::string(kAlreadyApproved)));

  // From here an approval of the photo waits for this edit to end, and is carried out by it.
  class EditUnderWay {
   public:
    EditUnderWay(db::Store& store, EditsInFlight& edits, const Edit& edit, const FindControl& find_control)
        : store_(store), edits_(edits), edit_(edit), find_control_(find_control) {
      edits_.begin_edit(edit_.job_id, edit_.file_id);
    }
    EditUnderWay(const EditUnderWay&) = delete;
    EditUnderWay& operator=(const EditUnderWay&) = delete;
    ~EditUnderWay() { end(); }
    void end() {
      if (ended_) return;
      ended_ = true;
      auto moved = edits_.end_edit(edit_.job_id, edit_.file_id, [this](std::int64_t id) {
        return db::approve_review_file(store_, edit_.job_id, id);
      });
      if (!moved) {
        // The approval already answered; the photo stays under review for the user to approve again.
        std::fprintf(stderr, "review: couldn't carry out the approval of photo %lld: %s\n",
                     static_cast<long long>(edit_.file_id), moved.error().text().c_str());
      } else if (*moved) {
        hand_on_approved(find_control_ ? find_control_() : nullptr, {edit_.file_id});
      }
    }

   private:
    db::Store& store_;
    EditsInFlight& edits_;
    const Edit& edit_;
    const FindControl& find_control_;
    bool ended_ = false;
  } under_way(store, edits, edit, find_control);

  if (auto kept = keep_base_preview(join_preview_path(previews, edit.job_id, edit.file_id),
                                    base_preview_path(previews, edit.job_id, edit.file_id));
      !kept) {
    return fail(kept.error());
  }
  // Stored only while the photo still waits: an approval since the look above wins, and the edit
  // changes nothing of a photo on its way to the gallery.
  auto stored = db::set_review_edits(store, edit.job_id, edit.file_id, edit.rotate, edit.straighten);
  if (!stored) return fail(stored.error());
  if (!*stored) return fail(AppError::msg(std::string(kAlreadyApproved)));

  auto job = db::load_job(store, edit.job_id);
  if (!job) return fail(job.error());
  auto destinations = db::destination_paths(store, edit.job_id);
  if (!destinations) return fail(destinations.error());
  auto files = db::list_files(store, edit.job_id);
  if (!files) return fail(files.error());
  const db::FileRow* file = nullptr;
  for (const db::FileRow& f : *files) {
    if (f.id == edit.file_id) file = &f;
  }
  if (file == nullptr) return fail(AppError::msg(std::string(kUnknownPhoto)));

  auto rendered = render(*job, *destinations, *file);
  if (!rendered) return fail(rendered.error());
  if (auto r = db::set_preview_status(store, edit.job_id, edit.file_id, "done", path_text(*rendered), std::nullopt);
      !r) {
    return fail(r.error());
  }

  // An approval that came during the render moves the photo on now, before the answer is read.
  under_way.end();
  auto after = db::list_review_files(store, edit.job_id);
  if (!after) return fail(after.error());
  auto edited = find_row(*after, edit.file_id);
  if (!edited) return fail(AppError::msg(std::string(kUnknownPhoto)));
  return std::move(to_review_items({std::move(*edited)}, previews, edit.job_id).front());
}

Result<void> approve_photos(db::Store& store, EditsInFlight& edits, const std::shared_ptr<jobs::JobControl>& control,
                            std::string_view job_id, const std::vector<std::int64_t>& file_ids) {
  std::vector<std::int64_t> moved;
  // The store lock is released before the slot's lock is taken; the two are never held together.
  auto approved = edits.approve(
      job_id, file_ids, [&](std::int64_t id) { return db::approve_review_file(store, job_id, id); }, moved);
  // Photos moved before a failing statement are handed on all the same: left "pending" without a
  // wake-up, they would wait unseen while the pass holds on for review.
  hand_on_approved(control, moved);
  return approved;
}

std::vector<cull::LevelItem> level_items(const std::vector<db::ReviewItem>& rows, const fs::path& previews,
                                         std::string_view job_id, const std::vector<std::int64_t>& file_ids) {
  std::vector<cull::LevelItem> items;
  items.reserve(file_ids.size());
  for (std::int64_t id : file_ids) {
    cull::LevelItem item{id, std::nullopt};
    // The unedited image, so that the answer is the absolute straightening to set, not a
    // correction on top of the current one.
    if (fs::path base = base_preview_path(previews, job_id, id); exists_at(base)) {
      item.path = std::move(base);
    } else if (auto row = find_row(rows, id); row && row->preview_path) {
      item.path = fs::path(*row->preview_path);
    }
    items.push_back(std::move(item));
  }
  return items;
}

Json level_json(const std::vector<cull::LevelEntry>& entries) {
  Json out = Json::array();
  for (const cull::LevelEntry& e : entries) {
    Json angle(nullptr);
    if (e.angle && std::isfinite(*e.angle)) angle = std::strtod(fmt::format("{}", *e.angle).c_str(), nullptr);
    out.push_back(Json{{"fileId", e.file_id}, {"angle", angle}});
  }
  return out;
}

}  // namespace tarnwick::review
