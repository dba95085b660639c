// A culled job's picks: stacks of similar frames and one decision per photo, decided from the
// photos' stored signals and the judge's verdicts, and kept per job in the cull object's cache so
// that a page asking for the cull view again and again does not decide them each time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cull/cull_state.h"
#include "cull/photo_pick.h"
#include "db/records.h"
#include "util/clock.h"

namespace tarnwick::cull {

// The judge's verdict as the picks weigh it.
struct PickVerdict {
  std::string moment;
  std::vector<std::string> issues;
  std::uint8_t keep = 0;  // 0 to 10
  bool operator==(const PickVerdict&) const = default;
};

// What the picks know of one scored photo.
struct PickInput {
  bool dated = false;             // captured_at is greater than 0
  std::int64_t captured_at = 0;   // as stored; meaningless unless dated
  std::string name;               // the file's own name, for ties in capture order
  std::vector<db::FaceSignal> faces;
  std::optional<std::vector<float>> embedding;
  std::optional<PickVerdict> verdict;  // only a finished verdict of the current judge model
  std::int64_t id = 0;
  double peak = 0;  // the photo's sharpness for picking
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One photo's decision. (The hand-off's record of a photo is `PhotoPick`.)
struct PickedPhoto {
  std::vector<PickReason> reasons;
  std::int64_t id = 0;
  double score = 0;
  std::uint32_t faces = 0;  // main faces
  std::uint32_t stack = 0;  // index into CullPicks::stacks
  CullDecision state = CullDecision::Look;
  bool operator==(const PickedPhoto&) const = default;
};

struct PickStack {
  std::vector<std::int64_t> photo_ids;   // capture order
  std::vector<std::int64_t> keeper_ids;  // highest score first
  std::int64_t best_id = 0;
  bool operator==(const PickStack&) const = default;
};

// A verdict the picks were decided with, and its photo.
struct DecidedVerdict {
  std::int64_t id = 0;
  PickVerdict verdict;
  bool operator==(const DecidedVerdict&) const = default;
};

struct CullPicks {
  std::vector<PickedPhoto> decisions;  // one per photo, in capture order
  std::vector<PickStack> stacks;       // in the order they were opened
  std::vector<std::int64_t> duplicates;  // keepers dropped as repeats of better ones, ascending
  // Every verdict weighed, by photo id ascending. A reader that holds cached picks and rows read
  // after them tells from it whether a verdict came in between: one verdict can demote a keeper
  // and put another frame of its stack forward for the judge.
  std::vector<DecidedVerdict> verdicts;
  bool operator==(const CullPicks&) const = default;
};

// Which of a job's keepers are alike enough to repeat one another, remembered from one decision
// of its picks to the next. Without it every decision compares each keeper with every other
// keeper of the job, which grows as the square of the job; with it a decision compares only the
// keepers it has not met before (or whose embedding changed) with those it knows, so deciding
// again after a few verdicts costs the comparisons of the few keepers they brought forward. It
// holds nothing but a function of the photos' embeddings, each checked against the photo's
// embedding at every decision, so whatever changed in between cannot make it wrong. Not
// thread-safe: one decision at a time.
class KeeperLikeness {
 public:
  // One photo alike to another: its slot here and the similarity of the two, as the picks
  // compute it.
  struct Alike {
    std::uint32_t slot = 0;
    float similarity = 0;
  };
  // Makes sure the photo is known with this unit vector; a photo new here, or whose vector
  // changed, waits for compare_new. Gives the photo's slot.
  std::uint32_t know(std::int64_t id, const std::vector<float>& unit);
  // Compares each photo waiting since the last call with every photo known, each pair once.
  void compare_new();
  // The photos alike to the one in `slot` at the lowest similarity at which one keeper can
  // repeat another. Complete for the photos known once compare_new has run.
  const std::vector<Alike>& alike(std::uint32_t slot) const { return alike_[slot]; }
  std::size_t known() const { return ids_.size(); }

 private:
  std::vector<std::int64_t> ids_;              // by slot
  std::vector<std::size_t> at_;                // by slot: offset of its vector in `vectors_`
  std::vector<std::size_t> length_;            // by slot
  std::vector<float> vectors_;                 // side by side, as the comparisons walk them
  std::vector<std::array<double, 3>> tails_;   // by slot: lengths of its vector past each quarter
  std::vector<std::vector<Alike>> alike_;      // by slot; a pair is in both lists
  std::vector<char> waiting_;                  // by slot: not yet compared with the others
  std::vector<std::uint32_t> new_;             // the waiting slots
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
};

// Decides the picks of a job's scored photos: stacks of similar consecutive frames, keepers
// within and across stacks, and a state with reasons for every photo. Pure: the same inputs give
// the same picks, and nothing outside the arguments is touched. With `likeness` the keepers are
// compared through it (and it learns the new ones); the picks are the same as without.
CullPicks decide_picks(const std::vector<PickInput>& inputs, KeeperLikeness* likeness = nullptr);

// What the decision takes from the photos' capture order, shape and embeddings alone, which a
// verdict does not change: each photo's unit vector and the stacks of similar consecutive
// frames. Laying a job out walks every embedding; a judge pass that decides again after each
// small cycle lays the job out once and decides from it.
struct PickLayout {
  std::vector<std::optional<std::vector<float>>> unit;  // by input position
  std::vector<std::vector<std::size_t>> stacks;           // members' input positions, in capture order
};
PickLayout lay_out_picks(const std::vector<PickInput>& inputs);
// Whether two inputs lay out alike: the same photo with the same capture time, name, orientation
// and embedding (bit for bit). Inputs that differ from a layout's only in such pairs have that
// layout.
bool same_layout(const PickInput& a, const PickInput& b);
// The same picks as decide_picks(inputs, likeness), from the inputs' layout.
CullPicks decide_picks(const std::vector<PickInput>& inputs, const PickLayout& layout,
                       KeeperLikeness* likeness = nullptr);

// The pieces of the decision that callers and tests reach on their own.
// Capture order: dated before undated, then by time, then by name byte by byte.
bool compare_capture_order(const PickInput& a, const PickInput& b);
// 0 for an empty list; the mean of the two middle values for an even count; sorted in the total
// order of doubles, so a NaN sorts above every number.
double median_of(std::vector<double> values);
// The sum of products in floats, clamped to [-1, 1]; 0 when the lengths differ.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);
// Whether the judge's issues say the photo is out of focus.
bool issues_say_unsharp(const std::vector<std::string>& issues);

// One entry of the picks cache.
struct CachedPicks {
  CullPicks picks;
  Clock::SteadyTime computed_at{};
  bool stale = false;
};

// Counts the changes to one job's signals and verdicts. A recomputation reads it before it
// reads the rows and hands it back when it stores its picks, so picks decided from rows older
// than a change are stored stale and decided again, not kept as if fresh.
using PicksGeneration = std::uint64_t;
PicksGeneration picks_generation(CullState& state, std::string_view job_id);

// New signals or verdicts for the job: its cached picks (if any) are stale.
void mark_cull_picks_stale(CullState& state, std::string_view job_id);
// Forgets the job's cached picks, so the next reader decides them afresh.
void drop_cull_picks(CullState& state, std::string_view job_id);
// Forgets them only when they are stale. Fresh picks were decided from the rows as they are, and
// deciding them again would give the same: the user's decisions and turns are not among what
// the picks are decided from.
void drop_stale_cull_picks(CullState& state, std::string_view job_id);

// What a reader of the job's picks may be served from the cache. `Recent` is for a page that
// only shows them while photos are still scored: picks marked stale are served for the cull
// object's refresh interval, which spares a decision per poll. `Current` is for whoever decides
// from them (whether the cull is done, whether the hand-off may sort, where a photo goes): only
// picks no change has come after, as a stale entry may lack every photo scored since it was
// decided.
enum class PicksRead : std::uint8_t { Current, Recent };

// A copy of the job's cached picks when they may be served: not stale, or, for `Recent`, stale
// but computed less than the cull object's refresh interval ago.
std::optional<CullPicks> usable_cached_picks(CullState& state, std::string_view job_id, const Clock& clock,
                                             PicksRead read = PicksRead::Recent);
// Stores the job's picks as computed now: fresh when no change came after `seen`, else stale.
void store_picks(CullState& state, std::string_view job_id, const CullPicks& picks, PicksGeneration seen,
                 const Clock& clock);
// The cache entry as stored, for tests and diagnostics.
std::optional<CachedPicks> cached_entry(CullState& state, std::string_view job_id);

// The pick inputs of a job's rows: one per row that is "done" and has stored signals, in row
// order. A judge failure is stored like a verdict (status "failed", keep 1) but is none here: a
// photo the judge could not read is not a weak photo.
std::vector<PickInput> collect_pick_inputs(const std::vector<db::CullRow>& rows);
// The row's pick input; none when it is not "done" or has no stored signals.
std::optional<PickInput> pick_input(const db::CullRow& row);
// The row's verdict when it is a finished verdict of the current judge model.
std::optional<PickVerdict> current_verdict(const db::CullRow& row);

// Decides the job's picks again from its rows (read after `seen` was taken) and stores them in
// the cache. The decision runs outside the cache's lock, through the job's keeper likeness,
// which the cull object keeps for every decision of the job (the pass's after each small cycle
// of the judge, and the hand-off poll's while the judge marks the picks stale): each then
// compares only the keepers new to it, not every keeper with every other. Decisions of one job
// take turns on it.
CullPicks recompute_job_picks(CullState& state, std::string_view job_id, const std::vector<db::CullRow>& rows,
                              PicksGeneration seen, const Clock& clock = system_clock());
// The same from the rows' pick inputs and their layout.
CullPicks recompute_job_picks(CullState& state, std::string_view job_id, const std::vector<PickInput>& inputs,
                              const PickLayout& layout, PicksGeneration seen, const Clock& clock = system_clock());
// Forgets the job's keeper likeness (its keepers' vectors); the next decision compares every
// keeper again and starts another.
void forget_keeper_likeness(CullState& state, std::string_view job_id);

}  // namespace tarnwick::cull
