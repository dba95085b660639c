#include "cull/cull_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "cull/cull_worker.h"
#include "db/cull.h"
#include "models/registry.h"
#include "db/jobs.h"
#include "testing/store_fixture.h"

namespace tarnwick::cull {
namespace {

// One scored photo as the test stores it.
struct Scored {
  double peak = 1.0;
  std::optional<std::vector<float>> embedding;
  bool faces_measured = true;  // false: scored without face models, faces never looked for
};

class CullViewTest : public tarnwick::testing::StoreTest {
 protected:
  // A job whose files have the given cull statuses; each "done" file gets signals (the next
  // entry of `scored`, or a sharp photo without an embedding).
  void add_job(const std::string& id, bool cull, const std::vector<std::string>& statuses,
               const std::vector<Scored>& scored = {}) {
    db::NewJob job;
    job.id = id;
    job.source = "/card";
    job.source_label = "EOS R5";
    job.folder_name = id;
    job.cull = cull;
    job.destinations = {(dir_ / "backup").string()};
    std::vector<db::NewJobFile> files;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      files.push_back({"DCIM/IMG_000" + std::to_string(i) + ".JPG", std::nullopt, 10, FileKind::Jpeg});
    }
    ASSERT_TRUE(db::insert_job(*store_, job, files));
    std::size_t next = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      sql("UPDATE files SET cull_status = '" + statuses[i] + "' WHERE job_id = '" + id + "' AND id = " +
          std::to_string(i));
      if (statuses[i] == "done") {
        const Scored s = next < scored.size() ? scored[next++] : Scored{};
        db::CullSignals signals;
        signals.captured_at = 1700000000 + static_cast<std::int64_t>(i);
        signals.peak = s.peak;
        signals.embedding = s.embedding;
        signals.width = 6000;
        if (s.faces_measured) signals.faces = std::vector<db::FaceSignal>{};
        ASSERT_TRUE(db::save_cull_signals(*store_, id, static_cast<std::int64_t>(i), signals));
      }
    }
  }

  void set(const std::string& job, int file, const std::string& assignments) {
    sql("UPDATE files SET " + assignments + " WHERE job_id = '" + job + "' AND id = " + std::to_string(file));
  }

  CullView view(const std::string& id) {
    auto v = build_cull_view(*cull_, *store_, previews(), id, clock_);
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : CullView{};
  }

  std::filesystem::path previews() const { return dir_ / "previews"; }

  std::shared_ptr<CullState> cull_ = new_cull_state({}, models::new_models_state("/nowhere"));
  FakeClock clock_;
};

const CullViewPhoto& photo(const CullView& v, std::int64_t id) {
  for (const CullViewPhoto& p : v.photos) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no entry for photo " << id;
  static const CullViewPhoto none;
  return none;
}

TEST_F(CullViewTest, AJobThatIsNotCulledGivesTheEmptyViewEvenWhileTheJudgeRunsOnTheGpu) {
  add_job("plain", false, {"done"});
  ASSERT_TRUE(cull_->judge_on_gpu.load());
  EXPECT_EQ(write_cull_view(view("plain")),
            R"({"counts":{"photos":0,"scored":0,"keepers":0,"look":0,"similar":0,"reject":0,"pending":0,)"
            R"("failed":0,"judged":0,"judging":0,"startedAt":null,"scoredAt":null,"doneAt":null,)"
            R"("judgeOnGpu":false},"stacks":[],"photos":[]})");
  EXPECT_FALSE(cached_entry(*cull_, "plain")) << "nothing else is read or decided";
}

// A photo scored without face models has no faces and no closed eyes because nobody looked: the
// view says whether faces were looked for, from the stored rows and from cached picks alike.
TEST_F(CullViewTest, SaysWhetherEachPhotosFacesWereLookedFor) {
  add_job("j", true, {"done", "done"}, {Scored{}, Scored{.faces_measured = false}});
  for (const char* build : {"picks decided", "picks from the cache"}) {
    const CullView v = view("j");
    ASSERT_EQ(v.photos.size(), 2u) << build;
    EXPECT_TRUE(photo(v, 0).faces_checked) << build;
    EXPECT_EQ(photo(v, 0).faces, 0u) << build;
    EXPECT_FALSE(photo(v, 1).faces_checked) << build;
    EXPECT_EQ(photo(v, 1).faces, 0u) << build;
    const std::string text = write_cull_view(v);
    EXPECT_NE(text.find(R"("faces":0,"facesChecked":true,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("faces":0,"facesChecked":false,)"), std::string::npos) << text;
  }
  EXPECT_TRUE(cached_entry(*cull_, "j"));
}

TEST_F(CullViewTest, AnUnknownJobFailsWithTheSentenceForAJobThatIsGone) {
  const auto v = build_cull_view(*cull_, *store_, previews(), "nope", clock_);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "This job no longer exists");
}

TEST_F(CullViewTest, CountsEveryStatusAndStampsScoredOnlyOnceNothingIsPending) {
  add_job("j", true, {"done", "done", "pending", "waiting_model", "failed"});
  CullView v = view("j");
  EXPECT_EQ(v.counts.photos, 5U);
  EXPECT_EQ(v.counts.scored, 2U);
  EXPECT_EQ(v.counts.pending, 2U);
  EXPECT_EQ(v.counts.failed, 1U);
  EXPECT_EQ(v.photos.size(), 2U) << "only scored photos with signals get an entry";
  EXPECT_EQ(v.counts.keepers + v.counts.look + v.counts.similar + v.counts.reject, v.photos.size());
  EXPECT_EQ(v.counts.scored_at, std::nullopt) << "photos are still pending";
  ASSERT_TRUE(cached_entry(*cull_, "j"));

  set("j", 2, "cull_status = 'failed'");
  set("j", 3, "cull_status = 'failed'");
  drop_cull_picks(*cull_, "j");
  v = view("j");
  EXPECT_TRUE(v.counts.scored_at.has_value());
  EXPECT_TRUE(v.counts.done_at.has_value()) << "the judge model is not ready, so nothing waits for it";
}

// Picks cached while the photos were still pending, then made stale by the photos' outcomes:
// the view that decides (the hand-off's, the sort's) decides them again and waits for the judge;
// the page's poll may be shown them for a moment, but says nothing is done from them.
TEST_F(CullViewTest, PicksOlderThanThePhotosOutcomesNeverSayTheCullIsDone) {
  models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{});
  add_job("j", true, {"pending", "pending", "pending"});
  ASSERT_TRUE(view("j").photos.empty());
  ASSERT_TRUE(cached_entry(*cull_, "j"));
  for (int id = 0; id < 3; ++id) {
    db::CullSignals signals;
    signals.captured_at = 1700000000 + id;
    signals.peak = 1.0 + id;
    signals.width = 6000;
    signals.faces = std::vector<db::FaceSignal>{};
    ASSERT_TRUE(db::save_cull_signals(*store_, "j", id, signals));
    ASSERT_TRUE(record_cull_outcome(*store_, *cull_, "j", id, "done", std::nullopt));
  }
  clock_.advance(std::chrono::milliseconds(500));  // well within the refresh interval

  const auto shown = build_cull_view(*cull_, *store_, previews(), "j", clock_, PicksRead::Recent);
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_TRUE(shown->photos.empty()) << "the poll is shown the picks of a moment ago";
  EXPECT_EQ(shown->counts.scored_at.has_value(), true);
  EXPECT_EQ(shown->counts.done_at, std::nullopt) << "picks without the scored photos judge nothing";

  const CullView decided = view("j");
  EXPECT_EQ(decided.photos.size(), 3U);
  EXPECT_GT(decided.counts.judging, 0U);
  EXPECT_EQ(decided.counts.done_at, std::nullopt) << "the judge has photos to see";
  EXPECT_FALSE(cached_entry(*cull_, "j")->stale) << "the decided picks are cached for the poll";
}

// Picks cached as current that lack a photo scored after them, as when its outcome is stored
// between a reader's look at the cache and the mark that follows the outcome: the deciding view
// sees the rows and the picks disagree, and decides again.
TEST_F(CullViewTest, CachedPicksThatLackAScoredPhotoAreDecidedAgain) {
  models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{});
  add_job("j", true, {"done", "pending"});
  ASSERT_EQ(view("j").photos.size(), 1U);
  db::CullSignals signals;
  signals.captured_at = 1700000001;
  signals.peak = 3.0;
  signals.width = 6000;
  ASSERT_TRUE(db::save_cull_signals(*store_, "j", 1, signals));
  ASSERT_TRUE(db::set_cull_status(*store_, "j", 1, "done", std::nullopt));  // its mark yet to come
  ASSERT_FALSE(cached_entry(*cull_, "j")->stale);
  EXPECT_EQ(view("j").photos.size(), 2U);
}

// Picks cached as current that were decided before a verdict, as when the verdict is stored
// between a reader's look at the cache and the mark that follows it. The verdict demotes the
// stack's keeper, which puts its next frame forward for the judge: the deciding view must see
// that frame waiting, not count the judge as finished from the picks of a moment ago.
TEST_F(CullViewTest, CachedPicksDecidedBeforeAVerdictAreDecidedAgain) {
  models::set_model_state(*cull_->models, models::kJudgeModelId, models::Ready{});
  const std::vector<float> alike{1.0f, 0.0f, 0.0f, 0.0f};
  add_job("j", true, {"done", "done"}, {Scored{.peak = 10, .embedding = alike}, Scored{.peak = 8, .embedding = alike}});
  const CullView before = view("j");
  ASSERT_EQ(photo(before, 0).judge_status, JudgeStatus::Waiting);
  ASSERT_EQ(photo(before, 1).judge_status, JudgeStatus::None) << "the weaker frame of the stack waits for nothing";
  ASSERT_EQ(before.counts.done_at, std::nullopt);

  const JudgeResult weak = Reply{"ceremony", 2, 2, {}, "Weak."};
  ASSERT_TRUE(db::store_judge_verdict(*store_, "j", 0, weak));  // its mark yet to come
  ASSERT_FALSE(cached_entry(*cull_, "j")->stale);

  const CullView after = view("j");
  EXPECT_EQ(photo(after, 0).judge_status, JudgeStatus::Done);
  EXPECT_EQ(photo(after, 1).judge_status, JudgeStatus::Waiting) << "the demoted keeper's stack has a new best";
  EXPECT_EQ(after.counts.judging, 1U);
  EXPECT_EQ(after.counts.done_at, std::nullopt) << "a photo still waits for the judge";
}

// A photo that cannot be decoded (a cut file) has its outcome: once nothing is pending the cull
// is over, even when no photo could be scored.
TEST_F(CullViewTest, AJobWhosePhotosAllFailedIsScoredAndDone) {
  add_job("cut", true, {"failed"});
  const CullView v = view("cut");
  EXPECT_EQ(v.counts.failed, 1U);
  EXPECT_EQ(v.counts.pending, 0U);
  EXPECT_TRUE(v.counts.scored_at.has_value()) << "the cut photo keeps the cull unfinished";
  EXPECT_TRUE(v.counts.done_at.has_value());
}

// The judge counts as able to run while its keeper hashes files that lie there at their
// catalogue sizes (right after a start), so nothing is stamped done before its verdicts; one
// byte more or less, a missing file or a keeper that failed on them is not waited for.
TEST(JudgeModelReady, ReadyOrFilesPresentAtTheirCatalogueSizes) {
  struct Case {
    const char* name;
    std::optional<models::ModelState> state;  // nothing: none recorded yet
    std::string model, projector;             // the files' contents; "-" is no file
    bool ready;
  };
  const Case cases[] = {
      {"ready", models::Ready{}, "model", "projector", true},
      {"no state yet, files in place", std::nullopt, "model", "projector", true},
      {"downloading, files in place", models::Downloading{}, "model", "projector", true},
      {"no state yet, a byte short", std::nullopt, "model", "projecto", false},
      {"no state yet, a byte more", std::nullopt, "model!", "projector", false},
      {"no state yet, projector missing", std::nullopt, "model", "-", false},
      {"keeper failed, files in place", models::Failed{"no digest"}, "model", "projector", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick::testing::TempDir dir;
    auto registry = models::new_models_state(dir.path());
    registry->catalogue = {{std::string(models::kJudgeModelId),
                            {{"gemma-4-e4b-it-q4_0.gguf", std::string(64, 'a'), {}, 5},
                             {"mmproj-gemma-4-e4b-it-bf16.gguf", std::string(64, 'b'), {}, 9}},
                            ""}};
    const auto folder = models::model_folder(*registry, models::kJudgeModelId);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "gemma-4-e4b-it-q4_0.gguf") << c.model;
    if (c.projector != "-") std::ofstream(folder / "mmproj-gemma-4-e4b-it-bf16.gguf") << c.projector;
    if (c.state) models::set_model_state(*registry, models::kJudgeModelId, *c.state);
    auto state = new_cull_state({}, registry);
    EXPECT_EQ(judge_model_ready(*state), c.ready);
  }
}

TEST_F(CullViewTest, ShowsOverridesVerdictsThumbsAndTurnsAsTheyAreStored) {
  const std::vector<float> same{1, 0, 0, 0};
  // Photos 0-2 are one stack (1 is its keeper), 3 and 4 stand alone (4 is soft: the look).
  add_job("j", true, {"done", "done", "done", "done", "done"},
          {{1.0, same}, {1.5, same}, {1.2, same}, {1.0, std::nullopt}, {0.1, std::nullopt}});
  set("j", 0, "cull_override = 'keeper', rotate = 6, judge_moment = 'dance', judge_model = 'gemma-old@1', "
              "judge_status = 'done', judge_keep = 9");
  set("j", 1, "cull_override = 'reject', judge_moment = 'dance', judge_model = 'gemma-old@1', "
              "judge_status = 'done', judge_keep = 9, judge_why = 'old', judge_people = 3");
  set("j", 2, "cull_override = 'keeper'");
  // A judge failure is stored like a verdict with keep 1; it must not make the photo weak.
  set("j", 3, "cull_override = '', judge_moment = 'other', judge_model = 'gemma-4-e4b-it@a69f018d', "
              "judge_status = 'failed', judge_keep = 1, judge_issues = '[]'");
  set("j", 4, "cull_override = 'look', judge_moment = 'dance', judge_model = 'gemma-4-e4b-it@a69f018d', "
              "judge_status = 'done', judge_keep = 8, judge_issues = '[\"tilted\"]', judge_why = 'nice', "
              "judge_people = 2");
  const auto thumb = cull_thumb_path(previews(), "j", 0);
  std::filesystem::create_directories(thumb.parent_path());
  std::ofstream(thumb) << "jpeg";

  const CullView v = view("j");
  ASSERT_EQ(v.stacks.size(), 3U);
  EXPECT_EQ(v.stacks[0].photo_ids, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(v.stacks[0].best_id, 1) << "the best is the picks' own, whatever the overrides";
  EXPECT_EQ(v.stacks[0].keeper_ids, (std::vector<std::int64_t>{2, 0}))
      << "overridden keepers by score; the overridden-away keeper is gone";
  EXPECT_EQ(v.stacks[2].keeper_ids, std::vector<std::int64_t>{});

  struct Row {
    std::int64_t id;
    CullDecision state, ai_state;
    bool overridden;
    JudgeStatus judge;
  };
  const Row expected[] = {
      {0, CullDecision::Keeper, CullDecision::Similar, true, JudgeStatus::None},     // older model, not asked
      {1, CullDecision::Reject, CullDecision::Keeper, true, JudgeStatus::Waiting},   // older model, asked again
      {2, CullDecision::Keeper, CullDecision::Similar, true, JudgeStatus::None},
      {3, CullDecision::Keeper, CullDecision::Keeper, false, JudgeStatus::Failed},   // "" is no override
      {4, CullDecision::Look, CullDecision::Look, false, JudgeStatus::Done},         // same as the picks
  };
  for (const Row& r : expected) {
    const CullViewPhoto& p = photo(v, r.id);
    EXPECT_EQ(p.state, r.state) << r.id;
    EXPECT_EQ(p.ai_state, r.ai_state) << r.id;
    EXPECT_EQ(p.overridden, r.overridden) << r.id;
    EXPECT_EQ(p.judge_status, r.judge) << r.id;
  }
  EXPECT_EQ(photo(v, 1).moment, std::nullopt) << "a verdict of an older model is none";
  EXPECT_EQ(photo(v, 1).keep_score, std::nullopt);
  EXPECT_EQ(photo(v, 1).why, std::nullopt);
  EXPECT_EQ(photo(v, 1).people_count, std::nullopt);
  EXPECT_EQ(photo(v, 1).issues, std::vector<std::string>{});
  EXPECT_EQ(photo(v, 3).keep_score, std::nullopt);
  EXPECT_EQ(photo(v, 4).moment, "dance");
  EXPECT_EQ(photo(v, 4).keep_score, 8);
  EXPECT_EQ(photo(v, 4).issues, std::vector<std::string>{"tilted"});
  EXPECT_EQ(photo(v, 4).why, "nice");
  EXPECT_EQ(photo(v, 4).people_count, 2);
  EXPECT_EQ(photo(v, 4).score, 0.1 - 1.0 + 0.25);
  EXPECT_EQ(photo(v, 0).rotate, 2) << "6 quarter turns show as 2";
  EXPECT_EQ(photo(v, 0).thumb, thumb.string());
  EXPECT_EQ(photo(v, 1).thumb, std::nullopt) << "no thumbnail file";
  EXPECT_EQ(photo(v, 0).name, "IMG_0000.JPG");

  EXPECT_EQ(v.counts.keepers, 3U);
  EXPECT_EQ(v.counts.look, 1U);
  EXPECT_EQ(v.counts.similar, 0U);
  EXPECT_EQ(v.counts.reject, 1U);
  EXPECT_EQ(v.counts.judged, 1U) << "only the current model's finished verdict";
  EXPECT_EQ(v.counts.judging, 1U) << "photo 1; the failed one does not wait";

  // The next view is served from the cached picks, reading the rows without their measurements:
  // it must show exactly the same.
  ASSERT_TRUE(cached_entry(*cull_, "j"));
  EXPECT_EQ(write_cull_view(view("j")), write_cull_view(v));
}

TEST_F(CullViewTest, TheWriterKeepsItsKeyOrderAndWritesFloatsAsFloats) {
  CullView v;
  v.counts.photos = 1;
  v.counts.started_at = "2026-01-05T14:03:22Z";
  v.counts.judge_on_gpu = true;
  v.stacks.push_back({0, {7}, 7, {7}});
  CullViewPhoto p;
  p.id = 7;
  p.name = "A \"quoted\"\n\xff.jpg";
  p.captured_at = 1700000000;
  p.state = CullDecision::Reject;
  p.ai_state = CullDecision::Keeper;
  p.overridden = true;
  p.reasons = {PickReason::SoftFocus, PickReason::EyesClosed, PickReason::Duplicate};
  p.faces = 2;
  p.faces_checked = true;
  p.score = 1.0;
  p.keep_score = 10;
  p.issues = {"blur"};
  p.judge_status = JudgeStatus::Waiting;
  p.width = 6000;
  p.rotate = 3;
  p.lens = "RF50mm";
  p.focal_mm = 50;
  p.f_number = 1.2;
  p.exposure = "1/200";
  p.iso = 400;
  v.photos.push_back(p);
  const std::string text = write_cull_view(v);
  EXPECT_EQ(text,
            R"({"counts":{"photos":1,"scored":0,"keepers":0,"look":0,"similar":0,"reject":0,"pending":0,"failed":0,)"
            R"("judged":0,"judging":0,"startedAt":"2026-01-05T14:03:22Z","scoredAt":null,"doneAt":null,)"
            R"("judgeOnGpu":true},"stacks":[{"id":0,"photoIds":[7],"bestId":7,"keeperIds":[7]}],)"
            R"("photos":[{"id":7,"name":"A \"quoted\"\n)"
            "\xef\xbf\xbd"
            R"(.jpg","thumb":null,"capturedAt":1700000000,"camera":null,"state":"reject","aiState":"keeper",)"
            R"("overridden":true,"stackId":0,"reasons":["soft","eyes","duplicate"],"faces":2,"facesChecked":true,"score":1.0,)"
            R"("moment":null,"why":null,"keepScore":10,"issues":["blur"],"peopleCount":null,"judgeStatus":"waiting",)"
            R"("width":6000,"height":0,"rotate":3,"lens":"RF50mm","focalMm":50.0,"fNumber":1.2,"exposure":"1/200",)"
            R"("iso":400}]})");

  for (auto [value, written] : {std::pair{0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"}, {-0.0, "-0.0"},
                                {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
                                {2.5177795440463832e16, "2.517779544046383e+16"}, {123456.0, "123456.0"},
                                {1.5e-7, "1.5e-7"}, {0.00012, "0.00012"}}) {
    v.photos[0].score = value;
    const std::string t = write_cull_view(v);
    EXPECT_NE(t.find(std::string("\"score\":") + written + ","), std::string::npos) << written << " in " << t;
  }
}

TEST_F(CullViewTest, APickScoreThatIsNotFiniteIsWrittenAsNull) {
  add_job("j", true, {"done"});
  CullPicks picks;
  picks.decisions.push_back(PickedPhoto{{}, 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, CullDecision::Keeper});
  picks.stacks.push_back(PickStack{{0}, {0}, 0});
  store_picks(*cull_, "j", picks, picks_generation(*cull_, "j"), clock_);
  const std::string text = write_cull_view(view("j"));
  EXPECT_NE(text.find(R"("score":null,)"), std::string::npos) << text;
}

TEST(JudgeCandidates, AreTheKeepersAndTheBestOfEveryStackWithoutOne) {
  CullPicks picks;
  picks.decisions = {{{}, 7, 1, 0, 0, CullDecision::Keeper},
                     {{}, 3, 1, 0, 1, CullDecision::Look},
                     {{}, 5, 1, 0, 1, CullDecision::Keeper}};
  picks.stacks = {{{7}, {7}, 7}, {{3, 5}, {}, 3}, {{9}, {}, 5}};
  EXPECT_EQ(judge_candidates(picks), (std::vector<std::int64_t>{3, 5, 7}));
}

}  // namespace
}  // namespace tarnwick::cull
