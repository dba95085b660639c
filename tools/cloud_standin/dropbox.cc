// Dropbox API v2 as the app uses it: RPC calls with a JSON body on the API host, content calls
// with the argument in Dropbox-API-Arg on the content host. Items are addressed by path, compared
// without regard to case; a refused call answers 409 with "error_summary" and a tagged "error",
// and a malformed one 400 with plain text, as Dropbox does.
#include <variant>

#include <fmt/format.h>
#include <glib.h>

#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

// Answers Dropbox file calls from the items held in world.dropbox. A call enters at
// dropbox_answer, which picks a handler by host and path, has the bearer token checked and then
// runs the handler. Path handlers split the path into names and walk the store with resolve;
// writes fill in absent folders with make_folders before adding the item. Larger files come
// through a session of start, appends and finish, whose bytes gather in world.dropbox_sessions
// between calls. Finish and the single upload both end in commit_file, so they share one set of
// conflict rules.
constexpr std::uint64_t kSingleUploadLimit = 150ull * 1024 * 1024;

Reply bad_call(std::string_view endpoint, std::string_view problem) {
  return {400, fmt::format("Error in call to API function \"{}\": {}", endpoint, problem), "text/plain; charset=utf-8", {}};
}

// A 409 refusal: the summary is the tags joined by "/" and closed with "/..", as Dropbox writes it.
Reply refused(std::string_view summary, Json error) {
  // Nothing derives the summary from the error, so a caller must keep the two in step:
  // "path/not_found" goes with path_error("not_found") and is sent as "path/not_found/..".
  return json_reply(409, Json{{"error_summary", fmt::format("{}/..", summary)}, {"error", std::move(error)}});
}

// Each tag names the member that holds the next level of detail, so "not_found" becomes a "path"
// error whose "path" member is tagged "not_found".
Json path_error(std::string_view tag) { return Json{{".tag", "path"}, {"path", Json{{".tag", tag}}}}; }

// One level deeper than path_error: path, then conflict, then what stands there, to match a
// summary such as "path/conflict/file".
Json conflict_error(std::string_view what) {
  return Json{{".tag", "path"}, {"path", Json{{".tag", "conflict"}, {"conflict", Json{{".tag", what}}}}}};
}

// Climbs from the item to the root and puts each name in front of what it has so far: c.txt in b
// in a grows as "/c.txt", "/b/c.txt", "/a/b/c.txt". The root's own name is left out, so the root
// itself gives an empty path. The climb also ends if a parent is not found.
std::string display_path(Store& store, const Item& item) {
  std::string path;
  const Item* at = &item;
  while (at != nullptr && at->id != store.root_id) {
    path = "/" + at->name + path;
    at = store.find(at->parent);
  }
  return path;
}

// The leading ".tag" tells a folder from a file, and only files carry size, revision and hash.
// Both paths are worked out from the parent links on each call, so nothing stored has to be
// updated to keep them right.
Json metadata(Store& store, const Item& item) {
  std::string path = display_path(store, item);
  if (item.folder) {
    return Json{{".tag", "folder"}, {"name", item.name}, {"path_lower", lower_ascii(path)}, {"path_display", path},
                {"id", item.id}};
  }
  return Json{{".tag", "file"},
              {"name", item.name},
              {"path_lower", lower_ascii(path)},
              {"path_display", path},
              {"id", item.id},
              {"client_modified", "2026-01-01T00:00:00Z"},
              {"server_modified", "2026-01-01T00:00:00Z"},
              {"rev", fmt::format("{:016x}", item.order)},
              {"size", item.bytes.size()},
              {"is_downloadable", true},
              {"content_hash", checksum_of(Provider::Dropbox, item)}};
}

// A path split into names; none when it is not a Dropbox path ("" or "/..." or "id:...").
std::optional<std::vector<std::string>> split(std::string_view path) {
  std::vector<std::string> names;
  // An empty list means the root and is a valid answer, unlike nullopt, which means the path is
  // malformed. Callers that cannot work on the root have to test for the empty list themselves.
  if (path.empty()) return names;
  // An "id:" path ends here too, so a handler that accepts ids must look for that prefix before it
  // calls split.
  if (path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string name(path.substr(0, slash));
    // Empty names are dropped, so "/a//b/" gives a and b, and "/" gives no names, the same as the
    // root.
    if (!name.empty()) names.push_back(std::move(name));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return names;
}

// What resolve found, in one of three outcomes: the item exists and `item` is set; a name is
// absent and `missing` is above zero; or `file_in_way` is set. In the last two `item` stays null,
// so a caller that only tests `item` treats them alike.
struct Resolved {
  Item* item = nullptr;     // what the path names, when it exists
  Item* parent = nullptr;   // the deepest existing folder on the way
  std::size_t missing = 0;  // names after `parent` that do not exist
  bool file_in_way = false; // a file stands where a folder on the way should be
};

// Walks down from the root one name at a time and changes nothing in the store. With no names the
// loop is skipped and the root is the item.
Resolved resolve(Store& store, const std::vector<std::string>& names) {
  Resolved out;
  Item* at = store.find(store.root_id);
  for (std::size_t i = 0; i < names.size(); ++i) {
    Item* next = store.child(at->id, names[i], true);
    if (next == nullptr) {
      out.parent = at;
      // Counts the absent name and those after it: for /a/b/c where only a exists, the walk stops
      // at i = 1 and missing is 3 - 1 = 2.
      out.missing = names.size() - i;
      return out;
    }
    // A file is a fine end to a path but cannot be walked through, hence the test that names are
    // still left. With a file at /a, "/a" resolves to it while "/a/b" reports file_in_way.
    if (!next->folder && i + 1 < names.size()) {
      out.file_in_way = true;
      out.parent = at;
      return out;
    }
    at = next;
  }
  out.item = at;
  // The root has no folder above it, so it stands as its own parent.
  out.parent = at == store.find(store.root_id) ? at : store.find(at->parent);
  return out;
}

// Makes the missing folders of `names` up to (not including) the last `keep_last` names.
Item* make_folders(World& world, const std::vector<std::string>& names, std::size_t upto) {
  Store& store = world.dropbox;
  Item* at = store.find(store.root_id);
  for (std::size_t i = 0; i < upto; ++i) {
    Item* next = store.child(at->id, names[i], true);
    if (next == nullptr) next = &world.add(Provider::Dropbox, at->id, names[i], true);
    at = next;
  }
  return at;
}

// Valid JSON that is not an object, such as null or an array, is refused like broken JSON, so
// handlers can go straight to looking up members.
std::optional<Json> object_body(std::string_view body) {
  auto json = parse_json(body);
  if (!json || !json->is_object()) return std::nullopt;
  return json;
}

// An absent member and one of another type both give nullopt, so callers answer the two cases
// alike.
std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The cursor carries the whole listing position, the folder's id and the index of the next child,
// so the server keeps no record of open listings. decode_cursor must mirror any change to the
// prefix or the member names.
std::string encode_cursor(std::string_view folder, std::size_t offset) {
  return "AAE" + base64url(Json{{"f", folder}, {"o", offset}}.dump());
}

std::optional<std::pair<std::string, std::size_t>> decode_cursor(std::string_view cursor) {
  if (cursor.substr(0, 3) != "AAE") return std::nullopt;
  std::string text(cursor.substr(3));
  // GLib decodes the standard base64 alphabet, so the two URL-safe characters are turned back and
  // the "=" padding is restored to a multiple of four.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  gsize length = 0;
  guchar* raw = g_base64_decode(text.c_str(), &length);
  std::string decoded(reinterpret_cast<const char*>(raw), length);
  g_free(raw);
  auto json = parse_json(decoded);
  // On a non-const object, operator[] adds an absent member as null, which then fails the type
  // test, so no separate presence check is needed. A negative offset fails too, since it does not
  // parse as unsigned.
  if (!json || !json->is_object() || !(*json)["f"].is_string() || !(*json)["o"].is_number_unsigned()) {
    return std::nullopt;
  }
  return std::make_pair((*json)["f"].get<std::string>(), (*json)["o"].get<std::size_t>());
}

// Gives the children from `offset` up to the page's end. With 5 children and a page of 2, the
// offsets 0, 2 and 4 end at 2, 4 and 5, and has_more turns false on the last. The offset counts
// into the children as they stand at this call, not as they stood on the first page.
Reply list_page(World& world, const std::string& folder_id, std::size_t offset, std::size_t limit) {
  Store& store = world.dropbox;
  auto children = store.children(folder_id);
  // The smaller of the caller's limit and the configured page size wins. The floor of 1 keeps a
  // listing moving: a page of zero would return the same cursor with has_more set for ever.
  std::size_t page = std::min<std::size_t>(limit, static_cast<std::size_t>(std::max(1, world.options.dropbox_page_size)));
  Json entries = Json::array();
  std::size_t end = std::min(children.size(), offset + page);
  for (std::size_t i = offset; i < end; ++i) entries.push_back(metadata(store, *children[i]));
  return json_reply(200, Json{{"entries", entries}, {"cursor", encode_cursor(folder_id, end)}, {"has_more", end < children.size()}});
}

Reply list_folder(World& world, const Call& call) {
  auto body = object_body(call.body);
  if (!body) return bad_call("files/list_folder", "request body: could not decode input as JSON");
  auto path = text_member(*body, "path");
  // A body without a text "path" and one with a malformed path both leave `names` unset and share
  // the refusal below.
  auto names = path ? split(*path) : std::nullopt;
  if (!names) return bad_call("files/list_folder", "request body: path: did not match pattern '(/(.|[\\r\\n])*)?'");
  std::size_t limit = 2000;
  if (auto it = body->find("limit"); it != body->end()) {
    // The type is tested first because a negative or fractional number must be refused before it
    // is read as unsigned. Both 1 and 2000 are accepted.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 || it->get<std::uint64_t>() > 2000) {
      return bad_call("files/list_folder", "request body: limit: value must be between 1 and 2000");
    }
    limit = it->get<std::size_t>();
  }
  Resolved at = resolve(world.dropbox, *names);
  // A path that runs through a file has no item either, so it is answered as not found as well.
  if (at.item == nullptr) return refused("path/not_found", path_error("not_found"));
  if (!at.item->folder) return refused("path/not_folder", path_error("not_folder"));
  return list_page(world, at.item->id, 0, limit);
}

Reply list_folder_continue(World& world, const Call& call) {
  auto body = object_body(call.body);
  auto cursor = body ? text_member(*body, "cursor") : std::nullopt;
  if (!cursor) return bad_call("files/list_folder/continue", "request body: cursor: missing");
  auto decoded = decode_cursor(*cursor);
  // A folder deleted between two pages ends here as well as an unreadable cursor; "reset" tells
  // the client to start the listing afresh.
  if (!decoded || world.dropbox.find(decoded->first) == nullptr) return refused("reset", Json{{".tag", "reset"}});
  // The limit of the first call is not in the cursor, so later pages are bounded by 2000 and the
  // configured page size.
  return list_page(world, decoded->first, decoded->second, 2000);
}

Reply create_folder(World& world, const Call& call) {
  auto body = object_body(call.body);
  auto path = body ? text_member(*body, "path") : std::nullopt;
  auto names = path ? split(*path) : std::nullopt;
  // The root is refused here, which also ensures that names->size() - 1 and names->back() below
  // have a name to work on.
  if (!names || names->empty()) return bad_call("files/create_folder_v2", "request body: path: not a folder path");
  Resolved at = resolve(world.dropbox, *names);
  // Must come before the folders are made: `item` is null in this case, and make_folders would
  // otherwise go on through the file.
  if (at.file_in_way) return refused("path/conflict/file", conflict_error("file"));
  if (at.item != nullptr) {
    return at.item->folder ? refused("path/conflict/folder", conflict_error("folder"))
                           : refused("path/conflict/file", conflict_error("file"));
  }
  // Dropbox makes the folders on the way as well.
  Item* parent = make_folders(world, *names, names->size() - 1);
  Item& made = world.add(Provider::Dropbox, parent->id, names->back(), true);
  return json_reply(200, Json{{"metadata", metadata(world.dropbox, made)}});
}

Reply get_metadata(World& world, const Call& call) {
  auto body = object_body(call.body);
  auto path = body ? text_member(*body, "path") : std::nullopt;
  // Ids are looked up directly, without a walk through the folders, and must be caught before
  // split, which takes them for malformed paths.
  if (path && path->rfind("id:", 0) == 0) {
    Item* item = world.dropbox.find(*path);
    if (item == nullptr) return refused("path/not_found", path_error("not_found"));
    return json_reply(200, metadata(world.dropbox, *item));
  }
  auto names = path ? split(*path) : std::nullopt;
  if (!names) return bad_call("files/get_metadata", "request body: path: did not match pattern '(/(.|[\\r\\n])*|id:.*)'");
  if (names->empty()) return bad_call("files/get_metadata", "request body: path: The root folder is unsupported.");
  Resolved at = resolve(world.dropbox, *names);
  if (at.item == nullptr) return refused("path/not_found", path_error("not_found"));
  return json_reply(200, metadata(world.dropbox, *at.item));
}

// Takes the item at a path or an "id:" out of its folder (with everything below a folder), as
// Dropbox moves it to the account's deleted files; the answer is its metadata as it stood.
Reply delete_item(World& world, const Call& call) {
  auto body = object_body(call.body);
  auto path = body ? text_member(*body, "path") : std::nullopt;
  if (!path) return bad_call("files/delete_v2", "request body: path: missing");
  Item* item = nullptr;
  if (path->rfind("id:", 0) == 0) {
    item = world.dropbox.find(*path);
  } else {
    auto names = split(*path);
    if (!names || names->empty()) return bad_call("files/delete_v2", "request body: path: not a file or folder path");
    item = resolve(world.dropbox, *names).item;
  }
  // Paths that mean the root were refused above, so the root test here covers an id that names it.
  // Erasing the root would leave resolve without a starting point.
  if (item == nullptr || item->id == world.dropbox.root_id) {
    return refused("path_lookup/not_found", Json{{".tag", "path_lookup"}, {"path_lookup", Json{{".tag", "not_found"}}}});
  }
  // Built before anything is erased, since the path is read from the item and its parents.
  Json answer{{"metadata", metadata(world.dropbox, *item)}};
  std::vector<std::string> gone{item->id};
  // The list grows as it is walked: each id adds its children's ids, until the last level adds
  // none. For a folder a with b in it and c.txt in b, it becomes a, b, c.txt. The loop goes by
  // index because push_back may move the elements, and erasing waits until the whole tree has been
  // gathered.
  for (std::size_t i = 0; i < gone.size(); ++i) {
    for (const Item* child : world.dropbox.children(gone[i])) gone.push_back(child->id);
  }
  for (const std::string& id : gone) world.dropbox.items.erase(id);
  return json_reply(200, answer);
}

// The argument of a content call, or the 400 that refuses it.
std::variant<Json, Reply> content_argument(std::string_view endpoint, const Call& call) {
  std::string type = call.header("content-type");
  if (type != "application/octet-stream" && type != "text/plain; charset=dropbox-cors-hack") {
    return bad_call(endpoint, fmt::format("Bad HTTP \"Content-Type\" header: \"{}\".  Expecting one of "
                                          "\"application/octet-stream\", \"text/plain; charset=dropbox-cors-hack\".",
                                          type));
  }
  if (!call.has_header("dropbox-api-arg")) return bad_call(endpoint, "Must provide HTTP header \"Dropbox-API-Arg\" or URL parameter \"arg\".");
  auto arg = object_body(call.header("dropbox-api-arg"));
  if (!arg) return bad_call(endpoint, "HTTP header \"Dropbox-API-Arg\": could not decode input as JSON");
  return *arg;
}

// Takes the mode as a plain string or as an object with a ".tag", and an absent mode means "add".
// A mode of any other shape is not taken for "add".
std::string mode_of(const Json& commit) {
  auto it = commit.find("mode");
  if (it == commit.end()) return "add";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object() && it->contains(".tag") && (*it)[".tag"].is_string()) return (*it)[".tag"].get<std::string>();
  return "";
}

// Stores `bytes` at the commit's path and answers the file's metadata (without ".tag", as both
// endpoints answer). A write refusal is reported the endpoint's way: files/upload names its
// reason "reason", a session's finish names it "path".
Reply commit_file(World& world, std::string_view endpoint, const Json& commit, std::string bytes, bool from_upload) {
  auto path = text_member(commit, "path");
  auto names = path ? split(*path) : std::nullopt;
  if (!names || names->empty()) return bad_call(endpoint, "request body: path: not a file path");
  std::string mode = mode_of(commit);
  if (mode != "add" && mode != "overwrite") return bad_call(endpoint, "request body: mode: unsupported in this stand-in");
  // Builds the refusal afresh for each conflict, because the files/upload form also carries a
  // newly drawn session id.
  auto conflict = [&](std::string_view what) {
    Json reason{{".tag", "conflict"}, {"conflict", Json{{".tag", what}}}};
    Json error = from_upload ? Json{{".tag", "path"}, {"reason", reason}, {"upload_session_id", "pid_upload_session:" + world.token(24)}}
                             : Json{{".tag", "path"}, {"path", reason}};
    return refused(fmt::format("path/conflict/{}", what), error);
  };
  auto file_answer = [&](const Item& item) {
    Json answer = metadata(world.dropbox, item);
    answer.erase(".tag");
    return answer;
  };
  Resolved at = resolve(world.dropbox, *names);
  if (at.file_in_way) return conflict("file");
  if (at.item != nullptr) {
    if (at.item->folder) return conflict("folder");
    // The same content already there is no conflict: nothing is written and its record answers.
    if (at.item->bytes != bytes && mode == "add") return conflict("file");
    if (at.item->bytes != bytes) {
      // The content is replaced inside the existing item, so its id, name and place stay as they
      // were. The checksum belongs to the old bytes and has to be cleared with them.
      at.item->bytes = world.stored_bytes(Provider::Dropbox, std::move(bytes));
      at.item->checksum.reset();
    }
    return json_reply(200, file_answer(*at.item));
  }
  // Reached after the refusals above, so a refused commit leaves no new folders behind.
  Item* parent = make_folders(world, *names, names->size() - 1);
  return json_reply(200, file_answer(world.add(Provider::Dropbox, parent->id, names->back(), false,
                                               world.stored_bytes(Provider::Dropbox, std::move(bytes)))));
}

Reply upload(World& world, const Call& call) {
  auto arg = content_argument("files/upload", call);
  if (auto* reply = std::get_if<Reply>(&arg)) return *reply;
  // The limit is inclusive: 157,286,400 bytes are accepted and one more is refused.
  if (call.body.size() > kSingleUploadLimit) return refused("payload_too_large", Json{{".tag", "payload_too_large"}});
  return commit_file(world, "files/upload", std::get<Json>(arg), call.body, true);
}

// The session a cursor names, or the refusal of a missing one. `wrap` puts the refusal inside
// "lookup_failed", as the finish reports it.
std::variant<DropboxSession*, Reply> session_of(World& world, const Json& cursor, bool wrap) {
  auto id = text_member(cursor, "session_id");
  auto it = id ? world.dropbox_sessions.find(*id) : world.dropbox_sessions.end();
  if (it != world.dropbox_sessions.end()) return &it->second;
  if (wrap) return refused("lookup_failed/not_found", Json{{".tag", "lookup_failed"}, {"lookup_failed", Json{{".tag", "not_found"}}}});
  return refused("not_found", Json{{".tag", "not_found"}});
}

// The answer carries the number of bytes the session holds, so a client can pick up from there:
// with 8 bytes held and a cursor at 4, correct_offset is 8.
Reply incorrect_offset(std::uint64_t correct, bool wrap) {
  Json inner{{".tag", "incorrect_offset"}, {"correct_offset", correct}};
  if (wrap) return refused("lookup_failed/incorrect_offset", Json{{".tag", "lookup_failed"}, {"lookup_failed", inner}});
  return refused("incorrect_offset", inner);
}

std::optional<std::uint64_t> cursor_offset(const Json& cursor) {
  auto it = cursor.find("offset");
  if (it == cursor.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

Reply session_start(World& world, const Call& call) {
  auto arg = content_argument("files/upload_session/start", call);
  if (auto* reply = std::get_if<Reply>(&arg)) return *reply;
  std::string id = "pid_upload_session:" + world.token(32);
  // The body sent with the start is already the first piece, so the next cursor offset must equal
  // its length, which is 0 for an empty body.
  world.dropbox_sessions[id] = DropboxSession{call.body};
  return json_reply(200, Json{{"session_id", id}});
}

Reply session_append(World& world, const Call& call) {
  auto arg = content_argument("files/upload_session/append_v2", call);
  if (auto* reply = std::get_if<Reply>(&arg)) return *reply;
  const Json& json = std::get<Json>(arg);
  auto cursor = json.find("cursor");
  if (cursor == json.end() || !cursor->is_object() || !cursor_offset(*cursor)) {
    return bad_call("files/upload_session/append_v2", "request body: cursor: missing or malformed");
  }
  auto session = session_of(world, *cursor, false);
  if (auto* reply = std::get_if<Reply>(&session)) return *reply;
  DropboxSession& open = *std::get<DropboxSession*>(session);
  // The cursor must name the exact number of bytes held. After 4 bytes, a piece of 3 at offset 4
  // brings the total to 7; the same piece sent again at 4 is refused instead of being added twice.
  if (*cursor_offset(*cursor) != open.bytes.size()) return incorrect_offset(open.bytes.size(), false);
  open.bytes += call.body;
  return {200, "null", "application/json", {}};
}

Reply session_finish(World& world, const Call& call) {
  auto arg = content_argument("files/upload_session/finish", call);
  if (auto* reply = std::get_if<Reply>(&arg)) return *reply;
  const Json& json = std::get<Json>(arg);
  auto cursor = json.find("cursor");
  auto commit = json.find("commit");
  if (cursor == json.end() || !cursor->is_object() || !cursor_offset(*cursor) || commit == json.end() ||
      !commit->is_object()) {
    return bad_call("files/upload_session/finish", "request body: cursor and commit are required");
  }
  auto session = session_of(world, *cursor, true);
  if (auto* reply = std::get_if<Reply>(&session)) return *reply;
  DropboxSession& open = *std::get<DropboxSession*>(session);
  if (*cursor_offset(*cursor) != open.bytes.size()) {
    return incorrect_offset(open.bytes.size(), true);
  }
  // The last piece is joined to a copy. If the commit is refused, the session keeps its bytes and
  // length, and the client can finish again with the same offset and body.
  std::string bytes = open.bytes + call.body;
  Reply reply = commit_file(world, "files/upload_session/finish", *commit, std::move(bytes), false);
  // A finished session is gone; one refused for its path may be finished again elsewhere.
  if (reply.status == 200) world.dropbox_sessions.erase(*text_member(*cursor, "session_id"));
  return reply;
}

}  // namespace

// Finds the folder at a path and makes it, with the folders above it, when it is absent. Null
// means a malformed path, or a file at the end of it or on the way; in those cases nothing is
// made.
Item* dropbox_folder_at(World& world, std::string_view path) {
  auto names = split(path);
  if (!names) return nullptr;
  Resolved at = resolve(world.dropbox, *names);
  if (at.file_in_way || (at.item != nullptr && !at.item->folder)) return nullptr;
  return at.item != nullptr ? at.item : make_folders(world, *names, names->size());
}

std::string dropbox_display_path(World& world, const Item& item) { return display_path(world.dropbox, item); }

std::optional<Reply> dropbox_answer(World& world, const Call& call) {
  bool api = call.host == "api.dropboxapi.com";
  bool content = call.host == "content.dropboxapi.com";
  // No answer means the call is not one of the endpoints handled here, which is different from a
  // refusal, itself a Reply.
  if ((!api && !content) || call.segments.empty() || call.segments[0] != "2") return std::nullopt;
  if (call.method != "POST") return std::nullopt;
  using Handler = Reply (*)(World&, const Call&);
  Handler handler = nullptr;
  if (api && call.is({"2", "files", "list_folder"})) handler = list_folder;
  if (api && call.is({"2", "files", "list_folder", "continue"})) handler = list_folder_continue;
  if (api && call.is({"2", "files", "create_folder_v2"})) handler = create_folder;
  if (api && call.is({"2", "files", "get_metadata"})) handler = get_metadata;
  if (api && call.is({"2", "files", "delete_v2"})) handler = delete_item;
  if (content && call.is({"2", "files", "upload"})) handler = upload;
  if (content && call.is({"2", "files", "upload_session", "start"})) handler = session_start;
  if (content && call.is({"2", "files", "upload_session", "append_v2"})) handler = session_append;
  if (content && call.is({"2", "files", "upload_session", "finish"})) handler = session_finish;
  if (handler == nullptr) return std::nullopt;
  // Checked once a handler is known and before the content type or body is looked at, so a call
  // with a refused token learns nothing about its other mistakes.
  if (auto refused = world.refuse_bearer(Provider::Dropbox, call)) return *refused;
  // A prefix test, so "application/json; charset=utf-8" passes too. Content calls have their type
  // checked in content_argument instead.
  if (api && call.header("content-type").rfind("application/json", 0) != 0) {
    // Both segments exist, because a handler was matched and the shortest matching path has three
    // segments.
    return bad_call(call.segments[1] + "/" + call.segments[2],
                    fmt::format("Bad HTTP \"Content-Type\" header: \"{}\".  Expecting one of \"application/json\", "
                                "\"application/json; charset=utf-8\", \"text/plain; charset=dropbox-cors-hack\".",
                                call.header("content-type")));
  }
  return handler(world, call);
}

}  // namespace tarnwick::cloud_standin
