// The support report: a bug report or feedback turned into an e-mail draft that the user's own
// mail application opens. Nothing goes over the network from here; the user sends the draft.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/opener.h"
#include "util/error.h"

namespace tarnwick {

// The longest body a draft link carries, in Unicode code points of the body as received. Mail
// applications and the desktop's handlers cut or refuse much longer "mailto:" links.
inline constexpr std::size_t kReportBodyLimit = 6000;

// The maker's support address: the TARNWICK_SUPPORT_ADDRESS build setting, or the environment
// variable of the same name when it is set and not empty (for tests and stand-ins).
std::string support_address();

// A text as it goes into the draft link: ASCII letters, digits and "*-._" as they are, a space as
// "%20" (never "+", which mail applications would show as a plus), every other byte as "%XX"
// with upper-case hexadecimal digits.
std::string encode_mail_field(std::string_view text);

// The draft link "mailto:{address}?subject={}&body={}" for a report, or the sentence that
// refuses it: "Unknown report type" for a kind other than "feedback" or "bug", "Add a subject
// and a message" when the trimmed subject or body is empty, the too-long sentence for a body
// over kReportBodyLimit. The subject is trimmed; the body goes as received but for the credentials
// mask_secrets finds in it (the limit counts the body as received).
Result<std::string> report_mail_link(std::string_view address, std::string_view kind, std::string_view subject,
                                     std::string_view body);

// Builds the link and asks the opener to open it; an opener failure is "Couldn't open your email
// app: " and the opener's text.
Result<void> compose_report_mail(platform::Opener& opener, std::string_view address, std::string_view kind,
                                 std::string_view subject, std::string_view body);

}  // namespace tarnwick
