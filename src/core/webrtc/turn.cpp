/*
 * Runs the request exchanges of a TURN client, keeps its allocation, permissions and channels, and
 * cuts a TCP/TLS stream into frames. A request registers a Pending under its transaction id,
 * writes its bytes and waits; HandleInbound finds that entry and delivers the answer, so inbound
 * messages must keep being fed while a request waits. Allocate has to come first, because its
 * challenge yields the realm, nonce and key the other requests need. Impl::mu guards the shared
 * maps and credentials and is released before the writer or the data handler runs. A timer starts
 * maintenance rounds that renew what has aged, until Close.
 */
#include "core/webrtc/turn.h"

#include <map>
#include <mutex>

#include "base/chan.h"
#include "base/task.h"
#include "core/webrtc/stun.h"

namespace pelorvane::core::webrtc {

const Error ErrTurnClosed = Error::New("turn client closed");
const Error ErrTurnTimeout = Error::New("turn request timed out");
const Error ErrTurnRejected = Error::New("turn request rejected");
const Error ErrTurnIntegrity = Error::New("turn response failed integrity check");

namespace {

// These numbers put 0x40 to 0x4F in the first byte of a frame, the 64..79 range IsChannelData
// tests for, so ChannelData can be told from STUN by one byte.
constexpr uint16_t kFirstChannel = 0x4000;
constexpr uint16_t kLastChannel = 0x4FFF;
// A TURN server drops permissions after 300 seconds and channel bindings after 600. Renewing at
// 240 and 540 leaves a minute, which covers a tick that just misses the mark and has to wait 30
// seconds for the next.
constexpr auto kPermissionRefresh = std::chrono::seconds(240);
constexpr auto kChannelRefresh = std::chrono::seconds(540);
constexpr auto kMaintainTick = std::chrono::seconds(30);
constexpr uint8_t kUdpTransport = 17;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

struct TurnClient::Impl : std::enable_shared_from_this<Impl> {
  // State of one attempt in flight. transact, the pending map and Close can hold it at once, hence
  // shared ownership, while timers hold it weakly so they cannot prolong it. The encoded bytes are
  // kept so that a retransmission repeats the same transaction id.
  struct Pending {
    Chan<stun::Message> ch{1};
    std::vector<uint8_t> bytes;
    std::shared_ptr<Timer> timer;
    Duration next{};
  };
  struct Channel {
    uint16_t number;
    TimePoint bound;
  };

  TurnClientConfig cfg;
  Writer writer;
  std::shared_ptr<Clock> clock;

  mutable std::mutex mu;
  bool closed = false;
  std::string realm, nonce;
  std::vector<uint8_t> key;
  std::map<stun::TransactionId, std::shared_ptr<Pending>> pending;
  std::optional<TurnAllocation> alloc;
  TimePoint allocRefreshed{};
  std::map<IpAddress, TimePoint> permissions;
  // Outbound lookup, filled only after a bind succeeds; channelPeers is the inbound lookup and is
  // filled before the bind request goes out.
  std::map<SocketAddress, Channel> channels;
  std::map<uint16_t, SocketAddress> channelPeers;
  uint16_t nextChannel = kFirstChannel;
  // Shared so that HandleInbound can copy the pointer under mu and call the handler after
  // unlocking, even if OnData replaces it meanwhile.
  std::shared_ptr<DataHandler> onData;
  std::shared_ptr<Timer> maintainTimer;
  // Set by the tick that spawns maintain and cleared when that round ends, so two rounds do not
  // overlap.
  bool maintaining = false;
  TaskGroup tasks;
  // Context of the maintenance requests. Close cancels it, so the destructor's Join need not sit
  // out their timeouts.
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());

  // Sends the stored bytes again and doubles the wait. With the default 250 ms start, copies go
  // out at about 250, 750, 1750 and 3750 ms; the next would be due at 7750, past the 5 second
  // request timeout.
  void retransmit(const std::weak_ptr<Pending>& wp) {
    auto p = wp.lock();
    if (!p) return;
    {
      std::lock_guard lk(mu);
      // transact and Close both close the channel when a request is over, which ends the chain of
      // timers.
      if (closed || p->ch.Closed()) return;
    }
    (void)writer(p->bytes);
    p->next *= 2;
    std::weak_ptr<Impl> self = weak_from_this();
    p->timer = clock->AfterFunc(p->next, [self, wp] {
      if (auto s = self.lock()) s->retransmit(wp);
    });
  }

  // One request/response exchange with authentication, stale-nonce retry and
  // integrity checking of the answer.
  Result<stun::Message> transact(const Context& ctx, const std::function<void(stun::Message&)>& fill, uint16_t method,
                                 bool needAuth) {
    // A first Allocate normally takes two passes: unsigned, answered with 401, then signed. The
    // limit of four stops a server that keeps answering with new nonces. Each pass builds a new
    // request and so gets a new transaction id.
    for (int attempt = 0; attempt < 4; attempt++) {
      stun::Message m = stun::Message::Request(stun::Method(method));
      fill(m);
      std::vector<uint8_t> k;
      {
        std::lock_guard lk(mu);
        if (closed) return Fail(ErrTurnClosed);
        if (!key.empty()) {
          m.AddString(stun::kUsername, cfg.username).AddString(stun::kRealm, realm).AddString(stun::kNonce, nonce);
          // The answer must be checked with the key this attempt was signed with, and another
          // request may replace the shared key while this one waits.
          k = key;
        } else if (needAuth) {
          return Fail(Error::Wrap(ErrTurnRejected, "no credentials learnt yet"));
        }
      }
      auto p = std::make_shared<Pending>();
      p->bytes = m.Encode(k, true);
      {
        // Registered before writing, since the answer may arrive before the writer returns. closed
        // is tested again because Close empties the map only once: an entry added after that would
        // not be woken by it.
        std::lock_guard lk(mu);
        if (closed) return Fail(ErrTurnClosed);
        pending[m.transactionId()] = p;
      }
      auto [tctx, cancel] = WithTimeout(ctx, cfg.requestTimeout);
      ScopedCancel guard(cancel);
      Status sent = writer(p->bytes);
      // A stream transport already delivers reliably, so only datagram transports start the
      // retransmit timer.
      if (sent && !cfg.stream) {
        p->next = cfg.firstRetransmit;
        std::weak_ptr<Impl> self = weak_from_this();
        std::weak_ptr<Pending> wp = p;
        p->timer = clock->AfterFunc(p->next, [self, wp] {
          if (auto s = self.lock()) s->retransmit(wp);
        });
      }
      std::optional<stun::Message> resp;
      if (sent) resp = p->ch.Recv(tctx);
      {
        // Once this block is done a late answer finds no entry, and a retransmission that takes mu
        // afterwards sees the closed channel and stops.
        std::lock_guard lk(mu);
        pending.erase(m.transactionId());
        p->ch.Close();
      }
      if (p->timer) p->timer->Stop();
      if (!sent) return Fail(Error::Wrap(sent.error(), "turn write"));
      // No answer can mean three things, tested in this order: the client was closed, the caller's
      // context ended, or only the inner request timeout ran out.
      if (!resp) {
        std::lock_guard lk(mu);
        if (closed) return Fail(ErrTurnClosed);
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail(ErrTurnTimeout);
      }
      if (resp->method() != method) return Fail(Error::Wrap(ErrTurnRejected, "response of another method"));
      if (resp->cls() == stun::kSuccess) {
        if (!k.empty() && !resp->VerifyIntegrity(k)) return Fail(ErrTurnIntegrity);
        // A success to an unsigned request cannot be verified, so it is refused even though the
        // server granted it.
        if (k.empty()) return Fail(Error::Wrap(ErrTurnIntegrity, "server granted without a credential challenge"));
        return *resp;
      }
      auto ec = resp->GetErrorCode();
      if (!ec) return Fail(Error::Wrap(ErrTurnRejected, "error response without ERROR-CODE"));
      // 401 carries a realm, from which the key is derived anew; 438 replaces only the nonce and
      // keeps the key. Either way the next pass signs with the new values.
      if (ec->code == 401 || ec->code == 438) {
        auto r = resp->GetString(stun::kRealm);
        auto n = resp->GetString(stun::kNonce);
        if (!n || n->empty()) return Fail(Error::Wrap(ErrTurnRejected, "challenge without nonce"));
        std::lock_guard lk(mu);
        if (ec->code == 401) {
          if (!r || r->empty()) return Fail(Error::Wrap(ErrTurnRejected, "challenge without realm"));
          // A second 401 with credentials already sent means they were refused.
          if (!k.empty() && *r == realm) return Fail(Error::Wrap(ErrTurnRejected, fmt::format("401 {}", ec->reason)));
          realm = *r;
          key = stun::LongTermKey(cfg.username, realm, cfg.password);
        } else if (key.empty()) {
          return Fail(Error::Wrap(ErrTurnRejected, "stale nonce before a challenge"));
        }
        nonce = *n;
        continue;
      }
      return Fail(Error::Wrap(ErrTurnRejected, fmt::format("{} {}", ec->code, ec->reason)));
    }
    return Fail(Error::Wrap(ErrTurnRejected, "too many challenges"));
  }

  // The timer fires once. Allocate arms it and maintain arms it again at its end, so the 30
  // seconds count from the end of a round. It locks mu itself, so callers must not hold it.
  void armMaintain() {
    std::weak_ptr<Impl> self = weak_from_this();
    std::lock_guard lk(mu);
    if (closed || !cfg.autoRefresh) return;
    maintainTimer = clock->AfterFunc(kMaintainTick, [self] {
      auto s = self.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->closed || s->maintaining) return;
      s->maintaining = true;
      // The raw pointer is enough because the destructor joins the tasks before it lets go of
      // impl_, and the closed test above keeps ticks from spawning after Close.
      s->tasks.Spawn("turn-refresh", [raw = s.get()] { raw->maintain(); });
    });
  }

  void maintain() {
    TimePoint now = clock->Now();
    bool refreshAlloc = false;
    std::vector<IpAddress> perms;
    std::vector<SocketAddress> chans;
    {
      std::lock_guard lk(mu);
      if (alloc) {
        // Renews 90 seconds before expiry, or at half time for short lifetimes: 600 seconds gives
        // max(300, 510) = 510, and 120 seconds gives max(60, 30) = 60.
        Duration due = std::max<Duration>(alloc->lifetime / 2, alloc->lifetime - std::chrono::seconds(90));
        refreshAlloc = now - allocRefreshed >= due;
      }
      // Due entries are copied out because the renewals below lock mu themselves and write to
      // these maps.
      for (auto& [ip, t] : permissions)
        if (now - t >= kPermissionRefresh) perms.push_back(ip);
      for (auto& [peer, c] : channels)
        if (now - c.bound >= kChannelRefresh) chans.push_back(peer);
    }
    const Context& ctx = life.first;
    if (refreshAlloc) {
      Duration lifetime;
      {
        std::lock_guard lk(mu);
        lifetime = alloc ? alloc->lifetime : Duration(std::chrono::seconds(600));
      }
      (void)refresh(ctx, lifetime);
    }
    // Results can be ignored: a failed renewal leaves the old timestamp, so the entry is due again
    // in the next round. All permissions share one request, while each channel needs its own.
    if (!perms.empty()) (void)createPermission(ctx, perms);
    for (auto& c : chans) (void)channelBind(ctx, c);
    {
      std::lock_guard lk(mu);
      maintaining = false;
    }
    armMaintain();
  }

  Status refresh(const Context& ctx, Duration lifetime) {
    // Rounds down to whole seconds, so 1500 ms asks for 1.
    auto secs = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
    auto r = transact(ctx, [&](stun::Message& m) { m.AddU32(stun::kLifetime, secs); }, stun::kRefresh, true);
    if (!r) return Fail(Error::Wrap(r.error(), "turn refresh"));
    std::lock_guard lk(mu);
    allocRefreshed = clock->Now();
    if (alloc) {
      // The server may grant another lifetime than the one asked for; its figure sets when the
      // next refresh is due.
      if (auto l = r->GetU32(stun::kLifetime)) alloc->lifetime = std::chrono::seconds(*l);
    }
    return Ok();
  }

  Status createPermission(const Context& ctx, const std::vector<IpAddress>& peers) {
    if (peers.empty()) return Ok();
    auto r = transact(
        ctx,
        [&](stun::Message& m) {
          // Permissions hold per IP address, whatever the port, so the port is sent as 0.
          for (auto& ip : peers) m.AddXorAddress(stun::kXorPeerAddress, SocketAddress{ip, 0});
        },
        stun::kCreatePermission, true);
    if (!r) return Fail(Error::Wrap(r.error(), "turn create permission"));
    std::lock_guard lk(mu);
    // Stored unmapped so that an IPv4-mapped IPv6 address and the plain IPv4 address share one
    // entry; HasPermission unmaps its argument to match.
    for (auto& ip : peers) permissions[ip.Unmapped()] = clock->Now();
    return Ok();
  }

  Status channelBind(const Context& ctx, const SocketAddress& peer) {
    uint16_t number;
    {
      std::lock_guard lk(mu);
      // A renewal must name the number already bound to the peer; a new one is drawn only for a
      // peer without a channel.
      if (auto it = channels.find(peer); it != channels.end()) {
        number = it->second.number;
      } else {
        if (nextChannel > kLastChannel) return Fail(Error::Wrap(ErrTurnRejected, "no channel numbers left"));
        number = nextChannel++;
      }
      // The server may use the channel as soon as it answers, before this
      // task runs again: accept its ChannelData from now on.
      channelPeers[number] = peer;
    }
    auto r = transact(
        ctx,
        [&](stun::Message& m) {
          // The channel number fills the upper 16 bits and the lower 16 stay zero: 0x4000 is sent
          // as 0x40000000.
          m.AddU32(stun::kChannelNumber, uint32_t(number) << 16);
          m.AddXorAddress(stun::kXorPeerAddress, peer);
        },
        stun::kChannelBind, true);
    if (!r) return Fail(Error::Wrap(r.error(), "turn channel bind"));
    std::lock_guard lk(mu);
    // From here on SendTo uses the channel for this peer. A successful bind also installs or
    // renews the server's permission for the peer's address, so that time is recorded too.
    channels[peer] = Channel{number, clock->Now()};
    channelPeers[number] = peer;
    permissions[peer.ip] = clock->Now();
    return Ok();
  }
};

TurnClient::TurnClient(TurnClientConfig config, Writer writer) : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->writer = std::move(writer);
  impl_->clock = impl_->cfg.clock ? impl_->cfg.clock : Clock::Real();
}

// Close must come first: it cancels the context of a running maintenance round, which Join then
// waits for.
TurnClient::~TurnClient() {
  Close();
  impl_->tasks.Join();
}

Result<TurnAllocation> TurnClient::Allocate(const Context& ctx) {
  // needAuth is false because no key exists yet; the unsigned first attempt is what draws the
  // challenge.
  auto r = impl_->transact(
      ctx,
      [](stun::Message& m) {
        uint8_t t[4] = {kUdpTransport, 0, 0, 0};
        m.Add(stun::kRequestedTransport, t);
      },
      stun::kAllocate, false);
  if (!r) return Fail(Error::Wrap(r.error(), "turn allocate"));
  auto relayed = r->GetXorAddress(stun::kXorRelayedAddress);
  if (!relayed) return Fail(Error::Wrap(relayed.error(), "turn allocate: XOR-RELAYED-ADDRESS"));
  if (relayed->ip.IsUnspecified() || relayed->port == 0)
    return Fail(Error::Wrap(ErrTurnRejected, "turn allocate: unusable relayed address"));
  TurnAllocation a;
  a.relayed = SocketAddress{relayed->ip.Unmapped(), relayed->port};
  // The mapped address is optional: without it the allocation still succeeds and mapped keeps its
  // default value.
  if (auto m = r->GetXorAddress(stun::kXorMappedAddress)) a.mapped = SocketAddress{m->ip.Unmapped(), m->port};
  a.lifetime = std::chrono::seconds(r->GetU32(stun::kLifetime).value_or(600));
  {
    std::lock_guard lk(impl_->mu);
    impl_->alloc = a;
    impl_->allocRefreshed = impl_->clock->Now();
  }
  impl_->armMaintain();
  return a;
}

Status TurnClient::Refresh(const Context& ctx, Duration lifetime) { return impl_->refresh(ctx, lifetime); }

Status TurnClient::CreatePermission(const Context& ctx, const std::vector<IpAddress>& peers) {
  return impl_->createPermission(ctx, peers);
}

Status TurnClient::ChannelBind(const Context& ctx, const SocketAddress& peer) { return impl_->channelBind(ctx, peer); }

// Answers from the local record of granted requests, without asking the server.
bool TurnClient::HasPermission(const IpAddress& peer) const {
  std::lock_guard lk(impl_->mu);
  return impl_->permissions.count(peer.Unmapped()) > 0;
}

bool TurnClient::HasChannel(const SocketAddress& peer) const {
  std::lock_guard lk(impl_->mu);
  return impl_->channels.count(peer) > 0;
}

Status TurnClient::SendTo(const SocketAddress& peer, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrTurnClosed);
    if (auto it = impl_->channels.find(peer); it != impl_->channels.end()) {
      // The ChannelData length field has 16 bits, so a longer datagram could not be described.
      if (data.size() > 65535) return Fail("turn send: datagram too large");
      uint16_t n = it->second.number;
      // Header of channel number and data length, high byte first: 300 bytes on channel 0x4001
      // start with 40 01 01 2C.
      out = {uint8_t(n >> 8), uint8_t(n), uint8_t(data.size() >> 8), uint8_t(data.size())};
      out.insert(out.end(), data.begin(), data.end());
      // Padding is not counted in the length field: 5 data bytes make 9 with the header and go out
      // as 12, with the length still 5.
      if (impl_->cfg.stream)
        while (out.size() % 4) out.push_back(0);
    }
  }
  // Empty only when the peer has no channel, since ChannelData has at least its 4-byte header,
  // even for an empty datagram.
  if (out.empty()) {
    stun::Message m(stun::kSend, stun::kIndication, stun::NewTransactionId());
    m.AddXorAddress(stun::kXorPeerAddress, peer).Add(stun::kData_, data);
    out = m.Encode();
  }
  return impl_->writer(out);
}

void TurnClient::OnData(DataHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onData = h ? std::make_shared<DataHandler>(std::move(h)) : nullptr;
}

Status TurnClient::HandleInbound(std::span<const uint8_t> msg) {
  if (stun::IsChannelData(msg)) {
    if (msg.size() < 4) return Fail("turn: short ChannelData");
    uint16_t number = get16(msg.data()), len = get16(msg.data() + 2);
    // A message longer than its length field says is accepted, as it may carry padding; only len
    // bytes reach the handler.
    if (size_t(len) + 4 > msg.size()) return Fail("turn: truncated ChannelData");
    SocketAddress peer;
    std::shared_ptr<DataHandler> h;
    {
      std::lock_guard lk(impl_->mu);
      auto it = impl_->channelPeers.find(number);
      if (it == impl_->channelPeers.end()) return Ok();  // unknown channel: dropped
      peer = it->second;
      h = impl_->onData;
    }
    if (h) (*h)(peer, msg.subspan(4, len));
    return Ok();
  }
  auto m = stun::Message::Decode(msg);
  if (!m) return Fail(m.error());
  if (m->cls() == stun::kIndication) {
    if (m->method() != stun::kData) return Ok();
    auto peer = m->GetXorAddress(stun::kXorPeerAddress);
    const stun::Attribute* data = m->Find(stun::kData_);
    if (!peer || !data) return Fail(Error::Wrap(stun::ErrMalformed, "Data indication without peer or data"));
    std::shared_ptr<DataHandler> h;
    {
      std::lock_guard lk(impl_->mu);
      h = impl_->onData;
    }
    if (h) (*h)(SocketAddress{peer->ip.Unmapped(), peer->port}, data->value);
    return Ok();
  }
  if (m->cls() == stun::kRequest) return Ok();
  std::shared_ptr<Impl::Pending> p;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->pending.find(m->transactionId());
    if (it == impl_->pending.end()) return Ok();  // late or foreign answer
    p = it->second;
  }
  // Retransmissions can bring several answers to one transaction; the channel has one slot because
  // transact reads just one.
  p->ch.TrySend(std::move(*m));
  return Ok();
}

void TurnClient::Release() {
  std::vector<uint8_t> bytes;
  {
    std::lock_guard lk(impl_->mu);
    // Without an allocation there is nothing to give up, and without a key the request could not
    // be signed. The request is not put in pending, so its answer is dropped as unknown.
    if (!impl_->closed && impl_->alloc && !impl_->key.empty()) {
      stun::Message m = stun::Message::Request(stun::kRefresh);
      m.AddU32(stun::kLifetime, 0)
          .AddString(stun::kUsername, impl_->cfg.username)
          .AddString(stun::kRealm, impl_->realm)
          .AddString(stun::kNonce, impl_->nonce);
      bytes = m.Encode(impl_->key, true);
    }
  }
  if (!bytes.empty()) (void)impl_->writer(bytes);
  Close();
}

// Only the first call does the work, so Release followed by the destructor is fine. Requests and
// timer are moved out under mu and stopped after unlocking.
void TurnClient::Close() {
  std::map<stun::TransactionId, std::shared_ptr<Impl::Pending>> pend;
  std::shared_ptr<Timer> t;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    pend.swap(impl_->pending);
    t = std::move(impl_->maintainTimer);
  }
  impl_->life.second(ErrTurnClosed);
  if (t) t->Stop();
  for (auto& [id, p] : pend) {
    p->ch.Close();
    if (p->timer) p->timer->Stop();
  }
}

std::optional<TurnAllocation> TurnClient::allocation() const {
  std::lock_guard lk(impl_->mu);
  return impl_->alloc;
}

// bad_ is final, since a stream that has lost its frame boundaries offers no place to start again.
// The limit of 262144 buffered bytes is about four of the largest STUN messages (65555 bytes), so
// the caller should drain Next after each Append.
bool TurnStreamFramer::Append(std::span<const uint8_t> bytes) {
  if (bad_) return false;
  if (buf_.size() + bytes.size() > 4 * 65536) {
    bad_ = true;
    return false;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (!buf_.empty() && !(buf_[0] < 4 || stun::IsChannelData(buf_))) bad_ = true;
  return !bad_;
}

std::optional<std::vector<uint8_t>> TurnStreamFramer::Next() {
  // Both frame kinds keep their length in bytes 2 and 3, so four bytes are enough to size either
  // one.
  if (bad_ || buf_.size() < 4) return std::nullopt;
  size_t len = get16(buf_.data() + 2);
  size_t frame, consumed;
  if (buf_[0] < 4) {
    // The STUN length leaves out the 20-byte header: a length of 8 means a frame of 28 bytes.
    frame = consumed = stun::kHeaderSize + len;
  } else if (stun::IsChannelData(buf_)) {
    frame = 4 + len;
    // Rounds up to a multiple of 4: 5 data bytes give a frame of 9 and 12 consumed. The padding is
    // removed from the stream but not returned.
    consumed = (frame + 3) & ~size_t(3);
  } else {
    bad_ = true;
    return std::nullopt;
  }
  // Waits for the padding as well; otherwise its bytes would later be taken for the start of a
  // frame.
  if (buf_.size() < consumed) return std::nullopt;
  std::vector<uint8_t> out(buf_.begin(), buf_.begin() + frame);
  buf_.erase(buf_.begin(), buf_.begin() + consumed);
  // Tests the start of the next frame early. The frame just cut is still returned, and the error
  // shows in the next Append.
  if (!buf_.empty() && !(buf_[0] < 4 || stun::IsChannelData(buf_))) bad_ = true;
  return out;
}

// One read may hold part of a frame or several, so all complete frames are handled before the next
// read. The loop has no success exit: it returns the error from the read, the framing or handle.
Status PumpTurnStream(const Context& ctx, StreamConn& conn,
                      const std::function<Status(std::span<const uint8_t>)>& handle) {
  TurnStreamFramer framer;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = conn.Read(ctx, buf);
    if (!n) return Fail(n.error());
    if (!framer.Append(std::span(buf.data(), *n))) return Fail("turn stream: unknown framing");
    while (auto f = framer.Next()) {
      if (auto s = handle(*f); !s) return s;
    }
  }
}

}  // namespace pelorvane::core::webrtc
