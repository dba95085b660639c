/*
 * Builds the JSON requests sent to the originals endpoints and works out which part of an upload
 * comes next. fetch_original_parts reads the stored parts, finds the first gap and asks for
 * addresses from there, while update_original_path sends a new archive path and stores it once the
 * service accepts it. No state is kept here between calls; progress lives in the store.
 */
#include "originals/service_calls.h"

#include <algorithm>

#include "db/originals.h"
#include "originals/answers.h"
#include "originals/hold.h"

namespace tarnwick::originals {
http::Request original_request(std::string method, std::string url, std::string body, std::string_view token) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {http::bearer(token), {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.credentials = true;
  return request;
}

std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  if (part_size == 0) return 0;
  // Rounds up without adding to `size` first, a sum that could wrap near the 64-bit limit: 25
  // bytes in parts of 10 give 2 + 1 = 3.
  return size / part_size + (size % part_size != 0 ? 1 : 0);
}

std::int64_t first_missing_part(std::uint64_t size, std::uint64_t part_size,
                                const std::vector<db::UploadedPart>& stored) {
  const auto count = static_cast<std::int64_t>(part_count(size, part_size));
  std::int64_t n = 1;
  for (const auto& part : stored) {
    // With parts 1 and 3 stored, n stops at 2, the gap; a repeated number is below n by then and
    // is skipped.
    if (part.n < n) continue;
    if (part.n != n) break;
    ++n;
  }
  // With all 3 of 3 stored, n ends at 4 and 3 is returned; for an empty file the count is 0 and
  // the result is 1.
  return n > count ? std::max<std::int64_t>(count, 1) : n;
}

std::optional<std::vector<UploadPart>> fetch_original_parts(db::Store& store, const gallery::GalleryAccess& access,
                                                            const OriginalRef& original, std::string_view original_id,
                                                            std::uint64_t size, std::uint64_t part_size) {
  auto stored = db::load_uploaded_parts(store, original.job_id, original.key);
  if (!stored) return std::nullopt;
  const std::int64_t from = first_missing_part(size, part_size, *stored);
  auto outcome = access.client->send(original_request("POST", parts_address(access.server, original.gallery_id, original_id),
                                               parts_body(from), access.token));
  auto parts = classify_original_answer(access.server, outcome,
                                        AnswerReader<std::vector<UploadPart>>(read_parts_answer));
  if (parts) return std::move(*parts);
  (void)hold_originals(store, original.job_id, original.key, parts.error(), false);
  return std::nullopt;
}

void update_original_path(db::Store& store, const gallery::GalleryAccess& access, const OriginalRef& original,
                          std::string_view archive_path, const std::optional<std::string>& original_id) {
  if (!original_id) return;
  auto outcome = access.client->send(original_request(
      "PATCH", original_address(access.server, original.gallery_id, *original_id), path_body(archive_path), access.token));
  if (!outcome) return;
  // The stored path changes only after acceptance, so OneOriginal::follow_path keeps seeing a
  // difference until then.
  if (outcome->success()) {
    (void)db::set_original_path(store, original.job_id, original.key, archive_path);
    return;
  }
  if (auto failure = classify_refusal(access.server, outcome)) {
    (void)hold_originals(store, original.job_id, original.key, *failure, false);
  }
}

}  // namespace tarnwick::originals
