// Plugin wire throughput: a stop-and-wait file over loopback TCP
// (ClientProbe and SendFile against ServerProbe and ReceiveFile, real files)
// beside a raw copy of the same bytes over the same kind of connection that
// does the same hashing: a SHA-256 of every 2 MiB chunk and of the whole file
// on each side (the receiver reads its file back). Prints MB/s of both and
// the ratio; the goal is at least 0.8. One run, not Google Benchmark.
//
//   pv_plugin_wire_bench [MiB]    (default 1024)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;

using bench::since;

// Ends the whole process, even when called from a probe or receiver thread, so no caller has to
// pass an error back to main.
[[noreturn]] void die(const char* what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
  std::exit(1);
}

// A connected loopback TCP pair.
std::pair<int, int> tcpPair() {
  int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is still zero, so the kernel picks a free one at bind; getsockname writes it
  // back into a for the connect below.
  if (::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(ln, 1) < 0 ||
      ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) < 0) {
    std::perror("listen");
    std::exit(1);
  }
  // Connecting before accept on one thread does not deadlock: the kernel completes the handshake
  // into the listen backlog.
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    std::perror("connect");
    std::exit(1);
  }
  int s = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(ln);
  int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

std::unique_ptr<TransportPluginConn> connOver(int fd) {
  // The connection gets two descriptors for one socket, the duplicate and fd itself, each in its
  // own UniqueFd. Ownership of fd passes here, which is why wireCopy does not close its sockets as
  // rawCopy does.
  auto c = FdConn::Open(UniqueFd(::dup(fd)), UniqueFd(fd));
  if (!c) die("stream", c.error());
  return std::move(*c);
}

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so the loop moves on by what was taken until n
    // reaches zero.
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) {
      std::perror("write");
      std::exit(1);
    }
    p += w;
    n -= size_t(w);
  }
}

void readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    // Zero means the peer closed before all n bytes came, which ends the run just as a read error
    // does.
    if (r <= 0) {
      std::perror("read");
      std::exit(1);
    }
    p += r;
    n -= size_t(r);
  }
}

// Reads by explicit offset, so the position of fd does not matter. If a read fails or the file
// ends early, the digest covers only the bytes read so far.
std::string hashFile(int fd, int64_t size) {
  Sha256Hasher h;
  std::vector<uint8_t> buf(65536);
  for (int64_t off = 0; off < size;) {
    ssize_t r = ::pread(fd, buf.data(), buf.size(), off);
    if (r <= 0) break;
    h.Update(ByteView(buf.data(), size_t(r)));
    off += r;
  }
  return h.FinalHex();
}

// The raw copy: the same chunks and digests, no frames and no waiting.
double rawCopy(const fs::path& src, const fs::path& dst, int64_t size) {
  auto [c, s] = tcpPair();
  const auto t0 = Steady::now();
  // The init capture copies the descriptor, because a lambda could not capture a structured
  // binding directly before C++20.
  std::thread receiver([&, s = s] {
    int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<uint8_t> buf(size_t(kChunkSize) + 32);
    for (int64_t off = 0; off < size;) {
      // Both sides derive n from size and offset, so no length is sent: with 2 MiB chunks, a 5 MiB
      // file goes as 2, 2 and 1 MiB. Each record is a 32-byte digest followed by n bytes of data.
      const size_t n = size_t(std::min<int64_t>(kChunkSize, size - off));
      readAll(s, buf.data(), n + 32);
      Sha256Digest d = Sha256(ByteView(buf.data() + 32, n));
      // Exit codes 2, 3 and 4 tell a digest mismatch, a short write and a short source read apart,
      // as nothing is printed.
      if (!std::equal(d.begin(), d.end(), buf.begin())) std::exit(2);
      if (::pwrite(out, buf.data() + 32, n, off) != ssize_t(n)) std::exit(3);
      off += int64_t(n);
    }
    // The digest is dropped; the read-back is done for its cost, which belongs in the timed work.
    hashFile(out, size);
    ::close(out);
    ::close(s);
  });
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(size_t(kChunkSize) + 32);
  Sha256Hasher file;
  for (int64_t off = 0; off < size;) {
    const size_t n = size_t(std::min<int64_t>(kChunkSize, size - off));
    if (::pread(in, buf.data() + 32, n, off) != ssize_t(n)) std::exit(4);
    file.Update(ByteView(buf.data() + 32, n));
    Sha256Digest d = Sha256(ByteView(buf.data() + 32, n));
    std::copy(d.begin(), d.end(), buf.begin());
    writeAll(c, buf.data(), n + 32);
    off += int64_t(n);
  }
  file.FinalHex();
  // Joining before the clock is read makes the result include the receiver's last writes and its
  // read-back.
  receiver.join();
  ::close(in);
  ::close(c);
  return since(t0);
}

double wireCopy(const fs::path& src, const fs::path& dst, int64_t size) {
  auto [c, s] = tcpPair();
  TransportPluginIdentity id{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "bench", "bench", size};
  TransportPluginWire client(connOver(c)), server(connOver(s));
  // The server's half needs its own thread because ClientProbe runs on this one. Both finish
  // before t0, so the handshake is not timed.
  std::thread probe([&] {
    if (auto st = server.ServerProbe(Context(), id); !st) die("server probe", st.error());
  });
  if (auto rtt = client.ClientProbe(Context(), id); !rtt) die("client probe", rtt.error());
  probe.join();
  const auto t0 = Steady::now();
  std::thread receiver([&] {
    // Opened after t0, as in rawCopy, so both timings include truncating the previous copy.
    int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FdFile dest(out);
    if (auto st = server.ReceiveFile(Context(), dest, size, 0); !st) die("receive", st.error());
    ::close(out);
  });
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  FdFile source(in);
  if (auto st = client.SendFile(Context(), source, size); !st) die("send", st.error());
  receiver.join();
  ::close(in);
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1048576;
  const fs::path dir = fs::temp_directory_path() / ("pv_plugin_wire_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin", dst = dir / "dest.bin";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::mt19937_64 rng(5);
    std::vector<uint64_t> block(1 << 17);
    for (int64_t left = size; left > 0;) {
      for (auto& x : block) x = rng();
      // A block is 131072 words of 8 bytes, or 1 MiB; the last write is cut to what is left. The
      // fixed seed gives the same bytes on every run.
      const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size() * 8)));
      writeAll(fd, reinterpret_cast<const uint8_t*>(block.data()), n);
      left -= int64_t(n);
    }
    ::close(fd);
  }
  // Warm the page cache for both, then alternate; the best of three each.
  rawCopy(src, dst, size);
  double raw = 1e30, wire = 1e30;
  for (int i = 0; i < 3; i++) {
    raw = std::min(raw, rawCopy(src, dst, size));
    // The wire copy goes last in each round, so the dst hashed after the loop is the output of the
    // final wireCopy.
    wire = std::min(wire, wireCopy(src, dst, size));
  }
  auto d = Sha256File(dst);
  auto e = Sha256File(src);
  const bool same = d && e && *d == *e;
  fs::remove_all(dir);
  const double mb = double(size) / 1e6;
  // The ratio of the speeds is the inverse ratio of the times: 2.0 s raw against 2.5 s on the wire
  // gives 0.80.
  std::printf("plugin wire stop-and-wait: %.0f MiB  wire %.1f MB/s  raw copy %.1f MB/s  ratio %.2f (goal 0.80)  %s\n",
              double(mib), mb / wire, mb / raw, raw / wire, same ? "identical" : "DIFFERENT");
  // Only differing content or a failed hash makes the exit status 1; missing the goal does not.
  return same ? 0 : 1;
}
