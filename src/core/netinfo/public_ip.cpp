#include "core/netinfo/public_ip.h"

#include <ifaddrs.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json.h"
#include "base/utf8.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

PublicIPCache::PublicIPCache(PublicIPOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
}

std::string DecodePublicIPAnswer(std::string_view body) {
  auto doc = ParseJson(body, kMaxPublicIPBody);
  if (!doc || !doc->is_object()) return "";
  auto ip = GetOptionalString(*doc, "ip");
  if (!ip || !*ip) return "";
  return std::string(utf8::TrimSpace(**ip));
}

std::string PublicIPCache::Cached() const {
  std::shared_lock lk(mu_);
  if (ip_.empty() || opts_.clock->Now() - at_ >= kPublicIPFresh) return "";
  return ip_;
}

std::string PublicIPCache::Prefer() const {
  if (std::string ip = Cached(); !ip.empty()) return ip;
  return GetLocalIP();
}

std::string PublicIPCache::Query(const Context& ctx, std::string_view hostText) {
  const std::string host(utf8::TrimSpace(hostText));
  if (host.empty()) return "";
  if (std::string ip = Cached(); !ip.empty()) return ip;
  http::ClientOptions co;
  co.timeout = kPublicIPRequestTimeout;
  co.maxBodyBytes = kMaxPublicIPBody;
  co.extraCAFile = opts_.extraCAFile;
  const http::Client client(co);
  for (const char* scheme : {"http://", "https://"}) {
    auto resp = client.Get(ctx, scheme + host + "/api/myip");
    if (!resp) continue;  // the status code is not looked at
    std::string t = DecodePublicIPAnswer(resp->body);
    if (t.empty()) continue;
    std::unique_lock lk(mu_);
    ip_ = t;
    at_ = opts_.clock->Now();
    return t;
  }
  return "";
}

std::string GetLocalIP() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "Unknown";
  std::string out = "Unknown";
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    auto a = webrtc::SocketAddress::FromSockaddr(i->ifa_addr);
    if (!a) continue;
    webrtc::IpAddress ip = a->ip.Unmapped();
    if (!ip.IsV4() || ip.IsLoopback()) continue;
    out = ip.ToString();
    break;
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace pelorvane::core
