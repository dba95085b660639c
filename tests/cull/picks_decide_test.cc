/*
 * Checks how a list of photos is split into stacks, scored and given a state, and how the
 * similarity of keepers is remembered between decisions. Short photo descriptions are turned into
 * real inputs, run through the decision, and the result is flattened to text that is compared
 * whole. Two further tests hold the remembered similarities to a reference computed from nothing:
 * one through the decision itself, one pair by pair on the store of similarities. The last test
 * pins the small numeric and text helpers at their edges.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "cull/picks.h"
#include "testing/numbers.h"

namespace tarnwick::cull {
namespace {

// NaN marks the absence because every ordinary number, 0 included, is a valid angle. It compares
// unequal even to itself, so it has to be tested with std::isnan, as inputs_of does.
constexpr double kNoEmbedding = std::numeric_limits<double>::quiet_NaN();
using testing::kNaN;

// A unit vector at `degrees` in a plane, so two photos' cosine is the cosine of their angle
// difference: 25.84 degrees is a similarity of 0.9, 31 degrees 0.857, 36 degrees 0.809.
std::vector<float> at_angle(double degrees) {
  // Only the difference between two angles matters: 0 and 25.84 degrees give cos(25.84°) = 0.9,
  // and so do 10 and 35.84.
  const double r = degrees * std::numbers::pi / 180.0;
  // The two zeros leave the cosine alone and make the length 4, the same as the hand-written
  // embeddings in the cases. Vectors of unequal length would have similarity 0.
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0F, 0.0F};
}

// With the defaults a face neither blinks nor smiles, so it moves the score through its sharpness
// alone.
db::FaceSignal face(double area, double sharp, float blink = 0, float smile = 0) {
  db::FaceSignal f;
  f.area = area;
  f.sharp = sharp;
  f.blink = blink;
  f.smile = smile;
  return f;
}

// Stays an aggregate so that cases can name just the fields they vary. Designated initializers
// must follow declaration order, so moving a field here breaks the cases that use it together with
// its neighbours.
struct Photo {
  std::int64_t id;
  // Scores take the peak relative to the median of the case, so photos without faces that all keep
  // this default score exactly 1.
  double peak = 1.0;
  double angle = kNoEmbedding;  // kNoEmbedding: none stored
  std::vector<db::FaceSignal> faces = {};
  // Empty means the photo has not been judged, which differs from a low verdict: it neither adds
  // to the score nor makes the photo weak.
  std::optional<PickVerdict> verdict = std::nullopt;
  bool portrait = false;
  std::int64_t captured_at = 0;  // 0: the photo's id, so input order is capture order
  std::string name = {};
  std::optional<std::vector<float>> embedding = std::nullopt;  // overrides `angle`
};

// The defaults are neutral: "dance" is not a detail shot, and a keep of 7 adds (7 - 7) / 4 = 0 to
// the score, so verdict(7) only marks a photo as judged.
PickVerdict verdict(std::uint8_t keep, std::vector<std::string> issues = {}, std::string moment = "dance") {
  return PickVerdict{std::move(moment), std::move(issues), keep};
}

// Fills in what a case leaves out, so that the photos come out dated, in the order of their ids
// and in landscape unless the case says otherwise.
std::vector<PickInput> inputs_of(const std::vector<Photo>& photos) {
  std::vector<PickInput> inputs;
  for (const Photo& p : photos) {
    PickInput in;
    in.id = p.id;
    // Consecutive ids lie one second apart. A case that wants equal times has to set them itself,
    // as the capture order case does with 100.
    in.captured_at = p.captured_at != 0 ? p.captured_at : 1700000000 + p.id;
    // A negative time makes an undated photo: -1 is the smallest time in its case, yet that photo
    // must come last.
    in.dated = in.captured_at > 0;
    // Padding to four digits keeps the byte order of the names equal to the order of the ids up to
    // 9999; without it IMG_10 would sort before IMG_2.
    in.name = p.name.empty() ? fmt::format("IMG_{:04}.JPG", p.id) : p.name;
    in.peak = p.peak;
    // An explicit embedding wins over the angle. With neither, the input's embedding is left
    // untouched, which is how a case gets a photo that stands alone.
    if (p.embedding) {
      in.embedding = p.embedding;
    } else if (!std::isnan(p.angle)) {
      in.embedding = at_angle(p.angle);
    }
    in.faces = p.faces;
    in.verdict = p.verdict;
    // Turning the frame swaps the sides and keeps the pixel count, so orientation is the one thing
    // that changes.
    in.width = p.portrait ? 4000 : 6000;
    in.height = p.portrait ? 6000 : 4000;
    inputs.push_back(std::move(in));
  }
  return inputs;
}

// The enumerator's value is the index, so the words must stay in the order of the enumerators, and
// a new state needs a word here before it can be printed.
const char* word(CullDecision d) {
  static const char* const kWords[] = {"keeper", "look", "similar", "reject"};
  return kWords[static_cast<int>(d)];
}

// Indexed like the states above. This order is not the order reasons are printed in: a soft photo
// that was not chosen reads "soft,notChosen".
const char* word(PickReason r) {
  static const char* const kWords[] = {"notChosen", "soft", "eyes", "duplicate"};
  return kWords[static_cast<int>(r)];
}

// "id state score faces [reasons]" per decision, then "photos/keepers/best" per stack, then the
// duplicates: the whole result on a few lines that read like the rules.
std::string summary(const CullPicks& picks) {
  // The {:g} format keeps six significant digits, so 1 / 0.9 reads 1.11111 and the expected texts
  // don't depend on the last bits of a double.
  std::string out;
  for (const PickedPhoto& p : picks.decisions) {
    std::vector<std::string> reasons;
    // Reasons are printed in the order the decision gave them, unsorted, so the expected text
    // checks that order too.
    for (PickReason r : p.reasons) reasons.emplace_back(word(r));
    out += fmt::format("{} {} {:g} f{} [{}] s{}\n", p.id, word(p.state), p.score, p.faces, fmt::join(reasons, ","),
                       p.stack);
  }
  // A stack without keepers leaves its middle part empty and still names its best: "stack
  // 1,2,3//1".
  for (const PickStack& s : picks.stacks) {
    out += fmt::format("stack {}/{}/{}\n", fmt::join(s.photo_ids, ","), fmt::join(s.keeper_ids, ","), s.best_id);
  }
  // This line is written even with no duplicates, leaving a trailing space that the expected texts
  // must have.
  out += fmt::format("duplicates {}\n", fmt::join(picks.duplicates, ","));
  return out;
}

// The expected text is compared character by character, so it includes each line break and the
// order of the decisions.
struct Case {
  const char* what;
  std::vector<Photo> photos;
  const char* expected;
};

// A score can be traced by hand. Peaks 3, 1, 6 and 1.5 have the median 2.25, so the first photo
// scores 3 / 2.25 = 1.33333. The third would reach 2.67 but its sharpness counts as 2, and a keep
// of 4 adds (4 - 7) / 4 = -0.75, giving 1.25. Being soft costs 1: peak 0.2 against a median of 1
// gives -0.8.
TEST(DecidePicks, FollowsEachRuleOfStacksKeepersAndStates) {
  // Medians are taken over all photos of a case, across its stacks, so adding a photo to a case
  // can change the scores of the others.
  const Case cases[] = {
      {"no photos", {}, "duplicates \n"},
      {"one sharp photo is the keeper", {{.id = 1}}, "1 keeper 1 f0 [] s0\nstack 1/1/1\nduplicates \n"},
      {"every peak 0: all soft, the earlier of equal scores is the look",
       {{.id = 1, .peak = 0, .angle = 0}, {.id = 2, .peak = 0, .angle = 0}, {.id = 3, .peak = 0, .angle = 0}},
       "1 look -1 f0 [soft,notChosen] s0\n2 reject -1 f0 [soft,notChosen] s0\n3 reject -1 f0 [soft,notChosen] s0\n"
       "stack 1,2,3//1\nduplicates \n"},
      {"a portrait frame breaks the stack; the later landscape run repeats the first and loses its keeper",
       {{.id = 1, .peak = 1.0, .angle = 0},
        {.id = 2, .peak = 1.5, .angle = 0},
        {.id = 3, .peak = 1.0, .angle = 0},
        {.id = 4, .peak = 1.0, .angle = 0, .portrait = true},
        {.id = 5, .peak = 1.0, .angle = 0},
        {.id = 6, .peak = 1.2, .angle = 0}},
       "1 similar 1 f0 [duplicate] s0\n2 keeper 1.5 f0 [] s0\n3 similar 1 f0 [duplicate] s0\n"
       "4 keeper 1 f0 [] s1\n5 similar 1 f0 [notChosen] s2\n6 similar 1.2 f0 [duplicate] s2\n"
       "stack 1,2,3/2/2\nstack 4/4/4\nstack 5,6//6\nduplicates 6\n"},
      {"a stack whose kept frame repeats another stack's keeper shows its best as the look",
       {{.id = 1, .peak = 3.0, .angle = 0},
        {.id = 2, .peak = 1.0},
        {.id = 3, .peak = 6.0, .angle = 0, .verdict = verdict(4)},
        {.id = 4, .peak = 1.5, .angle = 5}},
       "1 keeper 1.33333 f0 [] s0\n2 keeper 0.444444 f0 [] s1\n3 look 1.25 f0 [notChosen] s2\n"
       "4 similar 0.666667 f0 [duplicate] s2\nstack 1/1/1\nstack 2/2/2\nstack 3,4//3\nduplicates 4\n"},
      {"no embedding, a zero one or an infinite one each stand alone",
       {{.id = 1, .angle = 0},
        {.id = 2, .embedding = std::vector<float>{0, 0, 0, 0}},
        {.id = 3, .angle = 25},
        {.id = 4, .embedding = std::vector<float>{std::numeric_limits<float>::infinity(), 0, 0, 0}}},
       "1 keeper 1 f0 [] s0\n2 keeper 1 f0 [] s1\n3 keeper 1 f0 [] s2\n4 keeper 1 f0 [] s3\n"
       "stack 1/1/1\nstack 2/2/2\nstack 3/3/3\nstack 4/4/4\nduplicates \n"},
      {"two frames at similarity 0.9: one keeper",
       {{.id = 1, .peak = 1.0, .angle = 0}, {.id = 2, .peak = 0.8, .angle = 25.84}},
       "1 keeper 1.11111 f0 [] s0\n2 similar 0.888889 f0 [duplicate] s0\nstack 1,2/1/1\nduplicates \n"},
      {"faces 0.05 and 0.1 of the image (ratio 2) are two framings: both keepers",
       {{.id = 1, .angle = 0, .faces = {face(0.05, 1)}}, {.id = 2, .angle = 25.84, .faces = {face(0.1, 1)}}},
       "1 keeper 1 f1 [] s0\n2 keeper 1 f1 [] s0\nstack 1,2/1,2/1\nduplicates \n"},
      {"faces 0.05 and 0.085 (ratio 1.7) are one framing",
       {{.id = 1, .angle = 0, .faces = {face(0.05, 1)}}, {.id = 2, .angle = 25.84, .faces = {face(0.085, 1)}}},
       "1 keeper 1 f1 [] s0\n2 similar 1 f1 [duplicate] s0\nstack 1,2/1/1\nduplicates \n"},
      {"main faces: above 0.002 and at least 0.15 of the largest",
       {{.id = 1, .faces = {face(0.5, 1), face(0.075, 1)}},
        {.id = 2, .faces = {face(0.5, 1), face(0.0749, 1)}},
        {.id = 3, .faces = {face(0.002, 1)}}},
       "1 keeper 1 f2 [] s0\n2 keeper 1 f1 [] s1\n3 keeper 1 f0 [] s2\nstack 1/1/1\nstack 2/2/2\nstack 3/3/3\n"
       "duplicates \n"},
      {"detail shots: similarity 0.809 inside a stack makes one picture of two",
       {{.id = 1, .peak = 1.0, .angle = 0, .verdict = verdict(7, {}, "rings")},
        {.id = 2, .peak = 0.2, .angle = 18, .verdict = verdict(7, {}, "rings")},
        {.id = 3, .peak = 1.0, .angle = 36, .verdict = verdict(7, {}, "rings")}},
       "1 keeper 1 f0 [] s0\n2 reject -0.8 f0 [soft,duplicate] s0\n3 similar 1 f0 [duplicate] s0\n"
       "stack 1,2,3/1/1\nduplicates \n"},
      {"... and two pictures when neither is a detail shot",
       {{.id = 1, .peak = 1.0, .angle = 0, .verdict = verdict(7, {}, "Rings")},
        {.id = 2, .peak = 0.2, .angle = 18, .verdict = verdict(7, {}, "ring")},
        {.id = 3, .peak = 1.0, .angle = 36, .verdict = verdict(7)}},
       "1 keeper 1 f0 [] s0\n2 reject -0.8 f0 [soft,duplicate] s0\n3 keeper 1 f0 [] s0\n"
       "stack 1,2,3/1,3/1\nduplicates \n"},
      {"two ring keepers of other stacks at 0.857, other orientations: the later repeats the first",
       {{.id = 1, .angle = 0, .verdict = verdict(7, {}, "rings")},
        {.id = 2, .angle = 31, .verdict = verdict(7, {}, "rings"), .portrait = true}},
       "1 keeper 1 f0 [] s0\n2 similar 1 f0 [duplicate] s1\nstack 1/1/1\nstack 2//2\nduplicates 2\n"},
      {"... not when they are not detail shots",
       {{.id = 1, .angle = 0, .verdict = verdict(7)}, {.id = 2, .angle = 31, .verdict = verdict(7), .portrait = true}},
       "1 keeper 1 f0 [] s0\n2 keeper 1 f0 [] s1\nstack 1/1/1\nstack 2/2/2\nduplicates \n"},
      {"blinking without a verdict can be kept; blink 0.55 is not blinking",
       {{.id = 1, .faces = {face(0.1, 1, 0.6F)}}, {.id = 2, .faces = {face(0.1, 1, 0.55F)}}},
       "1 keeper -0.5 f1 [eyes] s0\n2 keeper 1 f1 [] s1\nstack 1/1/1\nstack 2/2/2\nduplicates \n"},
      {"blinking confirmed by the judge is not kept; eyes closed in other words do not confirm",
       {{.id = 1, .faces = {face(0.1, 1, 0.6F)}, .verdict = verdict(7, {"Subject has CLOSED EYES"})},
        {.id = 2, .faces = {face(0.1, 1, 0.6F)}, .verdict = verdict(7, {"eyes closed"})}},
       "1 look -0.5 f1 [eyes,notChosen] s0\n2 keeper -0.5 f1 [eyes] s1\nstack 1//1\nstack 2/2/2\n"
       "duplicates \n"},
      {"two blinking faces cost 1.5 once; smiles add 0.8 times their mean",
       {{.id = 1, .faces = {face(0.1, 1, 0.9F, 1.0F), face(0.1, 1, 0.9F, 0.5F)}}},
       "1 keeper 0.1 f2 [eyes] s0\nstack 1/1/1\nduplicates \n"},
      {"reasons come soft, eyes, then duplicate",
       {{.id = 1, .peak = 1.0, .angle = 0, .faces = {face(0.1, 1)}},
        {.id = 2, .peak = 0.4, .angle = 0, .faces = {face(0.1, 0.1, 0.9F)}}},
       "1 keeper 1.81818 f1 [] s0\n2 reject -2.31818 f1 [soft,eyes,duplicate] s0\nstack 1,2/1/1\n"
       "duplicates \n"},
      {"keep 0, 4, 5 and 10: weak below 5, (keep - 7) / 4 on the score",
       {{.id = 1, .verdict = verdict(0)},
        {.id = 2, .verdict = verdict(4)},
        {.id = 3, .verdict = verdict(5)},
        {.id = 4, .verdict = verdict(10)}},
       "1 look -0.75 f0 [notChosen] s0\n2 look 0.25 f0 [notChosen] s1\n3 keeper 0.5 f0 [] s2\n"
       "4 keeper 1.75 f0 [] s3\nstack 1//1\nstack 2//2\nstack 3/3/3\nstack 4/4/4\nduplicates \n"},
      {"a judge's blurry says soft",
       {{.id = 1, .verdict = verdict(8, {"Slightly blurry"})}},
       "1 look 1.25 f0 [soft,notChosen] s0\nstack 1//1\nduplicates \n"},
      {"main faces whose sharpness is all NaN count as faces of no measured sharpness",
       {{.id = 1, .faces = {face(0.1, 1)}},
        {.id = 2, .faces = {face(0.1, 1)}},
        {.id = 3, .faces = {face(0.1, 1)}},
        {.id = 4, .faces = {face(0.1, std::nan(""), 0, 0.5F)}},
        {.id = 5, .peak = 0.5, .faces = {face(0.1, std::nan(""), 0, 0.5F)}}},
       "1 keeper 1 f1 [] s0\n2 keeper 1 f1 [] s1\n3 keeper 1 f1 [] s2\n4 keeper 0.4 f1 [] s3\n"
       "5 look -0.6 f1 [soft,notChosen] s4\nstack 1/1/1\nstack 2/2/2\nstack 3/3/3\nstack 4/4/4\nstack 5//5\n"
       "duplicates \n"},
      {"capture order: dated first, then time, then name byte by byte",
       {{.id = 1, .captured_at = 100, .name = "IMG_2.jpg"},
        {.id = 2, .captured_at = 100, .name = "IMG_10.jpg"},
        {.id = 3, .captured_at = 100, .name = "IMG_1.jpg"},
        {.id = 4, .captured_at = -1, .name = "A.jpg"},
        {.id = 5, .captured_at = 50, .name = "Z.jpg"}},
       "5 keeper 1 f0 [] s0\n3 keeper 1 f0 [] s1\n2 keeper 1 f0 [] s2\n1 keeper 1 f0 [] s3\n4 keeper 1 f0 [] s4\n"
       "stack 5/5/5\nstack 3/3/3\nstack 2/2/2\nstack 1/1/1\nstack 4/4/4\nduplicates \n"},
  };
  for (const Case& c : cases) {
    const std::vector<PickInput> inputs = inputs_of(c.photos);
    const CullPicks picks = decide_picks(inputs);
    EXPECT_EQ(summary(picks), c.expected) << c.what;
    // Compares the results themselves, including digits that the summary rounds away.
    EXPECT_EQ(decide_picks(inputs), picks) << c.what << ": the same photos give the same picks";
  }
}

// The judge decides a job's picks again after every cycle of verdicts, remembering which keepers
// are alike; each decision must be the one made from nothing. The steps change what the
// remembered likeness stands on: keepers demoted and promoted, detail shots (a lower threshold,
// any orientation), an embedding culled again, a photo gone and two inputs of one id.
TEST(DecidePicks, RememberedLikenessDecidesAsAFreshDecision) {
  // Stacks A (1, 2), B (3, 4), C (5, 6) like A, D (7) like B, then a portrait like A (8), a
  // photo without an embedding (9) and one whose embedding has another length (10).
  std::vector<Photo> photos = {
      {.id = 1, .peak = 1.0, .angle = 0},   {.id = 2, .peak = 1.2, .angle = 2},
      {.id = 3, .peak = 1.0, .angle = 90},  {.id = 4, .peak = 0.9, .angle = 91},
      {.id = 5, .peak = 1.1, .angle = 5},   {.id = 6, .peak = 1.0, .angle = 6},
      {.id = 7, .peak = 1.3, .angle = 92},  {.id = 8, .peak = 1.0, .angle = 1, .portrait = true},
      {.id = 9, .peak = 1.0},               {.id = 10, .peak = 1.0, .embedding = std::vector<float>(8, 0.35F)},
  };
  // Looks the photo up on each use because the steps erase and append, which would leave a kept
  // reference dangling. The id must be present, since the result is dereferenced at once.
  auto photo = [&](std::int64_t id) -> Photo& {
    return *std::find_if(photos.begin(), photos.end(), [id](const Photo& p) { return p.id == id; });
  };
  // The steps build on each other: each changes the list the previous one left, so their order
  // matters. Moving C to 45 degrees, for instance, puts it about 45 degrees from both A and B, a
  // cosine near 0.71 and too far to repeat either.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"nothing judged", [] {}},
      {"A's keeper turns out weak: its other frame is kept", [&] { photo(2).verdict = verdict(2); }},
      {"C's keeper scores above A's", [&] { photo(5).verdict = verdict(10); }},
      {"A's keeper and the portrait are details: they repeat across orientations",
       [&] {
         // Both must be details with a keep of 5 or more. They lie one degree apart, so until now
         // only their different orientations kept them from repeating each other.
         photo(1).verdict = verdict(8, {}, "details");
         photo(8).verdict = verdict(8, {}, "details");
       }},
      {"C culled again, its frames moved away from A", [&] { photo(5).angle = photo(6).angle = 45; }},
      {"D's photo gone", [&] { std::erase_if(photos, [](const Photo& p) { return p.id == 7; }); }},
      {"two inputs of one id", [&] { photos.push_back({.id = 3, .peak = 2.0, .angle = 3}); }},
  };
  // Lives outside the loop so that every step meets what the earlier ones left in it; a new one
  // per step would have nothing stale to get wrong.
  KeeperLikeness likeness;
  std::string last;
  for (const auto& [what, change] : steps) {
    change();
    const std::vector<PickInput> inputs = inputs_of(photos);
    // Decided without the memory, this is the reference, so the steps need no expected texts of
    // their own.
    const std::string fresh = summary(decide_picks(inputs));
    EXPECT_EQ(summary(decide_picks(inputs, &likeness)), fresh) << what;
    // Guards the test itself: a step that changed nothing would prove nothing. The first step
    // passes because a summary is never empty.
    EXPECT_NE(fresh, last) << what << ": each step changes the picks";
    last = fresh;
  }
  // Without this the test would also pass if the decision ignored the memory it was handed.
  EXPECT_GT(likeness.known(), 0u);
}

// Every pair of photos the likeness knows is listed as alike exactly when the picks' own
// similarity of the two reaches 0.84, with that similarity to the last bit, however the photos
// came: in one group, one by one, or with an embedding that changed. The embeddings are long
// enough for every step of the products' sums and lie around the thresholds.
TEST(KeeperLikeness, ListsThePairsThePicksWouldFindAlike) {
  std::vector<std::vector<float>> units;
  for (int photo = 0; photo < 40; ++photo) {
    // 45 is odd, so a sum taken in blocks of 4 or 8 leaves a remainder that must be added as well.
    std::vector<float> v(45);
    // The remainder photo % 4 picks the scene and the integer quotient photo / 4 the strength of
    // the turn: photos 0 to 3 are pure scenes, while photo 36 is scene 0 turned by 0.06 * 9 =
    // 0.54.
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Four scenes; each photo its scene turned a little, by a different amount.
      v[i] = static_cast<float>(std::cos(0.37 * static_cast<double>(i) * (1 + photo % 4)) +
                                0.06 * (photo / 4) * std::sin(1.3 * static_cast<double>(i * (photo + 1))));
    }
    // The squares are summed in double before anything is scaled; dividing while summing would mix
    // scaled and unscaled values.
    double norm = 0;
    for (float x : v) norm += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    units.push_back(std::move(v));
  }
  KeeperLikeness likeness;
  // Maps a photo's index to the slot it was given, since the lists of alike photos are asked for,
  // and answer, by slot.
  std::vector<std::uint32_t> slots(units.size());
  // Ids start at 100 and so never equal a photo's index. Calling this again for the same photo
  // hands over its current embedding under the same id.
  auto know = [&](std::size_t photo) { slots[photo] = likeness.know(static_cast<std::int64_t>(photo) + 100, units[photo]); };
  // Only the first `known` photos may be looked at: later ones have no slot yet, just the zero the
  // vector started with.
  auto check = [&](const char* when, std::size_t known) {
    std::size_t alike = 0;
    // Visits each pair in both directions, so the likeness must be listed on both sides.
    for (std::size_t a = 0; a < known; ++a) {
      for (std::size_t b = 0; b < known; ++b) {
        if (a == b) continue;
        const float sim = cosine_similarity(units[a], units[b]);
        const auto& listed = likeness.alike(slots[a]);
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const KeeperLikeness::Alike& x) { return x.slot == slots[b]; });
        // A float literal, because the similarity is a float; against the double 0.84 a value
        // right at the threshold could fall on the other side.
        if (sim >= 0.84F) {
          ++alike;
          // Has to be an ASSERT: it leaves the lambda before the next line dereferences an
          // iterator that found nothing.
          ASSERT_NE(found, listed.end()) << when << ": " << a << " and " << b << " at " << sim;
          // Exact equality on purpose, because a difference in the last bit could tip a pair over
          // a threshold.
          EXPECT_EQ(found->similarity, sim) << when << ": " << a << " and " << b;
        } else {
          EXPECT_EQ(found, listed.end()) << when << ": " << a << " and " << b << " at " << sim;
        }
      }
    }
    EXPECT_GT(alike, 0u) << when << ": the photos reach the thresholds";
    // Pairs are counted in both directions, so the ceiling for 30 photos is 30 * 29 = 870.
    EXPECT_LT(alike, known * (known - 1)) << when << ": and some stay below";
  };

  // None of these has been compared before, so this one comparison must find the pairs within the
  // new group.
  for (std::size_t photo = 0; photo < 30; ++photo) know(photo);
  likeness.compare_new();
  check("thirty at once", 30);
  // Each newcomer is compared before the next arrives, so its pairs are all with photos already
  // known.
  for (std::size_t photo = 30; photo < 40; ++photo) {
    know(photo);
    likeness.compare_new();
  }
  check("ten more one by one", 40);
  // Both swaps cross scenes: 3 and 36 belong to scenes 3 and 0, 7 and 21 to scenes 3 and 1. Pairs
  // listed for the old embeddings must therefore disappear and new ones appear.
  std::swap(units[3], units[36]);
  std::swap(units[7], units[21]);
  // All forty are handed over again, though only four differ; the other 36 must keep correct lists
  // too.
  for (std::size_t photo = 0; photo < 40; ++photo) know(photo);
  likeness.compare_new();
  check("four embeddings changed", 40);
  // Ids that come again replace their entry, so the count stays at 40.
  EXPECT_EQ(likeness.known(), 40u);
}

TEST(DecidePicks, SmallPiecesFollowTheirRules) {
  EXPECT_EQ(median_of({}), 0);
  EXPECT_EQ(median_of({3}), 3);
  EXPECT_EQ(median_of({3, 1, 2}), 2);
  // An even count takes the mean of the middle two: (2 + 3) / 2.
  EXPECT_EQ(median_of({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median_of({1, 2, std::nan("")}), 2) << "NaN sorts above every number";
  EXPECT_EQ(cosine_similarity({1, 0}, {1, 0, 0}), 0) << "lengths differ";
  // Empty vectors have equal lengths but nothing to compare, and the answer must be 0, not NaN.
  EXPECT_EQ(cosine_similarity({}, {}), 0);
  EXPECT_EQ(cosine_similarity({2, 0}, {2, 0}), 1) << "clamped";
  // The phrase is found inside a longer issue and whatever its case.
  EXPECT_TRUE(issues_say_unsharp({"Missed Focus on the bride"}));
  EXPECT_FALSE(issues_say_unsharp({}));
  // The same two words in the other order are not the phrase.
  EXPECT_FALSE(issues_say_unsharp({"focus missed"}));
}

}  // namespace
}  // namespace tarnwick::cull
