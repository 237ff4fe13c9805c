// Peer-relay stage throughput: two Apps move a file through the stage over
// two local tunnel relay nodes, beside a bare TunnelRelayUpload to
// TunnelRelayReceive over the same nodes in the same run. Prints MB/s of
// each and the ratio (goal: 0.9 or better). One run, not Google Benchmark.
//
//   pv_online_peer_relay_bench [MiB]    (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/online/peer_relay_fixture.h"

using namespace pelorvane;
using namespace pelorvane::app;
using namespace pelorvane::app::peer_relay_testing;

namespace {

using Steady = std::chrono::steady_clock;
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// A file of pseudo-random bytes, written in 4 MiB pieces; its MD5.
std::string writeSource(const fs::path& path, int64_t size) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> buf(512 * 1024);
  Md5Hasher md5;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int64_t left = size; left > 0;) {
    for (auto& w : buf) w = rng();
    const size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size() * 8)));
    md5.Update(ByteView(reinterpret_cast<const uint8_t*>(buf.data()), n));
    if (::write(fd, buf.data(), n) != ssize_t(n)) std::exit(1);
    left -= int64_t(n);
  }
  ::close(fd);
  return md5.FinalHex();
}

// Seconds of the bare block transfer over fresh tunnels of the nodes, or -1.
double bare(Relays& relays, const fs::path& src, int64_t size, const std::string& md5, const fs::path& dest) {
  std::vector<TunnelRelayEndpoint> send, recv;
  for (size_t i = 0; i < relays.nodes.size(); i++) {
    relays.pairs.push_back(std::make_unique<TunnelPair>(relays.nodes[i]->addr(), relays.nextID, relays.nextID + 1));
    relays.nextID += 2;
    auto& p = *relays.pairs.back();
    send.push_back({"relay-" + std::to_string(i), p.a, p.b->ID, 1});
    recv.push_back({"relay-" + std::to_string(i), p.b, p.a->ID, 1});
  }
  core::TunnelRelayReceiveParams p;
  p.DestPath = dest;
  p.FileSize = size;
  p.ExpectedMD5 = md5;
  p.Endpoints = recv;
  // Sealed like the stage's blocks, so that both sides of the ratio pay for it.
  const Bytes key(32, 0x3c);
  p.BlockKey = key;
  const auto t0 = Steady::now();
  auto received = std::async(std::launch::async, [&] { return core::TunnelRelayReceive(p); });
  auto up = core::TunnelRelayUpload(Context(), src, size, 0, core::kTunnelRelayBlockSize, send, nullptr, nullptr,
                                    nullptr, key);
  auto r = received.get();
  const double s = since(t0);
  if (up.err || r.err) {
    std::fprintf(stderr, "bare run: upload %s, receive %s\n", up.err ? up.err.Message().c_str() : "ok",
                 r.err ? r.err.Message().c_str() : "ok");
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int64_t size = mib * MiB;
  Side up("upload", "x"), down("download", "x");
  const fs::path src = up.f.dir.path() / "source.bin";
  const std::string md5 = writeSource(src, size);
  for (Side* s : {&up, &down}) {
    TransferTestAccess::change(*s->f.app, [&] {
      s->task->FileSize = size;
      s->task->FileMD5 = md5;
    });
  }
  Relays relays;

  const double bareSeconds = bare(relays, src, size, md5, down.f.dir.path() / "bare.bin");
  fs::remove(down.f.dir.path() / "bare.bin");

  const auto t0 = Steady::now();
  auto r = runAttempt(up, down, relays, kAttempt, true);
  const double stageSeconds = since(t0);
  if (!r.up || !r.down) {
    std::fprintf(stderr, "stage run: upload %s, receive %s\n", r.up ? "ok" : r.up.error().Message().c_str(),
                 r.down ? "ok" : r.down.error().Message().c_str());
    return 1;
  }
  // Bare again after the stage, so that neither side alone has the colder caches.
  const double bareAfter = bare(relays, src, size, md5, down.f.dir.path() / "bare.bin");
  if (bareSeconds <= 0 || bareAfter <= 0) return 1;
  const double best = std::min(bareSeconds, bareAfter);
  const double mb = double(size) / 1e6;
  std::printf("peer-relay stage, %lld MiB over two local relay nodes\n", static_cast<long long>(mib));
  std::printf("  bare upload/receive: %.2f s before, %.2f s after, %.1f MB/s at best\n", bareSeconds, bareAfter,
              mb / best);
  std::printf("  stage (two Apps):    %.2f s, %.1f MB/s\n", stageSeconds, mb / stageSeconds);
  std::printf("  ratio stage/best bare: %.3f (goal 0.9)\n", best / stageSeconds);
  return 0;
}
