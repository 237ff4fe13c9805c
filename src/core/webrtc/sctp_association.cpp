// The association's life: handshake, packet checks and dispatch, control
// chunks, heartbeats, the far end's SHUTDOWN and ABORT, timers.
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

// ---------------------------------------------------------------- parameters

namespace {

constexpr uint8_t kCookieVersion = 1;
constexpr size_t kCookieBody = 40;
constexpr size_t kCookieMac = 16;
constexpr size_t kCookieSize = kCookieBody + kCookieMac;
// A cookie from the far end longer than this is refused.
constexpr size_t kMaxPeerCookie = 1024;
// Control chunks held for the next packet, at most.
constexpr size_t kMaxControlBytes = 8 << 10;

struct PeerParams {
  bool forwardTsn = false;
  bool reconfig = false;
  bool zeroChecksum = false;
  std::optional<std::span<const uint8_t>> cookie;
};

// What the far end's INIT or INIT ACK parameters say. Unknown parameters
// follow their type's upper bits: stop at 00 and 01, skip at 10 and 11.
PeerParams readParams(std::span<const uint8_t> region) {
  PeerParams out;
  ParamReader r(region);
  Param p;
  while (r.Next(&p)) {
    switch (p.type) {
      case kParamStateCookie: out.cookie = p.value; break;
      case kParamForwardTsnSupported: out.forwardTsn = true; break;
      case kParamZeroChecksumAcceptable:
        out.zeroChecksum = p.value.size() >= 4 && Get32(p.value.data()) == kZeroChecksumDtls;
        break;
      case kParamSupportedExtensions:
        for (uint8_t t : p.value) {
          if (t == kChunkReconfig) out.reconfig = true;
          if (t == kChunkForwardTsn) out.forwardTsn = true;
        }
        break;
      case 5:   // IPv4 address
      case 6:   // IPv6 address
      case 9:   // cookie preservative
      case 11:  // host name
      case 12:  // supported address types
        break;
      default:
        if ((p.type >> 14) < 2) return out;
        break;
    }
  }
  return out;
}

int64_t millis(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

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

// ---------------------------------------------------------------- handshake

std::vector<uint8_t> Association::initParams(std::span<const uint8_t> cookie) const {
  std::vector<uint8_t> p;
  if (!cookie.empty()) AppendParam(p, kParamStateCookie, cookie);
  const uint8_t ext[] = {kChunkReconfig, kChunkForwardTsn};
  AppendParam(p, kParamSupportedExtensions, ext);
  AppendParam(p, kParamForwardTsnSupported, {});
  if (opts_.zeroChecksum) {
    uint8_t edmid[4];
    Put32(edmid, kZeroChecksumDtls);
    AppendParam(p, kParamZeroChecksumAcceptable, edmid);
  }
  return p;
}

std::vector<uint8_t> Association::initValue(std::span<const uint8_t> cookie) const {
  std::vector<uint8_t> v(16);
  Put32(v.data(), myTag_);
  Put32(v.data() + 4, opts_.receiveWindow);
  Put16(v.data() + 8, opts_.streams);
  Put16(v.data() + 10, opts_.streams);
  Put32(v.data() + 12, myInitialTsn_);
  auto params = initParams(cookie);
  v.insert(v.end(), params.begin(), params.end());
  return v;
}

void Association::sendInit() { sendAlone(kChunkInit, 0, initValue({}), 0, true); }

std::vector<uint8_t> Association::makeCookie(const InitChunk& peer, TimePoint now) const {
  PeerParams pp = readParams(peer.params);
  std::vector<uint8_t> c(kCookieSize, 0);
  uint8_t* p = c.data();
  p[0] = kCookieVersion;
  uint64_t ms = static_cast<uint64_t>(millis(now));
  Put32(p + 4, static_cast<uint32_t>(ms >> 32));
  Put32(p + 8, static_cast<uint32_t>(ms));
  Put32(p + 12, myTag_);
  Put32(p + 16, myInitialTsn_);
  Put32(p + 20, peer.initiateTag);
  Put32(p + 24, peer.initialTsn);
  Put32(p + 28, peer.arwnd);
  Put16(p + 32, peer.outStreams);
  Put16(p + 34, peer.inStreams);
  p[36] = static_cast<uint8_t>((pp.forwardTsn ? 1 : 0) | (pp.reconfig ? 2 : 0) | (pp.zeroChecksum ? 4 : 0));
  auto mac = HmacSha256(secret_, std::span<const uint8_t>(p, kCookieBody));
  std::memcpy(p + kCookieBody, mac.data(), kCookieMac);
  return c;
}

std::optional<Association::Cookie> Association::openCookie(std::span<const uint8_t> raw, TimePoint now) const {
  if (raw.size() != kCookieSize || raw[0] != kCookieVersion) return std::nullopt;
  auto mac = HmacSha256(secret_, raw.first(kCookieBody));
  if (!ConstantTimeEqual(std::span<const uint8_t>(mac.data(), kCookieMac), raw.subspan(kCookieBody, kCookieMac)))
    return std::nullopt;
  const uint8_t* p = raw.data();
  int64_t made = static_cast<int64_t>(uint64_t(Get32(p + 4)) << 32 | Get32(p + 8));
  int64_t age = millis(now) - made;
  auto life = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.cookieLifetime).count();
  if (age < 0 || age > life) return std::nullopt;
  Cookie ck;
  ck.myTag = Get32(p + 12);
  ck.myInitialTsn = Get32(p + 16);
  ck.peerTag = Get32(p + 20);
  ck.peerInitialTsn = Get32(p + 24);
  ck.peerArwnd = Get32(p + 28);
  ck.peerOutStreams = Get16(p + 32);
  ck.peerInStreams = Get16(p + 34);
  ck.forwardTsn = p[36] & 1;
  ck.reconfig = p[36] & 2;
  ck.zeroChecksum = p[36] & 4;
  return ck;
}

void Association::setPeer(uint32_t tag, uint32_t initialTsn, uint32_t arwnd, uint16_t os, uint16_t mis, bool fwd,
                          bool reconfig, bool zero) {
  peerTag_ = tag;
  peerCum_ = kTsnBase + uint32_t(initialTsn - 1);
  peerReqSeq_ = initialTsn;
  peerRwnd_ = arwnd;
  ssthresh_ = std::max<size_t>(arwnd, 4 * opts_.mtu);
  outStreams_ = std::min(opts_.streams, mis);
  inStreams_ = std::min(opts_.streams, os);
  peerForwardTsn_ = fwd;
  peerReconfig_ = reconfig;
  peerZeroChecksum_ = zero;
}

void Association::onInit(const Chunk& c, TimePoint now) {
  auto i = ParseInit(c);
  if (!i || state_ == AssociationState::Ended) return;
  // Answered with our own tag and TSN, the ones of our INIT: in a collision
  // both ends then agree on both pairs.
  auto cookie = makeCookie(*i, now);
  sendAlone(kChunkInitAck, 0, initValue(cookie), i->initiateTag, true);
}

void Association::onInitAck(const Chunk& c, TimePoint now) {
  if (state_ != AssociationState::CookieWait) return;
  auto i = ParseInit(c);
  if (!i) return;
  PeerParams pp = readParams(i->params);
  if (!pp.cookie || pp.cookie->empty() || pp.cookie->size() > kMaxPeerCookie) return;
  setPeer(i->initiateTag, i->initialTsn, i->arwnd, i->outStreams, i->inStreams, pp.forwardTsn, pp.reconfig,
          pp.zeroChecksum);
  if (initRetries_ == 0) rttSample(now - initSentAt_);
  cookieEcho_.assign(pp.cookie->begin(), pp.cookie->end());
  state_ = AssociationState::CookieEchoed;
  sendAlone(kChunkCookieEcho, 0, cookieEcho_, peerTag_, true);
  t1_ = now + t1Rto_;
}

bool Association::onCookieEcho(const Chunk& c, uint32_t vtag, TimePoint now) {
  if (state_ == AssociationState::Ended) return false;
  auto ck = openCookie(c.value, now);
  if (!ck || ck->myTag != vtag || ck->myTag != myTag_ || ck->myInitialTsn != myInitialTsn_) return false;
  if (state_ == AssociationState::Established) {
    if (ck->peerTag != peerTag_) return false;
    queueControl(kChunkCookieAck, 0, {}, true);  // our COOKIE ACK was lost
    return true;
  }
  setPeer(ck->peerTag, ck->peerInitialTsn, ck->peerArwnd, ck->peerOutStreams, ck->peerInStreams, ck->forwardTsn,
          ck->reconfig, ck->zeroChecksum);
  establish(now);
  queueControl(kChunkCookieAck, 0, {}, true);
  return true;
}

void Association::onCookieAck(TimePoint now) {
  if (state_ == AssociationState::CookieEchoed) establish(now);
}

void Association::establish(TimePoint now) {
  state_ = AssociationState::Established;
  t1_.reset();
  cookieEcho_.clear();
  cookieEcho_.shrink_to_fit();
  errors_ = 0;
  hbNext_ = now + opts_.heartbeatInterval;
  h_.OnConnected();
}

void Association::onT1(TimePoint now) {
  if (++initRetries_ > opts_.maxInitRetransmits) return end(true);
  ++stats_.timeouts;
  t1Rto_ = std::min(t1Rto_ * 2, opts_.initRtoMax);
  if (state_ == AssociationState::CookieWait) {
    sendInit();
  } else if (state_ == AssociationState::CookieEchoed) {
    sendAlone(kChunkCookieEcho, 0, cookieEcho_, peerTag_, true);
  }
  t1_ = now + t1Rto_;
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
