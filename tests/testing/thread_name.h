// The name the calling thread carries, as the system reports it.
#pragma once

#include <pthread.h>

#include <string>

namespace tarnwick::testing {

inline std::string current_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace tarnwick::testing
