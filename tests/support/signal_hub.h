// Test double of the signalling server: WebSocket rooms on "/ws" of a
// product server double (so ws, wss and HTTP share one host:port).
//
// A socket's first frame must be a "join"; from then on the socket speaks
// only for that sender id and room (other frames are dropped and recorded).
// On a join the hub sends the joiner a "member_list" and a "config" (with
// the configured DSN sealed to the key the join offered, if any) and the
// other members' joins, and forwards its join to the other members. Later frames go to the member
// named by the payload's `target_client_id`, else to every other member of
// the room; "client_diagnostics" is for the server and only recorded. A
// socket that ends counts as a "leave": the others get {"type":"leave",
// the room, the member's id, "payload":null}, as if it had left itself.
//
// Like the real server, the hub owns client ids: a join with an id that a
// live socket of the room already speaks for is refused with an "error"
// frame from "server" (payload {"code":"client_id_in_use","message":...})
// and a close frame 1008 whose reason is "client_id_in_use"; the first
// socket stays as it was. The one exception is the id's owner: a join over
// wss that proves the route-device key of the id's first proven join (its
// signature over the challenge of its own socket) takes the id back from a
// socket that proved no such key. That socket leaves the room (the others
// get its "leave"), gets an "error" {"code":"client_id_reclaimed"} and a
// close 1008, and what it still sends is dropped.
//
// Each socket takes frames up to the bound its client reads: 1 MiB on a
// room socket (a join that carries a "device_profile"), the hub's own read
// bound on a folder room socket (a join without one). A frame larger than
// one of its receivers takes is passed to none of them, recorded as dropped,
// and its sender is closed (1009); so is a join over 1 MiB.
//
// A "relay_admission_request" is for the server too: recorded and answered
// from the relay admission script.
//
// A "file_route_request" is for the server: recorded, never forwarded, and
// answered on its own socket from the file route script.
//
// As the server's relay planner (HubOptions::relayPlanner), the hub answers
// a member's "relay_request": it picks relays among the members whose last
// "p2p_advertise" offers a relay address, sends each relay its assignment
// ("relay_tunnel_assign", target role "relay", with a leased token), asks
// sender and receiver to probe them ("relay_probe_assign"), and once the
// receiver's "relay_probe_result" is in (with its key) assigns both ends
// their tunnels. A "relay_tunnel_failed" of an end is answered with the same
// assignment again a little later, a few times. A member's "relay_plan" goes
// to its target and to every relay it names.
//
// Scripts act on the newest socket of a client id: kill it (no closing
// handshake), close it with a frame, stall it, or push raw bytes, text
// frames, oversize frames or frames with a forged sender to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "support/product_server.h"

namespace pelorvane::testing {

struct HubForward {
  std::vector<std::string> first;  // texts sent to the receiver before the frame
  bool drop = false;
};

struct HubOptions {
  // Sealed into the "config" of a socket whose join offered a key.
  std::string dsn;
  bool sendConfig = true;
  // Answers "X-Pelorvane-Route-Device: v1" on wss with a fresh challenge.
  bool routeDeviceChallenge = true;
  // Replaces the fresh challenge when set (malformed ones for tests).
  std::optional<std::string> challengeOverride;
  // Largest message the hub reads from a client, and passes to a folder
  // room socket.
  size_t maxMessageBytes = 4 << 20;
  // Whether joins, frames and the server's requests are kept for Joins(),
  // Frames(), FileRouteRequests() and RelayAdmissionRequests(); off, frames
  // are only counted (FrameCount), so that what the hub forwards is released
  // once written (the development server).
  bool keepFrames = true;
  // Bytes that may wait for one socket; a socket that falls further behind
  // is closed and what it would have got dropped. 0: no bound.
  size_t maxQueuedBytes = 0;
  // The server's answer to "req_token" ("token_granted" or "token_denied");
  // empty: none. The cloud token kinds are for the server and never forwarded.
  std::string tokenAnswer = "token_granted";
  // Answers "offline_bind_request" with a fresh "offline_bind_challenge" for
  // the sender (the account console redeems any); "offline_unbind" is
  // swallowed. Off: both pass between members like any frame.
  bool offlineBind = false;
  // The server's TURN relay named in every "config" (left out when it has no URL).
  common::TURNServerConfig turn;
  // A JSON object whose members are added to every "config", e.g.
  // {"transfer_policy":{...}}; empty: none.
  std::string configExtra;
  // Plays the server's relay planner (see above).
  bool relayPlanner = false;
  // The key of the planner's token signatures (the relays' PELORVANE_RELAY_TOKEN_SECRET).
  std::string relayTokenSecret;
  size_t relaysPerTask = 2;
  // Sender and receiver get tokens the relays never leased (their dials
  // fail), though their assignments still carry the other end's key.
  bool relayEndsUnleased = false;
  // Kinds recorded but never passed between members (e.g. the WebRTC
  // handshake, to leave members without a direct path).
  std::set<std::string> heldKinds;
  // Called (under the hub's lock) for each frame passed from one member to
  // another: what the receiver gets first, and whether the frame is dropped.
  std::function<HubForward(const std::string& from, const std::string& to, const common::SignalMessage& m)>
      beforeForward;
};

// One relay request as the planner handled it.
struct HubRelayPlan {
  std::string taskID, sender, receiver;
  size_t requests = 0;              // "relay_request"s of the task
  std::vector<std::string> relays;  // chosen for the latest request
  bool assigned = false;            // both ends got their tunnels (latest request)
  std::vector<std::string> failures;  // "relay_tunnel_failed" payloads, as JSON text
};

struct HubJoin {
  uint64_t conn = 0;
  std::string scheme;     // "http" or "https"
  std::string frame;      // the text exactly as received
  common::SignalMessage message;
  RecordedRequest upgrade;
  std::string challenge;  // the route-device challenge sent, if any
};

struct HubFrame {
  uint64_t conn = 0;
  std::string clientID;  // the socket's own sender id
  std::string text;
  bool dropped = false;  // refused (forged sender, other room, server-only kind, malformed)
};

// One answer of the server's file route.
struct FileRouteAnswer {
  std::string state;  // empty: this send gets no reply
  // A JSON object whose members are added to the reply, e.g. {"lease_seconds":60}.
  std::string extra;
};

// The server's file route: for "command/channel", else "command", the
// answers to the sends of one request (its resends included) in order, the
// last one repeated. A command without answers is never answered. A "lease"
// reply echoes the request's "resume_bytes" unless extra sets it.
struct FileRouteScript {
  std::map<std::string, std::vector<FileRouteAnswer>> answers;
};

struct HubFileRouteRequest {
  uint64_t conn = 0;
  std::string clientID;
  std::string payload;   // the request as JSON text
  std::string answered;  // the state sent back, empty for none
};

// The server's answer to "relay_admission_request" (a request for the server,
// recorded and never forwarded).
struct RelayAdmissionScript {
  enum class Mode { Silence, Ticket, Error, WrongNode };
  Mode mode = Mode::Silence;
  std::string ticket = "hub-ticket";
  int64_t expiresAt = 0;  // Unix seconds
  std::string error = "relay admission denied";
  // Above 0: each ticket expires this many seconds after its request (in
  // place of expiresAt), as a server's short-lived tickets do.
  int64_t expiresIn = 0;
};

class SignalHub {
 public:
  // Registers "/ws" on server. Destroy the hub before the server.
  static std::unique_ptr<SignalHub> Attach(ProductServer& server, HubOptions opts = {});
  ~SignalHub();
  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

  void SetDSN(std::string dsn);
  void SetOptions(HubOptions opts);

  std::vector<HubJoin> Joins() const;
  std::vector<HubFrame> Frames() const;
  // How many frames a socket speaking for clientID has sent (cheaper than Frames()).
  size_t FrameCount(const std::string& clientID) const;
  // Client ids of a room's members, in join order.
  std::vector<std::string> Members(const std::string& room) const;
  // Number of sockets a client id has opened so far (joins taken).
  size_t SocketsOpened(const std::string& clientID) const;
  // Number of joins with this id refused because the id was in use.
  size_t JoinsRefused(const std::string& clientID) const;
  // Number of times the owner of this id took it back from another socket.
  size_t IDsTakenBack(const std::string& clientID) const;

  // The planner's record, one entry per task id.
  std::vector<HubRelayPlan> RelayPlans() const;
  // A token of the planner's form for a task and relay, valid until expiry
  // (Unix seconds), that the planner never leased.
  std::string RelayToken(const std::string& taskID, const std::string& relayID, int64_t expiry) const;

  void SetFileRouteScript(FileRouteScript script);
  // Every send of a file route request, in arrival order.
  std::vector<HubFileRouteRequest> FileRouteRequests() const;

  void SetRelayAdmissionScript(RelayAdmissionScript script);
  // Payloads of the "relay_admission_request"s received, as JSON text.
  std::vector<std::string> RelayAdmissionRequests() const;

  // Waits (real time) until pred holds over the hub's records.
  bool WaitUntil(const std::function<bool(const SignalHub&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;
  bool WaitForJoins(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;

  // ---- scripts on the newest socket of a client id; false when it has none ----
  bool Kill(const std::string& clientID);
  bool CloseWithFrame(const std::string& clientID, uint16_t code = 1000);
  // A stalled socket is neither read nor written until released.
  bool Stall(const std::string& clientID, bool stalled);
  bool SendRaw(const std::string& clientID, std::string bytes);
  bool SendText(const std::string& clientID, std::string text);
  bool SendMessage(const std::string& clientID, const common::SignalMessage& msg);
  // One text frame of n bytes ("x" repeated).
  bool SendOversize(const std::string& clientID, size_t n);

  struct Impl;

 private:
  SignalHub() = default;
  std::shared_ptr<Impl> impl_;
};

// One unmasked server frame (opcode 1 text, 2 binary, 8 close, 9 ping).
std::string EncodeServerFrame(uint8_t opcode, std::string_view payload, bool fin = true);

}  // namespace pelorvane::testing
