// The selected pair, nomination by the controlling side, consent freshness
// on the selected pair, and failure once nothing is left to try.
#include "core/webrtc/ice_agent_impl.h"

#include <openssl/rand.h>

namespace pelorvane::core::webrtc {

bool IceAgent::Impl::checksPending() const {
  return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) {
    return p.st == PairState::Waiting || p.st == PairState::InProgress || p.st == PairState::Frozen;
  });
}

// Picks the pair the data goes over: the best nominated valid pair, else the
// best valid pair so data can flow before nomination.
void IceAgent::Impl::chooseSelected(Batch& b) {
  int best = -1;
  for (size_t i = 0; i < pairs.size(); i++) {
    const Pair& p = pairs[i];
    if (!usable(p)) continue;
    if (best < 0) {
      best = int(i);
      continue;
    }
    const Pair& q = pairs[best];
    if (p.nominated != q.nominated ? p.nominated : p.prio > q.prio) best = int(i);
  }
  // Keep a nominated selection unless a nominated one displaces it.
  if (selected >= 0 && usable(pairs[selected]) && pairs[selected].nominated && best >= 0 && !pairs[best].nominated)
    best = selected;
  if (best != selected) {
    selected = best;
    if (best >= 0) {
      TimePoint now = clock->Now();
      nextConsent = now + cfg.timings.consentInterval;
      if (pairs[best].lastConsent == TimePoint{}) pairs[best].lastConsent = now;
      int li = pairs[best].local;
      if (locals[li].relay >= 0) bindChannel(b, locals[li].relay, remotes[pairs[best].remote].addr);
      emit(b, &Impl::onPair, info(pairs[best]));
    }
  } else if (best >= 0 && pairs[best].nominated && !pairs[best].stats.nominated) {
    emit(b, &Impl::onPair, info(pairs[best]));
  }
  if (best >= 0) pairs[best].stats.nominated = pairs[best].nominated;
  if (selected >= 0) {
    bool done = pairs[selected].nominated && !checksPending();
    setState(b, done ? IceConnectionState::Completed : IceConnectionState::Connected);
  }
}

void IceAgent::Impl::bindChannel(Batch& b, int relayIdx, const SocketAddress& peer) {
  auto rel = relays[relayIdx];
  if (rel->dead || !rel->client || rel->client->HasChannel(peer)) return;
  Duration timeout = cfg.timings.turnRequestTimeout;
  b.after.push_back([this, rel, peer, timeout] {
    tasks.Spawn("ice-channel", [rel, peer, timeout, ctx = life.first] {
      auto [cctx, cancel] = WithTimeout(ctx, timeout);
      ScopedCancel guard(cancel);
      (void)rel->client->ChannelBind(cctx, peer);  // Send indications keep working on failure
    });
  });
}

CandidatePairInfo IceAgent::Impl::info(const Pair& p) const {
  CandidatePairInfo i = p.stats;
  i.local = locals[p.local].c;
  i.remote = remotes[p.remote].c;
  i.localBase = locals[p.local].base;
  i.nominated = p.nominated;
  i.priority = p.prio;
  return i;
}

// Failure when nothing is left to try.
void IceAgent::Impl::evaluate(Batch& b) {
  if (!started || remote.pwd.empty() || selected >= 0) return;
  if (state == IceConnectionState::New || state == IceConnectionState::Closed) return;
  if (checksPending() || gathering != IceGatheringState::Complete) return;
  bool relayBusy = std::any_of(relays.begin(), relays.end(), [](const auto& r) { return !r->permPending.empty(); });
  if (relayBusy) return;
  if (!pairs.empty() || remoteEnd) setState(b, IceConnectionState::Failed);
}

// Controlling side: once the best valid pair is known (or the delay is
// over), check it again with USE-CANDIDATE.
void IceAgent::Impl::nominate(Batch& b, TimePoint now) {
  if (role != IceRole::Controlling || !firstValidAt) return;
  if (std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) { return p.nominated || p.nominating; })) return;
  int best = -1;
  for (size_t i = 0; i < pairs.size(); i++)
    if (usable(pairs[i]) && (best < 0 || pairs[i].prio > pairs[best].prio)) best = int(i);
  if (best < 0) return;
  bool better = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& p) {
    return p.prio > pairs[best].prio && (p.st == PairState::Waiting || p.st == PairState::InProgress || p.st == PairState::Frozen);
  });
  if (better && now - *firstValidAt < cfg.timings.nominationDelay) return;
  pairs[best].nominating = true;
  sendCheck(b, best, TxnKind::Check, true);
}

// A consent check that stayed unanswered for a whole interval, with nothing
// heard since it started: the pair is disconnected until an answer comes.
void IceAgent::Impl::consentExpired(Batch& b, const Txn& t, TimePoint now) {
  if (t.pair != selected) return;
  const Pair& p = pairs[selected];
  if (p.lastConsent >= t.first || now - p.lastConsent < cfg.timings.disconnectedAfter) return;
  if (state == IceConnectionState::Connected || state == IceConnectionState::Completed)
    setState(b, IceConnectionState::Disconnected);
}

void IceAgent::Impl::consent(Batch& b, TimePoint now) {
  if (selected < 0) return;
  Pair& p = pairs[selected];
  Duration quiet = now - p.lastConsent;
  if (quiet >= cfg.timings.consentTimeout) {
    // Consent expired: stop using the pair.
    p.consentLost = true;
    p.st = PairState::Failed;
    int old = selected;
    selected = -1;
    chooseSelected(b);
    if (selected < 0) {
      pairs[old].stats.nominated = false;
      setState(b, IceConnectionState::Failed);
    }
    return;
  }
  if (now >= nextConsent) {
    uint8_t r = 0;
    RAND_bytes(&r, 1);
    // 0.8 .. 1.2 times the interval.
    nextConsent = now + cfg.timings.consentInterval * (80 + r % 41) / 100;
    sendCheck(b, selected, TxnKind::Consent, role == IceRole::Controlling && p.nominated);
  }
}

}  // namespace pelorvane::core::webrtc
