// The client's transfer reports and diagnostics: the report outbox, created
// on first use and fed by the end of every task, and the client diagnostics
// reporter that sends the current transfer's snapshots and events to the room
// as "client_diagnostics". The App owns one and stops it at its end.
//
// Lock order: outboxMu_, then the App's lock (shared, only while reading the
// data folder). The reporter's own lock is taken inside the App's lock
// (shared) when a snapshot is recorded for the current room. diagWireMu_
// nests inside nothing and is held with no other lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "app/services.h"

namespace pelorvane::config {
struct AppConfig;
}
namespace pelorvane::common {
class DiagnosticWire;
class JsonValue;
}  // namespace pelorvane::common
namespace pelorvane::core {
struct NetworkProfile;
}
namespace pelorvane::reports {
class TransferReportOutbox;
class ClientDiagnosticsReporter;
using common::DiagnosticWire;
struct ClientDiagnosticsSnapshot;
struct ClientDiagnosticEvent;
}  // namespace pelorvane::reports
namespace pelorvane::transfer {
struct TransferTask;
struct TransferCompletionNotice;
struct TransferRouteEvidence;
}  // namespace pelorvane::transfer

namespace pelorvane::app {

class App;
class SignalConn;

// The App's state the reports read, valid only inside ClientReportsHost::withState.
struct ClientReportsView {
  std::string_view room;      // the current room, empty outside one
  std::string_view clientID;
  transfer::TransferTask* activeTask = nullptr;
  transfer::TransferTask* transferringTask = nullptr;
  transfer::TransferTask* lastTransfer = nullptr;  // the last task record
  bool transferring = false;
  const config::AppConfig* config = nullptr;
  const std::filesystem::path* hiddenDir = nullptr;  // the installation's hidden folder, if known
};

// What the reports need of the rest of the App.
struct ClientReportsHost {
  // Runs f under the App's lock, exclusively when asked, else shared.
  std::function<void(bool exclusive, const std::function<void(const ClientReportsView&)>& f)> withState;
  std::function<std::filesystem::path()> exeDir;
  std::function<std::optional<Context>()> shellContext;
  std::function<std::shared_ptr<SignalConn>()> socket;
  std::function<Result<core::NetworkProfile>()> networkProfile;
  // Writes one "client_diagnostics" message to the room.
  std::function<Status(const Context& ctx, std::string_view room, std::string_view self,
                       const common::JsonValue& payload)>
      writeDiagnostics;
  std::function<void(std::string_view line)> log;
};

class ClientReports {
 public:
  // life: the App's context, which an outbox started without one ends with.
  ClientReports(std::shared_ptr<Clock> clock, Context life, ClientReportsHost host);
  ~ClientReports();
  ClientReports(const ClientReports&) = delete;
  ClientReports& operator=(const ClientReports&) = delete;

  // Joins the reporter's loop, then lets the outbox go (its worker is joined
  // unless a hand-over still holds it). Once, at the App's end.
  void Close();

  // ---- report outbox ----
  // The outbox, created and started on first use (with ctx, else the App's
  // context); none without a folder for it.
  std::shared_ptr<reports::TransferReportOutbox> EnsureTransferReportOutbox(const Context* ctx = nullptr);
  // The same with the shell's context once start-up has stored it.
  void EnsureShellTransferReportOutbox();
  void StopTransferReportOutbox();
  void EnqueueTransferCompletion(const transfer::TransferCompletionNotice& notice);
  // The end of a task: its frozen report goes to the outbox.
  void NotifyTransferComplete(const transfer::TransferTask& snapshot);

  // ---- client diagnostics reporter ----
  // Starts the reporter once; it ends with ctx.
  void StartClientDiagnostics(const Context& ctx);
  void WakeClientDiagnostics();
  // Records a snapshot of the active task (or the last task record) with that id.
  void CaptureTaskDiagnostics(std::string_view taskID);
  // Records the snapshot of an ended task's copy for the current room.
  void RecordTaskDiagnosticSnapshot(const transfer::TransferTask& snapshot);
  void RecordClientDiagnosticSnapshot(std::string_view room, WallTime now,
                                      const transfer::TransferRouteEvidence* evidence,
                                      const reports::ClientDiagnosticsSnapshot& s);
  // An event of the current room; with a task, only while it is the active one.
  void RecordClientDiagnosticEvent(std::string_view stage, std::string_view code,
                                   const std::shared_ptr<transfer::TransferTask>& task);
  void QueueClientDiagnosticEvent(std::string_view room, const reports::ClientDiagnosticEvent& e);
  // The wire's window statistics join the snapshots of the task until the
  // returned function is called.
  std::function<void()> RegisterDiagnosticWire(const std::shared_ptr<transfer::TransferTask>& task,
                                               std::shared_ptr<reports::DiagnosticWire> wire);
  // One send step of the reporter.
  void SendClientDiagnostics(const Context& ctx);

  reports::ClientDiagnosticsReporter& diagnostics() { return *clientDiagnostics_; }

 private:
  void shared(const std::function<void(const ClientReportsView&)>& f) { host_.withState(false, f); }
  void exclusive(const std::function<void(const ClientReportsView&)>& f) { host_.withState(true, f); }
  void writeLog(std::string_view line) { host_.log(line); }

  std::shared_ptr<Clock> clock_;
  Context lifeCtx_;
  ClientReportsHost host_;

  std::mutex outboxMu_;
  std::shared_ptr<reports::TransferReportOutbox> transferOutbox_;         // under outboxMu_
  std::shared_ptr<reports::ClientDiagnosticsReporter> clientDiagnostics_;  // set once by the constructor
  std::mutex diagWireMu_;
  std::shared_ptr<reports::DiagnosticWire> diagWire_;  // under diagWireMu_
  std::string diagWireTask_;                           // under diagWireMu_
};

// The TransferReports service of the client: the App's reports. Bind them
// once the App is built.
class AppTransferReports : public TransferReports {
 public:
  void Bind(ClientReports* reports) { reports_.store(reports); }
  bool Built() const override { return true; }
  void EnsureTransferReportOutbox() override;
  void StopTransferReportOutbox() override;

 private:
  std::atomic<ClientReports*> reports_{nullptr};
};

}  // namespace pelorvane::app
