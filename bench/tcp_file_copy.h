// The plain TCP loopback copy the relay benches compare against: a file read
// in 2 MiB pieces, sent over one loopback connection and written to dest
// (then fsynced).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace pelorvane::bench {

// Seconds from the first read to the fsync of dest, or -1; syncSeconds, when
// given, gets the part the fsync took.
inline double TcpFileCopy(const std::filesystem::path& src, const std::filesystem::path& dest,
                          double* syncSeconds = nullptr) {
  constexpr size_t kPiece = 2 * 1024 * 1024;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    int s = accept(ls, nullptr, nullptr);
    int out = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(kPiece);
    ssize_t n;
    while ((n = read(s, buf.data(), buf.size())) > 0) {
      if (write(out, buf.data(), size_t(n)) != n) break;
    }
    const auto synced = std::chrono::steady_clock::now();
    fsync(out);
    if (syncSeconds) *syncSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - synced).count();
    close(out);
    close(s);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  int in = open(src.c_str(), O_RDONLY);
  std::vector<char> buf(kPiece);
  ssize_t n;
  while ((n = read(in, buf.data(), buf.size())) > 0) {
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(c, buf.data() + off, size_t(n - off));
      if (w <= 0) return -1;
      off += w;
    }
  }
  close(in);
  shutdown(c, SHUT_WR);
  reader.join();
  close(c);
  close(ls);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace pelorvane::bench
