/*
 * Infers how a NAT assigns ports from observed mappings, then plans which remote ports to try
 * against a peer. ClassifyNAT reduces observations to a profile, which the encode and decode pair
 * turns into JSON and back. BuildSynthCandidates asks PunchStrategyFor for an action from the two
 * classes, requires a fresh peer profile with a public address before punching, and fills the list
 * from predicted, random or single known ports. The enabled switch behind its lock is the only
 * mutable state kept between calls.
 */
#include "core/punch/nat_class.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <shared_mutex>

#include "base/crypto.h"
#include "base/json.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::punch {

using webrtc::IpAddress;

namespace {

std::shared_mutex enabledMu;
bool enabled = true;

constexpr int64_t kMaxStep = 4096;
constexpr int64_t kHalfSpan = 32256;
constexpr int64_t kFreshSeconds = 60;
constexpr int64_t kAheadSeconds = 5;

bool validPort(int64_t p) { return p >= 1 && p <= 65535; }
bool punchPort(int64_t p) { return p >= kMinPunchPort && p <= 65535; }

// Folds a port into the span starting at kMinPunchPort. In C++ the remainder keeps the sign of the
// dividend, so a port below the minimum needs one span added back.
int64_t wrapPort(int64_t p) {
  int64_t m = (p - kMinPunchPort) % kPunchPortSpan;
  if (m < 0) m += kPunchPortSpan;
  return kMinPunchPort + m;
}

// Earlier entries rank higher: top 1000000 gives 1000000, 999999 and so on. The floor of 1 also
// prevents the unsigned subtraction from wrapping.
uint32_t rankedPriority(uint32_t top, size_t i) { return i >= top ? 1 : top - uint32_t(i); }

}  // namespace

NATProfile UnknownProfile() { return NATProfile{}; }

std::string EncodeNATProfile(const NATProfile& p) {
  JsonWriter w;
  w.BeginObject().Field("class", p.Class).Field("base_port", p.BasePort).Field("step", p.Step);
  w.Field("probed_at", p.ProbedAt);
  // An empty address and a zero local port are left out; decoding accepts their absence.
  if (!p.PublicIP.empty()) w.Field("public_ip", p.PublicIP);
  if (p.LocalPort != 0) w.Field("local_port", p.LocalPort);
  w.Field("sample_count", p.SampleCount).Field("confidence", p.Confidence).EndObject();
  return w.str();
}

Result<NATProfile> DecodeNATProfile(std::string_view text) {
  auto v = ParseJson(text, kMaxNATProfileJsonBytes);
  if (!v) return Fail(Error::Wrap(v.error(), "nat profile"));
  if (!v->is_object()) return Fail(Error::Wrap(Error::Detailed(ErrJsonType, "expected object"), "nat profile"));
  NATProfile p;
  // Cleared so that a missing class decodes as empty, not as the struct's default.
  p.Class.clear();
  Error err;
  auto str = [&](std::string_view key, std::string& out) {
    // An absent key leaves the field untouched. After a failure the remaining fields are still
    // read, but the first error is the one reported.
    auto r = GetOptionalString(*v, key);
    if (!r) err = err ? err : r.error();
    else if (*r) out = **r;
  };
  auto num = [&](std::string_view key, int64_t& out) {
    auto r = GetOptionalInt64(*v, key);
    if (!r) err = err ? err : r.error();
    else if (*r) out = **r;
  };
  str("class", p.Class);
  num("base_port", p.BasePort);
  num("step", p.Step);
  num("probed_at", p.ProbedAt);
  str("public_ip", p.PublicIP);
  num("local_port", p.LocalPort);
  num("sample_count", p.SampleCount);
  str("confidence", p.Confidence);
  if (err) return Fail(Error::Wrap(err, "nat profile"));
  return p;
}

std::string CandidateKey(std::string_view ip, int64_t port) {
  std::string out;
  // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:80.
  if (ip.find(':') != std::string_view::npos) {
    out.append("[").append(ip).append("]");
  } else {
    out.append(ip);
  }
  return out + ":" + std::to_string(port);
}

bool PunchEnabled() {
  std::shared_lock lk(enabledMu);
  return enabled;
}

void SetPunchEnabledForTest(bool on) {
  std::unique_lock lk(enabledMu);
  enabled = on;
}

// Matching is exact and case-sensitive; everything else, the empty string included, becomes
// unknown.
NATClass NormalizeNATClass(std::string_view c) {
  for (std::string_view known : {"public", "cone", "linear", "random", "blocked"})
    if (c == known) return NATClass(known);
  return "unknown";
}

// Succeeds only when every neighbouring pair of ports differs by the same non-zero step of at most
// 4096 either way. Ports 40000, 40003, 40006 give step 3 and last 40006. The order of the ports
// matters, so callers pass them in probe order.
LinearStep detectLinearStep(std::span<const int64_t> ports) {
  if (ports.size() < 2) return {};
  auto delta = [](int64_t a, int64_t b) {
    int64_t d = b - a;
    // A jump of more than half the span is read as a wrap past the end of the range, so the step
    // keeps its small size and its sign.
    if (d > kHalfSpan) d -= kPunchPortSpan;
    if (d < -kHalfSpan) d += kPunchPortSpan;
    return d;
  };
  int64_t step = delta(ports[0], ports[1]);
  if (step == 0 || step < -kMaxStep || step > kMaxStep) return {};
  for (size_t i = 2; i < ports.size(); i++)
    if (delta(ports[i - 1], ports[i]) != step) return {};
  return LinearStep{step, ports.back(), true};
}

NATProfile ClassifyNAT(const std::vector<Observation>& input) {
  struct Valid {
    const Observation* o;
    IpAddress mapped;
  };
  // Groups by local endpoint, in input order; the chosen group is the first
  // one to grow larger than every group before it.
  std::map<std::string, std::vector<Valid>> groups;
  // Stays valid while groups are added, because std::map never moves its elements.
  std::vector<Valid>* chosen = nullptr;
  for (const auto& o : input) {
    if (!validPort(o.LocalPort) || !validPort(o.MappedPort) || o.ServerAddr.empty()) continue;
    auto ip = IpAddress::Parse(o.MappedIP);
    if (!ip) continue;
    auto& g = groups[CandidateKey(o.LocalIP, o.LocalPort)];
    g.push_back(Valid{&o, *ip});
    if (!chosen || g.size() > chosen->size()) chosen = &g;
  }
  NATProfile r;
  r.Confidence = "low";
  if (!chosen) return r;
  auto group = *chosen;
  r.SampleCount = int64_t(group.size());
  // Sequence numbers are used only when the first sample carries a positive one; otherwise input
  // order stands. Sorting must precede reading the ports, since both the step and the last port
  // depend on it.
  if (group.front().o->Sequence > 0)
    std::stable_sort(group.begin(), group.end(),
                     [](const Valid& a, const Valid& b) { return a.o->Sequence < b.o->Sequence; });
  r.LocalPort = group.front().o->LocalPort;

  std::set<std::string> servers;
  std::vector<int64_t> ports;
  bool samePort = true, open = true;
  const Valid& first = group.front();
  for (const auto& v : group) {
    servers.insert(v.o->ServerAddr);
    // Differing public addresses make the ports incomparable, so the result keeps its default
    // class and low confidence, without an address or base port.
    if (v.mapped != first.mapped) return r;
    ports.push_back(v.o->MappedPort);
    samePort = samePort && v.o->MappedPort == first.o->MappedPort;
    open = open && v.o->LocalIsWANT && v.o->LocalPort == v.o->MappedPort;
  }
  r.PublicIP = first.mapped.ToString();
  r.BasePort = ports.back();
  // One server cannot show whether the mapping depends on the destination. The address and last
  // port are still reported, with low confidence.
  if (servers.size() < 2) return r;
  if (samePort) {
    r.Class = open ? "public" : "cone";
    r.Confidence = "high";
    return r;
  }
  // Changing ports need three servers and three samples: two ports always give some step, and only
  // a third can confirm it.
  if (servers.size() < 3 || group.size() < 3) return r;
  r.Class = "random";
  r.Confidence = "high";
  if (auto lin = detectLinearStep(ports); lin.ok) {
    r.Class = "linear";
    r.Step = lin.step;
    r.BasePort = lin.last;
  }
  return r;
}

// Lists the ports after base, not base itself: base 40006 with step 3 starts at 40009 and 40012
// when nothing wraps. An unusable base or step gives an empty list.
std::vector<int64_t> PredictLinearPorts(int64_t base, int64_t step, int64_t count) {
  std::vector<int64_t> out;
  if (step == 0 || count <= 0 || !punchPort(base) || step < -kMaxStep || step > kMaxStep) return out;
  int64_t n = std::min<int64_t>(count, maxPunchPairs);
  std::set<int64_t> seen;
  for (int64_t i = 1; i <= n; i++) {
    int64_t p = wrapPort(base + step * i);
    // A constant step around a fixed span repeats in a cycle, so after the first repeat no new
    // port can follow.
    if (!seen.insert(p).second) break;
    out.push_back(p);
  }
  return out;
}

PunchDecision PunchStrategyFor(std::string_view localText, std::string_view remoteText) {
  const NATClass l = NormalizeNATClass(localText), r = NormalizeNATClass(remoteText);
  auto either = [&](std::string_view c) { return l == c || r == c; };
  // The order of these tests decides mixed pairs: blocked beats every other class, and unknown
  // beats public.
  if (either("blocked")) return {"fallback_relay", "blocked-fallback", 0, 0};
  if (l == "public" && r == "public") return {"skip_direct", "both-open", 1, 1};
  if (either("unknown")) return {"ice_native", "unknown-native", 1, 1};
  if (either("public")) return {"ice_native", "public-native", 1, 1};
  // Both sides are now cone, linear or random.
  auto sockets = [](const NATClass& c) -> int64_t {
    return c == "random" ? randomSideSockets : c == "linear" ? 4 : 1;
  };
  auto title = [](const NATClass& c) -> std::string {
    return c == "random" ? "Random" : c == "linear" ? "Linear" : "Cone";
  };
  if (l == "random" && r == "random") return {"spray", "BothRandom", randomSideSockets, sprayPortCount};
  if (l == "linear" && r == "linear") return {"predict", "BothLinear", 4, predictedPortCount};
  if (l == "cone" && r == "cone") return {"ice_native", "ConeToCone", 1, 1};
  std::string name = title(l) + "To" + title(r);
  // From here the remote class picks the action and the local class the socket count. Local random
  // against remote linear gives predict, RandomToLinear, with randomSideSockets sockets.
  if (r == "linear") return {"predict", name, sockets(l), predictedPortCount};
  if (r == "random") return {"spray", name, sockets(l), sprayPortCount};
  // Only a cone remote is left, facing a linear or random local side. One remote port is enough,
  // and the local side varies its sockets instead.
  return {"local_pool", name, sockets(l), 1};
}

bool PublicPunchIP(std::string_view text) {
  auto parsed = IpAddress::Parse(text);
  if (!parsed) return false;
  IpAddress ip = parsed->Unmapped();
  const uint8_t* b = ip.bytes();
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsLinkLocal() || ip.IsMulticast()) return false;
  if (ip.IsV4()) {
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    // The mask covers 172.16 to 172.31.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return false;
    return true;
  }
  return (b[0] & 0xfe) != 0xfc;  // unique-local fc00::/7
}

bool FreshPeerProfile(int64_t now, const NATProfilePayload& peer) {
  if (peer.probed_at <= 0) return false;
  // With now at 1000, probe times from 940 to 1005 pass; the few seconds ahead allow for clocks
  // that disagree.
  if (now - peer.probed_at > kFreshSeconds || peer.probed_at - now > kAheadSeconds) return false;
  // These minimums match the sample counts ClassifyNAT needs before it reports high confidence.
  int64_t need = (peer.nat_type == "linear" || peer.nat_type == "random") ? 3 : 2;
  return peer.sample_count >= need && peer.confidence == "high";
}

std::vector<SynthCandidate> sprayRemotePorts(std::string_view ip, int64_t count, const RandomSource& rnd) {
  if (count < 1) count = sprayPortCount;
  const size_t limit = size_t(std::min<int64_t>(maxPunchPairs, count));
  std::vector<SynthCandidate> out;
  std::set<int64_t> seen;
  // Duplicates use up a draw, so the cap of four draws per wanted port guarantees an end. The list
  // may come out shorter than asked, also when the random source fails.
  for (size_t draw = 0; out.size() < limit && draw < 4 * limit; draw++) {
    uint8_t b[4];
    if (!rnd(b)) break;
    uint32_t r = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    int64_t port = kMinPunchPort + int64_t(r % kPunchPortSpan);
    if (!seen.insert(port).second) continue;
    out.push_back(SynthCandidate{std::string(ip), port, "spray", rankedPriority(999000, out.size())});
  }
  return out;
}

std::pair<std::vector<SynthCandidate>, PunchDecision> BuildSynthCandidates(std::string_view localClass,
                                                                          const NATProfilePayload& peer,
                                                                          int64_t now, const RandomSource& rnd) {
  PunchDecision d = PunchStrategyFor(localClass, peer.nat_type);
  std::vector<SynthCandidate> out;
  const bool punches = d.Action == "predict" || d.Action == "spray" || d.Action == "local_pool";
  // Checked before any candidate is built: a stale, weak or non-public profile falls back to
  // ice_native with an empty list, and the suffix records why.
  if (punches && !(FreshPeerProfile(now, peer) && PublicPunchIP(peer.public_ip)))
    return {out, PunchDecision{"ice_native", d.Strategy + "-untrusted-profile", 1, 1}};
  if (d.Action == "predict") {
    if (peer.public_ip.empty() || peer.base_port <= 0 || peer.step == 0)
      return {out, PunchDecision{"ice_native", d.Strategy + "-noparams", d.LocalSockets, d.RemotePorts}};
    auto ports = PredictLinearPorts(peer.base_port, peer.step, predictedPortCount);
    for (size_t i = 0; i < ports.size(); i++)
      out.push_back(SynthCandidate{peer.public_ip, ports[i], "predict", rankedPriority(1000000, i)});
  } else if (d.Action == "spray") {
    int64_t sockets = d.LocalSockets > 0 ? d.LocalSockets : randomSideSockets;
    // Keeps sockets times ports within maxPunchPairs by lowering the port count when the full
    // spray would exceed it.
    int64_t count = sockets * sprayPortCount <= maxPunchPairs ? sprayPortCount : maxPunchPairs / sockets;
    out = sprayRemotePorts(peer.public_ip, count, rnd);
    if (!out.empty() && punchPort(peer.base_port)) {
      auto it = std::find_if(out.begin(), out.end(), [&](const SynthCandidate& c) { return c.Port == peer.base_port; });
      if (it != out.end()) {
        // Only the ports trade places, so priorities stay in list order and the peer's last seen
        // port gets the highest. When it was not drawn, it replaces the first random port, keeping
        // the count and avoiding a duplicate.
        std::swap(it->Port, out.front().Port);
      } else {
        out.front().Port = peer.base_port;
      }
    }
  } else if (d.Action == "local_pool") {
    // An invalid base port leaves the list empty while the local_pool decision is still returned.
    if (validPort(peer.base_port)) out.push_back(SynthCandidate{peer.public_ip, peer.base_port, "pool", 1000000});
  }
  return {out, d};
}

std::pair<std::vector<SynthCandidate>, PunchDecision> BuildSynthCandidates(std::string_view localClass,
                                                                          const NATProfilePayload& peer) {
  // Whole seconds since the Unix epoch, the unit in which the freshness limits are compared.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  return BuildSynthCandidates(localClass, peer, now, [](std::span<uint8_t> b) { return RandomFill(b); });
}

}  // namespace pelorvane::core::punch
