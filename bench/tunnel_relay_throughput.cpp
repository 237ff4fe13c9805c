// Tunnel relay throughput: TunnelRelayUpload to TunnelRelayReceive through
// one local relay node and through two at once, beside a plain TCP loopback
// copy of the same file (read, send, write) in the same run. Prints MB/s,
// the ratio to TCP and the peak RSS after each transfer. One run, not
// Google Benchmark.
//
//   pv_tunnel_relay_bench [MiB]    (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/tunnel/client.h"
#include "core/tunnel/relay_listener.h"
#include "core/tunnel/relay_node.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "bench_measure.h"
#include "tcp_file_copy.h"

using namespace pelorvane;
using namespace pelorvane::core;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kChunk = 2 * 1024 * 1024;

using bench::peakRssKiB;
using bench::since;

// Owns one relay listener and the thread serving it for as long as the object lives. A listener
// that cannot be made ends the whole process with status 1, so a constructed Node has a running
// serve thread.
struct Node {
  std::unique_ptr<tunnel::RelayListener> listener;
  std::thread serve;
  Node() {
    // Port 0 lets the system pick a free port, so two nodes can run side by side; callers read the
    // real address back with Addr().
    auto ln = tunnel::NewRelayListener("127.0.0.1:0", tunnel::NewRelayNode(0, 16), tunnel::TokenValidator{});
    if (!ln) {
      std::fprintf(stderr, "relay listener: %s\n", ln.error().Message().c_str());
      std::exit(1);
    }
    listener = std::move(*ln);
    // The thread keeps this object's address, so a Node must not move. throughRelays holds each
    // one by unique_ptr, which lets its vector grow without moving them.
    serve = std::thread([this] { (void)listener->Serve(); });
  }
  ~Node() {
    // Close has to come before join, because join waits for Serve to return.
    listener->Close();
    serve.join();
  }
};

std::shared_ptr<tunnel::RelayTunnel> dial(const std::string& addr, uint64_t own, uint64_t peer) {
  tunnel::HandshakeReq r;
  r.client_id = "bench-" + std::to_string(own);
  r.tunnel_id = own;
  r.peer_tunnel = peer;
  r.token = "bench";
  r.task_id = "bench";
  auto t = tunnel::DialRelayNode(addr, r);
  if (!t) {
    std::fprintf(stderr, "dial %s: %s\n", addr.c_str(), t.error().Message().c_str());
    std::exit(1);
  }
  return *t;
}

// Seconds for the file through `nodes` relays, or -1.
double throughRelays(int nodes, const fs::path& src, int64_t size, const std::string& md5, const fs::path& dest) {
  // Declared before the endpoints so that it is destroyed after them: the relays outlive the
  // tunnels that run through them.
  std::vector<std::unique_ptr<Node>> relays;
  std::vector<TunnelRelayEndpoint> send, recv;
  for (int i = 0; i < nodes; i++) {
    relays.push_back(std::make_unique<Node>());
    const std::string addr = relays.back()->listener->Addr();
    // The two ends of a pair name each other with mirrored ids, and no id repeats between relays:
    // relay 0 joins 10 with 11, relay 1 joins 12 with 13.
    auto a = dial(addr, 10 + 2 * i, 11 + 2 * i);
    auto b = dial(addr, 11 + 2 * i, 10 + 2 * i);
    send.push_back({"relay-" + std::to_string(i), a, b->ID, 1});
    recv.push_back({"relay-" + std::to_string(i), b, a->ID, 1});
  }
  TunnelRelayReceiveParams p;
  p.DestPath = dest;
  p.FileSize = size;
  p.ExpectedMD5 = md5;
  p.Endpoints = recv;
  auto t0 = Steady::now();
  double network = 0;
  p.OnNetworkDone = [&] { network = since(t0); };
  // The receiver runs on its own thread because the upload occupies this one. It uses p by
  // reference, so p must stay alive and unchanged until received.get() returns.
  auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
  auto up = TunnelRelayUpload(Context(), src, size, 0, 2 * 1024 * 1024, send, nullptr, nullptr, nullptr);
  auto r = received.get();
  // Taken after both sides have returned, so the figure covers the receiver's work after the last
  // block as well as the network part.
  const double s = since(t0);
  // Closed ahead of the error check, so a failed run releases its tunnels too.
  for (auto& e : send) e.Tunnel->Close();
  for (auto& e : recv) e.Tunnel->Close();
  if (up.err || r.err) {
    std::fprintf(stderr, "relay run: upload %s, receive %s\n", up.err ? up.err.Message().c_str() : "ok",
                 r.err ? r.err.Message().c_str() : "ok");
    return -1;
  }
  std::printf("  %d node%s: upload returned at %.2f s, last block in at %.2f s, verified and published at %.2f s\n",
              nodes, nodes == 1 ? "" : "s", up.seconds, network, s);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * 1024 * 1024;
  const fs::path dir = fs::temp_directory_path() / ("pv_tunnel_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = dir / "source.bin";
  {
    // The fixed seed gives the same content on every run of the same size.
    std::mt19937_64 rng(1);
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<uint64_t> buf(kChunk / 8);
    for (int64_t done = 0; done < size; done += int64_t(kChunk)) {
      for (auto& v : buf) v = rng();
      // Trims the last piece when the size is not a multiple of kChunk: 3 MiB is written as 2 MiB
      // and then 1 MiB.
      const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), size - done));
      if (write(fd, buf.data(), n) != ssize_t(n)) return 1;
    }
    close(fd);
  }
  auto md5 = Md5File(src);
  if (!md5) return 1;
  const double mb = double(size) / 1e6;
  std::printf("%lld MiB, peak RSS at start %ld KiB\n", static_cast<long long>(mib), peakRssKiB());

  const double tcp = bench::TcpFileCopy(src, dir / "tcp.bin");
  fs::remove(dir / "tcp.bin");
  std::printf("plain TCP loopback copy : %8.1f MB/s (%.2f s), peak RSS %ld KiB\n", mb / tcp, tcp, peakRssKiB());
  // One node goes first because a peak never falls; after the two-node run its figure would
  // include that run's memory.
  for (int nodes : {1, 2}) {
    const fs::path dest = dir / ("relayed-" + std::to_string(nodes) + ".bin");
    const double s = throughRelays(nodes, src, size, *md5, dest);
    fs::remove(dest);
    if (s < 0) return 1;
    // Both times are for the same bytes, so TCP seconds over relay seconds is the throughput
    // ratio: 2 s against 4 s prints 0.500.
    std::printf("through %d relay node%s   : %8.1f MB/s (%.2f s), ratio to TCP %.3f, peak RSS %ld KiB\n", nodes,
                nodes == 1 ? " " : "s", mb / s, s, tcp / s, peakRssKiB());
  }
  fs::remove_all(dir);
  return 0;
}
