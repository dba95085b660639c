#include "app/serve.h"

#include <signal.h>

#include <fmt/format.h>

#include <csignal>
#include <iostream>
#include <thread>

#include "app/setup.h"
#include "platform/instance_lock.h"
#include "platform/loopback_door.h"
#include "util/held_secrets.h"

namespace tarnwick {
namespace {

volatile std::sig_atomic_t stop_signal_seen = 0;

void note_stop_signal(int) { stop_signal_seen = 1; }

}  // namespace

int run_serve(const ServeOptions& options) {
  // Every thread started from here on inherits this mask, so the signals reach only the
  // waiting thread below and end the server in order.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Threads that libraries started before main (WebKit's JavaScript engine does) do not block
  // them, and a signal delivered to one of those would end the process at once, leaving the
  // judge server and the running jobs unstopped. There it runs this handler instead, and the
  // waiting thread sees the flag.
  struct sigaction note {};
  note.sa_handler = note_stop_signal;
  sigemptyset(&note.sa_mask);
  sigaction(SIGINT, &note, nullptr);
  sigaction(SIGTERM, &note, nullptr);

  auto folders = app_folders();
  if (!folders) {
    std::cerr << "Tarnwick: " << folders.error().text() << "\n";
    return 1;
  }
  if (auto handed = hand_over_to_running_start(*folders, false, false)) return *handed;
  // The person reads the page in a browser that may run on another machine than this one (a
  // headless box reached through a tunnel), so addresses the application opens go to that page,
  // never to xdg-open here. Files (a search hit opened or shown in its folder) live on this
  // machine, so they go to this machine's desktop. Under the test switch addresses are also
  // recorded, for GET /test/opened, files only recorded, and secrets stay in memory: a browser
  // test never writes to a keyring.
  std::shared_ptr<platform::RecordingOpener> opened;
  PlatformOverrides overrides;
  if (options.test_hooks) {
    opened = std::make_shared<platform::RecordingOpener>();
    overrides.credentials = platform::memory_credential_store();
  }
  platform::LoopbackDoor door({options.port, asset_roots(*folders), options.test_hooks, opened});
  // Whoever has either token of this run reaches its commands or its photos: no report or log
  // line may carry them.
  HeldSecret command_token;
  HeldSecret asset_token;
  command_token.hold(door.token());
  asset_token.hold(door.asset_token());
  overrides.opener = std::make_shared<platform::PageOpener>(door, opened, nullptr, platform::desktop_session_here());
  auto app = Application::start(*folders, door, overrides);
  if (!app && app.error().text() == platform::kAlreadyRunning) {
    return *hand_over_to_running_start(*folders, false, true);
  }
  if (!app) {
    std::cerr << "Tarnwick: " << app.error().text() << "\n";
    return 1;
  }

  door.set_handler([&](platform::IpcCall& call) { return (*app)->handle(call, door); });
  if (auto bound = door.bind(); !bound) {
    std::cerr << "Tarnwick: " << bound.error().text() << "\n";
    return 1;
  }
  std::cout << "Tarnwick is serving " << door.address() << std::endl;
  // Only the address: the token is the person's who started this one, and it was printed to them.
  (*app)->answer_second_starts([served = fmt::format("http://127.0.0.1:{}/", door.port())](const platform::SecondStart&) {
    return platform::FirstStart{served};
  });

  std::jthread signals([&](std::stop_token stop) {
    timespec poll{0, 200'000'000};
    while (!stop.stop_requested()) {
      if (sigtimedwait(&stop_signals, nullptr, &poll) > 0 || stop_signal_seen != 0) {
        door.stop();
        return;
      }
    }
  });
  door.serve();
  end_process_within(kQuitLimit, 0);
  signals.request_stop();
  signals.join();
  (*app)->exit();
  return 0;
}

}  // namespace tarnwick
