/*
 * Splits update addresses into parts by hand and decides which of them may be used. ParseUpdateURL
 * is the common gate: the request builder, the package check and the redirect resolver pass their
 * text through it, so its refusals hold for them too, though each answers with its own error.
 * Resolving a redirect checks only its form; whether the target's host is acceptable is a separate
 * question for CheckPackageURL.
 */
#include "core/updater/update_url.h"

#include <map>
#include <optional>
#include <vector>

#include <arpa/inet.h>

#include "base/utf8.h"
#include "core/updater/ascii_text.h"

namespace pelorvane::core::updater {

const Error ErrInvalidBaseURL = Error::New("invalid update base URL");
const Error ErrBaseURLRequired = Error::New("baseURL is required");
const Error ErrPackageURLNotAllowed = Error::New("update package address not allowed");

namespace {

using utf8::TrimSpace;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding ("+" is a blank); nullopt on a broken escape.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: in "%4" i + 2 equals the size, so the escape is
      // broken, while "%41" has size 3 and gives 4 * 16 + 1 = 65, an "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string formEncode(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. A "+" must
  // be escaped, since a bare one would decode as a blank: "1.2.0+b7" gives "1.2.0%2Bb7".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool validPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<UpdateURL> ParseUpdateURL(std::string_view text) {
  const Error bad = Error::New("invalid URL");
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return Fail(bad);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(bad);
  UpdateURL u;
  u.scheme = LowerASCII(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return Fail(bad);
  std::string_view rest = text.substr(sep + 3);
  // The fragment is cut first, so a "/" or "?" behind "#" cannot be taken for the end of the
  // authority.
  rest = rest.substr(0, rest.find('#'));
  size_t pathAt = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, pathAt);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return Fail(bad);
  u.hostPort = std::string(auth);
  std::string_view port;
  // Brackets need their own branch because an IPv6 address holds colons itself: "[::1]:8080" gives
  // host "::1" and port "8080".
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos || close == 1) return Fail(bad);
    u.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(bad);
      port = after.substr(1);
    }
  } else {
    // The first colon splits host and port. A second one lands in the port and fails the digit
    // test, so "fe80::1" without brackets is refused.
    size_t colon = auth.find(':');
    u.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    if (u.host.find_first_of("[]") != std::string::npos) return Fail(bad);
  }
  if (u.host.empty() || !validPort(port)) return Fail(bad);
  std::string_view tail = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
  size_t q = tail.find('?');
  u.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(tail.substr(q + 1));
  return u;
}

Result<std::string> ManifestRequestURL(std::string_view baseURL, std::string_view channel,
                                       std::string_view currentVersion) {
  if (TrimSpace(baseURL).empty()) return Fail(ErrBaseURLRequired);
  // Only the blank test above trims; baseURL is parsed as given, so blanks around it make it
  // invalid.
  auto u = ParseUpdateURL(baseURL);
  if (!u) return Fail(ErrInvalidBaseURL);
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/api/upgrade/manifest";
  // The base URL's own parameters stay, in key order; a broken one is
  // dropped, as form parsers do.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view q = u->query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  // Assignment replaces the list, so a channel or version parameter of the base URL is overridden,
  // while other repeated keys keep their values in order. The channel is trimmed only for the
  // blank test and is otherwise sent as given.
  params["channel"] = {TrimSpace(channel).empty() ? std::string("stable") : std::string(channel)};
  params["version"] = {std::string(currentVersion)};
  std::string query;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!query.empty()) query.push_back('&');
      query += formEncode(k) + "=" + formEncode(v);
    }
  }
  return u->scheme + "://" + u->hostPort + path + "?" + query;
}

bool IsLoopbackHost(std::string_view host) {
  if (LowerASCII(host) == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise. Names other than
  // "localhost" are not looked up and count as not loopback.
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Status CheckPackageURL(std::string_view url, const config::UpdatePackageOrigin& origin) {
  auto u = ParseUpdateURL(url);
  if (!u) return Fail(ErrPackageURLNotAllowed);
  // In this mode only the host decides, so http and any port are accepted.
  if (origin.loopbackOnly) {
    if (!IsLoopbackHost(u->host)) return Fail(ErrPackageURLNotAllowed);
    return Ok();
  }
  // The same authority: host (any letter case) and port, https's own port
  // written or not.
  auto authority = [](std::string_view a) {
    std::string s = LowerASCII(a);
    // Applied to both sides, this makes "Host:443" equal "host". The colon in the suffix keeps
    // "host:8443" whole.
    if (s.ends_with(":443")) s.resize(s.size() - 4);
    return s;
  };
  if (u->scheme != "https" || origin.host.empty() || authority(u->hostPort) != authority(origin.host))
    return Fail(ErrPackageURLNotAllowed);
  return Ok();
}

Result<std::string> ResolveLocation(std::string_view requestURL, std::string_view location) {
  location = TrimSpace(location);
  if (location.find("://") != std::string_view::npos) {
    if (!ParseUpdateURL(location)) return Fail("redirect to an invalid address");
    return std::string(location);
  }
  auto base = ParseUpdateURL(requestURL);
  // A path is joined to the request's own scheme and authority; "//other/x" is refused because it
  // names a host.
  if (!base || location.empty() || location.front() != '/' || location.starts_with("//"))
    return Fail("redirect to an invalid address");
  std::string resolved = base->scheme + "://" + base->hostPort + std::string(location);
  // The joined text is parsed again to catch blanks or control bytes inside the location.
  if (!ParseUpdateURL(resolved)) return Fail("redirect to an invalid address");
  return resolved;
}

}  // namespace pelorvane::core::updater
