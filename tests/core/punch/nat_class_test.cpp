/*
 * Follows NAT traversal from measurement to candidate list: observed port mappings are classified
 * into a profile, the local and remote classes select a punch decision, and that decision with the
 * peer's profile yields synthetic candidates. Mostly these are tables of inputs and expected
 * results, with rows chosen at the limits of each rule. The current time and the random source are
 * passed in as arguments, so results repeat exactly; one spray check uses the real ones. Small
 * helpers build valid inputs, which individual rows then spoil. The on/off switch and the JSON
 * form of a profile are covered at the end.
 */
#include "core/punch/nat_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace pelorvane::core::punch {
namespace {

// The defaults describe a host behind a NAT. LocalIsWANT is derived from the two addresses being
// equal, so the public case passes the same address twice. With seq left at 0 throughout, the
// order of the input decides.
Observation Obs(std::string server, int64_t mappedPort, std::string mappedIP = "203.0.113.7", int64_t seq = 0,
                int64_t localPort = 5000, std::string localIP = "192.168.1.2") {
  Observation o;
  o.ServerAddr = std::move(server);
  o.LocalPort = localPort;
  o.MappedIP = std::move(mappedIP);
  o.MappedPort = mappedPort;
  o.LocalIP = std::move(localIP);
  o.LocalIsWANT = o.LocalIP == o.MappedIP;
  o.Sequence = seq;
  return o;
}

struct ClassifyCase {
  const char* name;
  std::vector<Observation> obs;
  NATProfile want;  // ProbedAt stays 0
};

TEST(ClassifyNAT, Cases) {
  // Builds an expected profile whose local port defaults to the same 5000 as Obs. The base port is
  // the last one in order, not the first: 40000, 40004, 40008 gives base 40008, from which
  // prediction continues.
  auto P = [](const char* cls, int64_t base, int64_t step, const char* ip, int64_t n, const char* conf,
              int64_t local = 5000) {
    NATProfile p;
    p.Class = cls;
    p.BasePort = base;
    p.Step = step;
    p.PublicIP = ip;
    p.LocalPort = local;
    p.SampleCount = n;
    p.Confidence = conf;
    return p;
  };
  // Cone needs two different servers that saw the same port, and linear or random needs three
  // samples, so two servers with two ports stay unknown. Ports live in 1024 to 65535, a ring of
  // 64512: 65520 + 16 is 65536, one past the top, and lands on 1024, which keeps the step at 16.
  // Differing mapped IPs clear the base port and address but still count all three samples. In the
  // tie, local ports 6000 and 5000 have two observations each, and 6000 came first.
  const std::vector<ClassifyCase> cases = {
      {"cone", {Obs("s1:3478", 40000), Obs("s2:3478", 40000)}, P("cone", 40000, 0, "203.0.113.7", 2, "high")},
      {"public",
       {Obs("s1:3478", 5000, "198.51.100.4", 0, 5000, "198.51.100.4"),
        Obs("s2:3478", 5000, "198.51.100.4", 0, 5000, "198.51.100.4")},
       P("public", 5000, 0, "198.51.100.4", 2, "high")},
      {"linear",
       {Obs("s1:1", 40000), Obs("s2:1", 40004), Obs("s3:1", 40008)},
       P("linear", 40008, 4, "203.0.113.7", 3, "high")},
      {"random", {Obs("s1:1", 40000), Obs("s2:1", 40007), Obs("s3:1", 40003)},
       P("random", 40003, 0, "203.0.113.7", 3, "high")},
      {"linear across the wrap",
       {Obs("s1:1", 65520), Obs("s2:1", 1024), Obs("s3:1", 1040)},
       P("linear", 1040, 16, "203.0.113.7", 3, "high")},
      {"sequence order wins over input order",
       {Obs("s3:1", 40008, "203.0.113.7", 3), Obs("s1:1", 40000, "203.0.113.7", 1),
        Obs("s2:1", 40004, "203.0.113.7", 2)},
       P("linear", 40008, 4, "203.0.113.7", 3, "high")},
      {"two servers, two ports", {Obs("s1:1", 40000), Obs("s2:1", 40010)},
       P("unknown", 40010, 0, "203.0.113.7", 2, "low")},
      {"one server", {Obs("s1:1", 40000)}, P("unknown", 40000, 0, "203.0.113.7", 1, "low")},
      {"one server twice", {Obs("s1:1", 40000), Obs("s1:1", 40000)}, P("unknown", 40000, 0, "203.0.113.7", 2, "low")},
      {"mapped IPs differ", {Obs("s1:1", 40000), Obs("s2:1", 40000, "203.0.113.8"), Obs("s3:1", 40000)},
       P("unknown", 0, 0, "", 3, "low")},
      {"invalid ones dropped",
       {Obs("", 40000), Obs("s1:1", 0), Obs("s1:1", 40000, "not-an-ip"), Obs("s1:1", 70000), Obs("s1:1", 40000),
        Obs("s2:1", 40000)},
       P("cone", 40000, 0, "203.0.113.7", 2, "high")},
      {"largest local group, first on a tie",
       {Obs("s1:1", 41000, "203.0.113.7", 0, 6000), Obs("s1:1", 40000), Obs("s2:1", 41000, "203.0.113.7", 0, 6000),
        Obs("s2:1", 40000)},
       P("cone", 41000, 0, "203.0.113.7", 2, "high", 6000)},
      {"nothing valid", {}, [] {
         NATProfile p;
         p.Confidence = "low";
         return p;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyNAT(c.obs), c.want) << c.name;
}

// A step must be the same between all neighbours, nonzero and at most 4096 either way. Downwards,
// 1026 - 4 is 1022, two below the range, and becomes 65534. Unlike the classifier, two ports are
// enough here.
TEST(DetectLinearStep, Cases) {
  struct Case {
    std::vector<int64_t> ports;
    LinearStep want;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{40000}, {}},
      {{40000, 40000}, {}},                       // zero step
      {{40000, 44097}, {}},                       // step above 4096
      {{40000, 44096}, {4096, 44096, true}},
      {{40010, 40000, 39990}, {-10, 39990, true}},
      {{1030, 1026, 65534}, {-4, 65534, true}},   // wraps downwards
      {{40000, 40004, 40009}, {}},
  };
  for (const auto& c : cases) {
    auto got = detectLinearStep(c.ports);
    EXPECT_EQ(got.ok, c.want.ok) << ::testing::PrintToString(c.ports);
    // For a rejected list only ok is checked; the other fields carry no promise.
    if (c.want.ok) {
      EXPECT_EQ(got.step, c.want.step);
      EXPECT_EQ(got.last, c.want.last);
    }
  }
}

// Prediction begins one step after the base, since the base itself has already been used. From
// 65530 with step 10, 65540 is over the top and becomes 65540 - 64512 = 1028. A base below 1024, a
// step of zero or beyond 4096, or a count of zero gives an empty list.
TEST(PredictLinearPorts, Cases) {
  struct Case {
    int64_t base, step, count;
    std::vector<int64_t> want;
  };
  std::vector<int64_t> twelve;
  // Both ends are included, which makes twelve ports.
  for (int64_t p = 40004; p <= 40048; p += 4) twelve.push_back(p);
  const std::vector<Case> cases = {
      {65530, 10, 3, {1028, 1038, 1048}},
      {1030, -4, 3, {1026, 65534, 65530}},
      {40000, 4097, 3, {}},
      {40000, 0, 3, {}},
      {1023, 4, 3, {}},
      {40000, 4, 0, {}},
      {40000, 4, 12, twelve},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PredictLinearPorts(c.base, c.step, c.count), c.want) << c.base << " " << c.step << " " << c.count;
  // A large step comes back round and stops before the first repeat; the count is capped.
  auto cycle = PredictLinearPorts(2000, 4032, 1000);
  // 64512 / 4032 is 16, so the sixteenth step is back on 2000 and a seventeenth would repeat the
  // first port, 6032.
  EXPECT_EQ(cycle.size(), 16u);
  EXPECT_EQ(PredictLinearPorts(2000, 1, 5000).size(), 1024u);
  for (auto p : PredictLinearPorts(65000, -4096, 1024)) EXPECT_TRUE(p >= 1024 && p <= 65535) << p;
}

// The rows fix the precedence: blocked on either side wins, then an unrecognised class, then
// public. Names are matched exactly, so "Cone" is unrecognised, as is an empty one. Among cone,
// linear and random, the first number follows the local class (1, 4, 16) and the second follows
// the action (12 for predict, 64 for spray, otherwise 1).
TEST(PunchStrategyFor, Table) {
  struct Case {
    const char* local;
    const char* remote;
    PunchDecision want;
  };
  const std::vector<Case> cases = {
      {"blocked", "public", {"fallback_relay", "blocked-fallback", 0, 0}},
      {"unknown", "blocked", {"fallback_relay", "blocked-fallback", 0, 0}},
      {"public", "public", {"skip_direct", "both-open", 1, 1}},
      {"public", "bogus", {"ice_native", "unknown-native", 1, 1}},
      {"", "cone", {"ice_native", "unknown-native", 1, 1}},
      {"Cone", "linear", {"ice_native", "unknown-native", 1, 1}},
      {"random", "public", {"ice_native", "public-native", 1, 1}},
      {"random", "random", {"spray", "BothRandom", 16, 64}},
      {"linear", "linear", {"predict", "BothLinear", 4, 12}},
      {"random", "linear", {"predict", "RandomToLinear", 16, 12}},
      {"cone", "linear", {"predict", "ConeToLinear", 1, 12}},
      {"linear", "random", {"spray", "LinearToRandom", 4, 64}},
      {"cone", "random", {"spray", "ConeToRandom", 1, 64}},
      {"linear", "cone", {"local_pool", "LinearToCone", 4, 1}},
      {"random", "cone", {"local_pool", "RandomToCone", 16, 1}},
      {"cone", "cone", {"ice_native", "ConeToCone", 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(PunchStrategyFor(c.local, c.remote), c.want) << c.local << "/" << c.remote;
}

// A fixed present, passed in as the current time so that ages do not depend on the wall clock.
constexpr int64_t kNow = 1700000000;

// Passes every freshness rule as built: ten seconds old, three samples, high confidence and an
// accepted address. A test can therefore spoil one field and know that this field caused the
// refusal.
NATProfilePayload Peer(const char* type, int64_t base = 40008, int64_t step = 4) {
  NATProfilePayload p;
  p.sender_id = "peer";
  p.nat_type = type;
  p.base_port = base;
  p.step = step;
  p.public_ip = "203.0.113.9";
  p.probed_at = kNow - 10;
  p.sample_count = 3;
  p.confidence = "high";
  return p;
}

// Both time limits are inclusive: 60 seconds old and 5 seconds ahead still pass. Linear and random
// need three samples, as in ClassifyNAT, while cone is content with two.
TEST(FreshPeerProfile, Cases) {
  struct Case {
    const char* name;
    std::function<void(NATProfilePayload&)> change;
    bool want;
  };
  const std::vector<Case> cases = {
      {"fresh", [](auto&) {}, true},
      {"60 s old", [](auto& p) { p.probed_at = kNow - 60; }, true},
      {"61 s old", [](auto& p) { p.probed_at = kNow - 61; }, false},
      {"5 s ahead", [](auto& p) { p.probed_at = kNow + 5; }, true},
      {"6 s ahead", [](auto& p) { p.probed_at = kNow + 6; }, false},
      {"never probed", [](auto& p) { p.probed_at = 0; }, false},
      {"low confidence", [](auto& p) { p.confidence = "low"; }, false},
      {"linear with 2 samples", [](auto& p) { p.sample_count = 2; }, false},
      {"random with 2 samples", [](auto& p) { p.nat_type = "random", p.sample_count = 2; }, false},
      {"cone with 2 samples", [](auto& p) { p.nat_type = "cone", p.sample_count = 2; }, true},
      {"cone with 1 sample", [](auto& p) { p.nat_type = "cone", p.sample_count = 1; }, false},
  };
  for (const auto& c : cases) {
    // Each row starts from a new profile, so changes do not add up.
    auto p = Peer("linear");
    c.change(p);
    EXPECT_EQ(FreshPeerProfile(kNow, p), c.want) << c.name;
  }
}

TEST(PublicPunchIP, Cases) {
  for (auto ip : {"203.0.113.9", "8.8.8.8", "2001:4860::8888"}) EXPECT_TRUE(PublicPunchIP(ip)) << ip;
  for (auto ip : {"", "x", "10.1.2.3", "172.16.0.1", "192.168.1.1", "127.0.0.1", "169.254.1.1", "0.0.0.0",
                  "224.0.0.1", "255.255.255.255", "::1", "fe80::1", "fd00::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(PublicPunchIP(ip)) << ip;
}

// A random source that hands out scripted 32-bit numbers, then fails.
RandomSource Scripted(std::vector<uint32_t> values) {
  // The queue is shared, so copies of the returned source keep drawing from one script instead of
  // restarting it.
  auto q = std::make_shared<std::deque<uint32_t>>(values.begin(), values.end());
  return [q](std::span<uint8_t> b) -> Status {
    // Only four-byte reads are served; a caller that reads in another size fails just as if the
    // script had run out.
    if (q->empty() || b.size() != 4) return Fail("drained");
    uint32_t v = q->front();
    q->pop_front();
    // The most significant byte goes first, so the reader must assemble the draw in big-endian
    // order to get the scripted number.
    b[0] = uint8_t(v >> 24), b[1] = uint8_t(v >> 16), b[2] = uint8_t(v >> 8), b[3] = uint8_t(v);
    return Ok();
  };
}

// Ports run from 40008 + 4 = 40012 to 40008 + 48 = 40056, and priority drops by one per position,
// from 1000000 to 999989. The empty script fails on its first read, so none of these ports can
// come from random draws.
TEST(BuildSynthCandidates, Predict) {
  auto [cands, d] = BuildSynthCandidates("linear", Peer("linear"), kNow, Scripted({}));
  EXPECT_EQ(d, (PunchDecision{"predict", "BothLinear", 4, 12}));
  ASSERT_EQ(cands.size(), 12u);
  EXPECT_EQ(cands[0], (SynthCandidate{"203.0.113.9", 40012, "predict", 1000000}));
  EXPECT_EQ(cands[11], (SynthCandidate{"203.0.113.9", 40056, "predict", 999989}));

  // Without a step there is nothing to predict from, so the action falls back to plain ICE, but
  // the numbers 1 and 12 of the table row remain.
  auto noStep = Peer("linear", 40008, 0);
  auto r = BuildSynthCandidates("cone", noStep, kNow, Scripted({}));
  EXPECT_TRUE(r.first.empty());
  EXPECT_EQ(r.second, (PunchDecision{"ice_native", "ConeToLinear-noparams", 1, 12}));
}

// Each change breaks one trust rule. The decision keeps the row's strategy name with a suffix, and
// its numbers drop to 1 and 1, unlike the case without a step.
TEST(BuildSynthCandidates, UntrustedProfiles) {
  std::vector<std::function<void(NATProfilePayload&)>> changes = {
      [](auto& p) { p.probed_at = kNow - 61; },  [](auto& p) { p.probed_at = kNow + 6; },
      [](auto& p) { p.confidence = "low"; },     [](auto& p) { p.sample_count = 2; },
      [](auto& p) { p.public_ip = "10.0.0.1"; }, [](auto& p) { p.public_ip = "127.0.0.1"; },
  };
  for (size_t i = 0; i < changes.size(); i++) {
    auto p = Peer("linear");
    changes[i](p);
    auto [cands, d] = BuildSynthCandidates("linear", p, kNow, Scripted({}));
    EXPECT_TRUE(cands.empty()) << i;
    EXPECT_EQ(d, (PunchDecision{"ice_native", "BothLinear-untrusted-profile", 1, 1})) << i;
  }
  // Plain ICE decisions need no trust.
  auto [cands, d] = BuildSynthCandidates("cone", Peer("cone", 0, 0), kNow - 1000, Scripted({}));
  // Seen from kNow - 1000, this profile was probed 990 seconds in the future and would fail the
  // freshness rule, yet the cone pair is decided as usual.
  EXPECT_TRUE(cands.empty());
  EXPECT_EQ(d.Strategy, "ConeToCone");
}

// A cone peer keeps one mapped port, so its base port is the single target. With a base port of 0
// there is no target, but the action stays local_pool.
TEST(BuildSynthCandidates, LocalPool) {
  auto [cands, d] = BuildSynthCandidates("linear", Peer("cone", 40008, 0), kNow, Scripted({}));
  EXPECT_EQ(d, (PunchDecision{"local_pool", "LinearToCone", 4, 1}));
  EXPECT_EQ(cands, (std::vector<SynthCandidate>{{"203.0.113.9", 40008, "pool", 1000000}}));
  auto none = BuildSynthCandidates("linear", Peer("cone", 0, 0), kNow, Scripted({}));
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(none.second.Action, "local_pool");
}

TEST(BuildSynthCandidates, SprayKeepsTheBasePort) {
  // 50000 - 1024 = 48976 draws port 50000; 0 and 64512 both draw 1024 (a repeat).
  struct Case {
    const char* name;
    std::vector<uint32_t> draws;
    std::vector<int64_t> wantPorts;
  };
  // A port is 1024 plus the draw modulo 64512. In the first row the draws give 1024, 1025, 50000
  // and a dropped repeat of 1024; then 50000 swaps with the first entry. In the second, 1029 and
  // 1030 lack the base port, so 1029 is overwritten. When the script runs dry, the ports drawn so
  // far are used.
  const std::vector<Case> cases = {
      {"base port drawn later trades places", {0, 1, 48976, 64512}, {50000, 1025, 1024}},
      {"base port not drawn replaces the first", {5, 6}, {50000, 1030}},
      {"base port drawn first", {48976, 7}, {50000, 1031}},
  };
  for (const auto& c : cases) {
    auto [cands, d] = BuildSynthCandidates("random", Peer("random", 50000, 0), kNow, Scripted(c.draws));
    EXPECT_EQ(d, (PunchDecision{"spray", "BothRandom", 16, 64})) << c.name;
    std::vector<int64_t> ports;
    for (auto& x : cands) ports.push_back(x.Port);
    EXPECT_EQ(ports, c.wantPorts) << c.name;
    // Priority falls with position, so moving the base port to the front also makes it the first
    // choice.
    for (size_t i = 0; i < cands.size(); i++) {
      EXPECT_EQ(cands[i].Priority, 999000 - i);
      EXPECT_EQ(cands[i].Kind, "spray");
    }
  }
  // From the real source: 64 distinct ports with the base port among them.
  auto peer = Peer("random", 50000, 0);
  // This call takes the default clock, against which a profile stamped around kNow would be stale
  // and give no candidates.
  peer.probed_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  auto [cands, d] = BuildSynthCandidates("random", peer);
  ASSERT_EQ(cands.size(), 64u);
  EXPECT_TRUE(std::any_of(cands.begin(), cands.end(), [](auto& c) { return c.Port == 50000; }));
}

TEST(SprayRemotePorts, BoundsAndFailingSource) {
  // A source that fails after two draws returns those two.
  EXPECT_EQ(sprayRemotePorts("1.2.3.4", 64, Scripted({1, 2})).size(), 2u);
  // Repeats are skipped, and the draws end after four times the list size.
  auto same = sprayRemotePorts("1.2.3.4", 2, Scripted({9, 9, 9, 9, 9, 9, 9, 9, 10}));
  // A list of two allows eight draws, all of them 9 here. The ninth value, 10, would have added a
  // second port if it had been read.
  EXPECT_EQ(same.size(), 1u);
  std::vector<uint32_t> many(5000);
  // Distinct small draws give distinct ports, so in the next two checks the size limits, not
  // repeats, end the list: a size of 0 means 64, and a huge one is cut to 1024.
  for (uint32_t i = 0; i < many.size(); i++) many[i] = i;
  EXPECT_EQ(sprayRemotePorts("1.2.3.4", 0, Scripted(many)).size(), 64u);
  EXPECT_EQ(sprayRemotePorts("1.2.3.4", 100000, Scripted(many)).size(), 1024u);
}

// An IPv6 address contains colons itself, so the brackets are what sets the port apart.
TEST(CandidateKey, BracketsIPv6) {
  EXPECT_EQ(CandidateKey("1.2.3.4", 5), "1.2.3.4:5");
  EXPECT_EQ(CandidateKey("2001:db8::1", 5), "[2001:db8::1]:5");
}

// The switch outlives this test, so it must be left on as it was found.
TEST(PunchEnabled, OnUnlessTurnedOff) {
  EXPECT_TRUE(PunchEnabled());
  SetPunchEnabledForTest(false);
  EXPECT_FALSE(PunchEnabled());
  SetPunchEnabledForTest(true);
  EXPECT_TRUE(PunchEnabled());
}

TEST(NATProfileJson, FieldOrderOmissionsAndRoundTrip) {
  NATProfile p;
  p.Class = "linear";
  p.BasePort = 40008;
  p.Step = -4;
  // 2 to the power of 40 does not fit in 32 bits, so the expected text also proves that the time
  // is written at full width.
  p.ProbedAt = int64_t(1) << 40;
  p.SampleCount = 3;
  p.Confidence = "high";
  // Exact text is compared, which fixes the order of the keys. The public IP and local port are
  // still unset here and are left out, not written as empty or zero.
  EXPECT_EQ(EncodeNATProfile(p),
            R"({"class":"linear","base_port":40008,"step":-4,"probed_at":1099511627776,"sample_count":3,"confidence":"high"})");
  p.PublicIP = "203.0.113.9";
  p.LocalPort = 5000;
  EXPECT_EQ(EncodeNATProfile(p),
            R"({"class":"linear","base_port":40008,"step":-4,"probed_at":1099511627776,"public_ip":"203.0.113.9","local_port":5000,"sample_count":3,"confidence":"high"})");
  EXPECT_EQ(*DecodeNATProfile(EncodeNATProfile(p)), p);
  // An unknown key and a null value are both tolerated, whereas a wrong type or a fractional step
  // below fails the whole decode.
  EXPECT_EQ(DecodeNATProfile(R"({"class":"cone","extra":1,"step":null})")->Class, "cone");
  for (auto bad : {"", "[]", R"({"base_port":"1"})", R"({"step":1.5})", R"({"class":3})"})
    EXPECT_FALSE(DecodeNATProfile(bad)) << bad;
  EXPECT_FALSE(DecodeNATProfile(std::string(kMaxNATProfileJsonBytes + 1, ' ')));
}

}  // namespace
}  // namespace pelorvane::core::punch
