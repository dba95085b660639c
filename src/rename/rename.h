// A job's file-name template, and the new destination names it gives each capture.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

enum class RenamePartKind { Text, Name, Sequence, Date, Original, Number };
enum class DateFormat { Compact, Dashed };

struct RenamePart {
  RenamePartKind kind = RenamePartKind::Text;
  std::string value;                         // text
  std::uint8_t digits = 0;                   // sequence
  DateFormat format = DateFormat::Compact;   // date
  bool operator==(const RenamePart&) const = default;
};

struct Rename {
  std::vector<RenamePart> parts;
  std::string name;
  std::uint32_t start = 1;
  bool operator==(const Rename&) const = default;
};

// Reads the template from the request's JSON (an object, or an array of parts, name, start).
// The error is the reader's message.
std::expected<Rename, std::string> read_rename(const Json& value);

// Nothing, or "The file name template is empty", "The file name template makes an empty name",
// "Enter the name used in the file names".
Result<void> check_rename_template(const Rename& rename);

// The capture time (wall-clock seconds) of a file of the source, by its relative path.
using CaptureTimeOf = std::function<std::optional<std::int64_t>(std::string_view rel_path)>;

// Sets dest_rel of every file of a capture that gets a new name; files of captures without any
// media file keep an empty dest_rel. Never fails.
void plan_renames(const Rename& rename, std::vector<db::NewJobFile>& files, const CaptureTimeOf& capture_time);

}  // namespace tarnwick
