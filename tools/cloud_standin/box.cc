// Box API 2.0 as the app uses it: folder items, folder creation, the upload preflight and file
// records on the API host; single uploads and chunked upload sessions on the upload host. Names
// in one folder are unique without regard to case, and a name already taken is refused with 409
// "item_name_in_use", naming the item that holds it under context_info.conflicts.
#include <algorithm>

#include <fmt/format.h>

#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

// Builds the error body that the Box routes here share. The status goes into both the reply and
// the JSON, request_id is a fresh token on each call, and context_info is left out altogether when
// no context is passed.
Reply box_error(World& world, int status, std::string_view code, std::string_view message,
                std::optional<Json> context = std::nullopt) {
  Json body{{"type", "error"}, {"status", status}, {"code", code}};
  if (context) body["context_info"] = *context;
  body["help_url"] = "https://developer.box.com/guides/api-calls/permissions-and-errors/common-errors/";
  body["message"] = message;
  body["request_id"] = world.token(12);
  return json_reply(status, body);
}

Reply not_found(World& world) { return box_error(world, 404, "not_found", "Not Found"); }

// Reads the comma-separated fields parameter and drops empty pieces, so "name,,size" gives name
// and size. Spaces are not trimmed. A missing or empty parameter gives an empty list, which
// item_json takes as a request for the mini record.
std::vector<std::string> split_fields(const Call& call) {
  std::vector<std::string> fields;
  auto it = call.query.find("fields");
  if (it == call.query.end()) return fields;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (!rest.substr(0, comma).empty()) fields.emplace_back(rest.substr(0, comma));
    // The test for npos is what ends the loop: npos + 1 wraps to 0, so substr would hand back the
    // same text again and the loop would never finish.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return fields;
}

// An item as Box shows it: "type" and "id" always, then the fields asked for, or a mini record.
Json item_json(const Item& item, const std::vector<std::string>& fields) {
  Json out{{"type", item.folder ? "folder" : "file"}, {"id", item.id}};
  // With no fields asked for, the record holds name, etag and sequence_id, plus sha1 for a file;
  // size appears only when it is named. Otherwise a field must match exactly, and names that no
  // line below handles are ignored without an error.
  auto wants = [&](std::string_view field) {
    return fields.empty() ? field == "name" || field == "etag" || field == "sequence_id" || (!item.folder && field == "sha1")
                          : std::find(fields.begin(), fields.end(), field) != fields.end();
  };
  if (wants("sequence_id")) out["sequence_id"] = "0";
  if (wants("etag")) out["etag"] = "0";
  if (wants("sha1") && !item.folder) out["sha1"] = checksum_of(Provider::Box, item);
  if (wants("name")) out["name"] = item.name;
  if (wants("size")) out["size"] = item.folder ? 0 : item.bytes.size();
  return out;
}

// The 409 reply for a taken name. Folder creation passes as_list as true and gets conflicts as an
// array of one; the preflight, the single upload, the session opening and the commit pass false
// and get a bare object.
Reply name_in_use(World& world, const Item& holder, bool as_list) {
  Json conflict = item_json(holder, {});
  // Only a file has a version. Its id is the item's id with "1" put in front, so the file "42"
  // shows the version "142", and the same holder always yields the same version id.
  if (!holder.folder) conflict["file_version"] = Json{{"type", "file_version"}, {"id", "1" + holder.id}, {"sha1", checksum_of(Provider::Box, holder)}};
  Json conflicts = as_list ? Json::array({conflict}) : conflict;
  return box_error(world, 409, "item_name_in_use", "Item with the same name already exists", Json{{"conflicts", conflicts}});
}

// The limit of 255 counts bytes, not characters, so a name of 200 two-byte UTF-8 letters comes to
// 400 and is refused. Both kinds of slash and the two dot names are refused as well.
bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// The folder a request names, when it is a folder.
Item* folder_of(World& world, std::string_view id) {
  Item* item = world.box.find(id);
  return item != nullptr && item->folder ? item : nullptr;
}

// {"name": ..., "parent": {"id": ...}} of a request body.
struct NameAndParent {
  std::string name;
  std::string parent;
};
// Gives nullopt unless both members are present and are strings. The body is const here, and
// operator[] on a const object must not be given a missing key, so each contains test has to stand
// before the lookup it guards. The name itself is not judged; callers run valid_name next.
std::optional<NameAndParent> name_and_parent(const Json& body) {
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() || !body.contains("parent") ||
      !body["parent"].is_object() || !body["parent"].contains("id") || !body["parent"]["id"].is_string()) {
    return std::nullopt;
  }
  return NameAndParent{body["name"].get<std::string>(), body["parent"]["id"].get<std::string>()};
}

// Answers one page of a folder, cut by offset and limit. total_count is the size of the whole
// folder, so a client knows there is more while offset plus the entries received stays below it.
// An offset past the end gives an empty page, not an error.
Reply folder_items(World& world, const Call& call) {
  Item* folder = folder_of(world, call.segments[2]);
  if (folder == nullptr) return not_found(world);
  std::uint64_t offset = 0;
  std::uint64_t limit = 100;
  if (auto it = call.query.find("offset"); it != call.query.end()) offset = parse_count(it->second).value_or(0);
  // A limit that cannot be read falls back to 100, and a larger one is cut to 1000.
  if (auto it = call.query.find("limit"); it != call.query.end()) limit = std::min<std::uint64_t>(parse_count(it->second).value_or(100), 1000);
  // The configured page size lowers the limit further but never below 1. With box_page_size at 3,
  // a request for 5000 becomes 1000 and then 3, and the reply reports 3, so clients must page by
  // what they receive and not by what they asked for.
  limit = std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::max(1, world.options.box_page_size)));
  auto children = world.box.children(folder->id);
  auto fields = split_fields(call);
  Json entries = Json::array();
  for (std::uint64_t i = offset; i < children.size() && i < offset + limit; ++i) entries.push_back(item_json(*children[i], fields));
  return json_reply(200, Json{{"total_count", children.size()}, {"entries", entries}, {"offset", offset}, {"limit", limit}});
}

// Checks run from the request to the world: body shape, name, parent, then name clash. Nothing is
// added until all have passed, so a refused request leaves the folder as it was.
Reply create_box_folder(World& world, const Call& call) {
  auto body = parse_json(call.body);
  auto request = body ? name_and_parent(*body) : std::nullopt;
  if (!request) return box_error(world, 400, "bad_request", "Invalid input: name and parent.id are required");
  if (!valid_name(request->name)) return box_error(world, 400, "item_name_invalid", "Item name invalid");
  Item* parent = folder_of(world, request->parent);
  if (parent == nullptr) return not_found(world);
  if (Item* holder = world.box.child(parent->id, request->name, true)) return name_in_use(world, *holder, true);
  Item& made = world.add(Provider::Box, parent->id, request->name, true);
  return json_reply(201, item_json(made, split_fields(call)));
}

// Runs the same checks in the same order as create_box_folder but adds nothing and reserves
// nothing. A name that is free here can be taken before the upload arrives, which is why
// upload_box_file looks for a clash again.
Reply preflight(World& world, const Call& call) {
  auto body = parse_json(call.body);
  auto request = body ? name_and_parent(*body) : std::nullopt;
  if (!request) return box_error(world, 400, "bad_request", "Invalid input: name and parent.id are required");
  if (!valid_name(request->name)) return box_error(world, 400, "item_name_invalid", "Item name invalid");
  Item* parent = folder_of(world, request->parent);
  if (parent == nullptr) return not_found(world);
  if (Item* holder = world.box.child(parent->id, request->name, true)) return name_in_use(world, *holder, false);
  return json_reply(200, Json{{"upload_url", world.address + "/upload.box.com/api/2.0/files/content"}, {"upload_token", nullptr}});
}

Reply file_record(World& world, const Call& call) {
  Item* item = world.box.find(call.segments[2]);
  if (item == nullptr || item->folder) return not_found(world);
  return json_reply(200, item_json(*item, split_fields(call)));
}

// A file taken out of its folder, as Box moves it to the trash.
Reply delete_file(World& world, const Call& call) {
  Item* item = world.box.find(call.segments[2]);
  if (item == nullptr || item->folder) return not_found(world);
  world.box.items.erase(item->id);
  return empty_reply(204);
}

// "sha=<base64 of the SHA-1>" of a Digest header, compared with the bytes.
bool digest_matches(std::string_view header, std::string_view bytes) {
  if (header.substr(0, 4) != "sha=" && header.substr(0, 4) != "SHA=") return false;
  return header.substr(4) == base64(sha1(bytes));
}

// Stores a whole file from one multipart body. The attributes part must come first and the file
// part second, and the count is tested before at() is used, so a short body is refused and does
// not throw.
Reply upload_box_file(World& world, const Call& call) {
  auto parts = parse_multipart(call.header("content-type"), call.body);
  if (!parts || parts->size() != 2 || parts->at(0).header("content-disposition").find("name=\"attributes\"") == std::string::npos ||
      parts->at(1).header("content-disposition").find("name=\"file\"") == std::string::npos) {
    return box_error(world, 400, "bad_request", "Expected the attributes part followed by the file part");
  }
  auto attributes = parse_json(parts->at(0).content);
  auto request = attributes ? name_and_parent(*attributes) : std::nullopt;
  if (!request) return box_error(world, 400, "bad_request", "Invalid attributes: name and parent.id are required");
  if (!valid_name(request->name)) return box_error(world, 400, "item_name_invalid", "Item name invalid");
  // A reference into the parsed parts, not a copy. It is hashed first and moved into the store
  // only after the last check, so nothing may read it after the call to world.add.
  std::string& bytes = parts->at(1).content;
  // Content-MD5 carries a SHA-1 in hex here, in spite of its name. The header is optional; when
  // present it is put into lower case before the comparison.
  if (call.has_header("content-md5") && lower_ascii(call.header("content-md5")) != hex(sha1(bytes))) {
    return box_error(world, 400, "bad_digest", "The specified Content-MD5 did not match what we received");
  }
  Item* parent = folder_of(world, request->parent);
  if (parent == nullptr) return not_found(world);
  if (Item* holder = world.box.child(parent->id, request->name, true)) return name_in_use(world, *holder, false);
  Item& made = world.add(Provider::Box, parent->id, request->name, false, world.stored_bytes(Provider::Box, std::move(bytes)));
  return json_reply(201, Json{{"total_count", 1}, {"entries", Json::array({item_json(made, split_fields(call))})}});
}

Json part_json(const BoxPart& part) {
  return Json{{"part_id", part.part_id}, {"offset", part.offset}, {"size", part.bytes.size()}, {"sha1", hex(sha1(part.bytes))}};
}

// Opens a chunked upload and answers with the addresses for its later steps. Clashes and a missing
// folder are reported now, before any bytes are sent, and commit checks both again because the
// folder may change in between.
Reply open_box_session(World& world, const Call& call) {
  auto body = parse_json(call.body);
  // The body is mutable here, so operator[] adds a null for a missing member instead of failing,
  // and the type test then refuses it. That is why no contains test is needed, unlike in
  // name_and_parent.
  if (!body || !body->is_object() || !(*body)["file_name"].is_string() || !(*body)["folder_id"].is_string() ||
      !(*body)["file_size"].is_number_unsigned()) {
    return box_error(world, 400, "bad_request", "Invalid input: file_name, file_size and folder_id are required");
  }
  BoxSession session;
  session.name = (*body)["file_name"].get<std::string>();
  session.folder_id = (*body)["folder_id"].get<std::string>();
  session.size = (*body)["file_size"].get<std::uint64_t>();
  // The part size is copied into the session, so a later change of the option does not disturb
  // uploads already open. It must not be zero, since it is a divisor both here and in upload_part.
  session.part_size = world.options.box_part_size;
  if (!valid_name(session.name)) return box_error(world, 400, "item_name_invalid", "Item name invalid");
  if (session.size < world.options.box_min_session_size) {
    return box_error(world, 400, "file_size_too_small", "The file is too small for an upload session");
  }
  Item* parent = folder_of(world, session.folder_id);
  if (parent == nullptr) return not_found(world);
  if (Item* holder = world.box.child(parent->id, session.name, true)) return name_in_use(world, *holder, false);
  std::string id = world.token(32);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string base = fmt::format("{}/upload.box.com/api/2.0/files/upload_sessions/{}", world.address, id);
  Json answer{{"id", id},
              {"type", "upload_session"},
              {"session_expires_at", "2099-01-01T00:00:00-08:00"},
              {"part_size", session.part_size},
              {"total_parts", (session.size + session.part_size - 1) / session.part_size},
              {"num_parts_processed", 0},
              {"session_endpoints", Json{{"upload_part", base},
                                         {"commit", base + "/commit"},
                                         {"abort", base},
                                         {"list_parts", base + "/parts"},
                                         {"status", base},
                                         {"log_event", base + "/log"}}}};
  // The answer has to be built before this line, because it reads part_size from the session that
  // is moved away here.
  world.box_sessions[id] = std::move(session);
  return json_reply(201, answer);
}

Reply session_gone(World& world) { return box_error(world, 404, "not_found", "Upload session not found"); }

// Takes one part after checking its range, its place on the part grid and its digest, in that
// order. Parts may arrive in any order, since each is filed under its offset; a refused part
// leaves the session unchanged.
Reply upload_part(World& world, BoxSession& session, const Call& call) {
  // The total must equal the size given at opening, the last byte must lie inside the file, and
  // the range, inclusive at both ends, must be as long as the body: bytes 4 to 7 need a body of 4.
  auto range = parse_content_range(call.header("content-range"));
  if (!range || !range->first || range->total != session.size || *range->last >= session.size ||
      *range->last - *range->first + 1 != call.body.size()) {
    return box_error(world, 416, "range_not_satisfiable", "The Content-Range does not fit this session");
  }
  std::uint64_t first = *range->first;
  // Only the part that reaches the end of the file may be shorter than part_size. For 10 bytes in
  // parts of 4 the valid parts start at 0, 4 and 8 and hold 4, 4 and 2 bytes.
  bool last_part = *range->last + 1 == session.size;
  if (first % session.part_size != 0 || (!last_part && call.body.size() != session.part_size) ||
      (last_part && call.body.size() > session.part_size)) {
    return box_error(world, 416, "range_not_satisfiable", "Each part must be part_size bytes at a multiple of part_size");
  }
  if (!digest_matches(call.header("digest"), call.body)) {
    return box_error(world, 412, "precondition_failed", "The Digest header does not match the part");
  }
  // An offset is filled once. Later bytes for the same offset must be identical, so a part_id that
  // was handed out keeps naming the same content until commit.
  auto held = session.parts.find(first);
  if (held != session.parts.end()) {
    // The same part again (an answer lost on the way back) is answered as before.
    if (held->second.bytes == call.body) return json_reply(200, Json{{"part", part_json(held->second)}});
    return box_error(world, 416, "range_not_satisfiable", "A different part was already uploaded at this offset");
  }
  std::string part_id = world.token(8);
  // Maps each token character to a hex digit by its code modulo 16; 'k' is 107, which leaves 11
  // and becomes 'B'.
  for (char& c : part_id) c = "0123456789ABCDEF"[static_cast<unsigned char>(c) % 16];
  BoxPart& part = session.parts[first] = BoxPart{part_id, first, call.body};
  return json_reply(200, Json{{"part", part_json(part)}});
}

// Pages through the parts held so far by counting while walking the container. total_count covers
// all parts held, so a client can resume by comparing it with what it has sent.
Reply list_parts(BoxSession& session, const Call& call) {
  std::uint64_t offset = 0;
  std::uint64_t limit = 1000;
  if (auto it = call.query.find("offset"); it != call.query.end()) offset = parse_count(it->second).value_or(0);
  if (auto it = call.query.find("limit"); it != call.query.end()) limit = std::min<std::uint64_t>(parse_count(it->second).value_or(1000), 1000);
  Json entries = Json::array();
  std::uint64_t index = 0;
  for (const auto& [at, part] : session.parts) {
    if (index >= offset && index < offset + limit) entries.push_back(part_json(part));
    ++index;
  }
  return json_reply(200, Json{{"entries", entries}, {"limit", limit}, {"offset", offset}, {"total_count", session.parts.size()}});
}

// Joins the parts into the file. Every refusal returns before the session is erased, so the client
// can send missing parts or a corrected list and commit again.
Reply commit(World& world, const std::string& id, const Call& call) {
  BoxSession& session = world.box_sessions.at(id);
  auto body = parse_json(call.body);
  if (!body || !body->is_object() || !(*body)["parts"].is_array()) {
    return box_error(world, 400, "bad_request", "Invalid input: parts are required");
  }
  // The parts named must be the ones uploaded, covering the file from its first byte to its last.
  std::string bytes;
  for (const auto& named : (*body)["parts"]) {
    bool known = false;
    if (named.is_object() && named.contains("offset") && named["offset"].is_number_unsigned()) {
      auto held = session.parts.find(named["offset"].get<std::uint64_t>());
      // The offset must equal the number of bytes joined so far, which forces the list into file
      // order without gaps or repeats. With parts at 0 and 4 of 4 bytes each, naming 4 first fails
      // because nothing is joined yet, and naming 0 twice fails because 4 bytes are.
      known = held != session.parts.end() && named.value("part_id", "") == held->second.part_id &&
              held->first == bytes.size();
      if (known) bytes += held->second.bytes;
    }
    if (!known) return box_error(world, 400, "bad_request", "The parts do not match the parts uploaded");
  }
  // The loop shows only that the list has no holes; a list that stops early, or an empty one, is
  // caught by this comparison with the declared size.
  if (bytes.size() != session.size) return box_error(world, 400, "bad_request", "The parts do not cover the whole file");
  if (!digest_matches(call.header("digest"), bytes)) {
    return box_error(world, 412, "precondition_failed", "The Digest header does not match the file");
  }
  Item* parent = folder_of(world, session.folder_id);
  if (parent == nullptr) return not_found(world);
  if (Item* holder = world.box.child(parent->id, session.name, true)) return name_in_use(world, *holder, false);
  Item& made = world.add(Provider::Box, parent->id, session.name, false, world.stored_bytes(Provider::Box, std::move(bytes)));
  // This ends the life of the session reference, so nothing below may use it. The id stays valid
  // because it belongs to the call's segments and not to the erased entry.
  world.box_sessions.erase(id);
  return json_reply(201, Json{{"entries", Json::array({item_json(made, split_fields(call))})}, {"total_count", 1}});
}

}  // namespace

// Picks the handler by host, method and path, and gives nullopt when no route fits, leaving the
// answer to the caller. The token check comes before the routes on both hosts, so an unknown path
// with a refused token gets the refusal and not nullopt.
std::optional<Reply> box_answer(World& world, const Call& call) {
  const auto& s = call.segments;
  if (call.host == "api.box.com" && !s.empty() && s[0] == "2.0") {
    if (auto refused = world.refuse_bearer(Provider::Box, call)) return *refused;
    if (call.method == "GET" && call.is({"2.0", "folders", "*", "items"})) return folder_items(world, call);
    if (call.method == "POST" && call.is({"2.0", "folders"})) return create_box_folder(world, call);
    if (call.method == "OPTIONS" && call.is({"2.0", "files", "content"})) return preflight(world, call);
    if (call.method == "GET" && call.is({"2.0", "files", "*"})) return file_record(world, call);
    if (call.method == "DELETE" && call.is({"2.0", "files", "*"})) return delete_file(world, call);
    return std::nullopt;
  }
  // The size test comes before the indexing, so a short path is turned away and not read out of
  // bounds.
  if (call.host != "upload.box.com" || s.size() < 3 || s[0] != "api" || s[1] != "2.0") return std::nullopt;
  if (auto refused = world.refuse_bearer(Provider::Box, call)) return *refused;
  if (call.method == "POST" && call.is({"api", "2.0", "files", "content"})) return upload_box_file(world, call);
  if (call.method == "POST" && call.is({"api", "2.0", "files", "upload_sessions"})) return open_box_session(world, call);
  if (s.size() >= 5 && s[2] == "files" && s[3] == "upload_sessions") {
    // The session is looked up before the method is considered, so an unknown id gets 404 whatever
    // was asked of it. A known session with a method or path not listed below falls through to
    // nullopt.
    auto it = world.box_sessions.find(s[4]);
    if (it == world.box_sessions.end()) return session_gone(world);
    if (call.method == "PUT" && s.size() == 5) return upload_part(world, it->second, call);
    if (call.method == "DELETE" && s.size() == 5) {
      world.box_sessions.erase(it);
      return empty_reply(204);
    }
    if (call.method == "GET" && s.size() == 6 && s[5] == "parts") return list_parts(it->second, call);
    if (call.method == "POST" && s.size() == 6 && s[5] == "commit") return commit(world, s[4], call);
  }
  return std::nullopt;
}

}  // namespace tarnwick::cloud_standin
