/*
 * Uploads one local file to a provider's folder and checks that what was stored matches the
 * original. cloud_upload_file runs an Upload, which first looks the name up, then sends a small
 * file in single_request and a larger one chunk by chunk in session_road. The providers' chunk,
 * probe and finish requests are reduced to a StepOutcome, so one loop decides what follows each
 * answer. The hasher advances with the bytes the provider confirmed, so its position is also where
 * the next chunk starts. The failure count and the look_again_ flag are shared by both ways of
 * sending.
 */
#include "cloud/upload.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cloud/boxcom.h"
#include "cloud/cloud_http.h"
#include "cloud/dropbox.h"
#include "cloud/gdrive.h"
#include "cloud/provider_files.h"
#include "cloud/upload_checksums.h"
#include "util/json.h"
#include "util/text.h"

namespace tarnwick {
namespace fs = std::filesystem;

namespace {

// This caps the waits computed from the retry base, while kLongestWait caps what a provider may
// ask for.
constexpr auto kLongestBackoff = std::chrono::seconds(30);
constexpr auto kLongestWait = std::chrono::seconds(120);
// The shortest wait between two tries: a provider that asks for no delay, or a retry base of
// zero, must not make the driver hammer it.
constexpr auto kShortestServerWait = std::chrono::seconds(1);
// Fifty failures in a row on one session give it up for a new one.
constexpr std::uint32_t kRenewAfter = 50;

// The single-request limits are inclusive: a Dropbox file of exactly 33,554,432 bytes goes in one
// request, and one byte more takes a session.
constexpr std::uint64_t kDropboxSingleLimit = 33'554'432;
constexpr std::uint64_t kDropboxChunk = 33'554'432;
// Box has no chunk constant beside its limit, because Box names the part size when a session is
// opened.
constexpr std::uint64_t kBoxSingleLimit = 19'999'999;
constexpr std::uint64_t kDriveSingleLimit = 5'242'880;
// Drive takes chunks in multiples of 256 KiB, except for the last one; this is 32 of them, and
// another value must keep to that.
constexpr std::uint64_t kDriveChunk = 8'388'608;

std::uint64_t single_request_limit(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::Dropbox: return kDropboxSingleLimit;
    case CloudProvider::Box: return kBoxSingleLimit;
    case CloudProvider::GoogleDrive: return kDriveSingleLimit;
  }
  return kBoxSingleLimit;
}

// A request that carries file bytes may take as long as it needs while they move.
http::Request::Limits upload_limits() {
  return {.whole = std::nullopt, .read = std::chrono::duration_cast<std::chrono::milliseconds>(kCloudRequestLimit)};
}

// This makes a second copy of the bytes. The callers clear their vector right afterwards, so that
// a large chunk is not held twice while it is sent.
std::string as_text(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// None covers both a body that broke off and one that is not JSON. After a successful status the
// callers take none as a retry, since the provider may have acted although its answer could not be
// read.
std::optional<Json> json_body(const http::Response& answer) {
  if (answer.body_error) return std::nullopt;
  auto parsed = parse_json_strict(answer.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A missing member, a member of another type and a value that is not an object all give none, so
// callers need a single check.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(std::string(name));
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Takes non-negative JSON integers only: 5 gives 5, while -1, 5.0 and "5" give none.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(std::string(name));
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  // The library stores signed and unsigned integers apart. Reading the unsigned kind directly
  // keeps values above the signed 64-bit maximum intact.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const std::int64_t value = found->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// "sha=" and the standard base64 of a SHA-1 digest, as Box's Digest header takes it.
std::string sha_digest_header(std::string_view raw_digest) { return "sha=" + base64_encode(raw_digest); }

// Gives the 20 raw bytes of the digest, not its hex text, which is the form sha_digest_header
// encodes.
std::string sha1_of(std::string_view bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Turns a pair of hex digits of either case into one byte: "0aFF" gives the two bytes 10 and 255.
// An odd length or any other character gives none, and empty text gives empty bytes.
std::optional<std::string> hex_to_bytes(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = value(hex[i]), low = value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// The end of the range is inclusive: start 0, length 8388608 and total 20000000 give "bytes
// 0-8388607/20000000". The length must be at least 1, because a length of 0 at start 0 would wrap
// the unsigned end.
std::string content_range(std::uint64_t start, std::uint64_t length, std::uint64_t total) {
  return fmt::format("bytes {}-{}/{}", start, start + length - 1, total);
}

// Scheme, host and port of an absolute address; none when it does not parse as one.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
// Parsing with libcurl's URL functions, rather than comparing prefixes, keeps a host that merely
// begins with the expected name from counting as the same origin.
std::optional<Origin> origin_of(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin origin;
  const auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK || value == nullptr) return false;
    out = value;
    // curl_url_get hands over a string that the caller must release, so it is copied into `out`
    // first.
    curl_free(value);
    return true;
  };
  if (!part(CURLUPART_SCHEME, 0, origin.scheme) || !part(CURLUPART_HOST, 0, origin.host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, origin.port)) {
    return std::nullopt;
  }
  return origin;
}

// Accepts 0x21 to 0x7e, which leaves out spaces, line breaks and other control characters. Bytes
// from 0x80 up fail whether char is signed or not. Empty text is refused too.
bool visible_ascii(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// What one step of a session gives: the provider holds the bytes before an offset, has stored
// the whole file, or failed.
struct HeldUpTo {
  std::uint64_t offset = 0;
};
struct Completed {
  RemoteFile file;
};
using StepOutcome = std::variant<HeldUpTo, Completed, CloudError>;

// An open session at the provider, as far as this call knows it.
struct Session {
  std::string id;  // Dropbox's session_id, Box's session id, Drive's session address
  // The size of each chunk but the last, which is whatever remains. It must not be zero, or the
  // session would never advance.
  std::uint64_t chunk_size = 0;
  std::vector<Json> parts;  // Box: the parts it acknowledged, in the order they came
};

// Box's parts sorted by offset, stably; `missing` is where a part without one goes.
void sort_parts(std::vector<Json>& parts, std::uint64_t missing) {
  std::ranges::stable_sort(parts, {}, [missing](const Json& part) {
    return unsigned_member(part, "offset").value_or(missing);
  });
}

using Outcome = std::expected<Uploaded, UploadError>;

Outcome stopped() { return std::unexpected(UploadError{UploadStopped{}}); }
// Ends the call with a sentence and no stored record, in contrast to refused_upload.
Outcome message(std::string sentence) { return std::unexpected(UploadError{UploadMessage{std::move(sentence)}}); }
// The provider answered a record of what it stored that is not the original: the call fails,
// and the record goes with the failure.
Outcome refused_upload(std::string sentence, RemoteFile stored) {
  return std::unexpected(UploadError{UploadMessage{std::move(sentence), std::move(stored)}});
}

// Whether what the lookup found is the upload an earlier call refused: the same file (its id)
// still holding the same bytes as far as the provider tells (its size and checksum).
bool is_refused_upload(const RemoteFile& found, const std::optional<RemoteFile>& refused) {
  // The id check keeps out no_file_record(), whose id is empty, so a folder that holds the name is
  // never taken for an earlier upload. The comparison covers id, checksum and size, so a file
  // whose content has changed since does not match either.
  return refused && !refused->id.empty() && found == *refused;
}

// One call of cloud_upload_file.
class Upload {
 public:
  // The object keeps references and views of its arguments, so the context, folder, name and path
  // must all outlive it. cloud_upload_file ensures this by running it on its own stack.
  Upload(const UploadContext& context, std::string_view folder, std::string_view name, const fs::path& path,
         std::uint64_t size)
      : c_(context),
        folder_(folder),
        name_(name),
        path_(path),
        size_(size),
        provider_(context.auth.provider),
        kind_(checksum_kind_for(context.auth.provider)) {}

  // Looks the name up before anything is sent, and leaves the loop only when the name is free. A
  // transient failure goes round again, a lasting one ends the call, and an item already there is
  // either removed as our own refused upload or compared with the original.
  Outcome run() {
    bool replaced = false;
    for (;;) {
      if (!gate()) return stopped();
      auto found = find_provider_file(c_.auth, folder_, name_, size_, c_.stop);
      if (!found) {
        if (auto sentence = road_failure(found.error())) return message(std::move(*sentence));
        continue;
      }
      if (!*found) break;
      // The file in the way is this file's own upload, refused before: it was checked against this
      // very original and did not match, so nothing is lost by taking it away, and the upload
      // goes on as onto an empty name. Once only: a provider that still shows it after taking it
      // away gets the comparison below.
      if (!replaced && is_refused_upload(**found, c_.refused)) {
        // If the removal fails transiently, `replaced` stays false. The next round looks the name
        // up again and may try the removal once more.
        auto removed = remove_provider_file(c_.auth, (*found)->id, c_.stop);
        if (!removed) {
          if (auto sentence = road_failure(removed.error())) return message(std::move(*sentence));
          continue;
        }
        replaced = true;
        continue;
      }
      // The fresh hasher stands at 0, so settle_found reads the whole original to get its digests.
      return settle_found(**found, UploadHasher(kind_));
    }
    // For example, a file of 6,000,000 bytes takes one request on Dropbox and Box but a session on
    // Drive, whose limit is 5,242,880.
    if (size_ <= single_request_limit(provider_)) return single_request();
    return session_road();
  }

 private:
  bool gate() { return c_.gate.go_on(); }

  // Nothing is returned about how the wait ended. The loops go back to gate() after it, and that
  // is where a stop shows.
  void wait(Clock::Duration delay) { c_.gate.wait_or_wake(delay); }

  // Sets renew_ at each multiple of 50: 50, 100 and so on. The count stops at its maximum instead
  // of wrapping to 0, which would start the backoff afresh. It returns to zero only when
  // session_road has a chunk accepted, so failed lookups between chunks count as well.
  void count_failure() {
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
    if (failures_ % kRenewAfter == 0) renew_ = true;
  }

  // Call this after count_failure(), because the backoff grows with failures_. Only a Retry error
  // can carry the provider's own delay; other kinds use the computed one.
  void wait_after(const CloudError& error) {
    wait(upload_retry_wait(c_.retry_base, failures_, error.kind == CloudError::Kind::Retry ? error.seconds : std::nullopt));
  }

  // A failure on the lookup, the single request or the opening of a session: the sentence that
  // ends the call, or nothing once it was counted and waited out.
  std::optional<std::string> road_failure(const CloudError& error) {
    // A lasting error returns its sentence at once, neither counted nor waited for.
    if (!error.transient()) return error.message;
    count_failure();
    wait_after(error);
    return std::nullopt;
  }

  // An item of the file's name is at the provider: it counts as this file when it matches the
  // original in size and checksum. `hasher` holds the digests of the original's first bytes.
  Outcome settle_found(const RemoteFile& found, UploadHasher hasher) {
    // The hasher comes from three places: at 0 from run(), at the end of the file from
    // single_request, and anywhere between from session_road. Only in the second case, or for an
    // empty file, is there nothing left to read.
    if (hasher.position() != size_) {
      auto caught = catch_up_digests(c_.blocking, std::move(hasher), path_, size_);
      if (!caught) return message(caught.error().text());
      hasher = std::move(*caught);
    }
    const UploadDigests digests = hasher.finish();
    if (!verify_upload(provider_, found, size_, digests.checksum)) {
      return message(fmt::format("A different file named {} is already in that {} folder. Move or rename it "
                                 "there, then retry.",
                                 name_, provider_display_name(provider_)));
    }
    // Adds only what the current attempt has not counted yet: with size_ 100 and counted_ 60 it
    // adds 40. The min keeps the unsigned subtraction from wrapping should counted_ be past size_.
    c_.progress.fetch_add(size_ - std::min(counted_, size_));
    return Uploaded{digests.xxh3, found};
  }

  // After a send whose answer may have been lost, and before a replacement session: whether the
  // provider stored the file after all. Sending it again would make a second copy on Drive and a
  // false "already in that folder" on Dropbox and Box. An outcome ends the call; none: nothing of
  // that name is there (or a transient failure was waited out and `look_again_` still holds).
  std::optional<Outcome> look_again(UploadHasher& hasher) {
    auto found = find_provider_file(c_.auth, folder_, name_, size_, c_.stop);
    if (!found) {
      if (auto sentence = road_failure(found.error())) return message(std::move(*sentence));
      return std::nullopt;
    }
    // Cleared only once the lookup has an answer. After a transient failure it stays set, and the
    // callers test it to look again instead of sending.
    look_again_ = false;
    // Moving the hasher away is allowed because this outcome ends the call. When nothing is found
    // the caller's hasher is untouched and the session can go on with it.
    if (*found) return settle_found(**found, std::move(hasher));
    return std::nullopt;
  }

  // Sends the file in one request, repeated until it is stored or fails for good. The bytes are
  // read and hashed once, before the loop, so each try sends the same content with the same
  // checksum.
  Outcome single_request() {
    auto bytes = read_original_range(c_.blocking, path_, 0, size_);
    if (!bytes) return message(bytes.error().text());
    UploadHasher hasher(kind_);
    hasher.update(*bytes);
    // finish() works on a const hasher, so this one keeps its position at the end of the file.
    // look_again can later settle with it without reading the file a second time.
    const UploadDigests digests = hasher.finish();
    const std::string body = as_text(*bytes);
    bytes->clear();
    bytes->shrink_to_fit();
    for (;;) {
      if (!gate()) return stopped();
      if (look_again_) {
        if (auto ended = look_again(hasher)) return std::move(*ended);
        if (look_again_) continue;
        // The lookup may have taken a while, so the gate is asked again before the body is sent.
        if (!gate()) return stopped();
      }
      // The body is copied for each try, because simple_upload takes its bytes by value and a
      // later try needs them again.
      auto stored = simple_upload(c_.auth, folder_, name_, digests.checksum, body, c_.stop);
      if (!stored) {
        // Set before the wait, so that the next round begins with the lookup: the file may have
        // been stored although the answer failed.
        if (stored.error().transient()) look_again_ = true;
        if (auto sentence = road_failure(stored.error())) return message(std::move(*sentence));
        continue;
      }
      c_.progress.fetch_add(size_);
      counted_ = size_;
      if (auto verified = verify_upload(provider_, *stored, size_, digests.checksum); !verified) {
        // The stored record travels with the failure. Given back as `refused` in a later call's
        // context, it lets run() recognise and remove this very file.
        return refused_upload(verified.error().text(), std::move(*stored));
      }
      return Uploaded{digests.xxh3, std::move(*stored)};
    }
  }

  // What is known about the session's offset. Synced means that the hasher stands where the
  // provider does, so the next chunk or the finish may be sent. Reported means that an error named
  // the offset, and AskProvider that a probe has to find it.
  enum class Offset { AskProvider, Reported, Synced };

  // Each round opens a session or performs one step, and the code after the step turns its outcome
  // into the next state. A Drive file of 20,000,000 bytes goes as chunks at 0, 8,388,608 and
  // 16,777,216, the last one 3,222,784 bytes long. A completed upload leaves through verified(),
  // or through look_again when the file turns up in the folder.
  Outcome session_road() {
    std::optional<Session> session;
    UploadHasher hasher(kind_);
    Offset offset = Offset::Synced;
    std::uint64_t reported = 0;
    // Drops the session and asks for a lookup before another is opened, since the dropped one may
    // have completed the file. The hasher is left alone, because that lookup can still use its
    // digests.
    const auto forget = [&] {
      session.reset();
      look_again_ = true;
    };
    for (;;) {
      if (!gate()) return stopped();
      // The flag is taken down even without a session, so failures to open one do not cause the
      // next session to be dropped as soon as it exists.
      if (renew_) {
        renew_ = false;
        if (session) forget();
      }
      if (look_again_) {
        if (auto ended = look_again(hasher)) return std::move(*ended);
        if (look_again_) continue;
        if (!gate()) return stopped();
      }
      if (!session) {
        auto opened = open_session();
        if (!opened) {
          if (auto sentence = road_failure(opened.error())) return message(std::move(*sentence));
          continue;
        }
        session = std::move(*opened);
        // A new session holds no bytes, so the hasher and the count for this attempt start again
        // from 0 with it. That also makes Synced true.
        hasher = UploadHasher(kind_);
        counted_ = 0;
        offset = Offset::Synced;
        continue;
      }

      StepOutcome outcome;
      if (offset == Offset::AskProvider) {
        outcome = probe(*session);
      } else if (offset == Offset::Reported) {
        // The offset came with the error, so it is used without another request.
        outcome = HeldUpTo{reported};
      } else if (hasher.position() < size_) {
        const std::uint64_t start = hasher.position();
        // The last chunk is cut to what remains, so the length is at least 1 and never runs past
        // the end of the file.
        const std::uint64_t length = std::min(session->chunk_size, size_ - start);
        auto bytes = read_original_range(c_.blocking, path_, start, length);
        if (!bytes) return message(bytes.error().text());
        std::string chunk = as_text(*bytes);
        bytes->clear();
        bytes->shrink_to_fit();
        StepOutcome sent = send_chunk(*session, start, chunk);
        if (const auto* held = std::get_if<HeldUpTo>(&sent)) {
          // The provider may keep only part of a chunk. With start 8,388,608 and a held offset of
          // 10,485,760, the first 2,097,152 bytes are hashed and the next chunk starts at
          // 10,485,760.
          if (held->offset > start && held->offset - start <= length) {
            const std::uint64_t taken = held->offset - start;
            // Bytes are hashed only after the provider confirmed them. Hashing them before the
            // send would put the hasher ahead of the provider after a failure.
            hasher.update(std::as_bytes(std::span(chunk.data(), taken)));
            note_confirmed(taken);
            failures_ = 0;
            continue;
          }
          // An offset that did not advance, or lies outside this chunk, is handled as a wrong
          // offset. That way it counts as a failure, and a session that stands still is renewed in
          // the end.
          outcome = CloudError::incorrect_offset(held->offset);
        } else if (auto* done = std::get_if<Completed>(&sent)) {
          // Completion is believed only for the chunk that reaches the end of the file. Earlier
          // than that, the stored file cannot be the whole original, so the provider is asked
          // where it stands.
          if (length == size_ - start) {
            hasher.update(std::as_bytes(std::span(chunk.data(), chunk.size())));
            note_confirmed(length);
            return verified(std::move(done->file), hasher);
          }
          outcome = CloudError::incorrect_offset();
        } else {
          outcome = std::move(sent);
        }
      } else {
        outcome = finish(*session, hasher);
        // If the provider still wants bytes at the finish, the upload goes back to the offset it
        // names, and this counts as a failure.
        if (const auto* held = std::get_if<HeldUpTo>(&outcome)) outcome = CloudError::incorrect_offset(held->offset);
        if (auto* done = std::get_if<Completed>(&outcome)) return verified(std::move(done->file), hasher);
      }

      if (const auto* held = std::get_if<HeldUpTo>(&outcome)) {
        // More bytes than the file has cannot belong to this upload, so the session is given up.
        if (held->offset > size_) {
          forget();
          continue;
        }
        // Bytes the provider took although their answer never came count now.
        if (held->offset > hasher.position()) note_confirmed(held->offset - hasher.position());
        // The skipped bytes are read from the local file, because the digests must cover what the
        // provider already holds before the next chunk is added.
        auto caught = catch_up_digests(c_.blocking, std::move(hasher), path_, held->offset);
        if (!caught) return message(caught.error().text());
        hasher = std::move(*caught);
        offset = Offset::Synced;
        continue;
      }
      // Only a probe gets here with a completed file; the chunk and finish branches return theirs
      // above.
      if (auto* done = std::get_if<Completed>(&outcome)) {
        // Must come before the catch-up below, which moves the hasher to the end and would leave
        // nothing to count.
        note_confirmed(size_ - hasher.position());
        if (hasher.position() != size_) {
          auto caught = catch_up_digests(c_.blocking, std::move(hasher), path_, size_);
          if (!caught) return message(caught.error().text());
          hasher = std::move(*caught);
        }
        return verified(std::move(done->file), hasher);
      }
      const CloudError& error = std::get<CloudError>(outcome);
      switch (error.kind) {
        case CloudError::Kind::Retry:
          count_failure();
          // The answer may have been lost after the provider acted on the request.
          look_again_ = true;
          wait_after(error);
          // If the lookup finds no file, the probe then tells how much of the failed request
          // arrived, and the session continues from there.
          offset = Offset::AskProvider;
          break;
        case CloudError::Kind::IncorrectOffset:
          // No wait is needed here, as the provider answered and only the offset was wrong. The
          // failure is still counted, so a dispute that goes on for 50 rounds ends in a new
          // session.
          count_failure();
          if (error.offset) {
            reported = *error.offset;
            offset = Offset::Reported;
          } else {
            offset = Offset::AskProvider;
          }
          break;
        case CloudError::Kind::SessionGone:
          count_failure();
          // forget() also sets look_again_, since a session can be gone because it was already
          // completed.
          forget();
          break;
        case CloudError::Kind::Reconnect:
        case CloudError::Kind::Failed:
          return message(error.message);
      }
    }
  }

  // Adds to the shared progress and to counted_ together. settle_found relies on the two moving in
  // step to add just the remainder.
  void note_confirmed(std::uint64_t bytes) {
    c_.progress.fetch_add(bytes);
    counted_ += bytes;
  }

  // `file` is moved only after the check has failed, because refused_upload needs the record that
  // was compared.
  Outcome verified(RemoteFile file, const UploadHasher& hasher) {
    auto proven = finish_and_verify(provider_, size_, file, hasher);
    if (!proven) return refused_upload(proven.error().text(), std::move(file));
    return Uploaded{std::move(proven->xxh3), std::move(proven->remote)};
  }

  // --- The provider's session requests.

  CloudResult<Session> open_session() {
    switch (provider_) {
      case CloudProvider::Dropbox: return dropbox_open();
      case CloudProvider::Box: return box_open();
      case CloudProvider::GoogleDrive: return drive_open();
    }
    return std::unexpected(CloudError::failed("Unknown cloud provider"));
  }

  // On success this gives HeldUpTo with the new offset, or Completed when Drive reports the file
  // stored after its last chunk. Dropbox and Box need the separate finish step.
  StepOutcome send_chunk(Session& session, std::uint64_t start, const std::string& chunk) {
    switch (provider_) {
      case CloudProvider::Dropbox: return dropbox_append(session, start, chunk);
      case CloudProvider::Box: return box_chunk(session, start, chunk);
      case CloudProvider::GoogleDrive: return drive_chunk(session, start, chunk);
    }
    return CloudError::failed("Unknown cloud provider");
  }

  StepOutcome probe(Session& session) {
    switch (provider_) {
      case CloudProvider::Dropbox: return dropbox_probe(session);
      case CloudProvider::Box: return box_probe(session);
      case CloudProvider::GoogleDrive: return drive_status(session);
    }
    return CloudError::failed("Unknown cloud provider");
  }

  // The hasher has taken the whole file.
  StepOutcome finish(Session& session, const UploadHasher& hasher) {
    switch (provider_) {
      case CloudProvider::Dropbox: return dropbox_finish(session);
      case CloudProvider::Box: return box_commit(session, hasher.finish().checksum);
      // Drive has no commit request, as its last chunk completes the file. Getting here means that
      // completion was not seen, so the status is asked.
      case CloudProvider::GoogleDrive: return drive_status(session);
    }
    return CloudError::failed("Unknown cloud provider");
  }

  // Dropbox.

  static Json dropbox_cursor(std::uint64_t offset, const std::string& id) {
    Json cursor = Json::object();
    cursor["offset"] = offset;
    cursor["session_id"] = id;
    return cursor;
  }

  CloudResult<Session> dropbox_open() {
    Json argument = Json::object();
    argument["close"] = false;
    // The session is started with an empty body, so the first chunk is appended at offset 0 like
    // the others.
    auto answer = dropbox_content_request(c_.auth, "files/upload_session/start", argument, std::string(), c_.stop);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(parse_dropbox_upload_error(*answer));
    auto body = json_body(*answer);
    // Opening stores no file, so after an unreadable answer another session can simply be opened.
    if (!body) return std::unexpected(CloudError::retry());
    auto id = text_member(*body, "session_id");
    if (!id) return std::unexpected(CloudError::failed("Dropbox returned no upload session"));
    return Session{.id = std::move(*id), .chunk_size = kDropboxChunk};
  }

  StepOutcome dropbox_append(Session& session, std::uint64_t start, const std::string& chunk) {
    Json argument = Json::object();
    argument["close"] = false;
    argument["cursor"] = dropbox_cursor(start, session.id);
    auto answer = dropbox_content_request(c_.auth, "files/upload_session/append_v2", argument, chunk, c_.stop);
    if (!answer) return answer.error();
    if (!answer->success()) return parse_dropbox_upload_error(*answer);
    // The success is taken to cover the whole chunk: start 33,554,432 and a full chunk give
    // 67,108,864.
    return HeldUpTo{start + chunk.size()};
  }

  // An empty append at offset 0: Dropbox refuses it with the offset it holds.
  StepOutcome dropbox_probe(Session& session) {
    Json argument = Json::object();
    argument["close"] = false;
    argument["cursor"] = dropbox_cursor(0, session.id);
    auto answer = dropbox_content_request(c_.auth, "files/upload_session/append_v2", argument, std::string(), c_.stop);
    if (!answer) return answer.error();
    // An accepted empty append at 0 means that the session holds nothing yet.
    if (answer->success()) return HeldUpTo{0};
    CloudError error = parse_dropbox_upload_error(*answer);
    if (error.kind == CloudError::Kind::IncorrectOffset && error.offset) return HeldUpTo{*error.offset};
    return error;
  }

  StepOutcome dropbox_finish(Session& session) {
    Json argument = Json::object();
    argument["commit"] = dropbox_commit_info(folder_, name_);
    // The cursor stands at the full size and the body is empty, so the finish can succeed only if
    // all chunks have arrived.
    argument["cursor"] = dropbox_cursor(size_, session.id);
    auto answer = dropbox_content_request(c_.auth, "files/upload_session/finish", argument, std::string(), c_.stop);
    if (!answer) return answer.error();
    if (!answer->success()) return parse_dropbox_upload_error(*answer);
    auto body = json_body(*answer);
    // The file may well be stored by now. The retry leads to look_again, which finds it without a
    // second finish.
    if (!body) return CloudError::retry();
    auto file = dropbox_remote_file(*body);
    if (!file) return file.error();
    return Completed{std::move(*file)};
  }

  // Box.

  std::string box_session_url(const Session& session, std::string_view tail = {}) const {
    // The id comes from the provider's answer, so it is escaped to stay one segment of the path.
    return c_.auth.api.upload_base + "/files/upload_sessions/" + path_segment(session.id) + std::string(tail);
  }

  CloudResult<Session> box_open() {
    Json body = Json::object();
    body["file_name"] = name_;
    body["file_size"] = size_;
    body["folder_id"] = folder_;
    http::Request request;
    request.method = "POST";
    request.url = c_.auth.api.upload_base + "/files/upload_sessions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = to_json_text(body);
    request.stop = c_.stop;
    auto answer = authorised_send(c_.auth, std::move(request));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(CloudError::failed(provider_error_message(provider_, *answer)));
    auto json = json_body(*answer);
    if (!json) return std::unexpected(CloudError::retry());
    auto id = text_member(*json, "id");
    if (!id) return std::unexpected(CloudError::failed("Box returned no upload session"));
    auto part_size = unsigned_member(*json, "part_size");
    // A part size of zero would make each chunk empty, and content_range has no last byte to name
    // then.
    if (!part_size || *part_size == 0) return std::unexpected(CloudError::failed("Box returned no part size"));
    return Session{.id = std::move(*id), .chunk_size = *part_size};
  }

  // Sends one part and keeps the record Box returns for it, because the commit has to list the
  // parts. The Digest header covers this chunk alone; the digest of the whole file goes with the
  // commit.
  StepOutcome box_chunk(Session& session, std::uint64_t start, const std::string& chunk) {
    http::Request request;
    request.method = "PUT";
    request.url = box_session_url(session);
    request.headers = {{"Content-Type", "application/octet-stream"},
                       {"Content-Range", content_range(start, chunk.size(), size_)},
                       {"Digest", sha_digest_header(sha1_of(chunk))}};
    request.body = chunk;
    request.stop = c_.stop;
    request.limits = upload_limits();
    auto answer = authorised_send(c_.auth, std::move(request));
    if (!answer) return answer.error();
    switch (answer->status) {
      case 200:
      case 201: {
        auto json = json_body(*answer);
        if (!json) return CloudError::retry();
        // Without the part's record the commit could not list it, so the call ends here.
        if (!json->is_object() || !json->contains("part")) return CloudError::failed("Box returned no part");
        session.parts.push_back((*json)["part"]);
        return HeldUpTo{start + chunk.size()};
      }
      case 404:
      case 410: return CloudError::session_gone();
      // Neither status brings an offset, so the next step is a probe that lists the parts Box has.
      case 409:
      case 416: return CloudError::incorrect_offset();
      case 412: return CloudError::retry();
      default: return CloudError::failed(provider_error_message(provider_, *answer));
    }
  }

  // The parts Box lists for the session; those that continue each other from byte 0 are kept,
  // and the session is held up to their end. A part beyond a gap is sent again.
  StepOutcome box_probe(Session& session) {
    std::vector<Json> entries;
    for (;;) {
      http::Request request;
      request.method = "GET";
      // The number of entries read so far is the offset of the next page: with 2,500 parts in full
      // pages, the requests ask for 0, 1000 and 2000.
      request.url = box_session_url(session, fmt::format("/parts?offset={}&limit=1000", entries.size()));
      request.stop = c_.stop;
      auto answer = authorised_send(c_.auth, std::move(request));
      if (!answer) return answer.error();
      if (answer->status == 404) return CloudError::session_gone();
      if (!answer->success()) return CloudError::failed(provider_error_message(provider_, *answer));
      auto json = json_body(*answer);
      if (!json) return CloudError::retry();
      std::size_t page = 0;
      if (json->is_object() && json->contains("entries") && (*json)["entries"].is_array()) {
        for (const Json& entry : (*json)["entries"]) {
          entries.push_back(entry);
          ++page;
        }
      }
      const auto total = unsigned_member(*json, "total_count");
      // An empty page or a missing total also ends the listing, which would otherwise ask for the
      // same page without end.
      if (page == 0 || !total || *total <= entries.size()) break;
    }
    // Parts without an offset go last, so they cannot interrupt the run counted below.
    sort_parts(entries, std::numeric_limits<std::uint64_t>::max());
    std::uint64_t expected = 0;
    std::size_t kept = 0;
    // With parts at 0, 8 and 24 of 8 bytes each, the first two are kept and 16 is returned. A
    // repeated offset ends the run too, because it does not equal the expected one.
    for (const Json& entry : entries) {
      const auto offset = unsigned_member(entry, "offset");
      const auto part_size = unsigned_member(entry, "size");
      if (!offset || *offset != expected || !part_size) break;
      // A size that would run past 64 bits cannot be a part of this file.
      if (*part_size > std::numeric_limits<std::uint64_t>::max() - expected) break;
      expected += *part_size;
      ++kept;
    }
    entries.resize(kept);
    // Replaces the remembered parts with the ones kept. Parts sent from here on are added after
    // them, so the commit does not list a part twice.
    session.parts = std::move(entries);
    return HeldUpTo{expected};
  }

  StepOutcome box_commit(Session& session, std::string_view sha1_hex) {
    // The checksum arrives as hex, but the header carries the base64 of the raw digest bytes.
    const auto whole = hex_to_bytes(sha1_hex);
    // A copy is sorted and sent, so the session still has its parts if the commit must be
    // repeated.
    std::vector<Json> parts = session.parts;
    sort_parts(parts, 0);
    Json body = Json::object();
    body["parts"] = Json(std::move(parts));
    http::Request request;
    request.method = "POST";
    request.url = box_session_url(session, "/commit?fields=id,size,sha1");
    request.headers = {{"Content-Type", "application/json"}, {"Digest", sha_digest_header(whole.value_or(""))}};
    request.body = to_json_text(body);
    request.stop = c_.stop;
    auto answer = authorised_send(c_.auth, std::move(request));
    if (!answer) return answer.error();
    switch (answer->status) {
      case 200:
      case 201: {
        auto json = json_body(*answer);
        if (!json) return CloudError::retry();
        if (!json->is_object() || !json->contains("entries") || !(*json)["entries"].is_array() ||
            (*json)["entries"].empty()) {
          return CloudError::failed("Box returned no file");
        }
        auto file = box_remote_file((*json)["entries"][0]);
        if (!file) return file.error();
        return Completed{std::move(*file)};
      }
      // Box has taken the commit but is not done with it. The delay it names goes into the retry,
      // after which the file is looked up and, if it is not there yet, the session is probed and
      // committed again.
      case 202: {
        std::optional<std::uint64_t> seconds;
        if (auto after = answer->header("Retry-After")) seconds = read_retry_after(*after);
        return CloudError::retry(seconds);
      }
      case 404:
      case 410: return CloudError::session_gone();
      // These lead to a probe, which rebuilds the part list from Box's own record before the next
      // commit.
      case 400:
      case 412:
      case 416: return CloudError::incorrect_offset();
      // Another item holds the name, which sending again would not change, so the call ends.
      case 409: return CloudError::failed("A file with this name is already in that Box folder");
      default: return CloudError::failed(provider_error_message(provider_, *answer));
    }
  }

  // Google Drive.

  CloudResult<Session> drive_open() {
    Json body = Json::object();
    body["name"] = name_;
    body["parents"] = Json::array({folder_});
    http::Request request;
    request.method = "POST";
    request.url = c_.auth.api.upload_base + "/files?uploadType=resumable&fields=id%2Csize%2Cmd5Checksum";
    request.headers = {{"X-Upload-Content-Type", "application/octet-stream"},
                       {"X-Upload-Content-Length", std::to_string(size_)},
                       {"Content-Type", "application/json"}};
    request.body = to_json_text(body);
    request.stop = c_.stop;
    auto answer = authorised_send(c_.auth, std::move(request));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(gdrive_request_error(*answer));
    // The session address receives the file's bytes with the bearer token: it must lead to
    // the provider's own upload host and nowhere else.
    const auto location = answer->header("Location");
    // The configured upload address goes through the same parser, so both origins are compared in
    // the same form.
    const auto expected = origin_of(c_.auth.api.upload_base);
    // `expected` is tested by itself because two addresses that both fail to parse would give two
    // empty optionals, and those compare equal.
    if (!location || !visible_ascii(*location) || !expected || origin_of(*location) != expected) {
      return std::unexpected(CloudError::failed("Google Drive returned an unexpected upload address"));
    }
    // For Drive the whole address serves as the session id, and later requests go straight to it.
    return Session{.id = *location, .chunk_size = kDriveChunk};
  }

  StepOutcome drive_chunk(Session& session, std::uint64_t start, const std::string& chunk) {
    http::Request request;
    request.method = "PUT";
    request.url = session.id;
    request.headers = {{"Content-Range", content_range(start, chunk.size(), size_)}};
    request.body = chunk;
    request.stop = c_.stop;
    request.limits = upload_limits();
    auto answer = authorised_send(c_.auth, std::move(request));
    if (!answer) return answer.error();
    // The status is not judged here: gdrive_finish_response turns the answer into a stored file,
    // an offset to resume at, or an error.
    return drive_step(gdrive_finish_response(c_.auth, *answer, c_.stop));
  }

  // Serves both as the probe and as the finish, since one status request tells whether the file is
  // stored or where to resume.
  StepOutcome drive_status(Session& session) { return drive_step(gdrive_resume_offset(c_.auth, session.id, size_, c_.stop)); }

  static StepOutcome drive_step(CloudResult<DriveUploadStatus> status) {
    if (!status) return status.error();
    if (auto* stored = std::get_if<DriveStored>(&*status)) return Completed{std::move(stored->file)};
    return HeldUpTo{std::get<DriveResumeAt>(*status).offset};
  }

  // A reference, not a copy: progress is added through it while the call runs.
  const UploadContext& c_;
  const std::string_view folder_;
  const std::string_view name_;
  const fs::path& path_;
  const std::uint64_t size_;
  const CloudProvider provider_;
  const ChecksumKind kind_;
  // Failures since the last accepted chunk, or since the start of the call if none was accepted.
  // It sets both the backoff and the moment of renewal.
  std::uint32_t failures_ = 0;
  // Set by count_failure and consumed at the top of a round in session_road; single_request has no
  // session to renew and does not read it.
  bool renew_ = false;
  // Set when a send failed transiently or a session was dropped. While it is set, nothing is sent
  // or opened until a lookup has been answered.
  bool look_again_ = false;
  // Bytes this call added to the progress counter for the current attempt at the file.
  std::uint64_t counted_ = 0;
};

}  // namespace

// Doubles the base with each failure up to the cap: a base of 2 s gives 2, 4, 8 and 16 s, then 30
// s instead of 32. Zero failures wait as long as one, and a base of zero or less counts as 1 s.
Clock::Duration upload_backoff(Clock::Duration base, std::uint32_t failures) {
  if (base <= Clock::Duration::zero()) base = kShortestServerWait;
  const std::uint32_t doublings = failures == 0 ? 0 : std::min<std::uint32_t>(failures - 1, 8);
  const Clock::Duration cap = kLongestBackoff;
  // base * 2^8 may pass the cap long before it overflows; check against the cap first.
  Clock::Duration delay = base;
  // The loop stops once the delay reaches the cap, so even a large base is not doubled towards
  // overflow.
  for (std::uint32_t i = 0; i < doublings && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

// A delay named by the provider replaces the backoff altogether and is kept between 1 and 120
// seconds: 0 becomes 1, 45 stays 45 and 500 becomes 120.
Clock::Duration upload_retry_wait(Clock::Duration base, std::uint32_t failures,
                                  std::optional<std::uint64_t> server_seconds) {
  if (!server_seconds) return std::min<Clock::Duration>(upload_backoff(base, failures), kLongestWait);
  const auto longest = static_cast<std::uint64_t>(std::chrono::seconds(kLongestWait).count());
  // The cap is applied to the unsigned number before the conversion, as a huge value would
  // overflow the clock's duration.
  const Clock::Duration asked = std::chrono::seconds(std::min(*server_seconds, longest));
  return std::max<Clock::Duration>(asked, kShortestServerWait);
}

// Blocks until the file is stored and checked, the gate says stop, or an error is final. The
// Upload lives for this one call, so neither the session nor the failure count carries over to the
// next.
std::expected<Uploaded, UploadError> cloud_upload_file(const UploadContext& context, std::string_view folder,
                                                       std::string_view name, const fs::path& path,
                                                       std::uint64_t size) {
  Upload upload(context, folder, name, path, size);
  return upload.run();
}

}  // namespace tarnwick
