// Loaded into `tarnwick --serve` with LD_PRELOAD: starts a thread before main that blocks no
// signal, as libraries do that start threads while they load (WebKit's JavaScript engine in a
// release build). A stop signal may then be delivered to this thread rather than to the ones the
// program set up to take it.
#include <pthread.h>
#include <unistd.h>

namespace {

void* idle(void*) {
  for (;;) pause();
  return nullptr;
}

__attribute__((constructor)) void start_early_thread() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, idle, nullptr) == 0) pthread_detach(thread);
}

}  // namespace
