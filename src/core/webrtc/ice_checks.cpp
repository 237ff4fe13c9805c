// Remote candidates, candidate pairs and the check list: paced ordinary and
// triggered checks, answers to the far end's checks, role conflicts.
#include "core/webrtc/ice_agent_impl.h"

namespace pelorvane::core::webrtc {

// Matches on the address alone, so a remote address has one entry whatever type it was learnt or
// signalled with. Returns -1 when it is unknown.
int IceAgent::Impl::findRemote(const SocketAddress& a) const {
  for (size_t i = 0; i < remotes.size(); i++)
    if (remotes[i].addr == a) return int(i);
  return -1;
}

// The smaller priority fills the high 32 bits, so a pair ranks by its weaker end first. With local
// 5 and remote 3 the controlling side gets (3<<32) + 10 + 1; the far end, controlled, swaps the
// roles of the two numbers and gets the same value. Both sides thus order their lists alike.
uint64_t IceAgent::Impl::pairPriority(const Pair& p) const {
  uint64_t l = locals[p.local].c.priority, r = remotes[p.remote].c.priority;
  uint64_t g = role == IceRole::Controlling ? l : r, d = role == IceRole::Controlling ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

int IceAgent::Impl::findPair(int li, int ri) const {
  for (size_t i = 0; i < pairs.size(); i++)
    if (pairs[i].local == li && pairs[i].remote == ri) return int(i);
  return -1;
}

// Returns the index of the existing or new pair, or -1 when the two candidates may not be paired.
// Both arguments must be valid indices. Transactions and the triggered queue keep the returned
// index, so entries of pairs must not be removed or reordered while those refer to them.
int IceAgent::Impl::addPair(Batch& b, int li, int ri) {
  if (int f = findPair(li, ri); f >= 0) return f;
  const Local& l = locals[li];
  const Remote& r = remotes[ri];
  if (l.dead || l.addr.ip.family() != r.addr.ip.family()) return -1;
  if (l.relay < 0 && cfg.policy == IceTransportPolicy::Relay) return -1;
  if (l.relay < 0 && l.addr.ip.IsLoopback() != r.addr.ip.IsLoopback()) return -1;
  if (pairs.size() >= kMaxPairs) return -1;
  Pair p;
  p.local = li;
  p.remote = ri;
  p.foundation = l.c.foundation + ":" + r.c.foundation;
  p.prio = pairPriority(p);
  // Only the first live pair of a foundation starts out Waiting. If "1:2" is already in the list,
  // the next "1:2" is Frozen until handleResponse sees a success on that foundation or paceCheck
  // picks it; a Failed one does not hold it back.
  bool frozen = std::any_of(pairs.begin(), pairs.end(), [&](const Pair& q) {
    return q.foundation == p.foundation && q.st != PairState::Failed;
  });
  p.st = frozen ? PairState::Frozen : PairState::Waiting;
  p.stats.local = l.c;
  p.stats.remote = r.c;
  p.stats.localBase = l.base;
  pairs.push_back(std::move(p));
  if (l.relay >= 0) ensurePermission(b, l.relay, r.addr.ip);
  return int(pairs.size() - 1);
}

// Asks the TURN server to let this peer address through, once per address while a request is
// pending. The request blocks, so it is spawned from b.after, when mu is no longer held, and its
// result comes back as a worker job. The task holds only a weak reference to the agent, and drops
// the result if the agent is gone.
void IceAgent::Impl::ensurePermission(Batch& b, int relayIdx, const IpAddress& ip) {
  auto rel = relays[relayIdx];
  if (rel->dead || !rel->client || rel->permPending.count(ip) || rel->client->HasPermission(ip)) return;
  rel->permPending.insert(ip);
  std::weak_ptr<Impl> w = weak_from_this();
  Duration timeout = cfg.timings.turnRequestTimeout;
  b.after.push_back([this, w, rel, relayIdx, ip, timeout] {
    tasks.Spawn("ice-permission", [w, rel, relayIdx, ip, timeout, ctx = life.first] {
      auto [pctx, cancel] = WithTimeout(ctx, timeout);
      ScopedCancel guard(cancel);
      auto st = rel->client->CreatePermission(pctx, {ip});
      if (auto s = w.lock())
        s->post([raw = s.get(), relayIdx, ip, ok = bool(st)](Batch& bb) { raw->permissionDone(bb, relayIdx, ip, ok); });
    });
  });
}

// Success needs no step here, as paceCheck asks permissionReady each time it looks for a pair. A
// permission covers an IP address and not a port, so a refusal fails the pairs from this relay to
// that address on every port.
void IceAgent::Impl::permissionDone(Batch& b, int relayIdx, const IpAddress& ip, bool ok) {
  auto& rel = relays[relayIdx];
  rel->permPending.erase(ip);
  if (ok) return;
  rel->permFailed.insert(ip);
  for (auto& p : pairs)
    if (locals[p.local].relay == relayIdx && remotes[p.remote].addr.ip == ip) p.st = PairState::Failed;
  evaluate(b);
}

bool IceAgent::Impl::permissionReady(const Pair& p) const {
  int r = locals[p.local].relay;
  if (r < 0) return true;
  return relays[r]->client && relays[r]->client->HasPermission(remotes[p.remote].addr.ip);
}

Status IceAgent::Impl::addRemote(Batch& b, IceCandidate c) {
  auto ep = c.Endpoint();
  // A candidate without a numeric address, or one whose ufrag belongs to another set of
  // credentials, is passed over without an error.
  if (!ep) return Ok();
  if (!remote.ufrag.empty() && !c.ufrag.empty() && c.ufrag != remote.ufrag) return Ok();
  if (int r = findRemote(*ep); r >= 0) {
    // A signalled candidate replaces a learnt peer-reflexive one.
    if (remotes[r].c.type == CandidateType::PeerReflexive && c.type != CandidateType::PeerReflexive) {
      remotes[r].c = c;
      for (auto& p : pairs)
        if (p.remote == r) p.stats.remote = c;
    }
    return Ok();
  }
  if (remotes.size() >= kMaxRemoteCandidates) return Fail("too many remote candidates");
  remotes.push_back(Remote{c, *ep});
  int ri = int(remotes.size() - 1);
  // Reflexive candidates send from the same socket as their host candidate, so pairing them too
  // would only repeat the same checks.
  for (size_t li = 0; li < locals.size(); li++) {
    auto t = locals[li].c.type;
    if (t == CandidateType::ServerReflexive || t == CandidateType::PeerReflexive) continue;
    addPair(b, int(li), ri);
  }
  if (state == IceConnectionState::Failed && started) setState(b, IceConnectionState::Checking);
  checkSoon(b);
  return Ok();
}

// The priority this local candidate would have if the far end learnt it as peer-reflexive: the
// local preference is kept and the type replaced. Host priority 2130706431 yields preference 65535
// and so 1862270975.
uint32_t IceAgent::Impl::prflxPriority(const Local& l) const {
  return CandidatePriority(CandidateType::PeerReflexive, (l.c.priority >> 8) & 0xffff);
}

// Only queues the datagram in the batch; it leaves after mu is released. With a dead socket or
// relay nothing is queued and the caller is not told, so a check sent that way ends by its
// time-out.
void IceAgent::Impl::routeTo(Batch& b, int li, const SocketAddress& to, std::vector<uint8_t> data) {
  const Local& l = locals[li];
  if (l.relay >= 0) {
    auto& rel = relays[l.relay];
    if (!rel->dead && rel->client) b.sends.push_back({nullptr, rel->client, to, std::move(data)});
  } else if (l.sock >= 0 && !socks[l.sock].dead) {
    b.sends.push_back({socks[l.sock].sock, nullptr, to, std::move(data)});
  }
}

// Needs the remote credentials: the user name is "theirs:ours" and the integrity key is the remote
// password. The encoded bytes are stored so that onTick repeats exactly the same request under the
// same transaction id. A consent request leaves the pair's state alone, while a check moves it to
// InProgress.
void IceAgent::Impl::sendCheck(Batch& b, int pi, TxnKind kind, bool useCandidate) {
  Pair& p = pairs[pi];
  const Local& l = locals[p.local];
  stun::Message m = stun::Message::Request(stun::kBinding);
  m.AddString(stun::kUsername, remote.ufrag + ":" + local.ufrag);
  m.AddU32(stun::kPriority, prflxPriority(l));
  m.AddU64(role == IceRole::Controlling ? stun::kIceControlling : stun::kIceControlled, tieBreaker);
  if (useCandidate) m.AddFlag(stun::kUseCandidate);
  Txn t;
  t.kind = kind;
  t.pair = pi;
  t.to = remotes[p.remote].addr;
  t.bytes = m.Encode(stun::ShortTermKey(remote.pwd), true);
  t.first = t.last = clock->Now();
  t.rto = kind == TxnKind::Consent ? cfg.timings.consentRto : kCheckRtoFirst;
  t.useCandidate = useCandidate;
  routeTo(b, p.local, t.to, t.bytes);
  p.stats.requestsSent++;
  if (kind == TxnKind::Check) {
    p.st = PairState::InProgress;
    if (useCandidate) p.nominating = true;
  }
  txns[m.transactionId()] = std::move(t);
}

// An errorCode of 0 means success. The answer then carries the address the request came from,
// which is how the far end discovers its mapped address in its own handleResponse.
void IceAgent::Impl::respond(Batch& b, int li, const SocketAddress& to, const stun::Message& req, int errorCode,
                             std::string_view reason, bool withIntegrity) {
  stun::Message r(stun::kBinding, errorCode ? stun::kError : stun::kSuccess, req.transactionId());
  if (errorCode) {
    r.AddErrorCode(errorCode, reason);
    if (errorCode == 420) r.AddUnknownAttributes(req.UnknownRequired());
  } else {
    r.AddXorAddress(stun::kXorMappedAddress, to);
  }
  auto key = withIntegrity ? stun::ShortTermKey(local.pwd) : std::vector<uint8_t>{};
  routeTo(b, li, to, r.Encode(key, true));
}

// The local candidate a datagram arrived at: the host candidate of the
// socket, or the relay candidate.
int IceAgent::Impl::localFor(int sock, int relay) const {
  for (size_t i = 0; i < locals.size(); i++) {
    const Local& l = locals[i];
    if (l.dead) continue;
    if (relay >= 0 ? l.relay == relay : (l.sock == sock && l.c.type == CandidateType::Host)) return int(i);
  }
  return -1;
}

void IceAgent::Impl::handleRequest(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
  if (m.method() != stun::kBinding) return;
  if (m.Has(stun::kFingerprint) && !m.VerifyFingerprint()) return;
  auto user = m.GetString(stun::kUsername);
  if (!user || !m.Has(stun::kMessageIntegrity)) return respond(b, li, from, m, 400, "Bad Request", false);
  auto colon = user->find(':');
  if (colon == std::string::npos || user->substr(0, colon) != local.ufrag || !m.VerifyIntegrity(stun::ShortTermKey(local.pwd)))
    return respond(b, li, from, m, 401, "Unauthorized", false);
  if (!m.UnknownRequired().empty()) return respond(b, li, from, m, 420, "Unknown Attribute", true);
  std::string remoteUfrag = user->substr(colon + 1);
  // Before the remote description is known the ufrag is empty and the request is accepted, so
  // early checks are answered and their pairs queued until checking can start.
  if (!remote.ufrag.empty() && remoteUfrag != remote.ufrag) return;  // another generation
  // Role conflict.
  auto theirControlling = m.GetU64(stun::kIceControlling);
  auto theirControlled = m.GetU64(stun::kIceControlled);
  if (role == IceRole::Controlling && theirControlling) {
    if (tieBreaker >= *theirControlling) return respond(b, li, from, m, 487, "Role Conflict", true);
    switchRole(b);
  } else if (role == IceRole::Controlled && theirControlled) {
    if (tieBreaker >= *theirControlled) switchRole(b);
    else return respond(b, li, from, m, 487, "Role Conflict", true);
  }
  int ri = findRemote(from);
  bool learnt = ri < 0;
  if (learnt) {
    if (remotes.size() >= kMaxRemoteCandidates) return;
    IceCandidate c;
    c.type = CandidateType::PeerReflexive;
    c.priority = m.GetU32(stun::kPriority).value_or(CandidatePriority(CandidateType::PeerReflexive, 0));
    c.address = from.ip.ToString();
    c.port = from.port;
    c.ufrag = remoteUfrag;
    c.foundation = foundationOf(CandidateType::PeerReflexive, from.ip, "remote");
    remotes.push_back(Remote{c, from});
    ri = int(remotes.size() - 1);
  }
  // This comes before the success answer, since addPair decides whether the path may be used at
  // all. When it refuses, no pair refers to the newly learnt remote, so that last entry can be
  // taken off again.
  int pi = addPair(b, li, ri);
  if (pi < 0) {
    // A pair we will not use (a loopback address against a routable one, or
    // past the limits) is not answered: a success would let the far end
    // switch its data to a path whose datagrams we drop.
    if (learnt) remotes.pop_back();
    return;
  }
  respond(b, li, from, m, 0, {}, true);
  Pair& p = pairs[pi];
  p.heard = true;
  p.stats.requestsReceived++;
  // Read after the role conflict is settled, because only the controlled side obeys USE-CANDIDATE.
  // On a pair that has already succeeded it takes effect at once; otherwise nominateOnSuccess
  // holds it until handleResponse.
  bool use = m.Has(stun::kUseCandidate) && role == IceRole::Controlled;
  bool queued = false;
  if (p.st == PairState::Succeeded) {
    if (use && !p.nominated) {
      p.nominated = true;
      chooseSelected(b);
    }
  } else {
    if (use) p.nominateOnSuccess = true;
    // A check already out will give the answer, so no second one is queued. A Frozen or Failed
    // pair goes back to Waiting, because the request shows that the far end can reach this side.
    if (p.st != PairState::InProgress) {
      p.st = PairState::Waiting;
      if (std::find(triggered.begin(), triggered.end(), pi) == triggered.end()) {
        triggered.push_back(pi);
        queued = true;
      }
    }
  }
  if (started && !remote.pwd.empty() && state == IceConnectionState::New) setState(b, IceConnectionState::Checking);
  if (queued) checkSoon(b);
}

// Pair priorities depend on the role and are worked out again. A swap changes only the final tie
// bit: local 5 and remote 3 lose their +1 on becoming controlled. A pending nomination is dropped,
// since it belonged to the old role.
void IceAgent::Impl::switchRole(Batch& b) {
  role = role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
  for (auto& p : pairs) {
    p.prio = pairPriority(p);
    p.nominating = false;
  }
}

void IceAgent::Impl::handleResponse(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
  auto it = txns.find(m.transactionId());
  if (it == txns.end()) return;
  // Copied because the entry is erased before its fields are used.
  Txn t = it->second;
  if (t.kind == TxnKind::Gather) {
    // An answer from another address or socket leaves the transaction in place, so the server's
    // own answer can still complete it.
    if (from != t.to || li < 0 || locals[li].sock != t.sock) return;
    txns.erase(it);
    return onGatherResponse(b, t, m);
  }
  if (!m.VerifyIntegrity(stun::ShortTermKey(remote.pwd))) return;  // forged or foreign: ignore
  txns.erase(it);
  // The check below compares bases and not indices: localFor names the host candidate of a socket,
  // while the pair may hold a reflexive candidate on that same socket.
  Pair& p = pairs[t.pair];
  // Answers must come back the way the request went.
  if (from != t.to || li < 0 || locals[li].base != locals[p.local].base) {
    if (t.kind == TxnKind::Check) p.st = PairState::Failed;
    return evaluate(b);
  }
  // A 487 means both sides claimed the same role, so the check is repeated under the other one.
  // Any other error fails the check. An error to a consent request does not fail the pair, but
  // does not renew its consent either.
  if (m.cls() == stun::kError) {
    auto ec = m.GetErrorCode();
    if (ec && ec->code == 487 && t.kind == TxnKind::Check) {
      switchRole(b);
      p.st = PairState::Waiting;
      triggered.push_back(t.pair);
      return;
    }
    if (t.kind == TxnKind::Check) p.st = PairState::Failed;
    return evaluate(b);
  }
  TimePoint now = clock->Now();
  auto mapped = m.GetXorAddress(stun::kXorMappedAddress);
  p.stats.responsesReceived++;
  // Only an answer to a request sent once tells the round trip (Karn).
  if (!t.retransmitted) p.stats.currentRoundTripTime = now - t.first;
  p.lastConsent = now;
  p.stats.lastConsent = now;
  // A consent answer only renews the pair, and lifts the agent out of Disconnected when it came on
  // the selected pair. It proves no new path, so the steps below are skipped.
  if (t.kind == TxnKind::Consent) {
    p.consentLost = false;
    if (state == IceConnectionState::Disconnected && t.pair == selected)
      setState(b, p.nominated && !checksPending() ? IceConnectionState::Completed : IceConnectionState::Connected);
    return;
  }
  int valid = t.pair;
  // If the far end saw an address this socket is not known by, a NAT mapped it. For example, a
  // socket on port 5000 seen as port 6000 becomes a new peer-reflexive candidate whose base is
  // still port 5000. The pair built on it becomes the valid one.
  if (mapped && locals[p.local].relay < 0) {
    SocketAddress ma{mapped->ip.Unmapped(), mapped->port};
    bool known = std::any_of(locals.begin(), locals.end(), [&](const Local& l) { return l.addr == ma && l.sock == locals[p.local].sock; });
    if (!known) {
      Local l;
      l.addr = ma;
      l.base = locals[p.local].base;
      l.sock = locals[p.local].sock;
      l.c = makeCandidate(CandidateType::PeerReflexive, ma, (locals[p.local].c.priority >> 8) & 0xffff,
                          foundationOf(CandidateType::PeerReflexive, l.base.ip, ""));
      int nli = addLocal(b, std::move(l), false);
      int np = addPair(b, nli, pairs[t.pair].remote);
      if (np >= 0) {
        valid = np;
        // The answer just received is the proof for this pair, so it needs no check of its own,
        // whatever state addPair gave it.
        pairs[np].st = PairState::Succeeded;
        pairs[np].valid = true;
        pairs[np].lastConsent = now;
        pairs[np].stats.lastConsent = now;
        pairs[np].heard = pairs[t.pair].heard;
      }
    }
  }
  // Looked up again because addPair may have grown the vector and left p dangling.
  Pair& sp = pairs[t.pair];
  sp.st = PairState::Succeeded;
  sp.valid = true;
  // One working pair suggests that others of the same foundation will work too, so they become
  // eligible for paceCheck.
  for (auto& q : pairs)
    if (q.foundation == sp.foundation && q.st == PairState::Frozen) q.st = PairState::Waiting;
  Pair& vp = pairs[valid];
  // The nomination goes to the valid pair, which may be the peer-reflexive one, while the flags
  // that lead to it were kept on the pair that was checked.
  if ((t.useCandidate && role == IceRole::Controlling) || (sp.nominateOnSuccess && role == IceRole::Controlled))
    vp.nominated = true;
  if (!firstValidAt) firstValidAt = now;
  chooseSelected(b);
  evaluate(b);
}

// Drives all timed work. Retransmissions come first, so they take check tokens ahead of new
// checks. The timer is armed again only at the end, and not once the agent is closed.
void IceAgent::Impl::onTick(Batch& b) {
  TimePoint now = clock->Now();
  // Retransmissions and time-outs.
  std::vector<stun::TransactionId> expired;
  for (auto& [id, t] : txns) {
    Duration limit = t.kind == TxnKind::Gather ? Duration(std::min<Duration>(kGatherGiveUp, cfg.timings.gatherTimeout))
                     : t.kind == TxnKind::Check ? cfg.timings.checkTimeout
                                                : cfg.timings.consentInterval;
    if (now - t.first >= limit) {
      expired.push_back(id);
      continue;
    }
    // Without token shortage a check goes out at about 0, 250, 750, 1750 and 3350 ms, as its wait
    // doubles from 250 ms up to the 1600 ms cap, unless checkTimeout ends it sooner.
    if (now - t.last >= t.rto) {
      // Leaving t.last untouched keeps the retransmission due, so the next tick tries again.
      if (t.kind == TxnKind::Check && !takeCheckToken(now)) continue;
      t.last = now;
      t.retransmitted = true;
      // Consent: RTO doubling without a cap (0, 0.5, 1.5, 3.5 s within an interval).
      t.rto = t.kind == TxnKind::Consent ? t.rto * 2 : std::min<Duration>(t.rto * 2, kCheckRtoMax);
      if (t.kind == TxnKind::Gather) {
        if (!socks[t.sock].dead) b.sends.push_back({socks[t.sock].sock, nullptr, t.to, t.bytes});
      } else {
        routeTo(b, pairs[t.pair].local, t.to, t.bytes);
        pairs[t.pair].stats.requestsSent++;
      }
    }
  }
  // Handled after the loop above, because erasing entries while walking the map would break the
  // iteration. A check fails its pair only if that pair is still InProgress.
  for (auto& id : expired) {
    Txn t = txns[id];
    txns.erase(id);
    if (t.kind == TxnKind::Gather) gatherDone(b);
    else if (t.kind == TxnKind::Consent) consentExpired(b, t, now);
    else if (t.kind == TxnKind::Check && pairs[t.pair].st == PairState::InProgress) {
      pairs[t.pair].st = PairState::Failed;
      pairs[t.pair].nominating = false;
    }
  }
  if (started && !remote.pwd.empty()) {
    pace(b, now, 64);
    nominate(b, now);
    consent(b, now);
  }
  if (selected >= 0 && state == IceConnectionState::Connected && pairs[selected].nominated && !checksPending())
    setState(b, IceConnectionState::Completed);
  evaluate(b);
  if (!closed) armTick();
}

bool IceAgent::Impl::pace(Batch& b, TimePoint now, int most) {
  if (cfg.timings.checksPerSecond > 0) {
    bool sent = false;
    // The clock value is fixed for the whole loop, so no tokens are added after the first call;
    // the bucket's ten are the real bound even when `most` is 64.
    for (int i = 0; i < most && takeCheckToken(now); i++) {
      if (!paceCheck(b)) {
        // No pair was ready, so the token taken for it goes back.
        checkTokens += 1;
        break;
      }
      sent = true;
    }
    return sent;
  }
  if (lastPacedCheck && now - *lastPacedCheck < cfg.timings.checkInterval) return false;
  if (!paceCheck(b)) return false;
  lastPacedCheck = now;
  return true;
}

// Does nothing until the agent is started and has the remote password, as sendCheck could not sign
// a request. Work queued before then waits for the tick.
void IceAgent::Impl::checkSoon(Batch& b) {
  if (!started || closed || remote.pwd.empty()) return;
  if (!pace(b, clock->Now(), 1) || cfg.timings.checksPerSecond > 0) return;
  // The next paced check an interval after this one; a tick already on its
  // way finds this check too recent and leaves it.
  if (tick && tick->Stop()) armTick();
}

// The bucket starts full with ten tokens and refills with time, never above ten. At 50 checks a
// second, 10 ms add only 0.5, so an empty bucket refuses; the fraction is kept, and another 10 ms
// make up a whole token. A rate of 0 turns the limit off.
bool IceAgent::Impl::takeCheckToken(TimePoint now) {
  const int64_t rate = cfg.timings.checksPerSecond;
  if (rate <= 0) return true;
  if (checkTokenAt == TimePoint{}) {
    checkTokenAt = now;
    checkTokens = kCheckBurst;
  }
  const double elapsed = std::chrono::duration<double>(now - checkTokenAt).count();
  if (elapsed > 0) checkTokens = std::min(kCheckBurst, checkTokens + elapsed * double(rate));
  checkTokenAt = now;
  if (checkTokens < 1) return false;
  checkTokens -= 1;
  return true;
}

bool IceAgent::Impl::paceCheck(Batch& b) {
  // Bounded by the length at the start, because pairs still waiting for a TURN permission go back
  // to the end and would otherwise circle forever. Entries whose pair is no longer Waiting are
  // dropped.
  for (size_t n = triggered.size(); n > 0; n--) {
    int pi = triggered.front();
    triggered.pop_front();
    Pair& p = pairs[pi];
    if (p.st != PairState::Waiting || locals[p.local].dead) continue;
    if (!permissionReady(p)) {
      triggered.push_back(pi);
      continue;
    }
    bool use = role == IceRole::Controlling && p.valid && !p.nominated && p.nominating;
    sendCheck(b, pi, TxnKind::Check, use);
    return true;
  }
  // With no triggered check ready, the Waiting pair of the highest priority is next; Frozen ones
  // are considered only when there is none.
  int best = -1;
  for (size_t i = 0; i < pairs.size(); i++) {
    const Pair& p = pairs[i];
    if (p.st != PairState::Waiting || locals[p.local].dead || !permissionReady(p)) continue;
    if (best < 0 || p.prio > pairs[best].prio) best = int(i);
  }
  if (best < 0) {
    // A foundation with nothing waiting or in progress goes first (RFC 8445
    // 6.1.4.2): with many sockets on one address the pairs of one foundation
    // would otherwise keep every other foundation frozen behind them.
    std::set<std::string_view> busy;
    for (const Pair& p : pairs)
      if (p.st == PairState::Waiting || p.st == PairState::InProgress) busy.insert(p.foundation);
    int idle = -1;
    for (size_t i = 0; i < pairs.size(); i++) {
      const Pair& p = pairs[i];
      if (p.st != PairState::Frozen) continue;
      if (best < 0 || p.prio > pairs[best].prio) best = int(i);
      if (!busy.count(p.foundation) && (idle < 0 || p.prio > pairs[idle].prio)) idle = int(i);
    }
    if (idle >= 0) best = idle;
    if (best < 0) return false;
    // The pair is made Waiting even if its permission is still missing. It then gets its check
    // once the permission arrives, and the next call can unfreeze another pair meanwhile.
    pairs[best].st = PairState::Waiting;
    if (!permissionReady(pairs[best])) return false;
  }
  sendCheck(b, best, TxnKind::Check, false);
  return true;
}

}  // namespace pelorvane::core::webrtc
