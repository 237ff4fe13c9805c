// The association's receiving side: TSNs and their acknowledgement,
// reassembly in TSN order, ordered delivery per stream, FORWARD-TSN and the
// far end's stream resets.
#include <algorithm>

#include "core/webrtc/sctp_association.h"
#include "core/webrtc/sctp_internal.h"

namespace pelorvane::core::webrtc::sctp {

namespace {
constexpr size_t kSpareRecvBuffers = 8;
constexpr size_t kSpareRecvCapacity = 1 << 20;
}  // namespace

uint64_t Association::unwrapPeer(uint32_t tsn) const {
  return peerCum_ + static_cast<int64_t>(static_cast<int32_t>(tsn - static_cast<uint32_t>(peerCum_)));
}

uint32_t Association::receiveWindow() const {
  size_t used = oooBytes_ + heldBytes_ + undelivered_;
  return used >= opts_.receiveWindow ? 0 : static_cast<uint32_t>(opts_.receiveWindow - used);
}

std::vector<uint8_t> Association::takeBuffer() {
  if (recvSpare_.empty()) return {};
  auto b = std::move(recvSpare_.back());
  recvSpare_.pop_back();
  b.clear();
  return b;
}

void Association::RecycleBuffer(std::vector<uint8_t>&& buf) {
  if (recvSpare_.size() < kSpareRecvBuffers && buf.capacity() > 0 && buf.capacity() <= kSpareRecvCapacity)
    recvSpare_.push_back(std::move(buf));
}

bool Association::Consumed(size_t bytes, size_t messages) {
  bool wasShut = receiveWindow() < opts_.mtu;
  undelivered_ -= std::min(undelivered_, bytes + messages * kMessageOverhead);
  // A window that opens again is announced at once.
  if (!wasShut || receiveWindow() < opts_.mtu || !up()) return false;
  sackNow_ = true;
  return true;
}

void Association::onData(const Chunk& c, TimePoint, bool* stop) {
  auto d = ParseData(c);
  if (!d) return;
  packetData_ = true;
  if (d->payload.empty()) {
    uint8_t cause[8];
    Put16(cause, kCauseNoUserData);
    Put16(cause + 2, 8);
    Put32(cause + 4, d->tsn);
    sendAlone(kChunkAbort, 0, cause, peerTag_, !zeroChecksumOut());
    *stop = true;
    end(true);
    return;
  }
  uint64_t tsn = unwrapPeer(d->tsn);
  if (tsn <= peerCum_ || received_.Contains(tsn)) {
    if (dups_.size() < kMaxDuplicates) dups_.push_back(d->tsn);
    ++stats_.duplicateTsns;
    sackNow_ = true;
    return;
  }
  if (tsn - peerCum_ > kMaxTsnAhead) return;
  // No room: what lies beyond everything received so far is dropped (the
  // far end sends it again once the window opens).
  if (receiveWindow() < d->payload.size() && (received_.Empty() || tsn > received_.Ranges().rbegin()->second)) return;
  if (tsn == peerCum_ + 1) {
    peerCum_ = tsn;
    consume(tsn, d->sid, d->ssn, d->ppid, d->flags, d->payload);
    cumAdvanced();
    if (!received_.Empty()) drainInOrder();
    return;
  }
  // Ahead of a gap: held until the gap fills.
  if (oooBytes_ + d->payload.size() + kFragmentOverhead > opts_.receiveWindow || ooo_.size() >= kMaxHeldChunks) return;
  Fragment f;
  f.sid = d->sid;
  f.ssn = d->ssn;
  f.ppid = d->ppid;
  f.flags = d->flags;
  f.payload.assign(d->payload.begin(), d->payload.end());
  oooBytes_ += f.payload.size() + kFragmentOverhead;
  ooo_.emplace(tsn, std::move(f));
  received_.Add(tsn, tsn, [](uint64_t, uint64_t) {});
  sackNow_ = true;
}

// Takes what follows the cumulative point now that a gap has filled.
void Association::drainInOrder() {
  sackNow_ = true;
  while (auto r = received_.StartingAt(peerCum_ + 1)) {
    auto [a, b] = *r;
    for (uint64_t t = a; t <= b; ++t) {
      peerCum_ = t;
      auto it = ooo_.begin();
      if (it != ooo_.end() && it->first == t) {
        Fragment f = std::move(it->second);
        ooo_.erase(it);
        oooBytes_ -= f.payload.size() + kFragmentOverhead;
        consume(t, f.sid, f.ssn, f.ppid, f.flags, f.payload);
      }
      cumAdvanced();
      if (state_ == AssociationState::Ended) return;
    }
    received_.DropThrough(b);
  }
}

// Everything up to the cumulative point is in: deferred resets whose last
// TSN it reached take effect before anything after them.
void Association::cumAdvanced() {
  while (!deferred_.empty() && deferred_.front().lastTsn <= peerCum_) {
    DeferredReset r = std::move(deferred_.front());
    deferred_.pop_front();
    resetIncoming(r.sids);
    if (r.seq == lastRespSeq_) lastRespResult_ = kReconfigSuccessPerformed;
  }
}

// One chunk in TSN order. A message's fragments have consecutive TSNs, so
// only one message is being put together at a time.
void Association::consume(uint64_t tsn, uint16_t sid, uint16_t ssn, uint32_t ppid, uint8_t flags,
                          std::span<const uint8_t> payload) {
  bool unordered = flags & kDataUnordered;
  if (sid >= inStreams_) {
    asm_.active = false;  // not a stream of this association: acknowledged and dropped
    return;
  }
  if (flags & kDataBegin) {
    asm_.active = true;
    asm_.discarding = false;
    asm_.unordered = unordered;
    asm_.sid = sid;
    asm_.ssn = ssn;
    asm_.firstTsn = tsn;
    if (asm_.data.capacity() == 0) asm_.data = takeBuffer();
    asm_.data.clear();
  } else if (!asm_.active || asm_.sid != sid || asm_.unordered != unordered || (!unordered && asm_.ssn != ssn)) {
    // A fragment whose beginning was given up (FORWARD-TSN) or never came.
    asm_.active = false;
    return;
  }
  asm_.ppid = ppid;
  if (!asm_.discarding) {
    if (asm_.data.size() + payload.size() > opts_.maxReceiveMessageSize) {
      asm_.discarding = true;
      asm_.data = {};
    } else {
      asm_.data.insert(asm_.data.end(), payload.begin(), payload.end());
    }
  }
  if (!(flags & kDataEnd)) return;
  asm_.active = false;
  complete(sid, ssn, ppid, unordered, asm_.discarding, std::move(asm_.data));
  asm_.data = {};
}

void Association::deliver(uint16_t sid, uint32_t ppid, bool tooLarge, std::vector<uint8_t>&& data) {
  if (tooLarge) return h_.OnMessageTooLarge(sid);
  undelivered_ += data.size() + kMessageOverhead;
  h_.OnMessage(sid, ppid, std::move(data));
}

void Association::complete(uint16_t sid, uint16_t ssn, uint32_t ppid, bool unordered, bool tooLarge,
                           std::vector<uint8_t>&& data) {
  StreamIn& in = in_[sid];
  if (unordered) return deliver(sid, ppid, tooLarge, std::move(data));
  uint64_t n = in.next + static_cast<int64_t>(static_cast<int16_t>(ssn - static_cast<uint16_t>(in.next)));
  if (n < in.next) return;  // an old one once more
  if (n == in.next) {
    ++in.next;
    deliver(sid, ppid, tooLarge, std::move(data));
    deliverHeldOrdered(sid);
    return;
  }
  // Ahead of its turn: a message before it was given up and the FORWARD-TSN
  // that says so is still on its way.
  if (heldCount_ >= kMaxHeldMessages || heldBytes_ + data.size() > opts_.receiveWindow) return;
  if (!in.held.emplace(n, HeldMessage{ppid, tooLarge, std::move(data)}).second) return;
  ++heldCount_;
  heldBytes_ += in.held[n].data.size();
}

void Association::deliverHeldOrdered(uint16_t sid) {
  for (;;) {
    auto s = in_.find(sid);
    if (s == in_.end() || s->second.held.empty()) return;
    auto it = s->second.held.begin();
    if (it->first != s->second.next) return;
    HeldMessage m = std::move(it->second);
    s->second.held.erase(it);
    --heldCount_;
    heldBytes_ -= m.data.size();
    ++s->second.next;
    deliver(sid, m.ppid, m.tooLarge, std::move(m.data));
    if (state_ == AssociationState::Ended) return;
  }
}

// The far end gave up its messages on the stream up to ssn: the next one
// expected follows it, and what was held below it goes.
void Association::skipThrough(uint16_t sid, uint16_t ssn) {
  StreamIn& in = in_[sid];
  uint64_t n = in.next + static_cast<int64_t>(static_cast<int16_t>(ssn - static_cast<uint16_t>(in.next)));
  if (n < in.next) return;
  in.next = n + 1;
  auto end = in.held.lower_bound(in.next);
  for (auto it = in.held.begin(); it != end; ++it) heldBytes_ -= it->second.data.size();
  heldCount_ -= static_cast<size_t>(std::distance(in.held.begin(), end));
  in.held.erase(in.held.begin(), end);
  deliverHeldOrdered(sid);
}

void Association::onForwardTsn(const Chunk& c) {
  auto f = ParseForwardTsn(c);
  if (!f) return;
  sackNow_ = true;
  uint64_t cum = unwrapPeer(f->newCumTsn);
  if (cum <= peerCum_ || cum - peerCum_ > kMaxTsnAhead) return;
  for (auto it = ooo_.begin(); it != ooo_.end() && it->first <= cum;) {
    oooBytes_ -= it->second.payload.size() + kFragmentOverhead;
    it = ooo_.erase(it);
  }
  received_.DropThrough(cum);
  // The message being put together continued in the TSNs given up.
  asm_.active = false;
  peerCum_ = cum;
  // The streams' numbers move on first: a reset waiting for these TSNs
  // then starts its stream from zero.
  std::map<uint16_t, uint16_t> skipped;  // the highest given up on each stream
  for (size_t i = 0; i < f->count(); ++i) {
    uint16_t sid = f->sid(i), ssn = f->ssn(i);
    if (sid >= inStreams_) continue;
    auto [it, fresh] = skipped.emplace(sid, ssn);
    if (!fresh && static_cast<int16_t>(ssn - it->second) > 0) it->second = ssn;
  }
  for (auto [sid, ssn] : skipped) {
    skipThrough(sid, ssn);
    if (state_ == AssociationState::Ended) return;
  }
  cumAdvanced();
  if (state_ != AssociationState::Ended && received_.StartingAt(peerCum_ + 1)) drainInOrder();
}

// ---------------------------------------------------------------- stream reset

void Association::onReconfig(const Chunk& c, TimePoint now) {
  ParamReader r(c.value);
  Param p;
  std::vector<uint8_t> responses;
  size_t requests = 0;
  auto respond = [&](uint32_t seq, uint32_t result) {
    uint8_t v[8];
    Put32(v, seq);
    Put32(v + 4, result);
    AppendParam(responses, kParamReconfigResponse, v);
  };
  while (r.Next(&p)) {
    if (p.type != kParamReconfigResponse && ++requests > kMaxRequestsPerReconfig) break;
    switch (p.type) {
      case kParamOutgoingResetRequest:
        if (auto q = ParseOutgoingResetRequest(p)) respond(q->requestSeq, onOutgoingResetRequest(*q));
        break;
      case kParamReconfigResponse:
        if (auto q = ParseReconfigResponse(p)) onReconfigResponse(q->responseSeq, q->result, now);
        break;
      case kParamIncomingResetRequest:
      case kParamSsnTsnResetRequest:
      case kParamAddOutgoingStreams:
      case kParamAddIncomingStreams:
        // Not offered: refused in turn.
        if (auto seq = ParseRequestSeq(p)) {
          if (*seq == peerReqSeq_) {
            ++peerReqSeq_;
            lastRespSeq_ = *seq;
            lastRespResult_ = kReconfigDenied;
            respond(*seq, kReconfigDenied);
          } else if (*seq == lastRespSeq_ && lastRespResult_ != kNoResponse) {
            respond(*seq, lastRespResult_);
          } else {
            respond(*seq, kReconfigErrorBadSequence);
          }
        }
        break;
      default: break;
    }
    if (state_ == AssociationState::Ended) return;
  }
  if (!responses.empty()) queueControl(kChunkReconfig, 0, responses);
}

uint32_t Association::onOutgoingResetRequest(const OutgoingResetRequest& q) {
  if (q.requestSeq == peerReqSeq_) {
    ++peerReqSeq_;
    std::vector<uint16_t> sids;
    for (size_t i = 0; i < q.count(); ++i)
      if (q.sid(i) < inStreams_) sids.push_back(q.sid(i));
    std::sort(sids.begin(), sids.end());
    sids.erase(std::unique(sids.begin(), sids.end()), sids.end());
    uint64_t last = unwrapPeer(q.lastTsn);
    uint32_t result;
    if (last <= peerCum_) {
      resetIncoming(sids);
      result = kReconfigSuccessPerformed;
    } else if (deferred_.size() < kMaxDeferredResets) {
      // Once everything before it is in (see cumAdvanced).
      deferred_.push_back(DeferredReset{q.requestSeq, last, std::move(sids)});
      result = kReconfigInProgress;
    } else {
      result = kReconfigDenied;
    }
    lastRespSeq_ = q.requestSeq;
    lastRespResult_ = result;
    return result;
  }
  // The far end asks again for the last one: the same answer, or how it ended.
  if (q.requestSeq == lastRespSeq_ && lastRespResult_ != kNoResponse) return lastRespResult_;
  return kReconfigErrorBadSequence;
}

void Association::resetIncoming(std::span<const uint16_t> sids) {
  std::vector<uint16_t> all;
  if (sids.empty()) {
    for (auto& [sid, in] : in_) all.push_back(sid);
    std::sort(all.begin(), all.end());
    sids = all;
  }
  // Only streams that carried data since their last reset are reported: a
  // request cannot make more reports than the far end sent messages.
  std::vector<uint16_t> reported;
  for (uint16_t sid : sids) {
    auto s = in_.find(sid);
    if (s == in_.end()) continue;
    for (auto& [ssn, m] : s->second.held) heldBytes_ -= m.data.size();
    heldCount_ -= s->second.held.size();
    in_.erase(s);
    if (asm_.active && asm_.sid == sid) asm_.active = false;
    reported.push_back(sid);
  }
  for (uint16_t sid : reported) {
    h_.OnIncomingStreamReset(sid);
    if (state_ == AssociationState::Ended) return;
  }
}

// ---------------------------------------------------------------- acknowledgement

size_t Association::sackSize() const {
  size_t most = (opts_.mtu - kCommonHeaderSize - ChunkSpace(12)) / 4;
  return ChunkSpace(12 + 4 * std::min(received_.Count() + dups_.size(), most));
}

void Association::addSack(PacketWriter& w) {
  if (w.Room() < ChunkSpace(12)) return;
  size_t maxEntries = (w.Room() - ChunkSpace(12)) / 4;
  size_t dups = std::min(dups_.size(), maxEntries / 2);
  size_t gaps = 0;
  for (auto& [a, b] : received_.Ranges()) {
    if (gaps + dups >= maxEntries || b - peerCum_ > 0xffff) break;
    ++gaps;
  }
  uint8_t* p = w.Begin(kChunkSack, 0, 12 + 4 * gaps + 4 * dups);
  Put32(p, static_cast<uint32_t>(peerCum_));
  Put32(p + 4, receiveWindow());
  Put16(p + 8, static_cast<uint16_t>(gaps));
  Put16(p + 10, static_cast<uint16_t>(dups));
  p += 12;
  size_t n = 0;
  for (auto& [a, b] : received_.Ranges()) {
    if (n == gaps) break;
    Put16(p, static_cast<uint16_t>(a - peerCum_));
    Put16(p + 2, static_cast<uint16_t>(b - peerCum_));
    p += 4;
    ++n;
  }
  for (size_t i = 0; i < dups; ++i, p += 4) Put32(p, dups_[i]);
  dups_.clear();
  unacked_ = 0;
  sackNow_ = false;
  ackDeadline_.reset();
  ++stats_.sacksSent;
}

}  // namespace pelorvane::core::webrtc::sctp
