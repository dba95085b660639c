// The stand-in answers on the shared loopback server, which lets a scripted answer break the
// connection the way a failing service does: a dropped answer writes nothing at all, a truncated
// one announces more body than it sends.
#include "standin.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <glib.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "standin_data.h"
#include "standin_server.h"

namespace tarnwick::standin {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr const char* kSessionCookie = "plumeris_session";
constexpr std::size_t kDownChunk = 64 * 1024;

using standin_server::Connection;
using standin_server::form_decode;
using standin_server::form_encode;
using standin_server::html_escape;
using standin_server::lower_ascii;
using standin_server::parse_form;

// Gives whole seconds in UTC, so the epoch itself becomes 1970-01-01T00:00:00Z. `gmtime_r` fills a
// local struct, where plain `gmtime` would share one buffer between the server's threads.
std::string rfc3339_utc(Clock::time_point when) {
  std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A 16-pixel square PNG in one colour: the app takes only raster pictures as avatars.
std::string demo_avatar() {
  static constexpr char kPng[] = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00\x90\x91\x68\x36\x00\x00\x00\x16\x49\x44\x41\x54\x78\xda\x63\x88\xce\xeb\x21\x09\x31\x8c\x6a\x18\xd5\x30\x7c\x35\x00\x00\x18\xa6\x55\x10\x57\xad\x49\x4b\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The length is given because the picture contains zero bytes, and a string built from the
  // pointer alone would end at the first of them. The 1 taken off is the terminator the literal
  // adds.
  return std::string(kPng, sizeof kPng - 1);
}

bool lists(const Profile& profile, std::string_view capability) {
  return std::find(profile.capabilities.begin(), profile.capabilities.end(), capability) != profile.capabilities.end();
}

// Both ways to a token go through this test: `new_token` for the password sign-in and
// `approvable_studios` for the browser one. A change here therefore changes which studios either
// of them accepts. `workspaces` does not use it and lists the other memberships as well.
bool usable(const Membership& m) { return m.kind == "studio" && (m.role == "owner" || m.role == "editor"); }

// Serves the heads written by hand in `answer_head`. A scripted status outside the list gets the
// neutral word "Status", so the status line still has its three parts.
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Used where an answer is written straight to the connection instead of through the HTTP library.
// The length is whatever the caller claims, not a measured one: a truncated answer passes more
// than it sends, and a download passes the count it is about to write. The blank line at the end
// closes the head, so body bytes must follow directly.
std::string answer_head(int status, std::string_view content_type, std::uint64_t length) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                     status, reason_phrase(status), content_type, length);
}

// An answer computed under the lock and written after it is released.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// `Json` is the ordered kind, so the members appear in the answer in the order they are listed
// here and by the callers.
Reply json_reply(int status, const Json& body) { return {status, body.dump(), "application/json", {}}; }

// The shape of the JSON refusals: `error` is a fixed word for the program to branch on and
// `message` a sentence for a person. Refusals that also carry a link build their object
// themselves.
Reply refusal(int status, std::string_view error, std::string_view message) {
  return json_reply(status, Json{{"error", error}, {"message", message}});
}

Reply bad_request(std::string_view message) { return refusal(400, "invalid_request", message); }

using standin_server::base64;
using standin_server::digest;
using standin_server::hex;

// `digest` gives raw bytes and `hex` turns them into the text that requests and records are
// compared with.
std::string sha256_hex(std::string_view bytes) { return hex(digest(G_CHECKSUM_SHA256, bytes)); }

// Capital letters are refused on purpose of comparison: digests are compared as text with the
// result of `sha256_hex`, so a digest in another spelling has to be turned away as malformed here
// rather than reported later as a mismatch.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The title is escaped here, but `body_html` goes in as it is, so a caller must escape each value
// it puts there. The doubled braces in the style sheet are how fmt writes a single brace.
Reply html_reply(int status, std::string_view title, std::string_view body_html) {
  std::string page = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{} · Plumeris</title>"
      "<style>body{{font-family:sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;color:#222}}"
      "code{{font-size:1.4rem;letter-spacing:.1em}}button{{font-size:1rem;padding:.4rem 1rem}}</style>"
      "</head><body><h1>{}</h1>\n{}\n<p><small>Plumeris stand-in for trying Tarnwick on one machine."
      "</small></p></body></html>\n",
      html_escape(title), html_escape(title), body_html);
  return {status, std::move(page), "text/html; charset=utf-8", {}};
}

// Members of a request body, read strictly: present members must have the expected type.
struct BodyReader {
  // A reference, not a copy: the parsed body has to outlive the reader. The callers keep it in a
  // local beside the reader.
  const Json& object;
  std::string problem;

  // An empty result has two meanings, absent or of the wrong type, and `problem` tells them apart.
  // Callers that read optional members therefore have to look at `problem` and not just at the
  // result. Reading goes on after a problem, and a later one replaces the earlier. With `null_ok`
  // a JSON null counts as absent. An empty text passes; callers that need content check for it.
  std::optional<std::string> text(const char* key, bool required, bool null_ok = false) {
    auto it = object.find(key);
    if (it == object.end() || (null_ok && it->is_null())) {
      if (required) problem = fmt::format("\"{}\" is required.", key);
      return std::nullopt;
    }
    if (!it->is_string()) {
      problem = fmt::format("\"{}\" must be text.", key);
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  // The member is required, and zero is allowed. The unsigned test comes before the signed read
  // because 9223372036854775808 would not fit a signed 64-bit number and could come out negative
  // or changed. -1 fails the last test, and 1.0 fails the first since JSON parsing makes it a
  // floating-point number.
  std::optional<std::int64_t> count(const char* key) {
    auto it = object.find(key);
    if (it == object.end()) {
      problem = fmt::format("\"{}\" is required.", key);
      return std::nullopt;
    }
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) ||
        it->get<std::int64_t>() < 0) {
      problem = fmt::format("\"{}\" must be a whole number of at least 0.", key);
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string Seen::header(std::string_view lower_name) const {
  // Names are compared exactly, so the caller gives them in lower case. The first match wins, and
  // an absent header gives the same empty text as an empty one.
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

struct PlumerisStandIn::Impl {
  Options options;
  std::string address;

  mutable std::mutex mutex;
  // What the service knows: accounts, studios, tokens, approvals, photos, videos and originals.
  // `edit` may change any of it between two requests, so handlers look records up afresh and cope
  // with an account or studio that has gone.
  Data data;
  // Grows with each request, bodies included, until `clear_seen` empties it.
  std::vector<Seen> seen;
  standin_server::Scripts<Scripted> scripts;
  // The e-mail is stored rather than a pointer to the user, because the list of users may change
  // between requests. Entries leave the map at logout.
  std::map<std::string, std::string> sessions;  // login cookie → e-mail
  // Drawn from while the lock is held, since the engine changes its own state with each number.
  std::mt19937_64 random{std::random_device{}()};
  // One counter serves all kinds of record, so a gallery, a collection and a photo made in turn
  // become gal-1, col-2 and ast-3. No two ids end in the same number.
  std::uint64_t next_id = 1;
  // Pre-signed part addresses carry the epoch they were made in; expire_part_addresses moves it
  // on, and storage refuses every address of an earlier epoch.
  std::uint64_t storage_epoch = 1;
  // Chosen in `seed` and mixed into each part signature, so addresses handed out by an earlier run
  // don't pass in this one.
  std::string storage_secret;
  // answer_uploads_unreadably: photo uploads (of that file name only, when one is given) are
  // answered with a page that is no record at all.
  bool uploads_unreadable = false;
  // Empty means that photo uploads of any name are answered this way while the switch is on.
  std::string unreadable_filename;

  // Stopped by the destructor before anything its handler reads goes away.
  std::optional<standin_server::LoopbackServer> server;

  // Binds the port and begins to answer. The options must be in place before, and the demo data
  // comes after, because the address that one of its links needs is known once the server exists.
  void start() {
    standin_server::ServerOptions server_options;
    server_options.port = options.port;
    // The speed test's uploads are 1 MB each; nothing the app sends comes near this.
    server_options.largest_body = std::size_t{64} << 20;
    // A client that sets no content type of its own (the speed test's 1 MB uploads) may be sent as
    // a form by its library; forms are read here, whatever their size.
    server_options.hidden_content_types = {"application/x-www-form-urlencoded"};
    // The handler keeps `this`, so the object must stay where it is in memory. PlumerisStandIn
    // holds it through a unique_ptr, which keeps its place even if the pointer changes hands.
    server.emplace(std::move(server_options), [this](const httplib::Request& req, httplib::Response& res,
                                                     Connection& connection) { handle(req, res, connection); });
    // Handlers read the address under the lock; a request may come in before this line runs.
    std::lock_guard lock(mutex);
    address = server->address();
  }

  // ----- requests

  void handle(const httplib::Request& req, httplib::Response& res, Connection& connection) {
    // The path a request takes: it is recorded, then a script may claim it, then the speed test
    // download is picked out, and the rest goes to `route`. The lock is taken twice for short
    // stretches and is free while anything slow is written.
    auto [raw_path, query] = standin_server::split_target(req.target);
    std::optional<Scripted> scripted;
    {
      std::lock_guard lock(mutex);
      // Recording comes first, so that requests answered by a script, dropped or refused show up
      // in `seen` too. It shares one lock with taking the script, which keeps the order of the
      // records the same as the order in which scripts are used up.
      seen.push_back(Seen{req.method, raw_path, query, standin_server::headers_as_sent(req, connection), req.body});
      // Both spellings of the path are offered, as sent and decoded, so a script may name either.
      scripted = scripts.take(req.method, raw_path, form_decode(raw_path));
    }
    // Answered without the lock, because a scripted delay would otherwise hold up all other
    // requests for as long as it lasts.
    if (scripted) {
      answer_scripted(*scripted, res, connection);
      return;
    }
    if ((req.method == "GET" || req.method == "HEAD") && raw_path == "/__down") {
      answer_download(query, req.method == "HEAD", res, connection);
      return;
    }
    Reply reply;
    {
      std::lock_guard lock(mutex);
      reply = route(req, raw_path, query);
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  }

  // Plays one scripted answer. The delay comes first and applies to broken answers as well.
  // Padding is used only when the answer isn't to be broken: with Drop or Truncate set it has no
  // effect.
  void answer_scripted(const Scripted& answer, httplib::Response& res, Connection& connection) {
    // A stopping stand-in cuts the delay short.
    if (answer.delay.count() > 0) server->pause(answer.delay);
    res.status = answer.status;
    if (answer.padding > 0 && answer.breaks == Scripted::Break::None) {
      // The padded answer is sent directly on the connection instead of through `res`. Its last
      // argument says whether the length is stated in the head, which lets a script imitate a
      // service that doesn't tell it.
      standin_server::send_padded_answer(*server, connection, answer.status, answer.content_type, answer.body,
                                         answer.padding, !answer.unstated_length);
      return;
    }
    switch (answer.breaks) {
      case Scripted::Break::None:
        res.set_content(answer.body, answer.content_type);
        break;
      // Nothing is written before the connection goes, so the client gets no status line, whatever
      // status the script names.
      case Scripted::Break::Drop:
        connection.drop();
        break;
      case Scripted::Break::Truncate:
        // The head promises more than the body holds, then the connection closes.
        connection.send_all(answer_head(answer.status, answer.content_type, answer.body.size() + 1024) + answer.body);
        // A body of 10 bytes was announced as 1034, so the client is still waiting for 1024 bytes
        // when the connection goes. It can tell the loss from the length alone, even if the body
        // by itself looked whole.
        connection.drop();
        break;
    }
  }

  // Speed test download: that many zero bytes, written piece by piece so a large count costs no
  // memory, and a client that stops reading early only ends this connection.
  void answer_download(const std::string& query, bool head_only, httplib::Response& res, Connection& connection) {
    auto form = parse_form(query);
    auto it = form.find("bytes");
    // At most twelve digits are taken, which keeps the number far inside 64 bits, so `stoull`
    // below can't throw. Signs, spaces and an empty value are refused. A count of 0 is allowed and
    // gives a head without a body.
    bool ok = it != form.end() && !it->second.empty() && it->second.size() <= 12 &&
              std::all_of(it->second.begin(), it->second.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok) {
      // Nothing has been written to the connection yet, so this refusal can still go the ordinary
      // way through `res`.
      Reply reply = bad_request("Give the number of bytes as ?bytes=N.");
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type);
      return;
    }
    std::uint64_t bytes = std::stoull(it->second);
    // From here on the answer is written by hand on the connection and not through `res`, so the
    // flag is set before the first byte goes out.
    connection.swallow = true;
    // A HEAD request gets the same head as a GET, with the full length in it, and ends here. A GET
    // arrives here only when its head could not be sent, and that connection is marked as broken
    // off.
    if (!connection.send_all(answer_head(200, "application/octet-stream", bytes)) || head_only) {
      connection.abrupt = !head_only;
      return;
    }
    // One block of zeros shared by all downloads. It is built on first use and only read after
    // that, so several threads can send from it at once.
    static const std::string zeros(kDownChunk, '\0');
    // A count of 150000 goes out as 65536, 65536 and 18928 bytes. The loop also looks for a stop,
    // so that a huge download doesn't keep the destructor waiting for its end.
    while (bytes > 0 && !server->stopping()) {
      std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, zeros.size()));
      if (!connection.send_all(zeros.data(), piece)) {
        connection.abrupt = true;
        return;
      }
      bytes -= piece;
    }
    // Bytes can be left here only because the server is stopping. The client was promised more
    // than it got, so the connection is marked as broken off rather than finished.
    connection.abrupt = bytes > 0;
  }

  // Everything below runs under `mutex`.

  Reply route(const httplib::Request& req, const std::string& raw_path, const std::string& query) {
    // Chooses the handler by method and path. The order carries meaning: addresses with a sign-in
    // of their own come before the test for a token, and what is left under /api ends in a JSON
    // refusal, while other addresses end in a web page.
    const std::string& method = req.method;
    auto parts = standin_server::split_path(raw_path, standin_server::PlusInPath::Space);
    // A "*" stands for one segment, whatever its text. In
    // /api/publish/galleries/gal-1/videos/vid-2/retry the gallery is `parts[3]` and the video
    // `parts[5]`, which is where the calls below read them.
    auto is = [&](std::initializer_list<std::string_view> want) { return standin_server::segments_match(parts, want); };

    // The speed test's upload answers with the size that arrived and keeps no state of its own.
    // Like the storage call after it, it asks for no token; a storage address carries its own
    // signature instead.
    if (method == "POST" && raw_path == "/__up") return json_reply(200, Json{{"received", req.body.size()}});
    if (method == "PUT" && parts.size() == 3 && parts[0] == "__storage") return store_part(req, parts, query);

    if (!parts.empty() && parts[0] == "api") {
      // These five don't use a bearer token. Login and the browser sign-in are how one is reached,
      // and the list of workspaces and the making of a token go by the session cookie.
      if (method == "POST" && raw_path == "/api/auth/login") return login(req);
      if (method == "POST" && raw_path == "/api/auth/logout") return logout(req);
      if (method == "GET" && raw_path == "/api/workspaces") return workspaces(req);
      if (method == "POST" && raw_path == "/api/publish/tokens") return new_token(req);
      if (method == "POST" && raw_path == "/api/lightroom/connect") return browser_sign_in(req);

      // /api/publish/tokens lies under "publish" too, but was answered above: asking there for a
      // token would make it impossible to get the first one. For /api/lightroom/connect the method
      // decides, as POST starts a sign-in and GET uses one. An unknown address under /api/publish
      // gives 401 without a token and 404 with one.
      bool needs_token = (parts.size() >= 2 && parts[1] == "publish") ||
                         (method == "GET" && raw_path == "/api/lightroom/connect") ||
                         (method == "POST" && raw_path == "/api/lightroom/publish");
      if (needs_token) {
        auto token = bearer(req);
        if (!token) return refusal(401, "unauthorized", "Your Plumeris sign-in has ended. Sign in again.");
        // `bearer` returned a copy, so this stays valid whatever the handler does to the map of
        // tokens.
        const Token& t = *token;
        if (method == "GET" && raw_path == "/api/lightroom/connect") return connection(t);
        if (method == "POST" && raw_path == "/api/lightroom/publish") return publish_photo(t, req, query);
        if (method == "GET" && raw_path == "/api/publish/me") return me(t);
        if (method == "GET" && raw_path == "/api/publish/me/avatar") return avatar(t);
        if (method == "GET" && raw_path == "/api/publish/galleries") return gallery_list(t);
        if (method == "POST" && raw_path == "/api/publish/galleries") return create_gallery(t, req);
        // A method other than these two falls through to the 404 at the end of the block.
        if (is({"api", "publish", "galleries", "*", "collections"})) {
          if (method == "GET") return collections(t, parts[3]);
          if (method == "POST") return create_collection(t, parts[3], req);
        }
        if (method == "GET" && is({"api", "publish", "galleries", "*", "share"})) return share(t, parts[3]);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "ingest-uploads"}))
          return ingest_report(t, parts[3], req);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "videos"})) return create_video(t, parts[3], req);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "videos", "*", "retry"}))
          return retry_video(t, parts[3], parts[5]);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "videos", "*", "complete"}))
          return complete_video(t, parts[3], parts[5]);
        if (method == "GET" && is({"api", "publish", "galleries", "*", "videos", "*"}))
          return video_status(t, parts[3], parts[5]);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "originals"}))
          return start_original(t, parts[3], req);
        if (method == "PATCH" && is({"api", "publish", "galleries", "*", "originals", "*"}))
          return move_original(t, parts[3], parts[5], req);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "originals", "*", "parts"}))
          return fresh_parts(t, parts[3], parts[5], req);
        if (method == "POST" && is({"api", "publish", "galleries", "*", "originals", "*", "complete"}))
          return complete_original(t, parts[3], parts[5], req);
      }
      return refusal(404, "not_found", "There is nothing at this address.");
    }

    // Outside /api the caller is taken to be a browser, so answers are HTML, and a POST is
    // accepted just for the two buttons of the approval page.
    if (method == "GET" || method == "HEAD") return page(raw_path, parts, query);
    if (method == "POST" && raw_path == "/studio/lightroom/connect/approve") return approve_page(req, true);
    if (method == "POST" && raw_path == "/studio/lightroom/connect/cancel") return approve_page(req, false);
    return html_reply(404, "Not found", "<p>There is nothing at this address.</p>");
  }

  // Gives the parsed object, or nothing with `refused` filled in, which the caller returns as it
  // stands. Text that doesn't parse, an empty body included, is told apart from valid JSON that
  // isn't an object, such as a list: the first is "invalid_json", the second "invalid_request".
  std::optional<Json> json_body(const httplib::Request& req, Reply& refused) {
    try {
      Json body = Json::parse(req.body);
      if (!body.is_object()) {
        refused = bad_request("The request body must be a JSON object.");
        return std::nullopt;
      }
      return body;
    } catch (const Json::exception&) {
      refused = refusal(400, "invalid_json", "The request body is not valid JSON.");
      return std::nullopt;
    }
  }

  // A draw gives 16 digits, so 40 digits take three draws, 48 digits, and the surplus is cut off.
  // Zeros in front are kept by the format, so the length comes out exact.
  std::string random_hex(std::size_t digits) {
    std::string out;
    while (out.size() < digits) out += fmt::format("{:016x}", random());
    out.resize(digits);
    return out;
  }

  // The prefix tells a reader the kind of record; uniqueness comes from the counter alone.
  std::string fresh_id(std::string_view prefix) { return fmt::format("{}-{}", prefix, next_id++); }

  // An empty address stands for the first user, the demo account. That serves tokens issued
  // without an e-mail, but it means that `login` has to refuse an empty address itself. Capital
  // letters don't matter in the comparison. The result points into `data.users` and is null when
  // nobody matches.
  User* user_by_email(std::string_view email) {
    if (email.empty()) return data.users.empty() ? nullptr : &data.users.front();
    for (auto& user : data.users) {
      if (lower_ascii(user.email) == lower_ascii(email)) return &user;
    }
    return nullptr;
  }

  // The pointer is good until the list of studios grows, which `issue` may cause.
  Studio* studio_by_id(std::string_view id) {
    for (auto& studio : data.studios) {
      if (studio.id == id) return &studio;
    }
    return nullptr;
  }

  // Looks inside the token's own studio only. A gallery of another studio gives null just as one
  // that doesn't exist, so both end in the same 404 and the answer doesn't tell which it was.
  Gallery* gallery_of(const Token& t, std::string_view id) {
    Studio* studio = studio_by_id(t.studio);
    if (studio == nullptr) return nullptr;
    for (auto& gallery : studio->galleries) {
      if (gallery.id == id) return &gallery;
    }
    return nullptr;
  }

  std::optional<Token> bearer(const httplib::Request& req) {
    std::string value = req.get_header_value("Authorization");
    // "Bearer " is seven characters long, and a header of that length or less has no token in it.
    // The word is compared without regard to capitals, the token itself exactly.
    if (value.size() <= 7 || lower_ascii(value.substr(0, 7)) != "bearer ") return std::nullopt;
    auto it = data.tokens.find(value.substr(7));
    if (it == data.tokens.end()) return std::nullopt;
    return it->second;
  }

  // The login session the request's cookie names, when it is a live one.
  std::optional<std::string> session_of(const httplib::Request& req) {
    // Goes through all Cookie headers and all pairs in them. In "a=1; plumeris_session=abc" the
    // first pair is skipped, the space in front of the second is taken off, and "abc" is looked
    // up. A value that names no live session doesn't end the search, so an old cookie sent beside
    // a new one does no harm.
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
      std::string header = req.get_header_value("Cookie", i);
      std::string_view cookies = header;
      while (!cookies.empty()) {
        auto semi = cookies.find(';');
        std::string_view pair = cookies.substr(0, semi);
        cookies = semi == std::string_view::npos ? std::string_view{} : cookies.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        auto eq = pair.find('=');
        if (eq == std::string_view::npos || pair.substr(0, eq) != kSessionCookie) continue;
        std::string id(pair.substr(eq + 1));
        if (sessions.count(id) != 0) return id;
      }
    }
    return std::nullopt;
  }

  User* session_user(const httplib::Request& req) {
    // `session_of` has just found the id in the map, so the `[]` here reads an entry and doesn't
    // make one. The user may still be null when the account was removed after the login.
    auto id = session_of(req);
    return id ? user_by_email(sessions[*id]) : nullptr;
  }

  // Works on a copy: a profile without an e-mail of its own shows the one of the account, and the
  // stored profile stays empty.
  Profile profile_of(const User& user) const {
    Profile profile = user.profile;
    if (profile.email.empty()) profile.email = user.email;
    return profile;
  }

  // No plan is sent as a JSON null instead of leaving the member out, so the client finds the key
  // either way. `storage_json` does the same.
  static Json plan_json(const std::optional<Plan>& plan) {
    if (!plan) return nullptr;
    return Json{{"id", plan->id}, {"name", plan->name}, {"raw", plan->raw}, {"video", plan->video}};
  }

  static Json storage_json(const std::optional<Storage>& storage) {
    if (!storage) return nullptr;
    return Json{{"usedBytes", storage->used_bytes}, {"totalBytes", storage->total_bytes}};
  }

  static Json gallery_json(const Gallery& g) {
    // A count that isn't known goes out as null, which is different from 0, an empty gallery.
    return Json{{"id", g.id}, {"title", g.title}, {"photoCount", g.photo_count ? Json(*g.photo_count) : Json(nullptr)}};
  }

  static Json galleries_json(const Studio& studio) {
    Json list = Json::array();
    for (const auto& g : studio.galleries) list.push_back(gallery_json(g));
    return list;
  }

  // ----- password sign-in

  Reply login(const httplib::Request& req) {
    // Checks the password, opens a session and returns the profile with the session's cookie. The
    // cookie proves the person to `workspaces` and `new_token`; the calls that publish need the
    // token made there.
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto email = read.text("email", true);
    auto password = read.text("password", true);
    if (!email || !password) return bad_request(read.problem);
    User* user = user_by_email(*email);
    // The empty address is refused first, because `user_by_email` would take it for the demo
    // account. An unknown address and a wrong password get the same answer, so the client can't
    // tell them apart.
    if (email->empty() || user == nullptr || user->password != *password) {
      return refusal(401, "invalid_credentials", "That e-mail address and password don't match a Plumeris account.");
    }
    std::string session = random_hex(32);
    // Another login adds a session and leaves earlier ones alive, so two clients can be signed in
    // at once. The address is stored as the account spells it, not as it was typed.
    sessions[session] = user->email;
    Profile profile = profile_of(*user);
    // The picture travels inside the answer as a data address, since the client has no token yet
    // to fetch it with. Without a picture the member is null.
    Json avatar = nullptr;
    if (profile.has_avatar && !profile.avatar.empty()) {
      avatar = fmt::format("data:{};base64,{}", profile.avatar_content_type, base64(profile.avatar));
    }
    Json user_json{{"name", profile.name},
                   {"email", profile.email},
                   {"avatar", avatar},
                   {"capabilities", profile.capabilities},
                   {"plan", plan_json(profile.plan)},
                   {"storage", storage_json(profile.storage)}};
    Reply reply = json_reply(200, Json{{"user", user_json}});
    reply.headers.emplace_back("Set-Cookie",
                               fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", kSessionCookie, session));
    return reply;
  }

  Reply logout(const httplib::Request& req) {
    // Signing out without a live session succeeds too, so a repeated call is harmless. The cookie
    // is cleared in the client by an age of 0. Tokens made during the session stay valid, as
    // nothing here touches them.
    if (auto id = session_of(req)) sessions.erase(*id);
    Reply reply = json_reply(200, Json{{"ok", true}});
    reply.headers.emplace_back("Set-Cookie",
                               fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax", kSessionCookie));
    return reply;
  }

  Reply workspaces(const httplib::Request& req) {
    // Lists the memberships as they are, including those the person can't publish to. The kind and
    // role are sent along so the client can sort them out, and `new_token` checks again.
    User* user = session_user(req);
    if (user == nullptr) return refusal(401, "unauthorized", "Sign in first.");
    Json list = Json::array();
    for (const auto& m : user->memberships) {
      list.push_back(Json{{"id", m.id}, {"name", m.name}, {"kind", m.kind}, {"role", m.role}});
    }
    return json_reply(200, Json{{"workspaces", list}});
  }

  Reply new_token(const httplib::Request& req) {
    User* user = session_user(req);
    if (user == nullptr) return refusal(401, "unauthorized", "Sign in first.");
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto workspace = read.text("workspaceId", true);
    auto label = read.text("label", false);
    // The label is optional, so its absence isn't a problem, but a label that is no text is. That
    // is why `problem` is tested next to the required member. A missing label is answered as an
    // empty text.
    if (!workspace || !read.problem.empty()) return bad_request(read.problem);
    // An unknown studio and one where the role isn't enough end in the same refusal.
    auto membership = std::find_if(user->memberships.begin(), user->memberships.end(),
                                   [&](const Membership& m) { return m.id == *workspace && usable(m); });
    if (membership == user->memberships.end()) {
      return refusal(403, "forbidden", "You can't publish to that studio.");
    }
    // This way of signing in comes with the right to read share links. The browser sign-in gives
    // just the scopes the client asked for.
    std::string token = issue(membership->id, membership->name, user->email, {"gallery_share"});
    return json_reply(200, Json{{"token", token}, {"workspaceId", *workspace}, {"label", label.value_or("")}});
  }

  std::string issue(const std::string& studio_id, const std::string& studio_name, const std::string& email,
                    std::vector<std::string> scopes) {
    // A membership may name a studio that has no record yet. An empty one is added under its id,
    // as otherwise each later call with the token would end in "This studio no longer exists". The
    // list may move in memory here, so pointers to studios taken before are no longer good.
    if (studio_by_id(studio_id) == nullptr) data.studios.push_back(Studio{studio_id, studio_name, {}, {}});
    std::string token = "plm_" + random_hex(40);
    data.tokens[token] = Token{studio_id, email, std::move(scopes)};
    return token;
  }

  // ----- browser approval

  Reply browser_sign_in(const httplib::Request& req) {
    // One address with two actions. "start" creates a waiting approval and hands out two codes:
    // the long one is for the program and the short one for the person to compare. The person
    // settles it on the approval page, or a test does through the public methods, and "poll"
    // reports what became of it.
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto action = read.text("action", true);
    if (!action) return bad_request(read.problem);
    if (*action == "start") {
      std::vector<std::string> scopes;
      // Without a list the token gets no scopes, and `share` then refuses it. The scopes are kept
      // with the approval and reach the token when it is approved.
      if (auto it = body->find("scopes"); it != body->end()) {
        if (!it->is_array()) return bad_request("\"scopes\" must be a list of texts.");
        for (const auto& scope : *it) {
          if (!scope.is_string()) return bad_request("\"scopes\" must be a list of texts.");
          scopes.push_back(scope.get<std::string>());
        }
      }
      // The value isn't used. It is read so that a member of the wrong type is refused.
      read.text("client", false);
      if (!read.problem.empty()) return bad_request(read.problem);
      Approval approval;
      approval.device_code = random_hex(40);
      static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
      // Four letters from a set without vowels, then a dash and four digits with zeros in front: a
      // draw of 42 gives "-0042", so the code has nine characters in all.
      for (int i = 0; i < 4; ++i) approval.user_code += kLetters[random() % (sizeof kLetters - 1)];
      approval.user_code += fmt::format("-{:04}", random() % 10000);
      // The time is kept twice, as a point in time to compare with and as the text sent to the
      // client, so both say the same moment.
      approval.deadline = Clock::now() + std::chrono::seconds(data.approval_seconds);
      approval.expires_at = rfc3339_utc(approval.deadline);
      approval.scopes = std::move(scopes);
      data.approvals.push_back(approval);
      return json_reply(200, Json{{"deviceCode", approval.device_code},
                                  {"userCode", approval.user_code},
                                  {"expiresAt", approval.expires_at},
                                  {"interval", data.approval_interval},
                                  {"verificationUrl", fmt::format("{}/studio/lightroom/connect?code={}", address,
                                                                  form_encode(approval.user_code))}});
    }
    if (*action == "poll") {
      // Polling goes by the long device code. The short code on the person's screen isn't enough
      // to collect the token.
      auto device = read.text("deviceCode", true);
      if (!device) return bad_request(read.problem);
      Approval* approval = nullptr;
      for (auto& a : data.approvals) {
        if (a.device_code == *device) approval = &a;
      }
      if (approval == nullptr) {
        return refusal(404, "unknown_code", "Plumeris doesn't know this sign-in. Start it again.");
      }
      // There is no timer. An approval runs out when somebody looks at it after its deadline, so
      // this has to come before the state is read.
      lapse_if_due(*approval);
      switch (approval->state) {
        // The four states have four different statuses: 202 means ask again, 200 brings the token,
        // 410 is run out and 403 is cancelled. An approved sign-in stays approved, so a client
        // that lost the answer can poll again and gets the same token.
        case Approval::State::Pending: return json_reply(202, Json{{"status", "pending"}});
        case Approval::State::Approved: return json_reply(200, Json{{"token", approval->token}});
        case Approval::State::Expired:
          return refusal(410, "expired", "The browser sign-in expired. Start it again.");
        case Approval::State::Cancelled:
          return refusal(403, "cancelled", "The sign-in was cancelled in the browser.");
      }
    }
    return bad_request("\"action\" must be \"start\" or \"poll\".");
  }

  static void lapse_if_due(Approval& approval) {
    // Just a waiting approval can run out; one approved in time keeps its state after the
    // deadline. The deadline itself already counts as too late.
    if (approval.state == Approval::State::Pending && Clock::now() >= approval.deadline) {
      approval.state = Approval::State::Expired;
    }
  }

  // Finds an approval that can still be settled, after letting it run out if it is due. The search
  // goes on past a settled one with the same short code, because those codes are drawn at random
  // and may repeat. Null means unknown, run out or already settled.
  Approval* pending_approval(std::string_view user_code) {
    for (auto& a : data.approvals) {
      if (a.user_code != user_code) continue;
      lapse_if_due(a);
      if (a.state == Approval::State::Pending) return &a;
    }
    return nullptr;
  }

  // The demo user's studios the approval page offers.
  std::vector<Membership> approvable_studios() {
    std::vector<Membership> out;
    // The page has no sign-in of its own and acts for the first user. The result holds copies, so
    // `approve_code` can still use its choice after `issue` has added to the list of studios.
    if (data.users.empty()) return out;
    for (const auto& m : data.users.front().memberships) {
      if (usable(m)) out.push_back(m);
    }
    return out;
  }

  // Approves a waiting code for the chosen studio and makes its token. Nothing is changed before
  // both the approval and the studio are found, so a false result leaves the code waiting if it
  // was.
  bool approve_code(std::string_view user_code, std::string_view studio_id) {
    Approval* approval = pending_approval(user_code);
    if (approval == nullptr) return false;
    auto studios = approvable_studios();
    // An empty id takes the first studio on offer. The public `approve` relies on this, as does a
    // form that names no studio.
    auto chosen = std::find_if(studios.begin(), studios.end(),
                               [&](const Membership& m) { return studio_id.empty() || m.id == studio_id; });
    if (chosen == studios.end()) return false;
    approval->state = Approval::State::Approved;
    approval->studio = chosen->id;
    // Made at approval and stored with it; the next poll hands it out. `issue` doesn't touch the
    // list of approvals, so the pointer is still good here.
    approval->token = issue(chosen->id, chosen->name, data.users.front().email, approval->scopes);
    return true;
  }

  // Used to expire or cancel. Since it goes through `pending_approval`, an approval that was
  // granted can't be taken back this way, and a second call returns false.
  bool set_state(std::string_view user_code, Approval::State state) {
    Approval* approval = pending_approval(user_code);
    if (approval == nullptr) return false;
    approval->state = state;
    return true;
  }

  Reply approval_page(const std::string& query) {
    auto form = parse_form(query);
    std::string code = form.count("code") != 0 ? form["code"] : std::string{};
    std::string shown = html_escape(code);
    Approval* found = nullptr;
    // Unlike `pending_approval` this accepts any state, so that the page can tell the person what
    // became of a code already settled. If a code was drawn twice, the latest one is shown.
    for (auto& a : data.approvals) {
      if (a.user_code == code) found = &a;
    }
    if (found == nullptr) {
      return html_reply(404, "Connect Tarnwick",
                        fmt::format("<p>No sign-in is waiting for the code <code>{}</code>. Start the sign-in "
                                    "in Tarnwick again.</p>",
                                    shown));
    }
    lapse_if_due(*found);
    // The states that are settled return a page without buttons. Just a waiting one goes on to the
    // form below.
    switch (found->state) {
      case Approval::State::Approved:
        return html_reply(200, "Connect Tarnwick",
                          fmt::format("<p>The code <code>{}</code> is approved. You can go back to Tarnwick.</p>", shown));
      case Approval::State::Expired:
        return html_reply(410, "Connect Tarnwick",
                          fmt::format("<p>The code <code>{}</code> has expired. Start the sign-in in Tarnwick again.</p>",
                                      shown));
      case Approval::State::Cancelled:
        return html_reply(200, "Connect Tarnwick",
                          fmt::format("<p>The sign-in with the code <code>{}</code> was cancelled.</p>", shown));
      case Approval::State::Pending: break;
    }
    auto studios = approvable_studios();
    if (studios.empty()) {
      return html_reply(200, "Connect Tarnwick",
                        "<p>This account has no studio that Tarnwick could publish to.</p>");
    }
    std::string options;
    for (const auto& m : studios) {
      // Ids and names may hold any text, and both go into markup, so they are escaped here;
      // `html_reply` doesn't do it for the body.
      options += fmt::format("<option value=\"{}\">{}</option>", html_escape(m.id), html_escape(m.name));
    }
    std::string who = data.users.empty() ? std::string{} : html_escape(data.users.front().email);
    // The code goes back in a hidden field of both forms, because no session remembers which
    // approval the page was opened for. `{0}` is used three times and is already escaped.
    return html_reply(
        200, "Connect Tarnwick",
        fmt::format("<p>Tarnwick asks to publish to your Plumeris studio. Check that it shows this code:</p>"
                    "<p><code>{0}</code></p>"
                    "<form method=\"post\" action=\"/studio/lightroom/connect/approve\">"
                    "<input type=\"hidden\" name=\"code\" value=\"{0}\">"
                    "<p><label>Studio <select name=\"studio\">{1}</select></label></p>"
                    "<p>Signed in as {2}.</p><button type=\"submit\">Approve</button></form>"
                    "<form method=\"post\" action=\"/studio/lightroom/connect/cancel\">"
                    "<input type=\"hidden\" name=\"code\" value=\"{0}\"><p><button type=\"submit\">Cancel"
                    "</button></p></form>",
                    shown, options, who));
  }

  Reply approve_page(const httplib::Request& req, bool approving) {
    // Serves both buttons. The code is checked again, since it may have run out or been settled
    // elsewhere while the page stood open; then the person gets a 409 and nothing changes. A field
    // missing from the form reads as empty.
    auto form = parse_form(req.body);
    std::string code = form["code"];
    bool done = approving ? approve_code(code, form["studio"]) : set_state(code, Approval::State::Cancelled);
    std::string shown = html_escape(code);
    if (!done) {
      return html_reply(409, "Connect Tarnwick",
                        fmt::format("<p>No sign-in is waiting for the code <code>{}</code> any more.</p>", shown));
    }
    return html_reply(200, "Connect Tarnwick",
                      approving ? fmt::format("<p>Approved <code>{}</code>. You can go back to Tarnwick.</p>", shown)
                                : fmt::format("<p>Cancelled <code>{}</code>.</p>", shown));
  }

  // ----- signed-in calls

  Reply connection(const Token& t) {
    // The token outlives the studio if `edit` removes the latter, so the lookup can fail although
    // the token is known.
    Studio* studio = studio_by_id(t.studio);
    if (studio == nullptr) return refusal(403, "no_studio", "This studio no longer exists.");
    return json_reply(200, Json{{"workspace", Json{{"id", studio->id}, {"name", studio->name}}},
                                {"galleries", galleries_json(*studio)}});
  }

  Reply gallery_list(const Token& t) {
    if (!data.gallery_list) return refusal(404, "not_found", "There is nothing at this address.");
    Studio* studio = studio_by_id(t.studio);
    if (studio == nullptr) return refusal(403, "no_studio", "This studio no longer exists.");
    return json_reply(200, Json{{"galleries", galleries_json(*studio)}});
  }

  Reply me(const Token& t) {
    User* user = user_by_email(t.email);
    if (user == nullptr) return refusal(401, "unauthorized", "Your Plumeris sign-in has ended. Sign in again.");
    Profile p = profile_of(*user);
    // Says just whether there is a picture; the bytes come from a call of their own. Plan and
    // storage are read at each request, so a change through `edit` shows in the next answer.
    Json body{{"user", Json{{"name", p.name}, {"email", p.email}, {"hasAvatar", p.has_avatar}}},
              {"storage", storage_json(p.storage)},
              {"capabilities", p.capabilities},
              {"plan", plan_json(p.plan)}};
    return json_reply(200, body);
  }

  Reply avatar(const Token& t) {
    User* user = user_by_email(t.email);
    if (user == nullptr) return refusal(401, "unauthorized", "Your Plumeris sign-in has ended. Sign in again.");
    // Both the flag and the bytes are needed, so that an empty picture isn't sent as a success.
    if (!user->profile.has_avatar || user->profile.avatar.empty()) {
      return refusal(404, "not_found", "No picture.");
    }
    return {200, user->profile.avatar, user->profile.avatar_content_type, {}};
  }

  // A service without the newer gallery calls answers them with a web page.
  static Reply older_service() { return html_reply(404, "Not found", "<p>There is nothing at this address.</p>"); }

  Reply create_gallery(const Token& t, const httplib::Request& req) {
    // Tested before the body is read, as a service that doesn't know the address would not
    // complain about what was sent to it.
    if (!data.gallery_list) return older_service();
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto title = read.text("title", true);
    if (!title) return bad_request(read.problem);
    // A missing title is a malformed request and gives 400; an empty one is well formed but can't
    // be used and gives 422.
    if (title->empty()) return refusal(422, "invalid_title", "Give the gallery a name.");
    Studio* studio = studio_by_id(t.studio);
    if (studio == nullptr) return refusal(403, "no_studio", "This studio no longer exists.");
    // With a limit of 2, the third gallery is refused. No limit means any number. The refusal
    // carries the limit in its sentence and the address of the plan page, so the client can show
    // both.
    if (studio->gallery_limit && studio->galleries.size() >= *studio->gallery_limit) {
      return json_reply(403, Json{{"error", "gallery_limit_reached"},
                                  {"message", fmt::format("Your plan includes {} galleries. Archive or delete one, "
                                                          "or upgrade your plan.",
                                                          *studio->gallery_limit)},
                                  {"href", "/studio/settings/plan"}});
    }
    // Starts with a count of 0, not an unknown one, so `publish_photo` will count its photos.
    Gallery gallery{fresh_id("gal"), *title, 0, {}, 0, {}};
    studio->galleries.push_back(gallery);
    return json_reply(201, gallery_json(gallery));
  }

  Reply collections(const Token& t, const std::string& gallery_id) {
    if (!data.gallery_list) return older_service();
    Gallery* gallery = gallery_of(t, gallery_id);
    if (gallery == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    Json list = Json::array();
    // Photos outside a collection are in none of these entries. They are told separately as the
    // unsorted count, so a client can add up the whole.
    for (const auto& c : gallery->collections) {
      list.push_back(Json{{"id", c.id}, {"name", c.name}, {"photoCount", c.photo_count}});
    }
    return json_reply(200, Json{{"collections", list}, {"unsortedCount", gallery->unsorted_count}});
  }

  Reply create_collection(const Token& t, const std::string& gallery_id, const httplib::Request& req) {
    if (!data.gallery_list) return older_service();
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto name = read.text("name", true);
    if (!name) return bad_request(read.problem);
    // The gallery is looked up before the name is judged, so an empty name for a gallery of
    // another studio gives 404 and not 422.
    Gallery* gallery = gallery_of(t, gallery_id);
    if (gallery == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    if (name->empty()) return refusal(422, "invalid_name", "Give the collection a name.");
    Collection collection{fresh_id("col"), *name, 0};
    gallery->collections.push_back(collection);
    return json_reply(201, Json{{"id", collection.id}, {"name", collection.name}, {"photoCount", 0}});
  }

  Reply share(const Token& t, const std::string& gallery_id) {
    // The scope is tested before the gallery, so a sign-in without it gets the same refusal for
    // any id. A browser sign-in that didn't ask for "gallery_share" ends here.
    if (std::find(t.scopes.begin(), t.scopes.end(), "gallery_share") == t.scopes.end()) {
      return refusal(403, "missing_scope", "This sign-in can't read share links. Connect Tarnwick again.");
    }
    Gallery* gallery = gallery_of(t, gallery_id);
    if (gallery == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    const ShareLink& link = gallery->share;
    return json_reply(200, Json{{"enabled", link.enabled},
                                {"url", link.url ? Json(*link.url) : Json(nullptr)},
                                {"studioUrl", fmt::format("{}/studio/galleries/{}/share", address, form_encode(gallery->id))},
                                {"expiresAt", link.expires_at ? Json(*link.expires_at) : Json(nullptr)},
                                {"passwordProtected", link.password_protected}});
  }

  Reply ingest_report(const Token& t, const std::string& gallery_id, const httplib::Request& req) {
    // Keeps what the client says about the progress of a job. The members are read in one go and
    // judged together, then the gallery is checked. Neither the state's wording nor the sum of the
    // counts is tested.
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    IngestReport report;
    report.gallery = gallery_id;
    auto job = read.text("jobKey", true);
    report.collection = read.text("collectionId", false, true);
    auto total = read.count("total");
    auto uploaded = read.count("uploaded");
    auto failed = read.count("failed");
    auto state = read.text("state", true);
    report.device = read.text("device", false, true);
    if (!read.problem.empty()) return bad_request(read.problem);
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    // With `problem` empty, the required members are known to be there, so they can be taken
    // without a test. The optional collection and device may still be absent.
    report.job_key = *job;
    report.total = *total;
    report.uploaded = *uploaded;
    report.failed = *failed;
    report.state = *state;
    // Added, not merged: two reports for the same job are two entries, in the order they came, so
    // the course of a job can be read back.
    data.reports.push_back(std::move(report));
    return json_reply(200, Json{{"ok", true}});
  }

  // ----- photos

  Reply publish_photo(const Token& t, const httplib::Request& req, const std::string& query) {
    // The photo's bytes are the whole body, and all that describes them is in the query. The
    // checks run from cheap to dear: fields, type, digest format, first bytes, then the digest
    // itself, and the gallery last. Nothing is stored before all of them pass.
    auto form = parse_form(query);
    auto field = [&](const char* key) -> std::optional<std::string> {
      auto it = form.find(key);
      if (it == form.end()) return std::nullopt;
      return it->second;
    };
    // Comes before any check and stores nothing, although the status says 200. It plays a gateway
    // that answers in the service's place, so a client that trusts the status alone would take the
    // photo for published. An upload without a file name doesn't match a named one.
    if (uploads_unreadable && (unreadable_filename.empty() || field("filename") == unreadable_filename)) {
      return {200, "<html><body><h1>Welcome</h1><p>This page is served by the gateway.</p></body></html>",
              "text/html; charset=utf-8", {}};
    }
    // An absent count is fine and leaves `out` empty; false means that the value is malformed.
    // Nine digits are the most accepted, since 999999999 still fits 32 bits while ten digits might
    // not.
    auto number = [&](const char* key, std::optional<std::uint32_t>& out) {
      auto text = field(key);
      if (!text) return true;
      if (text->empty() || text->size() > 9 ||
          !std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      out = static_cast<std::uint32_t>(std::stoul(*text));
      return true;
    };
    Photo photo;
    // Each required field is paired with the member it fills, and the first one that is missing or
    // empty is named in the refusal.
    for (auto [key, slot] : {std::pair{"galleryId", &photo.gallery}, std::pair{"collectionId", &photo.collection_id},
                             std::pair{"collectionName", &photo.collection_name}, std::pair{"photoId", &photo.photo_id},
                             std::pair{"filename", &photo.filename}}) {
      auto value = field(key);
      if (!value || value->empty()) return bad_request(fmt::format("\"{}\" is required.", key));
      *slot = std::move(*value);
    }
    // Optional: without it the photo counts as unsorted. A value that is present but empty is
    // still looked up as an id.
    photo.target_collection = field("targetCollectionId");
    if (!number("faceCount", photo.face_count) || !number("eyesClosedCount", photo.eyes_closed_count)) {
      return bad_request("Face and eye counts must be whole numbers.");
    }
    if (auto main = field("eyesClosedMain")) {
      if (*main != "true" && *main != "false") return bad_request("\"eyesClosedMain\" must be true or false.");
      photo.eyes_closed_main = *main == "true";
    }
    // The two describe one finding, so having just one of them is refused. The count of faces may
    // come alone.
    if (photo.eyes_closed_count.has_value() != photo.eyes_closed_main.has_value()) {
      return bad_request("Send \"eyesClosedCount\" and \"eyesClosedMain\" together.");
    }
    // The type must be exactly this, in any capitals; one with a parameter behind it is refused.
    if (lower_ascii(req.get_header_value("Content-Type")) != "image/jpeg") {
      return refusal(415, "unsupported_media_type", "Send the photo as image/jpeg.");
    }
    photo.sha256 = req.get_header_value("x-sha256");
    if (!is_sha256_hex(photo.sha256)) {
      return bad_request("\"x-sha256\" must be the body's SHA-256 in lower-case hexadecimal.");
    }
    // The three bytes with which a JPEG file begins. This is looked at before the digest, so a
    // file of another kind is named as such even when its digest is wrong too.
    if (req.body.size() < 3 || req.body.compare(0, 3, "\xFF\xD8\xFF") != 0) {
      return refusal(415, "unsupported_media_type", "The photo isn't a JPEG.");
    }
    // A client that sends a digest of other bytes must be caught here, as the real service
    // refuses it, rather than have the photo stored as if it arrived whole.
    if (sha256_hex(req.body) != photo.sha256) {
      return bad_request("\"x-sha256\" doesn't match the photo's bytes.");
    }
    Gallery* gallery = gallery_of(t, photo.gallery);
    if (gallery == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    Collection* target = nullptr;
    if (photo.target_collection) {
      // The pointer goes into this gallery's own list, which isn't changed before the count is
      // raised below. A collection of another gallery is therefore not found.
      for (auto& c : gallery->collections) {
        if (c.id == *photo.target_collection) target = &c;
      }
      if (target == nullptr) return refusal(404, "not_found", "This collection isn't in the gallery.");
    }
    // A photo is known by its gallery and photo id, not by its bytes. Sending it again gives 200
    // with the id of the first time and leaves the counts and the stored record alone, apart from
    // the number of publishes. So a client that lost the first answer can repeat the call without
    // a double photo.
    for (auto& known : data.photos) {
      if (known.gallery == photo.gallery && known.photo_id == photo.photo_id) {
        ++known.publishes;
        return json_reply(200, Json{{"assetId", known.asset_id}, {"photoId", known.photo_id}, {"duplicate", true}});
      }
    }
    photo.asset_id = fresh_id("ast");
    photo.bytes = req.body.size();
    photo.publishes = 1;
    // A count that isn't known stays unknown instead of starting at 1.
    if (gallery->photo_count) ++*gallery->photo_count;
    // The photo goes to either the chosen collection or the unsorted ones. That keeps the total
    // equal to the collections plus the unsorted count, if it was equal before.
    if (target != nullptr) {
      ++target->photo_count;
    } else {
      ++gallery->unsorted_count;
    }
    data.photos.push_back(photo);
    return json_reply(201, Json{{"assetId", photo.asset_id}, {"photoId", photo.photo_id}, {"duplicate", false}});
  }

  // ----- video records

  Json video_json(const Video& v) {
    Json out{{"id", v.id}, {"status", v.status}};
    // Left out when there is no error, unlike the members elsewhere that are sent as null.
    if (v.error) out["error"] = *v.error;
    return out;
  }

  // Credentials while the video waits for its bytes, signed for its host video; none when the
  // stand-in has no video host to name.
  Json upload_json(const Video& v) {
    if (v.status != "uploading" || data.video_endpoint.empty()) return nullptr;
    // A fixed time is used unless a lifetime is set, which counts from now: with 3600 at second
    // 1700000000 the credentials end at 1700003600. The time is worked out per answer, so asking
    // again brings later credentials.
    std::int64_t expire = data.video_expire;
    if (data.video_lifetime) {
      expire = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() +
               *data.video_lifetime;
    }
    // The signature covers the library, the end time and the host's video id, so these must be the
    // same values that are sent beside it. The signing key goes into the digest but not into the
    // answer.
    return Json{{"endpoint", data.video_endpoint},
                {"libraryId", data.video_library},
                {"videoId", v.host_video_id},
                {"signature", video_signature(data.video_library, options.video_signing_key, expire, v.host_video_id)},
                {"expire", expire}};
  }

  std::string host_video_id() {
    // The 32 digits are cut into groups of 8, 4, 4, 4 and 12, the usual look of a UUID. The digits
    // are all random; no version is marked in them.
    std::string hex = random_hex(32);
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20, 12));
  }

  // Both ids must match, so a video can't be reached through another gallery. The callers check
  // with `gallery_of` first that the gallery belongs to the token's studio.
  Video* video_of(const std::string& gallery_id, const std::string& video_id) {
    for (auto& v : data.videos) {
      if (v.gallery == gallery_id && v.id == video_id) return &v;
    }
    return nullptr;
  }

  Reply create_video(const Token& t, const std::string& gallery_id, const httplib::Request& req) {
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto key = read.text("idempotencyKey", true);
    auto filename = read.text("filename", true);
    auto content_type = read.text("contentType", true);
    auto bytes = read.count("bytes");
    auto collection = read.text("collectionId", false, true);
    if (!read.problem.empty()) return bad_request(read.problem);
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    User* user = user_by_email(t.email);
    if (user == nullptr) return refusal(401, "unauthorized", "Your Plumeris sign-in has ended. Sign in again.");
    const Profile& profile = user->profile;
    // Two different refusals: the plan doesn't include video, with a link to change it, or the
    // plan does but the account lacks the capability. The plan is tested first, so a person is
    // sent to the plan page before anything else.
    if (!profile.plan || !profile.plan->video) {
      return json_reply(403, Json{{"error", "video_requires_paid_plan"},
                                  {"message", "Video publishing is available on Pro and Studio."},
                                  {"href", "/studio/settings/plan"}});
    }
    if (!lists(profile, "video_publish")) {
      return refusal(409, "video_not_enabled", "Video isn't enabled on your Plumeris yet.");
    }
    // The key makes the call repeatable: the same key in the same gallery gives the record made
    // before, with fresh credentials if it still waits for its bytes. The other members aren't
    // compared, so a new name or size under an old key changes nothing. The plan was checked
    // above, so a repeat is refused too when the plan has gone.
    for (auto& v : data.videos) {
      if (v.gallery == gallery_id && v.idempotency_key == *key) {
        ++v.creates;
        return json_reply(200, Json{{"video", video_json(v)}, {"upload", upload_json(v)}});
      }
    }
    Video video;
    video.gallery = gallery_id;
    video.id = fresh_id("vid");
    video.idempotency_key = *key;
    video.filename = *filename;
    video.content_type = *content_type;
    // `count` lets nothing below zero through, so the cast keeps the value.
    video.bytes = static_cast<std::uint64_t>(*bytes);
    video.collection = collection;
    video.host_video_id = host_video_id();
    video.creates = 1;
    data.videos.push_back(video);
    return json_reply(201, Json{{"video", video_json(video)}, {"upload", upload_json(video)}});
  }

  Reply retry_video(const Token& t, const std::string& gallery_id, const std::string& video_id) {
    // Just a failed video is reset. One still uploading gets new credentials for the same host
    // video, and one in processing or ready is returned with no credentials, so the call can be
    // repeated at any stage. The record keeps its own id throughout.
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    Video* v = video_of(gallery_id, video_id);
    if (v == nullptr) return refusal(404, "not_found", "This video isn't in your studio.");
    if (v->status == "failed") {
      // A retried video goes to the video host as a new video, under new credentials.
      v->status = "uploading";
      v->error.reset();
      v->host_video_id = host_video_id();
    }
    // Counts along with the creates, so the number says how often credentials were asked for by
    // either call.
    ++v->creates;
    return json_reply(200, Json{{"video", video_json(*v)}, {"upload", upload_json(*v)}});
  }

  Reply complete_video(const Token& t, const std::string& gallery_id, const std::string& video_id) {
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    Video* v = video_of(gallery_id, video_id);
    if (v == nullptr) return refusal(404, "not_found", "This video isn't in your studio.");
    // Other states stay as they are: a second call neither restarts a video that is ready nor
    // revives a failed one.
    if (v->status == "uploading") v->status = "processing";
    return json_reply(200, Json{{"video", video_json(*v)}});
  }

  Reply video_status(const Token& t, const std::string& gallery_id, const std::string& video_id) {
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    Video* v = video_of(gallery_id, video_id);
    if (v == nullptr) return refusal(404, "not_found", "This video isn't in your studio.");
    // Processing advances by being looked at, not by time, which makes it repeatable in a test.
    // With `processing_looks` at 2, the first two calls say "processing" and the third says
    // "ready", or "failed" if an error was set. An error set for it stays set, so a retried video
    // fails again unless that is cleared.
    if (v->status == "processing") {
      if (v->processing_looks > 0) {
        --v->processing_looks;
      } else if (v->processing_error) {
        v->status = "failed";
        v->error = v->processing_error;
      } else {
        v->status = "ready";
      }
    }
    return json_reply(200, Json{{"video", video_json(*v)}});
  }

  // ----- originals archive

  static Reply original_missing() { return refusal(404, "not_found", "This original isn't in your studio."); }

  // The plan and capability checks every originals call makes, as the service re-checks the plan
  // at each step of an upload; none: allowed.
  std::optional<Reply> originals_refusal(const Token& t) {
    User* user = user_by_email(t.email);
    if (user == nullptr) return refusal(401, "unauthorized", "Your Plumeris sign-in has ended. Sign in again.");
    const Profile& profile = user->profile;
    // The two refusals differ in status and in the name of the link: 402 with `upgradeUrl` when
    // the plan has no RAW, and 403 with `href` when the plan has it but the archive isn't among
    // the capabilities.
    if (!profile.plan || !profile.plan->raw) {
      return json_reply(402, Json{{"error", "plan_required"},
                                  {"message", "RAW originals need a Plumeris plan with RAW."},
                                  {"upgradeUrl", "/studio/settings/plan"}});
    }
    if (!lists(profile, "originals_archive")) {
      return json_reply(403, Json{{"error", "originals_not_enabled"},
                                  {"message", "The RAW archive isn't switched on for your studio."},
                                  {"href", "/studio/settings/plan"}});
    }
    return std::nullopt;
  }

  // Both ids have to match, as for videos.
  Original* original_of(const std::string& gallery_id, const std::string& original_id) {
    for (auto& o : data.originals) {
      if (o.gallery == gallery_id && o.id == original_id) return &o;
    }
    return nullptr;
  }

  static std::uint64_t part_count(const Original& o) {
    // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 parts. An empty original has no
    // parts. A part size of 0 gives 0 as well and avoids the division.
    return o.part_size == 0 ? 0 : (o.size + o.part_size - 1) / o.part_size;
  }

  // The bytes part n must hold: every part is part_size long but the last, which holds the rest.
  static std::uint64_t part_length(const Original& o, std::uint64_t n) {
    // Parts count from 1. With 10 bytes in parts of 4, part 3 begins at 8 and holds min(4, 2) = 2
    // bytes. `n` must not be above `part_count`, as the subtraction is unsigned and would wrap
    // around; `store_part` tests that first.
    std::uint64_t offset = (n - 1) * o.part_size;
    return std::min(o.part_size, o.size - offset);
  }

  std::string part_signature(const std::string& upload_id, std::uint64_t n, std::int64_t expires, std::uint64_t epoch) {
    // The signature covers the upload, the part, the end time and the epoch, so none of them can
    // be changed in an address without it failing. The bars keep the fields apart: part 1 with
    // time 23 and part 12 with time 3 would otherwise read the same.
    return sha256_hex(fmt::format("{}|{}|{}|{}|{}", upload_id, n, expires, epoch, storage_secret)).substr(0, 32);
  }

  // Pre-signed addresses of parts `from` and up, as many as one answer carries.
  Json part_addresses(const Original& o, std::uint64_t from) {
    Json list = Json::array();
    std::int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() +
                           data.part_address_seconds;
    const std::string& base = data.storage_address.empty() ? address : data.storage_address;
    // Begins at 1 at the least and ends at the last part, so a start beyond the end gives an empty
    // list and no error.
    for (std::uint64_t n = std::max<std::uint64_t>(from, 1); n <= part_count(o); ++n) {
      // With 250 parts and a limit of 100, the answer carries 1 to 100, and the client asks
      // `fresh_parts` for those from 101 on.
      if (data.part_addresses_per_answer && list.size() >= *data.part_addresses_per_answer) break;
      // The end time and epoch are written in the address next to the signature, because
      // `store_part` keeps no list of addresses and works the signature out again from what it is
      // sent.
      list.push_back(Json{{"n", n},
                          {"url", fmt::format("{}/__storage/{}/{}?expires={}&epoch={}&signature={}", base,
                                              form_encode(o.upload_id), n, expires, storage_epoch,
                                              part_signature(o.upload_id, n, expires, storage_epoch))}});
    }
    return list;
  }

  static Json original_json(const Original& o) { return Json{{"id", o.id}, {"status", o.status}}; }

  Reply start_original(const Token& t, const std::string& gallery_id, const httplib::Request& req) {
    // Opens an upload, or says that none is needed. The steps follow each other: body, gallery,
    // plan, storage, then the record. An original is known by its gallery, job key and path, so
    // the same file in another job is a new one.
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto job_key = read.text("jobKey", true);
    auto sha256 = read.text("sha256", true);
    auto size = read.count("size");
    auto filename = read.text("filename", true);
    auto path = read.text("path", true);
    auto layout = read.text("layout", true);
    if (!read.problem.empty()) return bad_request(read.problem);
    if (!is_sha256_hex(*sha256)) return bad_request("\"sha256\" must be 64 lower-case hexadecimal digits.");
    if (job_key->empty() || filename->empty() || path->empty()) {
      return bad_request("\"jobKey\", \"filename\" and \"path\" must not be empty.");
    }
    if (*layout != "full" && *layout != "split" && *layout != "selects") {
      return bad_request("\"layout\" must be \"full\", \"split\" or \"selects\".");
    }
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    if (auto denied = originals_refusal(t)) return *denied;
    auto bytes = static_cast<std::uint64_t>(*size);
    // Not null: `originals_refusal` has just refused a token without a user, and the lock has been
    // held since.
    User* user = user_by_email(t.email);
    // A file that fills the storage to the last byte is still accepted. Without storage figures
    // there is no limit. The space is counted when the original is complete, not now.
    if (user->profile.storage && user->profile.storage->used_bytes + bytes > user->profile.storage->total_bytes) {
      return refusal(413, "storage_full", "Your Plumeris storage is full. Free some space or upgrade your plan.");
    }

    Original* found = nullptr;
    // The path compared is the current one, so after `move_original` a start has to name the new
    // path to find the same record.
    for (auto& o : data.originals) {
      if (o.gallery == gallery_id && o.job_key == *job_key && o.path == *path) found = &o;
    }
    // The same bytes archived before: nothing to send again.
    if (found != nullptr && found->status == "complete" && found->sha256 == *sha256 && found->size == bytes) {
      ++found->starts;
      return json_reply(200, Json{{"original", original_json(*found)}, {"upload", nullptr}});
    }
    // Decides the status at the end: 201 for a new record and 200 for one started again, which
    // keeps its id.
    bool created = found == nullptr;
    if (created) {
      data.originals.push_back(Original{});
      // Taken after the push, since adding may move the whole list. Nothing is added to it later
      // in this call, so the reference below holds.
      found = &data.originals.back();
      found->gallery = gallery_id;
      found->id = fresh_id("org");
      found->job_key = *job_key;
      found->path = *path;
    }
    // A new upload every start: parts sent under an earlier one no longer count.
    Original& o = *found;
    o.filename = *filename;
    o.layout = *layout;
    o.sha256 = *sha256;
    o.size = bytes;
    o.status = "uploading";
    // The new id also cuts off the old addresses: `store_part` looks an original up by its upload
    // id and no longer finds the earlier one.
    o.upload_id = fresh_id("upl") + "-" + random_hex(8);
    // Copied into the record, so that a change of the setting through `edit` doesn't shift the
    // parts of an upload under way.
    o.part_size = data.original_part_size;
    o.parts.clear();
    // Different content under a known path replaces the old one. The archived bytes go now, not
    // when the new upload is complete.
    o.archived.clear();
    ++o.starts;
    std::int64_t expires = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() +
                           data.part_address_seconds;
    // An empty original gets an empty list of parts here. It is then completed with an empty list
    // as well, if its digest is that of no bytes.
    Json upload{{"uploadId", o.upload_id},
                {"partSize", o.part_size},
                {"parts", part_addresses(o, 1)},
                {"expiresAt", rfc3339_utc(Clock::time_point(std::chrono::seconds(expires)))}};
    return json_reply(created ? 201 : 200, Json{{"original", original_json(o)}, {"upload", upload}});
  }

  Reply move_original(const Token& t, const std::string& gallery_id, const std::string& original_id,
                      const httplib::Request& req) {
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    BodyReader read{*body, {}};
    auto path = read.text("path", true);
    if (!read.problem.empty()) return bad_request(read.problem);
    if (path->empty()) return bad_request("\"path\" must not be empty.");
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    if (auto denied = originals_refusal(t)) return *denied;
    Original* o = original_of(gallery_id, original_id);
    if (o == nullptr) return original_missing();
    // Changes the path and nothing else, in any state: the bytes, the upload and its parts stay as
    // they are.
    o->path = *path;
    return json_reply(200, Json{{"original", original_json(*o)}});
  }

  Reply fresh_parts(const Token& t, const std::string& gallery_id, const std::string& original_id,
                    const httplib::Request& req) {
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    // Read by hand, as `BodyReader::count` would let 0 through and parts begin at 1.
    auto from = body->find("from");
    if (from == body->end() || !from->is_number_integer() || from->get<std::int64_t>() < 1) {
      return bad_request("\"from\" must be a part number of at least 1.");
    }
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    if (auto denied = originals_refusal(t)) return *denied;
    Original* o = original_of(gallery_id, original_id);
    if (o == nullptr) return original_missing();
    // A complete original takes no more parts, so new addresses for it would be refused by the
    // storage anyway.
    if (o->status == "complete") return refusal(409, "already_complete", "This original is already archived.");
    // The parts already stored stay; this just makes new addresses, with a new end time and the
    // current epoch. It serves both for the next stretch of a long list and after addresses ran
    // out.
    return json_reply(200, Json{{"parts", part_addresses(*o, from->get<std::uint64_t>())}});
  }

  Reply complete_original(const Token& t, const std::string& gallery_id, const std::string& original_id,
                          const httplib::Request& req) {
    // Joins the stored parts into the archived file. First the list is checked for form, then
    // against what storage received, then for gaps, and at last the joined bytes against size and
    // digest. A refusal on the way leaves the parts in place, so the client can mend the cause and
    // call again.
    Reply refused;
    auto body = json_body(req, refused);
    if (!body) return refused;
    auto listed = body->find("parts");
    if (listed == body->end() || !listed->is_array()) return bad_request("\"parts\" must be a list.");
    std::vector<std::pair<std::uint64_t, std::string>> sent;
    for (const auto& part : *listed) {
      // The order matters: reading a missing member of a constant object isn't allowed, so its
      // presence is tested before its type.
      bool ok = part.is_object() && part.contains("n") && part.contains("etag") && part["n"].is_number_integer() &&
                part["n"].get<std::int64_t>() >= 1 && part["etag"].is_string();
      if (!ok) return bad_request("Each part must be {\"n\": a part number, \"etag\": text}.");
      auto n = part["n"].get<std::uint64_t>();
      // Larger than the one before it, which rules out wrong order and repeats in one test: 1, 2,
      // 2 is refused at the third entry.
      if (!sent.empty() && n <= sent.back().first) {
        return bad_request("The parts must be listed once each, in ascending order.");
      }
      sent.emplace_back(n, part["etag"].get<std::string>());
    }
    if (gallery_of(t, gallery_id) == nullptr) return refusal(404, "not_found", "This gallery isn't in your studio.");
    if (auto denied = originals_refusal(t)) return *denied;
    Original* found = original_of(gallery_id, original_id);
    if (found == nullptr) return original_missing();
    Original& o = *found;
    // Counts each call that reaches the record, those refused below and those for a complete
    // original included.
    ++o.completes;
    // Answers before the parts are looked at, because they were let go on completion. So a client
    // that lost the answer can ask again with the same list.
    if (o.status == "complete") return json_reply(200, Json{{"original", original_json(o)}});
    for (const auto& [n, etag] : sent) {
      // The tag is compared with its quotes, exactly as storage sent it. A part that was sent
      // again has a new tag if its bytes changed, so a list with the old one is refused.
      auto stored = o.parts.find(static_cast<std::int64_t>(n));
      if (stored == o.parts.end() || stored->second.etag != etag) {
        return refusal(400, "invalid_part", fmt::format("Part {} doesn't match what storage received.", n));
      }
    }
    // The list ascends, so entry n - 1 must hold part n. With three parts and a list of 1 and 3,
    // the second entry holds 3, and part 2 is reported as missing. Extra parts can't occur, as
    // storage takes none beyond the last.
    for (std::uint64_t n = 1; n <= part_count(o); ++n) {
      if (n > sent.size() || sent[n - 1].first != n) {
        return refusal(400, "parts_missing", fmt::format("Part {} of this original hasn't arrived.", n));
      }
    }
    std::string whole;
    whole.reserve(o.size);
    // The parts are joined in the order of the list. All of them were found above, so `[]` adds no
    // empty one.
    for (const auto& [n, etag] : sent) whole += o.parts[static_cast<std::int64_t>(n)].bytes;
    // `checksum_mismatches` makes that many completions fail although the bytes are right, one off
    // the number each time. The original stays in uploading with its parts, so completing it again
    // can succeed.
    if (data.checksum_mismatches > 0 || whole.size() != o.size || sha256_hex(whole) != o.sha256) {
      if (data.checksum_mismatches > 0) --data.checksum_mismatches;
      return refusal(422, "checksum_mismatch", "The original's bytes don't match its SHA-256.");
    }
    o.status = "complete";
    // The joined bytes become the archive and the parts are dropped, so the content isn't kept
    // twice.
    o.archived = std::move(whole);
    o.parts.clear();
    // The storage used rises here, by the size of the original; uploads that were begun and left
    // don't count.
    if (User* user = user_by_email(t.email); user != nullptr && user->profile.storage) {
      user->profile.storage->used_bytes += o.size;
    }
    return json_reply(200, Json{{"original", original_json(o)}});
  }

  // ----- the storage behind the pre-signed part addresses, answering as S3-style storage does:
  // an ETag of the part's MD5 in quotes, XML errors, 403 for an address that expired or was
  // altered.

  static Reply storage_error(int status, std::string_view code, std::string_view message) {
    // Storage speaks XML where the rest of the service speaks JSON, so a client has to read these
    // errors differently.
    return {status,
            fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>{}</Code><Message>{}</Message></Error>",
                        code, message),
            "application/xml",
            {}};
  }

  Reply store_part(const httplib::Request& req, const std::vector<std::string>& parts, const std::string& query) {
    auto form = parse_form(query);
    const std::string& upload_id = parts[1];
    // At most nine digits, so the conversion can't overflow. A malformed number becomes 0 and is
    // refused together with a wrong signature.
    bool number_ok = !parts[2].empty() && parts[2].size() <= 9 &&
                     std::all_of(parts[2].begin(), parts[2].end(), [](char c) { return c >= '0' && c <= '9'; });
    std::uint64_t n = number_ok ? std::stoull(parts[2]) : 0;
    std::int64_t expires = 0;
    std::uint64_t epoch = 0;
    // A value missing from the query reads as an empty text, on which the conversion throws just
    // as on letters. Both end in the refusal below.
    try {
      expires = std::stoll(form["expires"]);
      epoch = std::stoull(form["epoch"]);
    } catch (const std::exception&) {
      return storage_error(403, "AccessDenied", "Query-string authentication requires the expiry and signature.");
    }
    // Worked out again from the values in the address itself. This comes before the expiry is
    // looked at, because the end time and epoch mean something only once the signature shows that
    // they are unchanged.
    if (!number_ok || form["signature"] != part_signature(upload_id, n, expires, epoch)) {
      return storage_error(403, "SignatureDoesNotMatch", "The request signature does not match.");
    }
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // An address still works in its last second. A moved epoch ends it at once, with the same
    // words as time running out, so the client can't tell the two apart.
    if (epoch != storage_epoch || now > expires) return storage_error(403, "AccessDenied", "Request has expired");
    Original* found = nullptr;
    for (auto& o : data.originals) {
      // Just an upload under way is found. After completion or a new start the same address gives
      // 404, although its signature is still right.
      if (o.upload_id == upload_id && o.status == "uploading") found = &o;
    }
    if (found == nullptr) return storage_error(404, "NoSuchUpload", "The specified upload does not exist.");
    Original& o = *found;
    if (n < 1 || n > part_count(o)) return storage_error(400, "InvalidArgument", "Part number out of range.");
    // The exact length is demanded, so a part cut short on the way is refused here and not
    // discovered at the end. The number was tested just before, as `part_length` needs it in
    // range.
    if (req.body.size() != part_length(o, n)) {
      return storage_error(400, "IncompleteBody", "The part is not the length its number calls for.");
    }
    // The raw 16 bytes are used in two spellings: base64 to compare with the Content-MD5 header
    // and hexadecimal for the tag. Without the header the bytes are taken unchecked, and the
    // digest of the whole file decides later.
    std::string md5 = digest(G_CHECKSUM_MD5, req.body);
    std::string content_md5 = req.get_header_value("Content-MD5");
    if (!content_md5.empty() && content_md5 != base64(md5)) {
      return storage_error(400, "BadDigest", "The Content-MD5 you specified did not match what was received.");
    }
    // Creates the part or replaces an earlier one of the same number, so a part may be sent again
    // and the last one counts.
    StoredPart& stored = o.parts[static_cast<std::int64_t>(n)];
    stored.bytes = req.body;
    stored.etag = "\"" + hex(md5) + "\"";
    Reply reply{200, "", "text/plain", {}};
    reply.headers.emplace_back("ETag", stored.etag);
    return reply;
  }

  // ----- pages a person's browser lands on

  Reply page(const std::string& raw_path, const std::vector<std::string>& parts, const std::string& query) {
    // The order of the tests matters: the sign-in, gallery and plan pages lie under /studio too
    // and have to come before the general studio page, which takes whatever is left there.
    std::string who = data.users.empty() ? std::string{} : html_escape(data.users.front().email);
    if (raw_path == "/" || raw_path.empty()) {
      return html_reply(200, "Plumeris",
                        fmt::format("<p>This is a stand-in of the Plumeris gallery service. Sign in to it from "
                                    "Tarnwick as <b>{}</b> with the password printed when it started.</p>"
                                    "<p><a href=\"/studio/\">Studio</a></p>",
                                    who));
    }
    if (raw_path == "/signup") {
      return html_reply(200, "Create an account",
                        fmt::format("<p>The stand-in has one account, <b>{}</b>; it makes no new ones.</p>", who));
    }
    if (raw_path == "/forgot-password") {
      return html_reply(200, "Forgot password",
                        "<p>The stand-in prints its password when it starts; start it with "
                        "<code>--password</code> or <code>PLUMERIS_STANDIN_PASSWORD</code> to choose one.</p>");
    }
    if (raw_path == "/studio/lightroom/connect") return approval_page(query);
    // Three segments or more, so the share address that `share` hands out shows this page as well.
    // The gallery is searched for in all studios, since a browser brings no token that would name
    // one.
    if (parts.size() >= 3 && parts[0] == "studio" && parts[1] == "galleries") {
      const Gallery* found = nullptr;
      for (const auto& studio : data.studios) {
        for (const auto& g : studio.galleries) {
          if (g.id == parts[2]) found = &g;
        }
      }
      if (found == nullptr) return html_reply(404, "Gallery", "<p>There is no such gallery in this studio.</p>");
      std::string items;
      for (const auto& c : found->collections) {
        items += fmt::format("<li>{} ({} photos)</li>", html_escape(c.name), c.photo_count);
      }
      // The link is shown when sharing is on and there is an address; otherwise the page says that
      // sharing is off.
      std::string link = found->share.enabled && found->share.url
                             ? fmt::format("<p>Client link: <a href=\"{0}\">{0}</a></p>", html_escape(*found->share.url))
                             : std::string("<p>Sharing is off.</p>");
      // The RAW archive as stored: the digest of the bytes kept, not of the ones announced.
      std::string archive;
      for (const auto& o : data.originals) {
        if (o.gallery != found->id) continue;
        archive += o.status == "complete"
                       ? fmt::format("<li><code>{}</code> · complete · {} bytes · SHA-256 <code>{}</code></li>",
                                     html_escape(o.path), o.archived.size(), sha256_hex(o.archived))
                       : fmt::format("<li><code>{}</code> · {}</li>", html_escape(o.path), html_escape(o.status));
      }
      archive = archive.empty() ? std::string("<p>No RAW originals.</p>")
                                : fmt::format("<h2>RAW originals</h2><ul class=\"originals\">{}</ul>", archive);
      // Without a known count the sentence begins "No count of photos", as the word behind the
      // number is the same in both cases.
      return html_reply(200, found->title,
                        fmt::format("<p>{} photos, {} unsorted.</p><ul>{}</ul>{}{}",
                                    found->photo_count ? fmt::format("{}", *found->photo_count) : std::string("No count of"),
                                    found->unsorted_count, items, link, archive));
    }
    if (raw_path == "/studio/settings/plan") {
      std::string plan = "no plan";
      if (!data.users.empty() && data.users.front().profile.plan) plan = data.users.front().profile.plan->name;
      return html_reply(200, "Your plan",
                        fmt::format("<p>The demo account is on the <b>{}</b> plan. Plans can't be changed here.</p>",
                                    html_escape(plan)));
    }
    if (!parts.empty() && parts[0] == "studio") {
      std::string list;
      for (const auto& studio : data.studios) {
        for (const auto& g : studio.galleries) {
          // Encoded twice for two places: first as part of an address, then as text inside an
          // attribute.
          list += fmt::format("<li><a href=\"/studio/galleries/{}\">{}</a></li>", html_escape(form_encode(g.id)),
                              html_escape(g.title));
        }
      }
      return html_reply(200, "Studio",
                        fmt::format("<p>Page <code>{}</code> of the studio.</p><ul>{}</ul>", html_escape(raw_path), list));
    }
    // Any name under /g/ gives the same page; the gallery isn't looked up. The demo gallery's
    // share link leads here.
    if (parts.size() == 2 && parts[0] == "g") {
      return html_reply(200, "Client gallery", "<p>The client sees the gallery here.</p>");
    }
    return html_reply(404, "Not found", "<p>There is nothing at this address.</p>");
  }

  // ----- demo data

  void seed() {
    // Without a chosen password, 16 characters are drawn. The result is written back into the
    // options, where `demo_password` reads it for the printed line and for the next run. The 1
    // taken off the size keeps the literal's terminator out of the draw.
    if (options.demo_password.empty()) {
      static constexpr char kChars[] = "abcdefghijkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY34679";
      for (int i = 0; i < 16; ++i) options.demo_password += kChars[random() % (sizeof kChars - 1)];
    }
    data.video_endpoint = options.video_endpoint;
    storage_secret = random_hex(32);
    User user;
    user.email = options.demo_email;
    user.password = options.demo_password;
    user.profile.email = options.demo_email;
    user.profile.avatar = demo_avatar();
    user.profile.avatar_content_type = "image/png";
    // 12 GiB used of 200 GiB.
    user.profile.storage = Storage{12'884'901'888ULL, 214'748'364'800ULL};
    // The membership carries the same id as the studio added below, so a token made for it finds
    // the galleries. As owner of a studio the demo user passes `usable`.
    user.memberships.push_back({kDemoStudio, "Demo Studio", "studio", "owner"});
    data.users.push_back(std::move(user));

    Studio studio{kDemoStudio, "Demo Studio", {}, {}};
    // The figures agree: 120 and 96 photos in the collections and 32 unsorted make 248. The second
    // gallery has no collections, so all its 64 photos are unsorted.
    Gallery wedding{kDemoGallery, "Smith & Jones Wedding", 248, {}, 32, {}};
    wedding.collections = {{"col-ceremony", "Ceremony", 120}, {"col-reception", "Reception", 96}};
    // Needs the address, which is why the data is made after the server has started.
    wedding.share = ShareLink{true, fmt::format("{}/g/smith-jones", address), std::nullopt, true};
    Gallery engagement{kSecondDemoGallery, "Garcia Engagement", 64, {}, 64, {}};
    studio.galleries = {wedding, engagement};
    data.studios.push_back(std::move(studio));
  }
};

// ---------------------------------------------------------------------------------------------

PlumerisStandIn::PlumerisStandIn(Options options) : impl_(std::make_unique<Impl>()) {
  // The options come first because `start` reads the port from them. `seed` comes last and takes
  // the lock, as the server's threads are already running by then. If the port can't be had, the
  // exception leaves from here and no object is made.
  impl_->options = std::move(options);
  impl_->start();
  std::lock_guard lock(impl_->mutex);
  impl_->seed();
}

// The server is stopped before the members are destroyed, because its threads work on them until
// then.
PlumerisStandIn::~PlumerisStandIn() { impl_->server->stop(); }

std::string PlumerisStandIn::address() const { return impl_->address; }
int PlumerisStandIn::port() const { return impl_->server->port(); }
std::string PlumerisStandIn::demo_email() const { return impl_->options.demo_email; }

// Gives the password in use, which is the one drawn in `seed` when none was chosen.
std::string PlumerisStandIn::demo_password() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->options.demo_password;
}

// Puts an answer in line for a method and path. `handle` asks for it before its own handling, so a
// script can stand in for any address, and `times` limits how often it is used.
void PlumerisStandIn::script(std::string method, std::string path, Scripted answer, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.add(method, path, std::move(answer), times);
}

// Returns a copy, so the list can be read at leisure while further requests come in.
std::vector<Seen> PlumerisStandIn::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void PlumerisStandIn::clear_seen() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

void PlumerisStandIn::edit(const std::function<void(Data&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->data);
}

// Makes a token without any sign-in. An empty id takes the first studio the demo user can publish
// to and throws if there is none. A named studio isn't checked against the memberships; if it has
// no record yet, `issue` adds an empty one with the id as its name.
std::string PlumerisStandIn::issue_token(std::string studio) {
  std::lock_guard lock(impl_->mutex);
  auto& d = impl_->data;
  std::string email = d.users.empty() ? std::string{} : d.users.front().email;
  std::string name;
  if (studio.empty()) {
    auto studios = impl_->approvable_studios();
    if (studios.empty()) throw std::logic_error("stand-in: the demo user has no studio to publish to");
    studio = studios.front().id;
    name = studios.front().name;
  }
  return impl_->issue(studio, name.empty() ? studio : name, email, {"gallery_share"});
}

// Acts as the person pressing Approve with the first studio on offer. False means that the code
// wasn't waiting or that there is no studio.
bool PlumerisStandIn::approve(std::string_view user_code) {
  std::lock_guard lock(impl_->mutex);
  return impl_->approve_code(user_code, {});
}

// Ends a waiting sign-in at once, so a test needn't sit out the deadline. The next poll gets the
// 410.
bool PlumerisStandIn::expire(std::string_view user_code) {
  std::lock_guard lock(impl_->mutex);
  return impl_->set_state(user_code, Approval::State::Expired);
}

bool PlumerisStandIn::cancel(std::string_view user_code) {
  std::lock_guard lock(impl_->mutex);
  return impl_->set_state(user_code, Approval::State::Cancelled);
}

// Stays on until it is switched off by another call, unlike a script with its number of times.
// Both values change under one lock, so no upload sees the new switch with the old name.
void PlumerisStandIn::answer_uploads_unreadably(bool on, std::string filename) {
  std::lock_guard lock(impl_->mutex);
  impl_->uploads_unreadable = on;
  impl_->unreadable_filename = std::move(filename);
}

// Ends all part addresses handed out so far in one step, without going through the uploads. Parts
// already stored stay, and a client goes on with new addresses from `fresh_parts`.
void PlumerisStandIn::expire_part_addresses() {
  std::lock_guard lock(impl_->mutex);
  ++impl_->storage_epoch;
}

// The four values are joined without anything between them, in this order: library "12", key "k",
// time 5 and video "v" give the digest of "12k5v". A host that checks the signature has to join
// them the same way.
std::string video_signature(std::string_view library_id, std::string_view signing_key, std::int64_t expire,
                            std::string_view video_id) {
  return sha256_hex(fmt::format("{}{}{}{}", library_id, signing_key, expire, video_id));
}

}  // namespace tarnwick::standin
