/*
 * Tests the update installer with real folders, tar packages and processes: swapping a signed
 * package in for the install folder, the arguments that carry a request to the helper, the wait
 * for the application to end, and the restart. InstallFixture builds an installed tree and the
 * next version's tree. A test packs the latter, and request() then signs whatever bytes the
 * package holds at that moment, so the order of packing and signing decides what is tested.
 * snapshot() compares whole trees, and names_in() shows what is left beside the install folder.
 * The wait tests use a fake clock; the ApplyMode tests run the built program.
 */
#include "updater/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/child_process.h"
#include "signing_keys.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "util/clock.h"
#include "testing/files.h"

namespace tarnwick::updater {
namespace {

using tarnwick::testing::read_text;

namespace fs = std::filesystem;
using testing::TempDir;

// Sets the mode explicitly, because a new file's mode would otherwise depend on the umask, and
// snapshot() compares permission bits. The stream is a temporary that closes at the end of its
// statement, so the text is written out before the mode changes.
void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Fails the test unless the shell ran the command to a normal exit with status 0; death by a
// signal counts as failure too. The assertion returns from this helper alone, so the calling test
// goes on after the failure is recorded.
void sh(const std::string& command) {
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// Every entry below `dir`: its type, permission bits and content, so that any change shows.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status doesn't follow links, so a link is recorded as a link and can't pass for the
    // file it points to.
    auto st = fs::symlink_status(e.path());
    std::string what = std::to_string(static_cast<int>(st.type())) + " " + std::to_string(static_cast<int>(st.permissions()));
    if (st.type() == fs::file_type::regular) what += " " + read_text(e.path());
    // Keys are relative to `dir`, so trees under different roots, such as the install folder and
    // work/new, compare equal when their entries do. `dir` itself has no entry.
    out[fs::relative(e.path(), dir).string()] = what;
  }
  return out;
}

// Looks one level deep, which is enough to notice a staging folder, an old tree or a package left
// beside the install folder.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Bytes that gzip cannot shrink much, so that cutting the package in half cuts into a file.
std::string noise(size_t size) {
  std::string out(size, '\0');
  // A xorshift generator with a fixed seed: each run gives the same bytes. The seed must not be
  // zero, since shifting and xoring zero yields zero for ever. Each step keeps the low 8 bits of
  // the 32-bit state.
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// An installed version in root/tarnwick, the next version's tree in work/new, and the package
// path beside the install folder.
struct InstallFixture {
  TempDir root;
  TempDir work;
  // These paths are built from `root` and `work`, so they must stay declared after them: members
  // are initialised in order of declaration.
  fs::path install = root / "tarnwick";
  fs::path next = work / "new";
  fs::path package = root / "tarnwick-update.tar.gz";

  InstallFixture() {
    write_file(install / "bin" / "app", "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(install / "share" / "readme.txt", "old readme");
    // Started with a marker path as $1, the new program writes its working folder to "$1.part" and
    // renames that to the marker. A test polling for the marker therefore never reads a
    // half-written one. The old program just echoes, so a marker also proves that the new version
    // ran.
    write_file(next / "bin" / "app", "#!/bin/sh\nprintf 'new %s\\n' \"$PWD\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n",
               fs::perms(0755));
    write_file(next / "share" / "readme.txt", "new readme");
    write_file(next / "share" / "big.bin", noise(256 * 1024));
    // Lies one level above `next`, outside both the packed tree and the install folder: the target
    // for entries and links that try to reach out of the package.
    write_file(work / "outside.txt", "outside");
  }

  // Packing "." gives entries names such as "./bin/app". `extra` comes after it and may hold more
  // members or options; a member like ../outside.txt is looked up from `next`, so it means
  // work/outside.txt.
  std::string pack_command(const std::string& extra = "") const {
    return "tar -czf " + package.string() + " -C " + next.string() + " . " + extra;
  }

  // The request for the package as it is now, signed for version 2.0.0 as a release is.
  ApplyRequest request(int wait_for_pid = 0, std::vector<std::string> restart = {"bin/app"}) const {
    // Reads the package from disk on each call, so it has to be packed first. The signed comment
    // carries the version as well, which ties the signature to 2.0.0 and not just to the bytes.
    return {package, install, wait_for_pid, std::move(restart), keys.sign(read_text(package), "timestamp:1\tversion:2.0.0"),
            "2.0.0"};
  }
  Result<void> apply(const ApplyRequest& request) const { return apply_update_package(request, keys.public_key()); }
  Result<void> apply() const { return apply(request()); }

  testing::SigningKeys keys;
};

TEST(ApplyUpdatePackage, SwapsTheNewTreeInAndKeepsTheOldOneAside) {
  InstallFixture f;
  // Taken before the update, since this tree is moved to another name by it and is compared there
  // at the end.
  auto old_tree = snapshot(f.install);
  sh(f.pack_command());

  auto applied = f.apply();
  ASSERT_TRUE(applied) << applied.error().text();

  EXPECT_EQ(snapshot(f.install), snapshot(f.next));
  // The comparison above covers modes too, but would hold if both trees had the same wrong ones;
  // these two lines pin the actual values.
  EXPECT_EQ(fs::status(f.install / "bin" / "app").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(f.install / "share" / "readme.txt").permissions(), fs::perms(0644));
  // Beside it only the old tree remains: the package and the staging folder are gone.
  auto names = names_in(f.root.path());
  ASSERT_EQ(names.size(), 2u);
  ASSERT_TRUE(names.contains("tarnwick"));
  // The set is sorted and "tarnwick" is a prefix of the other name, so the second element is the
  // old tree. The size check above keeps the iterator within the set.
  std::string old_name = *std::next(names.begin());
  EXPECT_TRUE(old_name.starts_with("tarnwick.old-")) << old_name;
  EXPECT_EQ(snapshot(f.root / old_name), old_tree);
}

TEST(ApplyUpdatePackage, KeepsOnlyTheTreeThisUpdateSetAside) {
  InstallFixture f;
  // Two trees left by earlier updates, one with a further "-2" after the time. Both must be gone
  // afterwards.
  write_file(f.root / "tarnwick.old-20250101-000000" / "bin" / "app", "first");
  write_file(f.root / "tarnwick.old-20250102-000000-2" / "bin" / "app", "second");
  // Names that only look alike, and a link to a tree elsewhere, are not the updater's to remove.
  write_file(f.root / "tarnwick.older" / "keep.txt", "keep");
  write_file(f.root / "tarnwick-2.old-20250101-000000" / "keep.txt", "keep");
  fs::create_directory_symlink(f.work.path(), f.root / "tarnwick.old-20250103-000000");
  sh(f.pack_command());

  auto applied = f.apply();
  ASSERT_TRUE(applied) << applied.error().text();

  auto names = names_in(f.root.path());
  // Takes out the install folder and the three entries that must survive. The one name left has to
  // be the tree set aside just now, which its content confirms: "echo old", not "first" or
  // "second".
  std::erase_if(names, [](const std::string& n) { return n == "tarnwick" || n == "tarnwick.older" || n == "tarnwick-2.old-20250101-000000" || n == "tarnwick.old-20250103-000000"; });
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_text(f.root / *names.begin() / "bin" / "app"), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::exists(f.root / "tarnwick.older" / "keep.txt"));
  EXPECT_TRUE(fs::exists(f.root / "tarnwick-2.old-20250101-000000" / "keep.txt"));
  // The link led to this folder, so clearing old trees must not have deleted through it.
  EXPECT_TRUE(fs::exists(f.work / "outside.txt"));
}

// Each case gets a fresh fixture and spoils the package before f.apply() signs it. The signature
// therefore holds even for the truncated package, and the refusal has to come from the checks on
// the package's content.
TEST(ApplyUpdatePackage, RefusesABadPackageAndLeavesTheInstallTreeAsItWas) {
  struct Case {
    std::string name;
    // Makes the package; false when this machine cannot make such an entry.
    std::function<bool(InstallFixture&)> make;
    std::string says = "";  // part of the refusal, when the case has a sentence of its own
  };
  // Files of holes, stored as such (tar -S): a package of some kilobytes that unpacks to gigabytes.
  auto holes = [](InstallFixture& f, int count, std::uint64_t size) {
    // resize_file extends an empty file without writing data, so gigabytes of zeros cost next to
    // no disk space or time here.
    for (int i = 0; i < count; ++i) {
      const fs::path file = f.next / "share" / ("zeros-" + std::to_string(i));
      write_file(file, "");
      fs::resize_file(file, size);
    }
    return std::system(("tar -S -czf " + f.package.string() + " -C " + f.next.string() + " .").c_str()) == 0;
  };
  // The sizes hit one limit at a time. 3ull << 30 is 3,221,225,472 bytes, the 3.2 GB of the
  // message, in a single file over 2.0 GB. Three files of 1,500,000,000 bytes each stay under that
  // limit but add up to 4.5 GB, over the 4.0 GB for the whole package.
  std::vector<Case> cases = {
      {"a file larger than one file of an update may be", [&](InstallFixture& f) { return holes(f, 1, 3ull << 30); },
       "\"./share/zeros-0\" would unpack to 3.2 GB, more than the 2.0 GB one file of an update may be."},
      {"more than an update may unpack in all", [&](InstallFixture& f) { return holes(f, 3, 1'500'000'000); },
       "the package would unpack to more than the 4.0 GB an update may be."},
      {"more entries than an update may hold",
       [](InstallFixture& f) {
         // These files alone reach the limit; the fixture's own files and the folders take the
         // package past it.
         for (std::size_t i = 0; i < kUnpackEntryLimit; ++i) write_file(f.next / "many" / std::to_string(i), "");
         return std::system(f.pack_command().c_str()) == 0;
       },
       "the package holds more than the 10000 entries an update may hold."},
      {"an entry climbing out with ..",
       [](InstallFixture& f) { return std::system((f.pack_command("-P ../outside.txt")).c_str()) == 0; }},
      {"an entry with .. inside its name",
       [](InstallFixture& f) {
         // The transform renames one entry to share/../../escaped.txt: "share/.." is back at the
         // top of the tree, and the second ".." leaves it. Without -P, tar would strip the part up
         // to the last ".." while packing, and the case would test an ordinary name.
         return std::system(f.pack_command("-P --transform 's,^\\./share/readme\\.txt$,share/../../escaped.txt,'").c_str()) == 0;
       }},
      {"an absolute entry",
       [](InstallFixture& f) { return std::system(f.pack_command("-P " + (f.work / "outside.txt").string()).c_str()) == 0; }},
      {"a symbolic link",
       [](InstallFixture& f) {
         fs::create_symlink(f.work / "outside.txt", f.next / "share" / "link");
         return std::system(f.pack_command().c_str()) == 0;
       }},
      {"a hard link",
       [](InstallFixture& f) {
         // tar stores the second name it meets for the same inode as a link entry, not as another
         // copy of the file.
         fs::create_hard_link(f.next / "share" / "readme.txt", f.next / "share" / "again.txt");
         return std::system(f.pack_command().c_str()) == 0;
       }},
      {"a fifo",
       [](InstallFixture& f) {
         return ::mkfifo((f.next / "share" / "pipe").c_str(), 0644) == 0 && std::system(f.pack_command().c_str()) == 0;
       }},
      {"a device",
       [](InstallFixture& f) {
         // The entry is written into the package by Python's tarfile: making a real device with
         // mknod is for root alone, and what is refused is the package's entry, not the file.
         const fs::path tar = f.work / "device.tar";
         // tarfile can append only to an uncompressed archive, so the tar is made first, the
         // device entry added, and gzip run last.
         return std::system(("tar -cf " + tar.string() + " -C " + f.next.string() +
                             " . && /usr/bin/python3 -c 'import sys, tarfile\n"
                             "with tarfile.open(sys.argv[1], \"a\") as t:\n"
                             "  i = tarfile.TarInfo(\"./share/null\"); i.type = tarfile.CHRTYPE; i.devmajor, i.devminor = 1, 3\n"
                             "  t.addfile(i)' " +
                             tar.string() + " && gzip -c " + tar.string() + " > " + f.package.string())
                                .c_str()) == 0;
       },
       "the package holds a special entry"},
      {"a name given twice",
       [](InstallFixture& f) {
         // Appended in a second run, so that tar stores it again rather than as a link.
         fs::path tar = f.work / "twice.tar";
         return std::system(("tar -cf " + tar.string() + " -C " + f.next.string() + " . && tar -rf " + tar.string() + " -C " +
                             f.next.string() + " ./share/readme.txt && gzip -c " + tar.string() + " > " + f.package.string())
                                .c_str()) == 0;
       }},
      {"a truncated package",
       [](InstallFixture& f) {
         // The cut comes before signing, so the signature matches the shortened file and the
         // damage has to be noticed while unpacking.
         if (std::system(f.pack_command().c_str()) != 0) return false;
         fs::resize_file(f.package, fs::file_size(f.package) / 2);
         return true;
       }},
      {"a tar file that is not gzipped",
       [](InstallFixture& f) {
         return std::system(("tar -cf " + f.package.string() + " -C " + f.next.string() + " .").c_str()) == 0;
       }},
      {"no program to start",
       [](InstallFixture& f) {
         // request() names bin/app as the program to restart. The package is otherwise sound, so
         // this must be found out before the trees are swapped, or the old version would already
         // be set aside.
         fs::remove(f.next / "bin" / "app");
         return std::system(f.pack_command().c_str()) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    auto before = snapshot(f.install);
    // A package that can't be made fails its own case, and the remaining cases still run.
    if (!c.make(f)) {
      ADD_FAILURE() << "could not make the package";
      continue;
    }
    auto applied = f.apply();
    EXPECT_FALSE(applied);
    // error() may be read only on a failed result, so a wrongly accepted package ends its case
    // here.
    if (applied) continue;
    EXPECT_TRUE(applied.error().text().starts_with("The update could not be installed: ")) << applied.error().text();
    EXPECT_NE(applied.error().text().find(c.says), std::string::npos) << applied.error().text();
    EXPECT_EQ(snapshot(f.install), before);
    // No staging folder, no old tree, nothing written beside the install folder, and the
    // package itself removed.
    EXPECT_EQ(names_in(f.root.path()), std::set<std::string>{"tarnwick"});
    EXPECT_EQ(read_text(f.work / "outside.txt"), "outside");
  }
}

// Only the bytes that were signed are installed: a package replaced on disk after the
// application checked it, one signed for another version, or one without its signature is
// refused before anything is unpacked.
TEST(ApplyUpdatePackage, InstallsOnlyTheBytesWhoseSignatureHolds) {
  struct Case {
    std::string name;
    std::function<ApplyRequest(InstallFixture&)> make;
  };
  const std::vector<Case> cases = {
      {"replaced after it was checked",
       [](InstallFixture& f) {
         // The request, signature included, is made from the first package; the file is then
         // packed again with other content. The new package is well formed, so only the signature
         // can give it away.
         ApplyRequest request = f.request();
         write_file(f.next / "bin" / "app", "#!/bin/sh\necho swapped\n", fs::perms(0755));
         sh(f.pack_command());
         return request;
       }},
      {"signed for another version",
       [](InstallFixture& f) {
         ApplyRequest request = f.request();
         // The bytes and the signature stay as they were. The signed comment says 2.0.0, so asking
         // for 2.0.1 must fail.
         request.version = "2.0.1";
         return request;
       }},
      {"without its signature",
       [](InstallFixture& f) {
         ApplyRequest request = f.request();
         request.signature.clear();
         return request;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    const auto before = snapshot(f.install);
    // Packed before c.make(f), because request() reads the package in order to sign it.
    sh(f.pack_command());
    const ApplyRequest request = c.make(f);
    auto applied = f.apply(request);
    ASSERT_FALSE(applied) << "an unchecked package was installed";
    // The message must name the signature: a refusal for any other reason would mean that the
    // check came too late or didn't happen.
    EXPECT_TRUE(applied.error().text().starts_with("The update could not be installed: its signature doesn't hold"))
        << applied.error().text();
    EXPECT_EQ(snapshot(f.install), before);
    EXPECT_EQ(names_in(f.root.path()), std::set<std::string>{"tarnwick"}) << "nothing unpacked, the package removed";
  }
}

TEST(ApplyModeArguments, RoundTrip) {
  // Values that a careless encoding would break: spaces in paths, a signature of several lines,
  // and restart arguments "--" and "--package" that look like the mode's own. Those two must come
  // back as plain restart arguments.
  ApplyRequest request{"/tmp/a b/update.tar.gz", "/opt/Tarnwick 2", 4242, {"bin/tarnwick", "--", "--package", "x y"},
                       "untrusted comment: signature\nRUQ=\ntrusted comment: version:2.0.0\nAA==\n", "2.0.0"};
  auto args = apply_mode_arguments("/opt/Tarnwick 2/bin/tarnwick", request);
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[0], "/opt/Tarnwick 2/bin/tarnwick");
  EXPECT_EQ(args[1], kApplyModeArgument);
  auto parsed = parse_apply_mode_arguments(args);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->package, request.package);
  EXPECT_EQ(parsed->install_dir, request.install_dir);
  EXPECT_EQ(parsed->wait_for_pid, 4242);
  EXPECT_EQ(parsed->restart, request.restart);
  EXPECT_EQ(parsed->signature, request.signature);
  EXPECT_EQ(parsed->version, request.version);
}

TEST(ApplyModeArguments, RefusesWhatCannotBeRight) {
  std::string mode(kApplyModeArgument);
  // In order: another mode, no package, a relative package path, a relative install folder, a
  // process id with trailing letters, a negative one, an unknown option, an option without a
  // value, and a restart program that climbs out of the install folder or is given by an absolute
  // path.
  std::vector<std::vector<std::string>> cases = {
      {"tarnwick", "--serve", "--package", "/p.tar.gz", "--install-dir", "/opt/t"},
      {"tarnwick", mode, "--install-dir", "/opt/t"},
      {"tarnwick", mode, "--package", "p.tar.gz", "--install-dir", "/opt/t"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "opt/t"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--wait-for-pid", "12x"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--wait-for-pid", "-3"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--shell", "rm"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--package"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--", "../evil"},
      {"tarnwick", mode, "--package", "/p.tar.gz", "--install-dir", "/opt/t", "--", "/bin/sh"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_FALSE(parse_apply_mode_arguments(args));
  }
}

TEST(WaitForProcessExit, AnExitedButUnreapedProcessCountsAsEnded) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the exit handlers and stream flushes it
  // inherited from the test process.
  if (child == 0) ::_exit(0);
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped. Its process id still exists then, so
  // a mere probe such as kill(pid, 0) would succeed and take it for running.
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);  // a zombie now
  FakeClock clock;
  // A fake clock never moves here, so a wait that does not see the end would block for good.
  auto waited = std::async(std::launch::async, [&] { return wait_for_process_exit(child, clock, std::chrono::seconds(5), std::chrono::milliseconds(100)); });
  bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Moves the clock to the five-second limit so that a wait that missed the end can give up.
  // Otherwise get(), and the future's destructor too, would block on it.
  if (!ended) clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(waited.get());
  ::waitpid(child, nullptr, 0);
}

TEST(WaitForProcessExit, GivesUpAtTheLimitWhileTheProcessRuns) {
  FakeClock clock;
  auto waited = std::async(std::launch::async, [&] {
    // The test's own process is sure to be running for as long as the wait lasts.
    return wait_for_process_exit(static_cast<int>(::getpid()), clock, std::chrono::seconds(2), std::chrono::milliseconds(500));
  });
  // The clock may move only once the other thread is waiting on it; an advance made earlier could
  // pass before the wait had begun counting.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // One advance covers the whole limit of two seconds, four polls of 500 ms, without any real time
  // passing.
  clock.advance(std::chrono::seconds(2));
  auto result = waited.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("did not exit"), std::string::npos);
}

TEST(ApplyMode, TheProgramInstallsThePackageAndStartsTheNewVersionWithoutADisplay) {
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "run through ctest, which names the build folder";
  InstallFixture f;
  sh(f.pack_command());
  fs::path marker = f.work / "started";
  const ApplyRequest request = f.request(0, {"bin/app", marker.string()});

  // The program checks the package with the update key it was started with.
  auto child = platform::ChildProcess::spawn({.argv = apply_mode_arguments(fs::path(build) / "tarnwick", request),
                                              .env = {{"DISPLAY", ""},
                                                      {"WAYLAND_DISPLAY", ""},
                                                      {"TARNWICK_UPDATE_PUBLIC_KEY", f.keys.public_key()}}});
  ASSERT_TRUE(child) << child.error().text();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(snapshot(f.install), snapshot(f.next));

  // The new version runs detached; it says it started, from inside the install folder.
  for (int i = 0; i < 600 && !fs::exists(marker); ++i) system_clock().sleep_for(std::chrono::milliseconds(50), {});
  // The loop above makes up to 600 polls 50 ms apart, about 30 seconds. The child's exit doesn't
  // mean that the new program has got as far as its marker.
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_text(marker), "new " + f.install.string() + "\n");
}

TEST(ApplyMode, TheDetachedHelperWaitsForTheApplicationThenInstallsAndRestarts) {
  const char* build = std::getenv("TARNWICK_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "run through ctest, which names the build folder";
  InstallFixture f;
  sh(f.pack_command());
  fs::path marker = f.work / "started";
  // Stands in for the application that asks for the update and then exits.
  auto app = platform::ChildProcess::spawn({{"/bin/sleep", "600"}});
  ASSERT_TRUE(app) << app.error().text();
  const ApplyRequest request = f.request(app->pid(), {"bin/app", marker.string()});
  testing::ScopedEnvironment environment;  // the helper inherits it, as it would the application's
  environment.set("TARNWICK_UPDATE_PUBLIC_KEY", f.keys.public_key());

  auto started = start_apply_helper(fs::path(build) / "tarnwick", request);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_FALSE(fs::exists(marker));  // the application still runs, so nothing is started yet
  app->kill();
  // Collects the ended process, so that no zombie stays behind in the test.
  ASSERT_TRUE(app->wait());

  for (int i = 0; i < 600 && !fs::exists(marker); ++i) system_clock().sleep_for(std::chrono::milliseconds(50), {});
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(read_text(marker), "new " + f.install.string() + "\n");
  // Compared after the marker appears: the new program comes from the swapped-in tree, so by then
  // the swap is done.
  EXPECT_EQ(snapshot(f.install), snapshot(f.next));
}

TEST(StartDetached, NamesAProgramThatCannotBeStarted) {
  TempDir dir;
  // write_file's default mode 0644 has no execute bit, so starting this file fails even for root.
  write_file(dir / "not-executable", "#!/bin/sh\n");
  for (const fs::path& program : {dir / "missing", dir / "not-executable"}) {
    std::vector<std::string> argv = {program.string()};
    auto started = start_detached(argv, dir.path());
    ASSERT_FALSE(started) << program;
    // The error must carry the program's full path, for a missing file as well as for one that may
    // not be executed.
    EXPECT_NE(started.error().text().find(program.string()), std::string::npos) << started.error().text();
  }
}

}  // namespace
}  // namespace tarnwick::updater
