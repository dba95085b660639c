// The watch a pass keeps on its card, met with cards pulled and put into the reader while the
// job is paused: cards are tmpfs mounts kept in slots of their own and bound onto the reader's
// mount point while they are in, so that the same card can go back in.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/jobs.h"
#include "db/store.h"
#include "mounts/private_mounts.h"
#include "pipeline/source_watch.h"
#include "testing/files.h"
#include "testing/store_fixture.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class SourceWatchTest : public MountTest {
 protected:
  void SetUp() override {
    MountTest::SetUp();
    if (IsSkipped()) return;
    for (const char* name : {"own", "other"}) {
      slots_.push_back(std::make_unique<TmpfsMount>(dir_ / "slots" / name));
      ASSERT_EQ(slots_.back()->error(), "");
      // The second body's card: the same label, folders and names.
      put_file(slots_.back()->path() / "DCIM/IMG_0001.JPG", name);
    }
    insert("own");
    auto store = db::open_store(dir_ / "data");
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    ASSERT_TRUE(store_->with_conn([&](db::Connection& c) {
      return c.run("INSERT INTO jobs (id, created_at, source, source_label, folder_name, gallery_id, gallery_title, "
                   "status, preview_long_edge, preview_quality) VALUES ('j', '2026-06-01T10:00:00Z', ?1, "
                   "'EOS_DIGITAL', 'Wedding', '', '', 'running', 2048, 85)",
                   card().string());
    }));
    auto job = db::load_job(*store_, "j");
    ASSERT_TRUE(job) << job.error().text();
    job_ = *job;
  }

  void TearDown() override {
    pull();
    MountTest::TearDown();
  }

  fs::path card() const { return dir_ / "media" / "EOS_DIGITAL"; }

  void insert(const std::string& slot) {
    fs::create_directories(card());
    ASSERT_EQ(::mount((dir_ / "slots" / slot).c_str(), card().c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
  }
  void pull() { ::umount2(card().c_str(), MNT_DETACH); }

  std::string source_problem() {
    auto rows = first_column_texts(*store_, "SELECT source_problem FROM jobs WHERE id = 'j'");
    return rows.size() == 1 ? rows[0] : "(no job)";
  }

  std::vector<std::unique_ptr<TmpfsMount>> slots_;
  std::shared_ptr<db::Store> store_;
  db::JobRecord job_;
};

// The stages of a pass share its watch, and each looks again on its own after a pause. Once one
// of them found another card at the card's path, the pass takes nothing more from that path and
// keeps saying which card to put back, even when a stage looks later and finds the job's card
// there again: the files the first stage left wait for the Retry, which then starts from a card
// looked at afresh.
TEST_F(SourceWatchTest, AnotherCardFoundOnceKeepsThePassOffTheCardsPathWhateverComesAfter) {
  auto watch = pipeline::SourceWatch::look(*store_, job_);
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_FALSE(watch->gone());

  // Paused: the card pulled and the other body's card put in its place; a stage resumes.
  pull();
  insert("other");
  ASSERT_TRUE(watch->look_again());
  EXPECT_TRUE(watch->gone());
  ASSERT_TRUE(watch->note_gone());
  const std::string other_card = source_problem();
  EXPECT_TRUE(other_card.starts_with("The card in the reader is not the card this job started with (EOS_DIGITAL, "))
      << other_card;

  // The job's own card back before another stage of the pass looks again.
  pull();
  insert("own");
  ASSERT_TRUE(watch->look_again());
  EXPECT_TRUE(watch->gone());
  EXPECT_FALSE(watch->moved());
  ASSERT_TRUE(watch->note_gone());
  EXPECT_EQ(source_problem(), other_card);

  // The next pass finds the job's card and lets go of the problem.
  auto next = pipeline::SourceWatch::look(*store_, job_);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(next->gone());
  ASSERT_TRUE(next->clear_if_present());
  EXPECT_EQ(source_problem(), "(null)");
}

// A card pulled while the job is paused leaves the reader's mount point behind, an empty folder
// of the filesystem it was made on. A stage that looks then finds the card gone, not another card
// (which would keep the pass off the card's path for good): the job's card put back is taken.
TEST_F(SourceWatchTest, AnEmptyReaderIsACardGoneNotAnotherCard) {
  auto watch = pipeline::SourceWatch::look(*store_, job_);
  ASSERT_TRUE(watch) << watch.error().text();
  ASSERT_FALSE(watch->gone());

  pull();
  ASSERT_TRUE(fs::is_directory(card()));
  ASSERT_TRUE(watch->look_again());
  EXPECT_TRUE(watch->gone());
  ASSERT_TRUE(watch->note_gone());
  EXPECT_EQ(source_problem(), pipeline::source_gone_message(job_));

  insert("own");
  ASSERT_TRUE(watch->look_again());
  EXPECT_FALSE(watch->gone());
  ASSERT_TRUE(watch->clear_if_present());
  EXPECT_EQ(source_problem(), "(null)");
}

}  // namespace
}  // namespace tarnwick::testing
