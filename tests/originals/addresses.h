// The gallery service address, and the path that starts an original, that the originals tests use.
#pragma once

#include <string>

namespace tarnwick::testing {

inline const std::string kServer = "https://plumeris.example";
inline const std::string kStart = "/api/publish/galleries/g+1/originals";

}  // namespace tarnwick::testing
