#include "judge/judge_worker.h"

#include <fmt/format.h>

#include <cstdio>

#include "db/cull.h"
#include "db/destination_paths.h"

namespace tarnwick::judge {
namespace {

namespace fs = std::filesystem;

// A file name from the job's list, joined onto the source folder. An absolute name or one that
// climbs with ".." would make the join point outside the card, so such a name is refused.
Result<fs::path> source_photo_path(const std::string& source, const std::string& rel_path) {
  fs::path rel(rel_path);
  bool plain = !rel_path.empty() && rel.is_relative() && !rel.has_root_name();
  for (const auto& part : rel)
    if (part == "..") plain = false;
  if (!plain) return fail(AppError::msg(fmt::format("The file name {} is not a plain relative path.", rel_path)));
  return fs::path(source) / rel;
}

// The photo the judge looks at: the working copy on the first local destination, or the card's
// own file when the selects go first or every destination is in the cloud.
Result<fs::path> photo_to_judge(const JudgeWorkerContext& context, const db::CullRow& row) {
  if (!context.job.select_first) {
    for (const auto& destination : context.destinations) {
      if (destination.starts_with("cloud:")) continue;
      const std::string& name = row.dest_rel ? *row.dest_rel : row.rel_path;
      std::optional<std::string_view> place;
      if (row.cull_place) place = *row.cull_place;
      return destination_file_path(destination, context.job, name, row.kind, place);
    }
  }
  return source_photo_path(context.job.source, row.rel_path);
}

}  // namespace

void judge_rows(JudgeWorkerContext& context) {
  while (!context.stop.stop_requested()) {
    // One fetch-and-add hands each row to exactly one worker.
    const std::size_t index = context.next_index.fetch_add(1);
    if (index >= context.rows.size()) return;
    const db::CullRow& row = context.rows[index];

    // A photo whose path cannot be formed safely is judged as failed, like one the judge could
    // not read, so the pass still finishes and the row is not asked about again and again.
    auto photo = photo_to_judge(context, row);
    JudgeResult reply = photo ? context.judge(*photo, row.kind) : JudgeResult(std::unexpected(JudgeError{photo.error()}));
    // Quitting ends the server under the exchange; that failure is not the photo's.
    if (!reply && context.stop.stop_requested()) return;
    if (!reply) fmt::print(stderr, "judge: {} failed: {}\n", row.rel_path, reply.error().error.text());

    auto stored = db::store_judge_verdict(context.store, context.job.id, row.id, reply);
    // A failed save is dropped and the row keeps its earlier verdict; one bad row must not end
    // the pass. Only a reply that reached a row counts as a stored verdict.
    if (stored && *stored && reply) context.stored.fetch_add(1);

    if (context.mark_cull_picks_stale) context.mark_cull_picks_stale();
  }
}

}  // namespace tarnwick::judge
