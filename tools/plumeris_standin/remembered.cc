#include "remembered.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarnwick::standin {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "standin.json";

struct Remembered {
  int port = 0;
  std::string password;
};

Remembered read_remembered(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {};
    throw std::runtime_error(fmt::format("Couldn't read {}: {}.", file.string(), std::strerror(errno)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  try {
    auto json = nlohmann::json::parse(text);
    Remembered r{json.at("port").get<int>(), json.at("password").get<std::string>()};
    // 0 and "": not chosen yet (only the other one was ever left to the stand-in).
    if (r.port < 0 || r.port > 65535) throw std::out_of_range("port");
    return r;
  } catch (const nlohmann::json::exception&) {
  } catch (const std::out_of_range&) {
  }
  throw std::runtime_error(
      fmt::format("{} is not what the stand-in wrote; delete it to start afresh (sign in to Tarnwick again then).",
                  file.string()));
}

void write_remembered(const fs::path& folder, const Remembered& r) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error(fmt::format("Couldn't make {}: {}.", folder.string(), error.message()));
  const fs::path file = folder / kFileName;
  const fs::path part = folder / (std::string(kFileName) + ".part");
  const std::string text = nlohmann::json{{"port", r.port}, {"password", r.password}}.dump() + "\n";
  // The password is a secret of this user: the file is private from its first byte.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The chain stops at the first call that fails, and a short write counts as a failure too.
  // `fchmod` is needed because `open` applies 0600 to a file it creates but leaves the mode of a
  // leftover one as it was.
  bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Kept now, because `close` and `unlink` below may change errno before the message is made.
  int saved = errno;
  if (fd >= 0) ::close(fd);
  if (ok && ::rename(part.c_str(), file.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(part.c_str());
    throw std::runtime_error(fmt::format("Couldn't write {}: {}.", file.string(), std::strerror(saved)));
  }
}

}  // namespace

fs::path remembered_folder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "plumeris-standin";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".local" / "share" / "plumeris-standin";
  }
  return {};
}

std::unique_ptr<PlumerisStandIn> start_remembered(Options options, Given given, const fs::path& folder) {
  if (folder.empty() || (given.port && given.password)) return std::make_unique<PlumerisStandIn>(options);
  const fs::path file = folder / kFileName;
  const Remembered before = read_remembered(file);
  if (!given.port) options.port = before.port;
  if (!given.password) options.demo_password = before.password;

  std::unique_ptr<PlumerisStandIn> standin;
  try {
    standin = std::make_unique<PlumerisStandIn>(options);
  } catch (const std::runtime_error& e) {
    if (given.port || before.port == 0) throw;
    std::string_view why = e.what();
    // Keeps what follows the last ": ", so "a: b: in use" becomes "in use"; without one the whole
    // text stays.
    why.remove_prefix(why.rfind(": ") == std::string_view::npos ? 0 : why.rfind(": ") + 2);
    throw std::runtime_error(fmt::format(
        "Port {}, where the stand-in ran before, can't be used now: {}. Stop what uses it, or delete {} for a new "
        "port and password (and sign in to Tarnwick again).",
        before.port, why, file.string()));
  }
  // A value given for this run is not stored. With --port 9000 over a remembered 8123, the record
  // still says 8123.
  const Remembered now{given.port ? before.port : standin->port(),
                       given.password ? before.password : standin->demo_password()};
  if (now.port != before.port || now.password != before.password) write_remembered(folder, now);
  return standin;
}

}  // namespace tarnwick::standin
