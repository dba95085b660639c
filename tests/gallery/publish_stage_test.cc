/*
 * Drives the publishing worker with a real store, preview files on disk, a local service and a
 * fake clock, and checks what is sent and what is recorded for each photo. make_job stores a job
 * and must come first, because it fills job_, files_ and control_; start or start_sharing then
 * queues file ids and runs the worker on another thread. The worker reads previews and sends them,
 * and the results are read back from the store and from the service. Back-off passes only when a
 * test advances clock_, while stops and wake-ups travel through control_. Two tests without the
 * fixture cover how an answer is read and how uploads are named.
 */
#include "pipeline/publish_stage.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/files.h"
#include "db/jobs.h"
#include "gallery/photo_publish.h"
#include "gallery/service.h"
#include "media/image_fixtures.h"
#include "media/photo_decode.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRedirectNotFollowed =
    "Plumeris sent this request on to another address, which Tarnwick does not follow with your sign-in; try again later.";
using gallery::PhotoPublished;
using gallery::PublishLater;
using gallery::PublishRefused;
using gallery::PublishUnreadable;
using standin::PlumerisStandIn;
using standin::Scripted;

constexpr std::string_view kPublishPath = "/api/lightroom/publish";

// Builds an outcome in which an answer did arrive. A body_error means the status came through but
// the body broke off on the way, which is different from a request with no answer at all.
http::Outcome answer(long status, std::string body, std::optional<std::string> body_error = std::nullopt) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.body_error = std::move(body_error);
  return r;
}

// An answer for the service to give in place of its own; breaks makes it drop the connection or
// cut the body short.
Scripted scripted(int status, std::string body = {}, Scripted::Break breaks = Scripted::Break::None) {
  Scripted s;
  s.status = status;
  s.body = std::move(body);
  s.breaks = breaks;
  return s;
}

// Reads outcomes directly, with no service or worker. The result decides what the worker does
// next: wait and send again, count an unreadable answer, hold for a new sign-in, or fail the
// photo.
TEST(PhotoPublishAnswers, EachAnswerIsPublishedLaterOrRefused) {
  struct Case {
    http::Outcome outcome;
    gallery::PublishAttempt want;
  };
  // A success must be whole and carry exactly one id. A cut body means PublishLater even if the
  // part that came holds an id, while a whole body without a usable id is PublishUnreadable. An
  // array of one id is accepted, but two ids or a repeated key are not. A refusal whose body was
  // cut uses the status line, "400 Bad Request", and not the broken message.
  const Case cases[] = {
      {std::unexpected(http::Failure{"Couldn't connect to server"}), PublishLater{}},
      {std::unexpected(http::Failure{"Timeout was reached", true}), PublishLater{}},
      {answer(200, R"({"assetId":"ast-1","duplicate":false})"), PhotoPublished{"ast-1"}},
      {answer(201, R"(["ast-2"])"), PhotoPublished{"ast-2"}},
      {answer(200, R"({"assetId":"ast-3"})", "Transferred a partial file"), PublishLater{}},
      {answer(200, "{}"), PublishUnreadable{}},
      {answer(200, ""), PublishUnreadable{}},
      {answer(200, R"({"assetId":7})"), PublishUnreadable{}},
      {answer(200, R"(["ast-4","ast-5"])"), PublishUnreadable{}},
      {answer(200, R"({"assetId":"a","assetId":"b"})"), PublishUnreadable{}},
      {answer(200, "<html>ok</html>"), PublishUnreadable{}},
      {answer(408, ""), PublishLater{}},
      {answer(429, R"({"message":"Slow down"})"), PublishLater{}},
      {answer(500, ""), PublishLater{}},
      {answer(503, R"({"message":"Maintenance"})"), PublishLater{}},
      {answer(599, ""), PublishLater{}},
      {answer(401, R"({"error":"unauthorized","message":"Your Plumeris sign-in has ended. Sign in again."})"),
       gallery::PublishSignInEnded{}},
      {answer(404, "<html>Not found</html>"), PublishRefused{"404 Not Found"}},
      {answer(413, ""), PublishRefused{"413 Content Too Large"}},
      {answer(403, R"({"error":"photo_limit_reached"})"), PublishRefused{"photo_limit_reached"}},
      {answer(302, ""), PublishRefused{std::string(kRedirectNotFollowed)}},
      {answer(400, R"({"message":"cut off)", "Transferred a partial file"), PublishRefused{"400 Bad Request"}},
  };
  for (const Case& c : cases) {
    const auto got = gallery::read_publish_answer(c.outcome);
    // Labels a failing row with its status and body, or with the transport's description where
    // there was no answer to take them from.
    EXPECT_EQ(got, c.want) << (c.outcome ? std::to_string(c.outcome->status) + " " + c.outcome->body
                                         : c.outcome.error().description);
  }
}

// The upload name is the last part of the path with its extension replaced by .jpg. A leading dot
// starts no extension, so .hidden keeps its name, but ..hidden is split at its second dot: what
// remains is a single dot, and the result is "..jpg". A path ending in .., an empty one, or a name
// that is not valid UTF-8 becomes photo.jpg.
TEST(PhotoPublishAnswers, NamesAndDigest) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"DCIM/100CANON/IMG_0001.CR3", "IMG_0001.jpg"}, {"archive.tar.gz", "archive.tar.jpg"},
      {".hidden", ".hidden.jpg"},                    {"..hidden", "..jpg"},
      {"DCIM/", "DCIM.jpg"},                         {"DCIM/./IMG.JPG", "IMG.jpg"},
      {"", "photo.jpg"},                             {"DCIM/..", "photo.jpg"},
      {"DCIM/\xff\xfe.JPG", "photo.jpg"},            {"Smith & Jones 001.NEF", "Smith & Jones 001.jpg"},
  };
  for (auto [name, want] : names) EXPECT_EQ(upload_file_name(name), want) << name;

  const std::string abc = "abc";
  // The digest of "abc" is a well-known SHA-256 example, and the one below belongs to empty input,
  // where the span has no data to point to.
  EXPECT_EQ(gallery::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(gallery::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Gives each test its own store, service and clock. The helpers start workers on other threads
// that use these members, so a test changes job_ or files_ only after the worker's future has been
// collected.
class PublishStageTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The token has to exist before the context is built, since the context takes it as part of
    // the access. Face switches and a later sign-in are set by the tests that need them.
    token_ = service_.issue_token();
    context_ = GalleryStageContext{store_, previews_, {service_.address(), token_, gallery::new_gallery_client()}, {}, {}};
  }

  // Describes one photo of a job. Leaving out the digest or the preview sets up a photo that the
  // worker cannot publish.
  struct File {
    std::string rel;
    std::optional<std::string> dest_rel;
    bool has_digest = true;
    bool has_preview = true;
  };

  // Stores a job of the demo gallery with these photos, their digests and previews.
  void make_job(const std::string& id, const std::vector<File>& files,
                std::optional<std::string> target = std::nullopt) {
    db::NewJob job;
    job.id = id;
    job.source = (dir_ / "card").string();
    job.source_label = "EOS";
    job.folder_name = "Smith Wedding " + id;
    job.gallery = db::JobGallery{standin::kDemoGallery, "Smith & Jones Wedding"};
    job.target_collection_id = std::move(target);
    job.preview_long_edge = 400;
    job.preview_quality = 90;
    job.destinations = {(dir_ / "dest").string()};
    std::vector<db::NewJobFile> rows;
    for (const auto& f : files) {
      db::NewJobFile row;
      row.rel_path = f.rel;
      row.dest_rel = f.dest_rel;
      row.kind = FileKind::Jpeg;
      rows.push_back(row);
    }
    auto stored = db::insert_job(*store_, job, rows);
    // An assertion in a helper leaves only the helper, not the test that called it; the test goes
    // on with whatever was set up so far.
    ASSERT_TRUE(stored) << stored.error().text();
    // Read back from the store instead of copied from the fields above, so the worker gets the job
    // as it was saved.
    job_ = *db::load_job(*store_, id);
    files_.clear();
    auto listed = db::list_files(*store_, id);
    ASSERT_TRUE(listed) << listed.error().text();
    for (auto& row : *listed) files_[row.id] = row;
    // The loop below pairs files[n] with the n-th stored row, which needs equal counts and the
    // same order.
    ASSERT_EQ(listed->size(), files.size());
    for (std::size_t n = 0; n < files.size(); ++n) {
      const File& f = files[n];
      const std::int64_t file_id = (*listed)[n].id;
      // The digest goes in after the insert, as if the copy had been verified since. Without it
      // source_hash stays unset, which the worker treats as an error of the whole pass.
      if (f.has_digest) {
        sql("UPDATE files SET source_hash = '" + digest(id, file_id) + "' WHERE job_id = '" + id +
            "' AND id = " + std::to_string(file_id));
      }
      if (f.has_preview) {
        // The grey level is ten times the file id and is cast to a byte, so it stays distinct up
        // to id 25 (250); id 26 would wrap to 4. The jobs here go no higher than id 6.
        const fs::path path = join_preview_path(previews_, id, file_id);
        fs::create_directories(path.parent_path());
        // Each preview differs, so the service's digest check tells them apart.
        tarnwick::testing::write_bytes(path, tarnwick::testing::jpeg_of(tarnwick::testing::flat(
                                                 16, 16, 3, static_cast<std::uint8_t>(10 * file_id))));
      }
    }
    // New for each job, so the flags and the byte count start afresh and a test can compare
    // upload_bytes with a single preview.
    control_ = std::make_unique<jobs::JobControl>(1, job.source, std::nullopt);
  }

  // A made-up source digest per job and file: every photo is a different photo to the service.
  static std::string digest(const std::string& job, std::int64_t file_id) {
    // Sixteen hex digits from the job's name and sixteen from the file id make 32 characters; file
    // 1 ends in 0000000000000001. File 0 of two jobs differs in the first half.
    return fmt::format("{:016x}{:016x}", std::hash<std::string>{}(job), file_id);
  }

  // Starts one worker over the ids; the queue is closed, so it ends when they are settled.
  std::future<Result<void>> start(const std::vector<std::int64_t>& ids) {
    // The sending end goes away when this function returns, which closes the queue. Ids already
    // sent can still be taken.
    auto [in, out] = make_channel<std::int64_t>();
    for (auto id : ids) in.send(id);
    // The future of std::async waits for its thread when it is destroyed, so a test that leaves
    // early still blocks until the worker has ended.
    return std::async(std::launch::async, [this, out = std::move(out)] {
      return photo_publish_stage(GalleryTask{context_, job_, destinations_, files_, *control_}, out, {}, clock_);
    });
  }

  // Starts `workers` workers sharing one queue of the ids and the pass's `shared` state.
  std::vector<std::future<Result<void>>> start_sharing(const std::vector<std::int64_t>& ids, std::size_t workers,
                                                       PublishingState& shared) {
    auto [in, out] = make_channel<std::int64_t>();
    for (auto id : ids) in.send(id);
    std::vector<std::future<Result<void>>> started;
    for (std::size_t i = 0; i < workers; ++i) {
      // Each worker gets its own copy of the receiving end of one queue, so an id goes to one of
      // them. The shared state is captured by reference and must outlive the futures; the tests
      // declare it first, so it is destroyed last.
      started.push_back(std::async(std::launch::async, [this, out, &shared] {
        return photo_publish_stage(GalleryTask{context_, job_, destinations_, files_, *control_, nullptr, &shared}, out,
                                   {}, clock_);
      }));
    }
    return started;
  }

  // Whether the worker ends by itself within a few seconds; one that does not is stopped, so that
  // the test fails instead of waiting for it for ever.
  bool ends_by_itself(std::future<Result<void>>& worker) {
    // Measured in real time, because the fake clock stands still unless a test moves it.
    if (worker.wait_for(10s) == std::future_status::ready) return true;
    // Set before the wake-up, so that a worker roused from its wait finds the stop already there.
    control_->stopped = true;
    control_->wake.notify_all();
    return false;
  }

  // Lets the worker's next back-off pass, checking that it waits exactly `wait` and that the
  // job shows as offline meanwhile.
  void pass_wait(Clock::Duration wait) {
    // Advancing is useful only once the worker has begun its wait; before that, the time would
    // pass without it.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    EXPECT_TRUE(control_->offline.load());
    // For a wait of 2s this moves 1999 ms and expects the worker to be waiting still; the last
    // millisecond then lets it go. A back-off that is too short is caught here.
    clock_.advance(wait - 1ms);
    EXPECT_EQ(clock_.waiters(), 1u) << "the wait ended early";
    clock_.advance(1ms);
  }

  // "status|asset|error" per file of the job, in file order.
  std::vector<std::string> uploads(const std::string& job) {
    // In SQL, joining NULL to a text makes the whole text NULL, so missing values are turned into
    // "-" first.
    return rows("SELECT upload_status || '|' || COALESCE(asset_id, '-') || '|' || COALESCE(upload_error, '-') "
                "FROM files WHERE job_id = '" + job + "' ORDER BY id");
  }

  // The requests to the publish path in the order they came; anything else sent to the service is
  // left out.
  std::vector<standin::Seen> publish_requests() {
    std::vector<standin::Seen> out;
    for (auto& s : service_.seen()) {
      if (s.path == kPublishPath) out.push_back(s);
    }
    return out;
  }

  // Returns a copy, so later uploads do not change what a test is looking at.
  std::vector<standin::Photo> received() {
    std::vector<standin::Photo> out;
    service_.edit([&](standin::Data& d) { out = d.photos; });
    return out;
  }

  PlumerisStandIn service_;
  std::string token_;
  // Lies inside the test's own directory. It is declared ahead of context_, whose initial value
  // uses it, and members are initialised in the order of their declaration.
  fs::path previews_ = dir_ / "cache" / "previews";
  GalleryStageContext context_{store_, previews_, {}, {}, {}};
  FakeClock clock_;
  db::JobRecord job_;
  std::vector<std::string> destinations_;
  FilesById files_;
  // Empty until make_job has run; the start helpers dereference it.
  std::unique_ptr<jobs::JobControl> control_;
};

// Calls publish_photo without a worker to pin down what the service does, since the worker's
// retries depend on it: sending a photo again must not create a second asset.
TEST_F(PublishStageTest, TheServiceKnowsAPhotoByItsIdAndChecksTheTargetCollection) {
  const auto jpeg = tarnwick::testing::jpeg_of(tarnwick::testing::flat(8, 8, 3, 50));
  gallery::PhotoPublishRequest request{standin::kDemoGallery, std::nullopt, "0123456789abcdef0123456789abcdef",
                                       "IMG_0001.jpg", std::nullopt, std::nullopt};
  const auto first = gallery::publish_photo(context_.gallery, request, jpeg);
  ASSERT_TRUE(std::holds_alternative<PhotoPublished>(first));
  // Sent again after an answer that was lost: the same asset, nothing counted twice.
  EXPECT_EQ(gallery::publish_photo(context_.gallery, request, jpeg), first);
  request.target_collection_id = "col-elsewhere";
  // A new id makes this a different photo, so the refusal concerns the collection and is not an
  // answer about a photo the service already has.
  request.photo_id = "fedcba9876543210fedcba9876543210";
  EXPECT_EQ(gallery::publish_photo(context_.gallery, request, jpeg),
            gallery::PublishAttempt(PublishRefused{"This collection isn't in the gallery."}));
  const auto photos = received();
  ASSERT_EQ(photos.size(), 1u);
  // One photo published twice, and no trace of the refused one. The digest the service holds is
  // that of the preview bytes.
  EXPECT_EQ(photos[0].publishes, 2);
  EXPECT_EQ(photos[0].sha256, gallery::sha256_hex(jpeg));
}

TEST_F(PublishStageTest, PublishesEachPreviewWithItsIdentityAndRecordsTheAsset) {
  struct Case {
    std::optional<std::string> target;
    FaceSwitches switches;
    std::string face_columns;  // stored before publishing
    std::string query_tail;    // after filename
  };
  // A value is sent when its switch is on and the column is not NULL. In the third row both
  // switches are on but the eye columns are NULL, so only faceCount=2 goes out; in the last one
  // the zeros are sent as 0 and false, because zero is a finding and NULL is not.
  const std::vector<Case> cases{
      {"col-ceremony", {true, true}, "3, 1, 1", "&targetCollectionId=col-ceremony&faceCount=3&eyesClosedCount=1&eyesClosedMain=true"},
      {std::nullopt, {false, false}, "3, 1, 1", ""},
      {std::nullopt, {true, true}, "2, NULL, NULL", "&faceCount=2"},
      {std::nullopt, {false, true}, "0, 0, 0", "&eyesClosedCount=0&eyesClosedMain=false"},
  };
  // Taken before the loop so that the end can check differences and need not know what the demo
  // gallery starts with.
  std::uint64_t before_ceremony = 0, before_unsorted = 0;
  service_.edit([&](standin::Data& d) {
    before_ceremony = d.studios[0].galleries[0].collections[0].photo_count;
    before_unsorted = d.studios[0].galleries[0].unsorted_count;
  });
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string job = "j" + std::to_string(n);
    SCOPED_TRACE(job);
    // Forgets the requests of earlier rows so that exactly one is expected below. The photos stay
    // with the service, so their number grows to n + 1.
    service_.clear_seen();
    make_job(job, {{"DCIM/IMG_0001.CR3", "Smith & Jones 001.CR3"}}, c.target);
    sql("UPDATE files SET (face_count, eyes_closed_count, eyes_closed_main) = (" + c.face_columns +
        ") WHERE job_id = '" + job + "'");
    context_.faces = c.switches;
    const std::int64_t id = files_.begin()->first;
    const auto preview = tarnwick::testing::read_bytes(join_preview_path(previews_, job, id));

    ASSERT_TRUE(start({id}).get());

    const auto seen = publish_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // The file name comes from dest_rel, not from the path on the card, and is form-encoded: a
    // space turns into +, & into %26 and the colon of the collection id into %3A. The photo id is
    // the digest of the source file.
    EXPECT_EQ(seen[0].query, "galleryId=gal-smith-jones&collectionId=tarnwick%3Agal-smith-jones&collectionName=Tarnwick"
                             "&photoId=" + digest(job, id) + "&filename=Smith+%26+Jones+001.jpg" + c.query_tail);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + token_);
    EXPECT_EQ(seen[0].header("content-type"), "image/jpeg");
    // The body is the preview file byte for byte. The x-sha256 header covers these bytes, unlike
    // photoId, which stands for the source.
    EXPECT_EQ(seen[0].body, std::string(preview.begin(), preview.end()));
    EXPECT_EQ(seen[0].header("x-sha256"), gallery::sha256_hex(preview));

    const auto photos = received();
    ASSERT_EQ(photos.size(), n + 1);
    EXPECT_EQ(photos.back().target_collection, c.target);
    EXPECT_EQ(uploads(job), std::vector<std::string>{"done|" + photos.back().asset_id + "|-"});
    EXPECT_NE(one("SELECT uploaded_at FROM files WHERE job_id = '" + job + "'"), "-");
    EXPECT_NE(one("SELECT first_visible_at FROM jobs WHERE id = '" + job + "'"), "-");
    EXPECT_EQ(control_->upload_bytes.load(), preview.size());
    EXPECT_FALSE(control_->offline.load());
  }
  service_.edit([&](standin::Data& d) {
    // One row names the ceremony collection; the other three name none and raise the unsorted
    // count.
    EXPECT_EQ(d.studios[0].galleries[0].collections[0].photo_count, before_ceremony + 1);
    EXPECT_EQ(d.studios[0].galleries[0].unsorted_count, before_unsorted + 3);
  });
}

// Scripted answers are used up in order. The first photo meets five failures of different kinds
// and then a 201; the second meets a 429 and is then published by the service itself.
TEST_F(PublishStageTest, PassingFailuresWaitLongerEachTimeAndNeverFailThePhoto) {
  make_job("j", {{"A.JPG"}, {"B.JPG"}});
  const std::string path(kPublishPath);
  service_.script("POST", path, scripted(503, R"({"message":"Maintenance"})"), 2);
  service_.script("POST", path, scripted(200, "", Scripted::Break::Drop));
  // A whole answer without an asset id. It is waited out like the others and lengthens the same
  // back-off.
  service_.script("POST", path, scripted(200, R"({"ok":true})"));
  service_.script("POST", path, scripted(200, R"({"assetId":"ast-cut"})", Scripted::Break::Truncate));
  service_.script("POST", path, scripted(201, R"({"assetId":"ast-scripted"})"));
  service_.script("POST", path, scripted(429));

  auto worker = start({0, 1});
  // The wait doubles after each failure, from 2s up to 16s; the fifth would be 32s but is held to
  // 30s.
  for (auto wait : {2s, 4s, 8s, 16s, 30s}) pass_wait(wait);
  // The next photo starts its back-off afresh.
  pass_wait(2s);
  ASSERT_TRUE(worker.get());

  // Six uploads for the first photo and two for the second.
  EXPECT_EQ(publish_requests().size(), 8u);
  const auto photos = received();
  // The scripted 201 was given in place of the service's own handling, so the service holds only
  // the second photo.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(uploads("j"), (std::vector<std::string>{"done|ast-scripted|-", "done|" + photos[0].asset_id + "|-"}));
  EXPECT_FALSE(control_->offline.load());
}

// Answers that cannot be read are waited out as passing failures are, but a photo is given only so
// many. When no photo got through meanwhile the service is at fault: that photo's item says so,
// and the pass sends nothing more, leaving the rest for a retry.
TEST_F(PublishStageTest, UnreadableAnswersToEveryUploadStopThePublishingWithOneItem) {
  // Three photos and one worker, so no other upload can succeed while the first is being retried.
  make_job("j", {{"A.JPG"}, {"B.JPG"}, {"C.JPG"}});
  service_.answer_uploads_unreadably(true);
  PublishingState shared;
  auto worker = std::move(start_sharing({0, 1, 2}, 1, shared)[0]);
  // Four waits lie between five uploads; after the fifth unreadable answer the worker gives up
  // instead of waiting again.
  for (auto wait : {2s, 4s, 8s, 16s}) pass_wait(wait);
  // Checked before get(), which would block without end on a worker that keeps waiting.
  ASSERT_TRUE(ends_by_itself(worker)) << "the worker waits for a readable answer for ever";
  ASSERT_TRUE(worker.get());

  EXPECT_EQ(publish_requests().size(), kUnreadableAnswersPerPhoto);
  // The flag in the shared state tells the pass to stop, which is why the second and third photos
  // are still pending and no request was made for them.
  EXPECT_TRUE(shared.unreadable.load());
  EXPECT_EQ(uploads("j"), (std::vector<std::string>{"failed|-|" + std::string(kUploadAnswersUnreadable), "pending|-|-",
                                                    "pending|-|-"}));
  EXPECT_TRUE(received().empty());
}

// The same answers for one photo while the others go up: the fault is that photo's, it fails
// alone with its own item, and publishing goes on.
TEST_F(PublishStageTest, UnreadableAnswersToOnePhotoFailOnlyThatPhoto) {
  make_job("j", {{"A.JPG"}, {"B.JPG"}, {"C.JPG"}});
  // The service matches the upload name, so it is A.jpg here although the file is A.JPG.
  service_.answer_uploads_unreadably(true, "A.jpg");
  PublishingState shared;
  auto workers = start_sharing({0, 1, 2}, 2, shared);
  // B and C go up through the other worker while A waits out its first answers.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (received().size() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
  // Both other photos must be up before the clock moves, because a success in the meantime is what
  // makes the fault the photo's own.
  ASSERT_EQ(received().size(), 2u);
  // Moves the clock by the full wait at once. pass_wait would also check the offline flag, which
  // both workers share through control_.
  for (auto wait : {2s, 4s, 8s, 16s}) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(wait);
  }
  for (auto& w : workers) {
    ASSERT_TRUE(ends_by_itself(w)) << "a worker waits for a readable answer for ever";
    ASSERT_TRUE(w.get());
  }

  EXPECT_FALSE(shared.unreadable.load());
  const auto photos = received();
  ASSERT_EQ(photos.size(), 2u);
  const auto up = uploads("j");
  ASSERT_EQ(up.size(), 3u);
  // The item's text differs from the one for a service that answers nobody readably, and the
  // shared flag stays unset.
  EXPECT_EQ(up[0], "failed|-|" + std::string(kPhotoAnswersUnreadable));
  EXPECT_TRUE(up[1].starts_with("done|") && up[2].starts_with("done|")) << up[1] << " " << up[2];
  // Five uploads of the failing photo plus one for each of the other two make seven.
  EXPECT_EQ(publish_requests().size(), kUnreadableAnswersPerPhoto + 2);
}

TEST_F(PublishStageTest, ARefusalFailsOnlyThatPhoto) {
  // The ids run from 0 for A to 6 for G. F, with id 5, is never queued and must stay pending,
  // which shows that a worker touches only the ids it is given.
  make_job("j", {{"A.JPG"}, {"B.JPG"}, {"C.JPG"}, {"D.JPG"}, {"E.JPG"}, {"F.JPG"}, {"G.JPG"}});
  const std::string path(kPublishPath);
  service_.script("POST", path, scripted(404, "<html>Not found</html>"));
  service_.script("POST", path, scripted(413, R"({"error":"too_large","message":"This photo is too large."})"));
  service_.script("POST", path, scripted(302, ""));
  // The body is cut off, so its message is not used and the item shows the status line.
  service_.script("POST", path, scripted(400, R"({"message":"cut)", Scripted::Break::Truncate));
  // The refusals above, then the real service publishes the last photo.
  ASSERT_TRUE(start({0, 1, 2, 3, 6}).get());
  // The real service's own refusal: a gallery that is not in the studio.
  job_.gallery_id = "gal-elsewhere";
  // A separate run, because the gallery belongs to the whole job. The id is changed back only
  // after get() has returned and no worker is using job_.
  ASSERT_TRUE(start({4}).get());
  job_.gallery_id = standin::kDemoGallery;

  // A refusal is final: nothing waits, the job does not show as offline, and each of the six
  // queued photos was sent once.
  EXPECT_EQ(clock_.waiters(), 0u);
  EXPECT_FALSE(control_->offline.load());
  EXPECT_EQ(publish_requests().size(), 6u);
  const auto photos = received();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(uploads("j"), (std::vector<std::string>{
                              "failed|-|404 Not Found",
                              "failed|-|This photo is too large.",
                              "failed|-|" + std::string(kRedirectNotFollowed),
                              "failed|-|400 Bad Request",
                              "failed|-|This gallery isn't in your studio.",
                              "pending|-|-",
                              "done|" + photos[0].asset_id + "|-",
                          }));
}

// A sign-in the service no longer knows is no fault of the photo: it waits, pending, until a new
// sign-in is saved, and then goes up with that one.
TEST_F(PublishStageTest, AnEndedSignInHoldsThePhotosUntilANewOneIsSaved) {
  make_job("j", {{"A.JPG"}, {"B.JPG"}});
  // Atomic because the test sets it while the worker's thread reads it in the lookup below.
  std::atomic<bool> signed_in_again{false};
  const std::string fresh = service_.issue_token();
  // The worker asks this for an access to go on with. Nothing means that there is no new sign-in
  // yet; otherwise it gets the same service and client with the fresh token.
  context_.current_sign_in = [&]() -> std::optional<gallery::GalleryAccess> {
    if (!signed_in_again.load()) return std::nullopt;
    gallery::GalleryAccess now = context_.gallery;
    now.token = fresh;
    return now;
  };
  // Changed before the worker starts, so the first upload is answered with a 401.
  context_.gallery.token = "plm_revoked";
  auto done = start({0, 1});
  // Waiting for the sign-in, and for nothing else.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // The two flags are kept apart: the service did answer, so the job is waiting for a sign-in and
  // is not offline.
  EXPECT_TRUE(control_->sign_in_ended.load());
  EXPECT_FALSE(control_->offline.load());
  EXPECT_EQ(uploads("j"), (std::vector<std::string>{"pending|-|-", "pending|-|-"}));
  // A look before the new sign-in finds none and waits again.
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // The look after five seconds asks current_sign_in and sends nothing; the single request is the
  // first photo's refused upload.
  EXPECT_EQ(publish_requests().size(), 1u) << "the ended sign-in was tried again for nothing";

  signed_in_again = true;
  // The flag is set first, so the woken worker finds the new sign-in at once, without the clock
  // being moved.
  control_->wake.notify_all();
  ASSERT_TRUE(done.get());
  EXPECT_FALSE(control_->sign_in_ended.load());
  const auto photos = received();
  ASSERT_EQ(photos.size(), 2u);
  for (const auto& p : photos) EXPECT_EQ(p.publishes, 1);
  // One refused upload, then one for each photo with the fresh token.
  EXPECT_EQ(publish_requests().size(), 3u);
}

TEST_F(PublishStageTest, AMissingPreviewFailsThatPhotoButAMissingDigestStopsTheWorker) {
  // A has a digest but no preview, C a preview but no digest; B and D are complete.
  make_job("j", {{"A.JPG", std::nullopt, true, false}, {"B.JPG"}, {"C.JPG", std::nullopt, false, true}, {"D.JPG"}});
  auto r = start({0, 1, 2, 3}).get();
  // A missing preview is recorded on its photo and the worker goes on to B. A missing digest
  // leaves the photo without an identity to send, so the worker returns an error at C, marks
  // nothing as failed and never reaches D.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kQueuedBeforeVerified);
  const auto photos = received();
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(uploads("j"), (std::vector<std::string>{"failed|-|Couldn't read the preview: No such file or directory",
                                                    "done|" + photos[0].asset_id + "|-", "pending|-|-",
                                                    "pending|-|-"}));
}

TEST_F(PublishStageTest, AStopDuringAWaitLeavesThePhotoPending) {
  make_job("j", {{"A.JPG"}});
  // Ten failures are more than the test uses up, so a retry that slipped through could not publish
  // the photo by luck.
  service_.script("POST", std::string(kPublishPath), scripted(500), 10);
  auto worker = start({0});
  // The stop has to come during the back-off, so the test first makes sure that the worker is in
  // it.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  control_->stopped = true;
  control_->wake.notify_all();
  // Being stopped is a normal end and not an error. The photo keeps its pending state and can be
  // sent in a later pass.
  ASSERT_TRUE(worker.get());
  EXPECT_EQ(publish_requests().size(), 1u);
  EXPECT_EQ(uploads("j"), std::vector<std::string>{"pending|-|-"});
}

}  // namespace
}  // namespace tarnwick::pipeline
