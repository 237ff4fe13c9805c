/*
 * Runs data channels over one SCTP association, each open channel on its own stream. The host maps
 * stream ids to channels: transport callbacks enter through it and go to the channel found there,
 * while sends go from the channel straight to the transport. Channels added before the association
 * is up wait in a list, and later ones are opened by a task posted to the event thread. Closing
 * resets the stream and waits for the far end's reset. Where both locks are held, the host's is
 * taken before the channel's, and application handlers run with neither held.
 */
#include "core/webrtc/data_channel.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace pelorvane::core::webrtc {

const Error ErrDataChannelNotOpen("data channel is not open");
const Error ErrDataChannelMessageTooLarge("data channel: message too large");

std::string_view DataChannelStateName(DataChannelState s) {
  switch (s) {
    case DataChannelState::Connecting: return "connecting";
    case DataChannelState::Open: return "open";
    case DataChannelState::Closing: return "closing";
    case DataChannelState::Closed: return "closed";
  }
  return "unknown";
}

namespace {

using Bytes = std::vector<uint8_t>;

// Establishment protocol messages.
constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kTypeReliable = 0x00;
constexpr uint8_t kTypeRexmit = 0x01;
constexpr uint8_t kTypeTimed = 0x02;
constexpr uint8_t kTypeUnorderedBit = 0x80;

// Limits for each channel on messages that arrive before there is a handler. Reaching either one
// drops the new message, not the oldest.
constexpr size_t kMaxHeldMessages = 4096;
constexpr size_t kMaxHeldBytes = 32 << 20;

// Network byte order: 0x0102 goes out as 01 02, and getU16 reads it back as 258.
void putU16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void putU32(Bytes& b, uint32_t v) {
  putU16(b, static_cast<uint16_t>(v >> 16));
  putU16(b, static_cast<uint16_t>(v));
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t getU32(const uint8_t* p) { return uint32_t(getU16(p)) << 16 | getU16(p + 2); }

struct OpenMessage {
  std::string label;
  DataChannelInit init;
};

// The message has room for one limit, so maxRetransmits wins when both are set. The lengths travel
// in 16 bits, so label and protocol must each fit in 65535 bytes.
Bytes encodeOpen(const std::string& label, const DataChannelInit& init) {
  uint8_t type = kTypeReliable;
  uint32_t param = 0;
  if (init.maxRetransmits) {
    type = kTypeRexmit;
    param = *init.maxRetransmits;
  } else if (init.maxPacketLifeTime) {
    type = kTypeTimed;
    param = *init.maxPacketLifeTime;
  }
  // The bit combines with each of the three types: unordered with 3 retransmissions gives type
  // 0x81 and parameter 3.
  if (!init.ordered) type |= kTypeUnorderedBit;
  Bytes b;
  b.reserve(12 + label.size() + init.protocol.size());
  b.push_back(kDcepOpen);
  b.push_back(type);
  putU16(b, 0);  // priority
  putU32(b, param);
  putU16(b, static_cast<uint16_t>(label.size()));
  putU16(b, static_cast<uint16_t>(init.protocol.size()));
  b.insert(b.end(), label.begin(), label.end());
  b.insert(b.end(), init.protocol.begin(), init.protocol.end());
  return b;
}

std::optional<OpenMessage> decodeOpen(const Bytes& b) {
  if (b.size() < 12 || b[0] != kDcepOpen) return std::nullopt;
  uint8_t type = b[1];
  uint32_t param = getU32(&b[4]);
  size_t labelLen = getU16(&b[8]);
  size_t protoLen = getU16(&b[10]);
  // The lengths come from the far end and must be checked before the copies below. Extra bytes are
  // tolerated: a 4-byte label without a protocol needs 16 bytes, and a message of 20 passes too.
  if (12 + labelLen + protoLen > b.size()) return std::nullopt;
  OpenMessage m;
  m.label.assign(reinterpret_cast<const char*>(&b[12]), labelLen);
  m.init.protocol.assign(reinterpret_cast<const char*>(&b[12 + labelLen]), protoLen);
  m.init.ordered = !(type & kTypeUnorderedBit);
  switch (type & ~kTypeUnorderedBit) {
    case kTypeReliable: break;
    // Capped rather than cut: 70000 becomes 65535, where a bare cast would give 4464.
    case kTypeRexmit: m.init.maxRetransmits = static_cast<uint16_t>(std::min<uint32_t>(param, 0xffff)); break;
    case kTypeTimed: m.init.maxPacketLifeTime = param; break;
    default: return std::nullopt;
  }
  return m;
}

}  // namespace

// ---------------------------------------------------------------- channel

struct DataChannel::Impl : std::enable_shared_from_this<DataChannel::Impl> {
  std::string label;
  DataChannelInit init;

  // Label and init are filled in before the channel is shared and do not change afterwards, so
  // they are read without this lock.
  mutable std::mutex mu;
  DataChannelState state = DataChannelState::Connecting;
  std::optional<uint16_t> id;
  std::weak_ptr<DataChannelHost::Impl> host;
  // Set by the far end's acknowledgement, or from the start for a channel the far end opened.
  // Until then messages go out ordered.
  bool acked = false;
  size_t threshold = 0;
  // Set when a send leaves more than threshold bytes buffered and cleared when the low event
  // fires, so each rise gives at most one event.
  bool above = false;
  std::shared_ptr<Timer> closeTimer;  // bounds the wait for the far end's reset

  // Event thread only.
  std::deque<std::pair<Bytes, bool>> held;
  size_t heldBytes = 0;

  CallbackSlot<> onOpen;
  CallbackSlot<> onClose;
  CallbackSlot<const Error&> onError;
  CallbackSlot<std::span<const uint8_t>, bool> onMessage;
  CallbackSlot<> onLow;

  std::shared_ptr<SctpTransport> sctpLocked() const;

  void clearHandlers() {
    onOpen.Set(nullptr);
    onClose.Set(nullptr);
    onError.Set(nullptr);
    onMessage.Set(nullptr);
    onLow.Set(nullptr);
  }

  // Moves to closed once; the close handler runs and every handler is
  // dropped (they may hold the channel).
  void closed() {
    std::shared_ptr<Timer> timer;
    {
      std::lock_guard lk(mu);
      if (state == DataChannelState::Closed) return;
      state = DataChannelState::Closed;
      timer = std::move(closeTimer);
    }
    // From here on the lock is released: a close handler that asks for State() would otherwise
    // lock mu a second time, and std::mutex does not allow that.
    if (timer) timer->Stop();
    onClose();
    clearHandlers();
  }

  // Event thread: deliver or hold.
  void deliver(Bytes&& data, bool binary) {
    // While older messages are held, a new one joins them even if a handler is set, because
    // delivering it now would overtake them. A handler call that returns false falls through to
    // holding as well.
    if (held.empty() && !onMessage.Empty()) {
      if (onMessage(std::span<const uint8_t>(data), binary)) return;
    }
    // Messages are counted as well as bytes because empty ones add nothing to heldBytes.
    if (held.size() >= kMaxHeldMessages || heldBytes + data.size() > kMaxHeldBytes) {
      onError(Error("data channel: message dropped, no handler"));
      return;
    }
    heldBytes += data.size();
    held.emplace_back(std::move(data), binary);
  }
  void replay() {
    // The slot is looked at again on each pass, since a handler may remove itself; the remaining
    // messages then stay held for the next one.
    while (!held.empty() && !onMessage.Empty()) {
      auto m = std::move(held.front());
      held.pop_front();
      heldBytes -= m.first.size();
      onMessage(std::span<const uint8_t>(m.first), m.second);
    }
  }

  // Queues the message; flush: and hands what is queued to SCTP's sending.
  Status send(uint32_t ppid, uint32_t emptyPpid, std::span<const uint8_t> data, bool flush = true);
};

// The transport, role and clock are set before the callbacks are attached and stay fixed. The lock
// mu guards the two flags and the four containers of channels and stream ids.
struct DataChannelHost::Impl : std::enable_shared_from_this<DataChannelHost::Impl> {
  std::shared_ptr<SctpTransport> sctp;
  DtlsRole role = DtlsRole::Client;
  std::shared_ptr<Clock> clock;

  std::mutex mu;
  bool up = false;
  bool closedAll = false;
  std::map<uint16_t, std::shared_ptr<DataChannel::Impl>> bySid;
  std::vector<std::shared_ptr<DataChannel::Impl>> waiting;
  // Channels whose opening was posted to the event thread and has not run.
  std::vector<std::shared_ptr<DataChannel::Impl>> opening;
  // Streams of channels closed without the far end's reset: not reused
  // until that reset comes, so late messages reach no new channel.
  std::set<uint16_t> retired;

  CallbackSlot<std::shared_ptr<DataChannel>> onRemote;
  CallbackSlot<SctpState> onAssociation;

  std::shared_ptr<DataChannel::Impl> find(uint16_t sid) {
    std::lock_guard lk(mu);
    auto it = bySid.find(sid);
    return it == bySid.end() ? nullptr : it->second;
  }
  void forget(uint16_t sid) {
    std::lock_guard lk(mu);
    bySid.erase(sid);
  }

  // Lowest free stream id of our parity; nullopt when none is left.
  std::optional<uint16_t> allocateLocked() {
    uint32_t limit = sctp->MaxStreams();
    // Without this fallback a limit of 0 would leave the loop below with no id to offer.
    if (limit == 0) limit = sctp->Config().streams;
    // The client takes even ids and the server odd ones, so both ends can open channels at once
    // without choosing the same stream. With a limit of 4 the client has 0 and 2, the server 1 and
    // 3.
    for (uint32_t sid = role == DtlsRole::Client ? 0 : 1; sid < limit && sid < 65535; sid += 2)
      if (!bySid.count(static_cast<uint16_t>(sid)) && !retired.count(static_cast<uint16_t>(sid)))
        return static_cast<uint16_t>(sid);
    return std::nullopt;
  }

  // Event thread: gives a local channel its stream and sends the open message.
  void openLocal(const std::shared_ptr<DataChannel::Impl>& ch) {
    std::optional<uint16_t> sid;
    {
      std::lock_guard lk(mu);
      // For a posted channel, leaving opening and entering bySid happen under one hold of mu, so
      // closeAll finds it in one or the other.
      std::erase(opening, ch);
      if (closedAll) return;
      {
        std::lock_guard clk(ch->mu);
        // Close may have run while the task was queued; such a channel gets no stream.
        if (ch->state != DataChannelState::Connecting) return;
      }
      sid = allocateLocked();
      if (sid) bySid[*sid] = ch;
    }
    if (!sid) {
      ch->onError(Error("data channel: no stream id left"));
      ch->closed();
      return;
    }
    auto st = sctp->Send(*sid, kPpidDcep, encodeOpen(ch->label, ch->init), SctpSendOptions{.uncounted = true});
    if (!st) {
      forget(*sid);
      ch->onError(st.error());
      ch->closed();
      return;
    }
    {
      // The channel opens once its open message is handed over, without waiting for the
      // acknowledgement, so the application can send at once. The id and the state change together
      // because send() needs both.
      std::lock_guard lk(ch->mu);
      ch->id = sid;
      ch->state = DataChannelState::Open;
    }
    ch->onOpen();
  }

  void onConnected() {
    std::vector<std::shared_ptr<DataChannel::Impl>> ws;
    {
      // The list is swapped out so that the channels can be opened without the lock, which
      // openLocal takes itself.
      std::lock_guard lk(mu);
      up = true;
      ws.swap(waiting);
    }
    for (auto& ch : ws) openLocal(ch);
  }

  void onDcep(uint16_t sid, const Bytes& data) {
    if (data.empty()) return;
    if (data[0] == kDcepAck) {
      if (auto ch = find(sid)) {
        std::lock_guard lk(ch->mu);
        ch->acked = true;
      }
      return;
    }
    auto open = decodeOpen(data);
    // An open message that does not decode is dropped without an answer, and no stream is taken.
    if (!open) return;
    auto ch = std::make_shared<DataChannel::Impl>();
    ch->label = std::move(open->label);
    ch->init = std::move(open->init);
    ch->host = weak_from_this();
    ch->id = sid;
    // The far end's open message is already here, so nothing we send can arrive ahead of it and
    // there is no acknowledgement to wait for.
    ch->acked = true;
    ch->state = DataChannelState::Open;
    {
      std::lock_guard lk(mu);
      if (closedAll || bySid.count(sid) || retired.count(sid)) return;  // a stream in use is not taken over
      bySid[sid] = ch;
    }
    Bytes ack{kDcepAck};
    // Sent before the application learns of the channel, so the acknowledgement is handed over
    // ahead of anything a handler sends on this stream.
    if (auto st = sctp->Send(sid, kPpidDcep, ack, SctpSendOptions{.uncounted = true}); !st) {
      forget(sid);
      return;
    }
    // The application can set its handlers inside this call, which is why onOpen comes after it;
    // the other way round nobody would be listening.
    onRemote(DataChannel::Wrap(ch));
    ch->onOpen();
  }

  void onMessage(uint16_t sid, uint32_t ppid, Bytes&& data) {
    if (ppid == kPpidDcep) return onDcep(sid, data);
    auto ch = find(sid);
    if (!ch) return;
    {
      std::lock_guard lk(ch->mu);
      // Data that still arrives after Close is dropped here, not held.
      if (ch->state != DataChannelState::Open) return;
    }
    switch (ppid) {
      case kPpidString:
      case kPpidStringPartial: ch->deliver(std::move(data), false); break;
      case kPpidBinary:
      case kPpidBinaryPartial: ch->deliver(std::move(data), true); break;
      // The single byte that carried an empty message is thrown away, and the handler gets an
      // empty span.
      case kPpidStringEmpty: ch->deliver({}, false); break;
      case kPpidBinaryEmpty: ch->deliver({}, true); break;
      default: break;
    }
  }

  void onIncomingReset(uint16_t sid) {
    {
      std::lock_guard lk(mu);
      if (retired.erase(sid)) return;  // the late answer to a close that gave up waiting
    }
    auto ch = find(sid);
    if (!ch) return;
    bool reciprocate;
    {
      std::lock_guard lk(ch->mu);
      // In Closing our own reset has gone out and this is the answer. In another state the far end
      // began the close, and our side of the stream still has to be reset.
      reciprocate = ch->state != DataChannelState::Closing;
    }
    if (reciprocate) (void)sctp->ResetStream(sid);
    forget(sid);
    ch->closed();
  }

  void onBuffered(uint16_t sid) {
    auto ch = find(sid);
    if (!ch) return;
    bool fire = false;
    {
      std::lock_guard lk(ch->mu);
      // With a threshold of 1000, a send that leaves 1500 bytes sets above. A fall to 1200 does
      // nothing, a fall to 1000 fires once, and further falls are silent until another send goes
      // over the threshold.
      if (ch->above && sctp->BufferedAmount(sid) <= ch->threshold) {
        ch->above = false;
        fire = true;
      }
    }
    if (fire) ch->onLow();
  }

  // Event thread: the far end never answered our reset; close here.
  void closeWaitOver(const std::shared_ptr<DataChannel::Impl>& ch, uint16_t sid) {
    {
      std::lock_guard clk(ch->mu);
      if (ch->state != DataChannelState::Closing) return;
    }
    {
      std::lock_guard lk(mu);
      auto it = bySid.find(sid);
      // The stream may have passed to another channel by now, so the entry is removed and the id
      // retired just when it still belongs to ch.
      if (it != bySid.end() && it->second == ch) {
        bySid.erase(it);
        retired.insert(sid);
      }
    }
    ch->closed();
  }

  void closeAll() {
    std::vector<std::shared_ptr<DataChannel::Impl>> all;
    {
      std::lock_guard lk(mu);
      if (closedAll) return;
      closedAll = true;
      for (auto& [sid, ch] : bySid) all.push_back(ch);
      for (auto& ch : waiting) all.push_back(ch);
      for (auto& ch : opening) all.push_back(ch);
      bySid.clear();
      waiting.clear();
      opening.clear();
    }
    // Run without mu, because a close handler may call back into the host, for example Add, which
    // takes it.
    for (auto& ch : all) ch->closed();
    // The association handler is left in place: the transport's state callback calls it after this
    // method with the final state.
    onRemote.Set(nullptr);
  }
};

// Null when the channel was never added to a host or the host is gone. The returned pointer keeps
// the transport alive while the caller uses it.
std::shared_ptr<SctpTransport> DataChannel::Impl::sctpLocked() const {
  auto h = host.lock();
  return h ? h->sctp : nullptr;
}

Status DataChannel::Impl::send(uint32_t ppid, uint32_t emptyPpid, std::span<const uint8_t> data, bool flush) {
  static const uint8_t kZero = 0;
  std::unique_lock lk(mu);
  // Messages sent while still connecting are refused, not queued for later.
  if (state != DataChannelState::Open || !id) return Fail(ErrDataChannelNotOpen);
  auto sctp = sctpLocked();
  if (!sctp) return Fail(ErrDataChannelNotOpen);
  // Queued under the channel's lock (so that it comes before a close's
  // reset), sent after it: the sending may take a while.
  SctpSendOptions opts;
  opts.later = true;
  // An unordered message could overtake the open message and reach a stream the far end does not
  // know yet, so order is forced until the acknowledgement.
  opts.ordered = init.ordered || !acked;
  opts.maxRetransmits = init.maxRetransmits;
  opts.maxLifetimeMs = init.maxPacketLifeTime;
  Status st = Ok();
  if (data.empty()) {
    // An empty message travels as one byte that is not the application's.
    SctpSendOptions one = opts;
    one.uncounted = true;
    st = sctp->Send(*id, emptyPpid, std::span<const uint8_t>(&kZero, 1), one);
  } else {
    st = sctp->Send(*id, ppid, data, opts);
  }
  if (!st) {
    if (errors::Is(st.error(), ErrSctpMessageTooLarge)) return Fail(ErrDataChannelMessageTooLarge);
    return st;
  }
  // Exactly at the threshold does not count as above, so no low event follows.
  if (sctp->BufferedAmount(*id) > threshold) above = true;
  lk.unlock();
  if (flush) sctp->Flush();
  return Ok();
}

std::shared_ptr<DataChannel> DataChannel::Create(std::string label, DataChannelInit init) {
  auto impl = std::make_shared<Impl>();
  impl->label = std::move(label);
  impl->init = std::move(init);
  return std::shared_ptr<DataChannel>(new DataChannel(std::move(impl)));
}

DataChannel::~DataChannel() = default;

std::string DataChannel::Label() const { return impl_->label; }
std::string DataChannel::Protocol() const { return impl_->init.protocol; }
bool DataChannel::Ordered() const { return impl_->init.ordered; }
std::optional<uint16_t> DataChannel::Id() const {
  std::lock_guard lk(impl_->mu);
  return impl_->id;
}
DataChannelState DataChannel::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

Status DataChannel::Send(std::span<const uint8_t> data) { return impl_->send(kPpidBinary, kPpidBinaryEmpty, data); }
// Stops at the first failure and returns how many messages from the front were queued; those are
// still flushed. If the second of three is too large, the result is 1 with
// ErrDataChannelMessageTooLarge, and the third is not tried.
std::pair<size_t, Status> DataChannel::SendMany(std::span<const std::span<const uint8_t>> messages) {
  size_t taken = 0;
  Status st = Ok();
  for (auto m : messages) {
    st = impl_->send(kPpidBinary, kPpidBinaryEmpty, m, false);
    if (!st) break;
    ++taken;
  }
  if (taken > 0) {
    std::shared_ptr<SctpTransport> sctp;
    {
      std::lock_guard lk(impl_->mu);
      sctp = impl_->sctpLocked();
    }
    if (sctp) sctp->Flush();
  }
  return {taken, st};
}
Status DataChannel::SendText(std::string_view text) {
  return impl_->send(kPpidString, kPpidStringEmpty,
                     std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

size_t DataChannel::BufferedAmount() const {
  std::lock_guard lk(impl_->mu);
  auto sctp = impl_->sctpLocked();
  return sctp && impl_->id ? sctp->BufferedAmount(*impl_->id) : 0;
}
size_t DataChannel::BufferedAmountLowThreshold() const {
  std::lock_guard lk(impl_->mu);
  return impl_->threshold;
}
// Changing the threshold fires nothing by itself; the new value counts from the next send or the
// next fall in the buffered amount.
void DataChannel::SetBufferedAmountLowThreshold(size_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->threshold = bytes;
}

// A channel without a stream closes at once. One with a stream turns to Closing and stays there
// until the far end's reset, the timer or the end of the association closes it.
void DataChannel::Close() {
  std::shared_ptr<SctpTransport> sctp;
  uint16_t sid = 0;
  bool now = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->state == DataChannelState::Closing || impl_->state == DataChannelState::Closed) return;
    sctp = impl_->sctpLocked();
    if (impl_->id && sctp) {
      // Set before the reset goes out, so that send() refuses from now on and onIncomingReset
      // takes the far end's reset as the answer.
      impl_->state = DataChannelState::Closing;
      sid = *impl_->id;
    } else {
      now = true;
    }
  }
  if (now) {
    if (auto h = impl_->host.lock()) {
      std::lock_guard lk(h->mu);
      // A channel still in opening is not removed here; openLocal finds it no longer connecting
      // and drops it.
      std::erase(h->waiting, impl_);
    }
    impl_->closed();
    return;
  }
  auto host = impl_->host.lock();
  // If the reset cannot be sent no answer will come, so the stream id is released and the channel
  // closed straight away.
  if (!host || !sctp->ResetStream(sid)) {
    if (host) host->forget(sid);
    impl_->closed();
    return;
  }
  // A far end that never answers the reset must not leave the channel
  // closing for ever.
  std::weak_ptr<DataChannelHost::Impl> weakHost = host;
  std::weak_ptr<Impl> weakCh = impl_;
  // The timer just posts a task, so the closing itself runs on the event thread. The weak pointers
  // keep a pending timer from holding the host or the channel alive.
  auto timer = host->clock->AfterFunc(DataChannelHost::kCloseWait, [weakHost, weakCh, sid] {
    auto h = weakHost.lock();
    if (!h) return;
    h->sctp->Post([weakHost, weakCh, sid] {
      auto hh = weakHost.lock();
      auto ch = weakCh.lock();
      if (hh && ch) hh->closeWaitOver(ch, sid);
    });
  });
  // The answer may arrive before the timer is stored. The channel's closed() then found no timer
  // to stop, so it is stopped here.
  std::lock_guard lk(impl_->mu);
  if (impl_->state == DataChannelState::Closing) {
    impl_->closeTimer = std::move(timer);
  } else {
    timer->Stop();
  }
}

void DataChannel::OnOpen(std::function<void()> h) { impl_->onOpen.Set(std::move(h)); }
void DataChannel::OnClose(std::function<void()> h) { impl_->onClose.Set(std::move(h)); }
void DataChannel::OnError(std::function<void(const Error&)> h) { impl_->onError.Set(std::move(h)); }
void DataChannel::OnBufferedAmountLow(std::function<void()> h) { impl_->onLow.Set(std::move(h)); }
void DataChannel::OnMessage(std::function<void(std::span<const uint8_t>, bool)> h) {
  // Read before the move, after which the content of h is unspecified.
  bool set = static_cast<bool>(h);
  impl_->onMessage.Set(std::move(h));
  if (!set) return;
  // Held messages are replayed on the event thread, ahead of newer ones.
  if (auto sctp = impl_->sctpLocked()) {
    std::weak_ptr<Impl> weak = impl_;
    sctp->Post([weak] {
      if (auto self = weak.lock()) self->replay();
    });
  }
}

// ---------------------------------------------------------------- host

std::shared_ptr<DataChannelHost> DataChannelHost::Create(std::shared_ptr<SctpTransport> sctp, DtlsRole role,
                                                         std::shared_ptr<Clock> clock) {
  auto impl = std::make_shared<Impl>();
  impl->sctp = std::move(sctp);
  impl->role = role;
  impl->clock = clock ? std::move(clock) : Clock::Real();
  // The host owns the transport, so callbacks holding the host strongly would form a cycle and
  // neither would be freed.
  std::weak_ptr<Impl> weak = impl;
  auto& s = *impl->sctp;
  s.OnStateChange([weak](SctpState st) {
    auto self = weak.lock();
    if (!self) return;
    if (st == SctpState::Connected) self->onConnected();
    if (st == SctpState::Closed || st == SctpState::Failed) self->closeAll();
    self->onAssociation(st);
  });
  s.OnMessage([weak](uint16_t sid, uint32_t ppid, Bytes&& data) {
    if (auto self = weak.lock()) self->onMessage(sid, ppid, std::move(data));
  });
  s.OnIncomingStreamReset([weak](uint16_t sid) {
    if (auto self = weak.lock()) self->onIncomingReset(sid);
  });
  s.OnMessageTooLarge([weak](uint16_t sid) {
    if (auto self = weak.lock())
      if (auto ch = self->find(sid)) ch->onError(ErrDataChannelMessageTooLarge);
  });
  s.OnSendFailed([weak](uint16_t sid, const Error& e) {
    if (auto self = weak.lock())
      if (auto ch = self->find(sid)) ch->onError(e);
  });
  s.OnBufferedAmountDecrease([weak](uint16_t sid, size_t) {
    if (auto self = weak.lock()) self->onBuffered(sid);
  });
  return std::shared_ptr<DataChannelHost>(new DataChannelHost(std::move(impl)));
}

DataChannelHost::~DataChannelHost() { Close(); }

Status DataChannelHost::Add(const std::shared_ptr<DataChannel>& channel) {
  auto ch = channel->impl();
  {
    // Checking and binding under one hold of the lock lets just one of two competing Add calls
    // take the channel.
    std::lock_guard clk(ch->mu);
    if (ch->state != DataChannelState::Connecting || !ch->host.expired())
      return Fail("data channel: already bound or closed");
    ch->host = impl_;
  }
  bool up;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closedAll) return Fail(ErrSctpClosed);
    // Read under the same lock as the push below, so a channel cannot land in waiting after
    // onConnected has emptied it.
    up = impl_->up;
    (up ? impl_->opening : impl_->waiting).push_back(ch);
  }
  if (up) {
    std::weak_ptr<Impl> weak = impl_;
    // A stopped association runs no more tasks: the channel closes with the rest.
    if (!impl_->sctp->Post([weak, ch] {
          if (auto self = weak.lock()) self->openLocal(ch);
        }))
      impl_->closeAll();
  }
  return Ok();
}

void DataChannelHost::OnRemoteChannel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  impl_->onRemote.Set(std::move(h));
}

void DataChannelHost::OnAssociationStateChange(std::function<void(SctpState)> h) {
  impl_->onAssociation.Set(std::move(h));
}

// Ends the channels alone; the transport is not closed here.
void DataChannelHost::Close() { impl_->closeAll(); }

}  // namespace pelorvane::core::webrtc
