// The originals uploader of one job: in passes, it checks the studio's plan, picks the RAW
// originals that are ready under the job's layout and archives each, with the XMP sidecar
// beside it, through upload_original. Between passes it sleeps with a growing back-off while
// anything is still pending, and ends when nothing is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "db/store.h"
#include "originals/upload.h"
#include "originals/uploader_registry.h"
#include "util/error.h"

namespace tarnwick::originals {

inline constexpr std::chrono::seconds kFirstBackOff{30};
inline constexpr std::chrono::seconds kLongestBackOff{300};

inline constexpr std::string_view kNoArchiveCapability =
    "This Plumeris doesn't accept RAW originals yet. Choose Off for now.";
inline constexpr std::string_view kPlanWithoutRaw =
    "RAW originals need a Plumeris plan with RAW. Upgrade the plan, or choose Off.";
inline constexpr std::string_view kPlanNotConfirmed =
    "Plumeris didn't confirm RAW archive access · waiting for a plan check";
inline constexpr std::string_view kPlanCheckFailed = "Plumeris couldn't confirm RAW archive access · ";

// How far the selects hand-off has got with a job: "sorted" and "sent" mean its working copy has
// been sorted into place folders; "off" that the job does not cull.
enum class HandoffState { Waiting, Sorted, Sent, Off };

// The answer for an uploader given no hand-off reader: a job that does not cull is "off", one
// that culls is still "waiting". So the full layout archives at once, and the split and selects
// layouts wait. The application's start gives every uploader the real hand-off status.
HandoffState handoff_state_before_sorting(const db::JobRecord& job);

// What one uploader task is given when it starts; it never re-reads these.
struct UploaderInputs {
  db::JobRecord job;
  std::vector<std::string> destinations;  // the job's destination paths in order
  std::shared_ptr<db::Store> store;
  OriginalsLink link;                     // the connection in force at start, the part client, the clock
  OriginalsUploaders* registry = nullptr;
  // The hand-off's state for a split or selects job; handoff_state_before_sorting when empty.
  std::function<Result<HandoffState>(const db::JobRecord&)> handoff;
  // Whether the account the task started with is still the signed-in one (same service address
  // and publish token). Asked before every pass; false ends the task. Always yes when empty.
  std::function<bool()> still_signed_in;
  // Shows an error that ended a pass on the job. Called after the error is logged.
  std::function<void(const std::string&)> report_error;
  // Tells the job's screen that its originals moved on: after each RAW file (with its sidecar)
  // was archived, after a plan hold and after a pass that ended in an error. Uploads go on after
  // the run, when nothing else tells it. May be empty.
  std::function<void()> progressed;
};

// How a pass ended when it did not fail.
enum class PassEnd {
  Done,        // as far as it could go this time
  RetryLater,  // the plan check got no usable answer; ask again after the back-off
  Leave,       // the account changed or the job is gone or discarded: the task ends, rows untouched
};

// One pass over the job's files. Fails with a store, hand-off or file error, after which the
// files not yet visited wait for a later pass.
Result<PassEnd> originals_pass(const UploaderInputs& in, std::stop_token stop);

// The body of one uploader task; start it only after claim_originals_uploader gave true. Passes
// run until nothing is pending, with sleeps of 30, 60, 120, 240, 300, 300 ... s on the link's
// clock between them; a start request during a pass gives one more pass at once with the delay
// back at 30 s. An error that ends a pass goes to stderr as "originals: {job id}: {error}" and
// to report_error. A stop ends it wherever it is; the rows stay as they are.
void originals_uploader_loop(const UploaderInputs& in, std::stop_token stop);

// Where an original lands in the studio's archive: "Selects/", "Others/" or "Unselected/" in front
// of `name` by layout and cull place, or `name` alone for the full layout.
std::string original_archive_path(db::OriginalsMode layout, std::string_view name,
                                  std::optional<std::string_view> place);

// A relative path with its last component's extension replaced by "xmp" (added when it has
// none), every backslash turned into "/".
std::string sidecar_text(std::string_view rel_path);

}  // namespace tarnwick::originals
