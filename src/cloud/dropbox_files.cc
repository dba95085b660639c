/*
 * Lists, creates, looks up, uploads and deletes at Dropbox, on top of the request builders and
 * answer readers of dropbox.h. The functions check in the same order: a request that got no answer
 * passes its error on, then the status is judged, then the body is read. They differ in what a 409
 * means: an absent file for the lookup, perhaps an existing folder for the creation, perhaps a
 * file already gone for the deletion. Only the listing sends more than one request, following the
 * cursor from page to page.
 */
#include "cloud/dropbox_files.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "cloud/answer_json.h"
#include "cloud/cloud_http.h"
#include "cloud/dropbox.h"

namespace tarnwick {

namespace {

// Files count towards a page too, since they are filtered out only after arrival: 50 pages of 2000
// cover about 100,000 entries of either kind.
constexpr int kListPageSize = 2000;
constexpr int kMaxListPages = 50;

// What the lookup answers for an item of that name that is not a file: no original has the
// largest size there is, so the comparison with the original always finds a difference.
RemoteFile not_a_file() {
  return RemoteFile{.id = "", .checksum = std::nullopt, .size = std::numeric_limits<std::uint64_t>::max()};
}

// For statuses without a meaning of their own to the caller. Returning the unexpected part alone
// lets it convert to whichever CloudResult the calling function has.
std::unexpected<CloudError> refused(const http::Response& answer) {
  return std::unexpected(CloudError::failed(provider_error_message(CloudProvider::Dropbox, answer)));
}

}  // namespace

CloudResult<std::vector<CloudFolder>> dropbox_list_folders(const CloudAuth& auth, std::string_view parent_id,
                                                           std::stop_token stop) {
  Json first = Json::object();
  first["limit"] = kListPageSize;
  first["path"] = std::string(parent_id);
  auto answer = dropbox_rpc(auth, "files/list_folder", first, stop);

  std::vector<CloudFolder> folders;
  for (int page = 1;; ++page) {
    // The first answer and each continuation pass through these same checks. A failure on a later
    // page drops the folders already collected, so a caller never takes a broken listing for a
    // whole one.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->success()) return refused(*answer);
    auto body = answer_json(*answer);
    // A successful status with an unreadable body says nothing about the folder, so it is reported
    // as worth another try, not as an empty list.
    if (!body) return std::unexpected(CloudError::retry());

    if (body->is_object()) {
      if (auto entries = body->find("entries"); entries != body->end() && entries->is_array()) {
        for (const Json& entry : *entries) {
          const std::string* tag = json_text_member(entry, ".tag");
          const std::string* path = json_text_member(entry, "path_display");
          const std::string* name = json_text_member(entry, "name");
          // The path serves as the id because the other calls address folders by path. An entry
          // lacking any of the three texts is skipped without failing the page.
          if (tag && *tag == "folder" && path && name) folders.push_back(CloudFolder{.id = *path, .name = *name});
        }
      }
    }

    // On a body that is not an object, find gives end(), so the listing finishes with what it has.
    auto has_more = body->find("has_more");
    const std::string* cursor = json_text_member(*body, "cursor");
    // A further page needs both a true "has_more" and a cursor to ask with.
    bool more = has_more != body->end() && has_more->is_boolean() && has_more->get<bool>() && cursor;
    // Tested before the next request goes out, so there is no 51st request; at the limit the
    // folders found so far are returned without an error.
    if (!more || page == kMaxListPages) return folders;
    Json next = Json::object();
    next["cursor"] = *cursor;
    answer = dropbox_rpc(auth, "files/list_folder/continue", next, stop);
  }
}

CloudResult<std::string> dropbox_create_folder(const CloudAuth& auth, std::string_view parent_id, std::string_view name,
                                               std::stop_token stop) {
  std::string path = dropbox_path(parent_id, name);
  Json request = Json::object();
  // With autorename on, Dropbox would make a second folder under another name instead of reporting
  // the conflict handled below.
  request["autorename"] = false;
  request["path"] = path;
  auto answer = dropbox_rpc(auth, "files/create_folder_v2", request, std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));

  if (answer->success()) {
    // The displayed path carries the capitals Dropbox stored; without it the path asked for names
    // the same folder.
    auto body = answer_json(*answer);
    // The folder exists once the status is a success, so an unreadable body is no reason to fail
    // or retry here.
    if (body && body->is_object()) {
      auto metadata = body->find("metadata");
      if (metadata != body->end()) {
        if (const std::string* shown = json_text_member(*metadata, "path_display")) return *shown;
      }
    }
    return path;
  }
  if (answer->status == 409) {
    auto body = answer_json(*answer);
    const std::string* summary = body ? json_text_member(*body, "error_summary") : nullptr;
    // "path/conflict/folder/..." means the wanted folder is already there, which makes repeating
    // the call harmless. "path/conflict/file/..." does not match and becomes the failure below.
    if (summary && summary->starts_with("path/conflict/folder")) return path;
    return std::unexpected(CloudError::failed(fmt::format("Couldn't create the folder {} in Dropbox", name)));
  }
  return refused(*answer);
}

// The path alone decides the match, so the size is not used; comparing the result with the
// original is left to the caller.
CloudResult<std::optional<RemoteFile>> dropbox_find_file(const CloudAuth& auth, std::string_view folder,
                                                         std::string_view name, std::uint64_t /*size*/,
                                                         std::stop_token stop) {
  Json request = Json::object();
  request["path"] = dropbox_path(folder, name);
  auto answer = dropbox_rpc(auth, "files/get_metadata", request, std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Every refusal of a lookup by path says that nothing stands there.
  if (answer->status == 409) return std::optional<RemoteFile>();
  if (!answer->success()) return refused(*answer);

  auto body = answer_json(*answer);
  if (!body) return std::unexpected(CloudError::retry());
  const std::string* tag = json_text_member(*body, ".tag");
  // Something other than a file holds the name. Answering none would present the name as free.
  if (!tag || *tag != "file") return std::optional<RemoteFile>(not_a_file());
  auto file = dropbox_remote_file(*body);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<RemoteFile>(std::move(*file));
}

// The checksum is not sent. The hash Dropbox computed comes back in the RemoteFile, when the
// answer has one.
CloudResult<RemoteFile> dropbox_simple_upload(const CloudAuth& auth, std::string_view folder, std::string_view name,
                                              std::string_view /*checksum*/, std::string bytes, std::stop_token stop) {
  auto answer = dropbox_content_request(auth, "files/upload", dropbox_commit_info(folder, name), std::move(bytes),
                                        std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Not refused(): a 409 here may mean a name conflict or a full account, and each has its own
  // message.
  if (!answer->success()) return std::unexpected(parse_dropbox_upload_error(*answer));
  auto body = answer_json(*answer);
  // Without a readable body there is no file id to hand back, even though the upload was accepted.
  if (!body) return std::unexpected(CloudError::retry());
  return dropbox_remote_file(*body);
}

CloudResult<void> dropbox_remove_file(const CloudAuth& auth, std::string_view file_id, std::stop_token stop) {
  Json request = Json::object();
  // Dropbox accepts an id in place of a path, and the id still names the same file after a rename
  // or move.
  request["path"] = std::string(file_id);
  auto answer = dropbox_rpc(auth, "files/delete_v2", request, std::move(stop));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->success()) return {};
  if (answer->status == 409) {
    auto body = answer_json(*answer);
    const std::string* summary = body ? json_text_member(*body, "error_summary") : nullptr;
    // A file already gone is the wanted result, so deleting twice succeeds. Other 409 answers fall
    // through to the general refusal.
    if (summary && summary->starts_with("path_lookup/not_found")) return {};
  }
  return refused(*answer);
}

}  // namespace tarnwick
