/*
 * Joins a job's stored photo rows with its picks into one view of counts, photos and stacks, and
 * writes that view as JSON text. build_cull_view takes the picks from the cache when they may be
 * used and otherwise decides them again from the rows; the photo entries it then makes supply the
 * tallies and the stacks' keeper lists. It may also stamp the job's cull times, so asking for a
 * view can write to the store. The writers append to one string and leave placing the commas to
 * write_key and the list loops.
 */
#include "cull/cull_view.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cull/cull_worker.h"
#include "cull/total_order.h"
#include "db/cull.h"
#include "db/jobs.h"
#include "models/registry.h"
#include "util/text.h"

namespace tarnwick::cull {
namespace fs = std::filesystem;

namespace {

std::string_view decision_word(CullDecision d) {
  switch (d) {
    case CullDecision::Keeper: return "keeper";
    case CullDecision::Look: return "look";
    case CullDecision::Similar: return "similar";
    case CullDecision::Reject: return "reject";
  }
  return "look";
}

// A missing word and an unknown one both give no decision, so the callers fall back to the picks'
// own state. The match is exact: "Keeper" is not "keeper".
std::optional<CullDecision> override_decision(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "keeper") return CullDecision::Keeper;
  if (*text == "look") return CullDecision::Look;
  if (*text == "similar") return CullDecision::Similar;
  if (*text == "reject") return CullDecision::Reject;
  return std::nullopt;
}

std::string_view reason_word(PickReason r) {
  switch (r) {
    case PickReason::NotChosen: return "notChosen";
    case PickReason::SoftFocus: return "soft";
    case PickReason::EyesClosed: return "eyes";
    case PickReason::Duplicate: return "duplicate";
  }
  return "notChosen";
}

std::string_view judge_status_word(JudgeStatus s) {
  switch (s) {
    case JudgeStatus::Done: return "done";
    case JudgeStatus::Failed: return "failed";
    case JudgeStatus::Waiting: return "waiting";
    case JudgeStatus::None: return "none";
  }
  return "none";
}

// Only a failure of the current judge model counts. One left by another model is ignored, so the
// photo can show as waiting again.
bool judge_failed(const db::CullRow& row) {
  return row.judge && row.judge->model == db::kJudgeModelId && row.judge->status == "failed";
}

// Text as the page shows it: bytes that are not UTF-8 become replacement characters.
std::string shown_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8_lossy(std::string(bytes)));
}

// The file's own name: what follows the last "/", or the whole path when that is empty.
std::string last_component(const db::CullRow& row) {
  // The destination path, once there is one, wins over the source path: "Day1/IMG_7.jpg" gives
  // "IMG_7.jpg", while "Day1/" is shown whole.
  const std::string_view named = row.dest_rel ? *row.dest_rel : row.rel_path;
  const std::size_t slash = named.rfind('/');
  if (slash == std::string_view::npos) return shown_text(named);
  if (slash + 1 == named.size()) return shown_text(named);
  return shown_text(named.substr(slash + 1));
}

// The names in the job's thumbnail folder that lead to an existing file (a link is followed).
// One listing costs far less than a look-up per photo, which walks the whole path each time.
std::unordered_set<std::string> thumbnail_names(const fs::path& folder) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a missing folder gives an empty set, and a failure
  // midway ends the listing with the names found so far. The photos left out simply show no
  // thumbnail.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so one entry that can't be checked is skipped without ending the
    // whole listing.
    std::error_code status_ec;
    if (it->exists(status_ec)) names.insert(it->path().filename().native());
  }
  return names;
}

// The answer for a job that isn't culled. Its GPU flag is set to false here and does not come from
// the shared state.
CullView empty_view() {
  CullView view;
  view.counts.judge_on_gpu = false;
  return view;
}

// ---- Writing ------------------------------------------------------------------------------------


void write_string(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` may point into it for the rest of the function.
  std::string replaced;
  if (!is_valid_utf8(text)) {
    replaced = encode_utf8(decode_utf8_lossy(text));
    text = replaced;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte of 0x80 or above would be negative and pass the test for
    // control characters below; as unsigned it is written unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class I>
void write_int(std::string& out, I value) {
  // A 64-bit integer needs at most 20 characters with its sign, so 24 are enough. to_chars writes
  // no terminator, hence the explicit end.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, ec == std::errc{} ? end : buf);
}

// The one float writer of every JSON text the program sends, so the view's text is the text the
// doors send for its JSON value.
void write_float(std::string& out, double value) { append_json_double(out, value); }

// The key is written without escaping, so it must be plain text. `first` must be true for exactly
// the first key of an object, or a comma goes missing or is left over.
void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A missing value is written as null, so the key is there in either case.
template <class T, class F>
void write_optional(std::string& out, const std::optional<T>& v, F&& write) {
  if (v) {
    write(out, *v);
  } else {
    out += "null";
  }
}

void write_opt_string(std::string& out, const std::optional<std::string>& v) {
  write_optional(out, v, [](std::string& o, const std::string& s) { write_string(o, s); });
}

void write_id_list(std::string& out, const std::vector<std::int64_t>& ids) {
  out += '[';
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    write_int(out, ids[i]);
  }
  out += ']';
}

// These keys match those of cull_counts_json, so a change to one belongs in the other. The
// waiting_model count is written by neither; its photos are already part of "pending".
void write_counts(std::string& out, const CullViewCounts& c) {
  out += '{';
  write_key(out, "photos", true);
  write_int(out, c.photos);
  write_key(out, "scored");
  write_int(out, c.scored);
  write_key(out, "keepers");
  write_int(out, c.keepers);
  write_key(out, "look");
  write_int(out, c.look);
  write_key(out, "similar");
  write_int(out, c.similar);
  write_key(out, "reject");
  write_int(out, c.reject);
  write_key(out, "pending");
  write_int(out, c.pending);
  write_key(out, "failed");
  write_int(out, c.failed);
  write_key(out, "judged");
  write_int(out, c.judged);
  write_key(out, "judging");
  write_int(out, c.judging);
  write_key(out, "startedAt");
  write_opt_string(out, c.started_at);
  write_key(out, "scoredAt");
  write_opt_string(out, c.scored_at);
  write_key(out, "doneAt");
  write_opt_string(out, c.done_at);
  write_key(out, "judgeOnGpu");
  write_bool(out, c.judge_on_gpu);
  out += '}';
}

void write_stack(std::string& out, const CullViewStack& s) {
  out += '{';
  write_key(out, "id", true);
  write_int(out, s.id);
  write_key(out, "photoIds");
  write_id_list(out, s.photo_ids);
  write_key(out, "bestId");
  write_int(out, s.best_id);
  write_key(out, "keeperIds");
  write_id_list(out, s.keeper_ids);
  out += '}';
}

void write_photo(std::string& out, const CullViewPhoto& p) {
  // write_int is a template and can't be passed on by name alone; this generic lambda lets one
  // writer serve the optional integers of different types.
  const auto int_writer = [](std::string& o, auto v) { write_int(o, v); };
  const auto float_writer = [](std::string& o, double v) { write_float(o, v); };
  out += '{';
  write_key(out, "id", true);
  write_int(out, p.id);
  write_key(out, "name");
  write_string(out, p.name);
  write_key(out, "thumb");
  write_opt_string(out, p.thumb);
  write_key(out, "capturedAt");
  write_optional(out, p.captured_at, int_writer);
  write_key(out, "camera");
  write_opt_string(out, p.camera);
  write_key(out, "state");
  write_string(out, decision_word(p.state));
  write_key(out, "aiState");
  write_string(out, decision_word(p.ai_state));
  write_key(out, "overridden");
  write_bool(out, p.overridden);
  write_key(out, "stackId");
  write_int(out, p.stack_id);
  write_key(out, "reasons");
  out += '[';
  for (std::size_t i = 0; i < p.reasons.size(); ++i) {
    if (i > 0) out += ',';
    write_string(out, reason_word(p.reasons[i]));
  }
  out += ']';
  write_key(out, "faces");
  write_int(out, p.faces);
  write_key(out, "facesChecked");
  write_bool(out, p.faces_checked);
  write_key(out, "score");
  write_float(out, p.score);
  write_key(out, "moment");
  write_opt_string(out, p.moment);
  write_key(out, "why");
  write_opt_string(out, p.why);
  write_key(out, "keepScore");
  write_optional(out, p.keep_score, [](std::string& o, std::uint8_t v) { write_int(o, unsigned{v}); });
  write_key(out, "issues");
  out += '[';
  for (std::size_t i = 0; i < p.issues.size(); ++i) {
    if (i > 0) out += ',';
    write_string(out, p.issues[i]);
  }
  out += ']';
  write_key(out, "peopleCount");
  write_optional(out, p.people_count, int_writer);
  write_key(out, "judgeStatus");
  write_string(out, judge_status_word(p.judge_status));
  write_key(out, "width");
  write_int(out, p.width);
  write_key(out, "height");
  write_int(out, p.height);
  write_key(out, "rotate");
  write_rotate_field(out, p.rotate);
  write_key(out, "lens");
  write_opt_string(out, p.lens);
  write_key(out, "focalMm");
  write_optional(out, p.focal_mm, float_writer);
  write_key(out, "fNumber");
  write_optional(out, p.f_number, float_writer);
  write_key(out, "exposure");
  write_opt_string(out, p.exposure);
  write_key(out, "iso");
  write_optional(out, p.iso, int_writer);
  out += '}';
}

}  // namespace

// The word "reject" over an AI state of Keeper gives Reject; an unknown word over it leaves
// Keeper. build_cull_view applies the same rule to each photo.
CullDecision effective_decision(const std::optional<std::string>& override_word, CullDecision ai_state) {
  return override_decision(override_word).value_or(ai_state);
}

// The photos worth a verdict: each one the picks chose as keeper, and the best photo of each stack
// without a keeper. If photo 7 is a keeper and another stack has no keeper and 2 as its best, the
// result is 2, 7. It goes by the picks' own states, so a person's override neither adds nor
// removes a candidate.
std::vector<std::int64_t> judge_candidates(const CullPicks& picks) {
  std::vector<std::int64_t> ids;
  for (const PickedPhoto& p : picks.decisions) {
    if (p.state == CullDecision::Keeper) ids.push_back(p.id);
  }
  for (const PickStack& s : picks.stacks) {
    if (s.keeper_ids.empty()) ids.push_back(s.best_id);
  }
  // build_cull_view searches this list by halving, which needs it sorted. A stack's best photo may
  // also be in as a keeper, so repeats are dropped.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace {

// Whether `picks` were decided from exactly the photos the rows have scored, with exactly the
// verdicts the rows hold.
bool decided_from(const CullPicks& picks, const std::vector<db::CullRow>& rows) {
  std::vector<std::int64_t> scored;
  std::vector<DecidedVerdict> verdicts;
  for (const db::CullRow& row : rows) {
    // Being "done" is not enough: a row without signals has nothing to decide from, so neither it
    // nor its verdict is expected in the picks.
    if (row.cull_status != "done" || !row.signals) continue;
    scored.push_back(row.id);
    if (auto v = current_verdict(row)) verdicts.push_back({row.id, std::move(*v)});
  }
  // Different counts settle the matter before anything is sorted.
  if (scored.size() != picks.decisions.size() || verdicts.size() != picks.verdicts.size()) return false;
  std::vector<std::int64_t> decided;
  decided.reserve(picks.decisions.size());
  for (const PickedPhoto& p : picks.decisions) decided.push_back(p.id);
  std::ranges::sort(scored);
  std::ranges::sort(decided);
  // Only the rows' verdicts are sorted here. picks.verdicts is compared as it stands, so it has to
  // be in order of id already or the picks never match.
  std::ranges::sort(verdicts, {}, &DecidedVerdict::id);
  return scored == decided && verdicts == picks.verdicts;
}

}  // namespace

// The registry's answer comes first: a ready model counts as ready, and a failed one does not,
// whatever lies on disk. In any other state it is enough that the files named by the catalogue are
// present; without a catalogue entry the answer is false.
bool judge_model_ready(CullState& state) {
  if (!state.models) return false;
  models::ModelsState& registry = *state.models;
  if (models::model_is_ready(registry, models::kJudgeModelId)) return true;
  const auto known = models::model_state(registry, models::kJudgeModelId);
  if (known && std::holds_alternative<models::Failed>(*known)) return false;
  const auto spec = models::catalogue_spec(registry, models::kJudgeModelId);
  return spec && models::model_files_present(models::model_folder(registry, models::kJudgeModelId), spec->files);
}

// Works in order: choose the picks and check them against the rows, count the rows, make an entry
// per decided photo, build the stacks from those entries, then stamp the times. Each step uses
// results of the ones before, and the first store error ends it without a view.
Result<CullView> build_cull_view(CullState& state, db::Store& store, const fs::path& previews_dir,
                                 std::string_view job_id, const Clock& clock, PicksRead read) {
  auto job = db::load_job(store, job_id);
  if (!job) return fail(job.error());
  if (!job->cull) return empty_view();

  // Taken before the rows are read, so the generation handed to recompute_job_picks is never newer
  // than its rows. Taken after them, it could cover a change that the rows lack.
  const PicksGeneration seen = picks_generation(state, job_id);
  // Current picks are tried first for both kinds of read; older ones are a fallback for
  // PicksRead::Recent alone.
  std::optional<CullPicks> cached = usable_cached_picks(state, job_id, clock, PicksRead::Current);
  // Whether the picks are those of the rows read below: stale ones may lack photos scored since.
  bool current = true;
  if (!cached && read == PicksRead::Recent) {
    cached = usable_cached_picks(state, job_id, clock, PicksRead::Recent);
    // Finding older picks makes the view not current. Finding none leaves it current, since the
    // picks are then decided from the rows read next.
    current = !cached;
  }
  // Served from the cache, the picks need none of the measurements they were decided from.
  auto rows = db::list_cull_rows(store, job_id, cached ? db::CullRowRead::WithoutMeasurements : db::CullRowRead::Whole);
  if (!rows) return fail(rows.error());
  // A photo whose outcome or verdict was stored after the cached picks were taken, before its
  // mark made them stale, is in the rows and not in the picks: they are decided again.
  if (cached && current && !decided_from(*cached, *rows)) {
    if (read == PicksRead::Current) {
      // The first read left out the measurements because the cache seemed usable. Deciding again
      // needs them, so the rows are read whole before the cached picks are dropped.
      rows = db::list_cull_rows(store, job_id, db::CullRowRead::Whole);
      if (!rows) return fail(rows.error());
      cached.reset();
    } else {
      // A Recent read keeps the older picks rather than pay for a new decision, but they may no
      // longer stamp the cull as done.
      current = false;
    }
  }
  CullView view;
  CullViewCounts& counts = view.counts;
  // The map holds pointers into *rows, so the rows must not be read again or changed from here
  // until the photo entries are made.
  std::unordered_map<std::int64_t, const db::CullRow*> by_id;
  by_id.reserve(rows->size());
  counts.photos = rows->size();
  for (const db::CullRow& row : *rows) {
    by_id.emplace(row.id, &row);
    if (row.cull_status == "done") ++counts.scored;
    // A photo waiting for the model is counted both here and in waiting_model. With 6 done, 1
    // failed, 2 pending and 1 waiting, the counts are scored 6, failed 1, pending 3 and
    // waiting_model 1.
    if (row.cull_status == "pending" || row.cull_status == "waiting_model") ++counts.pending;
    if (row.cull_status == "waiting_model") ++counts.waiting_model;
    if (row.cull_status == "failed") ++counts.failed;
    if (current_verdict(row)) ++counts.judged;
  }

  // Without cached picks the rows were read whole, either at first or again after the mismatch, so
  // the measurements are there to decide from.
  const CullPicks picks = cached ? std::move(*cached) : recompute_job_picks(state, job_id, *rows, seen, clock);
  const std::vector<std::int64_t> candidates = judge_candidates(picks);
  // Only the folder is wanted, so the photo id 0 is a placeholder that parent_path() cuts off
  // again.
  const fs::path thumb_folder = cull_thumb_path(previews_dir, job_id, 0).parent_path();
  const std::unordered_set<std::string> thumbs = thumbnail_names(thumb_folder);
  // Joining with an empty name adds the closing separator, so that prefix and file name can be put
  // together as plain text.
  const std::string thumb_prefix = shown_text((thumb_folder / "").native());

  // Picks served from the cache may name a photo that has since lost its signals (re-culled);
  // it gets no entry until the picks are decided again.
  view.photos.reserve(picks.decisions.size());
  std::unordered_map<std::int64_t, std::size_t> entry_of;
  entry_of.reserve(picks.decisions.size());
  for (const PickedPhoto& pick : picks.decisions) {
    auto it = by_id.find(pick.id);
    if (it == by_id.end() || !it->second->signals) continue;
    const db::CullRow& row = *it->second;
    const db::CullSignals& s = *row.signals;
    const auto chosen = override_decision(row.cull_override);
    const bool verdict = current_verdict(row).has_value();
    const bool candidate = std::binary_search(candidates.begin(), candidates.end(), row.id);
    const std::string thumb_name = fmt::format("{}.jpg", row.id);

    CullViewPhoto& p = view.photos.emplace_back();
    p.id = row.id;
    p.name = last_component(row);
    // Without a file the field stays empty and is written as null, so the page gets no path that
    // leads nowhere.
    if (thumbs.contains(thumb_name)) p.thumb = thumb_prefix + thumb_name;
    // A capture time of 0 or below counts as unknown and is left out.
    if (s.captured_at > 0) p.captured_at = s.captured_at;
    p.camera = s.camera;
    p.ai_state = pick.state;
    p.state = chosen.value_or(pick.state);
    // An override that repeats the picks' own decision is not shown as one: "keeper" on a Keeper
    // gives false, "look" on it gives true.
    p.overridden = chosen.has_value() && *chosen != pick.state;
    p.stack_id = pick.stack;
    p.reasons = pick.reasons;
    p.faces = pick.faces;
    p.faces_checked = row.faces_checked;
    p.score = pick.score;
    // Judge fields are copied only for a current verdict; a failed judgement or one of another
    // model leaves them empty.
    if (verdict) {
      p.moment = row.judge->moment;
      p.why = row.judge->why;
      p.keep_score = row.judge->keep;
      p.issues = row.judge->issues;
      p.people_count = row.judge->people;
    }
    // The order matters: a candidate whose judgement failed shows Failed, not Waiting. It is then
    // left out of `judging` and doesn't hold back the done stamp.
    p.judge_status = verdict               ? JudgeStatus::Done
                     : judge_failed(row)   ? JudgeStatus::Failed
                     : candidate           ? JudgeStatus::Waiting
                                           : JudgeStatus::None;
    p.width = s.width.value_or(0);
    p.height = s.height.value_or(0);
    // Reduced to 0 to 3, so a stored 5 is shown as 1.
    p.rotate = static_cast<std::uint8_t>(row.rotate % 4);
    p.lens = s.lens;
    p.focal_mm = s.focal_mm;
    p.f_number = s.f_number;
    p.exposure = s.exposure;
    p.iso = s.iso;

    // Counted by the effective state, so an override moves its photo from one tally to another.
    // The four add up to the photos with an entry, which may be fewer than counts.photos.
    switch (p.state) {
      case CullDecision::Keeper: ++counts.keepers; break;
      case CullDecision::Look: ++counts.look; break;
      case CullDecision::Similar: ++counts.similar; break;
      case CullDecision::Reject: ++counts.reject; break;
    }
    // Judging thus counts only candidates with an entry in this view; the done stamp below depends
    // on it.
    if (p.judge_status == JudgeStatus::Waiting) ++counts.judging;
    entry_of.emplace(p.id, view.photos.size() - 1);
  }

  view.stacks.reserve(picks.stacks.size());
  for (std::size_t i = 0; i < picks.stacks.size(); ++i) {
    const PickStack& stack = picks.stacks[i];
    CullViewStack& out = view.stacks.emplace_back();
    out.id = i;
    out.photo_ids = stack.photo_ids;
    out.best_id = stack.best_id;
    // The stack's photos by score, highest first (a photo without an entry counts as 0), then
    // only the effective keepers; the stable sort keeps capture order between equal scores.
    std::vector<std::pair<std::int64_t, std::int64_t>> ranked;  // score key, id
    ranked.reserve(stack.photo_ids.size());
    for (std::int64_t id : stack.photo_ids) {
      auto it = entry_of.find(id);
      // The key is an integer, so the sort below has a strict order even for a score that is NaN,
      // which comparing doubles would not give.
      ranked.emplace_back(total_order_key(it == entry_of.end() ? 0.0 : view.photos[it->second].score), id);
    }
    // With scores of 0.4 for photo 5 and 0.9 for both 6 and 7, listed as 5, 6, 7, the order
    // becomes 6, 7, 5.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [key, id] : ranked) {
      auto it = entry_of.find(id);
      // This goes by the effective state, unlike best_id, which stays as the picks chose it. A
      // best photo rejected by hand is therefore missing from keeper_ids, and the list may be
      // empty.
      if (it != entry_of.end() && view.photos[it->second].state == CullDecision::Keeper) out.keeper_ids.push_back(id);
    }
  }

  // The stamps are set once; the page asks every few seconds, so a stamp already there costs a
  // read, not a write to the store the copies are using.
  auto times = db::cull_times(store, job_id);
  if (!times) return fail(times.error());
  // A photo that could not be culled (a cut file) has its outcome too: the cull is over once
  // nothing is pending, whether the photos were scored or failed.
  if (counts.pending == 0 && counts.scored + counts.failed > 0) {
    // A job without photos never gets here, since it has neither scored nor failed ones, and so
    // receives no stamps.
    bool stamped = false;
    if (!times->scored) {
      if (auto r = db::mark_cull_time(store, job_id, "cull_scored_at"); !r) return fail(r.error());
      stamped = true;
    }
    // Only picks of the rows as they are count the photos still to judge: older ones may have
    // none of the photos scored since, and nothing waiting for the judge.
    if (!times->done && current && (counts.judging == 0 || !judge_model_ready(state))) {
      // Photos still waiting for a verdict hold this back only while a judge model is ready. With
      // 3 waiting and a ready model the time stays unset for a later view to stamp; with no model
      // ready the cull counts as done without the verdicts.
      if (auto r = db::mark_cull_time(store, job_id, "cull_done_at"); !r) return fail(r.error());
      stamped = true;
    }
    if (stamped) {
      // The times read above are older than the marks just made, so they are read again to put the
      // stored stamps in this same view.
      times = db::cull_times(store, job_id);
      if (!times) return fail(times.error());
    }
  }
  counts.started_at = std::move(times->started);
  counts.scored_at = std::move(times->scored);
  counts.done_at = std::move(times->done);
  // The flag is atomic because the judge server may set it while a view is being built.
  counts.judge_on_gpu = state.judge_on_gpu.load();
  return view;
}

// The counts alone, as a JSON value. A time not stamped yet becomes null and not a missing key, as
// in write_counts.
Json cull_counts_json(const CullViewCounts& c) {
  auto stamp = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json out = Json::object();
  out["photos"] = c.photos;
  out["scored"] = c.scored;
  out["keepers"] = c.keepers;
  out["look"] = c.look;
  out["similar"] = c.similar;
  out["reject"] = c.reject;
  out["pending"] = c.pending;
  out["failed"] = c.failed;
  out["judged"] = c.judged;
  out["judging"] = c.judging;
  out["startedAt"] = stamp(c.started_at);
  out["scoredAt"] = stamp(c.scored_at);
  out["doneAt"] = stamp(c.done_at);
  out["judgeOnGpu"] = c.judge_on_gpu;
  return out;
}

void write_rotate_field(std::string& out, std::uint8_t rotate) { write_int(out, unsigned{rotate}); }

// Depends on the view alone and reads neither the store nor the shared state. A view without
// photos still has all three parts, with "stacks" and "photos" as empty lists.
std::string write_cull_view(const CullView& view) {
  std::string out;
  out.reserve(128);
  out += '{';
  write_key(out, "counts", true);
  write_counts(out, view.counts);
  write_key(out, "stacks");
  out += '[';
  for (std::size_t i = 0; i < view.stacks.size(); ++i) {
    if (i > 0) out += ',';
    write_stack(out, view.stacks[i]);
  }
  out += ']';
  write_key(out, "photos");
  out += '[';
  for (std::size_t i = 0; i < view.photos.size(); ++i) {
    if (i > 0) out += ',';
    write_photo(out, view.photos[i]);
  }
  // Closes the photo list and the outer object together.
  out += "]}";
  return out;
}

}  // namespace tarnwick::cull
