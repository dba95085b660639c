#include "tus/tus_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include "gallery/video_states.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::tus {

namespace {

bool visible_ascii(std::string_view value, bool tabs) {
  for (unsigned char c : value)
    if (!((c >= 32 && c <= 126) || (tabs && c == '\t'))) return false;
  return true;
}

std::optional<std::string> find_header(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_lower(key) == name) return value;
  return std::nullopt;
}

// A tus length or offset: decimal, at most 64 bits, an optional "+", white space around it.
std::optional<std::uint64_t> read_count(std::optional<std::string> header) {
  if (!header || !visible_ascii(*header, true)) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string host_and_port(const gallery::WebAddress& address) {
  return address.port ? fmt::format("{}:{}", address.host, *address.port) : address.host;
}

// The location joined to the endpoint the way a browser follows a Location header.
std::optional<std::string> join_location(std::string_view endpoint, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string base(endpoint), relative(location);
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* joined = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK) return std::nullopt;
  std::string out(joined);
  curl_free(joined);
  return out;
}

bool about_to_expire(const JobUploader& uploader, const gallery::Credentials& credentials, bool short_lived) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(uploader.clock->now().time_since_epoch()).count();
  return credentials.expire - now < kExpiryMarginSeconds && !short_lived;
}

// Exactly `length` bytes of the file from `offset`, read now on the calling thread.
TusResult<std::string> read_chunk(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::unexpected(TusFailure::text(kVideoFileGone));
    return std::unexpected(TusFailure::of(TusFailureKind::Transient));
  }
  std::string chunk(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd.get(), chunk.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(TusFailure::of(TusFailureKind::Transient));
    // A file that ends before its recorded size would end this way on every attempt: the video
    // fails with a sentence instead of being tried for ever (and never goes up with a hole).
    if (n == 0) return std::unexpected(TusFailure::text(kVideoFileShorter));
    got += static_cast<std::uint64_t>(n);
  }
  return chunk;
}

std::unexpected<TusFailure> failed(TusFailureKind kind) { return std::unexpected(TusFailure::of(kind)); }

}  // namespace

TusResult<gallery::WebAddress> check_tus_endpoint(std::string_view endpoint, std::string_view upload_host) {
  auto address = gallery::parse_web_address(endpoint);
  if (!address) return std::unexpected(TusFailure::text(kInvalidEndpoint));
  if (address->scheme != "https" || !address->has_origin || address->has_userinfo ||
      gallery::authority_has_two_readings(endpoint) || host_and_port(*address) != upload_host)
    return std::unexpected(TusFailure::text(kNotVideoHost));
  return *address;
}

TusResult<std::string> resolve_tus_location(std::string_view endpoint, std::string_view location,
                                            std::string_view upload_host) {
  auto base = check_tus_endpoint(endpoint, upload_host);
  if (!base) return std::unexpected(base.error());
  // Joined to the endpoint as it was checked, so the base of a relative location is the host
  // that passed and not another reading of the raw text.
  const auto joined = join_location(base->written(), location);
  const auto address = joined ? gallery::parse_web_address(*joined) : std::nullopt;
  if (!address) return std::unexpected(TusFailure::text(kInvalidLocation));
  if (!address->same_origin(*base) || address->has_userinfo || gallery::authority_has_two_readings(location) ||
      gallery::authority_has_two_readings(*joined))
    return std::unexpected(TusFailure::text(kForeignLocation));
  return address->written();
}

http::Request tus_request(std::string method, std::string url, const gallery::Credentials& credentials) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {
      {"Tus-Resumable", "1.0.0"},
      {"AuthorizationSignature", credentials.signature},
      {"AuthorizationExpire", std::to_string(credentials.expire)},
      {"VideoId", credentials.video_id},
      {"LibraryId", credentials.library_id},
  };
  request.credentials = true;
  return request;
}

TusFailure classify_tus_status(long status) {
  if (status >= 300 && status <= 399) return TusFailure::text(kRedirected);
  if (status == 401 || status == 403) return TusFailure::of(TusFailureKind::StaleCredentials);
  if (status == 404 || status == 410) return TusFailure::of(TusFailureKind::Gone);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return TusFailure::of(TusFailureKind::Transient);
  if (status == 409) return TusFailure::of(TusFailureKind::Conflict);
  return TusFailure::text(fmt::format("Bunny Stream refused the upload (HTTP {})", status));
}

TusResult<std::uint64_t> read_upload_offset(const http::Headers& headers) {
  auto offset = read_count(find_header(headers, "upload-offset"));
  if (!offset) return std::unexpected(TusFailure::text(kNoOffset));
  return *offset;
}

TusResult<std::uint64_t> tus_upload_offset(const JobUploader& uploader, std::string_view stored_url,
                                           const gallery::Credentials& credentials, std::uint64_t total) {
  auto url = resolve_tus_location(credentials.endpoint, stored_url, uploader.upload_host);
  if (!url) return std::unexpected(url.error());
  auto answer = uploader.client->send(tus_request("HEAD", std::move(*url), credentials));
  if (!answer) return failed(TusFailureKind::Transient);
  if (!answer->success()) return std::unexpected(classify_tus_status(answer->status));
  auto offset = read_upload_offset(answer->headers);
  if (!offset) return offset;
  const auto length = read_count(find_header(answer->headers, "upload-length"));
  if (*offset > total || (length && *length != total)) return failed(TusFailureKind::Gone);
  return offset;
}

Result<void> save_video_sent(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint64_t bytes) {
  return store.with_conn([&](db::Connection& c) {
    return c.run("UPDATE files SET video_sent = ?1 WHERE job_id = ?2 AND id = ?3", static_cast<std::int64_t>(bytes),
                 job_id, file_id);
  });
}

Result<void> save_video_reach(db::Store& store, std::string_view job_id, std::int64_t file_id, std::uint64_t bytes) {
  return store.with_conn([&](db::Connection& c) {
    return c.run("UPDATE files SET video_reach = ?1 WHERE job_id = ?2 AND id = ?3", static_cast<std::int64_t>(bytes),
                 job_id, file_id);
  });
}

TusResult<TusEnd> tus_upload_video(const JobUploader& uploader, const TusVideo& video,
                                   const gallery::Credentials& credentials, bool short_lived,
                                   const StoredTusUpload& stored, const TusGate& gate,
                                   std::atomic<std::uint64_t>& progress) {
  if (about_to_expire(uploader, credentials, short_lived)) return failed(TusFailureKind::StaleCredentials);

  // An address is resumed only under the videoId it was made for and for a file of the length it
  // was made with: bytes of an earlier, different file must never be completed by this one.
  std::optional<std::string> upload_url;
  if (stored.url && stored.stream == credentials.video_id && stored.length == video.total) upload_url = stored.url;

  std::uint64_t sent = 0;
  // The furthest offset our bytes can have reached at the host: the end of the furthest chunk
  // sent to this upload, by this run or an earlier one. It is stored before each chunk goes, so
  // a run that ended in any way (a stop, a crash with a chunk in flight) leaves it behind, and
  // only a chunk actually sent moves it: what a host claims at a resume never does.
  std::uint64_t reach = 0;
  if (upload_url) {
    const std::uint64_t confirmed = std::min(stored.sent, video.total);
    if (stored.reach) {
      reach = std::max(std::min(*stored.reach, video.total), confirmed);
    } else {
      // Stored before reaches were kept: one chunk may have been in flight beyond what the host
      // confirmed, nothing more. Kept as this upload's reach from now on, so that a run which
      // ends before its first chunk cannot widen it for the next.
      reach = confirmed + std::min(video.total - confirmed, uploader.tus_chunk_size);
      (void)save_video_reach(*uploader.store, video.job_id, video.file_id, reach);
    }
    auto offset = tus_upload_offset(uploader, *upload_url, credentials, video.total);
    if (offset && *offset > reach) {
      // The host claims bytes we never sent it: whatever it holds there is not this file as we
      // sent it, so a new upload starts rather than a video being called ready on its word.
      upload_url.reset();
    } else if (offset) {
      sent = *offset;
      // What the host has is recorded when it can be; the upload itself does not depend on it.
      (void)save_video_sent(*uploader.store, video.job_id, video.file_id, sent);
    } else if (offset.error().kind == TusFailureKind::Gone) {
      upload_url.reset();
    } else {
      return std::unexpected(offset.error());
    }
  }

  if (!upload_url) {
    auto endpoint = check_tus_endpoint(credentials.endpoint, uploader.upload_host);
    if (!endpoint) return std::unexpected(endpoint.error());
    // The upload is created where the check said, written back from its reading, never at the
    // raw text, which libcurl could read as another host.
    auto request = tus_request("POST", endpoint->written(), credentials);
    request.headers.emplace_back("Upload-Length", std::to_string(video.total));
    request.headers.emplace_back("Upload-Metadata", "filetype " + base64_encode(video.mime_type) + ",title " +
                                                        base64_encode(video.file_name));
    auto answer = uploader.client->send(request);
    if (!answer) return failed(TusFailureKind::Transient);
    if (answer->status != 201) return std::unexpected(classify_tus_status(answer->status));
    const auto location = answer->header("location");
    if (!location || location->empty() || !visible_ascii(*location, false))
      return std::unexpected(TusFailure::text(kNoLocation));
    auto resolved = resolve_tus_location(credentials.endpoint, *location, uploader.upload_host);
    if (!resolved) return std::unexpected(resolved.error());
    auto saved = gallery::save_video_upload(*uploader.store, video.job_id, video.file_id,
                                            gallery::StoredUpload{*resolved, credentials.video_id, video.total});
    if (!saved) return std::unexpected(TusFailure::text(saved.error().text()));
    upload_url = std::move(*resolved);
    sent = 0;
    reach = 0;
  }

  int mismatches = 0;
  while (sent < video.total) {
    if (!gate.go_on()) return TusEnd::Unfinished;
    if (about_to_expire(uploader, credentials, short_lived)) return failed(TusFailureKind::StaleCredentials);

    const std::uint64_t length = std::min(video.total - sent, uploader.tus_chunk_size);
    auto chunk = read_chunk(video.path, sent, length);
    if (!chunk) return std::unexpected(chunk.error());
    auto url = resolve_tus_location(credentials.endpoint, *upload_url, uploader.upload_host);
    if (!url) return std::unexpected(url.error());

    auto request = tus_request("PATCH", std::move(*url), credentials);
    request.headers.emplace_back("Upload-Offset", std::to_string(sent));
    request.headers.emplace_back("Content-Type", "application/offset+octet-stream");
    request.body = std::move(*chunk);
    if (sent + length > reach) {
      // Stored just before the chunk goes: a run killed with it in flight must still let the
      // next believe a host that took it. Where the store cannot say so, the next run believes
      // less and starts over, which costs time and nothing else.
      reach = sent + length;
      (void)save_video_reach(*uploader.store, video.job_id, video.file_id, reach);
    }
    auto answer = uploader.client->send(request);
    request.body = std::string();  // the chunk is not kept past its PATCH
    if (!answer) return failed(TusFailureKind::Transient);

    bool accepted = false;
    if (!answer->success()) {
      const auto failure = classify_tus_status(answer->status);
      if (failure.kind != TusFailureKind::Conflict) return std::unexpected(failure);
    } else {
      auto offset = read_upload_offset(answer->headers);
      if (!offset) return std::unexpected(offset.error());
      // A PATCH can move the offset by its own bytes and no further.
      if (*offset > sent + length) return std::unexpected(TusFailure::text(kOffsetBeyondSent));
      if (*offset > sent) {
        progress += *offset - sent;
        sent = *offset;
        mismatches = 0;
        accepted = true;
        (void)save_video_sent(*uploader.store, video.job_id, video.file_id, sent);
        if (gate.chunk_taken) gate.chunk_taken();
      }
    }
    if (accepted) continue;

    // The host and we disagree on where the upload stands: ask it again, after a growing pause,
    // and give up for now when it keeps disagreeing.
    if (++mismatches > 3) return failed(TusFailureKind::Transient);
    gate.wait_or_wake(mismatches * uploader.retry_delay);
    auto offset = tus_upload_offset(uploader, *upload_url, credentials, video.total);
    if (!offset) return std::unexpected(offset.error());
    if (*offset > reach) return std::unexpected(TusFailure::text(kOffsetBeyondSent));
    sent = *offset;
  }
  return TusEnd::Finished;
}

std::string tus_file_name(const std::optional<std::string>& dest_rel, std::string_view rel_path) {
  const std::string_view name = dest_rel ? std::string_view(*dest_rel) : rel_path;
  const std::filesystem::path last = std::filesystem::path(name).filename();
  return last.empty() ? std::string(name) : last.string();
}

}  // namespace tarnwick::tus
