#include "xmp/handoff_sidecar.h"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <span>

#include "capture/capture.h"
#include "capture/file_kind.h"
#include "db/cull.h"
#include "db/destination_paths.h"
#include "platform/held_folder.h"
#include "util/atomic_file.h"
#include "util/file_error.h"
#include "util/text.h"
#include "xmp/sidecar_text.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace {

// The orientation a photo's own EXIF orientation becomes when the user turns it clockwise by
// quarter turns: the own transform followed by the turns, named by its EXIF number. Row: own
// orientation 1 to 8; column: turns 0 to 3.
constexpr std::array<std::array<std::uint8_t, 4>, 8> kTurned{{
    {1, 6, 3, 8},
    {2, 7, 4, 5},
    {3, 8, 1, 6},
    {4, 5, 2, 7},
    {5, 2, 7, 4},
    {6, 3, 8, 1},
    {7, 4, 5, 2},
    {8, 1, 6, 3},
}};

// Enough of a RAW file to hold its EXIF block; the photo itself may be tens of megabytes.
constexpr std::size_t kOrientationBytes = 262144;

std::string_view reason_text(PickReason reason) {
  switch (reason) {
    case PickReason::NotChosen: return "Not chosen";
    case PickReason::SoftFocus: return "Soft focus";
    case PickReason::EyesClosed: return "Eyes closed";
    case PickReason::Duplicate: return "Duplicate";
  }
  return "";
}

std::string moment_display(std::string_view label) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kMoments{{
      {"getting ready", "Getting ready"},
      {"first look", "First look"},
      {"ceremony", "Ceremony"},
      {"kiss", "Kiss"},
      {"rings", "Rings"},
      {"details", "Details"},
      {"bride portrait", "Bride portrait"},
      {"groom portrait", "Groom portrait"},
      {"couple portrait", "Couple portrait"},
      {"bride with family", "Bride with family"},
      {"groom with family", "Groom with family"},
      {"guests", "Guests"},
      {"entrance", "Entrance"},
      {"reception", "Reception"},
      {"first dance", "First dance"},
      {"dancing", "Dancing"},
      {"speeches", "Speeches"},
      {"cake", "Cake"},
      {"venue", "Venue"},
      {"family group", "Family"},
      {"bridal party", "Bridal party"},
  }};
  for (const auto& [key, display] : kMoments) {
    if (key == label) return std::string(display);
  }
  return "Other";
}

bool contains(const std::vector<PickReason>& reasons, PickReason reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

SidecarFacts facts_of(const PhotoPick& pick, std::uint32_t orientation, const db::JobRecord& job) {
  SidecarFacts facts;
  facts.state = pick.state;
  facts.stack_id = pick.stack;
  facts.score = static_cast<float>(pick.score);
  switch (pick.state) {
    case CullDecision::Keeper: break;
    case CullDecision::Similar: facts.reason = "Similar frame"; break;
    case CullDecision::Look:
    case CullDecision::Reject:
      if (!pick.reasons.empty()) facts.reason = reason_text(pick.reasons.front());
      break;
  }
  facts.orientation = orientation;
  if (pick.people != 0) facts.people = pick.people;
  if (pick.moment) facts.moment = moment_display(*pick.moment);
  for (PickReason reason : pick.reasons) {
    if (reason == PickReason::SoftFocus || reason == PickReason::EyesClosed) {
      facts.checks.emplace_back(reason_text(reason));
    }
  }
  facts.duplicate = pick.state != CullDecision::Keeper && contains(pick.reasons, PickReason::Duplicate);
  facts.shoot = job.job_name && !job.job_name->empty() ? *job.job_name : job.folder_name;
  return facts;
}

// Reads up to `limit` bytes from the start of the file. Nothing when the file does not exist.
// A pipe under the name must not stall the hand-off waiting for a writer, so the file is opened
// without blocking (regular files read the same). With `whole`, a file of more than `limit`
// bytes is refused instead, by its size before any of it is read, or once more than that came
// (a file still growing).
Result<std::optional<std::string>> read_file_start(const fs::path& path, std::size_t limit, bool whole = false) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(file_error("open", path, errno));
  }
  if (whole) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
      ::close(fd);
      return fail(AppError::msg(sidecar_too_large_text("This sidecar", static_cast<std::uint64_t>(info.st_size))));
    }
    ++limit;  // one byte more tells a file that grew past the limit
  }
  std::string out;
  char buffer[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - out.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(file_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (whole && out.size() == limit) {
    struct stat info {};
    const std::uint64_t now = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    ::close(fd);
    return fail(AppError::msg(sidecar_too_large_text("This sidecar", std::max<std::uint64_t>(now, out.size()))));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The orientation the sidecar records: the photo's own, as the user turned it. A photo that
// can't be read, or carries no usable orientation, counts as upright; a failed read of the
// turns counts as none, so the sidecar is still written.
std::uint32_t recorded_orientation(db::Store& store, const db::JobRecord& job, const db::FileRow& file,
                                   const fs::path& photo) {
  std::uint32_t own = 1;
  if (auto head = read_file_start(photo, kOrientationBytes); head && *head) {
    const std::string& bytes = **head;
    const auto found =
        exif_orientation(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (found && *found >= 1 && *found <= 8) own = *found;
  }
  const auto rotate = db::file_rotate(store, job.id, file.id);
  const unsigned turns = rotate ? (*rotate & 3u) : 0u;
  return kTurned[own - 1][turns];
}

// Writes the photo's sidecar into the batch (tagged `tag`), or leaves it as it is when it already
// says the same. A sidecar that can't be read or understood is never replaced: it may hold the
// user's own work.
Result<void> write_one(db::Store& store, const db::JobRecord& job, const db::FileRow& file, const PhotoPick& pick,
                       const fs::path& destination_root, const platform::HeldFolder& root, AtomicFileBatch& batch,
                       std::size_t tag) {
  auto photo = destination_file_path(destination_root, job, file.dest_rel.value_or(file.rel_path), FileKind::Raw,
                                     *file.cull_place);
  if (!photo) return fail(photo.error());
  const SidecarFacts facts = facts_of(pick, recorded_orientation(store, job, file, *photo), job);

  const fs::path sidecar = sidecar_path(*photo);
  auto existing = read_file_start(sidecar, kSidecarLimit, true);
  if (!existing) return fail(existing.error());
  std::string text;
  if (!*existing) {
    text = new_sidecar_text(facts);
  } else {
    if (!is_valid_utf8(**existing)) return fail(AppError::msg("This sidecar isn't valid XMP: it isn't UTF-8"));
    auto merged = merge_sidecar(**existing, facts);
    if (!merged) return fail(merged.error());
    if (*merged == **existing) return {};
    text = std::move(*merged);
  }
  // Written in the photo's folder reached from the destination's root without following a link:
  // a folder swapped for one takes no sidecar out of the destination.
  auto folder = root.open_below(sidecar.parent_path().lexically_normal().lexically_relative(
                                     destination_root.lexically_normal()),
                                 false);
  if (!folder) {
    const int err = folder.error().os_error();
    if (err == ELOOP || err == EXDEV || err == 0) return fail(folder.error());
    return fail(file_error("create a temporary file in", sidecar.parent_path(), folder.error().os_error()));
  }
  return batch.add(folder->fd(), folder->path(), sidecar.filename().string(),
                   std::as_bytes(std::span<const char>(text.data(), text.size())), tag);
}

}  // namespace

std::string sidecar_too_large_text(std::string_view subject, std::uint64_t size) {
  return fmt::format("{} is {}, more than the {} a sidecar may be", subject, byte_size_text(size),
                     byte_size_text(kSidecarLimit));
}

fs::path sidecar_path(const fs::path& photo) {
  const std::string name = photo.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string sidecar_name =
      dot == std::string::npos || dot == 0 ? name + ".xmp" : name.substr(0, dot + 1) + "xmp";
  return photo.parent_path() / sidecar_name;
}

bool write_handoff_sidecar(db::Store& store, const db::JobRecord& job, const std::vector<db::FileRow>& files,
                           const std::vector<PhotoPick>& picks, const fs::path& destination_root,
                           const platform::HeldFolder& root_folder, std::vector<std::string>& problems) {
  if (picks.empty()) return true;
  std::map<std::uint64_t, const PhotoPick*> by_file;
  for (const PhotoPick& pick : picks) by_file[pick.file_id] = &pick;

  auto problem = [&](const db::FileRow& file, const AppError& error) {
    problems.push_back(fmt::format("{}: couldn't write its XMP sidecar ({})", file.rel_path, error.text()));
  };
  // The sidecars share their flushes: one each costs more than the sort's moves together on a
  // disk. A sidecar that was written but not kept (its flush, rename or folder flush failed)
  // tells the caller the drive may not keep what it is given.
  bool kept = true;
  AtomicFileBatch batch([&](std::size_t tag, const AppError& error) {
    kept = false;
    problem(files[tag], error);
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const db::FileRow& file = files[i];
    if (file.kind != FileKind::Raw || !file.cull_place) continue;
    const auto pick = by_file.find(static_cast<std::uint64_t>(file.id));
    if (pick == by_file.end()) continue;
    if (auto written = write_one(store, job, file, *pick->second, destination_root, root_folder, batch, i);
        !written) {
      problem(file, written.error());
    }
  }
  batch.finish();
  return kept;
}

}  // namespace tarnwick
