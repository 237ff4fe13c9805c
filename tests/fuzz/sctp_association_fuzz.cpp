// An SCTP association whose far end may send anything. Two associations
// shake hands in memory; then the input plays the far end of one of them
// (the victim): packets of its own, real packets replayed and altered, the
// well-behaved peer's traffic delivered, dropped, repeated or reordered,
// messages sent both ways and time moved by amounts it gives. Whatever
// arrives: nothing undefined, nothing reported after the end, no deadline
// left in the past by HandleTimeout, no count above what was sent, every
// packet sent well formed, each call's output and the heap bounded.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/webrtc/crc32c.h"
#include "core/webrtc/sctp_association.h"
#include "core/webrtc/sctp_internal.h"
#include "core/webrtc/sctp_wire.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::webrtc;
using namespace std::chrono_literals;
using sctp::AssociationState;

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

constexpr size_t kMaxInput = 32 << 10;
constexpr size_t kMaxOps = 1024;
constexpr size_t kMaxForged = 2048;        // a packet of the input's own
constexpr size_t kMaxSent = 1 << 20;       // message bytes each side queues in one run
constexpr size_t kMaxLinkPackets = 256;    // on the link each way; older ones are lost
constexpr size_t kPoolPerSide = 8;         // real packets kept for replay
constexpr size_t kMaxHeapGrowth = 64 << 20;
constexpr size_t kSettleRounds = 8;
constexpr uint16_t kPort = 5000;

// The input front to back; past its end every read gives zeros.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> d) : d_(d) {}
  bool done() const { return off_ >= d_.size(); }
  uint8_t u8() { return off_ < d_.size() ? d_[off_++] : 0; }
  uint16_t u16() {
    uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, d_.size() - off_);
    auto s = d_.subspan(off_, n);
    off_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> d_;
  size_t off_ = 0;
};

struct Handler : sctp::AssociationHandler {
  sctp::Association* a = nullptr;
  size_t maxMessage = 0;
  uint16_t streams = 0;
  int connected = 0;
  bool ended = false;
  size_t events = 0;  // calls of every kind
  size_t unconsumed = 0, unconsumedMsgs = 0;
  std::vector<uint8_t> spare;  // a delivered buffer, handed back after the call

  void live() {
    FUZZ_CHECK(!ended);
    ++events;
  }
  void OnConnected() override {
    live();
    FUZZ_CHECK(++connected == 1);
  }
  void OnEnded(bool) override {
    live();
    ended = true;
  }
  void OnMessage(uint16_t sid, uint32_t, std::vector<uint8_t>&& data) override {
    live();
    FUZZ_CHECK(!data.empty() && data.size() <= maxMessage && sid < streams);
    unconsumed += data.size();
    ++unconsumedMsgs;
    spare = std::move(data);
  }
  void OnMessageTooLarge(uint16_t sid) override {
    live();
    FUZZ_CHECK(sid < streams);
  }
  void OnIncomingStreamReset(uint16_t) override { live(); }
  void OnBufferedAmountDecrease(uint16_t sid, size_t left) override {
    live();
    FUZZ_CHECK(left == a->BufferedAmount(sid) && left <= a->QueuedBytes());
  }
};

struct Side {
  sctp::AssociationOptions opts;
  sctp::Outbox out;
  Handler h;
  std::unique_ptr<sctp::Association> a;
  std::deque<std::vector<uint8_t>> link;  // sent toward the other side
  std::deque<std::vector<uint8_t>> pool;  // its latest packets
  // From its INIT or INIT ACK: the tag every packet to it carries, its first TSN.
  bool known = false;
  uint32_t tag = 0, tsn0 = 0;
  std::vector<uint8_t> cookie;  // of its latest INIT ACK
  size_t sentBytes = 0, sentMsgs = 0;
  AssociationState state = AssociationState::Closed;
};

uint8_t gPayload[1 << 16];

// Appends a chunk (padded) and returns where its value goes.
uint8_t* appendChunk(std::vector<uint8_t>& p, uint8_t type, uint8_t flags, size_t valueLen) {
  size_t at = p.size();
  p.resize(at + sctp::ChunkSpace(valueLen), 0);
  p[at] = type;
  p[at + 1] = flags;
  sctp::Put16(p.data() + at + 2, static_cast<uint16_t>(sctp::kChunkHeaderSize + valueLen));
  return p.data() + at + sctp::kChunkHeaderSize;
}

class Harness {
 public:
  explicit Harness(uint8_t cfg) {
    crc_ = cfg & 8;
    for (int i = 0; i < 2; ++i) {
      Side& s = s_[i];
      s.opts.zeroChecksum = !crc_;
      if (cfg & 16) s.opts.mtu = 256;
    }
    if (cfg & 4) {
      s_[0].opts.receiveWindow = 64 << 10;
      s_[0].opts.maxReceiveMessageSize = 64 << 10;
      s_[0].opts.maxQueuedBytes = 256 << 10;
    }
    for (Side& s : s_) {
      s.a = std::make_unique<sctp::Association>(s.opts, s.h, s.out);
      s.h.a = s.a.get();
      s.h.maxMessage = s.opts.maxReceiveMessageSize;
      s.h.streams = s.opts.streams;
    }
    if (__sanitizer_get_current_allocated_bytes) heapBase_ = __sanitizer_get_current_allocated_bytes();
  }

  // Both connect; from stage 1 the handshake completes, from stage 2 data
  // went both ways, in stage 3 the victim's data is still on the link.
  void Setup(int stage) {
    for (int i = 0; i < 2; ++i) call(i, [&] { s_[i].a->Connect(now_); });
    if (stage == 0) return;
    for (int round = 0; round < 8 && !up(); ++round) {
      deliverAll(0);
      deliverAll(1);
    }
    FUZZ_CHECK(up());  // a clean link joins them
    if (stage == 1) return;
    sctp::MessageOptions unordered, once;
    unordered.ordered = false;
    once.maxRetransmits = 0;
    send(0, 1, 3000, {});
    send(0, 2, 100, unordered);
    send(0, 3, 1500, once);
    send(1, 1, 2000, {});
    send(1, 4, 100, unordered);
    for (int i = 0; i < 2; ++i) call(i, [&] { s_[i].a->Flush(now_); });
    deliverAll(1);
    if (stage == 3) return;
    for (int round = 0; round < 4; ++round) {
      deliverAll(0);
      deliverAll(1);
    }
  }

  void Step(Reader& in) {
    switch (in.u8() % 12) {
      case 0: forged(in); break;
      case 1: replay(in); break;
      case 2: echoCookie(in); break;
      case 3: deliver(in); break;
      case 4: advance(std::chrono::milliseconds(in.u16())); break;
      case 5: toDeadline(); break;
      case 6: {
        int i = in.u8() & 1;
        uint16_t sid = in.u8();
        size_t len = in.u16();
        uint8_t f = in.u8();
        int times = 1 + in.u8() % 64;
        sctp::MessageOptions o;
        o.ordered = !(f & 1);
        if (f & 2) o.maxRetransmits = f >> 5;
        if (f & 4) o.maxLifetime = std::chrono::milliseconds(40 * ((f >> 5) + 1));
        o.uncounted = f & 8;
        for (int k = 0; k < times; ++k) send(i, sid, len, o);
        if (f & 16) call(i, [&] { s_[i].a->Flush(now_); });
        break;
      }
      case 7: {
        int i = in.u8() & 1;
        call(i, [&] { s_[i].a->Flush(now_); });
        break;
      }
      case 8: {
        int i = in.u8() & 1;
        uint16_t sid = in.u8();
        call(i, [&] {
          s_[i].a->ResetStream(sid);
          s_[i].a->Flush(now_);
        });
        break;
      }
      case 9: consume(0); break;
      case 10: dataRun(in); break;
      case 11: sackRun(in); break;
    }
  }

  // The input is over: the link runs on its own for a while.
  void Settle() {
    for (size_t round = 0; round < kSettleRounds; ++round) {
      for (int k = 0; k < 8 && !(s_[0].link.empty() && s_[1].link.empty()); ++k) {
        deliverAll(0);
        deliverAll(1);
      }
      toDeadline();
    }
  }

 private:
  bool up() const {
    return s_[0].a->State() == AssociationState::Established && s_[1].a->State() == AssociationState::Established;
  }

  // One call into side i, its output checked and put on the link.
  template <typename F>
  void call(int i, F&& f) {
    Side& s = s_[i];
    f();
    if (!s.h.spare.empty()) s.a->RecycleBuffer(std::move(s.h.spare));
    s.h.spare = {};
    // What one call sends: a few packets alone (INIT ACK, SHUTDOWN ACK...),
    // the control chunks held (a few KiB) and each chunk of data once.
    size_t packets = 8 + (16 << 10) / (s.opts.mtu - 28) + 2 * (s.sentMsgs + s.sentBytes / 128);
    FUZZ_CHECK(s.out.lens.size() <= packets);
    FUZZ_CHECK(s.out.bytes.size() <= (32 << 10) + 2 * s.sentBytes + 64 * s.sentMsgs);
    size_t off = 0;
    for (uint32_t n : s.out.lens) {
      FUZZ_CHECK(n <= s.out.bytes.size() - off);
      std::span<const uint8_t> p(s.out.bytes.data() + off, n);
      off += n;
      checkSent(s, p);
      s.link.emplace_back(p.begin(), p.end());
      if (s.link.size() > kMaxLinkPackets) s.link.pop_front();
      s.pool.emplace_back(p.begin(), p.end());
      if (s.pool.size() > kPoolPerSide) s.pool.pop_front();
    }
    FUZZ_CHECK(off == s.out.bytes.size());
    s.out.clear();
    checkState(s);
  }

  // What an association sends is well formed whatever it was sent.
  void checkSent(Side& s, std::span<const uint8_t> p) {
    FUZZ_CHECK(p.size() >= sctp::kCommonHeaderSize + sctp::kChunkHeaderSize && p.size() <= s.opts.mtu &&
               p.size() % 4 == 0);
    auto r = sctp::PacketReader::Open(p);
    FUZZ_CHECK(r && r->Header().srcPort == kPort && r->Header().dstPort == kPort);
    sctp::Chunk c;
    size_t n = 0;
    while (r->Next(&c)) {
      ++n;
      switch (c.type) {
        case sctp::kChunkData: {
          auto d = sctp::ParseData(c);
          FUZZ_CHECK(d && !d->payload.empty());
          break;
        }
        case sctp::kChunkInit:
        case sctp::kChunkInitAck: {
          auto init = sctp::ParseInit(c);
          FUZZ_CHECK(init && n == 1);
          if (c.type == sctp::kChunkInit) FUZZ_CHECK(r->Header().vtag == 0);
          if (!s.known) {
            s.known = true;
            s.tag = init->initiateTag;
            s.tsn0 = init->initialTsn;
          }
          FUZZ_CHECK(init->initiateTag == s.tag && init->initialTsn == s.tsn0);
          if (c.type == sctp::kChunkInitAck) {
            sctp::ParamReader pr(init->params);
            sctp::Param q;
            while (pr.Next(&q))
              if (q.type == sctp::kParamStateCookie) s.cookie.assign(q.value.begin(), q.value.end());
          }
          break;
        }
        case sctp::kChunkSack: {
          auto k = sctp::ParseSack(c);
          FUZZ_CHECK(k && k->dupCount <= sctp::kMaxDuplicates);
          // Blocks in order, apart, past the cumulative TSN.
          uint32_t prevEnd = 0;
          for (size_t g = 0; g < k->gapCount; ++g) {
            FUZZ_CHECK(k->gapStart(g) >= prevEnd + 2 && k->gapStart(g) <= k->gapEnd(g));
            prevEnd = k->gapEnd(g);
          }
          break;
        }
        case sctp::kChunkForwardTsn: FUZZ_CHECK(sctp::ParseForwardTsn(c)); break;
        default: break;
      }
    }
    FUZZ_CHECK(!r->Malformed() && n > 0);
  }

  void checkState(Side& s) {
    AssociationState st = s.a->State();
    FUZZ_CHECK(static_cast<int>(st) >= static_cast<int>(s.state));  // only forward
    s.state = st;
    FUZZ_CHECK(s.h.ended == (st == AssociationState::Ended));
    if (st == AssociationState::Established) FUZZ_CHECK(s.h.connected == 1);
    if (static_cast<int>(st) < static_cast<int>(AssociationState::Established)) FUZZ_CHECK(s.h.connected == 0);
    FUZZ_CHECK(s.a->OutboundStreams() <= s.opts.streams);
    FUZZ_CHECK(s.a->QueuedBytes() <= s.sentBytes && s.a->QueuedBytes() <= s.opts.maxQueuedBytes);
    for (uint16_t sid = 0; sid < 8; ++sid) FUZZ_CHECK(s.a->BufferedAmount(sid) <= s.a->QueuedBytes());
    auto stats = s.a->Stats();
    FUZZ_CHECK(stats.flight <= s.sentBytes && (s.a->HasOutstanding() || stats.flight == 0));
    FUZZ_CHECK(stats.cwnd >= s.opts.mtu && stats.cwnd <= sctp::kMaxCwnd);
    FUZZ_CHECK(stats.rto >= std::min(s.opts.rtoInitial, s.opts.rtoMin) &&
               stats.rto <= std::max(s.opts.rtoInitial, s.opts.rtoMax));
    if (__sanitizer_get_current_allocated_bytes)
      FUZZ_CHECK(__sanitizer_get_current_allocated_bytes() <= heapBase_ + kMaxHeapGrowth);
  }

  void send(int i, uint16_t sid, size_t len, const sctp::MessageOptions& o) {
    Side& s = s_[i];
    if (s.sentBytes + len > kMaxSent) return;
    auto queued = s.a->QueuedBytes();
    auto r = s.a->Send(sid, 51, std::span<const uint8_t>(gPayload, len), o, now_);
    using R = sctp::Association::SendResult;
    if (s.a->State() == AssociationState::Ended) FUZZ_CHECK(r == R::Ended);
    if (r == R::Empty) FUZZ_CHECK(len == 0);
    if (r == R::BufferFull) FUZZ_CHECK(queued + len > s.opts.maxQueuedBytes);
    if (r == R::Ok) {
      s.sentBytes += len;
      ++s.sentMsgs;
      FUZZ_CHECK(s.a->QueuedBytes() == queued + len);
    }
    call(i, [] {});
  }

  // The victim's view of the far end's numbers: fields written relative to
  // the first TSN (and tag) each side announced, so that an input means the
  // same whatever numbers the associations drew.
  void rebase(std::vector<uint8_t>& p) {
    uint32_t mine = s_[0].tsn0, far = s_[1].tsn0;
    auto add = [&](size_t at, uint32_t base) { sctp::Put32(p.data() + at, sctp::Get32(p.data() + at) + base); };
    auto r = sctp::PacketReader::Open(p);
    sctp::Chunk c;
    while (r && r->Next(&c)) {
      size_t v = static_cast<size_t>(c.value.data() - p.data());
      size_t n = c.value.size();
      switch (c.type) {
        case sctp::kChunkData:
          if (n >= 4) add(v, far);
          break;
        case sctp::kChunkInit:
        case sctp::kChunkInitAck:
          if (n >= 16) {
            add(v, s_[1].tag);
            add(v + 12, far);
          }
          break;
        case sctp::kChunkSack:
        case sctp::kChunkShutdown:
          if (n >= 4) add(v, mine - 1);
          break;
        case sctp::kChunkForwardTsn:
          if (n >= 4) add(v, far - 1);
          break;
        case sctp::kChunkReconfig: {
          sctp::ParamReader pr(c.value);
          sctp::Param q;
          while (pr.Next(&q)) {
            size_t at = static_cast<size_t>(q.value.data() - p.data());
            size_t m = q.value.size();
            if (q.type == sctp::kParamReconfigResponse) {
              if (m >= 4) add(at, mine);
            } else if (sctp::ParseRequestSeq(q)) {
              add(at, far);
              if (q.type == sctp::kParamOutgoingResetRequest && m >= 12) {
                add(at + 4, mine - 1);
                add(at + 8, far - 1);
              }
            }
          }
          break;
        }
        default: break;
      }
    }
  }

  // 0: the victim's tag, 1: zero (INIT), 2: the peer's (T flag), 3: as given.
  void address(std::vector<uint8_t>& p, int mode, uint32_t given) {
    uint32_t tags[] = {s_[0].tag, 0, s_[1].tag, given};
    sctp::Put16(p.data(), kPort);
    sctp::Put16(p.data() + 2, kPort);
    sctp::Put32(p.data() + 4, tags[mode & 3]);
    sctp::Put32(p.data() + 8, 0);
    if (crc_) SetSctpChecksum(p);
  }

  // A packet whose tag is not the victim's changes nothing, unless it is
  // an ABORT or SHUTDOWN COMPLETE with the T flag (the far end's own tag).
  void toVictim(const std::vector<uint8_t>& p, bool flush) {
    Side& v = s_[0];
    auto r = sctp::PacketReader::Open(p);
    sctp::Chunk c;
    bool tFlag = r && r->Next(&c) && (c.type == sctp::kChunkAbort || c.type == sctp::kChunkShutdownComplete) &&
                 (c.flags & sctp::kFlagT);
    bool foreign = sctp::Get32(p.data() + 4) != v.tag && !tFlag;
    AssociationState st = v.a->State();
    size_t events = v.h.events;
    call(0, [&] { v.a->Input(p, now_); });
    if (foreign) FUZZ_CHECK(v.a->State() == st && v.h.events == events);
    if (flush) call(0, [&] { v.a->Flush(now_); });
  }

  // Messages of one byte or more in DATA chunks, TSNs in steps from a first
  // one (relative), packed into packets as large as the victim's MTU.
  void dataRun(Reader& in) {
    uint8_t f = in.u8();
    size_t count = 1 + in.u8();
    uint32_t first = in.u16(), stride = in.u8();
    size_t len = 1 + in.u8();
    std::vector<uint8_t> p;
    auto sendPacket = [&] {
      if (p.size() <= sctp::kCommonHeaderSize) return;
      address(p, 0, 0);
      toVictim(p, false);
      p.clear();
    };
    for (size_t k = 0; k < count; ++k) {
      if (!p.empty() && p.size() + sctp::ChunkSpace(12 + len) > s_[0].opts.mtu) sendPacket();
      if (p.empty()) p.resize(sctp::kCommonHeaderSize);
      uint8_t* d = appendChunk(p, sctp::kChunkData, f & 0x0f, 12 + len);
      sctp::Put32(d, s_[1].tsn0 + first + static_cast<uint32_t>(k) * stride);
      sctp::Put16(d + 4, f >> 5);
      sctp::Put16(d + 6, static_cast<uint16_t>((f & 0x10) ? k : 0));
      sctp::Put32(d + 8, 51);
      std::memset(d + 12, 'x', len);
    }
    sendPacket();
    call(0, [&] { s_[0].a->Flush(now_); });
  }

  // A SACK (relative) with gap blocks in steps and duplicates.
  void sackRun(Reader& in) {
    uint32_t cum = in.u16(), arwnd = uint32_t(in.u16()) << 8;
    size_t gaps = in.u8(), dups = in.u8() % 32;
    uint16_t start = in.u16(), stride = in.u8(), len = in.u8();
    std::vector<uint8_t> p(sctp::kCommonHeaderSize);
    uint8_t* d = appendChunk(p, sctp::kChunkSack, 0, 12 + 4 * (gaps + dups));
    sctp::Put32(d, s_[0].tsn0 - 1 + cum);
    sctp::Put32(d + 4, arwnd);
    sctp::Put16(d + 8, static_cast<uint16_t>(gaps));
    sctp::Put16(d + 10, static_cast<uint16_t>(dups));
    for (size_t k = 0; k < gaps; ++k) {
      auto a = static_cast<uint16_t>(start + k * stride);
      sctp::Put16(d + 12 + 4 * k, a);
      sctp::Put16(d + 14 + 4 * k, static_cast<uint16_t>(a + len));
    }
    for (size_t k = 0; k < dups; ++k) sctp::Put32(d + 12 + 4 * (gaps + k), s_[0].tsn0 + cum - static_cast<uint32_t>(k));
    address(p, 0, 0);
    toVictim(p, true);
  }

  // A packet of the input's own: mode, [tag], length, chunks.
  void forged(Reader& in) {
    uint8_t mode = in.u8();
    uint32_t tag = (mode & 3) == 3 ? in.u32() : 0;
    auto body = in.bytes(in.u16() % (kMaxForged + 1));
    std::vector<uint8_t> p(sctp::kCommonHeaderSize);
    p.insert(p.end(), body.begin(), body.end());
    if (mode & 4) rebase(p);
    address(p, mode, tag);
    toVictim(p, mode & 8);
  }

  // One of the latest real packets of either side, bytes changed, to the victim.
  void replay(Reader& in) {
    uint8_t sel = in.u8(), mode = in.u8();
    auto& pool = s_[sel & 1].pool;
    if (pool.empty()) return;
    std::vector<uint8_t> p = pool[pool.size() - 1 - (sel >> 1) % pool.size()];
    for (int k = 0; k < (mode & 7); ++k) {
      size_t at = in.u16() % p.size();
      uint8_t v = in.u8();
      p[at] = (mode & 0x80) ? static_cast<uint8_t>(p[at] ^ v) : v;
    }
    if (mode & 0x40) p.resize(std::max<size_t>(sctp::kCommonHeaderSize, in.u16() % (p.size() + 1)));
    address(p, mode >> 3, sctp::Get32(p.data() + 4));
    toVictim(p, mode & 0x20);
  }

  // COOKIE ECHO with the victim's latest cookie, then chunks of the input's own.
  void echoCookie(Reader& in) {
    uint8_t mode = in.u8();
    auto tail = in.bytes(in.u8());
    const auto& cookie = s_[0].cookie;
    if (cookie.empty()) return;
    std::vector<uint8_t> p(sctp::kCommonHeaderSize);
    std::memcpy(appendChunk(p, sctp::kChunkCookieEcho, 0, cookie.size()), cookie.data(), cookie.size());
    p.insert(p.end(), tail.begin(), tail.end());
    if (mode & 4) rebase(p);
    address(p, mode, sctp::Get32(p.data() + 4));
    toVictim(p, mode & 8);
  }

  // Packets on the link from side `from`: a batch, then the receiver flushes.
  void deliver(Reader& in) {
    uint8_t b = in.u8();
    int from = b & 1, to = 1 - from;
    auto& link = s_[from].link;
    for (int k = 0; k <= ((b >> 1) & 7) && !link.empty(); ++k) {
      std::vector<uint8_t> p;
      if (b & 0x10) {
        p = std::move(link.back());
        link.pop_back();
      } else {
        p = std::move(link.front());
        link.pop_front();
      }
      if (b & 0x20) continue;  // lost
      for (int copy = 0; copy < ((b & 0x40) ? 2 : 1); ++copy) call(to, [&] { s_[to].a->Input(p, now_); });
    }
    batchEnd(to);
  }

  void deliverAll(int from) {
    int to = 1 - from;
    while (!s_[from].link.empty()) {
      auto p = std::move(s_[from].link.front());
      s_[from].link.pop_front();
      call(to, [&] { s_[to].a->Input(p, now_); });
    }
    batchEnd(to);
  }

  // The receiver flushes after a batch; the peer's application takes every message at once.
  void batchEnd(int i) {
    call(i, [&] { s_[i].a->Flush(now_); });
    if (i == 1) consume(1);
  }

  void consume(int i) {
    call(i, [&] {
      s_[i].a->Consumed(s_[i].h.unconsumed, s_[i].h.unconsumedMsgs);
      s_[i].h.unconsumed = s_[i].h.unconsumedMsgs = 0;
      s_[i].a->Flush(now_);
    });
  }

  void timeouts() {
    for (int i = 0; i < 2; ++i) {
      call(i, [&] { s_[i].a->HandleTimeout(now_); });
      // Otherwise the owner's timer fires at once, again and again.
      auto d = s_[i].a->NextDeadline();
      FUZZ_CHECK(!d || *d > now_);
    }
  }

  void advance(Duration d) {
    now_ += d;
    timeouts();
  }

  void toDeadline() {
    std::optional<TimePoint> next;
    for (Side& s : s_)
      if (auto d = s.a->NextDeadline(); d && (!next || *d < *next)) next = d;
    if (next && *next > now_ && *next - now_ <= 600s) now_ = *next;
    timeouts();
  }

  Side s_[2];
  bool crc_ = false;
  TimePoint now_{std::chrono::seconds(1000)};
  size_t heapBase_ = 0;
};

}  // namespace

// Input: a configuration byte (bits 0-1 the stage, 2 a small receive window
// at the victim, 3 real checksums, 4 a small MTU), then operations.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static const bool filled = [] {
    for (size_t i = 0; i < sizeof gPayload; ++i) gPayload[i] = static_cast<uint8_t>(i * 7 + 1);
    return true;
  }();
  (void)filled;
  Reader in(std::span<const uint8_t>(data, size));
  uint8_t cfg = in.u8();
  Harness h(cfg);
  h.Setup(cfg & 3);
  for (size_t ops = 0; ops < kMaxOps && !in.done(); ++ops) h.Step(in);
  h.Settle();
  return 0;
}
