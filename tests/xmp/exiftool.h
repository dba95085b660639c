// exiftool as the reader that checks our sidecars: what other photo tools will see in them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "util/json.h"

namespace tarnwick::testing {

inline std::string shell_quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// Runs exiftool with the arguments and gives its standard output and exit status.
inline int run_exiftool(const std::vector<std::string>& args, std::string* output = nullptr) {
  std::string command = "exiftool";
  for (const std::string& arg : args) command += " " + shell_quoted(arg);
  command += " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  const int status = ::pclose(pipe);
  if (output) *output = std::move(text);
  return status;
}

// Every tag exiftool reads from the files, by group and name ("XMP-xmp:Rating"), with numbers
// as numbers (-n): one object per file, in the order the files were given.
inline Json exiftool_read(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> args{"-j", "-n", "-G1", "-XMP:all", "-Orientation"};
  for (const auto& file : files) args.push_back(file.string());
  std::string output;
  run_exiftool(args, &output);
  Json parsed = Json::parse(output, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << output;
  return parsed.is_array() ? parsed : Json::array();
}

inline Json exiftool_read(const std::filesystem::path& file) {
  Json all = exiftool_read(std::vector{file});
  return all.empty() ? Json::object() : all[0];
}

// A list tag as a list: exiftool gives a list of one item as a plain value.
inline std::vector<std::string> tag_list(const Json& tags, const std::string& key) {
  if (!tags.contains(key)) return {};
  const Json& value = tags[key];
  std::vector<std::string> out;
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  if (value.is_array()) {
    for (const Json& item : value) out.push_back(text(item));
  } else {
    out.push_back(text(value));
  }
  return out;
}

}  // namespace tarnwick::testing
