// The association's life: packet checks and dispatch, control chunks,
// heartbeats, the far end's SHUTDOWN and ABORT, timers. The handshake is in
// sctp_handshake.cpp.
#include "core/webrtc/sctp_association.h"

#include <algorithm>

#include "base/crypto.h"
#include "core/webrtc/crc32c.h"
#include "core/webrtc/sctp_internal.h"

namespace pelorvane::core::webrtc::sctp {

// ---------------------------------------------------------------- ranges

bool TsnRanges::Contains(uint64_t t) const {
  auto it = r_.upper_bound(t);
  if (it == r_.begin()) return false;
  return t <= std::prev(it)->second;
}

void TsnRanges::DropThrough(uint64_t t) {
  while (!r_.empty() && r_.begin()->first <= t) {
    auto first = r_.begin();
    uint64_t last = first->second;
    r_.erase(first);
    if (last > t) {
      r_.emplace(t + 1, last);
      break;
    }
  }
}

std::optional<std::pair<uint64_t, uint64_t>> TsnRanges::StartingAt(uint64_t t) const {
  if (r_.empty() || r_.begin()->first != t) return std::nullopt;
  return *r_.begin();
}

namespace {

// Control chunks held for the next packet, at most.
constexpr size_t kMaxControlBytes = 8 << 10;

}  // namespace

// ---------------------------------------------------------------- life

Association::Association(AssociationOptions opts, AssociationHandler& handler, Outbox& out)
    : opts_(std::move(opts)), h_(handler), out_(out) {
  opts_.mtu = std::clamp<size_t>(opts_.mtu, 256, 65535);
  opts_.ackEvery = std::max(1, opts_.ackEvery);
  uint8_t rnd[48];
  if (!RandomFill(rnd)) {
    // The random source of OpenSSL does not fail once initialised; a fixed
    // fall-back still keeps tags and TSNs apart from zero.
    for (size_t i = 0; i < sizeof rnd; ++i) rnd[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  myTag_ = Get32(rnd);
  if (myTag_ == 0) myTag_ = 1;
  myInitialTsn_ = Get32(rnd + 4);
  hbNonce_ = uint64_t(Get32(rnd + 8)) << 32 | Get32(rnd + 12);
  secret_.assign(rnd + 16, rnd + 48);
  nextTsn_ = kTsnBase + myInitialTsn_;
  cumAck_ = ackPoint_ = nextTsn_ - 1;
  myReqSeq_ = myInitialTsn_;
  cwnd_ = opts_.initialCwndPackets * opts_.mtu;
  ssthresh_ = opts_.receiveWindow;
  paceTokens_ = kMinBurstPackets;
  rto_ = opts_.rtoInitial;
}

Association::~Association() { SecureWipe(secret_.data(), secret_.size()); }

void Association::Connect(TimePoint now) {
  if (state_ != AssociationState::Closed) return;
  state_ = AssociationState::CookieWait;
  t1Rto_ = opts_.rtoInitial;
  initSentAt_ = now;
  sendInit();
  t1_ = now + t1Rto_;
}

void Association::end(bool lost) {
  if (state_ == AssociationState::Ended) return;
  state_ = AssociationState::Ended;
  stopTimers();
  control_.clear();
  h_.OnEnded(lost);
}

void Association::stopTimers() {
  t1_.reset();
  t3_.reset();
  probe_.reset();
  pace_.reset();
  t2_.reset();
  ackDeadline_.reset();
  hbNext_.reset();
  hbDeadline_.reset();
  resetOut_.reset();
}

void Association::Abort() {
  if (state_ == AssociationState::Ended) return;
  if (state_ != AssociationState::Closed) {
    if (peerTag_ != 0) {
      sendAlone(kChunkAbort, 0, {}, peerTag_, !zeroChecksumOut());
    } else {
      sendAlone(kChunkAbort, kFlagT, {}, myTag_, true);
    }
  }
  state_ = AssociationState::Ended;
  stopTimers();
}

// ---------------------------------------------------------------- packets in

bool Association::vtagAccepted(uint8_t type, uint8_t flags, uint32_t vtag) const {
  switch (type) {
    case kChunkInit: return vtag == 0;
    case kChunkCookieEcho: return true;  // checked against the cookie
    case kChunkAbort:
    case kChunkShutdownComplete:
      if (flags & kFlagT) return peerTag_ != 0 && vtag == peerTag_;
      return vtag == myTag_;
    default: return vtag == myTag_;
  }
}

void Association::Input(std::span<const uint8_t> packet, TimePoint now) {
  if (state_ == AssociationState::Ended) return;
  auto r = PacketReader::Open(packet);
  if (!r) return;
  const CommonHeader& hdr = r->Header();
  if (hdr.dstPort != opts_.localPort || hdr.srcPort != opts_.remotePort) return;
  // The layer below detects errors: a zero checksum stands for none.
  if (!(opts_.zeroChecksum && hdr.checksum == 0) && !SctpChecksumValid(packet)) return;
  Chunk c;
  if (!r->Next(&c)) return;
  if (!vtagAccepted(c.type, c.flags, hdr.vtag)) {
    // Out of the blue: a SHUTDOWN ACK is answered so that the far end can finish.
    if (c.type == kChunkShutdownAck) sendAlone(kChunkShutdownComplete, kFlagT, {}, hdr.vtag, true);
    return;
  }
  ++stats_.packetsReceived;
  packetVtag_ = hdr.vtag;
  packetData_ = false;
  bool stop = false;
  firstChunk_ = true;
  handleChunk(c, now, &stop);
  firstChunk_ = false;
  while (!stop && state_ != AssociationState::Ended && r->Next(&c)) handleChunk(c, now, &stop);
  if (packetData_ && state_ == AssociationState::Established) {
    ++unacked_;
    // Gaps and duplicates are reported for every packet, and every second
    // packet is acknowledged, also inside a batch: a standard sender counts
    // SACKs, both to retransmit fast and to open its window. A lone packet
    // waits for the delayed acknowledgement.
    if (sackNow_ || unacked_ >= opts_.ackEvery) sendData(now, true);
  }
}

void Association::handleChunk(const Chunk& c, TimePoint now, bool* stop) {
  bool up = state_ == AssociationState::Established;
  switch (c.type) {
    case kChunkData:
      if (up) onData(c, now, stop);
      return;
    case kChunkInit:
      if (firstChunk_) onInit(c, now);  // only alone in its packet
      *stop = true;
      return;
    case kChunkInitAck:
      if (firstChunk_) onInitAck(c, now);
      *stop = true;
      return;
    case kChunkSack:
      if (up) onSack(c, now);
      return;
    case kChunkHeartbeat:
      if (up) onHeartbeat(c);
      return;
    case kChunkHeartbeatAck:
      if (up) onHeartbeatAck(c, now);
      return;
    case kChunkAbort:
      *stop = true;
      if (state_ != AssociationState::Closed) end(false);
      return;
    case kChunkShutdown:
      if (up) onShutdown(c, now);
      *stop = true;  // answered once, whatever follows
      return;
    case kChunkShutdownAck:
      // We never send SHUTDOWN: out of the blue, answered so that the far end can finish.
      *stop = true;
      sendAlone(kChunkShutdownComplete, kFlagT, {}, packetVtag_, true);
      return;
    case kChunkShutdownComplete:
      *stop = true;
      if (shutdownAckSent_) end(false);
      return;
    case kChunkError: return;
    case kChunkCookieEcho:
      // Nothing after a cookie that does not open is taken (its tag was never checked).
      if (!onCookieEcho(c, packetVtag_, now)) *stop = true;
      return;
    case kChunkCookieAck:
      onCookieAck(now);
      return;
    case kChunkReconfig:
      if (up) onReconfig(c, now);
      return;
    case kChunkForwardTsn:
      if (up && peerForwardTsn_) onForwardTsn(c);
      return;
    case kChunkPad: return;
    default: {
      uint8_t action = c.type >> 6;
      if (action == 1 || action == 3) reportUnrecognized(c);
      if (action < 2) *stop = true;
      return;
    }
  }
}

void Association::reportUnrecognized(const Chunk& c) {
  if (state_ != AssociationState::Established || c.raw.size() > 256) return;
  std::vector<uint8_t> cause;
  AppendParam(cause, kCauseUnrecognizedChunk, c.raw);
  queueControl(kChunkError, 0, cause);
}

void Association::queueControl(uint8_t type, uint8_t flags, std::span<const uint8_t> value, bool front) {
  size_t space = ChunkSpace(value.size());
  if (space > opts_.mtu - kCommonHeaderSize || control_.size() + space > kMaxControlBytes) return;
  std::vector<uint8_t> chunk(space, 0);
  chunk[0] = type;
  chunk[1] = flags;
  Put16(chunk.data() + 2, static_cast<uint16_t>(kChunkHeaderSize + value.size()));
  if (!value.empty()) std::memcpy(chunk.data() + kChunkHeaderSize, value.data(), value.size());
  control_.insert(front ? control_.begin() : control_.end(), chunk.begin(), chunk.end());
}

void Association::sendAlone(uint8_t type, uint8_t flags, std::span<const uint8_t> value, uint32_t vtag, bool crc) {
  if (ChunkSpace(value.size()) > opts_.mtu - kCommonHeaderSize) return;
  PacketWriter w(out_.bytes, opts_.mtu, opts_.localPort, opts_.remotePort, vtag);
  w.Add(type, flags, value);
  out_.lens.push_back(static_cast<uint32_t>(w.Finish(!crc)));
  ++stats_.packetsSent;
}

// Moves the control chunks waiting into w, as far as they fit.
void Association::addControl(PacketWriter& w) {
  size_t off = 0;
  while (off + kChunkHeaderSize <= control_.size()) {
    size_t len = Get16(control_.data() + off + 2);
    size_t space = (len + 3) & ~size_t(3);
    if (space > w.Room()) break;
    w.Add(control_[off], control_[off + 1],
          std::span<const uint8_t>(control_.data() + off + kChunkHeaderSize, len - kChunkHeaderSize));
    off += space;
  }
  control_.erase(control_.begin(), control_.begin() + static_cast<ptrdiff_t>(off));
}

// ---------------------------------------------------------------- heartbeats, shutdown

void Association::onHeartbeat(const Chunk& c) { queueControl(kChunkHeartbeatAck, 0, c.value); }

void Association::sendHeartbeat(TimePoint now) {
  uint8_t info[8];
  ++hbNonce_;
  Put32(info, static_cast<uint32_t>(hbNonce_ >> 32));
  Put32(info + 4, static_cast<uint32_t>(hbNonce_));
  std::vector<uint8_t> v;
  AppendParam(v, kParamHeartbeatInfo, info);
  queueControl(kChunkHeartbeat, 0, v);
  hbSentAt_ = now;
  hbDeadline_ = now + rto_;
}

void Association::onHeartbeatAck(const Chunk& c, TimePoint now) {
  ParamReader r(c.value);
  Param p;
  if (!r.Next(&p) || p.type != kParamHeartbeatInfo || p.value.size() != 8 || !hbDeadline_) return;
  uint64_t nonce = uint64_t(Get32(p.value.data())) << 32 | Get32(p.value.data() + 4);
  if (nonce != hbNonce_) return;
  hbDeadline_.reset();
  errors_ = 0;
  rttSample(now - hbSentAt_);
}

// The far end is done sending: it acknowledges ours as a SACK would, we take
// no new messages, and once what is queued has been acknowledged we answer
// with SHUTDOWN ACK (again on a time-out, until SHUTDOWN COMPLETE).
void Association::onShutdown(const Chunk& c, TimePoint now) {
  auto cum = ParseShutdown(c);
  if (!cum) return;
  uint64_t ack = cumAck_ + static_cast<int64_t>(static_cast<int32_t>(*cum - static_cast<uint32_t>(cumAck_)));
  if (ack > cumAck_ && ack < nextTsn_) {
    Acked acked;
    ackCumulative(ack, now, &acked);
    freeAcked();
  }
  shutdownReceived_ = true;
  if (shutdownAckSent_) {
    sendAlone(kChunkShutdownAck, 0, {}, peerTag_, !zeroChecksumOut());
    return;
  }
  maybeShutdownAck(now);
}

void Association::maybeShutdownAck(TimePoint now) {
  if (!shutdownReceived_ || shutdownAckSent_ || !sent_.empty() || sendIdx_ < msgs_.size()) return;
  shutdownAckSent_ = true;
  sendAlone(kChunkShutdownAck, 0, {}, peerTag_, !zeroChecksumOut());
  t1Rto_ = rto_;
  t2_ = now + t1Rto_;
}

// ---------------------------------------------------------------- time

void Association::HandleTimeout(TimePoint now) {
  if (state_ == AssociationState::Ended) return;
  if (t1_ && *t1_ <= now) {
    t1_.reset();
    onT1(now);
    if (state_ == AssociationState::Ended) return;
  }
  if (state_ != AssociationState::Established) return;
  if (t3_ && *t3_ <= now) {
    onT3(now);
    if (state_ == AssociationState::Ended) return;
  }
  if (probe_ && *probe_ <= now) onProbe(now);
  if (pace_ && *pace_ <= now) pace_.reset();  // the Flush below sends
  if (t2_ && *t2_ <= now) {
    if (++errors_ > opts_.maxRetransmits) return end(true);
    sendAlone(kChunkShutdownAck, 0, {}, peerTag_, !zeroChecksumOut());
    t1Rto_ = std::min(t1Rto_ * 2, opts_.rtoMax);
    t2_ = now + t1Rto_;
  }
  if (hbDeadline_ && *hbDeadline_ <= now) {
    hbDeadline_.reset();
    ++stats_.timeouts;
    rto_ = std::min(rto_ * 2, opts_.rtoMax);
    if (++errors_ > opts_.maxRetransmits) return end(true);
  }
  if (hbNext_ && *hbNext_ <= now) {
    // Only an idle association needs one: outstanding data has its own timer.
    if (!hbDeadline_ && sent_.empty()) sendHeartbeat(now);
    hbNext_ = now + opts_.heartbeatInterval;
  }
  if (resetOut_ && !resetOut_->due && resetOut_->deadline <= now) {
    // Unanswered, it counts as any time-out; "in progress" answers do not.
    if (!resetOut_->answered && ++errors_ > opts_.maxRetransmits) return end(true);
    resetOut_->due = true;
    resetOut_->answered = false;
    resetOut_->rto = std::min(resetOut_->rto * 2, opts_.rtoMax);
  }
  if (ackDeadline_ && *ackDeadline_ <= now) sackNow_ = true;
  Flush(now);
}

std::optional<TimePoint> Association::NextDeadline() const {
  std::optional<TimePoint> d;
  auto take = [&](const std::optional<TimePoint>& t) {
    if (t && (!d || *t < *d)) d = t;
  };
  take(t1_);
  take(t3_);
  take(probe_);
  take(pace_);
  take(t2_);
  take(ackDeadline_);
  take(hbNext_);
  take(hbDeadline_);
  if (resetOut_ && !resetOut_->due) take(resetOut_->deadline);
  return d;
}

void Association::Flush(TimePoint now) {
  if (state_ == AssociationState::Ended) return;
  if (state_ != AssociationState::Established) return;
  bool sackDue = sackNow_ || (ackDeadline_ && *ackDeadline_ <= now);
  sendData(now, sackDue);
  maybeShutdownAck(now);
  if (unacked_ > 0 && !ackDeadline_) ackDeadline_ = now + opts_.delayedAck;
}

AssociationStats Association::Stats() const {
  AssociationStats s = stats_;
  s.cwnd = cwnd_;
  s.flight = flight_;
  s.rto = rto_;
  return s;
}

}  // namespace pelorvane::core::webrtc::sctp
