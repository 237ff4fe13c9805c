/*
 * Resolves hosts and endpoints to socket addresses within the lifetime of a session. An endpoint
 * passes through the network check, the split and the port lookup before its host is resolved, so
 * malformed input fails without a host lookup. Literal addresses are answered directly; names go
 * to the supplied resolver or else to ResolveHost, under the session's context and a time limit.
 */
#include "core/p2p/session_net.h"

#include <netdb.h>

#include <array>
#include <charconv>

#include "core/p2p/host_resolve.h"

namespace pelorvane::core {
namespace {

using webrtc::IpAddress;
using webrtc::SocketAddress;

Error addrError(std::string_view addr, std::string_view what) {
  return addr.empty() ? Error(std::string(what)) : Error::Format("address {}: {}", addr, what);
}

// "host:port" or "[host]:port".
Result<std::pair<std::string_view, std::string_view>> splitEndpoint(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return Fail(addrError(s, "missing ']' in address"));
    if (close + 1 >= s.size() || s[close + 1] != ':') return Fail(addrError(s, "missing port in address"));
    // "[::1]:80" gives "::1" and "80"; the brackets are dropped because the address parser gets
    // the host alone.
    return std::pair{s.substr(1, close - 1), s.substr(close + 2)};
  }
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(s, "missing port in address"));
  // An IPv6 address needs brackets: in "::1:80" the last colon could belong to the address. An
  // empty host, as in ":80", is allowed.
  if (s.substr(0, colon).find(':') != std::string_view::npos) return Fail(addrError(s, "too many colons in address"));
  return std::pair{s.substr(0, colon), s.substr(colon + 1)};
}

// Digits are read as a number from 0 to 65535; other text is looked up as a service name for the
// protocol. "70000" fails the range check, and a number too long for 64 bits fails in from_chars.
Result<uint16_t> lookupPort(std::string_view proto, std::string_view port) {
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return Fail(addrError(port, "invalid port"));
    return uint16_t(n);
  }
  if (port.empty() || port.size() > 64) return Fail(addrError(port, "invalid port"));
  const std::string name(port), p(proto);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> buf{};
  // The reentrant call writes into this buffer rather than shared static storage. An unknown name
  // can return 0 with a null result, so both are tested.
  if (getservbyname_r(name.c_str(), p.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return Fail(Error::Format("lookup {}/{}: unknown port", proto, port));
  }
  // The services entry holds the port in network byte order.
  return uint16_t(ntohs(uint16_t(found->s_port)));
}

bool fits(char family, const IpAddress& ip) {
  const IpAddress u = ip.Unmapped();
  if (family == '4') return u.IsV4();
  if (family == '6') return !u.IsV4();
  return true;
}

}  // namespace

SessionNet::SessionNet(Context session, webrtc::HostResolver resolver)
    : session_(std::move(session)), resolver_(std::move(resolver)) {}

Result<std::optional<IpAddress>> SessionNet::resolveHost(char family, std::string_view host) const {
  // An empty host is a success without an address, not an error; resolveEndpoint then keeps the
  // default address and sets only the port.
  if (host.empty()) return std::optional<IpAddress>{};
  if (auto lit = IpAddress::Parse(host)) {
    if (!fits(family, *lit)) return Fail(addrError(host, "no suitable address"));
    return std::optional<IpAddress>{*lit};
  }
  // Checked after the literal case, so literals still resolve once the session has ended.
  if (session_.Done()) return Fail(session_.Err());
  auto [ctx, cancel] = WithTimeout(session_, kSessionLookupLimit);
  ScopedCancel guard(cancel);
  auto found = resolver_ ? resolver_(ctx, std::string(host)) : ResolveHost(ctx, host);
  if (!found) return Fail(found.error());
  // The first address of the wanted family wins, in the order the resolver gave.
  for (const IpAddress& ip : *found) {
    if (fits(family, ip)) return std::optional<IpAddress>{ip};
  }
  return Fail(addrError(host, "no suitable address"));
}

Result<std::optional<IpAddress>> SessionNet::ResolveIPAddr(std::string_view network, std::string_view host) const {
  if (network != "" && network != "ip" && network != "ip4" && network != "ip6") {
    return Fail(Error::Format("unknown network {}", network));
  }
  // The last character selects the family: "ip4" gives '4', while "ip" gives 'p', which restricts
  // nothing, just like an empty network.
  return resolveHost(network.empty() ? 'p' : network.back(), host);
}

Result<SocketAddress> SessionNet::resolveEndpoint(std::string_view proto, std::string_view network,
                                                  std::string_view endpoint) const {
  const std::string what = proto == "udp" ? "resolve UDP endpoint" : "resolve TCP endpoint";
  auto wrap = [&what](Error cause) { return Error::Wrap(std::move(cause), what); };
  if (network.empty()) network = proto;
  // Accepts the bare protocol or one more character, 4 or 6: "udp6" passes, "udp5" and "udp46" do
  // not.
  if (network != proto && !(network.size() == proto.size() + 1 && network.starts_with(proto) &&
                            (network.back() == '4' || network.back() == '6'))) {
    return Fail(wrap(Error::Format("unknown network {}", network)));
  }
  auto parts = splitEndpoint(endpoint);
  if (!parts) return Fail(wrap(parts.error()));
  auto port = lookupPort(proto, parts->second);
  if (!port) return Fail(wrap(port.error()));
  auto ip = resolveHost(network.back(), parts->first);
  if (!ip) return Fail(wrap(ip.error()));
  SocketAddress out;
  if (*ip) out.ip = **ip;
  out.port = *port;
  return out;
}

Result<SocketAddress> SessionNet::ResolveUDPAddr(std::string_view network, std::string_view endpoint) const {
  return resolveEndpoint("udp", network, endpoint);
}

Result<SocketAddress> SessionNet::ResolveTCPAddr(std::string_view network, std::string_view endpoint) const {
  return resolveEndpoint("tcp", network, endpoint);
}

webrtc::HostResolver SessionNet::Resolver() const {
  // The function holds its own copy of this object, so it may outlive the original. The caller's
  // context is unused: the session and the lookup limit end the lookup. Unlike resolveHost, it
  // returns the whole address list without filtering by family.
  return [self = *this](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
    if (auto lit = IpAddress::Parse(host)) return std::vector<IpAddress>{*lit};
    if (self.session_.Done()) return Fail(self.session_.Err());
    auto [ctx, cancel] = WithTimeout(self.session_, kSessionLookupLimit);
    ScopedCancel guard(cancel);
    return self.resolver_ ? self.resolver_(ctx, host) : ResolveHost(ctx, host);
  };
}

}  // namespace pelorvane::core
