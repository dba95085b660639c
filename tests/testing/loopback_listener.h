// A listening TCP socket on 127.0.0.1 at a port the system picks, for test servers that must
// answer in ways no HTTP library would (or not at all).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::testing {

struct LoopbackListener {
  int fd = -1;    // -1 when the socket could not be made, bound or set listening
  int port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog) {
  LoopbackListener out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out.fd < 0) return out;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(out.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(out.fd, backlog) != 0 ||
      ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(out.fd);
    out.fd = -1;
    return out;
  }
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace tarnwick::testing
