// The folder room socket: at most one WebSocket session to the signalling
// server at a time, for one room and this device, across reconnections. It
// keeps itself alive with pings, reconnects with a growing randomised delay,
// opens the room's content store from the server's sealed configuration,
// routes the peers' envelopes to the room's engine and passes membership
// notices of other devices on. Engines send through FolderSignalSender.
//
// What reaches the network is behind FolderWSConn and FolderContentOpen, so
// this layer knows neither the dial nor the database client.
//
// Locks: a connection's writeMu before wsMu_; wsMu_ before whatever the
// dispatch hook takes (the engine map, the session manager) and before
// membershipMu_. No lock is held across network or database work.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "folder/sync/envelope.h"
#include "folder/sync/transport.h"

namespace pelorvane::folder {

// One connected socket with the key that opens this connection's sealed
// configuration. Thread-safe: one reader, writers, a pinger and Close.
class FolderWSConn {
 public:
  virtual ~FolderWSConn() = default;
  // The next text message; binary messages are skipped. Fails once the
  // connection ended (closed, read deadline, oversize frame).
  virtual Result<std::string> ReadText() = 0;
  virtual Status WriteText(std::string_view text, TimePoint deadline) = 0;
  virtual Status WritePing(TimePoint deadline) = 0;
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetPongHandler(std::function<void()> fn) = 0;
  // Idempotent; ends a blocked read.
  virtual void Close() = 0;
  // The connection string the server sealed to this connection's key;
  // "" when it cannot be opened. Succeeds once per connection.
  virtual std::string OpenSealedConfig(const common::PTCPConfigEnvelope& sealed, std::string_view room,
                                       std::string_view device) = 0;
};

// (token, room, device) -> a joined connection.
using FolderWSDial =
    std::function<Result<std::shared_ptr<FolderWSConn>>(const Context&, const std::string&, const std::string&)>;

// The content store opened from a connection string; closed by the socket.
class FolderContentStore {
 public:
  virtual ~FolderContentStore() = default;
  virtual void Close() = 0;
};
using FolderContentOpen =
    std::function<Result<std::shared_ptr<FolderContentStore>>(const Context&, const std::string& dsn)>;

struct FolderWSTimings {
  Duration dialTimeout = std::chrono::seconds(10);
  Duration readDeadline = std::chrono::seconds(60);
  Duration pingInterval = std::chrono::seconds(20);
  Duration pingWriteDeadline = std::chrono::seconds(5);
  Duration writeDeadline = std::chrono::seconds(5);
  Duration stableAfter = std::chrono::seconds(20);
  Duration contentOpenTimeout = std::chrono::seconds(10);
  Duration membershipWindow = std::chrono::seconds(60);
  // Membership events reach the page at most once per interval (the last
  // notice of an interval wins).
  Duration membershipEmitInterval = std::chrono::seconds(1);
};

// Largest frame read on the room socket: a full index is one envelope.
inline constexpr size_t kMaxFolderWSFrameBytes = kMaxEnvelopeFrameBytes;
// Largest "config" or membership payload decoded.
inline constexpr size_t kMaxFolderWSSmallPayloadBytes = common::kMaxSignalFrameBytes;
// Most membership keys remembered at once.
inline constexpr size_t kMaxMembershipSeen = 256;

inline constexpr std::string_view kFolderWSNotConnected = "folder ws: not connected";
inline constexpr std::string_view kFolderWSInactive = "folder ws: session is no longer active";
inline constexpr std::string_view kFolderMembershipKind = "folder_sync_membership";

// A wait rounded to the millisecond in compact units ("750ms", "1.5s").
std::string FormatWait(Duration d);

// The wait before attempt number attempt (from 1): half of the doubled,
// capped base plus a random part below the other half.
Duration folderWSRetryDelay(Duration base, int attempt);

// The four keys of one frame; payload is the raw JSON text of the payload
// value ("null" when absent), a view into the frame.
struct FolderWSFrame {
  std::string type, groupKey, senderID;
  std::string_view payload;
};
// Reads the top-level object without building a tree of it. Refused:
// oversize, not an object, a repeated or non-string key of the four,
// nesting beyond the envelope's depth, malformed text.
Result<FolderWSFrame> DecodeFolderWSFrame(std::string_view text, size_t maxBytes = kMaxFolderWSFrameBytes);

// "folder_sync_membership" payload.
struct FolderMembershipNotice {
  std::string event, device_id, device_name, room_id, room_name;
};
Result<FolderMembershipNotice> ParseFolderMembershipNotice(std::string_view payloadJSON);
std::string EncodeFolderMembershipNotice(const FolderMembershipNotice& n);

struct FolderRoomSocketOptions {
  FolderWSDial dial;
  FolderContentOpen openContent;
  std::function<void(std::string_view)> log;
  // Under wsMu_: hands the envelope to the room's session manager (queues only).
  std::function<void(const std::string& room, std::shared_ptr<const MessageEnvelope>)> dispatch;
  // A connection of the room ended: drop its peer sessions and progress.
  std::function<void(const std::string& room)> connectionEnded;
  // The content store is in place: start the drains (called under wsMu_).
  std::function<void(const std::string& room)> contentReady;
  // This device's folder device id (membership notices of it are ignored).
  std::function<std::string()> selfDeviceID;
  std::function<void(const FolderMembershipNotice&)> emitMembership;
  std::shared_ptr<Clock> clock;  // the real clock when absent
  FolderWSTimings timings;
};

class FolderRoomSocket;

// The sender bound to the session current when it was made.
class FolderSignalSender : public SignalSender {
 public:
  FolderSignalSender(std::weak_ptr<FolderRoomSocket> socket, std::shared_ptr<void> session)
      : socket_(std::move(socket)), session_(std::move(session)) {}
  Status SendSignal(const common::SignalMessage& msg) override;

 private:
  std::weak_ptr<FolderRoomSocket> socket_;
  std::shared_ptr<void> session_;
};

class FolderRoomSocket : public std::enable_shared_from_this<FolderRoomSocket> {
 public:
  static std::shared_ptr<FolderRoomSocket> New(FolderRoomSocketOptions opts);
  // Shutdown().
  ~FolderRoomSocket();

  // Makes a session for room and device current (unless one is live for
  // both and force is off) and waits for its first dial. dial: none for the
  // options' dial.
  Status Start(const std::string& room, const std::string& device, FolderWSDial dial, Duration retryBase,
               bool force);
  // Ends the current session when it serves room ("" for any room).
  void StopForRoom(const std::string& room);
  // Ends every session for good and waits for the loops.
  void Shutdown();

  std::shared_ptr<SignalSender> SenderFor();
  // The current connection's content store when the session serves room.
  std::shared_ptr<FolderContentStore> ContentFor(const std::string& room);
  // The room of the current live session, "" for none.
  std::string CurrentRoom();
  bool Connected(const std::string& room);

  // Sends a membership notice over the current session.
  Status BroadcastMembership(const FolderMembershipNotice& notice, const std::string& deviceID);

  // One received frame as the read loop hands it on (tests and fuzzing).
  void HandleFrameForTest(std::string_view text);

  struct Session;
  struct Connection;

 private:
  explicit FolderRoomSocket(FolderRoomSocketOptions opts);
  friend class FolderSignalSender;

  Status send(const std::shared_ptr<Session>& s, const common::SignalMessage& msg);
  void loop(std::shared_ptr<Session> s, FolderWSDial dial, Duration base,
            std::shared_ptr<Chan<Error>> first);
  void readUntilError(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c);
  // Decodes and routes one frame; the notice to emit, when there is one.
  std::optional<FolderMembershipNotice> dispatchFrame(const std::shared_ptr<Session>& s,
                                                       const std::shared_ptr<Connection>& c, std::string_view text);
  void startConfig(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c, std::string dsn);
  void applyConfig(std::shared_ptr<Session> s, std::shared_ptr<Connection> c, std::string dsn);
  bool currentLocked(const std::shared_ptr<Session>& s, const std::shared_ptr<Connection>& c) const;
  std::optional<FolderMembershipNotice> membershipNotice(std::string_view payload);
  void emitMembership(FolderMembershipNotice n);
  void logf(std::string_view line) const;

  FolderRoomSocketOptions opts_;
  std::shared_ptr<Clock> clock_;
  TaskGroup tasks_;

  mutable std::mutex wsMu_;
  std::shared_ptr<Session> session_;
  bool shutdown_ = false;

  std::mutex membershipMu_;
  std::map<std::string, TimePoint> membershipSeen_;
  TimePoint lastEmit_{};
  bool lastEmitSet_ = false;
  bool emitScheduled_ = false;
  bool stopped_ = false;
  std::optional<FolderMembershipNotice> pendingEmit_;
  std::shared_ptr<Timer> emitTimer_;
};

}  // namespace pelorvane::folder
