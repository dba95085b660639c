/*
 * Checks hash_working_copy, which reads a file from disk and gives its SHA-256 together with
 * whether an optional source digest, XXH3-128 in hexadecimal, differs from the file's own. Small
 * files are compared with fixed digests, a larger one with digests computed over the whole buffer
 * in memory.
 */
#include "originals/working_copy.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <xxhash.h>

#include <fstream>

#include <fmt/format.h>

#include "testing/temp_dir.h"

namespace tarnwick::originals {
namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HashWorkingCopy, GivesTheSha256AndComparesWithTheSourceDigest) {
  tarnwick::testing::TempDir dir;
  const auto empty = dir / "empty.NEF";
  const auto abc = dir / "abc.NEF";
  write(empty, "");
  write(abc, "abc");
  const std::string abc_xxh3 = "06b05ab6733a618578af5f94892f3950";  // xxhsum -H2
  struct Case {
    std::filesystem::path file;
    std::optional<std::string> source;
    std::string sha256;
    bool differs;
  };
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc_sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // No source digest means there is nothing to differ from, while an empty one was given and does
  // differ. substr(1) drops the leading 0, and the 31 digits left must not match either.
  const Case cases[] = {
      {empty, std::nullopt, empty_sha, false},
      {abc, std::nullopt, abc_sha, false},
      {abc, abc_xxh3, abc_sha, false},
      {abc, "06B05AB6733A618578AF5F94892F3950", abc_sha, true},  // letter case counts
      {abc, abc_xxh3.substr(1), abc_sha, true},
      {abc, "", abc_sha, true},
  };
  for (const auto& c : cases) {
    auto digest = hash_working_copy(c.file, c.source);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(digest->sha256, c.sha256) << c.file << " " << c.source.value_or("-");
    EXPECT_EQ(digest->differs_from_source, c.differs) << c.file << " " << c.source.value_or("-");
  }
  auto missing = hash_working_copy(dir / "gone.NEF", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("gone.NEF"), std::string::npos);
  // A folder is refused with an error instead of getting a digest.
  EXPECT_FALSE(hash_working_copy(dir.path(), std::nullopt));
}

TEST(HashWorkingCopy, AFileOfSeveralPiecesHashesAsAWhole) {
  tarnwick::testing::TempDir dir;
  // 4,194,307 bytes: the three past 4 MiB leave a short remainder at the end.
  std::string bytes(4 * 1024 * 1024 + 3, '\0');
  // The bytes vary with their position, so a piece lost or read out of order would change both
  // digests.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  write(dir / "big.NEF", bytes);

  gchar* whole_sha = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size());
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  std::string whole_xxh3;
  // Two digits for each byte keep leading zeros, as in the 06 that starts the digest of abc.
  for (unsigned char b : canonical.digest) whole_xxh3 += fmt::format("{:02x}", b);

  auto digest = hash_working_copy(dir / "big.NEF", whole_xxh3);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->sha256, whole_sha);
  EXPECT_FALSE(digest->differs_from_source);
  g_free(whole_sha);
}

}  // namespace
}  // namespace tarnwick::originals
