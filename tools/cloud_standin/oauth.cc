// The providers' OAuth 2.0 side: the authorize page a person (or a test playing the browser)
// approves, the token endpoint with the authorization-code and refresh-token grants, the
// revocation endpoints, and the account lookups a sign-in names the connection by.
#include <fmt/format.h>

#include "world.h"

namespace tarnwick::cloud_standin {
namespace {

// Plays the sign-in side of the three providers, with oauth_answer choosing the function by host,
// path and method. On approval authorize files a code in world.codes and redirects back to the app
// with it. The token call takes that code out, opens a grant in world.grants and answers with
// tokens through token_answer; later refresh calls find the same grant by its refresh token.
// Revoking marks the grant rather than removing it. The account lookups depend on a bearer token
// that world.refuse_bearer accepts.
constexpr auto kCodeLife = std::chrono::minutes(10);

std::string_view display_name(Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return "Dropbox";
    case Provider::Box: return "Box";
    case Provider::Drive: return "Google Drive";
  }
  return "";
}

// Dropbox and Google Drive sign-ins must bring a code challenge. Box is not asked for one and
// relies on its client secret in the token call.
bool uses_pkce(Provider provider) { return provider != Provider::Box; }

const std::string& client_id_of(const Options& options, Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return options.dropbox_client_id;
    case Provider::Box: return options.box_client_id;
    case Provider::Drive: return options.gdrive_client_id;
  }
  // The switch covers the three providers, so this is reached only by a value outside them; the
  // function returns a reference and needs something to refer to.
  return options.dropbox_client_id;
}

// The secret the token endpoint insists on; empty when it takes none.
std::string secret_of(const Options& options, Provider provider) {
  switch (provider) {
    case Provider::Dropbox: return {};
    case Provider::Box: return options.box_client_secret;
    case Provider::Drive: return options.gdrive_client_secret;
  }
  return {};
}

// The title is escaped here, but body_html goes in as it is, so a caller must escape any text it
// puts there. Doubled braces in the template are fmt's way to write a literal brace.
Reply page(int status, std::string_view title, std::string_view body_html) {
  std::string html = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<style>body{{font-family:sans-serif;max-width:34rem;margin:3rem auto;padding:0 1rem;color:#222}}"
      "button{{font-size:1rem;padding:.4rem 1.2rem;margin-right:.6rem}}</style></head>"
      "<body><h1>{0}</h1>\n{1}\n<p><small>Cloud stand-in for trying Tarnwick on one machine.</small></p>"
      "</body></html>\n",
      html_escape(title), body_html);
  return {status, std::move(html), "text/html; charset=utf-8", {}};
}

Reply redirect(std::string_view target, std::string_view query) {
  Reply reply = empty_reply(302);
  // An address that already has a query is extended with "&": ".../cb" becomes ".../cb?code=..."
  // and ".../cb?x=1" becomes ".../cb?x=1&code=...". The query must arrive already encoded.
  char joiner = target.find('?') == std::string_view::npos ? '?' : '&';
  reply.headers.emplace_back("Location", fmt::format("{}{}{}", target, joiner, query));
  return reply;
}

// Only a loopback redirect is taken: the stand-in hands codes to the app on this machine alone.
bool loopback_redirect(std::string_view uri) {
  return uri.rfind("http://127.0.0.1:", 0) == 0 || uri.rfind("http://localhost:", 0) == 0;
}

// Runs up to twice in one sign-in: without "approve" or "deny" it shows the consent page, and with
// one of them it redirects to the app. The checks are made again on the second call, as nothing is
// remembered from the first.
Reply authorize(World& world, Provider provider, const Call& call) {
  std::map<std::string, std::string> params = call.query;
  if (call.method == "POST") {
    // The consent form posts just its button, so the client, redirect address and challenge have
    // to come from the query again. Where both give a value, the form's wins.
    for (auto& [key, value] : parse_form(call.body)) params.insert_or_assign(key, value);
  }
  auto param = [&](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string{} : it->second;
  };
  // A wrong client or redirect address is shown, never redirected to: the address is not trusted.
  if (param("client_id") != client_id_of(world.options, provider)) {
    return page(400, "Invalid client_id", "<p>The app that sent you here is not known to this provider.</p>");
  }
  std::string redirect_uri = param("redirect_uri");
  if (!loopback_redirect(redirect_uri)) {
    return page(400, "Invalid redirect_uri", "<p>Only loopback redirect addresses are accepted.</p>");
  }
  std::string state = param("state");
  // Sends an error back to the app, with its state so that the app can match the answer to its
  // request. `error` is not encoded, so it must be a plain code such as "access_denied".
  auto refuse = [&](std::string_view error, std::string_view description) {
    return redirect(redirect_uri, fmt::format("error={}&error_description={}&state={}", error,
                                              form_encode(description), form_encode(state)));
  };
  if (param("response_type") != "code") return refuse("unsupported_response_type", "response_type must be code");
  std::string challenge = param("code_challenge");
  if (uses_pkce(provider)) {
    // An S256 challenge is a 32-byte hash in unpadded base64url, which takes 43 characters, so
    // anything shorter cannot be one.
    if (challenge.size() < 43 || challenge.size() > 128) return refuse("invalid_request", "code_challenge is missing");
    if (param("code_challenge_method") != "S256") return refuse("invalid_request", "code_challenge_method must be S256");
  }
  // Tested before "approve", so a request that carries both is a refusal.
  if (!param("deny").empty()) {
    return refuse("access_denied", "The user chose not to give your app access");
  }
  if (!param("approve").empty()) {
    std::string code = world.token(43);
    // Decides whether the app gets a refresh token. Box always gives one, while Dropbox and Google
    // Drive wait to be asked, each through its own parameter.
    bool offline = provider == Provider::Box ||
                   (provider == Provider::Dropbox && param("token_access_type") == "offline") ||
                   (provider == Provider::Drive && param("access_type") == "offline");
    // Keeps what the exchange will be checked against: provider, redirect address, challenge and
    // the end of the code's ten minutes. The steady clock is used so that changing the system time
    // neither shortens nor extends them.
    world.codes[code] = IssuedCode{provider, param("client_id"), redirect_uri, uses_pkce(provider) ? challenge : "",
                                   offline, std::chrono::steady_clock::now() + kCodeLife};
    return redirect(redirect_uri, fmt::format("code={}&state={}", form_encode(code), form_encode(state)));
  }
  std::string body = fmt::format(
      "<p>Tarnwick asks to use the {0} account <b>{1}</b>: read your folders and add files.</p>"
      "<form method=\"post\" action=\"\"><button name=\"approve\" value=\"1\">Allow</button>"
      "<button name=\"deny\" value=\"1\">Cancel</button></form>",
      display_name(provider), html_escape(world.options.account_email));
  return page(200, fmt::format("Allow Tarnwick to use your {}?", display_name(provider)), body);
}

Reply token_error(int status, std::string_view error, std::string_view description) {
  return json_reply(status, Json{{"error", error}, {"error_description", description}});
}

// Issues a new access token on the grant and words the answer the provider's way. `grant` is an
// index into world.grants. `with_refresh` follows the offline request on a code exchange, and on a
// refresh whether the token was rotated.
Json token_answer(World& world, Provider provider, std::size_t grant, bool with_refresh) {
  auto [access, life] = world.issue_access(grant);
  // Read after token has done any rotation, so a rotated answer carries the new refresh token.
  const std::string& refresh = world.grants[grant].refresh_token;
  Json answer;
  switch (provider) {
    case Provider::Dropbox:
      answer = Json{{"access_token", access}, {"token_type", "bearer"}, {"expires_in", life}};
      if (with_refresh) answer["refresh_token"] = refresh;
      answer["scope"] = "account_info.read files.content.write files.metadata.read";
      answer["uid"] = "4021977";
      // The same account id that dropbox_account gives; the two have to agree, or the sign-in and
      // the lookup would name different accounts.
      answer["account_id"] = "dbid:AAStandInDemoAccount";
      break;
    case Provider::Box:
      answer = Json{{"access_token", access}, {"expires_in", life}, {"restricted_to", Json::array()}};
      if (with_refresh) answer["refresh_token"] = refresh;
      answer["token_type"] = "bearer";
      break;
    case Provider::Drive:
      answer = Json{{"access_token", access}, {"expires_in", life}};
      if (with_refresh) answer["refresh_token"] = refresh;
      answer["scope"] = "https://www.googleapis.com/auth/drive.file";
      answer["token_type"] = "Bearer";
      break;
  }
  return answer;
}

// Checks the client first and then serves one of two grants: a code opens a new entry in
// world.grants, while a refresh token adds an access token to an existing one.
Reply token(World& world, Provider provider, const Call& call) {
  auto form = parse_form(call.body);
  auto field = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string{} : it->second;
  };
  if (field("client_id") != client_id_of(world.options, provider)) {
    // Google Drive reports a bad client with 401, the other two with 400.
    return token_error(provider == Provider::Drive ? 401 : 400, "invalid_client", "The client id is not known");
  }
  std::string secret = secret_of(world.options, provider);
  // A provider without a secret skips this test, so whatever the form sends as client_secret is
  // ignored for it.
  if (!secret.empty() && field("client_secret") != secret) {
    return token_error(provider == Provider::Drive ? 401 : 400, "invalid_client", "The client secret is wrong");
  }
  std::string grant_type = field("grant_type");
  if (grant_type == "authorization_code") {
    auto it = world.codes.find(field("code"));
    if (it == world.codes.end()) return token_error(400, "invalid_grant", "code doesn't exist or has expired");
    // Copied because erasing the entry below ends the life of what the iterator points to, and the
    // checks still need the code's details.
    IssuedCode code = it->second;
    world.codes.erase(it);  // a code is good for one exchange, whatever its outcome
    // A code issued by another provider gets the same answer as an expired one. The moment of
    // expiry itself already counts as expired.
    if (code.provider != provider || std::chrono::steady_clock::now() >= code.expires) {
      return token_error(400, "invalid_grant", "code doesn't exist or has expired");
    }
    if (code.redirect_uri != field("redirect_uri")) return token_error(400, "invalid_grant", "redirect_uri mismatch");
    // The app now shows the verifier whose SHA-256, in base64url, it gave as the challenge at the
    // start, which ties the exchange to the app that began the sign-in. A code stored without a
    // challenge skips this.
    if (!code.challenge.empty() && base64url(sha256(field("code_verifier"))) != code.challenge) {
      return token_error(400, "invalid_grant", "invalid code verifier");
    }
    std::size_t grant = world.new_grant(provider, code.offline);
    return json_reply(200, token_answer(world, provider, grant, code.offline));
  }
  if (grant_type == "refresh_token") {
    std::string refresh = field("refresh_token");
    for (std::size_t i = 0; i < world.grants.size(); ++i) {
      Grant& grant = world.grants[i];
      // Revoked grants stay in the list and have to be passed over here. The test for an empty
      // token keeps a form without one from matching a grant that holds no refresh token.
      if (grant.provider != provider || grant.revoked || refresh.empty() || grant.refresh_token != refresh) continue;
      // When the provider rotates, the old refresh token stops matching as soon as it is replaced,
      // and the answer carries the new one. Otherwise the answer leaves it out and the app goes on
      // using the one it has. The flag is indexed by the enum's number, so the two must stay in
      // line.
      bool rotate = world.rotate[static_cast<int>(provider)];
      if (rotate) grant.refresh_token = "rt-" + world.token(40);
      return json_reply(200, token_answer(world, provider, i, rotate));
    }
    return token_error(400, "invalid_grant", "refresh token is invalid or revoked");
  }
  return token_error(400, "unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
}

// The grant that holds `token`, as its refresh token or one of its access tokens.
std::optional<std::size_t> grant_of(World& world, Provider provider, std::string_view token) {
  for (std::size_t i = 0; i < world.grants.size(); ++i) {
    const Grant& grant = world.grants[i];
    if (grant.provider != provider || token.empty()) continue;
    if (grant.refresh_token == token) return i;
    // An access token leads to its whole grant, so revoking by one ends the refresh token and the
    // sibling access tokens with it.
    for (const auto& access : grant.access_tokens) {
      if (access == token) return i;
    }
  }
  return std::nullopt;
}

// Dropbox revokes the token the call is made with, whereas Box and Google Drive take the token
// from the form.
Reply revoke(World& world, Provider provider, const Call& call) {
  if (provider == Provider::Dropbox) {
    if (auto refused = world.refuse_bearer(provider, call)) return *refused;
    // Skips the seven characters of "Bearer ". substr throws when the header is shorter than that,
    // so this has to stay after the bearer check.
    auto grant = grant_of(world, provider, call.header("authorization").substr(7));
    if (grant) world.grants[*grant].revoked = true;
    return {200, "null", "application/json", {}};
  }
  auto form = parse_form(call.body);
  if (provider == Provider::Box) {
    // Indexing the form gives an absent field as an empty string, so a missing credential is
    // compared like a wrong one.
    if (form["client_id"] != world.options.box_client_id || form["client_secret"] != world.options.box_client_secret) {
      return token_error(400, "invalid_client", "The client credentials are invalid");
    }
    // Box answers an unknown token like a revoked one.
    if (auto grant = grant_of(world, provider, form["token"])) world.grants[*grant].revoked = true;
    return empty_reply(200);
  }
  auto grant = grant_of(world, provider, form["token"]);
  // Unlike Box, an unknown token or a second revocation of the same one is an error here.
  if (!grant || world.grants[*grant].revoked) return token_error(400, "invalid_token", "Token expired or revoked");
  world.grants[*grant].revoked = true;
  return json_reply(200, Json::object());
}

Reply dropbox_account(World& world, const Call& call) {
  if (auto refused = world.refuse_bearer(Provider::Dropbox, call)) return *refused;
  // A Dropbox call that takes no argument sends the JSON text null as its body; an empty body is
  // refused too.
  if (call.body != "null") {
    return {400, "Error in call to API function \"users/get_current_account\": request body: expected null",
            "text/plain; charset=utf-8", {}};
  }
  const std::string& name = world.options.account_name;
  return json_reply(
      200, Json{{"account_id", "dbid:AAStandInDemoAccount"},
                {"name", Json{{"given_name", name},
                              {"surname", ""},
                              {"familiar_name", name},
                              {"display_name", name},
                              {"abbreviated_name", name.substr(0, 2)}}},
                {"email", world.options.account_email},
                {"email_verified", true},
                {"disabled", false},
                {"country", "GB"},
                {"locale", "en"},
                {"is_paired", false},
                {"account_type", Json{{".tag", "basic"}}},
                {"root_info", Json{{".tag", "user"}, {"root_namespace_id", "3235641"}, {"home_namespace_id", "3235641"}}}});
}

Reply box_account(World& world, const Call& call) {
  if (auto refused = world.refuse_bearer(Provider::Box, call)) return *refused;
  Json user{{"type", "user"}, {"id", "11446498"}};
  // Without "fields" both name and login are given. With it only those named are added, so
  // "fields=login" gives type, id and login.
  std::string fields = call.query.count("fields") ? call.query.at("fields") : "name,login";
  if (fields.find("name") != std::string::npos) user["name"] = world.options.account_name;
  if (fields.find("login") != std::string::npos) user["login"] = world.options.account_email;
  return json_reply(200, user);
}

Reply drive_about(World& world, const Call& call) {
  if (auto refused = world.refuse_bearer(Provider::Drive, call)) return *refused;
  auto it = call.query.find("fields");
  // Google Drive has no default selection for this call, so an absent and an empty "fields" are
  // both refused.
  if (it == call.query.end() || it->second.empty()) {
    return json_reply(400, Json{{"error", Json{{"code", 400},
                                               {"message", "The 'fields' parameter is required for this method."},
                                               {"errors", Json::array({Json{{"domain", "global"},
                                                                            {"reason", "required"},
                                                                            {"message", "The 'fields' parameter is required for this method."},
                                                                            {"locationType", "parameter"},
                                                                            {"location", "fields"}}})}}}});
  }
  Json user = Json::object();
  const std::string& fields = it->second;
  // Plain "user" selects both members, while "user(emailAddress)" selects that one alone. The
  // selection is read by searching the text, not by parsing it.
  bool whole_user = fields.find("user(") == std::string::npos;
  if (whole_user || fields.find("displayName") != std::string::npos) user["displayName"] = world.options.account_name;
  if (whole_user || fields.find("emailAddress") != std::string::npos) user["emailAddress"] = world.options.account_email;
  Json about = Json::object();
  if (fields.find("user") != std::string::npos) about["user"] = user;
  return json_reply(200, about);
}

}  // namespace

// Returns nothing when no endpoint matches, including a known path called with the wrong method,
// such as GET on a token endpoint.
std::optional<Reply> oauth_answer(World& world, const Call& call) {
  // GET opens the consent page and POST brings back the button pressed on it.
  bool page_method = call.method == "GET" || call.method == "POST";
  if (call.host == "www.dropbox.com" && call.is({"oauth2", "authorize"}) && page_method) {
    return authorize(world, Provider::Dropbox, call);
  }
  if (call.host == "account.box.com" && call.is({"api", "oauth2", "authorize"}) && page_method) {
    return authorize(world, Provider::Box, call);
  }
  if (call.host == "accounts.google.com" && call.is({"o", "oauth2", "v2", "auth"}) && page_method) {
    return authorize(world, Provider::Drive, call);
  }
  if (call.method == "POST") {
    // Dropbox and Box share the path oauth2/token, so the host is what tells them apart.
    if (call.host == "api.dropboxapi.com" && call.is({"oauth2", "token"})) return token(world, Provider::Dropbox, call);
    if (call.host == "api.box.com" && call.is({"oauth2", "token"})) return token(world, Provider::Box, call);
    if (call.host == "oauth2.googleapis.com" && call.is({"token"})) return token(world, Provider::Drive, call);
    // This and the account lookup sit on the same host and under the same "2" as the file calls,
    // but dropbox_answer matches neither and leaves them to this function.
    if (call.host == "api.dropboxapi.com" && call.is({"2", "auth", "token", "revoke"})) {
      return revoke(world, Provider::Dropbox, call);
    }
    if (call.host == "api.box.com" && call.is({"oauth2", "revoke"})) return revoke(world, Provider::Box, call);
    if (call.host == "oauth2.googleapis.com" && call.is({"revoke"})) return revoke(world, Provider::Drive, call);
    if (call.host == "api.dropboxapi.com" && call.is({"2", "users", "get_current_account"})) {
      return dropbox_account(world, call);
    }
  }
  if (call.method == "GET" && call.host == "api.box.com" && call.is({"2.0", "users", "me"})) return box_account(world, call);
  if (call.method == "GET" && call.host == "www.googleapis.com" && call.is({"drive", "v3", "about"})) {
    return drive_about(world, call);
  }
  return std::nullopt;
}

}  // namespace tarnwick::cloud_standin
