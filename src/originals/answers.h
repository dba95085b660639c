// How an answer of an originals endpoint turns into either the record the call asked for or one
// failure kind. Every originals call goes through here, so transport errors, plan refusals,
// signed-out tokens, missing galleries and checksum rejections are treated alike wherever they
// come back; what each kind means for the stored original is the caller's.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "originals/messages.h"
#include "util/http.h"

namespace tarnwick::originals {

struct OriginalFailure {
  enum class Kind {
    Retry,            // no answer or a transient status: leave it for a later pass
    PlanRequired,     // the studio's plan does not archive RAW originals: message and upgrade_url
    SignedOut,        // the publish token is no longer accepted
    Missing,          // the gallery or the original is not there: message
    Refused,          // any other refusal, or an answer that could not be read: message
    ChecksumMismatch  // the service rejected the original's SHA-256
  };
  Kind kind = Kind::Retry;
  std::string message;      // shown to the user unchanged; empty for the kinds without one
  std::string upgrade_url;  // PlanRequired only: an address inside the user's studio

  bool operator==(const OriginalFailure&) const = default;
};

template <class T>
using OriginalAnswer = std::expected<T, OriginalFailure>;

inline constexpr std::string_view kPlanRequired = "RAW originals need a Plumeris plan with RAW.";
inline constexpr std::string_view kNotInStudio = "This gallery isn't in your Plumeris studio.";

// The failure an answer stands for, or none for a 2xx answer (whose body is then the caller's to
// read). `server` is the saved service address that upgrade addresses must stay inside.
std::optional<OriginalFailure> classify_refusal(std::string_view server, const http::Outcome& outcome);

// Refused with "Unexpected Plumeris response: {why}".
OriginalFailure unexpected_answer(std::string_view why);
// Refused with the gallery's sentences for a 2xx body that did not arrive whole, and for one that
// the strict reading refused.
OriginalFailure broken_original_answer(const http::Response& answer);
OriginalFailure unreadable_original_answer(const JsonParseError& error);

// The record of a 2xx answer as `read` takes it, or the failure the outcome stands for. A 2xx
// whose body broke off, is not JSON or is not the record is Refused (unexpected answer). Never
// fails in any other way.
template <class T>
OriginalAnswer<T> classify_original_answer(std::string_view server, const http::Outcome& outcome,
                                           const AnswerReader<T>& read) {
  if (auto failure = classify_refusal(server, outcome)) return std::unexpected(std::move(*failure));
  const http::Response& answer = *outcome;
  if (answer.body_error) return std::unexpected(broken_original_answer(answer));
  auto json = parse_json_strict(answer.body);
  if (!json) return std::unexpected(unreadable_original_answer(json.error()));
  auto record = read(*json);
  if (!record) return std::unexpected(unexpected_answer(record.error()));
  return std::move(*record);
}

}  // namespace tarnwick::originals
