/*
 * Tells the gallery service how far a job's uploads have got, from a background thread that reads
 * the counts in the store and posts them. The thread loops until it is told to stop or the service
 * turns out not to take reports, and leaves behind whether a closing report is owed. finish()
 * joins the thread before it reads that answer, then sends the closing report on the caller's own
 * thread. A failed report only decides whether to send again.
 */
#include "gallery/status_report.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "db/jobs.h"
#include "db/progress.h"
#include "util/task_set.h"
#include "util/text.h"

namespace tarnwick::gallery {
namespace {

constexpr std::size_t kDeviceNameLimit = 80;

}  // namespace

ReportCounts bounded_counts(std::int64_t total, std::int64_t uploaded, std::int64_t failed) {
  ReportCounts c;
  c.total = std::max<std::int64_t>(total, 0);
  // The total is bounded first because it is the upper limit here, and std::clamp is undefined
  // when that lies below 0. Total 10, uploaded 12, failed -3 become 10, 10, 0; the two are bounded
  // separately, so their sum may exceed the total.
  c.uploaded = std::clamp<std::int64_t>(uploaded, 0, c.total);
  c.failed = std::clamp<std::int64_t>(failed, 0, c.total);
  return c;
}

std::optional<ReportCounts> load_report_counts(db::Store& store, std::string_view job_id) {
  auto counts = db::job_file_counts(store, job_id);
  if (!counts) return std::nullopt;
  // `photos` counts the files whose upload status is not "n/a": those meant for the gallery.
  return bounded_counts(counts->photos, counts->uploads_done, counts->uploads_failed);
}

std::optional<std::string> device_name_from(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::u32string chars = decode_utf8_lossy(raw);
  // Decoding and encoding again gives the same bytes only for valid UTF-8.
  if (encode_utf8(chars) != raw) return std::nullopt;
  // Cuts whole code points, so no multi-byte character is split: 100 two-byte letters leave 80, or
  // 160 bytes.
  if (chars.size() > kDeviceNameLimit) chars.resize(kDeviceNameLimit);
  return encode_utf8(chars);
}

std::optional<std::string> machine_name() {
  // The computer's name as the system knows it; the host name is what Linux has for it.
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back from the zeroed buffer, so the name stays terminated even if the call
  // cuts it short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return device_name_from(name);
}

std::string report_url(std::string_view server, std::string_view gallery_id) {
  return fmt::format("{}/api/publish/galleries/{}/ingest-uploads", server, http::form_encode(gallery_id));
}

std::string report_body(const IngestReport& report) {
  Json body = Json::object();
  body["jobKey"] = report.job_key;
  body["collectionId"] = report.collection_id ? Json(*report.collection_id) : Json(nullptr);
  body["total"] = report.counts.total;
  body["uploaded"] = report.counts.uploaded;
  body["failed"] = report.counts.failed;
  body["state"] = report.state;
  body["device"] = report.device ? Json(*report.device) : Json(nullptr);
  return to_json_text(body);
}

ReportResult send_ingest_report(const IngestReport& report, const GalleryAccess& access) {
  http::Request request;
  request.method = "POST";
  request.url = report_url(access.server, report.gallery_id);
  request.headers = {http::bearer(access.token), {"Content-Type", "application/json"}};
  request.body = report_body(report);
  request.credentials = true;
  // Nothing in the answer matters beyond its status.
  request.on_body = [](std::string_view) { return true; };
  auto answer = access.client->send(request);
  if (!answer) return std::unexpected(answer.error().description);
  if (answer->success()) return ReportOutcome::Sent;
  // A result, not an error: the reporting loop ends on it, while an error is tried again.
  if (answer->status == 404 || answer->status == 405) return ReportOutcome::NotSupported;
  return std::unexpected(fmt::format("Plumeris answered {}", answer->status));
}

std::string_view final_report_state(const ReportCounts& counts) {
  // Without the check for at least one file, 0 of 0 would count as finished; 9 published and 1
  // failed of 10 is stopped.
  return counts.total >= 1 && counts.uploaded == counts.total ? kReportFinished : kReportStopped;
}

bool run_ingest_reports(const ReportTaskInput& input, db::Store& store, const GalleryAccess& access,
                        const Clock& clock, std::stop_token stop) {
  const std::optional<std::string> device = machine_name();
  struct Accepted {
    ReportCounts counts;
    Clock::SteadyTime at;
  };
  std::optional<Accepted> last;
  for (;;) {
    auto counts = load_report_counts(store, input.job_id);
    // Changed counts go out in the next cycle, unchanged ones only after 60 s: with 15 s waits,
    // about the fourth cycle after an accepted report.
    const bool due = counts && counts->total > 0 &&
                     !(last && last->counts == *counts && clock.steady_now() - last->at < kReportRepeat);
    if (due) {
      IngestReport report{input.job_id, input.gallery_id, input.collection_id, *counts,
                          std::string(kReportUploading), device};
      std::optional<GalleryAccess> now;
      if (input.current_sign_in) now = input.current_sign_in();
      auto outcome = send_ingest_report(report, now ? *now : access);
      // False even when earlier reports were accepted, so no final report follows.
      if (outcome && *outcome == ReportOutcome::NotSupported) return false;
      if (outcome) last = Accepted{*counts, clock.steady_now()};
      // A failed report is not remembered, so the next cycle sends again.
    }
    if (!clock.sleep_for(kReportCycle, stop)) return last.has_value();
  }
}

void send_final_report(db::Store& store, std::string_view job_id, const GalleryAccess& access, const Clock& clock,
                       std::stop_token stop) {
  auto job = db::load_job(store, job_id);
  if (!job) return;
  auto counts = load_report_counts(store, job_id);
  if (!counts) return;
  const IngestReport report{job->id, job->gallery_id, job->target_collection_id, *counts,
                            std::string(final_report_state(*counts)), machine_name()};
  // NotSupported is a value too and ends here; only an error leads to the second attempt.
  if (send_ingest_report(report, access)) return;
  if (!clock.sleep_for(kFinalReportRetry, stop)) return;
  (void)send_ingest_report(report, access);
}

IngestReportTask::IngestReportTask(ReportTaskInput input, std::shared_ptr<db::Store> store, GalleryAccess access,
                                   const Clock& clock)
    : input_(std::move(input)), store_(std::move(store)), access_(std::move(access)), clock_(clock) {
  // Started in the body, when the members the lambda reaches through `this` have been set.
  thread_ = std::jthread([this](std::stop_token stop) {
    set_current_thread_name("ingest-report");
    try {
      final_due_ = run_ingest_reports(input_, *store_, access_, clock_, stop);
    } catch (const std::exception&) {
      // Reporting that ended abnormally owes no final report; the job goes on regardless.
      final_due_ = false;
    }
  });
}

IngestReportTask::~IngestReportTask() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void IngestReportTask::finish() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  if (!final_due_) return;
  std::optional<GalleryAccess> now;
  // Asked on the caller's thread here but on the reporting thread during the run, so the function
  // must work from both; the join keeps these calls from overlapping.
  if (input_.current_sign_in) now = input_.current_sign_in();
  send_final_report(*store_, input_.job_id, now ? *now : access_, clock_);
}

}  // namespace tarnwick::gallery
