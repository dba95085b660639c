/*
 * Builds the two kinds of POST that Dropbox takes and reads what comes back. An RPC call carries
 * its argument as the JSON body; a content call carries it in a header and leaves the body to the
 * raw bytes. Both write the argument with dropbox_json and hand the request to authorised_send,
 * whose result goes back to the caller unread. The caller then passes a refused upload to
 * parse_dropbox_upload_error, or the metadata of a stored file to dropbox_remote_file.
 */
#include "cloud/dropbox.h"

#include <fmt/format.h>

#include <utility>

#include "cloud/answer_json.h"
#include "cloud/cloud_http.h"
#include "util/text.h"

namespace tarnwick {

namespace {

// nlohmann's plain json keeps object members in a std::map, whose string order is byte order.
nlohmann::json sorted_copy(const Json& value) {
  // The copy recurses because members must be sorted at every depth: {"b":{"d":1,"c":2},"a":3}
  // comes out as {"a":3,"b":{"c":2,"d":1}}.
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted_copy(member);
    return out;
  }
  // Array elements keep their order, which carries meaning; only objects inside them are sorted.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(sorted_copy(element));
    return out;
  }
  // Signed and unsigned integers are read separately, so an offset above the signed 64-bit maximum
  // does not turn negative.
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Json::value_t::number_float: return value.get<double>();
    default: return nullptr;  // null; nothing written to a provider holds a binary value
  }
}

}  // namespace

std::string dropbox_json(const Json& value) {
  // ensure_ascii writes every character above U+007F as \u and four lower-case hexadecimal digits
  // per UTF-16 code unit (high surrogate first); bytes that are not UTF-8 become U+FFFD rather
  // than ending the request.
  return sorted_copy(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string dropbox_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  // The slash is written here, so "/Photos//" and "a.jpg" give "/Photos/a.jpg".
  return fmt::format("{}/{}", folder, name);
}

CloudResult<http::Response> dropbox_rpc(const CloudAuth& auth, std::string_view endpoint, const Json& body,
                                        std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", auth.api.api_base, endpoint);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = dropbox_json(body);
  request.stop = std::move(stop);
  return authorised_send(auth, std::move(request));
}

CloudResult<http::Response> dropbox_content_request(const CloudAuth& auth, std::string_view endpoint,
                                                    const Json& argument, std::string bytes, std::stop_token stop) {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/{}", auth.api.upload_base, endpoint);
  request.headers = {{"Dropbox-API-Arg", dropbox_json(argument)}, {"Content-Type", "application/octet-stream"}};
  // Moved rather than copied, so a large chunk is not held in memory twice.
  request.body = std::move(bytes);
  request.stop = std::move(stop);
  // A large chunk on a slow line may take longer than any fixed limit; only a stall ends it.
  request.limits = http::Request::Limits{.whole = std::nullopt, .read = kCloudRequestLimit};
  return authorised_send(auth, std::move(request));
}

// Expects a refused answer. Dropbox reports errors specific to an endpoint as 409, so any other
// status gets the general provider message. The structured tag is tried before the summary text,
// because only the tag can lead to session_gone or incorrect_offset.
CloudError parse_dropbox_upload_error(const http::Response& answer) {
  if (answer.status != 409) return CloudError::failed(provider_error_message(CloudProvider::Dropbox, answer));

  // A body that is not a JSON object is replaced by an empty one, so the lookups below find
  // nothing and the last return answers.
  Json body = answer_json(answer).value_or(Json::object());
  if (!body.is_object()) body = Json::object();
  const std::string* summary_text = json_text_member(body, "error_summary");
  // This view points into `body`, which therefore must stay unchanged until the function returns.
  std::string_view summary = summary_text ? std::string_view(*summary_text) : std::string_view();

  // A failed lookup of the session names its reason one level down.
  Json tagged = nullptr;
  if (auto error = body.find("error"); error != body.end()) {
    tagged = *error;
    if (error->is_object()) {
      // For example,
      // {".tag":"lookup_failed","lookup_failed":{".tag":"incorrect_offset","correct_offset":4096}}
      // yields incorrect_offset(4096).
      if (auto lookup = error->find("lookup_failed"); lookup != error->end()) tagged = *lookup;
    }
  }
  if (const std::string* tag = json_text_member(tagged, ".tag")) {
    if (*tag == "closed" || *tag == "not_found") return CloudError::session_gone();
    if (*tag == "incorrect_offset") {
      auto correct = tagged.find("correct_offset");
      // The position is passed on only when it is an unsigned integer; otherwise the error is
      // reported without one.
      if (correct != tagged.end() && is_unsigned_integer(*correct)) {
        return CloudError::incorrect_offset(correct->get<std::uint64_t>());
      }
      return CloudError::incorrect_offset();
    }
  }

  // Searched anywhere in the text, since the word follows a prefix, as in
  // "path/conflict/file/...".
  if (summary.find("conflict") != std::string_view::npos) {
    return CloudError::failed("A file with this name is already in that Dropbox folder");
  }
  if (summary.find("insufficient_space") != std::string_view::npos) return CloudError::failed("Your Dropbox is full");
  return CloudError::failed(fmt::format("Dropbox refused the upload: {}", clean_provider_text(summary, 120)));
}

// With "add" and no autorename, a different file under the same name makes Dropbox refuse with a
// conflict instead of replacing it or storing a renamed copy. "mute" keeps the upload from raising
// a notification in the user's Dropbox clients.
Json dropbox_commit_info(std::string_view folder, std::string_view name) {
  Json commit = Json::object();
  commit["autorename"] = false;
  commit["mode"] = "add";
  commit["mute"] = true;
  commit["path"] = dropbox_path(folder, name);
  return commit;
}

// Only the id is required. A missing or mistyped size or hash leaves that field as RemoteFile
// initialises it.
CloudResult<RemoteFile> dropbox_remote_file(const Json& metadata) {
  const std::string* id = json_text_member(metadata, "id");
  if (!id) return std::unexpected(CloudError::failed("Dropbox returned no file id"));
  RemoteFile file{.id = *id};
  if (auto size = metadata.find("size"); size != metadata.end() && is_unsigned_integer(*size)) {
    file.size = size->get<std::uint64_t>();
  }
  // Lower case, so that a comparison does not depend on how the hash was written.
  if (const std::string* hash = json_text_member(metadata, "content_hash")) file.checksum = ascii_lower(*hash);
  return file;
}

}  // namespace tarnwick
