/*
 * Picks offline-room settings by environment. When the config reports dev, environment variables
 * may point the reader and the object store at a local double; otherwise the variables are not
 * read and the built-in values stand. The functions share no state, so they can be called in any
 * order.
 */
#include "app/offline/offline_support.h"

#include <cstdlib>

#include "app/signalling/room_signalling.h"
#include "base/http_client.h"
#include "config/deployment.h"

namespace pelorvane::app {

namespace {

// Accepts lower-case names without empty labels; an upper-case letter, a port or a scheme makes it
// false, so "a.b" passes while "a..b" and "a:80" fail.
bool dnsName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos)
    return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

Result<offline::ReaderOptions> OfflineReaderOptions(const config::AppConfig* cfg) {
  auto o = offline::ReaderOptionsFor(cfg);
  if (!o) return o;
  if (cfg && config::IsDev(cfg)) {
    if (const char* v = std::getenv(kOfflineMySQLSuffixVar); v && std::string_view(v).starts_with(".") &&
                                                              std::string_view(v).size() > 1)
      o->providerSuffix = v;
  }
  return o;
}

std::string OfflineObjectDomain(const config::AppConfig* cfg) {
  if (cfg && config::IsDev(cfg)) {
    const char* v = std::getenv(kOfflineObjectDomainVar);
    return v && dnsName(v) ? std::string(v) : std::string();
  }
  return std::string(config::kOfflineObjectEndpointDomain);
}

offline::PartPutOptions OfflinePutOptions(const config::AppConfig* cfg) {
  http::ClientOptions o;
  o.maxBodyBytes = 64 << 10;
  o.headerTimeout = http::kDefaultPhaseTimeout;
  if (cfg && config::IsDev(cfg)) o.extraCAFile = SignalingExtraCAFile(cfg, "");
  offline::PartPutOptions p;
  p.client = std::make_shared<http::Client>(o);
  p.clock = Clock::Real();
  return p;
}

std::string OfflineConsoleHost() {
  std::string_view origin = config::kAccountConsoleOrigin;
  if (origin.starts_with("https://")) origin.remove_prefix(8);
  // Cuts at the first port or path mark, so "host:8443/x" gives "host"; with neither mark,
  // find_first_of returns npos and substr keeps the whole rest.
  return std::string(origin.substr(0, origin.find_first_of(":/")));
}

}  // namespace pelorvane::app
