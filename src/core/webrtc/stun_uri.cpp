/*
 * Parses STUN and TURN URI text into a StunUri and writes one back as text. ParseStunUri cuts the
 * text from the outside in: the scheme before the first colon, the query after "?", then host and
 * port. Port and transport start from defaults that depend on the scheme and are replaced when the
 * text names them. Refusals go through bad(), which wraps ErrBadStunUri with the reason.
 */
#include "core/webrtc/stun_uri.h"

#include <charconv>

namespace pelorvane::core::webrtc {

const Error ErrBadStunUri = Error::New("invalid STUN/TURN URI");

std::string_view StunUri::SchemeName() const {
  switch (scheme) {
    case Scheme::Stun: return "stun";
    case Scheme::Stuns: return "stuns";
    case Scheme::Turn: return "turn";
    case Scheme::Turns: return "turns";
  }
  return "stun";
}

std::string StunUri::ToString() const {
  // A parsed host holds a colon only if it came in brackets, so they are put back here: host "::1"
  // with port 3478 gives "stun:[::1]:3478", which parses again.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string s = std::string(SchemeName()) + ":" + h + ":" + std::to_string(port);
  if (IsTurn()) s += "?transport=" + transport;
  return s;
}

namespace {
Result<StunUri> bad(std::string_view why) { return Fail(Error::Wrap(ErrBadStunUri, std::string(why))); }

// Only a is lowered, so b must already be lower case.
bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}
}  // namespace

Result<StunUri> ParseStunUri(std::string_view text) {
  if (text.size() > 1024) return bad("too long");
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  std::string_view scheme = text.substr(0, colon), rest = text.substr(colon + 1);
  StunUri u;
  if (lowerEq(scheme, "stun")) u.scheme = StunUri::Scheme::Stun;
  else if (lowerEq(scheme, "stuns")) u.scheme = StunUri::Scheme::Stuns;
  else if (lowerEq(scheme, "turn")) u.scheme = StunUri::Scheme::Turn;
  else if (lowerEq(scheme, "turns")) u.scheme = StunUri::Scheme::Turns;
  else return bad("unknown scheme");
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed bracket");
    u.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    // Without brackets a single colon is allowed. In "::1" the first colon is at 0 and the last at
    // 1, so the text is refused rather than read as host ":" with port 1.
    auto c = rest.rfind(':');
    if (c != std::string_view::npos) {
      if (rest.find(':') != c) return bad("IPv6 host without brackets");
      u.host = std::string(rest.substr(0, c));
      port = rest.substr(c + 1);
      if (port.empty()) return bad("empty port");
    } else {
      u.host = std::string(rest);
    }
  }
  if (u.host.empty()) return bad("empty host");
  for (char ch : u.host)
    if (ch == '@' || ch == '/' || ch == '[' || ch == ']' || static_cast<unsigned char>(ch) <= 0x20)
      return bad("bad host");
  u.port = u.IsSecure() ? 5349 : 3478;
  if (!port.empty()) {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops quietly at the first non-digit, so the ptr test is what refuses "3478x".
    // The range test must come before the cast, which would turn 65537 into 1.
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return bad("bad port");
    u.port = uint16_t(p);
  }
  u.transport = u.IsSecure() ? "tcp" : "udp";
  // A bare trailing "?" leaves the query empty and counts as no query.
  if (!query.empty()) {
    if (!u.IsTurn()) return bad("query on a STUN URI");
    if (!query.starts_with("transport=")) return bad("unknown query");
    // 10 is the length of "transport=". The port stays as chosen above, so "turns:h?transport=udp"
    // gives UDP on 5349.
    std::string_view t = query.substr(10);
    if (lowerEq(t, "udp")) u.transport = "udp";
    else if (lowerEq(t, "tcp")) u.transport = "tcp";
    else return bad("unknown transport");
  }
  return u;
}

}  // namespace pelorvane::core::webrtc
