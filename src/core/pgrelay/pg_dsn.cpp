#include "core/pgrelay/pg_dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace pelorvane::core {

const Error ErrInvalidPGConfig = Error::New("invalid database connection configuration");
const Error ErrInvalidPGTimeout = Error::New("invalid database connection timeout");

namespace {

constexpr std::string_view kTimeoutKey = "connect_timeout";
constexpr std::string_view kSSLModeKey = "sslmode";
constexpr std::string_view kRequireSSLKey = "requiressl";
constexpr std::string_view kRootCertKey = "sslrootcert";
constexpr std::string_view kVerifyFull = "verify-full";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isURLForm(std::string_view dsn) { return dsn.starts_with("postgres://") || dsn.starts_with("postgresql://"); }

// A decimal 64-bit integer of at least 0 (an optional sign, as the standard
// integer parser takes it).
Result<int64_t> parseTimeout(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return Fail(ErrInvalidPGTimeout);
  if (negative && n != 0) return Fail(ErrInvalidPGTimeout);
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes the way the client library reads a URL: "+" stays "+".
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Fail(ErrInvalidPGConfig);
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return Fail(ErrInvalidPGConfig);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Everything but the unreserved characters as %XX, so the client library
// reads back exactly the decoded text (a space is "%20", never "+").
std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct QueryPair {
  std::string key;
  std::string value;
};

Result<std::vector<QueryPair>> parseQuery(std::string_view q) {
  std::vector<QueryPair> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return Fail(ErrInvalidPGConfig);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = percentDecode(part.substr(0, eq));
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return Fail(ErrInvalidPGConfig);
    out.push_back({std::move(*key), std::move(*value)});
  }
  return out;
}

Result<std::string> boundURL(std::string_view dsn, int64_t seconds) {
  if (hasControl(dsn)) return Fail(ErrInvalidPGConfig);
  size_t qpos = dsn.find('?');
  std::string_view base = dsn.substr(0, qpos);
  std::string_view query = qpos == std::string_view::npos ? std::string_view() : dsn.substr(qpos + 1);
  auto pairs = parseQuery(query);
  if (!pairs) return Fail(pairs.error());
  auto first = std::find_if(pairs->begin(), pairs->end(), [](const QueryPair& p) { return p.key == kTimeoutKey; });
  if (first != pairs->end() && !first->value.empty()) {
    auto n = parseTimeout(first->value);
    if (!n) return Fail(n.error());
    if (*n > 0 && *n <= seconds) return std::string(dsn);
  }
  std::erase_if(*pairs, [](const QueryPair& p) { return p.key == kTimeoutKey; });
  pairs->push_back({std::string(kTimeoutKey), std::to_string(seconds)});
  std::stable_sort(pairs->begin(), pairs->end(), [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  std::string out(base);
  out += '?';
  for (size_t i = 0; i < pairs->size(); i++) {
    if (i) out += '&';
    out += percentEncode((*pairs)[i].key);
    out += '=';
    out += percentEncode((*pairs)[i].value);
  }
  return out;
}

// The last value of each key that this file reads.
struct KeywordScan {
  std::string timeout, sslmode, requiressl, sslrootcert;
  // The string ends in an unquoted empty value ("key="): text appended
  // after it would become that value.
  bool openEnd = false;
};

Result<KeywordScan> scanKeywords(std::string_view s) {
  KeywordScan scan;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && isSpace(s[i])) i++;
  };
  for (;;) {
    skipSpace();
    if (i >= s.size()) return scan;
    scan.openEnd = false;
    size_t keyStart = i;
    while (i < s.size() && s[i] != '=' && !isSpace(s[i])) i++;
    std::string_view key = s.substr(keyStart, i - keyStart);
    skipSpace();
    if (key.empty() || i >= s.size() || s[i] != '=') return Fail(ErrInvalidPGConfig);
    i++;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      i++;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '\\') {
          if (i >= s.size()) return Fail(ErrInvalidPGConfig);
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Fail(ErrInvalidPGConfig);
    } else {
      scan.openEnd = i >= s.size();
      while (i < s.size() && !isSpace(s[i])) {
        char c = s[i++];
        if (c == '\\') {
          if (i >= s.size()) return Fail(ErrInvalidPGConfig);
          value += s[i++];
        } else {
          value += c;
        }
      }
    }
    if (key == kTimeoutKey) {
      scan.timeout = std::move(value);
    } else if (key == kSSLModeKey) {
      scan.sslmode = std::move(value);
    } else if (key == kRequireSSLKey) {
      scan.requiressl = std::move(value);
    } else if (key == kRootCertKey) {
      scan.sslrootcert = std::move(value);
    }
  }
}

// What securePGConnectDSN adds, given what the string names.
struct TLSChoice {
  bool namesMode = false;
  bool namesRoot = false;
};

Result<TLSChoice> urlTLSChoice(std::string_view dsn) {
  if (hasControl(dsn)) return Fail(ErrInvalidPGConfig);
  size_t qpos = dsn.find('?');
  auto pairs = parseQuery(qpos == std::string_view::npos ? std::string_view() : dsn.substr(qpos + 1));
  if (!pairs) return Fail(pairs.error());
  // The client library reads "ssl=true" as "sslmode=require"; a later
  // value of a key replaces an earlier one.
  std::string mode, requiressl, root;
  for (const auto& p : *pairs) {
    if (p.key == kSSLModeKey) mode = p.value;
    if (p.key == "ssl" && p.value == "true") mode = "require";
    if (p.key == kRequireSSLKey) requiressl = p.value;
    if (p.key == kRootCertKey) root = p.value;
  }
  return TLSChoice{!mode.empty() || !requiressl.empty(), !root.empty()};
}

}  // namespace

Result<std::string> pgKeywordConnectTimeout(std::string_view s) {
  auto scan = scanKeywords(s);
  if (!scan) return Fail(scan.error());
  return std::move(scan->timeout);
}

Result<std::string> securePGConnectDSN(std::string_view dsn) {
  const bool url = isURLForm(dsn);
  TLSChoice choice;
  bool openEnd = false;
  if (url) {
    auto c = urlTLSChoice(dsn);
    if (!c) return Fail(c.error());
    choice = *c;
  } else {
    auto scan = scanKeywords(dsn);
    if (!scan) return Fail(scan.error());
    choice = {!scan->sslmode.empty() || !scan->requiressl.empty(), !scan->sslrootcert.empty()};
    openEnd = scan->openEnd;
  }
  if (choice.namesMode) return std::string(dsn);
  std::string out(dsn);
  if (url) {
    if (out.find('?') == std::string::npos) {
      out += '?';
    } else if (out.back() != '?' && out.back() != '&') {
      out += '&';
    }
    out += fmt::format("{}={}", kSSLModeKey, kVerifyFull);
    if (!choice.namesRoot) out += fmt::format("&{}={}", kRootCertKey, percentEncode(kPGSystemRootCert));
  } else {
    // An open empty value is closed first (as '', the same empty value).
    if (openEnd) out += "''";
    out += fmt::format(" {}={}", kSSLModeKey, kVerifyFull);
    if (!choice.namesRoot) out += fmt::format(" {}='{}'", kRootCertKey, kPGSystemRootCert);
  }
  return out;
}

Result<std::string> boundedPGConnectDSN(const Context& ctx, std::string_view dsn) {
  auto deadline = ctx.Deadline();
  if (!deadline) return std::string(dsn);
  Duration remaining = *deadline - ctx.clock()->Now();
  if (remaining <= Duration::zero()) return Fail(ErrDeadlineExceeded);
  constexpr Duration kSecond = std::chrono::seconds(1);
  int64_t seconds = std::max<int64_t>(1, (remaining + kSecond - Duration(1)) / kSecond);
  if (isURLForm(dsn)) return boundURL(dsn, seconds);
  auto scan = scanKeywords(dsn);
  if (!scan) return Fail(scan.error());
  if (!scan->timeout.empty()) {
    auto n = parseTimeout(scan->timeout);
    if (!n) return Fail(n.error());
    if (*n > 0 && *n <= seconds) return std::string(dsn);
  }
  // An open empty value is closed first (as '', the same empty value).
  return std::string(dsn) + (scan->openEnd ? "''" : "") + " connect_timeout=" + std::to_string(seconds);
}

}  // namespace pelorvane::core
