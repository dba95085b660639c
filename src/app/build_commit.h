// The commit the program was built from, as `git rev-parse --short HEAD` names it at build time
// ("unknown" for a tree that is no git checkout; TARNWICK_BUILD_COMMIT names it for a build from
// a source archive). Written into a file of its own by the build, so a new commit recompiles
// only that file.
#pragma once

#include <string_view>

namespace tarnwick {
extern const std::string_view kBuildCommit;
}  // namespace tarnwick
