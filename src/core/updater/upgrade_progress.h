// The live record of the upgrade cycle that the update indicator polls,
// and the view of the state file shown before any cycle ran.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/updater/upgrade_state.h"

namespace pelorvane::core::updater {

// What GetUpgradeState returns; every key is always written.
struct UpgradeRuntimeStateView {
  std::string currentVersion;  // display form
  std::string targetVersion;   // display form, "" when none
  std::string state;
  double progress = 0;
  std::string lastError;  // a user text, never a technical error
  std::string updatedAt;  // RFC 3339
  std::string phase;
  std::string phaseText;
  int64_t downloadedBytes = 0;
  int64_t totalBytes = 0;
  bool progressKnown = false;
  bool readyToRestart = false;
};

// The record as JSON, keys in the order above.
std::string EncodeUpgradeStateView(const UpgradeRuntimeStateView& v);

// The trimmed text when it (one leading "v" taken off, "v" put in front)
// is a semantic version, the short forms vMAJOR and vMAJOR.MINOR included;
// else "". A leading "v" stays.
std::string upgradeDisplayVersion(std::string_view version);
// The same rule without the trimming.
bool isSemanticVersion(std::string_view version);

// The phase text and the coarse state of a phase.
std::string_view phaseTextOf(std::string_view phase);
std::string stateOfPhase(std::string_view phase);

// The view of a state file record, for a process where no cycle ran.
UpgradeRuntimeStateView ViewFromStateFile(const UpgradeRuntimeState& s, std::string_view runningVersion);

// The live record: every operation is atomic; readers get a copy.
class UpgradeProgress {
 public:
  explicit UpgradeProgress(std::shared_ptr<Clock> clock = Clock::Real());

  void begin(std::string_view runningVersion);
  void downloading(std::string_view targetVersion);
  void downloaded(int64_t done, int64_t total);
  void verifying();
  void preparing();
  void staged();
  void noUpdate();
  void failed();
  // The view once a cycle has begun in this process.
  std::optional<UpgradeRuntimeStateView> snapshot() const;

 private:
  void setPhase(std::string_view phase);
  void holdIncomplete();
  void touch();

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  bool initialized_ = false;
  UpgradeRuntimeStateView view_;
};

}  // namespace pelorvane::core::updater
