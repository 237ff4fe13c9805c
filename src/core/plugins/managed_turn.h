// Managed TURN: a private relay node leased as a TURN-over-TLS relay for one
// WebRTC path. The lease comes from the node's gateway after admission; the
// path's TURN client reaches the relay only through the session's dialler
// (at most 4 connections, all to the leased address, all inside TLS pinned
// to the node's certificate). TURN credentials never reach a log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/webrtc/stream_conn.h"

namespace pelorvane::core {

extern const Error ErrManagedRelayUnavailable;  // "managed relay file authorization unavailable"
extern const Error ErrManagedRelayNoAuthorizer;  // "managed relay authorizer unavailable"
extern const Error ErrManagedRelayIdentity;     // "managed relay identity unavailable"
extern const Error ErrManagedRelayRejected;     // "managed relay file authorization rejected"
extern const Error ErrManagedRelayAdmission;    // "managed relay admission failed"
extern const Error ErrManagedRelayEndpoint;     // "managed relay endpoint is not authorized"
extern const Error ErrManagedRelayCapacity;     // "managed relay connection capacity reached"
extern const Error ErrManagedRelaySecure;       // "managed relay secure connection failed"
extern const Error ErrManagedRelayClosed;       // "managed relay session is closed"

inline constexpr std::string_view kManagedTURNPluginID = "turn";
inline constexpr std::string_view kManagedTURNRegisterPath = "/v1/turn/register";
inline constexpr size_t kMaxManagedTURNReplyBytes = 4097;
inline constexpr size_t kManagedTURNDialSlots = 4;
inline constexpr int64_t kMaxManagedTURNTicketSeconds = 125;
inline constexpr size_t kMaxManagedTURNTicketBytes = 8192;
inline constexpr Duration kManagedTURNDialTimeout = std::chrono::seconds(5);
inline constexpr Duration kManagedTURNMonitorInterval = std::chrono::milliseconds(100);

// 64 lowercase hexadecimal characters.
bool managedTURNLeaseID(std::string_view id);

// The relay of a "turns:host:port?transport=tcp" URL.
struct ManagedTURNAddress {
  std::string host;  // without brackets
  uint16_t port = 0;
  // host:port, an IPv6 host in brackets.
  std::string Text() const;
};
// The URL must name the gateway's host (letter case ignored).
std::optional<ManagedTURNAddress> parseManagedTURNURL(std::string_view url, std::string_view gatewayHost);

// The gateway's registration reply, checked.
struct ManagedTURNLease {
  std::string username;
  std::string password;
  int64_t expiresAt = 0;
  std::string turnURL;
  std::string leaseID;
  ManagedTURNAddress address;
};
// At most kMaxManagedTURNReplyBytes of one JSON object (white space after
// it only); the credentials expire after now and not after the ticket.
// Errors never carry the reply's text.
Result<ManagedTURNLease> parseManagedTURNReply(std::string_view body, int64_t nowUnix, int64_t ticketExpiresAt,
                                               std::string_view gatewayHost);

// The admission check for a managed TURN node: a ticket of 1 to 8,192
// bytes expiring within 125 s from now, for the node and "turn".
Status checkManagedTURNGrant(const Result<common::RelayAdmissionResponse>& reply, std::string_view nodeID,
                             int64_t nowUnix);
// Wraps an authorizer with that check (first admission and every renewal).
PrivateRelayAuthorizer managedTURNAuthorizer(PrivateRelayAuthorizer inner, std::string nodeID,
                                             std::shared_ptr<Clock> clock);

class ManagedTURNSessionImpl : public ManagedTURNSession,
                               public std::enable_shared_from_this<ManagedTURNSessionImpl> {
 public:
  struct Options {
    Context ctx;  // the caller's; the session ends with it
    std::shared_ptr<Clock> clock;
    PrivateRelayAuthorizer authorize;  // unwrapped
    TransportPluginRelayConfig node;
    PrivateRelayCertificate certificate;
    common::RelayAdmissionRequest request;  // task, offer, peer and session set
  };
  // Admits, registers and starts renewal and the monitor.
  static Result<std::shared_ptr<ManagedTURNSessionImpl>> Open(Options o);
  ~ManagedTURNSessionImpl() override;

  common::TURNServerConfig Configuration() override;
  Result<std::shared_ptr<TransportPluginConn>> Dial(std::string_view network, std::string_view address) override;
  void Close() override;

  // The same dial as a stream of the WebRTC stack; the stream's Close gives
  // the slot back.
  Result<std::unique_ptr<webrtc::StreamConn>> DialStream(std::string_view network, std::string_view address);
  // The dialler of the path's TURN client. The connections it makes are
  // already TLS: it never wraps them again.
  std::shared_ptr<webrtc::Dialer> Dialer() override;
  const std::string& Address() const { return address_; }
  size_t OpenConnections();
  size_t TakenSlots() const { return slots_.load(); }
  bool Closed() const { return private_->closed(); }

  struct Conn;

 private:
  ManagedTURNSessionImpl() = default;
  void monitor();
  void stopMonitor();
  void closeConnections();
  void release(Conn* c);
  bool takeSlot();
  void giveSlot(size_t n = 1);

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PrivateRelaySession> private_;
  TransportPluginRelayConfig node_;
  webrtc::PinnedTlsOptions tls_;
  common::TURNServerConfig config_;
  std::string address_;
  ManagedTURNAddress relay_;
  std::atomic<size_t> slots_{0};

  std::mutex mu_;  // guards conns_
  std::map<Conn*, std::shared_ptr<Conn>> conns_;

  // The monitor's wake-ups; shared with the clock's timers, which may fire
  // after the session has gone.
  struct Ticks {
    std::mutex mu;
    std::condition_variable cv;
    bool tick = false;
    bool stop = false;
    std::shared_ptr<Timer> timer;
  };
  std::shared_ptr<Ticks> ticks_ = std::make_shared<Ticks>();
  std::thread monitor_;
};

}  // namespace pelorvane::core
