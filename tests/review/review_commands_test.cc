#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/review.h"
#include "media/image_codecs.h"
#include "media/image_fixtures.h"
#include "media/photo_decode.h"
#include "review/review.h"
#include "cull/horizon_scene.h"
#include "testing/app_fixture.h"
#include "testing/files.h"
#include "testing/store_fixture.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::horizon_scene;
using testing::jpeg_of;
using testing::quadrants;
using testing::read_bytes;
using testing::put_file;


class ReviewCommandsTest : public tarnwick::testing::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(card_);
    sql(fmt::format(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality, review) VALUES ('j', '2026-01-01T00:00:00Z', '{}', 'CARD', 'Wedding', "
        "'g1', 'Gallery', 'stopped', 400, 90, 1)",
        card_.string()));
  }

  void sql(const std::string& text) {
    auto r = state_->store->with_conn([&](db::Connection& c) { return c.exec(text); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << text;
  }
  std::vector<std::string> texts(const std::string& query) {
    return tarnwick::testing::first_column_texts(*state_->store, query);
  }

  fs::path preview(std::int64_t id) const { return join_preview_path(state_->previews_dir, "j", id); }
  fs::path base(std::int64_t id) const { return review::base_preview_path(state_->previews_dir, "j", id); }

  // A photo on the card (600 x 400, coloured quadrants) with a done preview of it, waiting with
  // `upload` as its upload status.
  void add_photo(std::int64_t id, const std::string& upload = "review", const std::string& preview_status = "done") {
    const std::string rel = fmt::format("DCIM/IMG_{:04}.JPG", id);
    put_file(card_ / rel, jpeg_of(quadrants(600, 400)));
    put_file(preview(id), jpeg_of(quadrants(300, 200)));
    sql(fmt::format(
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, preview_path, upload_status) "
        "VALUES ('j', {}, '{}', {}, 'jpeg', '{}', '{}', '{}')",
        id, rel, fs::file_size(card_ / rel), preview_status, preview(id).string(), upload));
  }

  IpcAnswer run(const std::string& name, const Json& args) {
    auto result = call(name, args.dump());
    EXPECT_TRUE(result.accepted) << name;
    return result.answer;
  }
  IpcAnswer edit(std::int64_t id, const Json& rotate, const Json& straighten, const std::string& job = "j") {
    return run("edit_photo", {{"jobId", job}, {"fileId", id}, {"rotate", rotate}, {"straighten", straighten}});
  }
  std::string edits_of(std::int64_t id) {
    auto got = texts(fmt::format("SELECT rotate || ' ' || straighten FROM files WHERE job_id = 'j' AND id = {}", id));
    return got.empty() ? "(none)" : got[0];
  }
  Image image_at(const fs::path& path) {
    auto image = decode_image(read_bytes(path), ImageFormat::Jpeg);
    EXPECT_TRUE(image) << path;
    return image ? *image : Image{};
  }

  fs::path card_ = dir_ / "card";
};

TEST_F(ReviewCommandsTest, TheListShowsApprovalPerStatusAndTheBasePreviewOnceAPhotoWasEdited) {
  add_photo(1, "review");
  add_photo(2, "pending");
  add_photo(3, "done");
  add_photo(4, "failed");
  add_photo(5, "n/a");               // takes no part in the gallery upload
  add_photo(6, "review", "failed");  // no finished preview
  sql("UPDATE files SET rotate = 1, straighten = 1.1 WHERE id = 1");
  sql("UPDATE files SET preview_path = NULL WHERE id = 4");

  auto listed = run("review_items", {{"jobId", "j"}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ(listed->dump(),
            Json::array({
                {{"fileId", 1}, {"name", "DCIM/IMG_0001.JPG"}, {"previewPath", preview(1).string()},
                 {"basePath", preview(1).string()}, {"approved", false}, {"rotate", 1}, {"straighten", 1.1}},
                {{"fileId", 2}, {"name", "DCIM/IMG_0002.JPG"}, {"previewPath", preview(2).string()},
                 {"basePath", preview(2).string()}, {"approved", true}, {"rotate", 0}, {"straighten", 0.0}},
                {{"fileId", 3}, {"name", "DCIM/IMG_0003.JPG"}, {"previewPath", preview(3).string()},
                 {"basePath", preview(3).string()}, {"approved", true}, {"rotate", 0}, {"straighten", 0.0}},
                {{"fileId", 4}, {"name", "DCIM/IMG_0004.JPG"}, {"previewPath", nullptr},
                 {"basePath", nullptr}, {"approved", true}, {"rotate", 0}, {"straighten", 0.0}},
            })
                .dump());

  // After an edit the list shows the kept base preview; once it is gone, the preview again.
  ASSERT_TRUE(edit(1, 0, 0));
  listed = run("review_items", {{"jobId", "j"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["basePath"], base(1).string());
  fs::remove(base(1));
  listed = run("review_items", {{"jobId", "j"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0]["basePath"], preview(1).string());
}

// A job id reaches the previews folder as a folder name: only a stored job's id gets there.
TEST_F(ReviewCommandsTest, EveryCommandRefusesAJobIdThatNamesNoJob) {
  add_photo(1);
  // Something a climbing id would find: a "base preview" outside the job's folder.
  put_file(state_->previews_dir / "1.base.jpg", jpeg_of(horizon_scene(2.0f)));
  for (const std::string job : {"nope", "..", "j/..", "../j", ""}) {
    SCOPED_TRACE(job);
    const std::vector<std::pair<std::string, Json>> calls = {
        {"review_items", {{"jobId", job}}},
        {"edit_photo", {{"jobId", job}, {"fileId", 1}, {"rotate", 1}, {"straighten", 0}}},
        {"approve_photos", {{"jobId", job}, {"fileIds", {1}}}},
        {"suggest_level", {{"jobId", job}, {"fileIds", {1}}}},
    };
    for (const auto& [name, args] : calls) {
      auto answer = run(name, args);
      ASSERT_FALSE(answer) << name;
      EXPECT_EQ(answer.error(), review::kNoSuchJob) << name;
    }
  }
  EXPECT_EQ(texts("SELECT upload_status || ' ' || rotate FROM files"), std::vector<std::string>{"review 0"});
}

TEST_F(ReviewCommandsTest, EditArgumentsAreCheckedBeforeAnythingIsStored) {
  add_photo(1);
  struct Case {
    Json rotate;
    Json straighten;
    std::string error;  // empty: accepted, leaving `stored`
    std::string stored;
  };
  const std::vector<Case> cases = {
      {3, -45.0, "", "3 -45.0"},
      {0, 45.0, "", "0 45.0"},
      {1, 2, "", "1 2.0"},  // an integer angle is degrees too
      {4, 0, "Rotation out of range", "1 2.0"},
      {0, 45.5, "Rotation out of range", "1 2.0"},
      {0, -45.01, "Rotation out of range", "1 2.0"},
      {0, 1e39, "Rotation out of range", "1 2.0"},  // beyond a float: infinite
      {256, 0, "invalid", "1 2.0"},                 // the shell's argument error
      {-1, 0, "invalid", "1 2.0"},
      {0, "2", "invalid", "1 2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate.dump() + " " + c.straighten.dump());
    auto answer = edit(1, c.rotate, c.straighten);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_EQ(edits_of(1), c.stored);
  }
}

TEST_F(ReviewCommandsTest, OnlyAPhotoWaitingForReviewWithAFinishedPreviewCanBeEdited) {
  struct Case {
    std::string upload;
    std::string preview;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pending", "done", "This photo is already on its way to the gallery"},
      {"done", "done", "This photo is already on its way to the gallery"},
      {"failed", "done", "This photo is already on its way to the gallery"},
      {"review", "pending", "This photo has no preview yet"},
      {"review", "failed", "This photo has no preview yet"},
      {"n/a", "done", "This photo has no preview yet"},
  };
  std::int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upload + " " + c.preview);
    add_photo(++id, c.upload, c.preview);
    auto answer = edit(id, 1, 3);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(edits_of(id), "0 0.0");
    EXPECT_FALSE(fs::exists(base(id)));
  }
  auto unknown = edit(99, 1, 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "This photo has no preview yet");
}

TEST_F(ReviewCommandsTest, EditsRenderThePreviewAgainAndKeepTheFirstUneditedPreview) {
  add_photo(1);
  const auto unedited = read_bytes(preview(1));

  auto first = edit(1, 1, 0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), Json({{"fileId", 1},
                                 {"name", "DCIM/IMG_0001.JPG"},
                                 {"previewPath", preview(1).string()},
                                 {"basePath", base(1).string()},
                                 {"approved", false},
                                 {"rotate", 1},
                                 {"straighten", 0.0}})
                               .dump());
  EXPECT_EQ(read_bytes(base(1)), unedited);
  // Rendered from the 600 x 400 photo, fitted into 400 and turned a quarter.
  Image turned = image_at(preview(1));
  EXPECT_EQ(turned.width, 267u);
  EXPECT_EQ(turned.height, 400u);

  auto second = edit(1, 0, 1.1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["straighten"].dump(), "1.1");
  EXPECT_EQ((*second)["rotate"], 0);
  EXPECT_EQ(read_bytes(base(1)), unedited) << "the base preview is never rewritten";
  Image straightened = image_at(preview(1));
  EXPECT_LT(straightened.width, 400u);  // cropped to what the turned picture fills
  EXPECT_GT(straightened.width, straightened.height);
  EXPECT_EQ(texts("SELECT upload_status || ' ' || preview_status FROM files WHERE id = 1"),
            std::vector<std::string>{"review done"});
  // Nothing but the preview and its base is left in the job's folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(preview(1).parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"1.jpg", "1.base.jpg"}));
}

// A render that fails keeps the earlier preview whole; a base copy that fails stores nothing.
TEST_F(ReviewCommandsTest, AFailedEditLeavesNoTornOrHalfWrittenPreview) {
  add_photo(1);
  add_photo(2);
  const auto kept = read_bytes(preview(1));
  fs::remove(card_ / "DCIM/IMG_0001.JPG");
  auto gone = edit(1, 2, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(read_bytes(preview(1)), kept);
  EXPECT_EQ(edits_of(1), "2 0.0") << "the values stay for the next render";
  EXPECT_EQ(texts("SELECT preview_status FROM files WHERE id = 1"), std::vector<std::string>{"done"});

  fs::remove(preview(2));
  auto no_preview = edit(2, 1, 0);
  ASSERT_FALSE(no_preview);
  EXPECT_EQ(edits_of(2), "0 0.0");
  EXPECT_FALSE(fs::exists(base(2)));

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(preview(1).parent_path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"1.jpg", "1.base.jpg"}));
}

// An approval that lands between an edit's look and its store wins: the edit's UPDATE checks that
// the photo is still under review and changes nothing of a photo already moved on.
TEST_F(ReviewCommandsTest, AnEditNeverChangesAPhotoAnApprovalMovedOn) {
  add_photo(1);
  add_photo(2);
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {1}}}));
  auto late = db::set_review_edits(*state_->store, "j", 1, 2, 10.0f);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_FALSE(*late);
  auto in_time = db::set_review_edits(*state_->store, "j", 2, 2, 10.0f);
  ASSERT_TRUE(in_time) << in_time.error().text();
  EXPECT_TRUE(*in_time);
  EXPECT_EQ(edits_of(1), "0 0.0");
  EXPECT_EQ(edits_of(2), "2 10.0");

  // Through the command: the approved photo is refused and its preview left as it was.
  const auto before = read_bytes(preview(1));
  auto refused = edit(1, 1, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This photo is already on its way to the gallery");
  EXPECT_EQ(read_bytes(preview(1)), before);
}

class ApproveTest : public ReviewCommandsTest {
 protected:
  // Registers a run of the job whose pass holds a sender of `publish_` in the review slot.
  std::shared_ptr<jobs::JobControl> running(bool with_slot = true) {
    auto control = std::make_shared<jobs::JobControl>(0, card_.string(), std::nullopt);
    if (with_slot) control->review_slot = publish_out_;
    std::lock_guard lock(state_->active.mutex);
    state_->active.controls["j"] = control;
    return control;
  }
  std::vector<std::int64_t> queued() {
    std::vector<std::int64_t> ids;
    while (auto id = publish_in_.try_recv()) ids.push_back(*id);
    return ids;
  }
  std::vector<std::string> statuses() { return texts("SELECT id || ' ' || upload_status FROM files ORDER BY id"); }

  Sender<std::int64_t> publish_out_;
  Receiver<std::int64_t> publish_in_;
  void SetUp() override {
    ReviewCommandsTest::SetUp();
    std::tie(publish_out_, publish_in_) = make_channel<std::int64_t>();
  }
};

TEST_F(ApproveTest, ApprovalMovesOnlyPhotosUnderReviewAndQueuesEachOnceWithTheJobRunning) {
  add_photo(1, "review");
  add_photo(2, "pending");
  add_photo(3, "done");
  add_photo(4, "failed");
  add_photo(5, "review");
  sql("INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
      "preview_long_edge, preview_quality) VALUES ('other', '2026-01-01T00:00:00Z', '/x', 'C', 'W', '', '', "
      "'stopped', 400, 90)");
  auto control = running();
  const auto woken = control->review_wake.generation();

  auto answer = run("approve_photos", {{"jobId", "j"}, {"fileIds", {5, 1, 2, 3, 4, 5, 99}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1 pending", "2 pending", "3 done", "4 failed", "5 pending"}));
  EXPECT_EQ(queued(), (std::vector<std::int64_t>{5, 1}));
  EXPECT_GT(control->review_wake.generation(), woken);

  // Approving again, or another job's photo, moves and queues nothing, and still wakes the pass.
  const auto again = control->review_wake.generation();
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {1, 5}}}));
  ASSERT_TRUE(run("approve_photos", {{"jobId", "other"}, {"fileIds", {1}}}));
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", Json::array()}}));
  EXPECT_TRUE(queued().empty());
  EXPECT_GT(control->review_wake.generation(), again);
  EXPECT_EQ(statuses()[0], "1 pending");

  // Arguments of another type are refused by the shell before anything is looked at.
  for (const Json& ids : {Json{1.5}, Json{"1"}, Json{9223372036854775807.0 * 2}, Json(3)}) {
    auto bad = run("approve_photos", {{"jobId", "j"}, {"fileIds", ids}});
    ASSERT_FALSE(bad) << ids.dump();
  }
}

TEST_F(ApproveTest, WithoutARunningPassOnlyTheStoreChanges) {
  add_photo(1);
  add_photo(2);
  // A run whose review is off (or whose pass ended its wait) has an empty slot.
  auto control = running(/*with_slot=*/false);
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {1}}}));
  {
    std::lock_guard lock(state_->active.mutex);
    state_->active.controls.clear();
  }
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {2}}}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"1 pending", "2 pending"}));
  EXPECT_TRUE(queued().empty());
}

// The third of five statements fails: the two photos it moved are still handed to the running pass
// and the pass is woken, so they are published rather than left "pending" while the pass waits.
TEST_F(ApproveTest, AnApprovalThatFailsPartWayStillHandsOnThePhotosItMoved) {
  for (std::int64_t id = 1; id <= 5; ++id) add_photo(id);
  sql("CREATE TRIGGER refuse_third BEFORE UPDATE OF upload_status ON files WHEN NEW.id = 3 "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  auto control = running();
  const auto woken = control->review_wake.generation();

  auto answer = run("approve_photos", {{"jobId", "j"}, {"fileIds", {1, 2, 3, 4, 5}}});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("database or disk is full"), std::string::npos) << answer.error();
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"1 pending", "2 pending", "3 review", "4 review", "5 review"}));
  EXPECT_EQ(queued(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_GT(control->review_wake.generation(), woken);
}

// An approval that arrives while the photo's preview is being rendered again waits for the render:
// the edit carries it out as it ends, so the publish queue gets the photo once, with the edited
// preview in place.
TEST_F(ApproveTest, AnApprovalDuringAnEditIsCarriedOutWhenTheEditEnds) {
  add_photo(1);
  auto control = running();
  const auto edited = jpeg_of(quadrants(200, 300));
  std::promise<void> rendering;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  review::RenderPreview render = [&](const db::JobRecord&, const std::vector<std::string>&,
                                     const db::FileRow&) -> Result<fs::path> {
    rendering.set_value();
    released.wait();
    put_file(preview(1), edited);
    return preview(1);
  };
  auto editing = std::async(std::launch::async, [&] {
    return review::edit_photo(*state_->store, state_->previews_dir, *state_->review_edits,
                              review::Edit{"j", 1, 1, 0.0f}, render, [&] { return control; });
  });
  rendering.get_future().wait();
  const auto woken = control->review_wake.generation();
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {1}}}));
  EXPECT_EQ(statuses(), std::vector<std::string>{"1 review"});
  EXPECT_TRUE(queued().empty());

  release.set_value();
  auto item = editing.get();
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_TRUE(item->approved);
  EXPECT_EQ(statuses(), std::vector<std::string>{"1 pending"});
  EXPECT_EQ(queued(), std::vector<std::int64_t>{1});
  EXPECT_GT(control->review_wake.generation(), woken);
  EXPECT_EQ(read_bytes(preview(1)), edited);
  EXPECT_EQ(edits_of(1), "1 0.0");

  // With no edit under way an approval moves the photo at once again.
  add_photo(2);
  ASSERT_TRUE(run("approve_photos", {{"jobId", "j"}, {"fileIds", {2}}}));
  EXPECT_EQ(queued(), std::vector<std::int64_t>{2});
}

TEST_F(ReviewCommandsTest, LevelSuggestionsMeasureTheUneditedImageOfEachRequestedPhoto) {
  add_photo(1);
  add_photo(2);
  add_photo(3, "review", "pending");  // no finished preview
  put_file(preview(1), jpeg_of(horizon_scene(2.0f), 95));
  put_file(preview(2), jpeg_of(horizon_scene(0.0f), 95));
  // Photo 4: no row at all, but a base preview kept by an earlier edit.
  put_file(base(4), jpeg_of(horizon_scene(-3.0f), 95));

  auto answer = run("suggest_level", {{"jobId", "j"}, {"fileIds", {1, 2, 3, 4, 1, 77}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"([{"fileId":1,"angle":-2.0},{"fileId":2,"angle":0.0},{"fileId":3,"angle":null},)"
                            R"({"fileId":4,"angle":3.0},{"fileId":1,"angle":-2.0},{"fileId":77,"angle":null}])");

  // Once photo 1 is straightened its base preview is measured, so the suggestion stays the same.
  ASSERT_TRUE(edit(1, 0, -2.0));
  auto again = run("suggest_level", {{"jobId", "j"}, {"fileIds", {1}}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->dump(), R"([{"fileId":1,"angle":-2.0}])");

  auto none = run("suggest_level", {{"jobId", "j"}, {"fileIds", Json::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
}

}  // namespace
}  // namespace tarnwick
