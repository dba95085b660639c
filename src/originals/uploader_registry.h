// Which jobs have an originals uploader in a pass: the one place every start of an uploader goes
// through, so that a job never has two uploaders sending its originals at once.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick::originals {

// The registry (OriginalsContext::uploaders, lock "originals uploader"). A job has an entry
// exactly while an uploader task of it is in a pass or has just been claimed; the flag
// is set when a start request arrived during that pass. The lock is held for one lookup,
// insertion or removal, never across a wait.
struct OriginalsUploaders {
  std::mutex mutex;
  std::unordered_map<std::string, bool> rerun;
};

// True when the caller now owns the job's entry and must run an uploader task for it; false when
// a task is already in a pass, which is then asked for one more pass.
bool claim_originals_uploader(OriginalsUploaders& registry, std::string_view job_id);

// At the end of a pass: when a start request arrived during it, clears the flag and answers true
// (the task keeps its entry and runs one more pass); otherwise removes the entry and answers
// false. Deciding both under one lock is what keeps a start request from being lost.
bool take_rerun_or_release(OriginalsUploaders& registry, std::string_view job_id);

// Removes the job's entry whatever its flag: for a claim that no task will serve, or a task that
// ends without another pass.
void release_originals_uploader(OriginalsUploaders& registry, std::string_view job_id);

}  // namespace tarnwick::originals
