#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/flush_watch.h"
#include "testing/planted_names.h"
#include "testing/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::read_text;

// Another program puts a file at the very name the writer picks for its temporary file, just
// before the writer creates it: a second name of another file in the folder, or a link to a file
// elsewhere. The temporary file is created only where nothing is, so the write takes a name of
// its own and nothing reaches the other file.
TEST(WriteFileAtomically, AFileAtTheTemporaryNameIsNeverWrittenThrough) {
  testing::TempDir dir;
  const std::string theirs = "another program's file, longer than what is written";
  struct Case {
    const char* what;
    bool hard_link;
  };
  const Case cases[] = {{"a second name of a file in the folder", true}, {"a link to a file elsewhere", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / ("folder" + std::to_string(++n));
    const fs::path other = c.hard_link ? folder / "notes.txt" : dir / ("elsewhere" + std::to_string(n));
    put_file(other, theirs);
    fs::create_directories(folder);
    testing::NamePlant plant{is_atomic_temporary_name, testing::link_to(other, c.hard_link)};
    testing::name_plant() = &plant;
    auto written = write_file_atomically(folder / "settings.json", std::string_view("{}"));
    testing::name_plant() = nullptr;
    ASSERT_GE(plant.creates.load(), 1);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(read_text(other), theirs);
    EXPECT_EQ(read_text(folder / "settings.json"), "{}");
  }
}

// A power cut must leave the old file or the whole new one under the name: the new bytes reach
// the disk while they are still under the temporary name, and the folder, which holds the name,
// is flushed once the name leads to them.
TEST(WriteFileAtomically, TheBytesAreFlushedBeforeTheyTakeTheNameAndTheFolderOnceTheyHaveIt) {
  testing::TempDir dir;
  const fs::path target = dir / "previews" / "IMG_0001.jpg";
  put_file(target, "the preview before");
  struct stat folder {};
  ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
  const std::string bytes(100'000, 'p');

  std::vector<std::string> flushes;
  ino_t flushed_file = 0;
  {
    testing::WatchFlushes watch([&](int fd, testing::Flush) {
      struct stat info {};
      struct stat named {};
      if (::fstat(fd, &info) != 0) return;
      const bool name_leads_to_it = ::stat(target.c_str(), &named) == 0 && named.st_ino == info.st_ino;
      if (S_ISREG(info.st_mode)) {
        flushed_file = info.st_ino;
        flushes.push_back(std::to_string(info.st_size) + " bytes" +
                          (name_leads_to_it ? " under the final name" : " under another name"));
      } else if (S_ISDIR(info.st_mode) && info.st_ino == folder.st_ino && info.st_dev == folder.st_dev) {
        const bool holds_them = ::stat(target.c_str(), &named) == 0 && named.st_ino == flushed_file;
        flushes.push_back(holds_them ? "the folder, its name leading to them" : "the folder, its name elsewhere");
      }
    });
    auto written = write_file_atomically(target, bytes);
    ASSERT_TRUE(written) << written.error().text();
  }
  EXPECT_EQ(flushes,
            (std::vector<std::string>{"100000 bytes under another name", "the folder, its name leading to them"}));
  EXPECT_EQ(read_text(target), bytes);
}

std::span<const std::byte> bytes_of(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

// A batch shares its flushes, and a power cut must still leave each name with the old file or the
// whole new one: every file's bytes are flushed while they are under their temporary name, and
// each folder is flushed once the names in it lead to the new files, once for each batch rather
// than once for each file. More files than a batch holds open are written in several.
TEST(AtomicFileBatch, EachFileIsFlushedBeforeItTakesItsNameAndEachFolderOnceTheNamesLeadToThem) {
  testing::TempDir dir;
  const fs::path folders[] = {dir / "Selects", dir / "Others"};
  put_file(folders[0] / "IMG_0000.xmp", "the sidecar before");
  fs::create_directories(folders[1]);
  const std::size_t files = AtomicFileBatch::kBatchFiles + 44;
  auto target = [&](std::size_t i) { return folders[i % 2] / fmt::format("IMG_{:04}.xmp", i); };

  std::mutex mu;
  std::vector<std::string> wrong;  // a flush that came too early
  std::size_t folder_flushes = 0;
  std::set<ino_t> flushed_files;
  std::set<ino_t> named_at_folder_flush;  // the files that folder flushes found under their names
  {
    testing::WatchFlushes watch([&](int fd, testing::Flush) {
      struct stat info {};
      if (::fstat(fd, &info) != 0) return;
      const fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd));
      std::lock_guard lock(mu);
      if (S_ISREG(info.st_mode)) {
        flushed_files.insert(info.st_ino);
        if (!is_atomic_temporary_name(path.filename().string())) wrong.push_back(path.string() + " flushed under its name");
        return;
      }
      ++folder_flushes;
      for (const auto& e : fs::directory_iterator(path)) {
        struct stat entry {};
        if (::lstat(e.path().c_str(), &entry) != 0) continue;
        if (!is_atomic_temporary_name(e.path().filename().string())) {
          named_at_folder_flush.insert(entry.st_ino);
        } else if (flushed_files.contains(entry.st_ino)) {
          wrong.push_back(path.string() + " flushed before a flushed file took its name");
        }
      }
    });
    std::vector<std::size_t> failed;
    AtomicFileBatch batch([&](std::size_t tag, const AppError&) { failed.push_back(tag); });
    for (std::size_t i = 0; i < files; ++i) {
      const int folder = ::open(target(i).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(folder, 0);
      auto added = batch.add(folder, target(i).parent_path(), target(i).filename().string(),
                             bytes_of(fmt::format("sidecar {}", i)), i);
      ::close(folder);  // the batch holds its own handle
      ASSERT_TRUE(added) << added.error().text();
    }
    batch.finish();
    EXPECT_EQ(failed, std::vector<std::size_t>{});
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(flushed_files.size(), files);
  EXPECT_LE(folder_flushes, 4U) << "two folders, two batches";
  for (std::size_t i = 0; i < files; ++i) {
    EXPECT_EQ(read_text(target(i)), fmt::format("sidecar {}", i));
    struct stat named {};
    ASSERT_EQ(::stat(target(i).c_str(), &named), 0);
    EXPECT_TRUE(flushed_files.contains(named.st_ino) && named_at_folder_flush.contains(named.st_ino)) << i;
  }
  for (const fs::path& folder : folders) {
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_FALSE(is_atomic_temporary_name(e.path().filename().string())) << e.path();
    }
  }
}

// A file whose flush fails is given to the caller and leaves the old file under its name; a batch
// dropped before it finished renames nothing. Neither leaves a temporary file behind.
TEST(AtomicFileBatch, AFailedFlushOrADroppedBatchLeavesTheOldFilesAndNoTemporaryOne) {
  testing::TempDir dir;
  put_file(dir / "a.xmp", "a before");
  put_file(dir / "b.xmp", "b before");
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  std::vector<std::string> failed;
  {
    // Fails the flush of the file that holds "b after".
    testing::FailFlushes fault([](int fd) {
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
      return read_text(fs::read_symlink(fmt::format("/proc/self/fd/{}", fd))) == "b after" ? EIO : 0;
    });
    AtomicFileBatch batch([&](std::size_t tag, const AppError& error) {
      failed.push_back(fmt::format("{}: {}", tag, error.text()));
    });
    ASSERT_TRUE(batch.add(folder, dir.path(), "a.xmp", bytes_of("a after"), 1));
    ASSERT_TRUE(batch.add(folder, dir.path(), "b.xmp", bytes_of("b after"), 2));
    batch.finish();
  }
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_TRUE(failed[0].starts_with("2: ")) << failed[0];
  EXPECT_NE(failed[0].find("Input/output error"), std::string::npos) << failed[0];
  EXPECT_EQ(read_text(dir / "a.xmp"), "a after");
  EXPECT_EQ(read_text(dir / "b.xmp"), "b before");
  {
    AtomicFileBatch dropped([](std::size_t, const AppError&) {});
    ASSERT_TRUE(dropped.add(folder, dir.path(), "a.xmp", bytes_of("a dropped"), 1));
  }
  ::close(folder);
  EXPECT_EQ(read_text(dir / "a.xmp"), "a after");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a.xmp", "b.xmp"}));
}

}  // namespace
}  // namespace tarnwick
