// The set-up of one plugin attempt between two Apps in a room of the
// signalling double, over real plugin children: four paths (etcat through
// nodes a to d) of which one child reports readiness 2 s late, against that
// slow path alone, in the same run. The time runs from the first
// "capabilities" to the end of a 64 KiB file (one chunk). Prints both and
// the ratio; the goal is at most 1.2. One run, not Google Benchmark.
//
//   pv_plugin_attempt_bench [rounds]    (default 3)
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/crypto.h"
#include "hosted_room.h"
#include "support/memory_part_store.h"

using namespace pelorvane;
using namespace pelorvane::app;

namespace {

// Seconds of one attempt over the nodes; the listening child of node "d" is 2 s late.
double attempt(const std::vector<std::string>& nodes, int round) {
  HostedRoom pair;
  if (!pair.error.empty()) {
    std::fprintf(stderr, "%s\n", pair.error.c_str());
    std::exit(1);
  }
  auto& up = *pair.up;
  auto& down = *pair.down;
  pelorvane::testing::TempDir files;
  for (auto* svc : {pair.upSvc.get(), pair.downSvc.get()}) {
    svc->host->setCapabilities({{"etcat", 1, nodes}});
    pelorvane::testing::PluginChildren c;
    c.program = std::string(PV_BINARY_DIR) + "/tests/support/pv-test-plugin";
    c.logDir = files.path().string();
    c.env = [](std::string_view op, std::string_view, std::string_view node) {
      if (op == "listen" && node == "d") return std::vector<std::string>{"PELORVANE_TEST_CARRIER_READY_DELAY_MS=2000"};
      return std::vector<std::string>{};
    };
    svc->host->setChildren(c);
  }
  const auto storage = files.path() / "downloads";
  std::filesystem::create_directories(storage);
  AppTestAccess::setStoragePath(*down.app, storage);
  AppTestAccess::setInstallPaths(*down.app, std::nullopt);
  const std::string content = pelorvane::testing::PatternBytes(64 * 1024, uint32_t(round));
  const auto source = files.path() / "source.bin";
  pelorvane::testing::WriteText(source, content);
  auto make = [&](std::string direction, std::string peer) {
    auto t = std::make_shared<TransferTask>();
    t->ID = "task-1";
    t->OfferID = "offer-1";
    t->Status = "transferring";
    t->Direction = std::move(direction);
    t->PeerID = std::move(peer);
    t->FileName = "file.bin";
    t->FileSize = int64_t(content.size());
    t->FileMD5 = Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    t->Transport = "ServerRelay";
    t->PluginCapabilities = {{"etcat", 1, nodes}};
    return t;
  };
  auto upTask = make("upload", down.id), downTask = make("download", up.id);
  upTask->Path = source.string();
  AppTestAccess::setActiveTask(*up.app, upTask);
  AppTestAccess::setActiveTask(*down.app, downTask);

  auto d =
      std::async(std::launch::async, [&] { return down.app->pluginTransfers().tryTransportPluginTransfer(downTask); });
  const auto start = std::chrono::steady_clock::now();
  StageResult u = up.app->pluginTransfers().tryTransportPluginTransfer(upTask);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  StageResult r = d.get();
  if (!u.handled || !u.result || !r.handled || !r.result) {
    std::fprintf(stderr, "attempt failed: %s / %s\n", u.result ? "ok" : u.result.error().Message().c_str(),
                 r.result ? "ok" : r.result.error().Message().c_str());
    std::exit(1);
  }
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  double four = 0, slow = 0;
  for (int i = 0; i < rounds; ++i) {
    four += attempt({"a", "b", "c", "d"}, i);
    slow += attempt({"d"}, i);
  }
  four /= rounds;
  slow /= rounds;
  std::printf("four paths, one 2 s late: %.3f s\n", four);
  std::printf("the slow path alone:      %.3f s\n", slow);
  std::printf("ratio: %.3f (goal at most 1.2)\n", four / slow);
  return 0;
}
