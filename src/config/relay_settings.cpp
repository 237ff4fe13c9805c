#include "config/relay_settings.h"

#include <charconv>

#include "base/regex.h"
#include "base/utf8.h"

namespace pelorvane::config {

RelayContributionSettings NormalizeRelayContributionSettings(RelayContributionSettings s) {
  if (utf8::TrimSpace(s.WindowStart).empty()) s.WindowStart = "00:00";
  if (utf8::TrimSpace(s.WindowEnd).empty()) s.WindowEnd = "23:59";
  if (s.MaxSlots < 1) s.MaxSlots = 2;
  if (s.MaxSlots > 16) s.MaxSlots = 16;
  if (s.IdleBandwidthMbps < 1) s.IdleBandwidthMbps = 20;
  if (s.ActiveBandwidthMbps < 1) s.ActiveBandwidthMbps = 10;
  if (s.IdleBandwidthMbps < s.ActiveBandwidthMbps) s.IdleBandwidthMbps = s.ActiveBandwidthMbps;
  return s;
}

bool ParseConfigBool(std::string_view text, bool def) {
  std::string v(utf8::TrimSpace(text));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return def;
}

int64_t ParseConfigInt(std::string_view text, int64_t def) { return ParseDecimalInt64(text).value_or(def); }

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view v = utf8::TrimSpace(text);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), mag);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!neg && mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && mag > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

bool IsRelayWindowTime(std::string_view text) {
  static const Regex re = *Regex::Compile("^(?:[01][0-9]|2[0-3]):[0-5][0-9]$");
  return re.FullMatch(text);
}

}  // namespace pelorvane::config
