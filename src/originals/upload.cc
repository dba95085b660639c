/*
 * Brings one original from a working copy to an archived upload, with its database row as the
 * record of how far it got. upload_original settles rows that need no sending, sizes and hashes
 * the copy, writes the row and hands over to OneOriginal::send. That loop starts or resumes the
 * upload, sends the missing parts while saving their ETags, and completes it with the parts read
 * back from the store. Refusals go into the row and count as success for the caller, while a store
 * error met in this code is returned.
 */
#include "originals/upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "db/originals.h"
#include "originals/answers.h"
#include "originals/hold.h"
#include "originals/messages.h"
#include "originals/part_transfer.h"
#include "originals/service_calls.h"
#include "originals/working_copy.h"
#include "util/blocking_task.h"

namespace tarnwick::originals {
namespace fs = std::filesystem;

namespace {

// The upload being worked on: its service id, part size, expiry and the part addresses in hand.
struct Upload {
  std::string original_id;
  std::uint64_t part_size = 0;
  std::optional<std::string> expires_at;
  // Replaced as a whole whenever fresh addresses arrive, so a pointer from address_of is dead
  // after that.
  std::vector<UploadPart> addresses;
};

// What the copy on the drive is: its size and SHA-256 as stored on the row.
struct Copy {
  std::uint64_t size = 0;
  std::string sha256;
};

// Serves one upload_original call and must not outlive it: the link, store, job and item are held
// by reference, and ref_ holds views into the job and item strings.
class OneOriginal {
 public:
  OneOriginal(const OriginalsLink& link, db::Store& store, const db::JobRecord& job, const OriginalItem& item,
              std::stop_token stop)
      : link_(link), store_(store), job_(job), item_(item), ref_{job.id, job.gallery_id, item.key}, stop_(stop) {}

  // An archived original only follows its archive path; nothing else is sent for it.
  void follow_path(const db::OriginalRow& row) {
    if (row.path == item_.archive_path) return;
    update_original_path(store_, link_.gallery, ref_, item_.archive_path, row.original_id);
  }

  // Steps 7 to 19: start or resume, send the parts, complete; a first checksum rejection starts
  // the upload over once in the same call.
  Result<void> send(const Copy& copy, std::int64_t restarts) {
    // A checksum rejection sends this round at most once more. With restarts at 0 the first
    // rejection resets the upload and counts to 1, and the second marks the row failed; a row that
    // already has 1 fails at its first. The row is read again each turn so that the choice between
    // resuming and starting follows what the restart stored.
    for (;;) {
      auto row = db::load_original_row(store_, job_.id, item_.key);
      if (!row) return fail(row.error());
      if (!*row) return {};
      const db::OriginalRow& r = **row;
      if (r.status == "held" || r.status == "failed") return {};
      if (r.status == "complete") {
        follow_path(r);
        return {};
      }
      std::optional<Upload> upload;
      // Resuming needs both the service id and a part size that is not negative, since the size is
      // cast to unsigned; a row without them starts afresh.
      if (r.status == "uploading" && r.original_id && r.part_size && *r.part_size >= 0) {
        auto fresh = fetch_original_parts(store_, link_.gallery, ref_, *r.original_id, copy.size,
                                          static_cast<std::uint64_t>(*r.part_size));
        if (!fresh) return {};
        upload = Upload{*r.original_id, static_cast<std::uint64_t>(*r.part_size), r.expires_at, std::move(*fresh)};
      } else {
        auto started = start(copy);
        if (!started) return fail(started.error());
        if (!*started) return {};
        upload = std::move(**started);
      }

      auto sent = send_parts(copy, *upload);
      if (!sent) return fail(sent.error());
      if (!*sent) return {};

      auto completed = complete(*upload);
      if (!completed) return fail(completed.error());
      if (*completed) return {};
      // The service rejected the checksum.
      if (restarts >= 1) {
        return db::set_original_status(store_, job_.id, item_.key, "failed", std::string(kChecksumRejectedTwice),
                                       std::nullopt);
      }
      if (auto r2 = db::restart_original_upload(store_, job_.id, item_.key); !r2) return r2;
      ++restarts;
    }
  }

 private:
  // Steps 8 to 10: the upload to work on, or none when the call stops here.
  Result<std::optional<Upload>> start(const Copy& copy) {
    StartRequest request{job_.id, copy.sha256, copy.size, item_.archive_path, job_.originals};
    auto outcome = link_.gallery.client->send(original_request(
        "POST", start_address(link_.gallery.server, job_.gallery_id), start_body(request), link_.gallery.token));
    auto answer = classify_original_answer(link_.gallery.server, outcome, start_answer(copy.size));
    if (!answer) {
      if (auto held = hold_originals(store_, job_.id, item_.key, answer.error(), true); !held) return fail(held.error());
      return std::optional<Upload>();
    }
    if (answer->original.status == "complete") {
      auto done = db::mark_original_complete(store_, job_.id, item_.key, item_.archive_path, answer->original.id);
      if (!done) return fail(done.error());
      return std::optional<Upload>();
    }
    if (!answer->upload) return std::optional<Upload>();
    OriginalUpload& up = *answer->upload;
    db::UploadStart stored{item_.archive_path, answer->original.id, up.upload_id,
                           static_cast<std::int64_t>(up.part_size), up.expires_at};
    // Stored before the first part is sent, so a later pass can resume with this id and part size.
    if (auto r = db::record_upload_start(store_, job_.id, item_.key, stored); !r) return fail(r.error());
    return std::optional<Upload>(Upload{answer->original.id, up.part_size, up.expires_at, std::move(up.parts)});
  }

  std::optional<std::vector<UploadPart>> fresh_addresses(const Copy& copy, const Upload& upload) {
    return fetch_original_parts(store_, link_.gallery, ref_, upload.original_id, copy.size, upload.part_size);
  }

  static const UploadPart* address_of(const std::vector<UploadPart>& addresses, std::int64_t n) {
    auto it = std::ranges::find(addresses, n, &UploadPart::n);
    return it == addresses.end() ? nullptr : &*it;
  }

  // Steps 12 to 14: true when every part is stored, false when the call stops here.
  Result<bool> send_parts(const Copy& copy, Upload& upload) {
    const auto count = static_cast<std::int64_t>(part_count(copy.size, upload.part_size));
    auto loaded = db::load_uploaded_parts(store_, job_.id, item_.key);
    if (!loaded) return fail(loaded.error());
    std::set<std::int64_t> stored;
    for (const auto& p : *loaded) stored.insert(p.n);

    // The list in hand may name only parts that are already stored, for example 1 to 3 of 5; it is
    // no use then and is fetched anew, as an expired or empty one is.
    const bool all_listed_stored =
        !stored.empty() && std::ranges::all_of(upload.addresses, [&](const UploadPart& p) { return stored.contains(p.n); });
    if (upload_expired(upload.expires_at, link_.clock->now()) || upload.addresses.empty() || all_listed_stored) {
      // An empty file or a part size of 0 gives no parts to address; the loop is skipped and the
      // upload goes straight to completion.
      if (count >= 1) {
        auto fresh = fresh_addresses(copy, upload);
        if (!fresh) return false;
        upload.addresses = std::move(*fresh);
      }
    }

    for (std::int64_t n = 1; n <= count; ++n) {
      if (stored.contains(n)) continue;
      if (stop_.stop_requested()) return false;
      const UploadPart* address = address_of(upload.addresses, n);
      // The list may cover only some of the parts, so it is fetched once more for a gap; if n is
      // still absent, the upload waits for a later pass without a failure.
      if (address == nullptr) {
        auto fresh = fresh_addresses(copy, upload);
        if (!fresh) return false;
        upload.addresses = std::move(*fresh);
        address = address_of(upload.addresses, n);
        if (address == nullptr) return false;
      }
      // For 25 bytes in parts of 10, part 3 starts at 20 and has min(10, 5) = 5 bytes. The test
      // against the size keeps the unsigned subtraction from wrapping.
      const std::uint64_t offset = static_cast<std::uint64_t>(n - 1) * upload.part_size;
      const std::uint64_t length = offset >= copy.size ? 0 : std::min(upload.part_size, copy.size - offset);

      auto put = put_body(*address, offset, length);
      if (put && !*put) return false;
      // An expired address is replaced and tried once more; a second expiry falls through to the
      // check below, which ends the call and leaves the row for a later pass.
      if (!put && put.error().kind == PartFailure::Kind::Expired) {
        auto fresh = fresh_addresses(copy, upload);
        if (!fresh) return false;
        upload.addresses = std::move(*fresh);
        address = address_of(upload.addresses, n);
        if (address == nullptr) return false;
        put = put_body(*address, offset, length);
        if (put && !*put) return false;
      }
      if (!put) {
        // Only a refusal by the storage is final for this original; after other failures the row
        // stays as it is for a later pass.
        if (put.error().kind != PartFailure::Kind::Refused) return false;
        auto failed = db::set_original_status(store_, job_.id, item_.key, "failed", put.error().message, std::nullopt);
        if (!failed) return fail(failed.error());
        return false;
      }
      // Saved part by part, because complete sends the stored ETags and a resumed upload skips the
      // parts found in the store.
      if (auto saved = db::save_part_etag(store_, job_.id, item_.key, n, **put); !saved) return fail(saved.error());
      stored.insert(n);
    }
    return true;
  }

  // One part's body read and sent: the ETag, none when the body could not be read (the call
  // stops, nothing written), or the storage's failure.
  std::expected<std::optional<std::string>, PartFailure> put_body(const UploadPart& address, std::uint64_t offset,
                                                                  std::uint64_t length) {
    auto body = read_part_body(item_.working_copy, offset, length);
    if (!body) return std::optional<std::string>();
    auto etag = put_part(*link_.parts, link_.gallery.server, address.url, std::move(*body), *link_.clock, stop_);
    if (!etag) return std::unexpected(std::move(etag.error()));
    return std::optional<std::string>(std::move(*etag));
  }

  // Steps 15 to 17: true when the call is done, false when the service rejected the checksum.
  Result<bool> complete(const Upload& upload) {
    // Read from the store rather than from memory, so parts sent in earlier passes are included.
    auto parts = db::load_uploaded_parts(store_, job_.id, item_.key);
    if (!parts) return fail(parts.error());
    auto outcome = link_.gallery.client->send(
        original_request("POST", complete_address(link_.gallery.server, job_.gallery_id, upload.original_id),
                         complete_body(*parts), link_.gallery.token));
    auto answer = classify_original_answer(link_.gallery.server, outcome,
                                           AnswerReader<Original>(read_complete_answer));
    if (!answer) {
      // Returned before hold_originals is reached, so that send can decide between a restart and a
      // failure.
      if (answer.error().kind == OriginalFailure::Kind::ChecksumMismatch) return false;
      if (auto held = hold_originals(store_, job_.id, item_.key, answer.error(), false); !held) return fail(held.error());
      return true;
    }
    if (answer->status == "complete") {
      auto done = db::mark_original_complete(store_, job_.id, item_.key, item_.archive_path, answer->id);
      if (!done) return fail(done.error());
    }
    return true;
  }

  const OriginalsLink& link_;
  db::Store& store_;
  const db::JobRecord& job_;
  const OriginalItem& item_;
  const OriginalRef ref_;
  std::stop_token stop_;
};

// Reads `count` decimal digits at `at`; -1 when they are not all digits.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  if (at + count > text.size()) return -1;
  // from_chars stops quietly at the first character that is no digit, so the end is compared too:
  // "1:" read as two digits gives -1.
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + count, value);
  if (ec != std::errc() || end != text.data() + at + count) return -1;
  return value;
}

}  // namespace

Result<std::string> read_part_body(const fs::path& working_copy, std::uint64_t offset, std::uint64_t length) {
  std::ifstream in(working_copy, std::ios::binary);
  if (!in) return fail(AppError::io(fmt::format("Could not open {}", working_copy.string())));
  std::string body(length, '\0');
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(body.data(), static_cast<std::streamsize>(length));
  // A short read sets the stream's fail state, so a copy that has shrunk gives an error and not a
  // body padded with zeros.
  if (!in || static_cast<std::uint64_t>(in.gcount()) != length) {
    return fail(AppError::io(fmt::format("Could not read {}", working_copy.string())));
  }
  return body;
}

bool upload_expired(const std::optional<std::string>& expires_at, Clock::WallTime now) {
  using namespace std::chrono;
  // The date, the separator and the time to the second take 10 + 1 + 8 = 19 characters, so the
  // fixed indexes below stay inside the text.
  if (!expires_at || expires_at->size() < 19) return false;
  std::string_view t = *expires_at;
  const int y = digits(t, 0, 4), mo = digits(t, 5, 2), d = digits(t, 8, 2);
  const int h = digits(t, 11, 2), mi = digits(t, 14, 2), s = digits(t, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || s < 0) return false;
  if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  if (h > 23 || mi > 59 || s > 60) return false;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February.
  if (!date.ok()) return false;
  std::size_t at = 19;
  nanoseconds fraction{0};
  if (at < t.size() && t[at] == '.') {
    std::size_t end = ++at;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    if (end == at) return false;
    std::int64_t ns = 0;
    // Scales the fraction to nanoseconds: ".25" gives 25, then seven zeros, so 250000000. Digits
    // past the ninth are dropped, which keeps the value in range.
    for (std::size_t i = at; i < end && i < at + 9; ++i) ns = ns * 10 + (t[i] - '0');
    for (std::size_t i = std::min(end - at, std::size_t{9}); i < 9; ++i) ns *= 10;
    fraction = nanoseconds(ns);
    at = end;
  }
  if (at >= t.size()) return false;  // an offset from UTC is required
  minutes offset{0};
  if (t[at] == 'Z' || t[at] == 'z') {
    if (at + 1 != t.size()) return false;
  } else if (t[at] == '+' || t[at] == '-') {
    const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59 || t.size() != at + 6 || t[at + 3] != ':') return false;
    offset = hours(oh) + minutes(om);
    if (t[at] == '-') offset = -offset;
  } else {
    return false;
  }
  // Subtracting the offset gives UTC: 12:00+02:00 is 10:00 and 12:00-05:00 is 17:00. A second of
  // 60 rolls over into the next minute.
  const auto instant = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + fraction - offset;
  return instant <= now;
}

Result<void> upload_original(const OriginalsLink& link, db::Store& store, const db::JobRecord& job,
                             const OriginalItem& item, bool keep, std::stop_token stop) {
  OneOriginal original(link, store, job, item, stop);
  auto row = db::load_original_row(store, job.id, item.key);
  if (!row) return fail(row.error());
  if (*row) {
    const db::OriginalRow& r = **row;
    if (r.status == "held" || r.status == "failed") return {};
    if (r.status == "complete") {
      original.follow_path(r);
      return {};
    }
  }
  // Checked after the archived case, since an original that is no longer kept must still follow
  // its path.
  if (!keep) return {};

  std::error_code ec;
  // A missing copy is no error: nothing is written, and a later pass looks again.
  if (!fs::is_regular_file(item.working_copy, ec) || ec) return {};
  const std::uintmax_t size = fs::file_size(item.working_copy, ec);
  if (ec) return fail(AppError::io(fmt::format("Could not read {}: {}", item.working_copy.string(), ec.message())));

  Copy copy{size, {}};
  bool differs = false;
  // Reuses the stored hash when the size still agrees, which spares reading a large file on each
  // pass.
  if (*row && !(*row)->sha256.empty() && (*row)->size >= 0 && static_cast<std::uint64_t>((*row)->size) == size) {
    copy.sha256 = (*row)->sha256;
  } else {
    // Two results are nested: the outer one fails when the task breaks down, the inner one when
    // the hashing does.
    auto task_ended = run_blocking_task(link.blocking.get(), "Checksum task crashed: ", [&item] {
      return Result<Result<WorkingCopyDigest>>(hash_working_copy(item.working_copy, item.source_digest));
    });
    if (!task_ended) return fail(task_ended.error());
    Result<WorkingCopyDigest>& digest = *task_ended;
    if (!digest) return fail(digest.error());
    copy.sha256 = std::move(digest->sha256);
    differs = digest->differs_from_source;
  }
  // The row is written before a mismatch is recorded, because that failure and send both work on
  // an existing row.
  auto upserted = db::upsert_original(store, job.id, item.key, item.file_id, item.rel_path, copy.sha256,
                                      static_cast<std::int64_t>(copy.size));
  if (!upserted) return upserted;
  if (differs) return db::fail_mismatching_copy(store, job.id, item.key, kCopyNoLongerMatches);

  // Carries over the count from the row read above, so a restart recorded by an earlier pass still
  // counts.
  return original.send(copy, *row ? (*row)->restarts : 0);
}

}  // namespace tarnwick::originals
