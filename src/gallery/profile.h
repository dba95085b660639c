// Who the signed-in user is, what the studio's plan allows and which optional features it has:
// GET /api/publish/me, sorted into four outcomes for callers that decide themselves what each means.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gallery/account.h"
#include "util/http.h"

namespace tarnwick::gallery {

// {name, email, hasAvatar}, all required.
struct User {
  std::string name;
  std::string email;
  bool has_avatar = false;
  bool operator==(const User&) const = default;
};

// The answer of the profile call: {user, storage, capabilities, plan}. user is required and not
// null; storage and plan may be absent or null; capabilities may be absent (empty) but not null.
struct Me {
  User user;
  std::optional<Storage> storage;
  std::vector<std::string> capabilities;
  std::optional<Plan> plan;
  bool operator==(const Me&) const = default;
};

std::expected<Me, JsonRead> read_me(const Json& v);

struct ProfileFetch {
  enum class Kind {
    Fetched,    // `me` holds the answer
    NotFound,   // 404: a service without this call
    Transient,  // no answer, or 408, 429, 500..599; worth asking again later
    Failed,     // `message` holds the sentence for the user
  };
  Kind kind = Kind::Failed;
  std::optional<Me> me;
  std::string message;
};

// Sends GET {server}/api/publish/me with the bearer token. Never fails: every outcome is a kind.
// The body is read only for 2xx and for the refusals that become `Failed`.
ProfileFetch fetch_profile(const http::Client& client, std::string_view server, std::string_view token);

// The profile made from a fetched answer: name and e-mail of the user, the answer's capabilities,
// plan and storage, no picture yet, has_avatar from the user.
Profile profile_from_me(const Me& me);

}  // namespace tarnwick::gallery
