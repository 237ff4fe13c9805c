// Local candidates: host candidates of the sockets, server-reflexive ones
// from STUN servers, relay candidates from TURN allocations.
#include "core/webrtc/ice_agent_impl.h"

namespace pelorvane::core::webrtc {

std::string IceAgent::Impl::foundationOf(CandidateType t, const IpAddress& base, std::string_view server) {
std::string key = std::string(CandidateTypeName(t)) + "|" + base.ToString() + "|" + std::string(server);
uint32_t h = 2166136261u;
for (unsigned char c : key) h = (h ^ c) * 16777619u;
return std::to_string(h);
}

bool IceAgent::Impl::hostAllowed(const SocketAddress& a) const {
  if (cfg.policy == IceTransportPolicy::Relay) return false;
  return cfg.includeLoopback || !a.ip.IsLoopback();
}

int IceAgent::Impl::addLocal(Batch& b, Local l, bool signal) {
  for (size_t i = 0; i < locals.size(); i++)
    if (locals[i].addr == l.addr && locals[i].c.type == l.c.type && locals[i].base == l.base) return int(i);
  locals.push_back(std::move(l));
  int idx = int(locals.size() - 1);
  if (signal) {
    IceCandidate c = locals[idx].c;
    emit(b, &Impl::onCandidate, std::optional<IceCandidate>(c));
  }
  if (locals[idx].c.type != CandidateType::ServerReflexive && locals[idx].c.type != CandidateType::PeerReflexive)
    for (size_t r = 0; r < remotes.size(); r++) addPair(b, idx, int(r));
  if (!remotes.empty()) checkSoon(b);
  return idx;
}

IceCandidate IceAgent::Impl::makeCandidate(CandidateType t, const SocketAddress& addr, uint32_t localPref,
                                           const std::string& fnd) {
  IceCandidate c;
  c.foundation = fnd;
  c.component = 1;
  c.protocol = "udp";
  c.priority = CandidatePriority(t, localPref);
  c.address = addr.ip.ToString();
  c.port = addr.port;
  c.type = t;
  c.generation = 0;
  c.ufrag = local.ufrag;
  return c;
}

void IceAgent::Impl::gatherDone(Batch& b) {
  if (--gatherPending > 0 || gathering == IceGatheringState::Complete) return;
  finishGathering(b);
}

void IceAgent::Impl::finishGathering(Batch& b) {
  if (gathering == IceGatheringState::Complete) return;
  gathering = IceGatheringState::Complete;
  if (gatherTimer) gatherTimer->Stop();
  for (auto it = txns.begin(); it != txns.end();)
    it = it->second.kind == TxnKind::Gather ? txns.erase(it) : std::next(it);
  emit(b, &Impl::onCandidate, std::optional<IceCandidate>());
  evaluate(b);
}

void IceAgent::Impl::startGathering(Batch& b, std::vector<std::shared_ptr<PacketSocket>> list) {
  gathering = IceGatheringState::Gathering;
  gatherPending = 1;  // held until every server is started
  for (auto& s : list) {
    int idx = int(socks.size());
    socks.push_back(Sock{s, s->LocalAddress(), false});
    startReader(idx);
    if (!hostAllowed(socks[idx].addr)) continue;
    Local l;
    l.addr = l.base = socks[idx].addr;
    l.sock = idx;
    l.c = makeCandidate(CandidateType::Host, l.addr, hostPref(idx),
                        foundationOf(CandidateType::Host, l.addr.ip, ""));
    addLocal(b, std::move(l), true);
  }
  int relayIndex = 0;
  for (const auto& server : cfg.iceServers) {
    for (const auto& url : server.urls) {
      auto u = ParseStunUri(url);
      if (!u) continue;
      if (!u->IsTurn()) {
        if (u->IsSecure() || u->transport != "udp" || cfg.policy == IceTransportPolicy::Relay) continue;
        gatherPending++;
        resolveThen(u->host, [this, url, port = u->port](Batch& bb, Result<std::vector<IpAddress>> ips) {
          if (ips) sendGatherBindings(bb, url, *ips, port);
          gatherDone(bb);
        });
      } else {
        if (server.username.empty() || server.credential.empty()) continue;
        if (u->IsSecure() && u->transport == "udp") continue;  // DTLS to TURN is not offered
        gatherPending++;
        StunUri uri = *u;
        int pref = relayIndex++;
        resolveThen(u->host, [this, uri, server, pref](Batch& bb, Result<std::vector<IpAddress>> ips) {
          if (!ips || !startRelay(bb, uri, server, *ips, pref)) gatherDone(bb);
        });
      }
    }
  }
  std::weak_ptr<Impl> w = weak_from_this();
  gatherTimer = clock->AfterFunc(cfg.timings.gatherTimeout, [w] {
    if (auto s = w.lock()) s->post([raw = s.get()](Batch& bb) { raw->finishGathering(bb); });
  });
  gatherDone(b);
}

// Resolves off the worker, then continues on it.
void IceAgent::Impl::resolveThen(const std::string& host,
                                 std::function<void(Batch&, Result<std::vector<IpAddress>>)> k) {
  if (auto ip = IpAddress::Parse(host)) {
    std::vector<IpAddress> v{ip->Unmapped()};
    post([k, v](Batch& b) { k(b, v); });
    return;
  }
  std::weak_ptr<Impl> w = weak_from_this();
  tasks.Spawn("ice-resolve", [w, host, k, resolver = resolve, ctx = life.first] {
    auto [rctx, cancel] = WithTimeout(ctx, std::chrono::seconds(5));
    ScopedCancel guard(cancel);
    auto r = resolver(rctx, host);
    if (auto s = w.lock()) s->post([k, r](Batch& b) { k(b, r); });
  });
}

void IceAgent::Impl::sendGatherBindings(Batch& b, const std::string& url, const std::vector<IpAddress>& ips,
                                        uint16_t port) {
  for (size_t i = 0; i < socks.size(); i++) {
    if (socks[i].dead) continue;
    auto ip = std::find_if(ips.begin(), ips.end(), [&](const IpAddress& a) { return a.family() == socks[i].addr.ip.family(); });
    if (ip == ips.end()) continue;
    stun::Message m = stun::Message::Request(stun::kBinding);
    Txn t;
    t.kind = TxnKind::Gather;
    t.sock = int(i);
    t.to = SocketAddress{*ip, port};
    t.bytes = m.Encode({}, true);
    t.first = t.last = clock->Now();
    t.rto = kGatherRetransmit;
    t.server = url;
    b.sends.push_back({socks[i].sock, nullptr, t.to, t.bytes});
    txns[m.transactionId()] = std::move(t);
    gatherPending++;
  }
}

void IceAgent::Impl::onGatherResponse(Batch& b, const Txn& t, const stun::Message& m) {
  if (m.cls() == stun::kSuccess) {
    auto mapped = m.GetXorAddress(stun::kXorMappedAddress);
    if (!mapped) mapped = m.GetAddress(stun::kMappedAddress);
    if (mapped && !mapped->ip.IsUnspecified() && mapped->port != 0) {
      SocketAddress addr{mapped->ip.Unmapped(), mapped->port};
      const Sock& s = socks[t.sock];
      if (addr != s.addr) {
        Local l;
        l.addr = addr;
        l.base = s.addr;
        l.sock = t.sock;
        l.c = makeCandidate(CandidateType::ServerReflexive, addr, hostPref(t.sock),
                            foundationOf(CandidateType::ServerReflexive, s.addr.ip, t.server));
        l.c.relatedAddress = s.addr.ip.ToString();
        l.c.relatedPort = s.addr.port;
        l.c.hasRelated = true;
        addLocal(b, std::move(l), true);
      }
    }
  }
  gatherDone(b);
}

bool IceAgent::Impl::startRelay(Batch& b, const StunUri& uri, const IceServer& server,
                                const std::vector<IpAddress>& ips, int pref) {
  auto rel = std::make_shared<Relay>();
  rel->proto = uri.transport == "udp" ? "udp" : uri.IsSecure() ? "tls" : "tcp";
  TurnClientConfig tc;
  tc.username = server.username;
  tc.password = server.credential;
  tc.clock = clock;
  tc.requestTimeout = cfg.timings.turnRequestTimeout;
  tc.stream = rel->proto != "udp";
  int relayIdx = int(relays.size());
  std::weak_ptr<Impl> w = weak_from_this();
  if (rel->proto == "udp") {
    for (size_t i = 0; i < socks.size() && rel->sock < 0; i++) {
      if (socks[i].dead) continue;
      for (auto& ip : ips)
        if (ip.family() == socks[i].addr.ip.family()) {
          rel->sock = int(i);
          rel->server = SocketAddress{ip, uri.port};
          break;
        }
    }
    if (rel->sock < 0) return false;
    auto sock = socks[rel->sock].sock;
    SocketAddress to = rel->server;
    rel->client = std::make_shared<TurnClient>(tc, [w, sock, to](std::span<const uint8_t> d) -> Status {
      auto s = w.lock();
      if (!s) return Fail(ErrAgentClosed);
      return s->writeSocket(sock, to, d);
    });
  } else {
    auto ip = std::find_if(ips.begin(), ips.end(), [](const IpAddress& a) { return a.IsV4(); });
    rel->server = SocketAddress{ip != ips.end() ? *ip : ips.front(), uri.port};
  }
  relays.push_back(rel);
  std::string host = uri.host;
  Duration timeout = cfg.timings.gatherTimeout;
  tasks.Spawn("ice-turn", [w, rel, relayIdx, host, tc, timeout, pref, dialer = dialer, ctx = life.first] {
    auto [gctx, cancel] = WithTimeout(ctx, timeout);
    ScopedCancel guard(cancel);
    auto fail = [&] {
      if (auto s = w.lock()) s->post([raw = s.get()](Batch& bb) { raw->gatherDone(bb); });
    };
    if (!rel->client) {
      auto conn = dialer->Dial(gctx, DialTarget{host, rel->server, rel->proto == "tls"});
      if (!conn) return fail();
      std::shared_ptr<StreamConn> c(std::move(*conn));
      // Senders (timers, SCTP's threads) only queue: the stream is written by a task of its own.
      auto out = std::make_shared<StreamWriteQueue>(c);
      auto client = std::make_shared<TurnClient>(tc, [out](std::span<const uint8_t> d) { return out->Write(d); });
      {
        auto s = w.lock();
        if (!s) return;
        std::lock_guard lk(s->mu);
        if (s->closed) return;
        rel->client = client;
        rel->conn = c;
        rel->out = out;
        s->tasks.Spawn("ice-turn-write", [out] { out->Run(); });
        s->tasks.Spawn("ice-turn-stream", [w, c, out, client, relayIdx, ctx] {
          (void)PumpTurnStream(ctx, *c, [&](std::span<const uint8_t> f) {
            (void)client->HandleInbound(f);
            return Ok();
          });
          out->Close();
          client->Close();
          if (auto s2 = w.lock()) s2->post([raw = s2.get(), relayIdx](Batch& bb) { raw->relayDead(bb, relayIdx); });
        });
      }
    }
    rel->client->OnData([w, relayIdx](const SocketAddress& peer, std::span<const uint8_t> d) {
      if (auto s = w.lock())
        s->post([raw = s.get(), relayIdx, peer, data = std::vector<uint8_t>(d.begin(), d.end())](Batch& bb) {
          raw->onRelayed(bb, relayIdx, peer, data);
        }, true);
    });
    auto alloc = rel->client->Allocate(gctx);
    if (!alloc) return fail();
    if (auto s = w.lock())
      s->post([raw = s.get(), relayIdx, a = *alloc, pref](Batch& bb) { raw->addRelayCandidate(bb, relayIdx, a, pref); });
  });
  return true;
}

void IceAgent::Impl::addRelayCandidate(Batch& b, int relayIdx, const TurnAllocation& a, int pref) {
  auto& rel = relays[relayIdx];
  if (gathering == IceGatheringState::Complete) {
    // Too late for this gathering round: give the allocation back.
    b.after.push_back([c = rel->client] { c->Release(); });
    rel->dead = true;
    return;
  }
  if (!rel->dead) {
    uint32_t protoPref = rel->proto == "udp" ? 2 : rel->proto == "tcp" ? 1 : 0;
    Local l;
    l.addr = l.base = a.relayed;
    l.relay = relayIdx;
    l.c = makeCandidate(CandidateType::Relay, a.relayed, (protoPref << 14) | uint32_t(255 - std::min(pref, 255)),
                        foundationOf(CandidateType::Relay, a.relayed.ip, rel->server.ToString() + rel->proto));
    // The related address would be this host's own (mapped) address: a
    // relay-only session, chosen to hide it, must not hand it to the peer.
    // Written as browsers do.
    l.c.relatedAddress = "0.0.0.0";
    l.c.relatedPort = 0;
    l.c.hasRelated = true;
    l.c.relayProtocol = rel->proto;
    rel->cand = addLocal(b, std::move(l), true);
  }
  gatherDone(b);
}

void IceAgent::Impl::relayDead(Batch& b, int relayIdx) {
  auto& rel = relays[relayIdx];
  if (rel->dead) return;
  rel->dead = true;
  if (rel->cand >= 0) localDead(b, rel->cand);
}

void IceAgent::Impl::localDead(Batch& b, int li) {
  locals[li].dead = true;
  for (auto& p : pairs)
    if (p.local == li) p.st = PairState::Failed;
  if (selected >= 0 && pairs[selected].local == li) {
    selected = -1;
    chooseSelected(b);
  }
  evaluate(b);
}

void IceAgent::Impl::onSocketClosed(Batch& b, int si) {
  if (socks[si].dead) return;
  socks[si].dead = true;
  for (size_t i = 0; i < relays.size(); i++)
    if (relays[i]->sock == si) {
      relays[i]->client->Close();
      relayDead(b, int(i));
    }
  for (size_t i = 0; i < locals.size(); i++)
    if (locals[i].sock == si && !locals[i].dead) localDead(b, int(i));
}

}  // namespace pelorvane::core::webrtc
