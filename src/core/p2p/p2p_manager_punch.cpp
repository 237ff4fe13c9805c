// Hole punching in the peer session: each connection runs ICE over a punch
// socket pool, probes and announces its own NAT profile there, takes the
// peer's real candidates as proof of its addresses, injects the candidates
// of a punch plan, and pins the selected pair once the window ends.
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "core/p2p/p2p_manager.h"
#include "core/punch/socket_pool.h"

namespace pelorvane::core {

// Given when the connection, its ICE user fragments or the local addresses no longer match those
// the work started from.
const Error ErrPunchSessionMismatch("punch ICE session does not match");
const Error ErrPunchNoCandidateProof("punch peer address has no ICE candidate proof");
const Error ErrPunchProfileNotReady("punch local profile is not ready");
const Error ErrPunchPoolUnavailable("punch pool unavailable");

using webrtc::IpAddress;
using webrtc::SocketAddress;

namespace {

constexpr size_t kMaxPunchIPs = 8;
constexpr size_t kMaxRemoteProofIPs = 64;
// Counts the candidates of all plans on one connection together, not of each plan.
constexpr size_t kMaxInjected = 64;
constexpr int64_t kProfileFreshSeconds = 60;
// How long a stop waits for the controlling side's nomination.
constexpr Duration kPunchPinWait = std::chrono::seconds(5);
// Any public address behind the default route; nothing is sent to it.
constexpr uint8_t kRouteProbeAddr[4] = {1, 1, 1, 1};

// Connecting a datagram socket sends nothing but makes the kernel pick a route and bind a source
// address, which getsockname then reads back. The result is empty when there is no socket, no IPv4
// route or only an unspecified address.
std::optional<IpAddress> defaultRouteSource() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  std::memcpy(&to.sin_addr, kRouteProbeAddr, 4);
  std::optional<IpAddress> out;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (auto a = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local)); a && !a->ip.IsUnspecified())
      out = a->ip;
  }
  ::close(fd);
  return out;
}

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The canonical text of an IP, or "" when it is none.
std::string ipText(std::string_view s) {
  auto ip = IpAddress::Parse(s);
  return ip ? ip->ToString() : std::string();
}

}  // namespace

std::vector<IpAddress> OrderPunchIPs(std::vector<IpAddress> ips, const std::optional<IpAddress>& src) {
  auto key = [&](const IpAddress& a) { return std::tuple(!(src && a == *src), !a.IsV4(), a.ToString()); };
  std::stable_sort(ips.begin(), ips.end(), [&](const IpAddress& a, const IpAddress& b) { return key(a) < key(b); });
  // The cut comes after the sort, so the route source survives it whenever it is in the list.
  if (ips.size() > kMaxPunchIPs) ips.resize(kMaxPunchIPs);
  return ips;
}

std::vector<IpAddress> LocalPunchIPs() {
  return OrderPunchIPs(webrtc::LocalInterfaceAddresses(false), defaultRouteSource());
}

std::string PunchNetworkKey(const std::vector<IpAddress>& ips) {
  std::string out;
  for (size_t i = 0; i < ips.size(); i++) {
    if (i) out += '|';
    out += ips[i].ToString();
  }
  return out;
}

// Takes the first fragment line of the SDP. SDP lines end in CRLF, so "a=ice-ufrag:Ab3d\r" needs
// the trim to yield "Ab3d"; a left-over CR would break every comparison with a peer's value.
// Callers read "" as no ICE session yet.
std::string ICEUfragOf(const std::optional<webrtc::SessionDescription>& d) {
  if (!d) return {};
  constexpr std::string_view kPrefix = "a=ice-ufrag:";
  std::string_view sdp = d->sdp;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    if (line.starts_with(kPrefix)) return trimSpace(line.substr(kPrefix.size()));
    // On a last line without a newline, npos + 1 wraps to 0 and the loop would never advance.
    if (nl == std::string_view::npos) break;
    sdp.remove_prefix(nl + 1);
  }
  return {};
}

// The two session ids are written from the sender's side. The receiver's ApplyPunchPlan therefore
// compares them crosswise: session_id with its remote fragment, target_session_id with its local
// one.
common::NATProfilePayload PunchProfilePayload(const punch::NATProfile& p, const PunchSessionInfo& s,
                                              std::string sender, std::string target) {
  common::NATProfilePayload out;
  out.sender_id = std::move(sender);
  out.nat_type = p.Class;
  out.base_port = p.BasePort;
  out.step = p.Step;
  out.public_ip = p.PublicIP;
  out.probed_at = p.ProbedAt;
  out.sample_count = p.SampleCount;
  out.confidence = p.Confidence;
  out.local_port = p.LocalPort;
  out.target_client_id = std::move(target);
  out.session_id = s.localUfrag;
  out.target_session_id = s.remoteUfrag;
  out.generation = s.generation;
  return out;
}

std::vector<IpAddress> P2PManager::punchIPs() const { return opts_.punchIPs ? opts_.punchIPs() : LocalPunchIPs(); }

// A connection that is relay-only, already has sockets or runs with punching disabled is created
// plainly and leaves punch_ untouched. Otherwise the pool is built first, because ICE has to start
// on its sockets.
Result<std::shared_ptr<webrtc::PeerConnection>> P2PManager::newPunchPeerConnection(webrtc::PeerConnectionConfig pcc,
                                                                                   bool relayOnly) {
  if (!punch::PunchEnabled() || relayOnly || pcc.sockets) return webrtc::PeerConnection::Create(std::move(pcc));
  // One reading of the addresses feeds both the pool and networkKey, so a later mismatch means a
  // change since the sockets were opened.
  const std::vector<IpAddress> ips = punchIPs();
  punch::PoolConfig pc;
  pc.IPs = ips;
  pc.clock = opts_.clock;
  if (pcc.resolver) pc.resolver = pcc.resolver;
  auto pool = punch::NewSocketPool(std::move(pc));
  // Without a pool the connection simply has no punching.
  if (!pool) return webrtc::PeerConnection::Create(std::move(pcc));
  pcc.sockets = (*pool)->Mux();
  for (const auto& a : (*pool)->Addresses())
    if (a.ip.IsLoopback()) pcc.includeLoopback = true;
  // ICE checks are paced by the punch budget, since they leave through the pool's sockets.
  pcc.iceTimings.checksPerSecond = punch::DefaultBudget().PacketsPerSecond;
  auto created = webrtc::PeerConnection::Create(std::move(pcc));
  if (!created) {
    (void)(*pool)->Close();
    return Fail(created.error());
  }
  // State is replaced only once creation has succeeded. Proofs, injected keys and the plan key
  // belong to one ICE session; kept over, they would vouch for the wrong peer addresses or
  // suppress a new plan.
  std::lock_guard lk(punch_.mu);
  punch_.pool = *pool;
  punch_.pc = *created;
  punch_.remoteIPs.clear();
  punch_.injected.clear();
  punch_.planKey.clear();
  punch_.networkKey = PunchNetworkKey(ips);
  punch_.profile = punch::UnknownProfile();
  return *created;
}

// Copies the key under the lock and lists the interfaces after releasing it, so no system query
// runs with punch_.mu held. Without a pool there is nothing to outdate, hence false.
bool P2PManager::PunchNetworkChanged() {
  std::string key;
  {
    std::lock_guard lk(punch_.mu);
    if (!punch_.pool) return false;
    key = punch_.networkKey;
  }
  return PunchNetworkKey(punchIPs()) != key;
}

PunchSessionInfo P2PManager::PunchSession() const {
  auto pc = PeerConnection();
  if (!pc) return {};
  return {ICEUfragOf(pc->LocalDescription()), ICEUfragOf(pc->RemoteDescription()), path_.State().Generation};
}

std::shared_ptr<punch::SocketPool> P2PManager::PunchPool() const {
  std::lock_guard lk(punch_.mu);
  return punch_.pool;
}

// Probes through the current pool, stores the result for ApplyPunchPlan and sends the mapped
// address to the peer as a candidate. A probe error does not discard the profile: it is still
// stored and returned beside the error, but not announced.
std::pair<punch::NATProfile, Error> P2PManager::PunchProfile(const Context& ctx, const std::vector<std::string>& servers) {
  if (PunchNetworkChanged()) {
    stopPunch(true);  // the addresses are gone: no wait for a nomination
    return {punch::UnknownProfile(), ErrPunchSessionMismatch};
  }
  std::shared_ptr<punch::SocketPool> pool;
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lk(punch_.mu);
    pool = punch_.pool;
    pc = punch_.pc;
  }
  if (!pool) return {punch::UnknownProfile(), ErrPunchPoolUnavailable};
  if (PeerConnection() != pc) return {punch::UnknownProfile(), ErrPunchSessionMismatch};
  // The probe runs without punch_.mu, so candidates can still be accepted and the pool can be
  // closed meanwhile.
  auto [profile, err] = pool->Probe(ctx, servers);
  if (ctx.Done()) return {profile, ctx.Err()};
  {
    std::lock_guard lk(punch_.mu);
    // The connection or pool may have been replaced during the probe; storing then would give the
    // new session a profile measured on old sockets.
    if (punch_.pool != pool || punch_.pc != pc || PeerConnection() != pc)
      return {punch::UnknownProfile(), ErrPunchSessionMismatch};
    punch_.profile = profile;
  }
  const std::string ufrag = ICEUfragOf(pc->LocalDescription());
  if (!err && !profile.PublicIP.empty() && profile.BasePort > 0 && !ufrag.empty()) {
    for (const auto& a : pool->Addresses()) {
      if (int64_t(a.port) != profile.LocalPort) continue;
      webrtc::IceCandidateInit c;
      c.candidate = fmt::format("candidate:punch{} 1 udp 1686052607 {} {} typ srflx raddr {} rport {}",
                                profile.LocalPort, profile.PublicIP, profile.BasePort, a.ip.ToString(),
                                profile.LocalPort);
      c.usernameFragment = ufrag;
      std::string text = SerializeICECandidatePayload(c);
      if (!text.empty())
        (void)writeConn(common::SignalMessage{"candidate", groupKey_, clientID_,
                                              common::JsonValue(nlohmann::json(std::move(text)))});
      break;
    }
  }
  return {profile, err};
}

// Returns whether a remote candidate may be used, and on success records its IP as proof and its
// address and port with the pool. A relay candidate is refused because its address belongs to the
// TURN server, not to the peer.
bool P2PManager::AllowPunchCandidate(const webrtc::IceCandidateInit& init) {
  std::string_view text = init.candidate;
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto c = webrtc::IceCandidate::Parse(text);
  if (!c || c->type == webrtc::CandidateType::Relay) return false;
  auto ip = IpAddress::Parse(c->address);
  if (!ip || ip->IsUnspecified() || ip->IsMulticast()) return false;
  // A fragment from another ICE session is refused. A candidate without one, or one arriving
  // before the remote description, cannot be compared and passes this step.
  if (init.usernameFragment && !init.usernameFragment->empty()) {
    auto pc = PeerConnection();
    const std::string remote = pc ? ICEUfragOf(pc->RemoteDescription()) : std::string();
    if (!remote.empty() && remote != *init.usernameFragment) return false;
  }
  const std::string key = ip->ToString();
  std::lock_guard lk(punch_.mu);
  if (!punch_.pool) return false;
  // The limit is on distinct IPs: with 64 stored, a new IP is refused, while a new port on a known
  // IP still passes.
  if (punch_.remoteIPs.size() >= kMaxRemoteProofIPs && !punch_.remoteIPs.count(key)) return false;
  punch_.remoteIPs.insert(key);
  punch_.pool->AllowNativeRemote(SocketAddress{*ip, c->port});
  return true;
}

// Checks context, network, session, address proof and profile age before changing anything, then
// activates the pool and injects the new candidates. On failure r.err is set, and r.injected still
// counts those already added.
PunchPlanResult P2PManager::ApplyPunchPlan(const Context& ctx, const common::NATProfilePayload& peer) {
  PunchPlanResult r;
  if (ctx.Done()) {
    r.err = ctx.Err();
    return r;
  }
  if (PunchNetworkChanged()) {
    stopPunch(true);  // the addresses are gone: no wait for a nomination
    r.err = ErrPunchSessionMismatch;
    return r;
  }
  auto pc = PeerConnection();
  if (!pc) {
    r.err = ErrPunchSessionMismatch;
    return r;
  }
  const std::string local = ICEUfragOf(pc->LocalDescription());
  const std::string remote = ICEUfragOf(pc->RemoteDescription());
  // The peer may leave target_session_id empty, but its session_id has to equal the remote
  // fragment, so a profile from an earlier ICE session cannot start a plan.
  if (local.empty() || remote.empty() || peer.session_id != remote ||
      (!peer.target_session_id.empty() && peer.target_session_id != local)) {
    r.err = ErrPunchSessionMismatch;
    return r;
  }
  if (!punch::PublicPunchIP(peer.public_ip)) {
    r.err = ErrPunchNoCandidateProof;
    return r;
  }

  // Held to the end of the method, so pool, proofs and injected keys stay consistent while
  // candidates go in. Anything triggered from here that needs punch_.mu has to run on another
  // task.
  std::lock_guard lk(punch_.mu);
  // Proofs are stored as canonical text, so the peer's spelling is normalised before the lookup.
  if (!punch_.remoteIPs.count(ipText(peer.public_ip))) {
    r.err = ErrPunchNoCandidateProof;
    return r;
  }
  if (!punch_.pool || punch_.pc != pc || PeerConnection() != pc) {
    r.err = ErrPunchSessionMismatch;
    return r;
  }
  std::shared_ptr<Clock> clock = opts_.clock ? opts_.clock : Clock::Real();
  // The plan depends on the local NAT class, so an old profile would predict wrongly. A profile 60
  // seconds old is accepted, one of 61 is refused, and a probe time of 0 or less counts as not
  // probed.
  const int64_t age = clock->UnixSeconds() - punch_.profile.ProbedAt;
  if (punch_.profile.ProbedAt <= 0 || age > kProfileFreshSeconds) {
    r.err = ErrPunchProfileNotReady;
    return r;
  }
  const std::string planKey = fmt::format("{}/{}/{}/{}/{}/{}", remote, peer.public_ip, peer.nat_type, peer.probed_at,
                                          peer.base_port, peer.step);
  // A repeated announcement returns the earlier decision with injected at 0; a new probe time
  // makes a new plan.
  if (planKey == punch_.planKey) {
    r.decision = punch_.lastDecision;
    return r;
  }
  auto [cands, decision] = punch::BuildSynthCandidates(punch_.profile.Class, peer);
  // The plan may ask for more sockets than the pool can add: 16 wanted with room for 4 becomes 4.
  decision.LocalSockets = std::min(decision.LocalSockets, punch_.pool->EnhancementCapacity());
  r.decision = decision;
  if (cands.empty()) return r;
  std::vector<punch::SynthCandidate> fresh;
  for (auto& c : cands)
    if (!punch_.injected.count(punch::CandidateKey(c))) fresh.push_back(std::move(c));
  // The batch is refused whole: 50 injected and 20 fresh make 70, over 64, so none goes in.
  // Exactly 64 passes.
  if (fresh.size() + punch_.injected.size() > kMaxInjected) {
    r.err = punch::ErrBudgetExhausted;
    return r;
  }
  if (fresh.empty()) return r;
  std::shared_ptr<punch::SocketPool> pool = punch_.pool;
  // The pool is activated before ICE learns the candidates. If this fails, neither the injected
  // set nor the plan key has changed, so the same plan can be tried again.
  if (Status st = pool->Activate(ctx, decision.LocalSockets, fresh); !st) {
    r.err = st.error();
    return r;
  }
  // The first plan arms the watcher, and later ones keep it. It ends on the caller's context, the
  // pool's deadline or stopWatcher, whichever comes first.
  if (!punch_.stopWatcher) {
    auto [watch, cancel] = WithCancel(ctx);
    std::shared_ptr<Timer> timer;
    if (auto deadline = pool->Deadline()) {
      // A deadline already past is clamped to zero, so the timer fires at once.
      const Duration left = std::max(Duration::zero(), *deadline - clock->Now());
      timer = clock->AfterFunc(left, [cancel] { cancel(); });
    }
    // The manager owns the watcher, so a strong pointer here would be a cycle. The connection and
    // pool are captured as they are now, so a late stop cannot hit their successors.
    std::weak_ptr<P2PManager> weak = weak_from_this();
    // The stop runs on a task of its own, never on the cancelling thread.
    watch.OnDone([weak, pc, pool] {
      if (auto self = weak.lock())
        self->punchTasks_->Post([weak, pc, pool] {
          if (auto m = weak.lock()) m->stopPunchFor(pc, pool);
        });
    });
    punch_.stopWatcher = [cancel, timer] {
      if (timer) timer->Stop();
      cancel();
    };
  }
  for (const auto& c : fresh) {
    if (ctx.Done()) {
      r.err = ctx.Err();
      return r;
    }
    // The session can change between two candidates, so it is checked again before each one.
    if (PeerConnection() != pc || ICEUfragOf(pc->RemoteDescription()) != remote) {
      r.err = ErrPunchSessionMismatch;
      return r;
    }
    webrtc::IceCandidateInit init;
    init.candidate = fmt::format("candidate:predicted{} 1 udp {} {} {} typ prflx", c.Port, c.Priority, c.IP, c.Port);
    init.usernameFragment = remote;
    if (Status st = pc->AddIceCandidate(init); !st) {
      r.err = st.error();
      return r;
    }
    // Recorded one by one, after ICE has accepted it. If the third of five fails, the first two
    // stay recorded and a retry offers only the other three.
    punch_.injected.insert(punch::CandidateKey(c));
    r.injected++;
  }
  // Set only when all candidates went in; an interrupted plan is therefore not taken for a repeat.
  punch_.planKey = planKey;
  punch_.lastDecision = decision;
  return r;
}

// Finds the local socket of the selected pair, pins it, then closes the window keeping only that
// socket. If the pair is not nominated yet, the stop is postponed, unless waited is true. Without
// a selected pair, or with one over a local relay, nothing is pinned.
void P2PManager::stopPunchFor(const std::shared_ptr<webrtc::PeerConnection>& pc,
                              const std::shared_ptr<punch::SocketPool>& pool, bool waited) {
  if (!pool) return;
  auto sel = pc ? pc->SelectedCandidatePair() : std::nullopt;
  std::optional<uint16_t> port;
  if (sel && sel->local.relayProtocol.empty()) {
    // The socket the pair sends from: a reflexive candidate's base.
    uint16_t p = sel->local.relatedPort ? sel->local.relatedPort : sel->localBase.port;
    if (p == 0) p = sel->local.port;
    if (auto ip = IpAddress::Parse(sel->remote.address)) {
      // Its checks pass from now on, the nomination's among them.
      pool->Pin(p, SocketAddress{*ip, sel->remote.port});
      port = p;
    }
  }
  // True means a later task will finish the stop; false means punch_ has moved on to another pool
  // or connection, so this one stops now.
  if (sel && !sel->nominated && !waited && awaitPunchNomination(pc, pool)) return;
  if (port) pool->KeepOnly(*port);
  pool->Stop();
}

// Before nomination each end may have selected a different valid pair;
// pinning those would drop what the peer sends.
bool P2PManager::awaitPunchNomination(const std::shared_ptr<webrtc::PeerConnection>& pc,
                                      const std::shared_ptr<punch::SocketPool>& pool) {
  {
    std::lock_guard lk(punch_.mu);
    if (punch_.pool != pool || punch_.pc != pc) return false;
    punch_.stopOnNomination = true;
    // Repeated stops share one timer and do not lengthen the wait.
    if (!punch_.pinTimer) {
      std::weak_ptr<P2PManager> weak = weak_from_this();
      auto clock = opts_.clock ? opts_.clock : Clock::Real();
      // The raw pointer is only compared with the current connection, never dereferenced, and does
      // not keep it alive.
      punch_.pinTimer = clock->AfterFunc(kPunchPinWait, [weak, id = pc.get()] {
        if (auto self = weak.lock()) self->punchPairNominated(id);
      });
    }
  }
  // A nomination between the first look and the flag is not missed.
  if (auto sel = pc->SelectedCandidatePair(); sel && sel->nominated) punchPairNominated(pc.get());
  return true;
}

// Also the end of the pin wait: the stop then pins whatever is selected.
void P2PManager::punchPairNominated(const webrtc::PeerConnection* id) {
  std::shared_ptr<punch::SocketPool> pool;
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lk(punch_.mu);
    // The nomination and the timer can both arrive here. The first clears the flag and the second
    // returns, so one wait leads to one stop.
    if (!punch_.stopOnNomination || punch_.pc.get() != id) return;
    punch_.stopOnNomination = false;
    if (auto t = std::exchange(punch_.pinTimer, nullptr)) t->Stop();
    pool = punch_.pool;
    pc = punch_.pc;
  }
  std::weak_ptr<P2PManager> weak = weak_from_this();
  // Passing true keeps the stop from waiting a second time when the pair is still not nominated.
  punchTasks_->Post([weak, pc, pool] {
    if (auto m = weak.lock()) m->stopPunchFor(pc, pool, true);
  });
}

void P2PManager::StopPunch() { stopPunch(false); }

// The lock is released before stopPunchFor, which may take it again in awaitPunchNomination. True
// skips the wait for a nomination.
void P2PManager::stopPunch(bool now) {
  std::shared_ptr<punch::SocketPool> pool;
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::lock_guard lk(punch_.mu);
    pool = punch_.pool;
    pc = punch_.pc;
  }
  stopPunchFor(pc, pool, now);
}

// Detaches the punch state under the lock and closes the pool after releasing it. Clearing
// stopOnNomination turns a late nomination or timer into a no-op.
void P2PManager::closePunchPool() {
  std::shared_ptr<punch::SocketPool> pool;
  {
    std::lock_guard lk(punch_.mu);
    // Cancelling runs the watcher's callback while punch_.mu is held; this works because the
    // callback merely posts a task.
    if (auto stop = std::exchange(punch_.stopWatcher, nullptr)) stop();
    if (auto t = std::exchange(punch_.pinTimer, nullptr)) t->Stop();
    punch_.stopOnNomination = false;
    pool = std::exchange(punch_.pool, nullptr);
    punch_.pc.reset();
    punch_.remoteIPs.clear();
  }
  if (pool) (void)pool->Close();
}

// Takes lifecycleMu_ before punch_.mu; code that needs both has to keep this order. The lower-case
// form does not take lifecycleMu_.
void P2PManager::ClosePunchPool() {
  std::lock_guard lk(lifecycleMu_);
  closePunchPool();
}

}  // namespace pelorvane::core
