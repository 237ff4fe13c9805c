// Bytes through a dialled plugin stream against a loopback TCP copy, in the
// same run: the plugin manager starts pv-test-plugin as etcat twice (listen
// and dial); the bytes go from the stream into the dialling program's
// standard input, over its rendezvous connection to the listening program,
// then over the loopback connection the listener accepted. Both runs move
// memory to memory in 256 KiB writes. Prints MB/s of both and the ratio;
// the goal is at least 0.7. One run, not Google Benchmark; needs root (the
// plugin folder is checked for a root owner).
//
//   pv_plugin_process_bench [MiB]    (default 1024)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bench_measure.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_process.h"
#include "core/plugins/transport_plugin_manager.h"

using namespace pelorvane;
using namespace pelorvane::core;
using namespace pelorvane::bench;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 256 * 1024;

// Seconds to move total bytes from send to receive, or -1.
template <class Send, class Receive>
double timed(uint64_t total, Send send, Receive receive) {
  std::vector<uint8_t> out(kPiece, 0x5a);
  uint64_t got = 0;
  const auto t0 = Steady::now();
  std::thread reader([&] {
    std::vector<uint8_t> in(kPiece);
    while (got < total) {
      const ssize_t n = receive(in.data(), in.size());
      if (n <= 0) break;
      got += uint64_t(n);
    }
  });
  for (uint64_t sent = 0; sent < total;) {
    const size_t n = size_t(std::min<uint64_t>(kPiece, total - sent));
    if (!send(out.data(), n)) break;
    sent += n;
  }
  reader.join();
  return got == total ? since(t0) : -1;
}

double tcpCopy(uint64_t total) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  int s = ::accept(ls, nullptr, nullptr);
  const double secs = timed(
      total,
      [&](const uint8_t* p, size_t n) {
        for (size_t off = 0; off < n;) {
          const ssize_t w = ::write(c, p + off, n - off);
          if (w <= 0) return false;
          off += size_t(w);
        }
        return true;
      },
      [&](uint8_t* p, size_t n) { return ::read(s, p, n); });
  ::close(c);
  ::close(s);
  ::close(ls);
  return secs;
}

std::string sha256Of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t total = mib * 1024 * 1024;
  char tmpl[] = "/tmp/pv-plugin-process-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path exe = dir / "plugins" / "etcat";
  fs::create_directories(exe.parent_path());
  ::chmod(exe.parent_path().c_str(), 0700);
  fs::copy_file(fs::path(PV_BINARY_DIR) / "tests/support/pv-test-plugin", exe);
  ::chmod(exe.c_str(), 0700);

  double plugin = -1;
  {
    TransportPluginManagerOptions o;
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
      return validateTransportPluginExecutable(c, cfg);
    };
    TransportPluginManager m({}, (dir / "cache").string(), std::move(o));
    TransportPluginConfig cfg;
    cfg.ID = "etcat";
    cfg.Enabled = true;
    cfg.Executable = exe.string();
    cfg.SHA256 = sha256Of(exe);
    cfg.Version = "0.1.0";
    const Context ctx = Context::Background();
    if (auto st = m.UpdateConfig(ctx, cfg, 1); !st) {
      std::fprintf(stderr, "configure: %s\n", st.error().Message().c_str());
      return 1;
    }
    auto l = m.Listen(ctx, "etcat");
    if (!l) {
      std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
      return 1;
    }
    auto s = m.Dial(ctx, "etcat", (*l)->Endpoint());
    auto conn = s ? (*l)->Accept(ctx) : Result<std::shared_ptr<TransportPluginConn>>(Fail(s.error()));
    if (!s || !conn) {
      std::fprintf(stderr, "dial: %s\n", (s ? conn.error() : s.error()).Message().c_str());
      return 1;
    }
    plugin = timed(
        total,
        [&](const uint8_t* p, size_t n) {
          for (size_t off = 0; off < n;) {
            auto w = (*s)->Write(std::span(p + off, n - off));
            if (!w || *w == 0) return false;
            off += *w;
          }
          return true;
        },
        [&](uint8_t* p, size_t n) -> ssize_t {
          auto r = (*conn)->Read(std::span(p, n));
          return r ? ssize_t(*r) : -1;
        });
    (void)(*s)->Close();
    (void)(*l)->Close();
    (void)m.Close();
  }
  const double tcp = tcpCopy(total);
  fs::remove_all(dir);
  if (plugin <= 0 || tcp <= 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }
  const double mb = double(total) / 1e6;
  std::printf("plugin stream: %.1f MB/s\nloopback TCP:  %.1f MB/s\nratio: %.2f (goal >= 0.70)\n", mb / plugin,
              mb / tcp, tcp / plugin);
  return 0;
}
