#include "core/webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <deque>
#include <cstring>
#include <optional>

#include "base/task.h"
#include "core/webrtc/dtls_internal.h"
#include "core/webrtc/dtls_records.h"
#include "core/webrtc/packet_socket.h"

namespace pelorvane::core::webrtc {

const Error ErrDtlsFingerprint("dtls: remote certificate does not match the fingerprint");
const Error ErrDtlsNotConnected("dtls: not connected");
const Error ErrDtlsHandshakeTimeout("dtls: handshake timed out");

namespace {

using Bytes = std::vector<uint8_t>;

// SSL_get_error needs an empty error queue; looking is cheaper than emptying it.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// RFC 7983: DTLS records start with a byte in 20..63.
bool looksLikeDtls(std::span<const uint8_t> d) { return d.size() >= 13 && d[0] >= 20 && d[0] <= 63; }

constexpr size_t kMaxEarlyDatagrams = 32;
// Decrypted records waiting for delivery (a busy receiver on another thread)
// beyond which newer ones are dropped, as the network would.
constexpr size_t kMaxQueuedRecords = 4096;
// Record buffers kept for reuse once delivered.
constexpr size_t kSpareRecords = 64;
constexpr size_t kMaxRecord = 16384 + 256;
// Times the server answers a client's re-sent last flight with its own once
// the handshake is over.
constexpr int kMaxLastFlightResends = 10;
constexpr uint8_t kFinished = 20;  // handshake message type

void put48(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Datagrams OpenSSL wrote during one step: one buffer and their lengths.
struct Datagrams {
  Bytes buf;
  std::vector<uint32_t> lens;
  bool empty() const { return lens.empty(); }
  void clear() {
    buf.clear();
    lens.clear();
  }
  void append(const Datagrams& o) {
    buf.insert(buf.end(), o.buf.begin(), o.buf.end());
    lens.insert(lens.end(), o.lens.begin(), o.lens.end());
  }
  template <typename F>
  void each(F f) const {
    size_t off = 0;
    for (uint32_t n : lens) {
      f(std::span<const uint8_t>(buf.data() + off, n));
      off += n;
    }
  }
};

// Per thread, one Datagrams per nesting level of the steps in flight (a
// record handler may send on the same thread): their buffers are reused, so
// the packet path does not allocate.
thread_local std::vector<std::unique_ptr<Datagrams>> scratchPool;
thread_local size_t scratchDepth = 0;
// Records sealed by this thread, on their way to the layer below.
struct SealBuffers {
  Bytes recs;
  std::vector<size_t> ends;
  std::vector<std::span<const uint8_t>> spans;
};
thread_local SealBuffers thisThread;
thread_local int sealDepth = 0;

}  // namespace

std::string_view DtlsStateName(DtlsState s) {
  switch (s) {
    case DtlsState::New: return "new";
    case DtlsState::Connecting: return "connecting";
    case DtlsState::Connected: return "connected";
    case DtlsState::Failed: return "failed";
    case DtlsState::Closed: return "closed";
  }
  return "unknown";
}

// ---------------------------------------------------------------- transport

struct DtlsTransport::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<DatagramTransport> lower;
  DtlsConfig cfg;
  std::shared_ptr<Clock> clock;
  const EVP_MD* remoteMd = nullptr;
  std::string expected;  // normalised remote fingerprint

  mutable std::mutex mu;  // guards everything below; never held across lower I/O or callbacks
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;
  std::span<const uint8_t> input;  // the datagram OpenSSL reads now
  DtlsState state = DtlsState::New;
  bool started = false;
  bool mismatch = false;
  Error lastError;
  std::vector<Bytes> early;
  Datagrams out;  // written by OpenSSL, sent after the lock is released
  // The number the next record of epoch 0 carries on its way to OpenSSL
  // while the handshake runs. A peer may send a flight again with the record
  // numbers of its first sending; OpenSSL's replay window would drop those,
  // and with them a change_cipher_spec it had set aside the first time
  // (come before a message lost on the way), so the handshake would never
  // end. Epoch 0 has no integrity for the number to protect, and the
  // handshake layer drops messages it has by their own message_seq.
  uint64_t epoch0Seq = 0;
  // The server's last flight (change_cipher_spec and Finished), sent again
  // when the client sends its own again with the record numbers OpenSSL has
  // seen (it answers only those with new ones), until the client's own
  // records show its handshake is over.
  Datagrams lastFlight;
  int lastFlightResends = 0;
  // State changes and decrypted records, delivered in the order they
  // happened by one thread at a time (`delivering`), whichever thread caused
  // them: a handshake finished on a socket thread never overtakes the
  // "connecting" of the thread that called Start.
  // A record's buffer is kMaxRecord long (reused as it is), its bytes the first len.
  struct Event {
    std::optional<DtlsState> state;
    Bytes data;
    size_t len = 0;
  };
  std::deque<Event> events;
  size_t queuedRecords = 0;
  std::vector<Bytes> spareRecords;
  bool delivering = false;
  // Records that came while no receiver was set, replayed when one is.
  std::deque<Bytes> held;
  bool hasReceiver = false;
  std::shared_ptr<Timer> retransmit;
  std::shared_ptr<Timer> deadline;
  uint64_t timerGen = 0;

  CallbackSlot<DtlsState> onState;
  CallbackSlot<std::span<const uint8_t>> onData;

  // Once connected, application records are sealed and opened here rather
  // than by OpenSSL's record layer. OpenSSL writes no record after that
  // (its sequence numbers would meet ours): the client takes over at once,
  // the server once the client's own data shows its handshake is over (until
  // then the server may have to send its last flight again).
  std::unique_ptr<DtlsRecordProtection> fast;
  uint64_t opensslNextSeq = 0;  // after the last epoch-1 record OpenSSL wrote
  std::mutex wmu;               // the sealing side: fast's seal, and the two below
  bool fastWrite = false;       // set under mu and wmu
  bool tookOver = false;        // set with fastWrite, never cleared (under mu)
  bool sendOpen = false;

  ~Impl() {
    if (retransmit) retransmit->Stop();
    if (deadline) deadline->Stop();
    SSL_free(ssl);  // frees both BIOs
    SSL_CTX_free(ctx);
  }

  // What a locked step leaves to do once the lock is released: the
  // datagrams to send, in a buffer of this thread's pool.
  struct Effects {
    Datagrams& out;
    Effects() : out(lease()) {}
    ~Effects() {
      out.clear();
      if (out.buf.capacity() > (256 << 10)) out.buf.shrink_to_fit();
      --scratchDepth;
    }
    Effects(const Effects&) = delete;
    Effects& operator=(const Effects&) = delete;
    static Datagrams& lease() {
      if (scratchDepth == scratchPool.size()) scratchPool.push_back(std::make_unique<Datagrams>());
      return *scratchPool[scratchDepth++];
    }
  };

  void setStateLocked(DtlsState s, bool notify = true) {
    if (state == s) return;
    state = s;
    if (notify) events.push_back(Event{s, {}, 0});
    if (s == DtlsState::Connected || s == DtlsState::Failed || s == DtlsState::Closed) {
      {
        std::lock_guard wl(wmu);
        sendOpen = s == DtlsState::Connected;
        // Over: the keys go (what Stop seals it does first), and so do the
        // buffers that held plaintext.
        if (s != DtlsState::Connected) {
          lastFlight = {};
          fast.reset();
          fastWrite = false;
          spareRecords.clear();
        }
      }
      ++timerGen;
      if (retransmit) retransmit->Stop();
      if (deadline) deadline->Stop();
      retransmit.reset();
      deadline.reset();
    }
  }

  void failLocked(Error e) {
    if (state == DtlsState::Failed || state == DtlsState::Closed) return;
    lastError = std::move(e);
    setStateLocked(DtlsState::Failed);
  }

  void scheduleRetransmitLocked() {
    if (state != DtlsState::Connecting) return;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) != 1) return;
    Duration d = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    if (retransmit) retransmit->Stop();
    uint64_t gen = ++timerGen;
    std::weak_ptr<Impl> weak = weak_from_this();
    retransmit = clock->AfterFunc(d, [weak, gen] {
      if (auto self = weak.lock()) self->onRetransmit(gen);
    });
  }

  void handshakeLocked() {
    ERR_clear_error();
    const size_t wroteBefore = out.lens.size(), bytesBefore = out.buf.size();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      if (mismatch) return failLocked(ErrDtlsFingerprint);
      setStateLocked(DtlsState::Connected);
      fast = DtlsRecordProtection::FromSession(ssl, cfg.role == DtlsRole::Client);
      if (fast && cfg.role == DtlsRole::Client) takeOverWritingLocked();
      if (fast && cfg.role == DtlsRole::Server) {
        lastFlight.buf.assign(out.buf.begin() + static_cast<ptrdiff_t>(bytesBefore), out.buf.end());
        lastFlight.lens.assign(out.lens.begin() + static_cast<ptrdiff_t>(wroteBefore), out.lens.end());
      }
      return;
    }
    int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      scheduleRetransmitLocked();
      return;
    }
    if (mismatch) return failLocked(ErrDtlsFingerprint);
    failLocked(Error(sslErrors("dtls: handshake failed")));
  }

  Bytes takeRecordBuffer() {
    if (spareRecords.empty()) return Bytes(kMaxRecord);
    Bytes rec = std::move(spareRecords.back());
    spareRecords.pop_back();
    return rec;
  }

  void takeOverWritingLocked() {
    lastFlight = {};
    std::lock_guard wl(wmu);
    fast->SetNextWriteSeq(opensslNextSeq);
    fastWrite = true;
    tookOver = true;
  }

  // Queues a decrypted record of n bytes in rec (a pooled buffer); beyond
  // the queue's bound it is dropped.
  void queueRecordLocked(Bytes& rec, size_t n) {
    if (queuedRecords < kSpareRecords) {
      events.push_back(Event{std::nullopt, std::move(rec), n});
      rec = {};
      ++queuedRecords;
    } else if (queuedRecords < kMaxQueuedRecords) {
      // Beyond the pool a record keeps only its own bytes.
      events.push_back(Event{std::nullopt, Bytes(rec.begin(), rec.begin() + static_cast<ptrdiff_t>(n)), n});
      ++queuedRecords;
    }
  }

  void spareRecordLocked(Bytes&& rec) {
    if (!rec.empty() && spareRecords.size() < kSpareRecords) spareRecords.push_back(std::move(rec));
  }

  // The datagram's records one by one: epoch-1 data and alerts opened
  // here, anything else left to OpenSSL while it still reads.
  void readOwnLocked() {
    std::span<const uint8_t> d = input;
    input = {};
    Bytes rec;
    while (!d.empty() && state == DtlsState::Connected) {
      DtlsRecordHeader h;
      if (!ReadDtlsRecordHeader(d, &h)) break;  // a cut record ends the datagram
      auto whole = d.first(kDtlsRecordHeader + h.length);
      d = d.subspan(whole.size());
      if (h.epoch == 1 && (h.type == kDtlsApplicationData || h.type == kDtlsAlert)) {
        if (rec.empty()) rec = takeRecordBuffer();
        auto n = fast->Open(h, whole, rec);
        if (!n) continue;  // forged, replayed or too old: dropped
        if (h.type == kDtlsAlert) {
          if (*n >= 2 && rec[1] == 0) {
            setStateLocked(DtlsState::Closed);  // close_notify
          } else if (*n >= 2 && rec[0] == 2) {
            failLocked(Error(fmt::format("dtls: fatal alert {}", rec[1])));
          }
          continue;
        }
        if (!fastWrite) takeOverWritingLocked();
        queueRecordLocked(rec, *n);
      } else if (!fastWrite) {
        const size_t wrote = out.lens.size();
        input = whole;
        readLocked();
        if (h.epoch == 1 && h.type == kDtlsHandshake && out.lens.size() == wrote && state == DtlsState::Connected)
          resendLastFlightLocked(h, whole, rec);
      }
    }
    input = {};
    spareRecordLocked(std::move(rec));
  }

  // The client sent its Finished again with a record number OpenSSL had
  // seen, so OpenSSL dropped it unanswered: our last flight is sent again
  // as it was (byte for byte, its record numbers too: a peer that got it
  // the first time drops the copy). Only for a Finished that authenticates
  // with the session's keys, and a bounded number of times.
  void resendLastFlightLocked(const DtlsRecordHeader& h, std::span<const uint8_t> record, Bytes& scratch) {
    if (lastFlight.empty() || lastFlightResends >= kMaxLastFlightResends) return;
    if (scratch.empty()) scratch = takeRecordBuffer();
    auto n = fast->Decrypt(h, record, scratch);
    if (!n || *n < 1 || scratch[0] != kFinished) return;
    ++lastFlightResends;
    out.append(lastFlight);
  }

  void readLocked() {
    // Decrypted straight into a record buffer; a record beyond the queue's
    // bound is read into the same buffer again and dropped.
    Bytes rec;
    for (;;) {
      if (rec.empty()) rec = takeRecordBuffer();
      clearErrors();
      int n = SSL_read(ssl, rec.data(), static_cast<int>(rec.size()));
      if (n > 0) {
        queueRecordLocked(rec, static_cast<size_t>(n));
        // Nothing left of the datagram: spare the read that would only say so.
        if (input.empty() && !SSL_has_pending(ssl)) break;
        continue;
      }
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      if (err == SSL_ERROR_ZERO_RETURN) {
        setStateLocked(DtlsState::Closed);
      } else {
        failLocked(Error(sslErrors("dtls: read failed")));
      }
      break;
    }
    spareRecordLocked(std::move(rec));
  }

  void inputLocked(std::span<const uint8_t> d) {
    if (state == DtlsState::Failed || state == DtlsState::Closed) return;
    input = d;  // read by OpenSSL through bioRead, where it stays
    if (state == DtlsState::Connecting) handshakeLocked();
    if (state == DtlsState::Connected) {
      // OpenSSL reads what it still holds from the handshake's last datagram
      // (it never writes again once our own records took over).
      if (fast && !input.empty()) {
        readOwnLocked();
      } else {
        readLocked();
      }
    }
    input = {};  // a datagram is never carried over to the next
  }

  void finish(Effects& fx) {
    fx.out.each([&](std::span<const uint8_t> d) { (void)lower->SendDatagram(d); });
    deliver();
  }

  // Hands queued events to the handlers unless another thread is at it
  // (that one delivers these too, after its current one).
  void deliver() {
    std::unique_lock lk(mu);
    if (delivering) return;
    delivering = true;
    while (!events.empty()) {
      Event e = std::move(events.front());
      events.pop_front();
      if (!e.state) {
        --queuedRecords;
        if (!hasReceiver) {
          if (held.size() < kMaxEarlyDatagrams && state == DtlsState::Connected) {
            e.data.resize(e.len);
            held.push_back(std::move(e.data));
          }
          continue;
        }
      }
      lk.unlock();
      if (e.state) {
        RunSendBatchEndWork();  // messages that came before the change reach their handlers first
        FlushSends();           // the handler may wait
        onState(*e.state);
      } else {
        onData(std::span<const uint8_t>(e.data.data(), e.len));
      }
      lk.lock();
      if (!e.state && spareRecords.size() < kSpareRecords && e.data.capacity() <= kMaxRecord) {
        e.data.resize(kMaxRecord);  // a replayed one was cut to its length
        spareRecords.push_back(std::move(e.data));
      }
    }
    delivering = false;
  }

  // Takes what OpenSSL wrote during a locked step.
  void collectLocked(Effects& fx) {
    if (out.empty()) return;
    if (fx.out.empty()) {
      std::swap(fx.out.buf, out.buf);
      std::swap(fx.out.lens, out.lens);
    } else {
      fx.out.append(out);
    }
    out.clear();
  }

  void onDatagram(std::span<const uint8_t> d) {
    if (!looksLikeDtls(d)) return;
    Effects fx;
    {
      std::lock_guard lk(mu);
      if (!started) {
        if (early.size() < kMaxEarlyDatagrams && state == DtlsState::New) early.emplace_back(d.begin(), d.end());
        return;
      }
      inputLocked(d);
      collectLocked(fx);
    }
    finish(fx);
  }

  // Timer callbacks run on the clock's thread, which every timer of the
  // process shares: they send (which never blocks) but hand the handlers,
  // which may do anything (Close a whole connection), to a short task.
  void finishFromTimer(Effects& fx, bool notify) {
    fx.out.each([&](std::span<const uint8_t> d) { (void)lower->SendDatagram(d); });
    if (!notify) return;
    SpawnDetached("dtls-timer-events", [self = shared_from_this()] { self->deliver(); });
  }

  void onRetransmit(uint64_t gen) {
    Effects fx;
    bool notify;
    {
      std::lock_guard lk(mu);
      if (gen != timerGen || state != DtlsState::Connecting) return;
      ERR_clear_error();
      if (DTLSv1_handle_timeout(ssl) < 0) {
        failLocked(Error(sslErrors("dtls: retransmission failed")));
      } else {
        scheduleRetransmitLocked();
      }
      collectLocked(fx);
      notify = !events.empty();
    }
    finishFromTimer(fx, notify);
  }

  void onDeadline() {
    Effects fx;
    {
      std::lock_guard lk(mu);
      if (state != DtlsState::Connecting) return;
      failLocked(ErrDtlsHandshakeTimeout);
    }
    finishFromTimer(fx, true);
  }

  // ---- OpenSSL glue

  static int bioWrite(BIO* b, const char* data, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    if (len <= 0) return 0;
    // Nothing of OpenSSL's leaves once our own records took over.
    if (self->tookOver) return len;
    std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
    DtlsRecordHeader h;
    while (ReadDtlsRecordHeader(d, &h)) {
      if (h.epoch == 1) self->opensslNextSeq = std::max(self->opensslNextSeq, h.seq + 1);
      d = d.subspan(kDtlsRecordHeader + h.length);
    }
    self->out.buf.insert(self->out.buf.end(), reinterpret_cast<const uint8_t*>(data),
                         reinterpret_cast<const uint8_t*>(data) + len);
    self->out.lens.push_back(static_cast<uint32_t>(len));
    return len;
  }
  static long bioCtrl(BIO* b, int cmd, long, void*) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU: return static_cast<long>(self->cfg.mtu);
      case BIO_CTRL_WPENDING:
      case BIO_CTRL_PENDING: return 0;
      default: return 0;
    }
  }
  // The read side hands OpenSSL the datagram being handled, whole (it reads
  // a datagram at a time), without copying it into a BIO of its own.
  static int bioRead(BIO* b, char* out, int len) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (self->input.empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(self->input.size(), static_cast<size_t>(std::max(len, 0)));
    std::memcpy(out, self->input.data(), n);
    self->input = {};  // the rest of a datagram longer than the buffer is lost, as with a socket
    if (self->state == DtlsState::Connecting) self->renumberEpoch0(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), n));
    return static_cast<int>(n);
  }
  // Gives each record of epoch 0 in d (a datagram on its way to OpenSSL)
  // the next number of our own count.
  void renumberEpoch0(std::span<uint8_t> d) {
    DtlsRecordHeader h;
    while (ReadDtlsRecordHeader(d, &h)) {
      if (h.epoch == 0) put48(d.data() + 5, epoch0Seq++);
      d = d.subspan(kDtlsRecordHeader + h.length);
    }
  }
  static long bioReadCtrl(BIO* b, int cmd, long, void*) {
    auto* self = static_cast<Impl*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_PENDING: return static_cast<long>(self->input.size());
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }
  static int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  // One method for each side, made once per process.
  static BIO_METHOD* makeMethod(const char* name, int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int),
                                long (*ctrl)(BIO*, int, long, void*)) {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
    if (read) BIO_meth_set_read(method, read);
    if (write) BIO_meth_set_write(method, write);
    BIO_meth_set_ctrl(method, ctrl);
    BIO_meth_set_create(method, bioCreate);
    return method;
  }
  static BIO_METHOD* readMethod() {
    static BIO_METHOD* m = makeMethod("pelorvane dtls in", bioRead, nullptr, bioReadCtrl);
    return m;
  }
  static BIO_METHOD* writeMethod() {
    static BIO_METHOD* m = makeMethod("pelorvane dtls out", nullptr, bioWrite, bioCtrl);
    return m;
  }

  // Accepts exactly the certificate whose digest was announced.
  static int verifyCert(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (cert) {
      auto fp = certDigest(cert, self->remoteMd);
      if (fp && *fp == self->expected) return 1;
    }
    self->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  static int acceptChain(int, X509_STORE_CTX*) { return 1; }
  static unsigned int timerCallback(SSL*, unsigned int previousUs) {
    if (previousUs == 0) return 400'000;
    return std::min(previousUs * 2, 8'000'000u);
  }

  Status init() {
    ERR_clear_error();
    ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) return Fail(sslErrors("dtls: context creation failed"));
    const auto& keys = cfg.certificate->keys();
    bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate(ctx, keys.cert) == 1 && SSL_CTX_use_PrivateKey(ctx, keys.pkey) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1 &&
              SSL_CTX_set_cipher_list(ctx,
                                      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305") == 1 &&
              SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1;
    // Unlike the other setters, this one returns 0 on success.
    if (ok && !cfg.srtpProfiles.empty()) ok = SSL_CTX_set_tlsext_use_srtp(ctx, cfg.srtpProfiles.c_str()) == 0;
    if (!ok) return Fail(sslErrors("dtls: context setup failed"));
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptChain);
    SSL_CTX_set_cert_verify_callback(ctx, verifyCert, this);
    ssl = SSL_new(ctx);
    if (!ssl) return Fail(sslErrors("dtls: session creation failed"));
    rbio = BIO_new(readMethod());
    BIO* wbio = BIO_new(writeMethod());
    if (!rbio || !wbio) {
      BIO_free(rbio);
      BIO_free(wbio);
      rbio = nullptr;
      return Fail(sslErrors("dtls: BIO creation failed"));
    }
    BIO_set_data(rbio, this);
    BIO_set_data(wbio, this);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl, static_cast<long>(cfg.mtu));
    DTLS_set_timer_cb(ssl, timerCallback);
    if (cfg.role == DtlsRole::Client) {
      SSL_set_connect_state(ssl);
    } else {
      SSL_set_accept_state(ssl);
    }
    return Ok();
  }
};

Result<std::shared_ptr<DtlsTransport>> DtlsTransport::Create(std::shared_ptr<DatagramTransport> lower,
                                                             DtlsConfig config) {
  if (!lower) return Fail("dtls: no lower transport");
  if (!config.certificate) return Fail("dtls: no certificate");
  auto impl = std::make_shared<Impl>();
  impl->remoteMd = digestFor(config.remoteFingerprint.algorithm);
  auto expected = NormalizeFingerprint(config.remoteFingerprint);
  if (!expected) return Fail(Error::Wrap(expected.error(), "dtls: remote fingerprint"));
  impl->expected = std::move(*expected);
  impl->lower = std::move(lower);
  impl->clock = config.clock ? config.clock : Clock::Real();
  impl->cfg = std::move(config);
  if (auto st = impl->init(); !st) return Fail(st.error());
  std::weak_ptr<Impl> weak = impl;
  impl->lower->SetDatagramReceiver([weak](std::span<const uint8_t> d) {
    if (auto self = weak.lock()) self->onDatagram(d);
  });
  return std::shared_ptr<DtlsTransport>(new DtlsTransport(std::move(impl)));
}

DtlsTransport::~DtlsTransport() { Stop(); }

Status DtlsTransport::Start() {
  Impl::Effects fx;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->started) return Ok();
    if (impl_->state != DtlsState::New) return Fail("dtls: transport already stopped");
    impl_->started = true;
    impl_->setStateLocked(DtlsState::Connecting);
    std::weak_ptr<Impl> weak = impl_;
    impl_->deadline = impl_->clock->AfterFunc(impl_->cfg.handshakeTimeout, [weak] {
      if (auto self = weak.lock()) self->onDeadline();
    });
    if (impl_->cfg.role == DtlsRole::Client) impl_->handshakeLocked();
    auto early = std::move(impl_->early);
    for (auto& d : early) impl_->inputLocked(d);
    impl_->collectLocked(fx);
  }
  impl_->finish(fx);
  return Ok();
}

void DtlsTransport::Stop() {
  Impl::Effects fx;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->state == DtlsState::Closed) return;
    if (impl_->state == DtlsState::Connected) {
      std::lock_guard wl(impl_->wmu);
      if (impl_->fastWrite) {
        static constexpr uint8_t kCloseNotify[] = {1, 0};
        Bytes rec;
        if (impl_->fast->Seal(kDtlsAlert, kCloseNotify, rec)) {
          impl_->out.buf.insert(impl_->out.buf.end(), rec.begin(), rec.end());
          impl_->out.lens.push_back(static_cast<uint32_t>(rec.size()));
        }
      } else {
        ERR_clear_error();
        SSL_shutdown(impl_->ssl);
      }
    }
    bool wasFailed = impl_->state == DtlsState::Failed;
    impl_->started = true;  // nothing more is held
    impl_->early.clear();
    impl_->held.clear();
    impl_->setStateLocked(DtlsState::Closed, !wasFailed);
    impl_->collectLocked(fx);
  }
  impl_->lower->SetDatagramReceiver(nullptr);
  impl_->finish(fx);
}

DtlsState DtlsTransport::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

DtlsRole DtlsTransport::Role() const { return impl_->cfg.role; }

Error DtlsTransport::LastError() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastError;
}

std::string DtlsTransport::SrtpProfile() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->state != DtlsState::Connected && impl_->state != DtlsState::Closed) return {};
  const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(impl_->ssl);
  return p && p->name ? p->name : "";
}

void DtlsTransport::OnStateChange(std::function<void(DtlsState)> handler) { impl_->onState.Set(std::move(handler)); }

void DtlsTransport::SetDatagramReceiver(Receiver receiver) {
  bool set = static_cast<bool>(receiver);
  {
    std::lock_guard lk(impl_->mu);
    impl_->onData.Set(std::move(receiver));
    impl_->hasReceiver = set;
    if (!set) return;
    // Held records came before everything still queued.
    while (!impl_->held.empty()) {
      size_t len = impl_->held.back().size();
      impl_->events.push_front(Impl::Event{std::nullopt, std::move(impl_->held.back()), len});
      impl_->held.pop_back();
      ++impl_->queuedRecords;
    }
  }
  impl_->deliver();
}

Status DtlsTransport::SendDatagrams(std::span<const std::span<const uint8_t>> datagrams) {
  {
    std::unique_lock wl(impl_->wmu);
    if (impl_->fastWrite) {
      if (!impl_->sendOpen) return Fail(ErrDtlsNotConnected);
      SealBuffers own;
      SealBuffers& b = sealDepth == 0 ? thisThread : own;  // a send from inside a send gets buffers of its own
      ++sealDepth;
      b.recs.clear();
      b.ends.clear();
      Status result = Ok();
      for (auto d : datagrams) {
        if (d.empty()) continue;
        if (!impl_->fast->Seal(kDtlsApplicationData, d, b.recs)) {
          if (result) result = Fail("dtls: write failed");
          continue;
        }
        b.ends.push_back(b.recs.size());
      }
      wl.unlock();
      b.spans.clear();
      size_t from = 0;
      for (size_t end : b.ends) {
        b.spans.emplace_back(b.recs.data() + from, end - from);
        from = end;
      }
      auto st = impl_->lower->SendDatagrams(b.spans);
      --sealDepth;
      return result ? st : result;
    }
  }
  return DatagramTransport::SendDatagrams(datagrams);
}

Status DtlsTransport::SendDatagram(std::span<const uint8_t> datagram) {
  {
    std::unique_lock wl(impl_->wmu);
    if (impl_->fastWrite) {
      if (!impl_->sendOpen) return Fail(ErrDtlsNotConnected);
      if (datagram.empty()) return Ok();
      Bytes own;
      Bytes& rec = sealDepth == 0 ? thisThread.recs : own;
      rec.clear();
      if (!impl_->fast->Seal(kDtlsApplicationData, datagram, rec)) return Fail("dtls: write failed");
      wl.unlock();
      ++sealDepth;
      auto st = impl_->lower->SendDatagram(rec);
      --sealDepth;
      return st;
    }
  }
  Impl::Effects fx;
  {
    std::unique_lock lk(impl_->mu);
    if (impl_->state != DtlsState::Connected) return Fail(ErrDtlsNotConnected);
    if (datagram.empty()) return Ok();
    // Our own records took over meanwhile: OpenSSL would write nothing.
    if (impl_->fastWrite) {
      lk.unlock();
      return SendDatagram(datagram);
    }
    clearErrors();
    int n = SSL_write(impl_->ssl, datagram.data(), static_cast<int>(datagram.size()));
    if (n <= 0) {
      impl_->out.clear();
      return Fail(sslErrors("dtls: write failed"));
    }
    impl_->collectLocked(fx);
  }
  Status result = Ok();
  fx.out.each([&](std::span<const uint8_t> d) {
    auto st = impl_->lower->SendDatagram(d);
    if (!st && result) result = st;
  });
  return result;
}

}  // namespace pelorvane::core::webrtc
