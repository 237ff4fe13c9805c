// Plugin programs as sessions: the command lines and environment a program
// gets, the started program with its pipes and supervising tasks, and the
// listener and stream the transfer paths use over it.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/task.h"
#include "core/plugins/plugin_process_diagnostics.h"
#include "core/plugins/transport_plugin_config.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::platform {
class ChildProcess;
}
namespace pelorvane::core::pluginwire {
class FdConn;
}

namespace pelorvane::core {

class TransportPluginManager;
class PrivateRelaySession;

extern const Error ErrPluginListenerStart;         // "transport plugin session listener could not start"
extern const Error ErrPluginListenerNotReady;      // "transport plugin listener exited before readiness"
extern const Error ErrPluginListenerTimeout;       // "transport plugin listener startup timed out"
extern const Error ErrPluginListenerCancelled;     // "transport plugin listener cancelled"
extern const Error ErrPluginEndpointInvalid;       // "invalid transport plugin session endpoint"
extern const Error ErrPluginHandshakeTimeout;      // "transport plugin control handshake timed out"
extern const Error ErrPluginHandshakeFailed;       // "transport plugin control handshake failed"
extern const Error ErrPluginControlInvalid;        // "invalid transport plugin control request"
extern const Error ErrPluginInputPipe;             // "transport plugin input pipe failed"
extern const Error ErrPluginOutputPipe;            // "transport plugin output pipe failed"
extern const Error ErrPluginDiagnosticPipe;        // "transport plugin diagnostic pipe failed"
extern const Error ErrPluginProcessStart;          // "transport plugin process could not start"
extern const Error ErrPluginProcessFailed;         // "transport plugin process exited unsuccessfully"
extern const Error ErrPluginProcessShutdown;       // "transport plugin process shutdown timed out"
extern const Error ErrPluginGracefulTimeout;       // "transport plugin graceful shutdown timed out"
extern const Error ErrPluginListenerExited;        // "transport plugin listener exited"
extern const Error ErrPluginAlreadyAccepted;       // "transport plugin session closed or already accepted"
extern const Error ErrPluginListenerClosed;        // "transport plugin session listener closed"

inline constexpr Duration kPluginReadinessTimeout = std::chrono::seconds(15);
inline constexpr Duration kPluginShutdownTimeout = std::chrono::seconds(3);
inline constexpr Duration kPluginGracefulTimeout = std::chrono::seconds(6);
inline constexpr Duration kPluginAcceptSlice = std::chrono::milliseconds(100);
// How long the exit waits for the scanner to read what a program left.
inline constexpr Duration kPluginScannerDrain = std::chrono::seconds(1);

// The request a stream-runtime program reads from PELORVANE_PLUGIN_CONTROL.
struct TransportPluginControl {
  int64_t Version = 1;
  std::string PluginID;
  std::string Operation;  // "listen" or "dial"
  int64_t WireProtocol = 1;
  int64_t ListenPort = 0;
  TransportPluginEndpoint Endpoint;
};
Result<std::string> marshalTransportPluginControl(const TransportPluginControl& c);

// The arguments after the program name for a listen (port P) or a dial.
std::vector<std::string> transportPluginListenArgs(std::string_view runtime, int64_t port);
std::vector<std::string> transportPluginDialArgs(std::string_view runtime, const TransportPluginEndpoint& ep);

// The entries of env ("NAME=value") that a plugin program may see, in order.
std::vector<std::string> transportPluginChildEnv(const std::vector<std::string>& env);
// The same over this process's environment.
std::vector<std::string> transportPluginChildEnv();

// How a wait on a plugin program ended.
enum class PluginProcessWait { Met, Exited, TimedOut, Cancelled };

// One started plugin program, from start until its exit is booked.
class TransportPluginProcess final : public TransportPluginLiveSession,
                                     public std::enable_shared_from_this<TransportPluginProcess> {
 public:
  ~TransportPluginProcess() override;

  // Once: closes input and output, kills the program and waits up to 3 s
  // for the exit to be booked.
  Status Close() override;
  void Cancel() override;
  std::string Version() override { return version_; }
  bool StartupProbe() override { return startupHealth_; }

  const std::string& ID() const { return id_; }
  Result<size_t> Read(std::span<uint8_t> buf);
  Result<size_t> Write(std::span<const uint8_t> buf);
  // Ends the program's standard input.
  void CloseInput();
  // Reads standard output to its end and drops it, on a task of its own.
  void DrainOutput();
  // Until the exit is booked; the program's error, if it failed.
  Status Wait();
  bool Exited();
  // Waits on the manager's clock until an address arrived (or, with
  // forReady, readiness was reported), the program exited, the limit
  // passed or ctx ended.
  PluginProcessWait WaitFor(const Context& ctx, Duration limit, bool forReady);
  // Until the exit is booked or the limit passed on the manager's clock.
  bool WaitDone(Duration limit);
  // The first valid address the program published.
  std::optional<std::string> Address();
  // Runs once after the exit is booked (at once if it already is).
  void OnExit(std::function<void()> fn);
  TransportPluginSnapshot nativePathObservation();

  // What the scanner does with one standard-error line.
  void scanLine(std::string_view line);
  void scanControlEvent(std::string_view line);
  void recordTailcatStatus(std::string_view text);

 private:
  friend class TransportPluginManager;
  TransportPluginProcess() = default;
  void offerAddress(std::string_view address);
  void scanDiagnostics();
  void waitExit();
  // Wakes every WaitFor.
  void notify();

  TransportPluginManager* manager_ = nullptr;
  std::string id_;
  std::string runtime_;
  std::string version_;
  uint64_t generation_ = 0;
  bool startupHealth_ = false;
  std::shared_ptr<Clock> clock_;

  std::shared_ptr<platform::ChildProcess> cmd_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<pluginwire::FdConn> stdin_;
  std::unique_ptr<pluginwire::FdConn> stdout_;
  std::unique_ptr<pluginwire::FdConn> stderr_;
  std::function<void()> releaseCopy_;
  std::shared_ptr<PrivateRelaySession> privateRelay_;
  uint64_t relayWatch_ = 0;

  Signal scannerDone_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool exited_ = false;
  bool ready_ = false;
  std::optional<std::string> address_;
  Error waitErr_;
  TransportPluginSnapshot pathObservation_;
  std::vector<std::function<void()>> onExit_;
  std::once_flag closeOnce_;
  Status closeErr_;
};

}  // namespace pelorvane::core
