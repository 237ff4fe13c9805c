/*
 * Carries the framed protocol that both ends of a file transfer speak over one stream connection.
 * A session opens with a hello exchange and a probe, which settle whether chunk progress is
 * reported and how many chunks may be on the way at once. Frames then pass through a bounded
 * exchange that caps each stream call and reports moved bytes to a shared watchdog, which closes
 * the wire when an exchange idles or its context ends. A hand-off request and its acknowledgement
 * let both ends stop at the same committed offset and leave the connection open.
 */
#include "core/pluginwire/plugin_wire.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "core/pluginwire/wire_internal.h"

namespace pelorvane::core::pluginwire {

// An outcome more than a failure: the window loops compare against it and keep the wire open when
// it comes back, whereas their other errors close it.
const Error ErrTransportFileHandedOff = Error::New("transport file handed off");
const Error ErrEndOfStream = Error::New("EOF");
const Error ErrUnexpectedEndOfStream = Error::New("unexpected EOF");
const Error ErrShortWrite = Error::New("short write");
const Error ErrFrameExceedsLimit = Error::New("transport frame exceeds limit");
const Error ErrInvalidFrame = Error::New("invalid transport frame");
const Error ErrInvalidIdentity = Error::New("invalid transport session identity");
const Error ErrHandshakeFailed = Error::New("transport session handshake failed");
const Error ErrProbeFailed = Error::New("transport application probe failed");
const Error ErrIdentityMismatch = Error::New("transport session identity mismatch");
const Error ErrInvalidProbe = Error::New("invalid transport application probe");
const Error ErrHandoffNotEnabled = Error::New("transport handoff is not enabled");
const Error ErrInvalidHandoffAck = Error::New("invalid transport handoff acknowledgement");
const Error ErrInvalidHandoffBoundary = Error::New("invalid transport handoff boundary");

namespace {
// Reported when a read claims more bytes than the buffer holds; going on would push the fill
// position past the end of the buffer.
const Error ErrLongRead = Error::New("stream read more than asked");
}

// ---------------------------------------------------------------- frames

size_t FrameLimit(uint8_t kind) {
  // An unknown kind also yields 0, so the limit alone does not reject it; readFrameIn asks
  // acceptsKind first. A chunk's limit leaves room for the digest sent ahead of its data.
  switch (kind) {
    case kProbe:
    case kProbeEcho:
      return kProbeSize;
    case kChunk:
      return size_t(kChunkSize) + kSha256Size;
    case kChunkProgress:
    case kHandoffRequest:
    case kHandoffAck:
      return 0;
    default:
      return kind >= kHello && kind <= kFinal ? 4096 : 0;
  }
}

// Layout is one kind byte, eight value bytes and four length bytes, big-endian. A value of 0x0102
// puts 1 in h[7] and 2 in h[8]; a length of 32 ends up in h[12].
std::array<uint8_t, kFrameHeaderSize> EncodeFrameHeader(uint8_t kind, uint64_t value, uint32_t length) {
  std::array<uint8_t, kFrameHeaderSize> h{};
  h[0] = kind;
  for (int i = 0; i < 8; i++) h[1 + i] = uint8_t(value >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) h[9 + i] = uint8_t(length >> (24 - 8 * i));
  return h;
}

// Reads 13 bytes, so the caller must have filled the whole header. The bytes are shifted in from
// the top, which needs value and length to start at zero. Nothing is validated here.
FrameHeader DecodeFrameHeader(const uint8_t* h) {
  FrameHeader f;
  f.kind = h[0];
  for (int i = 0; i < 8; i++) f.value = (f.value << 8) | h[1 + i];
  for (int i = 0; i < 4; i++) f.length = (f.length << 8) | h[9 + i];
  return f;
}

// ---------------------------------------------------------------- identity and hello

bool TransportPluginIdentity::Valid() const {
  // A file size of zero is valid, since an empty file can be transferred; a nonce of 31 bytes is
  // not.
  return !session_id.empty() && !task_id.empty() && !offer_id.empty() && nonce.size() >= 32 && file_size >= 0;
}

// The negotiation fields are written only when set, so a plain hello carries just the identity and
// an absent field reads back as its default.
std::string EncodeTransportPluginHello(const TransportPluginHello& h) {
  JsonWriter w;
  w.BeginObject()
      .Field("session_id", h.identity.session_id)
      .Field("nonce", h.identity.nonce)
      .Field("task_id", h.identity.task_id)
      .Field("offer_id", h.identity.offer_id)
      .Key("file_size")
      .Int(h.identity.file_size);
  if (h.request_chunk_progress) w.Field("request_chunk_progress", true);
  if (h.chunk_progress_accepted) w.Field("chunk_progress_accepted", true);
  if (h.request_window_chunks != 0) w.Key("request_window_chunks").Int(h.request_window_chunks);
  if (h.window_chunks_accepted != 0) w.Key("window_chunks_accepted").Int(h.window_chunks_accepted);
  w.EndObject();
  return w.str();
}

// A missing key leaves the field at its default, while a value its getter rejects fails the whole
// hello. Ranges and the pairing of request and reply fields are left to the two probe methods.
Result<TransportPluginHello> DecodeTransportPluginHello(ByteView payload) {
  auto doc = ParseJson(payload.str(), kMaxHelloBytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::Detailed(ErrJsonType, "hello is not an object"));
  TransportPluginHello h;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    auto v = GetOptionalString(*doc, key);
    if (!v) return Fail(v.error());
    if (*v) out = **v;
    return Ok();
  };
  auto num = [&](std::string_view key, int64_t& out) -> Status {
    auto v = GetOptionalInt64(*doc, key);
    if (!v) return Fail(v.error());
    if (*v) out = **v;
    return Ok();
  };
  auto flag = [&](std::string_view key, bool& out) -> Status {
    auto v = GetOptionalBool(*doc, key);
    if (!v) return Fail(v.error());
    if (*v) out = **v;
    return Ok();
  };
  // The braced list runs all the readers, in order, before the loop starts; the loop then returns
  // the first failure in that order.
  for (const Status& st :
       {str("session_id", h.identity.session_id), str("nonce", h.identity.nonce), str("task_id", h.identity.task_id),
        str("offer_id", h.identity.offer_id), num("file_size", h.identity.file_size),
        flag("request_chunk_progress", h.request_chunk_progress),
        flag("chunk_progress_accepted", h.chunk_progress_accepted),
        num("request_window_chunks", h.request_window_chunks),
        num("window_chunks_accepted", h.window_chunks_accepted)}) {
    if (!st) return Fail(st.error());
  }
  return h;
}

// ---------------------------------------------------------------- stream helpers

Result<size_t> TransportPluginWire::ProgressIO::Read(std::span<uint8_t> buf) {
  // Capping the call splits a long transfer into short ones, each of which can refresh the idle
  // time. Callers therefore have to expect fewer bytes than they asked for and loop.
  if (buf.size() > kMaxStreamIO) buf = buf.first(kMaxStreamIO);
  auto n = conn_.Read(buf);
  if (!n) return n;
  if (*n > buf.size()) return Fail(ErrLongRead);
  // A read of zero bytes is no progress and must not extend the idle time.
  if (*n > 0) touch_();
  return n;
}

Result<size_t> TransportPluginWire::ProgressIO::Write(std::span<const uint8_t> buf) {
  if (buf.size() > kMaxStreamIO) buf = buf.first(kMaxStreamIO);
  auto n = conn_.Write(buf);
  if (n && *n > 0) touch_();
  return n;
}

// Loops over short writes: for 10 bytes with 4 taken first, the next call gets the remaining 6.
// Empty data returns Ok without touching the stream.
Status pluginWriteAll(TransportPluginConn& w, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = w.Write(data.span().subspan(done));
    if (!n) return Fail(n.error());
    // A zero count would loop forever, and a count above the remainder would make the next
    // subtraction wrap around.
    if (*n == 0 || *n > data.size() - done) return Fail(ErrShortWrite);
    done += *n;
  }
  return Ok();
}

// Writes the header alone. The caller must follow with exactly length bytes, as the windowed
// writer does with a digest and then the data in pieces.
Status pluginWriteChunkHeader(TransportPluginConn& w, uint8_t kind, int64_t value, uint32_t length) {
  auto h = EncodeFrameHeader(kind, uint64_t(value), length);
  return pluginWriteAll(w, ByteView(h));
}

Status pluginWriteChunkFrame(TransportPluginConn& w, uint8_t kind, int64_t value, ByteView payload) {
  if (auto st = pluginWriteChunkHeader(w, kind, value, uint32_t(payload.size())); !st) return st;
  return pluginWriteAll(w, payload);
}

// inFrame tells whether the bytes belong to a frame already begun; it decides which end-of-stream
// error the caller sees.
Status pluginReadFull(TransportPluginConn& r, std::span<uint8_t> out, bool inFrame) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = r.Read(out.subspan(got));
    if (!n) return Fail(n.error());
    if (*n > out.size() - got) return Fail(ErrLongRead);
    // A stream that ends before the first header byte ended between frames, which is a plain end.
    // Ending after 5 of 13 header bytes, or anywhere in a payload, is a truncated frame.
    if (*n == 0) return Fail(got == 0 && !inFrame ? ErrEndOfStream : ErrUnexpectedEndOfStream);
    got += *n;
  }
  return Ok();
}

// ---------------------------------------------------------------- the watchdog

// One per wire. Every guarded exchange registers its last-progress time;
// at most one timer is pending, due when the oldest exchange would have
// been idle for the limit. An idle exchange, or one whose context ended,
// closes the wire.
struct TransportPluginWire::Watchdog : std::enable_shared_from_this<Watchdog> {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Clock> clock;
  Duration limit{};
  // Maps the id of each running exchange to the time it last moved bytes.
  std::map<uint64_t, TimePoint> active;
  uint64_t nextID = 1;
  bool armed = false;
  int running = 0;  // callbacks closing the wire right now
  bool dead = false;
  // Not owned; it is valid because the wire's destructor calls retire() before the wire goes away.
  TransportPluginWire* wire = nullptr;
  std::shared_ptr<Timer> timer;

  // The caller holds mu. The timer keeps a weak reference, so a pending callback does not keep the
  // watchdog alive and does nothing once it is gone.
  void armLocked(Duration d) {
    armed = true;
    std::weak_ptr<Watchdog> weak = weak_from_this();
    timer = clock->AfterFunc(d, [weak] {
      if (auto s = weak.lock()) s->fire();
    });
  }

  // The limit is shared, so the latest exchange sets it for all. If a timer is already pending it
  // is left alone: fire() will find the new entry in the map and arm again for it.
  uint64_t begin(Duration lim) {
    std::lock_guard lk(mu);
    limit = lim;
    uint64_t id = nextID++;
    active[id] = clock->Now();
    if (!armed) armLocked(limit);
    return id;
  }
  // Only the time is stored and the timer is not moved, which keeps this cheap for each read or
  // write. An id that has already ended is ignored.
  void touch(uint64_t id) {
    TimePoint now = clock->Now();
    std::lock_guard lk(mu);
    auto it = active.find(id);
    if (it != active.end()) it->second = now;
  }
  // Erasing first makes a late contextEnded() for this id do nothing. The wait then keeps the
  // exchange from returning while a callback is still closing the wire.
  void end(uint64_t id) {
    std::unique_lock lk(mu);
    active.erase(id);
    cv.wait(lk, [&] { return running == 0; });
  }
  // Closes the wire outside the lock; the wire outlives the call (its
  // destructor waits for running to drop to zero).
  void closeWireLocked(std::unique_lock<std::mutex>& lk) {
    // The lock is held on entry and again on return. Raising running before unlocking is what lets
    // end() and retire() see a close in progress and wait for it.
    if (dead || !wire) return;
    running++;
    TransportPluginWire* w = wire;
    lk.unlock();
    w->Close();
    lk.lock();
    running--;
    cv.notify_all();
  }
  // Checks all exchanges and arms again for the earliest deadline. With a limit of 30 s and the
  // oldest progress 10 s ago, the next check comes in 20 s; progress made meanwhile just leads to
  // another rearm.
  void fire() {
    std::unique_lock lk(mu);
    armed = false;
    if (dead || active.empty()) return;
    const TimePoint now = clock->Now();
    TimePoint next = TimePoint::max();
    for (auto& [id, last] : active) {
      // One idle exchange is enough, because they all share the connection. No timer is set on
      // this path.
      if (now - last >= limit) return closeWireLocked(lk);
      next = std::min(next, last + limit);
    }
    armLocked(next - now);
  }
  void contextEnded(uint64_t id) {
    std::unique_lock lk(mu);
    // The hook can run after its exchange has ended; the wire may then be serving another one and
    // must stay open.
    if (active.count(id)) closeWireLocked(lk);
  }
  // After this no callback starts a close, and the one that may have been running has finished
  // with the wire pointer.
  void retire() {
    std::unique_lock lk(mu);
    dead = true;
    if (timer) timer->Stop();
    cv.wait(lk, [&] { return running == 0; });
  }
};

// ---------------------------------------------------------------- the wire

TransportPluginWire::TransportPluginWire(std::unique_ptr<TransportPluginConn> conn, std::shared_ptr<Clock> clock)
    : conn_(std::move(conn)), clock_(clock ? std::move(clock) : Clock::Real()) {
  // Has to be a shared_ptr, since armLocked() and the context hook take weak references to it.
  watchdog_ = std::make_shared<Watchdog>();
  watchdog_->clock = clock_;
  watchdog_->wire = this;
  windowStats_.windowChunks = 1;
  windowStats_.windowBytes = kChunkSize;
}

TransportPluginWire::~TransportPluginWire() {
  // Retiring comes first so that no timer or context callback can still reach this object during
  // the rest of its destruction.
  watchdog_->retire();
  Close();
}

Duration TransportPluginWire::idleLimit() const {
  return idleTimeout_ <= Duration::zero() ? kDefaultIdleTimeout : idleTimeout_;
}

// The connection is closed once, however many threads ask. The first caller gets the result of
// that close; later ones get Ok even if it failed, and concurrent ones wait for it to finish.
Status TransportPluginWire::Close() {
  bool first = false;
  Status result;
  std::call_once(once_, [&] {
    first = true;
    result = conn_->Close();
  });
  return first ? result : Ok();
}

void TransportPluginWire::EnableHandoff() { handoff_ = true; }

// Runs body as one watched exchange. Body must call touch whenever bytes move; otherwise the wire
// is closed under it after the idle limit, which is how a blocked read or write is meant to be
// ended.
Status TransportPluginWire::boundedProgressIO(const Context& ctx,
                                              const std::function<Status(const std::function<void()>&)>& body) {
  if (ctx.Done()) return Fail(ctx.Err());
  const uint64_t id = watchdog_->begin(idleLimit());
  std::weak_ptr<Watchdog> weak = watchdog_;
  const uint64_t hook = ctx.OnDone([weak, id] {
    if (auto s = weak.lock()) s->contextEnded(id);
  });
  Watchdog* dog = watchdog_.get();
  const std::function<void()> touch = [dog, id] { dog->touch(id); };
  Status st = body(touch);
  ctx.RemoveOnDone(hook);
  watchdog_->end(id);
  // An ended context wins over the body's result, even a success, so the caller sees the
  // cancellation rather than the stream error that the close provoked.
  if (ctx.Done()) return Fail(ctx.Err());
  return st;
}

Status TransportPluginWire::boundedIO(const Context& ctx, const std::function<Status(ProgressIO&)>& body) {
  return boundedProgressIO(ctx, [&](const std::function<void()>& touch) {
    ProgressIO io(*conn_, touch);
    return body(io);
  });
}

// The base kinds are accepted at any time; progress and hand-off frames count as invalid until the
// probe or EnableHandoff() has turned them on.
bool TransportPluginWire::acceptsKind(uint8_t kind) const {
  if (kind >= kHello && kind <= kFinal) return true;
  if (kind == kChunkProgress) return chunkProgress_;
  if (kind == kHandoffRequest || kind == kHandoffAck) return handoff_;
  return false;
}

Status TransportPluginWire::writeFrame(const Context& ctx, uint8_t kind, int64_t value, ByteView payload) {
  // Held for header and payload together, so frames from two callers cannot interleave. The
  // windowed writer sends its chunks without this lock and relies on being the sole writer
  // meanwhile.
  std::lock_guard lk(frameMu_);
  if (payload.size() > FrameLimit(kind)) return Fail(ErrFrameExceedsLimit);
  auto header = EncodeFrameHeader(kind, uint64_t(value), uint32_t(payload.size()));
  return boundedIO(ctx, [&](ProgressIO& io) -> Status {
    if (auto st = pluginWriteAll(io, ByteView(header)); !st) return st;
    return pluginWriteAll(io, payload);
  });
}

// The kind, sign bit and length are checked before the payload is allocated, so a header cannot
// ask for more memory than its kind allows. With bit 63 clear, the value converts to a
// non-negative offset.
Result<Frame> TransportPluginWire::readFrameIn(ProgressIO& io) {
  uint8_t raw[kFrameHeaderSize];
  if (auto st = pluginReadFull(io, raw); !st) return Fail(st.error());
  FrameHeader h = DecodeFrameHeader(raw);
  if (!acceptsKind(h.kind) || (h.value >> 63) != 0 || h.length > FrameLimit(h.kind)) return Fail(ErrInvalidFrame);
  Frame f;
  f.kind = h.kind;
  f.value = int64_t(h.value);
  f.payload.resize(h.length);
  if (auto st = pluginReadFull(io, f.payload, true); !st) return Fail(st.error());
  return f;
}

Result<Frame> TransportPluginWire::readFrame(const Context& ctx) {
  Result<Frame> out = Fail(ErrInvalidFrame);
  Status st = boundedIO(ctx, [&](ProgressIO& io) -> Status {
    out = readFrameIn(io);
    return out ? Ok() : Fail(out.error());
  });
  if (!st) return Fail(st.error());
  return out;
}

// ---------------------------------------------------------------- session opening

Result<Duration> TransportPluginWire::ClientProbe(const Context& ctx, const TransportPluginIdentity& identity) {
  // Back to the plain mode first: the handshake frames are then checked without progress frames,
  // and a failed probe leaves no half-agreed settings. The negotiated values are stored only after
  // the echo has matched.
  chunkProgress_ = false;
  windowChunks_ = 1;
  if (!identity.Valid()) return Fail(ErrInvalidIdentity);
  TransportPluginHello hello;
  hello.identity = identity;
  hello.request_chunk_progress = true;
  hello.request_window_chunks = kSupportedWindowChunks;
  const std::string sent = EncodeTransportPluginHello(hello);
  if (auto st = writeFrame(ctx, kHello, 0, sent); !st) return Fail(st.error());

  auto reply = readFrame(ctx);
  if (!reply || reply->kind != kHelloReply) return Fail(ErrHandshakeFailed);
  bool progress = false;
  int window = 1;
  // A reply identical to what was sent comes from a peer that merely echoes the hello, so progress
  // stays off and the window stays 1. A different reply must be an acceptance for the same
  // identity, with no request fields set.
  if (ByteView(reply->payload).str() != sent) {
    auto h = DecodeTransportPluginHello(reply->payload);
    if (!h || !(h->identity == identity) || h->request_chunk_progress || !h->chunk_progress_accepted ||
        h->request_window_chunks != 0 || h->window_chunks_accepted < 0 ||
        h->window_chunks_accepted > kMaxWindowChunks) {
      return Fail(ErrHandshakeFailed);
    }
    progress = true;
    // An accepted window of 0 or 1 both mean one chunk at a time; 3 stays 3.
    window = h->window_chunks_accepted < 2 ? 1 : int(h->window_chunks_accepted);
  }

  // Random content means a matching echo must have been produced from this very probe.
  Bytes probe(kProbeSize);
  if (auto st = RandomFill(probe); !st) return Fail(st.error());
  const TimePoint started = clock_->Now();
  if (auto st = writeFrame(ctx, kProbe, 0, probe); !st) return Fail(st.error());
  auto echo = readFrame(ctx);
  if (!echo || echo->kind != kProbeEcho || echo->payload != probe) return Fail(ErrProbeFailed);
  chunkProgress_ = progress;
  windowChunks_ = window;
  Duration rtt = clock_->Now() - started;
  // The time covers sending the probe and reading its echo. The floor of 1 ms keeps the result
  // from being zero on a fast link.
  return std::max<Duration>(rtt, std::chrono::milliseconds(1));
}

Status TransportPluginWire::ServerProbe(const Context& ctx, const TransportPluginIdentity& identity) {
  chunkProgress_ = false;
  windowChunks_ = 1;
  if (!identity.Valid()) return Fail(ErrInvalidIdentity);
  auto first = readFrame(ctx);
  if (!first) return Fail(first.error());
  if (first->kind != kHello) return Fail(ErrIdentityMismatch);
  auto h = DecodeTransportPluginHello(first->payload);
  // The opening hello may carry requests but no acceptances, and a window request needs progress
  // requested too: asking for 2 chunks without it is refused.
  if (!h || !(h->identity == identity) || h->chunk_progress_accepted || h->window_chunks_accepted != 0 ||
      h->request_window_chunks < 0 || h->request_window_chunks > kMaxWindowChunks ||
      (h->request_window_chunks > 0 && !h->request_chunk_progress)) {
    return Fail(ErrIdentityMismatch);
  }
  // The window this end runs: what was asked for, up to what it supports.
  const int64_t window = std::min<int64_t>(h->request_window_chunks, kSupportedWindowChunks);
  // A request of 0 gives a window of 0, which the encoder leaves out of the reply.
  std::string reply;
  if (h->request_chunk_progress) {
    TransportPluginHello r;
    r.identity = identity;
    r.chunk_progress_accepted = true;
    r.window_chunks_accepted = window;
    reply = EncodeTransportPluginHello(r);
  } else {
    // The payload goes back byte for byte, since ClientProbe compares it with the string it sent.
    reply = ByteView(first->payload).ToString();
  }
  if (auto st = writeFrame(ctx, kHelloReply, 0, reply); !st) return st;

  auto probe = readFrame(ctx);
  if (!probe || probe->kind != kProbe || probe->payload.size() != kProbeSize) return Fail(ErrInvalidProbe);
  if (auto st = writeFrame(ctx, kProbeEcho, 0, probe->payload); !st) return st;
  // Set only once the echo is written, so progress frames are not accepted before the handshake is
  // complete.
  chunkProgress_ = h->request_chunk_progress;
  if (window > 1) windowChunks_ = int(window);
  return Ok();
}

// ---------------------------------------------------------------- hand-off

Status TransportPluginWire::fileAcknowledged(const Context& ctx, int64_t committed, int64_t size, Error callbackErr) {
  // Without a hand-off error the callback's result passes straight through and the wire stays
  // open. Only a hand-off starts the exchange below.
  if (!callbackErr || !errors::Is(callbackErr, ErrTransportFileHandedOff)) {
    if (callbackErr) return Fail(callbackErr);
    return Ok();
  }
  auto fail = [&](Error e) -> Status {
    Close();
    return Fail(std::move(e));
  };
  if (!handoff_) return fail(ErrHandoffNotEnabled);
  // The whole file is committed, so nothing remains to hand over and the transfer ends normally
  // without a request frame.
  if (committed == size) return Ok();
  if (auto st = writeFrame(ctx, kHandoffRequest, committed, {}); !st) return fail(st.error());
  auto ack = readFrame(ctx);
  // The acknowledgement must name the same offset, so both ends agree where the next carrier
  // resumes: a request at 4096 answered with 0 closes the wire.
  if (!ack || ack->kind != kHandoffAck || ack->value != committed || !ack->payload.empty()) {
    return fail(ErrInvalidHandoffAck);
  }
  // A completed hand-off is also returned as a failure, which callers tell apart by its error; the
  // wire is left open.
  return Fail(ErrTransportFileHandedOff);
}

// The receiving side of the same exchange. The request must name exactly what this end has
// committed, or bytes would be skipped or sent twice; on success it too returns the hand-off
// error.
Status TransportPluginWire::acceptFilePause(const Context& ctx, int64_t committed, int64_t value, ByteView payload) {
  if (!handoff_ || value != committed || !payload.empty()) return Fail(ErrInvalidHandoffBoundary);
  if (auto st = writeFrame(ctx, kHandoffAck, committed, {}); !st) return st;
  return Fail(ErrTransportFileHandedOff);
}

}  // namespace pelorvane::core::pluginwire
