/*
 * Turns ICE candidates into their SDP attribute text and back, and computes the type preferences
 * and priorities that rank them. Parse splits the text into fields, reads the first eight by
 * position and the rest as name/value pairs, and reports each refusal as ErrBadCandidate with a
 * reason. ToString writes the fields in the order Parse expects. Endpoint yields the numeric
 * address when there is one, which is what pairing and sending need.
 */
#include "core/webrtc/ice_candidate.h"

#include <fmt/format.h>

#include <charconv>

namespace pelorvane::core::webrtc {

const Error ErrBadCandidate = Error::New("invalid ICE candidate");

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  return "host";
}

// Direct paths rank first and relayed ones last, so a relay is preferred only when nothing better
// works.
uint32_t CandidateTypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    case CandidateType::Relay: return 0;
  }
  return 0;
}

// The component must lie in 1 to 256 so that the last term fits the low byte. A host candidate
// with local preference 65535 and component 1 gives 126<<24 | 65535<<8 | 255 = 2130706431.
uint32_t CandidatePriority(CandidateType t, uint32_t localPreference, int component) {
  return (CandidateTypePreference(t) << 24) | ((localPreference & 0xffff) << 8) | uint32_t(256 - component);
}

// A host name gives nullopt. IPv4-mapped IPv6 addresses are unwrapped to IPv4, so the same peer
// compares equal in either spelling.
std::optional<SocketAddress> IceCandidate::Endpoint() const {
  auto ip = IpAddress::Parse(address);
  if (!ip) return std::nullopt;
  return SocketAddress{ip->Unmapped(), port};
}

// Optional parts appear only when set. Known names come out in this fixed order whatever order
// Parse met them in; only the entries of extensions keep theirs. relayProtocol is left out because
// it is not part of the text.
std::string IceCandidate::ToString() const {
  std::string s = fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, protocol, priority, address,
                              port, CandidateTypeName(type));
  if (hasRelated) s += fmt::format(" raddr {} rport {}", relatedAddress, relatedPort);
  if (!tcpType.empty()) s += " tcptype " + tcpType;
  if (generation) s += fmt::format(" generation {}", *generation);
  if (!ufrag.empty()) s += " ufrag " + ufrag;
  if (networkId) s += fmt::format(" network-id {}", *networkId);
  if (networkCost) s += fmt::format(" network-cost {}", *networkCost);
  for (const auto& [k, v] : extensions) s += " " + k + " " + v;
  return s;
}

namespace {

// The whole field must be a number that fits T: "12x" fails because characters remain, and 65536
// fails for a 16-bit port.
template <typename T>
bool parseNum(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool tokenOk(std::string_view t) {
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

Result<IceCandidate> bad(std::string_view why) { return Fail(Error::Wrap(ErrBadCandidate, std::string(why))); }

}  // namespace

Result<IceCandidate> IceCandidate::Parse(std::string_view text) {
  if (text.size() > 1024) return bad("text too long");
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  std::vector<std::string_view> tok;
  size_t i = 0;
  // Runs of spaces count as one separator. A tab is not a separator; it stays inside its field and
  // tokenOk then refuses it.
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') j++;
    if (j > i) tok.push_back(text.substr(i, j - i));
    i = j;
    if (tok.size() > 64) return bad("too many fields");
  }
  if (tok.size() < 8) return bad("too few fields");
  for (auto t : tok)
    if (!tokenOk(t)) return bad("bad characters");
  IceCandidate c;
  c.foundation = std::string(tok[0]);
  if (c.foundation.size() > 32) return bad("foundation too long");
  // The same range that CandidatePriority can encode in its low byte.
  if (!parseNum(tok[1], c.component) || c.component < 1 || c.component > 256) return bad("bad component");
  std::string proto(tok[2]);
  for (auto& ch : proto) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (proto != "udp" && proto != "tcp") return bad("unsupported transport");
  c.protocol = proto;
  if (!parseNum(tok[3], c.priority)) return bad("bad priority");
  // Kept as text without an IP check, since a host name is allowed here; Endpoint sorts the two
  // apart later.
  c.address = std::string(tok[4]);
  if (c.address.size() > 255) return bad("address too long");
  if (!parseNum(tok[5], c.port)) return bad("bad port");
  if (tok[6] != "typ") return bad("missing typ");
  if (tok[7] == "host") c.type = CandidateType::Host;
  else if (tok[7] == "srflx") c.type = CandidateType::ServerReflexive;
  else if (tok[7] == "prflx") c.type = CandidateType::PeerReflexive;
  else if (tok[7] == "relay") c.type = CandidateType::Relay;
  else return bad("unknown candidate type");
  size_t k = 8;
  bool haveRaddr = false, haveRport = false;
  while (k < tok.size()) {
    // Names and values come in pairs, so a lone name at the end is refused. When a known name is
    // repeated, the last value wins.
    if (k + 1 >= tok.size()) return bad("extension without value");
    std::string_view name = tok[k], val = tok[k + 1];
    k += 2;
    if (name == "raddr") {
      c.relatedAddress = std::string(val);
      haveRaddr = true;
    } else if (name == "rport") {
      if (!parseNum(val, c.relatedPort)) return bad("bad rport");
      haveRport = true;
    } else if (name == "tcptype") {
      c.tcpType = std::string(val);
    } else if (name == "generation") {
      uint32_t g;
      if (!parseNum(val, g)) return bad("bad generation");
      c.generation = g;
    } else if (name == "ufrag") {
      c.ufrag = std::string(val);
    } else if (name == "network-id") {
      uint32_t n;
      if (!parseNum(val, n)) return bad("bad network-id");
      c.networkId = n;
    } else if (name == "network-cost") {
      uint32_t n;
      if (!parseNum(val, n)) return bad("bad network-cost");
      c.networkCost = n;
    } else {
      c.extensions.emplace_back(std::string(name), std::string(val));
    }
  }
  if (haveRaddr != haveRport) return bad("raddr and rport go together");
  c.hasRelated = haveRaddr;
  return c;
}

}  // namespace pelorvane::core::webrtc
