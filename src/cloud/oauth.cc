#include "cloud/oauth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cloud/auth.h"
#include "cloud/cloud_http.h"
#include "cloud/sign_in_mark.h"
#include "db/settings.h"
#include "util/json.h"
#include "util/random.h"
#include "util/text.h"

namespace tarnwick {
namespace {

constexpr auto kCallbackWaitLimit = std::chrono::seconds(300);
// A browser sends its request as soon as it has connected, so a connection whose first line has
// not come this long after its accept is someone else's, or a spare one the browser may never use.
constexpr auto kRequestReadLimit = std::chrono::seconds(5);
constexpr std::size_t kRequestReadBytes = 8192;
// Connections read at once. One more makes the oldest go, so no number of silent ones can keep
// the browser's out: its request comes with its connection and is read at once.
constexpr std::size_t kMostOpenConnections = 16;
constexpr std::size_t kAccountNameChars = 120;
// A provider's error code shown inside a sentence; OAuth codes are short words.
constexpr std::size_t kProviderDetailChars = 160;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string base64url(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string random_bytes(std::size_t count) {
  const std::string hex = random_hex(count);
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<char>(hex_digit_value(hex[2 * i]) * 16 + hex_digit_value(hex[2 * i + 1]));
  }
  return bytes;
}

// The 16 bytes of a version-4 UUID: random but for its version and variant bits.
std::string uuid_v4_bytes() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return bytes;
}

// The design tokens of the page's dark palette that the answer page uses.
constexpr std::string_view kDesignTokens =
    ":root{color-scheme:dark;--vorn-color-canvas:#0D1117;--vorn-color-canvas-raised:#0F1218;"
    "--vorn-color-border:#2D333B;--vorn-color-text-primary:#E6EDF3;--vorn-color-text-secondary:#8B949E;"
    "--vorn-color-success-text:#3FB950;--vorn-color-warning-text:#E3B341}";

// An eventfd that a stop, a timer or anyone else can poke to wake a poll().
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  bool valid() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd_.get(), &count, sizeof count);
  }

 private:
  OwnedFd fd_;
};

// Wakes `waker` once `limit` has passed on `clock`, unless it is destroyed first.
class Alarm {
 public:
  Alarm(const Clock& clock, Clock::Duration limit, const Waker& waker)
      : thread_([this, &clock, limit, &waker](std::stop_token stop) {
          if (clock.sleep_for(limit, stop)) {
            rung_.store(true);
            waker.wake();
          }
        }) {}
  bool rung() const { return rung_.load(); }

 private:
  std::atomic<bool> rung_{false};
  std::jthread thread_;  // last: stopped and joined before the flag goes
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing more to tell it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void send_page(OwnedFd* connection, bool found, std::string_view title, std::string_view message, bool success) {
  if (connection == nullptr || connection->get() < 0) return;
  std::string answer = fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src "
      "'unsafe-inline'\r\n"
      "Connection: close\r\n"
      "\r\n",
      found ? "200 OK" : "404 Not Found");
  answer += oauth_result_page(title, message, success);
  write_all(connection->get(), answer);
  ::shutdown(connection->get(), SHUT_WR);
  connection->reset(-1);
}

// An accepted connection whose request line is still to come, with the limit that drops it.
struct Incoming {
  std::unique_ptr<OwnedFd> connection;
  std::string bytes;
  std::unique_ptr<Alarm> limit;
  bool done = false;  // answered or dropped: it goes at the end of this round
};

enum class Reading { More, Whole, Failed };

// Takes what the connection holds now without waiting. Whole once the first line has come, the
// 8192 bytes are full or the peer has closed its side (what came is judged as it is).
Reading read_more(Incoming& incoming) {
  char buffer[kRequestReadBytes];
  while (true) {
    const std::size_t room = kRequestReadBytes - incoming.bytes.size();
    const ssize_t n = ::recv(incoming.connection->get(), buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Reading::More : Reading::Failed;
    if (n == 0) return Reading::Whole;
    incoming.bytes.append(buffer, static_cast<std::size_t>(n));
    if (incoming.bytes.find('\n') != std::string::npos || incoming.bytes.size() >= kRequestReadBytes)
      return Reading::Whole;
  }
}

// RFC 3339 in UTC written with "+00:00", whole seconds always, and a fraction of 3, 6 or 9 digits
// only when it is not zero.
std::string connected_at_text(Clock::WallTime time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  std::string text = rfc3339_utc(seconds);
  text.pop_back();  // the "Z"
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

std::string fallback_account_name(CloudProvider provider) {
  return fmt::format("{} account", provider_display_name(provider));
}

}  // namespace

std::vector<std::uint16_t> parse_sign_in_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  text = trim_ascii(text);
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = trim_ascii(text.substr(0, comma));
    std::uint16_t port = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) ports.push_back(port);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ports;
}

std::optional<std::string> query_param(std::string_view address, std::string_view name) {
  const auto question = address.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = address.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (form_decode(key) == name) return form_decode(value);
  }
  return std::nullopt;
}

std::string oauth_result_page(std::string_view title, std::string_view message, bool success) {
  const std::string_view colour = success ? "var(--vorn-color-success-text)" : "var(--vorn-color-warning-text)";
  std::string page;
  page.reserve(kSignInMarkPngBase64.size() + 2048);
  page += "<!doctype html><html lang=en><meta charset=utf-8>";
  page += "<meta name=viewport content=\"width=device-width,initial-scale=1\"><title>Tarnwick</title><style>";
  page += kDesignTokens;
  page += "\n*{box-sizing:border-box}html,body{margin:0;height:100%}";
  page += "body{font-family:system-ui,-apple-system,'Segoe UI',sans-serif;background:var(--vorn-color-canvas);"
          "color:var(--vorn-color-text-primary);display:flex;align-items:center;justify-content:center;padding:24px}";
  page += "main{width:100%;max-width:420px;text-align:center;background:var(--vorn-color-canvas-raised);"
          "border:1px solid var(--vorn-color-border);border-radius:16px;padding:40px 32px}";
  page += "img{width:64px;height:64px;border-radius:14px}h1{font-size:20px;font-weight:600;margin:20px 0 8px}";
  page += fmt::format(
      "h1 span{{display:inline-block;width:8px;height:8px;border-radius:50%;background:{};margin-right:10px;"
      "vertical-align:middle}}",
      colour);
  page += "p{margin:0;color:var(--vorn-color-text-secondary);line-height:1.5}</style>";
  page += "<main><img alt=\"Tarnwick\" src=\"data:image/png;base64,";
  page += kSignInMarkPngBase64;
  page += "\"><h1><span></span>";
  page += xml_escape(title);
  page += "</h1><p>";
  page += xml_escape(message);
  page += "</p></main><script>history.replaceState(null,'','/')</script></html>";
  return page;
}

std::string sign_in_secret() { return base64url(uuid_v4_bytes() + uuid_v4_bytes()); }

std::string code_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string SignInListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath); }

Result<SignInListener> bind_sign_in_listener(std::span<const std::uint16_t> ports) {
  for (std::uint16_t port : ports) {
    auto fd = std::make_unique<OwnedFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd->get() < 0) continue;
    // A port whose last sign-in closed it a moment ago still holds that connection in TIME_WAIT;
    // it is free all the same, and another listener on it is still refused.
    const int on = 1;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
    // Room for a burst of connections while the wait takes them one by one, so none waits for
    // the kernel to try its connection again.
    if (::listen(fd->get(), 32) != 0) continue;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      return fail(AppError::msg(fmt::format("Couldn't start the browser sign-in: {}", std::strerror(errno))));
    }
    return SignInListener{std::move(fd), ntohs(bound.sin_port)};
  }
  return fail(AppError::msg("Couldn't start the browser sign-in: every sign-in port is in use by another app"));
}

CallbackOutcome judge_callback_request(std::string_view request, std::string_view expected_state) {
  const std::string text = encode_utf8(decode_utf8_lossy(request));
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() < 4 || !line.starts_with("GET ")) return {};
  std::string_view target = line.substr(4);
  target = target.substr(0, target.find(' '));
  // The target must be a path of this listener; an absolute form or "*" names something else.
  if (!target.starts_with('/') || target.starts_with("//")) return {};
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path != kCallbackPath) return {};
  auto state = query_param(target, "state");
  if (!state || !secret_equals(*state, expected_state)) return {};
  if (auto code = query_param(target, "code")) return {CallbackOutcome::Kind::Code, std::move(*code)};
  return {CallbackOutcome::Kind::Refused, {}};
}

void CallbackReply::answer(std::string_view title, std::string_view message, bool success) {
  send_page(connection_.get(), true, title, message, success);
}

Result<CallbackWait> wait_for_callback(SignInListener& listener, std::string_view expected_state,
                                       std::stop_token cancel, const Clock& clock) {
  Waker waker;
  if (!waker.valid()) return fail(AppError::msg(fmt::format("Couldn't start the browser sign-in: {}", std::strerror(errno))));
  std::stop_callback on_cancel(cancel, [&waker] { waker.wake(); });
  Alarm deadline(clock, kCallbackWaitLimit, waker);

  // Every connection is read as its bytes come, side by side, so one that says nothing (or
  // says it slowly) holds up neither the others nor the browser's callback. Whatever is still
  // open when the wait ends is closed unanswered with it.
  std::vector<Incoming> open;
  std::vector<pollfd> fds;
  while (true) {
    if (cancel.stop_requested()) return fail(AppError::msg(std::string(kSignInCancelled)));
    if (deadline.rung()) return fail(AppError::msg(std::string(kSignInTimedOut)));
    fds.assign({{listener.fd->get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}});
    for (const Incoming& incoming : open) fds.push_back({incoming.connection->get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR, or tried again as a failed accept is
    if (fds[1].revents != 0) waker.drain();

    for (std::size_t i = 0; i < open.size(); ++i) {
      Incoming& incoming = open[i];
      if (fds[i + 2].revents == 0) continue;
      const Reading reading = read_more(incoming);
      if (reading == Reading::More) continue;
      incoming.done = true;
      if (reading == Reading::Failed) continue;
      CallbackOutcome outcome = judge_callback_request(incoming.bytes, expected_state);
      switch (outcome.kind) {
        case CallbackOutcome::Kind::NotFound:
          send_page(incoming.connection.get(), false, "Not found",
                    "This address is only used while Tarnwick connects an account.", false);
          break;
        case CallbackOutcome::Kind::Refused:
          send_page(incoming.connection.get(), true, "Not connected",
                    "The connection wasn't approved. You can close this tab.", false);
          return CallbackWait{std::move(outcome), CallbackReply()};
        case CallbackOutcome::Kind::Code:
          return CallbackWait{std::move(outcome), CallbackReply(std::move(incoming.connection))};
      }
    }
    // A connection past its limit is dropped without an answer.
    std::erase_if(open, [](const Incoming& incoming) { return incoming.done || incoming.limit->rung(); });

    if (fds[0].revents == 0) continue;
    auto connection = std::make_unique<OwnedFd>(::accept4(listener.fd->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection->get() < 0) {
      // A connection that went away before it was taken is nothing; any other failure (out of
      // descriptors) would repeat at once, so it is tried again after a short pause.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        clock.sleep_for(std::chrono::milliseconds(100), cancel);
      continue;
    }
    if (open.size() == kMostOpenConnections) open.erase(open.begin());
    open.push_back(Incoming{std::move(connection), {}, std::make_unique<Alarm>(clock, kRequestReadLimit, waker)});
  }
}

std::string fetch_account_name(CloudState& cloud, TokenProvider& tokens, CloudProvider provider) {
  auto token = tokens.access_token();
  if (!token) return fallback_account_name(provider);
  const ProviderApi api = provider_api(provider);
  http::Request request;
  std::vector<std::string> pointers;
  switch (provider) {
    case CloudProvider::Dropbox:
      request.method = "POST";
      request.url = api.api_base + "/users/get_current_account";
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = "null";
      pointers = {"/email", "/name/display_name"};
      break;
    case CloudProvider::Box:
      request.url = api.api_base + "/users/me?fields=login,name";
      pointers = {"/login", "/name"};
      break;
    case CloudProvider::GoogleDrive:
      request.url = api.api_base + "/about?fields=user(emailAddress,displayName)";
      pointers = {"/user/emailAddress", "/user/displayName"};
      break;
  }
  request.headers.push_back(http::bearer(*token));
  request.credentials = true;
  auto answer = cloud.client->send(request);
  if (!answer || !answer->success() || answer->body_error) return fallback_account_name(provider);
  auto body = parse_json_strict(answer->body);
  if (!body) return fallback_account_name(provider);
  const Json& account = *body;  // read only: a lookup must not add what it does not find
  for (const auto& pointer : pointers) {
    const Json::json_pointer at(pointer);
    if (account.contains(at) && account.at(at).is_string()) {
      return clean_provider_text(account.at(at).get_ref<const std::string&>(), kAccountNameChars);
    }
  }
  return fallback_account_name(provider);
}

void cancel_sign_in(CloudState& cloud) {
  std::optional<PendingSignIn> taken;
  {
    std::lock_guard lock(cloud.pending_mutex);
    taken.swap(cloud.pending);
  }
  if (taken && taken->cancel) taken->cancel->notify_all();
}

Result<CloudConnection> oauth_sign_in(platform::Opener& opener, CloudState& cloud, db::Store& store,
                                      CloudProvider provider, std::string_view account_key,
                                      std::span<const std::uint16_t> ports, const Clock& clock) {
  const std::string_view name = provider_display_name(provider);
  auto settings = provider_config(provider);
  if (!settings) return fail(AppError::msg(fmt::format("{} isn't set up in this build of Tarnwick", name)));

  auto listener = bind_sign_in_listener(ports);
  if (!listener) return fail(listener.error());
  const std::string redirect_uri = listener->redirect_uri();
  const std::string state = sign_in_secret();
  const std::string verifier = sign_in_secret();
  const std::string challenge = code_challenge(verifier);

  // The signal is registered before the browser opens, so a cancel pressed at any moment from
  // here on is seen: the notice stays in the signal's generation until the wait looks at it.
  auto signal = std::make_shared<Notify>();
  const std::uint64_t unsignalled = signal->generation();
  {
    std::optional<PendingSignIn> earlier;
    {
      std::lock_guard lock(cloud.pending_mutex);
      earlier = std::exchange(cloud.pending, PendingSignIn{signal});
    }
    if (earlier && earlier->cancel) earlier->cancel->notify_all();
  }

  std::string authorize = settings->authorize_url;
  authorize += authorize.find('?') == std::string::npos ? '?' : '&';
  std::vector<std::pair<std::string, std::string>> query = {{"response_type", "code"},
                                                            {"client_id", settings->client_id},
                                                            {"redirect_uri", redirect_uri},
                                                            {"state", state},
                                                            {"scope", settings->scope}};
  if (settings->pkce) {
    query.emplace_back("code_challenge", challenge);
    query.emplace_back("code_challenge_method", "S256");
  }
  for (const auto& extra : settings->extra_authorize_params) query.push_back(extra);
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (i > 0) authorize += '&';
    authorize += http::form_encode(query[i].first) + "=" + http::form_encode(query[i].second);
  }
  if (auto opened = opener.open_url(authorize); !opened) {
    return fail(AppError::msg(fmt::format("Couldn't open the browser: {}", opened.error().text())));
  }

  Result<CallbackWait> waited;
  {
    // The cancel signal is a Notify; the wait listens to a stop token. This watcher joins them
    // and goes (stopped and joined) as soon as the wait is over.
    std::stop_source cancel;
    std::jthread watcher([signal, unsignalled, &cancel](std::stop_token done) {
      if (signal->wait(unsignalled, done, system_clock()) != unsignalled) cancel.request_stop();
    });
    waited = wait_for_callback(*listener, state, cancel.get_token(), clock);
  }
  listener->fd.reset();
  {
    // Only this sign-in's own signal goes: a newer sign-in that ended this one has put its own
    // there, and the user must still be able to cancel that one.
    std::lock_guard lock(cloud.pending_mutex);
    if (cloud.pending && cloud.pending->cancel == signal) cloud.pending.reset();
  }
  if (!waited) return fail(waited.error());
  if (waited->outcome.kind == CallbackOutcome::Kind::Refused) {
    return fail(AppError::msg(fmt::format("{} access wasn't approved", name)));
  }

  CallbackReply& reply = waited->reply;
  // Every ending from here on tells the browser too, so it never says "Connected" for a
  // connection that was not made.
  auto failed = [&reply](std::string sentence) -> Result<CloudConnection> {
    reply.answer("Not connected", sentence, false);
    return fail(AppError::msg(std::move(sentence)));
  };

  std::vector<std::pair<std::string, std::string>> pairs = {
      {"grant_type", "authorization_code"}, {"code", waited->outcome.code}, {"redirect_uri", redirect_uri}};
  if (settings->pkce) pairs.emplace_back("code_verifier", verifier);
  auto tokens = exchange_code(*cloud.client, *settings, std::move(pairs));
  if (!tokens) {
    if (tokens.error().too_large) return failed(http::too_large_sentence(name, *tokens.error().too_large));
    if (!tokens.error().detail) return failed(fmt::format("Couldn't reach {}. Check the connection and try again.", name));
    return failed(fmt::format("{} refused the sign-in ({})", name,
                              clean_provider_text(*tokens.error().detail, kProviderDetailChars)));
  }

  const std::string key = connection_key(provider, account_key);
  auto token_provider = std::make_shared<TokenProvider>(key, settings, cloud.secrets, cloud.client, provider, clock);
  if (!tokens->refresh_token) return failed(fmt::format("{} didn't grant offline access", name));
  if (auto saved = cloud.secrets->save_secret(key, *tokens->refresh_token); !saved) return failed(saved.error().text());
  token_provider->cache(*tokens);

  Record record{fetch_account_name(cloud, *token_provider, provider), connected_at_text(clock.now())};
  if (auto written = db::set_setting(store, connection_settings_key(provider, account_key), serialize_record(record));
      !written) {
    return failed(written.error().text());
  }
  {
    std::lock_guard lock(cloud.auths_mutex);
    cloud.auths[key] = token_provider;
  }
  reply.answer("Connected", "You can close this tab and return to Tarnwick.", true);
  for (auto& row : list_cloud_connections(store, account_key)) {
    if (row.provider == provider) return row;
  }
  return fail(AppError::msg(fmt::format("{} isn't set up in this build of Tarnwick", name)));
}

bool revoke_access(const http::Client& client, const ProviderConfig& settings, std::string_view refresh_token,
                   std::optional<std::string> access_token) {
  http::Request request;
  request.method = "POST";
  request.url = settings.revoke_url;
  request.credentials = true;
  switch (settings.provider) {
    case CloudProvider::Dropbox: {
      if (!access_token) {
        auto fresh = refresh_token_grant(client, settings, refresh_token);
        if (!fresh) return false;
        access_token = std::move(fresh->access_token);
      }
      request.headers.push_back(http::bearer(*access_token));
      break;
    }
    case CloudProvider::Box:
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      request.body = "client_id=" + http::form_encode(settings.client_id) + "&token=" + http::form_encode(refresh_token) +
                     "&client_secret=" + http::form_encode(settings.client_secret.value_or(""));
      break;
    case CloudProvider::GoogleDrive:
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      request.body = "token=" + http::form_encode(refresh_token);
      break;
  }
  // The answer's body says nothing the outcome needs; only the status is looked at.
  request.head_only = true;
  auto answer = client.send(request);
  if (!answer) return false;
  return answer->success() || answer->status == 400 || answer->status == 401;
}

}  // namespace tarnwick
