/*
 * Parses the configuration document into a record and works out the effective settings from it.
 * Most getters look first at an environment variable, then at the record where it has a matching
 * field, and last at a built-in default. Env steers that last step: "dev" leads to this machine or
 * to no service at all, other values to the built-in hosts. The getters build on one another, with
 * the login page derived from the account API base and that from the server host, so a change to
 * one default can move the others.
 */
#include "config/app_config.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <span>
#include <utility>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "config/deployment.h"

namespace pelorvane::config {

namespace {

// Changes ASCII letters only and ignores the locale; other bytes, UTF-8 sequences included, pass
// through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The variable's value with white space trimmed ("" when unset).
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return std::string(utf8::TrimSpace(v));
}

std::string trimmed(const std::string& s) { return std::string(utf8::TrimSpace(s)); }

std::string productHost() { return fmt::format("{}:{}", kProductServerHostName, kProductServerPort); }

// The whole text must be a number above zero, or def is used. "+5" gives 5, while "5s", "0", "-3"
// and a value too large for int give def.
int positiveEnvInt(const char* name, int def) {
  std::string v = envValue(name);
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return def;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  return n > 0 ? n : def;
}

// Whether host (port and brackets removed) is a literal loopback address.
bool isLoopbackLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// Host name of an URL's authority, without user info, brackets and port;
// nullopt when the text is not an URL with a scheme and an authority.
struct ParsedURL {
  std::string scheme;
  std::string hostname;
};
std::optional<ParsedURL> parseURL(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedURL u;
  u.scheme = lower(url.substr(0, sep));
  for (char c : u.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  // The path, query and fragment are cut off before the search for '@', so that an '@' in a path
  // is not taken for the end of the user info. Without any of these marks, npos keeps the whole
  // rest.
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // Brackets come before the port search, because the colons inside an IPv6 address would
  // otherwise be taken for the one before a port.
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.hostname = std::string(auth.substr(1, close - 1));
    return u;
  }
  if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = auth.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auth = auth.substr(0, colon);
  }
  u.hostname = std::string(auth);
  return u;
}

// A JSON null counts as an empty list. One element that is not a text fails the whole list, so no
// partial list is returned.
Result<std::vector<std::string>> textList(const nlohmann::json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Failf("config: {} is not a list", key);
  for (const auto& e : v) {
    if (!e.is_string()) return Failf("config: {} holds a value that is not a text", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<AppConfig>> Load(std::string_view json) {
  JsonParseOptions opts;
  opts.maxBytes = kMaxConfigBytes;
  auto doc = ParseJson(json, opts);
  if (!doc) return Fail(Error::Wrap(doc.error(), "config"));
  if (!doc->is_object()) return Fail("config: not a JSON object");
  auto cfg = std::make_shared<AppConfig>();
  struct TextKey {
    const char* key;
    std::string AppConfig::*field;
  };
  // Each row ties a JSON key to the member it fills; a new text setting needs one more row and no
  // new code.
  static const TextKey texts[] = {
      {"version", &AppConfig::Version},         {"env", &AppConfig::Env},
      {"serverHost", &AppConfig::ServerHost},   {"accountAPIBaseURL", &AppConfig::AccountAPIBaseURL},
      {"reportUrl", &AppConfig::ReportURL},     {"turnUsername", &AppConfig::TurnUsername},
      {"turnCredential", &AppConfig::TurnCredential},
  };
  for (const auto& t : texts) {
    // Two layers are unpacked here: the outer result reports a bad value, the inner optional says
    // whether there is one. Without a value the field stays empty, and the getters treat that as
    // not set.
    auto v = GetOptionalString(*doc, t.key);
    if (!v) return Fail(Error::Wrap(v.error(), fmt::format("config: {}", t.key)));
    if (*v) (*cfg).*(t.field) = **v;
  }
  if (auto it = doc->find("turnUrls"); it != doc->end()) {
    auto l = textList(*it, "turnUrls");
    if (!l) return Fail(l.error());
    cfg->TurnURLs = std::move(*l);
  }
  if (auto it = doc->find("stunServers"); it != doc->end()) {
    auto l = textList(*it, "stunServers");
    if (!l) return Fail(l.error());
    cfg->StunServers = std::move(*l);
  }
  return cfg;
}

std::shared_ptr<AppConfig> WithDefaults(std::shared_ptr<AppConfig> cfg) {
  return cfg ? cfg : std::make_shared<AppConfig>();
}

// The null test comes before the variable, so without a record the environment is "" even if the
// variable is set. Such a caller is neither dev nor prod and gets the defaults outside dev.
std::string Env(const AppConfig* cfg) {
  if (!cfg) return {};
  std::string v = envValue(kEnvVar);
  if (!v.empty()) return lower(v);
  return lower(trimmed(cfg->Env));
}

bool IsDev(const AppConfig* cfg) { return Env(cfg) == "dev"; }
bool IsProd(const AppConfig* cfg) { return Env(cfg) == "prod"; }

// In env "dev" the embedded defaults that name the product's own public
// hosts are passed over: a dev client talks to what a setting names, else to
// this machine.
namespace {
// Compares without regard to ASCII case. A dev record that names the built-in host on purpose is
// passed over as well, since the text alone cannot show where it came from; the environment
// variable still gets through.
bool devSkipsBuiltIn(const AppConfig* cfg, std::string_view value, std::string_view builtIn) {
  return Env(cfg) == "dev" && lower(value) == lower(builtIn);
}
}  // namespace

std::string GetServerHost(const AppConfig* cfg) {
  if (std::string v = envValue(kServerHostVar); !v.empty()) return v;
  if (cfg) {
    std::string v = trimmed(cfg->ServerHost);
    if (!v.empty() && !devSkipsBuiltIn(cfg, v, productHost())) return v;
  }
  if (Env(cfg) == "dev") return "127.0.0.1:50010";
  return productHost();
}

std::string GetAccountAPIBaseURL(const AppConfig* cfg) {
  if (std::string v = envValue(kAccountAPIBaseURLVar); !v.empty()) return v;
  if (!cfg) return {};
  if (std::string v = trimmed(cfg->AccountAPIBaseURL); !v.empty() && !devSkipsBuiltIn(cfg, v, kAccountConsoleOrigin))
    return v;
  std::string host = GetServerHost(cfg);
  // A server host given as an https URL doubles as the API base. The comparison with position 0
  // makes this a prefix test.
  if (lower(host).rfind("https://", 0) == 0) return host;
  if (Env(cfg) == "dev") {
    std::string url = host.find("://") == std::string::npos ? "http://" + host : host;
    auto u = parseURL(url);
    if (u && u->scheme == "http" && isLoopbackLiteral(u->hostname)) return url;
  }
  return {};
}

std::string GetAccountConsoleLoginURL(const AppConfig* cfg) {
  if (std::string v = envValue(kAccountConsoleLoginURLVar); !v.empty()) return v;
  if (Env(cfg) != "dev") return std::string(kAccountConsoleLoginURL);
  std::string base = GetAccountAPIBaseURL(cfg);
  auto u = parseURL(base);
  // An empty base has no scheme, so parseURL refuses it and the result is "" here too.
  if (!u || !isLoopbackLiteral(u->hostname)) return {};
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kAccountConsoleLoginPath);
}

std::string GetReportURL(const AppConfig* cfg) {
  if (std::string v = envValue(kReportURLVar); !v.empty()) return v;
  if (cfg) {
    if (std::string v = trimmed(cfg->ReportURL); !v.empty()) return v;
  }
  if (Env(cfg) == "dev") return fmt::format("http://127.0.0.1:{}{}", kProductServerPort, kReportPath);
  return fmt::format("http://{}{}", productHost(), kReportPath);
}

// The record plays no part: the value comes from the variable or the constant alone.
int GetRelayProbeFailThreshold(const AppConfig*) {
  return positiveEnvInt(kRelayProbeFailThresholdVar, kDefaultRelayProbeFailThreshold);
}

int GetRelayProbeBlockSeconds(const AppConfig*) {
  return positiveEnvInt(kRelayProbeBlockSecondsVar, kDefaultRelayProbeBlockSeconds);
}

namespace {
// The variable's value (nullopt when unset or blank), "none" standing for nothing.
std::optional<std::string> serviceOverride(const char* var) {
  std::string v = envValue(var);
  if (v.empty()) return std::nullopt;
  if (lower(v) == "none") return std::string();
  return v;
}
std::string serviceHost(const AppConfig* cfg, const char* var, std::string_view builtIn) {
  if (auto v = serviceOverride(var)) return *v;
  if (IsDev(cfg)) return {};
  return std::string(builtIn);
}
}  // namespace

namespace {
std::vector<std::string> stunServers(const AppConfig* cfg, std::span<const std::string_view> builtIn) {
  std::vector<std::string> out;
  if (auto v = serviceOverride(kPublicSTUNServersVar)) {
    std::string cur;
    // The added comma flushes the last entry without extra code after the loop. In "a:1, b:2" the
    // blank after the comma finds cur empty and adds nothing, and "none" arrives as an empty text
    // and so yields an empty list.
    for (char c : *v + ",") {
      if (c == ',' || c == ' ' || c == '\t') {
        if (!cur.empty()) out.push_back(std::exchange(cur, {}));
      } else {
        cur.push_back(c);
      }
    }
    return out;
  }
  if (IsDev(cfg)) return out;
  for (std::string_view s : builtIn) out.emplace_back(s);
  return out;
}
}  // namespace

std::vector<std::string> GetPublicSTUNServers(const AppConfig* cfg) { return stunServers(cfg, kPublicSTUNServers); }
std::vector<std::string> GetPunchProbeSTUNServers(const AppConfig* cfg) {
  return stunServers(cfg, kPunchProbeSTUNServers);
}

std::string GetGeolocationHost(const AppConfig* cfg) { return serviceHost(cfg, kGeolocationHostVar, kGeolocationHost); }
std::string GetSpeedTestHost(const AppConfig* cfg) { return serviceHost(cfg, kSpeedTestHostVar, kSpeedTestHost); }
std::string GetPublicTURNEndpoint(const AppConfig* cfg) {
  return serviceHost(cfg, kPublicTURNEndpointVar, kPublicTURNEndpoint);
}

std::optional<std::string> GetPortMappingGateway(const AppConfig* cfg) {
  if (auto v = serviceOverride(kPortMappingGatewayVar)) {
    in_addr a{};
    // The empty text from "none" must become nullopt here, because an empty result means the
    // opposite to the caller: ask the default route's gateway.
    if (v->empty() || ::inet_pton(AF_INET, v->c_str(), &a) != 1) return std::nullopt;
    return *v;
  }
  if (IsDev(cfg)) return std::nullopt;
  return std::string();
}

std::string_view EmbeddedDefaultConfig() {
  // Built once, on the first call, and static so that the returned view stays valid after the
  // function ends. The host and origin written here are the same values devSkipsBuiltIn is given
  // to compare with.
  static const std::string doc = [] {
    JsonWriter w;
    w.BeginObject()
        .Field("version", kBuildVersion)
        .Field("env", kBuildEnv)
        .Field("serverHost", productHost())
        .Field("accountAPIBaseURL", kAccountConsoleOrigin)
        .EndObject();
    return w.str();
  }();
  return doc;
}

}  // namespace pelorvane::config
