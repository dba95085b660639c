#include "search/model_check.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/json.h"
#include "util/read_file.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

std::optional<Stamp> stamp_of(const fs::path& path) {
  std::error_code size_ec, time_ec;
  const auto status = fs::status(path, size_ec);
  if (size_ec || !fs::is_regular_file(status)) return std::nullopt;
  const auto size = fs::file_size(path, size_ec);
  const auto time = fs::last_write_time(path, time_ec);
  if (size_ec || time_ec) return std::nullopt;
  return Stamp{size, std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count()};
}

}  // namespace

bool verified_marker_matches(const fs::path& model_dir, const models::ModelSpec& spec) {
  auto bytes = read_regular_file(model_dir / kVerifiedMarker);
  if (!bytes) return false;
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return false;
  const Json& root = *parsed;
  if (!root.contains("model") || root["model"] != spec.id || !root.contains("files") || !root["files"].is_object()) {
    return false;
  }
  const Json& files = root["files"];
  for (const auto& file : spec.files) {
    if (file.sha256.empty() || !files.contains(file.name)) return false;
    const Json& entry = files[file.name];
    auto now = stamp_of(model_dir / fs::path(file.name));
    if (!now || !entry.is_object()) return false;
    if (entry.value("sha256", std::string()) != file.sha256) return false;
    if (!entry.contains("size") || !entry["size"].is_number_unsigned() || entry["size"].get<std::uint64_t>() != now->size) {
      return false;
    }
    if (!entry.contains("modifiedNs") || !entry["modifiedNs"].is_number_integer() ||
        entry["modifiedNs"].get<std::int64_t>() != now->modified_ns) {
      return false;
    }
  }
  return true;
}

Result<void> write_verified_marker(const fs::path& model_dir, const models::ModelSpec& spec) {
  Json files = Json::object();
  for (const auto& file : spec.files) {
    auto now = stamp_of(model_dir / fs::path(file.name));
    if (!now || file.sha256.empty()) return fail(AppError::msg(fmt::format("{} can't be recorded as checked", file.name)));
    files[file.name] = Json{{"sha256", file.sha256}, {"size", now->size}, {"modifiedNs", now->modified_ns}};
  }
  Json root{{"model", spec.id}, {"files", std::move(files)}};
  return write_file_atomically(model_dir / kVerifiedMarker, root.dump(2) + "\n");
}

void remove_verified_marker(const fs::path& model_dir) {
  std::error_code ec;
  fs::remove(model_dir / kVerifiedMarker, ec);
}

}  // namespace tarnwick
