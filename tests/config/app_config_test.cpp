/*
 * Pins down how settings are resolved from an environment variable, a loaded JSON record and a
 * default that differs between dev and other environments. Each table row supplies variables, an
 * optional record and a getter adapted to return text, so that one loop can compare them all. The
 * getters read the process environment at call time, so the loop sets or clears the listed
 * variables around each row and restores them afterwards. The remaining tests cover the embedded
 * JSON document, the parser's refusals and the fallback for a null record.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "config/deployment.h"
#include "support/temp_dir.h"

namespace pelorvane::config {
namespace {

using pelorvane::testing::ScopedEnv;

// A variable a getter consults has to be listed here. The table loop unsets the listed ones a row
// doesn't name, so a value exported in the developer's shell can't leak into the result; one
// missing from this list would make the outcome depend on the machine.
const char* const kAllVars[] = {kEnvVar, kServerHostVar, kAccountAPIBaseURLVar, kAccountConsoleLoginURLVar,
                                kReportURLVar,
                                kRelayProbeFailThresholdVar, kRelayProbeBlockSecondsVar, kPublicSTUNServersVar,
                                kGeolocationHostVar, kSpeedTestHostVar, kPublicTURNEndpointVar,
                                kPortMappingGatewayVar};

std::string product(std::string_view suffix = "") {
  return fmt::format("{}:{}{}", kProductServerHostName, kProductServerPort, suffix);
}

// The record is held by value, and the loop hands its address to get. A null pointer is a legal
// input with its own expected results, hence the optional.
struct Case {
  const char* rule;
  // Leaving a variable out of the map unsets it, which is a different input from naming it with a
  // blank value. Both occur in the table and are expected to give the same result for the
  // environment name.
  std::map<std::string, std::string> env;
  std::optional<AppConfig> cfg;  // nullopt: no record
  // std::function takes the library getters directly and the small adapters below alike, as both
  // accept a possibly null record and give text.
  std::function<std::string(const AppConfig*)> get;
  std::string want;
};

std::string envOf(const AppConfig* c) { return Env(c); }
// The record in the matching row says "prod", so "dev" can only come from the variable; any other
// answer shows as "-".
std::string isDev(const AppConfig* c) { return IsDev(c) ? "dev" : "-"; }
// Numbers are compared as decimal text, so the default of 3 is written "3" in the table.
std::string fail(const AppConfig* c) { return std::to_string(GetRelayProbeFailThreshold(c)); }
std::string block(const AppConfig* c) { return std::to_string(GetRelayProbeBlockSeconds(c)); }
// Keeps order, so a row also fixes the sequence of the servers: {"a:1", "b:2"} becomes "a:1|b:2",
// and an empty list becomes an empty string.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : "|") + s;
  return out;
}
std::string stunList(const AppConfig* c) { return joined(GetPublicSTUNServers(c)); }
// A separate getter from the public STUN list: the built-in lists differ in length and in one
// port, while the variable "a:1,b:2" replaces this one too, even in dev.
std::string punchList(const AppConfig* c) { return joined(GetPunchProbeSTUNServers(c)); }
// Keeps three outcomes apart: no value means port mapping is off, an empty string means the
// default route is to be asked, and anything else is the gateway's address. Testing for the
// missing value first is required before the dereference.
std::string mappingGateway(const AppConfig* c) {
  auto g = GetPortMappingGateway(c);
  return !g ? "off" : g->empty() ? "route" : *g;
}

// Arguments are positional, so a record that sets only the report address passes two empty strings
// before it. An empty string stands for a field the record doesn't set.
AppConfig cfg(std::string env, std::string host = "", std::string account = "", std::string report = "") {
  AppConfig c;
  c.Env = std::move(env);
  c.ServerHost = std::move(host);
  c.AccountAPIBaseURL = std::move(account);
  c.ReportURL = std::move(report);
  return c;
}

TEST(AppConfigTest, EnvironmentOverrideTable) {
  const Case cases[] = {
      {"no record: empty env", {}, std::nullopt, envOf, ""},
      {"record env trimmed and lower-cased", {}, cfg(" PROD "), envOf, "prod"},
      {"variable wins, trimmed and lower-cased", {{kEnvVar, "  Dev  "}}, cfg("prod"), isDev, "dev"},
      {"blank variable counts as unset", {{kEnvVar, "   "}}, cfg("prod"), envOf, "prod"},
      {"variable needs a record", {{kEnvVar, "dev"}}, std::nullopt, envOf, ""},

      {"server host variable, unchanged case", {{kServerHostVar, " Host.Example:1 "}}, cfg("prod", "x:2"),
       GetServerHost, "Host.Example:1"},
      {"server host from record", {}, cfg("prod", " x:2 "), GetServerHost, "x:2"},
      {"server host dev default", {}, cfg("dev"), GetServerHost, "127.0.0.1:50010"},
      {"dev passes over the embedded product host", {}, cfg("dev", product()), GetServerHost, "127.0.0.1:50010"},
      {"dev keeps a configured host", {}, cfg("dev", "x:2"), GetServerHost, "x:2"},
      {"server host prod default", {}, cfg("prod"), GetServerHost, product()},
      {"server host without record", {}, std::nullopt, GetServerHost, product()},

      {"account variable wins", {{kAccountAPIBaseURLVar, " https://a.example "}}, std::nullopt,
       GetAccountAPIBaseURL, "https://a.example"},
      {"account without record", {}, std::nullopt, GetAccountAPIBaseURL, ""},
      {"account from record", {}, cfg("prod", "", " https://c.example "), GetAccountAPIBaseURL, "https://c.example"},
      {"dev passes over the embedded console", {}, cfg("dev", product(), std::string(kAccountConsoleOrigin)),
       GetAccountAPIBaseURL, "http://127.0.0.1:50010"},
      {"account from https server host in capitals", {}, cfg("prod", "HTTPS://S.Example:9"), GetAccountAPIBaseURL,
       "HTTPS://S.Example:9"},
      {"account dev loopback default", {}, cfg("dev"), GetAccountAPIBaseURL, "http://127.0.0.1:50010"},
      {"account dev loopback 127/8 with scheme", {}, cfg("dev", "http://127.1.2.3:8080"), GetAccountAPIBaseURL,
       "http://127.1.2.3:8080"},
      {"account dev IPv6 loopback", {}, cfg("dev", "[::1]:50010"), GetAccountAPIBaseURL, "http://[::1]:50010"},
      {"account dev host by name", {}, cfg("dev", "localhost:50010"), GetAccountAPIBaseURL, ""},
      {"account dev non-loopback address", {}, cfg("dev", "192.168.1.2:50010"), GetAccountAPIBaseURL, ""},
      {"account dev ws scheme refused", {}, cfg("dev", "ws://127.0.0.1:1"), GetAccountAPIBaseURL, ""},
      {"account prod without anything", {}, cfg("prod"), GetAccountAPIBaseURL, ""},

      {"console page variable wins", {{kAccountConsoleLoginURLVar, " http://127.0.0.1:9/login "}}, cfg("prod"),
       GetAccountConsoleLoginURL, "http://127.0.0.1:9/login"},
      {"console page built in", {}, cfg("prod"), GetAccountConsoleLoginURL, std::string(kAccountConsoleLoginURL)},
      {"console page without record", {}, std::nullopt, GetAccountConsoleLoginURL,
       std::string(kAccountConsoleLoginURL)},
      {"dev console page on the loopback account service", {}, cfg("dev"), GetAccountConsoleLoginURL,
       "http://127.0.0.1:50010/login?redirect=%2Fpay%2Fapi-key"},
      {"dev console page of a configured loopback base", {{kAccountAPIBaseURLVar, "http://127.0.0.1:8/"}},
       cfg("dev"), GetAccountConsoleLoginURL, "http://127.0.0.1:8/login?redirect=%2Fpay%2Fapi-key"},
      {"no dev console page off this machine", {{kAccountAPIBaseURLVar, "https://a.example"}}, cfg("dev"),
       GetAccountConsoleLoginURL, ""},
      {"no dev console page without a local account service", {}, cfg("dev", "192.168.1.2:50010"),
       GetAccountConsoleLoginURL, ""},

      {"report variable", {{kReportURLVar, " http://r.example/x "}}, cfg("prod", "", "", "y"), GetReportURL,
       "http://r.example/x"},
      {"report from record", {}, cfg("prod", "", "", " http://rec/api "), GetReportURL, "http://rec/api"},
      {"report dev default", {}, cfg("dev"), GetReportURL, "http://127.0.0.1:50010/api/report"},
      {"report prod default", {}, cfg("prod"), GetReportURL, "http://" + product("/api/report")},

      {"fail threshold default", {}, cfg("prod"), fail, "3"},
      {"fail threshold positive", {{kRelayProbeFailThresholdVar, " 7 "}}, cfg("prod"), fail, "7"},
      {"fail threshold zero", {{kRelayProbeFailThresholdVar, "0"}}, cfg("prod"), fail, "3"},
      {"fail threshold word", {{kRelayProbeFailThresholdVar, "many"}}, cfg("prod"), fail, "3"},
      {"fail threshold negative", {{kRelayProbeFailThresholdVar, "-4"}}, cfg("prod"), fail, "3"},
      {"block seconds default without record", {}, std::nullopt, block, "60"},
      {"block seconds positive", {{kRelayProbeBlockSecondsVar, "120"}}, std::nullopt, block, "120"},
      {"block seconds overflow", {{kRelayProbeBlockSecondsVar, "99999999999999"}}, std::nullopt, block, "60"},

      {"public STUN list built in", {}, cfg("prod"), stunList,
       "stun.cloudflare.com:3478|stun.stunprotocol.org:3478|stun.l.google.com:19302|stun1.l.google.com:19302"},
      {"no public STUN in dev", {}, cfg("dev"), stunList, ""},
      {"punch probe servers built in", {}, cfg("prod"), punchList,
       "stun.cloudflare.com:3478|stun.stunprotocol.org:3478|stun.l.google.com:3478"},
      {"no punch probe servers in dev", {}, cfg("dev"), punchList, ""},
      {"punch probe servers from the variable", {{kPublicSTUNServersVar, "a:1,b:2"}}, cfg("dev"), punchList, "a:1|b:2"},
      {"public STUN variable, commas and blanks", {{kPublicSTUNServersVar, " a:1, b:2  c:3,"}}, cfg("dev"), stunList,
       "a:1|b:2|c:3"},
      {"public STUN variable none", {{kPublicSTUNServersVar, "NONE"}}, cfg("prod"), stunList, ""},
      {"geolocation built in", {}, cfg("prod"), GetGeolocationHost, std::string(kGeolocationHost)},
      {"geolocation none in dev", {}, cfg("dev"), GetGeolocationHost, ""},
      {"speed test variable", {{kSpeedTestHostVar, " 127.0.0.1:9 "}}, cfg("dev"), GetSpeedTestHost, "127.0.0.1:9"},
      {"public TURN none", {{kPublicTURNEndpointVar, "none"}}, cfg("prod"), GetPublicTURNEndpoint, ""},
      {"public TURN built in", {}, std::nullopt, GetPublicTURNEndpoint, std::string(kPublicTURNEndpoint)},

      {"port mapping off in dev", {}, cfg("dev"), mappingGateway, "off"},
      {"port mapping in dev only at the named gateway", {{kPortMappingGatewayVar, " 192.168.77.1 "}}, cfg("dev"),
       mappingGateway, "192.168.77.1"},
      {"port mapping asks the default route in prod", {}, cfg("prod"), mappingGateway, "route"},
      {"port mapping none", {{kPortMappingGatewayVar, "None"}}, cfg("prod"), mappingGateway, "off"},
      {"port mapping gateway by name is no gateway", {{kPortMappingGatewayVar, "router.lan"}}, cfg("prod"),
       mappingGateway, "off"},
  };
  for (const auto& c : cases) {
    // These guards must live until the getter has run, and they go at the end of the iteration,
    // before the next row. Holding them by pointer means none is moved when the vector grows.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* v : kAllVars) {
      auto it = c.env.find(v);
      // The null pointer unsets the variable, while a blank value from the row is passed on as a
      // real string. The character pointer stays valid because it points into the table.
      env.push_back(std::make_unique<ScopedEnv>(v, it == c.env.end() ? nullptr : it->second.c_str()));
    }
    // Points into the row itself, so no copy is made and the getter sees exactly what the row
    // holds.
    const AppConfig* rec = c.cfg ? &*c.cfg : nullptr;
    // All rows fail at this same source position, so the rule text is what identifies the row.
    EXPECT_EQ(c.get(rec), c.want) << c.rule;
  }
}

// Guards against a getter caching its first answer: the same record has to give rec:1, env:2 and
// rec:1 again as the variable comes and goes.
TEST(AppConfigTest, GettersReadTheEnvironmentAtEveryCall) {
  // Without this, a value from outside would win over the record and break the first expectation.
  ScopedEnv clear(kServerHostVar, nullptr);
  AppConfig c = cfg("prod", "rec:1");
  EXPECT_EQ(GetServerHost(&c), "rec:1");
  {
    // The inner scope ends this guard early, which brings back the unset state made by the outer
    // guard.
    ScopedEnv set(kServerHostVar, "env:2");
    EXPECT_EQ(GetServerHost(&c), "env:2");
  }
  EXPECT_EQ(GetServerHost(&c), "rec:1");
}

TEST(AppConfigTest, EmbeddedDefaultConfiguration) {
  auto c = Load(EmbeddedDefaultConfig());
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(c) << c.error().Message();
  // A literal, so it has to be changed together with the version in the embedded document.
  EXPECT_EQ((*c)->Version, "2.11.29");
  EXPECT_EQ((*c)->Env, "prod");
  // The host and the account origin must equal these constants, since the dev rows in the table
  // pass over exactly these values. If document and constants drifted apart, a dev record could
  // end up pointing at the product servers.
  EXPECT_EQ((*c)->ServerHost, product());
  EXPECT_EQ((*c)->AccountAPIBaseURL, kAccountConsoleOrigin);
  EXPECT_TRUE((*c)->AccountAPIBaseURL.starts_with("https://"));
  EXPECT_TRUE((*c)->TurnURLs.empty());
  EXPECT_TRUE((*c)->TurnCredential.empty());
}

// The fields carry distinct values, so a key read into the wrong field shows up. The unknown key
// holds a nested object, which proves that a whole structure is skipped and not just a plain
// value.
TEST(AppConfigTest, LoadReadsEveryFieldAndIgnoresUnknownKeys) {
  auto c = Load(R"({"version":"1","env":"dev","serverHost":"h:1","accountAPIBaseURL":"https://a",
    "reportUrl":"http://r","turnUrls":["turn:x"],"turnUsername":"u","turnCredential":"p",
    "stunServers":["stun:a","stun:b"],"other":{"x":[1,2]}})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->Version, "1");
  EXPECT_EQ((*c)->ReportURL, "http://r");
  EXPECT_EQ((*c)->TurnURLs, std::vector<std::string>{"turn:x"});
  EXPECT_EQ((*c)->TurnUsername, "u");
  EXPECT_EQ((*c)->TurnCredential, "p");
  // The extra parentheses are needed because the preprocessor would split the braced list at its
  // comma into two macro arguments.
  EXPECT_EQ((*c)->StunServers, (std::vector<std::string>{"stun:a", "stun:b"}));
}

TEST(AppConfigTest, LoadRefusesBadDocuments) {
  // Covers missing and cut-off text, a root that isn't an object, and wrong types for known keys,
  // down to an element inside a list. A wrong type fails the whole load instead of leaving the
  // field empty.
  const char* bad[] = {"", "{", "[]", R"({"version":1})", R"({"turnUrls":"x"})", R"({"stunServers":[1]})"};
  for (const char* doc : bad) EXPECT_FALSE(Load(doc)) << doc;
  // Well-formed JSON with a valid key, so size is the only ground for refusing it. The filler
  // alone reaches the limit, and the 14 characters around it go past.
  std::string huge = R"({"version":")" + std::string(kMaxConfigBytes, 'x') + R"("})";
  EXPECT_FALSE(Load(huge));
}

TEST(AppConfigTest, WithDefaults) {
  auto empty = WithDefaults(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Env.empty());
  auto own = std::make_shared<AppConfig>();
  // Comparing shared pointers compares addresses, so returning a filled-in copy would fail here. A
  // null argument, by contrast, yields a new empty record that callers can dereference.
  EXPECT_EQ(WithDefaults(own), own);
}

}  // namespace
}  // namespace pelorvane::config
