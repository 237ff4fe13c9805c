// Who holds the relay role: the background relay service or the in-process
// listener. Decided from the service manager's answers after each service
// action, at start-up and on each status observation; while the answer is
// unclear a recovery monitor keeps the role with the service for a lease,
// then hands it to the local listener and keeps watching.
#include <condition_variable>

#include "app/contribution/relay_contributor.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"

namespace pelorvane::app {

namespace rs = core::relayservice;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kRefreshFailed = "刷新后台中继服务状态失败";

Error unexpectedRegistration() {
  return Error::Format("unexpected service registration named {}", rs::kHeadlessServiceName);
}

// Zero and negative durations both count as unset: a poll option of 0s becomes 2s in
// beginRelayServiceRecoveryLocked, while 500ms is kept.
Duration orDefault(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// Words in neither list, such as "status" and "startup", make both helpers false; such calls only
// observe and must not change what the user asked for.
bool stopsService(std::string_view action) { return action == "stop" || action == "uninstall"; }
bool startsService(std::string_view action) {
  return action == "install" || action == "start" || action == "restart";
}

}  // namespace

// Callers in this file hold relayOwnershipMu_, and stopRelayListener takes relayRuntimeMu_ and
// then mu_, so the lock order is ownership, runtime, mu_. The failure count is cleared even when
// the role does not change; the listener and the advertisement are touched only on a real change.
void RelayContributor::setRelayDelegatedToService(bool delegated) {
  const bool was = relayDelegatedToService_.exchange(delegated);
  relayServiceIPCFailures_.store(0);
  if (was == delegated) return;
  if (delegated) stopRelayListener();
  // The offer follows the role: the advertisement is built afresh, which
  // also restarts the local listener when the role came back.
  host_->spawnRoomTask("relay role advertisement", [this] {
    // Without a current group there is no room to tell, so the change of role stays silent.
    if (host_->getCurrentGroup().empty()) return;
    host_->sendNetworkModelIfReady();
    host_->sendP2PAdvertise(false);
  });
}

// Needs relayOwnershipMu_. Raising the recovery generation makes a running monitor quit at its
// next resolve; raising the observation generation discards service answers that were requested
// earlier. A pending hand-off is left alone, so callers clear or set it themselves.
void RelayContributor::settleRelayServiceLocked() {
  ++relayServiceRecoveryGeneration_;
  ++relayServiceObservationGeneration_;
  relayServiceRecoveryActive_ = false;
  relayServiceRecoveryExpired_ = false;
}

// Claims the role for the service ahead of its action. Until an action's outcome clears the
// pending mark, unclear or even "stopped" answers cannot pull the role back.
void RelayContributor::reserveRelayServiceOwnership() {
  std::lock_guard lk(relayOwnershipMu_);
  settleRelayServiceLocked();
  relayServiceHandoffPending_ = true;
  relayServiceExplicitlyStopped_.store(false);
  setRelayDelegatedToService(true);
}

Result<rs::headlessSCMStatus> RelayContributor::queryRelayServiceSCM() {
  if (opts_.relayServiceSCMQuery) return opts_.relayServiceSCMQuery();
  return rs::queryHeadlessSCMStatus();
}

// Meant to be read before a query and passed on as "observed": if the ownership was settled or a
// recovery began in between, the numbers differ and the late answer is ignored.
uint64_t RelayContributor::relayServiceOwnershipGeneration() {
  std::lock_guard lk(relayOwnershipMu_);
  return relayServiceObservationGeneration_;
}

// An answer from the service manager outranks actionSucceeded, which counts only when the query
// fails. A successful "install" with a failed query still moves the role to the service, yet the
// caller gets the query error. "startup" is the one action that keeps a pending hand-off on the
// query-driven paths.
Status RelayContributor::reconcileRelayServiceOwnership(std::string_view action, bool actionSucceeded) {
  auto status = queryRelayServiceSCM();
  const bool clearHandoff = action != "startup";
  if (!status) {
    if (!actionSucceeded) return retainRelayDelegationForUnknownSCMState(action, status.error(), clearHandoff, {});
    applySuccessfulRelayServiceAction(action);
    return Fail(Error::Wrap(status.error(), std::string(kRefreshFailed)));
  }
  return applyRelayServiceSCMState(action, rs::isExpectedHeadlessSCMRegistration(*status), clearHandoff, {}, *status);
}

// With no state to look at, the action itself is taken as the outcome. One that neither starts nor
// stops the service ends the recovery and the hand-off but leaves the role where it is.
void RelayContributor::applySuccessfulRelayServiceAction(std::string_view action) {
  std::lock_guard lk(relayOwnershipMu_);
  relayServiceHandoffPending_ = false;
  settleRelayServiceLocked();
  if (stopsService(action)) {
    relayServiceExplicitlyStopped_.store(true);
    setRelayDelegatedToService(false);
  } else if (startsService(action)) {
    relayServiceExplicitlyStopped_.store(false);
    setRelayDelegatedToService(true);
  }
}

// Returns the wrapped error on every path, also when the observation is stale; only the role
// differs. A pending hand-off keeps the service, a status check after an explicit stop keeps the
// local listener, and the rest goes through the recovery lease.
Status RelayContributor::retainRelayDelegationForUnknownSCMState(std::string_view action, const Error& queryErr,
                                                                 bool clearHandoff, std::optional<uint64_t> observed) {
  Error wrapped = Error::Wrap(queryErr, std::string(kRefreshFailed));
  std::lock_guard lk(relayOwnershipMu_);
  if (observed && *observed != relayServiceObservationGeneration_) return Fail(wrapped);
  if (clearHandoff) relayServiceHandoffPending_ = false;
  if (relayServiceHandoffPending_) {
    setRelayDelegatedToService(true);
  } else if (action == "status" && relayServiceExplicitlyStopped_.load()) {
    settleRelayServiceLocked();
    setRelayDelegatedToService(false);
  } else {
    beginRelayServiceRecoveryLocked();
  }
  return Fail(wrapped);
}

// The order of the tests matters: a pending hand-off beats the reported state, a wrong
// registration beats "running", and only what no test settles reaches the recovery lease.
Status RelayContributor::applyRelayServiceSCMState(std::string_view action, bool expectedRegistration,
                                                   bool clearHandoff, std::optional<uint64_t> observed,
                                                   const rs::headlessSCMStatus& status) {
  std::lock_guard lk(relayOwnershipMu_);
  if (observed && *observed != relayServiceObservationGeneration_) return Ok();
  if (clearHandoff) relayServiceHandoffPending_ = false;
  // If the expired mark stayed, beginRelayServiceRecoveryLocked would give the role to the local
  // listener while the service is still coming up.
  if (startsService(action)) {
    relayServiceExplicitlyStopped_.store(false);
    relayServiceRecoveryExpired_ = false;
  }
  const std::string& state = status.State;
  if (relayServiceHandoffPending_) {
    setRelayDelegatedToService(true);
    if (!expectedRegistration) return Fail(unexpectedRegistration());
    return Ok();
  }
  if (!expectedRegistration) {
    settleRelayServiceLocked();
    setRelayDelegatedToService(state == "running");
    return Fail(unexpectedRegistration());
  }
  if (state == "running") {
    settleRelayServiceLocked();
    relayServiceExplicitlyStopped_.store(false);
    setRelayDelegatedToService(true);
    return Ok();
  }
  // "stopped" with automatic start seen by a plain status check is not final and leads to
  // recovery; the same state after "stop", after an earlier explicit stop, or with another start
  // type is.
  const bool stoppedForGood = state == "stopped" && (stopsService(action) || relayServiceExplicitlyStopped_.load() ||
                                                     status.StartType != "automatic");
  if (stoppedForGood || state == "not_installed") {
    settleRelayServiceLocked();
    if (stopsService(action)) relayServiceExplicitlyStopped_.store(true);
    setRelayDelegatedToService(false);
    return Ok();
  }
  // Stopped with automatic start, or in transition: the service may still come.
  beginRelayServiceRecoveryLocked();
  return Ok();
}

// Needs relayOwnershipMu_. Repeated unclear answers neither restart nor extend a lease: a live one
// keeps the service, an expired one keeps the local listener.
void RelayContributor::beginRelayServiceRecoveryLocked() {
  if (relayServiceHandoffPending_) {
    setRelayDelegatedToService(true);
    return;
  }
  if (relayServiceRecoveryExpired_) {
    setRelayDelegatedToService(false);
    return;
  }
  if (relayServiceRecoveryActive_) {
    setRelayDelegatedToService(true);
    return;
  }
  // The monitor carries this number, so one left from an earlier recovery recognises that it has
  // been replaced. With the defaults it polls every 2s, up to about 120 times in the 240s lease,
  // then every 10s.
  const uint64_t generation = ++relayServiceRecoveryGeneration_;
  ++relayServiceObservationGeneration_;
  relayServiceRecoveryActive_ = true;
  setRelayDelegatedToService(true);
  const Duration poll = orDefault(opts_.relayServiceRecoveryPoll, 2s);
  const Duration lease = orDefault(opts_.relayServiceRecoveryLease, 240s);
  const Duration postExpiry = orDefault(opts_.relayServicePostExpiryPoll, 10s);
  if (!host_->spawnRoomTask("relay service recovery", [this, generation, poll, lease, postExpiry] {
        monitorRelayServiceRecovery(generation, poll, lease, postExpiry);
      })) {
    // Without a monitor nobody would end the lease: the role stays local.
    settleRelayServiceLocked();
    setRelayDelegatedToService(false);
  }
}

void RelayContributor::monitorRelayServiceRecovery(uint64_t generation, Duration poll, Duration lease,
                                                   Duration postExpiry) {
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false, leaseDue = false, done = false;
  };
  // Shared with the callbacks, so one that fires after this function has returned still finds a
  // valid object.
  auto w = std::make_shared<Wake>();
  auto raise = [w](bool Wake::*flag) {
    std::lock_guard lk(w->mu);
    (*w).*flag = true;
    w->cv.notify_all();
  };
  auto arm = [&](Duration period) { return clock_->AfterFunc(period, [raise] { raise(&Wake::tick); }); };
  // The lease is armed first: whoever sees the first tick waiting sees the lease too.
  std::shared_ptr<Timer> leaseTimer = clock_->AfterFunc(lease, [raise] { raise(&Wake::leaseDue); });
  std::shared_ptr<Timer> ticker = arm(poll);
  const uint64_t onDone = host_->lifeContext().OnDone([raise] { raise(&Wake::done); });
  bool expired = false;
  Duration period = poll;
  for (;;) {
    bool leaseNow = false;
    {
      std::unique_lock lk(w->mu);
      // Callbacks only raise flags; the work happens on this thread. A due lease is served before
      // a waiting tick, and the end of the app before both, without another query.
      w->cv.wait(lk, [&] { return w->tick || (w->leaseDue && !expired) || w->done; });
      if (w->done) break;
      if (w->leaseDue && !expired) {
        leaseNow = true;
        w->leaseDue = false;
      } else {
        w->tick = false;
      }
    }
    // Asked with no lock held, as the service manager may be slow. The ownership can change
    // meanwhile, which is why the resolve step compares generations.
    auto status = queryRelayServiceSCM();
    if (resolveRelayServiceRecovery(generation, status, leaseNow)) break;
    if (leaseNow) {
      // The ticker starts over at the post-expiry interval.
      expired = true;
      period = postExpiry;
      // A tick raised during the lease query would cause a poll at once, so the timer is stopped
      // first and its flag cleared after.
      ticker->Stop();
      std::lock_guard lk(w->mu);
      w->tick = false;
    }
    ticker = arm(period);
  }
  ticker->Stop();
  leaseTimer->Stop();
  host_->lifeContext().RemoveOnDone(onDone);
}

// True ends the monitor. A failed query counts as unclear, like a transition state, and merely
// lets the lease run on.
bool RelayContributor::resolveRelayServiceRecovery(uint64_t generation, const Result<rs::headlessSCMStatus>& status,
                                                   bool leaseExpired) {
  std::lock_guard lk(relayOwnershipMu_);
  if (!relayServiceRecoveryActive_ || generation != relayServiceRecoveryGeneration_) return true;
  if (status && status->State == "running") {
    settleRelayServiceLocked();
    relayServiceExplicitlyStopped_.store(false);
    setRelayDelegatedToService(true);
    return true;
  }
  if (status && (status->State == "not_installed" || !rs::isExpectedHeadlessSCMRegistration(*status) ||
                 (status->State == "stopped" && status->StartType != "automatic"))) {
    settleRelayServiceLocked();
    setRelayDelegatedToService(false);
    return true;
  }
  if (leaseExpired) {
    // Not settled here: that would raise the recovery generation and end this monitor. Staying
    // active lets a later "running" bring the role back to the service.
    ++relayServiceObservationGeneration_;
    relayServiceRecoveryExpired_ = true;
    setRelayDelegatedToService(false);
  }
  return false;
}

// Only the forwarded byte count is carried over; the other fields of the result keep their
// defaults.
Result<HeadlessRuntimeStatus> RelayContributor::readRelayServiceRuntimeStatus(Duration timeout) {
  auto st = readHeadlessRuntimeStatus(timeout);
  if (!st) return Fail(st.error());
  HeadlessRuntimeStatus out;
  out.forwardedBytesSession = st->Stats.forwardedBytesSession;
  return out;
}

}  // namespace pelorvane::app
