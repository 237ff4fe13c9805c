// The account origin: the one scheme, host and port every account request
// goes to, in canonical form ("https://console.example.com:443",
// "http://[::1]:80"), and the acceptance of the configured base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelorvane::auth {

// The canonical origin of url, or "" when it is refused: no "scheme://host"
// form, user information, a fragment, an empty or malformed host, a port
// outside 1..65535, a scheme other than https, or http when loopback http is
// not allowed or the host is not a loopback IP literal. The host is
// lower-cased, the port written in plain decimal (443 and 80 by default),
// and a host with a colon bracketed.
std::string AccountOrigin(std::string_view url, bool allowLoopbackHTTP);

struct AccountBase {
  std::string baseURL;  // scheme "://" host as configured (port included when written)
  std::string origin;   // AccountOrigin of it
};

// The base URL when it is accepted: besides AccountOrigin's rules it may not
// hold "#" anywhere, a query (also a bare "?") or a path other than "" or "/".
std::optional<AccountBase> AcceptAccountBaseURL(std::string_view url, bool allowLoopbackHTTP);

// The host field of url as written (host and port, brackets kept), or
// nullopt when url does not parse.
std::optional<std::string> URLHostField(std::string_view url);

// An IPv4 or IPv6 literal (no brackets) in a loopback range.
bool IsLoopbackIPLiteral(std::string_view host);

}  // namespace pelorvane::auth
