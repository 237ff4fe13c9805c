/*
 * Trades an attempt's role token for a short-lived MySQL login, and lets a login through only if
 * it fits the attempt, the role and the clock. The exchange checks its arguments before it opens a
 * connection, POSTs the token, decodes the JSON reply into a grant and then validates that grant.
 * Decoding checks only JSON types, so a decoded grant is not usable until its validation has
 * passed. Every failure ends in one fixed error, so neither the cause nor any reply text reaches
 * the caller. Passwords and tokens are wiped at several points along the way, which makes the
 * order of those steps matter.
 */
#include "online/mysql_grant.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json.h"
#include "online/json_members.h"

namespace pelorvane::online {

const Error ErrTransferAuthorizationUnavailable = Error::New("transfer authorization unavailable");

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::unexpected<Error> unavailable() { return Fail(ErrTransferAuthorizationUnavailable); }

// An empty text passes, so the caller has to check the length as well.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isLowerHexChars(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Plain ASCII ranges keep the result independent of the process locale, unlike std::isalnum.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Labels of 1 to 63 letters, digits and inner hyphens, joined by dots.
bool isDNSName(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  for (;;) {
    // For "db.local" the first pass takes "db" and moves start to 3; the second finds no dot,
    // takes "local" and ends.
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label comes from a leading, doubled or trailing dot, so "db." fails on its second
    // pass. This test must stay ahead of front() and back(), which need at least one character.
    if (label.empty() || label.size() > 63) return false;
    if (!isAlnum(label.front()) || !isAlnum(label.back())) return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isIPv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIPv6(const std::string& s) {
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

bool validHost(const std::string& h) {
  if (h.empty() || h.size() > kMaxMySQLHostChars) return false;
  return isIPv4(h) || isIPv6(h) || isDNSName(h);
}

bool validDatabase(std::string_view d) {
  if (d.empty() || d.size() > 64) return false;
  for (char c : d)
    if (!isAlnum(c) && c != '_') return false;
  return true;
}

// ^pvo[wr]_[0-9a-f]{24}$ with the prefix of the role.
bool validUsername(std::string_view u, std::string_view role) {
  std::string_view prefix = role == kMySQLRoleSender ? "pvow_" : "pvor_";
  // 29 is the 5-character prefix plus 24 hex digits. The size test comes first, so substr(5) is
  // always in range.
  return u.size() == 29 && u.starts_with(prefix) && isLowerHexChars(u.substr(5));
}

bool validRole(std::string_view r) { return r == kMySQLRoleSender || r == kMySQLRoleReceiver; }

// Hex digits of either case pass here, but Valid compares the two attempt IDs exactly, so their
// case must agree.
bool validAttemptID(std::string_view a) { return a.size() == 32 && isHex(a); }

// Wipes every string under key "password" of a parsed reply before the
// tree is freed.
void wipePasswords(json& v) {
  if (!v.is_object()) return;
  auto it = v.find("password");
  // get_ref reaches the string inside the tree; get would return a copy and leave the original
  // unwiped.
  if (it != v.end() && it->is_string()) SecureWipe(it->get_ref<std::string&>());
}

}  // namespace

// ---- OnlineMySQLGrant ----

OnlineMySQLGrant& OnlineMySQLGrant::operator=(const OnlineMySQLGrant& o) {
  // Without this test, a self-assignment would wipe the password it is about to copy.
  if (this != &o) {
    // Wiped before the assignment, because assigning a longer text can free the old buffer with
    // the password still in it.
    SecureWipe(Password);
    Host = o.Host;
    Port = o.Port;
    Database = o.Database;
    Username = o.Username;
    Password = o.Password;
    Expires = o.Expires;
    Attempt = o.Attempt;
    Role = o.Role;
    CAPEM = o.CAPEM;
  }
  return *this;
}

OnlineMySQLGrant::OnlineMySQLGrant(OnlineMySQLGrant&& o) noexcept
    : Host(std::move(o.Host)),
      Port(o.Port),
      Database(std::move(o.Database)),
      Username(std::move(o.Username)),
      Password(std::move(o.Password)),
      Expires(o.Expires),
      Attempt(std::move(o.Attempt)),
      Role(std::move(o.Role)),
      CAPEM(std::move(o.CAPEM)) {
  SecureWipe(o.Password);
}

OnlineMySQLGrant& OnlineMySQLGrant::operator=(OnlineMySQLGrant&& o) noexcept {
  if (this != &o) {
    SecureWipe(Password);
    Host = std::move(o.Host);
    Port = o.Port;
    Database = std::move(o.Database);
    Username = std::move(o.Username);
    Password = std::move(o.Password);
    SecureWipe(o.Password);
    Expires = o.Expires;
    Attempt = std::move(o.Attempt);
    Role = std::move(o.Role);
    CAPEM = std::move(o.CAPEM);
  }
  return *this;
}

OnlineMySQLGrant::~OnlineMySQLGrant() { SecureWipe(Password); }

bool OnlineMySQLGrant::Valid(std::string_view attemptID, std::string_view role, int64_t nowUnix) const {
  // Ties the grant to the request: a well-formed grant for another attempt or the other role is
  // refused.
  if (!validAttemptID(attemptID) || Attempt != attemptID || Role != role) return false;
  if (!validRole(role)) return false;
  // Expires must lie after now and at most the maximum lifetime ahead: now itself fails, now + 1
  // passes, now + maximum passes and one second more fails. The middle test rules out overflow in
  // the addition that follows it.
  if (!(nowUnix < Expires) || nowUnix > INT64_MAX - kMaxMySQLGrantLifetimeSeconds ||
      nowUnix + kMaxMySQLGrantLifetimeSeconds < Expires)
    return false;
  if (!validHost(Host) || Port < 1 || Port > 65535) return false;
  if (!validDatabase(Database) || !validUsername(Username, role)) return false;
  if (Password.empty() || Password.size() > kMaxMySQLPasswordChars) return false;
  // An empty CAPEM is allowed, unlike an empty password.
  if (CAPEM.size() > kMaxMySQLCAPEMChars) return false;
  return true;
}

Result<OnlineMySQLGrant> DecodeOnlineMySQLGrant(std::string_view body) {
  if (body.size() > kMaxMySQLGrantBytes) return unavailable();
  auto v = ParseJson(body, kMaxMySQLGrantBytes);
  if (!v) return unavailable();
  if (!v->is_object()) return unavailable();
  using namespace json_members;
  OnlineMySQLGrant g;
  // The chain stops at the first value of a wrong type. A missing or null key is no error here:
  // the field keeps its initial value, and judging it is left to Valid.
  bool ok = readText(*v, "host", g.Host) && readInt(*v, "port", g.Port) && readText(*v, "database", g.Database) &&
            readText(*v, "username", g.Username) && readText(*v, "password", g.Password) &&
            readInt(*v, "expires_unix", g.Expires) && readText(*v, "attempt_id", g.Attempt) &&
            readText(*v, "role", g.Role) && readText(*v, "caPEM", g.CAPEM);
  // Runs before ok is tested, so the parsed tree loses its password on both paths.
  wipePasswords(*v);
  if (!ok) return unavailable();
  return g;
}

std::string OnlineMySQLAddress(const OnlineMySQLGrant& grant) {
  std::string port = std::to_string(grant.Port);
  // An IPv6 address needs brackets to set its colons apart from the port: "::1" with 3306 becomes
  // "[::1]:3306".
  if (grant.Host.find(':') != std::string::npos) return "[" + grant.Host + "]:" + port;
  return grant.Host + ":" + port;
}

Status CheckOnlineMySQLGrantRequest(std::string_view baseURL, std::string_view attemptID, std::string_view role,
                                    std::string_view token) {
  // https://authority and nothing else: no user information, path (not
  // even "/"), query (not even "?") or fragment.
  constexpr std::string_view scheme = "https://";
  // An authority of at least one character is guaranteed from here on, which front() below relies
  // on.
  if (baseURL.size() <= scheme.size()) return unavailable();
  for (size_t i = 0; i < scheme.size(); i++)
    if (std::tolower(static_cast<unsigned char>(baseURL[i])) != scheme[i]) return unavailable();
  std::string_view authority = baseURL.substr(scheme.size());
  // Even a lone trailing "/" is refused, since the exchange appends its own path directly to this
  // text.
  if (authority.find_first_of("/?#@\\") != std::string_view::npos) return unavailable();
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return unavailable();
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    // For "[::1]:443", close is 4, host becomes "::1", rest is ":443" and port is "443".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return unavailable();
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return unavailable();
      port = rest.substr(1);
    }
    if (!isIPv6(std::string(host))) return unavailable();
  } else {
    // Splits at the first colon, so a second one lands in port and fails the digit test below.
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.find(':') != std::string_view::npos) return unavailable();
  }
  if (host.empty()) return unavailable();
  for (char c : port)
    if (c < '0' || c > '9') return unavailable();
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) return unavailable();

  if (!validAttemptID(attemptID)) return unavailable();
  auto raw = Base64RawURLDecode(token);
  // 32 bytes are 43 characters of unpadded base64url. The last character has two spare bits, so
  // differing texts could stand for the same bytes; the re-encoding below settles that.
  if (!raw || raw->size() != 32) return unavailable();
  // Strict: only the canonical text of those 32 bytes.
  bool canonical = Base64RawURLEncode(ByteView(*raw)) == token;
  SecureWipe(*raw);
  if (!canonical) return unavailable();
  if (!validRole(role)) return unavailable();
  return Ok();
}

Result<OnlineMySQLGrant> ExchangeOnlineMySQLGrant(const Context& ctx, std::string_view baseURL,
                                                  std::string_view attemptID, std::string_view role,
                                                  std::string_view token, const OnlineMySQLGrantOptions& options) {
  if (auto ok = CheckOnlineMySQLGrantRequest(baseURL, attemptID, role, token); !ok) return unavailable();

  http::ClientOptions copts;
  copts.timeout = kMySQLGrantTimeout;
  copts.maxBodyBytes = kMaxMySQLGrantBytes;
  copts.extraCAFile = options.extraCAFile;
  http::Client client(copts);
  http::Request req;
  req.method = "POST";
  // Needs no escaping: the attempt ID was checked to be 32 hex digits and the base URL to have no
  // path or query.
  req.url = std::string(baseURL) + "/api/transfer/mysql/grant/" + std::string(attemptID);
  req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.timeout = kMySQLGrantTimeout;
  // The bearer token goes only to the checked base URL; a redirect counts as a failure through the
  // status test below.
  req.followRedirects = false;
  req.maxBodyBytes = kMaxMySQLGrantBytes;

  auto resp = client.Do(ctx, req);
  // One immediate retry of a request that got no answer, while the
  // context lives.
  if (!resp && !http::ResponseArrived(resp.error()) && !ctx.Done()) resp = client.Do(ctx, req);
  // Must follow the retry, which sends the same request again. front() is the Authorization header
  // only as long as that header is added first.
  SecureWipe(req.headers.front().second);
  if (!resp) return unavailable();
  if (resp->status != 200 || resp->body.size() > kMaxMySQLGrantBytes) {
    SecureWipe(resp->body);
    return unavailable();
  }
  auto grant = DecodeOnlineMySQLGrant(resp->body);
  // Wiped before the result is looked at, so a failed decode leaves no password in the body
  // either.
  SecureWipe(resp->body);
  if (!grant) return unavailable();
  // The time is read after the reply has arrived, so a grant that ran out on the way is refused.
  if (!grant->Valid(attemptID, role, ctx.clock()->UnixSeconds())) return unavailable();
  return grant;
}

Result<std::vector<std::string>> ParseOnlineMySQLCAs(std::string_view text) {
  auto cas = core::ParseMySQLCAs(text);
  if (!cas) return unavailable();
  return cas;
}

}  // namespace pelorvane::online
