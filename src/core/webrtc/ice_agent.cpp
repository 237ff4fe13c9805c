#include "core/webrtc/ice_agent.h"

#include <netdb.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/task.h"
#include "core/webrtc/stun.h"
#include "core/webrtc/stun_uri.h"
#include "core/webrtc/turn.h"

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

constexpr size_t kMaxRemoteCandidates = 100;
constexpr size_t kMaxPairs = 200;
constexpr size_t kMaxQueuedPackets = 2048;
constexpr size_t kMaxEarlyData = 32;
constexpr size_t kRecvBuffer = 65536;
constexpr auto kGatherRetransmit = std::chrono::milliseconds(250);
constexpr auto kGatherGiveUp = std::chrono::milliseconds(2500);
constexpr auto kCheckRtoFirst = std::chrono::milliseconds(250);
constexpr auto kCheckRtoMax = std::chrono::milliseconds(1600);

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

std::string foundationOf(CandidateType t, const IpAddress& base, std::string_view server) {
  std::string key = std::string(CandidateTypeName(t)) + "|" + base.ToString() + "|" + std::string(server);
  uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return std::to_string(h);
}

Result<std::vector<IpAddress>> systemResolve(const Context&, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("resolve {}: {}", host, gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next)
    if (auto sa = SocketAddress::FromSockaddr(a->ai_addr))
      if (std::find(out.begin(), out.end(), sa->ip) == out.end()) out.push_back(sa->ip);
  ::freeaddrinfo(res);
  if (out.empty()) return Failf("resolve {}: no addresses", host);
  return out;
}

}  // namespace

struct IceAgent::Impl : std::enable_shared_from_this<Impl> {
  // ---- configuration ----
  IceAgentConfig cfg;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SocketProvider> provider;
  std::shared_ptr<UdpSocketProvider> ownProvider;
  std::shared_ptr<Dialer> dialer;
  HostResolver resolve;
  IceCredentials local;
  uint64_t tieBreaker = 0;

  // ---- worker ----
  struct Batch;
  using Job = std::function<void(Batch&)>;
  std::mutex qmu;
  std::condition_variable qcv;
  struct Queued {
    Job job;
    bool packet = false;  // counts against the packet bound
    bool always = false;  // runs even after close
  };
  std::deque<Queued> queue;
  size_t queuedPackets = 0;
  bool stopWorker = false;
  std::thread worker;
  std::thread::id workerId;
  TaskGroup tasks;
  std::pair<Context, CancelFunc> life = WithCancel(Context::Background());

  // ---- state, under mu ----
  mutable std::mutex mu;
  IceRole role = IceRole::Controlling;
  IceConnectionState state = IceConnectionState::New;
  IceGatheringState gathering = IceGatheringState::New;
  IceCredentials remote;
  bool started = false, closed = false, remoteEnd = false;

  struct Sock {
    std::shared_ptr<PacketSocket> sock;
    SocketAddress addr;
    bool dead = false;
  };
  std::vector<Sock> socks;

  struct Relay {
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<StreamConn> conn;  // TCP/TLS; null over UDP
    int sock = -1;                     // UDP: the socket it shares
    SocketAddress server;
    std::string proto;  // "udp", "tcp", "tls"
    int cand = -1;
    bool dead = false;
    std::set<IpAddress> permPending, permFailed;
  };
  std::vector<std::shared_ptr<Relay>> relays;

  struct Local {
    IceCandidate c;
    SocketAddress addr;
    SocketAddress base;
    int sock = -1;
    int relay = -1;
    bool dead = false;
  };
  std::vector<Local> locals;

  struct Remote {
    IceCandidate c;
    SocketAddress addr;
  };
  std::vector<Remote> remotes;

  enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };
  struct Pair {
    int local = -1, remote = -1;
    PairState st = PairState::Frozen;
    std::string foundation;
    uint64_t prio = 0;
    bool valid = false;          // a check on it succeeded
    bool nominated = false;
    bool nominateOnSuccess = false;  // controlled: USE-CANDIDATE seen before success
    bool nominating = false;         // controlling: a USE-CANDIDATE check is out
    bool heard = false;              // an authenticated request arrived on it
    bool consentLost = false;
    TimePoint lastConsent{};
    CandidatePairInfo stats;
  };
  std::vector<Pair> pairs;
  std::deque<int> triggered;

  enum class TxnKind { Gather, Check, Consent };
  struct Txn {
    TxnKind kind;
    int pair = -1;
    int sock = -1;
    SocketAddress to;
    std::vector<uint8_t> bytes;
    TimePoint first, last;
    Duration rto{};
    bool useCandidate = false;
    std::string server;  // gathering: the STUN URL
  };
  std::map<stun::TransactionId, Txn> txns;

  int selected = -1;
  std::optional<TimePoint> firstValidAt;
  TimePoint nextConsent{};
  int gatherPending = 0;
  bool gatherStarted = false;
  std::shared_ptr<Timer> tick;
  std::shared_ptr<Timer> gatherTimer;

  // ---- handlers ----
  std::mutex hmu;
  std::shared_ptr<CandidateHandler> onCandidate;
  std::shared_ptr<StateHandler> onState;
  std::shared_ptr<PairHandler> onPair;
  std::shared_ptr<ReceiveHandler> onReceive;
  std::deque<std::vector<uint8_t>> early;
  bool replaying = false;  // held datagrams are on their way through the worker

  // Work collected under mu and done after it is released.
  struct Batch {
    struct Out {
      std::shared_ptr<PacketSocket> sock;
      std::shared_ptr<TurnClient> turn;
      SocketAddress to;
      std::vector<uint8_t> data;
    };
    std::vector<Out> sends;
    std::vector<std::function<void()>> after;
  };

  // ================= worker plumbing =================

  void post(Job j, bool packet = false, bool always = false) {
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

  void run() {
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

  void flush(Batch& b) {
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
  Status writeSocket(const std::shared_ptr<PacketSocket>& s, const SocketAddress& to, std::span<const uint8_t> d) {
    if (cfg.admit && !cfg.admit(*s, to, d)) return Ok();
    auto st = s->SendTo(to, d);
    if (!st && errors::Is(st.error(), ErrSocketClosed)) return st;
    return Ok();
  }

  template <typename H, typename... A>
  void emit(Batch& b, std::shared_ptr<H> Impl::*slot, A... args) {
    b.after.push_back([self = shared_from_this(), slot, args...] {
      std::shared_ptr<H> h;
      {
        std::lock_guard lk(self->hmu);
        h = (*self).*slot;
      }
      if (h && *h) (*h)(args...);
    });
  }

  void setState(Batch& b, IceConnectionState s) {
    if (state == s || state == IceConnectionState::Closed) return;
    state = s;
    emit(b, &Impl::onState, s);
  }

  void armTick() {
    std::weak_ptr<Impl> w = weak_from_this();
    tick = clock->AfterFunc(cfg.timings.checkInterval, [w] {
      if (auto s = w.lock()) s->post([raw = s.get()](Batch& b) { raw->onTick(b); });
    });
  }

  // ================= candidates =================

  bool hostAllowed(const SocketAddress& a) const {
    if (cfg.policy == IceTransportPolicy::Relay) return false;
    return cfg.includeLoopback || !a.ip.IsLoopback();
  }

  int addLocal(Batch& b, Local l, bool signal) {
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
    return idx;
  }

  IceCandidate makeCandidate(CandidateType t, const SocketAddress& addr, uint32_t localPref, const std::string& fnd) {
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

  uint32_t hostPref(int sock) const { return uint32_t(65535 - std::min(sock, 255) * 256); }

  void gatherDone(Batch& b) {
    if (--gatherPending > 0 || gathering == IceGatheringState::Complete) return;
    finishGathering(b);
  }

  void finishGathering(Batch& b) {
    if (gathering == IceGatheringState::Complete) return;
    gathering = IceGatheringState::Complete;
    if (gatherTimer) gatherTimer->Stop();
    for (auto it = txns.begin(); it != txns.end();)
      it = it->second.kind == TxnKind::Gather ? txns.erase(it) : std::next(it);
    emit(b, &Impl::onCandidate, std::optional<IceCandidate>());
    evaluate(b);
  }

  void startGathering(Batch& b, std::vector<std::shared_ptr<PacketSocket>> list) {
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
  void resolveThen(const std::string& host, std::function<void(Batch&, Result<std::vector<IpAddress>>)> k) {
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

  void sendGatherBindings(Batch& b, const std::string& url, const std::vector<IpAddress>& ips, uint16_t port) {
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

  void onGatherResponse(Batch& b, const Txn& t, const stun::Message& m) {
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

  bool startRelay(Batch& b, const StunUri& uri, const IceServer& server, const std::vector<IpAddress>& ips, int pref) {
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
        auto client = std::make_shared<TurnClient>(tc, [c, ctx](std::span<const uint8_t> d) {
          auto [wctx, wcancel] = WithTimeout(ctx, std::chrono::seconds(5));
          ScopedCancel g(wcancel);
          return c->WriteAll(wctx, d);
        });
        {
          auto s = w.lock();
          if (!s) return;
          std::lock_guard lk(s->mu);
          if (s->closed) return;
          rel->client = client;
          rel->conn = c;
          s->tasks.Spawn("ice-turn-stream", [w, c, client, relayIdx, ctx] {
            (void)PumpTurnStream(ctx, *c, [&](std::span<const uint8_t> f) {
              (void)client->HandleInbound(f);
              return Ok();
            });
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

  void addRelayCandidate(Batch& b, int relayIdx, const TurnAllocation& a, int pref) {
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
      if (a.mapped.Valid()) {
        l.c.relatedAddress = a.mapped.ip.ToString();
        l.c.relatedPort = a.mapped.port;
        l.c.hasRelated = true;
      }
      l.c.relayProtocol = rel->proto;
      rel->cand = addLocal(b, std::move(l), true);
    }
    gatherDone(b);
  }

  void relayDead(Batch& b, int relayIdx) {
    auto& rel = relays[relayIdx];
    if (rel->dead) return;
    rel->dead = true;
    if (rel->cand >= 0) localDead(b, rel->cand);
  }

  void localDead(Batch& b, int li) {
    locals[li].dead = true;
    for (auto& p : pairs)
      if (p.local == li) p.st = PairState::Failed;
    if (selected >= 0 && pairs[selected].local == li) {
      selected = -1;
      chooseSelected(b);
    }
    evaluate(b);
  }

  void onSocketClosed(Batch& b, int si) {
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

  // ================= remote side and pairs =================

  int findRemote(const SocketAddress& a) const {
    for (size_t i = 0; i < remotes.size(); i++)
      if (remotes[i].addr == a) return int(i);
    return -1;
  }

  uint64_t pairPriority(const Pair& p) const {
    uint64_t l = locals[p.local].c.priority, r = remotes[p.remote].c.priority;
    uint64_t g = role == IceRole::Controlling ? l : r, d = role == IceRole::Controlling ? r : l;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
  }

  int findPair(int li, int ri) const {
    for (size_t i = 0; i < pairs.size(); i++)
      if (pairs[i].local == li && pairs[i].remote == ri) return int(i);
    return -1;
  }

  int addPair(Batch& b, int li, int ri) {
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

  void ensurePermission(Batch& b, int relayIdx, const IpAddress& ip) {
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

  void permissionDone(Batch& b, int relayIdx, const IpAddress& ip, bool ok) {
    auto& rel = relays[relayIdx];
    rel->permPending.erase(ip);
    if (ok) return;
    rel->permFailed.insert(ip);
    for (auto& p : pairs)
      if (locals[p.local].relay == relayIdx && remotes[p.remote].addr.ip == ip) p.st = PairState::Failed;
    evaluate(b);
  }

  bool permissionReady(const Pair& p) const {
    int r = locals[p.local].relay;
    if (r < 0) return true;
    return relays[r]->client && relays[r]->client->HasPermission(remotes[p.remote].addr.ip);
  }

  Status addRemote(Batch& b, IceCandidate c) {
    auto ep = c.Endpoint();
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
    for (size_t li = 0; li < locals.size(); li++) {
      auto t = locals[li].c.type;
      if (t == CandidateType::ServerReflexive || t == CandidateType::PeerReflexive) continue;
      addPair(b, int(li), ri);
    }
    if (state == IceConnectionState::Failed && started) setState(b, IceConnectionState::Checking);
    return Ok();
  }

  // ================= checks =================

  uint32_t prflxPriority(const Local& l) const {
    return CandidatePriority(CandidateType::PeerReflexive, (l.c.priority >> 8) & 0xffff);
  }

  void routeTo(Batch& b, int li, const SocketAddress& to, std::vector<uint8_t> data) {
    const Local& l = locals[li];
    if (l.relay >= 0) {
      auto& rel = relays[l.relay];
      if (!rel->dead && rel->client) b.sends.push_back({nullptr, rel->client, to, std::move(data)});
    } else if (l.sock >= 0 && !socks[l.sock].dead) {
      b.sends.push_back({socks[l.sock].sock, nullptr, to, std::move(data)});
    }
  }

  void sendCheck(Batch& b, int pi, TxnKind kind, bool useCandidate) {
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
    t.rto = kCheckRtoFirst;
    t.useCandidate = useCandidate;
    routeTo(b, p.local, t.to, t.bytes);
    p.stats.requestsSent++;
    if (kind == TxnKind::Check) {
      p.st = PairState::InProgress;
      if (useCandidate) p.nominating = true;
    }
    txns[m.transactionId()] = std::move(t);
  }

  void respond(Batch& b, int li, const SocketAddress& to, const stun::Message& req, int errorCode,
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
  int localFor(int sock, int relay) const {
    for (size_t i = 0; i < locals.size(); i++) {
      const Local& l = locals[i];
      if (l.dead) continue;
      if (relay >= 0 ? l.relay == relay : (l.sock == sock && l.c.type == CandidateType::Host)) return int(i);
    }
    return -1;
  }

  void handleRequest(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
    if (m.method() != stun::kBinding) return;
    if (m.Has(stun::kFingerprint) && !m.VerifyFingerprint()) return;
    auto user = m.GetString(stun::kUsername);
    if (!user || !m.Has(stun::kMessageIntegrity)) return respond(b, li, from, m, 400, "Bad Request", false);
    auto colon = user->find(':');
    if (colon == std::string::npos || user->substr(0, colon) != local.ufrag || !m.VerifyIntegrity(stun::ShortTermKey(local.pwd)))
      return respond(b, li, from, m, 401, "Unauthorized", false);
    if (!m.UnknownRequired().empty()) return respond(b, li, from, m, 420, "Unknown Attribute", true);
    std::string remoteUfrag = user->substr(colon + 1);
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
    respond(b, li, from, m, 0, {}, true);
    int ri = findRemote(from);
    if (ri < 0) {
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
    int pi = addPair(b, li, ri);
    if (pi < 0) return;
    Pair& p = pairs[pi];
    p.heard = true;
    p.stats.requestsReceived++;
    bool use = m.Has(stun::kUseCandidate) && role == IceRole::Controlled;
    if (p.st == PairState::Succeeded) {
      if (use && !p.nominated) {
        p.nominated = true;
        chooseSelected(b);
      }
    } else {
      if (use) p.nominateOnSuccess = true;
      if (p.st != PairState::InProgress) {
        p.st = PairState::Waiting;
        if (std::find(triggered.begin(), triggered.end(), pi) == triggered.end()) triggered.push_back(pi);
      }
    }
    if (started && !remote.pwd.empty() && state == IceConnectionState::New) setState(b, IceConnectionState::Checking);
  }

  void switchRole(Batch& b) {
    role = role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
    for (auto& p : pairs) {
      p.prio = pairPriority(p);
      p.nominating = false;
    }
  }

  void handleResponse(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
    auto it = txns.find(m.transactionId());
    if (it == txns.end()) return;
    Txn t = it->second;
    if (t.kind == TxnKind::Gather) {
      if (from != t.to || li < 0 || locals[li].sock != t.sock) return;
      txns.erase(it);
      return onGatherResponse(b, t, m);
    }
    if (!m.VerifyIntegrity(stun::ShortTermKey(remote.pwd))) return;  // forged or foreign: ignore
    txns.erase(it);
    Pair& p = pairs[t.pair];
    // Answers must come back the way the request went.
    if (from != t.to || li < 0 || locals[li].base != locals[p.local].base) {
      if (t.kind == TxnKind::Check) p.st = PairState::Failed;
      return evaluate(b);
    }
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
    p.stats.currentRoundTripTime = now - t.last;
    p.lastConsent = now;
    p.stats.lastConsent = now;
    if (t.kind == TxnKind::Consent) {
      p.consentLost = false;
      if (state == IceConnectionState::Disconnected && t.pair == selected)
        setState(b, p.nominated && !checksPending() ? IceConnectionState::Completed : IceConnectionState::Connected);
      return;
    }
    int valid = t.pair;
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
          pairs[np].st = PairState::Succeeded;
          pairs[np].valid = true;
          pairs[np].lastConsent = now;
          pairs[np].stats.lastConsent = now;
          pairs[np].heard = pairs[t.pair].heard;
        }
      }
    }
    Pair& sp = pairs[t.pair];
    sp.st = PairState::Succeeded;
    sp.valid = true;
    for (auto& q : pairs)
      if (q.foundation == sp.foundation && q.st == PairState::Frozen) q.st = PairState::Waiting;
    Pair& vp = pairs[valid];
    if ((t.useCandidate && role == IceRole::Controlling) || (sp.nominateOnSuccess && role == IceRole::Controlled))
      vp.nominated = true;
    if (!firstValidAt) firstValidAt = now;
    chooseSelected(b);
    evaluate(b);
  }

  bool checksPending() const {
    return std::any_of(pairs.begin(), pairs.end(), [](const Pair& p) {
      return p.st == PairState::Waiting || p.st == PairState::InProgress || p.st == PairState::Frozen;
    });
  }

  bool usable(const Pair& p) const { return p.valid && !p.consentLost && !locals[p.local].dead && p.st == PairState::Succeeded; }

  // Picks the pair the data goes over: the best nominated valid pair, else the
  // best valid pair so data can flow before nomination.
  void chooseSelected(Batch& b) {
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

  void bindChannel(Batch& b, int relayIdx, const SocketAddress& peer) {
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

  CandidatePairInfo info(const Pair& p) const {
    CandidatePairInfo i = p.stats;
    i.local = locals[p.local].c;
    i.remote = remotes[p.remote].c;
    i.localBase = locals[p.local].base;
    i.nominated = p.nominated;
    i.priority = p.prio;
    return i;
  }

  // Failure when nothing is left to try.
  void evaluate(Batch& b) {
    if (!started || remote.pwd.empty() || selected >= 0) return;
    if (state == IceConnectionState::New || state == IceConnectionState::Closed) return;
    if (checksPending() || gathering != IceGatheringState::Complete) return;
    bool relayBusy = std::any_of(relays.begin(), relays.end(), [](const auto& r) { return !r->permPending.empty(); });
    if (relayBusy) return;
    if (!pairs.empty() || remoteEnd) setState(b, IceConnectionState::Failed);
  }

  void onTick(Batch& b) {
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
      if (t.kind != TxnKind::Consent && now - t.last >= t.rto) {
        t.last = now;
        t.rto = std::min<Duration>(t.rto * 2, kCheckRtoMax);
        if (t.kind == TxnKind::Gather) {
          if (!socks[t.sock].dead) b.sends.push_back({socks[t.sock].sock, nullptr, t.to, t.bytes});
        } else {
          routeTo(b, pairs[t.pair].local, t.to, t.bytes);
          pairs[t.pair].stats.requestsSent++;
        }
      }
    }
    for (auto& id : expired) {
      Txn t = txns[id];
      txns.erase(id);
      if (t.kind == TxnKind::Gather) gatherDone(b);
      else if (t.kind == TxnKind::Check && pairs[t.pair].st == PairState::InProgress) {
        pairs[t.pair].st = PairState::Failed;
        pairs[t.pair].nominating = false;
      }
    }
    if (started && !remote.pwd.empty()) {
      paceCheck(b);
      nominate(b, now);
      consent(b, now);
    }
    if (selected >= 0 && state == IceConnectionState::Connected && pairs[selected].nominated && !checksPending())
      setState(b, IceConnectionState::Completed);
    evaluate(b);
    if (!closed) armTick();
  }

  void paceCheck(Batch& b) {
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
      return;
    }
    int best = -1;
    for (size_t i = 0; i < pairs.size(); i++) {
      const Pair& p = pairs[i];
      if (p.st != PairState::Waiting || locals[p.local].dead || !permissionReady(p)) continue;
      if (best < 0 || p.prio > pairs[best].prio) best = int(i);
    }
    if (best < 0) {
      for (size_t i = 0; i < pairs.size(); i++)
        if (pairs[i].st == PairState::Frozen && (best < 0 || pairs[i].prio > pairs[best].prio)) best = int(i);
      if (best < 0) return;
      pairs[best].st = PairState::Waiting;
      if (!permissionReady(pairs[best])) return;
    }
    sendCheck(b, best, TxnKind::Check, false);
  }

  // Controlling side: once the best valid pair is known (or the delay is
  // over), check it again with USE-CANDIDATE.
  void nominate(Batch& b, TimePoint now) {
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

  void consent(Batch& b, TimePoint now) {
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
    if (quiet >= cfg.timings.disconnectedAfter &&
        (state == IceConnectionState::Connected || state == IceConnectionState::Completed))
      setState(b, IceConnectionState::Disconnected);
    if (now >= nextConsent) {
      uint8_t r = 0;
      RAND_bytes(&r, 1);
      // 0.8 .. 1.2 times the interval.
      nextConsent = now + cfg.timings.consentInterval * (80 + r % 41) / 100;
      sendCheck(b, selected, TxnKind::Consent, role == IceRole::Controlling && p.nominated);
    }
  }

  // ================= inbound =================

  // Socket read threads. Not in `tasks`: a receive handler may close the
  // agent from one of them, and that thread must then be left to end alone.
  std::mutex rmu;
  std::vector<std::thread> readers;

  void startReader(int idx) {
    std::weak_ptr<Impl> w = weak_from_this();
    auto sock = socks[idx].sock;
    std::lock_guard lk(rmu);
    readers.emplace_back([w, sock, idx, ctx = life.first] {
      std::vector<uint8_t> buf(kRecvBuffer);
      int errorsInRow = 0;
      for (;;) {
        SocketAddress from;
        auto n = sock->RecvFrom(ctx, buf, &from);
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
        if (s->deliverDirect(idx, from, std::span<const uint8_t>(buf.data(), *n))) continue;
        s->post([raw = s.get(), idx, from, data = std::vector<uint8_t>(buf.begin(), buf.begin() + *n)](Batch& b) {
          raw->onPacket(b, idx, from, data);
        }, true);
      }
    });
  }

  void joinReaders() {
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
  bool deliverDirect(int si, const SocketAddress& from, std::span<const uint8_t> data) {
    if (!stun::IsDtls(data) || stun::LooksLikeStun(data)) return false;
    {
      std::lock_guard lk(hmu);
      if (replaying) return false;
    }
    {
      std::lock_guard lk(mu);
      if (closed || socks[si].dead) return true;
      for (auto& rel : relays)
        if (rel->sock == si && rel->server == from && rel->client && !rel->dead) return false;
      int li = localFor(si, -1);
      if (li < 0 || !countReceived(li, from, data.size())) return true;
    }
    std::shared_ptr<ReceiveHandler> h;
    {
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

  void onPacket(Batch& b, int si, const SocketAddress& from, const std::vector<uint8_t>& data) {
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

  void onRelayed(Batch& b, int relayIdx, const SocketAddress& peer, const std::vector<uint8_t>& data) {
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

  void onStun(Batch& b, int li, const SocketAddress& from, const stun::Message& m) {
    if (m.cls() == stun::kRequest) return handleRequest(b, li, from, m);
    if (m.cls() == stun::kSuccess || m.cls() == stun::kError) return handleResponse(b, li, from, m);
  }

  // Under mu: counts a datagram for the layer above on its pair; false when
  // it did not come over a pair that passed a check.
  bool countReceived(int li, const SocketAddress& from, size_t size) {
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
  void deliver(Batch& b, int li, const SocketAddress& from, const std::vector<uint8_t>& data) {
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

  // ================= shutdown =================

  void close() {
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
      if (r->conn) r->conn->Close();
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
  }
};

Result<std::shared_ptr<IceAgent>> IceAgent::Create(IceAgentConfig config) {
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(config);
  impl->clock = impl->cfg.clock ? impl->cfg.clock : Clock::Real();
  impl->life = WithCancel(Context::WithClock(impl->clock));
  impl->dialer = impl->cfg.dialer ? impl->cfg.dialer : std::make_shared<NetDialer>();
  impl->resolve = impl->cfg.resolver ? impl->cfg.resolver : HostResolver(systemResolve);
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
    if (impl_->remotes.size() >= kMaxRemoteCandidates) return Fail("too many remote candidates");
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
  });
  return Ok();
}

Status IceAgent::Send(std::span<const uint8_t> datagram) {
  std::shared_ptr<PacketSocket> sock;
  std::shared_ptr<TurnClient> turn;
  SocketAddress to;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrAgentClosed);
    if (impl_->selected < 0) return Fail(ErrNoSelectedPair);
    auto& p = impl_->pairs[impl_->selected];
    const auto& l = impl_->locals[p.local];
    to = impl_->remotes[p.remote].addr;
    if (l.relay >= 0) turn = impl_->relays[l.relay]->client;
    else sock = impl_->socks[l.sock].sock;
    p.stats.bytesSent += datagram.size();
    p.stats.packetsSent++;
  }
  if (turn) return turn->SendTo(to, datagram);
  auto st = impl_->writeSocket(sock, to, datagram);
  if (!st) return Fail(Error::Wrap(st.error(), "ice send"));
  return Ok();
}

std::optional<CandidatePairInfo> IceAgent::SelectedPair() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->selected < 0) return std::nullopt;
  return impl_->info(impl_->pairs[impl_->selected]);
}

void IceAgent::Close() { impl_->close(); }

}  // namespace pelorvane::core::webrtc
