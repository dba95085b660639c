/*
 * Checks signature verification on two routes that must agree: over a package in memory and over
 * the same package in a file. Signatures are made at test time with the test keys, some altered
 * afterwards, and each is passed to both routes with a public key and the version expected.
 * Accepted forms are tried in every combination; refusals are compared by their exact message, so
 * a case can't pass by failing for another reason.
 */
#include "updater/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "updater/signing_keys.h"

namespace tarnwick::updater {
namespace {

using testing::SigningKeys;

// 33 bytes long, which the test of the limit for legacy signatures relies on: it must exceed the
// 10 bytes allowed there.
const std::string kPackage = "the install tree of 1.3.0, packed";

std::string base64(const std::string& text) {
  // The length libsodium gives includes a closing NUL: 3 bytes of text need 4 characters and the
  // NUL, so 5. The resize below removes it, as it would otherwise become part of the encoded text.
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The first two bytes of the signature line: the signature algorithm.
std::string algorithm(const std::string& signature) {
  // Skips the untrusted comment on the first line; the signature is on the second.
  const auto start = signature.find('\n') + 1;
  const auto line = signature.substr(start, signature.find('\n', start) - start);
  // Exactly what a minisign signature line decodes to: 2 bytes of algorithm, 8 of key id and 64 of
  // signature. A longer line fails to decode and gives an empty string.
  unsigned char bytes[74];
  std::size_t length = 0;
  if (sodium_base642bin(bytes, sizeof bytes, line.data(), line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 || length < 2) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(bytes), 2);
}

// The check of the same package as a file, read in pieces, as a download keeps it.
Result<void> verify_file(const std::string& package, const std::string& signature, const std::string& key,
                         const std::string& version, std::uint64_t legacy_limit = 1 << 20) {
  testing::TempDir dir;
  const auto file = dir.path() / "package.tar.gz";
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the verification opens it.
  std::ofstream(file, std::ios::binary) << package;
  return verify_minisign_file(file, signature, key, version, legacy_limit);
}

// The trusted comment's line of a .minisig text replaced, its signatures left as they were.
std::string with_trusted_comment(std::string signature, const std::string& comment) {
  // The search starts after the first line because "untrusted comment: " itself contains "trusted
  // comment: ". From the beginning it would find the wrong line.
  const auto start = signature.find("trusted comment: ", signature.find('\n'));
  const auto end = signature.find('\n', start);
  return signature.replace(start, end - start, "trusted comment: " + comment);
}

TEST(Minisign, AcceptsPrehashedAndLegacySignaturesInEveryForm) {
  SigningKeys keys;
  // The version stands second here, after a tab, so it must be found among several fields and not
  // just at the start of the comment.
  const auto prehashed = keys.sign(kPackage, "timestamp:1797566920\tversion:1.3.0");
  const auto legacy = keys.sign(kPackage, "version:1.3.0", true);
  // minisign writes "ED" for prehashed and "Ed" for legacy signatures; both must be in play.
  EXPECT_EQ(algorithm(prehashed), "ED");
  EXPECT_EQ(algorithm(legacy), "Ed");
  // Three signatures by two forms of the key make six pairs, each verified on both routes. The
  // encoded forms wrap the whole text, comment lines included, in another layer of base64.
  for (const auto& signature : {prehashed, legacy, base64(prehashed)}) {
    for (const auto& key : {keys.public_key(), base64(keys.public_key())}) {
      auto verified = verify_minisign(kPackage, signature, key, "1.3.0");
      EXPECT_TRUE(verified) << verified.error().text() << "\n" << signature;
      auto from_file = verify_file(kPackage, signature, key, "1.3.0");
      EXPECT_TRUE(from_file) << from_file.error().text() << "\n" << signature;
    }
  }
}

TEST(Minisign, RefusesWhatIsNotThePackageOfThatVersionFromThatKey) {
  SigningKeys keys;
  // A second key pair, so that its signature is well formed and right for the package and only the
  // key is wrong.
  SigningKeys stranger("stranger");
  const auto good = keys.sign(kPackage, "version:1.3.0");
  struct Case {
    const char* what;
    std::string package;
    std::string signature;
    std::string version;
    const char* error;
  } cases[] = {
      {"another key", kPackage, stranger.sign(kPackage, "version:1.3.0"), "1.3.0",
       "the package was signed with another key"},
      {"tampered package", kPackage + "!", good, "1.3.0", "the package does not match its signature"},
      {"tampered legacy package", "x" + kPackage, keys.sign(kPackage, "version:1.3.0", true), "1.3.0",
       "the package does not match its signature"},
      {"signed for another version", kPackage, keys.sign(kPackage, "version:1.2.9"), "1.3.0",
       "the signature was not made for version 1.3.0"},
      {"version only as a prefix", kPackage, keys.sign(kPackage, "version:1.3.0-rc.1"), "1.3.0",
       "the signature was not made for version 1.3.0"},
      {"no version named", kPackage, keys.sign(kPackage, "timestamp:1797566920\tfile:package"), "1.3.0",
       "the signature was not made for version 1.3.0"},
      {"trusted comment altered", kPackage, with_trusted_comment(keys.sign(kPackage, "version:1.2.9"), "version:1.3.0"),
       "1.3.0", "the signature's trusted comment was altered"},
      {"not a signature", kPackage, "hello", "1.3.0", "the signature is not a minisign signature"},
  };
  // Most cases change one thing against a valid set. The altered comment is the subtle one: the
  // text names 1.3.0 as expected, but the signature over the comment was made for 1.2.9, so the
  // version can't be swapped by editing it.
  for (const auto& c : cases) {
    auto verified = verify_minisign(c.package, c.signature, keys.public_key(), c.version);
    ASSERT_FALSE(verified) << c.what;
    EXPECT_EQ(verified.error().text(), c.error) << c.what;
    auto from_file = verify_file(c.package, c.signature, keys.public_key(), c.version);
    ASSERT_FALSE(from_file) << c.what;
    EXPECT_EQ(from_file.error().text(), c.error) << c.what << " (file)";
  }
  // A legacy signature covers the bytes themselves, which are read whole only up to the limit.
  auto too_big = verify_file(kPackage, keys.sign(kPackage, "version:1.3.0", true), keys.public_key(), "1.3.0", 10);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(), "the package is larger than the 10 bytes allowed");
  auto bad_key = verify_minisign(kPackage, good, "not a key", "1.3.0");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), "the update public key is not a minisign public key");
}

}  // namespace
}  // namespace tarnwick::updater
