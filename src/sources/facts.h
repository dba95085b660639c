// What earlier passes learned about the files of sources: capture facts and face counts, kept
// in memory for the run and, when source-facts.db could be opened, between runs.
//
// Only definitive facts are remembered: a capture read from a file that could not be read to
// the end, and a face count the counter could not give, answer the stage that asked but are
// neither cached nor saved, so the next stage (and the next run) asks the file again instead
// of carrying a fall-back time or an unknown count as if it were the file's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/capture.h"
#include "capture/file_kind.h"
#include "db/sqlite.h"
#include "sources/stages.h"
#include "sources/walk.h"

namespace tarnwick {

// Each table keeps at most this many of its most recently written rows.
inline constexpr std::int64_t kSourceFactRowLimit = 300000;
// A worker writes the pending rows once this many have gathered.
inline constexpr std::size_t kSourceFactBatch = 500;

struct CaptureFact {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  CaptureInfo capture;
};

struct FaceFact {
  std::uint64_t size = 0;
  std::optional<FileTime> modified;
  std::uint32_t faces = 0;  // only known counts are facts
};

// Whether a fact taken at (size, modified) still describes the file as the walk saw it: both
// equal, where two absent times are equal and one absent time differs.
bool fact_is_current(std::uint64_t size, const std::optional<FileTime>& modified, const SourceFile& file);

// The `modified` column: nanoseconds since 1970, or nothing for no time or a time before 1970.
std::optional<std::int64_t> modified_nanos(const std::optional<FileTime>& modified);

// The key under which facts of root/rel are cached: the joined path with repeated "/" and "."
// components dropped and no trailing "/", so "/media/c" and "/media/c/" are one root. Letter
// case and every other byte (a backslash is a name byte here) count.
std::string fact_key(const std::filesystem::path& root, std::string_view rel = {});

struct CaptureRow {
  std::string root;  // the source path exactly as given
  std::string rel;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  CaptureInfo capture;
};

struct FaceRow {
  std::string root;
  std::string rel;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  std::uint32_t faces = 0;
};

// The one shared store. Every member is safe from several threads; no two of its locks are
// ever held together, and none is held while a file is read or a face counted.
class SourceFacts {
 public:
  // Without a connection the store keeps facts for this run only.
  explicit SourceFacts(std::optional<db::Connection> connection = std::nullopt);
  SourceFacts(const SourceFacts&) = delete;
  SourceFacts& operator=(const SourceFacts&) = delete;

  // Whether facts are saved between runs.
  bool has_database() const { return has_database_; }

  // The cached fact of a full path (fact_key), current or not; nothing when none is known.
  std::optional<CaptureFact> capture_fact(const std::string& key) const;
  std::optional<FaceFact> face_fact(const std::string& key) const;
  // Caches a fact, replacing what the key held.
  void remember_capture(const std::string& key, CaptureFact fact);
  void remember_faces(const std::string& key, FaceFact fact);

  // Queues a row for the next save and gives how many rows of its table are now pending.
  // Without a database nothing is queued and 0 comes back.
  std::size_t queue_capture(CaptureRow row);
  std::size_t queue_faces(FaceRow row);

  // Brings the saved facts of one root into the caches, once per root (by fact_key) and run.
  // A fact learned in this run wins over a saved one. Failures are logged on standard error.
  void load(const std::filesystem::path& root);
  // Writes every pending row in one transaction and trims both tables. Failures are logged on
  // standard error and lose the rows taken; the caches keep them for this run.
  void save();

 private:
  const bool has_database_;

  // "facts": the connection and its cached statements. The statements are declared after the
  // connection so that they are finalized before it closes.
  mutable std::mutex db_mutex_;
  std::optional<db::Connection> db_;
  std::optional<db::Statement> insert_capture_;
  std::optional<db::Statement> insert_faces_;

  // "facts": rows not yet in the database.
  std::mutex pending_mutex_;
  std::vector<CaptureRow> pending_captures_;
  std::vector<FaceRow> pending_faces_;

  // "filter cache": three locks, one per map.
  mutable std::mutex captures_mutex_;
  std::unordered_map<std::string, CaptureFact> captures_;
  mutable std::mutex faces_mutex_;
  std::unordered_map<std::string, FaceFact> faces_;
  std::mutex roots_mutex_;
  std::unordered_set<std::string> loaded_roots_;
};

// Opens source-facts.db (making its folder) with the shared connection settings and its two
// tables. When any step fails, writes "source facts: not saved between runs (" + the cause + ")"
// to standard error and gives a store that keeps facts in memory only. Never fails.
std::shared_ptr<SourceFacts> open_source_facts_db(const std::filesystem::path& path);

// The two operations by their stage names; the same as facts.load(root) and facts.save().
inline void load_source_facts(SourceFacts& facts, const std::filesystem::path& root) { facts.load(root); }
inline void save_source_facts(SourceFacts& facts) { facts.save(); }

// One photo whose faces the "people" stage counts: its group's pair key and its file index.
struct PeopleItem {
  std::string key;
  std::size_t file = 0;
};

// What one stage hands to all of its worker loops. Items are claimed through `next`, so each
// is done once; each result slot is written only by the worker that claimed it and read only
// after every worker has been joined, so the slots need no lock of their own.
struct FactsWork {
  FactsWork(std::filesystem::path root, SourceFacts& facts, const std::vector<SourceFile>& files,
            std::size_t total, ProgressFn progress, CancelFn cancelled)
      : root(std::move(root)), facts(facts), files(files), total(total),
        progress(std::move(progress)), cancelled(std::move(cancelled)) {}

  const std::filesystem::path root;
  SourceFacts& facts;
  const std::vector<SourceFile>& files;
  const std::size_t total;  // files for "dates", people items for "people"
  const ProgressFn progress;
  const CancelFn cancelled;

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};

  // "people" only: the photos to count, the kind of every file, and the counter.
  std::vector<PeopleItem> people;
  std::vector<std::optional<FileKind>> kinds;
  FaceCounter counter;

  // One slot per item; a slot left empty was not computed (the stage was superseded first).
  std::vector<std::optional<CaptureInfo>> dates;
  std::vector<std::optional<std::optional<std::uint32_t>>> faces;
};

// One worker of the "dates" stage: claims files until none is left or the stage is cancelled,
// taking each file's capture from a current cached fact or from the file. Progress goes out
// at every max(total / 100, 1) finished files and at total.
void read_dates_worker(FactsWork& work);
// One worker of the "people" stage, likewise over the people items with work.counter.
void count_faces_worker(FactsWork& work);

}  // namespace tarnwick
