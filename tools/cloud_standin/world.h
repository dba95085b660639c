// What the stand-in's providers share inside: the request as a handler sees it, the answer it
// makes, the in-memory folders and files of each provider, the issued codes and tokens and the
// open upload sessions. Everything here runs under the stand-in's one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin.h"
#include "standin_server.h"

namespace tarnwick::cloud_standin {

using Json = nlohmann::ordered_json;
using standin_server::Headers;

// A request as a provider's handler sees it.
struct Call {
  std::string method;
  std::string host;
  std::vector<std::string> segments;  // the path after the host, split at "/" and percent-decoded
  std::map<std::string, std::string> query;  // form-decoded; the first of a repeated name
  Headers headers;                            // names in lower case
  std::string body;
  std::string header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const;
  // True when the segments are exactly `want`, "*" matching any one segment.
  bool is(std::initializer_list<std::string_view> want) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
};

Reply json_reply(int status, const Json& body);
Reply empty_reply(int status);

// One folder or file at a provider. The top folder is an item too, named "".
struct Item {
  std::string id;
  std::string parent;  // id of the parent folder; empty for the top folder
  std::string name;
  bool folder = false;
  bool trashed = false;
  std::string mime;  // Drive's mimeType
  std::string bytes;
  std::uint64_t order = 0;  // creation order, for listings
  // The provider's checksum of `bytes`, made on first use: a listing of large files must not
  // hash them all again. Whoever replaces `bytes` clears it.
  mutable std::optional<std::string> checksum;
};

// Dropbox's content hash, Box's SHA-1 or Drive's MD5 of a file, in lower-case hex.
const std::string& checksum_of(Provider provider, const Item& item);

struct Store {
  std::string root_id;
  std::map<std::string, Item> items;

  Item* find(std::string_view id);
  // The item of that name in the folder, compared without regard to ASCII case when `fold_case`
  // (Dropbox and Box refuse a second item that differs only in case; Drive allows it).
  Item* child(std::string_view parent, std::string_view name, bool fold_case, bool include_trashed = false);
  std::vector<const Item*> children(std::string_view parent) const;  // in creation order
  std::vector<const Item*> all() const;                              // in creation order
};

struct DropboxSession {
  std::string bytes;
};

struct BoxPart {
  std::string part_id;
  std::uint64_t offset = 0;
  std::string bytes;
};

struct BoxSession {
  std::string name;
  std::string folder_id;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::map<std::uint64_t, BoxPart> parts;  // by offset
};

struct DriveSession {
  std::string name;
  std::vector<std::string> parents;
  std::uint64_t total = 0;
  std::string fields;
  std::string bytes;
  std::optional<std::string> file_id;  // once complete
};

struct IssuedCode {
  Provider provider = Provider::Dropbox;
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;  // empty without PKCE
  bool offline = false;
  std::chrono::steady_clock::time_point expires;
};

struct AccessToken {
  std::size_t grant = 0;
  std::chrono::steady_clock::time_point expires;
  bool expired = false;
};

struct World {
  Options options;
  std::string address;
  std::mt19937_64 random{std::random_device{}()};
  std::uint64_t next_order = 1;
  std::uint64_t next_box_id = 1000;

  Store dropbox, box, drive;
  std::map<std::string, DropboxSession> dropbox_sessions;
  std::map<std::string, BoxSession> box_sessions;
  std::map<std::string, DriveSession> drive_sessions;
  std::optional<std::uint64_t> keep_only_next_drive_chunk;
  // By provider: the next file stored from an upload keeps only this many of its first bytes.
  std::optional<std::uint64_t> store_next_upload_short[3];

  std::map<std::string, IssuedCode> codes;
  std::vector<Grant> grants;
  std::map<std::string, AccessToken> access_tokens;
  bool rotate[3] = {false, true, false};

  World();
  Store& store(Provider provider);
  std::string token(std::size_t length);  // letters and digits
  std::string new_item_id(Provider provider);
  Item& add(Provider provider, std::string parent, std::string name, bool folder, std::string bytes = {});
  // The bytes an upload leaves stored: all of them, or only the first ones once after
  // CloudStandIn::store_next_upload_short.
  std::string stored_bytes(Provider provider, std::string bytes);

  // The new access token of a grant, with its lifetime in seconds.
  std::pair<std::string, std::int64_t> issue_access(std::size_t grant);
  std::size_t new_grant(Provider provider, bool offline);
  // The refusal of a request whose bearer token is missing, unknown, expired, revoked or another
  // provider's, in the provider's format; none when the token is good.
  std::optional<Reply> refuse_bearer(Provider provider, const Call& call);
};

// The routes of each provider. They answer none for a route they do not serve.
std::optional<Reply> oauth_answer(World& world, const Call& call);
std::optional<Reply> dropbox_answer(World& world, const Call& call);
std::optional<Reply> box_answer(World& world, const Call& call);
std::optional<Reply> drive_answer(World& world, const Call& call);

// Dropbox addresses folders by path: the folder at `path`, made with the folders on the way when
// missing; none for a malformed path or a file in the way.
Item* dropbox_folder_at(World& world, std::string_view path);
std::string dropbox_display_path(World& world, const Item& item);

// Shared text and digest helpers.
using standin_server::base64;
using standin_server::form_decode;
using standin_server::form_encode;
using standin_server::hex;
using standin_server::html_escape;
using standin_server::lower_ascii;
using standin_server::parse_form;
using standin_server::percent_decode;
std::string base64url(std::string_view bytes);  // without padding
std::string sha1(std::string_view bytes);       // raw digests
std::string sha256(std::string_view bytes);
std::string md5(std::string_view bytes);
std::optional<Json> parse_json(std::string_view text);
// "bytes a-b/total" or "bytes */total"; first and last are absent for the second form.
struct ContentRange {
  std::optional<std::uint64_t> first, last;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);
std::optional<std::uint64_t> parse_count(std::string_view text);
// The parts of a multipart body, each with its header block (lower-case names) and content.
struct Part {
  Headers headers;
  std::string content;
  std::string header(std::string_view lower_name) const;
};
std::optional<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body);

}  // namespace tarnwick::cloud_standin
