// A plugin manager for tests: answers as scripted, records every call that
// changes its state. Sessions fail unless children are set: then Listen and
// Dial start the plugin program (pv-test-plugin) as a child directly.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::testing {

// How Listen and Dial start their children.
struct PluginChildren {
  std::string program;                          // the plugin program's path
  std::string runtime = "pelorvane-stream-v1";  // or "etcat-cli-v1"
  std::string logDir;                           // one standard-error log per child
  // "NAME=value" entries added to a child's environment, by operation
  // ("listen" or "dial"), plugin ID and relay node ID.
  std::function<std::vector<std::string>(std::string_view op, std::string_view plugin, std::string_view node)> env;
  // Accepted connections offer FinishReceive, as the built-in transport's
  // do (counted; it answers success at once).
  bool finishReceive = false;
  // The byte stream of a dialled session or an accepted connection, by
  // operation and plugin ID (a test may count or hold what the App writes).
  std::function<std::unique_ptr<core::pluginwire::TransportPluginConn>(
      std::string_view op, std::string_view plugin, std::unique_ptr<core::pluginwire::TransportPluginConn>)>
      stream;
};

// The children a host started and has not reaped yet, and its open listeners.
struct PluginChildCounts {
  std::atomic<int> children{0};
  std::atomic<int> listeners{0};
  // GracefulClose calls on dialled streams, FinishReceive calls on accepted
  // connections.
  std::atomic<int> gracefulCloses{0};
  std::atomic<int> finishedReceives{0};
  // Every child started, by operation ("listen" or "dial"), plugin and
  // relay node; kill ends it at once and says whether it was still running.
  struct Started {
    std::string op, plugin, node;
    std::function<bool()> kill;
  };
  std::mutex mu;
  std::vector<Started> started;
};

Result<std::shared_ptr<core::TransportPluginListener>> ListenWithChild(const Context& ctx, std::string_view plugin,
                                                                       const PluginChildren& how,
                                                                       const std::shared_ptr<PluginChildCounts>& counts);
Result<std::shared_ptr<core::TransportPluginStream>> DialWithChild(const Context& ctx, std::string_view plugin,
                                                                   const core::TransportPluginEndpoint& e,
                                                                   const PluginChildren& how,
                                                                   const std::shared_ptr<PluginChildCounts>& counts);

class FakeTransportPluginHost : public core::TransportPluginHost {
 public:
  void setChildren(PluginChildren c) {
    std::lock_guard lk(mu_);
    children_ = std::make_shared<PluginChildren>(std::move(c));
  }
  void setAdmissionTimeout(Duration d) {
    std::lock_guard lk(mu_);
    admission_ = d;
  }
  // Children started and not yet reaped; listeners not yet closed.
  int liveChildren() const { return counts_->children.load(); }
  int liveListeners() const { return counts_->listeners.load(); }
  int gracefulCloses() const { return counts_->gracefulCloses.load(); }
  int finishedReceives() const { return counts_->finishedReceives.load(); }
  // Kills the running children of the operation, plugin and node (as a
  // crash would end them); how many were running.
  int killChildren(std::string_view op, std::string_view plugin, std::string_view node) {
    std::vector<std::function<bool()>> kills;
    {
      std::lock_guard lk(counts_->mu);
      for (const auto& c : counts_->started)
        if (c.op == op && c.plugin == plugin && c.node == node) kills.push_back(c.kill);
    }
    int n = 0;
    for (auto& k : kills) n += k() ? 1 : 0;
    return n;
  }
  void setCapabilities(std::vector<core::TransportPluginHostCapability> c) {
    std::lock_guard lk(mu_);
    caps_ = std::move(c);
  }
  void setSnapshots(std::vector<core::TransportPluginSnapshot> s) {
    std::lock_guard lk(mu_);
    snaps_ = std::move(s);
  }
  void setTURNNodes(std::vector<std::string> n) {
    std::lock_guard lk(mu_);
    turn_ = std::move(n);
  }
  // What OpenManagedTURN answers (a failure when unset), for example a
  // ManagedTURNRelay's sessions.
  using ManagedTURNOpener = std::function<Result<std::shared_ptr<core::ManagedTURNSession>>(
      const Context&, std::string_view node, const common::RelayAdmissionRequest&)>;
  void setManagedTURN(ManagedTURNOpener open) {
    std::lock_guard lk(mu_);
    openTURN_ = std::move(open);
  }
  // "MarkSelectedNode etcat a", "RecordProbe etcat 12 true", ...
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

  std::vector<core::TransportPluginHostCapability> Capabilities() override {
    std::lock_guard lk(mu_);
    return caps_;
  }
  std::vector<core::TransportPluginSnapshot> Snapshots() override {
    std::lock_guard lk(mu_);
    return snaps_;
  }
  std::vector<std::string> ManagedTURNNodes() override {
    std::lock_guard lk(mu_);
    return turn_;
  }
  bool UsesBuiltinTailcat() override { return false; }
  Duration RelayAdmissionTimeout() override {
    std::lock_guard lk(mu_);
    return admission_;
  }
  void MarkSelectedNode(std::string_view plugin, std::string_view node) override {
    add(fmt::format("MarkSelectedNode {} {}", plugin, node));
  }
  void RecordProbe(std::string_view plugin, int64_t ms, double, bool ok) override {
    add(fmt::format("RecordProbe {} {} {}", plugin, ms, ok));
  }
  void RecordTransfer(std::string_view plugin, int64_t bytes, Duration, bool finished, bool ok) override {
    add(fmt::format("RecordTransfer {} {} {} {}", plugin, bytes, finished, ok));
  }
  void ConfirmTransfer(std::string_view plugin) override { add(fmt::format("ConfirmTransfer {}", plugin)); }
  Result<std::shared_ptr<core::TransportPluginListener>> Listen(const Context& ctx, std::string_view plugin) override {
    add(fmt::format("Listen {}", plugin));
    auto how = children();
    if (!how) return Fail("transport plugin not scripted");
    return ListenWithChild(ctx, plugin, *how, counts_);
  }
  Result<std::shared_ptr<core::TransportPluginStream>> Dial(const Context& ctx, std::string_view plugin,
                                                            const core::TransportPluginEndpoint& e) override {
    add(fmt::format("Dial {} {}:{} {}", plugin, e.Address, e.Port, e.RelayNodeID));
    auto how = children();
    if (!how) return Fail("transport plugin not scripted");
    return DialWithChild(ctx, plugin, e, *how, counts_);
  }
  Result<std::shared_ptr<core::ManagedTURNSession>> OpenManagedTURN(
      const Context& ctx, std::string_view node, const common::RelayAdmissionRequest& req) override {
    add(fmt::format("OpenManagedTURN {}", node));
    ManagedTURNOpener open;
    {
      std::lock_guard lk(mu_);
      open = openTURN_;
    }
    if (!open) return Fail("managed TURN not scripted");
    return open(ctx, node, req);
  }

 private:
  std::shared_ptr<PluginChildren> children() {
    std::lock_guard lk(mu_);
    return children_;
  }
  void add(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<core::TransportPluginHostCapability> caps_;
  std::vector<core::TransportPluginSnapshot> snaps_;
  std::vector<std::string> turn_;
  std::vector<std::string> calls_;
  std::shared_ptr<PluginChildren> children_;
  ManagedTURNOpener openTURN_;
  Duration admission_{};
  std::shared_ptr<PluginChildCounts> counts_ = std::make_shared<PluginChildCounts>();
};

}  // namespace pelorvane::testing
