/*
 * Checks the hasher that turns an upload's bytes into the provider's checksum and an XXH3 digest
 * in one pass, the reading of the original from disk, and the comparison with what the provider
 * reports. Expected digests come from fixed vectors, from command-line tools run on the same file,
 * or from feeding the same bytes in another split. The fixture keeps one set of bytes both in
 * memory and on disk, so whatever is read from the file can be held against the copy in memory.
 * The last tests need no file: they pass made-up provider records to the verification and check
 * which complaint comes first.
 */
#include "cloud/upload_checksums.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_fixtures.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

// The span borrows the text's memory, so the text must outlive every use of the span.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// Bytes that repeat nowhere near a block, so a misplaced block boundary changes the digest.
std::vector<std::uint8_t> noise_bytes(std::size_t size) {
  // Held in a variable because both iterators below must come from the same string; two separate
  // calls would pair the begin of one with the end of another.
  const std::string text = testing::noise(size);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The first word a command prints, for digests computed by tools independent of ours.
std::string first_word_of(const std::string& command) {
  // Stays empty if the command can't be started or prints nothing. Its error output is thrown
  // away, so a missing tool shows up as an empty digest, which the callers' checks turn into a
  // failure.
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  // The checksum tools print the digest, then the file name, so the cut at the first space or
  // newline leaves the digest. With neither present, the whole output is returned.
  return out.substr(0, out.find_first_of(" \n"));
}

// Hashes each 4194304-byte block with SHA-256, joins the raw 32-byte digests and hashes the result
// again. A file of 4194305 bytes gives two digests, so 64 bytes go into the last hash. The block
// size is written out in the script rather than taken from kDropboxBlockSize, so a wrong constant
// in our code would make the digests differ.
std::string python_content_hash(const std::filesystem::path& path) {
  return first_word_of(
      "python3 -c 'import hashlib,sys\n"
      "f=open(sys.argv[1],\"rb\"); d=b\"\"\n"
      "while True:\n"
      "  b=f.read(4194304)\n"
      "  if not b: break\n"
      "  d+=hashlib.sha256(b).digest()\n"
      "print(hashlib.sha256(d).hexdigest())' " +
      path.string());
}

std::string tool_digest(const std::string& tool, const std::filesystem::path& path) {
  return first_word_of(tool + " " + path.string());
}

// Feeds the data in order, the last piece cut to what is left: 12 bytes in pieces of 5 go in as 5,
// 5 and 2. A piece of 0 would never advance the loop. Empty data makes no update at all.
UploadDigests fed_in_pieces(ChecksumKind kind, std::span<const std::byte> data, std::size_t piece) {
  UploadHasher hasher(kind);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    hasher.update(data.subspan(at, std::min(piece, data.size() - at)));
  }
  EXPECT_EQ(hasher.position(), data.size());
  return hasher.finish();
}

TEST(UploadChecksums, KindFollowsProvider) {
  EXPECT_EQ(checksum_kind_for(CloudProvider::Dropbox), ChecksumKind::DropboxContentHash);
  EXPECT_EQ(checksum_kind_for(CloudProvider::Box), ChecksumKind::Sha1);
  EXPECT_EQ(checksum_kind_for(CloudProvider::GoogleDrive), ChecksumKind::Md5);
}

TEST(UploadChecksums, StandardVectors) {
  // Must live as long as the table, since a case only views its input.
  const std::string million_a(1'000'000, 'a');
  struct Case {
    ChecksumKind kind;
    std::string_view input;
    const char* checksum;
  } cases[] = {
      {ChecksumKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {ChecksumKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {ChecksumKind::Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {ChecksumKind::Sha1, million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {ChecksumKind::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {ChecksumKind::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {ChecksumKind::Md5, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {ChecksumKind::Md5, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // An empty file's content hash is the SHA-256 of empty input; a one-block file's is the
      // SHA-256 of that block's SHA-256 digest.
      {ChecksumKind::DropboxContentHash, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {ChecksumKind::DropboxContentHash, "abc", "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
  };
  for (const auto& c : cases) {
    UploadHasher hasher(c.kind);
    // For the empty inputs this is an update with no bytes, which must leave the digest that of
    // empty input.
    hasher.update(bytes_of(c.input));
    EXPECT_EQ(hasher.finish().checksum, c.checksum) << c.input.substr(0, 20);
  }
}

// The XXH3 digest is 128 bits, written as 32 lowercase hex digits, and comes with every finish
// whichever provider checksum was chosen. The first hasher is finished without any update.
TEST(UploadChecksums, Xxh3IsTheSourceDigestForm) {
  UploadHasher empty(ChecksumKind::Md5);
  EXPECT_EQ(empty.finish().xxh3, "99aa06d3014798d86001c324468d497f");
  UploadHasher abc(ChecksumKind::Sha1);
  abc.update(bytes_of("abc"));
  EXPECT_EQ(abc.finish().xxh3, "06b05ab6733a618578af5f94892f3950");
}

// Lengths around the block size: exactly one block, one block and a byte, several blocks and a
// tail. Each is hashed in one buffer, in 5-byte pieces and in large uneven chunks, and compared
// with independent tools on the same file.
TEST(UploadChecksums, OnePassMatchesIndependentToolsHoweverTheBytesAreSplit) {
  testing::TempDir dir;
  const std::size_t lengths[] = {kDropboxBlockSize, kDropboxBlockSize + 1, 2 * kDropboxBlockSize + 1234};
  for (const std::size_t length : lengths) {
    const auto data = noise_bytes(length);
    const auto path = dir / fmt::format("file-{}", length);
    testing::put_file(path, data);
    const auto bytes = std::as_bytes(std::span(data));

    // The option -H2 selects the 128-bit XXH3, the same form the hasher gives.
    const std::string xxh3 = first_word_of("xxhsum -H2 " + path.string());
    // The tools run once for each length, and their digests serve every split below.
    struct Expected {
      ChecksumKind kind;
      std::string checksum;
    } expected[] = {
        {ChecksumKind::DropboxContentHash, python_content_hash(path)},
        {ChecksumKind::Sha1, tool_digest("sha1sum", path)},
        {ChecksumKind::Md5, tool_digest("md5sum", path)},
    };
    for (const auto& e : expected) {
      // Without this, a tool that isn't installed would look like a wrong checksum of ours.
      ASSERT_FALSE(e.checksum.empty());
      // Pieces of 3,000,001 bytes don't line up with the blocks, so the second one runs across the
      // first block's end at 4194304. The 32 MiB piece is larger than any of these files and is
      // cut to the file's length.
      for (const std::size_t piece : {length, std::size_t{5}, std::size_t{3'000'001}, std::size_t{32} << 20}) {
        const auto digests = fed_in_pieces(e.kind, bytes, piece);
        EXPECT_EQ(digests.checksum, e.checksum) << length << " bytes in pieces of " << piece;
        EXPECT_EQ(digests.xxh3, xxh3) << length << " bytes in pieces of " << piece;
      }
    }
  }
}

// Taking a digest must not close the running state: a second finish has to agree with the first,
// and later updates have to continue from byte 1000 as if nobody had asked. The data is longer
// than one block, so the second update also completes a block that was partly filled at the time
// of the first finish.
TEST(UploadChecksums, FinishLeavesTheHasherUnchanged) {
  for (const auto kind : {ChecksumKind::DropboxContentHash, ChecksumKind::Sha1, ChecksumKind::Md5}) {
    const auto data = noise_bytes(kDropboxBlockSize + 77);
    const auto bytes = std::as_bytes(std::span(data));
    UploadHasher hasher(kind);
    hasher.update(bytes.first(1000));
    const auto first = hasher.finish();
    EXPECT_EQ(hasher.finish().checksum, first.checksum);
    EXPECT_EQ(hasher.finish().xxh3, first.xxh3);
    hasher.update(bytes.subspan(1000));
    const auto whole = fed_in_pieces(kind, bytes, bytes.size());
    EXPECT_EQ(hasher.finish().checksum, whole.checksum);
    EXPECT_EQ(hasher.finish().xxh3, whole.xxh3);
  }
}

// Puts the same bytes in a file and in memory, and offers the pool on which the blocking reads
// run.
class OriginalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = noise_bytes(kCatchUpPiece + kDropboxBlockSize + 99);  // more than one catch-up piece
    testing::put_file(path_, data_);
  }
  std::span<const std::byte> bytes() const { return std::as_bytes(std::span(data_)); }

  // The order of these members matters: path_ is built from dir_, and the pool, declared last, is
  // destroyed first, while the directory still exists.
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_ / "IMG_0001.CR3";
  std::vector<std::uint8_t> data_;
  ThreadPool blocking_{"blocking", 2};
};

TEST_F(OriginalTest, AdvanceReadsTheFileUpToTheTarget) {
  for (const auto kind : {ChecksumKind::DropboxContentHash, ChecksumKind::Sha1}) {
    UploadHasher hasher(kind);
    // The first 12345 bytes come from memory, so advancing must go on from there; reading the file
    // from its start would count them twice.
    hasher.update(bytes().first(12345));
    ASSERT_TRUE(hasher.advance_to(path_, data_.size()));
    EXPECT_EQ(hasher.position(), data_.size());
    EXPECT_EQ(hasher.finish().checksum, fed_in_pieces(kind, bytes(), bytes().size()).checksum);
  }
}

// A running hash can't be wound back, so a target below the position means starting over and
// reading from byte 0. The target lies 5 bytes into the second block, so a block digest left from
// the first run would show.
TEST_F(OriginalTest, AdvanceBelowPositionStartsAgainFromTheStart) {
  UploadHasher hasher(ChecksumKind::DropboxContentHash);
  hasher.update(bytes());
  const std::uint64_t target = kDropboxBlockSize + 5;
  ASSERT_TRUE(hasher.advance_to(path_, target));
  UploadHasher fresh(ChecksumKind::DropboxContentHash);
  ASSERT_TRUE(fresh.advance_to(path_, target));
  EXPECT_EQ(hasher.position(), target);
  EXPECT_EQ(hasher.finish().checksum, fresh.finish().checksum);
  EXPECT_EQ(hasher.finish().xxh3, fresh.finish().xxh3);
  // Ties both hashers to the bytes in memory; compared only with each other, they could share the
  // same mistake.
  EXPECT_EQ(fresh.finish().checksum, fed_in_pieces(ChecksumKind::DropboxContentHash, bytes().first(target), 5).checksum);
}

TEST_F(OriginalTest, AdvanceToThePositionReadsNothing) {
  UploadHasher hasher(ChecksumKind::Md5);
  hasher.update(bytes().first(10));
  std::filesystem::remove(path_);  // any read would now fail
  EXPECT_TRUE(hasher.advance_to(path_, 10));
  EXPECT_EQ(hasher.position(), 10u);
}

TEST_F(OriginalTest, AShortOrMissingFileCannotBeRead) {
  UploadHasher hasher(ChecksumKind::Sha1);
  // One byte more than the file has must be an error, not a digest over fewer bytes.
  const auto past_end = hasher.advance_to(path_, data_.size() + 1);
  ASSERT_FALSE(past_end);
  EXPECT_TRUE(past_end.error().text().starts_with("Couldn't read the original: ")) << past_end.error().text();

  // Starts 10 bytes before the end and asks for 11: a partial read is refused, not returned short.
  const auto short_range = read_original_range(blocking_, path_, data_.size() - 10, 11);
  ASSERT_FALSE(short_range);
  EXPECT_TRUE(short_range.error().text().starts_with("Couldn't read the original: ")) << short_range.error().text();

  const auto missing = read_original_range(blocking_, dir_ / "gone.CR3", 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Couldn't read the original: No such file or directory");
}

TEST_F(OriginalTest, ReadsExactlyTheRange) {
  // The range from kCatchUpPiece - 3 with length 7 takes 3 bytes before that boundary and 4 after
  // it. Empty ranges succeed, even at the very end of the file.
  struct Case {
    std::uint64_t offset, length;
  } cases[] = {{0, 0}, {0, 1}, {kCatchUpPiece - 3, 7}, {0, data_.size()}, {data_.size(), 0}, {data_.size() - 1, 1}};
  for (const auto& c : cases) {
    const auto read = read_original_range(blocking_, path_, c.offset, c.length);
    ASSERT_TRUE(read) << read.error().text();
    // Has to hold before the comparison below, which is bounded only by the length of what was
    // read.
    ASSERT_EQ(read->size(), c.length);
    EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes().begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << c.offset << "+" << c.length;
  }
}

TEST_F(OriginalTest, CatchUpHandsBackTheAdvancedHasher) {
  UploadHasher hasher(ChecksumKind::Md5);
  hasher.update(bytes().first(100));
  // The hasher is moved into the call, so from here on only the returned one may be used.
  auto caught_up = catch_up_digests(blocking_, std::move(hasher), path_, data_.size());
  ASSERT_TRUE(caught_up) << caught_up.error().text();
  EXPECT_EQ(caught_up->position(), data_.size());
  // The tool reads the whole file, so a match shows that the 100 bytes fed from memory and the
  // rest read from disk were joined without a gap or overlap.
  EXPECT_EQ(caught_up->finish().checksum, tool_digest("md5sum", path_));

  const auto failed = catch_up_digests(blocking_, UploadHasher(ChecksumKind::Md5), path_, data_.size() + 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Couldn't read the original: ")) << failed.error().text();
}

// A pool that drops the job must end the wait with the failure's text, not hang or crash.
TEST_F(OriginalTest, AJobThePoolDropsIsAFailure) {
  // After this the pool no longer runs what it is given, so both calls below have to notice that
  // their job was dropped.
  blocking_.shutdown();
  const auto read = read_original_range(blocking_, path_, 0, 1);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("Read task crashed: ")) << read.error().text();
  // Some reason must follow the prefix.
  EXPECT_GT(read.error().text().size(), std::string_view("Read task crashed: ").size());

  const auto caught_up = catch_up_digests(blocking_, UploadHasher(ChecksumKind::Sha1), path_, 1);
  ASSERT_FALSE(caught_up);
  EXPECT_FALSE(caught_up.error().text().empty());
  // A dropped job isn't a fault of the file, so the message must not blame the original.
  EXPECT_FALSE(caught_up.error().text().starts_with("Couldn't read the original"));
}

TEST(VerifyUpload, ComparesSizeThenPresenceThenChecksum) {
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  // Two cases fix the order of the checks: Dropbox with 4 bytes and no checksum complains of the
  // size, and so does Box with 0 bytes and a matching checksum. The checksums one character too
  // long or too short show that a common prefix isn't enough, and the upper-case one that letter
  // case doesn't matter.
  struct Case {
    CloudProvider provider;
    std::optional<std::string> reported;
    std::uint64_t stored_size;
    std::string expected;  // empty: passes
  } cases[] = {
      {CloudProvider::Box, sha1, 3, ""},
      {CloudProvider::Box, "A9993E364706816ABA3E25717850C26C9CD0D89D", 3, ""},
      {CloudProvider::Box, sha1 + "0", 3, "Checksum mismatch after upload to Box"},
      {CloudProvider::Box, sha1.substr(1), 3, "Checksum mismatch after upload to Box"},
      {CloudProvider::Dropbox, "b" + sha1.substr(1), 3, "Checksum mismatch after upload to Dropbox"},
      {CloudProvider::GoogleDrive, "b" + sha1.substr(1), 3, "Checksum mismatch after upload to Google Drive"},
      {CloudProvider::GoogleDrive, std::nullopt, 3, "Google Drive didn't report a checksum for the upload"},
      {CloudProvider::Dropbox, std::nullopt, 4, "Dropbox stored 4 bytes, the original has 3"},
      {CloudProvider::Box, sha1, 0, "Box stored 0 bytes, the original has 3"},
      // Only ASCII letters fold: other bytes must match as they are.
      {CloudProvider::Box, "a9993e364706816aba3e25717850c26c9cd0d89\x1d", 3, "Checksum mismatch after upload to Box"},
  };
  for (const auto& c : cases) {
    // Our side is the same for every provider here, 3 bytes and the SHA-1 of "abc"; the provider
    // only changes the name in the message.
    const auto verified = verify_upload(c.provider, RemoteFile{"id:1", c.reported, c.stored_size}, 3, sha1);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified) << verified.error().text();
    } else {
      ASSERT_FALSE(verified) << c.expected;
      EXPECT_EQ(verified.error().text(), c.expected);
    }
  }
  // 5,000,000,000 doesn't fit in 32 bits; a size cut to that width would be reported as 705032704.
  const auto large = verify_upload(CloudProvider::Box, RemoteFile{"id", sha1, 5'000'000'000ull}, 3, sha1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "Box stored 5000000000 bytes, the original has 3");
}

TEST(VerifyUpload, FinishAndVerifyReturnsTheSourceDigestWithTheRecord) {
  UploadHasher hasher(ChecksumKind::Sha1);
  hasher.update(bytes_of("abc"));
  const RemoteFile remote{"box-file-7", "a9993e364706816aba3e25717850c26c9cd0d89d", 3};
  // The hasher is used again below, which works because finishing leaves it unchanged.
  const auto verified = finish_and_verify(CloudProvider::Box, 3, remote, hasher);
  ASSERT_TRUE(verified) << verified.error().text();
  EXPECT_EQ(verified->xxh3, "06b05ab6733a618578af5f94892f3950");
  EXPECT_EQ(verified->remote, remote);

  // The right MD5 for these bytes is still refused, because this hasher computes SHA-1: the
  // hasher's kind must suit the provider it is verified against.
  const RemoteFile other{"drive-file-9", "900150983cd24fb0d6963f7d28e17f72", 3};  // the MD5 of "abc"
  const auto refused = finish_and_verify(CloudProvider::GoogleDrive, 3, other, hasher);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Checksum mismatch after upload to Google Drive");
}

}  // namespace
}  // namespace tarnwick
