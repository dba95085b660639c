/*
 * Builds the web addresses the application can open and checks those the service names. studio_url
 * is the gate: it accepts an address only on the saved server's origin and below /studio/.
 * upgrade_page_address sends the service's suggestion through that gate and falls back to the plan
 * page, while the other builders join fixed paths to a server address.
 */
#include "gallery/pages.h"

#include "gallery/service.h"
#include "gallery/web_address.h"
#include "util/http.h"

namespace tarnwick::gallery {
namespace {

constexpr std::string_view kNotConnected = "Not connected to Plumeris";
constexpr std::string_view kInvalid = "Plumeris sent an invalid address";
constexpr std::string_view kOutside = "Plumeris sent an address outside your studio";

// The saved address is the origin every studio page must share. Plain http is only ever a
// service on this machine; an address that says otherwise was not written by a sign-in.
bool acceptable_server(const WebAddress& server) {
  if (!server.has_origin || server.has_userinfo) return false;
  if (server.scheme == "https") return true;
  return server.host == "localhost" || server.host == "127.0.0.1";
}

}  // namespace

Result<std::string> studio_url(std::string_view server, std::string_view sent) {
  auto base = parse_web_address(server);
  // The saved server is checked first, so a bad one gives "not connected" whatever address was
  // sent.
  if (!base || !acceptable_server(*base)) return fail(AppError::msg(std::string(kNotConnected)));
  auto address = parse_web_address(sent);
  if (!address) return fail(AppError::msg(std::string(kInvalid)));
  // "/studio/" is 8 characters and passes by itself; "/studio" and "/studios/x" do not.
  if (!address->same_origin(*base) || address->has_userinfo || address->path.size() < 8 ||
      !address->path.starts_with("/studio/"))
    return fail(AppError::msg(std::string(kOutside)));
  // Writes out the parsed address that was just checked, not the text as it was sent.
  return address->written();
}

Result<std::string> account_page_address(std::string_view page) {
  if (page == "terms") return std::string(kPublicSite) + "/terms.html";
  if (page == "privacy") return std::string(kPublicSite) + "/privacy.html";
  if (page != "signup" && page != "forgot-password") return fail(AppError::msg("Unknown page"));
  // Only these two pages depend on the configured service, so the legal pages above work even when
  // it has no address.
  auto server = gallery_service_address();
  if (!server) return fail(server.error());
  return *server + "/" + std::string(page);
}

// Expects `server` without a trailing "/", or the path would start with two.
std::string gallery_page_address(std::string_view server, std::string_view gallery_id) {
  return std::string(server) + "/studio/galleries/" + http::form_encode(gallery_id);
}

std::string plan_page_address(std::string_view server) { return std::string(server) + "/studio/settings/plan"; }

std::string upgrade_page_address(std::string_view server, const std::optional<std::string>& named) {
  // `named` is joined as a path. If it is a full address or changes the host, studio_url refuses
  // the result and the plan page is used, so the caller gets an address and never an error.
  const std::string candidate = named ? std::string(server) + *named : plan_page_address(server);
  if (auto inside = studio_url(server, candidate)) return std::move(*inside);
  return plan_page_address(server);
}

}  // namespace tarnwick::gallery
