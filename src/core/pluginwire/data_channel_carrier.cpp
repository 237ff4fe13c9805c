/*
 * Turns the prefixed messages of a shared session into a byte stream and back. The handler
 * installed by the constructor strips the prefix and queues the data, and Read drains that queue
 * through pending_, which keeps the rest of a message between calls. Write cuts its input into
 * prefixed messages and polls while the channel has too much buffered. Handler and carrier share
 * ownership of a State with the queue and a context; cancelling that context ends both directions.
 */
#include "core/pluginwire/data_channel_carrier.h"

#include <algorithm>
#include <cstring>

#include "base/chan.h"
#include "core/p2p/p2p_manager.h"

namespace pelorvane::core::pluginwire {

const Error ErrDataChannelUnavailable = Error::New("data channel is unavailable");

namespace {

class P2PSession : public CarrierSession {
 public:
  explicit P2PSession(std::shared_ptr<core::P2PManager> m) : m_(std::move(m)) {}
  MessageHandler OnMessage() const override { return m_->OnMessage(); }
  void SetOnMessage(MessageHandler h) override { m_->SetOnMessage(std::move(h)); }
  std::optional<size_t> BufferedAmount() override {
    // Held in a local, so the channel that was tested is the one that is asked.
    auto dc = m_->DataChannel();
    if (!dc) return std::nullopt;
    return dc->BufferedAmount();
  }
  Status Send(std::span<const uint8_t> message) override { return m_->Send(message); }

 private:
  std::shared_ptr<core::P2PManager> m_;
};

bool prefixed(std::span<const uint8_t> m) {
  // The length test guards the memcmp. A message of exactly four matching bytes is a carrier
  // message without data.
  return m.size() >= sizeof kCarrierPrefix && std::memcmp(m.data(), kCarrierPrefix, sizeof kCarrierPrefix) == 0;
}

}  // namespace

std::shared_ptr<CarrierSession> P2PCarrierSession(std::shared_ptr<core::P2PManager> m) {
  return std::make_shared<P2PSession>(std::move(m));
}

// What the handler on the session shares with the carrier; it outlives a
// carrier whose handler is still running.
struct TransportPluginDataChannel::State {
  State(Context c, CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
  Context ctx;
  CancelFunc cancel;
  // At 16,384 data bytes a message, as Write cuts them, 128 queued messages hold 2 MiB.
  Chan<Bytes> packets{kCarrierQueue};
};

TransportPluginDataChannel::TransportPluginDataChannel(const Context& ctx, std::shared_ptr<CarrierSession> session)
    : session_(std::move(session)) {
  // A child context lets Close end the carrier without cancelling the caller's ctx, while the end
  // of ctx still reaches the child.
  auto [child, cancel] = WithCancel(ctx);
  s_ = std::make_shared<State>(child, cancel);
  previous_ = session_->OnMessage();
  // Captures the state and the previous handler by value, not this, so a call still running after
  // destruction touches nothing of the carrier itself.
  session_->SetOnMessage([s = s_, previous = previous_](std::span<const uint8_t> m) {
    if (!prefixed(m)) {
      if (previous) previous(m);
      return;
    }
    // Waits for room: the session delivers nothing more meanwhile, which
    // holds the sending peer back. Dropped once the carrier ended.
    s->packets.Send(s->ctx, Bytes(m.begin() + sizeof kCarrierPrefix, m.end()));
  });
}

TransportPluginDataChannel::~TransportPluginDataChannel() { Close(); }

Result<size_t> TransportPluginDataChannel::Read(std::span<uint8_t> buf) {
  std::lock_guard lk(readMu_);
  if (buf.empty()) return size_t(0);
  // A loop and not a single test: a message without data would otherwise make Read return 0, which
  // means end of stream.
  while (pendingAt_ >= pending_.size()) {
    auto next = s_->packets.Recv(s_->ctx);
    // The context is tested even when a packet came, so what is still queued at the end is
    // dropped. The rest of a message already in pending_ is still handed out, because the loop is
    // not entered for it.
    if (!next || s_->ctx.Done()) return size_t(0);
    pending_ = std::move(*next);
    pendingAt_ = 0;
  }
  // With a 16,384-byte message and a buffer of 10,000, the first call returns 10,000 bytes and the
  // next 6,384.
  const size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
  std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  return n;
}

Result<size_t> TransportPluginDataChannel::Write(std::span<const uint8_t> buf) {
  std::lock_guard lk(writeMu_);
  written_ = 0;
  // One buffer serves every message of the call, and its prefix is written once. A buf of 40,000
  // bytes goes out as 16,384, 16,384 and 7,232.
  Bytes message(sizeof kCarrierPrefix + std::min(buf.size(), kCarrierPayload));
  std::memcpy(message.data(), kCarrierPrefix, sizeof kCarrierPrefix);
  size_t done = 0;
  while (done < buf.size()) {
    for (;;) {
      // Asked again after each pause, so a channel that disappears during the wait ends the write.
      auto buffered = session_->BufferedAmount();
      if (!buffered) return Fail(ErrDataChannelUnavailable);
      if (*buffered <= kCarrierBufferedLimit) break;
      if (!s_->ctx.Sleep(kCarrierPoll)) return Fail(s_->ctx.Err());
    }
    if (s_->ctx.Done()) return Fail(s_->ctx.Err());
    const size_t n = std::min(kCarrierPayload, buf.size() - done);
    std::memcpy(message.data() + sizeof kCarrierPrefix, buf.data() + done, n);
    if (auto st = session_->Send(std::span<const uint8_t>(message.data(), sizeof kCarrierPrefix + n)); !st) {
      return Fail(st.error());
    }
    done += n;
    // Counts data without prefixes and is updated per message, so it is right even when a later
    // Send fails.
    written_ = done;
  }
  return done;
}

Status TransportPluginDataChannel::Close() {
  // Runs once for an explicit Close followed by the destructor; a second run could overwrite a
  // handler installed in between. Cancelling comes first, to release a handler waiting for room in
  // the queue.
  std::call_once(once_, [&] {
    s_->cancel();
    session_->SetOnMessage(previous_);
  });
  return Ok();
}

size_t TransportPluginDataChannel::Written() const { return written_; }

}  // namespace pelorvane::core::pluginwire
