#include "util/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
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

}  // namespace
}  // namespace tarnwick
