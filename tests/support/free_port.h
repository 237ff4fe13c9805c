// Loopback addresses and free ports for servers that tests start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pelorvane::testing {

inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A TCP port on 127.0.0.1 that is free right now (0 when none was found).
inline uint16_t FreeLoopbackTcpPort() {
  for (int attempt = 0; attempt < 20; attempt++) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(s);
    if (ok && a.sin_port != 0) return ntohs(a.sin_port);
  }
  return 0;
}

}  // namespace pelorvane::testing
