// The association's handshake: INIT and INIT ACK, the state cookie we sign
// and open, COOKIE ECHO and COOKIE ACK, and their retransmission (T1).
#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "core/webrtc/sctp_association.h"
#include "core/webrtc/sctp_internal.h"

namespace pelorvane::core::webrtc::sctp {

// ---------------------------------------------------------------- parameters

namespace {

constexpr uint8_t kCookieVersion = 1;
constexpr size_t kCookieBody = 40;
constexpr size_t kCookieMac = 16;
constexpr size_t kCookieSize = kCookieBody + kCookieMac;
// A cookie from the far end longer than this is refused.
constexpr size_t kMaxPeerCookie = 1024;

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

}  // namespace pelorvane::core::webrtc::sctp
