#include "core/netinfo/port_mapping.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "base/files.h"
#include "base/utf8.h"
#include "core/netinfo/network_profile.h"
#include "core/netinfo/public_ip.h"
#include "core/netinfo/upnp_igd.h"

namespace pelorvane::core {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Go's net.SplitHostPort.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto missingPort = [&] { return Failf("address {}: missing port in address", hostport); };
  auto tooMany = [&] { return Failf("address {}: too many colons in address", hostport); };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return missingPort();
  std::string_view host;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Failf("address {}: missing ']' in address", hostport);
    if (end + 1 == hostport.size()) return missingPort();
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return tooMany();
      return missingPort();
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return Failf("address {}: unexpected '[' in address", hostport);
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return tooMany();
    if (host.find('[') != std::string_view::npos) return Failf("address {}: unexpected '[' in address", hostport);
  }
  if (hostport.substr(i + 1).find(']') != std::string_view::npos)
    return Failf("address {}: unexpected ']' in address", hostport);
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

}  // namespace

std::vector<PortMappingResult> SortedPortMappings(std::vector<PortMappingResult> m) {
  std::stable_sort(m.begin(), m.end(), [](const PortMappingResult& a, const PortMappingResult& b) {
    return std::tie(a.Method, a.Protocol, a.External) < std::tie(b.Method, b.Protocol, b.External);
  });
  return m;
}

Result<int> ParseListenPort(std::string_view listenAddr, std::string_view protocol) {
  const std::string_view addr = utf8::TrimSpace(listenAddr);
  if (addr.empty()) return Fail("empty addr");
  auto hp = splitHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->first.empty() || hp->second.empty()) return Fail("invalid addr");
  std::string proto = lower(utf8::TrimSpace(protocol));
  if (proto.empty()) proto = "tcp";
  const std::string& port = hp->second;
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (port.size() > 5 || std::stoi(port) > 65535) return Failf("lookup {}/{}: invalid port", proto, port);
    return std::stoi(port);
  }
  servent buf{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(port.c_str(), proto.c_str(), &buf, scratch, sizeof scratch, &found) != 0 || !found)
    return Failf("lookup {}/{}: unknown port", proto, port);
  return int(ntohs(uint16_t(found->s_port)));
}

Result<PortMappingSpec> PreparePortMappingSpec(std::string_view protocol, std::string_view internalIP,
                                               int internalPort, uint32_t leaseSeconds,
                                               std::string_view description) {
  PortMappingSpec s;
  s.protocol = upper(utf8::TrimSpace(protocol));
  if (s.protocol.empty()) s.protocol = "TCP";
  if (s.protocol != "TCP" && s.protocol != "UDP") return Failf("unsupported protocol: {}", protocol);
  if (internalPort < 1 || internalPort > 65535) return Failf("invalid internal port: {}", internalPort);
  s.internalIP = utf8::TrimSpace(internalIP);
  s.internalPort = internalPort;
  s.externalPort = internalPort;
  s.leaseSeconds = leaseSeconds;
  s.description = utf8::TrimSpace(description);
  return s;
}

std::string ExtractListenAddr(std::string_view multiaddr, std::string_view protocol, std::string_view localIP) {
  const std::string_view addr = utf8::TrimSpace(multiaddr);
  if (addr.empty()) return "";
  std::string proto = lower(utf8::TrimSpace(protocol));
  if (proto.empty()) proto = "tcp";
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = addr.find('/', start);
    parts.push_back(addr.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string ip;
  std::optional<std::string> port;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i] == "ip4" || parts[i] == "ip6") ip = parts[i + 1];
    if (parts[i] == proto) port = std::string(parts[i + 1]);
  }
  if (!port) return "";
  if (ip.empty() || ip == "0.0.0.0" || ip == "::") {
    if (localIP == "Unknown" || localIP.empty()) return "";
    ip = localIP;
  }
  if (ip.find(':') != std::string::npos) ip = "[" + ip + "]";
  return ip + ":" + *port;
}

std::string ExtractListenAddr(std::string_view multiaddr, std::string_view protocol) {
  return ExtractListenAddr(multiaddr, protocol, GetLocalIP());
}

std::optional<common::PortMappingPayload> CollectPortMappingInfo(const NetworkProfile* p, std::string_view localIP) {
  if (!p || p->Peer.ListenAddrs.empty()) return std::nullopt;
  bool tcp = false, udp = false;
  for (const auto& a : p->Peer.ListenAddrs) {
    tcp = tcp || !ExtractListenAddr(a, "tcp", localIP).empty();
    udp = udp || !ExtractListenAddr(a, "udp", localIP).empty();
  }
  if (!tcp && !udp) return std::nullopt;
  common::PortMappingPayload out;
  out.enabled = true;
  out.note = "local port mapping enabled";
  if (tcp) out.protocols.emplace_back("TCP");
  if (udp) out.protocols.emplace_back("UDP");
  return out;
}

std::optional<common::PortMappingPayload> CollectPortMappingInfo(const NetworkProfile* p) {
  if (!p || p->Peer.ListenAddrs.empty()) return std::nullopt;
  return CollectPortMappingInfo(p, GetLocalIP());
}

std::string DescribeMapping(const PortMappingResult& m) {
  return fmt::format("{} {} -> {} via {} at {}", m.Protocol, m.Internal, m.External, m.Method,
                     m.GatewayIP.empty() ? "unknown router" : m.GatewayIP);
}

// ---------------------------------------------------------------- gateway

Result<std::string> DiscoverGatewayIP() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return Failf("netlink socket: {}", std::strerror(errno));
  struct {
    nlmsghdr nh;
    rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_dst_len = 32;
  in_addr dst{};
  ::inet_pton(AF_INET, std::string(kRouteProbeAddress).c_str(), &dst);
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_DST;
  rta->rta_len = RTA_LENGTH(sizeof dst);
  std::memcpy(RTA_DATA(rta), &dst, sizeof dst);
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(sizeof dst);
  if (::send(fd.get(), &req, req.nh.nlmsg_len, 0) < 0) return Failf("route lookup: {}", std::strerror(errno));

  // The kernel answers one route; the buffer bounds what is read.
  alignas(nlmsghdr) char buf[8192];
  pollfd pfd{fd.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 2000) <= 0) return Fail("route lookup: no answer");
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return Failf("route lookup: {}", std::strerror(errno));
  const size_t total = size_t(n);
  for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
    auto* nh = reinterpret_cast<nlmsghdr*>(buf + off);
    if (nh->nlmsg_len < sizeof(nlmsghdr) || nh->nlmsg_len > total - off) break;
    off += NLMSG_ALIGN(nh->nlmsg_len);
    if (nh->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
      if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error != 0)
        return Failf("route lookup: {}", std::strerror(-e->error));
      continue;
    }
    if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
    int alen = int(RTM_PAYLOAD(nh));
    for (auto* a = RTM_RTA(rt); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type != RTA_GATEWAY || RTA_PAYLOAD(a) != sizeof(in_addr)) continue;
      char text[INET_ADDRSTRLEN];
      if (::inet_ntop(AF_INET, RTA_DATA(a), text, sizeof text)) return std::string(text);
    }
    return Fail("no gateway detected");
  }
  return Fail("no gateway detected");
}

// ---------------------------------------------------------------- NAT-PMP

Result<PortMappingResult> PortMapper::TryNATPMP(const Context& ctx, const PortMappingSpec& s,
                                                std::string_view gateway) const {
  in_addr gw{};
  if (gateway.empty() || ::inet_pton(AF_INET, std::string(gateway).c_str(), &gw) != 1) return Fail("gateway ip is nil");
  natpmp_t n{};
  if (int r = initnatpmp(&n, 1, gw.s_addr); r < 0) return Failf("{}", strnatpmperr(r));
  struct Closer {
    natpmp_t* n;
    ~Closer() { closenatpmp(n); }
  } closer{&n};
  const int proto = s.protocol == "UDP" ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
  if (int r = sendnewportmappingrequest(&n, proto, uint16_t(s.internalPort), uint16_t(s.externalPort), s.leaseSeconds);
      r < 0)
    return Failf("{}", strnatpmperr(r));
  natpmpresp_t resp{};
  int r = NATPMP_TRYAGAIN;
  // The library's own schedule (250 ms, doubling, nine tries); the wait is
  // cut into short polls so that the context can end it.
  while (r == NATPMP_TRYAGAIN) {
    if (ctx.Done()) return Fail(ctx.Err());
    timeval tv{};
    if (getnatpmprequesttimeout(&n, &tv) < 0) return Fail("nat-pmp timeout");
    int64_t waitMs = std::max<int64_t>(0, int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
    pollfd pfd{n.s, POLLIN, 0};
    (void)::poll(&pfd, 1, int(std::min<int64_t>(waitMs, 100)));
    r = readnatpmpresponseorretry(&n, &resp);
  }
  if (r < 0) return Failf("{}", strnatpmperr(r));
  PortMappingResult out;
  out.Protocol = s.protocol;
  out.InternalIP = s.internalIP;
  out.Internal = s.internalPort;
  out.External = resp.pnu.newportmapping.mappedpublicport;
  out.GatewayIP = std::string(gateway);
  out.Device = "NAT-PMP";
  out.Method = "NAT-PMP";
  out.TTLSeconds = resp.pnu.newportmapping.lifetime;
  return out;
}

Result<PortMappingLease> PortMapper::Renew(const Context& ctx, const PortMappingLease& l) const {
  const PortMappingResult& m = l.mapping;
  PortMappingSpec s{m.Protocol, m.InternalIP, m.Internal, m.External, kPortMappingLeaseSeconds, ""};
  if (m.Method == "NAT-PMP") {
    auto r = TryNATPMP(ctx, s, m.GatewayIP);
    if (!r) return Fail(r.error());
    return PortMappingLease{*r, "", ""};
  }
  auto clk = clock ? clock : Clock::Real();
  s.description = fmt::format("Pelorvane-{}-{}", lower(m.Protocol),
                              std::chrono::duration_cast<std::chrono::seconds>(clk->WallNow().time_since_epoch()).count());
  upnp::AddPortMappingArgs args{"", m.External, m.Protocol, m.Internal, m.InternalIP, true, s.description,
                                kPortMappingLeaseSeconds};
  auto ext = upnp::AddPortMapping(ctx, upnp::Service{l.controlURL, l.serviceType}, args);
  if (!ext) return Fail(ext.error());
  PortMappingLease out = l;
  out.mapping.External = *ext;
  out.mapping.TTLSeconds = kPortMappingLeaseSeconds;
  return out;
}

Status PortMapper::Delete(const Context& ctx, const PortMappingLease& l) const {
  const PortMappingResult& m = l.mapping;
  if (m.Method == "NAT-PMP") {
    // Lifetime 0 with external port 0 removes the mapping of the internal port.
    PortMappingSpec s{m.Protocol, m.InternalIP, m.Internal, 0, 0, ""};
    auto r = TryNATPMP(ctx, s, m.GatewayIP);
    if (!r) return Fail(r.error());
    return Ok();
  }
  return upnp::DeletePortMapping(ctx, upnp::Service{l.controlURL, l.serviceType}, m.Protocol, m.External);
}

// ---------------------------------------------------------------- UPnP failure

const std::vector<UPnPKind>& UPnPKinds() {
  static const std::vector<UPnPKind> kinds = {
      {"UPnP-IGD1", "IGD1", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
       {"urn:schemas-upnp-org:service:WANIPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
      {"UPnP-IGD2", "IGD2", "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
       {"urn:schemas-upnp-org:service:WANIPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:2"}},
      {"UPnP-IGD2-PPP", "IGD2-PPP", "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
       {"urn:schemas-upnp-org:service:WANPPPConnection:1", "urn:schemas-upnp-org:service:WANPPPConnection:2"}},
  };
  return kinds;
}

Error BuildUPnPFailure(const std::vector<MappingAttempt>& attempts) {
  std::string joined;
  for (const auto& a : attempts) {
    if (!a.err) continue;
    if (!joined.empty()) joined += "; ";
    joined += a.device + ": " + a.err.Message();
  }
  if (joined.empty()) return Error::New("no UPnP IGD available");
  return Error::Format("upnp mapping failed: {}", joined);
}

// ---------------------------------------------------------------- the whole call

PortMappingOutcome PortMapper::Ensure(const Context& ctx, std::string_view protocol, int internalPort,
                                      std::string_view description) const {
  PortMappingOutcome out;
  const std::string ip = localIP ? localIP() : GetLocalIP();
  if (ip.empty() || ip == "Unknown") {
    out.failures.emplace_back("local ip not found");
    return out;
  }
  auto request = PreparePortMappingSpec(protocol, ip, internalPort, kPortMappingLeaseSeconds, description);
  if (!request) {
    out.failures.push_back(request.error().Message());
    return out;
  }
  auto gw = gateway ? gateway() : DiscoverGatewayIP();
  if (!gw) {
    out.failures.push_back(fmt::format("gateway detect failed: {}", gw.error().Message()));
    return out;
  }
  if (auto m = TryNATPMP(ctx, *request, *gw))
    out.leases.push_back(PortMappingLease{*m, "", ""});
  else
    out.failures.push_back(fmt::format("nat-pmp failed: {}", m.error().Message()));
  if (auto m = TryUPnPLease(ctx, *request))
    out.leases.push_back(*m);
  else
    out.failures.push_back(fmt::format("upnp failed: {}", m.error().Message()));
  std::stable_sort(out.leases.begin(), out.leases.end(), [](const PortMappingLease& a, const PortMappingLease& b) {
    return std::tie(a.mapping.Method, a.mapping.Protocol, a.mapping.External) <
           std::tie(b.mapping.Method, b.mapping.Protocol, b.mapping.External);
  });
  for (const auto& l : out.leases) out.mappings.push_back(l.mapping);
  return out;
}

PortMappingOutcome PortMapper::MapPortsForListener(const Context& ctx, std::string_view listenAddr,
                                                   std::string_view protocol) const {
  auto port = ParseListenPort(listenAddr, protocol);
  if (!port) return PortMappingOutcome{{}, {port.error().Message()}};
  auto clk = clock ? clock : Clock::Real();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clk->WallNow().time_since_epoch()).count();
  const std::string description = fmt::format("Pelorvane-{}-{}", lower(protocol), now);
  return Ensure(ctx, upper(protocol), *port, description);
}

PortMappingOutcome MapPortsForListener(const Context& ctx, std::string_view listenAddr, std::string_view protocol) {
  return PortMapper{}.MapPortsForListener(ctx, listenAddr, protocol);
}

PortMappingOutcome EnsureNATPortMapping(const Context& ctx, std::string_view protocol, int internalPort,
                                        std::string_view description) {
  return PortMapper{}.Ensure(ctx, protocol, internalPort, description);
}

}  // namespace pelorvane::core
