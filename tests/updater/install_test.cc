#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "signing_keys.h"
#include "testing/temp_dir.h"
#include "updater/apply.h"
#include "testing/files.h"

namespace tarnwick::updater {
namespace {

using tarnwick::testing::read_text;
namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kJobRunning =
    "A job is still running. Restart to update when it finishes, or stop it first: it resumes where it left off.";

// The "update-status" payloads an install sends.
class SentStatuses : public platform::AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event == "update-status") sent.push_back(payload);
  }
  std::vector<Json> sent;
};

// A signed package held as a finished download, and an install folder whose "program" is a
// script that writes down how it was started.
class InstallUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ended_ = false;
    fs::create_directories(dir_ / "app");
    target_ = {dir_ / "app" / "tarnwick", dir_ / "app", {"--serve", "--apply-update"}};
    {
      std::ofstream script(target_.executable);
      script << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"" << (dir_ / "started").string() << ".tmp\"\nmv \""
             << (dir_ / "started").string() << ".tmp\" \"" << (dir_ / "started").string() << "\"\n";
    }
    fs::permissions(target_.executable, fs::perms::owner_all);
    // The next version: a tree with its program, as the apply mode takes it.
    package_ = make_package([](const fs::path& tree) {
      std::ofstream(tree / "tarnwick") << "#!/bin/sh\n";
      fs::permissions(tree / "tarnwick", fs::perms::owner_all);
    });
    updates_.config = UpdateConfig{"https://updates.test/ingest/latest.json", keys_.public_key(), {}, 1 << 20,
                                   dir_ / "updates"};
    updates_.slot.pending_update = PendingUpdate{"9.9.9", {}, "https://updates.test/p.tar.gz",
                                                 keys_.sign(package_, "version:9.9.9")};
    keep_download(package_);
    updates_.slot.refused.reset();
    updates_.status = status::Ready{"9.9.9"};
    sent_.sent.clear();
  }

  Result<void> install(const std::function<bool()>& job_active) {
    return install_update(updates_, sent_, job_active, target_, [this] { ended_ = true; });
  }
  fs::path package_file() const { return dir_ / "app.update.tar.gz"; }
  fs::path download() const { return dir_ / "updates" / "tarnwick-9.9.9.tar.gz"; }

  // `bytes` as the finished download holds them.
  void keep_download(const std::string& bytes) {
    fs::create_directories(download().parent_path());
    std::ofstream(download(), std::ios::binary | std::ios::trunc) << bytes;
    updates_.slot.package = download();
  }

  TempDir dir_;
  testing::SigningKeys keys_;
  // A .tar.gz of the tree that `fill` makes.
  std::string make_package(const std::function<void(const fs::path&)>& fill) {
    const fs::path tree = dir_ / "next";
    fs::remove_all(tree);
    fs::create_directories(tree);
    fill(tree);
    const fs::path file = dir_ / "next.tar.gz";
    const std::string command = "tar -czf " + file.string() + " -C " + tree.string() + " .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string bytes = read_text(file);
    fs::remove(file);
    fs::remove_all(tree);
    return bytes;
  }

  // Replaces the held package by `package`, signed as the feed would sign it.
  void hold(std::string package) {
    package_ = std::move(package);
    updates_.slot.pending_update->signature = keys_.sign(package_, "version:9.9.9");
    keep_download(package_);
  }

  std::string package_;
  InstallTarget target_;
  Updates updates_;
  SentStatuses sent_;
  bool ended_ = false;
};

TEST_F(InstallUpdateTest, HandsTheSignedPackageToTheApplyModeAndEndsTheApplication) {
  ASSERT_TRUE(install([] { return false; }));
  EXPECT_TRUE(ended_);
  EXPECT_EQ(read_text(package_file()), package_);
  // The copy beside the install folder is what the apply mode reads; the download is let go.
  EXPECT_FALSE(fs::exists(download()));
  EXPECT_FALSE(updates_.slot.package);
  EXPECT_EQ(fs::status(package_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The apply mode was started with an argument vector it reads back to this very request.
  for (int i = 0; i < 300 && !fs::exists(dir_ / "started"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<std::string> args{target_.executable.string()};  // the script records what follows it
  // One argument per NUL: the signature runs over several lines.
  std::istringstream lines(read_text(dir_ / "started"));
  for (std::string line; std::getline(lines, line, '\0');) args.push_back(line);
  auto request = parse_apply_mode_arguments(args);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->package, package_file());
  EXPECT_EQ(request->install_dir, target_.install_dir);
  EXPECT_EQ(request->wait_for_pid, static_cast<int>(::getpid()));
  // The apply mode checks the bytes it unpacks against the same signature and version.
  EXPECT_EQ(request->signature, updates_.slot.pending_update->signature);
  EXPECT_EQ(request->version, "9.9.9");
  // The new version starts with the options this one had, even one that looks like the apply
  // mode's own.
  EXPECT_EQ(request->restart, (std::vector<std::string>{"tarnwick", "--serve", "--apply-update"}));
}

// A refusal that another try may get past (a job runs, this machine stands in the way) leaves
// the package held and the status "ready". One of the package itself holds for good: the status
// says why instead of "ready", and nothing is left to install.
TEST_F(InstallUpdateTest, RefusalsLeaveNothingBehindAndDoNotEndTheApplication) {
  struct Case {
    std::string name;
    std::function<void(InstallUpdateTest&)> arrange;
    std::function<bool()> job_active;
    std::string sentence;
    bool lasting = false;
  };
  int asked = 0;
  const Case cases[] = {
      {"a job runs", [](InstallUpdateTest&) {}, [] { return true; }, std::string(kJobRunning)},
      // The first look finds no job; one starts while the slot lock is awaited.
      {"a job starts meanwhile", [](InstallUpdateTest&) {}, [&asked] { return ++asked > 1; }, std::string(kJobRunning)},
      {"nothing downloaded", [](InstallUpdateTest& t) { t.updates_.slot.package.reset(); }, [] { return false; },
       "Download the update first"},
      {"package altered after the download",
       [](InstallUpdateTest& t) { t.keep_download(t.package_ + "!"); }, [] { return false; },
       "The update couldn't be installed: ", true},
      {"program missing", [](InstallUpdateTest& t) { fs::remove(t.target_.executable); }, [] { return false; },
       "The update couldn't be installed: "},
      {"install folder gone", [](InstallUpdateTest& t) { fs::remove_all(t.target_.install_dir); }, [] { return false; },
       "The update could not be installed: the install folder "},
      // What the apply mode would refuse once this process has ended is refused while it runs.
      {"a link in the package",
       [](InstallUpdateTest& t) {
         t.hold(t.make_package([](const fs::path& tree) { fs::create_symlink("/etc/passwd", tree / "tarnwick"); }));
       },
       [] { return false; }, "The update could not be installed: the package holds a link (\"./tarnwick\").", true},
      {"no program in the package",
       [](InstallUpdateTest& t) {
         t.hold(t.make_package([](const fs::path& tree) { std::ofstream(tree / "README") << "no program"; }));
       },
       [] { return false; }, "The update could not be installed: the package holds no program tarnwick.", true},
      {"not a package at all", [](InstallUpdateTest& t) { t.hold("tarnwick 9.9.9 for linux-x86_64\n"); },
       [] { return false; }, "The update could not be installed: the package could not be read", true},
  };
  for (const auto& c : cases) {
    SetUp();
    c.arrange(*this);
    auto result = install(c.job_active);
    ASSERT_FALSE(result) << c.name;
    EXPECT_TRUE(result.error().text().starts_with(c.sentence)) << c.name << ": " << result.error().text();
    EXPECT_FALSE(ended_) << c.name;
    EXPECT_FALSE(fs::exists(package_file())) << c.name;
    // Nothing of a trial unpacking stays beside the install folder either.
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("app.staging")) << c.name << ": " << entry.path();
    }
    if (!c.lasting) {
      EXPECT_TRUE(std::holds_alternative<status::Ready>(updates_.status)) << c.name;
      EXPECT_TRUE(sent_.sent.empty()) << c.name;
      EXPECT_FALSE(updates_.slot.refused) << c.name;
      EXPECT_TRUE(fs::exists(download())) << c.name << ": the held package stays for another try";
      continue;
    }
    // The status names the refusal, as the page hears it, and Install has nothing left to offer.
    const Json failed{{"state", "failed"}, {"message", result.error().text()}};
    EXPECT_EQ(update_status_json(updates_.status), failed) << c.name;
    EXPECT_EQ(sent_.sent, std::vector<Json>{failed}) << c.name;
    EXPECT_FALSE(updates_.slot.package) << c.name;
    EXPECT_FALSE(fs::exists(download())) << c.name;
    EXPECT_FALSE(updates_.slot.pending_update) << c.name;
    ASSERT_TRUE(updates_.slot.refused) << c.name;
    EXPECT_EQ(updates_.slot.refused->version, "9.9.9") << c.name;
    auto again = install([] { return false; });
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().text(), "Download the update first") << c.name;
  }
}

TEST(ApplyReport, ARefusedApplyModesSentenceBecomesTheStatusOnce) {
  TempDir dir;
  const fs::path install = dir / "tarnwick";
  fs::create_directories(install);
  Updates updates;
  take_apply_report(updates, install);
  EXPECT_TRUE(std::holds_alternative<status::Idle>(updates.status)) << "no report, no change";
  std::ofstream(apply_report_file(install)) << "The update could not be installed: the disk is full.";
  take_apply_report(updates, install);
  ASSERT_TRUE(std::holds_alternative<status::Failed>(updates.status));
  EXPECT_EQ(std::get<status::Failed>(updates.status).message, "The update could not be installed: the disk is full.");
  EXPECT_FALSE(fs::exists(apply_report_file(install)));
}

}  // namespace
}  // namespace tarnwick::updater
