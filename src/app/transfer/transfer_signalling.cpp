#include "app/transfer/transfer_signalling.h"

#include "app/app.h"

namespace pelorvane::app {

void TransferSignalServices::TerminateTransferTask(const common::SignalMessage* msg) {
  if (App* a = app_.load()) a->terminateTransferTask(msg);
}

void TransferSignalServices::HandleTaskCapabilityRefresh(const common::SignalMessage& msg,
                                                         const common::JsonValue& payload) {
  if (App* a = app_.load()) a->handleTaskCapabilityRefresh(msg, payload);
}

void TransferSignalServices::ProcessQueue() {
  if (App* a = app_.load()) a->processQueue();
}

void TransferSignalServices::BeginDownloadAfterStartupProbe(const std::shared_ptr<TransferTask>& task) {
  if (App* a = app_.load()) a->beginDownloadAfterStartupProbe(task);
}

void TransferSignalServices::HandleTransportPluginSignal(const common::SignalMessage& msg) {
  if (App* a = app_.load()) a->handleStartupProbeSignal(msg);
}

Status AppTransferServices::AwaitTransferStartupProbe(const TaskRef& task) {
  App* a = app_.load();
  return a ? a->awaitTransferStartupProbe(task) : Ok();
}

}  // namespace pelorvane::app
