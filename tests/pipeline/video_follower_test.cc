// The video follower started by the application itself, against the Plumeris stand-in.
#include "pipeline/video_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <string>
#include <thread>

#include "app/app_state.h"
#include "app/setup.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/publish.h"
#include "gallery/account.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/app_fixture.h"
#include "testing/temp_dir.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(FollowerAtStartUp, VideosTheServiceWasStillProcessingAreFollowedAgainAndTheJobDecidedAgain) {
  standin::PlumerisStandIn standin;
  // What the service answers at the next look: ready, failed with its reason, and a video it
  // still waits for bytes of.
  standin.edit([](standin::Data& d) {
    for (const char* id : {"vid-0", "vid-1", "vid-2"}) {
      standin::Video video;
      video.gallery = standin::kDemoGallery;
      video.id = id;
      video.status = "processing";
      video.processing_looks = 0;
      d.videos.push_back(video);
    }
    d.videos[1].processing_error = "The video's codec isn't supported.";
    d.videos[2].status = "uploading";
  });

  tarnwick::testing::TempDir dir;
  const AppFolders folders{dir.path() / "data", dir.path() / "cache", dir.path() / "bin", dir.path() / "bin"};
  // The token saved below exists only in this object, so the same one is handed to the application
  // at start.
  auto credentials = platform::memory_credential_store();
  {
    // What the last process left: a signed-in account, and a finished job whose video the service
    // was still processing.
    auto store = db::open_store(folders.data_dir);
    // The handle lives only in this block, so it is gone before the application opens the same
    // data folder.
    ASSERT_TRUE(store);
    gallery::Account account;
    account.server = standin.address();
    account.workspace = gallery::Workspace{standin::kDemoStudio, "Demo"};
    ASSERT_TRUE(gallery::save_account(**store, account));
    ASSERT_TRUE(credentials->save(standin.address(), standin.issue_token()));
    db::NewJob job;
    job.id = "left-over";
    job.source = (dir.path() / "card").string();
    job.source_label = "EOS R5";
    job.gallery = db::JobGallery{standin::kDemoGallery, "Smith & Jones Wedding"};
    std::vector<db::NewJobFile> files(3);
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i].rel_path = "DCIM/MVI_000" + std::to_string(i) + ".MP4";
      files[i].size = 10;
      files[i].kind = FileKind::Video;
    }
    ASSERT_TRUE(db::insert_job(**store, job, files));
    ASSERT_TRUE(db::set_job_server(**store, job.id, standin.address(), standin::kDemoStudio));
    // No WHERE is needed because the store holds just this job. Each video id is built from the
    // row's id, so file 1 becomes vid-1, the one the service reports with a codec error.
    ASSERT_TRUE((*store)->with_conn([](db::Connection& c) {
      return c.exec(
          "UPDATE jobs SET status = 'complete'; UPDATE files SET video_status = 'processing', video_id = 'vid-' || id");
    }));
  }

  tarnwick::testing::RecordingHandle window;
  auto app = Application::start(folders, window, {credentials, std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  const auto videos = [&] {
    std::vector<std::string> out;
    auto r = (*app)->state().store->with_conn([&](db::Connection& c) {
      // Joining text with NULL gives NULL in SQL, so a video without an error needs the dash to
      // yield a string at all.
      return c.each_row("SELECT video_status || ': ' || COALESCE(video_error, '-') FROM files ORDER BY id",
                        [&](const db::Statement& row) -> Result<void> {
                          out.push_back(*row.get<std::string>(0));
                          return {};
                        });
    });
    // ASSERT_TRUE cannot be used in a lambda that returns a value, since it expands to a plain
    // return.
    EXPECT_TRUE(r);
    return out;
  };
  // The deadline only bounds a hang: on timeout the loop ends and the comparison below reports the
  // statuses reached.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit &&
         std::ranges::any_of(videos(), [](const std::string& v) { return v.starts_with("processing"); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(videos(), (std::vector<std::string>{"ready: -", "failed: The video's codec isn't supported.",
                                                "failed: " + std::string(kStillWaitingForUpload)}));
  // Decided again once the follower is done: two videos failed.
  const auto decided = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The job's status changes after the videos' own, so it needs a second wait; checking at once
  // could still read complete.
  while (std::chrono::steady_clock::now() < decided &&
         db::load_job(*(*app)->state().store, "left-over")->status == "complete") {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(db::load_job(*(*app)->state().store, "left-over")->status, "attention");
}

}  // namespace
}  // namespace tarnwick::pipeline
