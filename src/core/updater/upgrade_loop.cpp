/*
 * Orders versions and paces the repeated upgrade cycle. Version texts are validated first and then
 * compared piece by piece as text, so a malformed one never counts as newer. The loop keeps its
 * back-off in a local variable, and one successful cycle resets it.
 */
#include "core/updater/upgrade_loop.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "core/updater/upgrade_progress.h"

namespace pelorvane::core::updater {

namespace {

// The parts are views into the parsed text, which must outlive this value; an empty pre means a
// release.
struct SemVer {
  std::vector<std::string_view> core;  // 1 to 3 numbers
  std::vector<std::string_view> pre;
};

std::optional<SemVer> parseSemVer(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (!isSemanticVersion(text)) return std::nullopt;
  if (text.starts_with("v")) text.remove_prefix(1);
  // The build part is cut before the search for "-", as it may hold one itself: "1.2.0+a-b" has no
  // pre-release.
  text = text.substr(0, text.find('+'));
  SemVer v;
  std::string_view pre;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  auto split = [](std::string_view s, std::vector<std::string_view>& out) {
    while (!s.empty()) {
      size_t dot = s.find('.');
      out.push_back(s.substr(0, dot));
      if (dot == std::string_view::npos) break;
      s.remove_prefix(dot + 1);
    }
  };
  // Short forms are then padded, so "1.2" equals "1.2.0" and compare() can index three numbers.
  split(text, v.core);
  while (v.core.size() < 3) v.core.push_back("0");
  split(pre, v.pre);
  return v;
}

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal texts without leading zeros compare by length, then bytes.
int compareNumbers(std::string_view a, std::string_view b) {
  // Nothing is converted to an integer, so long numbers cannot overflow: "9" is shorter than "10"
  // and thus smaller.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare(const SemVer& a, const SemVer& b) {
  for (size_t i = 0; i < 3; ++i)
    if (int c = compareNumbers(a.core[i], b.core[i])) return c;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const bool na = numeric(a.pre[i]), nb = numeric(b.pre[i]);
    // Numeric identifiers rank below the others and compare by value: rc.2 < rc.10 < rc.x.
    int c = na && nb ? compareNumbers(a.pre[i], b.pre[i])
                     : (na != nb ? (na ? -1 : 1) : (a.pre[i] < b.pre[i] ? -1 : (a.pre[i] > b.pre[i] ? 1 : 0)));
    if (c) return c;
  }
  // With all shared identifiers equal, the longer list wins: alpha < alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace

Duration UpgradeCheckInterval(int sec) { return std::chrono::seconds(sec > 0 ? sec : 3600); }

bool IsDevBuildName(const std::filesystem::path& exePath) {
  std::string name = exePath.filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name.size() >= 4 && name.ends_with("-dev");
}

bool isNewerAutomaticUpgradeVersion(std::string_view running, std::string_view candidate) {
  auto a = parseSemVer(running);
  auto b = parseSemVer(candidate);
  return a && b && compare(*b, *a) > 0;
}

void RunUpgradeLoop(const Context& ctx, Duration interval, Duration base,
                    const std::function<bool(const Context&)>& cycle, const std::function<bool()>& ready) {
  // With a base of 60 s and an interval of 3600 s the ceiling is 900 s, so repeated failures wait
  // 60, 120, 240, 480 and then 900 s.
  const Duration ceiling = std::min(base * 15, interval);
  Duration backoff = Duration::zero();
  for (;;) {
    if (ctx.Done()) return;
    bool failed;
    {
      auto [cycleCtx, cancel] = WithTimeout(ctx, kUpgradeCycleLimit);
      failed = cycle(cycleCtx);
      cancel();
    }
    if (ready && ready()) return;
    Duration wait = interval;
    if (failed) {
      backoff = backoff == Duration::zero() ? base : std::min(backoff * 2, ceiling);
      // The first back-off is base itself, not yet capped; with an interval of 30 s and a base of
      // 60 s this keeps the wait at 30 s.
      wait = std::min(interval, backoff);
    } else {
      backoff = Duration::zero();
    }
    if (!ctx.Sleep(wait)) return;
  }
}

}  // namespace pelorvane::core::updater
