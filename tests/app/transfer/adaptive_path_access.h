// Test access to an adaptive stage's paths and selection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/transfer/adaptive_stage.h"

namespace pelorvane::app {

struct AdaptivePathTestAccess {
  // Tickers waiting, queues empty, and no worker busy except the ones the
  // host holds on purpose.
  static bool quiet(AdaptiveStage& s, int held) { return s.quiet(held); }
  static std::vector<std::shared_ptr<AdaptivePath>> paths(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    std::vector<std::shared_ptr<AdaptivePath>> out;
    for (auto& [id, p] : s.paths_) out.push_back(p);
    return out;
  }
  static std::shared_ptr<AdaptivePath> active(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.active_;
  }
  static uint64_t epoch(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.epoch_;
  }
  static std::optional<AdaptiveSelection> pending(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.pending_;
  }
  static int probing(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    return s.probing_;
  }
  // A stage that is accepted and holds exactly these paths.
  static void setPaths(AdaptiveStage& s, std::vector<std::shared_ptr<AdaptivePath>> ps,
                       std::shared_ptr<AdaptivePath> active, uint64_t epoch, TimePoint lastSwitch,
                       std::optional<TimePoint> deadline, std::vector<std::string> peerNodes) {
    std::lock_guard lk(s.mu_);
    s.paths_.clear();
    for (auto& p : ps) s.paths_[p->id] = p;
    s.active_ = std::move(active);
    s.epoch_ = epoch;
    s.lastSwitch_ = lastSwitch;
    s.preferenceDeadline_ = deadline;
    s.peerNodes_ = std::move(peerNodes);
    s.accepted_ = true;
    s.pending_.reset();
  }
  static void choose(AdaptiveStage& s) { s.choose(); }
  static size_t heldSignals(AdaptiveStage& s) {
    std::lock_guard lk(s.mu_);
    size_t n = 0;
    for (auto& [id, p] : s.paths_) n += p->pendingSignals.size();
    return n;
  }
};

}  // namespace pelorvane::app
