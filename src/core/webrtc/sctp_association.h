// One SCTP association over an already secured datagram path (DTLS): a
// single path, no addresses, the chunks data channels need. It is a state
// machine with no threads, locks or timers of its own: the owner hands it
// packets and the time, asks it for the next deadline, and sends the packets
// it leaves in its outbox. Not thread-safe; its owner serialises calls.
//
// Handshake with collision handling (both ends connect), DATA with
// fragmentation and ordered or unordered delivery, SACK with gap blocks and
// duplicates, congestion control with slow start, congestion avoidance, fast
// retransmit and recovery and retransmission time-outs, the peer's receive
// window, heartbeats, partial reliability (FORWARD-TSN), stream reset
// (RE-CONFIG), ABORT and the far end's SHUTDOWN.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "core/webrtc/sctp_internal.h"
#include "core/webrtc/sctp_wire.h"

namespace pelorvane::core::webrtc::sctp {

struct AssociationOptions {
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  // Largest packet (common header and chunks).
  size_t mtu = 1160;
  // Receive window announced (bytes held out of order or ahead of their turn).
  uint32_t receiveWindow = 4 << 20;
  // Largest message reassembled; larger ones are dropped and reported.
  size_t maxReceiveMessageSize = 16 << 20;
  // Bytes queued and not yet handed to chunks beyond which Send refuses.
  size_t maxQueuedBytes = 16 << 20;
  uint16_t streams = 1024;
  // Accept packets with a zero checksum, and send them once the far end
  // accepts them too: the layer below (DTLS) detects errors.
  bool zeroChecksum = true;
  Duration rtoInitial = std::chrono::milliseconds(1000);
  // Above the far end's delayed acknowledgement (up to 200 ms), so that a
  // lone packet's SACK is not mistaken for a loss.
  Duration rtoMin = std::chrono::milliseconds(400);
  Duration rtoMax = std::chrono::seconds(10);
  Duration initRtoMax = std::chrono::seconds(10);
  int maxInitRetransmits = 8;
  // Time-outs in a row (data or heartbeat) after which the association is lost.
  int maxRetransmits = 10;
  Duration heartbeatInterval = std::chrono::seconds(10);
  Duration delayedAck = std::chrono::milliseconds(20);
  // Data packets after which a SACK goes out.
  int ackEvery = 2;
  size_t initialCwndPackets = 10;
  Duration cookieLifetime = std::chrono::seconds(60);
};

struct MessageOptions {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<Duration> maxLifetime;
  // Protocol bytes: left out of the stream's buffered amount.
  bool uncounted = false;
};

enum class AssociationState {
  Closed,        // not connected yet
  CookieWait,    // INIT sent
  CookieEchoed,  // COOKIE ECHO sent
  Established,
  Ended,  // aborted, shut down or lost; nothing more is sent or taken
};

// What the association reports, from inside its calls.
class AssociationHandler {
 public:
  virtual ~AssociationHandler() = default;
  virtual void OnConnected() = 0;
  // The far end ended the association (ABORT, SHUTDOWN): lost is false; it
  // stopped answering or never answered: lost is true.
  virtual void OnEnded(bool lost) = 0;
  virtual void OnMessage(uint16_t sid, uint32_t ppid, std::vector<uint8_t>&& data) = 0;
  virtual void OnMessageTooLarge(uint16_t sid) = 0;
  // The far end reset its outgoing side of the stream.
  virtual void OnIncomingStreamReset(uint16_t sid) = 0;
  // All of a message went into chunks: the stream's buffered amount went down.
  virtual void OnBufferedAmountDecrease(uint16_t sid, size_t left) = 0;
};

// Packets to send, one after another in bytes.
struct Outbox {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> lens;
  bool empty() const { return lens.empty(); }
  void clear() {
    bytes.clear();
    lens.clear();
  }
};

// Counters for tests and benchmarks.
struct AssociationStats {
  uint64_t packetsSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t dataChunksSent = 0;
  uint64_t retransmissions = 0;
  uint64_t probes = 0;
  uint64_t fastRetransmits = 0;
  uint64_t timeouts = 0;
  uint64_t sacksSent = 0;
  uint64_t sacksReceived = 0;
  uint64_t duplicateTsns = 0;
  uint64_t abandonedMessages = 0;
  size_t cwnd = 0;
  size_t flight = 0;
  Duration rto{};
};

// TSNs ranges [first, last] kept in order, merged when they touch.
class TsnRanges {
 public:
  // Adds [a, b]; calls f(x, y) for each stretch that was not in the set yet.
  template <typename F>
  void Add(uint64_t a, uint64_t b, F&& f);
  bool Contains(uint64_t t) const;
  // Drops everything up to and including t.
  void DropThrough(uint64_t t);
  bool Empty() const { return r_.empty(); }
  size_t Count() const { return r_.size(); }
  // The first range, when it starts at t.
  std::optional<std::pair<uint64_t, uint64_t>> StartingAt(uint64_t t) const;
  const std::map<uint64_t, uint64_t>& Ranges() const { return r_; }
  void Clear() { r_.clear(); }

 private:
  std::map<uint64_t, uint64_t> r_;  // first -> last
};

class Association {
 public:
  Association(AssociationOptions opts, AssociationHandler& handler, Outbox& out);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Sends INIT (both ends connect; a collision is resolved by the protocol).
  void Connect(TimePoint now);
  // One packet from the far end.
  void Input(std::span<const uint8_t> packet, TimePoint now);
  // Sends what is due: acknowledgements, control chunks and data as the
  // windows allow. Call after a batch of Input calls and after Send.
  void Flush(TimePoint now);
  void HandleTimeout(TimePoint now);
  std::optional<TimePoint> NextDeadline() const;

  enum class SendResult { Ok, Empty, TooLarge, BufferFull, BadStream, Ended };
  // Queues a message behind the ones queued before it (any stream). It
  // leaves at the next Flush.
  SendResult Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data, const MessageOptions& opts,
                  TimePoint now);
  // Resets the outgoing side of a stream once the messages queued before
  // this call have left.
  void ResetStream(uint16_t sid);
  // Tells the far end (ABORT) and ends the association.
  void Abort();

  AssociationState State() const { return state_; }
  // Streams this end may send on (0 before the association is up).
  uint16_t OutboundStreams() const { return state_ == AssociationState::Established ? outStreams_ : 0; }
  size_t BufferedAmount(uint16_t sid) const;
  size_t QueuedBytes() const { return queuedBytes_; }
  // True while sent data waits for its acknowledgement.
  bool HasOutstanding() const { return !sent_.empty(); }
  AssociationStats Stats() const;
  // The message buffers the receiver fills come from here when set: a
  // delivered message's buffer may be handed back for reuse.
  void RecycleBuffer(std::vector<uint8_t>&& buf);
  // Bytes of delivered messages the application has finished with: until
  // then they count against the receive window (with an overhead for each
  // message). True when that opened the window again and a SACK is due
  // (sent at the next Flush).
  bool Consumed(size_t bytes, size_t messages = 1);

 private:
  struct Cookie {
    uint32_t myTag = 0;
    uint32_t myInitialTsn = 0;
    uint32_t peerTag = 0;
    uint32_t peerInitialTsn = 0;
    uint32_t peerArwnd = 0;
    uint16_t peerOutStreams = 0;
    uint16_t peerInStreams = 0;
    bool forwardTsn = false;
    bool reconfig = false;
    bool zeroChecksum = false;
  };
  struct OutMessage {
    std::vector<uint8_t> data;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    bool ordered = true;
    bool reset = false;  // a stream reset marker, not a message
    bool abandoned = false;
    std::optional<uint16_t> maxRetransmits;
    std::optional<TimePoint> expires;
    size_t counted = 0;  // what it adds to the stream's buffered amount
    uint16_t ssn = 0;
    size_t offset = 0;      // bytes in chunks so far
    uint64_t firstTsn = 0;  // of its first chunk, once it has one
    uint64_t lastTsn = 0;   // of its last chunk so far
  };
  enum class ChunkState : uint8_t { InFlight, Acked, Lost, Abandoned };
  struct SentChunk {
    uint64_t msg = 0;  // sequence number of its message
    uint32_t offset = 0;
    uint16_t len = 0;
    uint8_t flags = 0;
    ChunkState state = ChunkState::InFlight;
    uint8_t transmissions = 1;
    uint8_t misses = 0;
    bool probe = false;    // to be sent again as a probe (not counted as a retransmission)
    uint64_t sentSeq = 0;  // the packet of its latest transmission, in sending order
  };
  struct Fragment {
    uint16_t sid = 0;
    uint16_t ssn = 0;
    uint32_t ppid = 0;
    uint8_t flags = 0;
    std::vector<uint8_t> payload;
  };

  // ---- life, packets in (sctp_association.cpp)
  void end(bool lost);
  void stopTimers();
  bool vtagAccepted(uint8_t type, uint8_t flags, uint32_t vtag) const;
  void handleChunk(const Chunk& c, TimePoint now, bool* stop);
  void reportUnrecognized(const Chunk& c);
  void queueControl(uint8_t type, uint8_t flags, std::span<const uint8_t> value, bool front = false);
  void addControl(PacketWriter& w);
  void sendAlone(uint8_t type, uint8_t flags, std::span<const uint8_t> value, uint32_t vtag, bool crc);
  bool zeroChecksumOut() const { return opts_.zeroChecksum && peerZeroChecksum_ && state_ == AssociationState::Established; }
  // ---- handshake (sctp_handshake.cpp)
  std::vector<uint8_t> initParams(std::span<const uint8_t> cookie) const;
  std::vector<uint8_t> initValue(std::span<const uint8_t> cookie) const;
  void sendInit();
  std::vector<uint8_t> makeCookie(const InitChunk& peer, TimePoint now) const;
  std::optional<Cookie> openCookie(std::span<const uint8_t> raw, TimePoint now) const;
  void setPeer(uint32_t tag, uint32_t initialTsn, uint32_t arwnd, uint16_t os, uint16_t mis, bool fwd, bool reconfig,
               bool zero);
  void onInit(const Chunk& c, TimePoint now);
  void onInitAck(const Chunk& c, TimePoint now);
  bool onCookieEcho(const Chunk& c, uint32_t vtag, TimePoint now);
  void onCookieAck(TimePoint now);
  void establish(TimePoint now);
  void onT1(TimePoint now);
  // ---- heartbeats, shutdown (sctp_association.cpp)
  void onHeartbeat(const Chunk& c);
  void onHeartbeatAck(const Chunk& c, TimePoint now);
  void sendHeartbeat(TimePoint now);
  void onShutdown(const Chunk& c, TimePoint now);
  void maybeShutdownAck(TimePoint now);
  bool up() const { return state_ == AssociationState::Established; }

  // ---- sending (sctp_send.cpp)
  OutMessage& message(uint64_t seq);
  void leftQueue(OutMessage& m);
  void releaseData(OutMessage& m);
  void onSack(const Chunk& c, TimePoint now);
  // What one SACK newly acknowledged.
  struct Acked {
    size_t bytes = 0;        // of chunks in flight until now
    size_t packets = 0;      // distinct packets they left in
    uint64_t highestTsn = 0;
    uint64_t earliestSent = UINT64_MAX;  // the earliest and latest packet among them
    uint64_t latestSent = 0;
    uint64_t lastSeen = 0;
    void note(const SentChunk& s) {
      if (s.state == ChunkState::InFlight) bytes += s.len;
      if (s.sentSeq != lastSeen) ++packets;
      lastSeen = s.sentSeq;
      earliestSent = std::min(earliestSent, s.sentSeq);
      latestSent = std::max(latestSent, s.sentSeq);
    }
  };
  void ackCumulative(uint64_t cum, TimePoint now, Acked* a);
  void ackGap(uint64_t first, uint64_t last, TimePoint now, Acked* a);
  void countMisses(const Acked& a, bool* marked);
  void markLost(uint64_t tsn);
  void rttSample(Duration r);
  void onT3(TimePoint now);
  void restartT3(TimePoint now);
  void armProbe(TimePoint now);
  void onProbe(TimePoint now);
  bool abandonIfDue(const SentChunk& s, TimePoint now);
  void noteForwardTsnDue(TimePoint now);
  void abandon(uint64_t seq);
  void advanceAckPoint();
  void addForwardTsn(PacketWriter& w, TimePoint now);
  bool streamResetting(uint16_t sid) const;
  void addReconfigRequest(PacketWriter& w, TimePoint now);
  void onReconfigResponse(uint32_t seq, uint32_t result, TimePoint now);
  bool fillRetransmissions(PacketWriter& w, TimePoint now);
  bool fillNewData(PacketWriter& w, TimePoint now);
  void takeResetMarker(const OutMessage& m);
  bool sendable() const;
  // Pacing: refills the tokens up to now; true when a data packet may leave.
  bool paceAllows(TimePoint now);
  void sendData(TimePoint now, bool sackDue);
  void freeAcked();

  // ---- receiving (sctp_receive.cpp)
  uint64_t unwrapPeer(uint32_t tsn) const;
  uint32_t receiveWindow() const;
  std::vector<uint8_t> takeBuffer();
  void onData(const Chunk& c, TimePoint now, bool* stop);
  void drainInOrder();
  void cumAdvanced();
  void consume(uint64_t tsn, uint16_t sid, uint16_t ssn, uint32_t ppid, uint8_t flags, std::span<const uint8_t> payload);
  void deliver(uint16_t sid, uint32_t ppid, bool tooLarge, std::vector<uint8_t>&& data);
  void complete(uint16_t sid, uint16_t ssn, uint32_t ppid, bool unordered, bool tooLarge, std::vector<uint8_t>&& data);
  void deliverHeldOrdered(uint16_t sid);
  void onForwardTsn(const Chunk& c);
  void onReconfig(const Chunk& c, TimePoint now);
  uint32_t onOutgoingResetRequest(const OutgoingResetRequest& r);
  void resetIncoming(std::span<const uint16_t> sids);
  void skipThrough(uint16_t sid, uint16_t ssn);
  size_t sackSize() const;
  void addSack(PacketWriter& w);

  AssociationOptions opts_;
  AssociationHandler& h_;
  Outbox& out_;
  AssociationState state_ = AssociationState::Closed;
  std::vector<uint8_t> secret_;  // keys our cookies
  uint32_t myTag_ = 0;
  uint32_t myInitialTsn_ = 0;
  uint32_t peerTag_ = 0;
  uint16_t outStreams_ = 0;
  uint16_t inStreams_ = 0;
  bool peerForwardTsn_ = false;
  bool peerReconfig_ = false;
  bool peerZeroChecksum_ = false;
  std::vector<uint8_t> cookieEcho_;  // the far end's cookie, while we echo it
  std::optional<TimePoint> t1_;
  Duration t1Rto_{};
  int initRetries_ = 0;
  int errors_ = 0;  // time-outs in a row
  TimePoint initSentAt_{};
  uint32_t packetVtag_ = 0;  // of the packet being handled
  bool packetData_ = false;  // it carried DATA
  bool firstChunk_ = false;  // the chunk being handled leads its packet
  AssociationStats stats_;
  // Control chunks waiting to be bundled into the next packet.
  std::vector<uint8_t> control_;
  size_t controlChunks_ = 0;

  // Heartbeats.
  std::optional<TimePoint> hbNext_;
  std::optional<TimePoint> hbDeadline_;  // the outstanding one's
  TimePoint hbSentAt_{};
  uint64_t hbNonce_ = 0;
  // The far end's SHUTDOWN: what is queued still goes, then SHUTDOWN ACK
  // (sent again on t2_ until SHUTDOWN COMPLETE).
  bool shutdownReceived_ = false;
  bool shutdownAckSent_ = false;
  std::optional<TimePoint> t2_;

  // ---- sender state
  std::deque<OutMessage> msgs_;  // queued and unacknowledged messages in order
  uint64_t msgBase_ = 0;         // sequence number of msgs_.front()
  size_t sendIdx_ = 0;           // first message of msgs_ not wholly in chunks
  std::deque<SentChunk> sent_;   // TSN cumAck_+1 onwards
  uint64_t nextTsn_ = 0;         // unwrapped; first one not assigned
  uint64_t txSeq_ = 0;           // transmissions so far
  uint64_t cumAck_ = 0;          // the far end's cumulative acknowledgement
  uint64_t ackPoint_ = 0;        // advanced past abandoned chunks (>= cumAck_)
  std::set<uint64_t> lost_;      // TSNs to retransmit
  TsnRanges gapAcked_;           // acknowledged by gap blocks
  size_t flight_ = 0;
  size_t cwnd_ = 0;
  size_t ssthresh_ = 0;
  size_t pba_ = 0;
  size_t peerRwnd_ = 0;
  bool fastRecovery_ = false;
  uint64_t recover_ = 0;
  bool fastRtxPending_ = false;
  std::optional<TimePoint> t3_;
  std::optional<TimePoint> probe_;  // a tail probe when no SACK came in time
  int probesUnanswered_ = 0;        // probes since a SACK last acknowledged new data
  // Pacing: data packets that may leave now, refilled with time.
  double paceTokens_ = 0;
  TimePoint paceAt_{};
  std::optional<TimePoint> pace_;  // when the next data packet may leave
  Duration rto_{};
  std::optional<Duration> srtt_;
  Duration rttvar_{};
  std::optional<uint64_t> timedTsn_;
  TimePoint timedAt_{};
  size_t queuedBytes_ = 0;
  std::unordered_map<uint16_t, size_t> buffered_;
  std::unordered_map<uint16_t, uint16_t> nextSsn_;
  bool forwardTsnDue_ = false;
  uint64_t forwardSentPoint_ = 0;  // the new cumulative TSN of the last FORWARD-TSN sent
  TimePoint forwardSentAt_{};
  TimePoint lastDataSent_{};       // for the window's decay while idle
  // Outgoing stream resets.
  std::vector<uint16_t> resetQueue_;  // reached in the send queue, not yet requested
  struct ResetRequest {
    uint32_t seq = 0;
    uint32_t lastTsn = 0;
    std::vector<uint16_t> sids;
    TimePoint deadline{};
    Duration rto{};
    bool due = true;
    bool answered = false;  // "in progress" came since it was last sent
  };
  std::optional<ResetRequest> resetOut_;
  uint32_t myReqSeq_ = 0;
  std::vector<std::vector<uint8_t>> spare_;  // message buffers for reuse

  // ---- receiver state
  uint64_t peerCum_ = 0;  // unwrapped
  std::map<uint64_t, Fragment> ooo_;
  size_t oooBytes_ = 0;
  TsnRanges received_;  // above peerCum_
  std::vector<uint32_t> dups_;
  int unacked_ = 0;     // data packets not yet acknowledged
  bool sackNow_ = false;
  std::optional<TimePoint> ackDeadline_;
  struct Assembly {
    bool active = false;
    bool discarding = false;
    bool unordered = false;
    uint16_t sid = 0;
    uint16_t ssn = 0;
    uint32_t ppid = 0;
    uint64_t firstTsn = 0;
    std::vector<uint8_t> data;
  } asm_;
  struct HeldMessage {
    uint32_t ppid = 0;
    bool tooLarge = false;
    std::vector<uint8_t> data;
  };
  // An incoming stream: the next sequence number expected, unwrapped, and
  // complete messages ahead of their turn.
  struct StreamIn {
    uint64_t next = kSsnBase;
    std::map<uint64_t, HeldMessage> held;
  };
  std::unordered_map<uint16_t, StreamIn> in_;
  size_t heldCount_ = 0;
  size_t heldBytes_ = 0;
  struct DeferredReset {
    uint32_t seq;
    uint64_t lastTsn;
    std::vector<uint16_t> sids;
  };
  std::deque<DeferredReset> deferred_;
  uint32_t peerReqSeq_ = 0;  // the next request sequence number expected
  uint32_t lastRespSeq_ = 0;
  uint32_t lastRespResult_ = kNoResponse;
  size_t undelivered_ = 0;  // bytes handed over as messages and not yet consumed
  static constexpr uint32_t kNoResponse = 0xffffffff;
  std::vector<std::vector<uint8_t>> recvSpare_;
};

template <typename F>
void TsnRanges::Add(uint64_t a, uint64_t b, F&& f) {
  if (a > b) return;
  uint64_t lo = a, hi = b;
  // From the last range starting at or before a, when it reaches a.
  auto it = r_.upper_bound(a);
  if (it != r_.begin() && std::prev(it)->second + 1 >= a) --it;
  uint64_t cur = a;  // the first TSN of [a, b] not examined yet
  while (it != r_.end() && it->first <= b + 1) {
    if (it->first > cur) f(cur, std::min(b, it->first - 1));
    cur = std::max(cur, it->second + 1);
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = r_.erase(it);
  }
  if (cur <= b) f(cur, b);
  r_.emplace_hint(it, lo, hi);
}

}  // namespace pelorvane::core::webrtc::sctp
