/*
 * Builds the addresses and JSON bodies of the originals calls and reads their answers back into
 * structs. Reading is layered: small readers for one object are combined into the start, complete
 * and parts answers, and the first member that doesn't fit ends the read with its error. Refusal
 * bodies are the exception, since they yield an empty record instead of an error. No state is kept
 * between calls.
 */
#include "originals/messages.h"

#include <fmt/format.h>

#include <utility>

#include "gallery/record_reading.h"
#include "util/secret_mask.h"

namespace tarnwick::originals {
namespace {

using gallery::reading::list_of;
using gallery::reading::member;
using gallery::reading::nullable;
using gallery::reading::required;

// Common stem of the endpoint addresses. The id is encoded so that it stays one path segment:
// "a/b" goes out as "a%2Fb". The server is joined as given, so a trailing slash on it would be
// doubled.
std::string gallery_path(std::string_view server, std::string_view gallery_id) {
  return std::string(server) + "/api/publish/galleries/" + http::form_encode(gallery_id) + "/originals";
}

std::expected<Original, JsonRead> read_original(const Json& v) {
  if (auto ok = gallery::reading::expect_object(v, "struct Original"); !ok) return std::unexpected(ok.error());
  auto id = required(v, "id", read_string);
  if (!id) return std::unexpected(id.error());
  auto status = required(v, "status", read_string);
  if (!status) return std::unexpected(status.error());
  return Original{std::move(*id), std::move(*status)};
}

std::expected<UploadPart, JsonRead> read_upload_part(const Json& v) {
  if (auto ok = gallery::reading::expect_object(v, "struct UploadPart"); !ok) return std::unexpected(ok.error());
  auto n = required(v, "n", read_i64);
  if (!n) return std::unexpected(n.error());
  auto url = required(v, "url", read_string);
  if (!url) return std::unexpected(url.error());
  return UploadPart{*n, std::move(*url)};
}

// Members are read in a fixed order, so when several are wrong the error is about the earliest.
// Only expiresAt may be absent or null.
std::expected<OriginalUpload, JsonRead> read_upload(const Json& v) {
  if (auto ok = gallery::reading::expect_object(v, "struct OriginalUpload"); !ok) return std::unexpected(ok.error());
  OriginalUpload out;
  auto upload_id = required(v, "uploadId", read_string);
  if (!upload_id) return std::unexpected(upload_id.error());
  out.upload_id = std::move(*upload_id);
  auto part_size = required(v, "partSize", read_u64);
  if (!part_size) return std::unexpected(part_size.error());
  out.part_size = *part_size;
  auto parts = required(v, "parts", list_of(read_upload_part));
  if (!parts) return std::unexpected(parts.error());
  out.parts = std::move(*parts);
  auto expires = nullable(v, "expiresAt", read_string);
  if (!expires) return std::unexpected(expires.error());
  out.expires_at = std::move(*expires);
  return out;
}

// An absent or null upload is a valid answer and leaves the field empty; an upload that is present
// but malformed fails the whole start.
std::expected<OriginalStart, JsonRead> read_start(const Json& v) {
  if (auto ok = gallery::reading::expect_object(v, "struct OriginalStart"); !ok) return std::unexpected(ok.error());
  auto original = required(v, "original", read_original);
  if (!original) return std::unexpected(original.error());
  auto upload = nullable(v, "upload", read_upload);
  if (!upload) return std::unexpected(upload.error());
  return OriginalStart{std::move(*original), std::move(*upload)};
}

// Gives "IMG_1.CR3" for "2024/IMG_1.CR3". A path without a slash, or one ending in a slash such as
// "2024/", comes back whole, so the result is empty only for an empty path.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == path.size()) return std::string(path);
  return std::string(path.substr(slash + 1));
}

}  // namespace

std::string start_address(std::string_view server, std::string_view gallery_id) {
  return gallery_path(server, gallery_id);
}

// The parts and complete addresses extend this one, so a change here moves all three.
std::string original_address(std::string_view server, std::string_view gallery_id, std::string_view original_id) {
  return gallery_path(server, gallery_id) + "/" + http::form_encode(original_id);
}

std::string parts_address(std::string_view server, std::string_view gallery_id, std::string_view original_id) {
  return original_address(server, gallery_id, original_id) + "/parts";
}

std::string complete_address(std::string_view server, std::string_view gallery_id, std::string_view original_id) {
  return original_address(server, gallery_id, original_id) + "/complete";
}

std::string_view layout_word(db::OriginalsMode layout) {
  switch (layout) {
    case db::OriginalsMode::Split: return "split";
    case db::OriginalsMode::Selects: return "selects";
    default: return "full";
  }
}

std::string start_body(const StartRequest& request) {
  Json body = Json::object();
  body["jobKey"] = request.job_key;
  body["sha256"] = request.sha256;
  body["size"] = request.size;
  // Derived from the same archive path that is sent below, so the two can't disagree.
  body["filename"] = last_component(request.archive_path);
  body["path"] = request.archive_path;
  body["layout"] = layout_word(request.layout);
  return to_json_text(body);
}

std::string path_body(std::string_view archive_path) {
  Json body = Json::object();
  body["path"] = archive_path;
  return to_json_text(body);
}

std::string parts_body(std::int64_t from) {
  Json body = Json::object();
  body["from"] = from;
  return to_json_text(body);
}

std::string complete_body(const std::vector<db::UploadedPart>& parts) {
  Json list = Json::array();
  // Each part becomes one object, such as {"n": 1, "etag": "abc"}; nothing here sorts or drops
  // duplicates.
  for (const auto& part : parts) list.push_back(Json{{"n", part.n}, {"etag", part.etag}});
  Json body = Json::object();
  body["parts"] = std::move(list);
  return to_json_text(body);
}

AnswerReader<OriginalStart> start_answer(std::uint64_t size) {
  // The size is captured by value, so the reader can outlive this call.
  return [size](const Json& v) -> std::expected<OriginalStart, JsonRead> {
    auto start = read_start(v);
    // With 5000 bytes a part size of 0 is refused, while for an empty file it passes. An answer
    // without an upload isn't tested, as there is nothing to send.
    if (start && start->upload && start->upload->part_size == 0 && size > 0) {
      return std::unexpected(fmt::format("part size 0 for a file of {} bytes", size));
    }
    return start;
  };
}

std::expected<Original, JsonRead> read_complete_answer(const Json& v) {
  if (v.is_object()) {
    if (const Json* inner = member(v, "original")) {
      // A wrapped record that fails to read isn't final: the outer object still gets its chance as
      // a bare record. Both detailed errors are then dropped for the general one below.
      if (auto wrapped = read_original(*inner)) return wrapped;
    }
  }
  if (auto bare = read_original(v)) return bare;
  return std::unexpected("data did not match any variant of untagged enum Body");
}

std::expected<std::vector<UploadPart>, JsonRead> read_parts_answer(const Json& v) {
  const auto read_list = list_of(read_upload_part);
  if (v.is_object()) {
    if (const Json* inner = member(v, "parts")) {
      // Tests whether the read succeeded, not the length, so an empty list is a valid answer.
      if (auto wrapped = read_list(*inner)) return wrapped;
    }
  }
  if (auto bare = read_list(v)) return bare;
  return std::unexpected("data did not match any variant of untagged enum Parts");
}

// All or nothing: with {"error": "checksum_mismatch", "message": 5} the bad message also discards
// the code, and classify_refusal then makes a 422 Refused instead of ChecksumMismatch.
Denied parse_refusal(const http::Response& answer) {
  if (answer.body_error) return {};
  auto json = parse_json_strict(answer.body);
  if (!json || !json->is_object()) return {};
  Denied denied;
  // Each slot points into denied, so the loop fills the record in place.
  for (auto [key, slot] : {std::pair{"error", &denied.error}, std::pair{"message", &denied.message},
                           std::pair{"href", &denied.href}, std::pair{"upgradeUrl", &denied.upgrade_url}}) {
    auto value = nullable(*json, key, read_string);
    // Returns a fresh empty record, not denied, which may already hold earlier members.
    if (!value) return {};
    *slot = std::move(*value);
  }
  // The service's own words, which may echo what the request carried.
  if (denied.error) denied.error = mask_secrets(*denied.error);
  if (denied.message) denied.message = mask_secrets(*denied.message);
  return denied;
}

}  // namespace tarnwick::originals
