// Windowed plugin wire against stop-and-wait on a slow path: the same file
// through a loopback TCP proxy that holds every byte back 10 ms each way
// (a 20 ms round trip), once between two current wires (window 4) and once
// with the receiver opened by an older client (window 1, one chunk per round
// trip), in the same run. Prints MB/s of both and the ratio; the goal is at
// least 3. One run, not Google Benchmark.
//
//   pv_plugin_window_bench [MiB]    (default 256)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bench_measure.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "support/free_port.h"
#include "support/tcp_proxy.h"

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;
namespace fs = std::filesystem;

namespace {

using bench::since;
using bench::Steady;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// A connection through the proxy: the near end and the far (accepted) end.
std::pair<int, int> throughProxy(int listener, uint16_t proxyPort) {
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testing::LoopbackAddress(proxyPort);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("connect", "proxy");
  int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) die("accept", "proxy");
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

std::unique_ptr<TransportPluginConn> connOver(int fd) {
  auto c = FdConn::Open(UniqueFd(::dup(fd)), UniqueFd(fd));
  if (!c) die("stream", c.error().Message());
  return std::move(*c);
}

void sendFrame(int fd, uint8_t kind, ByteView payload) {
  auto h = EncodeFrameHeader(kind, 0, uint32_t(payload.size()));
  Bytes all(h.begin(), h.end());
  all.insert(all.end(), payload.data(), payload.data() + payload.size());
  for (size_t done = 0; done < all.size();) {
    ssize_t w = ::write(fd, all.data() + done, all.size() - done);
    if (w <= 0) die("write", "hello");
    done += size_t(w);
  }
}

void skipFrame(int fd) {
  uint8_t h[kFrameHeaderSize];
  auto full = [&](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd, p, n);
      if (r <= 0) die("read", "hello");
      p += r;
      n -= size_t(r);
    }
  };
  full(h, sizeof h);
  const uint32_t len = (uint32_t(h[9]) << 24) | (uint32_t(h[10]) << 16) | (uint32_t(h[11]) << 8) | h[12];
  Bytes rest(len);
  full(rest.data(), len);
}

// Seconds for one file from src to dst; window 4 between current ends, or
// stop-and-wait with the server opened by an older client's plain hello.
double send(int listener, uint16_t proxyPort, const fs::path& src, const fs::path& dst, int64_t size, bool windowed,
            int& window) {
  auto [c, s] = throughProxy(listener, proxyPort);
  TransportPluginIdentity id{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "bench", "bench", size};
  auto server = std::make_unique<TransportPluginWire>(connOver(s));
  std::unique_ptr<TransportPluginWire> client;
  if (windowed) {
    client = std::make_unique<TransportPluginWire>(connOver(c));
    std::thread probe([&] {
      if (auto st = server->ServerProbe(Context(), id); !st) die("server probe", st.error().Message());
    });
    if (auto rtt = client->ClientProbe(Context(), id); !rtt) die("client probe", rtt.error().Message());
    probe.join();
  } else {
    std::thread probe([&] {
      if (auto st = server->ServerProbe(Context(), id); !st) die("server probe", st.error().Message());
    });
    TransportPluginHello h;
    h.identity = id;
    sendFrame(c, kHello, EncodeTransportPluginHello(h));
    skipFrame(c);
    sendFrame(c, kProbe, Bytes(kProbeSize));
    skipFrame(c);
    probe.join();
    client = std::make_unique<TransportPluginWire>(connOver(c));
  }
  window = client->WindowChunks();
  // A fresh destination for each run, made before the clock starts: the
  // second run does not pay for dropping the first run's file.
  fs::remove(dst);
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) die("open", dst.string());
  const auto t0 = Steady::now();
  std::thread receiver([&] {
    FdFile dest(out);
    if (auto st = server->ReceiveFile(Context(), dest, size, 0); !st) die("receive", st.error().Message());
    ::close(out);
  });
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  FdFile source(in);
  if (auto st = client->SendFile(Context(), source, size); !st) die("send", st.error().Message());
  receiver.join();
  ::close(in);
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int64_t size = mib * 1048576;
  const fs::path dir = fs::temp_directory_path() / ("pv_plugin_window_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin", dst = dir / "dest.bin";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::mt19937_64 rng(5);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t left = size; left > 0;) {
      for (auto& x : block) x = rng();
      const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size() * 8)));
      if (::write(fd, block.data(), n) != ssize_t(n)) die("write", src.string());
      left -= int64_t(n);
    }
    ::close(fd);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = testing::LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listener, 4) < 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    die("listen", "loopback");
  }
  std::string why;
  auto proxy = testing::TcpProxy::Start(ntohs(a.sin_port), &why);
  if (!proxy) die("proxy", why);
  proxy->SetDelay(std::chrono::milliseconds(10));

  int wWindow = 0, sWindow = 0;
  const double windowed = send(listener, proxy->port(), src, dst, size, true, wWindow);
  auto d1 = Sha256File(dst);
  const double stopAndWait = send(listener, proxy->port(), src, dst, size, false, sWindow);
  auto d2 = Sha256File(dst);
  auto e = Sha256File(src);
  const bool same = d1 && d2 && e && *d1 == *e && *d2 == *e;
  proxy.reset();
  ::close(listener);
  fs::remove_all(dir);
  const double mb = double(size) / 1e6;
  std::printf(
      "plugin wire over a 20 ms round trip: %.0f MiB  windowed (W=%d) %.1f MB/s  stop-and-wait (W=%d) %.1f MB/s  "
      "ratio %.2f (goal 3.00)  %s\n",
      double(mib), wWindow, mb / windowed, sWindow, mb / stopAndWait, stopAndWait / windowed,
      same ? "identical" : "DIFFERENT");
  return same ? 0 : 1;
}
