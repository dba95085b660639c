// Opens web and mail addresses with the desktop's default handler. Only http, https and mailto
// addresses are handed on, as an argument vector (no shell); anything else is refused.
#pragma once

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
};

// xdg-open, started detached in a session of its own with the address as its one argument (looked
// up on PATH, no shell). Succeeds once the program has started; its exit and the browser are
// never awaited. Fails with "Couldn't start xdg-open: <reason>" when it cannot be started.
std::shared_ptr<Opener> system_opener();

// Records the addresses instead of opening them; for tests and the loopback door's test switch.
// Refuses what every opener refuses, and records only what it accepts.
class RecordingOpener : public Opener {
 public:
  Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Hands each address to the page as the event "open-address" ({"url": address}), for the loopback
// door: the browser that shows the page is the user's, while xdg-open would start on the machine
// that serves, which may have no desktop or another user's. Succeeds once the event is sent (the
// page opens a new tab, or shows the address as a link when its browser blocks the tab); with no
// page listening the address goes nowhere, as events do. Refuses what every opener refuses.
class PageOpener : public Opener {
 public:
  // `page` must outlive the opener. `record`, when given, also takes every address handed on, so
  // the door's test switch can list them.
  explicit PageOpener(AppHandle& page, std::shared_ptr<RecordingOpener> record = nullptr);
  Result<void> open_url(std::string_view url) override;

 private:
  AppHandle& page_;
  std::shared_ptr<RecordingOpener> record_;
};

// The scheme check every opener applies first: "" when the address may be opened, else the
// sentence that refuses it ("Only web and e-mail addresses can be opened."). Accepted are
// http:// and https:// addresses with a host and mailto: addresses, the scheme in any case,
// with no control character or white space anywhere.
std::string refuse_unopenable(std::string_view url);

}  // namespace tarnwick::platform
