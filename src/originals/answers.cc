/*
 * Turns the outcome of an originals call into one failure kind, or none for a success. Transient
 * outcomes are settled before the body is parsed; after that the status, the service's code and
 * any upgrade address choose the kind. The small builders cover 2xx answers whose body proves
 * unusable.
 */
#include "originals/answers.h"

#include <fmt/format.h>

#include "gallery/galleries.h"
#include "gallery/pages.h"
#include "gallery/service.h"

namespace tarnwick::originals {
namespace {

OriginalFailure failure(OriginalFailure::Kind kind, std::string message = {}, std::string upgrade_url = {}) {
  return OriginalFailure{kind, std::move(message), std::move(upgrade_url)};
}

}  // namespace

OriginalFailure unexpected_answer(std::string_view why) {
  return failure(OriginalFailure::Kind::Refused, gallery::unexpected_response(why));
}

OriginalFailure broken_original_answer(const http::Response& answer) {
  return failure(OriginalFailure::Kind::Refused, gallery::broken_answer(answer));
}

OriginalFailure unreadable_original_answer(const JsonParseError& error) {
  return failure(OriginalFailure::Kind::Refused, gallery::unreadable_answer(error));
}

std::optional<OriginalFailure> classify_refusal(std::string_view server, const http::Outcome& outcome) {
  using Kind = OriginalFailure::Kind;
  if (!outcome) return failure(Kind::Retry);
  const http::Response& answer = *outcome;
  const long status = answer.status;
  if (answer.success()) return std::nullopt;
  // Tested ahead of parse_refusal, so a 503 is a Retry whatever its body says.
  if (status == 408 || status == 429 || status >= 500) return failure(Kind::Retry);

  Denied denied = parse_refusal(answer);
  // A message of blanks says nothing; one with text is shown exactly as the service wrote it.
  if (denied.message && gallery::trim_typed(*denied.message).empty()) denied.message.reset();
  // A reference into denied, not a copy; upgradeUrl wins when both are present.
  const std::optional<std::string>& named = denied.upgrade_url ? denied.upgrade_url : denied.href;
  // The first text present wins: a 404 carrying only an error code shows that code, and one with
  // neither shows the fallback.
  auto message_or = [&](std::string fallback) {
    if (denied.message) return *denied.message;
    if (denied.error) return *denied.error;
    return fallback;
  };

  if (status == 401) return failure(Kind::SignedOut);
  // Must come before the Missing test: a 403 that names an address is a plan refusal, one without
  // is a missing gallery. A 402 needs no address.
  if (status == 402 || (status == 403 && named)) {
    return failure(Kind::PlanRequired, denied.message.value_or(std::string(kPlanRequired)),
                   gallery::upgrade_page_address(server, named));
  }
  if (status == 403 || status == 404) return failure(Kind::Missing, message_or(std::string(kNotInStudio)));
  // An absent error compares unequal, so any other 422 falls through to Refused.
  if (status == 422 && denied.error == "checksum_mismatch") return failure(Kind::ChecksumMismatch);
  return failure(Kind::Refused, message_or(fmt::format("Plumeris refused the original (HTTP {})", status)));
}

}  // namespace tarnwick::originals
