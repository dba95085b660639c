// A second start on a data folder that a running Tarnwick holds hands over to the running one
// instead of failing: a desktop user who clicks the launcher again gets the running window
// brought forward, and a --serve user is told where the running one serves. The first start,
// while it holds the instance lock, listens on a socket beside the lock ("tarnwick.socket" in the
// data folder); a second start asks there, does what the answer says, and ends.
//
// The exchange is one line each way: "present ID" (bring the window forward; ID is the second
// start's startup-notification id, possibly empty) or "where", answered by "window" or
// "serving ADDRESS". Only processes of the same user are answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "util/error.h"
#include "util/owned_fd.h"

namespace tarnwick::platform {

// What a second start asks of the first.
struct SecondStart {
  // True from a start of the window: the first brings its window forward. False from --serve,
  // which only wants to know where the first serves.
  bool present = false;
  // The desktop's startup-notification id that the launcher gave the second start
  // (DESKTOP_STARTUP_ID, or XDG_ACTIVATION_TOKEN on Wayland): with it the first window may take
  // the focus that the click on the launcher gave. Empty when there is none.
  std::string startup_id;
};

// What the first start answers: the address it serves on ("http://127.0.0.1:PORT/", without the
// token, which stays with the person who started it), or empty when it shows a window.
struct FirstStart {
  std::string serving;
};

// The socket second starts ask at, in `data_dir` beside the lock. Call only while holding the
// instance lock: a socket file left behind by a process that ended is replaced. Fails with the
// system's words.
Result<OwnedFd> open_second_start_socket(const std::filesystem::path& data_dir);

// Answers the second starts that ask at `socket` (from open_second_start_socket, which must
// outlive this object) on a thread of its own, "second-starts", each with what `answer` gives.
// Until it exists, second starts wait in the socket's queue. `answer` runs on that thread, one
// second start at a time, and must not block for long. Destroying it stops and joins the thread.
class SecondStartAnswers {
 public:
  using Answer = std::function<FirstStart(const SecondStart&)>;
  SecondStartAnswers(const OwnedFd& socket, Answer answer);

 private:
  std::jthread thread_;
};

// In a second start: asks the first start that holds `data_dir`. None when nothing listens there
// (no Tarnwick runs on the folder, or the one that runs has not opened its socket yet). Otherwise
// the first's answer, or a failure when it took the question but gave no answer within `wait`.
// A first start that cannot take the question (its socket's queue is full of questions it never
// took) counts as one that gave no answer; none of this waits longer than `wait` in all.
Result<std::optional<FirstStart>> ask_first_start(const std::filesystem::path& data_dir, const SecondStart& ask,
                                                  std::chrono::milliseconds wait);

// What a second start can see from outside of the start that holds `data_dir` and gave it no
// answer, so that it can tell the person what to do: the system's own record of the process that
// holds the instance lock, and of that process's threads. Reads only; never waits.
struct SilentFirst {
  // Its process id, or 0 when the system shows no holder of the lock to this process.
  int pid = 0;
  // Its own code has ended (it was quit, or killed), yet the process lives on and keeps its
  // files, the lock among them: one of its threads is held in the kernel by a read or a write
  // that has not returned, and no signal ends the process before that does.
  bool ending = false;
  // One of its threads waits in the kernel where no signal reaches it, as a read or a write does
  // on a card, a reader or a drive that stopped answering.
  bool waiting_in_kernel = false;
};
SilentFirst look_at_silent_first(const std::filesystem::path& data_dir);

}  // namespace tarnwick::platform
