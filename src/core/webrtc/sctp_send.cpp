// The association's sending side: the message queue, chunks in flight,
// acknowledgements, congestion and flow control, retransmission, partial
// reliability and outgoing stream resets.
#include <algorithm>
#include <map>

#include "core/webrtc/sctp_association.h"
#include "core/webrtc/sctp_internal.h"

namespace pelorvane::core::webrtc::sctp {

namespace {
constexpr size_t kSpareSendBuffers = 8;
constexpr size_t kSpareSendCapacity = 256 << 10;
// A message is not begun in the last few bytes of a packet.
constexpr size_t kMinFragment = 256;
}  // namespace

Association::OutMessage& Association::message(uint64_t seq) { return msgs_[static_cast<size_t>(seq - msgBase_)]; }

Association::SendResult Association::Send(uint16_t sid, uint32_t ppid, std::span<const uint8_t> data,
                                          const MessageOptions& o, TimePoint now) {
  if (state_ == AssociationState::Ended || shutdownReceived_) return SendResult::Ended;
  if (data.empty()) return SendResult::Empty;
  if (up() && sid >= outStreams_) return SendResult::BadStream;
  if (queuedBytes_ + data.size() > opts_.maxQueuedBytes) return SendResult::BufferFull;
  OutMessage m;
  if (!spare_.empty()) {
    m.data = std::move(spare_.back());
    spare_.pop_back();
  }
  m.data.assign(data.begin(), data.end());
  m.sid = sid;
  m.ppid = ppid;
  m.ordered = o.ordered;
  m.maxRetransmits = o.maxRetransmits;
  if (o.maxLifetime) m.expires = now + *o.maxLifetime;
  m.counted = o.uncounted ? 0 : data.size();
  queuedBytes_ += data.size();
  if (m.counted) buffered_[sid] += m.counted;
  msgs_.push_back(std::move(m));
  return SendResult::Ok;
}

void Association::ResetStream(uint16_t sid) {
  if (state_ == AssociationState::Ended || shutdownReceived_) return;
  OutMessage m;
  m.sid = sid;
  m.reset = true;
  msgs_.push_back(std::move(m));
}

size_t Association::BufferedAmount(uint16_t sid) const {
  auto it = buffered_.find(sid);
  return it == buffered_.end() ? 0 : it->second;
}

// A message leaves the queue's count once all of it is in chunks (or it is given up).
void Association::leftQueue(OutMessage& m) {
  queuedBytes_ -= m.data.size();
  if (m.counted == 0) return;
  auto it = buffered_.find(m.sid);
  size_t left = 0;
  if (it != buffered_.end()) {
    it->second -= std::min(it->second, m.counted);
    left = it->second;
    if (left == 0) buffered_.erase(it);
  }
  h_.OnBufferedAmountDecrease(m.sid, left);
}

void Association::releaseData(OutMessage& m) {
  if (spare_.size() < kSpareSendBuffers && m.data.capacity() <= kSpareSendCapacity) {
    m.data.clear();
    spare_.push_back(std::move(m.data));
  }
  m.data = {};
}

// ---------------------------------------------------------------- acknowledgements

void Association::onSack(const Chunk& c, TimePoint now) {
  auto s = ParseSack(c);
  if (!s) return;
  ++stats_.sacksReceived;
  uint64_t cum = cumAck_ + static_cast<int64_t>(static_cast<int32_t>(s->cumTsn - static_cast<uint32_t>(cumAck_)));
  // An older SACK overtaken by a newer one, or one for data never sent.
  if (cum < cumAck_ || cum >= nextTsn_) return;
  size_t flightBefore = flight_;
  Acked acked;
  bool advanced = cum > cumAck_;
  if (advanced) ackCumulative(cum, now, &acked);
  for (size_t i = 0; i < s->gapCount; ++i) {
    uint16_t start = s->gapStart(i), end = s->gapEnd(i);
    if (start == 0 || start > end) continue;
    uint64_t a = cum + start, b = std::min<uint64_t>(cum + end, nextTsn_ - 1);
    if (a > b) continue;
    ackGap(a, b, now, &acked);
  }
  bool marked = false;
  if (acked.highestTsn > cumAck_) countMisses(acked, &marked);
  if (marked && !fastRecovery_) {
    ssthresh_ = std::max(cwnd_ / 2, 4 * opts_.mtu);
    cwnd_ = ssthresh_;
    pba_ = 0;
    fastRecovery_ = true;
    recover_ = nextTsn_ - 1;
    fastRtxPending_ = true;
    ++stats_.fastRetransmits;
  }
  if (fastRecovery_ && cumAck_ >= recover_) fastRecovery_ = false;
  if (advanced) {
    errors_ = 0;
    if (!fastRecovery_) {
      bool full = flightBefore + opts_.mtu >= cwnd_;
      if (cwnd_ <= ssthresh_) {
        // Slow start: at most two packets more per SACK (appropriate byte
        // counting), and only for what was still in flight.
        if (full) cwnd_ += std::min(acked.bytes, 2 * opts_.mtu);
      } else {
        pba_ += acked.bytes;
        if (pba_ >= cwnd_ && full) {
          pba_ -= cwnd_;
          cwnd_ += opts_.mtu;
        }
      }
      cwnd_ = std::min(cwnd_, kMaxCwnd);
    }
  }
  if (flight_ == 0) pba_ = 0;
  peerRwnd_ = s->arwnd > flight_ ? s->arwnd - flight_ : 0;
  // A far end that answers with its window shut may keep it shut as long
  // as it likes: the probes it does not take are no sign of a lost path.
  if (s->arwnd < opts_.mtu) errors_ = 0;
  // The chunk after the cumulative point once acknowledged by a gap block
  // but not now: the far end dropped it, so it goes again.
  if (!sent_.empty() && sent_.front().state == ChunkState::Acked) {
    sent_.front().state = ChunkState::Lost;
    lost_.insert(cumAck_ + 1);
  }
  if (peerForwardTsn_) {
    advanceAckPoint();
    noteForwardTsnDue(now);
  }
  if (acked.packets > 0) probesUnanswered_ = 0;
  if (flight_ > 0) {
    if (advanced || !t3_) t3_ = now + rto_;
    if (acked.packets > 0) armProbe(now);
  } else if (lost_.empty()) {
    probe_.reset();
    // A FORWARD-TSN still unanswered keeps the timer: it is sent again.
    if (ackPoint_ <= cumAck_) {
      t3_.reset();
    } else if (!t3_) {
      t3_ = now + rto_;
    }
  }
  freeAcked();
}

void Association::ackCumulative(uint64_t cum, TimePoint now, Acked* a) {
  while (cumAck_ < cum && !sent_.empty()) {
    SentChunk& s = sent_.front();
    uint64_t tsn = cumAck_ + 1;
    if (s.state == ChunkState::InFlight || s.state == ChunkState::Lost) {
      if (s.state == ChunkState::InFlight) flight_ -= s.len;
      if (s.state == ChunkState::Lost) lost_.erase(tsn);
      a->note(s);
    }
    if (timedTsn_ == tsn) {
      rttSample(now - timedAt_);
      timedTsn_.reset();
    }
    sent_.pop_front();
    cumAck_ = tsn;
  }
  cumAck_ = cum;
  a->highestTsn = std::max(a->highestTsn, cum);
  gapAcked_.DropThrough(cum);
  ackPoint_ = std::max(ackPoint_, cumAck_);
}

void Association::ackGap(uint64_t first, uint64_t last, TimePoint now, Acked* a) {
  gapAcked_.Add(first, last, [&](uint64_t x, uint64_t y) {
    for (uint64_t t = x; t <= y; ++t) {
      SentChunk& s = sent_[static_cast<size_t>(t - cumAck_ - 1)];
      if (s.state == ChunkState::InFlight) {
        flight_ -= s.len;
      } else if (s.state == ChunkState::Lost) {
        lost_.erase(t);
      } else {
        continue;
      }
      s.state = ChunkState::Acked;
      a->note(s);
      a->highestTsn = std::max(a->highestTsn, t);
      if (timedTsn_ == t) {
        rttSample(now - timedAt_);
        timedTsn_.reset();
      }
    }
  });
}

// A chunk still in flight misses once for each packet sent after it that a
// SACK newly acknowledges above it (a retransmission is not blamed for what
// was sent before it): counted in packets rather than SACKs, so that a far
// end acknowledging several packets at once is not waited for longer. The
// third miss sends it again.
void Association::countMisses(const Acked& a, bool* marked) {
  const auto& ranges = gapAcked_.Ranges();
  auto it = ranges.begin();
  uint64_t t = cumAck_ + 1;
  size_t budget = kMaxGapScan;
  while (t < a.highestTsn && budget > 0) {
    if (it != ranges.end() && it->first <= t) {
      t = std::max(t, it->second + 1);
      ++it;
      continue;
    }
    uint64_t holeEnd = a.highestTsn - 1;
    if (it != ranges.end()) holeEnd = std::min(holeEnd, it->first - 1);
    for (; t <= holeEnd && budget > 0; ++t, --budget) {
      SentChunk& s = sent_[static_cast<size_t>(t - cumAck_ - 1)];
      if (s.state != ChunkState::InFlight || s.sentSeq > a.latestSent) continue;
      if (s.sentSeq == a.latestSent) continue;
      size_t later = s.sentSeq < a.earliestSent ? a.packets : 1;
      size_t misses = std::min<size_t>(3, s.misses + later);
      s.misses = static_cast<uint8_t>(misses);
      if (misses >= 3) {
        markLost(t);
        *marked = true;
      }
    }
  }
}

void Association::markLost(uint64_t tsn) {
  SentChunk& s = sent_[static_cast<size_t>(tsn - cumAck_ - 1)];
  if (s.state != ChunkState::InFlight) return;
  s.state = ChunkState::Lost;
  s.misses = 0;
  flight_ -= s.len;
  lost_.insert(tsn);
  if (timedTsn_ == tsn) timedTsn_.reset();
}

void Association::rttSample(Duration r) {
  if (r < Duration::zero() || r > std::chrono::seconds(60)) return;
  if (!srtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
  } else {
    Duration diff = *srtt_ > r ? *srtt_ - r : r - *srtt_;
    rttvar_ = (rttvar_ * 3 + diff) / 4;
    srtt_ = (*srtt_ * 7 + r) / 8;
  }
  Duration rto = *srtt_ + std::max<Duration>(rttvar_ * 4, std::chrono::milliseconds(1));
  rto_ = std::clamp(rto, opts_.rtoMin, opts_.rtoMax);
}

void Association::onT3(TimePoint now) {
  t3_.reset();
  probe_.reset();
  if (sent_.empty()) return;
  ++stats_.timeouts;
  if (++errors_ > opts_.maxRetransmits) return end(true);
  ssthresh_ = std::max(cwnd_ / 2, 4 * opts_.mtu);
  cwnd_ = opts_.mtu;
  pba_ = 0;
  fastRecovery_ = false;
  rto_ = std::min(rto_ * 2, opts_.rtoMax);
  timedTsn_.reset();
  for (uint64_t t = cumAck_ + 1; t < nextTsn_; ++t) markLost(t);
  if (peerForwardTsn_) {
    advanceAckPoint();
    if (ackPoint_ > cumAck_) forwardTsnDue_ = true;  // sent again whatever the last one was
  }
  t3_ = now + rto_;
}

void Association::restartT3(TimePoint now) {
  if (!t3_) t3_ = now + rto_;
  if (!probe_) armProbe(now);
}

// When no SACK comes for a while after data left (its tail or the SACKs
// for it lost), one chunk is sent again to draw one, well before the
// retransmission time-out: the first hole when SACKs showed one, else the
// latest chunk in flight. Each probe that draws no SACK acknowledging new
// data doubles the wait for the next, and none comes once the wait reaches
// the time-out: a far end that stopped answering gets a few probes at
// most, not one every round trip.
void Association::armProbe(TimePoint now) {
  Duration srtt = srtt_ ? *srtt_ : opts_.rtoInitial / 2;
  Duration pto = std::max<Duration>(2 * srtt, std::chrono::milliseconds(10));
  pto *= int64_t(1) << std::min(probesUnanswered_, 16);
  // A lone packet's SACK may be delayed by the far end.
  if (flight_ <= opts_.mtu) pto += kPeerMaxAckDelay;
  if (pto >= rto_) {
    probe_.reset();
    return;
  }
  probe_ = now + pto;
}

void Association::onProbe(TimePoint now) {
  probe_.reset();
  if (flight_ == 0 || !lost_.empty()) return;
  uint64_t tsn = 0;
  if (!gapAcked_.Empty() && sent_.front().state == ChunkState::InFlight) {
    tsn = cumAck_ + 1;
  } else {
    for (uint64_t t = nextTsn_ - 1; t > cumAck_; --t) {
      if (sent_[static_cast<size_t>(t - cumAck_ - 1)].state == ChunkState::InFlight) {
        tsn = t;
        break;
      }
    }
  }
  if (tsn == 0) return;
  markLost(tsn);
  sent_[static_cast<size_t>(tsn - cumAck_ - 1)].probe = true;
  fastRtxPending_ = true;  // leaves whatever the window says
  ++probesUnanswered_;
  ++stats_.probes;
}

// ---------------------------------------------------------------- partial reliability

// True when the chunk's message is given up (its lifetime ended or the
// chunk was sent as often as allowed); the message is then abandoned.
bool Association::abandonIfDue(const SentChunk& s, TimePoint now) {
  if (!peerForwardTsn_) return false;
  OutMessage& m = message(s.msg);
  if (m.abandoned) return true;
  bool due = (m.maxRetransmits && !s.probe && s.transmissions > *m.maxRetransmits) ||
             (m.expires && now >= *m.expires);
  if (!due) return false;
  abandon(s.msg);
  return true;
}

void Association::abandon(uint64_t seq) {
  OutMessage& m = message(seq);
  if (m.abandoned) return;
  m.abandoned = true;
  ++stats_.abandonedMessages;
  if (m.firstTsn != 0) {
    for (uint64_t t = std::max(m.firstTsn, cumAck_ + 1); t <= m.lastTsn; ++t) {
      SentChunk& s = sent_[static_cast<size_t>(t - cumAck_ - 1)];
      if (s.state == ChunkState::InFlight) flight_ -= s.len;
      if (s.state == ChunkState::Lost) lost_.erase(t);
      s.state = ChunkState::Abandoned;
      if (timedTsn_ == t) timedTsn_.reset();
    }
  }
  // The rest of a message still being cut into chunks is never sent. Its
  // fragments that left may all have arrived: a last one, never sent, takes
  // a TSN of its own so that the FORWARD-TSN reaches past everything the far
  // end holds of it and moves its stream on.
  if (m.offset < m.data.size() && static_cast<size_t>(seq - msgBase_) == sendIdx_) {
    if (m.firstTsn != 0) {
      SentChunk end;
      end.msg = seq;
      end.offset = static_cast<uint32_t>(m.offset);
      end.len = 0;
      end.flags = kDataEnd | (m.ordered ? 0 : kDataUnordered);
      end.state = ChunkState::Abandoned;
      end.sentSeq = txSeq_;
      sent_.push_back(end);
      m.lastTsn = nextTsn_++;
    }
    leftQueue(m);
    ++sendIdx_;
  }
  releaseData(m);
  advanceAckPoint();
  if (ackPoint_ > cumAck_) forwardTsnDue_ = true;
}

// After a SACK: a FORWARD-TSN goes when the point moved, and otherwise at
// most once in a round trip while the far end has not caught up.
void Association::noteForwardTsnDue(TimePoint now) {
  if (ackPoint_ <= cumAck_) return;
  Duration gap = std::max<Duration>(srtt_ ? *srtt_ : rto_, std::chrono::milliseconds(10));
  if (ackPoint_ > forwardSentPoint_ || now - forwardSentAt_ >= gap) forwardTsnDue_ = true;
}

void Association::advanceAckPoint() {
  ackPoint_ = std::max(ackPoint_, cumAck_);
  while (ackPoint_ + 1 < nextTsn_ && sent_[static_cast<size_t>(ackPoint_ - cumAck_)].state == ChunkState::Abandoned)
    ++ackPoint_;
}

void Association::addForwardTsn(PacketWriter& w, TimePoint now) {
  if (ackPoint_ <= cumAck_) {
    forwardTsnDue_ = false;
    return;
  }
  // The highest sequence number given up on each ordered stream; as far
  // as a packet can list them.
  const size_t most = (opts_.mtu - kCommonHeaderSize - ChunkSpace(4)) / 4;
  std::map<uint16_t, uint16_t> streams;
  uint64_t point = cumAck_;
  for (uint64_t t = cumAck_ + 1; t <= ackPoint_; ++t) {
    const SentChunk& s = sent_[static_cast<size_t>(t - cumAck_ - 1)];
    const OutMessage& m = message(s.msg);
    if (m.ordered) {
      if (!streams.count(m.sid) && streams.size() == most) break;
      auto [it, fresh] = streams.emplace(m.sid, m.ssn);
      if (!fresh && static_cast<int16_t>(m.ssn - it->second) > 0) it->second = m.ssn;
    }
    point = t;
  }
  size_t len = 4 + 4 * streams.size();
  if (ChunkSpace(len) > w.Room()) return;  // the next packet
  uint8_t* p = w.Begin(kChunkForwardTsn, 0, len);
  Put32(p, static_cast<uint32_t>(point));
  p += 4;
  for (auto [sid, ssn] : streams) {
    Put16(p, sid);
    Put16(p + 2, ssn);
    p += 4;
  }
  forwardTsnDue_ = false;
  forwardSentPoint_ = point;
  forwardSentAt_ = now;
}

// ---------------------------------------------------------------- stream reset

bool Association::streamResetting(uint16_t sid) const {
  if (std::find(resetQueue_.begin(), resetQueue_.end(), sid) != resetQueue_.end()) return true;
  return resetOut_ && std::find(resetOut_->sids.begin(), resetOut_->sids.end(), sid) != resetOut_->sids.end();
}

void Association::addReconfigRequest(PacketWriter& w, TimePoint now) {
  if (!resetOut_ && !resetQueue_.empty()) {
    ResetRequest r;
    r.seq = myReqSeq_++;
    r.lastTsn = static_cast<uint32_t>(nextTsn_ - 1);
    size_t n = std::min(resetQueue_.size(), kMaxResetStreamsPerRequest);
    r.sids.assign(resetQueue_.begin(), resetQueue_.begin() + static_cast<ptrdiff_t>(n));
    resetQueue_.erase(resetQueue_.begin(), resetQueue_.begin() + static_cast<ptrdiff_t>(n));
    r.rto = rto_;
    resetOut_ = std::move(r);
  }
  if (!resetOut_ || !resetOut_->due) return;
  size_t paramLen = 16 + 2 * resetOut_->sids.size();
  size_t valueLen = (paramLen + 3) & ~size_t(3);
  if (ChunkSpace(valueLen) > w.Room()) return;
  uint8_t* p = w.Begin(kChunkReconfig, 0, valueLen);
  std::memset(p, 0, valueLen);
  Put16(p, kParamOutgoingResetRequest);
  Put16(p + 2, static_cast<uint16_t>(paramLen));
  Put32(p + 4, resetOut_->seq);
  Put32(p + 8, peerReqSeq_ - 1);
  Put32(p + 12, resetOut_->lastTsn);
  for (size_t i = 0; i < resetOut_->sids.size(); ++i) Put16(p + 16 + 2 * i, resetOut_->sids[i]);
  resetOut_->due = false;
  resetOut_->deadline = now + resetOut_->rto;
}

void Association::onReconfigResponse(uint32_t seq, uint32_t result, TimePoint now) {
  if (!resetOut_ || seq != resetOut_->seq) return;
  switch (result) {
    case kReconfigSuccessPerformed:
    case kReconfigSuccessNothing:
      for (uint16_t sid : resetOut_->sids) nextSsn_.erase(sid);
      resetOut_.reset();
      break;
    case kReconfigInProgress:
      // Asked again once the far end had time to take the data before it.
      resetOut_->due = false;
      resetOut_->answered = true;
      resetOut_->deadline = now + rto_;
      errors_ = 0;
      break;
    default:
      // Refused: the streams keep their numbering.
      resetOut_.reset();
      break;
  }
}

// ---------------------------------------------------------------- sending

bool Association::fillRetransmissions(PacketWriter& w, TimePoint now) {
  bool added = false;
  while (!lost_.empty()) {
    uint64_t tsn = *lost_.begin();
    SentChunk& s = sent_[static_cast<size_t>(tsn - cumAck_ - 1)];
    if (abandonIfDue(s, now)) continue;
    if (!fastRtxPending_ && flight_ >= cwnd_) break;
    if (ChunkSpace(12 + s.len) > w.Room()) break;
    const OutMessage& m = message(s.msg);
    uint8_t* p = w.Begin(kChunkData, s.flags, 12 + s.len);
    Put32(p, static_cast<uint32_t>(tsn));
    Put16(p + 4, m.sid);
    Put16(p + 6, m.ordered ? m.ssn : 0);
    Put32(p + 8, m.ppid);
    std::memcpy(p + 12, m.data.data() + s.offset, s.len);
    s.state = ChunkState::InFlight;
    s.sentSeq = txSeq_;
    if (s.probe) {
      s.probe = false;
    } else {
      if (s.transmissions < 255) ++s.transmissions;
      ++stats_.retransmissions;
    }
    flight_ += s.len;
    // Retransmitted data takes room in the far end's window as new data does (RFC 9260 6.2.1 B).
    peerRwnd_ = peerRwnd_ > s.len ? peerRwnd_ - s.len : 0;
    lost_.erase(lost_.begin());
    ++stats_.dataChunksSent;
    added = true;
  }
  if (added) restartT3(now);
  if (added || lost_.empty()) fastRtxPending_ = false;
  return added;
}

bool Association::fillNewData(PacketWriter& w, TimePoint now) {
  bool added = false;
  while (sendIdx_ < msgs_.size()) {
    OutMessage& m = msgs_[sendIdx_];
    if (m.reset) {
      takeResetMarker(m);
      continue;
    }
    if (m.abandoned) {
      ++sendIdx_;
      continue;
    }
    // Out of time before any of it left: dropped without a trace on the wire.
    if (m.offset == 0 && m.expires && now >= *m.expires && peerForwardTsn_) {
      m.abandoned = true;
      ++stats_.abandonedMessages;
      leftQueue(m);
      releaseData(m);
      ++sendIdx_;
      continue;
    }
    // Queued before the far end said how many streams it takes.
    if (m.sid >= outStreams_) {
      m.abandoned = true;
      leftQueue(m);
      releaseData(m);
      ++sendIdx_;
      continue;
    }
    if (streamResetting(m.sid)) break;  // its messages wait for the reset
    if (flight_ >= cwnd_) break;
    size_t remaining = m.data.size() - m.offset;
    size_t room = w.Room();
    if (room < ChunkSpace(12 + 1)) break;
    size_t len = std::min(remaining, (room & ~size_t(3)) - kDataHeaderSize);
    if (len < remaining && len < kMinFragment && !w.Empty()) break;
    // The far end's window; with nothing in flight one chunk probes it.
    if (len > peerRwnd_ && flight_ > 0) break;
    uint64_t tsn = nextTsn_++;
    uint8_t flags = 0;
    if (m.offset == 0) {
      flags |= kDataBegin;
      m.firstTsn = tsn;
      if (m.ordered) m.ssn = nextSsn_[m.sid]++;
    }
    if (m.offset + len == m.data.size()) flags |= kDataEnd;
    if (!m.ordered) flags |= kDataUnordered;
    m.lastTsn = tsn;
    uint8_t* p = w.Begin(kChunkData, flags, 12 + len);
    Put32(p, static_cast<uint32_t>(tsn));
    Put16(p + 4, m.sid);
    Put16(p + 6, m.ordered ? m.ssn : 0);
    Put32(p + 8, m.ppid);
    std::memcpy(p + 12, m.data.data() + m.offset, len);
    SentChunk s;
    s.msg = msgBase_ + sendIdx_;
    s.offset = static_cast<uint32_t>(m.offset);
    s.len = static_cast<uint16_t>(len);
    s.flags = flags;
    s.sentSeq = txSeq_;
    sent_.push_back(s);
    flight_ += len;
    peerRwnd_ = peerRwnd_ > len ? peerRwnd_ - len : 0;
    m.offset += len;
    ++stats_.dataChunksSent;
    if (!timedTsn_) {
      timedTsn_ = tsn;
      timedAt_ = now;
    }
    added = true;
    if (m.offset == m.data.size()) {
      leftQueue(m);
      ++sendIdx_;
    }
  }
  if (added) restartT3(now);
  return added;
}

void Association::takeResetMarker(const OutMessage& m) {
  if (peerReconfig_ && std::find(resetQueue_.begin(), resetQueue_.end(), m.sid) == resetQueue_.end())
    resetQueue_.push_back(m.sid);
  ++sendIdx_;
}

bool Association::paceAllows(TimePoint now) {
  if (!srtt_ || *srtt_ <= Duration::zero()) return true;
  double gain = cwnd_ <= ssthresh_ ? kPaceGainSlowStart : kPaceGain;
  double perSecond = gain * double(cwnd_) / double(opts_.mtu) / std::chrono::duration<double>(*srtt_).count();
  const double burst = std::clamp(perSecond * kPaceBurstSeconds, kMinBurstPackets, kMaxBurstPackets);
  if (paceAt_ != TimePoint{} && now > paceAt_)
    paceTokens_ = std::min(burst, paceTokens_ + perSecond * std::chrono::duration<double>(now - paceAt_).count());
  paceAt_ = now;
  if (paceTokens_ >= 1) {
    pace_.reset();
    return true;
  }
  auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>((1 - paceTokens_) / perSecond));
  pace_ = now + std::max<Duration>(wait, std::chrono::microseconds(1));
  return false;
}

bool Association::sendable() const {
  if (!lost_.empty()) return fastRtxPending_ || flight_ < cwnd_;
  return sendIdx_ < msgs_.size() && flight_ < cwnd_ && (peerRwnd_ > 0 || flight_ == 0);
}

void Association::sendData(TimePoint now, bool sackDue) {
  if (state_ != AssociationState::Established) return;
  // An idle sender's window decays: halved for each retransmission
  // time-out without data sent.
  if (flight_ == 0 && sent_.empty() && sendable() && lastDataSent_ != TimePoint{}) {
    for (auto idle = now - lastDataSent_; idle > rto_ && cwnd_ > 4 * opts_.mtu; idle -= rto_)
      cwnd_ = std::max(cwnd_ / 2, 4 * opts_.mtu);
  }
  // Piggybacked on data when there is data to send.
  bool sack = sackDue || (unacked_ > 0 && sendable());
  for (;;) {
    ++txSeq_;
    // Resets next in line are asked for ahead of the data behind them.
    while (sendIdx_ < msgs_.size() && msgs_[sendIdx_].reset) takeResetMarker(msgs_[sendIdx_]);
    PacketWriter w(out_.bytes, opts_.mtu, opts_.localPort, opts_.remotePort, peerTag_);
    if (!control_.empty()) addControl(w);
    if (sack && (sackSize() <= w.Room() || w.Empty())) {
      addSack(w);
      sack = false;
    }
    if (forwardTsnDue_) addForwardTsn(w, now);
    if (resetOut_ ? resetOut_->due : !resetQueue_.empty()) addReconfigRequest(w, now);
    size_t before = w.Chunks();
    // A fast retransmission or a probe leaves at once; other data as pacing allows.
    bool paced = !fastRtxPending_;
    if (!paced || !sendable() || paceAllows(now)) {
      fillRetransmissions(w, now);
      if (lost_.empty()) fillNewData(w, now);
    }
    bool data = w.Chunks() > before;
    if (data && paced) paceTokens_ = std::max(0.0, paceTokens_ - 1);
    if (w.Empty()) {
      w.Discard();
      break;
    }
    out_.lens.push_back(static_cast<uint32_t>(w.Finish(zeroChecksumOut())));
    ++stats_.packetsSent;
    if (data) lastDataSent_ = now;
    bool pending = !control_.empty() || sack || forwardTsnDue_ || (resetOut_ && resetOut_->due);
    if (!data && !pending && (!sendable() || pace_)) break;
  }
  freeAcked();
}

void Association::freeAcked() {
  while (!msgs_.empty() && sendIdx_ > 0) {
    OutMessage& m = msgs_.front();
    bool done = m.reset || m.firstTsn == 0 || m.lastTsn <= cumAck_;
    if (!done) break;
    releaseData(m);
    msgs_.pop_front();
    ++msgBase_;
    --sendIdx_;
  }
}

}  // namespace pelorvane::core::webrtc::sctp
