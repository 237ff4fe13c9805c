/*
 * Carries out the file route dialogue with the server: it encodes requests, decodes and filters
 * replies, repeats a request until its answer arrives, and tracks stops and leases. An exchange
 * stamps the request with a fresh identifier, sends it at a fixed cadence and takes replies from
 * the link's queue until one matches. ReceiveFileRouteReply tests an incoming payload against the
 * current room, task and session. FileRouteStops ties a stop for an attempt to the context of the
 * running stage, and FileRouteLease computes when to renew and how long a renewal may take.
 */
#include "online/file_route.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "online/control.h"
#include "online/json_members.h"
#include "online/session.h"

namespace pelorvane::online {

using nlohmann::json;

const Error ErrFileRouteReplyTooLarge = Error::New("file route reply too large");
const Error ErrFileRouteReplyInvalid = Error::New("invalid file route reply");
// Also returned when the sender is not the route server or when no task or session is active, not
// just for a mismatch.
const Error ErrFileRouteReplyForeign = Error::New("file route reply for another route");
const Error ErrSecureTransferUnavailable = Error::New("secure transfer connection unavailable");
const Error ErrFileRoutePlanUnavailable = Error::New("file route plan unavailable");
const Error ErrInvalidFileRoutePlan = Error::New("invalid file route plan");
const Error ErrFileRouteAuthorizationRejected = Error::New("file route authorization rejected");
const Error ErrFileRouteClosureUnavailable = Error::New("file route closure unavailable");

namespace {

using namespace json_members;

Result<FileRouteReply> decodeObject(const json& o) {
  if (!o.is_object()) return Fail(ErrFileRouteReplyInvalid);
  FileRouteReply r;
  const bool ok = readText(o, "request_id", r.requestID) && readText(o, "session_id", r.sessionID) &&
                  readText(o, "task_id", r.taskID) && readText(o, "attempt_id", r.attemptID) &&
                  readText(o, "state", r.state) && readTexts(o, "channels", r.channels) &&
                  readUint(o, "revision", r.revision) && readText(o, "token", r.token) &&
                  readText(o, "object_download_host", r.objectDownloadHost) &&
                  readText(o, "peer_public_key", r.peerPublicKey) && readText(o, "sha256", r.sha256) &&
                  readInt(o, "resume_bytes", r.resumeBytes) && readBool(o, "delivered", r.delivered) &&
                  readText(o, "storage_name", r.storageName) && readText(o, "part_name", r.partName) &&
                  readBool(o, "storage_names_supported", r.storageNamesSupported) &&
                  readBool(o, "pg_token_reserved", r.pgTokenReserved) &&
                  readInt(o, "lease_seconds", r.leaseSeconds);
  if (!ok) return Fail(ErrFileRouteReplyInvalid);
  return r;
}

void textIfSet(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

}  // namespace

Result<std::string> EncodeFileRouteRequest(const FileRouteRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Field("request_id", r.requestID);
  w.Field("command", r.command);
  w.Field("session_id", r.sessionID);
  w.Field("task_id", r.taskID);
  w.Field("offer_id", r.offerID);
  w.Field("peer_id", r.peerID);
  w.Key("size").Int(r.size);
  w.Field("md5", r.md5);
  if (!r.capabilities.empty()) {
    w.Key("capabilities").BeginArray();
    for (const auto& c : r.capabilities) w.String(c);
    w.EndArray();
  }
  if (r.unavailable) w.Field("unavailable", true);
  if (r.round != 0) w.Key("round").Uint(r.round);
  if (r.index != 0) w.Key("index").Int(r.index);
  textIfSet(w, "channel", r.channel);
  textIfSet(w, "attempt_id", r.attemptID);
  if (r.resumeBytes != 0) w.Key("resume_bytes").Int(r.resumeBytes);
  textIfSet(w, "public_key", r.publicKey);
  textIfSet(w, "sha256", r.sha256);
  textIfSet(w, "outcome", r.outcome);
  if (r.storageNames) w.Field("storage_names", true);
  w.EndObject();
  return w.Finish();
}

// The identifier is drawn first, so a failure leaves the request untouched. The task's fields
// overwrite what the request held; command, channel, attempt and the other stage fields stay as
// the caller set them.
Status StampFileRouteRequest(FileRouteRequest& r, const FileRouteTaskFields& task) {
  auto id = NewSessionID();
  if (!id) return Fail(id.error());
  r.requestID = std::move(*id);
  r.sessionID = task.sessionID;
  r.taskID = task.taskID;
  r.offerID = task.offerID;
  r.peerID = task.peerID;
  r.size = task.size;
  r.md5 = task.md5;
  return {};
}

Result<FileRouteReply> DecodeFileRouteReplyText(std::string_view text) {
  if (text.size() > kMaxFileRouteReplyBytes) return Fail(ErrFileRouteReplyTooLarge);
  auto v = ParseJson(text, kMaxFileRouteReplyBytes);
  if (!v) return Fail(ErrFileRouteReplyInvalid);
  return decodeObject(*v);
}

Result<FileRouteReply> DecodeFileRouteReply(const json& payload) {
  if (!payload.is_object()) return Fail(ErrFileRouteReplyInvalid);
  // The bound applies to the compact form of the value, whatever white
  // space and number forms the server's text had.
  auto text = EncodeCompact(payload);
  if (!text) return Fail(ErrFileRouteReplyInvalid);
  return DecodeFileRouteReplyText(*text);
}

Result<std::string> EncodeFileRouteReply(const FileRouteReply& r) {
  JsonWriter w;
  w.BeginObject();
  textIfSet(w, "request_id", r.requestID);
  w.Field("session_id", r.sessionID);
  w.Field("task_id", r.taskID);
  textIfSet(w, "attempt_id", r.attemptID);
  w.Field("state", r.state);
  if (!r.channels.empty()) {
    w.Key("channels").BeginArray();
    for (const auto& c : r.channels) w.String(c);
    w.EndArray();
  }
  if (r.revision != 0) w.Key("revision").Uint(r.revision);
  textIfSet(w, "token", r.token);
  textIfSet(w, "object_download_host", r.objectDownloadHost);
  textIfSet(w, "peer_public_key", r.peerPublicKey);
  textIfSet(w, "sha256", r.sha256);
  if (r.resumeBytes != 0) w.Key("resume_bytes").Int(r.resumeBytes);
  if (r.delivered) w.Field("delivered", true);
  textIfSet(w, "storage_name", r.storageName);
  textIfSet(w, "part_name", r.partName);
  if (r.storageNamesSupported) w.Field("storage_names_supported", true);
  if (r.pgTokenReserved) w.Field("pg_token_reserved", true);
  if (r.leaseSeconds != 0) w.Key("lease_seconds").Int(r.leaseSeconds);
  w.EndObject();
  return w.Finish();
}

// The sender is tested before the payload is decoded, so a message from anyone else is foreign
// even if malformed. The empty tests on the scope matter: without them a reply lacking a task or
// session would match a client that has none active.
Result<FileRouteReply> ReceiveFileRouteReply(std::string_view sender, std::string_view roomKey,
                                             const json& payload, const FileRouteReplyScope& scope) {
  if (sender != kFileRouteServerSender) return Fail(ErrFileRouteReplyForeign);
  auto r = DecodeFileRouteReply(payload);
  if (!r) return r;
  if (scope.activeTaskID.empty() || r->taskID != scope.activeTaskID || roomKey != scope.currentRoom ||
      scope.sessionID.empty() || r->sessionID != scope.sessionID)
    return Fail(ErrFileRouteReplyForeign);
  return r;
}

// Guards just the one request that was noted as sent on the secure connection. A reply to any
// other request passes here and is left to MatchFileRouteReply.
bool SecureReplyAccepted(std::string_view replyRequestID, std::string_view secureRequestID, bool onSecureConnection) {
  if (replyRequestID.empty() || replyRequestID != secureRequestID) return true;
  return onSecureConnection;
}

bool IsStopReply(const FileRouteReply& r) { return r.state == kRouteStateStop && ValidOnlineSession(r.attemptID); }

// Both identifiers must agree, so a late answer to an earlier request cannot end this one. Pending
// means that the server has the request but no result yet.
ReplyVerdict MatchFileRouteReply(const FileRouteRequest& request, const FileRouteReply& reply) {
  if (reply.requestID != request.requestID || reply.attemptID != request.attemptID) return ReplyVerdict::Discard;
  if (reply.state == kRouteStatePending) return ReplyVerdict::Wait;
  return ReplyVerdict::End;
}

// ExchangeFileRoute returns any matching reply that is not pending, whatever its state; this table
// tells whether that state is a success for the command. An unknown command accepts none.
bool AcceptedReplyState(std::string_view command, std::string_view state) {
  if (command == kRouteCommandPlan) return state == kRouteStatePlan;
  if (command == kRouteCommandOpen) return state == kRouteStateReady || state == kRouteStateSkipped;
  if (command == kRouteCommandRenew) return state == kRouteStateLease;
  if (command == kRouteCommandClose) return state == kRouteStateClosed;
  return false;
}

Duration FileRouteTimeout(std::string_view command, Duration leaseLeft) {
  if (command == kRouteCommandOpen) return kFileRouteOpenTimeout;
  // A renewal is pointless once the lease has run out, so the time left caps it, and an overdue
  // lease gives zero rather than a negative duration.
  if (command == kRouteCommandRenew) return std::max(Duration::zero(), std::min(leaseLeft, kFileRouteRenewLimit));
  if (command == kRouteCommandClose) return kFileRouteCloseTimeout;
  return kFileRoutePlanTimeout;
}

bool UsesSecureConnection(const FileRouteRequest& r) {
  return r.command == kRouteCommandPlan || r.channel == kMySQLChannel;
}

// Keeps the registered order. The MySQL channel is offered only with a secure connection, the same
// condition that ValidateFileRoutePlan applies to the server's answer.
std::vector<std::string> PlanCapabilities(std::span<const std::string_view> registered, bool secureConnection) {
  std::vector<std::string> out;
  for (auto name : registered)
    if (secureConnection || name != kMySQLChannel) out.emplace_back(name);
  return out;
}

// Refuses a channel that is not registered, a repeated one, or MySQL without a secure connection;
// an empty plan passes. The set holds views into channels, which outlives it.
Status ValidateFileRoutePlan(std::span<const std::string> channels, std::span<const std::string_view> registered,
                             bool secureConnection) {
  std::set<std::string_view> seen;
  for (const auto& c : channels) {
    const bool known = std::find(registered.begin(), registered.end(), c) != registered.end();
    if (!known || !seen.insert(c).second || (c == kMySQLChannel && !secureConnection))
      return Fail(ErrInvalidFileRoutePlan);
  }
  return {};
}

// Names only the stage being renewed. The task's identity is left blank because
// StampFileRouteRequest fills it in before sending.
FileRouteRequest RenewRequest(const FileRouteRequest& open) {
  FileRouteRequest r;
  r.command = std::string(kRouteCommandRenew);
  r.round = open.round;
  r.index = open.index;
  r.channel = open.channel;
  r.attemptID = open.attemptID;
  return r;
}

// Copies the open request, including its old request identifier, which stamping replaces. The key
// and digest are cleared so that they are not sent again, and an empty outcome is left out of the
// JSON.
FileRouteRequest CloseRequest(const FileRouteRequest& open, bool completed) {
  FileRouteRequest r = open;
  r.command = std::string(kRouteCommandClose);
  r.publicKey.clear();
  r.sha256.clear();
  r.outcome = completed ? std::string(kRouteOutcomeComplete) : std::string();
  return r;
}

// Weighs the stage's own result against the server's close reply. For example, a download that
// failed while the reply says delivered, but with no received file found, does not count as
// delivered; unless the caller ended it, the result is not done and without error.
StageOutcome DecideStageClose(const CloseInputs& in) {
  const bool completed = in.stage.done && !in.stage.err;
  const bool confirmed = in.closeReply && in.closeReply->state == kRouteStateClosed;
  if (!confirmed) {
    // The transfer itself succeeded, so a missing close reply does not turn it into a failure.
    // Without that success, an unconfirmed close ends with an error.
    if (completed) return {true, {}};
    return {true, ErrFileRouteClosureUnavailable};
  }
  // A download is delivered only with the verified file at hand.
  const bool delivered = in.closeReply->delivered && (!in.download || in.receivedFileFound);
  if (completed || delivered) return {true, {}};
  if (in.stoppedByServer && !in.callerEnded) return {false, {}};
  if (in.stage.err && !in.callerEnded) return {false, {}};
  // What remains is mainly a stage that the caller ended; its own result, error included, is
  // passed on unchanged.
  return in.stage;
}

// Works on its own copy of the request. It returns the first matching reply that is not pending,
// or the context's error once the deadline passes or the caller cancels.
Result<FileRouteReply> ExchangeFileRoute(const Context& ctx, const FileRouteTaskFields& task, Duration timeout,
                                         FileRouteRequest request, const FileRouteLink& link) {
  if (auto s = StampFileRouteRequest(request, task); !s) return Fail(s.error());
  // Such a request must not fall back to the room socket, so it fails before anything is sent. A
  // plan may fall back.
  if (request.channel == kMySQLChannel && !link.secureConnection) return Fail(ErrSecureTransferUnavailable);
  const bool secure = UsesSecureConnection(request) && link.secureConnection;
  // Only a request that really goes on the secure connection binds its
  // reply to it; a plan sent on the room socket takes its reply from there.
  if (secure && link.noteSecureRequest) link.noteSecureRequest(request.requestID);
  auto text = EncodeFileRouteRequest(request);
  if (!text) return Fail(text.error());

  const auto& clock = ctx.clock();
  const TimePoint deadline = clock->Now() + timeout;
  auto [ectx, cancel] = WithDeadline(ctx, deadline);
  ScopedCancel done(cancel);
  // Due at once, so the first pass of the loop sends without waiting.
  TimePoint nextSend = clock->Now();
  for (;;) {
    // No send at or past the deadline, even before its timer has fired.
    if (clock->Now() >= deadline) ectx.Wait();
    if (ectx.Done()) return Fail(ectx.Err());
    if (clock->Now() >= nextSend) {
      // One send gets its own limit, so a stuck send cannot use up the whole exchange. Its result
      // is ignored because the next tick sends the same text again under the same request
      // identifier.
      auto [sctx, scancel] = WithTimeout(ectx, kFileRouteSendLimit);
      (void)link.send(sctx, *text, secure);
      scancel();
      // Keep the cadence; a slow send skips the ticks it overran.
      const TimePoint now = clock->Now();
      while (nextSend <= now) nextSend += kFileRouteResend;
    }
    // Replies already queued are still read after the queue closes. Once it is closed and empty,
    // waiting on the context avoids a busy loop, and the next pass returns its error.
    if (link.replies->Closed() && link.replies->Size() == 0) {
      ectx.Wait();
      continue;
    }
    // Waits no longer than the next send is due. An empty result just leads back to the top, where
    // the deadline and the resend are tested; discarded and pending replies do the same.
    auto [wctx, wcancel] = WithDeadline(ectx, nextSend);
    auto reply = link.replies->Recv(wctx);
    wcancel();
    if (!reply) continue;
    if (MatchFileRouteReply(request, *reply) == ReplyVerdict::End) return std::move(*reply);
  }
}

// Returns the stage's context and a release function to call when the stage ends. Release cancels
// the context, clears the active attempt and reports whether a stop named this attempt. There is a
// single active slot, so stages must run one after another, and this object must outlive the
// release function.
std::pair<Context, std::function<bool()>> FileRouteStops::Start(const Context& ctx, const std::string& attemptID) {
  auto [stage, cancel] = WithCancel(ctx);
  bool early;
  {
    std::lock_guard lk(mu_);
    active_ = attemptID;
    stop_ = cancel;
    // A stop may arrive before its stage starts; the remembered identifier then cancels the new
    // context right away.
    early = stopped_ == attemptID;
  }
  if (early) cancel();
  auto release = [this, attemptID, cancel] {
    cancel();
    std::lock_guard lk(mu_);
    active_.clear();
    stop_ = CancelFunc();
    return stopped_ == attemptID;
  };
  return {stage, release};
}

std::string FileRouteStops::Active() {
  std::lock_guard lk(mu_);
  return active_;
}

void FileRouteStops::Stop(const std::string& attemptID) {
  CancelFunc c;
  {
    std::lock_guard lk(mu_);
    // Recorded whether or not the attempt is active, so that Start and release can still see it.
    // Only the latest stopped attempt is remembered.
    stopped_ = attemptID;
    if (attemptID == active_) c = stop_;
  }
  c();
}

// The clamp bounds the server's value: a negative or zero lease expires at once, and one above
// kMaxLeaseSeconds is cut to that limit.
FileRouteLease::FileRouteLease(TimePoint now, const FileRouteReply& ready)
    : deadline_(now + std::chrono::seconds(std::clamp<int64_t>(ready.leaseSeconds, 0, kMaxLeaseSeconds))),
      acknowledged_(ready.resumeBytes) {}

Duration FileRouteLease::Left(TimePoint now) const {
  return now >= deadline_ ? Duration::zero() : deadline_ - now;
}

// Time to wait before renewing: half of what is left, but at least a second and not beyond the
// deadline. With 30 s left it is 15 s, with 1.5 s left 1 s, and with 0.4 s left 0.4 s.
Duration FileRouteLease::Wait(TimePoint now) const {
  const Duration left = Left(now);
  return std::min(left, std::max(left / 2, Duration(std::chrono::seconds(1))));
}

Duration FileRouteLease::RenewTimeout(TimePoint now) const { return std::min(Left(now), kFileRouteRenewLimit); }

// A reply with another state or a lease out of range changes nothing and returns false. The new
// deadline counts from when the renewal was sent, so time spent on the way is not added to the
// lease.
bool FileRouteLease::OnRenewReply(TimePoint sentAt, const FileRouteReply& r) {
  if (r.state != kRouteStateLease || r.leaseSeconds < 1 || r.leaseSeconds > kMaxLeaseSeconds) return false;
  deadline_ = sentAt + std::chrono::seconds(r.leaseSeconds);
  // The acknowledged position only moves forward; a reply with a smaller count still extends the
  // lease.
  acknowledged_ = std::max(acknowledged_, r.resumeBytes);
  return true;
}

}  // namespace pelorvane::online
