// What the read loop and the task creation hand to the online policy sessions.
#include "app/app.h"
#include "app/transfer/transfer_signalling.h"

namespace pelorvane::app {

// The pointer is loaded once, so the null test and the call use the same App. Without an App the
// plan is refused with false.
bool TransferSignalServices::QueueOnlinePGRelayPlan(std::string_view taskID, std::string_view targetFile,
                                                    int64_t fileSize, int64_t blockSize, int64_t totalBlocks,
                                                    const std::vector<RelayBlockAssignment>& assignments) {
  App* a = app_.load();
  return a &&
         a->onlineTransfer().queueOnlinePGRelayPlan(taskID, targetFile, fileSize, blockSize, totalBlocks, assignments);
}

// Without an App the answer is the same as for a payload that is no control message.
bool TransferSignalServices::HandleOnlinePolicyControl(const common::SignalMessage& msg,
                                                       const common::JsonValue& payload) {
  App* a = app_.load();
  return a && a->onlineTransfer().handleOnlinePolicyControl(msg, payload);
}

void TransferSignalServices::HandleFileRouteReply(const std::shared_ptr<SignalConn>& socket,
                                                  const common::SignalMessage& msg) {
  // Goes to the App itself, not its online policy; without an App the reply is dropped.
  if (App* a = app_.load()) a->handleFileRouteReply(socket, msg);
}

// The caller already holds the App's mu_, so nothing here may lock it again. A null result means
// that the download runs without a policy session.
std::shared_ptr<OnlinePolicySession> TransferSignalServices::NewOnlinePolicyDownloadLocked(int64_t policyVersion) {
  App* a = app_.load();
  return a ? a->onlineTransfer().newOnlinePolicyDownloadLocked(policyVersion) : nullptr;
}

std::shared_ptr<OnlinePolicySession> TransferSignalServices::NewOnlinePolicyUploadLocked(
    const common::JsonValue& payload) {
  App* a = app_.load();
  return a ? a->onlineTransfer().newOnlinePolicyUploadLocked(payload) : nullptr;
}

}  // namespace pelorvane::app
