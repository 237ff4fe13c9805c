// Scripted collaborators of the plugin manager: a program check that answers
// per plugin ID or blocks until released, and live sessions that record what
// was done to them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core::testing {

// Fails the IDs it was told to, passes the rest; records every call.
class ScriptedCheck {
 public:
  // A second call for the same ID replaces the message. There is no way back to passing for an ID
  // once it is set.
  void fail(const std::string& id, std::string message) {
    std::lock_guard lk(mu_);
    failures_[id] = Error::New(std::move(message));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The function holds a pointer to this object, which must outlive whatever calls it. A call is
  // recorded before its verdict, so failed IDs appear in calls() too.
  TransportPluginProgramCheck fn() {
    return [this](const Context&, const TransportPluginConfig& c) -> Status {
      std::lock_guard lk(mu_);
      calls_.push_back(c.ID);
      if (auto it = failures_.find(c.ID); it != failures_.end()) return Fail(it->second);
      return Ok();
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Error> failures_;
  std::vector<std::string> calls_;
};

// Blocks every call until Release; WaitEntered sees a call arrive.
class BlockingCheck {
 public:
  TransportPluginProgramCheck fn() {
    return [this](const Context&, const TransportPluginConfig&) -> Status {
      std::unique_lock lk(mu_);
      ++entered_;
      cv_.notify_all();
      // Waiting gives up the mutex, so WaitEntered and Release can run meanwhile. released_ is not
      // reset, so calls made after Release go straight through.
      cv_.wait(lk, [&] { return released_; });
      if (result_) return Fail(result_);
      return Ok();
    };
  }
  // Counts the calls that have arrived so far, finished ones included, so a second call is awaited
  // with n = 2. Gives false after 60 seconds instead of hanging the test.
  bool WaitEntered(int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return entered_ >= n; });
  }
  // The result goes to every blocked and later call, and an empty error lets them pass.
  void Release(Error result = {}) {
    std::lock_guard lk(mu_);
    released_ = true;
    result_ = std::move(result);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
  Error result_;
};

// The public counters are atomic, so a test can read them while another thread closes the session.
// onClose is a plain member and has to be set before that.
class FakeLiveSession : public TransportPluginLiveSession {
 public:
  FakeLiveSession(std::string version, bool probe = false, Error closeError = {})
      : version_(std::move(version)), probe_(probe), closeError_(std::move(closeError)) {}
  void Cancel() override { cancelled = true; }
  Status Close() override {
    // The hook runs before the count goes up, so while it blocks closes still shows the old
    // number.
    if (onClose) onClose();
    ++closes;
    if (closeError_) return Fail(closeError_);
    return Ok();
  }
  std::string Version() override { return version_; }
  bool StartupProbe() override { return probe_; }

  std::atomic<bool> cancelled{false};
  std::atomic<int> closes{0};
  std::function<void()> onClose;

 private:
  std::string version_;
  bool probe_;
  Error closeError_;
};

inline TransportPluginConfig pluginConfig(std::string id, bool enabled = true, std::string version = "") {
  TransportPluginConfig c;
  c.ID = std::move(id);
  c.Enabled = enabled;
  // Reads c.ID because id was moved from above. An empty version picks the default for the ID:
  // 0.1.0 for etcat, otherwise 0.7.0.
  c.Version = version.empty() ? (c.ID == "etcat" ? "0.1.0" : "0.7.0") : std::move(version);
  c.Executable = "/opt/plugins/" + c.ID;
  // 64 hex digits, the length of a SHA-256 digest.
  c.SHA256 = std::string(64, 'a');
  return c;
}

inline TransportPluginRelayConfig relayNode(std::string id, int64_t trustExpiresAt, std::string sha = "") {
  TransportPluginRelayConfig n;
  n.NodeID = std::move(id);
  n.GatewayURL = "https://" + n.NodeID + ".relay.test";
  n.TrustExpiresAt = trustExpiresAt;
  n.CertificateSHA256 = std::move(sha);
  return n;
}

// Returns the first match, or nullopt when the manager has no such plugin.
inline std::optional<TransportPluginSnapshot> snapshotOf(TransportPluginManager& m, std::string_view id) {
  for (auto& s : m.Snapshots())
    if (s.ID == id) return s;
  return std::nullopt;
}

}  // namespace pelorvane::core::testing
