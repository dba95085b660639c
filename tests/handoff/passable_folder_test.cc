// Destinations below a folder the user may pass through and not list: a studio share, a NAS
// mount point, another account's folder opened for passing. Opening by path only ever needed the
// right to pass such a folder, and so does everything the app writes below it: the copy, the
// sort's moves, the selects mirror and the sidecars, run as a user who is not root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "handoff/mirror.h"
#include "handoff/move.h"
#include "models/registry.h"
#include "pipeline/verified_copy.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/unprivileged.h"
#include "util/digest.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::read_text;

void set_mode(const fs::path& path, fs::perms perms) { fs::permissions(path, perms, fs::perm_options::replace); }

TEST(PassableFolder, CopySortMirrorAndSidecarsReachDestinationsBelowAFolderOneMayOnlyPass) {
  testing::TempDir dir;
  const fs::path studio = dir / "studio";
  const fs::path backup = studio / "Backup";
  const fs::path selects = studio / "Selects drive";
  const std::string photo = testing::random_bytes(5000, 7);
  put_file(dir / "card/DCIM/IMG_0001.CR2", photo);
  for (const fs::path& folder : {backup, selects, dir / "data"}) {
    fs::create_directories(folder);
    set_mode(folder, fs::perms::all);
  }
  db::NewJob job;
  job.id = "j";
  job.source = (dir / "card").string();
  job.source_label = "EOS R5";
  job.folder_name = "Smith Wedding";
  job.cull = true;
  job.destinations = {backup.string(), selects.string()};
  job.destination_roles = {db::DestinationRole::Full, db::DestinationRole::Selects};
  job.destination_resolved = {fs::canonical(backup).string(), fs::canonical(selects).string()};
  {
    auto store = db::open_store(dir / "data");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(db::insert_job(**store, job, {{"DCIM/IMG_0001.CR2", std::nullopt, photo.size(), FileKind::Raw}}));
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data")) {
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  }
  // Only passed: the test's own folder, and the studio that neither its owner nor anyone else
  // may list (root may, so the work below runs without privilege).
  set_mode(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  set_mode(studio, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

  const std::string said = testing::run_without_privilege([&]() -> std::string {
    std::string out;
    auto note = [&](std::string_view step, const Result<void>& r) {
      out += std::string(step) + ": " + (r ? "done" : r.error().text()) + "\n";
    };
    auto store = db::open_store(dir / "data");
    if (!store) return "store: " + store.error().text();
    auto loaded = db::load_job(**store, "j");
    if (!loaded) return "job: " + loaded.error().text();
    const db::JobRecord& record = *loaded;
    auto listed = db::list_files(**store, "j");
    if (!listed || listed->size() != 1) return std::string("files: not one");
    const std::int64_t id = listed->front().id;

    // The copy, as the copy stage makes it.
    const fs::path copied = *destination_file_path(backup, record, "DCIM/IMG_0001.CR2", FileKind::Raw, std::nullopt);
    note("copy", [&]() -> Result<void> {
      std::atomic<std::uint64_t> counter{0};
      auto copy = pipeline::copy_to_temp(dir / "card/DCIM/IMG_0001.CR2", copied, job_drive_root(**store, "j", backup),
                                         counter);
      if (!copy) return fail(copy.error());
      auto digest = pipeline::persist_no_clobber(std::move(*copy));
      if (!digest) return fail(digest.error());
      (void)db::record_source_hash(**store, "j", id, *digest);
      return db::set_copy_status(**store, "j", id, 0, "verified", std::nullopt);
    }());
    // The sort's move into the Selects folder, its place recorded.
    const fs::path placed = *destination_file_path(backup, record, "DCIM/IMG_0001.CR2", FileKind::Raw, "selects");
    const MoveOutcome moved = move_with_sidecar(job_drive_root(**store, "j", backup), copied, placed, true);
    note("sort", moved.photo ? fail(AppError::io(moved.link.empty() ? moved.photo.message() : moved.link))
                             : Result<void>(db::set_cull_place(**store, "j", id, "selects")));
    // The sidecar the hand-off writes beside the placed RAW photo.
    std::vector<std::string> problems;
    auto files = db::list_files(**store, "j");
    if (!files) return "files: " + files.error().text();
    write_sidecars_on_drive(**store, record, *files, std::vector<PhotoPick>{PhotoPick{.file_id = static_cast<std::uint64_t>(id), .state = CullDecision::Keeper}}, backup,
                            problems, SidecarWrite::WholeSort);
    note("sidecars", problems.empty() ? Result<void>() : fail(AppError::msg(problems.front())));
    // The selects mirror, from the working drive to the selects drive.
    MirrorInputs in{*store, job.destinations, record, cull::new_cull_state({}, models::new_models_state("/nowhere")),
                    dir / "previews"};
    in.status = [](const HandoffJob&) -> Result<HandoffStatus> { return HandoffStatus{.state = "sorted"}; };
    note("mirror", mirror_selects(in));
    auto mirrored = db::copy_status(**store, "j", id, 1);
    out += "mirrored: " + (mirrored ? *mirrored : mirrored.error().text()) + "\n";
    return out;
  });
  EXPECT_EQ(said, "copy: done\nsort: done\nsidecars: done\nmirror: done\nmirrored: verified\n");

  set_mode(studio, fs::perms::owner_all);
  const fs::path kept = *destination_file_path(selects, db::load_job(**db::open_store(dir / "data"), "j").value(),
                                               "DCIM/IMG_0001.CR2", FileKind::Raw, "selects");
  EXPECT_TRUE(read_text(kept) == photo) << "the selects drive holds the card's photo";
  EXPECT_TRUE(fs::exists(sidecar_path(kept))) << "the mirror takes the sidecar along";
}

}  // namespace
}  // namespace tarnwick::handoff
