#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "jobs/create.h"
#include "sources/facts.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "x";
}

// Reads the source for a job in a child process without root's right to read every folder, and
// gives what the job would take and leave as text: "file rel" and "left rel|reason" lines.
std::string read_without_privilege(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string out;
    SourceFacts facts;
    if (auto reading = read_job_source(root.string(), Filters{}, false, facts, {})) {
      for (const SourceFile& f : reading->files) out += "file " + f.rel + "\n";
      for (const db::LeftBehind& l : reading->left_behind) out += "left " + l.rel_path + "|" + l.reason + "\n";
    } else {
      out = "failed: " + reading.error().text();
    }
    const ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST(JobSourceReading, FoldersThatCannotBeListedAndLinksOutsideAreLeftBehindWhateverTheFilters) {
  const testing::TempDir dir;
  const fs::path root = dir / "card";
  write_file(root / "DCIM/100MSDCF/IMG_0001.JPG");
  write_file(root / "DCIM/101MSDCF/IMG_0002.JPG");
  write_file(dir / "elsewhere/IMG_0003.JPG");
  fs::create_symlink(dir / "elsewhere/IMG_0003.JPG", root / "DCIM/IMG_0003.JPG");
  const auto readable = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& folder : {dir.path(), root, root / "DCIM", root / "DCIM/100MSDCF", dir / "elsewhere"}) {
    fs::permissions(folder, readable);
  }
  fs::permissions(root / "DCIM/101MSDCF", fs::perms::owner_all);
  fs::permissions(root / "DCIM/100MSDCF/IMG_0001.JPG", fs::perms::owner_read | fs::perms::others_read);

  EXPECT_EQ(read_without_privilege(root), "file DCIM/100MSDCF/IMG_0001.JPG\n"
                                          "left DCIM/101MSDCF|" + std::string(kFolderUnreadable) + "\n"
                                          "left DCIM/IMG_0003.JPG|" + std::string(kLinkToFileOutside) + "\n");
}

}  // namespace
}  // namespace tarnwick
