// The stand-in's originals archive answers the way the service and the storage behind its
// pre-signed part addresses do: parts checked by length and signature, ETags of their MD5, a
// complete that assembles the parts and checks them against the start's SHA-256, and the refusals
// the app's originals uploader has to tell apart.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gallery/photo_publish.h"
#include "gallery/standin_fetch.h"
#include "standin.h"
#include "standin_data.h"

namespace tarnwick::standin {
namespace {

using Json = nlohmann::json;

// The hash takes bytes, so the string's characters are viewed as such without a copy; the length
// comes from size(), and a zero byte inside would be hashed like any other.
std::string sha256_of(const std::string& bytes) {
  return gallery::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Eight bytes in parts of three: "abc", "abc", "ab".
const std::string kRaw = "abcabcab";
// MD5 of "abc" and of "ab".
const std::string kEtagAbc = "\"900150983cd24fb0d6963f7d28e17f72\"";
// The double quotes are part of an ETag's value. They stay on in the header that comes back and in
// what complete() sends, so the constants carry them too.
const std::string kEtagAb = "\"187ef4436122d1cc2f40dc2b92f0eba0\"";

class StandInOriginals : public ::testing::Test {
 protected:
  void SetUp() override {
    token_ = standin_.issue_token();
    // send() cuts the bytes with a literal 3, so this size and that one have to change together.
    standin_.edit([](Data& d) { d.original_part_size = 3; });
  }

  std::string originals() const { return standin_.address() + "/api/publish/galleries/" + kDemoGallery + "/originals"; }

  // For the service's own addresses, which want the bearer token. Parts go through plain fetch()
  // instead, because a pre-signed address carries its own permission.
  Got call(const std::string& method, const std::string& url, const Json& body) {
    return fetch(method, url, {"Authorization: Bearer " + token_, "Content-Type: application/json"}, body.dump());
  }

  // Digest and size come from the same bytes, so a body made here is consistent unless a test
  // alters it. The path tells originals apart: the same body started again gets the same id, while
  // another path gets a second record even for equal bytes.
  Json start_body(const std::string& bytes = kRaw, const std::string& path = "2026/Card 1/IMG_0001.CR3") {
    return Json{{"jobKey", "job-1"}, {"sha256", sha256_of(bytes)}, {"size", bytes.size()},
                {"filename", "IMG_0001.CR3"}, {"path", path}, {"layout", "full"}};
  }

  Got start(const Json& body) { return call("POST", originals(), body); }

  // PUTs the part's bytes of kRaw to each address; the ETags answered, by part number.
  std::map<int, std::string> send(const Json& addresses, const std::string& bytes = kRaw) {
    std::map<int, std::string> etags;
    for (const auto& part : addresses) {
      int n = part["n"].get<int>();
      // Part numbers start at 1, so part 3 begins at (3 - 1) * 3 = 6, and substr cuts it to the
      // two bytes left, "ab".
      Got put = fetch("PUT", part["url"].get<std::string>(), {}, bytes.substr((n - 1) * 3, 3));
      EXPECT_EQ(put.status, 200) << put.body;
      // A refused part still gets an entry, with an empty ETag, since the check above does not
      // stop the loop.
      etags[n] = put.header("ETag");
    }
    return etags;
  }

  Got complete(const std::string& id, const std::map<int, std::string>& etags) {
    // Starts as an array so that no parts are sent as [] and not as null. The map is sorted by its
    // key, so the parts go out in ascending order.
    Json parts = Json::array();
    for (const auto& [n, etag] : etags) parts.push_back(Json{{"n", n}, {"etag", etag}});
    return call("POST", originals() + "/" + id + "/complete", Json{{"parts", parts}});
  }

  const Original& stored(std::size_t i = 0) {
    standin_.edit([&](Data& d) { copy_ = d.originals.at(i); });
    return copy_;
  }

  PlumerisStandIn standin_;
  std::string token_;
  Original copy_;
};

TEST_F(StandInOriginals, AnOriginalGoesUpInPartsAndIsKeptWhole) {
  // One answer carries two addresses, so the third comes from the fresh-addresses call.
  standin_.edit([](Data& d) { d.part_addresses_per_answer = 2; });
  // A new original is answered with 201; the same start further down, after completion, gets 200.
  Got started = start(start_body());
  ASSERT_EQ(started.status, 201) << started.body;
  Json answer = Json::parse(started.body);
  const std::string id = answer["original"]["id"];
  EXPECT_EQ(answer["original"]["status"], "uploading");
  EXPECT_EQ(answer["upload"]["partSize"], 3);
  // Twenty characters is the length of a UTC time in whole seconds, such as 2030-01-01T00:00:00Z.
  EXPECT_EQ(answer["upload"]["expiresAt"].get<std::string>().size(), 20u);
  ASSERT_EQ(answer["upload"]["parts"].size(), 2u);
  EXPECT_EQ(answer["upload"]["parts"][0]["url"].get<std::string>().rfind(standin_.address() + "/__storage/", 0), 0u);

  auto etags = send(answer["upload"]["parts"]);
  // Addresses name the storage a test puts in front of the stand-in, when it sets one.
  standin_.edit([](Data& d) { d.storage_address = "https://storage.test"; });
  // These addresses are only looked at, never fetched, so no host by that name is needed.
  Json elsewhere = Json::parse(call("POST", originals() + "/" + id + "/parts", Json{{"from", 3}}).body)["parts"];
  EXPECT_EQ(elsewhere[0]["url"].get<std::string>().rfind("https://storage.test/__storage/", 0), 0u);
  // Has to be undone before the next request for addresses, because send() really puts the bytes
  // there.
  standin_.edit([](Data& d) { d.storage_address.clear(); });

  Got more = call("POST", originals() + "/" + id + "/parts", Json{{"from", 3}});
  ASSERT_EQ(more.status, 200) << more.body;
  Json rest = Json::parse(more.body)["parts"];
  // Three parts in all and a start at 3 leave one address, even though an answer may hold two.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["n"], 3);
  // merge keeps an entry that is already there, but the sets do not overlap: parts 1 and 2 came
  // from the first round, 3 from this one.
  etags.merge(send(rest));
  EXPECT_EQ(etags, (std::map<int, std::string>{{1, kEtagAbc}, {2, kEtagAbc}, {3, kEtagAb}}));

  Got done = complete(id, etags);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(Json::parse(done.body), (Json{{"original", {{"id", id}, {"status", "complete"}}}}));
  EXPECT_EQ(stored().archived, kRaw);
  EXPECT_EQ(stored().path, "2026/Card 1/IMG_0001.CR3");

  // The same bytes started again are already archived; a path update moves them.
  Got again = start(start_body());
  ASSERT_EQ(again.status, 200);
  // `upload` is null rather than absent, and together with "complete" it tells the uploader that
  // there is nothing to send.
  EXPECT_EQ(Json::parse(again.body), (Json{{"original", {{"id", id}, {"status", "complete"}}}, {"upload", nullptr}}));
  Got moved = call("PATCH", originals() + "/" + id, Json{{"path", "Selects/IMG_0001.CR3"}});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(stored().path, "Selects/IMG_0001.CR3");
  EXPECT_EQ(standin_.seen().back().method, "PATCH");

  // The gallery's studio page lists the archive with the digest of the bytes it keeps.
  standin_.edit([](Data& d) { d.originals.at(0).archived = "abcabcaX"; });
  // The altered archive is still eight bytes long, so only the digest can show that the page
  // hashes what is kept instead of repeating the value given at the start. The page is fetched
  // without a token.
  Got page = fetch("GET", standin_.address() + "/studio/galleries/" + kDemoGallery, {}, "");
  EXPECT_NE(page.body.find("<li><code>Selects/IMG_0001.CR3</code> · complete · 8 bytes · SHA-256 <code>" +
                           sha256_of("abcabcaX") + "</code></li>"),
            std::string::npos)
      << page.body;
}

// Zero bytes make zero parts, so the list of addresses is empty but present, and an equally empty
// list completes the upload.
TEST_F(StandInOriginals, AnEmptyOriginalHasNoPartsAndCompletesAtOnce) {
  Got started = start(start_body(""));
  ASSERT_EQ(started.status, 201);
  Json answer = Json::parse(started.body);
  EXPECT_EQ(answer["upload"]["parts"], Json::array());
  Got done = complete(answer["original"]["id"], {});
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(stored().status, "complete");
}

TEST_F(StandInOriginals, StorageRefusesWhatAPreSignedAddressDoesNotAllow) {
  Json parts = Json::parse(start(start_body()).body)["upload"]["parts"];
  const std::string first = parts[0]["url"];
  const std::string last = parts[2]["url"];
  struct Case {
    const char* what;
    std::string url;
    std::string body;
    std::vector<std::string> headers;
    long status;
    const char* code;
  };
  std::string tampered = first;
  // Picks a character that surely differs from the present one: 0 becomes 1 and anything else
  // becomes 0. A fixed replacement could leave the address unchanged.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // The first part must have three bytes and the last two, so "ab" is too short for one and "abc"
  // too long for the other. "abd" has the right length and so gets as far as the digest, which is
  // that of "abc".
  const Case cases[] = {
      {"signature altered", tampered, "abc", {}, 403, "SignatureDoesNotMatch"},
      {"a part shorter than its number calls for", first, "ab", {}, 400, "IncompleteBody"},
      {"the last part too long", last, "abc", {}, 400, "IncompleteBody"},
      {"Content-MD5 of other bytes", first, "abd", {"Content-MD5: kAFQmDzST7DWlj99KOF/cg=="}, 400, "BadDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Got put = fetch("PUT", c.url, c.headers, c.body);
    EXPECT_EQ(put.status, c.status);
    EXPECT_NE(put.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos) << put.body;
    // No ETag on a refusal, so an uploader cannot mistake it for a stored part.
    EXPECT_EQ(put.header("ETag"), "");
  }
  EXPECT_TRUE(stored().parts.empty());

  // The right Content-MD5 is accepted; an expired address is refused once, a fresh one is not.
  Got good = fetch("PUT", first, {"Content-MD5: kAFQmDzST7DWlj99KOF/cg=="}, "abc");
  EXPECT_EQ(good.header("ETag"), kEtagAbc);
  // Reaches the addresses handed out so far, among them that of part 2, which has not been used
  // yet.
  standin_.expire_part_addresses();
  Got expired = fetch("PUT", parts[1]["url"].get<std::string>(), {}, "abc");
  EXPECT_EQ(expired.status, 403);
  EXPECT_NE(expired.body.find("<Code>AccessDenied</Code>"), std::string::npos);
  // From part 2 on there are two addresses: fresh[0] is part 2 and fresh[1] is part 3.
  Json fresh = Json::parse(call("POST", originals() + "/" + stored().id + "/parts", Json{{"from", 2}}).body)["parts"];
  EXPECT_EQ(fetch("PUT", fresh[0]["url"].get<std::string>(), {}, "abc").status, 200);

  // A new start is a new upload: addresses of the old one lead nowhere.
  start(start_body());
  // This address was never used or expired, and "ab" is the right length for part 3, so the new
  // start is the one thing that can turn it down.
  Got old = fetch("PUT", fresh[1]["url"].get<std::string>(), {}, "ab");
  EXPECT_EQ(old.status, 404);
  EXPECT_NE(old.body.find("<Code>NoSuchUpload</Code>"), std::string::npos);
}

TEST_F(StandInOriginals, CompleteChecksThePartsAndTheChecksum) {
  Json answer = Json::parse(start(start_body()).body);
  const std::string id = answer["original"]["id"];
  // All three parts arrive properly, so the refusals below come from the list sent with complete
  // and not from storage.
  auto etags = send(answer["upload"]["parts"]);

  auto without_last = etags;
  without_last.erase(3);
  auto wrong_etag = etags;
  // A genuine ETag, but that of part 3. It shows that each ETag is compared with its own part and
  // not just looked for among those given out.
  wrong_etag[2] = kEtagAb;
  struct Case {
    const char* what;
    std::map<int, std::string> parts;
    long status;
    Json body;
  };
  const Case cases[] = {
      {"a part left out", without_last, 400,
       {{"error", "parts_missing"}, {"message", "Part 3 of this original hasn't arrived."}}},
      {"an ETag storage never gave", wrong_etag, 400,
       {{"error", "invalid_part"}, {"message", "Part 2 doesn't match what storage received."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal here does not throw the parts away: the same upload goes on to the next case and
    // then to the checksum with its full list.
    Got got = complete(id, c.parts);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(Json::parse(got.body), c.body);
  }

  // A mismatch scripted once, then the restart the client makes: a new start, every part again.
  const Json mismatch{{"error", "checksum_mismatch"}, {"message", "The original's bytes don't match its SHA-256."}};
  // The bytes sent are right, so this counter alone causes the refusal; it is used up by one
  // complete, and the second one goes through.
  standin_.edit([](Data& d) { d.checksum_mismatches = 1; });
  Got rejected = complete(id, etags);
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(Json::parse(rejected.body), mismatch);
  Json restarted = Json::parse(start(start_body()).body);
  // The original keeps its id over a restart while the upload gets a new one, so the ETags and
  // addresses of the first round are of no more use.
  EXPECT_EQ(restarted["original"]["id"], id);
  EXPECT_NE(restarted["upload"]["uploadId"], answer["upload"]["uploadId"]);
  Got done = complete(id, send(restarted["upload"]["parts"]));
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(stored().starts, 2);

  // Bytes that are not the ones the start announced never count as archived.
  Json other = Json::parse(start(start_body(kRaw, "other.CR3")).body);
  // "xyzxyzxy" also splits into 3, 3 and 2 bytes, and the ETags are the ones storage gave for it.
  // Lengths and parts therefore pass, and only the SHA-256 over the whole can tell the difference.
  Got wrong = complete(other["original"]["id"], send(other["upload"]["parts"], "xyzxyzxy"));
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(Json::parse(wrong.body), mismatch);
  // Index 1 because the other path made a second original; it stays open for another try and keeps
  // none of the wrong bytes.
  EXPECT_EQ(stored(1).status, "uploading");
  EXPECT_EQ(stored(1).archived, "");
}

TEST_F(StandInOriginals, RefusalsCarryWhatTheUploaderTellsApart) {
  // One upload is started up front so that the rows for /parts and /complete have a real id to
  // name.
  Json id_body = Json::parse(start(start_body()).body);
  const std::string id = id_body["original"]["id"];
  const std::string plan = "/studio/settings/plan";
  struct Case {
    const char* what;
    std::function<void(Data&)> change;
    std::string token;
    std::string url;
    Json body;
    long status;
    Json answer;
  };
  auto no_plan = [](Data& d) { d.users.front().profile.plan.reset(); };
  // Reads through the optional plan, so it needs a user who has one. That holds because the state
  // is put back after each case, including the one that removes the plan.
  auto no_raw = [](Data& d) { d.users.front().profile.plan->raw = false; };
  auto no_archive = [](Data& d) { d.users.front().profile.capabilities = {"gallery_share"}; };
  // With 95 of 100 taken, the eight bytes of kRaw no longer fit: 95 + 8 = 103.
  auto full = [](Data& d) { d.users.front().profile.storage = Storage{95, 100}; };
  auto none = [](Data&) {};
  const Json plan_required{{"error", "plan_required"},
                           {"message", "RAW originals need a Plumeris plan with RAW."},
                           {"upgradeUrl", plan}};
  const std::string g = standin_.address() + "/api/publish/galleries/";
  // Each row breaks one thing in an otherwise valid request, so its answer can have one cause
  // only; the lambdas called on the spot change a single field of a good body. The plan is checked
  // before the parts: the complete with an empty list gets 402 and not "parts_missing".
  const Case cases[] = {
      {"no plan", no_plan, token_, originals(), start_body(), 402, plan_required},
      {"a plan without RAW, on complete", no_raw, token_, originals() + "/" + id + "/complete",
       Json{{"parts", Json::array()}}, 402, plan_required},
      {"no archive on the studio", no_archive, token_, originals() + "/" + id + "/parts", Json{{"from", 1}}, 403,
       {{"error", "originals_not_enabled"}, {"message", "The RAW archive isn't switched on for your studio."},
        {"href", plan}}},
      {"signed out", none, "revoked", originals(), start_body(), 401,
       {{"error", "unauthorized"}, {"message", "Your Plumeris sign-in has ended. Sign in again."}}},
      {"another gallery", none, token_, g + "gal-elsewhere/originals", start_body(), 404,
       {{"error", "not_found"}, {"message", "This gallery isn't in your studio."}}},
      {"an unknown original", none, token_, originals() + "/org-404/complete", Json{{"parts", Json::array()}}, 404,
       {{"error", "not_found"}, {"message", "This original isn't in your studio."}}},
      {"storage full", full, token_, originals(), start_body(), 413,
       {{"error", "storage_full"}, {"message", "Your Plumeris storage is full. Free some space or upgrade your plan."}}},
      {"a digest in upper case", none, token_, originals(),
       [&] { Json b = start_body(); b["sha256"] = std::string(64, 'A'); return b; }(), 400,
       {{"error", "invalid_request"}, {"message", "\"sha256\" must be 64 lower-case hexadecimal digits."}}},
      {"an unknown layout", none, token_, originals(),
       [&] { Json b = start_body(); b["layout"] = "all"; return b; }(), 400,
       {{"error", "invalid_request"}, {"message", "\"layout\" must be \"full\", \"split\" or \"selects\"."}}},
      {"parts from 0", none, token_, originals() + "/" + id + "/parts", Json{{"from", 0}}, 400,
       {{"error", "invalid_request"}, {"message", "\"from\" must be a part number of at least 1."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Data before;
    standin_.edit([&](Data& d) {
      // The copy has to come before the change, or the restore below would put the changed state
      // back.
      before = d;
      c.change(d);
    });
    // Not call(), which always sends the fixture's own token; here the token is part of the case.
    Got got = fetch("POST", c.url, {"Authorization: Bearer " + c.token, "Content-Type: application/json"}, c.body.dump());
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(Json::parse(got.body), c.answer);
    // Puts the whole state back, including anything the request itself altered, so the order of
    // the rows does not matter.
    standin_.edit([&](Data& d) { d = before; });
  }
  EXPECT_EQ(stored().status, "uploading");
  EXPECT_EQ(stored().starts, 1);
}

}  // namespace
}  // namespace tarnwick::standin
