// Ending a cloud connection: forget it on this computer and ask the provider to revoke access.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cloud/connections.h"
#include "db/store.h"
#include "util/error.h"

namespace tarnwick {

// Ends the connection of `provider` for the gallery account `account_key`. Refuses with "A
// running job is backing up to {}. Stop it first." while one of `running_job_ids` has a cloud
// destination at that provider (a store error reading their destinations is the answer too), and
// changes nothing then. Otherwise drops the connection's TokenProvider from "auths", revokes
// once at the provider, removes the refresh token and deletes the Record, whatever the provider
// answered. The answer then names the first thing that went wrong: the Record's deletion, the
// secret's removal, or a revocation that was not confirmed ("Disconnected on this computer,
// but ..."). Blocks for one or two provider requests.
Result<void> cloud_disconnect(CloudState& cloud, db::Store& store, CloudProvider provider, std::string_view account_key,
                              std::span<const std::string> running_job_ids);

}  // namespace tarnwick
