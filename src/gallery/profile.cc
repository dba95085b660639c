/*
 * Fetches the signed-in user's record and turns its JSON into typed values, where one missing or
 * mistyped member rejects the whole record. fetch_profile sorts by HTTP status first and parses a
 * body only after a success; read_me then reads the nested user through read_user. profile_from_me
 * is a separate step that copies a fetched record into the Profile type.
 */
#include "gallery/profile.h"

#include "gallery/record_reading.h"
#include "gallery/service.h"

namespace tarnwick::gallery {
using namespace reading;

namespace {

std::expected<User, JsonRead> read_user(const Json& v) {
  if (auto ok = expect_object(v, "struct User"); !ok) return std::unexpected(ok.error());
  auto name = required(v, "name", read_string);
  if (!name) return std::unexpected(name.error());
  auto email = required(v, "email", read_string);
  if (!email) return std::unexpected(email.error());
  auto has_avatar = required(v, "hasAvatar", read_bool);
  if (!has_avatar) return std::unexpected(has_avatar.error());
  return User{std::move(*name), std::move(*email), *has_avatar};
}

ProfileFetch failed(std::string message) { return {ProfileFetch::Kind::Failed, std::nullopt, std::move(message)}; }

}  // namespace

std::expected<Me, JsonRead> read_me(const Json& v) {
  if (auto ok = expect_object(v, "struct Me"); !ok) return std::unexpected(ok.error());
  // An error from inside gains the outer key only if it names none yet: a user without a name
  // reads "missing field `name` at `user`", while a mistyped name keeps its own "at `name`".
  auto user = required(v, "user", read_user);
  if (!user) return std::unexpected(user.error());
  auto storage = nullable(v, "storage", read_storage);
  if (!storage) return std::unexpected(storage.error());
  auto capabilities = defaulted(v, "capabilities", list_of(read_string), {});
  if (!capabilities) return std::unexpected(capabilities.error());
  auto plan = nullable(v, "plan", read_plan);
  if (!plan) return std::unexpected(plan.error());
  return Me{std::move(*user), *storage, std::move(*capabilities), std::move(*plan)};
}

ProfileFetch fetch_profile(const http::Client& client, std::string_view server, std::string_view token) {
  auto answer = client.get(std::string(server) + "/api/publish/me", {http::bearer(token)});
  if (!answer) return {ProfileFetch::Kind::Transient, std::nullopt, {}};
  // Every case but Success returns here, so the code below deals with 2xx answers alone.
  switch (classify_status(answer->status)) {
    case StatusClass::NotFound: return {ProfileFetch::Kind::NotFound, std::nullopt, {}};
    case StatusClass::Transient: return {ProfileFetch::Kind::Transient, std::nullopt, {}};
    case StatusClass::Failed: return failed(read_error_body(*answer));
    case StatusClass::Success: break;
  }
  // Checked before parsing, so a body cut off by the time limit is reported as late rather than as
  // bad JSON.
  if (answer->body_error) return failed(broken_answer(*answer));
  auto json = parse_json_strict(answer->body);
  if (!json) return failed(unreadable_answer(json.error()));
  auto me = read_me(*json);
  if (!me) return failed(unexpected_response(me.error()));
  return {ProfileFetch::Kind::Fetched, std::move(*me), {}};
}

Profile profile_from_me(const Me& me) {
  Profile p;
  p.name = me.user.name;
  p.email = me.user.email;
  p.capabilities = me.capabilities;
  p.plan = me.plan;
  p.storage = me.storage;
  p.has_avatar = me.user.has_avatar;
  return p;
}

}  // namespace tarnwick::gallery
