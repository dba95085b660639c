// The freedesktop.org Secret Service (GNOME Keyring, KWallet, KeePassXC ...) reached through
// libsecret: the credential store of a desktop session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.h"

namespace tarnwick::platform {

// Nothing when a Secret Service runs on the session bus or was started there; otherwise why
// not, in a few words ("no session bus", ...). Asks the bus at most once, waiting at most a few
// seconds, and tries nothing when no session bus is named, so it never hangs start-up.
std::optional<std::string> secret_service_unreachable();

// Entries of the schema "com.tarnwick.Credential" with the attributes service = "Tarnwick" and
// key = the key, labelled "Tarnwick: <key>", saved in the default collection.
std::shared_ptr<CredentialStore> secret_service_store();

}  // namespace tarnwick::platform
