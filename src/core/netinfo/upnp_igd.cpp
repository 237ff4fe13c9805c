#include "core/netinfo/upnp_igd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "core/netinfo/port_mapping.h"

namespace pelorvane::core::upnp {

namespace {

using namespace std::chrono_literals;

// After the first answer, further devices get this long to answer.
constexpr auto kMoreAnswersGrace = 300ms;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The text of the first element named tag (any namespace prefix) inside xml
// from pos; advances pos past it.
std::optional<std::string_view> element(std::string_view xml, std::string_view tag, size_t& pos) {
  while (pos < xml.size()) {
    size_t lt = xml.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    size_t gt = xml.find('>', lt);
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view name = xml.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    if (name.empty() || name[0] == '/' || name[0] == '?' || name[0] == '!') continue;
    if (size_t sp = name.find_first_of(" \t\r\n/"); sp != std::string_view::npos) {
      if (name.back() == '/') continue;  // empty element
      name = name.substr(0, sp);
    }
    if (size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name != tag) continue;
    // The matching close tag, with any prefix.
    size_t search = pos;
    while (true) {
      size_t close = xml.find("</", search);
      if (close == std::string_view::npos) return std::nullopt;
      size_t end = xml.find('>', close);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view cname = xml.substr(close + 2, end - close - 2);
      if (size_t colon = cname.find(':'); colon != std::string_view::npos) cname = cname.substr(colon + 1);
      if (cname == tag) {
        std::string_view body = xml.substr(pos, close - pos);
        pos = end + 1;
        return body;
      }
      search = end + 1;
    }
  }
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// "http://host:port" of an http URL.
std::optional<std::string> origin(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size() || !equalFold(url.substr(0, scheme.size()), scheme)) return std::nullopt;
  size_t slash = url.find('/', scheme.size());
  std::string_view o = url.substr(0, slash);
  if (o.size() == scheme.size()) return std::nullopt;
  return std::string(o);
}

std::optional<std::string> resolve(std::string_view ref, std::string_view base) {
  if (ref.empty()) return std::nullopt;
  if (ref.find("://") != std::string_view::npos) {
    if (!origin(ref)) return std::nullopt;
    return std::string(ref);
  }
  auto o = origin(base);
  if (!o) return std::nullopt;
  if (ref[0] == '/') return *o + std::string(ref);
  std::string_view b = base;
  size_t last = b.rfind('/');
  if (last == std::string_view::npos || last < o->size()) return *o + "/" + std::string(ref);
  return std::string(b.substr(0, last + 1)) + std::string(ref);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

int remainingMs(const Context& ctx, int cap) {
  auto dl = ctx.Deadline();
  if (!dl) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
  return int(std::clamp<int64_t>(left, 0, cap));
}

Duration remaining(const Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return 2s;
  return std::max<Duration>(*dl - std::chrono::steady_clock::now(), 1ms);
}

}  // namespace

std::optional<std::string> ParseSSDPAnswer(std::string_view d, std::string_view searchTarget) {
  if (d.size() > kMaxSSDPAnswer) return std::nullopt;
  size_t eol = d.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view status = d.substr(0, eol);
  if (!status.starts_with("HTTP/1.") || status.find(" 200") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> location;
  bool stMatches = false;
  size_t pos = eol + 2;
  while (pos < d.size()) {
    size_t end = d.find("\r\n", pos);
    std::string_view line = d.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? d.size() : end + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = utf8::TrimSpace(line.substr(0, colon));
    std::string_view value = utf8::TrimSpace(line.substr(colon + 1));
    if (equalFold(name, "LOCATION") && origin(value)) location = std::string(value);
    if (equalFold(name, "ST")) stMatches = value == searchTarget;
  }
  if (!stMatches) return std::nullopt;
  return location;
}

std::vector<std::string> ParseControlURLs(std::string_view xml, std::string_view location,
                                          std::string_view serviceType) {
  std::vector<std::string> out;
  if (xml.size() > kMaxDescriptionBytes) return out;
  std::string base(location);
  size_t pos = 0;
  if (auto b = element(xml, "URLBase", pos)) {
    std::string t = trimmed(*b);
    if (origin(t)) base = t;
  }
  pos = 0;
  while (auto svc = element(xml, "service", pos)) {
    size_t p = 0;
    auto type = element(*svc, "serviceType", p);
    if (!type || trimmed(*type) != serviceType) continue;
    p = 0;
    auto ctl = element(*svc, "controlURL", p);
    if (!ctl) continue;
    if (auto url = resolve(trimmed(*ctl), base)) {
      if (std::find(out.begin(), out.end(), *url) == out.end()) out.push_back(*url);
    }
  }
  return out;
}

std::string DescribeControlFailure(int httpStatus, std::string_view body) {
  if (body.size() > kMaxControlAnswerBytes) body = body.substr(0, kMaxControlAnswerBytes);
  size_t pos = 0;
  auto code = element(body, "errorCode", pos);
  pos = 0;
  auto desc = element(body, "errorDescription", pos);
  if (code) {
    std::string out = "UPnP error " + trimmed(*code);
    if (desc) out += " " + trimmed(*desc);
    return out;
  }
  return fmt::format("HTTP status {}", httpStatus);
}

Result<std::vector<std::string>> Discover(const Context& ctx, std::string_view searchTarget) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Failf("ssdp socket: {}", std::strerror(errno));
  unsigned char ttl = 2;
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSSDPPort);
  ::inet_pton(AF_INET, std::string(kSSDPAddress).c_str(), &to.sin_addr);
  const std::string msearch = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n", kSSDPAddress,
      kSSDPPort, searchTarget);
  if (::sendto(fd.get(), msearch.data(), msearch.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Failf("ssdp search: {}", std::strerror(errno));

  std::vector<std::string> locations;
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  size_t answers = 0;
  while (!ctx.Done() && answers < kMaxSSDPAnswers) {
    int wait = remainingMs(ctx, 100);
    if (graceEnd) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*graceEnd - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      wait = std::min<int>(wait, int(left.count()));
    }
    if (wait <= 0) break;
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, wait) <= 0) continue;
    char buf[kMaxSSDPAnswer + 1];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_TRUNC);
    if (n < 0) continue;
    answers++;
    if (size_t(n) > kMaxSSDPAnswer) continue;  // too long to be an answer
    auto loc = ParseSSDPAnswer(std::string_view(buf, size_t(n)), searchTarget);
    if (!loc) continue;
    if (std::find(locations.begin(), locations.end(), *loc) == locations.end()) locations.push_back(*loc);
    if (!graceEnd) graceEnd = std::chrono::steady_clock::now() + kMoreAnswersGrace;
  }
  return locations;
}

Result<std::vector<std::string>> FindServices(const Context& ctx, std::string_view deviceType,
                                              std::string_view serviceType) {
  auto locations = Discover(ctx, deviceType);
  if (!locations) return Fail(locations.error());
  http::Client client;
  std::vector<std::string> out;
  for (const auto& loc : *locations) {
    if (ctx.Done()) break;
    http::Request req;
    req.url = loc;
    req.noProxy = true;
    req.timeout = remaining(ctx);
    req.maxBodyBytes = kMaxDescriptionBytes;
    auto resp = client.Do(ctx, req);
    if (!resp || resp->status != 200) continue;
    for (auto& url : ParseControlURLs(resp->body, loc, serviceType))
      if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  return out;
}

Status AddPortMapping(const Context& ctx, const std::string& controlURL, std::string_view serviceType,
                      const AddPortMappingArgs& a) {
  const std::string body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:AddPortMapping xmlns:u=\"{}\">"
      "<NewRemoteHost>{}</NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>{}</NewProtocol>"
      "<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient>"
      "<NewEnabled>{}</NewEnabled><NewPortMappingDescription>{}</NewPortMappingDescription>"
      "<NewLeaseDuration>{}</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>\r\n",
      xmlEscape(serviceType), xmlEscape(a.remoteHost), a.externalPort, xmlEscape(a.protocol), a.internalPort,
      xmlEscape(a.internalClient), a.enabled ? 1 : 0, xmlEscape(a.description), a.leaseSeconds);
  http::Request req;
  req.method = "POST";
  req.url = controlURL;
  req.noProxy = true;
  req.timeout = remaining(ctx);
  req.maxBodyBytes = kMaxControlAnswerBytes;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", fmt::format("\"{}#AddPortMapping\"", serviceType)}};
  req.body = body;
  auto resp = http::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(DescribeControlFailure(resp->status, resp->body));
  return Ok();
}

}  // namespace pelorvane::core::upnp

namespace pelorvane::core {

Result<PortMappingResult> PortMapper::TryUPnP(const Context& ctx, const PortMappingSpec& s,
                                              std::string_view gateway) const {
  std::vector<MappingAttempt> attempts;
  for (const auto& kind : UPnPKinds()) {
    MappingAttempt at{kind.attempt, {}, std::nullopt};
    auto [kctx, cancel] = WithTimeout(ctx, kUPnPKindTimeout);
    ScopedCancel end(cancel);
    auto services = upnp::FindServices(kctx, kind.deviceType, kind.serviceType);
    if (!services) {
      at.err = services.error();
    } else {
      for (const auto& url : *services) {
        upnp::AddPortMappingArgs args{"", s.externalPort, s.protocol, s.internalPort, s.internalIP, true,
                                      s.description, s.leaseSeconds};
        if (!upnp::AddPortMapping(kctx, url, kind.serviceType, args)) continue;
        at.mapping = PortMappingResult{s.protocol, s.internalIP, s.internalPort, s.externalPort,
                                       std::string(gateway), kind.device, "UPnP", int64_t(s.leaseSeconds)};
        break;
      }
      if (!at.mapping) at.err = Error::Format("{}: no available client", kind.attempt);
    }
    attempts.push_back(at);
    if (at.mapping) return *at.mapping;
  }
  return Fail(BuildUPnPFailure(attempts));
}

}  // namespace pelorvane::core
