// The in-process relay listener: a tunnel relay node on every IPv4
// interface, kept in step with each profile about to go to the room, its
// port mapped on the router while it is current; and the limits every
// relay forward of the database chunk relay obeys.
#include "app/contribution/relay_contributor.h"
#include "base/utf8.h"
#include "core/netinfo/public_ip.h"
#include "core/relay/multi_relay_transfer.h"
#include "core/relay/relay_runtime.h"
#include "core/tunnel/relay_listener.h"
#include "core/tunnel/relay_node.h"
#include "core/tunnel/speed_limiter.h"

namespace pelorvane::app {

namespace relaypath = core::relaypath;
namespace tunnel = core::tunnel;

namespace {

using namespace std::chrono_literals;

// How often a closed listener looks whether its tunnels ended.
constexpr Duration kListenerDrainPoll = 1s;

}  // namespace

// relayRuntimeMu_ is held throughout, so starts and stops run one at a time, while mu_ is taken
// just for short field access. The profile is both input and output: on return its address and
// used slots match the listener that is running, or are cleared.
void RelayContributor::applyRelayRuntime(core::NetworkProfile& p) {
  std::lock_guard runtime(relayRuntimeMu_);
  core::RelayProfile& r = p.Relay;
  // A share or slot count of zero turns the relay off just as CanRelay = false does.
  const bool wanted = r.CanRelay && r.ShareBandwidthMbps > 0 && r.MaxSlots > 0;

  // Takes the listener fields (under mu_); the caller closes what it got.
  auto takeListener = [this] {
    std::unique_lock lk(mu_);
    // Makes a mapping refresh still under way for the old listener see that it is outdated, so it
    // cannot write its address over a newer one.
    relayListenerGen_++;
    relayNode_.reset();
    relayListenAddr_.clear();
    relayBoundAddr_.clear();
    relayListenBW_ = relayListenSlots_ = 0;
    return std::pair{std::exchange(relayListener_, nullptr), std::exchange(relayMappingTimer_, nullptr)};
  };
  auto closeOld = [this](std::pair<std::shared_ptr<tunnel::RelayListener>, std::shared_ptr<Timer>> old) {
    if (old.second) old.second->Stop();
    if (old.first) {
      (void)old.first->Close();
      host_->direct().ReleaseRelayListenerPort();
    }
  };

  if (!wanted) {
    closeOld(takeListener());
    r.RelayListenAddr.clear();
    r.UsedSlots = 0;
    return;
  }
  {
    std::shared_lock lk(mu_);
    // Compared with the values of the profile that started the listener; if they are equal, the
    // listener and its tunnels are kept and only the address and slot use are reported.
    if (relayListener_ && relayNode_ && r.ShareBandwidthMbps == relayListenBW_ && r.MaxSlots == relayListenSlots_) {
      r.RelayListenAddr = relayListenAddr_;
      r.UsedSlots = relayNode_->UsedSlots();
      return;
    }
  }
  // None runs, or the share or the slots changed: a new node on a new port.
  {
    // The router port is not released at this point, as a new listener follows; an error from
    // NewRelayListener or a lost role releases it further down.
    auto old = takeListener();
    if (old.second) old.second->Stop();
    if (old.first) (void)old.first->Close();
  }

  const int64_t rate = r.ShareBandwidthMbps;
  // Capped at 65536 before the narrowing to int, so a huge setting cannot overflow it.
  const int slots = int(std::min<int64_t>(r.MaxSlots, 1 << 16));
  auto node = tunnel::NewRelayNode(rate, slots,
                                   {tunnel::WithRelayWriteTimeout(relaypath::kRelayNodeWriteTimeout),
                                    tunnel::WithRelayLog([this](std::string_view l) { writeLog(l); })});
  std::string listenOn;
  {
    // Copied out so that opening the socket does not happen under mu_.
    std::shared_lock lk(mu_);
    listenOn = relayListenAddress_;
  }
  auto made = tunnel::NewRelayListener(listenOn, node,
                                       tunnel::TunnelAdmitter([this](const tunnel::HandshakeReq& req) {
                                         return host_->admitRelayTunnel(req);
                                       }));
  if (!made) {
    host_->direct().ReleaseRelayListenerPort();
    writeLogf("relay listener start failed: {}", made.error());
    // Withdraws the offer from the profile about to be sent, so the room is not given a relay that
    // does not listen.
    r.CanRelay = false;
    r.RelayListenAddr.clear();
    return;
  }
  std::shared_ptr<tunnel::RelayListener> ln = std::move(*made);
  const std::string bound = ln->Addr();
  // The local address serves until a port mapping succeeds. The bound address is kept beside it,
  // because the mapping is requested for that one and checked against it.
  const std::string advertised = relaypath::RelayAddrFromListenAddr(bound, "", core::GetLocalIP());

  // A save or a hand-over since the policy pass: no listener outlives it.
  const config::RelayContributionSettings now = GetRelayContributionSettings();
  // setRelayDelegatedToService sets its flag before stopRelayListener waits for relayRuntimeMu_. A
  // hand-over before this check is caught here; a later one closes the listener as soon as this
  // call returns.
  if (relayDelegatedToService_.load() || !now.CanRelay || !now.ShareBandwidth) {
    (void)ln->Close();
    host_->direct().ReleaseRelayListenerPort();
    r.CanRelay = false;
    r.RelayListenAddr.clear();
    return;
  }

  uint64_t gen = 0;
  {
    // All fields and the new generation change under one lock, so no reader pairs the new node
    // with an old address.
    std::unique_lock lk(mu_);
    relayListener_ = ln;
    relayNode_ = node;
    relayListenAddr_ = advertised;
    relayBoundAddr_ = bound;
    relayListenBW_ = rate;
    // The uncapped value is stored on purpose: with MaxSlots 100000 the node gets 65536, and
    // storing that would make each later profile look changed and rebuild the listener.
    relayListenSlots_ = r.MaxSlots;
    gen = ++relayListenerGen_;
  }
  r.RelayListenAddr = advertised;
  r.UsedSlots = node->UsedSlots();

  // The accept loop keeps the listener until its tunnels have ended (or the App ends).
  const bool serving = host_->spawnBackground("relay-listener", [this, ln]() mutable {
    if (Status st = ln->Serve(); !st) writeLogf("relay listener stopped: {}", st.error());
    // Looks once per second; a false Sleep, when the app's life context ends, stops the wait even
    // if tunnels remain.
    while (ln->ConnectionTasks() > 0 && host_->lifeContext().Sleep(kListenerDrainPoll)) {
    }
    ln.reset();  // the last holder: its connections end here
  });
  if (!serving) {
    writeLog("relay listener start failed: no task for its accept loop");
    {
      std::unique_lock lk(mu_);
      // Clears the fields only while they are still those of this call.
      if (relayListenerGen_ == gen) {
        relayListener_.reset();
        relayNode_.reset();
        relayListenAddr_.clear();
        relayBoundAddr_.clear();
        relayListenBW_ = relayListenSlots_ = 0;
        relayListenerGen_++;
      }
    }
    (void)ln->Close();
    r.CanRelay = false;
    r.RelayListenAddr.clear();
    r.UsedSlots = 0;
    return;
  }
  // Mapping talks to the router and may take long, so it gets its own task with copied values. The
  // profile leaves with the local address meanwhile.
  host_->spawnRoomTask("relay-port-mapping",
                [this, bound, publicIP = p.Network.PublicIP, gen] { refreshRelayPortMapping(bound, publicIP, gen); });
  writeLogf("relay listener started: listen={} advertise={} bw={} max_slots={}", bound, advertised, rate,
            r.MaxSlots);
}

// Runs once per lease period for one listener, identified by generation and bound address. Both
// are checked before the router is asked and again before the result is stored, because the
// request itself runs without mu_.
void RelayContributor::refreshRelayPortMapping(const std::string& listenAddr, const std::string& publicIP,
                                               uint64_t gen) {
  auto current = [&] {
    std::shared_lock lk(mu_);
    return relayListener_ && relayListenerGen_ == gen && relayBoundAddr_ == listenAddr;
  };
  if (!current()) return;
  core::PortMappingOutcome out = host_->direct().MapRelayListenerPort(host_->lifeContext(), listenAddr);
  // Neither a mapping nor a failure means nothing was attempted, so no further refresh is
  // scheduled.
  if (out.mappings.empty() && out.failures.empty()) return;

  // The mapping lapses with its lease: asked again while this listener is current.
  auto scheduleAgain = [&] {
    std::shared_ptr<Timer> old;
    {
      std::unique_lock lk(mu_);
      // The check and the timer exchange share one lock: a stop that comes later finds this timer
      // in the field and can stop it, while one that came earlier prevents it from being armed.
      if (!relayListener_ || relayListenerGen_ != gen) return;
      old = std::exchange(relayMappingTimer_,
                          clock_->AfterFunc(relaypath::kRelayPortMappingRefresh, [this, listenAddr, publicIP, gen] {
                            host_->spawnRoomTask("relay-port-mapping", [this, listenAddr, publicIP, gen] {
                              refreshRelayPortMapping(listenAddr, publicIP, gen);
                            });
                          }));
    }
    if (old) old->Stop();
  };
  // Placed before the outcome is examined, so a router that refused now is asked again at the next
  // refresh.
  scheduleAgain();

  if (out.mappings.empty()) {
    writeLogf("relay listener port mapping skipped: {}", fmt::join(out.failures, "; "));
    return;
  }
  const core::PortMappingResult& m = out.mappings.front();
  std::string host(utf8::TrimSpace(publicIP));
  // Without a known public address the local one is joined to the mapped port; if that is unusable
  // too, the address advertised so far stays.
  if (host.empty()) host = core::GetLocalIP();
  if (host.empty() || relaypath::IsUnknownHost(host)) return;
  const std::string mapped = relaypath::JoinRelayHostPort(host, std::to_string(m.External));
  bool changed = false;
  {
    std::unique_lock lk(mu_);
    // A mapping that finishes after its listener was replaced changes nothing.
    if (!relayListener_ || relayListenerGen_ != gen || relayBoundAddr_ != listenAddr) return;
    // A refresh normally yields the same address, and then the room is not bothered again. The
    // sends below happen after mu_ is released.
    changed = relayListenAddr_ != mapped;
    relayListenAddr_ = mapped;
  }
  writeLogf("relay listener mapped: {} -> {} via {}", listenAddr, mapped, m.Method);
  if (changed && !host_->getCurrentGroup().empty()) {
    host_->sendNetworkModelIfReady();
    host_->sendP2PAdvertise(false);
  }
}

// Waits for an applyRelayRuntime in progress, so a listener it has just published is closed too.
// Must not be called with relayRuntimeMu_ or mu_ held. The generation rises even when nothing is
// running.
void RelayContributor::stopRelayListener() {
  std::lock_guard runtime(relayRuntimeMu_);
  std::shared_ptr<tunnel::RelayListener> ln;
  std::shared_ptr<Timer> timer;
  {
    std::unique_lock lk(mu_);
    relayListenerGen_++;
    ln = std::exchange(relayListener_, nullptr);
    timer = std::exchange(relayMappingTimer_, nullptr);
    relayNode_.reset();
    relayListenAddr_.clear();
    relayBoundAddr_.clear();
    relayListenBW_ = relayListenSlots_ = 0;
  }
  if (timer) timer->Stop();
  if (!ln) return;
  // Tunnels already accepted run on until they end by themselves.
  (void)ln->Close();
  host_->direct().ReleaseRelayListenerPort();
}

// The caller must hold mu_, so that the flag and the address belong to the same listener.
std::pair<bool, std::string> RelayContributor::listenerLocked() const {
  return {relayListener_ != nullptr, relayListenAddr_};
}

int32_t RelayContributor::relayForwardConcurrentBudget() const {
  return relaypath::RelayForwardConcurrentBudget(GetRelayContributionSettings().MaxSlots);
}

Duration RelayContributor::relayForwardIdleTimeout() const { return relaypath::RelayForwardIdleTimeoutFromEnv(); }

// Settings and transfer state are read afresh on each call, so the limit follows the start and end
// of the host's own transfers.
int64_t RelayContributor::relayForwardLimitBytesPerSecond() const {
  const config::RelayContributionSettings s = GetRelayContributionSettings();
  const bool transferring = host_->isTransferring();
  return relaypath::RelayForwardLimitBytesPerSecond(s, transferring);
}

// One limiter is handed to all callers, so their forwards share a single rate instead of each
// getting the full one. A null result means the computed rate is not positive and no limiter
// applies.
std::shared_ptr<tunnel::SpeedLimiter> RelayContributor::relayForwardSharedLimiter() {
  const int64_t rate = relayForwardLimitBytesPerSecond();
  if (rate <= 0) return nullptr;
  std::lock_guard lk(relayPGSpeedLimiterMu_);
  if (!relayPGSpeedLimiter_) {
    relayPGSpeedLimiter_ = tunnel::NewSpeedLimiter(rate, 2);
  } else {
    // Changed in place, so forwards already holding the limiter take on the new rate too.
    relayPGSpeedLimiter_->SetSpeed(rate);
  }
  return relayPGSpeedLimiter_;
}

// Brings a new rate to the shared limiter without waiting for the next forward to ask for it.
void RelayContributor::refreshRelayForwardLimiter() {
  const int64_t rate = relayForwardLimitBytesPerSecond();
  if (rate <= 0) return;
  std::lock_guard lk(relayPGSpeedLimiterMu_);
  if (!relayPGSpeedLimiter_) {
    relayPGSpeedLimiter_ = tunnel::NewSpeedLimiter(rate, 2);
  } else {
    relayPGSpeedLimiter_->SetSpeed(rate);
  }
}

}  // namespace pelorvane::app
