// The records that the job store reads and writes, shared by every store function and by the
// features that call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/file_kind.h"
#include "db/filters.h"
#include "util/json.h"

namespace tarnwick::db {

// ---- Jobs ---------------------------------------------------------------------------------

// Whether and which RAW originals a job archives to the gallery service.
enum class OriginalsMode { Off, Full, Split, Selects };
std::string_view to_text(OriginalsMode mode);
// "full", "split" and "selects" give their mode; any other text, "off" included, gives Off.
OriginalsMode originals_mode_from_text(std::string_view text);

// The folders a job splits RAW and JPEG files into.
struct SplitFolders {
  std::string raw;
  std::string jpeg;
  bool operator==(const SplitFolders&) const = default;
};

// One jobs row as load_job gives it.
struct JobRecord {
  std::string id;
  std::string created_at;
  std::string source;
  std::string source_label;
  std::string folder_name;
  std::string gallery_id;     // empty when the job has no gallery
  std::string gallery_title;  // empty when the job has no gallery
  std::optional<std::string> target_collection_id;
  std::string status;
  std::optional<std::string> first_visible_at;
  std::uint32_t preview_long_edge = 0;
  std::uint8_t preview_quality = 0;
  std::optional<SplitFolders> split_folders;  // only when both folder columns are set
  bool review = false;
  Filters filters;
  std::optional<std::string> job_number;
  std::optional<std::string> job_name;
  std::optional<std::uint32_t> card_number;
  std::optional<std::string> card_name;
  std::optional<std::string> card_folder_name;
  bool cull = false;
  OriginalsMode originals = OriginalsMode::Off;
  bool select_first = false;
};

struct JobGallery {
  std::string id;
  std::string title;
};

// Where a destination's copies go: every file of the job, or only the photos placed in
// "selects".
enum class DestinationRole { Full, Selects };
std::string_view to_text(DestinationRole role);  // "full", "selects"
// Exactly "selects" gives Selects; every other text gives Full.
DestinationRole destination_role_from_text(std::string_view text);

// The job that insert_job records.
// Something on the source that the job could not take (a folder that cannot be listed, a link
// leading outside the source), with the sentence that says why. A job holding any of these is
// never "complete": the card is not all on the destinations.
struct LeftBehind {
  std::string rel_path;
  std::string reason;
  bool operator==(const LeftBehind&) const = default;
};

struct NewJob {
  std::string id;
  std::string source;
  std::string source_label;
  std::string folder_name;
  std::optional<JobGallery> gallery;
  std::optional<std::string> target_collection_id;
  std::uint32_t preview_long_edge = 0;
  std::uint8_t preview_quality = 0;
  std::string pair_mode = "both";  // "jpeg", "raw" or "both", stored unchanged
  std::optional<SplitFolders> split_folders;
  bool review = false;
  bool cull = false;
  bool select_first = false;
  Filters filters;
  std::optional<std::string> job_number;
  std::optional<std::string> job_name;
  std::optional<std::string> card_name;
  std::optional<std::uint32_t> card_number;
  OriginalsMode originals = OriginalsMode::Off;
  std::vector<std::string> destinations;  // local paths or cloud destination strings, in order
  // By position; may be shorter than `destinations` (a destination without an entry is Full).
  std::vector<DestinationRole> destination_roles;
  // By position: the identity of the filesystem each local destination was on when the job was
  // created (platform::filesystem_identity); nothing for cloud folders. May be shorter.
  std::vector<std::optional<std::string>> destination_filesystems;
  // By position: each local destination's folder with every link the user chose on its way
  // resolved, as it was when the job was made; nothing for cloud folders. May be shorter.
  std::vector<std::optional<std::string>> destination_resolved;
  // By position: what each local destination's folder was when the job was made
  // (platform::stored_folder_identity), so that another folder put at its path is not taken for
  // it; nothing for cloud folders and for a folder that could not be looked at. May be shorter.
  std::vector<std::optional<std::string>> destination_folders;
  std::vector<LeftBehind> left_behind;
  // What tells the card (or folder) the job is made from from another found at the same place
  // later, and the card's capacity in bytes when the source is a whole volume.
  std::optional<std::string> source_identity;
  std::optional<std::uint64_t> source_capacity;
};

// One file of a new job, in the order of the job's file list.
struct NewJobFile {
  std::string rel_path;
  std::optional<std::string> dest_rel;  // the file's relative path on the destinations when renamed
  std::uint64_t size = 0;
  std::optional<FileKind> kind;
  bool paired = false;  // the paired half of a RAW+JPEG pair
  std::optional<std::uint32_t> face_count;
  // The modification time the walk listed, in nanoseconds since 1970; none when it gave none.
  std::optional<std::int64_t> modified_ns;
};

// A job that has not finished, for the unfinished-jobs list.
struct UnfinishedJob {
  std::string id;
  std::string created_at;
  std::string source_label;
  std::string gallery_title;
  std::string status;
  std::optional<std::string> job_number;
  std::optional<std::string> job_name;
  // How far it got: its files, its full destinations, the files verified on every one of them,
  // and of the photos meant for its gallery, those published.
  std::int64_t files = 0;
  std::int64_t destinations = 0;
  std::int64_t verified = 0;
  std::int64_t for_gallery = 0;
  std::int64_t published = 0;
};
// {"id", "createdAt", "sourceLabel", "galleryTitle", "status", "jobNumber", "jobName", "files",
//  "destinations", "verified", "forGallery", "published"}
void to_json(Json& j, const UnfinishedJob& job);

// A job folder name already used on a destination, with the card number of its job.
struct FolderNamePair {
  std::string folder_name;
  std::optional<std::uint32_t> card_number;
  bool operator==(const FolderNamePair&) const = default;
};

// ---- Files, destinations and copies ---------------------------------------------------------

struct FileRow {
  std::int64_t id = 0;
  std::string rel_path;
  std::optional<std::string> dest_rel;
  std::optional<FileKind> kind;
  std::string preview_status;
  std::optional<std::string> preview_path;
  std::string upload_status;
  std::string cull_status;
  std::optional<std::string> cull_error;  // why the cull failed, when it did
  std::optional<std::string> cull_place;
  // Why the last sort left the photo out of the place its decision names (its move failed, or
  // it was found neither where its record says nor anywhere else it could be); absent when it
  // put the photo in place, or no sort has run.
  std::optional<std::string> sort_problem;
  // The size and modification time (nanoseconds since 1970) the walk listed when the job was
  // made: a file opened later on the card must still be this one. No time for jobs stored
  // before times were kept.
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified_ns;
  // Why the card could not be read at this file when a copy last tried; the copies wait.
  std::optional<std::string> read_problem;
};

struct DestinationRow {
  std::int64_t idx = 0;
  std::string path;
  DestinationRole role = DestinationRole::Full;
  // Why the copies to this destination cannot go on (its drive is gone, full or read-only, its
  // folder is gone); they wait, and a pass that finds the destination well again clears it.
  std::optional<std::string> problem;
};

// ---- Progress --------------------------------------------------------------------------------

struct DestinationCounts {
  std::int64_t idx = 0;
  std::string path;
  DestinationRole role = DestinationRole::Full;
  std::int64_t verified = 0;
  std::int64_t failed = 0;
  std::int64_t read_back_failed = 0;  // of `failed`: copies whose read-back did not match
  std::int64_t total = 0;
  std::int64_t bytes_left = 0;      // of the copies neither verified nor failed
  std::int64_t verified_bytes = 0;  // of the verified copies
  std::optional<std::string> problem;  // DestinationRow::problem
};

// Twenty counts over a job's files; the names are the snapshot's keys.
struct JobCounts {
  std::int64_t total_files = 0;
  std::int64_t photos = 0;
  std::int64_t previews_done = 0;
  std::int64_t previews_failed = 0;
  std::int64_t unsupported = 0;
  std::int64_t uploads_done = 0;
  std::int64_t uploads_failed = 0;
  std::int64_t paired = 0;
  std::int64_t review_waiting = 0;
  std::int64_t plan_held = 0;
  std::int64_t videos = 0;
  std::int64_t videos_ready = 0;
  std::int64_t videos_processing = 0;
  std::int64_t videos_failed = 0;
  std::int64_t videos_held = 0;
  std::int64_t video_bytes = 0;
  std::int64_t video_bytes_sent = 0;
  std::int64_t cull_done = 0;
  std::int64_t cull_waiting = 0;
  std::int64_t cull_failed = 0;
  bool operator==(const JobCounts&) const = default;
};
// {"totalFiles", "photos", "previewsDone", ..., "cullFailed"} in field order.
void to_json(Json& j, const JobCounts& counts);

struct AttentionItem {
  std::int64_t file_id = 0;  // 0 when the problem concerns no file
  std::string rel_path;
  // "run" (why the last run stopped short), "source" (the card gone, or left on it), "backup",
  // "preview", "upload", "video", "cull", "unsupported",
  // "plan", "originals"
  std::string stage;
  std::string reason;
  std::optional<std::int64_t> dest_idx;
  bool preview_live = false;
  std::optional<std::string> upgrade_url;
  bool operator==(const AttentionItem&) const = default;
};
// {"fileId", "relPath", "stage", "reason", "destIdx", "previewLive", "upgradeUrl"}
void to_json(Json& j, const AttentionItem& item);

struct OriginalsProgress {
  std::string mode;  // "off", "full", "split", "selects"
  std::int64_t total = 0;
  std::int64_t uploaded = 0;
  std::int64_t pending = 0;
  std::int64_t held = 0;
  std::int64_t failed = 0;
  std::optional<std::string> message;
  bool operator==(const OriginalsProgress&) const = default;
};
// {"mode", "total", "uploaded", "pending", "held", "failed", "message"}
void to_json(Json& j, const OriginalsProgress& progress);

struct VideoProgress {
  std::int64_t file_id = 0;
  std::string rel_path;
  std::string status;
  std::int64_t bytes = 0;
  std::int64_t sent = 0;
  bool operator==(const VideoProgress&) const = default;
};
// {"fileId", "relPath", "status", "bytes", "sent"}
void to_json(Json& j, const VideoProgress& video);

// What the signed-in account's plan allows for videos.
enum class VideoMode { Publish, PlanHeld, Off };

// ---- Cull and judge --------------------------------------------------------------------------

struct FaceSignal {
  std::array<double, 4> box{};
  double area = 0;
  float blink = 0;
  float smile = 0;
  double sharp = 0;
  bool operator==(const FaceSignal&) const = default;
};

struct CullSignals {
  std::int64_t captured_at = 0;
  double sharp = 0;
  double peak = 0;
  std::optional<double> face_sharp;
  std::optional<std::vector<float>> embedding;
  std::optional<std::string> model;
  std::optional<std::vector<FaceSignal>> faces;  // absent when faces were not measured
  std::optional<std::string> camera;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> lens;
  std::optional<double> focal_mm;
  std::optional<double> f_number;
  std::optional<std::string> exposure;
  std::optional<std::uint32_t> iso;
  bool operator==(const CullSignals&) const = default;
};

struct JudgeVerdict {
  std::string moment;
  std::string model;
  std::optional<std::int64_t> people;
  std::uint8_t keep = 0;  // 0 to 10
  std::vector<std::string> issues;
  std::optional<std::string> why;
  std::string status;  // "done" or "failed"
  bool operator==(const JudgeVerdict&) const = default;
};

struct CullRow {
  std::int64_t id = 0;
  std::string rel_path;
  std::string cull_status;
  std::optional<std::string> cull_override;
  std::optional<CullSignals> signals;
  std::optional<JudgeVerdict> judge;
  std::optional<std::string> dest_rel;
  std::optional<FileKind> kind;
  std::optional<std::string> cull_place;
  std::uint8_t rotate = 0;
  // The signals row has its faces measured, none found included; read in every CullRowRead mode.
  // False without face models: the faces were never looked for.
  bool faces_checked = false;
};

struct EyesClosed {
  std::uint32_t count = 0;
  bool main = false;
  bool operator==(const EyesClosed&) const = default;
};

struct FaceCounts {
  std::optional<std::uint32_t> face_count;
  std::optional<EyesClosed> eyes;
  bool operator==(const FaceCounts&) const = default;
};

struct ReviewItem {
  std::int64_t file_id = 0;
  std::string name;
  std::optional<std::string> preview_path;
  std::optional<std::string> base_path;  // filled by the review commands
  bool approved = false;
  std::uint8_t rotate = 0;
  float straighten = 0;
};
// {"fileId", "name", "previewPath", "basePath", "approved", "rotate", "straighten"}
void to_json(Json& j, const ReviewItem& item);

// ---- Preview, publish and video ----------------------------------------------------------------

struct VideoUploadInfo {
  std::string rel_path;
  std::optional<std::string> dest_rel;
  std::int64_t size = 0;
  std::optional<std::int64_t> modified_ns;  // as the job listed the file, when the listing gave it
  std::optional<std::string> video_upload_url;
  std::optional<std::string> video_upload_stream;
  std::optional<std::int64_t> video_upload_length;
  std::int64_t video_sent = 0;
  // The end of the furthest chunk sent to the stored upload, written before that chunk goes out;
  // none for an upload stored before this was kept.
  std::optional<std::int64_t> video_reach;
};

}  // namespace tarnwick::db
