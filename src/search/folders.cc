#include "search/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "search/index_store.h"
#include "util/path_names.h"

namespace tarnwick {
namespace fs = std::filesystem;

std::optional<std::string_view> search_folder_refusal(const FolderPlace& place,
                                                      const std::vector<platform::MountEntry>& mounts) {
  if (place.canonical == place.canonical.root_path()) return kWholeDrive;
  for (const auto& m : mounts) {
    if (m.mount_point == place.canonical) return kWholeDrive;
  }
  return std::nullopt;
}

Result<std::string> canonical_search_folder(std::string_view path) {
  const auto not_found = [] { return fail(AppError::msg(std::string(kFolderNotFound))); };
  if (path.empty()) return not_found();
  // A share's address is no folder of this computer; a mounted share is searched like any folder.
  if (path.starts_with("\\\\")) return fail(AppError::msg(std::string(kNetworkShareAddress)));
  // A relative path would name a folder beside wherever the program happens to run; it and a NUL
  // get the sentences every other command gives them.
  if (auto local = check_local_path(path); !local) return fail(local.error());
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return not_found();
  FolderPlace place;
  place.canonical = fs::path(resolved.get());
  struct stat self {};
  if (::stat(resolved.get(), &self) != 0 || !S_ISDIR(self.st_mode)) return not_found();
  place.device = self.st_dev;
  auto mounts = platform::read_mounts();
  if (!mounts) {
    // Without the mount table, a device that changes at this folder is the best sign of the top
    // of a filesystem.
    struct stat parent {};
    if (::stat(place.canonical.parent_path().c_str(), &parent) == 0 && parent.st_dev != self.st_dev) {
      return fail(AppError::msg(std::string(kWholeDrive)));
    }
  }
  if (auto refusal = search_folder_refusal(place, mounts ? *mounts : std::vector<platform::MountEntry>{})) {
    return fail(AppError::msg(std::string(*refusal)));
  }
  return place.canonical.string();
}

Result<SearchStatus> add_folder_to_search(SearchState& search, std::string_view path, const Clock& clock) {
  auto canonical = canonical_search_folder(path);
  if (!canonical) return fail(canonical.error());
  if (auto added = add_search_folder(search, *canonical, clock); !added) return fail(added.error());
  return search_status_snapshot(search);
}

Result<SearchStatus> remove_folder_from_search(SearchState& search, std::int64_t id) {
  auto removed = search.with_conn([&](db::Connection& c) -> Result<std::vector<std::int64_t>> {
    if (auto begun = c.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
    auto done = [&]() -> Result<std::vector<std::int64_t>> {
      auto ids = c.column<std::int64_t>("SELECT id FROM photos WHERE folder_id = ?", id);
      if (!ids) return fail(ids.error());
      if (auto r = c.run("DELETE FROM folders WHERE id = ?", id); !r) return fail(r.error());
      if (auto r = c.exec("COMMIT"); !r) return fail(r.error());
      return ids;
    }();
    if (!done && c.in_transaction()) (void)c.exec("ROLLBACK");
    return done;
  });
  if (!removed) return fail(removed.error());
  invalidate_vectors_cache(search);
  delete_photo_thumbs(search.thumbs_dir, *removed);
  return search_status_snapshot(search);
}

}  // namespace tarnwick
