// Two Apps in one process for the peer-relay stage, each with a relay
// contribution double that tunnels are dialled into, and local tunnel relay
// nodes on loopback.
#pragma once

#include <atomic>
#include <future>
#include <random>

#include "app/online/online_access.h"
#include "base/crypto.h"
#include "core/tunnel/tunnel_fixture.h"
#include "online/peer_relay.h"

namespace pelorvane::app::peer_relay_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::TunnelRelayEndpoint;
using core::tunnel::testing::NodeServer;
using core::tunnel::testing::TunnelPair;

inline constexpr int64_t MiB = 1024 * 1024;
inline std::string contentOf(int64_t size, unsigned seed = 7) {
  std::string s(size_t(size), '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

// Relay contribution as the stage sees it: tunnels filed by key, each
// admitted by the App first, as the real subsystem does.
class PeerRelayTunnels : public RecordingTransferServices {
 public:
  App* app = nullptr;
  std::map<std::string, std::vector<TunnelRelayEndpoint>> byKey;
  std::atomic<int> lookups{0};

  bool dial(const std::string& key, TunnelRelayEndpoint e) {
    if (!app->configuredPeerTunnelAllowed(key)) return false;
    std::lock_guard lk(mu);
    byKey[key].push_back(std::move(e));
    return true;
  }
  std::vector<TunnelRelayEndpoint> TunnelRelayEndpoints(std::string_view key, bool) override {
    ++lookups;
    std::lock_guard lk(mu);
    auto it = byKey.find(std::string(key));
    return it == byKey.end() ? std::vector<TunnelRelayEndpoint>{} : it->second;
  }
  void ClearRelayTunnels(std::string_view key) override {
    rec.add(fmt::format("clearTunnels {}", key));
    std::vector<TunnelRelayEndpoint> gone;
    {
      std::lock_guard lk(mu);
      auto it = byKey.find(std::string(key));
      if (it == byKey.end()) return;
      gone = std::move(it->second);
      byKey.erase(it);
    }
    for (auto& e : gone) e.Tunnel->Close();
  }
  std::string EnsureRelayTaskCrypto(std::string_view) override { return std::string(64, 'a'); }
  // The block key both ends agreed on (empty: none).
  Bytes key = Bytes(32, 0x3c);
  Bytes RelayTaskEncryptionKey(std::string_view) override {
    std::lock_guard lk(mu);
    return key;
  }
};

// One App with its task of file.bin: the sender owns the source, the
// receiver a storage folder.
struct Side {
  std::shared_ptr<PeerRelayTunnels> relay = std::make_shared<PeerRelayTunnels>();
  TransferFixture f{relay};
  TaskRef task;
  fs::path storage = f.dir.path() / "downloads";

  Side(std::string direction, const std::string& content) {
    relay->app = f.app.get();
    fs::create_directories(storage);
    OnlineTestAccess::setStoragePath(*f.app, storage);
    task = makeTask("t1", "transferring", direction, int64_t(content.size()));
    task->FileMD5 = Md5Hex(content);
    if (direction == "upload") {
      task->Path = (f.dir.path() / "source.bin").string();
      testing::WriteText(task->Path, content);
    }
    AppTestAccess::setActiveTask(*f.app, task);
  }
  Context ctx() const { return Context::WithClock(f.clock); }
  fs::path dest() const { return storage / "file.bin"; }
  // Names in the storage folder that contain part.
  size_t filesNamed(std::string_view part) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(storage))
      if (e.path().filename().string().find(part) != std::string::npos) n++;
    return n;
  }
};

// Local tunnel relay nodes; each attempt gets a fresh pair of tunnels per node.
struct Relays {
  std::vector<std::unique_ptr<NodeServer>> nodes;
  std::vector<std::unique_ptr<TunnelPair>> pairs;
  uint64_t nextID = 100;
  explicit Relays(int64_t rateMbps = 0) {
    for (int i = 0; i < 2; i++) nodes.push_back(std::make_unique<NodeServer>(4, std::vector<core::tunnel::RelayNodeOption>{},
                                                                          nullptr, core::tunnel::RelayListenerOptions{},
                                                                          rateMbps));
  }
  // The tunnels each side admitted.
  std::pair<int, int> connect(Side& up, Side& down, const std::string& attempt) {
    const std::string key = online::PeerRelayAttemptKey(attempt);
    int a = 0, b = 0;
    for (size_t i = 0; i < nodes.size(); i++) {
      pairs.push_back(std::make_unique<TunnelPair>(nodes[i]->addr(), nextID, nextID + 1));
      nextID += 2;
      auto& p = *pairs.back();
      const std::string relay = "relay-" + std::to_string(i);
      a += up.relay->dial(key, {relay, p.a, p.b->ID, 1});
      b += down.relay->dial(key, {relay, p.b, p.a->ID, 1});
    }
    return {a, b};
  }
};

// Both stage bodies of one attempt. With announce the receiver tells its
// prepared offset and the sender 0; without, neither says anything.
struct AttemptRun {
  Status up, down;
};
inline AttemptRun runAttempt(Side& up, Side& down, Relays& relays, const std::string& attempt, bool announce,
                      const std::function<void(CancelFunc&)>& watch = nullptr) {
  auto prep = down.f.app->preparePeerRelayReceive(down.ctx(), down.task);
  if (!prep) return {Ok(), Fail(prep.error())};
  auto [upCtx, cancelUp] = WithCancel(up.ctx());
  auto [downCtx, cancelDown] = WithCancel(down.ctx());
  EXPECT_TRUE(up.f.app->prepareConfiguredPeerRelay(up.task, attempt, upCtx));
  EXPECT_TRUE(down.f.app->prepareConfiguredPeerRelay(down.task, attempt, downCtx));
  EXPECT_EQ(relays.connect(up, down, attempt), std::make_pair(2, 2));
  const std::optional<int64_t> toUp = announce ? std::optional<int64_t>(prep->bytes) : std::nullopt;
  const std::optional<int64_t> toDown = announce ? std::optional<int64_t>(0) : std::nullopt;
  auto sending = std::async(std::launch::async, [&, ctx = upCtx] {
    return up.f.app->executeConfiguredPeerRelay(ctx, up.task, attempt, toUp, 0, std::nullopt, {});
  });
  auto receiving = std::async(std::launch::async, [&, ctx = downCtx] {
    return down.f.app->executeConfiguredPeerRelay(ctx, down.task, attempt, toDown, prep->bytes, prep->existing,
                                                  prep->saved);
  });
  const auto limit = std::chrono::steady_clock::now() + 120s;
  while (receiving.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    if (watch) watch(cancelDown);
  }
  if (receiving.wait_for(0s) != std::future_status::ready) cancelDown();
  AttemptRun r;
  r.down = receiving.get();
  if (!r.down) cancelUp();
  r.up = sending.get();
  up.f.app->closeConfiguredPeerRelay(attempt);
  down.f.app->closeConfiguredPeerRelay(attempt);
  cancelUp();
  cancelDown();
  return r;
}

}  // namespace pelorvane::app::peer_relay_testing
