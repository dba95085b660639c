// A card that goes away while a job copies from it: pulled out of its reader (its filesystem
// unmounted under the job), or its folder renamed away. The job says so once, keeps the files it
// did not get to pending instead of failing each with the system's words, counts what it really
// copied, and with the card back a retry copies every file once. Another card put in its place,
// under the same label with the same folders and file names, is not the job's card: nothing of it
// is copied into the job.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/jobs.h"
#include "jobs/jobs_fixture.h"
#include "jobs/control.h"
#include "jobs/registry.h"
#include "jobs/snapshot.h"
#include "mounts/drive_job_fixture.h"
#include "mounts/fault_drive.h"
#include "mounts/fuse_drives.h"
#include "mounts/private_mounts.h"
#include "pipeline/runner.h"
#include "pipeline/source_watch.h"
#include "platform/credentials.h"
#include "platform/opener.h"
#include "testing/files.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kCardFiles = 12;

enum class Gone { Unmounted, FolderRenamed };

class CardPulledTest : public DriveJobTest {
 protected:
  void SetUp() override {
    DriveJobTest::SetUp();
    // A destination's copy between two files: the card goes while the job copies.
    after_write_ = [this](int written) {
      if (written == pull_at_) pull();
    };
  }
  // A card still in the reader is a mount in the test's folder, which would keep the folder from
  // being removed.
  ~CardPulledTest() override {
    if (gone_ == Gone::Unmounted) ::umount2(card().c_str(), MNT_DETACH);
  }

  fs::path card() const { return dir_ / "reader" / "EOS_DIGITAL"; }
  // The job's card's files, and the second body's card's under the same names.
  std::string file_bytes(int i) const { return random_bytes(20'000 + i, static_cast<std::uint32_t>(i)); }
  std::string other_bytes(int i) const { return random_bytes(20'000 + i, static_cast<std::uint32_t>(100 + i)); }

  // A card out of the reader keeps its filesystem (or its folder) in a slot of its own, so that
  // the same card can go back in: a tmpfs mounted once and bound onto the reader's mount point
  // while it is in, or a folder renamed to and from the reader's place.
  fs::path slot(const std::string& name) const { return dir_ / "slots" / name; }

  void make_card(const std::string& name, bool own) {
    if (gone_ == Gone::Unmounted) {
      cards_.push_back(std::make_unique<TmpfsMount>(slot(name)));
      ASSERT_EQ(cards_.back()->error(), "");
    }
    for (int i = 0; i < kCardFiles; ++i) {
      put_file(slot(name) / ("DCIM/IMG_" + std::to_string(i) + ".JPG"), own ? file_bytes(i) : other_bytes(i));
    }
  }

  void insert(const std::string& name) {
    if (gone_ == Gone::Unmounted) {
      fs::create_directories(card());
      ASSERT_EQ(::mount(slot(name).c_str(), card().c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    } else {
      fs::create_directories(card().parent_path());
      fs::rename(slot(name), card());
    }
    in_reader_ = name;
  }

  void pull() {
    if (gone_ == Gone::Unmounted) {
      // As a card reader's card is pulled: the filesystem is gone, the mount point stays.
      ::umount2(card().c_str(), MNT_DETACH);
    } else {
      fs::rename(card(), slot(in_reader_));
    }
  }

  void reset_reader(Gone gone) {
    if (gone_ == Gone::Unmounted) ::umount2(card().c_str(), MNT_DETACH);
    cards_.clear();
    gone_ = gone;
    for (const char* folder : {"reader", "slots", "a", "b"}) fs::remove_all(dir_ / folder);
    written_ = 0;
  }

  std::string start_job() {
    Json request{{"source", card().string()},
                 {"sourceLabel", "EOS_DIGITAL"},
                 {"destinations", {(dir_ / "a").string(), (dir_ / "b").string()}},
                 {"previewLongEdge", 512},
                 {"previewQuality", 85},
                 {"pairMode", "both"}};
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    auto answer = call("start_job", {{"request", request}});
    EXPECT_TRUE(answer) << answer.error();
    return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  }

  // Starts the job and pauses it once two copies are verified, from the fifth copy written on,
  // and waits until both drives' copies in hand are given up. The job's id, empty on failure.
  std::string start_job_paused_after_fifth_write() {
    pull_at_ = -1;
    after_write_ = [this](int written) {
      if (written != 5) return;
      std::string job;
      for (int i = 0; i < 5000 && job.empty(); ++i) {
        {
          std::lock_guard lock(paused_job_mutex_);
          job = paused_job_;
        }
        if (job.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      pause_once_verified(job, 2);
    };
    {
      std::lock_guard lock(paused_job_mutex_);
      paused_job_.clear();
    }
    const std::string started = start_job();
    {
      std::lock_guard lock(paused_job_mutex_);
      paused_job_ = started;
    }
    if (started.empty()) return started;
    if (!wait_let_go(started, {dir_ / "a", dir_ / "b"})) {
      ADD_FAILURE() << "the job's copies in hand were not given up at the pause";
      return {};
    }
    return started;
  }

  // How many copies have each status.
  std::map<std::string, int> copy_statuses(const std::string& id) {
    std::map<std::string, int> out;
    auto r = state_->store->with_conn([&](db::Connection& c) {
      return c.each_row("SELECT status FROM copies WHERE job_id = ?1",
                        [&](const db::Statement& row) -> Result<void> {
                          ++out[*row.get<std::string>(0)];
                          return {};
                        },
                        id);
    });
    EXPECT_TRUE(r);
    return out;
  }

  // The card's bytes verified on the drive that holds the most of them.
  std::int64_t most_on_a_drive(const std::string& id) {
    std::int64_t bytes = 0;
    auto r = state_->store->with_conn([&](db::Connection& c) {
      return c.each_row(
          "SELECT max(held) FROM (SELECT sum(f.size) AS held FROM files f JOIN copies c ON c.job_id = f.job_id AND "
          "c.file_id = f.id WHERE f.job_id = ?1 AND c.status = 'verified' GROUP BY c.dest_idx)",
          [&](const db::Statement& row) -> Result<void> {
            bytes = row.get<std::int64_t>(0).value_or(0);
            return {};
          },
          id);
    });
    EXPECT_TRUE(r);
    return bytes;
  }

  // The copies on drive `drive` of the job's files, each as "IMG_<i>.JPG own" or "... other"
  // by whose bytes it holds, in file order.
  std::vector<std::string> whose_copies(const std::string& id, const char* drive) {
    auto job = db::load_job(*state_->store, id);
    EXPECT_TRUE(job);
    std::vector<std::string> out;
    for (int i = 0; job && i < kCardFiles; ++i) {
      const fs::path copy = dir_ / drive / job->folder_name / ("DCIM/IMG_" + std::to_string(i) + ".JPG");
      if (!fs::exists(copy)) continue;
      const std::string bytes = read_text(copy);
      out.push_back(fmt::format("IMG_{}.JPG {}", i,
                                bytes == file_bytes(i) ? "own" : bytes == other_bytes(i) ? "other" : "neither"));
    }
    return out;
  }

  Gone gone_ = Gone::Unmounted;
  int pull_at_ = 0;
  std::vector<std::unique_ptr<TmpfsMount>> cards_;
  std::string in_reader_;
  // The job start_job_paused_after_fifth_write started, for the copy hook that pauses it.
  std::mutex paused_job_mutex_;
  std::string paused_job_;
};

TEST_F(CardPulledTest, TheJobSaysOnceThatTheCardWentAndARetryWithItBackCopiesEveryFileOnce) {
  for (Gone gone : {Gone::Unmounted, Gone::FolderRenamed}) {
    SCOPED_TRACE(gone == Gone::Unmounted ? "unmounted" : "folder renamed");
    reset_reader(gone);
    pull_at_ = 5;  // the fifth copy written, of twelve files to two drives
    make_card("own", true);
    insert("own");
    const std::string id = start_job();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");

    // Nothing failed on its own: what was not copied waits for the card.
    auto statuses = copy_statuses(id);
    EXPECT_EQ(statuses.count("failed"), 0u) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses["pending"], 0);
    EXPECT_GT(statuses["verified"], 0);

    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    ASSERT_TRUE(summary) << summary.error().text();
    const Json& attention = (*summary)["attention"];
    ASSERT_EQ(attention.size(), 1u) << attention.dump();
    EXPECT_EQ(attention[0]["stage"], "source");
    EXPECT_EQ(attention[0]["reason"],
              "EOS_DIGITAL was removed before every file was copied. Put the card back and press Retry.");
    EXPECT_EQ((*summary)["attentionTotal"], 1);
    EXPECT_EQ((*summary)["backupComplete"], false);
    // What the job says it copied is what reached the drives, not the card's whole size.
    EXPECT_EQ((*summary)["copiedBytes"], most_on_a_drive(id));
    EXPECT_LT((*summary)["copiedBytes"].get<std::int64_t>(), (*summary)["totalBytes"].get<std::int64_t>());

    // With the card back, the retry copies the rest, each file once, and the problem goes.
    insert("own");
    pull_at_ = -1;
    auto retried = call("retry_failed", {{"jobId", id}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(wait_run_ended(id), "complete");
    EXPECT_EQ(copy_statuses(id), (std::map<std::string, int>{{"verified", 2 * kCardFiles}}));
    std::vector<std::string> expected = {"DCIM"};
    for (int i = 0; i < kCardFiles; ++i) expected.push_back("DCIM/IMG_" + std::to_string(i) + ".JPG");
    std::sort(expected.begin(), expected.end());
    auto job = db::load_job(*state_->store, id);
    ASSERT_TRUE(job);
    for (const char* drive : {"a", "b"}) {
      const fs::path folder = dir_ / drive / job->folder_name;
      EXPECT_EQ(entries_under(folder), expected) << drive;
      for (int i = 0; i < kCardFiles; ++i) {
        EXPECT_EQ(xxh128_text(read_text(folder / ("DCIM/IMG_" + std::to_string(i) + ".JPG"))), xxh128_text(file_bytes(i)))
            << drive << " " << i;
      }
    }
    auto after = jobs::build_job_summary(*state_->store, id, nullptr, {});
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["attention"], Json::array());
  }
}

// The card pulled while a copy is in the middle of a file: the copy's next read of the card fails
// with the system's words, as no file on a card that is there fails. The copy failed with the
// card, not on its own: it waits with the files after it, and the job says once that the card
// went, not that the card could not be read at that file. With the card back, Retry copies them.
TEST_F(CardPulledTest, ACopyCutOffByThePulledCardWaitsForItAndTheJobSaysOnlyThatItWent) {
  if (auto problem = fault_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  pull_at_ = -1;
  // Every read reaches the card's server, as every read of a card reaches the card.
  FaultDrive reader(card(), dir_ / "card-faults.json", true);
  const std::vector<std::string> bytes = {random_bytes(3000, 1), random_bytes((9u << 20) + 5, 2),
                                          random_bytes(4000, 3)};  // the second: three chunks
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    put_file(slot("own") / fmt::format("DCIM/IMG_{}.JPG", i), bytes[i]);
  }
  ASSERT_EQ(reader.plug(slot("own")), "");
  std::atomic<bool> pulled{false};
  // The copy names the card's file by its open handle, so the file is told by its size: part of
  // the second file has been read, more than the others hold, and not all of it.
  after_chunk_ = [&](const fs::path&, std::uint64_t bytes_read) {
    if (bytes_read > bytes[2].size() && bytes_read < bytes[1].size() && !pulled.exchange(true)) {
      EXPECT_EQ(reader.pull(), "");
    }
  };
  fs::create_directories(dir_ / "a");
  auto answer = call("start_job", {{"request", Json{{"source", card().string()},
                                                    {"sourceLabel", "EOS_DIGITAL"},
                                                    {"destinations", {(dir_ / "a").string()}},
                                                    {"previewLongEdge", 512},
                                                    {"previewQuality", 85},
                                                    {"pairMode", "both"}}}});
  ASSERT_TRUE(answer && answer->is_string()) << (answer ? answer->dump() : answer.error());
  const std::string id = answer->get<std::string>();
  EXPECT_EQ(wait_run_ended(id), "attention");
  ASSERT_TRUE(pulled.load()) << "the card was never pulled: the test shows nothing";

  EXPECT_EQ(copies(id), (std::vector<std::string>{"verified -", "pending -", "pending -"}));
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  std::vector<std::string> items;
  for (const Json& item : (*summary)["attention"]) {
    items.push_back(item["stage"].get<std::string>() + " " + item["reason"].get<std::string>());
  }
  EXPECT_EQ(items, std::vector<std::string>{"source EOS_DIGITAL was removed before every file was copied. Put the "
                                            "card back and press Retry."});

  after_chunk_ = nullptr;
  ASSERT_EQ(reader.plug(slot("own")), "");
  auto retried = call("retry_failed", {{"jobId", id}});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  EXPECT_EQ(copies(id), std::vector<std::string>(bytes.size(), "verified -"));
  auto job = db::load_job(*state_->store, id);
  ASSERT_TRUE(job);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    EXPECT_EQ(xxh128_text(read_text(dir_ / "a" / job->folder_name / fmt::format("DCIM/IMG_{}.JPG", i))),
              xxh128_text(bytes[i]))
        << i;
  }
}

// A retry while the card is still out, when both drives have gone too: no copy stage gets as
// far as the card, so the card's sentence from the run before is the only thing that says it.
// The job lists the card with the drives until the card is back.
TEST_F(CardPulledTest, ARetryWithTheCardStillOutKeepsSayingSoBesideTheDrivesThatWent) {
  reset_reader(Gone::Unmounted);
  pull_at_ = 5;
  make_card("own", true);
  insert("own");
  const std::string id = start_job();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "attention");

  pull_at_ = -1;
  for (const char* drive : {"a", "b"}) fs::rename(dir_ / drive, dir_ / (std::string(drive) + "-away"));
  auto retried = call("retry_failed", {{"jobId", id}});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  std::vector<std::string> stages;
  for (const Json& item : (*summary)["attention"]) stages.push_back(item["stage"].get<std::string>());
  ASSERT_EQ(stages, (std::vector<std::string>{"source", "backup", "backup"})) << (*summary)["attention"].dump();
  EXPECT_EQ((*summary)["attention"][0]["reason"],
            "EOS_DIGITAL was removed before every file was copied. Put the card back and press Retry.");
}

// The second body's card, put in the reader in the first one's place (the same label, folders
// and file names, other photos), or another folder put where the source folder was: a retry
// copies none of it into the job, fails nothing, and says once which card to put back. With the
// job's own card back the retry finishes the job with that card's photos alone.
TEST_F(CardPulledTest, AnotherCardInTheReaderIsNotCopiedIntoTheJobAndTheJobsOwnCardFinishesIt) {
  for (Gone gone : {Gone::Unmounted, Gone::FolderRenamed}) {
    SCOPED_TRACE(gone == Gone::Unmounted ? "another card" : "another folder");
    reset_reader(gone);
    pull_at_ = 5;
    make_card("own", true);
    make_card("other", false);
    insert("own");
    const std::string id = start_job();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(wait_run_ended(id), "attention");
    const auto verified_before = copy_statuses(id)["verified"];

    insert("other");
    pull_at_ = -1;
    auto retried = call("retry_failed", {{"jobId", id}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(wait_run_ended(id), "attention");
    auto statuses = copy_statuses(id);
    EXPECT_EQ(statuses["verified"], verified_before);
    EXPECT_EQ(statuses.count("failed"), 0u) << ::testing::PrintToString(statuses);
    for (const char* drive : {"a", "b"}) {
      for (const std::string& copy : whose_copies(id, drive)) EXPECT_TRUE(copy.ends_with(" own")) << drive << " " << copy;
    }
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    ASSERT_TRUE(summary) << summary.error().text();
    const Json& attention = (*summary)["attention"];
    ASSERT_EQ(attention.size(), 1u) << attention.dump();
    EXPECT_EQ(attention[0]["stage"], "source");
    EXPECT_EQ(attention[0]["reason"],
              gone == Gone::Unmounted
                  ? "The card in the reader is not the card this job started with (EOS_DIGITAL, 33.6 MB): put that "
                    "card back and press Retry."
                  : "The folder " + card().string() +
                        " is not the folder this job started with: put that folder back and press Retry.");
    EXPECT_EQ((*summary)["backupComplete"], false);

    pull();
    insert("own");
    retried = call("retry_failed", {{"jobId", id}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(wait_run_ended(id), "complete");
    std::vector<std::string> all_own;
    for (int i = 0; i < kCardFiles; ++i) all_own.push_back(fmt::format("IMG_{}.JPG own", i));
    std::sort(all_own.begin(), all_own.end());
    for (const char* drive : {"a", "b"}) {
      auto copies = whose_copies(id, drive);
      std::sort(copies.begin(), copies.end());
      EXPECT_EQ(copies, all_own) << drive;
    }
  }
}

// A card reader's device node serves every card put in it: the job's card pulled while the job
// is paused and the second body's card put in gives a filesystem on the same /dev/loopN, with
// the same label, the same root folder (inode 1 through FUSE) and, since the kernel gives an
// unmounted mount's id to the next one, often the same mount id; its photos even have the same
// names, sizes and times. Nothing of it is copied on resume, and the job says once which card it
// needs.
TEST_F(CardPulledTest, ACardSwappedAtTheSameDeviceNodeWhileTheJobIsPausedIsNotCopied) {
  if (auto problem = fuse_drives_problem(); !problem.empty()) GTEST_SKIP() << problem;
  reset_reader(Gone::Unmounted);
  auto mount_card = [](const std::string& device, const fs::path& where) {
    fs::create_directories(where);
    return run_program({"/usr/sbin/mount.exfat-fuse", device, where.string()});
  };
  auto unmount = [](const fs::path& where) {
    for (int i = 0; i < 500 && ::umount2(where.c_str(), 0) != 0; ++i) {
      if (errno != EBUSY) return std::string(std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  };
  // Both cards written alike, but for their bytes: one photo time, in even seconds.
  for (const auto& [name, own] : {std::pair{"own", true}, std::pair{"other", false}}) {
    const fs::path image = dir_ / (std::string(name) + ".img");
    ASSERT_EQ(make_image(image, ImageFormat::Exfat, "EOS_DIGITAL"), "");
    LoopDevice loop;
    ASSERT_EQ(loop.attach(image), "");
    ASSERT_EQ(mount_card(loop.node(), slot(name)), "");
    for (int i = 0; i < kCardFiles; ++i) {
      const fs::path file = slot(name) / ("DCIM/IMG_" + std::to_string(i) + ".JPG");
      put_file(file, own ? file_bytes(i) : other_bytes(i));
      const struct timespec times[2] = {{1'717'239'612, 0}, {1'717'239'612, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    ASSERT_EQ(unmount(slot(name)), "");
  }
  std::optional<LoopDevice> reader(std::in_place);
  ASSERT_EQ(reader->attach(dir_ / "own.img"), "");
  const int node = reader->number();
  ASSERT_EQ(mount_card(reader->node(), card()), "");
  reader->release();  // the mount holds the device now, as a reader's card is held by its mount

  // Paused after the fifth copy written (the copies in hand at both drives given up).
  const std::string id = start_job_paused_after_fifth_write();
  ASSERT_FALSE(id.empty());
  ASSERT_GE(copy_statuses(id)["verified"], 2);

  // The card pulled, and the other one put into the same reader.
  ASSERT_EQ(unmount(card()), "");
  reader.emplace();
  ASSERT_EQ(reader->attach(dir_ / "other.img", node), "");
  ASSERT_EQ(mount_card(reader->node(), card()), "");
  reader->release();
  auto resumed = call("resume_job", {{"jobId", id}});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(wait_run_ended(id), "attention");
  // The other card's photos have the job's names, sizes and times: only their bytes tell them.
  auto statuses = copy_statuses(id);
  EXPECT_GT(statuses["pending"], 0) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.count("failed"), 0u) << ::testing::PrintToString(statuses);
  for (const char* drive : {"a", "b"}) {
    for (const std::string& copy : whose_copies(id, drive)) EXPECT_TRUE(copy.ends_with(" own")) << drive << " " << copy;
  }
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_EQ((*summary)["attention"].size(), 1u) << (*summary)["attention"].dump();
  EXPECT_TRUE((*summary)["attention"][0]["reason"].get<std::string>().starts_with(
      "The card in the reader is not the card this job started with (EOS_DIGITAL, "))
      << (*summary)["attention"][0]["reason"];
  EXPECT_EQ(unmount(card()), "");
}

// The job's own card pulled while the job is paused and pushed back in, at its old place or, as
// a desktop mounts it when the old mount point is still there, at another one: on Resume the job
// looks for its card again, finds it, and copies the rest from it; nothing says it was removed.
TEST_F(CardPulledTest, TheJobsCardPutBackWhileItIsPausedIsFoundOnResume) {
  for (const bool elsewhere : {false, true}) {
    SCOPED_TRACE(elsewhere ? "mounted at another place" : "mounted at its place");
    reset_reader(Gone::Unmounted);
    make_card("own", true);
    insert("own");
    const std::string id = start_job_paused_after_fifth_write();
    ASSERT_FALSE(id.empty());
    after_write_ = nullptr;

    pull();
    const fs::path back = elsewhere ? card().parent_path() / "EOS_DIGITAL1" : card();
    fs::create_directories(back);
    ASSERT_EQ(::mount(slot("own").c_str(), back.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    auto resumed = call("resume_job", {{"jobId", id}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(wait_run_ended(id), "complete");
    auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ((*summary)["attention"], Json::array());
    EXPECT_EQ(copy_statuses(id), (std::map<std::string, int>{{"verified", 2 * kCardFiles}}));
    for (const char* drive : {"a", "b"}) {
      auto copies = whose_copies(id, drive);
      EXPECT_EQ(copies.size(), static_cast<std::size_t>(kCardFiles)) << drive;
      for (const std::string& copy : copies) EXPECT_TRUE(copy.ends_with(" own")) << drive << " " << copy;
    }
    ::umount2(back.c_str(), MNT_DETACH);
  }
}

// A pause short enough that a copy still holds its file of the card: the card is pulled and put
// back into the reader (a new mount at its place) and the job resumed before the copy lets go.
// The copy ends on the card's old mount; the job looks at the card again, finds it, and goes on.
TEST_F(CardPulledTest, ACardPutBackDuringAShortPauseIsNotCalledRemoved) {
  reset_reader(Gone::Unmounted);
  make_card("own", true);
  insert("own");
  std::mutex mu;
  std::string id;
  after_write_ = [&](int written) {
    if (written != 3) return;
    std::string job;
    for (int i = 0; i < 5000 && job.empty(); ++i) {
      {
        std::lock_guard lock(mu);
        job = id;
      }
      if (job.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto paused = jobs::pause_job(*state_, job);
    EXPECT_TRUE(paused) << paused.error().text();
    pull();
    insert("own");
    auto resumed = call("resume_job", {{"jobId", job}});
    EXPECT_TRUE(resumed) << resumed.error();
  };
  {
    const std::string started = start_job();
    std::lock_guard lock(mu);
    id = started;
  }
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_run_ended(id), "complete");
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ((*summary)["attention"], Json::array());
  EXPECT_EQ(copy_statuses(id), (std::map<std::string, int>{{"verified", 2 * kCardFiles}}));
}

// The disk holding the app's own data fills up under a running job: the job stops with the
// reason, naming that folder and not the destinations, and keeps it where the page and the
// history read it; with room again, resuming finishes the job.
class OwnDiskFullTest : public DriveJobTest {
 protected:
  void before_setup() override {
    data_.emplace(dir_ / "data", "size=6m");
    ASSERT_EQ(data_->error(), "");
  }

  void SetUp() override {
    DriveJobTest::SetUp();
    after_write_ = [this](int written) {
      if (written == 3) fill_data_disk();
    };
  }

  // Takes every byte left on the data disk.
  void fill_data_disk() {
    std::FILE* f = std::fopen((dir_ / "data" / "filler").c_str(), "wb");
    if (f == nullptr) return;
    const std::string chunk(64 * 1024, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
    }
    std::fclose(f);
  }

  std::optional<TmpfsMount> data_;
};

TEST_F(OwnDiskFullTest, TheJobKeepsTheReasonNamingTheDataFolderAndResumesWithRoom) {
  for (int i = 0; i < 400; ++i) {
    put_file(dir_ / "card" / fmt::format("DCIM/IMG_{:04}.JPG", i), random_bytes(2000, static_cast<std::uint32_t>(i)));
  }
  fs::create_directories(dir_ / "backup");
  Json request{{"source", (dir_ / "card").string()}, {"sourceLabel", "EOS_DIGITAL"},
               {"destinations", {(dir_ / "backup").string()}}, {"previewLongEdge", 512},
               {"previewQuality", 85}, {"pairMode", "both"}};
  auto answer = call("start_job", {{"request", request}});
  ASSERT_TRUE(answer) << answer.error();
  const std::string id = answer->get<std::string>();
  EXPECT_EQ(wait_run_ended(id), "stopped") << ::testing::PrintToString(events_.named("job-error"));

  const std::string reason = "The disk that holds Tarnwick's own data (" + (dir_ / "data").string() +
                             ") is full; free some space there, then resume.";
  auto summary = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_FALSE((*summary)["attention"].empty());
  EXPECT_EQ((*summary)["attention"][0]["stage"], "run");
  EXPECT_EQ((*summary)["attention"][0]["reason"], reason);

  fs::remove(dir_ / "data" / "filler");
  after_write_ = nullptr;  // the run has ended: no copy is calling it
  auto resumed = call("resume_job", {{"jobId", id}});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(wait_run_ended(id), "complete");
  auto after = jobs::build_job_summary(*state_->store, id, nullptr, {});
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["attention"], Json::array());
}

// With the disk already full when a job is started, no job is made: the start says so, and that
// the way on is to start it again, since there is nothing to resume.
TEST_F(OwnDiskFullTest, AStartOnAFullDiskSaysToStartTheJobAgain) {
  for (int i = 0; i < 400; ++i) {
    put_file(dir_ / "card" / fmt::format("DCIM/IMG_{:04}.JPG", i), random_bytes(2000, static_cast<std::uint32_t>(i)));
  }
  fs::create_directories(dir_ / "backup");
  fill_data_disk();
  Json request{{"source", (dir_ / "card").string()}, {"sourceLabel", "EOS_DIGITAL"},
               {"destinations", {(dir_ / "backup").string()}}, {"previewLongEdge", 512},
               {"previewQuality", 85}, {"pairMode", "both"}};
  auto answer = call("start_job", {{"request", request}});
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "The disk that holds Tarnwick's own data (" + (dir_ / "data").string() +
                                ") is full; free some space there, then start the job again.");
  auto jobs = state_->store->with_conn([](db::Connection& c) { return c.scalar<std::int64_t>("SELECT COUNT(*) FROM jobs"); });
  ASSERT_TRUE(jobs) << jobs.error().text();
  EXPECT_EQ(*jobs, 0);

  // Every other command is done again once there is room: none says to resume what is not there.
  const std::pair<std::string, Json> commands[] = {
      {"set_cull_default", {{"enabled", true}}},
      {"set_people_settings", {{"settings", {{"detection", true}, {"autoScan", true}}}}},
  };
  for (const auto& [name, args] : commands) {
    auto refused = call(name, args);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), "The disk that holds Tarnwick's own data (" + (dir_ / "data").string() +
                                   ") is full; free some space there, then try again.")
        << name;
  }

  // With room again the same start makes the job and it runs to its end.
  fs::remove(dir_ / "data" / "filler");
  after_write_ = nullptr;
  answer = call("start_job", {{"request", request}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(wait_run_ended(answer->get<std::string>()), "complete");
}

}  // namespace
}  // namespace tarnwick::testing
