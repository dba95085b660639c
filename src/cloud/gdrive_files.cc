/*
 * Lists, finds, creates, uploads and trashes Google Drive items by turning each operation into
 * Drive searches or single HTTP requests. Lookups go through gdrive_list_files with a query that
 * leaves out trashed items, so something trashed here no longer turns up in them. The requests
 * built here go through authorised_send: its own error is passed on, and a refusal becomes the
 * error made by gdrive_request_error. Where an answer's JSON is needed but cannot be read, the
 * caller gets a retry error. No state is kept between calls; the connection, the ids and the stop
 * token come in as arguments.
 */
#include "cloud/gdrive_files.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cloud/answer_json.h"
#include "cloud/cloud_http.h"
#include "cloud/gdrive.h"
#include "util/http.h"
#include "util/json.h"
#include "util/random.h"

namespace tarnwick {
namespace {

// Both the searches and the creation use this value, so a folder made here matches the later
// lookups. It holds no quote or backslash, so it can stand in a query without gdrive_quote.
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";

// "vorn" and a version-4 UUID's 32 hexadecimal digits: a text that cannot occur by chance in the
// file's bytes, made anew for each upload.
std::string multipart_boundary() {
  std::string hex = random_hex(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  hex[12] = '4';
  // The variant digit has to be 8, 9, a or b, so the two low random bits stay and the two high
  // ones become 10. For 'e', 14 & 3 is 2 and 2 | 8 is 10, which gives 'a'. The nibble arithmetic
  // holds for lower-case digits only.
  hex[16] = kDigits[(nibble(hex[16]) & 0x3) | 0x8];
  return "vorn" + hex;
}

// The metadata part and the file part of a multipart/related upload, in one buffer.
std::string multipart_body(std::string_view boundary, std::string_view folder, std::string_view name,
                           std::string_view bytes) {
  Json metadata = Json::object();
  metadata["name"] = name;
  metadata["parents"] = Json::array({folder});
  const std::string meta = to_json_text(metadata);
  std::string body;
  // The 512 spare bytes cover the part headers and three copies of the 36-character boundary, so
  // the appends below do not reallocate a buffer as large as the file.
  body.reserve(bytes.size() + meta.size() + 512);
  body += "--";
  body += boundary;
  body += "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += meta;
  body += "\r\n--";
  body += boundary;
  body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  // This line break belongs to the delimiter and not to the file, so the stored bytes end exactly
  // where `bytes` does. The "--" after the last boundary closes the whole body.
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

}  // namespace

CloudResult<std::vector<CloudFolder>> gdrive_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                          std::stop_token stop) {
  // gdrive_quote adds the surrounding quotes itself, so its placeholder stands bare while the
  // folder type is quoted in the format.
  const std::string q =
      fmt::format("{} in parents and mimeType = '{}' and trashed = false", gdrive_quote(parent_id), kFolderType);
  auto files = gdrive_list_files(auth, q, "id,name", stop);
  if (!files) return std::unexpected(files.error());
  std::vector<CloudFolder> folders;
  for (const Json& file : *files) {
    const std::string* id = json_text_member(file, "id");
    const std::string* name = json_text_member(file, "name");
    // An entry without a text id or name is left out, and the rest of the listing still counts.
    if (id && name) folders.push_back(CloudFolder{.id = *id, .name = *name});
  }
  return folders;
}

CloudResult<std::string> gdrive_create_folder(const CloudAuth& auth, std::string_view parent_id,
                                              std::string_view name, std::stop_token stop) {
  // Drive lets two folders share a name, so the folder is looked for first: a job resumed after a
  // stop, or a creation whose answer was lost, finds the folder made before instead of adding one.
  const std::string q = fmt::format("name = {} and {} in parents and mimeType = '{}' and trashed = false",
                                    gdrive_quote(name), gdrive_quote(parent_id), kFolderType);
  auto existing = gdrive_list_files(auth, q, "id", stop);
  // Creating after a failed search could add a second folder of the same name, so the error goes
  // back instead.
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) {
    // A first match without a text id falls through to the creation below.
    if (const std::string* id = json_text_member(existing->front(), "id")) return *id;
  }

  Json body = Json::object();
  body["mimeType"] = kFolderType;
  body["name"] = name;
  body["parents"] = Json::array({parent_id});
  http::Request request;
  request.method = "POST";
  request.url = auth.api.api_base + "/files?fields=id";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(body);
  request.stop = stop;
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(gdrive_request_error(*answer));
  auto made = answer_json(*answer);
  if (!made) return std::unexpected(CloudError::retry());
  if (const std::string* id = json_text_member(*made, "id")) return *id;
  return std::unexpected(CloudError::failed("Google Drive returned no folder id"));
}

CloudResult<std::optional<RemoteFile>> gdrive_find_file(const CloudAuth& auth, std::string_view folder,
                                                        std::string_view name, std::uint64_t /*size*/,
                                                        std::stop_token stop) {
  // The query does not filter by type, so a folder holding the name is found too; mimeType is
  // requested to tell it apart. The size plays no part in the match.
  const std::string q =
      fmt::format("name = {} and {} in parents and trashed = false", gdrive_quote(name), gdrive_quote(folder));
  auto found = gdrive_list_files(auth, q, "id,size,md5Checksum,mimeType", stop);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<RemoteFile>();
  const Json& first = found->front();
  // Without this branch a folder listed with no size would be read as an ordinary file of 0 bytes.
  if (const std::string* type = json_text_member(first, "mimeType"); type && *type == kFolderType) {
    return std::optional<RemoteFile>(no_file_record());
  }
  // The checksum stays unset if the listing has none; unlike the upload, this lookup makes no
  // second request for it.
  auto file = gdrive_remote_file(first);
  if (!file) return std::unexpected(file.error());
  return std::optional<RemoteFile>(std::move(*file));
}

CloudResult<RemoteFile> gdrive_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                             std::string_view /*checksum*/, std::string bytes, std::stop_token stop) {
  const std::string boundary = multipart_boundary();
  http::Request request;
  request.method = "POST";
  request.url = auth.api.upload_base + "/files?uploadType=multipart&fields=" + http::form_encode("id,size,md5Checksum");
  request.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}};
  request.body = multipart_body(boundary, folder, name, bytes);
  // Swapping with a temporary gives the storage back at once, where clear() could keep it through
  // the whole send.
  std::string().swap(bytes);  // the body holds the only copy needed from here on
  // A body may take as long as the line needs while it moves; only a stall ends it.
  request.limits = http::Request::Limits{.whole = std::nullopt, .read = kCloudRequestLimit};
  request.stop = stop;
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(gdrive_request_error(*answer));
  auto body = answer_json(*answer);
  if (!body) return std::unexpected(CloudError::retry());
  auto file = gdrive_remote_file(*body);
  if (!file) return std::unexpected(file.error());
  // Returns at once when the record already has its checksum. If the extra request fails, so does
  // this call, although the file is already stored.
  return gdrive_get_file(auth, std::move(*file), stop);
}

CloudResult<void> gdrive_trash_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop) {
  Json body = Json::object();
  body["trashed"] = true;
  http::Request request;
  request.method = "PATCH";
  request.url = auth.api.api_base + "/files/" + path_segment(file_id) + "?fields=id";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(body);
  request.stop = std::move(stop);
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  // A file that is already gone counts as trashed, so repeating the call after a lost answer still
  // succeeds. The answer's body is not read.
  if (answer->success() || answer->status == 404) return {};
  return std::unexpected(gdrive_request_error(*answer));
}

}  // namespace tarnwick
