// The peer sessions of one room: the beacon, one session loop per peer with
// back-off, and the delayed full-index push after local changes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "folder/sync/transport.h"

namespace pelorvane::folder {

class Engine;

inline constexpr Duration kBeaconInterval = std::chrono::seconds(20);
inline constexpr Duration kIndexPushDelay = std::chrono::seconds(2);
inline constexpr Duration kSessionBackoffStart = std::chrono::seconds(1);
inline constexpr Duration kSessionBackoffCap = std::chrono::seconds(30);
inline constexpr Duration kLongSession = std::chrono::seconds(10);
inline constexpr int kMaxShortSessions = 5;
// The most peers of one room with a session at once; envelopes of further
// devices are dropped and counted.
inline constexpr size_t kMaxPeerSessions = 64;

class SessionManager {
 public:
  SessionManager(std::string roomID, std::string selfDeviceID, std::shared_ptr<SignalSender> sender, Engine* engine);
  ~SessionManager();

  void Start(const Context& ctx);
  void Dispatch(std::shared_ptr<const MessageEnvelope> env);
  void ScheduleIndexPush();
  void nudgeDrains();
  void drainPeerAsync(const std::string& peer);
  void Stop();

  // True when t is the peer's current transport.
  bool isCurrent(const std::string& peer, const Transport* t);
  std::mutex& lock() { return mu_; }
  bool isCurrentLocked(const std::string& peer, const Transport* t);
  // Removes every peer entry and closes its transport.
  void dropAllPeers();
  size_t droppedEnvelopes() const { return dropped_.load(); }
  size_t peerCount();
  bool pushPending();

 private:
  void beaconLoop();
  void runSession(const std::string& peer, std::shared_ptr<WSTransport> t);
  void pushIndexToPeers();
  void startDrain(const std::string& peer, std::shared_ptr<WSTransport> t);
  bool ended();

  std::string roomID_;
  std::string selfDeviceID_;
  std::shared_ptr<SignalSender> sender_;
  Engine* engine_;
  Context ctx_;
  CancelFunc cancel_;
  bool started_ = false;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<WSTransport>> peers_;
  std::shared_ptr<Timer> pushTimer_;
  std::atomic<size_t> dropped_{0};
  TaskGroup wg_;
  // Pushes and drains: one task each at most per peer bound.
  TaskGroup side_{kMaxPeerSessions + 1};
};

}  // namespace pelorvane::folder
