#include "handoff/sort_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "db/destination_paths.h"
#include "db/files.h"
#include "db/jobs.h"
#include "db/progress.h"
#include "handoff/move.h"
#include "platform/held_folder.h"
#include "util/digest.h"
#include "util/owned_fd.h"
#include "util/text.h"
#include "xmp/handoff_sidecar.h"

namespace tarnwick::handoff {
namespace {

namespace fs = std::filesystem;

// "Something is there": a file, a folder or even a dangling link takes the name. A question
// the file system can't answer counts as nothing there.
bool something_at(const fs::path& path) {
  std::error_code ec;
  const auto type = fs::symlink_status(path, ec).type();
  return !ec && type != fs::file_type::not_found && type != fs::file_type::none;
}

std::string_view wanted_place(CullDecision state) { return state == CullDecision::Keeper ? "selects" : "others"; }

std::string path_text(const fs::path& path) { return encode_utf8(decode_utf8_lossy(path.string())); }

// The file's XXH3-128 as its source digest is written; nothing when it can't be read whole.
std::optional<std::string> xxh3_of(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  constexpr std::size_t kPiece = 4 * 1024 * 1024;
  auto buffer = std::make_unique<std::byte[]>(kPiece);
  Xxh3Digest digest;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    digest.update(buffer.get(), static_cast<std::size_t>(n));
  }
  return digest.text();
}

// A folder's path without a separator at its end, as a walk below it starts from.
fs::path plain_folder(const fs::path& folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Why a photo that a look by its path did not find may not be away at all: a look by path passes
// through another mount (a tmpfs or a bind mount over the job's Selects folder hides what is
// beneath it) and through a link (which leads elsewhere), where every move and write of the job
// refuses both. The drive's folder is opened at the first look a plan needs, and once.
class WayLook {
 public:
  explicit WayLook(const fs::path& drive) : drive_(plain_folder(drive)) {}

  // The reason a problem line gives for the photo at `path` when a folder on its way below the
  // drive is another mount or a link ("a folder on the way is another drive mounted there
  // (Wedding/Selects)"); nothing when each is the drive's own, or when the way can't be walked.
  std::optional<std::string> stopped(const fs::path& path) {
    const fs::path rel = path.lexically_normal().lexically_relative(drive_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (!root_) {
      auto opened = platform::HeldFolder::open_root(drive_);
      root_.emplace(opened ? std::optional<platform::HeldFolder>(std::move(*opened)) : std::nullopt);
    }
    if (!*root_) return std::nullopt;
    auto below = (*root_)->open_below(rel.parent_path(), false);
    if (below) return std::nullopt;
    const std::string_view folder = platform::folder_on_the_way(below.error().text());
    if (below.error().os_error() == EXDEV) return fmt::format("{}{})", kMountOnTheWayHere, folder);
    if (below.error().os_error() == ELOOP) return fmt::format("{}{})", kLinkOnTheWayHere, folder);
    return std::nullopt;
  }

 private:
  fs::path drive_;
  std::optional<std::optional<platform::HeldFolder>> root_;
};

// The problem line of a photo that is not where a look by path sought it: what stopped the look,
// or that it is missing from the working drive.
std::string not_found_line(const db::FileRow& file, const fs::path& path, WayLook& way) {
  if (auto why = way.stopped(path)) return fmt::format("{}: {}", file.rel_path, *why);
  return missing_from_drive(file);
}

// A photo whose stored place is the one it should have, but which is not at that place's path:
// a sort that moved it and was stopped before recording the place, after which the user turned
// back to the earlier decision, or that was moved by hand. Found (as this very photo) in the
// other place folder or where the copy put it, it is moved back beside its partners (`back`);
// found nowhere, nothing is planned and `away` says why: it is missing, or a mount or a link on
// its way hides it (then it is not looked for elsewhere: it is where it was put).
struct Displacement {
  std::optional<SortMove> back;
  std::optional<std::string> away;
  bool in_place = false;  // found at that place's path
};
Displacement displaced_photo(const db::JobRecord& job, const db::FileRow& file, const fs::path& drive,
                             std::string_view place, const SamePhoto& same_photo, WayLook& way) {
  const std::string_view name = file.dest_rel ? std::string_view(*file.dest_rel) : std::string_view(file.rel_path);
  auto placed = destination_file_path(drive, job, name, file.kind, place);
  if (placed && something_at(*placed)) return {.in_place = true};
  if (!placed || !same_photo) return {};
  if (auto why = way.stopped(*placed)) return {std::nullopt, fmt::format("{}: {}", file.rel_path, *why)};
  const std::string_view other = place == "selects" ? "others" : "selects";
  for (const std::optional<std::string_view> elsewhere : {std::optional<std::string_view>(other),
                                                          std::optional<std::string_view>()}) {
    auto found = destination_file_path(drive, job, name, file.kind, elsewhere);
    if (!found || !something_at(*found) || !same_photo(file, *found)) continue;
    return {SortMove{*found, *placed, file.id, file.kind, std::string(place)}, std::nullopt};
  }
  return {std::nullopt, missing_from_drive(file)};
}

// Why a culled photo whose group has no decision is left where it is.
std::string undecided_text(const db::FileRow& file) {
  if (file.cull_status == "failed") {
    return file.cull_error ? fmt::format("{}: {} ({})", file.rel_path, kCouldNotScore, *file.cull_error)
                           : fmt::format("{}: {}", file.rel_path, kCouldNotScore);
  }
  return fmt::format("{}: {}", file.rel_path, kNoDecisionYet);
}

// The path the photo's record says it is at on the drive: its stored place's folder, or where
// the copy put it.
Result<fs::path> recorded_path(const db::JobRecord& job, const db::FileRow& file, const fs::path& drive) {
  const std::string_view name = file.dest_rel ? std::string_view(*file.dest_rel) : std::string_view(file.rel_path);
  return destination_file_path(drive, job, name, file.kind,
                               file.cull_place ? std::optional<std::string_view>(*file.cull_place) : std::nullopt);
}

bool drive_present(const fs::path& drive) {
  std::error_code ec;
  return fs::is_directory(drive, ec) && !ec;
}

}  // namespace

std::vector<db::SortProblem> misplaced_photos(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                                              const fs::path& drive) {
  std::vector<db::SortProblem> out;
  if (job.select_first || !drive_present(drive)) return out;
  WayLook way(drive);
  for (const auto& f : files) {
    if (!is_photo(f.kind)) continue;
    // A path that can't be built is a problem the plan reports; it is never moved.
    auto path = recorded_path(job, f, drive);
    if (path && !something_at(*path)) out.push_back({f.id, not_found_line(f, *path, way)});
  }
  return out;
}

std::vector<PlaceRecord> card_sidecars_to_follow(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                                                 const fs::path& drive) {
  auto name_of = [](const db::FileRow& f) { return f.dest_rel ? *f.dest_rel : f.rel_path; };
  std::map<fs::path, const db::FileRow*> photo_of;  // a sidecar's name -> its RAW photo
  for (const auto& f : files) {
    if (f.kind == FileKind::Raw) photo_of.emplace(sidecar_path(fs::path(name_of(f))), &f);
  }
  std::vector<PlaceRecord> out;
  if (photo_of.empty()) return out;
  for (const auto& f : files) {
    if (is_photo(f.kind)) continue;
    const auto found = photo_of.find(fs::path(name_of(f)));
    if (found == photo_of.end() || found->second->cull_place == f.cull_place) continue;
    const db::FileRow& photo = *found->second;
    auto recorded = recorded_path(job, f, drive);
    auto beside = recorded_path(job, photo, drive);
    if (!recorded || !beside) continue;
    const fs::path sidecar = sidecar_path(*beside);
    if (*recorded == sidecar || something_at(*recorded) || !something_at(sidecar)) continue;
    out.push_back({f.id, photo.cull_place});
  }
  return out;
}

std::optional<fs::path> working_drive(const std::vector<std::string>& destinations) {
  for (const auto& d : destinations) {
    if (!d.starts_with("cloud:")) return fs::path(d);
  }
  return std::nullopt;
}

SortPlan plan_sort(const db::JobRecord& job, const std::vector<db::FileRow>& files,
                   const std::vector<cull::CullViewPhoto>& photos, const fs::path& drive, bool sent,
                   const SamePhoto& same_photo, Displaced displaced) {
  std::unordered_map<std::int64_t, const cull::CullViewPhoto*> in_view;
  for (const auto& p : photos) in_view.emplace(p.id, &p);

  std::map<std::string, std::vector<const db::FileRow*>> groups;  // ordered walk over the keys
  for (const auto& file : files) {
    if (is_photo(file.kind)) groups[sort_group_key(file.rel_path)].push_back(&file);
  }

  SortPlan plan;
  const bool look_at_drive = !job.select_first && displaced != Displaced::Ignore && drive_present(drive);
  const bool check = displaced == Displaced::Check && look_at_drive;
  WayLook way(drive);
  for (const auto& [key, group] : groups) {
    // The group moves as one, by the decision of a member that was scored: its first RAW photo
    // when the view knows it, else its first photo the view knows (a RAW whose preview could not
    // be read is not scored, and its JPEG speaks for it).
    std::optional<std::string_view> wanted;
    for (const auto* f : group) {
      if (f->kind != FileKind::Raw) continue;
      if (auto it = in_view.find(f->id); it != in_view.end()) {
        wanted = wanted_place(it->second->state);
        break;
      }
    }
    for (auto it = group.begin(); !wanted && it != group.end(); ++it) {
      if (auto found = in_view.find((*it)->id); found != in_view.end()) wanted = wanted_place(found->second->state);
    }

    for (const auto* f : group) {
      const std::optional<std::string>& stored = f->cull_place;
      if (sent || !wanted || stored == *wanted) {
        plan.places[f->id] = sent || !wanted ? stored : std::optional<std::string>(*wanted);
        if (f->sort_problem) {
          // Stored where it belongs, but the last sort could not find it there.
          plan.recorded.push_back(*f->sort_problem);
          plan.places[f->id] = std::nullopt;
        } else if ((f->cull_status == "failed" || f->cull_status == "done") && !sent && !wanted) {
          // Scored, or given up on: no decision is coming for it on its own.
          plan.problems.push_back({f->id, undecided_text(*f)});
          plan.places[f->id] = std::nullopt;
        } else if (f->cull_status != "n/a" && sent && !stored) {
          plan.problems.push_back({f->id, fmt::format("{}: {}", f->rel_path, kUnsortedWhenSent)});
        }
        if (displaced == Displaced::Look && !sent && wanted && !job.select_first) {
          Displacement away = displaced_photo(job, *f, drive, *wanted, same_photo, way);
          if (away.back) plan.moves.push_back(std::move(*away.back));
          if (away.away && look_at_drive) plan.vanished.push_back({f->id, std::move(*away.away)});
          // What the last sort could not find there (it was missing, or a mount hid it) and
          // this look finds in its place is sorted, and the sort's record of it goes.
          if (away.in_place) plan.places[f->id] = std::string(*wanted);
        } else if (check) {
          auto path = recorded_path(job, *f, drive);
          const bool here = path && something_at(*path);
          if (path && here == f->sort_problem.has_value()) plan.out_of_step.push_back(f->id);
          if (path && !here) {
            plan.places[f->id] = std::nullopt;
            // Not sorted, and said why, until the sort this asks for finds it (it may be in the
            // other place folder) or records it missing; a photo the last sort found missing is
            // said by its recorded line. One a mount or a link hides is said as that at once.
            if (!f->sort_problem) {
              const auto why = way.stopped(*path);
              plan.problems.push_back({f->id, fmt::format("{}: {}", f->rel_path, why ? *why : kNotWhereLeft)});
            }
          }
        }
        continue;
      }
      const std::string place(*wanted);
      if (job.select_first) {
        plan.place_records.push_back({f->id, place});
        plan.places[f->id] = place;
        continue;
      }
      plan.places[f->id] = std::nullopt;  // until it is found movable
      const std::string_view name = f->dest_rel ? std::string_view(*f->dest_rel) : std::string_view(f->rel_path);
      auto current = destination_file_path(drive, job, name, f->kind,
                                           stored ? std::optional<std::string_view>(*stored) : std::nullopt);
      auto target = destination_file_path(drive, job, name, f->kind, place);
      if (!current || !target) {
        // A path that would leave the drive is never moved onto or from.
        plan.problems.push_back({f->id, fmt::format("{}: {}{})", f->rel_path, kCouldNotMove,
                                                    (!current ? current : target).error().text())});
        continue;
      }
      SortMove move{*current, *target, f->id, f->kind, place};
      if (something_at(*target)) {
        if (!something_at(*current) && same_photo && same_photo(*f, *target)) {
          plan.place_records.push_back({f->id, place});
          plan.arrived.push_back(std::move(move));
          plan.places[f->id] = place;
        } else {
          plan.problems.push_back({f->id, fmt::format("{}: {}{}", f->rel_path, kFileAlreadyAt, path_text(*target))});
        }
      } else if (something_at(*current)) {
        if (f->sort_problem) {
          move.failed_before = true;
          plan.recorded.push_back(*f->sort_problem);
        } else {
          plan.places[f->id] = place;
        }
        plan.moves.push_back(std::move(move));
      } else {
        plan.problems.push_back({f->id, not_found_line(*f, *current, way)});
      }
    }
  }
  return plan;
}

std::string missing_from_drive(const db::FileRow& file) {
  return fmt::format("{}: {}", file.rel_path, kMissingFromDrive);
}

bool has_fresh_work(const SortPlan& plan) {
  return !plan.place_records.empty() || !plan.out_of_step.empty() ||
         std::ranges::any_of(plan.moves, [](const SortMove& m) { return !m.failed_before; });
}

bool has_failed_moves(const SortPlan& plan) {
  return std::ranges::any_of(plan.moves, [](const SortMove& m) { return m.failed_before; });
}

SamePhoto same_photo_by_content(db::Store& store, const std::string& job_id) {
  return [&store, job_id](const db::FileRow& file, const fs::path& target) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (ec || status.type() != fs::file_type::regular) return false;
    const auto on_disk = fs::file_size(target, ec);
    auto size = db::file_size(store, job_id, file.id);
    if (ec || !size || *size != on_disk) return false;
    auto digest = db::file_source_hash(store, job_id, file.id);
    if (!digest) return false;
    if (!*digest) return true;
    return xxh3_of(target) == **digest;
  };
}

std::string busy_with(const db::JobState& state, cull::CullState& cull, std::uint64_t pending,
                      std::uint64_t waiting_model, std::uint64_t judging) {
  const std::string& status = state.job.status;
  if (status == "queued" || status == "paused" || status == "running") return "run";
  if (state.verdicts.copies_outstanding) return "copies";
  if (pending > waiting_model) return "stalled";
  if (pending > 0) return "cull";
  if (judging > 0 && cull::judge_model_ready(cull)) return "judge";
  return {};
}

bool job_busy(const db::JobState& state, cull::CullState& cull, std::uint64_t pending, std::uint64_t judging) {
  return !busy_with(state, cull, pending, 0, judging).empty();
}

Result<bool> any_selects_drive_stale(db::Store& store, const std::string& job_id,
                                     const std::vector<db::DestinationCounts>& destinations) {
  for (const auto& d : destinations) {
    if (d.role != db::DestinationRole::Selects) continue;
    auto stale = db::selects_destination_stale(store, job_id, d.idx);
    if (!stale) return fail(stale.error());
    if (*stale) return true;
  }
  return false;
}

namespace {

// Why photos were left unsorted, as the sentence groups them: in the order it names reasons with
// as many photos.
enum class Unsorted {
  DriveAbsent,
  Missing,
  NotWhereLeft,
  NameTaken,
  LinkOnTheWay,
  MountOnTheWay,
  NotMoved,
  NotScored,
  NoDecision,
  SentFirst
};

// What a problem line says of its photo: the reason, and for a link or a move that failed the
// folder or the system's words; nothing for a line that leaves the photo sorted.
struct LineReason {
  Unsorted why;
  std::string detail;
};
std::optional<LineReason> reason_of(std::string_view line, bool drive_absent) {
  // The reason follows the photo's name and ": ". A name may hold ": " itself, so the first
  // place where a known reason follows one is taken.
  static constexpr std::pair<std::string_view, Unsorted> kStarts[] = {
      {kMissingFromDrive, Unsorted::Missing},   {kNotWhereLeft, Unsorted::NotWhereLeft},
      {kFileAlreadyAt, Unsorted::NameTaken},    {kCouldNotMove, Unsorted::NotMoved},
      {kCouldNotScore, Unsorted::NotScored},    {kNoDecisionYet, Unsorted::NoDecision},
      {kUnsortedWhenSent, Unsorted::SentFirst}, {kLinkOnTheWayHere, Unsorted::LinkOnTheWay},
      {kMountOnTheWayHere, Unsorted::MountOnTheWay},
  };
  for (std::size_t at = line.find(": "); at != std::string_view::npos; at = line.find(": ", at + 1)) {
    const std::string_view rest = line.substr(at + 2);
    for (const auto& [start, why] : kStarts) {
      if (!rest.starts_with(start)) continue;
      if (why == Unsorted::Missing) return LineReason{drive_absent ? Unsorted::DriveAbsent : why, {}};
      std::string_view words = rest.substr(start.size());
      if (words.ends_with(')')) words.remove_suffix(1);
      if (why == Unsorted::LinkOnTheWay || why == Unsorted::MountOnTheWay) return LineReason{why, std::string(words)};
      if (why != Unsorted::NotMoved) return LineReason{why, {}};
      // A name taken between the plan's look and the move is still a name taken.
      if (words == std::make_error_code(std::errc::file_exists).message()) return LineReason{Unsorted::NameTaken, {}};
      if (words.starts_with(platform::kLinkOnTheWay) || words.starts_with(platform::kMountOnTheWay)) {
        const Unsorted stopped =
            words.starts_with(platform::kLinkOnTheWay) ? Unsorted::LinkOnTheWay : Unsorted::MountOnTheWay;
        return LineReason{stopped, std::string(platform::folder_on_the_way(words))};
      }
      if (drive_absent) return LineReason{Unsorted::DriveAbsent, {}};
      return LineReason{why, std::string(words)};
    }
  }
  return std::nullopt;
}

// "because they are missing from the working drive", for one photo or more; `details` are the
// distinct folders or words of the lines that give the reason.
std::string because(Unsorted why, bool several, const std::vector<std::string>& details, const fs::path& drive) {
  const std::string listed = fmt::format("{}", fmt::join(details, ", "));
  switch (why) {
    case Unsorted::DriveAbsent:
      return fmt::format("because the working drive {} can't be found", path_text(drive));
    case Unsorted::Missing:
      return several ? "because they are missing from the working drive"
                     : "because it is missing from the working drive";
    case Unsorted::NotWhereLeft:
      return several ? "because they aren't where the job left them on the working drive"
                     : "because it isn't where the job left it on the working drive";
    case Unsorted::NameTaken:
      return several ? "because other files already have their names in Selects or Others"
                     : "because another file already has its name in Selects or Others";
    case Unsorted::LinkOnTheWay:
      return details.size() > 1 ? fmt::format("because folders on the way are links to other places ({})", listed)
                                : fmt::format("because a folder on the way is a link to another place ({})", listed);
    case Unsorted::MountOnTheWay:
      return details.size() > 1
                 ? fmt::format("because folders on the way are other drives mounted there ({})", listed)
                 : fmt::format("because a folder on the way is another drive mounted there ({})", listed);
    case Unsorted::NotMoved:
      return fmt::format("because {} couldn't be moved ({})", several ? "they" : "it", listed);
    case Unsorted::NotScored:
      return several ? "because the cull couldn't score them" : "because the cull couldn't score it";
    case Unsorted::NoDecision:
      return several ? "because they have no cull decision yet" : "because it has no cull decision yet";
    case Unsorted::SentFirst:
      return fmt::format("because the hand-off request was written before {} sorted", several ? "they were" : "it was");
  }
  return {};
}

}  // namespace

std::string not_sorted_sentence(std::uint64_t not_sorted, std::uint64_t photos,
                                const std::vector<std::string>& problems,
                                const fs::path& drive, bool drive_absent) {
  if (not_sorted == 0) return {};
  struct Count {
    std::uint64_t lines = 0;
    std::vector<std::string> details;
  };
  std::map<Unsorted, Count> counts;
  for (const std::string& line : problems) {
    auto reason = reason_of(line, drive_absent);
    if (!reason) continue;
    Count& count = counts[reason->why];
    ++count.lines;
    if (!reason->detail.empty() && std::ranges::find(count.details, reason->detail) == count.details.end()) {
      count.details.push_back(std::move(reason->detail));
    }
  }
  std::vector<std::pair<Unsorted, Count>> reasons(counts.begin(), counts.end());
  std::ranges::stable_sort(reasons, [](const auto& a, const auto& b) { return a.second.lines > b.second.lines; });

  const std::string start =
      fmt::format("{} of {} photo{} couldn't be sorted", not_sorted, photos, photos == 1 ? "" : "s");
  // Lines that give no reason the sentence knows leave the count standing alone.
  if (reasons.empty()) return start + ".";
  if (reasons.size() == 1) {
    return fmt::format("{} {}.", start, because(reasons[0].first, not_sorted > 1, reasons[0].second.details, drive));
  }
  std::string out = start + ":";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const auto& [why, count] = reasons[i];
    if (i > 0) out += i + 1 == reasons.size() ? ", and" : ",";
    out += fmt::format(" {} {}", count.lines, because(why, count.lines > 1, count.details, drive));
  }
  return out + ".";
}

Result<void> fill_handoff_status(HandoffStatus& status, const fs::path& drive, const db::JobRecord& job,
                                 const std::vector<db::FileRow>& files,
                                 const std::map<std::int64_t, std::optional<std::string>>& places,
                                 const std::vector<std::string>& problems) {
  auto selects = place_folder_path(drive, job, "Selects");
  if (!selects) return fail(selects.error());
  auto others = place_folder_path(drive, job, "Others");
  if (!others) return fail(others.error());
  PlaceFolder s{path_text(*selects), 0};
  PlaceFolder o{path_text(*others), 0};
  for (const auto& [id, place] : places) {
    if (place == "selects") ++s.photos;
    if (place == "others") ++o.photos;
  }
  status.selects = std::move(s);
  status.others = std::move(o);
  status.not_sorted = 0;
  std::uint64_t photos = 0;
  for (const auto& f : files) {
    if (f.cull_status == "n/a") continue;
    ++photos;
    const auto it = places.find(f.id);
    if (it == places.end() || !it->second) ++status.not_sorted;
  }
  // Only a status that says where the photos are says which are not there: a waiting one says
  // what it waits for.
  status.not_sorted_text.clear();
  if (status.state == "sorted" || status.state == "sent") {
    status.not_sorted_text = not_sorted_sentence(status.not_sorted, photos, problems, drive, !drive_present(drive));
  }
  status.problems.assign(problems.begin(), problems.begin() + std::min(problems.size(), kMaxProblems));
  return {};
}

}  // namespace tarnwick::handoff
