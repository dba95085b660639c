#include "cloud/box_files.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cloud/answer_json.h"
#include "cloud/boxcom.h"
#include "cloud/cloud_http.h"
#include "util/random.h"

namespace tarnwick {

namespace {

constexpr int kMaxListPages = 50;

std::unexpected<CloudError> refused(const http::Response& answer) {
  return std::unexpected(CloudError::failed(provider_error_message(CloudProvider::Box, answer)));
}

http::Request json_request(std::string method, std::string url, const Json& body, std::stop_token stop) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = to_json_text(body);
  request.stop = std::move(stop);
  return request;
}

http::Request get_request(std::string url, std::stop_token stop) {
  http::Request request;
  request.url = std::move(url);
  request.stop = std::move(stop);
  return request;
}

Json parent_of(std::string_view folder_id) {
  Json parent = Json::object();
  parent["id"] = std::string(folder_id);
  return parent;
}

// A version-4 UUID's 32 hexadecimal digits, after "vorn": a boundary that no file's bytes are
// likely to hold.
std::string new_boundary() {
  std::string hex = random_hex(16);
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  hex[16] = kVariant[(hex[16] >= 'a' ? hex[16] - 'a' + 10 : hex[16] - '0') & 3];
  return "vorn" + hex;
}

// The name as a quoted parameter of a part header: a double quote or a control character there
// would end the parameter or the header line, so each becomes "_". C1 controls are two bytes in
// UTF-8 (C2 80 to C2 9F) and become one "_".
std::string header_safe_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '"' || c < 0x20 || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else {
      out += name[i];
    }
  }
  return out;
}

}  // namespace

CloudResult<std::vector<CloudFolder>> box_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                       std::stop_token stop) {
  std::vector<CloudFolder> folders;
  std::uint64_t offset = 0;
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto answer =
        authorised_send(auth, get_request(fmt::format("{}/folders/{}/items?fields=id,name,type&limit=1000&offset={}",
                                                      auth.api.api_base, path_segment(parent_id), offset),
                                          stop));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->success()) return refused(*answer);
    auto body = answer_json(*answer);
    if (!body) return std::unexpected(CloudError::retry());

    std::size_t count = 0;
    if (auto entries = body->find("entries"); entries != body->end() && entries->is_array()) {
      count = entries->size();
      for (const Json& entry : *entries) {
        const std::string* type = json_text_member(entry, "type");
        const std::string* id = json_text_member(entry, "id");
        const std::string* name = json_text_member(entry, "name");
        if (type && *type == "folder" && id && name) folders.push_back(CloudFolder{.id = *id, .name = *name});
      }
    }
    // Every item counts towards the offset, files too: Box pages over all of them.
    offset += count;
    auto total = body->find("total_count");
    bool more =
        count > 0 && total != body->end() && is_unsigned_integer(*total) && offset < total->get<std::uint64_t>();
    if (!more) break;
  }
  return folders;
}

CloudResult<std::string> box_create_folder(const CloudAuth& auth, std::string_view parent_id, std::string_view name,
                                           std::stop_token stop) {
  Json request = Json::object();
  request["name"] = std::string(name);
  request["parent"] = parent_of(parent_id);
  auto answer = authorised_send(
      auth, json_request("POST", fmt::format("{}/folders?fields=id", auth.api.api_base), request, std::move(stop)));
  if (!answer) return std::unexpected(std::move(answer.error()));

  Json body = answer_json(*answer).value_or(Json::object());
  if (answer->success()) {
    if (const std::string* id = json_text_member(body, "id")) return *id;
    return std::unexpected(CloudError::failed("Box returned no folder id"));
  }
  // The name is taken. Only a folder holding it is the folder asked for: a file's id used as a
  // parent would send the job's uploads nowhere.
  if (answer->status == 409) {
    if (auto id = box_conflict_folder_id(body)) return *id;
  }
  return std::unexpected(
      CloudError::failed(fmt::format("Couldn't create the folder {} in Box ({})", name, answer->status)));
}

CloudResult<std::optional<RemoteFile>> box_find_file(const CloudAuth& auth, std::string_view folder,
                                                     std::string_view name, std::uint64_t size, std::stop_token stop) {
  Json preflight = Json::object();
  preflight["name"] = std::string(name);
  preflight["parent"] = parent_of(folder);
  preflight["size"] = size;
  auto answer = authorised_send(
      auth, json_request("OPTIONS", fmt::format("{}/files/content", auth.api.api_base), preflight, stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Box would take the upload: nothing of that name is in the way.
  if (answer->success()) return std::optional<RemoteFile>();
  if (answer->status != 409) return refused(*answer);

  const Json conflict = answer_json(*answer).value_or(Json());
  auto id = box_conflict_id(conflict);
  // A folder holding the name is no earlier upload of this file, and its id is no file's id.
  if (!id || box_conflict_folder_id(conflict)) return std::optional<RemoteFile>(no_file_record());

  auto record = authorised_send(
      auth, get_request(fmt::format("{}/files/{}?fields=id,size,sha1", auth.api.api_base, path_segment(*id)), stop));
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->success()) return refused(*record);
  auto body = answer_json(*record);
  if (!body) return std::unexpected(CloudError::retry());
  auto file = box_remote_file(*body);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<RemoteFile>(std::move(*file));
}

std::string box_upload_body(std::string_view boundary, std::string_view folder, std::string_view name,
                            std::string_view bytes) {
  Json attributes = Json::object();
  attributes["name"] = std::string(name);
  attributes["parent"] = parent_of(folder);

  std::string body;
  body.reserve(bytes.size() + 512);
  body += fmt::format("--{}\r\n", boundary);
  body += "Content-Disposition: form-data; name=\"attributes\"\r\n\r\n";
  body += to_json_text(attributes);
  body += fmt::format("\r\n--{}\r\n", boundary);
  body += fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n", header_safe_name(name));
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += fmt::format("\r\n--{}--\r\n", boundary);
  return body;
}

CloudResult<RemoteFile> box_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                          std::string_view checksum, std::string bytes, std::stop_token stop) {
  std::string boundary = new_boundary();
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/files/content?fields=id,size,sha1", auth.api.upload_base);
  request.headers = {{"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)},
                     {"Content-MD5", std::string(checksum)}};
  request.body = box_upload_body(boundary, folder, name, bytes);
  bytes = std::string();  // the body holds the only copy the request needs
  request.stop = std::move(stop);
  // A large file on a slow line may take longer than any fixed limit; only a stall ends it.
  request.limits = http::Request::Limits{.whole = std::nullopt, .read = kCloudRequestLimit};
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));

  if (answer->status == 200 || answer->status == 201) {
    auto body = answer_json(*answer);
    if (!body) return std::unexpected(CloudError::retry());
    auto entries = body->find("entries");
    if (entries == body->end() || !entries->is_array() || entries->empty()) {
      return std::unexpected(CloudError::failed("Box returned no file"));
    }
    return box_remote_file(entries->front());
  }
  if (answer->status == 409) {
    return std::unexpected(CloudError::failed(fmt::format("A file named {} is already in that Box folder", name)));
  }
  // Box's own word for "try again": a precondition on the folder changed under the upload.
  if (answer->status == 412) return std::unexpected(CloudError::retry());
  return refused(*answer);
}

CloudResult<void> box_remove_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop) {
  http::Request request =
      get_request(fmt::format("{}/files/{}", auth.api.api_base, path_segment(file_id)), std::move(stop));
  request.method = "DELETE";
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->success() || answer->status == 404) return {};
  return refused(*answer);
}

}  // namespace tarnwick
