#include "core/webrtc/ice_agent_impl.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

namespace pelorvane::core::webrtc {

const Error ErrAgentClosed = Error::New("ice agent closed");
const Error ErrNoSelectedPair = Error::New("ice agent has no selected pair");
const Error ErrCandidateUfrag = Error::New("ice candidate ufrag does not match");

std::string_view IceConnectionStateName(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  return "new";
}

std::string_view IceTransportPolicyName(IceTransportPolicy p) { return p == IceTransportPolicy::Relay ? "relay" : "all"; }

std::optional<IceTransportPolicy> ParseIceTransportPolicy(std::string_view text) {
  if (text == "all") return IceTransportPolicy::All;
  if (text == "relay") return IceTransportPolicy::Relay;
  return std::nullopt;
}

namespace {

std::string randomText(size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), int(n));
  std::string s;
  for (auto x : b) s.push_back(alphabet[x % 64]);
  return s;
}

uint64_t random64() {
  uint64_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

}  // namespace

// ================= worker plumbing =================

void IceAgent::Impl::post(Job j, bool packet, bool always) {
  {
    std::lock_guard lk(qmu);
    if (stopWorker) return;
    if (packet) {
      if (queuedPackets >= kMaxQueuedPackets) return;  // overload: drop like the network would
      queuedPackets++;
    }
    queue.push_back(Queued{std::move(j), packet, always});
  }
  qcv.notify_one();
}

void IceAgent::Impl::run() {
  for (;;) {
    Queued j;
    {
      std::unique_lock lk(qmu);
      qcv.wait(lk, [&] { return stopWorker || !queue.empty(); });
      if (queue.empty()) return;
      j = std::move(queue.front());
      queue.pop_front();
      if (j.packet) queuedPackets--;
    }
    Batch b;
    {
      std::lock_guard lk(mu);
      if (!closed || j.always) j.job(b);
    }
    flush(b);
  }
}

void IceAgent::Impl::flush(Batch& b) {
  for (auto& o : b.sends) {
    if (o.turn) {
      (void)o.turn->SendTo(o.to, o.data);
    } else if (o.sock) {
      writeSocket(o.sock, o.to, o.data);
    }
  }
  for (auto& f : b.after) f();
}

// Every datagram the agent writes to a socket passes the admission hook;
// a refusal or a send error is a drop.
Status IceAgent::Impl::writeSocket(const std::shared_ptr<PacketSocket>& s, const SocketAddress& to,
                                   std::span<const uint8_t> d) {
  if (cfg.admit && !cfg.admit(*s, to, d)) return Ok();
  auto st = s->SendTo(to, d);
  if (!st && errors::Is(st.error(), ErrSocketClosed)) return st;
  return Ok();
}

void IceAgent::Impl::setState(Batch& b, IceConnectionState s) {
  if (state == s || state == IceConnectionState::Closed) return;
  state = s;
  emit(b, &Impl::onState, s);
}

void IceAgent::Impl::armTick() {
  std::weak_ptr<Impl> w = weak_from_this();
  tick = clock->AfterFunc(cfg.timings.checkInterval, [w] {
    if (auto s = w.lock()) s->post([raw = s.get()](Batch& b) { raw->onTick(b); });
  });
}

// ================= inbound =================

void IceAgent::Impl::startReader(int idx) {
  std::weak_ptr<Impl> w = weak_from_this();
  auto sock = socks[idx].sock;
  std::lock_guard lk(rmu);
  readers.emplace_back([w, sock, idx, ctx = life.first] {
    // Every datagram waiting is taken in one wake-up; the memory of a slot
    // is touched only as far as its datagrams reach.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kRecvBuffer * kRecvSlots]);
    std::array<RecvSlot, kRecvSlots> slots;
    for (size_t i = 0; i < kRecvSlots; ++i) slots[i].buf = std::span<uint8_t>(buf.get() + i * kRecvBuffer, kRecvBuffer);
    int errorsInRow = 0;
    for (;;) {
      auto n = sock->RecvMany(ctx, slots);
      auto s = w.lock();
      if (!s) return;
      if (!n) {
        if (ctx.Done()) return;
        // A socket that only fails is as good as closed.
        if (errors::Is(n.error(), ErrSocketClosed) || ++errorsInRow > 100) {
          s->post([raw = s.get(), idx](Batch& b) { raw->onSocketClosed(b, idx); });
          return;
        }
        continue;  // transient error (ICMP and the like)
      }
      errorsInRow = 0;
      // What the layers above answer to these goes out together.
      SendBatch batch;
      for (size_t i = 0; i < *n && i < kRecvSlots; ++i) {
        const RecvSlot& slot = slots[i];
        ForEachDatagram(slot, [&](std::span<const uint8_t> data) {
          if (s->deliverDirect(idx, slot.from, data)) return;
          s->post([raw = s.get(), idx, from = slot.from, d = std::vector<uint8_t>(data.begin(), data.end())](Batch& b) {
            raw->onPacket(b, idx, from, d);
          }, true);
        });
      }
    }
  });
}

void IceAgent::Impl::joinReaders() {
  std::vector<std::thread> rs;
  {
    std::lock_guard lk(rmu);
    rs.swap(readers);
  }
  for (auto& t : rs) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else if (t.joinable()) t.join();
  }
}

// DTLS datagrams on a host socket go from the read thread straight to the
// receive handler; everything else, and anything while held datagrams are
// being replayed, takes the worker. True when the datagram was consumed.
bool IceAgent::Impl::deliverDirect(int si, const SocketAddress& from, std::span<const uint8_t> data) {
  if (!stun::IsDtls(data) || stun::LooksLikeStun(data)) return false;
  std::shared_ptr<ReceiveHandler> h;
  {
    std::lock_guard lk(hmu);
    if (replaying) return false;
    h = onReceive;
  }
  {
    std::lock_guard lk(mu);
    if (closed || socks[si].dead) return true;
    for (auto& rel : relays)
      if (rel->sock == si && rel->server == from && rel->client && !rel->dead) return false;
    int li = localFor(si, -1);
    if (li < 0 || !countReceived(li, from, data.size())) return true;
  }
  if (!h || !*h) {
    // Set meanwhile, or still none: decided under the handler lock.
    std::lock_guard lk(hmu);
    h = onReceive;
    if (!h || !*h) {
      if (early.size() < kMaxEarlyData) early.emplace_back(data.begin(), data.end());
      return true;
    }
  }
  (*h)(data);
  return true;
}

void IceAgent::Impl::onPacket(Batch& b, int si, const SocketAddress& from, const std::vector<uint8_t>& data) {
  if (socks[si].dead) return;
  for (auto& rel : relays)
    if (rel->sock == si && rel->server == from && rel->client && !rel->dead) {
      b.after.push_back([c = rel->client, data] { (void)c->HandleInbound(data); });
      return;
    }
  int li = localFor(si, -1);
  if (stun::LooksLikeStun(data)) {
    auto m = stun::Message::Decode(data);
    if (!m) return;
    if (m->cls() == stun::kSuccess || m->cls() == stun::kError) {
      auto it = txns.find(m->transactionId());
      if (it != txns.end() && it->second.kind == TxnKind::Gather) {
        if (it->second.sock != si || it->second.to != from) return;
        Txn t = it->second;
        txns.erase(it);
        return onGatherResponse(b, t, *m);
      }
    }
    if (li < 0) return;  // host candidates not in use (relay policy)
    return onStun(b, li, from, *m);
  }
  if (li >= 0) deliver(b, li, from, data);
}

void IceAgent::Impl::onRelayed(Batch& b, int relayIdx, const SocketAddress& peer, const std::vector<uint8_t>& data) {
  if (relays[relayIdx]->dead) return;
  int li = localFor(-1, relayIdx);
  if (li < 0) return;
  if (stun::LooksLikeStun(data)) {
    auto m = stun::Message::Decode(data);
    if (m) onStun(b, li, peer, *m);
    return;
  }
  deliver(b, li, peer, data);
}

void IceAgent::Impl::onStun(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
  if (m.cls() == stun::kRequest) return handleRequest(b, li, from, m);
  if (m.cls() == stun::kSuccess || m.cls() == stun::kError) return handleResponse(b, li, from, m);
}

// Under mu: counts a datagram for the layer above on its pair; false when
// it did not come over a pair that passed a check.
bool IceAgent::Impl::countReceived(int li, const SocketAddress& from, size_t size) {
  // The selected pair first: the data path, among up to kMaxPairs pairs.
  if (selected >= 0) {
    Pair& p = pairs[selected];
    if (remotes[p.remote].addr == from && locals[p.local].base == locals[li].base && (p.valid || p.heard)) {
      p.stats.bytesReceived += size;
      p.stats.packetsReceived++;
      return true;
    }
  }
  int ri = findRemote(from);
  if (ri < 0) return false;
  for (auto& p : pairs)
    if (p.remote == ri && locals[p.local].base == locals[li].base && (p.valid || p.heard)) {
      p.stats.bytesReceived += size;
      p.stats.packetsReceived++;
      return true;
    }
  return false;
}

// Datagrams for the layer above, only from pairs that passed a check.
void IceAgent::Impl::deliver(Batch& b, int li, const SocketAddress& from, const std::vector<uint8_t>& data) {
  if (!stun::IsDtls(data) || !countReceived(li, from, data.size())) return;
  b.after.push_back([self = shared_from_this(), data] {
    std::shared_ptr<ReceiveHandler> h;
    {
      std::lock_guard lk(self->hmu);
      h = self->onReceive;
      if (!h || !*h) {
        if (self->early.size() < kMaxEarlyData) self->early.push_back(data);
        return;
      }
    }
    (*h)(data);
  });
}

void IceAgent::Impl::close() {
  std::vector<std::shared_ptr<Relay>> rels;
  std::shared_ptr<Timer> t1, t2;
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    state = IceConnectionState::Closed;
    selected = -1;
    rels = relays;
    t1 = tick;
    t2 = gatherTimer;
  }
  if (t1) t1->Stop();
  if (t2) t2->Stop();
  for (auto& r : rels) {
    if (r->client) r->client->Release();
    // The writer closes the stream once the release has left (within its write limit).
    if (r->out) r->out->Close();
    else if (r->conn) r->conn->Close();
  }
  life.second(ErrAgentClosed);
  // The closed notice is the last one the handler sees.
  post([this](Batch& b) { emit(b, &Impl::onState, IceConnectionState::Closed); }, false, true);
  {
    std::lock_guard lk(qmu);
    stopWorker = true;
  }
  qcv.notify_all();
  if (std::this_thread::get_id() == workerId) worker.detach();
  else if (worker.joinable()) worker.join();
  joinReaders();
  tasks.Join();
  if (ownProvider) ownProvider->Close();
  // A supplied provider's sockets stay open, but no longer held here: they
  // go once their owner lets them go, whoever still holds the agent.
  std::lock_guard lk(mu);
  for (auto& s : socks) {
    s.dead = true;
    s.sock.reset();
  }
  for (auto& r : relays) {
    r->dead = true;
    r->client.reset();
  }
  provider.reset();
  ownProvider.reset();
  cfg.sockets.reset();
}

Result<std::shared_ptr<IceAgent>> IceAgent::Create(IceAgentConfig config) {
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(config);
  impl->clock = impl->cfg.clock ? impl->cfg.clock : Clock::Real();
  impl->life = WithCancel(Context::WithClock(impl->clock));
  impl->dialer = impl->cfg.dialer ? impl->cfg.dialer : std::make_shared<NetDialer>();
  impl->resolve = impl->cfg.resolver ? impl->cfg.resolver : HostResolver([](const Context&, const std::string& host) { return SystemLookup(host); });
  if (impl->cfg.sockets) {
    impl->provider = impl->cfg.sockets;
  } else {
    impl->ownProvider = UdpSocketProvider::ForInterfaces(impl->cfg.includeLoopback);
    impl->provider = impl->ownProvider;
  }
  impl->local = impl->cfg.localCredentials;
  if (impl->local.ufrag.empty()) impl->local.ufrag = randomText(8);
  if (impl->local.pwd.empty()) impl->local.pwd = randomText(24);
  if (impl->local.ufrag.size() < 4 || impl->local.ufrag.size() > 256 || impl->local.pwd.size() < 22 ||
      impl->local.pwd.size() > 256)
    return Fail("ice agent: local ufrag must have 4..256 and pwd 22..256 characters");
  for (const auto& s : impl->cfg.iceServers)
    for (const auto& u : s.urls)
      if (auto p = ParseStunUri(u); !p) return Fail(Error::Wrap(p.error(), "ice server " + u));
  impl->tieBreaker = impl->cfg.tieBreaker ? impl->cfg.tieBreaker : random64();
  impl->role = impl->cfg.role;
  Impl* raw = impl.get();
  impl->worker = std::thread([self = impl] { self->run(); });
  impl->workerId = impl->worker.get_id();
  {
    std::lock_guard lk(raw->mu);
    raw->armTick();
  }
  return std::shared_ptr<IceAgent>(new IceAgent(std::move(impl)));
}

IceAgent::~IceAgent() { Close(); }

IceCredentials IceAgent::LocalCredentials() const { return impl_->local; }

IceCredentials IceAgent::RemoteCredentials() const {
  std::lock_guard lk(impl_->mu);
  return impl_->remote;
}

IceRole IceAgent::Role() const {
  std::lock_guard lk(impl_->mu);
  return impl_->role;
}

IceConnectionState IceAgent::State() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

IceGatheringState IceAgent::GatheringState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->gathering;
}

void IceAgent::OnCandidate(CandidateHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->onCandidate = std::make_shared<CandidateHandler>(std::move(h));
}

void IceAgent::OnStateChange(StateHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->onState = std::make_shared<StateHandler>(std::move(h));
}

void IceAgent::OnSelectedPairChange(PairHandler h) {
  std::lock_guard lk(impl_->hmu);
  impl_->onPair = std::make_shared<PairHandler>(std::move(h));
}

void IceAgent::OnReceive(ReceiveHandler h) {
  std::deque<std::vector<uint8_t>> held;
  {
    std::lock_guard lk(impl_->hmu);
    impl_->onReceive = std::make_shared<ReceiveHandler>(std::move(h));
    if (*impl_->onReceive) held.swap(impl_->early);
    if (held.empty()) return;
    impl_->replaying = true;
  }
  impl_->post([self = impl_, held](Impl::Batch& b) {
    b.after.push_back([self, held] {
      std::shared_ptr<ReceiveHandler> h;
      {
        std::lock_guard lk(self->hmu);
        h = self->onReceive;
      }
      for (auto& d : held)
        if (h && *h) (*h)(d);
      std::lock_guard lk(self->hmu);
      self->replaying = false;
    });
  });
}

Status IceAgent::GatherCandidates() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrAgentClosed);
    if (impl_->gatherStarted) return Ok();
    impl_->gatherStarted = true;
  }
  auto socks = impl_->provider->Sockets();
  if (!socks) return Fail(Error::Wrap(socks.error(), "ice gather"));
  impl_->post([raw = impl_.get(), list = *socks](Impl::Batch& b) { raw->startGathering(b, list); });
  return Ok();
}

std::vector<IceCandidate> IceAgent::LocalCandidates() const {
  std::lock_guard lk(impl_->mu);
  std::vector<IceCandidate> out;
  for (auto& l : impl_->locals)
    if (l.c.type != CandidateType::PeerReflexive && !l.dead) out.push_back(l.c);
  return out;
}

Status IceAgent::SetRemoteCredentials(const IceCredentials& remote) {
  if (remote.ufrag.empty() || remote.pwd.empty() || remote.ufrag.size() > 256 || remote.pwd.size() > 256)
    return Fail("ice agent: bad remote credentials");
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return Fail(ErrAgentClosed);
  if (!impl_->remote.ufrag.empty() && impl_->remote != remote) return Fail("ice agent: remote credentials already set");
  impl_->remote = remote;
  // Candidates of another generation that arrived early are dropped.
  auto* raw = impl_.get();
  impl_->post([raw](Impl::Batch& b) {
    for (auto& p : raw->pairs) {
      const auto& rc = raw->remotes[p.remote].c;
      if (!rc.ufrag.empty() && rc.ufrag != raw->remote.ufrag) p.st = Impl::PairState::Failed;
    }
    if (raw->started && raw->state == IceConnectionState::New) raw->setState(b, IceConnectionState::Checking);
    raw->checkSoon(b);
  });
  return Ok();
}

Status IceAgent::AddRemoteCandidate(const IceCandidate& candidate, std::string_view ufrag) {
  IceCandidate c = candidate;
  if (!ufrag.empty()) {
    if (!c.ufrag.empty() && c.ufrag != ufrag) return Fail(ErrCandidateUfrag);
    c.ufrag = std::string(ufrag);
  }
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrAgentClosed);
    if (!c.ufrag.empty() && !impl_->remote.ufrag.empty() && c.ufrag != impl_->remote.ufrag) return Fail(ErrCandidateUfrag);
    if (c.component != 1 || c.protocol != "udp" || !c.Endpoint()) return Ok();
    if (c.Endpoint()->ip.IsUnspecified() || c.Endpoint()->ip.IsMulticast() || c.port == 0) return Ok();
    if (impl_->remotes.size() >= Impl::kMaxRemoteCandidates) return Fail("too many remote candidates");
  }
  impl_->post([raw = impl_.get(), c](Impl::Batch& b) { (void)raw->addRemote(b, c); });
  return Ok();
}

Status IceAgent::AddRemoteCandidate(std::string_view text, std::string_view ufrag) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ')) t.remove_prefix(1);
  if (t.empty() || t == "a=end-of-candidates" || t == "end-of-candidates") {
    {
      std::lock_guard lk(impl_->mu);
      if (!ufrag.empty() && !impl_->remote.ufrag.empty() && ufrag != impl_->remote.ufrag) return Fail(ErrCandidateUfrag);
    }
    AddRemoteEndOfCandidates();
    return Ok();
  }
  auto c = IceCandidate::Parse(t);
  if (!c) return Fail(c.error());
  return AddRemoteCandidate(*c, ufrag);
}

void IceAgent::AddRemoteEndOfCandidates() {
  impl_->post([raw = impl_.get()](Impl::Batch& b) {
    raw->remoteEnd = true;
    raw->evaluate(b);
  });
}

Status IceAgent::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return Fail(ErrAgentClosed);
  if (impl_->started) return Ok();
  impl_->started = true;
  impl_->post([raw = impl_.get()](Impl::Batch& b) {
    if (!raw->remote.pwd.empty() && raw->state == IceConnectionState::New) raw->setState(b, IceConnectionState::Checking);
    raw->checkSoon(b);
  });
  return Ok();
}

Result<IceAgent::Impl::SendRoute> IceAgent::Impl::sendRoute(size_t packets, size_t bytes) {
  std::lock_guard lk(mu);
  if (closed) return Fail(ErrAgentClosed);
  if (selected < 0) return Fail(ErrNoSelectedPair);
  auto& p = pairs[selected];
  const auto& l = locals[p.local];
  SendRoute r;
  r.to = remotes[p.remote].addr;
  if (l.relay >= 0) r.turn = relays[l.relay]->client;
  else r.sock = socks[l.sock].sock;
  p.stats.bytesSent += bytes;
  p.stats.packetsSent += packets;
  return r;
}

Status IceAgent::Send(std::span<const uint8_t> datagram) {
  auto r = impl_->sendRoute(1, datagram.size());
  if (!r) return Fail(r.error());
  auto& [sock, turn, to] = *r;
  if (turn) return turn->SendTo(to, datagram);
  auto st = impl_->writeSocket(sock, to, datagram);
  if (!st) return Fail(Error::Wrap(st.error(), "ice send"));
  return Ok();
}

Status IceAgent::SendMany(std::span<const std::span<const uint8_t>> datagrams) {
  size_t bytes = 0;
  for (auto d : datagrams) bytes += d.size();
  auto r = impl_->sendRoute(datagrams.size(), bytes);
  if (!r) return Fail(r.error());
  auto& [sock, turn, to] = *r;
  if (turn) {
    Status result = Ok();
    for (auto d : datagrams) {
      auto st = turn->SendTo(to, d);
      if (!st && result) result = st;
    }
    return result;
  }
  if (impl_->cfg.admit) {
    for (auto d : datagrams) {
      auto st = impl_->writeSocket(sock, to, d);
      if (!st && errors::Is(st.error(), ErrSocketClosed)) return Fail(Error::Wrap(st.error(), "ice send"));
    }
    return Ok();
  }
  auto st = sock->SendToMany(to, datagrams);
  if (!st && errors::Is(st.error(), ErrSocketClosed)) return Fail(Error::Wrap(st.error(), "ice send"));
  return Ok();
}

std::optional<CandidatePairInfo> IceAgent::SelectedPair() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->selected < 0) return std::nullopt;
  return impl_->info(impl_->pairs[impl_->selected]);
}

void IceAgent::Close() { impl_->close(); }

}  // namespace pelorvane::core::webrtc
