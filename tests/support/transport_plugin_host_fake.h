// A plugin manager for tests: answers as scripted, records every call that
// changes its state, opens no session.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::testing {

class FakeTransportPluginHost : public core::TransportPluginHost {
 public:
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
  Duration RelayAdmissionTimeout() override { return Duration::zero(); }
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
  Result<std::shared_ptr<core::TransportPluginListener>> Listen(const Context&, std::string_view plugin) override {
    add(fmt::format("Listen {}", plugin));
    return Fail("transport plugin not scripted");
  }
  Result<std::shared_ptr<core::TransportPluginStream>> Dial(const Context&, std::string_view plugin,
                                                            const core::TransportPluginEndpoint& e) override {
    add(fmt::format("Dial {} {}:{} {}", plugin, e.Address, e.Port, e.RelayNodeID));
    return Fail("transport plugin not scripted");
  }
  Result<std::shared_ptr<core::ManagedTURNSession>> OpenManagedTURN(const Context&, std::string_view node,
                                                                    const common::RelayAdmissionRequest&) override {
    add(fmt::format("OpenManagedTURN {}", node));
    return Fail("managed TURN not scripted");
  }

 private:
  void add(std::string c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<core::TransportPluginHostCapability> caps_;
  std::vector<core::TransportPluginSnapshot> snaps_;
  std::vector<std::string> turn_;
  std::vector<std::string> calls_;
};

}  // namespace pelorvane::testing
