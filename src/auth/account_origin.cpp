#include "auth/account_origin.h"

#include <arpa/inet.h>


namespace pelorvane::auth {

namespace {

struct URLParts {
  std::string scheme;  // lower case
  bool opaque = false;  // "scheme:" without "//"
  bool userinfo = false;
  bool hasQuery = false;  // a "?" was present
  bool hasFragment = false;
  std::string hostField;  // as written
  std::string hostname;   // brackets removed
  std::string port;       // digits, may be empty
  std::string path;       // as written
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// True for an empty string too, so "host:" passes with an empty port and later gets the scheme's
// default.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Every "%" starts two hexadecimal digits.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // "%41" has size 3 and passes the bound at i = 0; "%4" has size 2 and is refused before any
    // read past its end.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters a host name may hold here: ASCII letters, digits and the
// punctuation of names. Percent escapes and non-ASCII names are refused.
bool validHostChars(std::string_view h) {
  constexpr std::string_view kPunct = "-._~!$&'()*+,;=";
  for (char c : h) {
    if (!isAlpha(c) && !isDigit(c) && kPunct.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::optional<URLParts> parse(std::string_view url) {
  for (char c : url) {
    // Without the cast, a non-ASCII byte could be negative where char is signed and be taken for a
    // control character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  URLParts p;
  // Scheme: a letter, then letters, digits, "+", "-", ".".
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    p.scheme.push_back(lowerASCII(c));
  }
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut before the query is sought, because a "?" after "#" belongs to the
  // fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    // "https:host" is opaque. "https:/x" is not, but its hostname stays empty, so originOf refuses
    // both.
    p.opaque = !rest.starts_with("/");
    p.path = std::string(rest);
    return validEscapes(rest) ? std::optional(p) : std::nullopt;
  }
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  if (!validEscapes(p.path)) return std::nullopt;
  // The last "@" ends the user information, so "a@b@host" leaves "host". The flag makes originOf
  // refuse the URL, while URLHostField still returns the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  p.hostField = std::string(authority);
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1))) return std::nullopt;
      port = after.substr(1);
    }
    // Only an IPv6 literal goes in brackets.
    in6_addr a6{};
    // Control characters, NUL among them, were refused at the top, so c_str() shows inet_pton the
    // whole literal.
    if (literal.find(':') == std::string_view::npos ||
        ::inet_pton(AF_INET6, std::string(literal).c_str(), &a6) != 1) {
      return std::nullopt;
    }
    p.hostname = std::string(literal);
  } else {
    std::string_view host = authority;
    // Splitting at the last colon leaves any earlier one in host, where validHostChars refuses it:
    // an unbracketed "::1" gives host ":" and port "1".
    if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      if (!allDigits(authority.substr(c + 1))) return std::nullopt;
      port = authority.substr(c + 1);
      host = authority.substr(0, c);
    }
    if (!validHostChars(host)) return std::nullopt;
    p.hostname = std::string(host);
  }
  p.port = std::string(port);
  return p;
}

// IPv4 in four dotted decimal parts without leading zeros.
bool parseIPv4(std::string_view s, in_addr* out) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that a trailing dot yields one more, empty part: "127.0.0." is
  // refused there.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    if (part.empty() || part.size() > 3 || !allDigits(part) || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  return parts == 4 && ::inet_pton(AF_INET, std::string(s).c_str(), out) == 1;
}

// Expects digits only and returns "" for a port out of range. "00443" becomes "443"; "0" keeps its
// single zero and fails the range check. At most five digits are left to convert, so v cannot pass
// 99999 or overflow.
std::string canonicalPort(std::string_view digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  digits.remove_prefix(i);
  if (digits.empty() || digits.size() > 5) return {};
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  if (v < 1 || v > 65535) return {};
  return std::to_string(v);
}

// A query or path is not refused here, since request URLs carry them; AcceptAccountBaseURL checks
// those itself.
std::string originOf(const URLParts& p, bool allowLoopbackHTTP) {
  if (p.opaque || p.userinfo || p.hasFragment || p.hostname.empty()) return {};
  std::string host;
  for (char c : p.hostname) host.push_back(lowerASCII(c));
  std::string defaultPort;
  if (p.scheme == "https") {
    defaultPort = "443";
  } else if (p.scheme == "http") {
    if (!allowLoopbackHTTP || !IsLoopbackIPLiteral(host)) return {};
    defaultPort = "80";
  } else {
    return {};
  }
  const std::string port = canonicalPort(p.port.empty() ? std::string_view(defaultPort) : std::string_view(p.port));
  if (port.empty()) return {};
  if (host.find(':') != std::string::npos) return p.scheme + "://[" + host + "]:" + port;
  return p.scheme + "://" + host + ":" + port;
}

}  // namespace

bool IsLoopbackIPLiteral(std::string_view host) {
  in_addr a4{};
  if (parseIPv4(host, &a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  if (host.find(':') == std::string_view::npos) return false;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  // An IPv4-mapped address counts as its IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::string AccountOrigin(std::string_view url, bool allowLoopbackHTTP) {
  auto p = parse(url);
  return p ? originOf(*p, allowLoopbackHTTP) : std::string();
}

std::optional<AccountBase> AcceptAccountBaseURL(std::string_view url, bool allowLoopbackHTTP) {
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  auto p = parse(url);
  if (!p || p->hasQuery || !(p->path.empty() || p->path == "/")) return std::nullopt;
  std::string origin = originOf(*p, allowLoopbackHTTP);
  if (origin.empty()) return std::nullopt;
  return AccountBase{p->scheme + "://" + p->hostField, std::move(origin)};
}

// Applies none of the origin rules; a URL that parses but has no "//" gives an empty string, not
// nullopt.
std::optional<std::string> URLHostField(std::string_view url) {
  auto p = parse(url);
  if (!p) return std::nullopt;
  return p->hostField;
}

}  // namespace pelorvane::auth
