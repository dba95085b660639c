// Copies that stored jobs still owe their destinations. A job that is not discarded can still be
// resumed or retried, and will then write each such copy under the name it was given: a new job
// must not plan its own files onto those paths.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "db/store.h"

namespace tarnwick::db {

// One copy still owed: the job, the destination text it was stored with, and the file.
struct OwedCopy {
  std::string job_id;
  std::string destination;
  std::string rel_path;
  std::optional<std::string> dest_rel;
  std::optional<FileKind> kind;
};

// Every destination text stored with any job, each once.
Result<std::vector<std::string>> stored_destination_texts(Store& store);

// The destination texts to which a job that is not "discarded" still owes a copy ("pending" or
// "failed"), each once. A few rows: one per distinct destination text.
Result<std::vector<std::string>> destinations_with_owed_copies(Store& store);

// The copies owed ("pending" or "failed") by jobs that are not "discarded" to destinations
// stored with exactly one of these texts. One statement per text, each led by the copies' status
// index, so finished jobs' rows are never read.
Result<std::vector<OwedCopy>> owed_copies_to(Store& store, const std::vector<std::string>& destinations);

}  // namespace tarnwick::db
