// Relay contribution throughput. (1) A file from a sender App to a receiver
// App through the relay listener of a third App (leased token, 10,000 Mbit/s
// share), beside a plain TCP loopback copy of the same file in the same run;
// goal: ratio 0.8 or better. Both read the source from the page cache (synced
// once written, read through before each leg) and write and sync a new file
// of their own; the copy and the relay take turns over three passes after an
// untimed copy, so that each timed leg writes into memory the leg before it
// has just given back, and the median pass counts. (2) 16 busy slots of an
// App whose share is 20 Mbit/s: the sum of what the receivers get, against
// 20 Mbit/s +-5 %.
// Prints the peak RSS of the process (all Apps in it) after each part.
// One run, not Google Benchmark.
//
//   pv_relay_contribution_bench [MiB] [seconds]    (default 1024, 20)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include "support/temp_dir.h"
#include "tcp_file_copy.h"

using namespace pelorvane;
using namespace pelorvane::app;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kChunk = 2 * 1024 * 1024;
constexpr int kPasses = 3;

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
  // On disk before any leg runs, so that none pays for its write-out.
  if (fsync(fd) != 0) std::exit(1);
  close(fd);
  return md5.FinalHex();
}

// Reads the file through (untimed), so that a leg finds it in the page cache
// whatever the machine evicted meanwhile.
void readThrough(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(1);
  std::vector<char> buf(kChunk);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

// The share of the file's pages in the page cache, in percent (-1 unknown).
double cachedPercent(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  void* m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return -1;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size_t(st.st_size) + page - 1) / page);
  const bool ok = mincore(m, size_t(st.st_size), in.data()) == 0;
  munmap(m, size_t(st.st_size));
  if (!ok) return -1;
  const auto n = std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; });
  return double(n) * 100 / double(in.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Seconds of the file from s to v through r's listener, or -1.
double throughApp(Relay& r, RelayMember& s, RelayMember& v, const fs::path& src, int64_t size, const std::string& md5,
                  const fs::path& dest, double& network, int pass) {
  const std::string task = fmt::format("bench-{}", pass);
  const uint64_t sendTunnel = 10 + 2 * uint64_t(pass), recvTunnel = sendTunnel + 1;
  const std::string tok = r.lease(task, s.me, v.me, sendTunnel, recvTunnel);
  for (auto* m : {&s, &v})
    m->feed(Frame("relay_tunnel_assign", "server", relayAssignment(task, s.me, v.me, r, sendTunnel, recvTunnel, tok)));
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
  std::printf("  relay: upload returned at %.2f s, last block in at %.2f s, verified and published at %.2f s\n",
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
  r.app->relayContribution().applyRelayRuntime(prof);  // the same share and slots: reports the running node's slots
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
    pelorvane::testing::TempDir files;
    const fs::path src = files / "source.bin";
    const std::string md5 = writeSource(src, size);
    // Untimed: the first timed copy then also writes into memory just given back.
    if (bench::TcpFileCopy(src, files / "warm-up.bin") <= 0) return 1;
    fs::remove(files / "warm-up.bin");
    std::vector<double> tcpRates, relayRates, ratios;
    for (int pass = 1; pass <= kPasses; pass++) {
      RelayMember s, v;
      if (pass == 1)
        std::printf("%lld MiB, peak RSS with three Apps %ld KiB\n", static_cast<long long>(mib), peakRssKiB());
      readThrough(src);
      const double cached = cachedPercent(src);
      double sync = 0;
      const double tcp = bench::TcpFileCopy(src, files / "tcp.bin", &sync);
      fs::remove(files / "tcp.bin");
      if (tcp <= 0) return 1;
      std::printf("pass %d, source %.0f %% cached: plain TCP loopback copy    %8.1f MB/s (%.2f s, fsync %.2f s)\n",
                  pass, cached, mb / tcp, tcp, sync);
      double network = 0;
      readThrough(src);
      const double relayCached = cachedPercent(src);
      const double relayed = throughApp(r, s, v, src, size, md5, files / "relayed.bin", network, pass);
      fs::remove(files / "relayed.bin");
      if (relayed <= 0) return 1;
      std::printf(
          "  source %.0f %% cached: through the App's relay %8.1f MB/s (%.2f s), ratio to TCP %.3f (%.3f to the last "
          "block in), peak RSS %ld KiB\n",
          relayCached, mb / relayed, relayed, tcp / relayed, tcp / network, peakRssKiB());
      tcpRates.push_back(mb / tcp);
      relayRates.push_back(mb / relayed);
      ratios.push_back(tcp / relayed);
      if (!waitFor([&] { return TransferTestAccess::relayLiveTunnels(*r.app) == 0; }))
        std::fprintf(stderr, "the relay still holds tunnels after both ends left\n");
    }
    std::printf(
        "median of %d passes: plain TCP loopback copy %.1f MB/s, through the App's relay (10 Gbit/s share) %.1f MB/s, "
        "ratio to TCP %.3f (goal 0.8), peak RSS %ld KiB\n",
        kPasses, median(tcpRates), median(relayRates), median(ratios), peakRssKiB());
  }
  return busySlots(seconds) ? 0 : 1;
}
