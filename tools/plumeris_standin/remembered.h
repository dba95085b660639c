// The stand-in's address and demo password kept between runs. Tarnwick saves the service address
// with its sign-in, so a stand-in that came back on another port, or with another password,
// would leave the app offline for good.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "standin.h"

namespace tarnwick::standin {

// Where they are kept: $XDG_DATA_HOME/plumeris-standin, else ~/.local/share/plumeris-standin;
// empty when neither HOME nor XDG_DATA_HOME is set.
std::filesystem::path remembered_folder();

struct Given {
  bool port = false;      // --port
  bool password = false;  // --password or PLUMERIS_STANDIN_PASSWORD
};

// Starts the stand-in for a person. What `given` marks comes from `options` and is neither looked
// up nor kept; the rest comes from `folder`/standin.json, and the first run's free port and new
// password are written there (mode 0600, by a temporary file renamed into place) for the next.
// Throws std::runtime_error with one sentence when the file cannot be read or written, or when
// the remembered port is taken now.
std::unique_ptr<PlumerisStandIn> start_remembered(Options options, Given given, const std::filesystem::path& folder);

}  // namespace tarnwick::standin
