// A stand-in of the Plumeris gallery service on 127.0.0.1, for tests and for trying the app on one
// machine: one demo account with its studios, galleries and collections kept in memory, browser
// approval that a test or a person approves, video records, the originals archive with the
// storage behind its pre-signed part addresses, and scripted answers for failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::standin {

// One scripted answer that replaces the stand-in's own for a method and path.
struct Scripted {
  int status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waited before answering
  enum class Break {
    None,
    Drop,      // close the connection without answering
    Truncate,  // send the head with a Content-Length longer than the body, then close
  } breaks = Break::None;
  // Bytes of JSON white space sent after `body` (which stays the same JSON value), written piece
  // by piece (standin_server::send_padded_answer): a service, portal or proxy sending far more
  // than any answer of the service holds. Ignored with a break.
  std::uint64_t padding = 0;
  // With padding: the head states no Content-Length, and the answer ends when the connection
  // closes, so a client learns how long it is only by reading it.
  bool unstated_length = false;
};

// A request as the stand-in received it.
struct Seen {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  std::string header(std::string_view lower_name) const;
};

// The tus creation address the real service hands out with a video's credentials.
inline constexpr const char* kVideoHostEndpoint = "https://video.bunnycdn.com/tusupload";

struct Options {
  int port = 0;  // 0: a free port
  std::string demo_email = "demo@plumeris.test";
  std::string demo_password;  // empty: a random one, see demo_password()
  // The credentials' `endpoint`: where the video host's tus server takes uploads. Tests point it
  // at a tus server of their own. Empty: no video host, and a created video comes without upload
  // credentials ("upload": null).
  std::string video_endpoint = kVideoHostEndpoint;
  // The key behind the credentials' signature (see video_signature); a tus server that checks
  // the signature needs the same key.
  std::string video_signing_key = "plumeris-standin-video-key";
};

// The credentials' `signature`: the lower-case hexadecimal SHA-256 of the library id, the signing
// key, the expiry in decimal and the host video id, joined without separators, the way the video
// host checks a pre-signed tus upload.
std::string video_signature(std::string_view library_id, std::string_view signing_key, std::int64_t expire,
                            std::string_view video_id);

struct Data;  // the demo account, studios, galleries, collections, tokens, approvals: standin_data.h

class PlumerisStandIn {
 public:
  explicit PlumerisStandIn(Options options = {});
  ~PlumerisStandIn();
  PlumerisStandIn(const PlumerisStandIn&) = delete;
  PlumerisStandIn& operator=(const PlumerisStandIn&) = delete;

  std::string address() const;  // "http://127.0.0.1:PORT"
  int port() const;
  std::string demo_email() const;
  std::string demo_password() const;

  // The next `times` requests to `method` `path` (no query) get `answer` instead. The path is
  // compared as sent (ids form-encoded) and, failing that, decoded. Every answer closes its
  // connection, so a client never retries a dropped request on a fresh one by itself.
  void script(std::string method, std::string path, Scripted answer, int times = 1);
  std::vector<Seen> seen() const;
  void clear_seen();

  // Changes the demo data under the stand-in's lock.
  void edit(const std::function<void(Data&)>& change);

  // A new publish token for a studio (empty: the demo user's first studio it may publish to), as
  // a sign-in would have issued it, for tests that start signed in.
  std::string issue_token(std::string studio = {});

  // Browser approval of a started sign-in by its user code: approve (as the demo user, for the
  // first studio it may publish to), let it expire, cancel. False when no pending approval has that
  // code, and approve also when the demo user has no such studio.
  bool approve(std::string_view user_code);
  bool expire(std::string_view user_code);
  bool cancel(std::string_view user_code);

  // Every pre-signed part address handed out so far is refused from now on with 403, as storage
  // refuses an expired address; addresses handed out later are accepted.
  void expire_part_addresses();

  // While on, every photo upload (only those sent with that `filename`, when one is given) is
  // answered 200 with a web page instead of the asset record, as a gateway in front of a
  // misconfigured service may answer, and the photo is not kept; off, the stand-in publishes again.
  void answer_uploads_unreadably(bool on, std::string filename = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::standin
