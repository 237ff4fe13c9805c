// A file through the adaptive stage between two Apps in a room of the
// signalling double, on the real clock: the stage offering a managed TURN
// path (coturn behind its TLS 1.3 front, leased per end) and a direct path,
// against the stage offering the direct path alone, in the same run. One
// path carries at a time: the first commit prefers the turn path and the
// file moves to the direct path once that one has been ready for 500 ms, so
// the ratio is the cost of starting on TURN and switching. Each round runs
// both arms in turn (which one first alternates); prints every round, the
// medians and their ratio; the goal is at least 0.85. One run, not Google
// Benchmark.
//
//   pv_adaptive_turn_bench [MiB] [rounds]    (default 1024 and 3)
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "hosted_room.h"
#include "support/managed_turn_relay.h"
#include "support/p2p_loopback_room.h"

using namespace pelorvane;
using namespace pelorvane::app;

namespace {

struct Arm {
  double seconds = 0;
  std::string first;        // the kind of the first committed path
  int64_t switchedAt = -1;  // the offset of the second commit; -1 without one
};

// One file through the stage; with a relay both ends offer its node. None
// (the reason printed) on failure: the caller ends the program once the
// relay has stopped.
std::optional<Arm> runArm(const std::filesystem::path& source, int64_t size, const std::string& md5,
           pelorvane::testing::ManagedTURNRelay* relay) {
  // The room's configuration turns adaptive paths on.
  pelorvane::testing::HubOptions opts;
  opts.dsn = "postgres://relay:secret@127.0.0.1/chunks";
  opts.configExtra = R"({"adaptive_path_version":1})";
  HostedRoom pair(opts);
  if (!pair.error.empty()) {
    std::fprintf(stderr, "%s\n", pair.error.c_str());
    return std::nullopt;
  }
  auto& up = *pair.up;
  auto& down = *pair.down;
  pelorvane::testing::TempDir files;
  for (auto [c, svc] : {std::pair{&up, pair.upSvc.get()}, std::pair{&down, pair.downSvc.get()}}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (AppTestAccess::adaptivePathVersion(*c->app) != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    AppTestAccess::setAdaptiveLinkOptions(*c->app, [](core::P2PManagerOptions& o) { o = pelorvane::testing::loopback(); });
    if (!relay) continue;
    svc->host->setTURNNodes({"node-1"});
    svc->host->setManagedTURN(relay->Opener());
  }
  const auto storage = files.path() / "downloads";
  std::filesystem::create_directories(storage);
  AppTestAccess::setStoragePath(*down.app, storage);
  AppTestAccess::setInstallPaths(*down.app, std::nullopt);
  auto make = [&](std::string direction, std::string peer) {
    auto t = makeTask("task-1", "transferring", std::move(direction), size);
    t->PeerID = std::move(peer);
    t->FileMD5 = md5;
    t->adaptiveVersion = 1;
    return t;
  };
  auto upTask = make("upload", down.id), downTask = make("download", up.id);
  upTask->Path = source.string();
  AppTestAccess::setActiveTask(*up.app, upTask);
  AppTestAccess::setActiveTask(*down.app, downTask);

  const auto start = std::chrono::steady_clock::now();
  auto d = std::async(std::launch::async,
                      [&] { return down.app->tryAdaptiveTransferStage(Context::Background(), downTask, "", ""); });
  StageResult u = up.app->tryAdaptiveTransferStage(Context::Background(), upTask, "", "");
  StageResult r = d.get();
  Arm out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!u.handled || !u.result || !r.handled || !r.result) {
    std::fprintf(stderr, "transfer failed: %s / %s\n", u.result ? "ok" : u.result.error().Message().c_str(),
                 r.result ? "ok" : r.result.error().Message().c_str());
    return std::nullopt;
  }
  // The sender's commits: the kind of epoch 1's path, epoch 2's offset.
  std::map<std::string, std::string> kinds;
  for (const auto& f : pair.room.hub().Frames()) {
    auto m = common::ParseSignalMessage(f.text);
    if (!m || m->type != "adaptive_path") continue;
    auto p = common::ParseAdaptivePathPayload(m->payload);
    if (!p) continue;
    if (p->phase == "path") kinds[p->path_id] = p->kind;
    if (p->phase != "selected" || f.clientID != up.id) continue;
    if (p->epoch == 1 && out.first.empty()) out.first = kinds[p->path_id];
    if (p->epoch == 2 && out.switchedAt < 0) out.switchedAt = p->offset;
  }
  AppTestAccess::setActiveTask(*up.app, nullptr);
  AppTestAccess::setActiveTask(*down.app, nullptr);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::max<int64_t>(4, std::atoll(argv[1])) : 1024;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int64_t size = mib << 20;
  std::string why;
  auto relay = pelorvane::testing::ManagedTURNRelay::Start(&why);
  if (!relay) {
    std::fprintf(stderr, "managed TURN relay: %s\n", why.c_str());
    return 1;
  }
  pelorvane::testing::TempDir dir;
  const auto source = dir.path() / "source.bin";
  Md5Hasher md5;
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<uint8_t> block(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int64_t i = 0; i < mib; ++i) {
      for (size_t k = 0; k < block.size(); k += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + k, &x, 8);
      }
      md5.Update(ByteView(block.data(), block.size()));
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
    }
  }
  const std::string digest = md5.FinalHex();
  std::vector<double> both, direct;
  for (int i = 0; i < rounds; ++i) {
    std::optional<Arm> a, b;
    if (i % 2 == 0) {
      b = runArm(source, size, digest, nullptr);
      if (b) a = runArm(source, size, digest, relay.get());
    } else {
      a = runArm(source, size, digest, relay.get());
      if (a) b = runArm(source, size, digest, nullptr);
    }
    if (!a || !b) return 1;
    both.push_back(a->seconds);
    direct.push_back(b->seconds);
    if (a->first != "turn" || a->switchedAt <= 0 || b->first != "direct") {
      std::fprintf(stderr, "round %d: the file did not start on the turn path and move to direct (%s at %lld)\n",
                   i + 1, a->first.c_str(), static_cast<long long>(a->switchedAt));
      return 1;
    }
    std::printf("round %d: turn then direct %.3f s (switched at %.0f MiB), direct alone %.3f s, ratio %.3f\n", i + 1,
                a->seconds, double(a->switchedAt) / double(1 << 20), b->seconds, b->seconds / a->seconds);
    std::fflush(stdout);
  }
  const double mb = double(size) / 1e6;
  std::printf("turn then direct: %.3f s (%.1f MB/s)\n", median(both), mb / median(both));
  std::printf("direct alone:     %.3f s (%.1f MB/s)\n", median(direct), mb / median(direct));
  std::printf("ratio: %.3f (goal at least 0.85)\n", median(direct) / median(both));
  return 0;
}
