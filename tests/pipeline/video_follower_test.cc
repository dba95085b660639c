// The video follower started by the application itself, against the Plumeris stand-in.
#include "pipeline/video_follower.h"

#include <gtest/gtest.h>

#include <chrono>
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
#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;

TEST(FollowerAtStartUp, VideosTheServiceWasStillProcessingAreFollowedAgainWhenTheAppStarts) {
  standin::PlumerisStandIn standin;
  standin.edit([](standin::Data& d) {
    standin::Video video;
    video.gallery = standin::kDemoGallery;
    video.id = "vid-left";
    video.status = "processing";
    video.processing_looks = 0;  // the next look finds it ready
    d.videos.push_back(video);
  });

  tarnwick::testing::TempDir dir;
  const AppFolders folders{dir.path() / "data", dir.path() / "cache", dir.path() / "bin", dir.path() / "bin"};
  auto credentials = platform::memory_credential_store();
  {
    // What the last process left: a signed-in account, and a finished job whose video the service
    // was still processing.
    auto store = db::open_store(folders.data_dir);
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
    db::NewJobFile f;
    f.rel_path = "DCIM/MVI_0001.MP4";
    f.size = 10;
    f.kind = FileKind::Video;
    ASSERT_TRUE(db::insert_job(**store, job, {f}));
    ASSERT_TRUE(db::set_job_server(**store, job.id, standin.address(), standin::kDemoStudio));
    ASSERT_TRUE((*store)->with_conn([](db::Connection& c) {
      return c.exec(
          "UPDATE jobs SET status = 'complete'; UPDATE files SET video_status = 'processing', video_id = 'vid-left'");
    }));
  }

  tarnwick::testing::RecordingHandle window;
  auto app = Application::start(folders, window, {credentials, std::make_shared<platform::RecordingOpener>()});
  ASSERT_TRUE(app) << app.error().text();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string status;
  while (std::chrono::steady_clock::now() < limit) {
    status = db::file_video_status(*(*app)->state().store, "left-over", 0).value_or("(unreadable)");
    if (status != "processing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, "ready");
  EXPECT_EQ(db::load_job(*(*app)->state().store, "left-over")->status, "complete");
}

}  // namespace
}  // namespace tarnwick::pipeline
