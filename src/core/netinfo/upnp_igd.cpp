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

#include "base/xml_text.h"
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

std::string URLHost(std::string_view url) {
  auto o = origin(url);
  if (!o) return "";
  std::string_view hostport = std::string_view(*o).substr(7);
  if (size_t at = hostport.rfind('@'); at != std::string_view::npos) return "";  // no user part
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    return end == std::string_view::npos ? "" : std::string(hostport.substr(1, end - 1));
  }
  return std::string(hostport.substr(0, hostport.find(':')));
}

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

std::optional<std::string> ParseSSDPAnswerFrom(std::string_view d, std::string_view searchTarget,
                                               std::string_view sender) {
  auto loc = ParseSSDPAnswer(d, searchTarget);
  if (!loc || sender.empty() || URLHost(*loc) != sender) return std::nullopt;
  return loc;
}

std::vector<Service> ParseServices(std::string_view xml, std::string_view location, std::string_view deviceType,
                                   const std::vector<std::string>& serviceTypes) {
  std::vector<Service> out;
  if (xml.size() > kMaxDescriptionBytes) return out;
  const std::string host = URLHost(location);
  if (host.empty()) return out;
  if (!deviceType.empty()) {
    bool found = false;
    size_t pos = 0;
    while (!found) {
      auto t = element(xml, "deviceType", pos);
      if (!t) break;
      found = trimmed(*t) == deviceType;
    }
    if (!found) return out;
  }
  // A URLBase on another host is ignored with everything relative to it.
  std::string base(location);
  size_t pos = 0;
  if (auto b = element(xml, "URLBase", pos)) {
    std::string t = trimmed(*b);
    if (origin(t) && URLHost(t) == host) base = t;
  }
  for (const auto& want : serviceTypes) {
    pos = 0;
    while (auto svc = element(xml, "service", pos)) {
      size_t p = 0;
      auto type = element(*svc, "serviceType", p);
      if (!type || trimmed(*type) != want) continue;
      p = 0;
      auto ctl = element(*svc, "controlURL", p);
      if (!ctl) continue;
      auto url = resolve(trimmed(*ctl), base);
      if (!url || URLHost(*url) != host) continue;
      if (std::none_of(out.begin(), out.end(), [&](const Service& s) { return s.controlURL == *url; }))
        out.push_back(Service{*url, want});
    }
  }
  return out;
}

std::vector<std::string> ParseControlURLs(std::string_view xml, std::string_view location,
                                          std::string_view serviceType) {
  std::vector<std::string> out;
  for (auto& s : ParseServices(xml, location, "", {std::string(serviceType)})) out.push_back(std::move(s.controlURL));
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

int ControlErrorCode(std::string_view body) {
  if (body.size() > kMaxControlAnswerBytes) body = body.substr(0, kMaxControlAnswerBytes);
  size_t pos = 0;
  auto code = element(body, "errorCode", pos);
  if (!code) return 0;
  std::string t = trimmed(*code);
  if (t.empty() || t.size() > 4 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(t);
}

Result<std::vector<Answer>> Discover(const Context& ctx, std::string_view searchTarget, std::string_view unicast) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return Failf("ssdp socket: {}", std::strerror(errno));
  unsigned char ttl = 2;
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kSSDPPort);
  const std::string dest(unicast.empty() ? kSSDPAddress : unicast);
  if (::inet_pton(AF_INET, dest.c_str(), &to.sin_addr) != 1) return Failf("ssdp search: bad address {}", dest);
  const std::string msearch = fmt::format(
      "M-SEARCH * HTTP/1.1\r\nHOST: {}:{}\r\nST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n", kSSDPAddress,
      kSSDPPort, searchTarget);
  if (::sendto(fd.get(), msearch.data(), msearch.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return Failf("ssdp search: {}", std::strerror(errno));

  std::vector<Answer> answers;
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  size_t received = 0;
  while (!ctx.Done() && received < kMaxSSDPAnswers) {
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
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    received++;
    if (size_t(n) > kMaxSSDPAnswer) continue;  // too long to be an answer
    char senderText[INET_ADDRSTRLEN] = {};
    if (from.sin_family != AF_INET || !::inet_ntop(AF_INET, &from.sin_addr, senderText, sizeof senderText)) continue;
    // With a unicast search only that host's answers count.
    if (!unicast.empty() && senderText != dest) continue;
    auto loc = ParseSSDPAnswerFrom(std::string_view(buf, size_t(n)), searchTarget, senderText);
    if (!loc) continue;
    Answer a{*loc, senderText};
    if (std::find(answers.begin(), answers.end(), a) == answers.end()) answers.push_back(std::move(a));
    if (!graceEnd) graceEnd = std::chrono::steady_clock::now() + kMoreAnswersGrace;
  }
  return answers;
}

Result<std::vector<FoundService>> FindServices(const Context& ctx, std::string_view deviceType,
                                               const std::vector<std::string>& serviceTypes,
                                               std::string_view unicast) {
  auto answers = Discover(ctx, deviceType, unicast);
  if (!answers) return Fail(answers.error());
  http::Client client;
  std::vector<FoundService> out;
  for (const auto& a : *answers) {
    if (ctx.Done()) break;
    http::Request req;
    req.url = a.location;
    req.noProxy = true;
    req.timeout = remaining(ctx);
    req.maxBodyBytes = kMaxDescriptionBytes;
    auto resp = client.Do(ctx, req);
    if (!resp || resp->status != 200) continue;
    for (auto& s : ParseServices(resp->body, a.location, deviceType, serviceTypes))
      if (std::none_of(out.begin(), out.end(), [&](const FoundService& f) { return f.service == s; }))
        out.push_back(FoundService{std::move(s), a.sender});
  }
  return out;
}

namespace {

bool isVersion2(std::string_view serviceType) { return serviceType.ends_with(":2"); }

// One SOAP action; the answer's body, or the failure with the UPnP error code.
Result<std::string> soapCall(const Context& ctx, const Service& s, std::string_view action, std::string_view args,
                             int* errorCode) {
  const std::string body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
      action, XmlEscape(s.serviceType), args);
  http::Request req;
  req.method = "POST";
  req.url = s.controlURL;
  req.noProxy = true;
  req.timeout = remaining(ctx);
  req.maxBodyBytes = kMaxControlAnswerBytes;
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", fmt::format("\"{}#{}\"", s.serviceType, action)}};
  req.body = body;
  if (errorCode) *errorCode = 0;
  auto resp = http::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    if (errorCode) *errorCode = ControlErrorCode(resp->body);
    return Fail(DescribeControlFailure(resp->status, resp->body));
  }
  return std::move(resp->body);
}

std::string mappingArgs(const AddPortMappingArgs& a, int externalPort) {
  return fmt::format(
      "<NewRemoteHost>{}</NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>{}</NewProtocol>"
      "<NewInternalPort>{}</NewInternalPort><NewInternalClient>{}</NewInternalClient>"
      "<NewEnabled>{}</NewEnabled><NewPortMappingDescription>{}</NewPortMappingDescription>"
      "<NewLeaseDuration>{}</NewLeaseDuration>",
      XmlEscape(a.remoteHost), externalPort, XmlEscape(a.protocol), a.internalPort, XmlEscape(a.internalClient),
      a.enabled ? 1 : 0, XmlEscape(a.description), a.leaseSeconds);
}

}  // namespace

Result<int> AddPortMapping(const Context& ctx, const Service& s, const AddPortMappingArgs& a) {
  int code = 0;
  auto added = soapCall(ctx, s, "AddPortMapping", mappingArgs(a, a.externalPort), &code);
  if (added) return a.externalPort;
  if (code != kConflictInMappingEntry || !isVersion2(s.serviceType)) return Fail(added.error());
  // The port is taken: a version 2 router picks a free one.
  auto any = soapCall(ctx, s, "AddAnyPortMapping", mappingArgs(a, a.externalPort), nullptr);
  if (!any) return Fail(Error::Wrap(any.error(), "AddAnyPortMapping"));
  auto port = ParseReservedPort(*any);
  if (!port) return Fail("AddAnyPortMapping: no reserved port in the answer");
  return *port;
}

std::optional<int> ParseReservedPort(std::string_view body) {
  if (body.size() > kMaxControlAnswerBytes) return std::nullopt;
  size_t pos = 0;
  auto reserved = element(body, "NewReservedPort", pos);
  const std::string t = reserved ? trimmed(*reserved) : "";
  if (t.empty() || t.size() > 5 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int port = std::stoi(t);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Status DeletePortMapping(const Context& ctx, const Service& s, std::string_view protocol, int externalPort) {
  int code = 0;
  auto r = soapCall(ctx, s, "DeletePortMapping",
                    fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
                                "<NewProtocol>{}</NewProtocol>",
                                externalPort, XmlEscape(protocol)),
                    &code);
  if (r || code == kNoSuchEntryInArray) return Ok();
  return Fail(r.error());
}

}  // namespace pelorvane::core::upnp

namespace pelorvane::core {

Result<PortMappingResult> PortMapper::TryUPnP(const Context& ctx, const PortMappingSpec& s,
                                              std::string_view) const {
  auto l = TryUPnPLease(ctx, s);
  if (!l) return Fail(l.error());
  return l->mapping;
}

Result<PortMappingLease> PortMapper::TryUPnPLease(const Context& ctx, const PortMappingSpec& s) const {
  std::vector<MappingAttempt> attempts;
  for (const auto& kind : UPnPKinds()) {
    MappingAttempt at{kind.attempt, {}, std::nullopt};
    std::optional<PortMappingLease> lease;
    auto [kctx, cancel] = WithTimeout(ctx, kUPnPKindTimeout);
    ScopedCancel end(cancel);
    auto services = upnp::FindServices(kctx, kind.deviceType, kind.serviceTypes, ssdpUnicast);
    if (!services) {
      at.err = services.error();
    } else {
      for (const auto& found : *services) {
        upnp::AddPortMappingArgs args{"", s.externalPort, s.protocol, s.internalPort, s.internalIP, true,
                                      s.description, s.leaseSeconds};
        auto ext = upnp::AddPortMapping(kctx, found.service, args);
        if (!ext) continue;
        // The router that answered holds the mapping, whatever the gateway is.
        at.mapping = PortMappingResult{s.protocol, s.internalIP, s.internalPort, *ext, found.router,
                                       kind.device, "UPnP", int64_t(s.leaseSeconds)};
        lease = PortMappingLease{*at.mapping, found.service.controlURL, found.service.serviceType};
        break;
      }
      if (!at.mapping) at.err = Error::Format("{}: no available client", kind.attempt);
    }
    attempts.push_back(at);
    if (lease) return *lease;
  }
  return Fail(BuildUPnPFailure(attempts));
}

}  // namespace pelorvane::core
