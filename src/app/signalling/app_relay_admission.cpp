// Private relay admission: one request to the signalling server and a wait of
// at most 3 seconds for its ticket.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/json.h"
#include "core/plugins/private_relay_context.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

constexpr Duration kAdmissionWait = std::chrono::seconds(3);
constexpr size_t kMaxAdmissionResponseBytes = 16384;
constexpr size_t kMaxTicketBytes = 8192;

}  // namespace

// Writes one message on the current socket without outliving ctx: the wait for the writer's lock,
// and then the write's deadline, are both bounded by it. A null expected accepts whichever socket
// is current; otherwise a replaced socket fails the call.
Status App::writeWSWithin(const Context& ctx, std::string_view messageJson,
                          const std::shared_ptr<SignalConn>& expected) {
  std::unique_lock lk(wsWriteMu_, std::defer_lock);
  // Polls instead of blocking, so that a ctx ending while another writer holds the lock ends the
  // wait too.
  while (!lk.try_lock()) {
    if (ctx.WaitFor(kWriteWSRetryTick)) return Fail(ctx.Err());
  }
  std::shared_ptr<SignalConn> conn = wsConn_;
  if (!conn || (expected && expected != conn)) return Fail("transport signaling unavailable");
  // The first try_lock can succeed with ctx already ended, which the loop above would not notice.
  if (ctx.Done()) return Fail(ctx.Err());
  TimePoint deadline = ctx.clock()->Now() + kWriteWSBudget;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  conn->SetWriteDeadline(deadline);
  std::string text(messageJson);
  text.push_back('\n');
  Status st = conn->WriteText(text);
  // The deadline stays on the connection, so it is cleared before the lock is released; a later
  // write would otherwise inherit it.
  conn->SetWriteDeadline(std::nullopt);
  return st;
}

// Registers a one-place queue under a fresh request id, sends the request and waits for
// handleRelayAdmissionResponse to fill the queue. The 3 seconds cover the wait for the writer's
// lock and the write as well as the reply.
Result<common::RelayAdmissionResponse> App::authorizePrivateRelay(const Context& ctx,
                                                                  common::RelayAdmissionRequest req) {
  auto id = RandomHexID(16);
  if (!id) return Fail(id.error());
  req.request_id = *id;
  auto queue = std::make_shared<Chan<common::RelayAdmissionResponse>>(1);
  std::string group, self;
  {
    // Registered before the request is written, so that even an immediate reply finds its queue.
    // Room and client id are read under the same lock and so belong together.
    std::unique_lock lk(mu_);
    relayAdmissionPending_[req.request_id] = queue;
    group = currentGroup_;
    self = clientID_;
  }
  // Takes the entry out on every return path. It holds a reference to req.request_id, so req must
  // not be moved from or given another id before the function returns.
  struct Unregister {
    App& a;
    const std::string& id;
    ~Unregister() {
      std::unique_lock lk(a.mu_);
      a.relayAdmissionPending_.erase(id);
    }
  } unregister{*this, req.request_id};

  auto [wait, cancel] = WithTimeout(ctx, kAdmissionWait);
  ScopedCancel guard(cancel);
  if (group.empty() || self.empty()) return Fail("private relay authorization unavailable");
  common::SignalMessage m;
  m.type = "relay_admission_request";
  m.group_key = group;
  m.sender_id = self;
  auto encoded = common::EncodeJson(req);
  if (!encoded) return Fail("private relay authorization unavailable");
  auto payload = common::JsonValue::FromText(*encoded);
  if (!payload) return Fail("private relay authorization unavailable");
  m.payload = std::move(*payload);
  auto text = common::EncodeSignalMessage(m);
  if (!text || !writeWSWithin(wait, *text)) return Fail("private relay authorization unavailable");

  auto resp = queue->Recv(wait);
  if (!resp) return Fail("private relay authorization timed out");
  // The ticket must be for the node, plugin and client that asked, and still be valid: with the
  // clock at 1000, an expires_at of 1000 is refused and 1001 passes.
  const bool accepted = resp->error.empty() && resp->node_id == req.node_id && resp->plugin_id == req.plugin_id &&
                        resp->client_id == self && !resp->ticket.empty() && resp->ticket.size() <= kMaxTicketBytes &&
                        resp->expires_at > clock_->UnixSeconds();
  if (!accepted) return Fail("private relay authorization rejected");
  return std::move(*resp);
}

void App::handleRelayAdmissionResponse(const common::SignalMessage& msg) {
  auto enc = msg.payload.Encode();
  if (!enc || enc->size() > kMaxAdmissionResponseBytes) return;
  common::RelayAdmissionResponse resp;
  if (!common::DecodeJson(*msg.payload, resp)) return;
  std::shared_ptr<Chan<common::RelayAdmissionResponse>> queue;
  {
    // The queue's pointer is copied under the lock and used after it, so a requester that gives up
    // meanwhile cannot destroy the queue during the send.
    std::shared_lock lk(mu_);
    if (msg.sender_id != common::kServerSenderID || msg.group_key != currentGroup_ || currentGroup_.empty() ||
        resp.client_id != clientID_)
      return;
    auto it = relayAdmissionPending_.find(resp.request_id);
    if (it != relayAdmissionPending_.end()) queue = it->second;
  }
  // The first response decides; a later one does not fit and is lost.
  if (queue) queue->TrySend(std::move(resp));
}

// Node, plugin and request id stay unset here; authorizePrivateRelay fills in the request id for
// each request.
Context App::privateRelayTaskContext(const Context& parent, const TransferTask& task, std::string_view sessionID) {
  common::RelayAdmissionRequest scope;
  scope.task_id = task.ID;
  scope.offer_id = task.OfferID;
  scope.peer_id = task.PeerID;
  scope.session_id = std::string(sessionID);
  return core::WithRelayAdmissionScope(parent, std::move(scope));
}

}  // namespace pelorvane::app
