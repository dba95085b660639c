#include "db/destination_paths.h"

#include <fmt/format.h>

#include <vector>

#include "db/cloud_destination.h"
#include "util/path_names.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A name as a message may show it: short, and with no control bytes that would garble a line.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 80;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c);
  }
  if (text.size() > kMax) out += "...";
  return out;
}

std::string_view place_folder_name(std::string_view place) {
  if (place == "selects") return "Selects";
  if (place == "others") return "Others";
  if (place == "unselected") return "Unselected";
  return place;
}

// The folder levels below the root, each checked: a name that is not one plain folder name
// could climb out of the destination or land the file in another job's folder. An empty level
// is allowed and simply adds no folder (a job without a job folder, an empty fixed card name).
Result<fs::path> join_folders(const fs::path& root, const std::vector<std::string_view>& folders) {
  fs::path out = root;
  for (std::string_view folder : folders) {
    if (folder.empty()) continue;
    if (!is_plain_name(folder)) {
      return fail(AppError::msg(
          fmt::format("A folder name of this job can't be used on a destination: \"{}\".", shown(folder))));
    }
    out /= fs::path(std::string(folder));
  }
  return out;
}

// The last guard, by text alone: whatever was joined, the result must lie below the root.
Result<fs::path> inside_root(const fs::path& root, fs::path result, std::string_view name) {
  const fs::path relative = result.lexically_normal().lexically_relative(root.lexically_normal());
  const bool inside = !relative.empty() && relative != "." && *relative.begin() != "..";
  if (!inside) {
    return fail(AppError::msg(
        fmt::format("The path of \"{}\" would lead outside the destination folder.", shown(name))));
  }
  return result;
}

std::vector<std::string_view> job_folders(const db::JobRecord& job, const std::string& card_folder) {
  std::vector<std::string_view> folders{job.folder_name};
  if (job.card_number) folders.push_back(card_folder);
  return folders;
}

std::string job_card_folder(const db::JobRecord& job) {
  if (!job.card_number) return {};
  return card_folder_name(*job.card_number, job.card_name, job.card_folder_name);
}

}  // namespace

std::string card_folder_name(std::uint32_t number, const std::optional<std::string>& card_name,
                             const std::optional<std::string>& fixed_name) {
  if (fixed_name) return *fixed_name;
  if (card_name && !card_name->empty()) return fmt::format("Card {} {}", number, *card_name);
  return fmt::format("Card {}", number);
}

Result<fs::path> destination_file_path(const fs::path& root, const db::JobRecord& job, std::string_view name,
                                       std::optional<FileKind> kind, std::optional<std::string_view> place) {
  const std::string card_folder = job_card_folder(job);
  std::vector<std::string_view> folders = job_folders(job, card_folder);
  if (place) folders.push_back(place_folder_name(*place));
  if (job.split_folders && kind == FileKind::Raw) folders.push_back(job.split_folders->raw);
  if (job.split_folders && kind == FileKind::Jpeg) folders.push_back(job.split_folders->jpeg);

  auto folder = join_folders(root, folders);
  if (!folder) return fail(folder.error());
  if (!is_safe_relative_path(name)) {
    return fail(AppError::msg(
        fmt::format("The file name \"{}\" can't be used on a destination: it is not a plain relative path.", shown(name))));
  }
  return inside_root(root, *folder / fs::path(std::string(name)), name);
}

Result<fs::path> place_folder_path(const fs::path& root, const db::JobRecord& job, std::string_view folder) {
  const std::string card_folder = job_card_folder(job);
  std::vector<std::string_view> folders = job_folders(job, card_folder);
  folders.push_back(folder);
  auto path = join_folders(root, folders);
  if (!path) return fail(path.error());
  // With every level empty the path is the root itself, which is where such a job's files go.
  if (*path == root) return path;
  return inside_root(root, std::move(*path), folder);
}

std::optional<std::size_t> working_copy_index(const std::vector<std::string>& destinations) {
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    if (!has_cloud_prefix(destinations[i])) return i;
  }
  return std::nullopt;
}

Result<fs::path> photo_source_path(const db::JobRecord& job, const std::vector<std::string>& destinations,
                                   const db::FileRow& file) {
  if (!job.select_first) {
    if (auto working = working_copy_index(destinations)) {
      const std::string& name = file.dest_rel ? *file.dest_rel : file.rel_path;
      std::optional<std::string_view> place;
      if (file.cull_place) place = *file.cull_place;
      return destination_file_path(fs::path(destinations[*working]), job, name, file.kind, place);
    }
  }
  return fs::path(job.source) / file.rel_path;
}

}  // namespace tarnwick
