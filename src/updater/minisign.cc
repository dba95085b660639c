/*
 * Checks an Ed25519 signature in minisign's text format over a package held in memory or in a
 * file. Both entry points first run read_signed, which parses key and signature and compares their
 * key ids, so malformed text fails before the package is read. They then form the message, a
 * BLAKE2b digest or the package bytes themselves, and pass it to check_signed, which tests the
 * package signature, the global signature and the named version in that order.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "util/owned_fd.h"

namespace tarnwick::updater {

namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::optional<std::vector<unsigned char>> base64_bytes(std::string_view text) {
  // No text is no bytes; libsodium must not be handed the empty buffer's null pointer.
  if (text.empty()) return std::vector<unsigned char>{};
  // The text's own length is always room enough, since four base64 characters carry at most three
  // bytes: a 56-character key line decodes to 42.
  std::vector<unsigned char> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first character it cannot use and still reports
  // success, so the end must be compared too or trailing junk would pass. Line ends and blanks are
  // skipped, which admits wrapped text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The lines are views into `text`, which must outlive them. Blank lines keep their place, so
// positions stay meaningful, and a final newline adds no line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A feed carries the signature and the key as base64 of their file text; a person pastes the
// file text itself. Either way the file's lines come back.
std::string file_text(std::string_view text) {
  if (text.find(kUntrusted) == std::string_view::npos) {
    // Decoded bytes are taken only when they begin with the comment marker. A bare key line is
    // valid base64 as well, but decodes to "Ed" and binary, so it comes back unchanged for
    // read_public_key to decode.
    if (auto decoded = base64_bytes(text);
        decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())
                           .starts_with(kUntrusted)) {
      return std::string(decoded->begin(), decoded->end());
    }
  }
  return std::string(text);
}

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

Result<PublicKey> read_public_key(std::string_view text) {
  const auto file = file_text(text);
  std::string_view key_line = file;
  if (const auto lines = lines_of(file); lines.size() >= 2 && lines[0].starts_with(kUntrusted)) key_line = lines[1];
  const auto bytes = base64_bytes(key_line);
  // The length, 2 + 8 + 32 = 42 bytes, is tested before the letters are indexed, so an empty or
  // short decode is never read past its end.
  if (!bytes || bytes->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || (*bytes)[0] != 'E' ||
      (*bytes)[1] != 'd') {
    return fail(AppError::msg("the update public key is not a minisign public key"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(bytes->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

// Fields are compared whole: in "timestamp:5\tversion:1.2.3" the second field matches 1.2.3 but
// neither 1.2 nor 1.2.30. Doubled separators only yield empty fields, and after a trailing one
// `at` equals the size, which substr still accepts.
bool names_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while (at <= comment.size()) {
    const auto end = comment.find_first_of(" \t", at);
    const auto field = comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (field.starts_with(kField) && field.substr(kField.size()) == version) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

// A signature read and matched to the key, before any byte of the package is looked at.
struct Signed {
  PublicKey key;
  std::vector<unsigned char> sig;  // "E", "D" or "d", the key id, the signature
  // Kept as text rather than as split lines, because views into it could dangle once the struct is
  // moved; check_signed splits it again.
  std::string lines;               // the signature file's text
  bool prehashed = false;
  // Points into `sig`, so it is valid only while this object lives, and relies on the length
  // read_signed has checked.
  const unsigned char* signature_bytes() const { return sig.data() + 2 + kKeyIdBytes; }
};

Result<Signed> read_signed(std::string_view signature, std::string_view public_key) {
  // A repeated call returns 1, not an error, so running this for each verification is fine; only a
  // negative result is a failure.
  if (sodium_init() < 0) return fail(AppError::msg("the signature library could not start"));
  auto key = read_public_key(public_key);
  if (!key) return fail(key.error());

  const auto file = file_text(signature);
  const auto lines = lines_of(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(AppError::msg("the signature is not a minisign signature"));
  }
  const auto sig = base64_bytes(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || (*sig)[0] != 'E' ||
      ((*sig)[1] != 'D' && (*sig)[1] != 'd')) {
    return fail(AppError::msg("the signature is not a minisign signature"));
  }
  // Equal ids prove nothing by themselves; this gives a wrong key its own message, and the proof
  // is left to check_signed.
  if (!std::equal(key->id.begin(), key->id.end(), sig->begin() + 2)) {
    return fail(AppError::msg("the package was signed with another key"));
  }
  const bool prehashed = (*sig)[1] == 'D';
  return Signed{*key, *sig, file, prehashed};
}

// The signature over the message (the package, or its digest when prehashed), then the trusted
// comment and the version it names.
Result<void> check_signed(const Signed& signed_, const unsigned char* message, std::size_t message_length,
                          std::string_view version) {
  const unsigned char* signature_bytes = signed_.signature_bytes();
  if (crypto_sign_verify_detached(signature_bytes, message, message_length, signed_.key.key.data()) != 0) {
    return fail(AppError::msg("the package does not match its signature"));
  }

  // The trusted comment is covered by the global signature, so what it says can be relied on.
  const auto lines = lines_of(signed_.lines);
  const auto comment = lines[2].substr(kTrusted.size());
  const auto global = base64_bytes(lines[3]);
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // "trusted comment: " prefix or line end; any other layout would fail to verify.
  std::vector<unsigned char> signed_part(signature_bytes, signature_bytes + crypto_sign_BYTES);
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (!global || global->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), signed_.key.key.data()) != 0) {
    return fail(AppError::msg("the signature's trusted comment was altered"));
  }
  if (!names_version(comment, version)) {
    return fail(AppError::msg(fmt::format("the signature was not made for version {}", version)));
  }
  return {};
}

std::string unreadable(int err) { return fmt::format("the package could not be read ({})", std::strerror(err)); }

}  // namespace

Result<void> verify_minisign(std::string_view package, std::string_view signature, std::string_view public_key,
                             std::string_view version) {
  auto signed_ = read_signed(signature, public_key);
  if (!signed_) return fail(signed_.error());
  const auto* message = reinterpret_cast<const unsigned char*>(package.data());
  if (!signed_->prehashed) return check_signed(*signed_, message, package.size(), version);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // The digest length is an input to BLAKE2b, so a shorter output would be a different digest, not
  // a prefix of this one. It must stay at 64 bytes, without a key, to match what was signed.
  crypto_generichash(digest.data(), digest.size(), message, package.size(), nullptr, 0);
  return check_signed(*signed_, digest.data(), digest.size(), version);
}

Result<void> verify_minisign_file(const std::filesystem::path& package, std::string_view signature,
                                  std::string_view public_key, std::string_view version, std::uint64_t legacy_limit) {
  auto signed_ = read_signed(signature, public_key);
  if (!signed_) return fail(signed_.error());
  OwnedFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::msg(unreadable(errno)));
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::string whole;  // the legacy signature's message
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read interrupted by a signal has consumed nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(AppError::msg(unreadable(errno)));
    }
    if (got == 0) break;
    if (signed_->prehashed) {
      crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
      continue;
    }
    // Tested before appending, so `whole` never outgrows the limit: with a limit of 10 and 8 bytes
    // held, 2 more pass and 3 are refused.
    if (whole.size() + static_cast<std::size_t>(got) > legacy_limit) {
      return fail(AppError::msg(fmt::format("the package is larger than the {} bytes allowed", legacy_limit)));
    }
    whole.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
  }
  if (!signed_->prehashed) {
    return check_signed(*signed_, reinterpret_cast<const unsigned char*>(whole.data()), whole.size(), version);
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // The length given here must equal the one given to crypto_generichash_init.
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signed(*signed_, digest.data(), digest.size(), version);
}

}  // namespace tarnwick::updater
