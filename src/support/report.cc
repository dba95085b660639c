#include "support/report.h"

#include <fmt/format.h>

#include <cstdlib>

#include "util/secret_mask.h"
#include "util/text.h"

#ifndef TARNWICK_SUPPORT_ADDRESS
#define TARNWICK_SUPPORT_ADDRESS ""
#endif

namespace tarnwick {

std::string support_address() {
  const char* set = std::getenv("TARNWICK_SUPPORT_ADDRESS");
  if (set != nullptr && *set != '\0') return set;
  return TARNWICK_SUPPORT_ADDRESS;
}

std::string encode_mail_field(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += "%20";
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> report_mail_link(std::string_view address, std::string_view kind, std::string_view subject,
                                     std::string_view body) {
  std::string_view label;
  if (kind == "feedback") {
    label = "Feedback";
  } else if (kind == "bug") {
    label = "Bug report";
  } else {
    return fail(AppError::msg("Unknown report type"));
  }
  const std::string trimmed_subject = trim_unicode(subject);
  if (trimmed_subject.empty() || trim_unicode(body).empty()) {
    return fail(AppError::msg("Add a subject and a message"));
  }
  // The body's own characters count, white space and diagnostics included: that is what the
  // link carries.
  const std::size_t characters = decode_utf8_lossy(body).size();
  if (characters > kReportBodyLimit) {
    return fail(AppError::msg(fmt::format(
        "The message is too long for an email draft ({} of {} characters). Shorten it or leave out the diagnostics.",
        characters, kReportBodyLimit)));
  }
  // A message may repeat what the app showed or logged, and the user may paste a token without
  // knowing it for one: the draft carries neither the app's own secrets nor a known credential.
  const std::string subject_line = mask_secrets(fmt::format("Tarnwick {}: {}", label, trimmed_subject));
  return fmt::format("mailto:{}?subject={}&body={}", address, encode_mail_field(subject_line),
                     encode_mail_field(mask_secrets(body)));
}

Result<void> compose_report_mail(platform::Opener& opener, std::string_view address, std::string_view kind,
                                 std::string_view subject, std::string_view body) {
  auto link = report_mail_link(address, kind, subject, body);
  if (!link) return fail(link.error());
  if (auto opened = opener.open_url(*link); !opened) {
    return fail(AppError::msg(fmt::format("Couldn't open your email app: {}", opened.error().text())));
  }
  return {};
}

}  // namespace tarnwick
