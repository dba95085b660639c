// A real job store with culled photos whose signals make known picks, a judge that answers from
// the photo's name, and a hand-off that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cull/cull_state.h"
#include "db/cull.h"
#include "db/store.h"
#include "handoff/handoff.h"
#include "judge/judge_pass.h"
#include "testing/temp_dir.h"

namespace tarnwick::judge::testing {

namespace fs = std::filesystem;

// A reply that keeps its photo a keeper.
inline Reply good_reply() { return Reply{"ceremony", 2, 8, {}, "Nice."}; }

// Answers from the photo's file name; by default a good reply. Records every question.
class FakeJudge {
 public:
  using Answer = std::function<JudgeResult(const std::string& name)>;

  void answer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  JudgePhoto judge() {
    return [this](const fs::path& photo, std::optional<FileKind>) -> JudgeResult {
      const std::string name = photo.filename().string();
      Answer answer;
      {
        std::lock_guard lock(mu_);
        asked_.push_back(name);
        answer = answer_;
      }
      return answer ? answer(name) : JudgeResult(good_reply());
    };
  }

  // The names asked about, in the order the questions came.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::map<std::string, int> asked_count() {
    std::map<std::string, int> counts;
    for (const auto& name : asked()) ++counts[name];
    return counts;
  }
  void forget() {
    std::lock_guard lock(mu_);
    asked_.clear();
  }

 private:
  std::mutex mu_;
  Answer answer_;
  std::vector<std::string> asked_;
};

// Answers with a fixed state and records the calls.
struct FakeHandoff {
  std::mutex mu;
  std::string state = "waiting";
  bool mirror_pending = false;
  std::optional<std::string> status_error;
  std::optional<std::string> sort_error;
  std::vector<std::string> calls;  // "status j", "sort j", "mirror j", and the pass's "originals j"

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }

  handoff::Handoff handoff() {
    return handoff::Handoff{
        [this](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
          record("status " + job.job.id);
          if (status_error) return fail(AppError::msg(*status_error));
          return handoff::HandoffStatus{.state = state};
        },
        [this](const handoff::HandoffJob& job) -> Result<handoff::HandoffStatus> {
          record("sort " + job.job.id);
          if (sort_error) return fail(AppError::msg(*sort_error));
          return handoff::HandoffStatus{.state = state, .mirror_pending = mirror_pending};
        },
        [this](std::shared_ptr<db::Store>, std::vector<std::string>, db::JobRecord job,
               std::shared_ptr<cull::CullState>, fs::path) { record("mirror " + job.id); },
    };
  }
};

class JudgeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = db::open_store(dir_ / "data");
    ASSERT_TRUE(s) << s.error().text();
    store_ = *s;
    cull_ = cull::new_cull_state({}, models::new_models_state(dir_ / "models"));
  }

  void exec(const std::string& sql) {
    auto r = store_->with_conn([&](db::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().text() << "\n" << sql;
  }

  std::optional<std::string> text(const std::string& sql) {
    std::optional<std::string> out;
    auto r = store_->with_conn([&](db::Connection& c) {
      return c.one_row(sql, [&](const db::Statement& row) -> Result<void> {
        auto v = row.get<std::optional<std::string>>(0);
        if (!v) return fail(v.error());
        out = *v;
        return {};
      });
    });
    EXPECT_TRUE(r) << r.error().text() << "\n" << sql;
    return out;
  }

  // A culled job that reads its photos from its card (select first), so the judge's path is the
  // card's folder joined with the photo's name.
  void add_job(const std::string& id, const std::string& created_at = "2026-01-01T00:00:00Z") {
    exec(fmt::format(
        "INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, status, "
        "preview_long_edge, preview_quality, cull, select_first) VALUES ('{}', '{}', '{}', 'CARD', 'Wedding', '', "
        "'', 'complete', 2048, 85, 1, 1)",
        id, created_at, (dir_ / "card").string()));
  }

  // A culled photo taken at second `at`, with sharpness `peak` and an embedding along `axis`:
  // photos in a row with the same axis form one stack, and the sharper one of them is its keeper.
  void add_photo(const std::string& job, std::int64_t id, const std::string& name, std::int64_t at, double peak,
                 int axis) {
    exec(fmt::format(
        "INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status, cull_status) "
        "VALUES ('{}', {}, '{}', 100, 'jpeg', 'done', 'done', 'done')",
        job, id, name));
    db::CullSignals signals;
    signals.captured_at = 1'700'000'000 + at;
    signals.sharp = peak;
    signals.peak = peak;
    signals.embedding = std::vector<float>(8, 0.0f);
    (*signals.embedding)[static_cast<std::size_t>(axis)] = 1.0f;
    signals.model = "dinov2-small@8b1f705a";
    signals.faces = std::vector<db::FaceSignal>{};
    signals.width = 6000;
    signals.height = 4000;
    auto r = db::save_cull_signals(*store_, job, id, signals);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Stores a verdict as the judge worker would.
  void set_verdict(const std::string& job, std::int64_t id, int keep, const std::string& model,
                   const std::string& status) {
    exec(fmt::format(
        "UPDATE files SET judge_moment = 'ceremony', judge_people = NULL, judge_keep = {}, judge_issues = '[]', "
        "judge_why = NULL, judge_model = '{}', judge_status = '{}' WHERE job_id = '{}' AND id = {}",
        keep, model, status, job, id));
  }

  JudgePassInput input() {
    return JudgePassInput{store_, cull_, handoff_.handoff(), dir_ / "previews", judge_.judge(), &system_clock(),
                          [this](const db::JobRecord& job) { handoff_.record("originals " + job.id); }};
  }

  tarnwick::testing::TempDir dir_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<cull::CullState> cull_;
  FakeJudge judge_;
  FakeHandoff handoff_;
};

}  // namespace tarnwick::judge::testing
