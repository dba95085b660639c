#include "pipeline/verified_copy.h"

#include "platform/held_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/files.h"
#include "testing/files.h"
#include "pipeline/disk_folder.h"
#include "testing/flush_watch.h"
#include "testing/numbers.h"
#include "testing/planted_names.h"
#include "testing/store_fixture.h"

namespace tarnwick::pipeline {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::entries_under;
using tarnwick::testing::random_bytes;
using tarnwick::testing::read_text;
using tarnwick::testing::stat_of;
using tarnwick::testing::put_file;
using tarnwick::testing::xxh128_text;

using testing::kMiB;

// How many of the file's pages sit in the page cache; looking does not bring any in.
std::size_t resident_pages(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::size_t>(stat_of(path).st_size);
  std::size_t resident = 0;
  if (size > 0) {
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> pages((size + page - 1) / page);
    if (map != MAP_FAILED && ::mincore(map, size, pages.data()) == 0) {
      for (unsigned char p : pages) resident += p & 1;
    }
    if (map != MAP_FAILED) ::munmap(map, size);
  }
  ::close(fd);
  return resident;
}

void flip_byte(const fs::path& path, off_t offset) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, offset), 1);
  c = static_cast<char>(c ^ 0x5A);
  ASSERT_EQ(::pwrite(fd, &c, 1, offset), 1);
  ::close(fd);
}

class VerifiedCopyTest : public tarnwick::testing::StoreTest {
 protected:
  void SetUp() override {
    if (disk_.path().empty()) GTEST_SKIP() << "no disk-backed folder (only tmpfs): the read-back cannot be checked";
    StoreTest::SetUp();
    add_job("j");
  }

  // A file row of job "j" and its source bytes on the card, with a fixed modification time.
  fs::path add_source(int id, const std::string& bytes) {
    sql("INSERT INTO files (job_id, id, rel_path, size, kind, preview_status, upload_status) VALUES ('j', " +
        std::to_string(id) + ", 'IMG_" + std::to_string(id) + ".CR3', " + std::to_string(bytes.size()) +
        ", 'raw', 'n/a', 'n/a')");
    fs::path source = disk_ / ("card/IMG_" + std::to_string(id) + ".CR3");
    put_file(source, bytes);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1717243496, 123456789}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
    return source;
  }

  Result<void> copy(const fs::path& source, const fs::path& target, int id, std::size_t dest = 0,
                    const CopyHooks& hooks = {}) {
    // Every target of these tests lies below the disk folder.
    return copy_and_verify_blocking(source, target, *destination_root(disk_.path()), "j", control_, dest, *store_, id,
                                    hooks);
  }

  std::string source_hash(int id) { return one("SELECT source_hash FROM files WHERE job_id = 'j' AND id = " + std::to_string(id)); }

  // Makes the first read recorded of file `id` one of the card's file as it is now: the file
  // unchanged as the system shows it, and a read of it that gave other bytes, as a failing card
  // gives them. (A test writes the source to make the bytes differ; a card's own file written
  // again is no wrong read.)
  void first_read_of_the_file_as_it_is(int id, const fs::path& source) {
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto stamp = source_stamp(fd);
    ::close(fd);
    ASSERT_TRUE(stamp);
    sql("UPDATE files SET source_stamp = '" + stamp_text(*stamp) + "' WHERE job_id = 'j' AND id = " +
        std::to_string(id));
  }

  tarnwick::testing::DiskFolder disk_;
  jobs::JobControl control_{2, "/card", std::nullopt};
};

TEST_F(VerifiedCopyTest, GoodCopiesAreVerifiedNamedStampedAndLeftOutOfTheCache) {
  // Sizes around the alignment of the read-back and the 4 MiB chunk.
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 4 * kMiB, 4 * kMiB + 1, 9 * kMiB + 100};
  std::uint64_t written = 0;
  int id = 0;
  for (std::size_t size : sizes) {
    ++id;
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(id));
    const fs::path source = add_source(id, bytes);
    const fs::path target = disk_ / ("dest/Smith Wedding/new folder/IMG_" + std::to_string(id) + ".CR3");

    auto r = copy(source, target, id);
    ASSERT_TRUE(r) << r.error().text();
    written += size;
    // Before anything here reads it: the read-back went around the cache. A read through the
    // cache would leave every page of the file there. The drop before the read-back cannot take
    // the few pages the kernel still holds in the per-processor batches of other processors
    // (the write ran there), so some pages may stay; for a file of a page or two that is all of
    // it, and only the larger files tell.
    const std::size_t pages = (size + 4095) / 4096;
    if (pages >= 64) {
      EXPECT_LT(resident_pages(target), pages / 8) << pages;
    }
    EXPECT_EQ(read_text(target), bytes);
    EXPECT_EQ(stat_of(target).st_mtim.tv_sec, 1717243496);
    EXPECT_EQ(stat_of(target).st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(source_hash(id), xxh128_text(bytes));
    EXPECT_EQ(control_.dest_bytes[0].load(), written);
  }
  EXPECT_EQ(source_hash(1), "99aa06d3014798d86001c324468d497f");  // XXH3-128 of nothing
  // Only final names in the folder: no temporary file stayed behind.
  std::vector<std::string> expected;
  for (int i = 1; i <= id; ++i) expected.push_back("IMG_" + std::to_string(i) + ".CR3");
  EXPECT_EQ(entries_under(disk_ / "dest/Smith Wedding/new folder"), expected);
}

// The final name lives in the folder: until the folder is flushed a power cut can take the name
// away from a copy already recorded as verified, and the card may be formatted by then.
TEST_F(VerifiedCopyTest, TheFolderIsFlushedOnceTheCopyHasItsFinalName) {
  const std::string bytes = random_bytes(5000, 4);
  const fs::path source = add_source(1, bytes);
  const fs::path folder = disk_ / "dest/Smith Wedding";
  fs::create_directories(folder);
  const auto watched = stat_of(folder);
  std::atomic<int> holding_name{0};  // flushes of the folder made while the name was in it
  Result<void> r;
  {
    tarnwick::testing::WatchFlushes watch([&](int fd, tarnwick::testing::Flush) {
      struct stat info {};
      struct stat there {};
      if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == watched.st_dev &&
          info.st_ino == watched.st_ino && ::fstatat(fd, "IMG_1.CR3", &there, AT_SYMLINK_NOFOLLOW) == 0) {
        ++holding_name;
      }
    });
    r = copy(source, folder / "IMG_1.CR3", 1);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read_text(folder / "IMG_1.CR3"), bytes);
  EXPECT_GE(holding_name.load(), 1);
}

// A folder a copy makes lives in the folder it was made in (FAT and exFAT keep its entry in its
// parent's clusters): each parent is flushed once it holds the new folder, before the copy in it
// can count as verified.
TEST_F(VerifiedCopyTest, AFolderTheCopyMakesIsFlushedIntoTheFolderItWasMadeIn) {
  const fs::path source = add_source(1, random_bytes(5000, 6));
  const fs::path root = disk_ / "dest";
  fs::create_directories(root);
  std::mutex mu;
  std::set<std::string> flushed_holding;  // "parent/child" for each flush of a parent holding the child
  Result<void> r;
  {
    tarnwick::testing::WatchFlushes watch([&](int fd, tarnwick::testing::Flush) {
      struct stat info {};
      struct stat there {};
      if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return;
      const struct stat root_info = stat_of(root);
      std::lock_guard lock(mu);
      if (info.st_ino == root_info.st_ino && ::fstatat(fd, "Smith Wedding", &there, AT_SYMLINK_NOFOLLOW) == 0) {
        flushed_holding.insert("dest/Smith Wedding");
      }
      if (::fstatat(fd, "DCIM", &there, AT_SYMLINK_NOFOLLOW) == 0) flushed_holding.insert("Smith Wedding/DCIM");
    });
    r = copy(source, root / "Smith Wedding/DCIM/IMG_1.CR3", 1);
  }
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(flushed_holding, (std::set<std::string>{"Smith Wedding/DCIM", "dest/Smith Wedding"}));
}

// Another program (or a copy in another process) puts a file at the very name the copy picks for
// its temporary file, just before the copy creates it: a second name of a photo already in the
// folder, or a link to a file elsewhere. The copy creates its temporary file only where nothing
// is, so it takes a name of its own and writes nothing into the other file.
TEST_F(VerifiedCopyTest, AFileAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string bytes = random_bytes(5000, 5);
  const std::string theirs = "a photo already on the drive";
  struct Case {
    const char* what;
    bool hard_link;
  };
  const Case cases[] = {{"a second name of a photo in the folder", true}, {"a link to a file elsewhere", false}};
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.what);
    const fs::path source = add_source(id, bytes);
    const fs::path folder = disk_ / ("dest" + std::to_string(id));
    const fs::path other = c.hard_link ? folder / "IMG_0001.CR3" : disk_ / ("elsewhere" + std::to_string(id));
    put_file(other, theirs);
    fs::create_directories(folder);
    tarnwick::testing::NamePlant plant{is_temporary_name, tarnwick::testing::link_to(other, c.hard_link)};
    tarnwick::testing::name_plant() = &plant;
    auto r = copy(source, folder / "IMG.CR3", id);
    tarnwick::testing::name_plant() = nullptr;
    ASSERT_GE(plant.creates.load(), 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_text(other), theirs);
    EXPECT_TRUE(read_text(folder / "IMG.CR3") == bytes);
    EXPECT_EQ(source_hash(id), xxh128_text(bytes));
  }
}

TEST_F(VerifiedCopyTest, ASmallerFileAfterALargerOneGetsOnlyItsOwnBytes) {
  // One thread copies and checks file after file with the same read buffer, as a copy stage's
  // threads do; each smaller file lands where the larger one before it left its bytes.
  std::optional<KeepReadBuffer> keep(std::in_place);
  const std::size_t sizes[] = {9 * kMiB + 100, 4 * kMiB + 1, 4097, 1, 0};
  int id = 0;
  for (std::size_t size : sizes) {
    ++id;
    SCOPED_TRACE(size);
    const std::string bytes = random_bytes(size, static_cast<std::uint32_t>(100 + id));
    const fs::path target = disk_ / ("dest/IMG_" + std::to_string(id) + ".CR3");
    auto r = copy(add_source(id, bytes), target, id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(read_text(target), bytes);
    EXPECT_EQ(source_hash(id), xxh128_text(bytes));
    auto again = hash_file(target);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, xxh128_text(bytes));
    EXPECT_EQ(KeepReadBuffer::bytes_kept_on_this_thread(), 4 * kMiB) << "the buffer is lent again to the next file";
  }
  // The stage over, the thread gives its buffer back.
  keep.reset();
  EXPECT_EQ(KeepReadBuffer::bytes_kept_on_this_thread(), 0u);
}

// A thread that is not a copy stage's (a preview worker, a shared pool's thread) keeps no read
// buffer once its file is done, whether it copied or only took a digest.
TEST_F(VerifiedCopyTest, AThreadOutsideACopyStageKeepsNoReadBuffer) {
  const std::string bytes = random_bytes(5 * kMiB, 7);
  const fs::path source = add_source(1, bytes);
  std::thread([&] {
    auto r = copy(source, disk_ / "dest/IMG_1.CR3", 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(KeepReadBuffer::bytes_kept_on_this_thread(), 0u);
    auto digest = hash_file(source);
    ASSERT_TRUE(digest) << digest.error().text();
    EXPECT_EQ(*digest, xxh128_text(bytes));
    EXPECT_EQ(KeepReadBuffer::bytes_kept_on_this_thread(), 0u);
  }).join();
}

// A card file that reads differently than at the first read: neither read is trusted, and the
// card is read a third time. The read the third agrees with is the file's, whichever it was: the
// new copy is named when it agrees, and refused, naming nothing, when the first read does. A
// file already named is never replaced either way.
TEST_F(VerifiedCopyTest, ACardThatReadsDifferentlyIsReadAgainAndTheAgreeingReadsWin) {
  const std::string first = random_bytes(300000, 1);
  std::string second = first;
  second[123456] ^= 1;
  {
    SCOPED_TRACE("the third read agrees with the first: this copy's read was the wrong one");
    const fs::path source = add_source(1, first);
    ASSERT_TRUE(copy(source, disk_ / "a/IMG_1.CR3", 1, 0));
    put_file(source, second);
    first_read_of_the_file_as_it_is(1, source);
    CopyHooks back;  // the card gives its first bytes again after this read
    back.after_write = [&](const fs::path&, const fs::path&) { put_file(source, first); };
    auto r = copy(source, disk_ / "b/IMG_1.CR3", 1, 1, back);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "The card gave different data at one read of IMG_1.CR3, so that copy was not kept: press Retry to copy it "
              "again.");
    EXPECT_EQ(source_hash(1), xxh128_text(first));
    EXPECT_EQ(entries_under(disk_ / "b"), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("the third read agrees with this one: the first read was the wrong one");
    const fs::path source = add_source(2, first);
    ASSERT_TRUE(copy(source, disk_ / "a/IMG_2.CR3", 2, 0));
    put_file(source, second);
    first_read_of_the_file_as_it_is(2, source);
    auto r = copy(source, disk_ / "b/IMG_2.CR3", 2, 1);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(source_hash(2), xxh128_text(second));
    EXPECT_EQ(read_text(disk_ / "b/IMG_2.CR3"), second);
    EXPECT_EQ(read_text(disk_ / "a/IMG_2.CR3"), first);  // kept, never overwritten
  }
}

// Two destinations read the card's file differently and both read it a third time; the other
// copy settles the file's digest while this one's third read goes on (the card is flushed before
// it is read, the moment caught here). This copy, whose third read agreed with it, is named only
// when the digest the file has now is its own: never a copy under a digest no longer the file's.
TEST_F(VerifiedCopyTest, ACopyIsNamedOnlyWhenTheDigestAnotherCopySettledMeanwhileIsItsOwn) {
  const std::string first = random_bytes(300000, 21);
  std::string second = first;
  second[4242] ^= 1;
  struct Case {
    const char* what;
    std::optional<std::string> settled;  // the digest the other copy left the file with
    bool named;
  };
  const Case cases[] = {
      {"the other copy's third read agreed with this copy's read", xxh128_text(second), true},
      {"the other copy's reads agreed with none", std::nullopt, false},
      {"the other copy's third read agreed with a read of its own", xxh128_text(second + "x"), false},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.what);
    const fs::path source = add_source(id, first);
    ASSERT_TRUE(copy(source, disk_ / ("a" + std::to_string(id)) / "IMG.CR3", id, 0));
    put_file(source, second);
    first_read_of_the_file_as_it_is(id, source);
    const fs::path folder = disk_ / ("b" + std::to_string(id));
    bool settled = false;
    Result<void> r;
    {
      tarnwick::testing::WatchFlushes watch([&](int, tarnwick::testing::Flush kind) {
        if (kind != tarnwick::testing::Flush::DataOnly || std::exchange(settled, true)) return;
        auto other = db::settle_disagreeing_reads(*store_, "j", id, xxh128_text(first), c.settled,
                                                  [](std::int64_t) { return std::string("settled elsewhere"); });
        ASSERT_TRUE(other && *other);
      });
      r = copy(source, folder / "IMG.CR3", id, 1);
    }
    ASSERT_TRUE(settled) << "the card was never read a third time";
    EXPECT_EQ(r ? "named" : r.error().text(),
              c.named ? "named" : card_reads_disagree_message("IMG.CR3"));
    EXPECT_EQ(entries_under(folder), c.named ? std::vector<std::string>{"IMG.CR3"} : std::vector<std::string>{});
    EXPECT_EQ(source_hash(id), c.settled.value_or("-"));
  }
}

// A stop (or a pause held too long) that comes once a copy's bytes are written gives the copy up
// wherever it is: nothing of it is named, it records no digest and settles no disagreement of the
// card's reads, and the bytes it wrote leave the count it added them to, as it is made anew.
TEST_F(VerifiedCopyTest, ACopyStoppedAfterItsBytesAreWrittenIsGivenUpWhole) {
  const std::string bytes = random_bytes(300000, 22);
  std::string other = bytes;
  other[99] ^= 1;
  enum class Moment { FileFlush, BeforeReadBack, ThirdRead };
  struct Case {
    const char* what;
    Moment stop_at;
  };
  const Case cases[] = {
      {"while its bytes are flushed", Moment::FileFlush},
      {"while it waits for its read-back", Moment::BeforeReadBack},
      {"while the card is read a third time", Moment::ThirdRead},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.what);
    const fs::path source = add_source(id, bytes);
    std::optional<std::string> recorded;
    if (c.stop_at == Moment::ThirdRead) {
      // An earlier read recorded other bytes: this copy's read sends it to a third.
      ASSERT_TRUE(copy(source, disk_ / ("a" + std::to_string(id)) / "IMG.CR3", id, 0));
      recorded = xxh128_text(bytes);
      put_file(source, other);
      first_read_of_the_file_as_it_is(id, source);
    }
    const fs::path folder = disk_ / ("b" + std::to_string(id));
    std::atomic<bool> stopped{false};
    std::atomic<std::uint64_t> counter{0};
    Result<std::string> r;
    {
      tarnwick::testing::WatchFlushes watch([&](int fd, tarnwick::testing::Flush kind) {
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
        if ((c.stop_at == Moment::FileFlush && kind == tarnwick::testing::Flush::All) ||
            (c.stop_at == Moment::ThirdRead && kind == tarnwick::testing::Flush::DataOnly)) {
          stopped = true;
        }
      });
      // As a copy stage copies: through the job's gate, the digest's work on the stage's
      // verifier once the bytes are written.
      auto pending = copy_to_temp(source, folder / "IMG.CR3", *destination_root(disk_.path()), counter, {},
                                  [&stopped] { return !stopped.load(); });
      if (c.stop_at == Moment::BeforeReadBack) stopped = true;
      r = pending ? finish_verified_copy(std::move(*pending), "j", *store_, id, source)
                  : Result<std::string>(fail(pending.error()));
    }
    ASSERT_TRUE(stopped.load()) << "the stop never came";
    EXPECT_EQ(r ? "named" : r.error().text(), kCopyAbandoned);
    EXPECT_EQ(entries_under(folder), std::vector<std::string>{});
    EXPECT_EQ(source_hash(id), recorded.value_or("-"));
    if (c.stop_at == Moment::FileFlush) {
      EXPECT_EQ(counter.load(), 0u);
    }
  }
}

TEST_F(VerifiedCopyTest, ACopyThatReadsBackDifferentlyIsNotNamedAndTheRetrySucceeds) {
  const std::string bytes = random_bytes(4 * kMiB + 100, 7);
  const fs::path source = add_source(1, bytes);
  const fs::path target = disk_ / "dest/IMG_1.CR3";
  // First byte, a byte in the second chunk, and the last byte of the unaligned tail.
  for (off_t offset : {off_t{0}, off_t{4 * kMiB + 3}, static_cast<off_t>(bytes.size() - 1)}) {
    SCOPED_TRACE(offset);
    CopyHooks corrupt;
    corrupt.after_write = [&](const fs::path& temp, const fs::path&) { flip_byte(temp, offset); };
    auto r = copy(source, target, 1, 0, corrupt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Checksum mismatch after write");
    EXPECT_EQ(entries_under(disk_ / "dest"), std::vector<std::string>{});
  }
  auto retry = copy(source, target, 1);
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(read_text(target), bytes);
  EXPECT_EQ(entries_under(disk_ / "dest"), std::vector<std::string>{"IMG_1.CR3"});
}

// Another program with write access to the folder swaps the fully written temporary file for
// other bytes of the same size in the moment between the read-back and the rename: the name the
// copy then gives leads to the other file, which is no verified copy.
TEST_F(VerifiedCopyTest, ATemporaryFileSwappedBeforeItIsNamedIsNeverVerified) {
  const std::string bytes = random_bytes(100000, 8);
  std::string other = bytes;
  other[5] ^= 1;
  const fs::path source = add_source(1, bytes);
  const fs::path target = disk_ / "dest/Smith Wedding/IMG_1.CR3";
  CopyHooks swap;
  swap.after_write = [&](const fs::path& temp, const fs::path&) {
    put_file(disk_ / "elsewhere", other);
    fs::rename(disk_ / "elsewhere", temp);
  };
  auto r = copy(source, target, 1, 0, swap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The file saved as dest/Smith Wedding/IMG_1.CR3 on this computer's disk was replaced while it "
                              "was being saved");
}

// A folder on the way to the copy, or the destination folder itself, swapped for a link to a
// folder elsewhere: nothing is written through it, and the sentence names the folder.
TEST_F(VerifiedCopyTest, AFolderOnTheWaySwappedForALinkIsNotWrittenThrough) {
  const fs::path outside = disk_ / "outside";
  fs::create_directories(outside);
  const fs::path source = add_source(1, random_bytes(5000, 9));
  struct Case {
    const char* what;
    std::function<void(const fs::path& root)> swap;
    std::string folder;  // as the sentence names it
  };
  const Case cases[] = {
      {"a folder below the root",
       [&](const fs::path& root) {
         fs::create_directories(root);
         fs::create_directory_symlink(outside, root / "Smith Wedding");
       },
       "Smith Wedding"},
      {"the root itself, after the job resolved it",
       [&](const fs::path& root) { fs::create_directory_symlink(outside, root); }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path root = disk_ / ("dest" + std::to_string(++n));
    fs::create_directories(root);
    DestinationRoot chosen = *destination_root(root);
    chosen.resolved = fs::canonical(root);  // as the job keeps it
    fs::remove(root);
    c.swap(root);
    auto r = copy_and_verify_blocking(source, root / "Smith Wedding/IMG_1.CR3", chosen, "j", control_, 0, *store_, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(std::string(platform::kLinkOnTheWay))) << r.error().text();
    if (!c.folder.empty()) {
      EXPECT_TRUE(r.error().text().ends_with(c.folder)) << r.error().text();
    }
    EXPECT_EQ(entries_under(outside), std::vector<std::string>{});
  }
}

TEST_F(VerifiedCopyTest, AFileAtTheFinalNameIsNeverReplaced) {
  const std::string bytes = random_bytes(200000, 3);
  std::string same_size = bytes;
  same_size[199999] ^= 1;
  struct Case {
    const char* what;
    std::string there;
    bool accepted;  // the file there is this copy
    bool appears_during_copy;
  };
  const Case cases[] = {
      {"same size, other bytes", same_size, false, false},
      {"other size", bytes + "x", false, false},
      {"empty", "", false, false},
      {"the same file", bytes, true, false},
      {"other bytes, appearing between the write and the claim", same_size, false, true},
      {"the same file, appearing between the write and the claim", bytes, true, true},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(c.what);
    const fs::path source = add_source(id, bytes);
    const fs::path folder = disk_ / ("dest" + std::to_string(id));
    const fs::path target = folder / "IMG.CR3";
    CopyHooks hooks;
    if (c.appears_during_copy) {
      hooks.after_write = [&](const fs::path&, const fs::path& t) { put_file(t, c.there); };
    } else {
      put_file(target, c.there);
    }
    const auto before = stat_of(target);
    auto r = copy(source, target, id, 0, hooks);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_EQ(r.error().text(), "A different file already exists at the backup destination");
    }
    EXPECT_EQ(read_text(target), c.there);
    if (!c.appears_during_copy) {
      EXPECT_EQ(stat_of(target).st_ino, before.st_ino);
    }
    EXPECT_EQ(entries_under(folder), std::vector<std::string>{"IMG.CR3"});
  }
}

// Ways a card's file changes while it is read, each done once the first 4 MiB are in.
struct SourceChange {
  const char* what;
  std::function<void(const fs::path&)> change;
};

std::vector<SourceChange> source_changes() {
  return {
      {"grows", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, kMiB); }},
      // Same size, a byte already read rewritten: only the modification time tells.
      {"rewritten in place", [](const fs::path& p) { flip_byte(p, 10); }},
      // ... and with its modification time put back: only the change time tells.
      {"rewritten in place, its time put back",
       [](const fs::path& p) {
         flip_byte(p, 10);
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1717243496, 123456789}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      // Another file of the same size and time renamed over it: the copy holds the old file while
      // the card holds another one under its name.
      {"replaced under its name",
       [](const fs::path& p) {
         const fs::path other = p.parent_path() / "other.tmp";
         put_file(other, random_bytes(4 * kMiB + 5000, 12));
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1717243496, 123456789}};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, p);
       }},
  };
}

TEST_F(VerifiedCopyTest, ASourceThatChangesWhileItIsReadIsNotKeptUnderAnyName) {
  const std::string bytes = random_bytes(4 * kMiB + 5000, 11);
  int id = 0;
  for (const SourceChange& c : source_changes()) {
    ++id;
    SCOPED_TRACE(c.what);
    const fs::path source = add_source(id, bytes);
    CopyHooks hooks;
    bool changed = false;
    hooks.after_chunk = [&](const fs::path& p, std::uint64_t) {
      if (!std::exchange(changed, true)) c.change(p);
    };
    const fs::path folder = disk_ / ("dest" + std::to_string(id));
    fs::create_directories(folder);
    auto r = copy(source, folder / "IMG.CR3", id, 0, hooks);
    EXPECT_EQ(r ? "verified" : r.error().text(), "The file changed on the card while it was being copied");
    EXPECT_EQ(entries_under(folder), std::vector<std::string>{});
    // What was read is not the card's file: it never becomes the file's reference digest.
    EXPECT_EQ(source_hash(id), "-");
  }
}

// The preview and video stages take a card file's first digest with hash_file, and every copy
// is then held to it: a digest of bytes read while the file changed must not stand for it.
TEST(HashFile, RefusesAFileThatChangedWhileItWasRead) {
  tarnwick::testing::TempDir dir;
  const std::string bytes = random_bytes(4 * kMiB + 5000, 11);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1717243496, 123456789}};
  int n = 0;
  for (const SourceChange& c : source_changes()) {
    SCOPED_TRACE(c.what);
    const fs::path source = dir / ("card" + std::to_string(++n)) / "IMG_1.CR3";
    put_file(source, bytes);
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    CopyHooks hooks;
    bool changed = false;
    hooks.after_chunk = [&](const fs::path& p, std::uint64_t) {
      if (!std::exchange(changed, true)) c.change(p);
    };
    auto digest = hash_file(source, hooks);
    EXPECT_EQ(digest ? "the digest " + *digest : digest.error().text(), "The file changed while it was being read");
  }
  // Left alone, the same file reads to its digest.
  const fs::path still = dir / "still.CR3";
  put_file(still, bytes);
  EXPECT_EQ(hash_file(still).value_or(""), xxh128_text(bytes));
}

TEST(CopyToTemp, NeverMakesTheDestinationRootOnlyFoldersBelowIt) {
  tarnwick::testing::TempDir dir;
  put_file(dir / "card/A.JPG", "photo");
  std::atomic<std::uint64_t> counter{0};
  const fs::path root = dir / "drive";
  const fs::path target = root / "Smith Wedding/DCIM/A.JPG";
  const std::string gone = destination_gone_message(root);

  // Read while the folder is there; then the drive goes and leaves no folder behind.
  fs::create_directory(root);
  const DestinationRoot seen = *destination_root(root);
  fs::remove(root);
  auto missing = copy_to_temp(dir / "card/A.JPG", target, seen, counter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), gone);
  EXPECT_FALSE(fs::exists(root));

  // A folder at the path again, but on another device than the one seen.
  fs::create_directory(root);
  auto elsewhere = copy_to_temp(dir / "card/A.JPG", target, DestinationRoot{root, seen.device + 1}, counter);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().text(), gone);
  EXPECT_EQ(entries_under(root), std::vector<std::string>{});

  // The right device: the folders below the root are made.
  auto made = copy_to_temp(dir / "card/A.JPG", target, *destination_root(root), counter);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->temp_path().parent_path(), target.parent_path());
  EXPECT_EQ(counter.load(), 5u);
}

// A job's names are fitted to its drives when it is made; a name that reaches the copy unfitted
// anyway (a job stored before, a drive that changed format) is refused, never written under a
// name a Windows reader cannot open, and a file FAT cannot hold is refused before its bytes are
// read. Nothing is left on the drive, not even a folder.
TEST(CopyToTemp, RefusesWhatTheDrivesFormatCannotHoldBeforeWriting) {
  tarnwick::testing::TempDir dir;
  put_file(dir / "card/A.JPG", "photo");
  put_file(dir / "card/BIG.MP4", "");
  fs::resize_file(dir / "card/BIG.MP4", std::uintmax_t{4} << 30);  // sparse: never read
  const fs::path root = dir / "drive";
  fs::create_directory(root);
  using platform::DriveFormat;
  struct Case {
    DriveFormat format;
    std::string source;
    std::string below;  // the target below the root
    std::string error;  // empty: the copy is made
  };
  const std::string on = " drive " + root.string() + ": ";
  const Case cases[] = {
      {DriveFormat::Exfat, "A.JPG", "DCIM/a:b.JPG",
       "The name \"a:b.JPG\" can't be written on the exFAT" + on + "exFAT can't hold \":\" in a name."},
      {DriveFormat::Fat, "A.JPG", "D?CIM/A.JPG",
       "The name \"D?CIM\" can't be written on the FAT32" + on + "FAT32 can't hold \"?\" in a name."},
      {DriveFormat::Fat, "A.JPG", "DCIM/tab\tname",
       "The name \"tab\tname\" can't be written on the FAT32" + on + "FAT32 can't hold U+0009 in a name."},
      {DriveFormat::Ntfs, "A.JPG", "DCIM/a|b.JPG",
       "The name \"a|b.JPG\" can't be written on the NTFS" + on + "Windows can't open a name with \"|\" in it."},
      {DriveFormat::Exfat, "A.JPG", "DCIM/trail.",
       "The name \"trail.\" can't be written on the exFAT" + on +
           "Windows can't open a name that ends in a full stop or a space."},
      {DriveFormat::Fat, "A.JPG", "DCIM/aux.JPG",
       "The name \"aux.JPG\" can't be written on the FAT32" + on + "Windows keeps the name aux for a device."},
      {DriveFormat::Exfat, "A.JPG", "DCIM/bad\xFF.JPG",
       "The name \"bad\xFF.JPG\" can't be written on the exFAT" + on +
           "exFAT keeps names as Unicode text, and this one isn't."},
      {DriveFormat::Fat, "BIG.MP4", "DCIM/BIG.MP4",
       "\"BIG.MP4\" (4.3 GB) can't be copied to the FAT32" + on + "FAT32 holds files smaller than 4.3 GB."},
      {DriveFormat::Other, "A.JPG", "DCIM/a:b.JPG", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    std::atomic<std::uint64_t> counter{0};
    DestinationRoot drive = *destination_root(root);
    drive.format = c.format;
    auto copy = copy_to_temp(dir / "card" / c.source, root / c.below, drive, counter);
    if (c.error.empty()) {
      ASSERT_TRUE(copy) << copy.error().text();
      continue;
    }
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().text(), c.error);
    EXPECT_EQ(counter.load(), 0u);
    EXPECT_EQ(entries_under(root), std::vector<std::string>{});
  }
}

TEST(ClaimFinalName, EveryWayRefusesATakenNameAndMovesToAFreeOne) {
  tarnwick::testing::DiskFolder disk;
  ASSERT_FALSE(disk.path().empty());
  int n = 0;
  for (ClaimWay way : {ClaimWay::Rename, ClaimWay::Link, ClaimWay::LockedRename}) {
    for (bool taken : {false, true}) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(way) << (taken ? " taken" : " free"));
      const fs::path folder = disk / std::to_string(++n);
      const fs::path temp = folder / ".vorn-abcdef.vornpart";
      const fs::path target = folder / "IMG.JPG";
      put_file(temp, "new");
      if (taken) put_file(target, "old");
      const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(held, 0);
      auto claim = claim_final_name(held, temp.filename().string(), target.filename().string(), way);
      ::close(held);
      ASSERT_TRUE(claim) << claim.error().text();
      EXPECT_EQ(*claim, taken ? Claim::Taken : Claim::Claimed);
      EXPECT_EQ(read_text(target), taken ? "old" : "new");
      EXPECT_EQ(fs::exists(temp), taken);
    }
  }
}

TEST(StaleTemporaries, OnlyUnheldTemporaryFilesAreRemoved) {
  struct Name {
    const char* name;
    bool temporary;
  };
  const Name names[] = {{".vorn-abc123.vornpart", true},  {".vorn-ABCxyz.vornpart", true},
                        {".vorn-abc12.vornpart", false},  {".vorn-abc1234.vornpart", false},
                        {".vorn-abc-12.vornpart", false}, {"vorn-abc123.vornpart", false},
                        {".vorn-abc123.vornpar", false},  {"IMG_0001.CR3", false}};
  for (const Name& n : names) EXPECT_EQ(is_temporary_name(n.name), n.temporary) << n.name;

  tarnwick::testing::TempDir dir;
  const fs::path folder = dir.path();
  put_file(folder / ".vorn-abc123.vornpart", "left by a killed copy");
  put_file(folder / ".vorn-live00.vornpart", "being written");
  put_file(folder / ".vorn-abc12.vornpart", "not our name");
  put_file(folder / "IMG_0001.CR3", "a photo");
  fs::create_directory(folder / ".vorn-fold3r.vornpart");
  fs::create_symlink(folder / "IMG_0001.CR3", folder / ".vorn-l1nk00.vornpart");
  // A live copy holds its file with a lock.
  int live = ::open((folder / ".vorn-live00.vornpart").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  EXPECT_EQ(remove_stale_temporaries(*destination_root(folder), folder), 1u);
  EXPECT_EQ(entries_under(folder), (std::vector<std::string>{".vorn-abc12.vornpart", ".vorn-fold3r.vornpart",
                                                             ".vorn-l1nk00.vornpart", ".vorn-live00.vornpart",
                                                             "IMG_0001.CR3"}));
  ::close(live);
  EXPECT_EQ(remove_stale_temporaries(*destination_root(folder), folder), 1u);  // the writer is gone now
  EXPECT_EQ(read_text(folder / "IMG_0001.CR3"), "a photo");
}

// A copy this process holds is never swept, whoever sweeps, but for its own job's sweeps once it
// is no longer wanted: a copy of an earlier run (left to end on its own while a read or a write
// hung) and any copy of a discarded job. Removed from under it, such a copy takes no final name.
TEST(StaleTemporaries, ALiveCopyIsSweptOnlyByItsJobOnceItIsNoLongerWanted) {
  int run = 0;
  int next_run = 0;
  struct Case {
    const char* what;
    CopyOwner sweeper;
    bool removed;
  };
  const Case cases[] = {
      {"a sweep for nobody in particular", {}, false},
      {"another job's sweep", {"other", &next_run}, false},
      {"the same run's sweep", {"j", &run}, false},
      {"the job's next run", {"j", &next_run}, true},
      {"the job discarded", {"j", nullptr}, true},
  };
  tarnwick::testing::TempDir dir;
  put_file(dir / "card/A.JPG", "photo");
  fs::create_directory(dir / "dest");
  const DestinationRoot root = *destination_root(dir / "dest");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::uint64_t> counter{0};
    auto copy = copy_to_temp(dir / "card/A.JPG", dir / "dest/A.JPG", root, counter, {}, {}, {}, CopyOwner{"j", &run});
    ASSERT_TRUE(copy) << copy.error().text();
    EXPECT_EQ(remove_stale_temporaries(root, dir / "dest", c.sweeper), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(copy->temp_path()), !c.removed);
    auto persisted = persist_no_clobber(std::move(*copy));
    EXPECT_EQ(persisted.has_value(), !c.removed);
    EXPECT_EQ(entries_under(dir / "dest"), c.removed ? std::vector<std::string>{} : std::vector<std::string>{"A.JPG"});
    fs::remove(dir / "dest/A.JPG");
  }
}

TEST(CopyToTemp, ADroppedCopyLeavesNoTemporaryFile) {
  tarnwick::testing::TempDir dir;
  put_file(dir / "card/A.JPG", "photo");
  std::atomic<std::uint64_t> counter{0};
  fs::create_directory(dir / "dest");
  const DestinationRoot root = *destination_root(dir / "dest");
  {
    auto pending = copy_to_temp(dir / "card/A.JPG", dir / "dest/A.JPG", root, counter);
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_TRUE(is_temporary_name(pending->temp_path().filename().string()));
    EXPECT_EQ(read_text(pending->temp_path()), "photo");
    EXPECT_EQ(pending->source_size(), 5u);
    EXPECT_EQ(pending->digest(), xxh128_text("photo"));
  }
  EXPECT_EQ(entries_under(dir / "dest"), std::vector<std::string>{});
  EXPECT_EQ(counter.load(), 5u);

  auto missing = copy_to_temp(dir / "card/B.JPG", dir / "dest/B.JPG", root, counter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

}  // namespace
}  // namespace tarnwick::pipeline
