// The cull page's record of one job: counts, the stacks of similar frames, and one entry per
// scored photo with its decision, reasons, verdict, thumbnail and capture facts. Built from the
// stored rows and the job's picks (from the cache, or decided again when the cache has none or
// only stale ones older than the refresh interval); stamps the job's "scored" and "done" cull
// times once culling has reached them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cull/cull_state.h"
#include "cull/picks.h"
#include "db/store.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::cull {

struct CullViewCounts {
  std::uint64_t photos = 0;   // every file in the cull, whatever its state
  std::uint64_t scored = 0;   // cull done
  std::uint64_t keepers = 0;  // photo entries by their effective state
  std::uint64_t look = 0;
  std::uint64_t similar = 0;
  std::uint64_t reject = 0;
  std::uint64_t pending = 0;  // pending or waiting for the model
  std::uint64_t waiting_model = 0;  // of `pending`: waiting for the model, which culls them itself
  std::uint64_t failed = 0;
  std::uint64_t judged = 0;   // files with a verdict of the current judge model
  std::uint64_t judging = 0;  // photo entries still waiting for the judge
  std::optional<std::string> started_at;
  std::optional<std::string> scored_at;
  std::optional<std::string> done_at;
  bool judge_on_gpu = false;
  bool operator==(const CullViewCounts&) const = default;
};

struct CullViewStack {
  std::uint64_t id = 0;  // position in CullView::stacks
  std::vector<std::int64_t> photo_ids;
  std::int64_t best_id = 0;
  std::vector<std::int64_t> keeper_ids;  // effective keepers, highest score first
  bool operator==(const CullViewStack&) const = default;
};

enum class JudgeStatus : std::uint8_t { Done, Failed, Waiting, None };

struct CullViewPhoto {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> thumb;
  std::optional<std::int64_t> captured_at;
  std::optional<std::string> camera;
  CullDecision state = CullDecision::Look;     // the user's override when valid, else ai_state
  CullDecision ai_state = CullDecision::Look;  // the picks' own decision
  bool overridden = false;
  std::uint64_t stack_id = 0;
  std::vector<PickReason> reasons;
  std::uint32_t faces = 0;
  // Whether faces were looked for at all: without face models a photo full of people has 0 faces
  // and no closed eyes, which must not read as "no faces".
  bool faces_checked = false;
  double score = 0;
  // The current verdict's fields; absent without one.
  std::optional<std::string> moment;
  std::optional<std::string> why;
  std::optional<std::uint8_t> keep_score;
  std::vector<std::string> issues;
  std::optional<std::int64_t> people_count;
  JudgeStatus judge_status = JudgeStatus::None;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t rotate = 0;  // 0 to 3
  std::optional<std::string> lens;
  std::optional<double> focal_mm;
  std::optional<double> f_number;
  std::optional<std::string> exposure;
  std::optional<std::uint32_t> iso;
  bool operator==(const CullViewPhoto&) const = default;
};

struct CullView {
  CullViewCounts counts;
  std::vector<CullViewStack> stacks;
  std::vector<CullViewPhoto> photos;  // in capture order
  bool operator==(const CullView&) const = default;
};

// A photo's decision as the view gives it: the user's stored word when it is one of the four
// decision words, else the picks' own.
CullDecision effective_decision(const std::optional<std::string>& override_word, CullDecision ai_state);

// The file ids the judge works on: every keeper, and the best photo of every stack without
// one; ascending, each once.
std::vector<std::int64_t> judge_candidates(const CullPicks& picks);

// Whether the judge model can run; the view then waits for its verdicts before it stamps the
// job's cull "done", and the hand-off waits before it sorts. Ready when the registry says so,
// and also while its files lie there at their catalogue sizes and the keeper has not failed on
// them: right after a start the keeper hashes them again before it says ready, and the judge
// will run once it has. A model whose keeper failed is not waited for.
bool judge_model_ready(CullState& state);

// The job's cull view. A job that is not culled gives the empty view without reading anything
// else. Its picks are read from the cache as `read` allows (PicksRead), and decided again from
// the rows otherwise; the "done" stamp is set only from picks of the rows as they are. Fails
// with the store's error (an unknown job with the store's no-row error). Blocking.
Result<CullView> build_cull_view(CullState& state, db::Store& store, const std::filesystem::path& previews_dir,
                                 std::string_view job_id, const Clock& clock = system_clock(),
                                 PicksRead read = PicksRead::Current);

// The view's JSON text, the answer of every command that shows the cull page: keys always present
// and in a fixed order, floats in their shortest round-trip form with a decimal point or an
// exponent (1.0, not 1), null for a float that is not finite, invalid UTF-8 replaced by U+FFFD.
std::string write_cull_view(const CullView& view);

// The view's counts as JSON, with the keys and values of the view's own "counts": what the
// hand-off status carries of the view it decided from, so that the page says one thing of both.
Json cull_counts_json(const CullViewCounts& counts);

// Appends a quarter-turn count in decimal; the review list writes its "rotate" the same way.
void write_rotate_field(std::string& out, std::uint8_t rotate);

}  // namespace tarnwick::cull
