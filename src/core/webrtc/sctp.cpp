#include "core/webrtc/sctp.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/webrtc/packet_socket.h"
#include "core/webrtc/sctp_association.h"

namespace pelorvane::core::webrtc {

const Error ErrSctpClosed("sctp: association closed");
const Error ErrSctpMessageTooLarge("sctp: message too large");
const Error ErrSctpBufferFull("sctp: send buffer full");

std::string_view SctpStateName(SctpState s) {
  switch (s) {
    case SctpState::New: return "new";
    case SctpState::Connecting: return "connecting";
    case SctpState::Connected: return "connected";
    case SctpState::Closed: return "closed";
    case SctpState::Failed: return "failed";
  }
  return "unknown";
}

// The association runs under one lock; every call into it leaves packets in
// its outbox, which are handed to the layer below after the lock is
// released, one thread at a time and in the order they were made. What it
// reports goes into an event queue that one thread at a time hands to the
// handlers: a thread that delivered packets (at the end of its batch), or
// the event thread.
struct SctpTransport::Impl : std::enable_shared_from_this<Impl>, sctp::AssociationHandler {
  std::shared_ptr<DatagramTransport> lower;
  SctpConfig cfg;
  std::shared_ptr<Clock> clock;

  mutable std::mutex mu;  // guards everything below; never held across lower I/O or a handler
  std::condition_variable cv;
  sctp::Outbox out;  // the association's
  std::unique_ptr<sctp::Association> assoc;
  SctpState state = SctpState::New;
  bool started = false;
  bool stopping = false;
  bool batchEndDue = false;  // some thread flushes at the end of its batch
  bool sendDue = false;      // a handler sent: flushed once it returns
  bool flushWanted = false;  // a time-out made packets: the event thread sends them
  SctpState announced = SctpState::New;  // the last state handed to the handler

  struct Event {
    enum Kind : uint8_t { State, Message, Reset, TooLarge, Buffered, Task } kind;
    SctpState st = SctpState::New;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    std::vector<uint8_t> data;
    std::function<void()> task;
  };
  std::deque<Event> events;
  bool delivering = false;
  std::thread::id deliverer;
  // Threads waiting for a delivery to end: only they are woken when it does
  // (the event thread is not, for every batch another thread delivered).
  int deliveryWaiters = 0;
  // A stream's buffered-amount event waiting (one per stream is enough:
  // the handler reads the amount when it runs).
  std::vector<uint16_t> bufferedPending;

  std::thread thread;
  std::thread::id threadId;
  bool wake = false;

  std::shared_ptr<Timer> timer;
  std::optional<TimePoint> armedFor;
  // On the process's real clock the event thread waits for the deadline
  // itself: a time-out's packets leave from the thread that handled it, with
  // no hop through the clock's thread (paced data makes one per few packets).
  bool ownTimer = false;

  static constexpr size_t kPacketsPerCall = 64;
  static constexpr size_t kKeptOutbox = 1 << 20;

  // Packets made under mu wait here for the layer below.
  std::mutex outMu;
  sctp::Outbox outQ, sending;
  std::vector<std::span<const uint8_t>> spans;  // into sending
  bool flushing = false;

  CallbackSlot<SctpState> onState;
  CallbackSlot<uint16_t, uint32_t, std::vector<uint8_t>&&> onMessage;
  CallbackSlot<uint16_t> onIncomingReset;
  CallbackSlot<uint16_t> onTooLarge;
  CallbackSlot<uint16_t, size_t> onBuffered;
  CallbackSlot<uint16_t, const Error&> onSendFailed;

  // ---- what the association reports (under mu)

  void OnConnected() override {
    if (state != SctpState::Connecting) return;
    state = SctpState::Connected;
    events.push_back(Event{Event::State, SctpState::Connected});
  }
  void OnEnded(bool lost) override {
    if (state == SctpState::Closed || state == SctpState::Failed) return;
    state = lost ? SctpState::Failed : SctpState::Closed;
    events.push_back(Event{Event::State, state});
  }
  void OnMessage(uint16_t sid, uint32_t ppid, std::vector<uint8_t>&& data) override {
    Event e{Event::Message};
    e.sid = sid;
    e.ppid = ppid;
    e.data = std::move(data);
    events.push_back(std::move(e));
  }
  void OnMessageTooLarge(uint16_t sid) override {
    Event e{Event::TooLarge};
    e.sid = sid;
    events.push_back(std::move(e));
  }
  void OnIncomingStreamReset(uint16_t sid) override {
    Event e{Event::Reset};
    e.sid = sid;
    events.push_back(std::move(e));
  }
  void OnBufferedAmountDecrease(uint16_t sid, size_t) override {
    if (std::find(bufferedPending.begin(), bufferedPending.end(), sid) != bufferedPending.end()) return;
    bufferedPending.push_back(sid);
    Event e{Event::Buffered};
    e.sid = sid;
    events.push_back(std::move(e));
  }

  // ---- plumbing

  bool closedLocked() const {
    return stopping || state == SctpState::Closed || state == SctpState::Failed;
  }

  // Under mu: the association's packets join the queue for the layer below.
  void takeOutLocked() {
    if (out.empty()) return;
    std::lock_guard lk(outMu);
    if (outQ.empty()) {
      std::swap(outQ.bytes, out.bytes);
      std::swap(outQ.lens, out.lens);
    } else {
      outQ.bytes.insert(outQ.bytes.end(), out.bytes.begin(), out.bytes.end());
      outQ.lens.insert(outQ.lens.end(), out.lens.begin(), out.lens.end());
    }
    out.clear();
    if (out.bytes.capacity() > kKeptOutbox) out.bytes.shrink_to_fit();
  }

  // Hands queued packets to the layer below unless another thread is at it
  // (that one sends these too, in order).
  void flushOut() {
    {
      std::lock_guard lk(outMu);
      if (flushing || outQ.empty()) return;
      flushing = true;
    }
    SendBatch batch;
    for (;;) {
      {
        std::lock_guard lk(outMu);
        if (outQ.empty()) {
          flushing = false;
          return;
        }
        std::swap(outQ.bytes, sending.bytes);
        std::swap(outQ.lens, sending.lens);
      }
      // In runs of a socket batch, so that the layers below work in small
      // buffers however many packets one window let out.
      size_t off = 0;
      for (size_t i = 0; i < sending.lens.size();) {
        spans.clear();
        for (; i < sending.lens.size() && spans.size() < kPacketsPerCall; ++i) {
          spans.emplace_back(sending.bytes.data() + off, sending.lens[i]);
          off += sending.lens[i];
        }
        (void)lower->SendDatagrams(spans);
      }
      sending.clear();
      if (sending.bytes.capacity() > kKeptOutbox) sending.bytes.shrink_to_fit();
    }
  }

  // Under mu: the timer follows the association's next deadline. A timer
  // already set for an earlier moment stays (it looks again when it fires).
  void armLocked(TimePoint now) {
    auto d = assoc->NextDeadline();
    if (!d || (armedFor && *armedFor <= *d)) return;
    if (timer) timer->Stop();
    armedFor = d;
    if (ownTimer) {
      // The event thread looks at armedFor each time round; one waiting for
      // a later moment (or none) is woken to wait for this one.
      if (std::this_thread::get_id() != threadId) cv.notify_all();
      return;
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    timer = clock->AfterFunc(*d > now ? *d - now : Duration::zero(), [weak] {
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  // The clock's thread: time-outs are handled at once (short work under the
  // lock, never behind a handler); the packets they make and what they
  // report go to the event thread (the clock's thread sends nothing: every
  // timer of the process shares it).
  void onTimer() {
    {
      std::lock_guard lk(mu);
      timeoutLocked(clock->Now());
    }
    cv.notify_all();
  }

  void timeoutLocked(TimePoint now) {
    armedFor.reset();
    timer.reset();
    if (stopping || !assoc) return;
    assoc->HandleTimeout(now);
    takeOutLocked();
    armLocked(now);
    flushWanted = true;
    wake = true;
  }

  // Under mu, on the event thread of an own timer: the deadline passed.
  bool ownTimeoutDueLocked(TimePoint now) const {
    return ownTimer && armedFor && *armedFor <= now && std::this_thread::get_id() == threadId;
  }

  // Under mu: the event thread delivers unless someone already will.
  void wakeLocked() {
    if (delivering || batchEndDue || events.empty()) return;
    wake = true;
  }

  void input(std::span<const uint8_t> packet) {
    bool registerEnd;
    {
      std::lock_guard lk(mu);
      if (stopping || !assoc) return;
      assoc->Input(packet, clock->Now());
      takeOutLocked();
      registerEnd = !batchEndDue;
      batchEndDue = true;
    }
    // Once for the whole batch of received packets: acknowledgements and the
    // data they let go out, then the messages to their handlers.
    if (registerEnd) AtSendBatchEnd([self = shared_from_this()] { self->batchEnd(); });
  }

  void batchEnd() {
    {
      std::lock_guard lk(mu);
      batchEndDue = false;
      if (stopping || !assoc) return;
      TimePoint now = clock->Now();
      assoc->Flush(now);
      takeOutLocked();
      armLocked(now);
    }
    flushOut();
    // When another thread is delivering, it delivers these too (in order:
    // what the layer above posts afterwards comes after them).
    deliver();
  }

  // Hands queued events to the handlers unless another thread is at it.
  void deliver() {
    std::unique_lock lk(mu);
    auto me = std::this_thread::get_id();
    if (delivering) return;
    delivering = true;
    deliverer = me;
    while (!events.empty() && !stopping) {
      Event e = std::move(events.front());
      events.pop_front();
      if (e.kind == Event::Buffered)
        bufferedPending.erase(std::find(bufferedPending.begin(), bufferedPending.end(), e.sid));
      lk.unlock();
      FlushSends();  // a handler may wait: nothing of ours is left queued meanwhile
      size_t consumed = 0;
      switch (e.kind) {
        case Event::State:
          {
            std::lock_guard l(mu);
            announced = e.st;
          }
          onState(e.st);
          break;
        case Event::Message:
          consumed = e.data.size();
          onMessage(e.sid, e.ppid, std::move(e.data));
          break;
        case Event::Reset: onIncomingReset(e.sid); break;
        case Event::TooLarge: onTooLarge(e.sid); break;
        case Event::Buffered: {
          size_t left;
          {
            std::lock_guard l(mu);
            left = closedLocked() ? 0 : assoc->BufferedAmount(e.sid);
          }
          onBuffered(e.sid, left);
          break;
        }
        case Event::Task: e.task(); break;
      }
      lk.lock();
      // A time-out that fell due while the event thread ran a handler.
      if (!stopping && ownTimeoutDueLocked(clock->Now())) {
        timeoutLocked(clock->Now());
        flushWanted = false;
        sendDue = true;
      }
      if (e.kind == Event::Message && assoc) {
        if (assoc->Consumed(consumed)) sendDue = true;
        // A handler that did not keep the message leaves its buffer for the next one.
        if (e.data.capacity() > 0) assoc->RecycleBuffer(std::move(e.data));
      }
      if (sendDue && !stopping) {
        sendDue = false;
        TimePoint now = clock->Now();
        assoc->Flush(now);
        takeOutLocked();
        armLocked(now);
        lk.unlock();
        flushOut();
        lk.lock();
      }
    }
    delivering = false;
    deliverer = {};
    const bool waited = deliveryWaiters > 0;
    lk.unlock();
    if (waited) cv.notify_all();
  }

  // After work done on a caller's thread: sends what it made and lets the
  // event thread hand over what it reported.
  void afterCall(bool flushNow) {
    bool notify;
    {
      std::lock_guard lk(mu);
      if (flushNow && !stopping) {
        TimePoint now = clock->Now();
        assoc->Flush(now);
        takeOutLocked();
        armLocked(now);
      }
      wakeLocked();
      notify = wake;
    }
    flushOut();
    if (notify) cv.notify_all();
  }

  // Under mu: work asked for by a handler, or while a batch is being read,
  // is sent when that handler returns or that batch ends.
  bool deferLocked() {
    if (delivering && deliverer == std::this_thread::get_id()) {
      sendDue = true;
      return true;
    }
    return batchEndDue;
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      for (;;) {
        if (stopping) return;
        if (ownTimeoutDueLocked(clock->Now())) timeoutLocked(clock->Now());
        if (wake) break;
        if (ownTimer && armedFor) {
          cv.wait_until(lk, *armedFor);
        } else {
          cv.wait(lk);
        }
      }
      wake = false;
      bool flush = std::exchange(flushWanted, false);
      lk.unlock();
      if (flush) {
        SendBatch batch;
        flushOut();
      }
      deliver();
      lk.lock();
    }
  }
};

Result<std::shared_ptr<SctpTransport>> SctpTransport::Create(std::shared_ptr<DatagramTransport> lower,
                                                             SctpConfig config) {
  if (!lower) return Fail("sctp: no lower transport");
  if (config.mtu < 576 || config.streams == 0) return Fail("sctp: invalid configuration");
  auto impl = std::make_shared<Impl>();
  impl->lower = std::move(lower);
  impl->clock = config.clock ? config.clock : Clock::Real();
  impl->ownTimer = impl->clock.get() == Clock::Real().get();
  impl->cfg = std::move(config);
  sctp::AssociationOptions o;
  o.localPort = impl->cfg.localPort;
  o.remotePort = impl->cfg.remotePort;
  o.mtu = impl->cfg.mtu;
  o.receiveWindow = static_cast<uint32_t>(std::min<size_t>(impl->cfg.receiveBuffer, 0x7fffffff));
  o.maxReceiveMessageSize = impl->cfg.maxReceiveMessageSize;
  o.maxQueuedBytes = impl->cfg.maxBufferedAmount;
  o.streams = impl->cfg.streams;
  impl->assoc = std::make_unique<sctp::Association>(o, *impl, impl->out);
  return std::shared_ptr<SctpTransport>(new SctpTransport(std::move(impl)));
}

SctpTransport::~SctpTransport() { Stop(); }

Status SctpTransport::Start() {
  auto& impl = *impl_;
  {
    std::lock_guard lk(impl.mu);
    if (impl.started) return Ok();
    if (impl.stopping) return Fail(ErrSctpClosed);
    impl.started = true;
    impl.state = SctpState::Connecting;
    impl.events.push_back(Impl::Event{Impl::Event::State, SctpState::Connecting});
    TimePoint now = impl.clock->Now();
    impl.assoc->Connect(now);
    impl.takeOutLocked();
    impl.armLocked(now);
    impl.thread = std::thread([self = impl_] { self->run(); });
    impl.threadId = impl.thread.get_id();
    impl.wakeLocked();
  }
  impl.cv.notify_all();
  impl.flushOut();
  // Only now that the association exists: packets held below until a
  // receiver was set are replayed into it.
  std::weak_ptr<Impl> weak = impl_;
  impl.lower->SetDatagramReceiver([weak](std::span<const uint8_t> packet) {
    if (auto self = weak.lock()) self->input(packet);
  });
  return Ok();
}

void SctpTransport::Stop() {
  auto& impl = *impl_;
  std::thread thread;
  bool changed = false;
  bool wasStarted;
  SctpState final = SctpState::Closed;
  {
    std::lock_guard lk(impl.mu);
    if (impl.stopping) return;
    impl.stopping = true;
    wasStarted = impl.started;
    impl.started = true;
    if (impl.state != SctpState::Closed && impl.state != SctpState::Failed) impl.state = SctpState::Closed;
    // An end already reported but not yet handed over is still told.
    changed = impl.announced != SctpState::Closed && impl.announced != SctpState::Failed;
    final = impl.state;
    // Tells the far end, while it can still be reached.
    if (wasStarted) impl.assoc->Abort();
    impl.takeOutLocked();
    impl.events.clear();
    impl.bufferedPending.clear();
    if (impl.timer) impl.timer->Stop();
    impl.timer.reset();
    thread = std::move(impl.thread);
  }
  impl.cv.notify_all();
  impl.flushOut();
  // The ABORT leaves now, also from inside a reader's batch whose sockets
  // may be closed before it ends; nor does this thread wait with datagrams queued.
  FlushSends();
  if (wasStarted) impl.lower->SetDatagramReceiver(nullptr);
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // A thread still running a handler finishes it first (unless that handler is the caller).
  {
    std::unique_lock lk(impl.mu);
    ++impl.deliveryWaiters;
    impl.cv.wait(lk, [&] { return !impl.delivering || impl.deliverer == std::this_thread::get_id(); });
    --impl.deliveryWaiters;
  }
  if (changed) impl.onState(final);
}

SctpState SctpTransport::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

const SctpConfig& SctpTransport::Config() const { return impl_->cfg; }

uint16_t SctpTransport::MaxStreams() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state == SctpState::Connected ? impl_->assoc->OutboundStreams() : 0;
}

Status SctpTransport::Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, SctpSendOptions opts) {
  if (data.size() > impl_->cfg.maxSendMessageSize) return Fail(ErrSctpMessageTooLarge);
  bool flushNow;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closedLocked()) return Fail(ErrSctpClosed);
    sctp::MessageOptions o;
    o.ordered = opts.ordered;
    o.maxRetransmits = opts.maxRetransmits;
    if (opts.maxLifetimeMs) o.maxLifetime = std::chrono::milliseconds(*opts.maxLifetimeMs);
    o.uncounted = opts.uncounted;
    switch (impl_->assoc->Send(sid, ppid, data, o, impl_->clock->Now())) {
      case sctp::Association::SendResult::Ok: break;
      case sctp::Association::SendResult::Empty: return Fail("sctp: empty message");
      case sctp::Association::SendResult::TooLarge: return Fail(ErrSctpMessageTooLarge);
      case sctp::Association::SendResult::BufferFull: return Fail(ErrSctpBufferFull);
      case sctp::Association::SendResult::BadStream: return Fail("sctp: no such outgoing stream");
      case sctp::Association::SendResult::Ended: return Fail(ErrSctpClosed);
    }
    flushNow = !opts.later && !impl_->deferLocked();
  }
  impl_->afterCall(flushNow);
  return Ok();
}

void SctpTransport::Flush() {
  bool flushNow;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closedLocked()) return;
    flushNow = !impl_->deferLocked();
  }
  impl_->afterCall(flushNow);
}

Status SctpTransport::ResetStream(uint16_t sid) {
  bool flushNow;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closedLocked()) return Fail(ErrSctpClosed);
    impl_->assoc->ResetStream(sid);
    flushNow = !impl_->deferLocked();
  }
  impl_->afterCall(flushNow);
  return Ok();
}

size_t SctpTransport::BufferedAmount(uint16_t sid) const {
  std::lock_guard lk(impl_->mu);
  return impl_->closedLocked() ? 0 : impl_->assoc->BufferedAmount(sid);
}

bool SctpTransport::Post(std::function<void()> fn) {
  bool notify;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return false;
    Impl::Event e{Impl::Event::Task};
    e.task = std::move(fn);
    impl_->events.push_back(std::move(e));
    impl_->wakeLocked();
    notify = impl_->wake;
  }
  if (notify) impl_->cv.notify_all();
  return true;
}

bool SctpTransport::OnEventThread() const {
  std::lock_guard lk(impl_->mu);
  auto me = std::this_thread::get_id();
  return (impl_->delivering && impl_->deliverer == me) || impl_->threadId == me;
}

void SctpTransport::OnStateChange(std::function<void(SctpState)> h) { impl_->onState.Set(std::move(h)); }
void SctpTransport::OnMessage(MessageHandler h) { impl_->onMessage.Set(std::move(h)); }
void SctpTransport::OnIncomingStreamReset(StreamHandler h) { impl_->onIncomingReset.Set(std::move(h)); }
void SctpTransport::OnMessageTooLarge(StreamHandler h) { impl_->onTooLarge.Set(std::move(h)); }
void SctpTransport::OnBufferedAmountDecrease(BufferedHandler h) { impl_->onBuffered.Set(std::move(h)); }
void SctpTransport::OnSendFailed(std::function<void(uint16_t, const Error&)> h) { impl_->onSendFailed.Set(std::move(h)); }

}  // namespace pelorvane::core::webrtc
