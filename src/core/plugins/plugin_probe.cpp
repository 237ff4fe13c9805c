// The plugin manager's start-up probe.
#include "core/plugins/plugin_probe.h"

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/pluginwire/shared_conn.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

namespace {

// Each of these stands for one step of probeStartupPlugin and replaces that step's own error.
// ProbeStartup puts the text into its result, while ProbeStartupComponent reports the fixed
// kFailed.
const Error ErrProbeIdentity = Error::New("transport plugin startup health identity failed");
const Error ErrProbeListener = Error::New("transport plugin startup health listener failed");
const Error ErrProbeAccept = Error::New("transport plugin startup health accept failed");
const Error ErrProbeAck = Error::New("transport plugin startup health acknowledgement failed");
const Error ErrProbeDial = Error::New("transport plugin startup health dial failed");
const Error ErrProbeHandshake = Error::New("transport plugin startup health handshake failed");
const Error ErrProbeCleanup = Error::New("transport plugin startup health cleanup failed");
constexpr std::string_view kNotReady = "transport plugin configuration is not ready";
constexpr std::string_view kTimedOut = "transport plugin startup health timed out";
constexpr std::string_view kCancelled = "transport plugin startup health cancelled";
constexpr std::string_view kFailed = "transport plugin startup health failed";

// Closes once; every later call returns the first result.
class OnceListener {
 public:
  explicit OnceListener(std::shared_ptr<TransportPluginListener> l) : l_(std::move(l)) {}
  Status Close() {
    // A second caller that arrives during the first close waits for it, so result_ is complete
    // when it is read.
    std::call_once(once_, [this] { result_ = l_->Close(); });
    return result_;
  }

 private:
  std::shared_ptr<TransportPluginListener> l_;
  std::once_flag once_;
  Status result_;
};

// Fills in what every outcome shares; the State stays empty and must be set by the caller.
TransportPluginStartupProbeResult base(std::string_view id, bool enabled, std::string_view node) {
  TransportPluginStartupProbeResult r;
  r.ID = std::string(id);
  r.Enabled = enabled;
  r.NodeID = std::string(node);
  return r;
}

int64_t millisSince(const std::shared_ptr<Clock>& clock, TimePoint start) {
  // The cast drops the fraction: 1.9 ms counts as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start).count();
}

// A counting slot whose wait ends with the context.
class ProbeSlots {
 public:
  explicit ProbeSlots(size_t n) : free_(n) {}
  bool Take(const Context& ctx) {
    std::unique_lock lk(mu_);
    while (free_ == 0) {
      if (ctx.Done()) return false;
      // Nothing signals cv_ when a context ends, so the wait is cut into 20 ms slices and ctx is
      // checked again after each.
      cv_.wait_for(lk, std::chrono::milliseconds(20));
    }
    // Checked once more because a slot may be free at once or appear together with the end of the
    // context; an ended context takes none.
    if (ctx.Done()) return false;
    --free_;
    return true;
  }
  void Give() {
    {
      // The lock is dropped before the notification, so the woken waiter does not run straight
      // into it.
      std::lock_guard lk(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

}  // namespace

std::string TransportPluginStartupProbeResult::ToJSON() const {
  // The ordered type keeps the keys as inserted; the plain one would sort them by name.
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["enabled"] = Enabled;
  j["state"] = State;
  j["stage"] = Stage;
  j["elapsedMs"] = ElapsedMs;
  j["probeBytes"] = ProbeBytes;
  if (!Error.empty()) j["error"] = Error;
  if (!NodeID.empty()) j["nodeId"] = NodeID;
  return j.dump();
}

Status TransportPluginManager::probeStartupPlugin(const Context& parent, std::string_view pluginID) {
  const Context ctx = WithStartupProbe(parent);
  auto random = RandomBytes(32);
  if (!random) return Fail(ErrProbeIdentity);
  pluginwire::TransportPluginIdentity identity;
  // 32 random bytes become 64 hex digits, and the session ID is the first 32 of them, that is the
  // first 16 bytes. Both ends get this same identity.
  identity.nonce = HexEncode(*random);
  identity.session_id = identity.nonce.substr(0, 32);
  identity.task_id = std::string(kStartupProbeTaskID);
  identity.offer_id = std::string(kStartupProbeTaskID);
  identity.file_size = 0;

  // Listener, dialler and both wires run under pctx, so one cancel ends whatever either side is
  // waiting for.
  auto [pctx, cancel] = WithCancel(ctx);
  auto listener = Listen(pctx, pluginID);
  if (!listener) {
    cancel();
    return Fail(ErrProbeListener);
  }
  // The failure path and the normal path close the listener at different points; the wrapper makes
  // sure that it happens once.
  auto l = std::make_shared<OnceListener>(*listener);
  std::promise<Error> server;
  auto serverDone = server.get_future();
  // The thread uses pctx, identity and the promise of this frame by reference, so it has to be
  // joined before the function returns.
  std::thread serverTask([&, accept = *listener] {
    auto conn = accept->Accept(pctx);
    if (!conn) {
      // Each path of the thread sets the promise once; without that, serverDone.get() would wait
      // forever.
      server.set_value(ErrProbeAccept);
      return;
    }
    pluginwire::TransportPluginWire wire(pluginwire::ShareTransportPluginConn(*conn), clock_);
    Status st = wire.ServerProbe(pctx, identity);
    (void)wire.Close();
    server.set_value(st ? Error() : ErrProbeAck);
  });

  Error stepErr;
  Error clientCloseErr;
  auto stream = Dial(pctx, pluginID, (*listener)->Endpoint());
  if (!stream) {
    stepErr = ErrProbeDial;
  } else {
    pluginwire::TransportPluginWire wire(pluginwire::ShareTransportPluginConn(*stream), clock_);
    if (auto rtt = wire.ClientProbe(pctx, identity); !rtt) stepErr = ErrProbeHandshake;
    // The close is judged apart from the handshake, so a session that answers well but cannot be
    // closed still fails the probe.
    if (Status st = wire.Close(); !st) clientCloseErr = ErrProbeCleanup;
  }
  // Once the client has its echo the server's last write may still be
  // returning: ending the context then would fail a probe that passed, so
  // its verdict is awaited first. A failed dial or handshake may leave the
  // server waiting in its accept or a read, so that ends the context first.
  Status listenerClose;
  if (stepErr) {
    cancel();
    listenerClose = l->Close();
  }
  Error serverErr = serverDone.get();
  serverTask.join();
  cancel();
  if (!stepErr) listenerClose = l->Close();
  // The server's steps come before the dial's.
  if (serverErr && (stepErr || !clientCloseErr)) return Fail(serverErr);
  // A server error gets this far only when the handshake passed and the client's close failed; the
  // close error is then the one returned.
  if (stepErr) return Fail(stepErr);
  if (clientCloseErr) return Fail(clientCloseErr);
  if (!listenerClose) return Fail(ErrProbeCleanup);
  return Ok();
}

// The caller holds mu_. A generation other than the noted one means that the record has changed
// since, so its probe no longer counts.
bool TransportPluginManager::probeStillWantedLocked(std::string_view id, uint64_t generation) {
  const Record* r = recordLocked(id);
  return !closed_ && r && r->generation == generation && r->config.Enabled && !r->stopped && !r->localDisabled;
}

std::vector<TransportPluginStartupProbeResult> TransportPluginManager::ProbeStartupComponent(
    const Context& ctx, std::string_view pluginID) {
  uint64_t generation = 0;
  {
    // The lock covers only this look at the record. The probes take long, and the threads they
    // start lock mu_ themselves.
    std::lock_guard lk(mu_);
    Record* r = recordLocked(pluginID);
    // An unknown plugin and a closed manager are also reported as disabled, with Enabled false.
    if (closed_ || !r || !r->config.Enabled || r->stopped || r->localDisabled) {
      auto out = base(pluginID, false, "");
      out.State = "disabled";
      return {out};
    }
    if (r->snap.State != "ready" && r->snap.State != "running") {
      auto out = base(pluginID, true, "");
      out.State = "unavailable";
      out.Error = std::string(kNotReady);
      return {out};
    }
    generation = r->generation;
  }
  std::vector<std::string> nodes;
  bool offered = false;
  for (auto& c : Capabilities())
    if (c.ID == pluginID) {
      offered = true;
      nodes = c.NodeIDs;
    }
  // The record was ready a moment ago, but the capabilities are read after the lock was given up,
  // so the plugin may be absent from them.
  if (!offered) {
    auto out = base(pluginID, true, "");
    out.State = "unavailable";
    out.Error = std::string(kNotReady);
    return {out};
  }
  std::sort(nodes.begin(), nodes.end());
  // Sorting gives the results a stable order. The one empty name makes a plugin without nodes run
  // a single probe, and ToJSON then leaves out nodeId.
  if (nodes.empty()) nodes.emplace_back();
  // Every session of the probe starts only under the generation noted above.
  auto [dctx, cancel] = WithTimeout(WithStartupProbeGeneration(ctx, generation), kStartupProbeDeadline);
  // One deadline covers all nodes together: if the first takes 30 of the 35 seconds, the rest
  // share 5.
  ScopedCancel guard(cancel);
  std::vector<TransportPluginStartupProbeResult> results;
  for (const auto& node : nodes) {
    auto out = base(pluginID, true, node);
    const TimePoint start = clock_->Now();
    // Starts as a failure, so a node whose turn comes after the context ended cannot be taken for
    // a passed one.
    Status probe = Fail(ErrProbeDial);
    if (!dctx.Done()) probe = probeStartupPlugin(WithTransportPluginNode(dctx, node), pluginID);
    out.ElapsedMs = millisSince(clock_, start);
    bool wanted = false;
    {
      // Looked at after the probe: a plugin disabled or changed meanwhile is reported as cancelled
      // even if the probe passed.
      std::lock_guard lk(mu_);
      wanted = probeStillWantedLocked(pluginID, generation);
    }
    // The context is judged before the probe's result, because an expired deadline makes the probe
    // fail too and would otherwise show as "failed".
    if (dctx.Done() && errors::Is(dctx.Err(), ErrDeadlineExceeded)) {
      out.State = "timeout";
      out.Error = std::string(kTimedOut);
    } else if (dctx.Done() || !wanted) {
      out.State = "cancelled";
      out.Error = std::string(kCancelled);
    } else if (!probe) {
      out.State = "failed";
      out.Error = std::string(kFailed);
    } else {
      out.State = "ready";
      out.ProbeBytes = kStartupProbeBytes;
    }
    results.push_back(std::move(out));
    // Nodes not reached get no result: with a, b and c, a time-out at b returns two entries.
    if (dctx.Done() || !wanted) break;
  }
  return results;
}

std::vector<TransportPluginStartupProbeResult> TransportPluginManager::ProbeStartup(const Context& ctx) {
  struct Job {
    TransportPluginStartupProbeResult result;
    bool run = false;
  };
  // The list is completed before any thread starts, since the threads keep references to its
  // elements and a later push_back could move them.
  std::vector<Job> jobs;
  const auto caps = Capabilities();
  for (const auto& snap : Snapshots()) {
    std::vector<std::string> nodes;
    for (const auto& c : caps)
      if (c.ID == snap.ID) nodes = c.NodeIDs;
    std::sort(nodes.begin(), nodes.end());
    if (nodes.empty()) nodes.emplace_back();
    for (const auto& node : nodes) {
      Job j{base(snap.ID, snap.Enabled, node)};
      if (!snap.Enabled) {
        j.result.State = "disabled";
      } else if (snap.State != "ready" && snap.State != "running") {
        j.result.State = "unavailable";
        j.result.Error = std::string(kNotReady);
      } else {
        j.run = true;
      }
      jobs.push_back(std::move(j));
    }
  }
  // Every runnable job gets a thread of its own, but only as many as there are slots probe at the
  // same time.
  ProbeSlots slots(kStartupProbeConcurrency);
  std::vector<std::thread> tasks;
  for (auto& j : jobs) {
    if (!j.run) continue;
    tasks.emplace_back([this, &ctx, &slots, &j] {
      auto& out = j.result;
      // The deadline starts before the wait for a slot. With two slots and probes of 20 seconds, a
      // third job starts after 20, has 15 left and ends as "timeout".
      auto [dctx, cancel] = WithTimeout(ctx, kStartupProbeDeadline);
      ScopedCancel guard(cancel);
      const TimePoint start = clock_->Now();
      Status probe = Fail(ErrProbeDial);
      const bool slot = slots.Take(dctx);
      if (slot) {
        probe = probeStartupPlugin(WithTransportPluginNode(dctx, out.NodeID), out.ID);
        slots.Give();
      }
      out.ElapsedMs = millisSince(clock_, start);
      if (dctx.Done() && errors::Is(dctx.Err(), ErrDeadlineExceeded)) {
        out.State = "timeout";
        out.Error = std::string(kTimedOut);
      } else if (dctx.Done()) {
        out.State = "cancelled";
        out.Error = std::string(kCancelled);
      } else if (!probe) {
        out.State = "failed";
        out.Error = probe.error().Message();
      } else {
        out.State = "ready";
        out.ProbeBytes = kStartupProbeBytes;
      }
    });
  }
  // The threads use jobs, slots and ctx by reference, so all are joined before the results are
  // read.
  for (auto& t : tasks) t.join();
  std::vector<TransportPluginStartupProbeResult> out;
  out.reserve(jobs.size());
  // The results keep the order of the snapshots, and within each that of its sorted nodes,
  // whichever probe finished first.
  for (auto& j : jobs) out.push_back(std::move(j.result));
  return out;
}

}  // namespace pelorvane::core
