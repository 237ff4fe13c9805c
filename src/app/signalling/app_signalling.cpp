// Room join, leave and the room connection: the current socket of the
// current room, its sealed-configuration session, the reconnects, and the
// room's background tasks and periodic announcements.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <limits>

#include "app/app.h"
#include "app/json_members.h"
#include "base/log_text.h"
#include "core/tunnel/relay_tunnel.h"
#include "app/direct/room_peer_session.h"
#include "app/signalling/room_signalling.h"
#include "base/crypto.h"
#include "base/websocket_client.h"
#include "common/record_json.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "common/transfer_policy.h"
#include "core/signal/ptcp_config_session.h"
#include "core/signal/signal_dial.h"

namespace pelorvane::app {

namespace {

using nlohmann::json;

constexpr Duration kReconnectInterval = std::chrono::seconds(5);
constexpr Duration kMaxReconnectInterval = std::chrono::seconds(60);
// The server's error code of a join whose client id another socket holds.
constexpr std::string_view kClientIDInUse = "client_id_in_use";
constexpr Duration kAnnounceInterval = std::chrono::seconds(30);
// Used when the configuration is missing or names no server.
constexpr std::string_view kDefaultSignalingHost = "127.0.0.1:50010";

// The room socket over the WebSocket client. Deadlines arrive on the App's
// clock and are turned into real time for the socket.
class RoomSocket : public SignalConn {
 public:
  // The clock has to be the one the deadlines are made with, since SetWriteDeadline measures the
  // remaining time on it.
  RoomSocket(std::unique_ptr<websocket::Conn> c, std::shared_ptr<Clock> clock)
      : c_(std::move(c)), clock_(std::move(clock)) {}
  void SetWriteDeadline(std::optional<TimePoint> deadline) override {
    if (!deadline) return c_->SetWriteDeadline(std::nullopt);
    // Only the remaining time is carried over: with the App's clock at 100 s and a deadline of 103
    // s, the socket gets three seconds from now in real time.
    c_->SetWriteDeadline(std::chrono::steady_clock::now() + (*deadline - clock_->Now()));
  }
  Status WriteText(std::string_view text) override { return c_->WriteText(text); }
  // The room speaks JSON text: a binary message is dropped like any
  // malformed frame, and the next one is read.
  Result<std::string> ReadText() override {
    for (;;) {
      auto m = c_->Read();
      // An oversize frame was read past and dropped; the socket lives on.
      if (!m && errors::Is(m.error(), websocket::ErrMessageTooLarge) && !c_->Closed()) continue;
      // Any other error, or an oversize frame on a closed connection, ends the read and reaches
      // the listener as a lost connection.
      if (!m) return Fail(m.error());
      if (!m->binary) return std::move(m->data);
    }
  }
  void Close() override { c_->Close(); }
  // Points into the connection, so it is valid only while this socket lives; null when the
  // connection has no TLS state.
  const websocket::TLSState* TLS() const override { return c_->tls() ? &*c_->tls() : nullptr; }

 private:
  std::unique_ptr<websocket::Conn> c_;
  std::shared_ptr<Clock> clock_;
};

json event1(json v) { return json::array({std::move(v)}); }

}  // namespace

// An explicitly configured file wins in every environment; the environment variable is looked at
// only outside "prod". An empty result means no extra file.
std::string SignalingExtraCAFile(const config::AppConfig* cfg, std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  // The development server's test CA; never in "prod".
  if (config::IsProd(cfg)) return {};
  const char* v = std::getenv(kSignalingCAFileVar);
  return v ? std::string(v) : std::string();
}

// Waits while a message is being written, as writers hold the same lock. The socket can be
// replaced right after the return, so code that relies on it being current compares it while
// holding signalConfigMu_.
std::shared_ptr<SignalConn> App::currentSocket() {
  std::lock_guard lk(wsWriteMu_);
  return wsConn_;
}

std::pair<std::vector<std::shared_ptr<FileOffer>>, Status> App::JoinGroup(std::string_view room) {
  return joinGroupContext(Context::WithClock(clock_), room);
}

// Joins in a fixed order: a new session number, the room key, the connection, the P2P manager,
// then the background tasks. Failures before the socket is installed only reset the key; later
// ones go through LeaveGroup. The offers known at that moment are returned in both cases.
std::pair<std::vector<std::shared_ptr<FileOffer>>, Status> App::joinGroupContext(const Context& ctx,
                                                                                std::string_view roomView) {
  const std::string room(roomView);
  if (ctx.Done()) return {offersSnapshot(), Fail(ctx.Err())};
  // One join at a time; the current room, while its listener runs, is joined already.
  std::lock_guard joining(joinMu_);
  uint64_t session = 0;
  {
    std::unique_lock lk(mu_);
    // Both numbers must agree: a listener that has ended leaves 0 here, so joining the same room
    // again then connects anew.
    if (!room.empty() && currentGroup_ == room && listenerSession_ != 0 && listenerSession_ == roomSession_) {
      lk.unlock();
      return {offersSnapshot(), Ok()};
    }
    // From here on a listener of an earlier join, of this room too, ends at
    // its next look instead of taking the socket this join installs.
    session = ++roomSession_;
  }
  // Set before connecting, because connectWebSocketContext takes the room from currentGroup_ and
  // the install refuses a socket for any other room.
  setCurrentGroup(room);
  if (Status st = connectWebSocketContext(ctx, session); !st) {
    setCurrentGroup("");
    emitEventValues(events::kError, event1("信令服务器连接失败，请稍后重试"));
    return {offersSnapshot(), Fail(Error::Wrap(st.error(), "connect signaling server"))};
  }
  if (ctx.Done()) {
    // The socket is installed by now, so resetting the key alone would leave it open.
    LeaveGroup();
    return {offersSnapshot(), Fail(ctx.Err())};
  }
  {
    std::lock_guard lk(relayContribution_->saveMu());
    // A failed sync is reported but does not undo the join, as transfers can go on without it.
    if (Status st = services_.relay->SyncRelayServiceConfig(room); !st) {
      writeLogf("background relay room sync failed: {}", st.error());
      emitEventValues(events::kError, event1("后台中继房间同步失败；文件传输仍可继续"));
    }
  }
  stdErr("Connected to Signaling Server");
  setSignalingStatus("🟢 已连接");
  updateGlobalStatus();

  std::shared_ptr<P2PManager> mgr = roomDirect().newP2PManager(room);
  services_.direct->ResetPunchSession();
  std::shared_ptr<P2PManager> replaced;
  {
    std::unique_lock lk(mu_);
    // Exchanged under the lock and closed after it, so the old manager's shutdown does not run
    // while mu_ is held.
    replaced = std::exchange(p2pMgr_, mgr);
  }
  if (replaced && replaced != mgr) replaced->Close();
  if (mgr) {
    bindP2PPath(mgr);
    // The connection was made before this manager was in place, so it has to be given the socket
    // here.
    mgr->SetConn(currentSocket());
  }

  {
    std::unique_lock lk(mu_);
    // Set before the listener is started. Set afterwards, it could overwrite the 0 of a listener
    // that had already ended, and the room would look joined with nobody reading.
    listenerSession_ = session;
  }
  // Captures the room by value because the background task outlives this call. The pointer is
  // compared too, as the same room may have been joined again with a new manager.
  auto stillCurrentManager = [this, room](const std::shared_ptr<P2PManager>& m) {
    std::shared_lock lk(mu_);
    return p2pMgr_ == m && currentGroup_ == room;
  };
  if (mgr) {
    const bool started = spawnRoomTask("room-p2p-start", [this, mgr, stillCurrentManager] {
      if (stillCurrentManager(mgr)) {
        if (Status st = mgr->Start(); !st) stdErr(fmt::format("P2P Start Error: {}", st.error()));
      }
      // Asked again because the room may have been left while Start was running; a manager started
      // after that would have nobody to close it.
      if (!stillCurrentManager(mgr)) mgr->Close();
    });
    // Without its task, a manager that has already been replaced is closed here; one still in use
    // is left for LeaveGroup.
    if (!started && !stillCurrentManager(mgr)) mgr->Close();
  }
  spawnRoomTask("room-port-mapping", [this] { services_.direct->EnsureLocalPortMapping(lifeCtx_); });
  roomDirect().detectNATTypeAsync();
  if (!spawnRoomTask("room-listen", [this, room, session] { listenSignaling(room, session); })) {
    // Without its listener the room is not joined.
    LeaveGroup();
    emitEventValues(events::kError, event1("信令服务器连接失败，请稍后重试"));
    return {offersSnapshot(), Fail("connect signaling server: the room's listener could not start")};
  }
  spawnRoomTask("room-announce", [this, room, session] {
    for (;;) {
      // Sleeps first, since connecting has just sent both announcements. Reconnects keep the
      // session number, so this one loop serves the room until a leave, another join or shutdown.
      if (!lifeCtx_.Sleep(kAnnounceInterval)) return;
      if (!roomSessionCurrent(room, session)) return;
      sendNetworkModelIfReady();
      sendP2PAdvertise(false);
    }
  });
  return {offersSnapshot(), Ok()};
}

// Makes one connection attempt, for the first join and for each reconnect. It collects what the
// join message needs, dials, installs the socket if the room is still wanted, and then tells
// everyone who uses the socket.
Status App::connectWebSocketContext(const Context& ctx, uint64_t roomSession) {
  const std::string room = getCurrentGroup();
  // An empty room means it was left before this attempt began.
  if (room.empty()) return Fail(ErrCanceled);
  const std::shared_ptr<const config::AppConfig> cfg = appConfig();
  std::string host = cfg ? config::GetServerHost(cfg.get()) : std::string();
  if (host.empty()) host = kDefaultSignalingHost;
  std::string ip = services_.direct->QueryPublicIP(ctx, host);
  std::string nat;
  {
    std::shared_lock lk(mu_);
    nat = natType_;
  }
  common::SignalMessage join = deviceProfileJoinMessage(room, nat, ip);
  // Each connection gets its own configuration session. The dial fills it in and the install
  // stores it together with the socket, so a sealed configuration is opened with the session it
  // was made for.
  auto session = std::make_shared<core::PTCPConfigSession>();
  core::RouteDeviceSigner signer = services_.account->RouteSigner();
  core::SignalDialer dialer;
  dialer.extraCAFile = SignalingExtraCAFile(cfg.get(), opts_.signalingCAFile);
  // Zero leaves the dialer's own timeout in place.
  if (opts_.signalingHandshakeTimeout > Duration::zero()) dialer.handshakeTimeout = opts_.signalingHandshakeTimeout;

  auto dialed = core::DialOnlineRoomSignaling(ctx, cfg.get(), host, &dialer, session.get(), signer, join);
  if (!dialed) return Fail(dialed.error());
  auto socket = std::make_shared<RoomSocket>(std::move(*dialed), clock_);
  if (ctx.Done()) {
    // Nobody else knows this socket yet, so it has to be closed here.
    socket->Close();
    return Fail(ctx.Err());
  }
  auto [previous, installed] = installSignalingConnection(socket, room, session, roomSession);
  // The room or the session changed during the dial; the new socket is unwanted and the installed
  // one stays.
  if (!installed) {
    socket->Close();
    return Fail(ErrCanceled);
  }
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  // The manager moves to the new socket before the old one is closed, so it is not left holding a
  // closed connection.
  if (mgr) mgr->SetConn(socket);
  if (previous) previous->Close();
  emitRoomConnectionState(room, socket, false);
  if (shellContext()) emitEventValues(events::kOfflineRoomConnectionChanged, event1(room));
  sendP2PAdvertise(false);
  sendNetworkModelIfReady();
  return Ok();
}

// Replaces the socket and resets what the previous connection had supplied. A refusal returns
// {nullptr, false} and changes nothing. On success the previous socket goes back to the caller,
// who closes it outside the locks taken here.
std::pair<std::shared_ptr<SignalConn>, bool> App::installSignalingConnection(std::shared_ptr<SignalConn> socket,
                                                                             const std::string& room,
                                                                             std::shared_ptr<PTCPConfigSession> session,
                                                                             uint64_t roomSession) {
  // setCurrentGroup takes this lock too, so the room cannot change between the test and the
  // exchange.
  std::lock_guard cfg(signalConfigMu_);
  if (room != getCurrentGroup()) return {nullptr, false};
  // 0 skips the session test.
  if (roomSession != 0) {
    // A reconnect of a listener whose join was followed by another installs nothing.
    std::shared_lock lk(mu_);
    if (roomSession_ != roomSession) return {nullptr, false};
  }
  std::shared_ptr<SignalConn> previous;
  {
    std::lock_guard w(wsWriteMu_);
    // Under the write lock, so a message in progress is finished on the old socket first.
    previous = std::exchange(wsConn_, std::move(socket));
  }
  bool hadProfiles = false;
  {
    std::unique_lock lk(mu_);
    // Credentials, policy, path version and profiles came over the old connection; they start
    // empty and are supplied again over the new one.
    ptcpSession_ = std::move(session);
    pgDSN_.clear();
    transferPolicy_.reset();
    adaptivePathVersion_ = 0;
    hadProfiles = !memberProfiles_.empty();
    memberProfiles_.clear();
  }
  if (hadProfiles && shellContext()) emitEventValues(events::kMemberProfilesUpdated, event1(json::object()));
  return {previous, true};
}

void App::emitRoomConnectionState(const std::string& room, const std::shared_ptr<SignalConn>& socket,
                                  bool reconnecting) {
  if (!shellContext() || room.empty() || !socket) return;
  std::lock_guard cfg(signalConfigMu_);
  // Tested under the configuration lock, so a socket that has been replaced cannot report a state
  // for the room.
  if (room != getCurrentGroup() || socket != currentSocket()) return;
  nlohmann::ordered_json state{{"groupKey", room}, {"reconnecting", reconnecting}};
  // Reconnecting after refused joins: the page keeps telling why.
  if (reconnecting && rejoinRefusals_.load() > 0) state["refused"] = true;
  emitEventValues(events::kOnlineRoomConnectionState, nlohmann::ordered_json::array({std::move(state)}));
}

// The session number tells two joins of the same room apart, which the name alone cannot do.
// Shutdown also gives false, so loops that use this end with the App.
bool App::roomSessionCurrent(const std::string& room, uint64_t session) const {
  std::shared_lock lk(mu_);
  return !lifeCtx_.Done() && currentGroup_ == room && roomSession_ == session;
}

// Alternates between reading the socket until it fails and reconnecting, as long as its session is
// the current one. It runs in the room's background task.
void App::listenSignaling(const std::string& room, uint64_t session) {
  // A later join (of any room, this one too) starts a session of its own.
  auto stillCurrent = [&] { return roomSessionCurrent(room, session); };
  auto status = [&](std::string text) {
    setSignalingStatus(std::move(text));
    updateGlobalStatus();
  };
  try {
    for (;;) {
      if (!stillCurrent()) break;
      status("🟢 已连接");
      std::shared_ptr<SignalConn> socket = currentSocket();
      if (socket) {
        // Shutting the App down ends the read.
        uint64_t hook = lifeCtx_.OnDone([socket] { socket->Close(); });
        readSignalingLoop(socket);
        // Also releases the hook's hold on the socket, which would otherwise stay alive until
        // shutdown.
        lifeCtx_.RemoveOnDone(hook);
      }
      // A read also ends when the room is left or the App closes; only a room still current is
      // reconnected.
      if (!stillCurrent()) {
        status(std::string(kStatusDisconnected));
        break;
      }
      emitRoomConnectionState(room, socket, true);
      status("🔴 信令服务器断开");
      emitEventValues(events::kTransferStatus, event1("🔴 信令服务器断开，正在重连..."));

      core::ReconnectHooks h;
      // An empty name tells the reconnect loop to stop.
      h.keepGoing = [&] { return stillCurrent() ? room : std::string(); };
      // Worked out anew after each lost connection, so refusals counted during the last one
      // lengthen the wait.
      h.interval = reconnectInterval();
      // The result of the sleep is not needed: a shutdown shows in keepGoing, which looks at
      // lifeCtx_ too.
      h.sleep = [this](Duration d) { lifeCtx_.Sleep(d); };
      // The session number goes along so that a listener overtaken by a newer join cannot install
      // its socket.
      h.connect = [this, session] { return connectWebSocketContext(lifeCtx_, session); };
      h.status = [&](std::string_view text) {
        status(std::string(text));
        if (text == core::kReconnectingStatus) stdErr("[Signaling] Reconnecting in 5s ...");
      };
      h.onError = [&](const Error& err) {
        stdErr(fmt::format("[Signaling] Reconnect failed: {}", err));
        if (opts_.trackError) {
          opts_.trackError("signaling", "reconnect failed: " + err.Message(), "group=" + getCurrentGroup());
        }
      };
      h.afterFailure = [&] { emitEventValues(events::kTransferStatus, event1("🟡 重连失败，5秒后重试...")); };
      h.onSuccess = [&] {
        stdErr("[Signaling] Reconnected, rejoined group");
        emitEventValues(events::kTransferStatus, event1("🟢 已重新连接"));
        // Members that joined meanwhile, or whose copies changed while this
        // client was away, see this client's offers as they are.
        requestRebroadcastMyOffers();
      };
      // Success leads back to the top, where the new socket is picked up; otherwise the room is no
      // longer wanted.
      if (!core::ReconnectUntilSuccess(h)) break;
    }
  } catch (const std::exception& e) {
    stdErr(fmt::format("[Signaling] listenSignaling recovered from panic: {}", e.what()));
  } catch (...) {
    stdErr("[Signaling] listenSignaling recovered from panic: unknown failure");
  }
  std::unique_lock lk(mu_);
  // Clears only its own number. If a newer join has already stored another, that listener stays
  // marked as running.
  if (listenerSession_ == session) listenerSession_ = 0;
}

Duration App::reconnectInterval() const {
  // 5 s, then twice as long after each refused rejoin, at most a minute.
  const uint32_t n = std::min<uint32_t>(rejoinRefusals_.load(), 4);
  // The waits for 0 to 4 refusals are 5, 10, 20, 40 and 60 seconds; the last would be 80 without
  // the cap. Limiting n to 4 also keeps the shift small however many refusals there are.
  return std::min<Duration>(kReconnectInterval * (1 << n), kMaxReconnectInterval);
}

// Handles an error message from the server. One that arrives on a replaced socket is ignored, so
// an old connection cannot slow down the current one's retries.
void App::noteSignalingRefusal(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg) {
  if (!socket || socket != currentSocket()) return;
  const std::string room = getCurrentGroup();
  const std::string code = msg.payload.IsObject() ? jsonText(*msg.payload, "code") : std::string();
  if (code != kClientIDInUse) {
    // Other codes do not affect the retry wait; the first and every thousandth are logged.
    if (uint64_t n = ++serverErrors_; n == 1 || n % 1000 == 0)
      stdErr(fmt::format("[Signaling] Server error {} ({} so far)", LogText(code, 64), n));
    return;
  }
  // Raised before the interval is computed, so the logged wait already includes this refusal: the
  // first one gives 10 seconds.
  const uint32_t n = ++rejoinRefusals_;
  const std::string line = fmt::format(
      "[Signaling] Join refused: client id {} is held by another connection in the room (refusal {}), retrying in {}s",
      LogText(GetClientID(), 128), n, std::chrono::duration_cast<std::chrono::seconds>(reconnectInterval()).count());
  stdErr(line);
  writeLog(line);
  if (shellContext() && !room.empty()) {
    emitEventValues(events::kOnlineRoomConnectionState,
                    nlohmann::ordered_json::array(
                        {nlohmann::ordered_json{{"groupKey", room}, {"reconnecting", true}, {"refused", true}}}));
  }
}

// Drops the configuration session and its credentials, but only on behalf of the current socket; a
// late call for an old one must not clear what the new connection brought.
void App::forgetPTCPConnection(const std::shared_ptr<SignalConn>& socket) {
  std::lock_guard cfg(signalConfigMu_);
  if (!socket || socket != currentSocket()) return;
  std::unique_lock lk(mu_);
  ptcpSession_.reset();
  pgDSN_.clear();
}

// Applies a configuration message and returns false if its socket or room is no longer current.
// The payload is taken by value because the DSN in it is replaced here and wiped at the end.
bool App::applySignalConfigFromConnection(const std::shared_ptr<SignalConn>& socket, std::string_view room,
                                          common::SignalConfigPayload cfg) {
  // Held to the end, so neither room nor socket can be exchanged while the settings are being
  // applied.
  std::lock_guard cfgLock(signalConfigMu_);
  if (!socket || socket != currentSocket() || room.empty() || room != getCurrentGroup()) return false;
  std::shared_ptr<PTCPConfigSession> session;
  {
    std::shared_lock lk(mu_);
    session = ptcpSession_;
  }
  // A DSN that came in the message itself is discarded; the value used is the one the session
  // opens from the sealed part.
  cfg.pg_dsn.clear();
  if (!cfg.transfer_policy_only && session) cfg.pg_dsn = session->Open(cfg.ptcp_config, room, GetClientID());
  // A policy is taken only when it is valid and newer than the one in use.
  const bool policyValid = cfg.transfer_policy && common::ValidateTransferPolicy(cfg.transfer_policy);
  if (cfg.transfer_policy && !policyValid) stdErr("[Signaling] Invalid transfer policy ignored");
  bool turnChanged = false;
  {
    std::unique_lock lk(mu_);
    onlineTransfer_->applyTransferPolicyLocked(cfg.transfer_policy);
    // A message that carries only a policy must leave the TURN servers, credentials and versions
    // as they are, since its other fields say nothing.
    if (!cfg.transfer_policy_only) {
      // Compared before the old value is overwritten; the result decides further down whether the
      // peer host is rebuilt.
      turnChanged = !common::EqualTURNServerConfig(turnConfig_, cfg.turn);
      turnConfig_ = common::NormalizeTURNServerConfig(cfg.turn);
      // An empty result keeps the DSN already in use.
      if (!cfg.pg_dsn.empty()) pgDSN_ = cfg.pg_dsn;
      // Versions this client does not know (negative, or beyond an int) count as none.
      const int64_t v = cfg.adaptive_path_version;
      // 2 stays 2, while -1 and 3000000000 both become 0.
      adaptivePathVersion_ = (v > 0 && v <= std::numeric_limits<int>::max()) ? static_cast<int>(v) : 0;
      fileRouteVersion_ = cfg.file_route_version;
    }
  }
  // Wipes this function's copy; pgDSN_ keeps its own for later use.
  SecureWipe(cfg.pg_dsn);
  signalServices().SetComponentWarmupConnection(socket, true);
  // The plugin catalog it carries (the decoder bounds its size).
  if (!cfg.transfer_policy_only && !cfg.transport_plugins.IsNull()) {
    // A catalog that cannot be encoded or applied does not make the rest of the configuration
    // fail.
    if (auto text = cfg.transport_plugins.Encode()) (void)signalServices().ApplyTransportPluginCatalog(*text);
  }
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  if (mgr && !cfg.transfer_policy_only) {
    mgr->SetConn(currentSocket());
    if (Status st = mgr->ApplyTURNConfig(common::NormalizeTURNServerConfig(cfg.turn)); !st) {
      stdErr(fmt::format("refresh P2P manager with TURN config failed: {}", st.error()));
    }
  }
  // New TURN servers: a new peer host, and its ports mapped again.
  if (turnChanged && cfg.turn.IsConfigured()) {
    services_.direct->RefreshPeerHost();
    spawnRoomTask("room-port-mapping", [this] { services_.direct->EnsureLocalPortMapping(lifeCtx_); });
  }
  return true;
}

// Leaves the room and clears its state. The order matters: the key goes first, so listeners and
// reconnects see that the room is gone; then the leave message is sent while the socket is still
// installed; the tables are emptied last.
void App::LeaveGroup() {
  // Remembered now, because the leave message needs the name after the key has been cleared.
  const std::string room = getCurrentGroup();
  services_.direct->ResetPunchSession();
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  if (mgr) mgr->Close();
  setCurrentGroup("");
  if (currentSocket()) {
    if (auto text = common::EncodeSignalMessage({"leave", room, GetClientID(), common::JsonValue()})) writeWS(*text);
    std::shared_ptr<SignalConn> socket;
    {
      std::lock_guard w(wsWriteMu_);
      // Taken out under the write lock before it is closed, so later writers find no socket
      // instead of a closed one.
      socket = std::exchange(wsConn_, nullptr);
    }
    if (socket) socket->Close();
  }
  relayContribution_->stopRelayListener();
  std::unique_lock lk(mu_);
  offers_.Clear();
  members_.clear();
  departedMembers_.clear();
  memberProfiles_.clear();
  // Transfer loops still running notice this through isTaskTerminated, which treats a missing task
  // as terminated.
  activeTask_.reset();
  lastTransferSnapshot_.reset();
  removedTransferTasks_.clear();
  clearFileReqsLocked();
  cancelledTaskRequests_.clear();
  cancelledTaskOrder_.clear();
  isTransferring_ = false;
  transferringTask_.reset();
  relayExhaustedTasks_.clear();
  relayExhaustedReasons_.clear();
  // The old tables' tunnels would each keep a slot on a relay node: closed
  // once the lock is released.
  std::vector<core::relaypath::TunnelRef> tunnels = relayPaths_->leaveRoomLocked();
  lk.unlock();
  for (const auto& t : tunnels) (void)t->Close();
}

void App::sendP2PAdvertise(bool force) {
  const std::string room = getCurrentGroup();
  if (!currentSocket() || room.empty()) return;
  // An empty result means there is nothing to announce; force is passed on to the service that
  // decides this.
  auto msg = services_.direct->P2PAdvertiseMessage(room, GetClientID(), force);
  if (!msg) return;
  if (Status st = writeWS(*msg); !st) stdErr(fmt::format("Failed to send p2p advertise: {}", st.error()));
}

void App::sendNetworkModelIfReady() {
  const std::string room = getCurrentGroup();
  if (!currentSocket() || room.empty()) return;
  // The service may have nothing to report yet, in which case nothing is sent and the next
  // periodic round asks again.
  auto msg = services_.direct->NetworkModelMessage(room, GetClientID());
  if (!msg) return;
  if (Status st = writeWS(*msg); !st) stdErr(fmt::format("Failed to send network model: {}", st.error()));
}

// ---- the room section of the signalling services ----

bool RoomSignalServices::ApplyMemberSignal(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) {
  // The pointer is loaded once, so the test and the call use the same value. Without an App the
  // answer is false, as for a message that was not applied.
  App* a = app_.load();
  return a && a->applyMemberSignal(conn, msg);
}

std::shared_ptr<PeerConnectionHandle> RoomSignalServices::PeerConnection() {
  App* a = app_.load();
  return a ? a->roomDirect().roomPeerConnection() : nullptr;
}

Result<ICECandidateInit> RoomSignalServices::ParseICECandidatePayload(const common::JsonValue& payload) {
  return ParseRoomICECandidatePayload(payload);
}

bool RoomSignalServices::ApplySignalConfigFromConnection(const std::shared_ptr<SignalConn>& conn,
                                                         std::string_view groupKey,
                                                         const common::SignalConfigPayload& cfg) {
  App* a = app_.load();
  // The payload is copied for the call, so the caller's stays unchanged although the App's method
  // edits and wipes its own.
  return a && a->applySignalConfigFromConnection(conn, groupKey, cfg);
}

void RoomSignalServices::ForgetPTCPConnection(const std::shared_ptr<SignalConn>& conn) {
  if (App* a = app_.load()) a->forgetPTCPConnection(conn);
}

void RoomSignalServices::SendP2PAdvertise(bool force) {
  if (App* a = app_.load()) a->sendP2PAdvertise(force);
}

}  // namespace pelorvane::app

namespace pelorvane::app {

// Runs a room operation by name and returns its result as JSON text. There are three outcomes:
// nullopt for a name not handled here, an error for a bad argument or a failed operation, and
// otherwise the text.
std::optional<Result<std::string>> App::callRoomOperation(std::string_view op, const nlohmann::json& args) {
  using nlohmann::json;
  // The index counts from 0 but the message from 1: a missing first argument is reported as
  // argument 1.
  auto textArg = [&](size_t i) -> Result<std::string> {
    if (!args.is_array() || args.size() <= i || !args[i].is_string()) return Failf("{}: argument {} must be a string", op, i + 1);
    return args[i].get<std::string>();
  };
  if (op == "JoinGroup") {
    auto room = textArg(0);
    if (!room) return Fail(room.error());
    auto [offers, st] = JoinGroup(*room);
    if (!st) return Fail(st.error());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& o : offers) {
      // Null entries are left out, so the list can be shorter than the snapshot.
      if (o) list.push_back(FileOfferJson(*o));
    }
    return list.dump();
  }
  if (op == "LeaveGroup") {
    LeaveGroup();
    // LeaveGroup returns no value, and the result has to be valid JSON text, hence the literal
    // null.
    return std::string("null");
  }
  if (op == "GetDeviceProfile") return DeviceProfileJson(GetDeviceProfile()).dump();
  if (op == "GetMemberProfiles") {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [id, p] : GetMemberProfiles()) m[id] = DeviceProfileJson(p);
    return m.dump();
  }
  if (op == "SetDeviceDisplayName") {
    auto name = textArg(0);
    if (!name) return Fail(name.error());
    auto [profile, st] = SetDeviceDisplayName(*name);
    if (!st) return Fail(st.error());
    return DeviceProfileJson(profile).dump();
  }
  // Not an error: it tells the caller that the name does not belong to the room operations.
  return std::nullopt;
}

}  // namespace pelorvane::app
