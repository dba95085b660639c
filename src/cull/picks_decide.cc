// The pick decision: from each photo's sharpness, faces, embedding and verdict to stacks of
// similar frames and one state per photo. Every comparison that orders photos is a total order
// (doubles by their IEEE total order, ties by capture order), so the same photos always give the
// same picks whatever the values, NaN included.
#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "cull/picks.h"
#include "cull/total_order.h"
#include "util/text.h"

namespace tarnwick::cull {
namespace {

// Thresholds of the decision. Similarities compare as floats, like the products they come from.
constexpr double kMainFaceMinArea = 0.002;    // a main face is larger than this share of the image
constexpr double kMainFaceOfLargest = 0.15;   // ... and at least this share of the largest face
constexpr float kBlinkOver = 0.55F;           // a face blinks above this score
constexpr float kJoinStack = 0.85F;           // a frame joins the last stack from here
constexpr float kSimilarKeeper = 0.86F;       // two keepers of a stack are one picture from here
constexpr float kSimilarDetailKeeper = 0.78F; // ... or from here when either is a detail shot
constexpr float kRepeatKeeper = 0.93F;        // a keeper repeats a better one of the same orientation
constexpr float kRepeatDetailKeeper = 0.84F;  // ... or, both detail shots, of any orientation
constexpr double kFramingRatio = 1.8;         // face sizes further apart than this: other framings

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// The vector divided by its float norm; nothing when the norm is too small or not finite.
std::optional<std::vector<float>> normalised(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  if (!(norm > FLT_EPSILON) || !std::isfinite(norm)) return std::nullopt;
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

using Lanes = float __attribute__((vector_size(16)));

// Four floats from `at`, loaded as one vector. (Copied as an array of four vectors, they were
// also stored to the stack on every step, which doubled the time of the loop.)
Lanes lanes(const float* at) {
  Lanes v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Sixteen products of a and b added to the four running sums, four to each. Inlined, so that the
// sums stay in registers.
[[gnu::always_inline]] inline void add_sixteen(Lanes& s0, Lanes& s1, Lanes& s2, Lanes& s3, const float* a,
                                               const float* b) {
  s0 += lanes(a) * lanes(b);
  s1 += lanes(a + 4) * lanes(b + 4);
  s2 += lanes(a + 8) * lanes(b + 8);
  s3 += lanes(a + 12) * lanes(b + 12);
}

float lane_total(Lanes s0, Lanes s1, Lanes s2, Lanes s3) {
  const Lanes s = (s0 + s1) + (s2 + s3);
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// The sum of products in floats, in sixteen running sums held in four float vectors: the
// similarity checks are the whole cost of deciding, and one chain of scalar additions could not
// use the processor's vector lanes. The order of summation differs from a plain loop only in
// the last bits.
float dot(const float* a, const float* b, std::size_t n) {
  Lanes s0{}, s1{}, s2{}, s3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) add_sixteen(s0, s1, s2, s3, a + i, b + i);
  float sum = lane_total(s0, s1, s2, s3);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Where dot_below looks at its running sums: after each quarter of the vectors, in whole
// steps of dot's loop.
std::array<std::size_t, 3> quarter_marks(std::size_t n) {
  return {n / 4 / 16 * 16, n / 2 / 16 * 16, n * 3 / 4 / 16 * 16};
}

// The length of what follows each quarter mark of v.
std::array<double, 3> quarter_tails(const float* v, std::size_t n) {
  const std::array<std::size_t, 3> marks = quarter_marks(n);
  std::array<double, 3> tails{};
  for (std::size_t k = 0; k < 3; ++k) {
    double sum = 0;
    for (std::size_t i = marks[k]; i < n; ++i) sum += static_cast<double>(v[i]) * v[i];
    tails[k] = std::sqrt(sum);
  }
  return tails;
}

// dot(a, b), exactly as dot sums it, or nothing when it is sure to fall below `floor`: at each
// quarter mark the products still to come add at most the lengths of the two rests multiplied
// (Cauchy-Schwarz), and a running sum that stays below the floor with that added is given up.
// Photos of different scenes are told apart after the first quarter, and they are nearly all
// the pairs of a job. The running sums in floats are within a few millionths of the exact ones;
// the thousandth held back covers that.
std::optional<float> dot_below(const float* a, const float* b, std::size_t n, const std::array<double, 3>& a_tails,
                               const std::array<double, 3>& b_tails, float floor) {
  const std::array<std::size_t, 3> marks = quarter_marks(n);
  Lanes s0{}, s1{}, s2{}, s3{};
  std::size_t i = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    if (marks[k] == 0) continue;
    for (; i < marks[k]; i += 16) add_sixteen(s0, s1, s2, s3, a + i, b + i);
    const double most = static_cast<double>(lane_total(s0, s1, s2, s3)) + a_tails[k] * b_tails[k];
    if (most + 1e-3 < floor) return std::nullopt;
  }
  for (; i + 16 <= n; i += 16) add_sixteen(s0, s1, s2, s3, a + i, b + i);
  float sum = lane_total(s0, s1, s2, s3);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

bool is_portrait(const PickInput& in) { return in.height > in.width; }

// What the decision knows of one photo besides its input.
struct Assessment {
  std::vector<db::FaceSignal> main_faces;
  double largest_face = 0;
  std::uint32_t blinking = 0;
  double score = 0;
  bool soft = false;
  bool unsharp = false;
  bool weak = false;
  bool closed_eyes = false;
  bool detail = false;

  bool eligible() const { return !soft && !weak && !(blinking > 0 && closed_eyes); }
};

bool contains_lower(const std::vector<std::string>& texts, std::initializer_list<std::string_view> needles) {
  for (const std::string& text : texts) {
    const std::string lower = ascii_lower(text);
    for (std::string_view needle : needles) {
      if (lower.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

std::vector<db::FaceSignal> main_faces_of(const PickInput& in) {
  double largest = 0;
  for (const db::FaceSignal& f : in.faces) {
    if (!std::isnan(f.area)) largest = std::max(largest, f.area);
  }
  std::vector<db::FaceSignal> main;
  for (const db::FaceSignal& f : in.faces) {
    // NaN fails both comparisons, so a face of unknown size is never a main face.
    if (f.area > kMainFaceMinArea && f.area >= kMainFaceOfLargest * largest) main.push_back(f);
  }
  return main;
}

Assessment assess(const PickInput& in, std::vector<db::FaceSignal> main_faces, double peak_median,
                  double face_median) {
  Assessment a;
  a.main_faces = std::move(main_faces);
  const double rel = peak_median > 0 ? in.peak / peak_median : 0;
  double base = 0;
  if (a.main_faces.empty()) {
    a.soft = rel < 0.3;
    base = std::fmin(rel, 2.0);
  } else {
    double face_rel = 0;
    if (face_median > 0) {
      // The softest main face speaks for the photo. When none of them has a measured sharpness
      // (all NaN) nothing speaks for the faces: face_rel stays 0, as for a job whose faces have
      // no sharpness at all, so the photo scores on its smiles and is soft below rel 0.6.
      double softest = NAN;
      for (const db::FaceSignal& f : a.main_faces) softest = std::fmin(softest, f.sharp);
      if (!std::isnan(softest)) face_rel = softest / face_median;
      a.soft = rel < 0.3 || (face_rel < 0.35 && rel < 0.6);
    } else {
      a.soft = rel < 0.6;
    }
    double smiles = 0;
    for (const db::FaceSignal& f : a.main_faces) {
      if (f.blink > kBlinkOver) ++a.blinking;
      smiles += static_cast<double>(f.smile);
    }
    const double mean_smile = smiles / static_cast<double>(a.main_faces.size());
    base = std::fmin(face_rel, 2.0) + 0.8 * mean_smile;
    if (a.blinking > 0) base -= 1.5;
  }
  a.score = base;
  if (a.soft) a.score -= 1.0;
  if (in.verdict) a.score += (static_cast<double>(in.verdict->keep) - 7.0) * 0.25;

  for (const db::FaceSignal& f : a.main_faces) a.largest_face = std::max(a.largest_face, f.area);

  if (in.verdict) {
    const PickVerdict& v = *in.verdict;
    a.unsharp = issues_say_unsharp(v.issues);
    a.weak = v.keep < 5 || a.unsharp;
    a.closed_eyes = contains_lower(v.issues, {"closed eyes"});
    a.detail = v.moment == "rings" || v.moment == "venue" || v.moment == "details";
  }
  return a;
}

// A stack of the layout being decided: its members' positions in capture order, best first, and
// its keepers.
struct Stack {
  std::vector<std::size_t> members;
  std::vector<std::size_t> ranked;
  std::vector<std::size_t> keepers;
};

// What deciding which keepers repeat better ones works on: the keepers best first, and the two
// flags it sets by position.
struct Repeats {
  const std::vector<PickInput>& inputs;
  const std::vector<std::optional<std::vector<float>>>& unit;
  const std::vector<Assessment>& assessed;
  const std::vector<std::size_t>& keepers;  // highest score first
  std::vector<char>& accepted;
  std::vector<char>& duplicate;
};

// Whether keeper p repeats an accepted keeper k of similarity `sim`.
bool repeats_keeper(const Repeats& r, std::size_t p, std::size_t k, float sim) {
  if (r.assessed[p].detail && r.assessed[k].detail) return sim >= kRepeatDetailKeeper;
  return sim >= kRepeatKeeper && is_portrait(r.inputs[p]) == is_portrait(r.inputs[k]);
}

// Each keeper, best first, is accepted unless it repeats one accepted before it.
void drop_repeats_compared(const Repeats& r) {
  // The accepted keepers that have an embedding, their vectors side by side: this check is
  // quadratic in the job's keepers, and vectors scattered over the heap made it wait on memory.
  // A keeper without an embedding has similarity 0 to every other, below both thresholds, so it
  // can neither repeat nor be repeated.
  struct Accepted {
    std::size_t at;  // offset in `vectors`
    std::size_t length;
    std::size_t keeper;
  };
  std::vector<Accepted> accepted_list;
  std::vector<float> vectors;
  for (std::size_t p : r.keepers) {
    bool repeats = false;
    if (r.unit[p]) {
      const std::vector<float>& v = *r.unit[p];
      for (const Accepted& k : accepted_list) {
        if (k.length != v.size()) continue;  // similarity 0
        const float sim = std::clamp(dot(v.data(), vectors.data() + k.at, k.length), -1.0F, 1.0F);
        repeats = repeats_keeper(r, p, k.keeper, sim);
        if (repeats) break;
      }
    }
    if (repeats) {
      r.duplicate[p] = 1;
      continue;
    }
    r.accepted[p] = 1;
    if (r.unit[p]) {
      accepted_list.push_back({vectors.size(), r.unit[p]->size(), p});
      vectors.insert(vectors.end(), r.unit[p]->begin(), r.unit[p]->end());
    }
  }
}

// The same decision through what `likeness` remembers: a keeper is looked at only beside the
// photos alike to it, and only the keepers it did not know are compared with the others. Gives
// false, deciding nothing, when two keepers share an id, which it knows photos by.
bool drop_repeats_remembered(const Repeats& r, KeeperLikeness& likeness) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::uint32_t> slot_of(r.inputs.size(), 0);
  for (std::size_t p : r.keepers) {
    if (r.unit[p]) slot_of[p] = likeness.know(r.inputs[p].id, *r.unit[p]);
  }
  likeness.compare_new();
  std::vector<std::size_t> keeper_in(likeness.known(), kNone);  // by slot: the keeper's position
  for (std::size_t p : r.keepers) {
    if (!r.unit[p]) continue;
    if (keeper_in[slot_of[p]] != kNone) return false;
    keeper_in[slot_of[p]] = p;
  }
  for (std::size_t p : r.keepers) {
    bool repeats = false;
    if (r.unit[p]) {
      for (const KeeperLikeness::Alike& alike : likeness.alike(slot_of[p])) {
        const std::size_t k = keeper_in[alike.slot];
        if (k == kNone || !r.accepted[k]) continue;
        repeats = repeats_keeper(r, p, k, alike.similarity);
        if (repeats) break;
      }
    }
    (repeats ? r.duplicate : r.accepted)[p] = 1;
  }
  return true;
}

}  // namespace

std::uint32_t KeeperLikeness::know(std::int64_t id, const std::vector<float>& unit) {
  const auto [found, added] = slot_of_.try_emplace(id, static_cast<std::uint32_t>(ids_.size()));
  const std::uint32_t slot = found->second;
  if (added) {
    ids_.push_back(id);
    at_.push_back(vectors_.size());
    length_.push_back(unit.size());
    vectors_.insert(vectors_.end(), unit.begin(), unit.end());
    tails_.push_back(quarter_tails(unit.data(), unit.size()));
    alike_.emplace_back();
    waiting_.push_back(0);
  } else {
    // Compared bit for bit: a vector that is the same to the last bit gives the same
    // similarities, and only such a one may keep them.
    const bool same = length_[slot] == unit.size() &&
                      std::memcmp(vectors_.data() + at_[slot], unit.data(), unit.size() * sizeof(float)) == 0;
    if (same) return slot;
    for (const Alike& a : alike_[slot]) {
      std::erase_if(alike_[a.slot], [slot](const Alike& b) { return b.slot == slot; });
    }
    alike_[slot].clear();
    if (length_[slot] != unit.size()) {
      at_[slot] = vectors_.size();
      length_[slot] = unit.size();
      vectors_.resize(vectors_.size() + unit.size());
    }
    std::copy(unit.begin(), unit.end(), vectors_.begin() + static_cast<std::ptrdiff_t>(at_[slot]));
    tails_[slot] = quarter_tails(unit.data(), unit.size());
  }
  if (!waiting_[slot]) {
    waiting_[slot] = 1;
    new_.push_back(slot);
  }
  return slot;
}

void KeeperLikeness::compare_new() {
  // Below the lower of the two thresholds no pair of keepers is a repeat, whatever else holds.
  constexpr float kLowestRepeat = std::min(kRepeatKeeper, kRepeatDetailKeeper);
  // The new photos go in groups small enough to stay in the processor's cache while every known
  // vector is read once per group: read once per new photo, the vectors of a large job come from
  // memory each time.
  constexpr std::size_t kGroup = 32;
  std::sort(new_.begin(), new_.end());
  for (std::size_t first = 0; first < new_.size(); first += kGroup) {
    const std::size_t last = std::min(new_.size(), first + kGroup);
    for (std::uint32_t other = 0; other < ids_.size(); ++other) {
      const float* w = vectors_.data() + at_[other];
      for (std::size_t i = first; i < last; ++i) {
        const std::uint32_t slot = new_[i];
        // Two new photos are compared once, when the later slot meets the earlier.
        if (other == slot || (waiting_[other] && other > slot) || length_[slot] != length_[other]) continue;
        // The products are the same whichever vector comes first, so the similarity is the one
        // the comparison of the two keepers would compute.
        const std::optional<float> product =
            dot_below(vectors_.data() + at_[slot], w, length_[slot], tails_[slot], tails_[other], kLowestRepeat);
        if (!product) continue;
        const float sim = std::clamp(*product, -1.0F, 1.0F);
        if (sim >= kLowestRepeat) {
          alike_[slot].push_back({other, sim});
          alike_[other].push_back({slot, sim});
        }
      }
    }
  }
  for (const std::uint32_t slot : new_) waiting_[slot] = 0;
  new_.clear();
}

bool compare_capture_order(const PickInput& a, const PickInput& b) {
  if (a.dated != b.dated) return a.dated;
  if (a.dated && a.captured_at != b.captured_at) return a.captured_at < b.captured_at;
  // std::string compares its chars as unsigned bytes, a prefix first.
  return a.name < b.name;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  if (values.size() == 1) return values.front();
  std::sort(values.begin(), values.end(), total_less);
  const std::size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) * 0.5;
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return 0;
  return std::clamp(dot(a.data(), b.data(), a.size()), -1.0F, 1.0F);
}

bool issues_say_unsharp(const std::vector<std::string>& issues) {
  return contains_lower(issues, {"blur", "missed focus", "out of focus", "soft focus", "unreadable"});
}

PickLayout lay_out_picks(const std::vector<PickInput>& inputs) {
  const std::size_t n = inputs.size();
  PickLayout layout;
  // Capture order, as positions into the input.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (n > 1) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return compare_capture_order(inputs[a], inputs[b]);
    });
  }

  std::vector<std::optional<std::vector<float>>>& unit = layout.unit;
  unit.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (inputs[i].embedding) unit[i] = normalised(*inputs[i].embedding);
  }

  // Stacks: each photo is compared with the last stack only.
  struct Open {
    std::optional<std::vector<float>> sum;
    std::optional<std::vector<float>> mean;
  };
  Open last;
  for (std::size_t p : order) {
    if (unit[p] && !layout.stacks.empty()) {
      const std::vector<std::size_t>& members = layout.stacks.back();
      if (is_portrait(inputs[members.front()]) == is_portrait(inputs[p]) && last.mean &&
          cosine_similarity(*unit[p], *last.mean) >= kJoinStack) {
        layout.stacks.back().push_back(p);
        std::vector<float>& sum = *last.sum;
        const std::size_t len = std::min(sum.size(), unit[p]->size());
        for (std::size_t k = 0; k < len; ++k) sum[k] += (*unit[p])[k];
        last.mean = normalised(sum);
        continue;
      }
    }
    layout.stacks.push_back({p});
    last = Open{};
    if (unit[p]) {
      last.sum = *unit[p];
      last.mean = normalised(*last.sum);
    }
  }
  return layout;
}

bool same_layout(const PickInput& a, const PickInput& b) {
  const auto bits_equal = [](const std::optional<std::vector<float>>& x, const std::optional<std::vector<float>>& y) {
    if (x.has_value() != y.has_value()) return false;
    return !x || (x->size() == y->size() && std::memcmp(x->data(), y->data(), x->size() * sizeof(float)) == 0);
  };
  return a.id == b.id && a.dated == b.dated && a.captured_at == b.captured_at && a.name == b.name &&
         is_portrait(a) == is_portrait(b) && bits_equal(a.embedding, b.embedding);
}

CullPicks decide_picks(const std::vector<PickInput>& inputs, KeeperLikeness* likeness) {
  return decide_picks(inputs, lay_out_picks(inputs), likeness);
}

CullPicks decide_picks(const std::vector<PickInput>& inputs, const PickLayout& layout, KeeperLikeness* likeness) {
  const std::size_t n = inputs.size();
  CullPicks picks;
  if (n == 0) return picks;
  const std::vector<std::optional<std::vector<float>>>& unit = layout.unit;

  // Main faces, then the two job medians over every photo.
  std::vector<std::vector<db::FaceSignal>> main_faces(n);
  std::vector<double> face_sharps;
  std::vector<double> peaks;
  peaks.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    main_faces[i] = main_faces_of(inputs[i]);
    for (const db::FaceSignal& f : main_faces[i]) face_sharps.push_back(f.sharp);
    peaks.push_back(inputs[i].peak);
  }
  const double face_median = median_of(std::move(face_sharps));
  const double peak_median = median_of(std::move(peaks));

  std::vector<Assessment> assessed;
  assessed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    assessed.push_back(assess(inputs[i], std::move(main_faces[i]), peak_median, face_median));
  }
  auto score_desc = [&](std::size_t a, std::size_t b) {
    return total_less(assessed[b].score, assessed[a].score);
  };

  std::vector<Stack> stacks(layout.stacks.size());
  for (std::size_t s = 0; s < stacks.size(); ++s) stacks[s].members = layout.stacks[s];

  // Keepers within each stack, best first; a photo like one already kept is not kept again.
  for (Stack& stack : stacks) {
    stack.ranked = stack.members;
    std::stable_sort(stack.ranked.begin(), stack.ranked.end(), score_desc);
    for (std::size_t p : stack.ranked) {
      const Assessment& a = assessed[p];
      if (!a.eligible()) continue;
      bool similar = false;
      for (std::size_t k : stack.keepers) {
        const Assessment& b = assessed[k];
        const double big = std::max(a.largest_face, b.largest_face);
        const double small = std::min(a.largest_face, b.largest_face);
        if (a.largest_face > 0 && b.largest_face > 0 && big > kFramingRatio * small) continue;
        if (!unit[p] || !unit[k]) continue;
        const float threshold = (a.detail || b.detail) ? kSimilarDetailKeeper : kSimilarKeeper;
        if (cosine_similarity(*unit[p], *unit[k]) >= threshold) {
          similar = true;
          break;
        }
      }
      if (!similar) stack.keepers.push_back(p);
    }
  }

  // Keepers across stacks: a keeper that repeats a better one anywhere in the job is dropped.
  std::vector<std::size_t> all_keepers;
  for (const Stack& stack : stacks) all_keepers.insert(all_keepers.end(), stack.keepers.begin(), stack.keepers.end());
  if (all_keepers.size() >= 2) std::stable_sort(all_keepers.begin(), all_keepers.end(), score_desc);
  std::vector<char> accepted(n, 0);
  std::vector<char> duplicate(n, 0);
  const Repeats repeats{inputs, unit, assessed, all_keepers, accepted, duplicate};
  if (likeness == nullptr || !drop_repeats_remembered(repeats, *likeness)) drop_repeats_compared(repeats);

  // States and reasons, stack by stack; stacks are runs of the capture order, so the decisions
  // come out in capture order.
  picks.decisions.reserve(n);
  picks.stacks.reserve(stacks.size());
  for (std::size_t s = 0; s < stacks.size(); ++s) {
    const Stack& stack = stacks[s];
    PickStack out;
    for (std::size_t k : stack.keepers) {
      if (accepted[k]) out.keeper_ids.push_back(inputs[k].id);
    }
    const bool has_keeper = !out.keeper_ids.empty();
    std::optional<std::size_t> look;
    if (!has_keeper && !duplicate[stack.ranked.front()]) look = stack.ranked.front();

    for (std::size_t p : stack.members) {
      const Assessment& a = assessed[p];
      PickedPhoto pick;
      pick.id = inputs[p].id;
      pick.score = a.score;
      pick.faces = static_cast<std::uint32_t>(a.main_faces.size());
      pick.stack = static_cast<std::uint32_t>(s);
      if (accepted[p]) {
        pick.state = CullDecision::Keeper;
      } else if (look == p) {
        pick.state = CullDecision::Look;
      } else if (!a.eligible()) {
        pick.state = CullDecision::Reject;
      } else {
        pick.state = CullDecision::Similar;
      }
      if (a.soft || a.unsharp) pick.reasons.push_back(PickReason::SoftFocus);
      if (a.blinking > 0) pick.reasons.push_back(PickReason::EyesClosed);
      if (!accepted[p]) {
        pick.reasons.push_back(duplicate[p] || has_keeper ? PickReason::Duplicate : PickReason::NotChosen);
      }
      picks.decisions.push_back(std::move(pick));
      out.photo_ids.push_back(inputs[p].id);
    }
    out.best_id = inputs[stack.ranked.front()].id;
    picks.stacks.push_back(std::move(out));
  }

  for (std::size_t p = 0; p < n; ++p) {
    if (duplicate[p]) picks.duplicates.push_back(inputs[p].id);
  }
  std::sort(picks.duplicates.begin(), picks.duplicates.end());
  for (const PickInput& in : inputs) {
    if (in.verdict) picks.verdicts.push_back({in.id, *in.verdict});
  }
  std::sort(picks.verdicts.begin(), picks.verdicts.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return picks;
}

}  // namespace tarnwick::cull
