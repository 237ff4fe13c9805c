#include "core/relay/relay_tunnel_token.h"

#include <array>
#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "config/relay_settings.h"

namespace pelorvane::core::relaypath {

namespace {

// The fields of a token cut at every "|", untrimmed; none unless 4 or 5.
struct TokenFields {
  std::array<std::string_view, 5> f;
  size_t n = 0;
  std::string_view signedText;  // the token before its last "|"
  std::string_view signature() const { return f[n - 1]; }
};

std::optional<TokenFields> cutToken(std::string_view trimmed) {
  TokenFields out;
  size_t start = 0;
  for (;;) {
    const size_t bar = trimmed.find('|', start);
    if (out.n == out.f.size()) return std::nullopt;
    out.f[out.n++] = trimmed.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (bar == std::string_view::npos) break;
    out.signedText = trimmed.substr(0, bar);
    start = bar + 1;
  }
  if (out.n != 4 && out.n != 5) return std::nullopt;
  return out;
}

std::string_view lookup(const RelayTokenEnvLookup& getenv, std::string_view name) {
  const std::string key(name);
  const char* v = getenv ? getenv(key.c_str()) : std::getenv(key.c_str());
  return v ? utf8::TrimSpace(v) : std::string_view();
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool RelayTokenStrictMode(const RelayTokenEnvLookup& getenv) {
  return equalsFold(lookup(getenv, kRelayTokenStrictVar), "true");
}

std::chrono::seconds RelayTokenStrictWindow(const RelayTokenEnvLookup& getenv) {
  const std::optional<int64_t> v = config::ParseDecimalInt64(lookup(getenv, kRelayTokenWindowVar));
  if (!v || *v <= 0) return std::chrono::seconds(kDefaultRelayTokenWindowSeconds);
  return std::chrono::seconds(std::min(*v, kMaxRelayTokenWindowSeconds));
}

RelayTokenSettings ReadRelayTokenSettings(const RelayTokenEnvLookup& getenv) {
  RelayTokenSettings s;
  s.secret = std::string(lookup(getenv, kRelayTokenSecretVar));
  s.strict = RelayTokenStrictMode(getenv);
  s.window = RelayTokenStrictWindow(getenv);
  return s;
}

bool VerifyRelayTunnelTokenSignature(std::string_view token, std::string_view secret) {
  const std::string_view key = utf8::TrimSpace(secret);
  if (key.empty() || token.size() > kMaxRelayTokenBytes) return false;
  const std::optional<TokenFields> t = cutToken(utf8::TrimSpace(token));
  if (!t) return false;
  Sha256Digest mac = HmacSha256(key, t->signedText);
  const std::string want = HexEncode(mac);
  return ConstantTimeEqual(want, t->signature());
}

std::optional<RelayTokenClaim> CheckRelayTunnelToken(std::string_view token, std::string_view selfID, int64_t now,
                                                     const RelayTokenSettings& settings) {
  if (token.size() > kMaxRelayTokenBytes) return std::nullopt;
  const std::string_view trimmed = utf8::TrimSpace(token);
  const std::optional<TokenFields> t = cutToken(trimmed);
  if (!t) return std::nullopt;
  if (utf8::TrimSpace(t->signature()).empty()) return std::nullopt;
  const std::string_view taskID = utf8::TrimSpace(t->f[0]);
  if (taskID.empty()) return std::nullopt;
  if (utf8::TrimSpace(t->f[1]) != selfID) return std::nullopt;
  const std::optional<int64_t> expiry = config::ParseDecimalInt64(t->f[2]);
  if (!expiry || *expiry < now) return std::nullopt;
  if (t->n == 5 && settings.strict) {
    const std::string_view issuedText = utf8::TrimSpace(t->f[3]);
    if (!issuedText.empty()) {
      const std::optional<int64_t> issued = config::ParseDecimalInt64(issuedText);
      if (!issued) return std::nullopt;
      // Wide enough for any two 64-bit seconds.
      const __int128 age = static_cast<__int128>(now) - *issued;
      if (age < -kRelayTokenFutureSkewSeconds || age > settings.window.count()) return std::nullopt;
    }
  }
  if (!utf8::TrimSpace(settings.secret).empty() && !VerifyRelayTunnelTokenSignature(trimmed, settings.secret))
    return std::nullopt;
  return RelayTokenClaim{std::string(trimmed), std::string(taskID)};
}

}  // namespace pelorvane::core::relaypath
