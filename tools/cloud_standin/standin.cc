// The stand-in answers on the shared loopback server, which lets a scripted answer break the
// connection the way a failing provider does: a dropped answer writes nothing at all, and a drop
// after store carries the request out first.
#include "standin.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "standin_server.h"
#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

constexpr std::size_t kSeenBodyBytes = 64 * 1024;
// Dropbox takes single uploads of up to 150 MiB; nothing else the app sends comes near it.
constexpr std::size_t kLargestBody = 160u << 20;

// Each provider has its own vocabulary for failures, so callers pass all three codes and the
// switch uses the one that fits; Dropbox gets no message text. For a Dropbox tag of internal_error
// the summary becomes "internal_error/..", with the bare tag repeated under error.
Json json_error_body(Provider provider, int status, std::string_view dropbox_tag, std::string_view box_code,
                     std::string_view drive_reason, std::string_view message) {
  switch (provider) {
    case Provider::Dropbox:
      return Json{{"error_summary", fmt::format("{}/..", dropbox_tag)}, {"error", Json{{".tag", dropbox_tag}}}};
    case Provider::Box:
      return Json{{"type", "error"}, {"status", status}, {"code", box_code}, {"message", message}};
    case Provider::Drive:
      return Json{{"error", Json{{"code", status},
                                 {"message", message},
                                 {"errors", Json::array({Json{{"domain", "usageLimits"}, {"reason", drive_reason}, {"message", message}}})}}}};
  }
  // Reached only by a value outside the enumerators; it keeps a result on every path.
  return Json::object();
}

std::string_view provider_title(Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return "Dropbox";
    case Provider::Box: return "Box";
    case Provider::Drive: return "Google Drive";
  }
  return "";
}

}  // namespace

Scripted too_many_requests(Provider provider, int retry_after_seconds) {
  Scripted answer;
  answer.status = 429;
  Json body = json_error_body(provider, 429, "too_many_requests", "rate_limit_exceeded", "rateLimitExceeded",
                              "Request rate limit exceeded, please try again later");
  if (provider == Provider::Dropbox) {
    // Dropbox nests the tag under reason for this error and states the wait in the body too, so
    // the generic error object is replaced while error_summary stays. With 3 seconds, retry_after
    // is the number 3 and the header below carries the text "3".
    body["error"] = Json{{"reason", Json{{".tag", "too_many_requests"}}}, {"retry_after", retry_after_seconds}};
  }
  answer.body = body.dump();
  answer.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
  return answer;
}

Scripted server_error(Provider provider, int status) {
  Scripted answer;
  answer.status = status;
  answer.body = json_error_body(provider, status, "internal_error", "internal_server_error", "backendError",
                                "The service had a problem; try again")
                    .dump();
  return answer;
}

// Compares names exactly, so the argument must already be in lower case. The first match wins, and
// a header that was not sent gives the same empty string as one sent without a value.
std::string Seen::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

// Server threads and the test's own thread meet here: mutex guards world, seen and scripts. It is
// not recursive, so the helpers below that run under it must not lock again. The server's handler
// captures this, which is why the object must keep its address for as long as the server runs.
struct CloudStandIn::Impl {
  mutable std::mutex mutex;
  World world;
  std::vector<Seen> seen;
  standin_server::Scripts<Scripted> scripts;
  // Stopped by the destructor before anything its handler reads goes away.
  std::optional<standin_server::LoopbackServer> server;

  void start() {
    standin_server::ServerOptions options;
    options.port = world.options.port;
    options.name = "cloud stand-in";
    options.largest_body = kLargestBody;
    options.hidden_content_types = {"application/x-www-form-urlencoded", "multipart/form-data"};
    options.keep_alive = world.options.keep_alive;
    server.emplace(std::move(options), [this](const httplib::Request& req, httplib::Response& res,
                                              standin_server::Connection& connection) { handle(req, res, connection); });
    // Handlers read the address under the lock; a request may come in before this line runs.
    std::lock_guard lock(mutex);
    world.address = server->address();
  }

  // ----- requests

  void handle(const httplib::Request& req, httplib::Response& res, standin_server::Connection& connection) {
    auto [raw_path, query] = standin_server::split_target(req.target);
    std::string body = req.body;
    // httplib reads no body for OPTIONS; Box's upload preflight carries one.
    if (req.method == "OPTIONS" && body.empty() && !connection.length_added) {
      // A missing or non-numeric Content-Length parses as 0, and the loop then reads nothing.
      std::size_t length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      // A stated length above the limit is neither allocated nor read; the request goes on with an
      // empty body.
      if (length <= kLargestBody) {
        body.resize(length);
        std::size_t got = 0;
        // One read may return less than was asked for, so it repeats until the stated length is
        // in. If 300 bytes are stated and the connection ends after 200, the resize below trims
        // the body to those 200 rather than leaving 100 zero bytes at its end.
        while (got < length) {
          ssize_t n = connection.read(body.data() + got, length - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        body.resize(got);
      }
    }

    Call call;
    call.method = req.method;
    auto segments = standin_server::split_path(raw_path, standin_server::PlusInPath::Plus);
    // The front segment is the provider's host and the others are its own path:
    // /api.box.com/2.0/folders gives host api.box.com and segments 2.0 and folders. This needs
    // split_path to return at least one segment, even for a bare slash.
    call.host = segments.front();
    call.segments.assign(segments.begin() + 1, segments.end());
    call.query = parse_form(query);
    call.headers = standin_server::headers_as_sent(req, connection);
    call.body = std::move(body);

    std::optional<Scripted> scripted;
    Reply reply;
    {
      std::lock_guard lock(mutex);
      // Cuts the leading slash and the host off the path: for
      // /content.dropboxapi.com/2/files/upload the host has 22 characters, so the rest starts at
      // 23 with /2/files/upload. The min keeps substr from throwing when the path is shorter than
      // that. The body's full size is recorded beside its shortened copy.
      Seen request{call.method, call.host, raw_path.substr(std::min(raw_path.size(), call.host.size() + 1)), query,
                   call.headers, call.body.size(), call.body.substr(0, kSeenBodyBytes)};
      // Logged before any script is looked up, so requests that end up dropped are seen as well.
      // Logging, taking the script and routing share one lock, which keeps the log in the order in
      // which requests changed the world.
      seen.push_back(std::move(request));
      scripted = scripts.take(call.method, raw_path, percent_decode(raw_path));
      // A plain scripted answer, a padded one and Drop leave the world untouched; only an
      // unscripted request, DropAfterStore and a hold reach the provider code.
      if (!scripted || scripted->breaks == Scripted::Break::DropAfterStore || scripted->hold) reply = route(call);
    }
    // A break takes precedence over a hold or padding set on the same script. After DropAfterStore
    // the reply is already computed and is thrown away here.
    if (scripted && scripted->breaks != Scripted::Break::None) {
      connection.drop();
      return;
    }
    // The lock was released above, so the callback may call methods such as seen() or put_file()
    // and other requests can proceed meanwhile. The reply was computed before the wait and does
    // not reflect later changes.
    if (scripted && scripted->hold) {
      scripted->hold();
    } else if (scripted && scripted->padding > 0) {
      // This writes the answer to the connection itself, so the handler returns without filling in
      // res.
      standin_server::send_padded_answer(*server, connection, scripted->status, scripted->content_type,
                                         scripted->body, scripted->padding, false);
      return;
    } else if (scripted) {
      reply = Reply{scripted->status, scripted->body, scripted->content_type, scripted->headers};
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // HTTP allows no body with 204 and 304, so whatever body the reply holds is left out.
    if (reply.status != 204 && reply.status != 304) res.set_content(reply.body, reply.content_type);
  }

  // Runs under `mutex`.
  Reply route(const Call& call) {
    // Only a GET without a host gets the page; other requests are offered to the provider
    // functions in turn. Each returns an empty optional for a call it does not handle, the first
    // reply wins, and 404 is left when none answers.
    if (call.host.empty() && call.method == "GET") return index_page();
    for (auto answer : {oauth_answer, dropbox_answer, box_answer, drive_answer}) {
      if (auto reply = answer(world, call)) return *reply;
    }
    return Reply{404, "Not Found", "text/plain; charset=utf-8", {}};
  }

  // What each provider holds, for a person watching backups arrive.
  Reply index_page() {
    std::string html =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Cloud stand-in</title>"
        "<style>body{font-family:sans-serif;max-width:52rem;margin:2rem auto;padding:0 1rem;color:#222}"
        "td{padding:.1rem .8rem .1rem 0}</style></head><body><h1>Cloud stand-in</h1>\n";
    for (Provider provider : {Provider::Dropbox, Provider::Box, Provider::Drive}) {
      html += fmt::format("<h2>{}</h2>\n<table>", provider_title(provider));
      for (const auto& item : stored(provider)) {
        html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>", item.folder ? "folder" : "file",
                            html_escape(provider == Provider::Dropbox ? item.path : item.name),
                            item.folder ? std::string{} : fmt::format("{} bytes", item.size));
      }
      html += "</table>\n";
    }
    html += "</body></html>\n";
    return {200, std::move(html), "text/html; charset=utf-8", {}};
  }

  // Builds copies, so callers can keep the result after the lock is released. It takes no lock
  // itself: index_page gets here with the mutex already held by handle, and items() locks first.
  std::vector<StoredItem> stored(Provider provider) {
    std::vector<StoredItem> out;
    Store& store = world.store(provider);
    for (const Item* item : store.all()) {
      StoredItem view;
      view.id = item->id;
      view.name = item->name;
      view.folder = item->folder;
      view.trashed = item->trashed;
      view.size = item->bytes.size();
      // The app addresses Dropbox folders by path, so the parent's id is translated into one; an
      // item whose parent is not in the store gets an empty parent. Box and Drive use the stored
      // id directly.
      if (provider == Provider::Dropbox) {
        view.path = dropbox_display_path(world, *item);
        const Item* parent = store.find(item->parent);
        view.parent = parent == nullptr ? std::string{} : dropbox_display_path(world, *parent);
      } else {
        view.parent = item->parent;
      }
      if (!item->folder) {
        view.checksum = checksum_of(provider, *item);
      }
      out.push_back(std::move(view));
    }
    return out;
  }

  // The folder `parent` names in the app's form, or a throw.
  Item& parent_folder(Provider provider, std::string_view parent) {
    Item* folder = nullptr;
    if (provider == Provider::Dropbox) {
      folder = dropbox_folder_at(world, parent);
    } else {
      // Drive accepts "root" as an alias, which is swapped for the real id of the top folder
      // before the lookup. The same word for Box is looked up literally.
      folder = world.store(provider).find(provider == Provider::Drive && parent == "root" ? world.drive.root_id : std::string(parent));
    }
    // An id that names a file is refused just like an unknown one.
    if (folder == nullptr || !folder->folder) throw std::invalid_argument(fmt::format("no folder {}", parent));
    return *folder;
  }
};

// The options must be in the world before start runs, because it reads the port and keep_alive
// from there.
CloudStandIn::CloudStandIn(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->world.options = std::move(options);
  impl_->start();
}

// The mutex is not held here, since a handler still running may need it to finish.
CloudStandIn::~CloudStandIn() { impl_->server->stop(); }

// Read without the lock; start sets the address before the constructor returns.
std::string CloudStandIn::address() const { return impl_->world.address; }
int CloudStandIn::port() const { return impl_->server->port(); }
const Options& CloudStandIn::options() const { return impl_->world.options; }

void CloudStandIn::script(std::string method, std::string route, Scripted answer, int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.add(method, route, std::move(answer), times);
}

std::vector<Seen> CloudStandIn::seen() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void CloudStandIn::clear_seen() {
  std::lock_guard lock(impl_->mutex);
  impl_->seen.clear();
}

std::vector<StoredItem> CloudStandIn::items(Provider provider) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stored(provider);
}

// Looks up by id for every provider, so Dropbox needs the id from put_file and not a path. Trashed
// files can still be read, and a folder gives none.
std::optional<std::string> CloudStandIn::read(Provider provider, std::string_view id) const {
  std::lock_guard lock(impl_->mutex);
  const Item* item = impl_->world.store(provider).find(id);
  if (item == nullptr || item->folder) return std::nullopt;
  return item->bytes;
}

std::string CloudStandIn::put_folder(Provider provider, std::string_view parent, std::string_view name) {
  std::lock_guard lock(impl_->mutex);
  // Throws before anything is added, so a bad parent creates no item.
  Item& folder = impl_->parent_folder(provider, parent);
  Item& made = impl_->world.add(provider, folder.id, std::string(name), true);
  // Drive's API tells folders from files by this MIME type.
  if (provider == Provider::Drive) made.mime = "application/vnd.google-apps.folder";
  // The result can be passed straight back as the parent of another put_folder or put_file.
  return provider == Provider::Dropbox ? dropbox_display_path(impl_->world, made) : made.id;
}

std::string CloudStandIn::put_file(Provider provider, std::string_view parent, std::string_view name, std::string bytes) {
  std::lock_guard lock(impl_->mutex);
  Item& folder = impl_->parent_folder(provider, parent);
  Item& made = impl_->world.add(provider, folder.id, std::string(name), false, std::move(bytes));
  if (provider == Provider::Drive) made.mime = "application/octet-stream";
  return made.id;
}

void CloudStandIn::trash(std::string_view drive_id) {
  std::lock_guard lock(impl_->mutex);
  // An unknown id is ignored. The item stays in the store, so items() still lists it, with trashed
  // set.
  if (Item* item = impl_->world.drive.find(drive_id)) item->trashed = true;
}

Tokens CloudStandIn::issue_tokens(Provider provider) {
  std::lock_guard lock(impl_->mutex);
  // The grant is an index into grants, which stays usable if the vector grows. Braces evaluate
  // left to right, so the access token is issued before the refresh token is read.
  std::size_t grant = impl_->world.new_grant(provider, true);
  return Tokens{impl_->world.issue_access(grant).first, impl_->world.grants[grant].refresh_token};
}

std::vector<Grant> CloudStandIn::grants() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->world.grants;
}

void CloudStandIn::expire_access_tokens() {
  std::lock_guard lock(impl_->mutex);
  // Marks the tokens instead of erasing them, so their entries remain; tokens issued after this
  // call are not affected.
  for (auto& [value, token] : impl_->world.access_tokens) token.expired = true;
}

void CloudStandIn::rotate_refresh_tokens(Provider provider, bool rotate) {
  std::lock_guard lock(impl_->mutex);
  // The enumerator's value is the index: Dropbox 0, Box 1, Drive 2. Reordering Provider moves
  // these slots.
  impl_->world.rotate[static_cast<int>(provider)] = rotate;
}

void CloudStandIn::expire_upload_sessions(Provider provider) {
  std::lock_guard lock(impl_->mutex);
  // Only the open sessions go; files already stored stay.
  switch (provider) {
    case Provider::Dropbox: impl_->world.dropbox_sessions.clear(); break;
    case Provider::Box: impl_->world.box_sessions.clear(); break;
    case Provider::Drive: impl_->world.drive_sessions.clear(); break;
  }
}

void CloudStandIn::keep_only_next_drive_chunk(std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  // A plain assignment, so a second call before the next chunk replaces the first.
  impl_->world.keep_only_next_drive_chunk = bytes;
}

void CloudStandIn::store_next_upload_short(Provider provider, std::uint64_t bytes) {
  std::lock_guard lock(impl_->mutex);
  // One slot per provider: a limit of 10 for Box sets slot 1 and leaves Dropbox and Drive uploads
  // whole.
  impl_->world.store_next_upload_short[static_cast<int>(provider)] = bytes;
}

}  // namespace tarnwick::cloud_standin
