#include "reports/outbox_record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "base/json.h"

namespace pelorvane::reports {

const Error ErrInvalidDestination("invalid transfer report destination");
const Error ErrInvalidReport("invalid transfer report");
const Error ErrInvalidEntry("invalid transfer report queue entry");

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  if (!std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; })) return false;
  int v = std::stoi(std::string(p));
  return v >= 1 && v <= 65535;
}

// A host name or address without blanks, controls or characters that would
// change what the URL means.
bool ValidHost(std::string_view h) {
  if (h.empty()) return false;
  return std::ranges::none_of(h, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '[' ||
           c == ']' || c == '%';
  });
}

}  // namespace

Result<ReportDestination> TransferReportDestination(std::string_view serverHost) {
  std::string text(Trim(serverHost));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  size_t sep = text.find("://");
  std::string scheme = Lower(text.substr(0, sep));
  std::string_view rest = std::string_view(text).substr(sep + 3);
  if (scheme != "http" && scheme != "https") return Fail(ErrInvalidDestination);
  if (rest.find_first_of("?#") != std::string_view::npos) return Fail(ErrInvalidDestination);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return Fail(ErrInvalidDestination);
  if (authority.find('@') != std::string_view::npos) return Fail(ErrInvalidDestination);
  std::string_view host = authority, port;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ErrInvalidDestination);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(ErrInvalidDestination);
      port = after.substr(1);
      if (!ValidPort(port)) return Fail(ErrInvalidDestination);
    }
    bracketed = true;
    if (host.empty() || !std::ranges::all_of(host, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return Fail(ErrInvalidDestination);
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (!ValidPort(port)) return Fail(ErrInvalidDestination);
    }
    if (!ValidHost(host)) return Fail(ErrInvalidDestination);
  }
  std::string origin = scheme + "://" + (bracketed ? "[" + std::string(host) + "]" : std::string(host));
  if (!port.empty()) origin += ":" + std::string(port);
  origin = Lower(origin);
  return ReportDestination{Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(origin.data()), origin.size())),
                           origin + "/api/transfer-reports"};
}

bool ValidOutboxID(std::string_view id) {
  return id.size() == 64 && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> CompactJson(std::string_view json, size_t maxBytes) {
  if (json.empty() || json.size() > maxBytes) return Fail(ErrInvalidReport);
  if (!ParseJson(json, JsonParseOptions{.maxBytes = maxBytes, .maxDepth = 64})) return Fail(ErrInvalidReport);
  std::string out;
  out.reserve(json.size());
  bool inString = false, escaped = false;
  for (char c : json) {
    if (inString) {
      out.push_back(c);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
  return out;
}

namespace {
std::string DigestHex(std::string_view s) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
}  // namespace

Result<OutboxRecord> TransferReportRecord(std::string_view serverKey, std::string_view body) {
  auto compact = CompactJson(body, kMaxReportBytes);
  if (!compact || compact->size() > kMaxReportBytes) return Fail(ErrInvalidReport);
  auto parsed = ParseJson(*compact, kMaxReportBytes);
  if (!parsed || !parsed->is_object()) return Fail(ErrInvalidReport);
  auto it = parsed->find("routeReport");
  if (it == parsed->end() || it->is_null()) return Fail(ErrInvalidReport);
  OutboxRecord r;
  r.id = DigestHex(*compact);
  r.server = std::string(serverKey);
  r.payload = std::move(*compact);
  return r;
}

Result<OutboxRecord> CompactOutboxRecord(std::string_view id, std::string_view server, std::string_view payload) {
  if (!ValidOutboxID(id) || !ValidOutboxID(server)) return Fail(ErrInvalidEntry);
  auto compact = CompactJson(payload, kMaxReportBytes);
  if (!compact || compact->empty() || compact->front() != '{') return Fail(ErrInvalidEntry);
  if (DigestHex(*compact) != id) return Fail(ErrInvalidEntry);
  return OutboxRecord{std::string(id), std::string(server), std::move(*compact)};
}

}  // namespace pelorvane::reports
