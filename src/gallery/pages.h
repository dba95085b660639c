// The gallery service's pages that the application opens in the browser: the public site's terms
// and privacy pages, the sign-up and password pages of the configured service, the studio's gallery
// and plan pages under the saved service, and the studio addresses the service itself sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::gallery {

// The service's public site, where the terms and privacy pages live. A setting of the build.
#ifndef TARNWICK_PLUMERIS_SITE
#define TARNWICK_PLUMERIS_SITE "https://www.plumeris.com"
#endif
inline constexpr std::string_view kPublicSite = TARNWICK_PLUMERIS_SITE;

// The one check for an address the service sent for the user to open. `server` is the saved
// service address; it must be https, or http on localhost or 127.0.0.1, with no user name or
// password, else "Not connected to Plumeris". `sent` must be an absolute address ("Plumeris sent an
// invalid address") with the server's scheme, host and port, a path beginning "/studio/" and no
// user name or password ("Plumeris sent an address outside your studio"). Gives back the address
// in the written form that is then opened.
Result<std::string> studio_url(std::string_view server, std::string_view sent);

// The address of one of the sign-in screen's pages: "terms" and "privacy" on the public site,
// "signup" and "forgot-password" on the configured service (its address check's sentence when that
// fails). Any other name, compared exactly, is "Unknown page".
Result<std::string> account_page_address(std::string_view page);

// "{server}/studio/galleries/{form-encoded id}".
std::string gallery_page_address(std::string_view server, std::string_view gallery_id);

// "{server}/studio/settings/plan".
std::string plan_page_address(std::string_view server);

// The upgrade page a refusal sends the user to: the server followed directly by the address the
// refusal named (the plan page when it named none), in studio_url's written form when it passes
// that check; else the plan page as written.
std::string upgrade_page_address(std::string_view server, const std::optional<std::string>& named);

}  // namespace tarnwick::gallery
