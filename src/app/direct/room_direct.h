// The room's direct connectivity as the App runs it: NAT type detection runs
// and the user's failure report, the room's peer session as it is made and
// waited for, and the one task punch session of a direct attempt. What it
// needs of the rest of the App is RoomDirectHost and the App fields named in
// RoomDirectState; the process-wide services (probe, profile, port mapping)
// are the DirectConnectivity the host gives.
//
// Locks: the App's mu_ (RoomDirectState::mu) guards the punch session and
// the time of the last failure report here, and the App fields of
// RoomDirectState; it is never held across network I/O, a socket write or a
// log line, nor across a host call other than lifeContext and clock.
// readyWakeMu_ is taken alone: never with mu_ or the signalling write lock.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/services.h"
#include "app/signalling/signal_services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::app {

using TaskRef = std::shared_ptr<transfer::TransferTask>;

// What the room's direct connectivity uses of the App.
class RoomDirectHost {
 public:
  virtual ~RoomDirectHost() = default;
  // The App's life context (ends at its destruction) and clock.
  virtual const Context& lifeContext() const = 0;
  virtual std::shared_ptr<Clock> clock() const = 0;
  virtual DirectConnectivity& direct() = 0;
  virtual std::shared_ptr<const config::AppConfig> appConfig() const = 0;
  virtual std::string clientID() const = 0;
  virtual void windowLog(std::string_view line) = 0;
  virtual void writeLog(std::string_view line) = 0;
  virtual void stdLog(std::string_view line) = 0;
  virtual void emitEventValues(std::string_view name, const nlohmann::json& values) = 0;
  // The room socket, its write lock and its one writer.
  virtual std::shared_ptr<SignalConn> currentSocket() = 0;
  virtual std::mutex* socketWriteMu() = 0;
  virtual Status writeWS(std::string_view messageJson) = 0;
  virtual std::string currentGroup() const = 0;
  virtual common::SignalMessage deviceProfileJoinMessage(std::string_view room, std::string_view natType,
                                                         std::string_view ip) const = 0;
  virtual void sendNetworkModelIfReady() = 0;
  // The App's background tasks; a room task that cannot start is logged.
  virtual void spawnBackground(std::string name, std::function<void()> fn) = 0;
  virtual bool spawnRoomTask(std::string name, std::function<void()> fn) = 0;
  // The transfer's checks of a running attempt.
  virtual Status checkTransferTask(const TaskRef& task) = 0;
  virtual bool isTaskTerminated() = 0;
  // The task's transport path as the room manager's path stands now, and
  // that path's kind once confirmed ("DirectP2P" or "ServerSTUNRelay").
  virtual void refreshTaskP2PPath(const TaskRef& task) = 0;
  virtual std::optional<std::string> currentP2PPathTransport() = 0;
  // The chunk transfer of the task on the room manager's connection.
  virtual Status executeP2PTransfer(const TaskRef& task) = 0;
};

// The App's fields that other subsystems read or write under its mu_ too;
// every one of them is used here only with mu held.
struct RoomDirectState {
  std::shared_mutex& mu;
  const std::shared_ptr<P2PManager>& p2pMgr;
  const std::string& currentGroup;
  const std::string& clientID;
  const std::shared_ptr<TransferTask>& activeTask;
  const common::TURNServerConfig& turnConfig;  // the room configuration's, normalised
  std::string& natType;
  // The punch outcome of the last session, for the transfer report.
  std::string& punchStrategy;
  std::string& punchLocalClass;
  std::string& punchRemoteClass;
};

class RoomDirect {
 public:
  struct TaskPunchSession;  // task_punch_session.h

  RoomDirect(std::unique_ptr<RoomDirectHost> host, RoomDirectState state);
  ~RoomDirect();
  RoomDirect(const RoomDirect&) = delete;
  RoomDirect& operator=(const RoomDirect&) = delete;

  // ---- NAT type detection (app_nat_detect.cpp) ----
  // Starts one detection run on a background task and returns at once. Its
  // result (also "Unknown") becomes the NAT type, goes to the room in a fresh
  // "join" while a socket is open, and rebuilds the network profile.
  void detectNATTypeAsync();
  // The network profile's detection with the current NAT type as the cache.
  core::NATProfileDetection detectNATTypeForProfile(Duration base);
  // Tells the user of a failed detection, at most once every 5 minutes.
  void logNATFailure(const Error& err);
  std::string natType() const;
  void setNATType(std::string_view t);

  // ---- the room's peer session (app_peer_session.cpp) ----
  // The TURN servers of the room configuration, else those of the AppConfig.
  common::TURNServerConfig currentTURNConfig() const;
  // A fresh, not started peer session for the room.
  std::shared_ptr<P2PManager> newP2PManager(const std::string& room);
  // The room manager's current connection (none without one).
  std::shared_ptr<PeerConnectionHandle> roomPeerConnection();
  // Until the room's manager is ready, the task fails its checks or ends,
  // or timeout passes; polled every 200 ms and woken by a readiness change.
  bool waitForP2PReady(const TaskRef& task, Duration timeout);
  // Ends the readiness wait's current poll early.
  void wakeP2PReadyWait();

  // ---- the direct mode of the transfer ladder (app_direct_transfer.cpp) ----
  // The mode "DirectP2P": the room's peer session out of relay-only, a dead
  // connection rebuilt, then the handshake and the chunk transfer.
  Status executeDirectP2PTransfer(const TaskRef& task, Duration handshake);
  // The handshake (the receiving side offers), the confirmed path of the
  // wanted kind, then the chunk transfer.
  Status executeWebRTCTransfer(const TaskRef& task, Duration handshake, bool relayOnly);

  // ---- task punch sessions (app_task_punch.cpp) ----
  // Opens the task's punch session (at most 8 s) on the room's manager; the
  // direct attempt calls the returned function when its transfer returns.
  std::function<void()> startTaskPunch(const TaskRef& task, Duration timeout);
  void sendNATProfileIfPunching();
  void handleNATProfileExchange(std::string_view group, std::string_view sender, const common::JsonValue& payload);
  void retryPunchPeerProfile();
  void allowTaskPunchCandidate(std::string_view sender, const ICECandidateInit& candidate);
  void stopPunchOnConnected();
  void stopPunchForManager(const std::shared_ptr<P2PManager>& manager);
  void resetPunchSession();
  // A copy of the profile with the live session's punch fields (fresh for 60 s).
  core::NetworkProfile withPunchNetworkMetrics(const core::NetworkProfile& profile, WallTime now);

 private:
  friend struct PunchTestAccess;

  std::unique_ptr<RoomDirectHost> host_;
  RoomDirectState app_;
  std::shared_ptr<Clock> clock_;  // the host's
  std::optional<TimePoint> lastNATFailLogAt_;     // under app_.mu
  std::shared_ptr<TaskPunchSession> punchSession_;  // under app_.mu
  std::mutex readyWakeMu_;
  std::optional<CancelFunc> readyWake_;  // under readyWakeMu_: the waiting poll's
};

}  // namespace pelorvane::app
