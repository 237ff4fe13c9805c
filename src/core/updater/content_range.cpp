#include "core/updater/content_range.h"

#include <fmt/format.h>

namespace pelorvane::core::updater {

namespace {

// A run of decimal digits at the front of s (at most 19, so it fits);
// advances s past it.
std::optional<int64_t> takeNumber(std::string_view& s) {
  size_t n = 0;
  int64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
    if (n == 18) return std::nullopt;
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool takeText(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

std::optional<int64_t> recoveryContentRange(std::string_view header, int64_t offset) {
  std::string_view s = header;
  if (!takeText(s, "bytes ")) return std::nullopt;
  auto first = takeNumber(s);
  if (!first || !takeText(s, "-")) return std::nullopt;
  auto last = takeNumber(s);
  if (!last || !takeText(s, "/")) return std::nullopt;
  auto total = takeNumber(s);
  if (!total) return std::nullopt;
  if (*first != offset || *last != *total - 1 || offset >= *total || *total > kMaxPackageBytes) return std::nullopt;
  // Written back the same way, the header must come out unchanged.
  if (fmt::format("bytes {}-{}/{}", *first, *last, *total) != header) return std::nullopt;
  return *total;
}

}  // namespace pelorvane::core::updater
