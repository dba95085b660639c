// The checks every credential store makes, so that each refuses the same things in the same
// words whichever store the user's session has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.h"

namespace tarnwick::platform {

// "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars" for a
// secret of more than 1,280 UTF-16 code units (each invalid UTF-8 sequence counts as one).
CredentialResult<void> check_credential_secret(std::string_view secret);

// The secret as read, or "Data is not UTF-8 encoded".
CredentialResult<std::optional<std::string>> secret_as_text(std::string secret);

// A failure of the store itself: "Platform secure storage failure: {what}".
CredentialFailure storage_failure(std::string_view what);
// The store cannot be used at all for now: "Couldn't access platform secure storage: {what}".
CredentialFailure storage_unreachable(std::string_view what);

}  // namespace tarnwick::platform
