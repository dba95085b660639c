// Small pieces the cloud tests share: file contents, digests and outcomes read plainly.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cloud/cloud_error.h"
#include "cloud/remote_file.h"
#include "cloud/upload_checksums.h"
#include "util/http.h"
#include "util/json.h"

namespace tarnwick::testing {

// A stored file the provider reports with no id and an impossible size: what a lookup that found
// something other than a file answers.
inline const RemoteFile kNotAFile{.id = "", .checksum = std::nullopt, .size = std::numeric_limits<std::uint64_t>::max()};

// Bytes that repeat nowhere near a block or chunk, so a misplaced boundary changes every digest.
inline std::string noise(std::size_t size, std::uint64_t seed = 0x9e3779b97f4a7c15ull) {
  std::string out(size, '\0');
  std::uint64_t x = seed;
  for (char& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x >> 24);
  }
  return out;
}

// The XXH3-128 digest the upload hashers give for `bytes`.
inline std::string xxh3_of(std::string_view bytes) {
  UploadHasher hasher(ChecksumKind::Md5);
  hasher.update(std::as_bytes(std::span(bytes)));
  return hasher.finish().xxh3;
}

// A provider's answer as the HTTP client hands it over.
inline http::Response answer(long status, std::string body = {}, http::Headers headers = {}) {
  http::Response out;
  out.status = status;
  out.body = std::move(body);
  out.headers = std::move(headers);
  return out;
}

// A JSON text the test knows to be well formed.
inline Json parsed(std::string_view text) { return *parse_json_strict(text); }

// The error of a failed result, or the empty error of a success.
template <class T>
CloudError error_of(const CloudResult<T>& result) {
  return result ? CloudError{} : result.error();
}

// What an outcome reads as, in one line, so a table row names its expectation plainly.
inline std::string describe(const CloudError& error) {
  switch (error.kind) {
    case CloudError::Kind::Retry: return error.seconds ? "retry " + std::to_string(*error.seconds) : "retry";
    case CloudError::Kind::IncorrectOffset: return "incorrect offset";
    case CloudError::Kind::SessionGone: return "session gone";
    case CloudError::Kind::Reconnect: return "reconnect: " + error.message;
    case CloudError::Kind::Failed: return "failed: " + error.message;
  }
  return "?";
}

}  // namespace tarnwick::testing
