// Google Drive API v3 as the app uses it: file searches with the "q" expressions the app builds,
// file records with a field list, folder creation, multipart uploads and resumable sessions
// (308 with Range while incomplete, the file record once complete). Drive allows several items
// of one name in a folder; "root" names the top folder.
#include <variant>

#include <fmt/format.h>

#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

// A new item becomes a folder exactly when its metadata carries this type; add_file makes the
// comparison.
constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";
// An unfinished resumable upload is cut back to a multiple of this, 262144 bytes. In session_put a
// chunk that ends at 300000 of a longer file is kept up to 262144, and the client has to send the
// other 37856 bytes again.
constexpr std::uint64_t kChunkGranule = 256 * 1024;

// Writes the message twice, at the top of the error and in its single detail entry, while the
// reason stands only in the detail. A location is always labelled as a parameter, and both members
// are left out when it is empty.
Reply drive_error(int status, std::string_view reason, std::string_view message,
                  std::string_view location = {}) {
  Json detail{{"domain", "global"}, {"reason", reason}, {"message", message}};
  if (!location.empty()) {
    detail["locationType"] = "parameter";
    detail["location"] = location;
  }
  return json_reply(status, Json{{"error", Json{{"code", status}, {"message", message}, {"errors", Json::array({detail})}}}});
}

Reply file_not_found(std::string_view id) {
  return drive_error(404, "notFound", fmt::format("File not found: {}.", id), "fileId");
}

// Turns the alias "root" into the real id of the top folder and looks up any other id as given.
// The result is null for an unknown id, and it may be a file, so callers that need a folder must
// test for one.
Item* resolve(World& world, std::string_view id) {
  return world.drive.find(id == "root" ? std::string_view(world.drive.root_id) : id);
}

// Splits at commas, trims spaces and drops empty pieces: " id, name ,," gives id and name. As npos
// + 1 wraps to 0, a text without a further comma has to be replaced by an empty view, or the loop
// would never end.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return out;
}

// A file as Drive shows it: the members named in `fields`, or its short default record.
Json file_json(World& world, const Item& item, const std::vector<std::string>& fields) {
  std::vector<std::string> wanted = fields.empty() ? std::vector<std::string>{"kind", "id", "name", "mimeType"} : fields;
  Json out = Json::object();
  for (const auto& field : wanted) {
    if (field == "kind") out["kind"] = "drive#file";
    if (field == "id") out["id"] = item.id;
    if (field == "name") out["name"] = item.name;
    if (field == "mimeType") out["mimeType"] = item.mime;
    if (field == "trashed") out["trashed"] = item.trashed;
    if (field == "parents") out["parents"] = Json::array({item.parent == world.drive.root_id ? world.drive.root_id : item.parent});
    // Drive writes sizes as decimal text, and folders have neither size nor checksum.
    if (field == "size" && !item.folder) out["size"] = std::to_string(item.bytes.size());
    if (field == "md5Checksum" && !item.folder) out["md5Checksum"] = checksum_of(Provider::Drive, item);
  }
  return out;
}

// For calls that answer with one file, where the parameter is a flat list. list_files needs its
// own reading because its file members sit inside brackets.
std::vector<std::string> fields_of(const Call& call) {
  auto it = call.query.find("fields");
  return it == call.query.end() ? std::vector<std::string>{} : split_list(it->second);
}

// ----- search expressions: the conjunctions of the clauses the app writes

struct Clause {
  enum class Kind { NameIs, NameIsNot, InParents, MimeIs, MimeIsNot, Trashed } kind;
  std::string value;
  bool flag = false;
};

// Reads a search from left to right in a single pass: clauses joined by "and", with no "or", no
// "not" and no brackets. It keeps only a view of the text, so the string must outlive the reader.
class QueryReader {
 public:
  explicit QueryReader(std::string_view text) : text_(text) {}

  // Gives nullopt at the first thing it does not understand, never a partial list. "'root' in
  // parents and trashed = false" gives InParents with root, then Trashed with false. An empty text
  // or a trailing "and" fails, because a clause must follow.
  std::optional<std::vector<Clause>> read() {
    std::vector<Clause> clauses;
    while (true) {
      auto clause = read_clause();
      if (!clause) return std::nullopt;
      clauses.push_back(std::move(*clause));
      skip_space();
      if (at_end()) return clauses;
      if (word() != "and") return std::nullopt;
    }
  }

 private:
  std::optional<Clause> read_clause() {
    skip_space();
    // The parent clause is the only one that starts with its value, so a leading quote decides the
    // form.
    if (peek() == '\'') {
      auto value = quoted();
      // The short-circuit matters: each word() call moves the position on, so "in" has to be read
      // and accepted before "parents" is read.
      if (!value || word() != "in" || word() != "parents") return std::nullopt;
      return Clause{Clause::Kind::InParents, *value};
    }
    std::string field = word();
    std::string op = operator_();
    if (field == "trashed" && op == "=") {
      std::string value = word();
      if (value != "true" && value != "false") return std::nullopt;
      return Clause{Clause::Kind::Trashed, {}, value == "true"};
    }
    // Names and types can be compared for equality or inequality only. An unknown field or a
    // missing operator ends up here too, since word() and operator_() answer with an empty string
    // when they find nothing.
    if ((field != "name" && field != "mimeType") || (op != "=" && op != "!=")) return std::nullopt;
    auto value = quoted();
    if (!value) return std::nullopt;
    if (field == "name") return Clause{op == "=" ? Clause::Kind::NameIs : Clause::Kind::NameIsNot, *value};
    return Clause{op == "=" ? Clause::Kind::MimeIs : Clause::Kind::MimeIsNot, *value};
  }

  // Reads a quoted value and leaves the position after the closing quote. A backslash makes the
  // next character literal, so 'it\'s' is read as it's. A value with no closing quote gives
  // nullopt.
  std::optional<std::string> quoted() {
    skip_space();
    if (peek() != '\'') return std::nullopt;
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '\\' && pos_ < text_.size()) {
        out += text_[pos_++];
      } else if (c == '\'') {
        return out;
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }

  // Takes a run of letters, which may be empty, and stops at the first other character;
  // "trashed=false" therefore reads the same as the spaced form. Case is kept, so "AND" does not
  // join clauses.
  std::string word() {
    skip_space();
    std::size_t start = pos_;
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_])) != 0) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string operator_() {
    skip_space();
    if (text_.substr(pos_, 2) == "!=") {
      pos_ += 2;
      return "!=";
    }
    if (peek() == '=') {
      ++pos_;
      return "=";
    }
    return {};
  }

  void skip_space() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  // Gives a zero character at the end of the text, which equals none of the characters looked for,
  // so callers need no separate test for the end.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }

  std::string_view text_;
  // Never runs past text_.size(), because each step forward follows a check that the character is
  // there. The substr calls in word and operator_ rely on this, as they throw for a start beyond
  // the end.
  std::size_t pos_ = 0;
};

// An item must satisfy every clause, so an empty list lets each item through, trashed ones
// included; a search leaves those out only by saying trashed = false.
bool matches(World& world, const Item& item, const std::vector<Clause>& clauses) {
  for (const auto& clause : clauses) {
    switch (clause.kind) {
      case Clause::Kind::NameIs: if (item.name != clause.value) return false; break;
      case Clause::Kind::NameIsNot: if (item.name == clause.value) return false; break;
      case Clause::Kind::MimeIs: if (item.mime != clause.value) return false; break;
      case Clause::Kind::MimeIsNot: if (item.mime == clause.value) return false; break;
      case Clause::Kind::Trashed: if (item.trashed != clause.flag) return false; break;
      case Clause::Kind::InParents: {
        // Resolving the value lets 'root' work here as well. An unknown parent matches nothing, so
        // the search comes back empty and not with an error.
        Item* parent = resolve(world, clause.value);
        if (parent == nullptr || item.parent != parent->id) return false;
        break;
      }
    }
  }
  return true;
}

// Filters the items, then answers one page of the matches. The filter runs afresh for each request
// and a page token is just a position in its result, so a client must repeat the same q with the
// token, and changes between two pages shift what follows.
Reply list_files(World& world, const Call& call) {
  std::vector<Clause> clauses;
  if (auto q = call.query.find("q"); q != call.query.end()) {
    auto read = QueryReader(q->second).read();
    if (!read) return drive_error(400, "invalid", "Invalid Value", "q");
    clauses = std::move(*read);
  }
  std::uint64_t page = 100;
  if (auto it = call.query.find("pageSize"); it != call.query.end()) {
    auto size = parse_count(it->second);
    // A page size out of range is refused here, where the Box listing would quietly adjust it.
    // Only a valid size goes on to be lowered by the configured page size, which counts as at
    // least 1.
    if (!size || *size < 1 || *size > 1000) return drive_error(400, "invalid", "Invalid Value", "pageSize");
    page = *size;
  }
  page = std::min<std::uint64_t>(page, static_cast<std::uint64_t>(std::max(1, world.options.drive_page_size)));
  std::uint64_t offset = 0;
  if (auto it = call.query.find("pageToken"); it != call.query.end()) {
    // The token is "pg~" and the position of the next match. With 5 matches and pages of 2, the
    // replies carry pg~2 and pg~4, and the third has no token because it reaches the end.
    auto at = it->second.rfind("pg~", 0) == 0 ? parse_count(std::string_view(it->second).substr(3)) : std::nullopt;
    if (!at) return drive_error(400, "invalid", "Invalid Value", "pageToken");
    offset = *at;
  }
  // "nextPageToken,files(id,name)": the members asked for each file sit inside files(...).
  std::string fields = call.query.count("fields") ? call.query.at("fields") : std::string{};
  std::vector<std::string> file_fields;
  // A client that lists its fields without nextPageToken gets no token even when more matches
  // remain.
  bool wants_token = fields.empty() || fields.find("nextPageToken") != std::string::npos;
  if (auto open = fields.find("files("); open != std::string::npos) {
    auto close = fields.find(')', open);
    if (close == std::string::npos) return drive_error(400, "invalidParameter", "Invalid field selection", "fields");
    // The 6 is the length of "files(". In the example above it starts at 14 and the closing
    // bracket is at 27, so the list starts at 20 and is 27 - 14 - 6 = 7 characters long:
    // "id,name".
    file_fields = split_list(std::string_view(fields).substr(open + 6, close - open - 6));
  }
  std::vector<const Item*> found;
  for (const Item* item : world.drive.all()) {
    if (matches(world, *item, clauses)) found.push_back(item);
  }
  Json files = Json::array();
  std::uint64_t end = std::min<std::uint64_t>(found.size(), offset + page);
  for (std::uint64_t i = offset; i < end; ++i) files.push_back(file_json(world, *found[i], file_fields));
  Json answer = Json::object();
  if (fields.empty()) answer["kind"] = "drive#fileList";
  if (wants_token && end < found.size()) answer["nextPageToken"] = fmt::format("pg~{}", end);
  if (fields.empty()) answer["incompleteSearch"] = false;
  answer["files"] = files;
  return json_reply(200, answer);
}

Reply get_file(World& world, const Call& call) {
  Item* item = resolve(world, call.segments[3]);
  if (item == nullptr) return file_not_found(call.segments[3]);
  return json_reply(200, file_json(world, *item, fields_of(call)));
}

// An update of a file's record; the stand-in takes "trashed" only, the one change the app makes.
Reply update_file(World& world, const Call& call) {
  Item* item = resolve(world, call.segments[3]);
  // The top folder cannot be changed, whether it is named by the alias or by its own id, and is
  // answered as if it were unknown.
  if (item == nullptr || item->id == world.drive.root_id) return file_not_found(call.segments[3]);
  auto body = parse_json(call.body);
  if (!body || !body->is_object()) return drive_error(400, "parseError", "Parse Error");
  for (const auto& [key, value] : body->items()) {
    if (key != "trashed" || !value.is_boolean()) return drive_error(400, "invalid", "Invalid Value", key);
    item->trashed = value.get<bool>();
  }
  return json_reply(200, file_json(world, *item, fields_of(call)));
}

// Starts as an untitled item. An empty mime means that the client named none, and add_file then
// chooses one.
struct Metadata {
  std::string name = "Untitled";
  std::string mime;
  std::string parent;  // the item id of the parent folder
};

// The metadata of a new file, or the refusal of it.
std::variant<Metadata, Reply> read_metadata(World& world, std::string_view text) {
  Metadata out;
  Json body = Json::object();
  if (!text.empty()) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return drive_error(400, "parseError", "Parse Error");
    body = *json;
  }
  if (body.contains("name") && body["name"].is_string()) out.name = body["name"].get<std::string>();
  if (body.contains("mimeType") && body["mimeType"].is_string()) out.mime = body["mimeType"].get<std::string>();
  std::string parent = "root";
  if (body.contains("parents")) {
    const Json& parents = body["parents"];
    // At most one parent is accepted. An empty array counts as no parent at all and keeps the top
    // folder.
    if (!parents.is_array() || parents.size() > 1 || (parents.size() == 1 && !parents[0].is_string())) {
      return drive_error(400, "invalid", "Invalid Value", "parents");
    }
    if (parents.size() == 1) parent = parents[0].get<std::string>();
  }
  Item* folder = resolve(world, parent);
  if (folder == nullptr || !folder->folder) return file_not_found(parent);
  // Stores the resolved id and not the text sent, so the "root" alias never reaches a stored item
  // or a session.
  out.parent = folder->id;
  return out;
}

// Adds the item and settles its type: the metadata's own type first, then the type of the media
// part, then application/octet-stream. The media type has no say in whether the item is a folder.
Item& add_file(World& world, const Metadata& metadata, std::string bytes, std::string_view media_type) {
  bool folder = metadata.mime == kFolderType;
  Item& item = world.add(Provider::Drive, metadata.parent, metadata.name, folder, std::move(bytes));
  item.mime = !metadata.mime.empty() ? metadata.mime : !media_type.empty() ? std::string(media_type) : "application/octet-stream";
  return item;
}

Reply create(World& world, const Call& call) {
  auto metadata = read_metadata(world, call.body);
  if (auto* reply = std::get_if<Reply>(&metadata)) return *reply;
  // Without the folder type this makes a file of zero bytes, since a plain creation carries
  // metadata only.
  Item& made = add_file(world, std::get<Metadata>(metadata), {}, {});
  return json_reply(200, file_json(world, made, fields_of(call)));
}

// The parts are told apart by order alone, metadata first and media second; unlike the Box upload,
// no part names are checked.
Reply multipart_upload(World& world, const Call& call) {
  auto parts = parse_multipart(call.header("content-type"), call.body);
  if (call.header("content-type").rfind("multipart/related", 0) != 0 || !parts || parts->size() != 2) {
    return drive_error(400, "badContent", "Multipart upload needs a metadata part and a media part");
  }
  auto metadata = read_metadata(world, parts->at(0).content);
  if (auto* reply = std::get_if<Reply>(&metadata)) return *reply;
  // Moving the content out leaves the headers of that part intact, so its content type can still
  // be read in the same call.
  Item& made = add_file(world, std::get<Metadata>(metadata), world.stored_bytes(Provider::Drive, std::move(parts->at(1).content)),
                        parts->at(1).header("content-type"));
  return json_reply(200, file_json(world, made, fields_of(call)));
}

// Checks the metadata once and stores what the later requests need, as the PUTs carry only bytes
// and a range. The client finds its upload again through the upload_id in the Location header.
Reply open_drive_session(World& world, const Call& call) {
  auto metadata = read_metadata(world, call.body);
  if (auto* reply = std::get_if<Reply>(&metadata)) return *reply;
  DriveSession session;
  session.name = std::get<Metadata>(metadata).name;
  session.parents = {std::get<Metadata>(metadata).parent};
  // The file record is sent only when the last byte arrives, so the field list of this first
  // request has to be kept until then.
  session.fields = call.query.count("fields") ? call.query.at("fields") : std::string{};
  auto length = parse_count(call.header("x-upload-content-length"));
  if (!length) return drive_error(400, "required", "X-Upload-Content-Length is required by this stand-in");
  session.total = *length;
  std::string id = "ABPt" + world.token(60);
  world.drive_sessions[id] = std::move(session);
  Reply reply = empty_reply(200);
  reply.headers.emplace_back("Location", fmt::format("{}/www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id={}",
                                                     world.address, id));
  return reply;
}

// Needs a session whose file_id is set. The file is looked up again each time, so a repeated
// request shows its present record, or a 404 if it has gone.
Reply stored(World& world, const DriveSession& session) {
  Item* item = world.drive.find(*session.file_id);
  if (item == nullptr) return file_not_found(*session.file_id);
  return json_reply(200, file_json(world, *item, split_list(session.fields)));
}

Reply incomplete(const DriveSession& session) {
  Reply reply = empty_reply(308);
  // The range is inclusive, so 262144 bytes held are reported as bytes=0-262143. With nothing held
  // the header is left out, since 0 - 1 would wrap to a huge number.
  if (!session.bytes.empty()) reply.headers.emplace_back("Range", fmt::format("bytes=0-{}", session.bytes.size() - 1));
  return reply;
}

// Takes a chunk or a status query and answers 308 until the last byte is in. Clients must go on
// from the Range in the reply and not from what they sent, because less than the whole chunk may
// have been kept.
Reply session_put(World& world, DriveSession& session, const Call& call) {
  auto range = parse_content_range(call.header("content-range"));
  if (!range || range->total != session.total) {
    return drive_error(400, "badContent", "Content-Range is missing or does not match the upload's length");
  }
  // This has to come before the chunk handling. The bytes are cleared once the file is stored, so
  // a repeated final chunk would otherwise look like a gap; instead it gets the file record again.
  if (session.file_id) return stored(world, session);
  // A range without a first byte asks how much has arrived, and must come with an empty body.
  if (!range->first) {
    if (!call.body.empty()) return drive_error(400, "badContent", "A status query carries no bytes");
    return incomplete(session);
  }
  if (*range->last - *range->first + 1 != call.body.size() || *range->last >= session.total) {
    return drive_error(400, "badContent", "The body does not match its Content-Range");
  }
  std::uint64_t first = *range->first;
  // A chunk may start at or before this point, but not after it, because held - first below would
  // wrap.
  std::uint64_t held = session.bytes.size();
  // Bytes after a gap are not taken; the 308 tells the client where to go on.
  if (first > held) return incomplete(session);
  std::uint64_t end = first + call.body.size();
  // A chunk that does not end the file is kept to a multiple of 256 KiB, as Drive asks of chunks.
  if (end < session.total) end -= end % kChunkGranule;
  // Cuts a single chunk short and then clears itself, so only one PUT is affected. It comes after
  // the rounding, so the amount held may then be no multiple of 256 KiB.
  if (world.keep_only_next_drive_chunk) {
    end = std::min(end, first + *world.keep_only_next_drive_chunk);
    world.keep_only_next_drive_chunk.reset();
  }
  // Skips what is already held: with 262144 bytes held, a chunk covering 0 to 524287 adds only its
  // second half. The test keeps end - held from wrapping when a chunk brings nothing new.
  if (end > held) session.bytes += call.body.substr(held - first, end - held);
  if (session.bytes.size() < session.total) return incomplete(session);
  Metadata metadata{session.name, {}, session.parents.front()};
  // The parent was checked at opening, but it may have gone while the chunks were arriving.
  if (world.drive.find(metadata.parent) == nullptr) return file_not_found(metadata.parent);
  session.file_id = add_file(world, metadata, world.stored_bytes(Provider::Drive, std::move(session.bytes)), {}).id;
  // A moved-from string has an unspecified value, so it is emptied explicitly. The session itself
  // stays in the world, which is what lets a repeated PUT find its file_id.
  session.bytes.clear();
  return stored(world, session);
}

}  // namespace

// Gives nullopt for other hosts and for paths outside the API, before any token check. Within the
// API the token is checked first, and an unknown route under drive/v3 then gives nullopt, while a
// bad request on the upload path gets a 400 about uploadType.
std::optional<Reply> drive_answer(World& world, const Call& call) {
  if (call.host != "www.googleapis.com") return std::nullopt;
  bool api = call.segments.size() >= 3 && call.segments[0] == "drive" && call.segments[1] == "v3";
  bool upload = call.is({"upload", "drive", "v3", "files"});
  if (!api && !upload) return std::nullopt;
  if (auto refused = world.refuse_bearer(Provider::Drive, call)) return *refused;
  if (api && call.method == "GET" && call.is({"drive", "v3", "files"})) return list_files(world, call);
  if (api && call.method == "GET" && call.is({"drive", "v3", "files", "*"})) return get_file(world, call);
  if (api && call.method == "POST" && call.is({"drive", "v3", "files"})) return create(world, call);
  if (api && call.method == "PATCH" && call.is({"drive", "v3", "files", "*"})) return update_file(world, call);
  if (!upload) return std::nullopt;
  std::string type = call.query.count("uploadType") ? call.query.at("uploadType") : std::string{};
  if (call.method == "POST" && type == "multipart") return multipart_upload(world, call);
  if (call.method == "POST" && type == "resumable") return open_drive_session(world, call);
  // A PUT is recognised by its upload_id alone and needs no uploadType, though the address handed
  // out by open_drive_session carries both.
  if (call.method == "PUT" && call.query.count("upload_id")) {
    auto it = world.drive_sessions.find(call.query.at("upload_id"));
    if (it == world.drive_sessions.end()) return drive_error(404, "notFound", "The upload session was not found.");
    return session_put(world, it->second, call);
  }
  return drive_error(400, "invalid", "Invalid Value", "uploadType");
}

}  // namespace tarnwick::cloud_standin
