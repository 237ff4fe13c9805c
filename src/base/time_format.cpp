/*
 * Converts between wall-clock times and RFC 3339 text. Writing splits the time into whole seconds
 * and a nanosecond remainder and takes the local offset from localtime_r; reading checks fixed
 * positions, computes the seconds as if the fields were UTC and then takes the offset off.
 */
#include "base/time_format.h"

#include <time.h>

#include <cctype>

#include <fmt/format.h>

namespace pelorvane {

std::string FormatRFC3339(WallTime t, bool fraction) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s gives secs 0 and
  // frac -500000000, which becomes secs -1 and frac 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = time_t(secs);
  tm local{};
  localtime_r(&tt, &local);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (fraction && frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns is "050000000", trimmed to ".05".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken off first so that both parts print positive: -12600 gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

namespace {
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // Fails instead of reading past the end, so callers may pass a position without checking the
  // length.
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index; 20 characters is the shortest form,
  // ending in "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t at = 19;
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    int64_t scale = 100000000;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
      // Digits past the ninth are read but add nothing, as scale has reached 0.
      if (scale > 0) nanos += (s[at] - '0') * scale;
      scale /= 10;
      at++;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    if (at + 1 != s.size()) return std::nullopt;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (at + 6 != s.size() || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' || !digits(s, at + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (s[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = se;
  time_t secs = timegm(&t);
  using namespace std::chrono;
  // A clock tick is a nanosecond: years far from 1970 do not fit.
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(WallTime::duration::max()).count() - 1;
  // 12:00 at +08:00 is 04:00 UTC, hence the subtraction.
  const int64_t unixSeconds = int64_t(secs) - offset;
  // The second held back in kMaxSeconds leaves room for the nanoseconds added below.
  if (unixSeconds > kMaxSeconds || unixSeconds < -kMaxSeconds) return std::nullopt;
  return WallTime(duration_cast<WallTime::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

}  // namespace pelorvane
