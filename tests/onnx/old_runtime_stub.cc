// Stands in for an ONNX Runtime older than the loader accepts: it exports the entry point and
// reports version 1.21.0, and offers no API table.
#include <cstdint>

namespace {
struct ApiBase {
  const void* (*get_api)(std::uint32_t) noexcept;
  const char* (*version)() noexcept;
};
const void* no_api(std::uint32_t) noexcept { return nullptr; }
const char* old_version() noexcept { return "1.21.0"; }
const ApiBase kBase{no_api, old_version};
}  // namespace

extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() noexcept { return &kBase; }
