#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace tarnwick
