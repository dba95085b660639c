// Opens web and mail addresses with the desktop's default handler. Only http, https and mailto
// addresses are handed on, as an argument vector (no shell); anything else is refused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Fails with the opener's own description (the caller embeds it in its sentence).
  virtual Result<void> open_url(std::string_view url) = 0;
};

// xdg-open, started detached.
std::shared_ptr<Opener> system_opener();

// Records the addresses instead of opening them; for tests and the loopback door's test switch.
class RecordingOpener : public Opener {
 public:
  Result<void> open_url(std::string_view url) override;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// The scheme check every opener applies first: "" when the address may be opened, else the
// sentence that refuses it.
std::string refuse_unopenable(std::string_view url);

}  // namespace tarnwick::platform
