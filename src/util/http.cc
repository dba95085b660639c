// The HTTP client over libcurl.
//
// Each client keeps a small pool of easy handles: a request takes one, runs it on the calling
// thread and gives it back, so every handle is used by one thread at a time and keeps its open
// connections for the next request that takes it. The handles of a client share their DNS cache
// through a CURLSH with lock callbacks. Connections and cookies are deliberately NOT put in the
// CURLSH: libcurl documents both as unsupported across concurrent threads. Cookies live instead in
// a store of the client, copied into the handle before a request and merged back after it.
//
// Nothing here logs: request headers and bodies carry tokens and passwords.

#include "util/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "util/secret_mask.h"

namespace tarnwick::http {
namespace {

// Beyond this many idle handles a returned one is closed, so a burst of parallel requests does
// not leave its connections open for the rest of the run.
constexpr size_t kMaxIdleHandles = 16;
constexpr long kMaxRedirects = 10;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

CURLcode global_init_result() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Cookies of one client, keyed by domain, path and name as libcurl's Netscape lines give them.
class CookieStore {
 public:
  using Lines = std::map<std::string, std::string>;

  Lines snapshot() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Applies what one request changed between `before` (what it started with) and `after` (what
  // its handle held at the end), so concurrent requests do not undo each other's cookies.
  void merge(const Lines& before, const Lines& after) {
    std::lock_guard lock(mutex_);
    for (const auto& [key, line] : after) {
      auto was = before.find(key);
      if (was == before.end() || was->second != line) lines_[key] = line;
    }
    for (const auto& [key, line] : before) {
      if (!after.contains(key)) lines_.erase(key);
    }
  }

  static std::string key_of(std::string_view line) {
    std::array<std::string_view, 7> fields{};
    size_t n = 0;
    while (n < fields.size()) {
      size_t tab = line.find('\t');
      fields[n++] = line.substr(0, tab);
      if (tab == std::string_view::npos) break;
      line.remove_prefix(tab + 1);
    }
    std::string_view domain = fields[0];
    constexpr std::string_view kHttpOnly = "#HttpOnly_";
    if (domain.starts_with(kHttpOnly)) domain.remove_prefix(kHttpOnly.size());
    return fmt::format("{}\t{}\t{}", domain, fields[2], fields[5]);
  }

 private:
  mutable std::mutex mutex_;
  Lines lines_;
};

// The state of one request, reached from libcurl's callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const Request* request = nullptr;
  bool may_follow = false;
  std::optional<std::chrono::milliseconds> read_limit;

  // The answer whose head is being read or was read last; a new status line starts over.
  long status = 0;
  Headers headers;
  bool head_complete = false;
  bool will_follow = false;  // the last complete head is a redirect that libcurl is following
  std::string body;

  bool stopped = false;      // we ended the transfer on purpose (head_only, on_body false)
  bool head_reported = false;  // on_head was called for the answer whose body is read
  bool read_stalled = false;
  bool cancelled = false;  // the request's stop token asked the transfer to end
  bool request_sent = false;  // the per-read clock runs from here; connecting has its own limit
  std::exception_ptr thrown;
  std::chrono::steady_clock::time_point last_activity;
  curl_off_t last_down = 0, last_up = 0;
  std::array<char, CURL_ERROR_SIZE> error{};

  std::uint64_t head_bytes = 0;  // every head line of the exchange: interim heads and redirects too
  std::uint64_t body_bytes = 0;  // of the answer whose head was read last
  std::optional<std::uint64_t> too_large;  // the limit an answer went past; the transfer ended there
};

bool is_followed_redirect(long status) { return status >= 300 && status <= 399 && status != 304; }

// The bound on the body of the answer whose head was read last: the request's own for the
// answer it asked for, the refusal bound for anything else (an error, a redirect's page).
std::optional<std::uint64_t> body_limit(const Transfer& t) {
  const bool asked_for = t.head_complete && !t.will_follow && t.status >= 200 && t.status <= 299;
  return asked_for ? t.request->answer_limit : std::optional<std::uint64_t>(t.request->refusal_limit);
}

// A Content-Length header's value, or nothing when it is absent or not a plain decimal number.
std::optional<std::uint64_t> stated_length(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (!equal_ignoring_case(name, "Content-Length")) continue;
    const std::string_view digits = trim(value);
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// Makes room for `more` bytes in a collected body of unknown length. Past a small size the body
// gets a buffer of its whole limit at once: its pages cost memory only as bytes are written to
// them, and the body is never copied to a buffer twice its size on the way, so however the peer
// sends it, the body never costs more than its limit. (A body of stated length got its exact
// buffer with the head.)
constexpr std::size_t kSmallBody = 64 * 1024;
void make_room(std::string& body, std::size_t more, std::optional<std::uint64_t> limit) {
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity() || needed <= kSmallBody || !limit) return;
  body.reserve(std::max(needed, static_cast<std::size_t>(*limit)));
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  t->head_bytes += length;
  if (t->head_bytes > kHeadLimit) {
    t->too_large = kHeadLimit;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->headers.clear();
    t->head_complete = false;
    t->will_follow = false;
    t->head_reported = false;
    t->body.clear();
    t->body_bytes = 0;
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      long value = 0;
      for (char c : code) value = c >= '0' && c <= '9' ? value * 10 + (c - '0') : -1000;
      t->status = value >= 100 ? value : 0;
    }
    return length;
  }
  if (trim(line).empty()) {
    if (t->status < 200) return length;  // an interim 1xx head, or a proxy's reply
    t->head_complete = true;
    const bool has_location = std::any_of(t->headers.begin(), t->headers.end(), [](const auto& h) {
      return equal_ignoring_case(h.first, "Location");
    });
    t->will_follow = t->may_follow && has_location && is_followed_redirect(t->status);
    if (t->request->head_only && !t->will_follow) {
      // A proxy tunnel's own head also ends here; libcurl only reports the status of a real
      // answer, so stop only when the two agree.
      long reported = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &reported);
      if (reported == t->status) {
        t->stopped = true;
        return 0;
      }
    }
    // An answer that says it is longer than it may be is refused before a byte of it is read. A
    // HEAD answer, a 204 and a 304 state the length of a body they do not carry.
    const bool bodiless = t->request->head_only || t->request->method == "HEAD" || t->status == 204 ||
                          t->status == 304;
    if (const auto stated = stated_length(t->headers); stated && !bodiless) {
      const auto limit = body_limit(*t);
      if (limit && *stated > *limit) {
        t->too_large = *limit;
        return 0;
      }
      if (!t->will_follow && !t->request->on_body) t->body.reserve(static_cast<std::size_t>(*stated));
    }
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    auto& value = t->headers.back().second;  // an old-style folded continuation line
    value += ' ';
    value += trim(line);
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1))));
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (t->request->head_only && t->head_complete && !t->will_follow) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Counted whether the bytes are kept or not: a redirect's endless page would hold the request
  // as long as any answer.
  t->body_bytes += length;
  const auto limit = body_limit(*t);
  if (limit && t->body_bytes > *limit) {
    t->too_large = *limit;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->will_follow || !t->head_complete) return length;  // a redirect's body is not the answer
  if (t->request->on_body) {
    bool more = false;
    try {
      more = true;
      if (t->request->on_head && !t->head_reported) {
        t->head_reported = true;
        more = t->request->on_head(t->status, t->headers);
      }
      if (more) more = t->request->on_body(std::string_view(data, length));
    } catch (...) {
      t->thrown = std::current_exception();
    }
    if (!more) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }
  make_room(t->body, length, limit);
  t->body.append(data, length);
  return length;
}

// The per-read limit: libcurl calls this at least once a second and after every transfer of
// bytes, so a stall is noticed within about a second of the limit. Bytes moving in either
// direction count as activity, so a long upload is not cut off while its answer is not due yet.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->stop.stop_requested()) {
    t->cancelled = true;
    return 1;
  }
  if (!t->request_sent || !t->read_limit) return 0;
  auto now = std::chrono::steady_clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= *t->read_limit) {
    t->read_stalled = true;
    return 1;
  }
  return 0;
}

// Called just before each request goes out on a connection (also for each followed redirect):
// the per-read clock starts here, so connecting is left to the connect limit.
int on_request_ready(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = std::chrono::steady_clock::now();
  t->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

// The sockets of one handle's open connections. libcurl keeps each handle's connections to itself
// and closes them through the close callback the connection was made with, so the set is exact:
// a stop can cut the transfer's connection at once instead of waiting for libcurl's next
// progress call, which comes only about once a second while nothing arrives. A cut idle
// connection is found dead and replaced the next time the handle needs one.
struct HandleSockets {
  std::mutex mutex;
  std::set<curl_socket_t> open;

  void cut_all() {
    std::lock_guard lock(mutex);
    for (curl_socket_t fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

int on_socket_open(void* user, curl_socket_t fd, curlsocktype) {
  auto* sockets = static_cast<HandleSockets*>(user);
  std::lock_guard lock(sockets->mutex);
  sockets->open.insert(fd);
  return CURL_SOCKOPT_OK;
}

// Forgets the socket before closing it, under the same lock as a cut, so a cut never reaches a
// descriptor number that was closed and given to someone else.
int on_socket_close(void* user, curl_socket_t fd) {
  auto* sockets = static_cast<HandleSockets*>(user);
  std::lock_guard lock(sockets->mutex);
  sockets->open.erase(fd);
  return ::close(fd);
}

std::string describe(CURLcode code, const Transfer& t) {
  if (t.cancelled) return "The request was cancelled";
  if (t.read_stalled)
    return fmt::format("Operation too slow: no data for {} milliseconds", t.read_limit->count());
  // libcurl's own words for these name libcurl and its options, which mean nothing to a
  // photographer: the server sent the request on to where it may not go, or round in a circle.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    return "the server sent the request on to an address that is not https, which Tarnwick does not follow";
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) return "the server kept sending the request on to other addresses";
  if (t.error[0] != '\0') return std::string(trim(std::string_view(t.error.data())));
  return curl_easy_strerror(code);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

struct Client::Impl {
  ClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<CURL*> idle;
  std::optional<CookieStore> cookies;

  // One entry per handle made, kept until after its cleanup (which closes its connections
  // through the entry). Guarded by pool_mutex.
  std::map<CURL*, std::unique_ptr<HandleSockets>> sockets;

  ~Impl() {
    for (CURL* handle : idle) curl_easy_cleanup(handle);
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[data].unlock();
  }

  CURL* take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURL* handle = idle.back();
        idle.pop_back();
        return handle;
      }
    }
    CURL* handle = curl_easy_init();
    if (handle) {
      std::lock_guard lock(pool_mutex);
      sockets.emplace(handle, std::make_unique<HandleSockets>());
    }
    return handle;
  }

  HandleSockets* sockets_of(CURL* handle) {
    std::lock_guard lock(pool_mutex);
    auto it = sockets.find(handle);
    return it == sockets.end() ? nullptr : it->second.get();
  }

  void give_back(CURL* handle) {
    // Drops the handle's cookies (they were merged into the store) and its list of cookie files,
    // which curl_easy_reset would otherwise leak.
    if (cookies) curl_easy_setopt(handle, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    // Clears the options (and with them the pointers into the finished request) but keeps the
    // handle's open connections.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(pool_mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
    std::lock_guard lock(pool_mutex);
    sockets.erase(handle);
  }

  // The options every request of this client carries.
  CURLcode apply_client_options(CURL* handle) const {
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SHARE, share);
    set(CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    const char* protocols = settings.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    if (settings.connect_limit)
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_limit->count()));
    if (settings.whole_limit)
      set(CURLOPT_TIMEOUT_MS, static_cast<long>(settings.whole_limit->count()));
    if (settings.ca_file) set(CURLOPT_CAINFO, settings.ca_file->c_str());
    return rc;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::build(ClientSettings settings) {
  if (CURLcode rc = global_init_result(); rc != CURLE_OK) return fail(AppError::msg(curl_easy_strerror(rc)));
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  if (settings.cookies) impl->cookies.emplace();
  impl->share = curl_share_init();
  if (!impl->share) return fail(AppError::msg(curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
  CURLSHcode shared = CURLSHE_OK;
  auto share_set = [&](CURLSHoption option, auto value) {
    if (shared == CURLSHE_OK) shared = curl_share_setopt(impl->share, option, value);
  };
  share_set(CURLSHOPT_LOCKFUNC, &Impl::lock);
  share_set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  share_set(CURLSHOPT_USERDATA, static_cast<void*>(impl.get()));
  share_set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (shared != CURLSHE_OK) return fail(AppError::msg(curl_share_strerror(shared)));

  // A first handle proves the options are accepted by this libcurl, and starts the pool.
  CURL* first = impl->take();
  if (!first) return fail(AppError::msg(curl_easy_strerror(CURLE_FAILED_INIT)));
  if (CURLcode rc = impl->apply_client_options(first); rc != CURLE_OK) {
    curl_easy_cleanup(first);
    return fail(AppError::msg(curl_easy_strerror(rc)));
  }
  impl->give_back(first);
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Outcome Client::send(const Request& request) const {
  Impl& impl = *impl_;
  const auto failed = [&](std::string description, bool timed_out = false) {
    return std::unexpected(Failure{std::move(description), timed_out, shown_address(request.url)});
  };
  CURL* handle = impl.take();
  if (!handle) return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  struct GiveBack {
    Impl& impl;
    CURL* handle;
    ~GiveBack() { impl.give_back(handle); }
  } give_back{impl, handle};

  const bool has_authorization = std::any_of(request.headers.begin(), request.headers.end(),
      [](const auto& h) { return equal_ignoring_case(h.first, "Authorization"); });
  const bool has_content_type = std::any_of(request.headers.begin(), request.headers.end(),
      [](const auto& h) { return equal_ignoring_case(h.first, "Content-Type"); });
  // A redirect could carry the token, password or login cookie to another origin.
  const bool carries_credentials = request.credentials || has_authorization || impl.settings.cookies;

  Transfer t;
  t.handle = handle;
  t.request = &request;
  t.may_follow = impl.settings.follow_redirects && !carries_credentials;
  t.read_limit = request.limits ? request.limits->read : impl.settings.read_limit;

  Slist header_list;
  for (const auto& [name, value] : request.headers) {
    // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    if (!append(header_list, value.empty() ? name + ";" : name + ": " + value))
      return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // No waiting for "100 Continue" before a body, and no form Content-Type unless asked for.
  if (!append(header_list, "Expect:") || (!has_content_type && !append(header_list, "Content-Type:")))
    return failed(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

  CURLcode rc = impl.apply_client_options(handle);
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, option, value);
  };
  if (request.limits)
    set(CURLOPT_TIMEOUT_MS, request.limits->whole ? static_cast<long>(request.limits->whole->count()) : 0L);
  set(CURLOPT_ERRORBUFFER, t.error.data());
  set(CURLOPT_URL, request.url.c_str());
  // libcurl repeats a request only when it went out on a reused connection.
  if (request.once) set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_HTTPHEADER, header_list.get());
  set(CURLOPT_FOLLOWLOCATION, t.may_follow ? 1L : 0L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQFUNCTION, &on_request_ready);
  set(CURLOPT_PREREQDATA, &t);
  HandleSockets* sockets = impl.sockets_of(handle);
  if (sockets) {
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_open);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(sockets));
    set(CURLOPT_CLOSESOCKETFUNCTION, &on_socket_close);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(sockets));
  }
  if (t.read_limit || request.stop.stop_possible()) {
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, &t);
    set(CURLOPT_NOPROGRESS, 0L);
  }

  const std::string& method = request.method;
  // POST, PUT and PATCH always send their body, an empty one with "Content-Length: 0"; other
  // methods send one only when there is one.
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH" || !request.body.empty();
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CookieStore::Lines cookies_before;
  if (impl.cookies) {
    cookies_before = impl.cookies->snapshot();
    set(CURLOPT_COOKIEFILE, "");  // the cookie engine, with nothing read from disk
    set(CURLOPT_COOKIELIST, "ALL");
    for (const auto& [key, line] : cookies_before) set(CURLOPT_COOKIELIST, line.c_str());
  }
  if (rc != CURLE_OK) return failed(curl_easy_strerror(rc));

  {
    std::optional<std::stop_callback<std::function<void()>>> cut;
    if (sockets && request.stop.stop_possible()) {
      cut.emplace(request.stop, std::function<void()>([sockets] { sockets->cut_all(); }));
    }
    rc = curl_easy_perform(handle);
  }
  if (t.thrown) std::rethrow_exception(t.thrown);
  // A stop that cut the connection shows up as a broken connection; it was a cancellation.
  if (rc != CURLE_OK && request.stop.stop_requested()) t.cancelled = true;
  // libcurl closes a connection whose answer was not read to its end, so a peer that goes on
  // sending is cut off here rather than drained.
  const bool over_limit = t.too_large && rc != CURLE_OK && !t.cancelled;

  if (impl.cookies) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
      CookieStore::Lines after;
      for (curl_slist* item = list; item; item = item->next)
        after.emplace(CookieStore::key_of(item->data), item->data);
      curl_slist_free_all(list);
      impl.cookies->merge(cookies_before, after);
    }
  }

  if (over_limit) {
    Failure failure{fmt::format("the answer was larger than {}", shown_size(*t.too_large)), false,
                    shown_address(request.url)};
    failure.reached = true;
    failure.too_large = t.too_large;
    return std::unexpected(std::move(failure));
  }
  const bool stopped_by_us = t.stopped && rc == CURLE_WRITE_ERROR;
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || t.read_stalled;
  if (rc != CURLE_OK && !stopped_by_us && (!t.head_complete || t.will_follow)) {
    auto failure = failed(describe(rc, t), timed_out);
    failure.error().reached = t.request_sent;
    return failure;
  }
  if (!t.head_complete) {
    // Only an answer whose head never reached the header callback gets here; take the status
    // libcurl reports.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    t.status = status;
  }
  Response response;
  response.status = t.status;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  if (rc != CURLE_OK && !stopped_by_us) {
    response.body_error = describe(rc, t);
    response.timed_out = timed_out;
  }
  return response;
}

Outcome Client::get(std::string url, Headers headers) const {
  Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return send(request);
}

Outcome Client::post_json(std::string url, std::string json, Headers headers) const {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(json);
  return send(request);
}

std::string shown_address(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t host_begin = scheme_end + 3;
  const std::string_view authority = url.substr(host_begin, url.find('/', host_begin) - host_begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}", url.substr(0, host_begin), url.substr(host_begin + at + 1));
}

std::string sending_failure(const Failure& failure) {
  if (failure.address.empty()) return "error sending request";
  // A pre-signed address carries its credentials in its query.
  return fmt::format("error sending request for url ({})", mask_secrets(failure.address));
}

std::string shown_size(std::uint64_t bytes) {
  constexpr std::uint64_t kKilo = 1024, kMega = kKilo * 1024;
  if (bytes >= kMega && bytes % kMega == 0) return fmt::format("{} MB", bytes / kMega);
  if (bytes >= kKilo && bytes % kKilo == 0) return fmt::format("{} KB", bytes / kKilo);
  return fmt::format("{} bytes", bytes);
}

std::string too_large_sentence(std::string_view peer, std::uint64_t limit) {
  return fmt::format("{} sent an answer too large to be one (over {}); try again later.", peer, shown_size(limit));
}

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '*' || byte == '-' || byte == '.' || byte == '_') {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace tarnwick::http
