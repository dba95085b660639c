// The checks every credential store makes, so that each refuses the same things in the same
// words whichever store the user's session has.
#pragma once

#include <filesystem>
#include <memory>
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

// The user-only file store itself, telling the masking nothing: for the stores that keep their
// secrets in it and tell the masking themselves.
std::shared_ptr<CredentialStore> user_only_file_store(const std::filesystem::path& file);

// `store`, with every secret read from it or saved to it held for the masking (HeldSecret) until
// its key is removed or given another, or the store goes.
std::shared_ptr<CredentialStore> holding_what_passes(std::shared_ptr<CredentialStore> store);

}  // namespace tarnwick::platform
