/*
 * Carries one peer session's envelopes: outgoing ones are marshalled to JSON and handed to the
 * signalling sender within the caller's own call, while incoming ones wait in a bounded channel
 * for the session to read.
 */
#include "folder/sync/transport.h"

#include "common/json_value.h"

namespace pelorvane::folder {

Status WSTransport::Send(const Context& ctx, const MessageEnvelope* env) {
  if (!env) return Fail("WSTransport.Send: nil envelope");
  if (!sender_) return Fail("WSTransport.Send: nil sender");
  auto kind = envelopeTypeToSignal(env->Type);
  if (!kind) return Fail(kind.error());
  if (ctx.Done()) return Fail(ctx.Err());
  auto text = MarshalEnvelope(*env);
  if (!text) return Fail(text.error());
  auto payload = common::JsonValue::FromText(*text);
  if (!payload) return Fail(payload.error());
  common::SignalMessage msg;
  msg.type = *kind;
  msg.group_key = roomID_;
  msg.sender_id = env->FromDevice;
  msg.payload = std::move(*payload);
  return sender_->SendSignal(msg);
}

void WSTransport::PushIncoming(EnvelopeRef env) {
  // Close sets closed_ and closes in_ under this same lock, so an envelope can't be pushed into a
  // channel already closed.
  std::lock_guard lk(mu_);
  if (closed_) return;
  (void)in_.TrySend(std::move(env));
}

Status WSTransport::Close() {
  std::call_once(closeOnce_, [this] {
    std::lock_guard lk(mu_);
    closed_ = true;
    in_.Close();
  });
  return Ok();
}

}  // namespace pelorvane::folder
