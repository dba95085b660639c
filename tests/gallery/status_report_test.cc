#include "gallery/status_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gallery/service.h"
#include "standin.h"
#include "standin_data.h"
#include "testing/store_fixture.h"

namespace tarnwick::gallery {
namespace {

using namespace std::chrono_literals;
using standin::PlumerisStandIn;
using standin::Scripted;

// The gallery id is spelled out here, whereas jobs and reports use standin::kDemoGallery. The two
// must name the same gallery, or scripted answers and request counts would miss the reports.
constexpr std::string_view kReportPath = "/api/publish/galleries/gal-smith-jones/ingest-uploads";

// One report as the service received it, in a form that compares in one line.
std::string line(const standin::IngestReport& r) {
  // The numbers are total, uploaded and failed, in that order: "j uploading 3/1/0 -" is job j with
  // one of three files uploaded, none failed and no collection.
  return r.job_key + " " + r.state + " " + std::to_string(r.total) + "/" + std::to_string(r.uploaded) + "/" +
         std::to_string(r.failed) + " " + r.collection.value_or("-");
}

class StatusReportTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because add_job and sql work on the store it provides.
    StoreTest::SetUp();
    add_job("j");
    sql(std::string("UPDATE jobs SET gallery_id = '") + standin::kDemoGallery + "'");
    access_ = GalleryAccess{service_.address(), service_.issue_token(), new_gallery_client()};
  }

  // Files of a job with these upload statuses.
  void add_files(const std::vector<std::string>& upload_statuses, const std::string& job = "j") {
    // One "done" for job j gives ('j', 1, 'IMG_0.JPG', 10, 'jpeg', 'pending', 'done'). Ids run on
    // across calls within a test, so later SQL can pick files by id, while the IMG numbers start
    // again at 0. The list must not be empty, since VALUES with nothing after it is not valid SQL.
    std::string values;
    for (std::size_t i = 0; i < upload_statuses.size(); ++i) {
      if (i > 0) values += ", ";
      values += "('" + job + "', " + std::to_string(next_id_++) + ", 'IMG_" + std::to_string(i) + ".JPG', 10, 'jpeg', " +
                "'pending', '" + upload_statuses[i] + "')";
    }
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) VALUES " + values);
  }

  std::vector<std::string> received() {
    std::vector<std::string> out;
    service_.edit([&](standin::Data& d) {
      for (const auto& r : d.reports) out.push_back(line(r));
    });
    return out;
  }

  std::size_t report_requests() {
    std::size_t n = 0;
    for (const auto& s : service_.seen()) n += s.path == kReportPath ? 1 : 0;
    return n;
  }

  PlumerisStandIn service_;
  GalleryAccess access_;
  FakeClock clock_;
  int next_id_ = 1;
};

TEST_F(StatusReportTest, CountsDeviceNameAndPayload) {
  struct Bound {
    std::int64_t total, uploaded, failed;
    ReportCounts want;
  };
  // For 5/6/-1, uploaded is cut to the total and failed is raised to 0. For -3/1/1 the total
  // becomes 0 first, which then pulls the other two down to 0.
  for (const Bound& b : {Bound{120, 118, 2, {120, 118, 2}}, Bound{5, 6, -1, {5, 5, 0}}, Bound{-3, 1, 1, {0, 0, 0}}}) {
    EXPECT_EQ(bounded_counts(b.total, b.uploaded, b.failed), b.want) << b.total << "/" << b.uploaded << "/" << b.failed;
  }

  add_files({"n/a", "pending", "done", "done", "failed", "review"});
  // Of the six files "n/a" is left out, giving a total of 5. "pending" and "review" count towards
  // that total but are neither uploaded nor failed.
  EXPECT_EQ(load_report_counts(*store_, "j"), (ReportCounts{5, 2, 1}));
  EXPECT_EQ(load_report_counts(*store_, "no-such-job"), (ReportCounts{0, 0, 0}));

  // Each é takes two bytes in UTF-8, so this is 162 bytes, and the expected name is its first 80
  // characters, 160 bytes, with no character split. The "\xff" case is not valid UTF-8 and gives
  // no name at all.
  std::string eighty_one;
  for (int i = 0; i < 81; ++i) eighty_one += "é";
  struct Name {
    std::string raw;
    std::optional<std::string> device;
  };
  for (const Name& n : {Name{"", std::nullopt}, Name{"studio-pc", "studio-pc"}, Name{"bad\xff", std::nullopt},
                        Name{eighty_one, eighty_one.substr(0, 160)}}) {
    EXPECT_EQ(device_name_from(n.raw), n.device) << n.raw;
  }

  // The slash inside the id has to become %2F, or it would split the id into two path segments.
  EXPECT_EQ(report_url("https://p.test", "a b/c"), "https://p.test/api/publish/galleries/a+b%2Fc/ingest-uploads");
  // Absent values are written as null and not left out. Comparing the whole string also pins the
  // order of the keys.
  IngestReport bare{"j", "g", std::nullopt, {3, 1, 0}, "uploading", std::nullopt};
  EXPECT_EQ(report_body(bare),
            R"({"jobKey":"j","collectionId":null,"total":3,"uploaded":1,"failed":0,"state":"uploading","device":null})");
  IngestReport full{"j", "g", "c1", {2, 2, 0}, "finished", "studio-pc"};
  EXPECT_EQ(report_body(full),
            R"({"jobKey":"j","collectionId":"c1","total":2,"uploaded":2,"failed":0,"state":"finished","device":"studio-pc"})");
}

TEST_F(StatusReportTest, AnswersSortIntoSentNotSupportedAndFailures) {
  const IngestReport report{"j", standin::kDemoGallery, std::nullopt, {3, 1, 0}, "uploading", "studio-pc"};
  ASSERT_EQ(send_ingest_report(report, access_), ReportResult(ReportOutcome::Sent));
  auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST " + std::string(kReportPath));
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + access_.token);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), "Tarnwick/0.2.7");
  EXPECT_EQ(received(), (std::vector<std::string>{"j uploading 3/1/0 -"}));

  struct Case {
    Scripted answer;
    ReportResult want;
  };
  Scripted dropped;
  dropped.breaks = Scripted::Break::Drop;
  // 404 and 405 are results, not errors, because they tell the caller that the service takes no
  // reports. The other refusals become errors that carry the status alone; the "Sign in" message
  // of the 401 is not passed on.
  for (const Case& c : {
           Case{Scripted{204, ""}, ReportOutcome::Sent},
           Case{Scripted{404, ""}, ReportOutcome::NotSupported},
           Case{Scripted{405, ""}, ReportOutcome::NotSupported},
           Case{Scripted{500, "<html>"}, std::unexpected("Plumeris answered 500")},
           Case{Scripted{401, R"({"message":"Sign in"})"}, std::unexpected("Plumeris answered 401")},
           Case{Scripted{307, ""}, std::unexpected("Plumeris answered 307")},
       }) {
    service_.script("POST", std::string(kReportPath), c.answer);
    EXPECT_EQ(send_ingest_report(report, access_), c.want) << c.answer.status;
  }
  // A dropped connection has no status, so its error comes from the transport. The test asks just
  // for some text that does not claim the service answered.
  service_.script("POST", std::string(kReportPath), dropped);
  auto lost = send_ingest_report(report, access_);
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().empty());
  EXPECT_FALSE(lost.error().starts_with("Plumeris answered")) << lost.error();
}

// Runs the reporting loop on a thread; the test moves the fake clock from one cycle to the next.
class ReportLoop {
 public:
  ReportLoop(db::Store& store, const GalleryAccess& access, FakeClock& clock)
      : clock_(clock), result_(due_.get_future()) {
    // Store and access are captured as pointers to the fixture's objects, so those have to outlive
    // the thread.
    thread_ = std::jthread([this, store = &store, access = &access](std::stop_token stop) {
      due_.set_value(run_ingest_reports({"j", standin::kDemoGallery, std::nullopt}, *store, *access, clock_, stop));
    });
  }
  // Lets the loop finish its cycle and wait for the next one.
  void settle() { ASSERT_TRUE(clock_.wait_for_waiters(1)); }
  // The loop must already be waiting when this is called. Settling again after the advance means
  // the cycle's report, if there is one, has arrived before the test looks.
  void next_cycle() {
    clock_.advance(kReportCycle);
    settle();
  }
  bool stop() {
    thread_.request_stop();
    return result();
  }
  // A future can be read once, so a test calls either stop() or result(), and just one time per
  // loop.
  bool result() { return result_.get(); }

 private:
  FakeClock& clock_;
  std::promise<bool> due_;
  std::future<bool> result_;
  // Declared last so that it is destroyed first: jthread then requests a stop and joins while the
  // promise and the clock reference it uses still exist.
  std::jthread thread_;
};

TEST_F(StatusReportTest, CyclesReportChangesAtOnceAndUnchangedCountsOnceAMinute) {
  add_files({"pending", "pending", "pending"});
  ReportLoop loop(*store_, access_, clock_);
  loop.settle();  // the first cycle reports at once
  EXPECT_EQ(received(), (std::vector<std::string>{"j uploading 3/0/0 -"}));

  loop.next_cycle();  // 15 s, unchanged: nothing
  EXPECT_EQ(received().size(), 1u);

  sql("UPDATE files SET upload_status = 'done' WHERE id = 1");
  loop.next_cycle();  // changed: reported within one cycle
  EXPECT_EQ(received().back(), "j uploading 3/1/0 -");

  // The changed counts were accepted at 30 s on the fake clock. Three cycles reach 75 s, 45 s
  // later, and the fourth reaches 90 s, when the minute is full.
  for (int i = 0; i < 3; ++i) loop.next_cycle();  // 45 s unchanged
  EXPECT_EQ(received().size(), 2u);
  loop.next_cycle();  // 60 s after the last accepted answer
  EXPECT_EQ(received().size(), 3u);

  // A failed report is not remembered: the next cycle sends the same counts again.
  sql("UPDATE files SET upload_status = 'failed' WHERE id = 2");
  service_.script("POST", std::string(kReportPath), Scripted{500, ""});
  const std::size_t before = report_requests();
  loop.next_cycle();
  loop.next_cycle();
  EXPECT_EQ(report_requests(), before + 2);
  EXPECT_EQ(received().back(), "j uploading 3/1/1 -");

  EXPECT_TRUE(loop.stop());
}

TEST_F(StatusReportTest, NoFinalReportWhenNothingWasAcceptedOrTheServiceTakesNone) {
  {
    // Every file excluded from publishing: no report at all.
    add_files({"n/a", "n/a"});
    ReportLoop loop(*store_, access_, clock_);
    loop.settle();
    loop.next_cycle();
    // False means no final report is due, since nothing was accepted. The test above gets true
    // from the same call after accepted reports.
    EXPECT_FALSE(loop.stop());
    EXPECT_EQ(report_requests(), 0u);
  }
  {
    // A 404 ends the reporting at once, without waiting for the stop signal.
    add_files({"pending"});
    service_.script("POST", std::string(kReportPath), Scripted{404, ""});
    ReportLoop loop(*store_, access_, clock_);
    // No stop is requested here: the wait returns because the loop ended by itself after the 404.
    EXPECT_FALSE(loop.result());
    EXPECT_EQ(report_requests(), 1u);
  }
}

TEST_F(StatusReportTest, FinalReportStateAndItsOneRetry) {
  struct Case {
    std::string job;
    std::vector<std::string> statuses;
    std::string want;
  };
  std::vector<std::string> all_done(120, "done");
  std::vector<std::string> two_failed(118, "done");
  two_failed.insert(two_failed.end(), {"failed", "failed"});
  // "finished" needs all files uploaded; two failures out of 120 make it "stopped". A job with
  // nothing to publish also gets "stopped", with 0/0/0, and here that report is still sent.
  for (const Case& c : {Case{"all", all_done, "all finished 120/120/0 -"},
                        Case{"two-failed", two_failed, "two-failed stopped 120/118/2 -"},
                        Case{"none-published", {"n/a"}, "none-published stopped 0/0/0 -"}}) {
    add_job(c.job);
    sql("UPDATE jobs SET gallery_id = '" + std::string(standin::kDemoGallery) + "'");
    service_.edit([](standin::Data& d) { d.reports.clear(); });
    add_files(c.statuses, c.job);
    // It can run on the test's own thread because the first attempt is accepted. A retry would
    // wait on the fake clock with nobody left to advance it.
    send_final_report(*store_, c.job, access_, clock_);
    EXPECT_EQ(received(), std::vector<std::string>{c.want});
  }

  // A failed first attempt is followed, two seconds later, by exactly one more.
  for (int failures : {1, 2}) {
    service_.clear_seen();
    service_.edit([](standin::Data& d) { d.reports.clear(); });
    // With one failure the retry is accepted, leaving one report. With two, both attempts are
    // refused, so there are two requests, no report and no third try.
    service_.script("POST", std::string(kReportPath), Scripted{503, ""}, failures);
    std::jthread final_report([&] { send_final_report(*store_, "j", access_, clock_); });
    // Once the sender waits on the clock, its first attempt is over, so the count of one is
    // settled before time moves.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    EXPECT_EQ(report_requests(), 1u);
    clock_.advance(kFinalReportRetry);
    final_report.join();
    EXPECT_EQ(report_requests(), 2u);
    EXPECT_EQ(received().size(), failures == 1 ? 1u : 0u);
  }
}

TEST_F(StatusReportTest, TaskReportsWhileRunningAndOnceMoreWhenFinished) {
  add_files({"done", "done"});
  // The collection is set in the job's row as well as passed to the task, and both reports are
  // expected to name it.
  sql("UPDATE jobs SET target_collection_id = 'col-1'");
  IngestReportTask task({"j", standin::kDemoGallery, "col-1"}, store_, access_, clock_);
  // The first report must be in before finish(), or the "uploading" line expected below might not
  // be there.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  task.finish();
  task.finish();  // a second call does nothing
  EXPECT_EQ(received(), (std::vector<std::string>{"j uploading 2/2/0 col-1", "j finished 2/2/0 col-1"}));
}

}  // namespace
}  // namespace tarnwick::gallery
