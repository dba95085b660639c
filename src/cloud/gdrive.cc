#include "cloud/gdrive.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cloud/answer_json.h"
#include "cloud/cloud_http.h"
#include "util/text.h"

namespace tarnwick {
namespace {

// One search reads at most this many pages of 1000 entries; a folder holding more than 50,000
// matches is answered with the first 50,000 rather than read without end.
constexpr int kMaxSearchPages = 50;
constexpr std::size_t kMaxMessageChars = 160;

// "?k=v&k=v" with every name and value form-encoded, in the order given.
std::string query_text(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    out += out.empty() ? '?' : '&';
    out += http::form_encode(name);
    out += '=';
    out += http::form_encode(value);
  }
  return out;
}

// An optional "+" and decimal digits that fit 64 bits; anything else is none.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t read_size(const Json& file) {
  auto it = file.find("size");
  if (it == file.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
  }
  if (it->is_string()) return read_decimal(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The member `name` of `value` when `value` is an object that has it.
const Json* member(const Json* value, std::string_view name) {
  if (!value || !value->is_object()) return nullptr;
  auto it = value->find(name);
  return it == value->end() ? nullptr : &*it;
}
const Json* member(const Json& value, std::string_view name) { return member(&value, name); }

// The text of the member `name`, or the empty text when it is absent or not a string.
std::string text_member(const Json* value, std::string_view name) {
  const Json* found = member(value, name);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

// The offset a 308's Range header tells: the end of "bytes=0-N" plus one, or 0 where Drive holds
// nothing or the header cannot be read. An end of 2^64 - 1 cannot be followed by another byte:
// that is no offset at all, and wrapping it to 0 would send the whole file again into a session
// that claims to hold more than any file.
CloudResult<std::uint64_t> range_offset(const http::Response& answer) {
  auto header = answer.header("Range");
  if (!header) return 0;
  for (unsigned char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return 0;
  }
  std::string_view value = *header;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  constexpr std::string_view kPrefix = "bytes=0-";
  if (!value.starts_with(kPrefix)) return 0;
  auto end = read_decimal(value.substr(kPrefix.size()));
  if (!end) return 0;
  if (*end == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(CloudError::failed("Google Drive reported an upload position past the end of any file"));
  }
  return *end + 1;
}

}  // namespace

std::string gdrive_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
  return out;
}

CloudResult<std::vector<Json>> gdrive_list_files(const CloudAuth& auth, std::string_view q, std::string_view fields,
                                                 std::stop_token stop) {
  const std::string wanted = fmt::format("nextPageToken,files({})", fields);
  std::vector<Json> found;
  std::optional<std::string> page_token;
  for (int page = 0; page < kMaxSearchPages; ++page) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs = {
        {"q", q}, {"fields", wanted}, {"pageSize", "1000"}, {"spaces", "drive"}};
    if (page_token) pairs.emplace_back("pageToken", *page_token);
    http::Request request;
    request.method = "GET";
    request.url = auth.api.api_base + "/files" + query_text(pairs);
    request.stop = stop;
    auto answer = authorised_send(auth, std::move(request));
    if (!answer) return std::unexpected(answer.error());
    if (!answer->success()) return std::unexpected(gdrive_request_error(*answer));
    auto body = answer_json(*answer);
    if (!body) return std::unexpected(CloudError::retry());
    if (!body->is_object()) break;
    if (auto files = body->find("files"); files != body->end() && files->is_array()) {
      for (auto& file : *files) found.push_back(std::move(file));
    }
    auto next = body->find("nextPageToken");
    if (next == body->end() || !next->is_string()) break;
    page_token = next->get<std::string>();
  }
  return found;
}

CloudResult<RemoteFile> gdrive_remote_file(const Json& file) {
  if (!file.is_object()) return std::unexpected(CloudError::failed("Google Drive returned no file id"));
  auto id = file.find("id");
  if (id == file.end() || !id->is_string()) {
    return std::unexpected(CloudError::failed("Google Drive returned no file id"));
  }
  RemoteFile out;
  out.id = id->get<std::string>();
  out.size = read_size(file);
  if (auto md5 = file.find("md5Checksum"); md5 != file.end() && md5->is_string()) {
    out.checksum = ascii_lower(md5->get_ref<const std::string&>());
  }
  return out;
}

CloudResult<RemoteFile> gdrive_get_file(const CloudAuth& auth, RemoteFile file, std::stop_token stop) {
  if (file.checksum) return file;
  http::Request request;
  request.method = "GET";
  request.url = auth.api.api_base + "/files/" + path_segment(file.id) + query_text({{"fields", "id,size,md5Checksum"}});
  request.stop = stop;
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(gdrive_request_error(*answer));
  auto body = answer_json(*answer);
  if (!body) return std::unexpected(CloudError::retry());
  return gdrive_remote_file(*body);
}

CloudError gdrive_request_error(const http::Response& answer) {
  // An unreadable or non-JSON body counts as null: the status alone speaks.
  const Json body = answer_json(answer).value_or(Json());
  const Json* error = member(body, "error");
  const Json* first = nullptr;
  if (const Json* errors = member(error, "errors"); errors && errors->is_array() && !errors->empty()) {
    first = &(*errors)[0];
  }
  const std::string reason = text_member(first, "reason");
  const std::string message = text_member(error, "message");
  if (answer.status == 403 && reason.find("ateLimitExceeded") != std::string::npos) return CloudError::retry();
  if (reason == "storageQuotaExceeded") return CloudError::failed("Your Google Drive is full");
  std::string sentence = fmt::format("Google Drive refused the request ({})", answer.status);
  const std::string cleaned = clean_provider_text(message, kMaxMessageChars);
  if (!cleaned.empty()) sentence += ": " + cleaned;
  return CloudError::failed(std::move(sentence));
}

CloudResult<DriveUploadStatus> gdrive_finish_response(const CloudAuth& auth, const http::Response& answer,
                                                      std::stop_token stop) {
  switch (answer.status) {
    case 200:
    case 201: {
      auto body = answer_json(answer);
      if (!body) return std::unexpected(CloudError::retry());
      auto file = gdrive_remote_file(*body);
      if (!file) return std::unexpected(file.error());
      auto complete = gdrive_get_file(auth, std::move(*file), stop);
      if (!complete) return std::unexpected(complete.error());
      return DriveStored{std::move(*complete)};
    }
    case 308: {
      auto offset = range_offset(answer);
      if (!offset) return std::unexpected(offset.error());
      return DriveResumeAt{*offset};
    }
    case 404:
    case 410: return std::unexpected(CloudError::session_gone());
    default: return std::unexpected(gdrive_request_error(answer));
  }
}

CloudResult<DriveUploadStatus> gdrive_resume_offset(const CloudAuth& auth, std::string_view session_url,
                                                    std::uint64_t total_size, std::stop_token stop) {
  // An empty PUT: the client sends "Content-Length: 0" with it.
  http::Request request;
  request.method = "PUT";
  request.url = std::string(session_url);
  request.headers = {{"Content-Range", fmt::format("bytes */{}", total_size)}};
  request.stop = stop;
  auto answer = authorised_send(auth, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return gdrive_finish_response(auth, *answer, stop);
}

}  // namespace tarnwick
