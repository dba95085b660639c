// Hands web and mail addresses to the desktop's default handler, opens files with their default
// application and shows files selected in their folder. Everything goes to the programs as an
// argument vector (no shell), each address or path as one argument.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"
#include "util/error.h"

namespace tarnwick::platform {

// Safe from several threads at once.
class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the opener's own description (the caller embeds it in its sentence).
  virtual Result<void> open_url(std::string_view url) = 0;
  // Opens a file with the application the desktop uses for its type. The path is made absolute
  // first; one that cannot be examined is refused before anything starts, with the system's
  // description ("No such file or directory"). Succeeds once the application is being started.
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // Shows a file selected in its folder in the desktop's file manager. The path is made absolute
  // first; one that does not exist is refused with "path doesn't exist" before anything starts.
  virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
};

// The desktop's programs, looked up on PATH:
//  - an address or a file: xdg-open, started detached in a session of its own with the address or
//    the absolute path as its one argument. Succeeds once the program has started; its exit and
//    the application it starts are never awaited. Fails with "Couldn't start xdg-open: <reason>"
//    when it cannot be started.
//  - revealing a file: the file manager's org.freedesktop.FileManager1.ShowItems call on the
//    session bus through dbus-send, with the file's file:// address, awaited for at most 10
//    seconds; when that call fails (no file manager offers it, no session bus), xdg-open opens
//    the file's folder instead, or the folder itself when the path is a folder.
std::shared_ptr<Opener> system_opener();

// Records instead of opening; for tests and the loopback door's test switch. Refuses what every
// opener refuses (addresses by refuse_unopenable, files that are missing), and records only what
// it accepts: addresses as given, files as absolute paths.
class RecordingOpener : public Opener {
 public:
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;
  std::vector<std::string> opened() const;
  std::vector<std::string> opened_files() const;
  std::vector<std::string> revealed_files() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> opened_files_;
  std::vector<std::string> revealed_files_;
};

// Hands each address to the page as the event "open-address" ({"url": address}), for the loopback
// door: the browser that shows the page is the user's, while xdg-open would start on the machine
// that serves, which may have no desktop or another user's. Succeeds once the event is sent (the
// page opens a new tab, or shows the address as a link when its browser blocks the tab); with no
// page listening the address goes nowhere, as events do. Refuses what every opener refuses.
// Files are another matter: a file lives on the machine that serves, and a browser elsewhere can
// neither open nor show it, so files go to the desktop of the serving machine (`files`, the
// system opener unless given). Under the test switch they go to `record` and nothing starts.
// Where the serving machine runs no desktop (`desktop` false) nothing could show a file there: a
// file to open or reveal is refused with where it is, "no desktop is running on this computer to
// open it with. It is <path>." or "... to show it in. It is in <folder>.", after the checks every
// opener makes.
class PageOpener : public Opener {
 public:
  // `page` must outlive the opener. `record`, when given, also takes every address handed on, so
  // the door's test switch can list them, and takes the files in place of `files`.
  explicit PageOpener(AppHandle& page, std::shared_ptr<RecordingOpener> record = nullptr,
                      std::shared_ptr<Opener> files = nullptr, bool desktop = true);
  Result<void> open_url(std::string_view url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;

 private:
  Opener& files();

  AppHandle& page_;
  std::shared_ptr<RecordingOpener> record_;
  std::shared_ptr<Opener> files_;
  bool desktop_;
};

// Whether this machine runs a desktop session that the desktop's programs can show files on:
// DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool desktop_session_here();

// The scheme check every opener applies first: "" when the address may be opened, else the
// sentence that refuses it ("Only web and e-mail addresses can be opened."). Accepted are
// http:// and https:// addresses with a host and mailto: addresses, the scheme in any case,
// with no control character or white space anywhere.
std::string refuse_unopenable(std::string_view url);

// The checks every opener applies to a file before it starts anything: the absolute form of the
// path, or the refusal. To open, a file that cannot be examined is refused with the system's
// description; to reveal, one that does not exist is refused with "path doesn't exist".
Result<std::filesystem::path> path_to_open(const std::filesystem::path& path);
Result<std::filesystem::path> path_to_reveal(const std::filesystem::path& path);

// "file://" and the absolute path with every byte but the unreserved characters and "/"
// percent-encoded, so that a comma, a space or a non-ASCII name reaches the file manager as one
// whole address.
std::string file_uri(const std::filesystem::path& absolute);

}  // namespace tarnwick::platform
