/*
 * Validates version texts and keeps the view of a running upgrade that other threads may read.
 * Each public step takes the lock exclusively and changes the whole view before releasing it, so
 * snapshot() never returns a half-made step. The private helpers touch(), setPhase() and
 * holdIncomplete() take no lock themselves and rely on the caller's. begin() has to come first,
 * since snapshot() yields nothing until then. A view can also be made from a saved state without
 * this object.
 */
#include "core/updater/upgrade_progress.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/json.h"
#include "base/time_format.h"
#include "base/utf8.h"

namespace pelorvane::core::updater {

namespace {

// Serves as both phase text and lastError, so the view carries this fixed sentence and not the
// cause of the failure.
constexpr std::string_view kFailedText = "暂时无法更新，仍可使用当前版本";

bool numberNoLeadingZero(std::string_view s) {
  // A lone "0" passes, but "01" does not; the length-first comparison of version numbers depends
  // on this.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifierChars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Dot-separated identifiers; numeric ones without leading zeros when asked.
bool identifiers(std::string_view s, bool numericNoLeadingZero) {
  if (s.empty()) return false;
  for (;;) {
    size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    // An empty identifier fails here, which also covers leading, doubled and trailing dots: "a."
    // leaves "" for the second round.
    if (!identifierChars(id)) return false;
    const bool numeric = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numericNoLeadingZero && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

bool isSemanticVersion(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  std::string_view build, pre;
  // The build part is split off first because it may contain "-". An empty part is refused by
  // identifiers(), so "1.2.3+" fails, and an empty build or pre at the end means that the part is
  // absent.
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (!identifiers(build, false)) return false;
  }
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    pre = v.substr(dash + 1);
    v = v.substr(0, dash);
    if (!identifiers(pre, true)) return false;
  }
  int groups = 0;
  for (;;) {
    size_t dot = v.find('.');
    if (!numberNoLeadingZero(v.substr(0, dot))) return false;
    ++groups;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (groups > 3) return false;
  // Only the full form may carry a pre-release or build part.
  return groups == 3 || (pre.empty() && build.empty());
}

std::string upgradeDisplayVersion(std::string_view version) {
  std::string_view t = utf8::TrimSpace(version);
  // Text that is not a version becomes empty, so the view shows either a valid version or none.
  return isSemanticVersion(t) ? std::string(t) : std::string();
}

std::string_view phaseTextOf(std::string_view phase) {
  if (phase == "checking") return "正在检查更新";
  if (phase == "downloading") return "正在下载更新";
  if (phase == "verifying") return "正在校验更新";
  if (phase == "preparing") return "正在准备更新";
  if (phase == "staged") return "更新已准备好，下次启动生效";
  if (phase == "failed") return kFailedText;
  // Reached by "idle" and by any phase not listed above.
  return "当前版本可继续使用";
}

std::string stateOfPhase(std::string_view phase) {
  // The state is coarser than the phase: these two steps still count as part of the download.
  if (phase == "verifying" || phase == "preparing") return "downloading";
  return std::string(phase);
}

std::string EncodeUpgradeStateView(const UpgradeRuntimeStateView& v) {
  JsonWriter w;
  w.BeginObject()
      .Field("currentVersion", v.currentVersion)
      .Field("targetVersion", v.targetVersion)
      .Field("state", v.state)
      .Field("progress", v.progress)
      .Field("lastError", v.lastError)
      .Field("updatedAt", v.updatedAt)
      .Field("phase", v.phase)
      .Field("phaseText", v.phaseText)
      .Key("downloadedBytes")
      .Int(v.downloadedBytes)
      .Key("totalBytes")
      .Int(v.totalBytes)
      .Field("progressKnown", v.progressKnown)
      .Field("readyToRestart", v.readyToRestart)
      .EndObject();
  return w.Finish().value_or("{}");
}

UpgradeRuntimeStateView ViewFromStateFile(const UpgradeRuntimeState& s, std::string_view runningVersion) {
  UpgradeRuntimeStateView v;
  // A saved staged or applying state is shown in the "preparing" phase, while v.state below keeps
  // the saved word. The live object differs: there the phase "staged" has its own text.
  v.phase = (s.State == kStateStaged || s.State == kStateApplying) ? std::string("preparing") : s.State;
  v.phaseText = std::string(phaseTextOf(v.phase));
  v.state = s.State;
  v.currentVersion = upgradeDisplayVersion(runningVersion);
  v.targetVersion = upgradeDisplayVersion(s.TargetVersion);
  // A saved 100 is shown as 99.9. progressKnown looks at the unclamped number, so 0 or a negative
  // one gives progress 0 and counts as unknown.
  v.progress = std::clamp(s.Progress, 0.0, 99.9);
  v.progressKnown = s.Progress > 0;
  v.updatedAt = FormatRFC3339(s.UpdatedAt, false);
  if (s.State == kStateFailed) v.lastError = std::string(kFailedText);
  return v;
}

UpgradeProgress::UpgradeProgress(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void UpgradeProgress::touch() { view_.updatedAt = FormatRFC3339(clock_->WallNow()); }

void UpgradeProgress::setPhase(std::string_view phase) {
  view_.phase = std::string(phase);
  view_.phaseText = std::string(phaseTextOf(phase));
  view_.state = stateOfPhase(phase);
  touch();
}

void UpgradeProgress::holdIncomplete() {
  view_.readyToRestart = false;
  // Known progress is kept but held below 100, a value that only staged() sets; unknown progress
  // is shown as 0.
  view_.progress = view_.progressKnown ? std::min(view_.progress, 99.9) : 0;
}

void UpgradeProgress::begin(std::string_view runningVersion) {
  std::unique_lock lk(mu_);
  initialized_ = true;
  // The whole view is replaced, so nothing from an earlier cycle, such as its error or byte
  // counts, remains.
  view_ = UpgradeRuntimeStateView{};
  view_.currentVersion = upgradeDisplayVersion(runningVersion);
  setPhase("checking");
}

void UpgradeProgress::downloading(std::string_view targetVersion) {
  std::unique_lock lk(mu_);
  view_.targetVersion = upgradeDisplayVersion(targetVersion);
  view_.downloadedBytes = 0;
  view_.totalBytes = 0;
  view_.progress = 0;
  view_.progressKnown = false;
  view_.lastError.clear();
  setPhase("downloading");
}

void UpgradeProgress::downloaded(int64_t done, int64_t total) {
  std::unique_lock lk(mu_);
  // A report that arrives after the phase has moved on is dropped; otherwise it would overwrite
  // the later step's progress.
  if (view_.phase != "downloading") return;
  view_.downloadedBytes = std::max<int64_t>(done, 0);
  view_.totalBytes = std::max<int64_t>(total, 0);
  view_.progressKnown = total > 0;
  view_.progress =
      total > 0 ? std::min(99.9, std::floor(static_cast<double>(view_.downloadedBytes) * 1000 / total) / 10) : 0;
  touch();
}

void UpgradeProgress::verifying() {
  std::unique_lock lk(mu_);
  setPhase("verifying");
  holdIncomplete();
}

void UpgradeProgress::preparing() {
  std::unique_lock lk(mu_);
  setPhase("preparing");
  holdIncomplete();
}

void UpgradeProgress::staged() {
  std::unique_lock lk(mu_);
  setPhase("staged");
  view_.progress = 100;
  view_.progressKnown = true;
  // RunUpgradeCycle reads this flag and does not start over while it is set.
  view_.readyToRestart = true;
  view_.lastError.clear();
}

void UpgradeProgress::noUpdate() {
  std::unique_lock lk(mu_);
  // The current version stays as begin() set it; everything about a target is cleared.
  view_.targetVersion.clear();
  view_.lastError.clear();
  view_.progress = 0;
  view_.downloadedBytes = 0;
  view_.totalBytes = 0;
  view_.progressKnown = false;
  view_.readyToRestart = false;
  setPhase("idle");
}

void UpgradeProgress::failed() {
  std::unique_lock lk(mu_);
  setPhase("failed");
  // The target version and byte counts are left in place, so the view still shows how far the
  // attempt got.
  holdIncomplete();
  view_.lastError = std::string(kFailedText);
}

std::optional<UpgradeRuntimeStateView> UpgradeProgress::snapshot() const {
  std::shared_lock lk(mu_);
  if (!initialized_) return std::nullopt;
  // Returns a copy made under the shared lock, so the caller can use it while later steps change
  // the original.
  return view_;
}

}  // namespace pelorvane::core::updater
