// The file route exchange with the server, without the App: the request and
// reply forms, which replies are taken and which end an exchange, the plan
// check, the close decision and the lease arithmetic.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::online {

inline constexpr std::string_view kFileRouteRequestType = "file_route_request";
inline constexpr std::string_view kFileRouteReplyType = "file_route_reply";
inline constexpr std::string_view kFileRouteServerSender = "server";

// Commands.
inline constexpr std::string_view kRouteCommandPlan = "plan";
inline constexpr std::string_view kRouteCommandOpen = "open";
inline constexpr std::string_view kRouteCommandRenew = "renew";
inline constexpr std::string_view kRouteCommandClose = "close";

// Reply states.
inline constexpr std::string_view kRouteStatePlan = "plan";
inline constexpr std::string_view kRouteStateReady = "ready";
inline constexpr std::string_view kRouteStateSkipped = "skipped";
inline constexpr std::string_view kRouteStateLease = "lease";
inline constexpr std::string_view kRouteStateClosed = "closed";
inline constexpr std::string_view kRouteStatePending = "pending";
inline constexpr std::string_view kRouteStateStop = "stop";

inline constexpr std::string_view kRouteOutcomeComplete = "complete";
inline constexpr std::string_view kMySQLChannel = "mysql";

// Largest reply accepted, as re-encoded compact JSON.
inline constexpr size_t kMaxFileRouteReplyBytes = 8192;
// Capacity of a session's reply queue.
inline constexpr size_t kFileRouteReplyCapacity = 16;

inline constexpr Duration kFileRouteResend = std::chrono::milliseconds(500);
inline constexpr Duration kFileRouteSendLimit = std::chrono::seconds(1);
inline constexpr Duration kFileRoutePlanTimeout = std::chrono::seconds(10);
inline constexpr Duration kFileRouteOpenTimeout = std::chrono::seconds(90);
inline constexpr Duration kFileRouteRenewLimit = std::chrono::seconds(10);
inline constexpr Duration kFileRouteCloseTimeout = std::chrono::seconds(10);
inline constexpr int64_t kMaxLeaseSeconds = 7200;

extern const Error ErrFileRouteReplyTooLarge;            // "file route reply too large"
extern const Error ErrFileRouteReplyInvalid;             // "invalid file route reply"
extern const Error ErrFileRouteReplyForeign;             // "file route reply for another route"
extern const Error ErrSecureTransferUnavailable;         // "secure transfer connection unavailable"
extern const Error ErrFileRoutePlanUnavailable;          // "file route plan unavailable"
extern const Error ErrInvalidFileRoutePlan;              // "invalid file route plan"
extern const Error ErrFileRouteAuthorizationRejected;    // "file route authorization rejected"
extern const Error ErrFileRouteClosureUnavailable;       // "file route closure unavailable"

// The fields in wire order; the comment says when a field is left out.
struct FileRouteRequest {
  std::string requestID;                  // "request_id"
  std::string command;                    // "command"
  std::string sessionID;                  // "session_id"
  std::string taskID;                     // "task_id"
  std::string offerID;                    // "offer_id"
  std::string peerID;                     // "peer_id"
  int64_t size = 0;                       // "size"
  std::string md5;                        // "md5"
  std::vector<std::string> capabilities;  // "capabilities", left out when empty
  bool unavailable = false;               // "unavailable", left out when false
  uint64_t round = 0;                     // "round", left out when 0
  int64_t index = 0;                      // "index", left out when 0
  std::string channel;                    // "channel", left out when empty
  std::string attemptID;                  // "attempt_id", left out when empty
  int64_t resumeBytes = 0;                // "resume_bytes", left out when 0
  std::string publicKey;                  // "public_key", left out when empty
  std::string sha256;                     // "sha256", left out when empty
  std::string outcome;                    // "outcome", left out when empty
  bool storageNames = false;              // "storage_names", left out when false

  bool operator==(const FileRouteRequest&) const = default;
};

// The fields in wire order; every one may be missing (empty, 0, false).
struct FileRouteReply {
  std::string requestID;              // "request_id"
  std::string sessionID;              // "session_id"
  std::string taskID;                 // "task_id"
  std::string attemptID;              // "attempt_id"
  std::string state;                  // "state"
  std::vector<std::string> channels;  // "channels"
  uint64_t revision = 0;              // "revision"
  std::string token;                  // "token"
  std::string objectDownloadHost;     // "object_download_host"
  std::string peerPublicKey;          // "peer_public_key"
  std::string sha256;                 // "sha256"
  int64_t resumeBytes = 0;            // "resume_bytes"
  bool delivered = false;             // "delivered"
  std::string storageName;            // "storage_name"
  std::string partName;               // "part_name"
  bool storageNamesSupported = false; // "storage_names_supported"
  bool pgTokenReserved = false;       // "pg_token_reserved"
  int64_t leaseSeconds = 0;           // "lease_seconds"

  bool operator==(const FileRouteReply&) const = default;
};

// What every exchange of a task and session fills in.
struct FileRouteTaskFields {
  std::string sessionID;
  std::string taskID;
  std::string offerID;
  std::string peerID;
  int64_t size = 0;
  std::string md5;
};

// Compact JSON text in wire order.
Result<std::string> EncodeFileRouteRequest(const FileRouteRequest& r);

// Starts an exchange: a fresh request ID (the error "transport session
// random generation failed") and the task and session fields.
Status StampFileRouteRequest(FileRouteRequest& r, const FileRouteTaskFields& task);

// A received payload: re-encoded first and refused above
// kMaxFileRouteReplyBytes (ErrFileRouteReplyTooLarge); anything but an
// object, or a member of the wrong type, is ErrFileRouteReplyInvalid.
// Members that are missing or null stay empty.
Result<FileRouteReply> DecodeFileRouteReply(const nlohmann::json& payload);
// The same for text (at most kMaxFileRouteReplyBytes are parsed).
Result<FileRouteReply> DecodeFileRouteReplyText(std::string_view text);
// Compact JSON in wire order, with the members that are empty left out.
Result<std::string> EncodeFileRouteReply(const FileRouteReply& r);

// Where a reply must belong, as the App sees it when the reply arrives:
// empty texts when there is no active task, session or file route.
struct FileRouteReplyScope {
  std::string_view currentRoom;
  std::string_view activeTaskID;
  std::string_view sessionID;  // empty unless the task's session has a file route
};

// A "file_route_reply" from the read loop: only from "server", decoded as
// above, and for the active task, the current room and the task's session
// (else ErrFileRouteReplyForeign).
Result<FileRouteReply> ReceiveFileRouteReply(std::string_view sender, std::string_view roomKey,
                                             const nlohmann::json& payload, const FileRouteReplyScope& scope);

// A reply carrying the request ID of the latest secure request counts only
// when it came on the secure transfer connection.
bool SecureReplyAccepted(std::string_view replyRequestID, std::string_view secureRequestID, bool onSecureConnection);

// A "stop" with a valid attempt ID: it stops that attempt and is never
// handed to an exchange.
bool IsStopReply(const FileRouteReply& r);

// What an exchange does with a reply taken from the queue.
enum class ReplyVerdict { Discard, Wait, End };
ReplyVerdict MatchFileRouteReply(const FileRouteRequest& request, const FileRouteReply& reply);

// Whether a reply state is one the command accepts ("plan": "plan"; "open":
// "ready", "skipped"; "renew": "lease"; "close": "closed").
bool AcceptedReplyState(std::string_view command, std::string_view state);

// The time-out of one exchange; leaseLeft only counts for "renew".
Duration FileRouteTimeout(std::string_view command, Duration leaseLeft = Duration::zero());

// Whether the request goes on the secure transfer connection: the plan and
// every "mysql" request.
bool UsesSecureConnection(const FileRouteRequest& r);

// The plan's "capabilities": the registered channels, without "mysql"
// when there is no secure transfer connection.
std::vector<std::string> PlanCapabilities(std::span<const std::string_view> registered, bool secureConnection);

// Every channel registered, none twice, "mysql" only with the secure
// transfer connection; else ErrInvalidFileRoutePlan. An empty plan is valid.
Status ValidateFileRoutePlan(std::span<const std::string> channels, std::span<const std::string_view> registered,
                             bool secureConnection);

// The requests derived from a stage's "open".
FileRouteRequest RenewRequest(const FileRouteRequest& open);
FileRouteRequest CloseRequest(const FileRouteRequest& open, bool completed);

// A stage's result: done, and the error it ended with (empty when none).
struct StageOutcome {
  bool done = false;
  Error err;
};

// The adapter of one channel for one task; every member may be absent.
struct OnlineChannelAdapter {
  // Whether this side can run the channel now (absent: available).
  std::function<bool()> available;
  // Fills this channel's fields of the "open" request; called only when
  // available; an error marks the request "unavailable".
  std::function<Status(const Context& ctx, FileRouteRequest& open)> prepare;
  // Runs the stage; the reply is empty without file route.
  std::function<StageOutcome(const Context& ctx, int64_t index, const FileRouteReply& reply)> run;
  // Called once after the stage, with whether it ended done without error.
  std::function<void(bool done)> finish;
};

// What the stage's close decides, given the stage result, the close
// exchange (none: no reply), whether the server stopped the attempt and
// whether the caller's context has ended. A download counts "delivered"
// as done only when the verified file was found (receivedFileFound).
struct CloseInputs {
  StageOutcome stage;
  std::optional<FileRouteReply> closeReply;
  bool stoppedByServer = false;
  bool callerEnded = false;
  bool download = false;
  bool receivedFileFound = false;
};
StageOutcome DecideStageClose(const CloseInputs& in);

// Where one session's exchanges send and take their replies.
struct FileRouteLink {
  // One send of the request text, under a context of at most 1 s; secure:
  // on the secure transfer connection. Its error is not fatal (the next
  // tick sends again).
  std::function<Status(const Context& ctx, std::string_view text, bool secure)> send;
  // The session's reply queue (filled by the read loop, never blocking).
  std::shared_ptr<Chan<FileRouteReply>> replies;
  // A secure transfer connection was captured with the plan.
  bool secureConnection = false;
  // Told the request ID of each request sent on the secure connection,
  // before its first send.
  std::function<void(std::string_view requestID)> noteSecureRequest;
};

// One exchange: a fresh request ID and the task fields, sent at once and
// every 500 ms until a matching reply that is not "pending" arrives (it is
// returned whatever its state) or the timeout or ctx ends (its error). A
// "mysql" request without the secure connection fails at once with
// ErrSecureTransferUnavailable.
Result<FileRouteReply> ExchangeFileRoute(const Context& ctx, const FileRouteTaskFields& task, Duration timeout,
                                         FileRouteRequest request, const FileRouteLink& link);

// The authorized attempt running now and the server's stops of a session.
class FileRouteStops {
 public:
  // Marks the attempt as the running one: the stage context ends when the
  // server stops it, at once when its stop came before the start. release
  // ends the context, clears the running attempt and reports whether the
  // server stopped it.
  std::pair<Context, std::function<bool()>> Start(const Context& ctx, const std::string& attemptID);
  // A "stop" reply: remembered for the session's life; cancels the attempt
  // when it is the running one.
  void Stop(const std::string& attemptID);
  // The running attempt's ID, empty when none runs.
  std::string Active();

 private:
  std::mutex mu_;
  std::string active_;
  std::string stopped_;
  CancelFunc stop_;
};

// The lease of one download stage.
class FileRouteLease {
 public:
  // From the "ready" reply: at most kMaxLeaseSeconds, the acknowledged
  // prefix its "resume_bytes".
  FileRouteLease(TimePoint now, const FileRouteReply& ready);

  TimePoint Deadline() const { return deadline_; }
  int64_t Acknowledged() const { return acknowledged_; }
  Duration Left(TimePoint now) const;
  // The wait before the next turn: the smaller of the time left and the
  // larger of half of it and 1 second.
  Duration Wait(TimePoint now) const;
  // A renewal only when the receiver's prefix grew past the acknowledged one.
  bool RenewDue(int64_t prefix) const { return prefix > acknowledged_; }
  // The renew exchange's time-out: the smaller of the time left and 10 s.
  Duration RenewTimeout(TimePoint now) const;
  // A renew reply for a request sent at sentAt; false ends the keeper (a
  // state other than "lease", or "lease_seconds" outside 1 to 7,200).
  bool OnRenewReply(TimePoint sentAt, const FileRouteReply& r);

 private:
  TimePoint deadline_;
  int64_t acknowledged_ = 0;
};

}  // namespace pelorvane::online
