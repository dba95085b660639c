/*
 * Remembers in a JSON marker beside the model files that they passed their digest check, and later
 * tells from it whether they are still the same files. Nothing is hashed here: the marker pairs
 * each expected digest with the file's fingerprint, and reading it compares those with the spec
 * and with the files as they are now. Whatever is missing, malformed or different makes the whole
 * marker count as absent.
 */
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

// These keys must match the ones write_verified_marker writes; the split follows the signedness of
// the fingerprint's fields.
constexpr const char* kUnsignedFields[] = {"device", "inode", "size"};
constexpr const char* kSignedFields[] = {"modifiedNs", "changedNs"};

// A marker entry's fingerprint; nothing when a field is missing or of another type.
std::optional<models::FileFingerprint> entry_print(const Json& entry) {
  // The types are tested before the conversions below, so a negative size is refused instead of
  // wrapping to a huge number.
  for (const char* key : kUnsignedFields) {
    if (!entry.contains(key) || !entry[key].is_number_unsigned()) return std::nullopt;
  }
  for (const char* key : kSignedFields) {
    if (!entry.contains(key) || !entry[key].is_number_integer()) return std::nullopt;
  }
  return models::FileFingerprint{entry["device"].get<std::uint64_t>(), entry["inode"].get<std::uint64_t>(),
                                 entry["size"].get<std::uint64_t>(), entry["modifiedNs"].get<std::int64_t>(),
                                 entry["changedNs"].get<std::int64_t>()};
}

}  // namespace

std::optional<std::vector<models::FileFingerprint>> verified_marker_prints(const fs::path& model_dir,
                                                                           const models::ModelSpec& spec) {
  auto bytes = read_regular_file(model_dir / kVerifiedMarker);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  // Each key is tested before it is indexed, because indexing a const JSON object with a missing
  // key is undefined.
  if (!root.contains("model") || root["model"] != spec.id || !root.contains("files") || !root["files"].is_object()) {
    return std::nullopt;
  }
  const Json& files = root["files"];
  std::vector<models::FileFingerprint> prints;
  for (const auto& file : spec.files) {
    // A file without a digest in the spec can't have been checked, so it never matches.
    if (file.sha256.empty() || !files.contains(file.name)) return std::nullopt;
    const Json& entry = files[file.name];
    if (!entry.is_object() || entry.value("sha256", std::string()) != file.sha256) return std::nullopt;
    auto recorded = entry_print(entry);
    // Taking the fingerprint now is what notices a file changed since the marker was written.
    if (!recorded || models::file_fingerprint(model_dir / fs::path(file.name)) != recorded) return std::nullopt;
    prints.push_back(*recorded);
  }
  return prints;
}

bool verified_marker_matches(const fs::path& model_dir, const models::ModelSpec& spec) {
  return verified_marker_prints(model_dir, spec).has_value();
}

Result<void> write_verified_marker(const fs::path& model_dir, const models::ModelSpec& spec,
                                   const std::vector<models::FileFingerprint>& prints) {
  // Prints are paired with the spec's files by position, so a shorter list would be read past its
  // end. verified_marker_prints returns them in this same order.
  if (prints.size() != spec.files.size()) return fail(AppError::msg("The search model's check is incomplete"));
  Json files = Json::object();
  for (std::size_t i = 0; i < spec.files.size(); ++i) {
    const auto& file = spec.files[i];
    const auto& print = prints[i];
    // Such an entry would be refused on reading anyway. Returning here, before the write, leaves
    // an earlier marker as it was.
    if (file.sha256.empty()) return fail(AppError::msg(fmt::format("{} can't be recorded as checked", file.name)));
    files[file.name] = Json{{"sha256", file.sha256},       {"device", print.device},
                            {"inode", print.inode},        {"size", print.size},
                            {"modifiedNs", print.modified_ns}, {"changedNs", print.changed_ns}};
  }
  Json root{{"model", spec.id}, {"files", std::move(files)}};
  return write_file_atomically(model_dir / kVerifiedMarker, root.dump(2) + "\n", FileReaders::owner_only);
}

void remove_verified_marker(const fs::path& model_dir) {
  // A marker that is already gone is no error, and other failures are passed over silently.
  std::error_code ec;
  fs::remove(model_dir / kVerifiedMarker, ec);
}

}  // namespace tarnwick
