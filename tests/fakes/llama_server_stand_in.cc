// Stand-in for llama-server in the exit tests: ignores polite signals, starts a helper of its
// own (as the real server's workers would be), prints the helper's pid and waits to be killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

int main() {
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  pid_t helper = fork();
  if (helper == 0) {
    for (;;) pause();
  }
  std::printf("%d\n", static_cast<int>(helper));
  std::fflush(stdout);
  for (;;) pause();
}
