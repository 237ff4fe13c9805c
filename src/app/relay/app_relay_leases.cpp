// The relay's tunnel tokens and leases: the token check the relay listener
// runs for each tunnel, the leases of the server's assignments and their
// refreshed tokens, and the sender's periodic refresh requests.
#include <mutex>

#include "app/relay/relay_paths.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "common/signal_message.h"
#include "core/relay/relay_tunnel_token.h"
#include "core/tunnel/handshake.h"
#include "base/chan.h"
#include "base/task.h"
#include "transfer/task.h"

namespace pelorvane::app {

namespace relaypath = core::relaypath;

// Two checks in order: the token must first yield a claim for this client at the current time,
// then the leases must admit the token and task named by that claim. A token without a valid claim
// never reaches the leases or takes mu_.
bool RelayPaths::validateRelayTunnelToken(std::string_view token) {
  // The environment, the numbers and the signature are read before the lock.
  const relaypath::RelayTokenSettings settings = relaypath::ReadRelayTokenSettings();
  const std::string self = host_->clientID();
  const int64_t now = clock_->UnixSeconds();
  const std::optional<relaypath::RelayTokenClaim> claim = relaypath::CheckRelayTunnelToken(token, self, now, settings);
  if (!claim) return false;
  std::unique_lock lk(mu_);
  return relayTunnelLeases_.Admits(claim->token, claim->taskID, self, now);
}

// Same steps as validateRelayTunnelToken, but the lease must also match both tunnel ids of the
// handshake. The task ID returned is the one from the token's claim; nullopt means that either
// check refused.
std::optional<std::string> RelayPaths::admitRelayTunnel(const core::tunnel::HandshakeReq& req) {
  const relaypath::RelayTokenSettings settings = relaypath::ReadRelayTokenSettings();
  const std::string self = host_->clientID();
  const int64_t now = clock_->UnixSeconds();
  const std::optional<relaypath::RelayTokenClaim> claim =
      relaypath::CheckRelayTunnelToken(req.token, self, now, settings);
  if (!claim) return std::nullopt;
  std::unique_lock lk(mu_);
  if (!relayTunnelLeases_.AdmitsTunnel(claim->token, claim->taskID, self, req.tunnel_id, req.peer_tunnel, now))
    return std::nullopt;
  return claim->taskID;
}

void RelayPaths::recordRelayTunnelLease(const common::RelayTunnelAssignPayload& assign) {
  const int64_t now = clock_->UnixSeconds();
  std::unique_lock lk(mu_);
  relayTunnelLeases_.Record(assign, now);
}

void RelayPaths::rotateRelayTunnelLease(std::string_view taskID, std::string_view relayClientID,
                                        std::string_view token, int64_t expireTs) {
  const int64_t now = clock_->UnixSeconds();
  std::unique_lock lk(mu_);
  relayTunnelLeases_.Rotate(taskID, relayClientID, token, expireTs, now);
}

// Reads app_.clientID directly, as mu_ is already held here and guards that field.
std::optional<std::set<int64_t>> RelayPaths::relayLeaseAllowedBlocks(std::string_view taskID) {
  const int64_t now = clock_->UnixSeconds();
  std::unique_lock lk(mu_);
  return relayTunnelLeases_.AllowedBlocks(taskID, app_.clientID, now);
}

// Returns a stop function that callers can always call: a blank task ID, a zero or negative
// interval and a failed start all give one that does nothing.
std::function<void()> RelayPaths::startRelayTokenRefreshTicker(std::string_view taskID, Duration interval) {
  if (utf8::TrimSpace(taskID).empty() || interval <= Duration::zero()) return [] {};
  // Shared by the background body and the stop function, so it lives until both have let go of it.
  struct Ticker {
    CancelFunc cancel;
    Signal done;
    std::once_flag stopped;
  };
  auto ticker = std::make_shared<Ticker>();
  auto [ctx, cancel] = WithCancel(host_->lifeContext());
  ticker->cancel = cancel;
  // The task that asked for it is over: none is active, another one is, or it ended.
  auto taskOver = [this, id = std::string(taskID)] {
    if (host_->isTaskTerminated()) return true;
    std::shared_lock lk(mu_);
    return !app_.activeTask || app_.activeTask->ID != id || transfer::IsEndedStatus(app_.activeTask->Status);
  };
  const bool started = host_->spawnBackground(
      "relay-token-refresh", [this, ticker, ctx, taskOver, id = std::string(taskID), interval] {
        // One slot with TrySend keeps the timer callback from blocking, and the shared pointer
        // keeps the channel alive for a callback that runs late.
        auto ticks = std::make_shared<Chan<int>>(1);
        std::shared_ptr<Timer> timer;
        for (;;) {
          // The timer is armed again on each pass, after the previous send has returned, so sends
          // never overlap. With a 25 s interval the first request goes out after about 25 s, not
          // at once.
          timer = clock_->AfterFunc(interval, [ticks] { ticks->TrySend(1); });
          if (Select(ctx, {ticks.get()}) < 0) break;
          (void)ticks->TryRecv();
          // Checked after the tick and before the send, so a task that ended during the wait gets
          // no further request.
          if (taskOver()) break;
          sendRelayTokenRefresh(id);
        }
        // Every exit from the loop comes after a timer was armed, so timer is set here. Fire comes
        // last because the stop function waits for it.
        timer->Stop();
        ticker->done.Fire();
      });
  // The body will never run, so done would never fire; returning the real stop function here would
  // make its caller wait forever.
  if (!started) {
    cancel();
    writeLogf("relay_token_refresh ticker not started: task={}", LogText(taskID));
    return [] {};
  }
  // Cancels the loop and waits until the body has finished; later calls do nothing more. Don't
  // call it while holding mu_ exclusively: the body may be waiting for that lock in taskOver or
  // sendRelayTokenRefresh, and neither side could go on.
  return [ticker] {
    std::call_once(ticker->stopped, [&ticker] {
      ticker->cancel();
      (void)ticker->done.Wait(Context::Background());
    });
  };
}

void RelayPaths::sendRelayTokenRefresh(const std::string& taskID) {
  std::string room, self;
  {
    std::shared_lock lk(mu_);
    room = app_.currentGroup;
    self = app_.clientID;
  }
  // Without a socket or a room this tick is skipped quietly; the ticker goes on and tries again at
  // the next one.
  if (!host_->currentSocket() || room.empty()) return;
  common::RelayTokenRefreshPayload p;
  p.task_id = taskID;
  p.group_key = room;
  p.sender_id = self;
  // The lambda gathers encoding and write failures into one Status. A failure is only logged, so
  // it doesn't stop the ticker.
  Status st = [&]() -> Status {
    auto encoded = common::EncodeJson(p);
    if (!encoded) return Fail(encoded.error());
    auto payload = common::JsonValue::FromText(*encoded);
    if (!payload) return Fail(payload.error());
    auto text = common::EncodeSignalMessage({"relay_token_refresh", room, self, std::move(*payload)});
    if (!text) return Fail(text.error());
    return host_->writeWS(*text);
  }();
  if (!st) writeLogf("relay_token_refresh send failed: task={} err={}", LogText(taskID), st.error());
}

}  // namespace pelorvane::app
