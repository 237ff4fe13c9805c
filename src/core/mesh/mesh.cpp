/*
 * Carries TLS streams between nodes inside one TLS connection to a relay. After connecting and
 * proving its key, a node runs two threads: a reader that decrypts relay frames and sorts them
 * into per-stream input queues, and a writer that encrypts queued frames and sends them in
 * batches. Stream encryption runs in the threads that call Conn and Accept; the ciphertext is cut
 * into packet frames and put on the writer's queue. Server and Client are thin owners of a shared
 * node, while a Conn holds its stream strongly and the node weakly. Locks nest in a fixed order: a
 * stream's sendMu before its mu, and the node's mu_ before a stream's mu.
 */
#include "core/mesh/mesh.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "core/mesh/relay_frame.h"
#include "core/mesh/relay_register.h"
#include "core/mesh/socket.h"
#include "core/mesh/tls_pipe.h"

namespace pelorvane::core::mesh {

const Error ErrClosed("use of closed network connection");
const Error ErrTimeout("i/o timeout");
const Error ErrStreamReset("mesh stream reset by peer");
const Error ErrPortRefused("mesh port refused the connection");
const Error ErrPeerGone("mesh peer is not on the relay");
const Error ErrRelayLost("mesh relay connection lost");
const Error ErrRelayRefused("mesh relay refused the node");
const Error ErrTooManyStreams("too many mesh streams");

// Stands in when no sink is configured, so log_ can be called without a null test.
LogSink DiscardLog() {
  return [](std::string_view) {};
}

namespace {

// Ciphertext a stream holds before the relay connection waits for its reader.
constexpr size_t kStreamBuffer = 1 << 20;
constexpr size_t kMaxStreams = 64;    // per node
constexpr size_t kMaxPending = 16;    // streams waiting for Accept, per listener
constexpr size_t kMaxListeners = 16;  // per node
constexpr auto kAcceptHandshake = std::chrono::seconds(15);
// Plaintext per TLS write: three full records, one relay frame.
constexpr size_t kWriteChunk = 3 * 16384;
constexpr size_t kMaxLoggedFailures = 8;
// Frames queued for the relay connection's writer before senders wait.
constexpr size_t kLinkQueue = 1 << 20;
// How long Close lets the writer send what is queued.
constexpr auto kCloseFlush = std::chrono::seconds(1);

using StreamKey = std::pair<PublicKey, uint32_t>;

// Leaves bytes uninitialised on resize: frame buffers are written whole.
template <typename T>
struct NoInit : std::allocator<T> {
  // Keeps a rebound allocator on NoInit, so the element type a container picks does not bring
  // zero-filling back.
  template <typename U>
  struct rebind {
    using other = NoInit<U>;
  };
  using std::allocator<T>::allocator;
  // Default-initialises, which for uint8_t writes nothing; resize(n) ends up here. The new bytes
  // are indeterminate until the caller fills them.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  // Construction from a value still works as usual, so copying a range into a FrameBuf keeps its
  // bytes.
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FrameBuf = std::vector<uint8_t, NoInit<uint8_t>>;

// Vectors with different allocators are different types, so the bytes have to be copied rather
// than moved.
FrameBuf toFrame(const Bytes& b) { return FrameBuf(b.begin(), b.end()); }

// Wakes a drain when any stream changes.
struct Notifier {
  std::mutex m;
  std::condition_variable cv;
  // Counts changes. A waiter reads it before checking state and then sleeps until it differs, so a
  // Bump between the check and the sleep is not lost.
  uint64_t gen = 0;
  void Bump() {
    std::lock_guard lk(m);
    gen++;
    cv.notify_all();
  }
};

}  // namespace

// State of one stream, shared by the node's map, the Conn and whichever thread is handling it. The
// mutex mu guards the TLS engine, the input queue and the flags; rx and tx are atomic because tx
// grows in sendFrames without mu.
struct StreamShared {
  // Weak, because the node's map holds the stream strongly and a strong pointer back would keep
  // both alive. Once it has expired, Conn calls return ErrClosed.
  std::weak_ptr<Node> node;
  NodePublic peer;
  // Picked at random by the dialling side and unique only together with the peer's key.
  uint32_t id = 0;
  uint16_t port = 0;
  std::shared_ptr<Notifier> notifier;

  // Held while TLS output is taken and sent, so records leave in order.
  std::mutex sendMu;
  std::mutex mu;
  std::condition_variable inputCv;  // readers: new input or a state change
  std::condition_variable spaceCv;  // the relay reader: room in the buffer
  std::unique_ptr<TlsPipe> tls;
  // Input waiting for the TLS engine, handed over a packet at a time so that
  // the engine's own buffer stays small.
  std::deque<FrameBuf> input;
  // Sum of the sizes in input; onData compares it with kStreamBuffer to decide whether to wait.
  size_t inputBytes = 0;
  uint64_t fed = 0;          // input deliveries so far
  bool established = false;  // handshake done
  bool readEOF = false;      // the peer's close_notify was read
  bool wroteEOF = false;     // close_notify sent
  bool closed = false;       // Close was called
  bool closeSent = false;    // our Close packet went out (or is not needed)
  Error inputEnd;            // no more input will come (reset, peer or relay gone)
  Error fatal;               // the stream is unusable
  std::optional<TimePoint> readDeadline;
  // Stream ciphertext in bytes, without packet frame headers: rx grows when a packet is queued for
  // reading, tx once a frame is accepted by the link queue.
  std::atomic<uint64_t> rx{0}, tx{0};

  // Moves the next queued packet into the TLS engine; false when none waits.
  bool feedOneLocked() {
    if (input.empty()) return false;
    tls->Feed(ByteView(input.front().data(), input.front().size()));
    inputBytes -= input.front().size();
    input.pop_front();
    spaceCv.notify_all();
    return true;
  }
  // Tells drain whether it may stop waiting for this stream. One that has not finished its
  // handshake counts as finished. With wroteEOF set and nothing heard from the peer the answer is
  // false; it turns true when close_notify is read or inputEnd is set.
  bool finishedLocked() const { return !established || closed || fatal || (wroteEOF && (readEOF || inputEnd)); }
  void wakeLocked() {
    inputCv.notify_all();
    spaceCv.notify_all();
  }
};

// Shared by the Listener and the node's map. The condition variable is used with the node's mu_,
// which also guards pending and err. Cancelling ctx ends a handshake that accept is running.
struct Listener::State {
  uint16_t port = 0;
  bool closed = false;  // guarded by the node's mu_
  Error err;
  std::deque<std::shared_ptr<StreamShared>> pending;
  std::condition_variable cv;
  Context ctx;
  CancelFunc cancel;
};

// Owns the relay connection, its two threads and the tables of streams and listeners. sendFrame
// takes mu_ and may also wait for queue room, so it must be called with neither mu_ nor a stream's
// mu held.
class Node : public std::enable_shared_from_this<Node> {
 public:
  Node(NodePrivate key, RelayRegion region, std::optional<PreSharedKey> psk, LogSink log)
      : key_(std::move(key)), region_(std::move(region)), psk_(psk), log_(log ? std::move(log) : DiscardLog()),
        notifier_(std::make_shared<Notifier>()) {}
  ~Node() { (void)close(); }

  Status connect(const Context& ctx);
  Result<std::shared_ptr<Listener::State>> listen(uint16_t port);
  void closeListener(Listener::State& st);
  Result<std::shared_ptr<StreamShared>> accept(Listener::State& st);
  Result<std::shared_ptr<StreamShared>> dial(const Context& ctx, const NodeAddress& peer, uint16_t port);
  Status drain(const Context& ctx);
  Status close();
  std::vector<PeerStatus> status() const;

  // Stream operations (Conn).
  Result<size_t> read(const std::shared_ptr<StreamShared>& sp, std::span<uint8_t> buf);
  Status write(StreamShared& s, ByteView data);
  Status closeWrite(StreamShared& s);
  Status closeStream(const std::shared_ptr<StreamShared>& s);

 private:
  std::shared_ptr<StreamShared> newStream(const PublicKey& peer, uint32_t id, uint16_t port, bool server);
  Status handshake(const std::shared_ptr<StreamShared>& s, const Context& ctx);
  // Takes the stream's TLS output as packet frames (the caller holds s.mu).
  std::vector<FrameBuf> takeFramesLocked(StreamShared& s);
  // Sends frames that were taken under s.sendMu.
  Status sendFrames(StreamShared& s, std::vector<FrameBuf>& frames);
  // Queues a frame for the relay connection (waits while the queue is full).
  Status sendFrame(FrameBuf frame);
  void writeLoop();
  bool linkIdle();
  void sendClose(const PublicKey& peer, uint32_t id, CloseReason reason);
  void forget(const std::shared_ptr<StreamShared>& s);
  void abort(const std::shared_ptr<StreamShared>& s, Error why);

  void readLoop();
  void flushLink();
  void dispatch(const Frame& f);
  void onOpen(const PublicKey& src, uint32_t id, uint16_t port);
  void onData(const PublicKey& src, uint32_t id, ByteView data);
  void onClose(const PublicKey& src, uint32_t id, CloseReason reason);
  void onPeerGone(const PublicKey& peer);
  void linkDown(Error why);
  void logFailure(std::string_view what, const Error& err);

  const NodePrivate key_;
  const RelayRegion region_;
  // Set for a server and empty for a client, whose node therefore refuses incoming streams.
  // Dialling uses the key from the peer's address instead.
  const std::optional<PreSharedKey> psk_;
  const LogSink log_;
  std::shared_ptr<Notifier> notifier_;

  // Held while connecting, so one connection is made.
  std::mutex connectMu_;
  // Guarded by mu_. It stays true after the connection is lost; from then on linkErr_ tells the
  // state.
  bool connected_ = false;

  // The socket, for Close to wake whoever waits on it.
  std::mutex sockMu_;
  std::shared_ptr<Socket> sock_;

  // Frames for the writer thread, in the order they were queued.
  std::mutex qMu_;
  std::condition_variable qCv_, spaceCv_;
  std::deque<FrameBuf> queue_;
  // Bytes in queue_, not counting the batch the writer has already taken.
  size_t queued_ = 0;
  bool writing_ = false;  // the writer holds a batch
  bool stopWriter_ = false;
  // The queue's own copy of the link failure, so that a sender waiting on qMu_ sees it without
  // taking mu_.
  Error qErr_;
  std::thread writer_;

  // The relay connection's TLS.
  std::mutex linkMu_;
  std::unique_ptr<TlsPipe> linkTls_;
  FrameReader frames_;  // the reader thread's (and connect's before it)
  std::thread reader_;

  mutable std::mutex mu_;  // then a stream's mu
  bool closed_ = false;
  // The first reason the link ended. It is not cleared, so later connect, listen and dial calls
  // fail with it.
  Error linkErr_;
  std::map<StreamKey, std::shared_ptr<StreamShared>> streams_;
  std::map<uint16_t, std::shared_ptr<Listener::State>> listeners_;
  // Byte counts of ended streams of peers that completed a handshake.
  std::map<PublicKey, std::pair<uint64_t, uint64_t>> totals_;
  size_t loggedFailures_ = 0;
};

// ---- The relay connection ----

namespace {

// Prefers IPv4, then IPv6, then the host name. An empty field and the word none both mean absent:
// IPv4 "none" with an empty IPv6 gives HostName.
std::string relayIP(const RelayNode& n) {
  auto usable = [](const std::string& s) { return !s.empty() && s != "none"; };
  if (usable(n.IPv4)) return n.IPv4;
  if (usable(n.IPv6)) return n.IPv6;
  return n.HostName;
}

// Writes straight to the socket, which is right only while connect runs, before the writer thread
// exists. The first resize makes room for the pending output, the second trims to what was really
// taken.
Status flushTo(Socket& sock, TlsPipe& tls) {
  Bytes out;
  while (size_t n = tls.Pending()) {
    out.resize(n);
    out.resize(tls.TakeOutput(out));
    if (auto s = sock.WriteAll(out); !s) return s;
  }
  return Ok();
}

}  // namespace

// Brings the link up once: dial, TLS handshake, key registration, then the two threads. A second
// caller waits on connectMu_ and then finds connected_ set.
Status Node::connect(const Context& ctx) {
  std::lock_guard clk(connectMu_);
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    if (linkErr_) return Fail(linkErr_);
    if (connected_) return Ok();
  }
  if (region_.Nodes.size() != 1) return Fail("mesh region must hold exactly one relay node");
  const RelayNode& rn = region_.Nodes[0];
  auto dialled = Socket::Dial(ctx, relayIP(rn), rn.DERPPort);
  if (!dialled) return Fail(dialled.error());
  std::shared_ptr<Socket> sock = std::move(*dialled);
  {
    // The socket is published before closed_ is looked at again. close() does the reverse, setting
    // closed_ and later shutting sock_, so either it finds this socket or the check below sees
    // closed_.
    std::lock_guard lk(sockMu_);
    sock_ = sock;
  }
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
  }
  TlsOptions opt;
  opt.relayCertName = rn.CertName;
  opt.insecure = rn.InsecureForTests;
  auto tls = TlsPipe::New(opt);
  if (!tls) return Fail(tls.error());
  std::weak_ptr<Socket> weak = sock;
  // Cancelling the context shuts the socket, which wakes a blocking read or write below. The weak
  // pointer keeps the callback from prolonging the socket's life.
  uint64_t wake = ctx.OnDone([weak] {
    if (auto s = weak.lock()) s->Shutdown();
  });
  // Exits from here on go through done, which removes the callback. After a failure with the
  // context done, the context's error is reported in place of the socket error that the shutdown
  // caused.
  auto done = [&](Status st) -> Status {
    ctx.RemoveOnDone(wake);
    if (!st) {
      sock->Shutdown();
      if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), "connect to mesh relay"));
    }
    return st;
  };
  Bytes buf(16384);
  // TLS handshake with the relay.
  for (;;) {
    auto r = (*tls)->Handshake();
    // Flushed before the result is examined, so the last handshake message, or whatever a failed
    // handshake left to send, still goes out.
    if (auto s = flushTo(*sock, **tls); !s) return done(Fail(Error::Wrap(s.error(), "mesh relay handshake")));
    if (!r) return done(Fail(r.error()));
    if (*r) break;
    auto n = sock->Read(buf);
    if (!n) return done(Fail(Error::Wrap(n.error(), "mesh relay handshake")));
    if (*n == 0) return done(Fail("mesh relay handshake: connection closed"));
    (*tls)->Feed(ByteView(buf.data(), *n));
  }
  // The next frame from the relay; ErrRelayRefused when the relay ends the
  // connection.
  auto nextFrame = [&](std::string_view step) -> Result<Frame> {
    for (;;) {
      // Looks for a buffered frame first, then for decrypted bytes, and reads the socket last.
      // Reading the socket earlier could block while the awaited frame is already here.
      auto f = frames_.Next();
      if (!f) return Fail(f.error());
      if (*f) return **f;
      auto got = (*tls)->Read(frames_.Space());
      if (!got) return Fail(got.error());
      if (got->eof) return Fail(ErrRelayRefused);
      if (got->n > 0) {
        frames_.Commit(got->n);
        continue;
      }
      auto n = sock->Read(buf);
      if (!n) return Fail(Error::Wrap(n.error(), std::string(step)));
      if (*n == 0) return Fail(ErrRelayRefused);
      (*tls)->Feed(ByteView(buf.data(), *n));
    }
  };
  // Registration of the node key: the relay's challenge, answered with the
  // proof that this node holds the key.
  std::optional<RegisterChallenge> challenge;
  while (!challenge) {
    auto f = nextFrame("mesh relay registration");
    if (!f) return done(Fail(f.error()));
    // Frames of other types that arrive before the challenge are skipped.
    if (f->type != uint8_t(FrameType::Challenge)) continue;
    auto c = DecodeChallengePayload(f->payload);
    if (!c) return done(Fail(Error::Wrap(c.error(), "mesh relay challenge")));
    challenge = *c;
  }
  auto answer = AnswerRegisterChallenge(key_, *challenge);
  if (!answer) return done(Fail(answer.error()));
  if (auto s = (*tls)->Write(EncodeFrame(FrameType::Register, EncodeRegisterPayload(*answer))); !s) return done(s);
  if (auto s = flushTo(*sock, **tls); !s) return done(Fail(Error::Wrap(s.error(), "mesh relay registration")));
  for (bool registered = false; !registered;) {
    auto f = nextFrame("mesh relay registration");
    if (!f) return done(Fail(f.error()));
    registered = f->type == uint8_t(FrameType::Registered);
  }
  // Registration is complete, so the caller's context is detached here; the connection has to
  // outlive the call that made it.
  if (auto st = done(Ok()); !st) return st;
  {
    std::lock_guard lk(linkMu_);
    linkTls_ = std::move(*tls);
  }
  {
    std::lock_guard lk(mu_);
    // close() may have run during the handshake. It takes connectMu_ before joining, so it either
    // finds both threads started or this check keeps them from starting.
    if (closed_) return Fail(ErrClosed);
    connected_ = true;
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  return Ok();
}

// Body of the reader thread. It takes whole frames first, then decrypted bytes, then the socket,
// and leaves through linkDown. The blocking socket read is done without linkMu_, so the writer can
// encrypt meanwhile.
void Node::readLoop() {
  Bytes buf(64 * 1024);
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lk(sockMu_);
    sock = sock_;
  }
  for (;;) {
    // Frames already whole go first: their views live until the next Space().
    for (;;) {
      auto f = frames_.Next();
      if (!f) return linkDown(f.error());
      if (!*f) break;
      dispatch(**f);
    }
    Result<TlsPipe::ReadResult> got;
    bool flush = false;
    {
      std::lock_guard lk(linkMu_);
      got = linkTls_->Read(frames_.Space());
      // Reading can make the TLS engine produce output of its own. It is handed to the writer
      // after linkMu_ is released, because flushLink may wait for queue room and the writer needs
      // linkMu_ to make some.
      flush = linkTls_->Pending() > 0;
    }
    if (flush) flushLink();
    if (!got) return linkDown(got.error());
    if (got->eof) return linkDown(Error("relay closed the connection"));
    if (got->n > 0) {
      frames_.Commit(got->n);
      continue;
    }
    auto n = sock->Read(buf);
    if (!n) return linkDown(n.error());
    if (*n == 0) return linkDown(Error("relay closed the connection"));
    std::lock_guard lk(linkMu_);
    linkTls_->Feed(ByteView(buf.data(), *n));
  }
}

void Node::flushLink() {
  // An empty frame: the writer sends the TLS engine's own output.
  (void)sendFrame(FrameBuf());
}

// Ok means queued, not sent. The limit is tested before the frame is added, so the queue can pass
// it by one frame: with 1,048,575 bytes queued, a 40,000-byte frame is still accepted. The reader
// thread calls this too, so it can also wait here.
Status Node::sendFrame(FrameBuf frame) {
  {
    std::lock_guard lk(mu_);
    if (linkErr_) return Fail(linkErr_);
    if (closed_) return Fail(ErrClosed);
    if (!connected_) return Fail(ErrRelayLost);
  }
  std::unique_lock lk(qMu_);
  spaceCv_.wait(lk, [&] { return qErr_ || stopWriter_ || queued_ < kLinkQueue; });
  // mu_ was released above, so the link may have failed or closed since; the queue's own flags are
  // tested under qMu_.
  if (qErr_) return Fail(qErr_);
  if (stopWriter_) return Fail(ErrClosed);
  queued_ += frame.size();
  queue_.push_back(std::move(frame));
  qCv_.notify_one();
  return Ok();
}

// Body of the writer thread. It takes a batch from the queue, encrypts it and writes it to the
// socket in one go. After connect this is the one place that takes linkTls_ output, so records
// reach the socket in the order they were made.
void Node::writeLoop() {
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard lk(sockMu_);
    sock = sock_;
  }
  FrameBuf out;
  std::vector<FrameBuf> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(qMu_);
      qCv_.wait(lk, [&] { return !queue_.empty() || stopWriter_ || qErr_; });
      // With stopWriter_ set, the loop goes on until the queue is empty, which lets Close flush. A
      // link error ends it at once.
      if (qErr_ || queue_.empty()) return;
      size_t bytes = 0;
      // A batch stops growing at a quarter of the queue limit, 262,144 bytes, tested before each
      // frame is taken. With 50,000-byte frames, five make 250,000, so a sixth is taken and the
      // batch is 300,000 bytes.
      while (!queue_.empty() && bytes < kLinkQueue / 4) {
        bytes += queue_.front().size();
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      queued_ -= bytes;
      // These frames have left the queue but not reached the socket. Without this flag an empty
      // queue would look like everything had been sent.
      writing_ = true;
      spaceCv_.notify_all();
    }
    Status st = Ok();
    size_t used = 0;
    for (auto& f : batch) {
      // One frame at a time, so the reader's decryption goes on in between.
      std::lock_guard lk(linkMu_);
      if (!f.empty()) st = linkTls_->Write(ByteView(f.data(), f.size()));
      if (!st) break;
      size_t pending = linkTls_->Pending();
      // The buffer keeps its largest size from batch to batch, so used, not out.size(), tells how
      // much to send.
      if (out.size() < used + pending) out.resize(used + pending);
      used += linkTls_->TakeOutput(std::span<uint8_t>(out.data() + used, pending));
    }
    // Done without linkMu_, so a slow socket does not stop the reader from decrypting.
    if (st && used > 0) st = sock->WriteAll(ByteView(out.data(), used));
    if (!st) {
      sock->Shutdown();  // the reader notices and fails every stream
      std::lock_guard lk(qMu_);
      if (!qErr_) qErr_ = Error::Detailed(ErrRelayLost, st.error().Message());
      writing_ = false;
      queue_.clear();
      queued_ = 0;
      spaceCv_.notify_all();
      qCv_.notify_all();
      return;
    }
    {
      std::lock_guard lk(qMu_);
      writing_ = false;
      qCv_.notify_all();  // Close waits for an idle writer
    }
    notifier_->Bump();  // and so does Drain
  }
}

// A failed link counts as idle, since nothing more will be sent and drain would otherwise wait
// without end.
bool Node::linkIdle() {
  std::lock_guard lk(qMu_);
  return qErr_ || (queue_.empty() && !writing_);
}

// Last act of the reader thread. It records why the link ended and passes that on to listeners,
// waiting senders and streams, in that order.
void Node::linkDown(Error why) {
  std::vector<std::shared_ptr<StreamShared>> streams;
  std::vector<std::shared_ptr<Listener::State>> listeners;
  {
    std::lock_guard lk(mu_);
    why = closed_ ? ErrClosed : Error::Detailed(ErrRelayLost, why.Message());
    // Set in the same locked section that copies the streams. dial checks linkErr_ under mu_
    // before it adds a stream, so none can slip in after the copy and miss the failure.
    if (!linkErr_) linkErr_ = why;
    for (auto& [k, s] : streams_) streams.push_back(s);
    for (auto& [p, l] : listeners_) {
      l->err = linkErr_;
      l->cv.notify_all();
    }
  }
  {
    std::lock_guard lk(qMu_);
    if (!qErr_) qErr_ = why;
    queue_.clear();
    queued_ = 0;
    spaceCv_.notify_all();
    qCv_.notify_all();
  }
  if (!closed_) log_(fmt::format("mesh: relay connection lost: {}", why.Message()));
  {
    std::lock_guard lk(sockMu_);
    if (sock_) sock_->Shutdown();
  }
  for (auto& s : streams) {
    std::lock_guard lk(s->mu);
    // Sets inputEnd rather than fatal, so a reader can still take the packets that arrived before
    // the loss and meets the error afterwards.
    if (!s->inputEnd) s->inputEnd = ErrRelayLost;
    s->wakeLocked();
  }
  notifier_->Bump();
}

// Runs on the reader thread. The payload is a view into the frame reader's buffer, so a handler
// has to copy what it keeps, as onData does.
void Node::dispatch(const Frame& f) {
  switch (f.type) {
    case uint8_t(FrameType::Recv): {
      auto kp = DecodeKeyedPacket(f.payload);
      if (!kp) return;  // a bad packet costs this read and nothing more
      const Packet& p = kp->packet;
      if (p.kind == PacketKind::Data) return onData(kp->key, p.stream, p.data);
      if (p.kind == PacketKind::Open) return onOpen(kp->key, p.stream, p.port);
      return onClose(kp->key, p.stream, p.reason);
    }
    case uint8_t(FrameType::PeerGone):
      if (auto k = DecodeKeyPayload(f.payload)) onPeerGone(*k);
      return;
    default:
      return;  // Registered again, or a type of a later framing
  }
}

// ---- Streams ----

std::shared_ptr<StreamShared> Node::newStream(const PublicKey& peer, uint32_t id, uint16_t port, bool server) {
  // Builds the stream for an incoming Open. The caller must have checked that psk_ holds a key.
  TlsOptions opt;
  opt.server = server;
  opt.psk = psk_->bytes;
  auto tls = TlsPipe::New(opt);
  // Wiped before the result is tested, so this copy of the key is cleared on failure as well.
  SecureWipe(opt.psk->data(), opt.psk->size());
  if (!tls) return nullptr;
  auto s = std::make_shared<StreamShared>();
  s->node = weak_from_this();
  s->peer.bytes = peer.bytes;
  s->id = id;
  s->port = port;
  s->notifier = notifier_;
  s->tls = std::move(*tls);
  return s;
}

// Accepts a stream when a listener is open on the port and both limits leave room, and otherwise
// answers with a refusal. The TLS handshake is left to accept, so the reader thread is not held up
// by it.
void Node::onOpen(const PublicKey& src, uint32_t id, uint16_t port) {
  bool refuse = true;
  {
    std::lock_guard lk(mu_);
    auto l = listeners_.find(port);
    StreamKey key{src, id};
    // Returns without a refusal, because a Close for this peer and id would end the stream already
    // running under them.
    if (streams_.contains(key)) return;  // a second Open of a stream: ignored
    if (!closed_ && psk_ && l != listeners_.end() && !l->second->closed && streams_.size() < kMaxStreams &&
        l->second->pending.size() < kMaxPending) {
      if (auto s = newStream(src, id, port, true)) {
        streams_[key] = s;
        l->second->pending.push_back(std::move(s));
        l->second->cv.notify_one();
        refuse = false;
      }
    }
  }
  // Sent after mu_ is released, since sendFrame takes it.
  if (refuse) sendClose(src, id, CloseReason::Refused);
}

// Runs on the reader thread, so waiting for one full stream holds up the node's other streams as
// well. The limit is tested before the packet is added, so the queue may exceed it by one packet.
void Node::onData(const PublicKey& src, uint32_t id, ByteView data) {
  std::shared_ptr<StreamShared> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(StreamKey{src, id});
    if (it == streams_.end()) return;  // unknown stream: dropped
    s = it->second;
  }
  std::unique_lock lk(s->mu);
  // Back-pressure: the relay connection waits while this stream is full.
  s->spaceCv.wait(lk, [&] { return s->closed || s->fatal || s->inputEnd || s->inputBytes < kStreamBuffer; });
  // The wait can also end because the stream did; the packet is then dropped.
  if (s->closed || s->fatal || s->inputEnd) return;
  s->input.emplace_back(data.begin(), data.end());
  s->inputBytes += data.size();
  // Tells handshake and read that there is new input to try.
  s->fed++;
  s->rx += data.size();
  s->inputCv.notify_all();
}

// Input already queued stays readable. After a clean close the reader meets close_notify first and
// gets 0, so ErrStreamReset shows up only when the stream was cut before that. The stream stays in
// the map until it is closed or aborted on this side.
void Node::onClose(const PublicKey& src, uint32_t id, CloseReason reason) {
  std::shared_ptr<StreamShared> s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(StreamKey{src, id});
    if (it == streams_.end()) return;
    s = it->second;
  }
  {
    std::lock_guard lk(s->mu);
    if (!s->inputEnd) s->inputEnd = reason == CloseReason::Refused ? ErrPortRefused : ErrStreamReset;
    s->closeSent = true;  // the peer has forgotten the stream
    s->wakeLocked();
  }
  notifier_->Bump();
}

void Node::onPeerGone(const PublicKey& peer) {
  std::vector<std::shared_ptr<StreamShared>> hit;
  {
    std::lock_guard lk(mu_);
    // Keys sort by peer first and id second, so the search starts at the peer's lowest possible id
    // and walks on until the peer changes.
    for (auto it = streams_.lower_bound(StreamKey{peer, 0}); it != streams_.end() && it->first.first == peer; ++it)
      hit.push_back(it->second);
  }
  for (auto& s : hit) {
    std::lock_guard lk(s->mu);
    if (!s->inputEnd) s->inputEnd = ErrPeerGone;
    s->closeSent = true;
    s->wakeLocked();
  }
  if (!hit.empty()) notifier_->Bump();
}

// Cuts pending ciphertext into frames of at most kMaxPacketData. With 10 bytes more than that
// pending, the result is one full frame and one of 10 bytes. The caller must hold sendMu until the
// frames are queued, or another thread's later records could overtake them.
std::vector<FrameBuf> Node::takeFramesLocked(StreamShared& s) {
  std::vector<FrameBuf> out;
  while (size_t pending = s.tls->Pending()) {
    size_t n = std::min(pending, kMaxPacketData);
    // Room for the header is left in front, so the ciphertext lands in its final place. The header
    // is written last because it carries the length actually taken.
    FrameBuf f(kPacketFrameOverhead + n);
    n = s.tls->TakeOutput(std::span<uint8_t>(f.data() + kPacketFrameOverhead, n));
    if (n == 0) break;
    f.resize(kPacketFrameOverhead + n);
    EncodePacketFrameHeader(FrameType::Send, s.peer, PacketKind::Data, s.id, n, f.data());
    out.push_back(std::move(f));
  }
  return out;
}

// Stops at the first failure and drops the rest. Link failures and closing are lasting, so later
// sends on the stream fail too and the peer does not see records following a gap.
Status Node::sendFrames(StreamShared& s, std::vector<FrameBuf>& frames) {
  for (auto& f : frames) {
    // Measured before the move, which leaves f empty.
    size_t n = f.size() - kPacketFrameOverhead;
    if (auto st = sendFrame(std::move(f)); !st) return st;
    s.tx += n;
  }
  return Ok();
}

// Best effort: the result is ignored, as the callers are already giving the stream up.
void Node::sendClose(const PublicKey& peer, uint32_t id, CloseReason reason) {
  uint8_t r = uint8_t(reason);
  (void)sendFrame(toFrame(EncodePacketFrame(FrameType::Send, peer, PacketKind::Close, id, ByteView(&r, 1))));
}

// Takes the stream out of the map and adds its byte counts to the peer's totals under one hold of
// mu_, so status counts them in one place or the other. A second call finds nothing and adds
// nothing.
void Node::forget(const std::shared_ptr<StreamShared>& s) {
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(StreamKey{s->peer, s->id});
    // The pointer is compared because a newer stream may have taken the same peer and id.
    if (it != streams_.end() && it->second == s) {
      streams_.erase(it);
      bool established;
      {
        std::lock_guard slk(s->mu);
        established = s->established;
      }
      if (established) {
        auto& t = totals_[s->peer];
        t.first += s->rx;
        t.second += s->tx;
      }
    }
  }
  notifier_->Bump();
}

// Ends a stream with an error. Must be called without the stream's mu, which it takes itself, as
// does forget.
void Node::abort(const std::shared_ptr<StreamShared>& s, Error why) {
  bool send;
  {
    std::lock_guard lk(s->mu);
    if (!s->fatal) s->fatal = why;
    // Read and set under one lock, so if closeStream runs at the same time just one of the two
    // sends the Close packet.
    send = !s->closeSent;
    s->closeSent = true;
    s->wakeLocked();
  }
  forget(s);
  if (send) sendClose(s->peer, s->id, CloseReason::Error);
}

// Drives the TLS handshake for both sides in the calling thread, holding sendMu throughout so that
// its records leave in order.
Status Node::handshake(const std::shared_ptr<StreamShared>& s, const Context& ctx) {
  uint64_t wake = ctx.OnDone([s] {
    // The lock makes sure the wake-up cannot fall between the ctx.Done() test and the wait below.
    std::lock_guard lk(s->mu);
    s->inputCv.notify_all();
  });
  auto result = [&]() -> Status {
    std::lock_guard slk(s->sendMu);
    std::unique_lock lk(s->mu);
    // Starts unequal to fed, so the engine runs once before there is any input; a client needs
    // that to produce its first message. With fed at 0, the unsigned value wraps to its maximum.
    uint64_t seen = s->fed - 1;
    for (;;) {
      if (s->closed) return Fail(ErrClosed);
      if (s->fatal) return Fail(s->fatal);
      Result<bool> r = false;
      if (s->fed != seen) {
        seen = s->fed;
        while (s->feedOneLocked()) {
        }
        r = s->tls->Handshake();
      }
      if (s->tls->Pending()) {
        auto frames = takeFramesLocked(*s);
        // sendFrames takes mu_ and may wait, neither of which is allowed under the stream's mu.
        // Packets can arrive meanwhile, which the test of fed against seen below picks up.
        lk.unlock();
        auto st = sendFrames(*s, frames);
        lk.lock();
        if (!st) return st;
      }
      // Tested after the output was sent, so a failing handshake can still tell the peer.
      if (!r) return Fail(r.error());
      if (*r) {
        s->established = true;
        return Ok();
      }
      if (s->fed != seen) continue;
      if (s->inputEnd) return Fail(s->inputEnd);
      if (ctx.Done()) return Fail(ctx.Err());
      s->inputCv.wait(lk);
    }
  }();
  ctx.RemoveOnDone(wake);
  return result;
}

// Returns 0 for an empty buffer or after the peer's close_notify. It first collects the plaintext
// at hand, and waits only when there is none.
Result<size_t> Node::read(const std::shared_ptr<StreamShared>& sp, std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  StreamShared& s = *sp;
  std::unique_lock lk(s.mu);
  uint64_t seen = s.fed - 1;
  for (;;) {
    if (s.closed) return Fail(ErrClosed);
    if (s.fatal) return Fail(s.fatal);
    if (s.readEOF) return size_t(0);
    size_t got = 0;
    bool eof = false;
    Error bad;
    seen = s.fed;
    // Everything decrypted that fits, without waiting.
    while (got < buf.size()) {
      auto r = s.tls->Read(buf.subspan(got));
      if (!r) {
        bad = r.error();
        break;
      }
      if (r->eof) {
        eof = true;
        break;
      }
      if (r->n == 0) {
        // The engine has no plaintext left, so it gets one more queued packet. Feeding stops once
        // buf is full, which leaves the rest in input, where it counts towards back-pressure.
        if (s.feedOneLocked()) continue;
        break;
      }
      got += r->n;
    }
    // Bytes decrypted before an error are returned first. The lock is dropped because abort and
    // forget take mu_ and then this same mutex.
    if (bad && got == 0) {
      lk.unlock();
      Error err = Error::Wrap(bad, "mesh stream");
      abort(sp, err);
      return Fail(err);
    }
    if (eof && got == 0) {
      // Remembered so that later reads return 0 without asking the engine; drain may be waiting
      // for it as well.
      s.readEOF = true;
      lk.unlock();
      notifier_->Bump();
      return size_t(0);
    }
    if (s.tls->Pending()) {
      // A TLS reply (a key update) goes out in order with the writer's records.
      lk.unlock();
      std::lock_guard slk(s.sendMu);
      std::vector<FrameBuf> frames;
      {
        std::lock_guard l2(s.mu);
        frames = takeFramesLocked(s);
      }
      (void)sendFrames(s, frames);
      if (got > 0) return got;
      lk.lock();
      continue;
    }
    if (got > 0) return got;
    if (s.fed != seen) continue;
    if (s.inputEnd) {
      // The stream ended without close_notify.
      return Fail(s.inputEnd);
    }
    if (s.readDeadline) {
      // Tested after the input was tried, so data that is already here is returned even when the
      // deadline has passed.
      if (std::chrono::steady_clock::now() >= *s.readDeadline) return Fail(ErrTimeout);
      s.inputCv.wait_until(lk, *s.readDeadline);
    } else {
      s.inputCv.wait(lk);
    }
  }
}

// Holds sendMu for the whole call, so two writers' data do not mix, but takes mu per chunk, so a
// reader can go on in between. 100,000 bytes go out as 49,152, 49,152 and 1,696. After an error,
// earlier chunks may already have been queued. Empty data returns Ok without looking at the
// stream.
Status Node::write(StreamShared& s, ByteView data) {
  std::lock_guard slk(s.sendMu);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(kWriteChunk, data.size() - off);
    std::vector<FrameBuf> frames;
    {
      std::lock_guard lk(s.mu);
      if (s.closed) return Fail(ErrClosed);
      if (s.fatal) return Fail(s.fatal);
      if (s.wroteEOF) return Fail("mesh stream: write after CloseWrite");
      // A reset or lost peer fails writes too. A peer that merely sent close_notify does not, so
      // the other direction stays usable.
      if (s.inputEnd) return Fail(s.inputEnd);
      if (auto st = s.tls->Write(ByteView(data.data() + off, n)); !st) return st;
      frames = takeFramesLocked(s);
    }
    if (auto st = sendFrames(s, frames); !st) return st;
    off += n;
  }
  return Ok();
}

// Ends the sending direction and leaves reading open. Calling it again returns Ok and sends
// nothing.
Status Node::closeWrite(StreamShared& s) {
  std::lock_guard slk(s.sendMu);
  std::vector<FrameBuf> frames;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return Fail(ErrClosed);
    if (s.fatal) return Fail(s.fatal);
    if (s.wroteEOF) return Ok();
    if (auto st = s.tls->ShutdownWrite(); !st) return st;
    s.wroteEOF = true;
    frames = takeFramesLocked(s);
  }
  auto st = sendFrames(s, frames);
  notifier_->Bump();
  return st;
}

// Closes both directions. The first call does the work and later ones return Ok.
Status Node::closeStream(const std::shared_ptr<StreamShared>& s) {
  bool notify, send;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) return Ok();
    s->closed = true;
    // close_notify makes sense only after a handshake, and only if it was not sent before and the
    // peer still knows the stream.
    notify = s->established && !s->wroteEOF && !s->fatal && !s->closeSent;
    send = !s->closeSent;
    s->closeSent = true;
    s->wakeLocked();
  }
  forget(s);
  // close_notify first when no writer is mid-record, so the peer reads a clean end.
  if (notify && s->sendMu.try_lock()) {
    std::vector<FrameBuf> frames;
    {
      std::lock_guard lk(s->mu);
      if (s->tls->ShutdownWrite()) {
        s->wroteEOF = true;
        frames = takeFramesLocked(*s);
      }
    }
    (void)sendFrames(*s, frames);
    s->sendMu.unlock();
  }
  // Queued after close_notify, so the peer can read the clean end before the Close reaches it.
  if (send) sendClose(s->peer, s->id, CloseReason::Normal);
  return Ok();
}

// ---- Listening and dialling ----

Result<std::shared_ptr<Listener::State>> Node::listen(uint16_t port) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrClosed);
  if (linkErr_) return Fail(linkErr_);
  if (listeners_.size() >= kMaxListeners) return Fail("mesh node listens on too many ports");
  // Port 0 asks for a free one: 64 random tries, then a scan upwards from 1024. With at most 15
  // listeners present, the scan finds a free port by 1039.
  if (port == 0) {
    for (int i = 0; i < 64 && port == 0; i++) {
      auto r = RandomInt(1024, 65535);
      if (r && !listeners_.contains(uint16_t(*r))) port = uint16_t(*r);
    }
    // A 32-bit counter, since a uint16_t would wrap from 65535 to 0 and the loop would not end.
    for (uint32_t p = 1024; port == 0 && p <= 65535; p++)
      if (!listeners_.contains(uint16_t(p))) port = uint16_t(p);
  } else if (listeners_.contains(port)) {
    return Failf("mesh port {} is in use", port);
  }
  auto st = std::make_shared<Listener::State>();
  st->port = port;
  // Based on the background context, so incoming handshakes do not depend on the context given to
  // Listen.
  std::tie(st->ctx, st->cancel) = WithCancel(Context::Background());
  listeners_[port] = st;
  return st;
}

void Node::closeListener(Listener::State& st) {
  std::deque<std::shared_ptr<StreamShared>> pending;
  {
    std::lock_guard lk(mu_);
    if (st.closed) return;
    st.closed = true;
    // Taken out under mu_ but aborted after its release, because abort takes mu_ too.
    pending.swap(st.pending);
    auto it = listeners_.find(st.port);
    // The pointer is compared so that a different listener now holding the port is left alone.
    if (it != listeners_.end() && it->second.get() == &st) listeners_.erase(it);
    st.cv.notify_all();
  }
  st.cancel(ErrClosed);
  for (auto& s : pending) abort(s, ErrClosed);
}

// Runs the server side of the handshake in the calling thread. A peer that fails is logged and
// dropped, and the next pending stream is tried; a silent one can hold this call for
// kAcceptHandshake.
Result<std::shared_ptr<StreamShared>> Node::accept(Listener::State& st) {
  for (;;) {
    std::shared_ptr<StreamShared> s;
    {
      std::unique_lock lk(mu_);
      st.cv.wait(lk, [&] { return st.closed || closed_ || st.err || !st.pending.empty(); });
      if (st.closed || closed_) return Fail(ErrClosed);
      // A link error is reported once no pending streams are left.
      if (st.pending.empty()) return Fail(st.err);
      s = std::move(st.pending.front());
      st.pending.pop_front();
    }
    auto [ctx, cancel] = WithTimeout(st.ctx, kAcceptHandshake);
    auto hs = handshake(s, ctx);
    cancel();
    if (hs) return s;
    logFailure("mesh: incoming stream refused", hs.error());
    abort(s, hs.error());
    if (st.ctx.Done()) return Fail(ErrClosed);
  }
}

// Connects to the relay if needed, registers the stream, sends Open and runs the client handshake.
// The stream must be in the map before Open goes out, or the reader would drop the peer's answer
// as belonging to no stream.
Result<std::shared_ptr<StreamShared>> Node::dial(const Context& ctx, const NodeAddress& peer, uint16_t port) {
  if (port == 0) return Fail("mesh port must be from 1 to 65535");
  if (auto st = connect(ctx); !st) return Fail(Error::Wrap(st.error(), "mesh dial"));
  TlsOptions opt;
  opt.psk = peer.PSK.bytes;
  auto tls = TlsPipe::New(opt);
  SecureWipe(opt.psk->data(), opt.psk->size());
  if (!tls) return Fail(tls.error());
  auto s = std::make_shared<StreamShared>();
  s->node = weak_from_this();
  s->peer = peer.Node;
  s->port = port;
  s->notifier = notifier_;
  s->tls = std::move(*tls);
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrClosed);
    if (linkErr_) return Fail(linkErr_);
    if (streams_.size() >= kMaxStreams) return Fail(ErrTooManyStreams);
    for (int i = 0; i < 16; i++) {
      auto r = RandomUint64();
      if (!r) return Fail(r.error());
      uint32_t id = uint32_t(*r);
      if (!streams_.contains(StreamKey{peer.Node, id})) {
        s->id = id;
        streams_[StreamKey{peer.Node, id}] = s;
        break;
      }
    }
    // Finds out whether one of the 16 tries got a free id. The id is still 0 if none did, and an
    // entry under that key may be another stream, so the pointers are compared.
    if (!streams_.contains(StreamKey{peer.Node, s->id}) || streams_[StreamKey{peer.Node, s->id}] != s)
      return Fail("mesh dial: no free stream ID");
  }
  // High byte first: port 8080 is sent as 0x1F, 0x90.
  uint8_t p[2] = {uint8_t(port >> 8), uint8_t(port)};
  auto hs = sendFrame(toFrame(EncodePacketFrame(FrameType::Send, peer.Node, PacketKind::Open, s->id, ByteView(p, 2))));
  if (hs) hs = handshake(s, ctx);
  if (!hs) {
    abort(s, hs.error());
    return Fail(Error::Wrap(hs.error(), "mesh dial"));
  }
  return s;
}

// Waits until the streams are finished and the writer has passed everything to the socket. Without
// streams it waits for the writer alone.
Status Node::drain(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  // The callback gets its own reference, so it does not depend on the node being alive.
  auto n = notifier_;
  uint64_t wake = ctx.OnDone([n] { n->Bump(); });
  auto result = [&]() -> Status {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(n->m);
        // Read before the state is checked. If it was 7 and a stream ends during the check, Bump
        // makes it 8 and the wait below returns at once.
        gen = n->gen;
      }
      bool all = true;
      {
        std::lock_guard lk(mu_);
        for (auto& [k, s] : streams_) {
          std::lock_guard slk(s->mu);
          if (!s->finishedLocked()) {
            all = false;
            break;
          }
        }
      }
      if (all && linkIdle()) return Ok();
      if (ctx.Done()) return Fail(ctx.Err());
      std::unique_lock lk(n->m);
      n->cv.wait(lk, [&] { return n->gen != gen; });
    }
  }();
  ctx.RemoveOnDone(wake);
  return result;
}

// Shuts down in a fixed order: refuse new work, fail the streams, close the listeners, flush the
// queue, shut the socket, join the threads. Calls after the first return Ok at once, even if the
// first is still at work.
Status Node::close() {
  std::vector<std::shared_ptr<StreamShared>> streams;
  std::vector<std::shared_ptr<Listener::State>> listeners;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    for (auto& [k, s] : streams_) streams.push_back(s);
    for (auto& [p, l] : listeners_) listeners.push_back(l);
  }
  for (auto& s : streams) {
    std::lock_guard lk(s->mu);
    if (!s->fatal) s->fatal = ErrClosed;
    s->wakeLocked();
  }
  for (auto& l : listeners) closeListener(*l);
  {
    // What was queued (a last close_notify) goes out first, for a while.
    std::unique_lock lk(qMu_);
    stopWriter_ = true;
    spaceCv_.notify_all();
    qCv_.notify_all();
    // The writer signals qCv_ after each batch. If the time runs out, shutting the socket below
    // frees a writer blocked on it.
    qCv_.wait_for(lk, kCloseFlush, [&] { return qErr_ || (queue_.empty() && !writing_); });
  }
  {
    std::lock_guard lk(sockMu_);
    if (sock_) sock_->Shutdown();
  }
  {
    // connect() finishes (its socket is shut) before the reader is joined.
    std::lock_guard clk(connectMu_);
  }
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    // A thread cannot join itself. This happens when close is called on the reader or writer, for
    // instance from the log sink.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  {
    std::lock_guard lk(mu_);
    streams_.clear();
  }
  notifier_->Bump();
  return Ok();
}

// Adds ended and running streams per peer: 100 bytes in totals_ and 50 on a live stream give 150.
// Holding mu_ throughout keeps a stream from moving between the two while they are summed.
std::vector<PeerStatus> Node::status() const {
  std::map<PublicKey, PeerStatus> peers;
  std::lock_guard lk(mu_);
  for (auto& [k, t] : totals_) {
    auto& p = peers[k];
    p.RxBytes += t.first;
    p.TxBytes += t.second;
  }
  for (auto& [k, s] : streams_) {
    std::lock_guard slk(s->mu);
    if (!s->established) continue;
    auto& p = peers[k.first];
    p.RxBytes += s->rx;
    p.TxBytes += s->tx;
    // A stream closed in one direction still counts as active; one usable stream is enough to mark
    // the peer.
    if (!s->closed && !s->fatal && !(s->readEOF && s->wroteEOF) && !s->inputEnd) p.Active = true;
  }
  std::vector<PeerStatus> out;
  for (auto& [k, p] : peers) {
    p.Node.bytes = k.bytes;
    p.Relay = region_.RegionName;
    out.push_back(std::move(p));
  }
  return out;
}

// Bounds what failing peers can write to the log: the first seven failures are logged plainly, the
// eighth adds the notice, and later ones are silent.
void Node::logFailure(std::string_view what, const Error& err) {
  {
    std::lock_guard lk(mu_);
    if (loggedFailures_ >= kMaxLoggedFailures) return;
    if (++loggedFailures_ == kMaxLoggedFailures) {
      log_(fmt::format("{}: {} (further failures not logged)", what, err.Message()));
      return;
    }
  }
  log_(fmt::format("{}: {}", what, err.Message()));
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<StreamShared> s) : s_(std::move(s)) {}
Conn::~Conn() { (void)Close(); }

// Locking the weak pointer keeps the node alive for the length of the call. The other Conn calls
// do the same.
Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  auto node = s_->node.lock();
  if (!node) return Fail(ErrClosed);
  return node->read(s_, buf);
}

Status Conn::Write(ByteView data) {
  auto node = s_->node.lock();
  if (!node) return Fail(ErrClosed);
  return node->write(*s_, data);
}

Status Conn::CloseWrite() {
  auto node = s_->node.lock();
  if (!node) return Fail(ErrClosed);
  return node->closeWrite(*s_);
}

Status Conn::Close() {
  auto node = s_->node.lock();
  // The node is gone, so nothing can be sent; the stream is just marked closed and its waiters are
  // woken.
  if (!node) {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->wakeLocked();
    return Ok();
  }
  return node->closeStream(s_);
}

// Wakes a waiting read so that it takes up the new deadline; an empty one means waiting without
// limit. Writes are not affected.
void Conn::SetReadDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lk(s_->mu);
  s_->readDeadline = deadline;
  s_->inputCv.notify_all();
}

uint16_t Conn::Port() const { return s_->port; }
NodePublic Conn::Peer() const { return s_->peer; }

// ---- Listener ----

Listener::Listener(std::shared_ptr<Node> node, std::shared_ptr<State> st, uint16_t port)
    : node_(std::move(node)), st_(std::move(st)), port_(port) {}
Listener::~Listener() { (void)Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept() {
  auto s = node_->accept(*st_);
  if (!s) return Fail(s.error());
  return std::make_unique<Conn>(std::move(*s));
}

// Can be repeated: closeListener returns early once the state is marked closed.
Status Listener::Close() {
  node_->closeListener(*st_);
  return Ok();
}

// ---- Server and Client ----

namespace {

// Lets New reject a bad region straight away instead of leaving it to the first connect.
Status checkRegion(const RelayRegion& r) {
  if (r.Nodes.size() != 1) return Fail("mesh region must hold exactly one relay node");
  const RelayNode& n = r.Nodes[0];
  if (n.DERPPort < 1 || n.DERPPort > 65535) return Fail("mesh relay node needs a port from 1 to 65535");
  return Ok();
}

}  // namespace

Server::Server(std::shared_ptr<Node> node, std::string address) : node_(std::move(node)), address_(std::move(address)) {}
Server::~Server() { (void)Close(); }

// Checks the config and builds the address clients dial. The pre-shared key goes into that
// address, and dial later takes it from there, so both ends hold the same one. No connection is
// made until Listen.
Result<std::unique_ptr<Server>> Server::New(ServerConfig config) {
  if (config.Key.Public().IsZero()) return Fail(ErrBadKey);
  if (config.PSK.IsZero()) return Fail(Error::Detailed(ErrBadKey, "zero pre-shared key"));
  if (auto st = checkRegion(config.Region); !st) return Fail(st.error());
  // Only the public half is used, for the address; the private half goes away when New returns.
  auto disco = DiscoKey::Generate();
  if (!disco) return Fail(disco.error());
  NodeAddress a;
  a.Node = config.Key.Public();
  a.Disco = disco->Public;
  a.PSK = config.PSK;
  a.Regions = {config.Region};
  auto text = EncodeNodeAddress(a);
  SecureWipe(a.PSK.bytes.data(), a.PSK.bytes.size());
  if (!text) return Fail(text.error());
  auto node = std::make_shared<Node>(std::move(config.Key), std::move(config.Region), config.PSK, std::move(config.Log));
  // Must follow the construction above, which copies the key into the node.
  SecureWipe(config.PSK.bytes.data(), config.PSK.bytes.size());
  return std::unique_ptr<Server>(new Server(std::move(node), std::move(*text)));
}

// Accepts ":8080", and ":0" for a free port. "localhost:8080" fails because its colon is not
// first, ":80x" because parsing stops before the end, and ":70000" because it exceeds 65535.
Result<std::unique_ptr<Listener>> Server::Listen(const Context& ctx, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon != 0) return Failf("mesh listen address {} must be \":PORT\"", address);
  std::string_view digits = address.substr(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
    return Failf("mesh listen address {} must be \":PORT\"", address);
  if (auto st = node_->connect(ctx); !st) return Fail(Error::Wrap(st.error(), "mesh listen"));
  auto st = node_->listen(uint16_t(port));
  if (!st) return Fail(st.error());
  // Read on its own line because the next one moves the pointer, and argument evaluation order is
  // not fixed.
  uint16_t p = (*st)->port;
  return std::make_unique<Listener>(node_, std::move(*st), p);
}

std::vector<PeerStatus> Server::Status() const { return node_->status(); }
// Qualified because inside the class the name Status means the member function.
pelorvane::Status Server::Drain(const Context& ctx) { return node_->drain(ctx); }
pelorvane::Status Server::Close() { return node_->close(); }

Client::Client(std::shared_ptr<Node> node, NodeAddress peer) : node_(std::move(node)), peer_(std::move(peer)) {}
// Closed before the wipe, so the node is shut down by the time the key is cleared.
Client::~Client() {
  (void)Close();
  SecureWipe(peer_.PSK.bytes.data(), peer_.PSK.bytes.size());
}

Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  if (config.Key.Public().IsZero()) return Fail(ErrBadKey);
  if (config.Peer.Node.IsZero() || config.Peer.PSK.IsZero() || config.Peer.Regions.size() != 1)
    return Fail(ErrBadAddress);
  if (auto st = checkRegion(config.Peer.Regions[0]); !st) return Fail(st.error());
  // No key of its own, so the node refuses incoming streams. The region is copied, not moved,
  // because config.Peer is still needed whole on the next line.
  auto node = std::make_shared<Node>(std::move(config.Key), config.Peer.Regions[0], std::nullopt, std::move(config.Log));
  return std::unique_ptr<Client>(new Client(std::move(node), std::move(config.Peer)));
}

// The first call also connects to the relay. The Conn does not keep the node alive, so the Client
// has to outlive its use.
Result<std::unique_ptr<Conn>> Client::Dial(const Context& ctx, uint16_t port) {
  auto s = node_->dial(ctx, peer_, port);
  if (!s) return Fail(s.error());
  return std::make_unique<Conn>(std::move(*s));
}

pelorvane::Status Client::Drain(const Context& ctx) { return node_->drain(ctx); }
pelorvane::Status Client::Close() { return node_->close(); }

}  // namespace pelorvane::core::mesh
