/*
 * Reads the update feed's manifest, decides whether it offers something newer than the running
 * version, and downloads the offered package. A check leaves its offer in the slot's
 * pending_update; a download needs that offer, writes to a .part file, verifies the signature and
 * only then renames the file and records it in slot.package. Both hold slot_lock while they work,
 * network transfer included, so one waits for the other, and both return the current status at
 * once when a package is already kept.
 */
#include "updater/check.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "models/manager.h"
#include "platform/folders.h"
#include "updater/minisign.h"
#include "util/http.h"
#include "util/owned_fd.h"
#include "util/text.h"

namespace tarnwick::updater {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A request to the feed or the package host gets this long to connect and, after that, this long
// for every next piece of its answer. There is no limit on the whole transfer: a large package
// on a slow line that still moves is never cut off.
constexpr auto kRequestLimit = 30s;
constexpr auto kProgressInterval = 250ms;
// A manifest names a version, its notes and one address and signature per platform: a few
// kilobytes. Anything near this is not one.
constexpr std::uint64_t kFeedLimit = std::uint64_t{1} << 20;

// parse_version lets through only a core of exactly three numbers, which compare relies on when it
// indexes them. An empty pre means a plain release.
struct Version {
  std::vector<std::uint64_t> core;
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Keeps empty parts, so that callers can refuse them: "1..2" gives "1", "" and "2", and empty text
// gives one empty part.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    const auto end = text.find(sep, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// Drops everything from the first '+', then parts core and pre-release at the first '-'.
// "1.4.0-rc.1+b7" becomes core 1, 4, 0 and pre "rc", "1"; later hyphens stay inside their
// identifier.
Result<Version> parse_version(std::string_view text) {
  const auto bad = [&] { return fail(AppError::msg(fmt::format("\"{}\" is not a version", text))); };
  auto rest = text.substr(0, text.find('+'));
  Version v;
  const auto dash = rest.find('-');
  for (auto part : split(rest.substr(0, dash), '.')) {
    // "0" passes but "04" does not, and a number too large for 64 bits makes from_chars report an
    // error instead of wrapping.
    std::uint64_t n = 0;
    if (!all_digits(part) || (part.size() > 1 && part[0] == '0') ||
        std::from_chars(part.data(), part.data() + part.size(), n).ec != std::errc()) {
      return bad();
    }
    v.core.push_back(n);
  }
  if (v.core.size() != 3) return bad();
  if (dash != std::string_view::npos) {
    for (auto id : split(rest.substr(dash + 1), '.')) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                            std::string_view::npos) {
        return bad();
      }
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Negative, zero or positive as a ranks below, level with or above b.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros: longer is larger
    // At equal length, text order is number order ("19" before "20"), so no conversion is needed
    // that could overflow.
    return a.compare(b);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return a.compare(b);
}

int compare(const Version& a, const Version& b) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (a.core[i] != b.core[i]) return a.core[i] < b.core[i] ? -1 : 1;
  }
  // With equal cores, the side without identifiers is the finished release and ranks higher:
  // 1.4.0-rc.2 comes before 1.4.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    if (int c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c < 0 ? -1 : 1;
  }
  // The shared identifiers were all equal, so the longer list wins: "rc" ranks below "rc.1".
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

Result<std::string> member_text(const Json& object, const char* key, std::string_view where) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_string()) {
    return fail(AppError::msg(fmt::format("the manifest has no text \"{}\"{}", key, where)));
  }
  return object.at(key).get<std::string>();
}

// The scheme of an address as libcurl's parser reads it, or the parser's own error text.
Result<std::string> address_scheme(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return fail(AppError::msg("out of memory"));
  // With no flags set, the parser neither guesses nor fills in a missing scheme; an address
  // without one is an error.
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    return fail(AppError::msg(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0); rc != CURLUE_OK) {
    return fail(AppError::msg(curl_url_strerror(rc)));
  }
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

bool is_content_length(std::string_view name) {
  constexpr std::string_view kName = "content-length";
  return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string status_text(long status) {
  const auto reason = http::reason_phrase(status);
  return reason ? fmt::format("{} {}", status, *reason) : fmt::format("{}", status);
}

Result<std::shared_ptr<http::Client>> feed_client(const UpdateConfig& config) {
  return models::build_download_client(kRequestLimit, kRequestLimit, true, config.ca_file);
}

// Removes the packages and partial packages that downloads left in `folder`; nothing else there.
void forget_packages(const fs::path& folder) {
  std::error_code ec;
  // Only ec ends the loop. A file that cannot be inspected or removed sets ignored instead, and
  // the rest are still tried.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool ours = name.starts_with("tarnwick-") && (name.ends_with(".tar.gz") || name.ends_with(".tar.gz.part"));
    std::error_code ignored;
    if (ours && it->is_regular_file(ignored) && !it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

// Why a request to the feed or the package host got no usable answer, as a lower-case phrase.
std::string unanswered(std::string_view host, const http::Failure& failure) {
  if (failure.too_large) return http::too_large_sentence(host, *failure.too_large);
  if (failure.timed_out && failure.reached) return fmt::format("{} did not answer in time; try again later.", host);
  return http::sending_failure(failure);
}

// The feed's answer, read as the offered update: nothing newer, an update, or why not.
Result<std::optional<PendingUpdate>> fetch_manifest(const http::Client& client, const std::string& address,
                                                    std::string_view running) {
  http::Request request;
  request.url = address;
  request.headers = {{"Accept", "application/json"}};
  request.answer_limit = kFeedLimit;
  auto answer = client.send(request);
  if (!answer) return fail(AppError::msg(unanswered("the update feed", answer.error())));
  if (answer->body_error) return fail(AppError::msg(*answer->body_error));
  if (!answer->success()) {
    return fail(AppError::msg(fmt::format("the feed answered with status {}", status_text(answer->status))));
  }
  return read_manifest(answer->body, running);
}

}  // namespace

// Strictly newer: an equal version gives false, and so does 1.4.0-rc.1 offered to 1.4.0. An
// unreadable version is an error, not false.
Result<bool> is_newer_version(std::string_view offered, std::string_view running) {
  auto a = parse_version(offered);
  if (!a) return fail(a.error());
  auto b = parse_version(running);
  if (!b) return fail(b.error());
  return compare(*a, *b) > 0;
}

Result<std::optional<PendingUpdate>> read_manifest(std::string_view body, std::string_view running) {
  auto json = parse_json_strict(body);
  // The parser's own words count lines and columns of a text the photographer never sees.
  if (!json) return fail(AppError::msg("the update feed's answer could not be read as a manifest"));
  auto version = member_text(*json, "version", "");
  if (!version) return fail(version.error());
  auto newer = is_newer_version(*version, running);
  if (!newer) return fail(AppError::msg(fmt::format("the manifest's version {}", newer.error().text())));
  // Notes and platforms are examined only for a newer version, so a manifest lacking this platform
  // can still mean "up to date".
  if (!*newer) return std::optional<PendingUpdate>();

  PendingUpdate update{.version = *version};
  // Absent or null notes are accepted, other non-text values are not. member_text has already
  // established that json is an object.
  if (json->contains("notes") && !json->at("notes").is_null()) {
    auto notes = member_text(*json, "notes", "");
    if (!notes) return fail(notes.error());
    update.notes = *notes;
  }
  const std::string where = fmt::format(" for {}", kFeedPlatform);
  if (!json->contains("platforms") || !json->at("platforms").is_object() ||
      !json->at("platforms").contains(std::string(kFeedPlatform))) {
    return fail(AppError::msg(fmt::format("the manifest offers no package{}", where)));
  }
  const auto& platform = json->at("platforms").at(std::string(kFeedPlatform));
  auto url = member_text(platform, "url", where);
  if (!url) return fail(url.error());
  auto signature = member_text(platform, "signature", where);
  if (!signature) return fail(signature.error());
  update.download_address = *url;
  update.signature = *signature;
  return std::optional<PendingUpdate>(std::move(update));
}

UpdateStatus check_for_update(Updates& updates, platform::AppHandle& handle, const Clock& clock,
                              std::string_view running_version) {
  if (!updates.config) return status::NotConfigured{};
  const auto config = *updates.config;

  std::lock_guard slot_lock(updates.slot_lock);
  auto& slot = updates.slot;
  if (slot.package) return current_update_status(updates);

  set_update_status(updates, handle, status::Checking{});
  // Set before the request, so a failed check counts too and the background task waits its full
  // interval again.
  slot.last_check = clock.steady_now();

  const auto outcome = [&]() -> UpdateStatus {
    auto scheme = address_scheme(config.feed_address);
    if (!scheme) return status::Failed{fmt::format("Update address is invalid: {}", scheme.error().text())};
    if (*scheme != "https") return status::Failed{"The update address must use https"};
    auto client = feed_client(config);
    if (!client) return status::Failed{client.error().text()};
    auto offered = fetch_manifest(**client, config.feed_address, running_version);
    // pending_update is left as it was, so an offer from an earlier check can still be downloaded
    // after this failure.
    if (!offered) return status::Failed{fmt::format("Couldn't check for updates: {}", offered.error().text())};
    if (!*offered) {
      slot.pending_update.reset();
      return status::UpToDate{now_rfc3339(clock)};
    }
    // The package an install refused for what it is would be refused again: it is not offered.
    if (slot.refused && slot.refused->version == (*offered)->version && slot.refused->signature == (*offered)->signature) {
      // Version and signature both had to match, so the same version signed anew is offered again.
      slot.pending_update.reset();
      return status::Failed{slot.refused->sentence};
    }
    // Must come before pending_update is set: download_update_file uses the stored address without
    // testing its scheme again, and the feed could name any address.
    auto download_scheme = address_scheme((*offered)->download_address);
    if (!download_scheme || *download_scheme != "https") {
      return status::Failed{"The update feed points at a download that isn't https. It was ignored."};
    }
    status::Available available{(*offered)->version, (*offered)->notes};
    slot.pending_update = std::move(**offered);
    return available;
  }();
  set_update_status(updates, handle, outcome);
  return outcome;
}

// Gives an error only when there is no offer or no configuration. Later failures come back as a
// Failed status inside a successful Result, and pending_update stays, so the download can be tried
// again without a new check.
Result<UpdateStatus> download_update_file(Updates& updates, platform::AppHandle& handle, const Clock& clock) {
  std::lock_guard slot_lock(updates.slot_lock);
  auto& slot = updates.slot;
  if (slot.package) return current_update_status(updates);
  if (!slot.pending_update || !updates.config) return fail(AppError::msg("Check for updates first"));
  const auto& config = *updates.config;
  const auto& pending = *slot.pending_update;

  set_update_status(updates, handle, status::Downloading{pending.version, 0, std::nullopt});
  std::uint64_t received = 0;
  auto progress_at = clock.steady_now();
  const auto progress = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    received += chunk;
    // Bytes are counted between reports too: with a chunk every 100 ms, reports come at 300 ms and
    // 600 ms, each with the full sum.
    if (const auto now = clock.steady_now(); now - progress_at > kProgressInterval) {
      progress_at = now;
      set_update_status(updates, handle, status::Downloading{pending.version, received, total});
    }
  };

  auto fetched = [&]() -> Result<fs::path> {
    auto client = feed_client(config);
    if (!client) return fail(client.error());
    if (config.package_folder.empty()) return fail(AppError::msg("there is no folder to keep the package in"));
    if (auto kept = platform::keep_private(config.package_folder); !kept) return fail(kept.error());
    // One package at a time: what an earlier download left (one cut short, an older version)
    // goes first.
    forget_packages(config.package_folder);
    const fs::path part = config.package_folder / fmt::format("tarnwick-{}.tar.gz.part", pending.version);
    const fs::path kept = config.package_folder / fmt::format("tarnwick-{}.tar.gz", pending.version);
    // Removes the .part however the lambda is left; after the rename there is nothing under that
    // name to remove. Declared before out, so the file is closed first.
    struct Leftover {
      const fs::path& part;
      ~Leftover() {
        std::error_code ignored;
        fs::remove(part, ignored);
      }
    } leftover{part};

    // O_NOFOLLOW makes the open fail when the name is a symbolic link, and 0600 gives access to
    // the owner alone.
    OwnedFd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return fail(AppError::io(fmt::format("the package could not be written ({})", std::strerror(errno))));
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    // The callbacks can only return false to stop the transfer, so they leave their reason here
    // for the code after send.
    std::optional<std::string> refused;
    std::optional<std::string> write_failure;
    http::Request request;
    request.url = pending.download_address;
    request.headers = {{"Accept", "application/octet-stream"}};
    // The body goes to the file, held to the package limit by the receiver below.
    request.answer_limit = std::nullopt;
    request.on_head = [&](long status, const http::Headers& headers) {
      // Keeps an error page out of the file. No reason is stored, because the success test after
      // send reports the status.
      if (status < 200 || status > 299) return false;
      if (const auto length = std::find_if(headers.begin(), headers.end(),
                                           [](const auto& h) { return is_content_length(h.first); });
          length != headers.end()) {
        std::uint64_t n = 0;
        const auto& v = length->second;
        // A length that does not parse leaves total empty; the limit then rests on the count kept
        // in on_body.
        if (std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc()) total = n;
      }
      // A package larger than any real one is refused before a byte of it is kept.
      if (total && *total > config.package_limit) {
        refused = fmt::format("the package of {} bytes is larger than the {} bytes allowed", *total, config.package_limit);
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view chunk) {
      // Counted here because the announced length may be missing or too small. With a limit of
      // 1000 and 900 written, a chunk of 100 fits and one of 200 is refused whole.
      if (written + chunk.size() > config.package_limit) {
        refused = fmt::format("the package is larger than the {} bytes allowed", config.package_limit);
        return false;
      }
      // write may take only part of a chunk: if 60 of 100 bytes go out, the next round writes the
      // other 40.
      while (!chunk.empty()) {
        const ssize_t n = ::write(out.get(), chunk.data(), chunk.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          write_failure = fmt::format("the package could not be written ({})", std::strerror(errno));
          return false;
        }
        progress(static_cast<std::uint64_t>(n), total);
        written += static_cast<std::uint64_t>(n);
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    auto answer = (*client)->send(request);
    if (!answer) return fail(AppError::msg(unanswered("the update host", answer.error())));
    if (refused) return fail(AppError::msg(*refused));
    if (write_failure) return fail(AppError::io(*write_failure));
    if (!answer->success()) {
      return fail(AppError::msg(fmt::format("Download request failed with status: {}", status_text(answer->status))));
    }
    if (answer->body_error) return fail(AppError::msg(*answer->body_error));
    // The bytes must reach the disk before the file gets its final name, and close can still
    // report a write error. release gives up ownership so that out does not close the descriptor
    // twice; after a failed fsync, out closes it.
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
      return fail(AppError::io(fmt::format("the package could not be written ({})", std::strerror(errno))));
    }
    // Checked while the file is still the .part, so a package that fails never gets the final
    // name.
    if (auto verified = verify_minisign_file(part, pending.signature, config.public_key, pending.version,
                                             config.package_limit);
        !verified) {
      return fail(verified.error());
    }
    std::error_code ec;
    // Both names are in the same folder, so the rename is one step and never exposes a
    // half-written package.
    fs::rename(part, kept, ec);
    if (ec) return fail(AppError::io(fmt::format("the package could not be kept ({})", ec.message())));
    return kept;
  }();

  UpdateStatus outcome = status::Failed{};
  if (fetched) {
    // From here on, checks and downloads return early with the current status.
    slot.package = std::move(*fetched);
    outcome = status::Ready{pending.version};
  } else {
    outcome = status::Failed{fmt::format("The update was rejected and not kept: {}", fetched.error().text())};
  }
  set_update_status(updates, handle, outcome);
  return outcome;
}

}  // namespace tarnwick::updater
