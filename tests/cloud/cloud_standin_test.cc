// The cloud stand-in's own tricky parts, through plain HTTP requests: resumable sessions of each
// provider, the checks they make of offsets and digests, an answer lost after the file was
// stored, and a PKCE sign-in. The digests are checked against the app's own hasher, which is
// built on another library.
#include "cloud_fixtures.h"
#include "standin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/upload_checksums.h"
#include "util/http.h"
#include "util/json.h"
#include "util/text.h"

namespace tarnwick {
namespace {

using cloud_standin::CloudStandIn;
using cloud_standin::Provider;
using cloud_standin::Scripted;

using testing::noise;

std::string checksum(ChecksumKind kind, std::string_view bytes) {
  UploadHasher hasher(kind);
  hasher.update(std::as_bytes(std::span(bytes)));
  return hasher.finish().checksum;
}

// "sha=" and the base64 of the SHA-1, as Box's Digest header carries it.
std::string box_digest(std::string_view bytes) {
  // The hasher gives hex text, but the header carries base64 of the raw digest, so each pair of
  // hex digits is first turned back into one byte: "ff" becomes the single byte 255, and 40 digits
  // become 20 bytes. Encoding the hex text itself would give a different, longer value.
  std::string hex = checksum(ChecksumKind::Sha1, bytes);
  std::string raw;
  for (std::size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return "sha=" + base64_encode(raw);
}

// Parses the whole body as JSON, so it is meant for answers that carry a JSON document; the tests
// mostly check the status first and print the raw body when that check fails.
Json body_of(const http::Response& answer) { return Json::parse(answer.body); }

class CloudStandInTest : public ::testing::Test {
 protected:
  // Shrinks Box's limits so that a session can be tried with very little data: a 2500-byte file is
  // above the 2000-byte minimum and splits into parts of 1024, 1024 and 452 bytes.
  static cloud_standin::Options small_box_sessions() {
    cloud_standin::Options options;
    options.box_part_size = 1024;
    options.box_min_session_size = 2000;
    return options;
  }

  http::Outcome send(std::string method, std::string route, http::Headers headers, std::string body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.url = route.rfind("http", 0) == 0 ? route : standin_.address() + route;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return client_->send(request);
  }

  // For requests that must be answered. A missing answer is recorded as a failure and replaced by
  // an empty response, because a fatal gtest assertion can't be used in a function that returns a
  // value; the caller's own status check then stops or fails the test.
  http::Response answer(std::string method, std::string route, http::Headers headers, std::string body = {}) {
    auto outcome = send(std::move(method), std::move(route), std::move(headers), std::move(body));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().description;
    return outcome ? *outcome : http::Response{};
  }

  http::Headers bearer(Provider provider) { return {http::bearer(standin_.issue_tokens(provider).access_token)}; }

  CloudStandIn standin_{small_box_sessions()};
  std::shared_ptr<http::Client> client_ = http::Client::build({.follow_redirects = false}).value();
};

TEST_F(CloudStandInTest, DriveResumableSessionTakesChunksAndTellsHowFarItGot) {
  // 787432 bytes: three whole units of 256 KiB and a tail of 1000, so the file's end does not fall
  // on a multiple of the chunk unit.
  const std::string data = noise(3 * 262144 + 1000);
  const std::string total = std::to_string(data.size());
  std::string folder = standin_.put_folder(Provider::Drive, "root", "Jobs");
  http::Headers auth = bearer(Provider::Drive);

  http::Headers open = auth;
  open.insert(open.end(), {{"X-Upload-Content-Type", "application/octet-stream"},
                           {"X-Upload-Content-Length", total},
                           {"Content-Type", "application/json"}});
  auto opened = answer("POST", "/www.googleapis.com/upload/drive/v3/files?uploadType=resumable&fields=id%2Csize%2Cmd5Checksum",
                       open, Json{{"name", "a.jpg"}, {"parents", {folder}}}.dump());
  ASSERT_EQ(opened.status, 200);
  std::string session = opened.header("Location").value_or("");
  ASSERT_EQ(session.rfind(standin_.address() + "/www.googleapis.com/upload/drive/v3/files?", 0), 0u) << session;

  auto put = [&](std::uint64_t first, std::uint64_t length) {
    http::Headers headers = auth;
    headers.emplace_back("Content-Range", length == 0 ? "bytes */" + total
                                                      : "bytes " + std::to_string(first) + "-" +
                                                            std::to_string(first + length - 1) + "/" + total);
    return answer("PUT", session, headers, data.substr(first, length));
  };

  // With nothing stored yet there is no last byte to name, so the Range header is absent
  // altogether. A client has to read that absence as "start from 0".
  auto before = put(0, 0);
  EXPECT_EQ(before.status, 308);
  EXPECT_FALSE(before.header("Range"));

  // Drive may keep less than a chunk; the 308 says how much.
  standin_.keep_only_next_drive_chunk(100000);
  // Of the 524288 bytes sent only 100000 are kept, and the Range names the last byte held, 99999.
  // The next chunk therefore starts at 100000, not where the sent one ended.
  auto partly = put(0, 524288);
  EXPECT_EQ(partly.status, 308);
  EXPECT_EQ(partly.header("Range"), "bytes=0-99999");

  // A chunk that does not end the file is kept to a multiple of 256 KiB.
  auto rounded = put(100000, 300000);
  // The session held 100000 bytes and was sent 300000 more, which reaches 400000. The largest
  // multiple of 262144 within that is 262144 itself, so the last byte held is 262143 and the rest
  // has to be sent again.
  EXPECT_EQ(rounded.status, 308);
  EXPECT_EQ(rounded.header("Range"), "bytes=0-262143");
  auto probed = put(0, 0);
  EXPECT_EQ(probed.status, 308);
  EXPECT_EQ(probed.header("Range"), "bytes=0-262143");

  // Sends the remaining 525288 bytes from the offset just reported. This range ends at 787431, the
  // last byte of the file, so the odd tail is kept and the upload completes.
  auto done = put(262144, data.size() - 262144);
  ASSERT_EQ(done.status, 200) << done.body;
  Json file = body_of(done);
  // Drive gives the size as a JSON string, so it is compared with the text in total and not with a
  // number.
  EXPECT_EQ(file["size"], total);
  EXPECT_EQ(file["md5Checksum"], checksum(ChecksumKind::Md5, data));
  EXPECT_EQ(standin_.read(Provider::Drive, file["id"].get<std::string>()), data);

  // A status query after the end answers the stored file.
  auto after = put(0, 0);
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(body_of(after)["id"], file["id"]);
}

TEST_F(CloudStandInTest, DropboxSessionRefusesAWrongOffsetWithTheOneItHolds) {
  const std::string data = noise(4 * 1024 * 1024 + 1000);  // two content-hash blocks
  http::Headers auth = bearer(Provider::Dropbox);
  // Dropbox's content endpoints take their JSON argument in a header, since the body is given over
  // to the file's bytes.
  auto content = [&](std::string_view endpoint, const Json& arg, std::string body) {
    http::Headers headers = auth;
    headers.insert(headers.end(), {{"Content-Type", "application/octet-stream"}, {"Dropbox-API-Arg", arg.dump()}});
    return answer("POST", "/content.dropboxapi.com/2/files/" + std::string(endpoint), headers, std::move(body));
  };

  // Leaves the session holding exactly 1000 bytes, the offset that the refusals below must report.
  auto started = content("upload_session/start", Json{{"close", false}}, data.substr(0, 1000));
  ASSERT_EQ(started.status, 200) << started.body;
  std::string id = body_of(started)["session_id"];
  auto cursor = [&](std::uint64_t offset) { return Json{{"offset", offset}, {"session_id", id}}; };

  // Both bodies are sent with offset 0 while the session holds 1000. The second round still gets
  // 1000 back, which shows that the refused chunk of 5000 bytes was not added to the session.
  for (std::string body : {data.substr(1000, 5000), std::string{}}) {  // a chunk, then the empty probe
    auto refused = content("upload_session/append_v2", Json{{"close", false}, {"cursor", cursor(0)}}, body);
    ASSERT_EQ(refused.status, 409);
    Json error = body_of(refused);
    EXPECT_EQ(error["error_summary"], "incorrect_offset/..");
    EXPECT_EQ(error["error"][".tag"], "incorrect_offset");
    EXPECT_EQ(error["error"]["correct_offset"], 1000);
  }
  // Continuing from the reported offset is accepted and brings the session to the full 4195304
  // bytes.
  ASSERT_EQ(content("upload_session/append_v2", Json{{"close", false}, {"cursor", cursor(1000)}}, data.substr(1000)).status,
            200);

  Json commit{{"autorename", false}, {"mode", "add"}, {"mute", true}, {"path", "/Jobs/big.cr3"}};
  // The cursor is out of date here, as all the bytes have arrived. In a finish the right offset
  // sits one level deeper, under lookup_failed, than in an append. The refusal leaves the session
  // open, so the corrected finish below can succeed.
  auto early = content("upload_session/finish", Json{{"commit", commit}, {"cursor", cursor(1000)}}, {});
  ASSERT_EQ(early.status, 409);
  EXPECT_EQ(body_of(early)["error"]["lookup_failed"]["correct_offset"], data.size());

  auto finished = content("upload_session/finish", Json{{"commit", commit}, {"cursor", cursor(data.size())}}, {});
  ASSERT_EQ(finished.status, 200) << finished.body;
  EXPECT_EQ(body_of(finished)["content_hash"], checksum(ChecksumKind::DropboxContentHash, data));
  EXPECT_EQ(body_of(finished)["path_display"], "/Jobs/big.cr3");
  EXPECT_EQ(standin_.read(Provider::Dropbox, body_of(finished)["id"].get<std::string>()), data);

  // A successful finish uses the session up. Repeating the same request answers not_found instead
  // of the stored file, so a client that lost the first answer can't learn from this status alone
  // whether the file was stored.
  auto again = content("upload_session/finish", Json{{"commit", commit}, {"cursor", cursor(data.size())}}, {});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(body_of(again)["error_summary"], "lookup_failed/not_found/..");
}

TEST_F(CloudStandInTest, BoxSessionChecksEachPartAndTheWholeFileDigest) {
  const std::string data = noise(2500);
  std::string folder = standin_.put_folder(Provider::Box, "0", "Jobs");
  http::Headers auth = bearer(Provider::Box);
  http::Headers json_headers = auth;
  json_headers.emplace_back("Content-Type", "application/json");
  auto opened = answer("POST", "/upload.box.com/api/2.0/files/upload_sessions", json_headers,
                       Json{{"file_name", "v.mp4"}, {"file_size", data.size()}, {"folder_id", folder}}.dump());
  ASSERT_EQ(opened.status, 201) << opened.body;
  // The part size comes from the session's answer, and the ranges below are cut to it.
  ASSERT_EQ(body_of(opened)["part_size"], 1024);
  std::string route = "/upload.box.com/api/2.0/files/upload_sessions/" + body_of(opened)["id"].get<std::string>();

  // Takes range, digest and bytes separately so that a case can make just one of them disagree
  // with the others.
  auto part = [&](std::string range, std::string digest, std::string bytes) {
    http::Headers headers = auth;
    headers.insert(headers.end(), {{"Content-Type", "application/octet-stream"}, {"Content-Range", range}, {"Digest", digest}});
    return answer("PUT", route, headers, std::move(bytes));
  };
  struct Refused {
    const char* range;
    std::uint64_t first;
    bool right_digest;
    int status;
  };
  // Each case breaks a single rule, and the status tells which kind: 412 for a digest that does
  // not match the bytes, 416 for a range that does not fit the session.
  for (const Refused& bad : {Refused{"bytes 0-1023/2500", 0, false, 412},      // digest of other bytes
                             Refused{"bytes 512-1535/2500", 512, true, 416},   // not at a part boundary
                             Refused{"bytes 0-1023/9999", 0, true, 416}}) {     // not this file's length
    std::string bytes = data.substr(bad.first, 1024);
    auto refused = part(bad.range, bad.right_digest ? box_digest(bytes) : box_digest("other"), bytes);
    EXPECT_EQ(refused.status, bad.status) << bad.range;
  }

  Json parts = Json::array();
  // substr cuts the last slice short at the end of the data, so the third part is 452 bytes with
  // the range 2048-2499, while the first two are full parts of 1024.
  for (std::uint64_t first : {0, 1024, 2048}) {
    std::string bytes = data.substr(first, 1024);
    auto taken = part("bytes " + std::to_string(first) + "-" + std::to_string(first + bytes.size() - 1) + "/2500",
                      box_digest(bytes), bytes);
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(body_of(taken)["part"]["offset"], first);
    // The part objects are kept just as the server returned them, because the commit sends that
    // list back.
    parts.push_back(body_of(taken)["part"]);
  }
  // Only the three accepted parts are listed; the refused ones left nothing behind.
  auto listed = answer("GET", route + "/parts?offset=0&limit=1000", auth);
  EXPECT_EQ(body_of(listed)["total_count"], 3);

  // The digest here covers the whole file, unlike the one sent with each part.
  auto commit = [&](std::string digest) {
    http::Headers headers = json_headers;
    headers.emplace_back("Digest", digest);
    return answer("POST", route + "/commit?fields=id,size,sha1", headers, Json{{"parts", parts}}.dump());
  };
  // Every part was accepted, yet the commit is refused because the digest leaves out the first
  // byte. Nothing may appear in the folder after that, and the session must stay usable for the
  // correct commit that follows.
  EXPECT_EQ(commit(box_digest(data.substr(1))).status, 412);
  for (const auto& item : standin_.items(Provider::Box)) EXPECT_NE(item.name, "v.mp4");

  auto committed = commit(box_digest(data));
  ASSERT_EQ(committed.status, 201) << committed.body;
  Json file = body_of(committed)["entries"][0];
  EXPECT_EQ(file["size"], data.size());
  EXPECT_EQ(file["sha1"], checksum(ChecksumKind::Sha1, data));
  EXPECT_EQ(standin_.read(Provider::Box, file["id"].get<std::string>()), data);
}

TEST_F(CloudStandInTest, AnAnswerDroppedAfterStoreLeavesTheFileStored) {
  http::Headers auth = bearer(Provider::Dropbox);
  // Uses send and not answer, since the first call is expected to end without a response, which
  // answer would count as a failure.
  auto upload = [&](std::string bytes) {
    http::Headers headers = auth;
    headers.insert(headers.end(), {{"Content-Type", "application/octet-stream"},
                                   {"Dropbox-API-Arg", R"({"autorename":false,"mode":"add","mute":true,"path":"/Jobs/a.jpg"})"}});
    return send("POST", "/content.dropboxapi.com/2/files/upload", headers, std::move(bytes));
  };
  // The script takes effect on the first upload only; the later uploads to the same route are
  // answered normally.
  Scripted lost;
  lost.breaks = Scripted::Break::DropAfterStore;
  standin_.script("POST", "/content.dropboxapi.com/2/files/upload", lost);

  EXPECT_FALSE(upload("photo bytes").has_value());
  auto items = standin_.items(Provider::Dropbox);
  ASSERT_EQ(items.size(), 2u);  // the folder made on the way, and the file
  EXPECT_EQ(items[1].path, "/Jobs/a.jpg");
  EXPECT_EQ(standin_.read(Provider::Dropbox, items[1].id), "photo bytes");

  // Sent again, the same bytes are no conflict and answer the stored file; other bytes are.
  auto same = upload("photo bytes");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(body_of(*same)["id"], items[1].id);
  auto other = upload("other bytes");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 409);
  EXPECT_EQ(body_of(*other)["error_summary"], "path/conflict/file/..");
}

TEST_F(CloudStandInTest, DriveSearchReadsTheExpressionsTheAppWrites) {
  std::string jobs = standin_.put_folder(Provider::Drive, "root", "O'Brien \\ Jobs");
  std::string photo = standin_.put_file(Provider::Drive, jobs, "a.jpg", "bytes");
  std::string binned = standin_.put_file(Provider::Drive, jobs, "b.jpg", "bytes");
  standin_.trash(binned);
  http::Headers auth = bearer(Provider::Drive);
  // The expression holds spaces, quotes and equals signs, so it is encoded before it goes into the
  // query string.
  auto search = [&](const std::string& q) {
    return answer("GET", "/www.googleapis.com/drive/v3/files?q=" + http::form_encode(q) +
                             "&fields=nextPageToken%2Cfiles%28id%29&pageSize=1000&spaces=drive", auth);
  };
  const std::string folder_type = "mimeType = 'application/vnd.google-apps.folder'";
  struct Case {
    std::string q;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{"name = 'O\\'Brien \\\\ Jobs' and 'root' in parents and " + folder_type + " and trashed = false", {jobs}},
                        Case{"'" + jobs + "' in parents and " + folder_type + " and trashed = false", {}},
                        Case{"name = 'a.jpg' and '" + jobs + "' in parents and trashed = false", {photo}},
                        Case{"name = 'b.jpg' and '" + jobs + "' in parents and trashed = false", {}},
                        Case{"name = 'b.jpg' and '" + jobs + "' in parents", {binned}}}) {
    auto found = search(c.q);
    ASSERT_EQ(found.status, 200) << c.q << ": " << found.body;
    Json listed = body_of(found);
    std::vector<std::string> ids;
    for (const auto& file : listed["files"]) ids.push_back(file["id"]);
    EXPECT_EQ(ids, c.ids) << c.q;
  }
  EXPECT_EQ(search("name contains 'a'").status, 400);
}

TEST_F(CloudStandInTest, SignInChecksTheCodeVerifierAndRefreshesExpiredTokens) {
  // The challenge goes to the sign-in page and the verifier to the token request. They are a fixed
  // pair, so neither can be changed without the other.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW-gFWFOEjXk";
  const std::string challenge = "90EpwHQr_xi9uDtjYyz5mq9Z4RekugHRqg5ijpXC3FQ";  // base64url(SHA-256(verifier))
  const std::string redirect = "http://127.0.0.1:53682/oauth/callback";
  const auto& options = standin_.options();
  // Gets a fresh code by asking for the sign-in page with approve=1, which answers at once with a
  // redirect. The code is the text between "code=" and the next '&', and the state must come back
  // unchanged.
  auto approved_code = [&] {
    auto page = answer("GET",
                       "/accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=" +
                           http::form_encode(options.gdrive_client_id) + "&redirect_uri=" + http::form_encode(redirect) +
                           "&state=s1&scope=x&code_challenge=" + challenge +
                           "&code_challenge_method=S256&access_type=offline&prompt=consent&approve=1",
                       {});
    EXPECT_EQ(page.status, 302);
    std::string location = page.header("Location").value_or("");
    EXPECT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
    EXPECT_NE(location.find("&state=s1"), std::string::npos);
    auto start = location.find("code=") + 5;
    return location.substr(start, location.find('&', start) - start);
  };
  // Adds the client's id and secret to whatever grant the caller has written, so the exchange and
  // the refresh share one path.
  auto token = [&](std::string form) {
    form += "&client_id=" + http::form_encode(options.gdrive_client_id) + "&client_secret=" + options.gdrive_client_secret;
    return answer("POST", "/oauth2.googleapis.com/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  };
  std::string exchange = "grant_type=authorization_code&redirect_uri=" + http::form_encode(redirect) + "&code=";

  // One extra character in the verifier is enough for invalid_grant. The next exchange asks for a
  // new code, so its result does not depend on whether this attempt used up the first one.
  auto wrong = token(exchange + approved_code() + "&code_verifier=" + verifier + "x");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(body_of(wrong)["error"], "invalid_grant");

  auto granted = token(exchange + approved_code() + "&code_verifier=" + verifier);
  ASSERT_EQ(granted.status, 200) << granted.body;
  std::string access = body_of(granted)["access_token"];
  std::string refresh = body_of(granted)["refresh_token"];
  auto about = [&](const std::string& bearer_token) {
    return answer("GET", "/www.googleapis.com/drive/v3/about?fields=user(emailAddress%2CdisplayName)",
                  {http::bearer(bearer_token)});
  };
  EXPECT_EQ(body_of(about(access))["user"]["emailAddress"], options.account_email);

  // Only the access token stops working: the refresh token from the same sign-in still obtains a
  // new one. That answer carries no refresh_token, so the client has to keep the one it already
  // holds.
  standin_.expire_access_tokens();
  EXPECT_EQ(about(access).status, 401);
  auto refreshed = token("grant_type=refresh_token&refresh_token=" + refresh);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_FALSE(body_of(refreshed).contains("refresh_token"));
  EXPECT_EQ(about(body_of(refreshed)["access_token"]).status, 200);
}

}  // namespace
}  // namespace tarnwick
