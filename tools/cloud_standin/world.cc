/*
 * Holds the in-memory state that the provider handlers work on, and the parsing and digest helpers
 * they share. A handler first passes its request to refuse_bearer, which follows the token in
 * access_tokens to its grant, and goes on only when that yields no refusal. It then finds or adds
 * items in the provider's Store, whose map is keyed by id while listings and name lookups go by
 * the creation counter. Tokens refer to grants by index, so a grant must exist before issue_access
 * is called for it.
 */
#include "world.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>
#include <glib.h>

namespace tarnwick::cloud_standin {

// ---------------------------------------------------------------------------------------------
// Requests and answers

std::string Call::header(std::string_view lower_name) const {
  // Names are compared exactly, so the argument must already be in lower case. The first of
  // several headers with the same name wins.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  // An absent header and an empty one look the same here; has_header tells them apart.
  return {};
}

bool Call::has_header(std::string_view lower_name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; });
}

bool Call::is(std::initializer_list<std::string_view> want) const {
  return standin_server::segments_match(segments, want);
}

std::string Part::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

Reply json_reply(int status, const Json& body) { return {status, body.dump(), "application/json", {}}; }

Reply empty_reply(int status) { return {status, "", "text/plain", {}}; }

// ---------------------------------------------------------------------------------------------
// Folders and files

Item* Store::find(std::string_view id) {
  // The map compares std::string keys only, so the view has to be copied for the lookup.
  auto it = items.find(std::string(id));
  return it == items.end() ? nullptr : &it->second;
}

// Names may repeat within a folder, so the whole map is scanned and the match created first wins,
// whatever its id. The pointer stays usable while other items are added, because std::map does not
// move its nodes.
Item* Store::child(std::string_view parent, std::string_view name, bool fold_case, bool include_trashed) {
  Item* found = nullptr;
  for (auto& [id, item] : items) {
    // The root's parent is empty, so without the id test a search with an empty parent could
    // return the root itself.
    if (item.parent != parent || item.id == root_id) continue;
    if (item.trashed && !include_trashed) continue;
    bool same = fold_case ? lower_ascii(item.name) == lower_ascii(name) : item.name == name;
    if (same && (found == nullptr || item.order < found->order)) found = &item;
  }
  return found;
}

// Trashed items are included; a caller that must hide them filters on the flag.
std::vector<const Item*> Store::children(std::string_view parent) const {
  std::vector<const Item*> out;
  for (const auto& [id, item] : items) {
    if (item.parent == parent && item.id != root_id) out.push_back(&item);
  }
  // The map yields ids in string order, which is not creation order even for Box's counter:
  // "10000" comes before "1001".
  std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
  return out;
}

std::vector<const Item*> Store::all() const {
  std::vector<const Item*> out;
  for (const auto& [id, item] : items) {
    if (item.id != root_id) out.push_back(&item);
  }
  std::sort(out.begin(), out.end(), [](const Item* a, const Item* b) { return a->order < b->order; });
  return out;
}

const std::string& checksum_of(Provider provider, const Item& item) {
  // Fills the cache through a const Item, which works because the field is mutable. The returned
  // reference points into the item, so it must not be used after the checksum is cleared or the
  // item is erased.
  if (!item.checksum) {
    item.checksum = provider == Provider::Dropbox ? dropbox_content_hash(item.bytes)
                    : provider == Provider::Box   ? hex(sha1(item.bytes))
                                                  : hex(md5(item.bytes));
  }
  return *item.checksum;
}

World::World() {
  dropbox.root_id = "id:root";
  box.root_id = "0";
  drive.root_id = "0AStandInDriveRootFolder";
  // Each root keeps an empty name and parent, and order 0, below the 1 at which next_order starts.
  for (Store* store : {&dropbox, &box, &drive}) {
    Item root;
    root.id = store->root_id;
    root.folder = true;
    store->items.emplace(root.id, root);
  }
}

Store& World::store(Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return dropbox;
    case Provider::Box: return box;
    case Provider::Drive: return drive;
  }
  return dropbox;
}

std::string World::token(std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are inclusive. The array holds 62 characters and a terminating NUL, so sizeof
  // gives 63 and the highest index drawn is 61, the "9".
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += kAlphabet[pick(random)];
  return out;
}

std::string World::new_item_id(Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return "id:" + token(22);
    case Provider::Box: return std::to_string(next_box_id++);
    case Provider::Drive: return "1" + token(32);
  }
  return token(16);
}

// Neither looks up the parent nor refuses a name already taken, so callers settle both beforehand.
// The returned reference stays valid as further items are added.
Item& World::add(Provider provider, std::string parent, std::string name, bool folder, std::string bytes) {
  Item item;
  item.id = new_item_id(provider);
  item.parent = std::move(parent);
  item.name = std::move(name);
  item.folder = folder;
  item.bytes = std::move(bytes);
  item.order = next_order++;
  auto& items = store(provider).items;
  // The pair builds its key before its value, so the id is copied before the item is moved from.
  return items.emplace(item.id, std::move(item)).first->second;
}

std::string World::stored_bytes(Provider provider, std::string bytes) {
  // The provider's numeric value is the array index, so it must stay within 0 to 2.
  auto& short_by = store_next_upload_short[static_cast<int>(provider)];
  if (short_by) {
    // The minimum keeps resize from padding a short upload with zero bytes: a limit of 10 leaves a
    // 4-byte upload at 4 bytes. The limit is used up even then.
    bytes.resize(std::min<std::uint64_t>(bytes.size(), *short_by));
    short_by.reset();
  }
  return bytes;
}

std::size_t World::new_grant(Provider provider, bool offline) {
  Grant grant;
  grant.provider = provider;
  if (offline) grant.refresh_token = "rt-" + token(40);
  grants.push_back(std::move(grant));
  // The index is the grant's handle and survives growth of the vector, but erasing or reordering
  // grants would make issued tokens point at the wrong one.
  return grants.size() - 1;
}

std::pair<std::string, std::int64_t> World::issue_access(std::size_t grant) {
  Provider provider = grants[grant].provider;
  std::chrono::seconds life = provider == Provider::Dropbox ? options.dropbox_token_life
                              : provider == Provider::Box   ? options.box_token_life
                                                            : options.drive_token_life;
  std::string value = (provider == Provider::Dropbox ? "sl." : provider == Provider::Box ? "bx." : "ya29.") + token(48);
  // The token is recorded twice: here for lookup by value, and in the grant's own list. The steady
  // clock keeps lifetimes unaffected by changes to the system time.
  access_tokens[value] = AccessToken{grant, std::chrono::steady_clock::now() + life, false};
  grants[grant].access_tokens.push_back(value);
  return {value, static_cast<std::int64_t>(life.count())};
}

std::optional<Reply> World::refuse_bearer(Provider provider, const Call& call) {
  std::string authorization = call.header("authorization");
  bool expired = false;
  bool good = false;
  if (authorization.rfind("Bearer ", 0) == 0) {
    auto it = access_tokens.find(authorization.substr(7));
    if (it != access_tokens.end() && grants[it->second.grant].provider == provider &&
        !grants[it->second.grant].revoked) {
      // A token ends by its flag or by its time, whichever comes first. This is reached only for a
      // known token of this provider with a live grant, so a revoked token counts as invalid even
      // when it is also past its time.
      expired = it->second.expired || std::chrono::steady_clock::now() >= it->second.expires;
      good = !expired;
    }
  }
  if (good) return std::nullopt;
  switch (provider) {
    case Provider::Dropbox: {
      // Only Dropbox's answer distinguishes an expired token from an invalid one; the other two
      // send the same refusal for both.
      std::string tag = expired ? "expired_access_token" : "invalid_access_token";
      return json_reply(401, Json{{"error_summary", tag + "/"}, {"error", Json{{".tag", tag}}}});
    }
    case Provider::Box: {
      Reply reply = empty_reply(401);
      reply.headers.emplace_back("WWW-Authenticate",
                                 "Bearer realm=\"Service\", error=\"invalid_token\", "
                                 "error_description=\"The access token provided is invalid.\"");
      return reply;
    }
    case Provider::Drive: {
      std::string message =
          "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
          "valid authentication credential.";
      Reply reply = json_reply(
          401, Json{{"error", Json{{"code", 401},
                                   {"message", message},
                                   {"errors", Json::array({Json{{"message", "Invalid Credentials"},
                                                                {"domain", "global"},
                                                                {"reason", "authError"},
                                                                {"location", "Authorization"},
                                                                {"locationType", "header"}}})},
                                   {"status", "UNAUTHENTICATED"}}}});
      reply.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\", error=\"invalid_token\"");
      return reply;
    }
  }
  return empty_reply(401);
}

// ---------------------------------------------------------------------------------------------
// Text

namespace {

using standin_server::digest;

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Swaps the two characters that have a special meaning in URLs and drops the padding: the bytes FB
// FF give "+/8=" in base64 and "-_8" here.
std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string sha1(std::string_view bytes) { return digest(G_CHECKSUM_SHA1, bytes); }
std::string sha256(std::string_view bytes) { return digest(G_CHECKSUM_SHA256, bytes); }
std::string md5(std::string_view bytes) { return digest(G_CHECKSUM_MD5, bytes); }

std::string dropbox_content_hash(std::string_view bytes) {
  constexpr std::size_t kBlock = 4 * 1024 * 1024;
  std::string blocks;
  // The raw 32-byte digests are joined, not their hex form, and the last block may be short. A 9
  // MiB file gives blocks of 4, 4 and 1 MiB, so the outer hash runs over 96 bytes; an empty file
  // gives the hash of no bytes.
  for (std::size_t at = 0; at < bytes.size(); at += kBlock) blocks += sha256(bytes.substr(at, kBlock));
  return hex(sha256(blocks));
}

std::optional<Json> parse_json(std::string_view text) {
  try {
    // The text "null" is valid and returns a Json null, which is not the same as the empty
    // optional for malformed text.
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  // Nineteen nines still fit in 64 bits, so the loop can't overflow. Longer text is refused even
  // if its value would fit, as with leading zeros.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// "bytes 0-99/250" gives first 0, last 99 and total 250, with last inclusive. The total must be a
// number, and last is not compared with it here.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  std::string text = trim(value);
  if (text.rfind("bytes ", 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(6);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange range;
  auto total = parse_count(rest.substr(slash + 1));
  if (!total) return std::nullopt;
  range.total = *total;
  std::string_view span = rest.substr(0, slash);
  if (span == "*") return range;
  auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  range.first = parse_count(span.substr(0, dash));
  range.last = parse_count(span.substr(dash + 1));
  // Equal ends are accepted, since "5-5" is a range of one byte.
  if (!range.first || !range.last || *range.last < *range.first) return std::nullopt;
  return range;
}

std::optional<std::vector<Part>> parse_multipart(std::string_view content_type, std::string_view body) {
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string boundary(content_type.substr(at + 9));
  if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return std::nullopt;
  std::string delimiter = "--" + boundary;
  // The body must open with the delimiter; text before the first part is refused.
  if (body.substr(0, delimiter.size()) != delimiter) return std::nullopt;
  std::vector<Part> parts;
  // At the top of each round, pos stands just past a delimiter, so the next two bytes decide
  // between the end of the body and another part.
  std::size_t pos = delimiter.size();
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return std::nullopt;
    Part part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The blank line that ends the headers was left out of head, so its last line has no line
      // break; npos then takes the rest and empties head, which ends the loop.
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      part.headers.emplace_back(lower_ascii(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    std::size_t content_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is kept out of the
    // content, while line breaks inside the content stay as sent. A part with no delimiter after
    // it makes the whole body malformed.
    auto next = body.find("\r\n" + delimiter, content_start);
    if (next == std::string_view::npos) return std::nullopt;
    part.content = std::string(body.substr(content_start, next - content_start));
    parts.push_back(std::move(part));
    // Skips that line break's 2 bytes and the delimiter, restoring the position the next round
    // expects.
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace tarnwick::cloud_standin
