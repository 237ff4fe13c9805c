// An App in a room with a transfer task, fakes of what the tasks use of
// later subsystems, and access to the task state.
#pragma once

#include <gtest/gtest.h>

#include "app/signalling/signal_fixture.h"

namespace pelorvane::app {

struct TransferTestAccess {
  static void setLastSnapshot(App& a, std::shared_ptr<TransferTask> t) {
    std::unique_lock lk(a.mu_);
    a.lastTransferSnapshot_ = std::move(t);
  }
  static std::shared_ptr<TransferTask> lastSnapshot(App& a) {
    std::shared_lock lk(a.mu_);
    return a.lastTransferSnapshot_;
  }
  static bool removed(App& a, const std::string& id) {
    std::shared_lock lk(a.mu_);
    return a.removedTransferTasks_.count(id) > 0;
  }
  // Reads a task field under the App's lock.
  template <class F>
  static auto read(App& a, F f) {
    std::shared_lock lk(a.mu_);
    return f();
  }
  template <class F>
  static void change(App& a, F f) {
    std::unique_lock lk(a.mu_);
    f();
  }
};

// Records what the tasks hand to later subsystems.
class RecordingTransferServices : public TransferServices {
 public:
  Recorder rec;
  std::shared_ptr<TransportPluginStatusSource> plugins;
  void CaptureTaskDiagnostics(std::string_view id) override { rec.add(fmt::format("capture {}", id)); }
  void RecordTaskRouteEvidenceLocked(TransferTask& t, WallTime) override {
    rec.add(fmt::format("evidence {} {}", t.ID, t.fileObservedBytes));
  }
  std::shared_ptr<TransportPluginStatusSource> TransportPluginManagerLocked() override { return plugins; }
};

inline std::shared_ptr<TransferTask> makeTask(std::string id, std::string status, std::string direction = "download",
                                              int64_t size = 1000) {
  auto t = std::make_shared<TransferTask>();
  t->ID = std::move(id);
  t->Status = std::move(status);
  t->Direction = std::move(direction);
  t->OfferID = "offer_" + t->ID;
  t->PeerID = "peer-b";
  t->FileName = "file.bin";
  t->FileSize = size;
  return t;
}

struct TransferFixture : SignalFixture {
  std::shared_ptr<RecordingTransferServices> transfer;
  explicit TransferFixture(std::shared_ptr<RecordingTransferServices> t = std::make_shared<RecordingTransferServices>())
      : SignalFixture(0, t), transfer(std::move(t)) {
    events.take();
  }
  // Names of the events since the last call.
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (auto& [n, d] : events.take()) out.push_back(n);
    return out;
  }
  // The one argument of each event of a name since the last call.
  std::vector<json> take(std::string_view name) {
    std::vector<json> out;
    for (auto& [n, d] : events.take())
      if (n == name) out.push_back(json::parse(d)[0]);
    return out;
  }
};

}  // namespace pelorvane::app
