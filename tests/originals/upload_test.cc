/*
 * Runs upload_original from working copy to finished row, with ScriptedService answering the
 * start, parts, path and completion calls and StorageService taking the part bodies over HTTPS. A
 * fresh original is hashed, started, sent part by part and completed; the originals and
 * original_parts rows hold the progress, so a later call can resume from them. Refusals by the
 * service or storage end up in the row while the call itself still succeeds, so the tests check
 * the row as well as the result. Two smaller tests cover the expiry check and the reading of one
 * part's bytes.
 */
#include "originals/upload.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "gallery/scripted_service.h"
#include "originals/addresses.h"
#include "originals/part_transfer.h"
#include "originals/storage_service.h"
#include "testing/store_fixture.h"
#include "util/digest.h"

namespace tarnwick::originals {
namespace {

using gallery::testing::ScriptedService;
using testing::StorageAnswer;
using testing::StorageService;

// Ten bytes in parts of four: "0123", "4567", "89".
const std::string kBytes = "0123456789";
using tarnwick::testing::kStart;
const std::string kParts = "/api/publish/galleries/g+1/originals/o1/parts";
const std::string kComplete = "/api/publish/galleries/g+1/originals/o1/complete";

// The digest type is chosen by the caller: Sha256Digest for the value sent to the service,
// Xxh3Digest for the one compared with the item's source_digest.
template <class Digest>
std::string digest_of(const std::string& bytes) {
  Digest d;
  d.update(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
  return d.text();
}

// The value is passed on exactly as given, so a test that wants the quotes of a real ETag header
// must include them.
StorageAnswer etag(const std::string& e) { return {200, {{"ETag", e}}}; }

class UploadOriginal : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add_job("j");
    job_.id = "j";
    // The space shows up as "g+1" in the request paths above.
    job_.gallery_id = "g 1";
    job_.originals = db::OriginalsMode::Full;
    item_.file_id = std::nullopt;
    item_.key = "DCIM/a.NEF";
    item_.rel_path = "DCIM/a.NEF";
    item_.working_copy = dir_.path() / "a.NEF";
    // Differs from rel_path on purpose: this is the path the service is told and the row stores,
    // so a mix-up of the two would show.
    item_.archive_path = "Card 1/a.NEF";
    write_copy(kBytes);
    http::ClientSettings parts = part_client_settings();
    // Part uploads go to the HTTPS server whose certificate is signed by the test run's own
    // authority. Without this file the client would refuse the connection. The gallery client
    // needs no such setting because that service is plain http.
    parts.ca_file = testing::Certificates::shared().authority;
    link_ = {{service_.address(), "tok", http::Client::build({}).value()}, http::Client::build(parts).value(), &clock_};
  }

  void write_copy(const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // an upload reads it. Truncating lets a test replace the copy with a shorter one.
    std::ofstream(item_.working_copy, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The part addresses from `from` on, as JSON.
  std::string addresses(int from = 1, int to = 3) {
    // The path carries the part number, which is how puts() can tell the parts apart: addresses(2)
    // lists "/p2" and "/p3".
    std::string out = "[";
    for (int n = from; n <= to; ++n) {
      if (n > from) out += ",";
      out += R"({"n": )" + std::to_string(n) + R"(, "url": ")" + storage_.address() + "/p" + std::to_string(n) + "\"}";
    }
    return out + "]";
  }
  // Only the announced part size varies; the answer lists three addresses whatever it is, which
  // fits ten bytes in parts of four.
  std::string start_answer(int part_size = 4) {
    return R"({"original": {"id": "o1", "status": "uploading"}, "upload": {"uploadId": "u1", "partSize": )" +
           std::to_string(part_size) + R"(, "parts": )" + addresses() + "}}";
  }
  Result<void> upload(bool keep = true) { return upload_original(link_, *store_, job_, item_, keep); }
  // Reads without a WHERE clause, so it expects a single row in the table. Restarts is the third
  // field, and an original_id not yet stored shows as "-".
  std::string row() { return one("SELECT status, COALESCE(error, '-'), restarts, original_id FROM originals"); }
  std::vector<std::string> puts() {
    std::vector<std::string> out;
    for (const auto& r : storage_.received()) out.push_back(r.path + "=" + r.body);
    return out;
  }
  // Calls are recorded as method, space and path, and the whole text must match.
  std::size_t count_calls(const std::string& call) {
    auto calls = service_.calls();
    return static_cast<std::size_t>(std::ranges::count(calls, call));
  }

  ScriptedService service_;
  StorageService storage_;
  // link_ keeps a pointer to this clock, so the clock must stay declared before it: members are
  // destroyed in reverse order.
  FakeClock clock_;
  db::JobRecord job_;
  OriginalItem item_;
  OriginalsLink link_;
};

TEST_F(UploadOriginal, PartsGoOutInOrderAndOneExpiredAddressIsRefreshedOnce) {
  service_.on("POST", kStart, {200, start_answer()});
  service_.on("POST", kParts, {200, R"({"parts": )" + addresses(2) + "}"});
  service_.on("POST", kComplete, {200, R"({"original": {"id": "o1", "status": "complete"}})"});
  // One answer per PUT: part 1 is taken, part 2 gets a 403 and is sent again to its refreshed
  // address, then part 3. That makes four PUTs for three parts.
  storage_.script({etag("\"e1\""), {403, {}}, etag("\"e2\""), etag("\"e3\"")});

  ASSERT_TRUE(upload());
  EXPECT_EQ(puts(), (std::vector<std::string>{"/p1=0123", "/p2=4567", "/p2=4567", "/p3=89"}));
  auto received = service_.received();
  ASSERT_EQ(received.size(), 3u);
  // The filename is the last component of the path, while the path is the full archive path.
  EXPECT_EQ(received[0].body, R"({"jobKey":"j","sha256":")" + digest_of<Sha256Digest>(kBytes) +
                                  R"(","size":10,"filename":"a.NEF","path":"Card 1/a.NEF","layout":"full"})");
  EXPECT_EQ(received[1].body, R"({"from":2})");
  // ETags go back with their quotes, in part order, and the refused attempt at part 2 leaves no
  // trace.
  EXPECT_EQ(received[2].body, R"({"parts":[{"n":1,"etag":"\"e1\""},{"n":2,"etag":"\"e2\""},{"n":3,"etag":"\"e3\""}]})");
  EXPECT_EQ(row(), "complete|-|0|o1");
  EXPECT_EQ(one("SELECT path FROM originals"), "Card 1/a.NEF");
}

// The working copy is hashed as a task of the blocking pool. A task the pool drops (it is shutting
// down) ends the call with one sentence and leaves the original as it was; with the pool back, the
// next call hashes and archives it.
TEST_F(UploadOriginal, AHashingTaskThatNeverRanEndsTheCallAndTouchesNothing) {
  link_.blocking = std::make_shared<ThreadPool>("test-hash", 1);
  // A pool that is already shut down takes no task, so the hashing is dropped without any timing
  // in the test.
  link_.blocking->shutdown();
  const auto dropped = upload();
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text().starts_with("Checksum task crashed: ")) << dropped.error().text();
  // A reason must follow the prefix, not just the bare sentence.
  EXPECT_GT(dropped.error().text().size(), std::string_view("Checksum task crashed: ").size());
  // The hash comes before the row and before any request, so a call that ends here leaves nothing
  // to undo.
  EXPECT_EQ(one("SELECT COUNT(*) FROM originals"), "0");
  EXPECT_TRUE(service_.received().empty());

  service_.on("POST", kStart, {200, start_answer()});
  service_.on("POST", kComplete, {200, R"({"original": {"id": "o1", "status": "complete"}})"});
  storage_.script({etag("\"e1\""), etag("\"e2\""), etag("\"e3\"")});
  link_.blocking = std::make_shared<ThreadPool>("test-hash", 1);
  ASSERT_TRUE(upload());
  EXPECT_EQ(row(), "complete|-|0|o1");
}

TEST_F(UploadOriginal, ASecondExpiredAnswerForThePartLeavesTheUploadForALaterPass) {
  service_.on("POST", kStart, {200, start_answer()});
  service_.on("POST", kParts, {200, addresses(1)});
  // The first 403 for part 2 fetches new addresses and the second ends this pass. Part 1 keeps its
  // stored ETag and the row stays uploading, so the next pass can start at part 2.
  storage_.script({etag("\"e1\""), {403, {}}, {403, {}}});
  ASSERT_TRUE(upload());
  EXPECT_EQ(puts().size(), 3u);
  EXPECT_EQ(row(), "uploading|-|0|o1");
  EXPECT_EQ(rows("SELECT n, etag FROM original_parts"), (std::vector<std::string>{"1|\"e1\""}));
  EXPECT_EQ(count_calls("POST " + kComplete), 0u);
}

TEST_F(UploadOriginal, AnUploadingRowResumesWithOnlyTheMissingParts) {
  // The size matches the ten bytes of the copy, and the digest is deliberately not a real one: if
  // the file were hashed again, the text would change.
  sql("INSERT INTO originals (job_id, key, rel_path, path, status, original_id, upload_id, part_size, sha256, size) "
      "VALUES ('j', 'DCIM/a.NEF', 'DCIM/a.NEF', 'Card 1/a.NEF', 'uploading', 'o1', 'u1', 4, 'stored-digest', 10)");
  sql("INSERT INTO original_parts VALUES ('j', 'DCIM/a.NEF', 1, 'e1'), ('j', 'DCIM/a.NEF', 3, 'e3')");
  // The service offers parts 2 and 3, but 3 already has an ETag, so a single PUT goes out.
  service_.on("POST", kParts, {200, addresses(2)});
  service_.on("POST", kComplete, {200, R"({"id": "o1", "status": "complete"})"});
  storage_.script({etag("e2")});

  ASSERT_TRUE(upload());
  EXPECT_EQ(puts(), (std::vector<std::string>{"/p2=4567"}));
  // There is no start call: the stored original id is enough to ask for addresses and complete.
  EXPECT_EQ(service_.calls(), (std::vector<std::string>{"POST " + kParts, "POST " + kComplete}));
  EXPECT_EQ(service_.received()[0].body, R"({"from":2})");
  // The stored digest stood for the unchanged copy: the file was not hashed again.
  EXPECT_EQ(one("SELECT sha256 FROM originals"), "stored-digest");
  EXPECT_EQ(row(), "complete|-|0|o1");
}

TEST_F(UploadOriginal, AChecksumRejectionRestartsOnceAndASecondOneFailsTheOriginal) {
  service_.on("POST", kStart, {200, start_answer()});
  // Every completion is rejected. The first rejection starts over and raises restarts to 1; the
  // second fails the original, giving two starts, two completions and twice three PUTs. No storage
  // script is needed, as an unscripted PUT succeeds.
  service_.on("POST", kComplete, {422, R"({"error": "checksum_mismatch"})"});
  ASSERT_TRUE(upload());
  EXPECT_EQ(count_calls("POST " + kStart), 2u);
  EXPECT_EQ(count_calls("POST " + kComplete), 2u);
  EXPECT_EQ(puts().size(), 6u);  // every part sent again after the restart
  EXPECT_EQ(row(), "failed|" + std::string(kChecksumRejectedTwice) + "|1|o1");

  // A row that has used its restart fails at its first rejection.
  sql("UPDATE originals SET status = 'pending', original_id = NULL, part_size = NULL, error = NULL");
  // The row is put back by hand but keeps restarts at 1. The call count therefore rises by only
  // one start, from 2 to 3, before the original fails.
  sql("DELETE FROM original_parts");
  ASSERT_TRUE(upload());
  EXPECT_EQ(count_calls("POST " + kStart), 3u);
  EXPECT_EQ(row(), "failed|" + std::string(kChecksumRejectedTwice) + "|1|o1");
}

TEST_F(UploadOriginal, PartSizeZeroForAFileWithBytesIsAnUnexpectedAnswer) {
  service_.on("POST", kStart,
              {200, R"({"original": {"id": "o1", "status": "uploading"}, "upload": {"uploadId": "u1", "partSize": 0,
                        "parts": []}})"});
  ASSERT_TRUE(upload());
  // The answer is rejected as a whole, so its id "o1" is not stored and the last field stays
  // empty.
  EXPECT_EQ(row(), "failed|Unexpected Plumeris response: part size 0 for a file of 10 bytes|0|-");
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(count_calls("POST " + kComplete), 0u);

  // An empty file has no parts to send: it goes straight to completion.
  sql("DELETE FROM originals");
  // The start answer scripted above still applies. Part size 0 is acceptable now because zero
  // bytes need no parts.
  write_copy("");
  service_.on("POST", kComplete, {200, R"({"id": "o1", "status": "complete"})"});
  ASSERT_TRUE(upload());
  EXPECT_EQ(service_.received().back().body, R"({"parts":[]})");
  EXPECT_EQ(row(), "complete|-|0|o1");
}

TEST_F(UploadOriginal, ACopyThatNoLongerMatchesItsSourceIsHashedAgainAfterARetry) {
  item_.source_digest = std::string(32, '0');  // not the copy's XXH3-128
  ASSERT_TRUE(upload());
  // The comparison with the source happens before the start call, so a wrong copy is never
  // announced to the service.
  EXPECT_TRUE(service_.received().empty());
  EXPECT_EQ(row(), "failed|" + std::string(kCopyNoLongerMatches) + "|0|-");
  // The digest of the copy that failed the comparison is not kept to vouch for it later.
  EXPECT_EQ(one("SELECT sha256, size FROM originals"), "-|-");

  // "Retry failed" puts it back to pending: the copy is compared again, not archived as it is.
  sql("UPDATE originals SET status = 'pending', error = NULL");
  ASSERT_TRUE(upload());
  EXPECT_TRUE(service_.received().empty());
  EXPECT_EQ(row(), "failed|" + std::string(kCopyNoLongerMatches) + "|0|-");

  // Once the copy is right again it is archived.
  item_.source_digest = digest_of<Xxh3Digest>(kBytes);
  sql("UPDATE originals SET status = 'pending', error = NULL");
  // The service may report the original complete straight away. Without an upload section there is
  // nothing to send, and the row is finished from this answer alone.
  service_.on("POST", kStart, {200, R"({"original": {"id": "o1", "status": "complete"}})"});
  ASSERT_TRUE(upload());
  EXPECT_EQ(row(), "complete|-|0|o1");
}

TEST_F(UploadOriginal, FinishedOrSkippedOriginalsSendNothingButAPathChange) {
  // Not kept by the layout, or no working copy: no row is made.
  ASSERT_TRUE(upload(false));
  // The file stays missing for the rest of the test, so the later steps also show that held and
  // complete rows are handled without reading it.
  item_.working_copy = dir_.path() / "missing.NEF";
  ASSERT_TRUE(upload());
  EXPECT_EQ(count("SELECT COUNT(*) FROM originals"), 0);

  sql("INSERT INTO originals (job_id, key, rel_path, path, status, original_id) "
      "VALUES ('j', 'DCIM/a.NEF', 'DCIM/a.NEF', 'Card 1/a.NEF', 'held', 'o1')");
  ASSERT_TRUE(upload());
  sql("UPDATE originals SET status = 'complete'");
  // The layout no longer keeps this original, but its archive path is the stored one, so even the
  // path change is skipped.
  ASSERT_TRUE(upload(false));
  EXPECT_TRUE(service_.received().empty());

  item_.archive_path = "Unselected/a.NEF";
  service_.on("PATCH", "/api/publish/galleries/g+1/originals/o1", {200, "{}"});
  // Only the archive path differs now. A complete original still gets its PATCH although it is not
  // kept and its working copy is gone.
  ASSERT_TRUE(upload(false));
  EXPECT_EQ(service_.calls(), (std::vector<std::string>{"PATCH /api/publish/galleries/g+1/originals/o1"}));
  EXPECT_EQ(one("SELECT status, path FROM originals"), "complete|Unselected/a.NEF");
}

// The service here is plain http on this machine, as a development server is, so plain part
// addresses on this machine are allowed. One whose host ends at a backslash for a browser but not
// for libcurl ("127.0.0.1\@127.0.0.2") must send the photo to neither: a listener on 127.0.0.2
// stands for the other server.
TEST_F(UploadOriginal, APartAddressThatNamesTwoServersSendsNothingAnywhere) {
  httplib::Server elsewhere;
  elsewhere.set_keep_alive_max_count(1);
  std::vector<std::string> stolen;
  std::mutex stolen_mutex;
  elsewhere.Put(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The handler runs on the server's thread, so the list needs a lock while that thread is
    // alive.
    std::lock_guard lock(stolen_mutex);
    stolen.push_back(req.path + " " + req.get_header_value("Host"));
    res.status = 200;
    res.set_header("ETag", "\"taken\"");
  });
  const int port = elsewhere.bind_to_any_port("127.0.0.2");
  ASSERT_GT(port, 0);
  std::thread serving = tarnwick::testing::serve_in_background(elsewhere);

  // Four backslashes in this literal are two in the JSON text, which decode to the single one in
  // the address.
  const std::string url = "http://127.0.0.1\\\\@127.0.0.2:" + std::to_string(port) + "/stolen";
  service_.on("POST", kStart,
              {200, R"({"original": {"id": "o1", "status": "uploading"}, "upload": {"uploadId": "u1", "partSize": 10,
                        "parts": [{"n": 1, "url": ")" + url + R"("}]}})"});
  // The result is kept and checked only after the join: an ASSERT that returned earlier would
  // destroy a joinable std::thread and end the program. Joining first also lets the list be read
  // without the lock.
  const auto uploaded = upload();
  elsewhere.stop();
  serving.join();

  ASSERT_TRUE(uploaded) << uploaded.error().text();
  EXPECT_EQ(stolen, std::vector<std::string>{});
  EXPECT_TRUE(puts().empty());
  // The original was started, so its id is stored, but the address is refused before any part is
  // sent.
  EXPECT_EQ(row(), "failed|" + std::string(kPartAddressAmbiguous) + "|0|o1");
  EXPECT_EQ(count_calls("POST " + kComplete), 0u);
}

TEST(UploadExpiry, OnlyAFullTimeWithAnOffsetAtOrBeforeNowHasExpired) {
  const Clock::WallTime now = Clock::WallTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) +
                              std::chrono::hours(12);
  struct Case {
    std::optional<std::string> text;
    bool expired;
  };
  // Offsets are applied before comparing with noon UTC: 13:30 at +01:00 is 12:30, still ahead,
  // while 11:30 at +01:00 is 10:30 and past. 11:00:01 at -01:00 is one second after noon. Text
  // that is no full time with an offset, or names an impossible day such as 30 February, counts as
  // not expired.
  const Case cases[] = {
      {std::nullopt, false},
      {"2026-01-02T12:00:00Z", true},  // exactly now
      {"2026-01-02t12:00:01z", false},
      {"2026-01-02 11:59:59.999Z", true},
      {"2026-01-02T13:30:00+01:00", false},
      {"2026-01-02T11:30:00+01:00", true},
      {"2026-01-02T11:00:01-01:00", false},
      {"2026-01-02T11:59:60Z", true},  // a leap second
      {"2026-01-02T12:00:00", false},  // no offset
      {"2026-01-01", false},
      {"yesterday at noon!!", false},
      {"2026-02-30T00:00:00Z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(upload_expired(c.text, now), c.expired) << c.text.value_or("none");
}

TEST(ReadPartBody, ReadsExactlyTheRangeOrFails) {
  tarnwick::testing::TempDir dir;
  const auto file = dir.path() / "a.NEF";
  std::ofstream(file, std::ios::binary) << kBytes;
  EXPECT_EQ(read_part_body(file, 8, 2).value(), "89");
  EXPECT_EQ(read_part_body(file, 4, 0).value(), "");
  // Bytes 8 to 11 are asked for and the file ends after 9. A short read must fail, or a truncated
  // part would be sent as if it were whole.
  EXPECT_FALSE(read_part_body(file, 8, 4));
  EXPECT_FALSE(read_part_body(dir.path() / "missing", 0, 1));
}

}  // namespace
}  // namespace tarnwick::originals
