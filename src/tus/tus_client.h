// The tus 1.0.0 client with which a job's videos go to the video host. One attempt creates an
// upload (or resumes the stored one at the offset the host reports) and sends the file in chunks;
// every offset the host confirms is written to the video's files row, so an upload cut short by a
// stop, a failure or a crash resumes where the host says it stands, never where we guess.
//
// Addresses that arrive from outside are never used unchecked: the endpoint comes from the
// gallery service and must be the video host's upload host over https; an upload address comes
// from the video host (or from our own store) and must stay on the endpoint's origin. No redirect
// is followed, since every request carries the upload's signature.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "gallery/video.h"
#include "gallery/web_address.h"
#include "tus/job_uploader.h"
#include "util/clock.h"
#include "util/http.h"

namespace tarnwick::tus {

inline constexpr std::string_view kInvalidEndpoint = "Plumeris sent an invalid upload address";
inline constexpr std::string_view kNotVideoHost = "Plumeris sent an upload address that isn't Bunny Stream";
inline constexpr std::string_view kInvalidLocation = "Bunny Stream sent an invalid upload address";
inline constexpr std::string_view kForeignLocation = "Bunny Stream sent an upload address on another server";
inline constexpr std::string_view kNoLocation = "Bunny Stream didn't return an upload address";
inline constexpr std::string_view kNoOffset = "Bunny Stream didn't report the upload offset";
inline constexpr std::string_view kRedirected =
    "Bunny Stream redirected the upload to another address; Tarnwick didn't follow it";
inline constexpr std::string_view kVideoFileGone = "The video file is no longer there";
inline constexpr std::string_view kVideoFileShorter = "The video file is shorter than when it was scanned";
inline constexpr std::string_view kOffsetBeyondSent = "Bunny Stream reported more of the video than Tarnwick sent";

// Credentials closer than this to their expiry are not used for another request.
inline constexpr std::int64_t kExpiryMarginSeconds = 300;

enum class TusFailureKind {
  Transient,         // no answer, a passing condition at the host, or offsets that will not agree
  StaleCredentials,  // 401 or 403, or credentials about to expire
  Gone,              // 404 or 410, or an upload that is not this file's: start a new one
  Conflict,          // 409
  Message,           // anything else; `message` is the sentence shown next to the video
};

struct TusFailure {
  TusFailureKind kind = TusFailureKind::Transient;
  std::string message;  // Message only
  bool operator==(const TusFailure&) const = default;

  static TusFailure of(TusFailureKind kind) { return {kind, {}}; }
  static TusFailure text(std::string_view message) { return {TusFailureKind::Message, std::string(message)}; }
};

template <class T>
using TusResult = std::expected<T, TusFailure>;

// The endpoint from the credentials, accepted only as https on `upload_host` ("host", or
// "host:port" for a port other than 443) without user name or password, and without a backslash
// or "@" anywhere a reader could take for its authority (gallery::authority_has_two_readings).
// Requests go to the written form of the address given back, never to the endpoint's raw text.
TusResult<gallery::WebAddress> check_tus_endpoint(std::string_view endpoint, std::string_view upload_host);

// A Location (or a stored upload address) read against the endpoint: a path joins the endpoint's
// origin, an absolute address stands alone; either must end on the endpoint's origin without a
// user name, and neither the location nor the joined address may have two readings of its
// authority. The endpoint is checked first, and a relative location is joined to its written
// form. Gives the address in its normalised written form.
TusResult<std::string> resolve_tus_location(std::string_view endpoint, std::string_view location,
                                            std::string_view upload_host);

// A request to the video host with the five tus headers, in this order: Tus-Resumable,
// AuthorizationSignature, AuthorizationExpire, VideoId, LibraryId. Marked as carrying
// credentials, so the client never follows a redirect with it.
http::Request tus_request(std::string method, std::string url, const gallery::Credentials& credentials);

// The failure an answer outside the exchange's success range stands for.
TusFailure classify_tus_status(long status);

// The "upload-offset" header: decimal, optionally with "+", white space around it allowed.
TusResult<std::uint64_t> read_upload_offset(const http::Headers& headers);

// One HEAD on a stored upload address: the offset the host has, which must not exceed `total`
// (the length of the file we are sending). An offset beyond it, or an "upload-length" that the
// host reports and that differs from `total`, means the address holds another file's upload and
// gives Gone, so that a new upload starts instead of completing a mix of two files.
TusResult<std::uint64_t> tus_upload_offset(const JobUploader& uploader, std::string_view stored_url,
                                           const gallery::Credentials& credentials, std::uint64_t total);

// Writes the bytes the host has confirmed for the video. The store's error on failure.
Result<void> save_video_sent(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint64_t bytes);
// Writes the end of the furthest chunk sent to the video's stored upload (video_reach), the most
// that the host can ever hold of our bytes there. The store's error on failure.
Result<void> save_video_reach(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint64_t bytes);

// One video as the attempt reads and describes it.
struct TusVideo {
  std::string job_id;
  std::int64_t file_id = 0;
  std::filesystem::path path;  // the file to read
  std::uint64_t total = 0;     // its size as recorded in its files row
  std::string mime_type;
  std::string file_name;  // shown by the video host as the title
};

// The upload kept in the video's files row from an earlier attempt.
struct StoredTusUpload {
  std::optional<std::string> url;
  std::optional<std::string> stream;  // the videoId the address was created under
  std::optional<std::uint64_t> length;  // the Upload-Length it was created with
  std::uint64_t sent = 0;  // the bytes the host had confirmed (video_sent)
  // The end of the furthest chunk ever sent to it (video_reach); none for an upload stored
  // before that was kept.
  std::optional<std::uint64_t> reach;
};

// The job's pause gate as the attempt sees it.
struct TusGate {
  // Before every chunk: true to go on; waits while the job is paused; false once it is stopped.
  std::function<bool()> go_on;
  // Waits the delay, or less when the job is woken or stopped.
  std::function<void(Clock::Duration)> wait_or_wake;
  // Told after every chunk the host took (may be empty): the caller counts its credential
  // refreshes from the last progress.
  std::function<void()> chunk_taken;
};

enum class TusEnd {
  Finished,    // the host has every byte
  Unfinished,  // the job was stopped; the stored upload stays for the next run
};

// One upload attempt. `short_lived` marks fresh credentials that expire within the margin, which
// are used anyway. `progress` grows by every byte the host confirms. Blocking: run it on the
// stage's own thread; it reads the file a chunk at a time there.
//
// The host's offset is believed only as far as our bytes can have reached it: a PATCH answer at
// most up to the end of that chunk, a HEAD at most up to the end of the furthest chunk ever sent
// to the upload. That reach is stored before each chunk goes out, so a resume knows it whatever
// ended the run before; what a host claimed without a chunk sent never adds to it. (An upload
// stored before reaches were kept gets the confirmed bytes plus the one chunk that may have been
// in flight, stored at once.) A stored upload whose HEAD claims more is started over; a claim
// beyond the reach during the attempt ends it with kOffsetBeyondSent. So Finished always means
// the host itself reported the whole length, and every byte below it went out from here.
TusResult<TusEnd> tus_upload_video(const JobUploader& uploader, const TusVideo& video,
                                   const gallery::Credentials& credentials, bool short_lived,
                                   const StoredTusUpload& stored, const TusGate& gate,
                                   std::atomic<std::uint64_t>& progress);

// The title of a video: the last component of its destination name, or of its path on the card
// when it has no destination name; the whole text when it has no last component.
std::string tus_file_name(const std::optional<std::string>& dest_rel, std::string_view rel_path);

}  // namespace tarnwick::tus
