// What the stand-in knows: the demo account, its studios with galleries and collections, the
// publish tokens it issued, browser approvals in flight, video records, archived originals, the
// photos published and the ingest reports it received. Tests change it through PlumerisStandIn::edit, under the stand-in's lock; every answer
// is computed from it at the time of the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::standin {

// Ids of the demo account's data as a fresh stand-in has it.
inline constexpr const char* kDemoStudio = "studio-demo";
inline constexpr const char* kDemoGallery = "gal-smith-jones";       // share link on, two collections
inline constexpr const char* kSecondDemoGallery = "gal-garcia";       // share link off, no collections

// One studio membership of a user as GET /api/workspaces lists it. The app publishes only to
// kind "studio" with role "owner" or "editor"; other kinds and roles are there to be refused.
struct Membership {
  std::string id;
  std::string name;
  std::string kind = "studio";
  std::string role = "owner";
};

struct Plan {
  std::string id = "pro";
  std::string name = "Pro";
  bool raw = true;
  bool video = true;
};

struct Storage {
  std::uint64_t used_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// What GET /api/publish/me tells about the user behind a token.
struct Profile {
  std::string name = "Demo Photographer";
  std::string email;
  bool has_avatar = true;
  std::string avatar;                          // bytes of GET /api/publish/me/avatar
  std::string avatar_content_type = "image/png";
  std::vector<std::string> capabilities{"gallery_share", "video_publish", "originals_archive"};
  std::optional<Plan> plan = Plan{};
  std::optional<Storage> storage = Storage{};
};

struct User {
  std::string email;
  std::string password;
  Profile profile;  // its email follows `email` when left empty
  std::vector<Membership> memberships;
};

struct Collection {
  std::string id;
  std::string name;
  std::uint64_t photo_count = 0;
};

// The client share link of a gallery, as GET /api/publish/galleries/{id}/share answers it.
struct ShareLink {
  bool enabled = false;
  std::optional<std::string> url;
  std::optional<std::string> expires_at;
  bool password_protected = false;
};

struct Gallery {
  std::string id;
  std::string title;
  std::optional<std::uint64_t> photo_count;  // none: the service gives no count
  std::vector<Collection> collections;
  std::uint64_t unsorted_count = 0;
  ShareLink share;
};

struct Studio {
  std::string id;
  std::string name;
  std::vector<Gallery> galleries;
  std::optional<std::size_t> gallery_limit;  // creating past it answers "gallery_limit_reached"
};

// A publish token the stand-in accepts, and what it opens.
struct Token {
  std::string studio;  // Studio::id
  std::string email;   // whose profile /api/publish/me answers; empty: the first user
  std::vector<std::string> scopes{"gallery_share"};  // without it the share link answers 403
};

struct Approval {
  enum class State { Pending, Approved, Expired, Cancelled };
  std::string device_code;
  std::string user_code;
  State state = State::Pending;
  std::string expires_at;  // RFC 3339, UTC, as the start answer wrote it
  std::chrono::system_clock::time_point deadline;  // past it a pending approval counts as expired
  std::vector<std::string> scopes;  // as the start asked; the approved token gets them
  std::string token;                // set when approved
  std::string studio;               // the studio the token opens, set when approved
};

// A gallery video record. Create answers "uploading" with upload credentials; complete moves it to
// "processing"; a status look at a processing video answers "processing" while `processing_looks`
// is above zero (counting it down) and "ready" after that, so a follower that polls sees it finish.
// A create with an idempotency key the gallery already has answers that record again.
struct Video {
  std::string gallery;  // Gallery::id
  std::string id;
  std::string idempotency_key;
  std::string filename;
  std::string content_type;
  std::uint64_t bytes = 0;
  std::optional<std::string> collection;
  std::string status = "uploading";
  std::optional<std::string> error;
  std::string host_video_id;  // the video host's id, handed out as Credentials.videoId
  int creates = 0;            // creates and retries answered for this record
  int processing_looks = 1;
  // Set: processing ends "failed" with this error instead of "ready", as when the host cannot
  // transcode the file.
  std::optional<std::string> processing_error;
};

// One part of an original as the storage behind the pre-signed addresses received it.
struct StoredPart {
  std::string bytes;
  std::string etag;  // as answered, quotes included
};

// A RAW original or sidecar archived through the originals calls. A start creates it (or finds it
// again by gallery, job key and archive path) with an upload in parts; the parts go to the
// pre-signed addresses, which the stand-in serves itself; complete checks the parts against the
// start's size and SHA-256 and keeps the assembled bytes in `archived`.
struct Original {
  std::string gallery;  // Gallery::id
  std::string id;
  std::string job_key;
  std::string path;  // the archive path, changed by a path update
  std::string filename;
  std::string layout;
  std::string sha256;
  std::uint64_t size = 0;
  std::string status = "uploading";  // "uploading" or "complete"
  std::string upload_id;             // the storage upload the parts belong to; new at every start
  std::uint64_t part_size = 0;
  std::map<std::int64_t, StoredPart> parts;  // part number → what storage received
  std::string archived;                      // the assembled bytes, once complete
  int starts = 0;
  int completes = 0;  // complete requests answered, refusals included
};


// A photo received on POST /api/lightroom/publish. The service knows a photo by its gallery and
// photo id: publishing it again answers the same asset and counts nothing twice.
struct Photo {
  std::string gallery;  // Gallery::id
  std::string asset_id;
  std::string photo_id;
  std::string filename;
  std::string collection_id;  // the app's own collection key, "tarnwick:" + gallery
  std::string collection_name;
  std::optional<std::string> target_collection;  // Collection::id; none: unsorted
  std::optional<std::uint32_t> face_count;
  std::optional<std::uint32_t> eyes_closed_count;
  std::optional<bool> eyes_closed_main;
  std::string sha256;  // as the "x-sha256" header said
  std::size_t bytes = 0;
  int publishes = 0;  // requests answered for this photo
};

// One ingest status report as received on POST /api/publish/galleries/{id}/ingest-uploads.
struct IngestReport {
  std::string gallery;
  std::string job_key;
  std::optional<std::string> collection;
  std::int64_t total = 0;
  std::int64_t uploaded = 0;
  std::int64_t failed = 0;
  std::string state;
  std::optional<std::string> device;
};

struct Data {
  std::vector<User> users;
  std::vector<Studio> studios;
  std::map<std::string, Token> tokens;  // publish token → what it opens
  std::vector<Approval> approvals;
  // False answers 404 on GET /api/publish/galleries, like a service older than the gallery list.
  bool gallery_list = true;
  std::vector<Video> videos;
  std::vector<Photo> photos;
  std::vector<IngestReport> reports;
  // Video host credentials handed out with a created video. The endpoint starts as
  // Options::video_endpoint; empty: no video host, and videos come without credentials.
  std::string video_endpoint;
  std::string video_library = "demo-library";
  std::int64_t video_expire = 4102444800;  // 2100-01-01, Unix seconds
  // Set: credentials expire this many seconds after they are handed out, in place of video_expire.
  std::optional<std::int64_t> video_lifetime;
  // Originals: the part size a start answers, how many part addresses one answer carries at most
  // (none: all of them), and how long a pre-signed address is accepted.
  std::vector<Original> originals;
  std::uint64_t original_part_size = 8 * 1024 * 1024;
  std::optional<std::size_t> part_addresses_per_answer;
  std::int64_t part_address_seconds = 3600;
  // The next this many completes answer "checksum_mismatch" even when the parts add up, as the
  // service does when its own check of the stored bytes fails.
  int checksum_mismatches = 0;
  // Pre-signed part addresses begin with this; empty: the stand-in's own address.
  std::string storage_address;
  // Browser approvals: seconds until a started code expires, and the poll interval the start
  // answer suggests.
  int approval_seconds = 600;
  int approval_interval = 2;
};

}  // namespace tarnwick::standin
