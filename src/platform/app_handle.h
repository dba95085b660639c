// What commands and background work may ask of the shell that shows the page.
#pragma once

#include <string_view>

#include "util/json.h"

namespace tarnwick::platform {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every page that listens, in the order emitted from one thread. Never
  // waits for the page; an event with no listener is dropped. Safe from any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace tarnwick::platform
