#include "cull/large_preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "cull/rotation.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "media/photo_decode.h"
#include "sources/source_open.h"
#include "util/atomic_file.h"
#include "util/path_names.h"

namespace tarnwick::cull {
namespace {

namespace fs = std::filesystem;

// The photo's row of the job, or "Unknown photo" when the job has no such photo.
Result<db::FileRow> photo_row(db::Store& store, std::string_view job_id, std::int64_t file_id) {
  return store.with_conn([&](db::Connection& c) -> Result<db::FileRow> {
    std::optional<db::FileRow> found;
    auto r = c.each_row(
        fmt::format("SELECT {} FROM files f WHERE f.job_id = ?1 AND f.id = ?2", db::kFileRowColumns),
        [&](const db::Statement& row) -> Result<void> {
          auto file = db::read_file_row(row);
          if (!file) return fail(file.error());
          found = std::move(*file);
          return {};
        },
        job_id, file_id);
    if (!r) return fail(r.error());
    if (!found) return fail(AppError::msg(std::string(kUnknownPhoto)));
    return std::move(*found);
  });
}

bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::uint32_t large_preview_edge(std::uint32_t edge) {
  return std::clamp(edge, kLargePreviewMinEdge, kLargePreviewMaxEdge);
}

std::string large_preview_name(std::int64_t file_id, std::uint32_t edge, std::uint8_t quarter_turns) {
  return fmt::format("{}_{}_r{}.jpg", file_id, edge, quarter_turns);
}

Result<fs::path> large_preview(db::Store& store, const fs::path& previews_dir, std::string_view job_id,
                               std::int64_t file_id, std::uint32_t edge) {
  auto job = db::load_job(store, job_id);
  if (!job) return fail(job.error());
  // The id names a folder below the previews: even a stored one must be a single plain name.
  if (!is_plain_name(job_id)) return fail(AppError::msg("This job's id can't name a folder."));
  auto file = photo_row(store, job_id, file_id);
  if (!file) return fail(file.error());
  auto rotate = db::file_rotate(store, job_id, file_id);
  if (!rotate) return fail(rotate.error());
  const std::uint8_t turns = quarter_turns(*rotate);
  const std::uint32_t long_edge = large_preview_edge(edge);

  const fs::path folder = previews_dir / fs::path(std::string(job_id)) / "large";
  const fs::path cached = folder / large_preview_name(file_id, long_edge, turns);
  if (is_regular_file_here(cached)) return cached;

  auto destinations = db::destination_paths(store, job_id);
  if (!destinations) return fail(destinations.error());
  auto source = photo_source_path(*job, *destinations, *file);
  if (!source) return fail(source.error());
  // A photo read from the card is held open beneath the source, so a link swapped in there cannot
  // put another file of the computer on screen.
  std::optional<HeldSourceFile> held;
  if (*source == fs::path(job->source) / file->rel_path) {
    auto opened = open_within_source(job->source, file->rel_path);
    if (!opened) return fail(opened.error());
    held = std::move(*opened);
    source = held->path();
  }
  if (!file->kind) return fail(AppError::msg("Unsupported format"));
  auto preview = open_photo_for_preview(*source, *file->kind, long_edge, kLargePreviewQuality, 0.0F, turns);
  if (!preview) return fail(preview.error());
  held.reset();
  preview->image = {};

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(fmt::format("Couldn't make the folder {}: {}", folder.string(), ec.message())));
  auto bytes = std::as_bytes(std::span(preview->jpeg));
  if (auto written = write_file_atomically(cached, bytes, FileReaders::owner_only); !written) {
    // Another request for the same preview may have put its file in place first.
    if (is_regular_file_here(cached)) return cached;
    return fail(written.error());
  }
  return cached;
}

}  // namespace tarnwick::cull
