// A stand-in of the three cloud providers (Dropbox, Box, Google Drive) on 127.0.0.1, for tests
// and for trying cloud backups on one machine. The app sends every provider address to
// http://127.0.0.1:PORT/<host><path> (TARNWICK_CLOUD_HOSTS), so the first path segment names the
// provider's host and the rest is the provider's own path. Each provider keeps its folders and
// files in memory; the OAuth sign-in (authorize page, token endpoint, revocation), the account
// lookups, folder listing and creation, file lookup, the single and resumable uploads and the
// removal of a file (to the trash) answer in the providers' wire formats. Tests script failures:
// answers in place of the stand-in's own, dropped connections, and drops after the work was done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::cloud_standin {

enum class Provider { Dropbox, Box, Drive };

// One scripted answer that replaces the stand-in's own for a method and route.
struct Scripted {
  int status = 200;
  std::string body;  // sent as it is
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Retry-After", "3"}
  enum class Break {
    None,
    Drop,             // close the connection without answering; nothing is carried out
    DropAfterStore,   // carry the request out as usual (a file stored, a chunk taken), then close
                      // the connection without answering, like an answer lost on the way back
  } breaks = Break::None;
  // When set, the request is carried out as usual and this runs before its answer goes back (the
  // stand-in's own answer; status and body above are not used), on the connection's thread and
  // outside the stand-in's lock: a test holds an answer there while it does something else.
  std::function<void()> hold;
  // Bytes of JSON white space sent after `body`, piece by piece, with a head that states no
  // length (standin_server::send_padded_answer): a proxy or portal sending far more than any
  // answer of the provider holds. Not with a break or a hold.
  std::uint64_t padding = 0;
};

// The provider's refusal of a rate-limited request, in its own format, with Retry-After.
Scripted too_many_requests(Provider provider, int retry_after_seconds);
// A provider's server failure (500, 502, 503 ...) in its own format.
Scripted server_error(Provider provider, int status);

// A request as the stand-in received it.
struct Seen {
  std::string method;
  std::string host;   // the first path segment: "content.dropboxapi.com"
  std::string path;   // the rest, as sent (percent escapes kept), without the query: "/2/files/upload"
  std::string query;  // without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::uint64_t body_size = 0;
  std::string body;  // the first 64 KiB of it
  std::string header(std::string_view lower_name) const;
};

// A file or folder a provider holds, as tests look at it.
struct StoredItem {
  std::string id;      // Dropbox: "id:..."; Box: digits; Drive: letters and digits
  std::string parent;  // the parent's id in the form the app addresses folders by (see put_file)
  std::string name;
  std::string path;    // Dropbox only: the displayed path ("/Weddings/a.jpg")
  bool folder = false;
  bool trashed = false;  // Drive only
  std::uint64_t size = 0;
  std::string checksum;  // Dropbox content hash, Box SHA-1, Drive MD5 (lower-case hex); files only
};

struct Tokens {
  std::string access_token;
  std::string refresh_token;
};

// What the stand-in has issued for one sign-in or issue_tokens call.
struct Grant {
  Provider provider = Provider::Dropbox;
  std::string refresh_token;  // the current one; empty when the sign-in was not offline
  std::vector<std::string> access_tokens;  // in the order issued
  bool revoked = false;
};

struct Options {
  int port = 0;  // 0: a free port
  // The client ids and secrets the stand-in accepts. Dropbox's app key is 15 lower-case letters and
  // digits, like a real one.
  std::string dropbox_client_id = "standindropbox1";
  std::string box_client_id = "standin-box-client";
  std::string box_client_secret = "standin-box-secret";
  std::string gdrive_client_id = "standin-drive-client.apps.googleusercontent.com";
  std::string gdrive_client_secret = "standin-drive-secret";  // empty: the token endpoint takes none
  // The account every provider signs in as.
  std::string account_email = "photographer@tarnwick.test";
  std::string account_name = "Demo Photographer";
  // Lifetimes of access tokens, as the providers state them in expires_in.
  std::chrono::seconds dropbox_token_life{14400};
  std::chrono::seconds box_token_life{3600};
  std::chrono::seconds drive_token_life{3599};
  // Entries per page at most, below what the request asks for; small values make paging testable.
  int dropbox_page_size = 2000;
  int box_page_size = 1000;
  int drive_page_size = 1000;
  // Box upload sessions: the part size handed out, and the smallest file a session takes.
  std::uint64_t box_part_size = 8 * 1024 * 1024;
  std::uint64_t box_min_session_size = 20'000'000;
  // Serve one request after another on a connection, as the providers do, instead of closing it
  // after every answer. A client that reuses such a connection may have libcurl send a dropped
  // request again on a new one.
  bool keep_alive = false;
};

class CloudStandIn {
 public:
  explicit CloudStandIn(Options options = {});
  ~CloudStandIn();
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  std::string address() const;  // "http://127.0.0.1:PORT", the value of TARNWICK_CLOUD_HOSTS
  int port() const;
  const Options& options() const;

  // The next `times` requests to `method` `route` get `answer` instead. The route is the host and
  // the path, without the query: "/content.dropboxapi.com/2/files/upload". A Drive session's
  // chunks all share the route "/www.googleapis.com/upload/drive/v3/files". Unless the options
  // keep connections alive, every answer closes its connection, so a client never silently
  // retries a dropped request on a fresh one.
  void script(std::string method, std::string route, Scripted answer, int times = 1);
  std::vector<Seen> seen() const;
  void clear_seen();

  // Stored items of one provider, folders included, in the order made.
  std::vector<StoredItem> items(Provider provider) const;
  // The bytes of a stored file, or none when no file has that id.
  std::optional<std::string> read(Provider provider, std::string_view id) const;
  // Places a folder or a file with the given bytes under `parent`, as if the user had put it there.
  // `parent` is a folder in the form the app addresses folders by: Dropbox a path ("" is the top
  // folder, "/Weddings/June" a folder; missing folders on the way are made), Box a folder id ("0"
  // is the top), Drive a file id ("root" is the top). put_folder answers the new folder in that
  // same form, put_file the new file's id ("id:..." on Dropbox). Throws std::invalid_argument for
  // a parent that is no folder.
  std::string put_folder(Provider provider, std::string_view parent, std::string_view name);
  std::string put_file(Provider provider, std::string_view parent, std::string_view name, std::string bytes);
  // Drive: moves an item to the trash, where searches with "trashed = false" no longer find it.
  void trash(std::string_view drive_id);

  // A sign-in's worth of tokens, for tests that start connected.
  Tokens issue_tokens(Provider provider);
  std::vector<Grant> grants() const;
  // Every access token issued so far is refused from now on as expired; refreshing still works.
  void expire_access_tokens();
  // Whether a refresh answers a new refresh token and retires the old one. Box rotates, as the
  // real Box does; Dropbox and Drive keep theirs unless a test says otherwise.
  void rotate_refresh_tokens(Provider provider, bool rotate);
  // Every open upload session of the provider is forgotten, as one that expired at the provider.
  void expire_upload_sessions(Provider provider);
  // The next Drive session chunk keeps only its first `bytes` bytes, as Drive may do; its 308
  // answer then reports the shorter range.
  void keep_only_next_drive_chunk(std::uint64_t bytes);
  // The next file the provider stores from an upload (a single request or a session's end) keeps
  // only its first `bytes` bytes, and the upload's answer reports that shorter file as stored, as
  // a provider that lost the end of the body may answer.
  void store_next_upload_short(Provider provider, std::uint64_t bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Dropbox content hash: SHA-256 over the concatenated SHA-256 digests of 4 MiB blocks, hex.
std::string dropbox_content_hash(std::string_view bytes);

}  // namespace tarnwick::cloud_standin
