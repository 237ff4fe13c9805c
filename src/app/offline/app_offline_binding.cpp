// The offline identity and the room binding: a challenge the server sends
// over the room socket, redeemed over HTTPS, so that the service knows the
// holder of the offline identity is this member of the room.
#include <nlohmann/json.hpp>

#include "app/offline/offline_rooms.h"
#include "app/signalling/signal_conn.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "auth/login_state.h"
#include "base/crypto.h"
#include "common/signal_message.h"
#include "config/deployment.h"
#include "offline/proof.h"
#include "offline/records.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

// Links a room membership to the offline identity in one exchange. ensureOfflineRoomBinding joins
// or starts an OfflineRoomBinding; the starter writes a request to the room socket, waits for the
// challenge that receiveOfflineChallenge hands over, redeems it over HTTP and lets
// finishOfflineBinding publish the outcome, while other callers wait for the record's done event.
// The current record is offline_.bind, guarded by offlineBindMu_. Where the login's transition
// mutex is needed too, it is taken first.
constexpr Duration kBindAttempt = std::chrono::seconds(12);
// A finished binding serves later callers for 14 minutes on clock_->Now(); the next caller after
// that starts a new one.
constexpr Duration kBindReuse = std::chrono::seconds(840);
// The write runs inside the host's WithRoomSocket, so this bounds how long a stalled connection
// can hold up other writers.
constexpr Duration kBindWriteDeadline = std::chrono::seconds(2);

const Error ErrBindRoom("当前房间未能绑定离线身份，请检查房间连接后重试");
const Error ErrIdentityMode("请选择有效的离线身份");

// 128 random bits as 26 characters of the base32 alphabet.
Result<std::string> bindRequestID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : *raw) {
    // Older bits fall off the top of acc, which does no harm: at most 4 bits are left over from
    // the last round, so at most 12 are in use here.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 128 bits make 25 groups of 5 with 3 bits left; these are padded with two zero bits to give the
  // 26th character.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace

Context OfflineRooms::offlineLifetime() const { return host_->Lifetime(); }

// Holds the login's transition mutex, when there is a login, across the change and the clean-up,
// so that beginOfflineBinding and finishOfflineBinding see the time before or after both. Asking
// for the mode already in force leaves the binding and the receives alone.
Status OfflineRooms::SetOfflineRoomIdentity(std::string_view mode) {
  auto http = host_->AccountHTTP();
  if (!http) return Fail(auth::ErrOfflineUnavailable);
  if (mode != "auto" && mode != "guest") return Fail(ErrIdentityMode);
  auto login = host_->AccountLogin();
  std::unique_lock<std::mutex> transition;
  if (login) transition = std::unique_lock(login->TransitionMutex());
  auto changed = http->SetOfflineGuestOnly(mode == "guest");
  if (!changed) return Fail(changed.error());
  if (*changed) {
    clearOfflineRoomBinding();
    cancelOfflineReceives();
  }
  return Ok();
}

Status OfflineRooms::offlineRequest(std::string_view method, std::string_view suffix, const json* body, json* out) {
  auto http = host_->AccountHTTP();
  if (!http) return Fail(auth::ErrOfflineUnavailable);
  return http->OfflineRequest(offlineLifetime(), method, "/api/pv/offline/" + std::string(suffix), body, out);
}

// Reads the identity's generation before binding and sends the request with that value, so a
// switch of identity while the binding is made is not silently taken over by the request.
Status OfflineRooms::offlineBoundRequest(std::string_view room, std::string_view method, std::string_view suffix,
                                         const json* body, json* out) {
  auto http = host_->AccountHTTP();
  if (!http) return Fail(auth::ErrOfflineUnavailable);
  const uint64_t g = http->OfflineGeneration();
  if (Status st = ensureOfflineRoomBinding(room); !st) return st;
  return http->OfflineRequestAt(offlineLifetime(), g, method, "/api/pv/offline/" + std::string(suffix), body, out);
}

Result<bool> OfflineRooms::offlineIdentityActive() {
  auto http = host_->AccountHTTP();
  if (!http) return Fail(auth::ErrOfflineUnavailable);
  return http->OfflineActive();
}

// Gives the socket and member only while room is the joined one and the socket's TLS state passes
// the check at the current wall time. Callers ask again after each wait, because any of this may
// have changed meanwhile.
std::optional<std::pair<std::shared_ptr<SignalConn>, std::string>> OfflineRooms::currentOfflineSocket(
    std::string_view room) {
  auto [group, member] = host_->RoomAndMember();
  if (group.empty() || group != room || member.empty()) return std::nullopt;
  std::shared_ptr<SignalConn> conn = host_->RoomSocket();
  if (!conn) return std::nullopt;
  auto http = host_->AccountHTTP();
  if (!http) return std::nullopt;
  if (!offline::VerifiedOfflineTLS(http->OfflineAccountHost(), config::kProductServerHostName, conn->TLS(),
                                   clock_->WallNow()))
    return std::nullopt;
  return std::make_pair(conn, member);
}

// Returns the record to use and whether the caller has to carry it out. With true the caller must
// run redeemOfflineBinding and then finishOfflineBinding, or waiters would not be woken; with a
// null record err holds the reason.
std::pair<std::shared_ptr<OfflineRoomBinding>, bool> OfflineRooms::beginOfflineBinding(std::string_view room,
                                                                                       Status& err) {
  auto http = host_->AccountHTTP();
  auto login = host_->AccountLogin();
  std::lock_guard transition(login->TransitionMutex());
  if (login->Closed()) {
    err = Fail(auth::ErrOfflineSwitched);
    return {nullptr, false};
  }
  auto session = http->OfflineSession();
  if (!session) {
    err = Fail(session.error());
    return {nullptr, false};
  }
  const uint64_t g = session->first;
  auto socket = currentOfflineSocket(room);
  if (!socket) {
    err = Fail(ErrBindRoom);
    return {nullptr, false};
  }
  std::lock_guard lk(offlineBindMu_);
  if (auto& cur = offline_.bind) {
    const bool same = cur->conn == socket->first && cur->room == room && cur->device == socket->second &&
                      cur->generation == g;
    // A finished record's context is already cancelled, so a bound one is judged by validUntil
    // alone: bound at second 0, it is reused at 839 and replaced at 840. A pending one counts
    // until its context ends.
    const bool pending = !cur->validUntil && !cur->ctx.Done();
    const bool bound = cur->validUntil && clock_->Now() < *cur->validUntil;
    if (same && (pending || bound)) return {cur, false};
    cur->cancel();  // superseded: nothing is sent for it
  }
  auto id = bindRequestID();
  if (!id) {
    err = Fail(ErrBindRoom);
    // The old record was cancelled just above, so it must not stay behind as the current one.
    offline_.bind.reset();
    return {nullptr, false};
  }
  auto b = std::make_shared<OfflineRoomBinding>();
  b->conn = socket->first;
  b->room = std::string(room);
  b->device = socket->second;
  b->request = std::move(*id);
  b->generation = g;
  // One limit of 12 seconds covers the request, the wait for the challenge and the redeeming
  // together.
  std::tie(b->ctx, b->cancel) = WithTimeout(offlineLifetime(), kBindAttempt);
  offline_.bind = b;
  return {b, true};
}

Status OfflineRooms::redeemOfflineBinding(const std::shared_ptr<OfflineRoomBinding>& b) {
  if (!writeOfflineSignal(b, "offline_bind_request")) return Fail(ErrBindRoom);
  auto challenge = b->challenge.Recv(b->ctx);
  if (!challenge) return Fail(ErrBindRoom);
  // The socket may have been replaced during the wait; the challenge belongs to the connection it
  // was requested on.
  auto socket = currentOfflineSocket(b->room);
  if (!socket || socket->first != b->conn || b->ctx.Done()) return Fail(ErrBindRoom);
  auto http = host_->AccountHTTP();
  json body = {{"roomKey", b->room}, {"deviceId", b->device}, {"challenge", *challenge}};
  json reply;
  if (Status st = http->OfflineBinding(b->ctx, b->generation, body, &reply); !st) return st;
  // value() throws on anything but an object, hence the first test. The null default makes a
  // missing status compare unequal to "bound" like any wrong one.
  if (!reply.is_object() || reply.value("status", json()) != json("bound")) return Fail(ErrBindRoom);
  return Ok();
}

// Publishes the outcome for all waiters. Even a successful redeem becomes ErrBindRoom when the
// record was superseded or the socket, identity or context has changed since.
Status OfflineRooms::finishOfflineBinding(const std::shared_ptr<OfflineRoomBinding>& b, Status result) {
  auto http = host_->AccountHTTP();
  auto login = host_->AccountLogin();
  std::lock_guard transition(login->TransitionMutex());
  auto socket = currentOfflineSocket(b->room);
  bool current = false;
  {
    std::lock_guard lk(offlineBindMu_);
    current = offline_.bind == b;
    if (!current || !socket || socket->first != b->conn || http->OfflineGeneration() != b->generation ||
        b->ctx.Done())
      result = Fail(ErrBindRoom);
    if (current) {
      // Dropping a failed record lets the next caller try afresh at once.
      if (!result)
        offline_.bind.reset();
      else
        b->validUntil = clock_->Now() + kBindReuse;
    }
    b->err = result ? Error() : result.error();
    b->failed = !result;
    // Fired after err and failed are set and under the same lock, so a woken waiter reads the
    // final result.
    b->done.Fire();
  }
  b->cancel();
  // Done after offlineBindMu_ is released, since it writes to the socket. A superseded record
  // sends nothing, as a newer one may be using the same connection.
  if (current && !result) unbindOfflineSocket(b);
  return result;
}

Status OfflineRooms::ensureOfflineRoomBinding(std::string_view room) {
  if (!host_->AccountHTTP() || !host_->AccountLogin()) return Fail(auth::ErrOfflineSwitched);
  Status err = Ok();
  auto [b, started] = beginOfflineBinding(room, err);
  if (!b) return err;
  if (started) return finishOfflineBinding(b, redeemOfflineBinding(b));
  // A waiter relies on the starter to fire the event; its own wait ends early only with the
  // offline lifetime.
  if (!b->done.Wait(offlineLifetime())) return Fail(ErrBindRoom);
  // The result is of use only if the socket and identity are still those it was made for.
  auto socket = currentOfflineSocket(room);
  if (!socket || socket->first != b->conn || host_->AccountHTTP()->OfflineGeneration() != b->generation)
    return Fail(ErrBindRoom);
  std::lock_guard lk(offlineBindMu_);
  if (b->failed) return Fail(b->err);
  return Ok();
}

void OfflineRooms::receiveOfflineChallenge(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) {
  if (msg.sender_id != "server") return;
  auto c = offline::DecodeBindChallenge(msg.payload.get());
  if (!c) return;
  std::lock_guard lk(offlineBindMu_);
  auto& b = offline_.bind;
  // A challenge must match the pending record in connection, room, request ID and device; late
  // ones, after the deadline or once bound, are ignored.
  if (!b || b->conn != conn || msg.group_key != b->room || c->requestID != b->request || c->deviceID != b->device ||
      b->ctx.Done() || b->validUntil)
    return;
  b->challenge.TrySend(std::move(c->challenge));  // a second one is dropped
}

// Compares the socket inside the callback, where the host holds its write lock, and not before it.
Status OfflineRooms::writeOfflineSignal(const std::shared_ptr<OfflineRoomBinding>& b, std::string_view kind) {
  return host_->WithRoomSocket([&](const std::shared_ptr<SignalConn>& current) -> Status {
    if (!current || current != b->conn) return Fail(ErrBindRoom);
    json payload = nullptr;
    if (kind == "offline_bind_request") {
      // Only the bind request needs a live context: "offline_unbind" goes out after the record was
      // cancelled, with a null payload.
      if (b->ctx.Done()) return Fail(ErrBindRoom);
      payload = {{"request_id", b->request}};
    }
    common::SignalMessage m{std::string(kind), b->room, b->device, common::JsonValue(payload)};
    auto text = common::EncodeSignalMessage(m);
    if (!text) return Fail(text.error());
    b->conn->SetWriteDeadline(clock_->Now() + kBindWriteDeadline);
    Status st = b->conn->WriteText(*text);
    // Cleared on failure too, so later writes on this socket do not inherit the deadline.
    b->conn->SetWriteDeadline(std::nullopt);
    return st;
  });
}

void OfflineRooms::unbindOfflineSocket(const std::shared_ptr<OfflineRoomBinding>& b) {
  // If the server cannot be told, the connection is given up instead of being used on with a
  // binding that should be gone.
  if (!writeOfflineSignal(b, "offline_unbind")) b->conn->Close();
}

// Takes the record out under the lock, then cancels it and writes to the socket without the lock.
void OfflineRooms::clearOfflineRoomBinding() {
  std::shared_ptr<OfflineRoomBinding> b;
  {
    std::lock_guard lk(offlineBindMu_);
    b = std::move(offline_.bind);
    offline_.bind.reset();
  }
  if (!b) return;
  b->cancel();
  unbindOfflineSocket(b);
}

}  // namespace pelorvane::app
