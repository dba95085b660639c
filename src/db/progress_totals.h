// Running totals of a job's files, copies and originals, kept by SQLite itself.
//
// A progress snapshot of a running job is taken every 400 ms. Counting a wedding of 20,000
// files on three destinations from the rows takes tens of milliseconds on an ordinary laptop,
// all of it with the store locked while the copy waits to record its next file. So the counts
// are kept instead: a new job's insert adds up the totals of the rows it writes, and any other
// job's are computed from its rows the first time its progress is asked for; from then on
// temporary triggers on this connection adjust them in the same statement (and the same
// transaction) as every change to a file, copy or original of that job. A rolled-back change
// rolls its totals back with it, and nothing is stored in ingest.db.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "db/store.h"

namespace tarnwick::db {

// Where a photo stands after the hand-off's sort: not placed, placed in "selects", or placed
// anywhere else.
enum class PlaceClass : int { None = 0, Selects = 1, Other = 2 };

struct FileTotal {
  std::string upload_status;
  std::string preview_status;
  std::string video_status;
  std::string cull_status;
  bool raw = false;
  PlaceClass place = PlaceClass::None;
  std::int64_t files = 0;
  std::int64_t bytes = 0;       // sum of size
  std::int64_t video_sent = 0;  // sum of video_sent
};

struct CopyTotal {
  std::int64_t dest_idx = 0;
  std::string status;
  bool selects = false;  // the copies of photos placed in "selects"
  std::int64_t copies = 0;
  std::int64_t bytes = 0;  // sum of their files' sizes
};

struct OriginalTotal {
  std::string status;
  bool raw = false;  // its file is a RAW file (false for an original without a file)
  PlaceClass place = PlaceClass::None;
  std::int64_t originals = 0;
};

// Makes the temporary tables and triggers on this connection. Idempotent.
Result<void> install_progress_totals(Connection& conn);

// The job's totals, computed from its rows the first time they are asked for. Run on the
// locked writing connection; a job without rows has no totals. On a reading connection
// (Store::read), which has no totals of its own, they are counted from the rows as that
// connection sees them: never older than what it reads beside them, at the cost of a count
// (tens of milliseconds for a wedding of 20,000 files on three destinations).
Result<std::vector<FileTotal>> file_totals(Connection& conn, std::string_view job_id);
Result<std::vector<CopyTotal>> copy_totals(Connection& conn, std::string_view job_id);
Result<std::vector<OriginalTotal>> original_totals(Connection& conn, std::string_view job_id);

// Whether the job's totals are kept on this (writing) connection, so that reading them costs no
// count; false on a reading connection.
Result<bool> totals_known(Connection& conn, std::string_view job_id);

// A new job's files and copies as its insert writes them, added up into the groups of the
// totals as they go. A new row has no cull place and nothing of a video sent, so a new copy is
// never among the selects.
class NewJobTotals {
 public:
  void add_file(std::string_view upload_status, std::string_view preview_status, std::string_view video_status,
                std::string_view cull_status, bool raw, std::int64_t size);
  // A copy of a file of `size` bytes.
  void add_copy(std::int64_t dest_idx, std::string_view status, std::int64_t size);

 private:
  friend Result<void> insert_new_job_rows(Connection&, std::string_view,
                                          const std::function<Result<void>(NewJobTotals&)>&);
  std::vector<FileTotal> files_;
  std::vector<CopyTotal> copies_;
};

// Runs `write`, which inserts the rows of a new job and adds each files and copies row it
// inserts to the totals it is given; the job's totals are then those, known from the start.
// The triggers that count new files and copies are set aside meanwhile, so they cost its rows
// nothing. All or nothing, in a savepoint of its own: on a failure no row or total has changed
// and the triggers are back.
Result<void> insert_new_job_rows(Connection& conn, std::string_view job_id,
                                 const std::function<Result<void>(NewJobTotals&)>& write);

// The first count of a job's totals, read on a second connection to ingest.db so that the
// store lock is held only for two short steps, not for the whole count (over a second for a job
// of 200,000 files on three destinations). begin() fixes what the reader sees and starts
// recording every change made after it; read() counts without the lock; finish() adds the
// count to the changes recorded meanwhile and makes the totals known. A count whose job was
// meanwhile counted on demand, deleted or changed by another program is dropped at finish.
// One thread at a time per TotalsCount; several counts may run at once.
class TotalsCount {
 public:
  // Nothing (and no count to run) when the job's totals are already known, when the store is
  // in memory, or when the store's connection is inside a transaction.
  static Result<std::optional<TotalsCount>> begin(Store& store, std::string_view job_id);
  Result<void> read();
  Result<void> finish(Store& store);

 private:
  TotalsCount(std::string job_id, Connection reader, std::int64_t token)
      : job_id_(std::move(job_id)), reader_(std::move(reader)), token_(token) {}

  std::string job_id_;
  Connection reader_;
  std::int64_t token_;
  std::array<std::string, 3> groups_;  // the files', copies' and originals' groups as JSON
};

// Makes the job's totals known by a TotalsCount, so that the first snapshot of a large job does
// not hold the store for the length of the count. Later reads of the totals find them ready;
// where no count can be run this way they are counted on demand, under the lock, as before.
Result<void> prepare_progress_totals(Store& store, std::string_view job_id);

}  // namespace tarnwick::db
