// Ingest status reports: while a job publishes to a gallery, the studio owner can follow in
// Plumeris how many of the job's photos are meant for the gallery, how many arrived, how many
// failed, and on which computer the job runs. Reports are best effort: a refused or lost report
// is never shown and never stops the job.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/store.h"
#include "gallery/gallery_access.h"
#include "util/clock.h"
#include "util/json.h"

namespace tarnwick::gallery {

struct ReportCounts {
  std::int64_t total = 0;     // files meant for the gallery (upload status other than "n/a")
  std::int64_t uploaded = 0;  // of those, published ("done"); 0..total
  std::int64_t failed = 0;    // of those, failed; 0..total
  bool operator==(const ReportCounts&) const = default;
};

// The counts as reported: total at least 0, the other two within 0..total.
ReportCounts bounded_counts(std::int64_t total, std::int64_t uploaded, std::int64_t failed);

// The job's counts from the store, or nothing when the store cannot tell (the cause is dropped:
// a report skipped is better than a wrong one).
std::optional<ReportCounts> load_report_counts(db::Store& store, std::string_view job_id);

// The device name the reports carry: this computer's host name, at most 80 characters; nothing
// when it cannot be read, is empty or is not valid UTF-8.
std::optional<std::string> machine_name();
// The rule applied to a raw name: cut to 80 characters (not bytes); nothing for empty or
// invalid UTF-8.
std::optional<std::string> device_name_from(std::string_view raw);

inline constexpr std::string_view kReportUploading = "uploading";
inline constexpr std::string_view kReportFinished = "finished";
inline constexpr std::string_view kReportStopped = "stopped";

struct IngestReport {
  std::string job_key;  // the job's id
  std::string gallery_id;
  std::optional<std::string> collection_id;
  ReportCounts counts;
  std::string state;  // kReportUploading, kReportFinished or kReportStopped
  std::optional<std::string> device;
};

// "{server}/api/publish/galleries/{form-encoded gallery id}/ingest-uploads".
std::string report_url(std::string_view server, std::string_view gallery_id);
// {"jobKey", "collectionId", "total", "uploaded", "failed", "state", "device"}, in this order;
// absent texts are null.
std::string report_body(const IngestReport& report);

enum class ReportOutcome {
  Sent,          // 200..299
  NotSupported,  // 404 or 405: the service does not take reports
};
// A failed report: "Plumeris answered {status}", or the client's description when no answer came.
using ReportResult = std::expected<ReportOutcome, std::string>;

// POSTs the report with the bearer token through the shared client. The answer's body is not
// looked at. Blocking; safe from several threads.
ReportResult send_ingest_report(const IngestReport& report, const GalleryAccess& access);

// "finished" when there is at least one file and all of them are published, else "stopped".
std::string_view final_report_state(const ReportCounts& counts);

inline constexpr Clock::Duration kReportCycle = std::chrono::seconds(15);
inline constexpr Clock::Duration kReportRepeat = std::chrono::seconds(60);
inline constexpr Clock::Duration kFinalReportRetry = std::chrono::seconds(2);

// What the reporting of a run is about: the job, its gallery and its target collection.
struct ReportTaskInput {
  std::string job_id;
  std::string gallery_id;
  std::optional<std::string> collection_id;
  // The job's sign-in as it is now (a photographer who signed in again mid-run has a new token);
  // empty, or nothing: the run's own.
  std::function<std::optional<GalleryAccess>()> current_sign_in;
};

// The reporting of one run of a job. The first cycle runs at once; after each cycle it waits
// kReportCycle or until `stop`. A cycle sends an "uploading" report when there are counts with
// a total above 0 that differ from the last accepted report, or when kReportRepeat has passed
// since that report's answer. A failed report is dropped and tried again next cycle; 404 or 405
// ends reporting for the run. `stop` is looked at only while waiting, so a report being sent
// when the job ends is completed first.
// Returns whether the final report is due: true when a report of this run was accepted, false
// when none was or the service does not take reports.
bool run_ingest_reports(const ReportTaskInput& input, db::Store& store, const GalleryAccess& access,
                        const Clock& clock, std::stop_token stop);

// The last report, made after the run's reporting ended with true: reloads the job and its
// counts (a store failure sends nothing), sends the final state with a fresh device name, and
// after a failed first attempt waits kFinalReportRetry and sends once more, whatever that
// answer is. A stop during the wait gives up the second attempt. Blocking.
void send_final_report(db::Store& store, std::string_view job_id, const GalleryAccess& access, const Clock& clock,
                       std::stop_token stop = {});

// The per-job reporting as the job runner holds it: made when a run of a job with a gallery
// begins, finish() when its passes end. Not safe to call from several threads at once.
class IngestReportTask {
 public:
  // Starts run_ingest_reports on a thread named "ingest-report". The clock must outlive the task.
  IngestReportTask(ReportTaskInput input, std::shared_ptr<db::Store> store, GalleryAccess access,
                   const Clock& clock);
  // Stops and waits, without the final report.
  ~IngestReportTask();
  IngestReportTask(const IngestReportTask&) = delete;
  IngestReportTask& operator=(const IngestReportTask&) = delete;

  // Fires the stop signal, waits for the reporting to end and, when it says so, sends the final
  // report. Later calls do nothing.
  void finish();

 private:
  ReportTaskInput input_;
  std::shared_ptr<db::Store> store_;
  GalleryAccess access_;
  const Clock& clock_;
  bool final_due_ = false;  // written by the thread, read after joining it
  std::jthread thread_;
};

}  // namespace tarnwick::gallery
