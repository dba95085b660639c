// A minisign key pair made for one test run with Debian's minisign program, and packages signed
// with it the way a release is signed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "testing/program_path.h"
#include "testing/temp_dir.h"

namespace tarnwick::testing {

class SigningKeys {
 public:
  explicit SigningKeys(std::string name = "release") : name_(std::move(name)) {
    run({on_path("minisign"), "-G", "-W", "-p", pub().string(), "-s", sec().string()});
  }

  // The public key as a release carries it: the key file's text.
  std::string public_key() const { return read(pub()); }

  // The .minisig text of `package` with `trusted_comment`; prehashed unless `legacy`.
  std::string sign(const std::string& package, const std::string& trusted_comment, bool legacy = false) const {
    const auto file = dir_.path() / "package";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << package;
    std::vector<std::string> argv{on_path("minisign"), "-S", "-s", sec().string(), "-m", file.string(),
                                  "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read(file.string() + ".minisig");
  }

 private:
  std::filesystem::path pub() const { return dir_.path() / (name_ + ".pub"); }
  std::filesystem::path sec() const { return dir_.path() / (name_ + ".key"); }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void run(const std::vector<std::string>& argv) {
    auto child = platform::ChildProcess::spawn({.argv = argv, .capture_output = true});
    ASSERT_TRUE(child) << child.error().text();
    auto code = child->wait();
    ASSERT_TRUE(code && *code == 0) << "minisign failed: " << argv[1];
  }

  std::string name_;
  TempDir dir_;
};

}  // namespace tarnwick::testing
