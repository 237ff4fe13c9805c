#include "core/relay/relay_tunnel_token.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/utf8.h"
#include "core/relay/relay_tunnel_lease.h"

namespace pelorvane::core::relaypath {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSelf = "relay-me";
constexpr std::string_view kSecret = "s3cret";

std::string sign(std::string_view text, std::string_view secret = kSecret) {
  return std::string(text) + "|" + HexEncode(HmacSha256(secret, text));
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return s;
}

// An environment of a few variables.
RelayTokenEnvLookup env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(RelayTokenSettings, WindowStrictModeAndSecretFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t seconds;
  };
  for (const Case& c : std::initializer_list<Case>{{nullptr, 90},
                                                   {"", 90},
                                                   {"0", 90},
                                                   {"-5", 90},
                                                   {"soon", 90},
                                                   {"99999999999999999999", 90},
                                                   {" 45 ", 45},
                                                   {"600", 600},
                                                   {"900", 600}}) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[std::string(kRelayTokenWindowVar)] = c.value;
    EXPECT_EQ(RelayTokenStrictWindow(env(vars)).count(), c.seconds) << (c.value ? c.value : "unset");
  }
  for (auto [value, strict] : {std::pair{"true", true}, std::pair{" TRUE ", true}, std::pair{"True", true},
                               std::pair{"1", false}, std::pair{"yes", false}, std::pair{"", false}})
    EXPECT_EQ(RelayTokenStrictMode(env({{std::string(kRelayTokenStrictVar), value}})), strict) << value;
  EXPECT_FALSE(RelayTokenStrictMode(env({})));

  const RelayTokenSettings s = ReadRelayTokenSettings(env({{std::string(kRelayTokenSecretVar), "  key \t"}}));
  EXPECT_EQ(s.secret, "key");
  EXPECT_FALSE(s.strict);
  EXPECT_EQ(s.window, 90s);
}

TEST(RelayTokenSignature, HmacOverTheTextBeforeTheLastBar) {
  const std::string four = sign("t1|relay-me|1700000100");
  const std::string five = sign("t1|relay-me|1700000100|1700000000");
  EXPECT_TRUE(VerifyRelayTunnelTokenSignature(four, kSecret));
  EXPECT_TRUE(VerifyRelayTunnelTokenSignature(five, kSecret));
  EXPECT_TRUE(VerifyRelayTunnelTokenSignature("  " + four + "\n", " s3cret "));
  // Fields are signed as they stand, blanks included.
  EXPECT_TRUE(VerifyRelayTunnelTokenSignature(sign("t1 | relay-me|1700000100"), kSecret));
  const std::string mac = four.substr(four.rfind('|') + 1);
  for (const std::string& bad : {sign("t1|relay-me|1700000100", "other"), "t1|relay-me|1700000100|" + upper(mac),
                                 "t1|relay-me|1700000100| " + mac, "t1|relay-me|1700000100|" + mac.substr(1),
                                 "t1|relay-me|1700000101|" + mac, sign("t1|relay-me"), sign("t1|relay-me|1|2|3")})
    EXPECT_FALSE(VerifyRelayTunnelTokenSignature(bad, kSecret)) << bad;
  EXPECT_FALSE(VerifyRelayTunnelTokenSignature(four, ""));
  EXPECT_FALSE(VerifyRelayTunnelTokenSignature(four, "   "));
}

// The whole check: the token's own steps, then a live lease from this
// relay's assignment under the trimmed token.
struct TokenCheck : ::testing::Test {
  FakeClock clock;
  RelayTunnelLeaseTable leases;
  RelayTokenSettings settings;
  int64_t now() { return clock.UnixSeconds(); }
  std::string exp(int64_t d) { return std::to_string(now() + d); }
  void lease(const std::string& token, std::string task = "t1", std::string relay = std::string(kSelf),
             int64_t expireTs = 0) {
    common::RelayTunnelAssignPayload a;
    a.task_id = std::move(task);
    a.relay_client_id = std::move(relay);
    a.relay_token = token;
    a.expire_ts = expireTs;
    leases.Record(a, now());
  }
  bool accepts(std::string_view token) {
    const int64_t t = now();
    auto claim = CheckRelayTunnelToken(token, kSelf, t, settings);
    return claim && leases.Admits(claim->token, claim->taskID, kSelf, t);
  }
};

TEST_F(TokenCheck, TableOfTokens) {
  const RelayTokenSettings open;  // no secret, strict mode off
  RelayTokenSettings strict;
  strict.strict = true;
  RelayTokenSettings strict0 = strict;  // the window variable 0, -5 or a word
  strict0.window = RelayTokenStrictWindow(env({{std::string(kRelayTokenWindowVar), "0"}}));
  RelayTokenSettings strict900 = strict;
  strict900.window = RelayTokenStrictWindow(env({{std::string(kRelayTokenWindowVar), "900"}}));
  RelayTokenSettings secret;
  secret.secret = std::string(kSecret);
  RelayTokenSettings strictSecret = secret;
  strictSecret.strict = true;

  const std::string valid = "t1|relay-me|" + exp(60) + "|sig";
  const std::string signedFour = sign("t1|relay-me|" + exp(60));
  const std::string issued = std::to_string(now());
  auto five = [&](int64_t age) { return "t1|relay-me|" + exp(600) + "|" + std::to_string(now() - age) + "|sig"; };
  const std::string mac = signedFour.substr(signedFour.rfind('|') + 1);

  struct Case {
    std::string rule;
    std::string token;
    RelayTokenSettings s;
    bool leased;  // a lease of this relay and task t1 under the trimmed token
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"four fields, leased", valid, open, true, true},
      {"no lease", valid, open, false, false},
      {"four fields in strict mode", valid, strict, true, true},
      {"issued 30 s ahead", five(-30), strict, true, true},
      {"issued 31 s ahead", five(-31), strict, true, false},
      {"age = window", five(90), strict, true, true},
      {"age = window + 1", five(91), strict, true, false},
      {"strict mode off: age not looked at", five(100000), open, true, true},
      {"window variable 0: 90 s", five(90), strict0, true, true},
      {"window variable 0: 91 s", five(91), strict0, true, false},
      {"window variable 900: 600 s", five(600), strict900, true, true},
      {"window variable 900: 601 s", five(601), strict900, true, false},
      {"five fields, issued time blank", "t1|relay-me|" + exp(60) + "| |sig", strict, true, true},
      {"issued time not a number", "t1|relay-me|" + exp(60) + "|soon|sig", strict, true, false},
      {"issued at the smallest second", "t1|relay-me|" + exp(60) + "|-9223372036854775808|sig", strict, true, false},
      {"issued at the largest second", "t1|relay-me|" + exp(60) + "|9223372036854775807|sig", strict, true, false},
      {"no secret: any signature", "t1|relay-me|" + exp(60) + "|whatever", open, true, true},
      {"signed", signedFour, secret, true, true},
      {"signed five fields in strict mode", sign("t1|relay-me|" + exp(60) + "|" + issued), strictSecret, true, true},
      {"upper-case signature", "t1|relay-me|" + exp(60) + "|" + upper(mac), secret, true, false},
      {"unsigned with a secret", valid, secret, true, false},
      {"another relay, leased", "t1|relay-other|" + exp(60) + "|sig", open, true, false},
      {"trimmed presentation", " \t" + valid + " \n", open, true, true},
      {"fields trimmed", " t1 | relay-me | " + exp(60) + " | sig ", open, true, true},
      {"expires this second", "t1|relay-me|" + exp(0) + "|sig", open, true, true},
      {"expired a second ago", "t1|relay-me|" + exp(-1) + "|sig", open, true, false},
      {"expires at the largest second", "t1|relay-me|9223372036854775807|sig", open, true, true},
      {"expiry past 64 bits", "t1|relay-me|9223372036854775808|sig", open, true, false},
      {"expiry not a number", "t1|relay-me|later|sig", open, true, false},
      {"three fields", "t1|relay-me|" + exp(60), open, true, false},
      {"six fields", "t1|relay-me|" + exp(60) + "|1|2|sig", open, true, false},
      {"empty signature", "t1|relay-me|" + exp(60) + "| ", open, true, false},
      {"empty task", " |relay-me|" + exp(60) + "|sig", open, true, false},
      {"over 4 KiB", "t1|relay-me|" + exp(60) + "|" + std::string(4096, 'a'), open, true, false},
  };
  for (const Case& c : cases) {
    leases.Clear();
    settings = c.s;
    if (c.leased) {
      const std::string_view trimmed = utf8::TrimSpace(c.token);
      lease(std::string(trimmed));
    }
    EXPECT_EQ(accepts(c.token), c.accepted) << c.rule << ": " << c.token;
  }
}

TEST_F(TokenCheck, TheLeaseDecides) {
  const std::string token = "t1|relay-me|" + exp(3600) + "|sig";
  // A lease of another task, or of another relay, under the token.
  lease(token, "t2");
  EXPECT_FALSE(accepts(token));
  lease(token, "t1", "relay-other");
  EXPECT_FALSE(accepts(token));
  // A lease that ended while the token's own expiry lies later.
  lease(token, "t1", std::string(kSelf), now() + 10);
  EXPECT_TRUE(accepts(token));
  clock.Advance(10s);
  EXPECT_FALSE(accepts(token));
  EXPECT_EQ(leases.Size(), 0u);
  // A lease under the token with blanks is not the trimmed token's.
  lease(" " + token);
  EXPECT_FALSE(accepts(token));
}

}  // namespace
}  // namespace pelorvane::core::relaypath
