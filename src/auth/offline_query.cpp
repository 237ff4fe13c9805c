/*
 * Decides whether the query of an offline request may be sent. The text is split at "&", each name
 * and value is form-decoded, and the limits are applied to the decoded value, so escapes cannot
 * hide a wrong name or a blank key.
 */
#include "auth/offline_query.h"

#include <optional>
#include <string>

#include "base/utf8.h"

namespace pelorvane::auth {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte; a bad escape is nullopt.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

bool ValidOfflineQuery(std::string_view path, std::string_view query) {
  if (path != "/api/pv/offline/requests" || query.find('#') != std::string_view::npos) return false;
  int params = 0;
  std::string value;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces are not counted: "&roomKey=a&" still holds one parameter.
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return false;
    const size_t eq = pair.find('=');
    auto name = formUnescape(pair.substr(0, eq));
    auto v = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !v || *name != "roomKey") return false;
    ++params;
    value = std::move(*v);
  }
  // A repeated roomKey makes the count 2 and fails, even if both values agree. "roomKey=%20"
  // decodes to a blank and fails as well.
  return params == 1 && value.size() <= 512 && !utf8::TrimSpace(value).empty();
}

}  // namespace pelorvane::auth
