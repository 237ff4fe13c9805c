// Relay contribution throughput. (1) A file from a sender App to a receiver
// App through the relay listener of a third App (leased token, 10,000 Mbit/s
// share), beside a plain TCP loopback copy of the same file in the same run;
// goal: ratio 0.8 or better. (2) 16 busy slots of an App whose share is
// 20 Mbit/s: the sum of what the receivers get, against 20 Mbit/s +-5 %.
// Prints the peak RSS of the process (all Apps in it) after each part.
// One run, not Google Benchmark.
//
//   pv_relay_contribution_bench [MiB] [seconds]    (default 1024, 20)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "app/relay/relay_members.h"
#include "base/crypto.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "core/tunnel/client.h"
#include "bench_measure.h"
#include "tcp_file_copy.h"

using namespace pelorvane;
using namespace pelorvane::app;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kChunk = 2 * 1024 * 1024;

using bench::peakRssKiB;
using bench::since;

bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A contributing App that leases tunnels for the bench's tasks.
struct Relay : ContributingRelay {
  Relay(int64_t shareMbps, int slots) : ContributingRelay(shareMbps, slots) {
    if (addr.empty()) {
      std::fprintf(stderr, "relay listener did not start\n");
      std::exit(1);
    }
  }
  // The relay-role assignment of one task; returns its token once leased.
  std::string lease(const std::string& task, const std::string& sender, const std::string& receiver,
                    uint64_t senderTunnel, uint64_t recvTunnel) {
    const size_t before = count("relay_tunnel_assign");
    const std::string tok = token(task);
    json a = relayAssignment(task, sender, receiver, *this, senderTunnel, recvTunnel, tok);
    a["target_role"] = "relay";
    feed(Frame("relay_tunnel_assign", "server", a));
    if (!waitFor([&] { return count("relay_tunnel_assign") == before + 1; })) {
      std::fprintf(stderr, "relay assignment of %s not taken\n", task.c_str());
      std::exit(1);
    }
    return tok;
  }
};

std::string writeSource(const fs::path& path, int64_t size) {
  std::mt19937_64 rng(1);
  std::vector<uint64_t> buf(kChunk / 8);
  Md5Hasher md5;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int64_t done = 0; done < size; done += int64_t(kChunk)) {
    for (auto& v : buf) v = rng();
    const size_t n = size_t(std::min<int64_t>(int64_t(kChunk), size - done));
    md5.Update(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), n));
    if (write(fd, buf.data(), n) != ssize_t(n)) std::exit(1);
  }
  close(fd);
  return md5.FinalHex();
}

// Seconds of the file from s to v through r's listener, or -1.
double throughApp(Relay& r, RelayMember& s, RelayMember& v, const fs::path& src, int64_t size, const std::string& md5,
                  const fs::path& dest, double& network) {
  const std::string task = "bench-1";
  const std::string tok = r.lease(task, s.me, v.me, 11, 21);
  s.feed(Frame("relay_tunnel_assign", "server", relayAssignment(task, s.me, v.me, r, 11, 21, tok)));
  v.feed(Frame("relay_tunnel_assign", "server", relayAssignment(task, s.me, v.me, r, 11, 21, tok)));
  if (!waitFor([&] {
        return s.steps->TunnelRelayEndpoints(task, false).size() == 1 &&
               v.steps->TunnelRelayEndpoints(task, false).size() == 1;
      })) {
    std::fprintf(stderr, "the tunnels through the App did not come up\n");
    return -1;
  }
  for (auto [from, to] : {std::pair{&s, &v}, std::pair{&v, &s}})
    for (const auto& m : from->peer->sent("relay_tunnel_ready"))
      to->feed(Frame("relay_tunnel_ready", from->me, *m.payload));
  const auto sendEnds = s.steps->TunnelRelayEndpoints(task, true);
  if (sendEnds.size() != 1) {
    std::fprintf(stderr, "the sender's tunnel is not marked ready\n");
    return -1;
  }
  core::TunnelRelayReceiveParams p;
  p.TaskID = task;
  p.DestPath = dest;
  p.FileSize = size;
  p.ExpectedMD5 = md5;
  p.Endpoints = v.steps->TunnelRelayEndpoints(task, false);
  const auto t0 = Steady::now();
  p.OnNetworkDone = [&] { network = since(t0); };
  auto received = std::async(std::launch::async, [&] { return core::TunnelRelayReceive(p); });
  auto up = core::TunnelRelayUpload(Context::Background(), src, size, 0, core::kTunnelRelayBlockSize, sendEnds, nullptr,
                                    nullptr, nullptr);
  auto got = received.get();
  const double secs = since(t0);
  if (up.err || got.err) {
    std::fprintf(stderr, "relay run: upload %s, receive %s\n", up.err ? up.err.Message().c_str() : "ok",
                 got.err ? got.err.Message().c_str() : "ok");
    return -1;
  }
  std::printf(
      "  upload returned at %.2f s, last block in at %.2f s, verified "
      "and published at %.2f s\n",
      up.seconds, network, secs);
  s.app->LeaveGroup();
  v.app->LeaveGroup();
  return secs;
}

// 16 tunnel pairs through an App with a 20 Mbit/s share, every sender
// writing as fast as the relay takes it; false on a set-up failure.
bool busySlots(int seconds) {
  constexpr int kSlots = 16;
  constexpr double kShareMbps = 20;
  Relay r(int64_t(kShareMbps), kSlots);
  struct Pair {
    std::shared_ptr<core::tunnel::RelayTunnel> a, b;
    std::atomic<int64_t> got{0};
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kSlots; i++) {
    const std::string task = fmt::format("busy-{}", i);
    const uint64_t a = 1000 + 2 * uint64_t(i), b = a + 1;
    const std::string tok = r.lease(task, "client_s", "client_v", a, b);
    auto pa = core::tunnel::DialRelayNode(r.addr, {"client_s", a, b, tok, task});
    auto pb = core::tunnel::DialRelayNode(r.addr, {"client_v", b, a, tok, task});
    if (!pa || !pb) {
      std::fprintf(stderr, "slot %d: dial %s\n", i, (!pa ? pa.error() : pb.error()).Message().c_str());
      return false;
    }
    auto p = std::make_unique<Pair>();
    p->a = *pa;
    p->b = *pb;
    pairs.push_back(std::move(p));
  }
  if (!waitFor([&] { return TransferTestAccess::relayLiveTunnels(*r.app) == 2 * kSlots; })) {
    std::fprintf(stderr, "not every tunnel registered at the relay\n");
    return false;
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& p : pairs) {
    threads.emplace_back([&stop, p = p.get()] {
      std::vector<uint8_t> payload(32 * 1024, 0x5a);
      while (!stop && p->a->WriteRelayData(p->b->ID, payload)) {
      }
    });
    threads.emplace_back([&stop, p = p.get()] {
      while (!stop) {
        auto f = p->b->ReadDirectData(std::chrono::milliseconds(500));
        if (f)
          p->got += int64_t(f->size());
        else if (!p->b->Running())
          break;
      }
    });
  }
  auto total = [&] {
    int64_t n = 0;
    for (auto& p : pairs) n += p->got.load();
    return n;
  };
  // The limiter's bucket starts full (2 s of the share): let it drain first.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  std::vector<int64_t> start;
  for (auto& p : pairs) start.push_back(p->got.load());
  const int64_t n0 = total();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t n1 = total();
  const double secs = since(t0);
  int64_t lo = INT64_MAX, hi = 0;
  for (size_t i = 0; i < pairs.size(); i++) {
    const int64_t d = pairs[i]->got.load() - start[i];
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  core::NetworkProfile prof;
  prof.Relay.CanRelay = true;
  prof.Relay.ShareBandwidthMbps = int64_t(kShareMbps);
  prof.Relay.MaxSlots = kSlots;
  r.app->applyRelayRuntime(prof);  // the same share and slots: reports the running node's slots
  const int used = int(prof.Relay.UsedSlots);
  stop = true;
  for (auto& p : pairs) {
    (void)p->a->Close();
    (void)p->b->Close();
  }
  for (auto& t : threads) t.join();
  const double mbps = double(n1 - n0) * 8 / 1e6 / secs;
  std::printf(
      "16 busy slots, 20 Mbit/s share: %d slots used, %.2f Mbit/s in "
      "sum over %.1f s (%+.1f %%, goal +-5 %%)\n",
      used, mbps, secs, (mbps / kShareMbps - 1) * 100);
  std::printf("  per slot: %.2f to %.2f Mbit/s; peak RSS %ld KiB\n", double(lo) * 8 / 1e6 / secs,
              double(hi) * 8 / 1e6 / secs, peakRssKiB());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  const int64_t size = mib * 1024 * 1024;
  const double mb = double(size) / 1e6;
  {
    Relay r(10000, 4);
    RelayMember s, v;
    const fs::path src = s.dir.path() / "source.bin";
    const std::string md5 = writeSource(src, size);
    std::printf("%lld MiB, peak RSS with three Apps %ld KiB\n", static_cast<long long>(mib), peakRssKiB());
    const double tcp = bench::TcpFileCopy(src, v.dir.path() / "tcp.bin");
    fs::remove(v.dir.path() / "tcp.bin");
    if (tcp <= 0) return 1;
    std::printf("plain TCP loopback copy       : %8.1f MB/s (%.2f s)\n", mb / tcp, tcp);
    double network = 0;
    const double relayed = throughApp(r, s, v, src, size, md5, v.dir.path() / "relayed.bin", network);
    if (relayed <= 0) return 1;
    std::printf(
        "through the App's relay (10 Gbit/s share): %8.1f MB/s (%.2f "
        "s), ratio to TCP %.3f (goal 0.8), "
        "peak RSS %ld KiB\n",
        mb / relayed, relayed, tcp / relayed, peakRssKiB());
    std::printf(
        "  to the last block in (before the whole-file check): ratio "
        "to TCP %.3f\n",
        tcp / network);
    if (!waitFor([&] { return TransferTestAccess::relayLiveTunnels(*r.app) == 0; }))
      std::fprintf(stderr, "the relay still holds tunnels after both ends left\n");
  }
  return busySlots(seconds) ? 0 : 1;
}
