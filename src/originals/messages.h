// The messages of the gallery service's originals endpoints: where each call goes, the bodies we
// send, the answers we read back and the refusal body that comes with a refused answer. When each
// call is made, and what an answer means for the stored original, is the upload's business.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/originals.h"
#include "db/records.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick::originals {

// ---- Endpoints. Both ids are form-encoded into the path.

// POST: start an original, or learn that it is already archived.
std::string start_address(std::string_view server, std::string_view gallery_id);
// PATCH: move an archived original to a new archive path.
std::string original_address(std::string_view server, std::string_view gallery_id, std::string_view original_id);
// POST: fresh pre-signed part addresses from a part number on.
std::string parts_address(std::string_view server, std::string_view gallery_id, std::string_view original_id);
// POST: join the uploaded parts into the archived original.
std::string complete_address(std::string_view server, std::string_view gallery_id, std::string_view original_id);

// ---- Request bodies, as JSON texts.

struct StartRequest {
  std::string job_key;       // the job's id
  std::string sha256;        // of the working copy, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;    // of the working copy, in bytes
  std::string archive_path;  // where the original lands in the studio's archive
  db::OriginalsMode layout = db::OriginalsMode::Full;
};
// {jobKey, sha256, size, filename, path, layout}; filename is the archive path's last component.
std::string start_body(const StartRequest& request);
// The layout word the service knows: "split", "selects", and "full" for every other mode.
std::string_view layout_word(db::OriginalsMode layout);
std::string path_body(std::string_view archive_path);  // {path}
std::string parts_body(std::int64_t from);            // {from}
// {parts: [{n, etag}, ...]} in the order given, which the caller keeps ascending.
std::string complete_body(const std::vector<db::UploadedPart>& parts);

// ---- Answers.

struct Original {
  std::string id;      // the service's id of the original
  std::string status;  // the service's state of it, "complete" once archived
};

struct UploadPart {
  std::int64_t n = 0;  // part number, from 1
  std::string url;     // pre-signed storage address for the part's PUT
};

struct OriginalUpload {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::vector<UploadPart> parts;          // may be empty
  std::optional<std::string> expires_at;  // kept as the service wrote it
};

struct OriginalStart {
  Original original;
  std::optional<OriginalUpload> upload;  // none when absent or null
};

template <class T>
using AnswerReader = std::function<std::expected<T, JsonRead>(const Json&)>;

// The start answer of an original of `size` bytes. An upload whose part size is 0 for a file
// that has bytes cannot be sent in parts: taking it as "no parts" would complete an empty
// archive copy of a real file, so it is refused like any other answer that does not fit.
AnswerReader<OriginalStart> start_answer(std::uint64_t size);
// The complete answer: {original: Original}, else a bare Original.
std::expected<Original, JsonRead> read_complete_answer(const Json& v);
// The fresh-addresses answer: {parts: [UploadPart]}, else a bare [UploadPart].
std::expected<std::vector<UploadPart>, JsonRead> read_parts_answer(const Json& v);

// ---- Refusals.

// The body of a refused answer. Each member absent or null is none.
struct Denied {
  std::optional<std::string> error;        // a machine-readable code, e.g. "checksum_mismatch"
  std::optional<std::string> message;      // a sentence for the user
  std::optional<std::string> href;         // second choice of upgrade address
  std::optional<std::string> upgrade_url;  // first choice of upgrade address
};

// The refusal in a refused answer's body. A body that broke off, is not JSON, is not an object
// or holds a member of another type than text reads as a refusal with nothing in it; it never
// fails and does not look at the status.
Denied parse_refusal(const http::Response& answer);

}  // namespace tarnwick::originals
