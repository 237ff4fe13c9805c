// The online policy of the transfers as the App runs it: the stored server
// policy and the tasks' policy sessions, the control messages with the peer
// (and the receipts that answer repeated ones), the negotiation, the stage
// coordination in step with the peer, the stages' transport rates, and the
// database relay plan admitted beside the policy. What it needs of the rest
// of the App is OnlineTransferHost and the App fields named in
// OnlineTransferState.
//
// Locks: the App's mu_ (OnlineTransferState::mu) guards the receipts here,
// the tasks' sessions and rate observations, and the App fields of
// OnlineTransferState; it is taken alone (never with the signalling write
// lock) and never held across a host call, a socket write or a wait. The
// delivery lookup flag is an atomic and needs no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "app/transfer_task.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/json_value.h"
#include "common/signal_message.h"
#include "common/transfer_policy.h"
#include "core/relay/relay_plan.h"
#include "online/receipts.h"
#include "online/stage.h"
#include "transfer/task.h"

namespace pelorvane::app {

using TaskRef = std::shared_ptr<transfer::TransferTask>;

// What the online policy uses of the App.
class OnlineTransferHost {
 public:
  virtual ~OnlineTransferHost() = default;
  // The App's life context (ends at its destruction) and clock.
  virtual const Context& lifeContext() const = 0;
  virtual std::shared_ptr<Clock> clock() const = 0;
  // One signalling message on the current room socket while ctx lives.
  virtual Status writeSignal(const Context& ctx, std::string_view kind, std::string_view room, std::string_view sender,
                             const common::JsonValue& payload) = 0;
  // A page event.
  virtual void emitEvent(std::string_view name, std::string_view payloadJson) = 0;
  // The App's background tasks: peer-asked work (bounded, dropped beyond
  // the bound) and long work; false when the task did not start.
  virtual bool spawnPeerTask(std::string name, std::function<void()> fn) = 0;
  virtual bool spawnBackground(std::string name, std::function<void()> fn) = 0;
  // Waits d on the App's clock; false when the App ends first.
  virtual bool sleepOnAppClock(Duration d) = 0;
  // The transfer's checks of a running attempt.
  virtual Status checkTransferTask(const TaskRef& task) = 0;
  virtual bool isTaskTerminated() = 0;
  virtual std::string terminationReason() const = 0;
  // How many peers relay the database relay run.
  virtual size_t relayPeerCount() = 0;
  // The stored deliveries: their folder and the service answering from them.
  virtual std::filesystem::path onlineDeliveryDir() const = 0;
  virtual std::shared_ptr<OnlineRoutes> onlineRoutes() = 0;
};

// The App's fields that other subsystems read or write under its mu_ too;
// every one of them is used here only with mu held.
struct OnlineTransferState {
  std::shared_mutex& mu;
  const std::string& clientID;
  const std::string& currentGroup;
  const std::shared_ptr<TransferTask>& activeTask;
  // The server's policy and route version from the room configuration.
  std::shared_ptr<const common::TransferPolicy>& transferPolicy;
  const std::string& pgDSN;
  const int64_t& fileRouteVersion;
};

class OnlineTransfer {
 public:
  OnlineTransfer(std::unique_ptr<OnlineTransferHost> host, OnlineTransferState state);
  OnlineTransfer(const OnlineTransfer&) = delete;
  OnlineTransfer& operator=(const OnlineTransfer&) = delete;

  // ---- policy sessions and negotiation (app_online_policy.cpp) ----
  // Stores the server's policy when it is valid and newer than the stored
  // one; the caller holds mu exclusively.
  void applyTransferPolicyLocked(const std::optional<common::TransferPolicy>& policy);
  // The session of a new download (offer policy version 1) or of an upload
  // made from a request payload; none otherwise. The caller holds mu.
  std::shared_ptr<online::OnlinePolicySession> newOnlinePolicyDownloadLocked(int64_t offerPolicyVersion);
  std::shared_ptr<online::OnlinePolicySession> newOnlinePolicyUploadLocked(const common::JsonValue& requestPayload);
  // Fills the six task fields and sends the control to the task's peer
  // (at most 1 s).
  Status sendOnlinePolicyControl(const Context& ctx, const TaskRef& task, online::OnlinePolicyControl control);
  // A "file_req" payload: false when it is no control message; true when it
  // was consumed (delivered, answered from a receipt, handed on or dropped).
  bool handleOnlinePolicyControl(const common::SignalMessage& msg, const common::JsonValue& payload);
  void rememberOnlineControlReceipt(const TaskRef& task, const std::string& key, online::OnlinePolicyControl control);
  // Runs the negotiation of the task's session once (5 s); success without
  // a session or once negotiated.
  Status negotiateOnlinePolicy(const Context& ctx, const TaskRef& task);
  // Database relay admission of a download.
  Status validateOnlinePGDownload(std::string_view taskID, std::string_view fileName, int64_t size);
  bool queueOnlinePGRelayPlan(std::string_view taskID, std::string_view fileName, int64_t size, int64_t blockSize,
                              int64_t totalBlocks, const std::vector<core::relaypath::RelayBlockAssignment>& plan);
  // The plan queued on the task, taken off it; with more than one relaying
  // peer it looks every 100 ms for up to 6.5 s, else once.
  std::optional<transfer::OnlinePGRelayPlan> takeOnlinePGRelayPlan(const TaskRef& task);

  // ---- stage coordination and transport rates (app_online_stage.cpp, app_online_rates.cpp) ----
  // Runs one channel's stage of the task's session in step with the peer.
  online::StageResult coordinateOnlineStage(const Context& ctx, const TaskRef& task, int64_t index,
                                            const std::string& channel, bool available,
                                            online::OnlineStageRunner runner);
  // The attempt ID of a stage of the task's session (empty without a session).
  std::string onlineStageAttemptID(const TaskRef& task, int64_t index, std::string_view channel) const;
  // Starts the task's rate observation of a stage attempt; the function
  // returned takes absolute file offsets (it does nothing when the task is
  // not the active unfinished one, the ID is empty or ctx has ended).
  std::function<void(int64_t)> beginOnlineTransportRate(const Context& ctx, const TaskRef& task,
                                                        const std::string& attemptID, bool dual);
  std::optional<online::RateSample> onlineTransportRateSample(const TaskRef& task, std::string_view attemptID);
  void applyPeerOnlineTransportRateSample(const TaskRef& task, std::string_view attemptID,
                                          const std::optional<online::RateSample>& sample);
  // The caller holds mu: the task is the active one and state its current observation.
  bool onlineTransportRateCurrentLocked(const TransferTask& task,
                                        const transfer::OnlineTransportRateState& state) const;

 private:
  friend struct OnlineTestAccess;

  void emitRates(const std::optional<transfer::OnlineTransportRates>& snap);

  std::unique_ptr<OnlineTransferHost> host_;
  OnlineTransferState s_;
  std::shared_ptr<Clock> clock_;
  const Context& lifeCtx_;
  // Control messages sent, kept to answer repeated questions (under mu).
  online::ReceiptStore onlineReceipts_;
  // Set while the one stored-delivery lookup runs.
  std::atomic<bool> onlineDeliveryLookup_{false};
};

}  // namespace pelorvane::app
