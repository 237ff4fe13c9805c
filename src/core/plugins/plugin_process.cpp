/*
 * Runs a transport plugin's program as a child process and offers it as a listener or a stream.
 * Listen opens a loopback socket, starts the program with its port and waits for an address on
 * standard error; Dial uses the program's standard input and output as the stream itself.
 * startProcess takes the relay session, the program lease and the manager's slot in that order,
 * then leaves two detached threads behind, one reading standard error and one waiting for the
 * exit. Those threads pass what they learn to waiting callers through mu_ and cv_. Cancelling the
 * process context kills the program, after which waitExit gives everything back.
 */
#include "core/plugins/plugin_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/json.h"
#include "base/task.h"
#include "core/pluginwire/fd_stream.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"
#include "platform/child_process.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pelorvane::core {

const Error ErrPluginListenerStart("transport plugin session listener could not start");
const Error ErrPluginListenerNotReady("transport plugin listener exited before readiness");
const Error ErrPluginListenerTimeout("transport plugin listener startup timed out");
const Error ErrPluginListenerCancelled("transport plugin listener cancelled");
const Error ErrPluginEndpointInvalid("invalid transport plugin session endpoint");
const Error ErrPluginHandshakeTimeout("transport plugin control handshake timed out");
const Error ErrPluginHandshakeFailed("transport plugin control handshake failed");
const Error ErrPluginControlInvalid("invalid transport plugin control request");
const Error ErrPluginInputPipe("transport plugin input pipe failed");
const Error ErrPluginOutputPipe("transport plugin output pipe failed");
const Error ErrPluginDiagnosticPipe("transport plugin diagnostic pipe failed");
const Error ErrPluginProcessStart("transport plugin process could not start");
const Error ErrPluginProcessFailed("transport plugin process exited unsuccessfully");
const Error ErrPluginProcessShutdown("transport plugin process shutdown timed out");
const Error ErrPluginGracefulTimeout("transport plugin graceful shutdown timed out");
const Error ErrPluginListenerExited("transport plugin listener exited");
const Error ErrPluginAlreadyAccepted("transport plugin session closed or already accepted");
const Error ErrPluginListenerClosed("transport plugin session listener closed");

namespace {

// The only variables passed on from this process. Names are turned to upper case before the
// comparison, so an entry written here in lower case would never match.
constexpr std::string_view kAllowedEnv[] = {
    "TMP",         "TEMP",          "PATH",
    "PATHEXT",     "HOME",          "HOMEDRIVE",
    "HOMEPATH",    "USERPROFILE",   "APPDATA",
    "LOCALAPPDATA", "LANG",         "LC_ALL",
    "WINDIR",      "SYSTEMROOT",    "SYSTEMDRIVE",
    "COMSPEC",     "HTTP_PROXY",    "HTTPS_PROXY",
    "ALL_PROXY",   "NO_PROXY",      "SSL_CERT_DIR",
    "SSL_CERT_FILE", "PELORVANE_TEST_FAKE_TRANSPORT_CLI", "PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE",
    "PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT",
};

// 1 << 20 is 1048576 bytes, sixteen times the usual 64 KiB.
constexpr size_t kPluginStreamPipeBytes = size_t(1) << 20;

// The flag is set in the same call as the copy, so a program started by another thread in between
// cannot inherit the descriptor. On failure the result is empty, which callers test for.
UniqueFd dupCloexec(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// One direction of a pipe as a stream. The spare end is a copy of the same
// descriptor that is never used for its direction; closing the stream
// closes both, so the program sees the end of its input.
Result<std::unique_ptr<pluginwire::FdConn>> pipeReader(UniqueFd fd) {
  UniqueFd spare = dupCloexec(fd.get());
  if (!spare) return Fail(Error("dup"));
  return pluginwire::FdConn::Open(std::move(fd), std::move(spare));
}
// Mirrors pipeReader: the spare goes into the first, reading place and the real end into the
// second, writing one.
Result<std::unique_ptr<pluginwire::FdConn>> pipeWriter(UniqueFd fd) {
  UniqueFd spare = dupCloexec(fd.get());
  if (!spare) return Fail(Error("dup"));
  return pluginwire::FdConn::Open(std::move(spare), std::move(fd));
}

// Address and port are written even when unset, so a listen request still carries an endpoint
// object; only node_id is left out when empty.
void writeEndpoint(JsonWriter& w, const TransportPluginEndpoint& ep) {
  w.BeginObject().Field("address", ep.Address).Field("port", static_cast<long long>(ep.Port));
  if (!ep.RelayNodeID.empty()) w.Field("node_id", ep.RelayNodeID);
  w.EndObject();
}

// Has no parent, so a wait built on it ends by its own limit on the given clock and not with the
// caller's context.
Context onClock(const std::shared_ptr<Clock>& clock) { return Context::WithClock(clock); }

}  // namespace

// ---- command lines and environment ----

Result<std::string> marshalTransportPluginControl(const TransportPluginControl& c) {
  JsonWriter w;
  w.BeginObject()
      .Field("version", static_cast<long long>(c.Version))
      .Field("plugin_id", c.PluginID)
      .Field("operation", c.Operation)
      .Field("wire_protocol", static_cast<long long>(c.WireProtocol));
  // Only a listen request sets the port: listening on 40001 adds "listen_port":40001, while a dial
  // request has no such key.
  if (c.ListenPort != 0) w.Field("listen_port", static_cast<long long>(c.ListenPort));
  w.Key("endpoint");
  writeEndpoint(w, c.Endpoint);
  w.EndObject();
  auto text = w.Finish();
  if (!text) return Fail(ErrPluginControlInvalid);
  return text;
}

// For port 40001 etcat gets "--key=new --serve=40001" and tailcat "serve --key=new 40001". The
// stream runtime gets only the flag, as its port travels in the control text that startProcess
// puts into the environment.
std::vector<std::string> transportPluginListenArgs(std::string_view runtime, int64_t port) {
  const std::string p = std::to_string(port);
  if (runtime == kEtcatRuntime) return {"--key=new", "--serve=" + p};
  if (runtime == kTailcatRuntime) return {"serve", "--key=new", p};
  return {"--pelorvane-plugin-v1"};
}

std::vector<std::string> transportPluginDialArgs(std::string_view runtime, const TransportPluginEndpoint& ep) {
  // The stream runtime reads the endpoint from the control text; the others take address and port
  // as separate arguments.
  if (runtime == kStreamRuntime) return {"--pelorvane-plugin-v1"};
  return {"--key=new", ep.Address, std::to_string(ep.Port)};
}

std::vector<std::string> transportPluginChildEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    // Skips entries without "=" and those with an empty name.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    // With this http_proxy matches HTTP_PROXY, while the entry is passed on in its own spelling.
    // The parameter is unsigned because toupper is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (std::find(std::begin(kAllowedEnv), std::end(kAllowedEnv), name) != std::end(kAllowedEnv))
      out.push_back(entry);
  }
  return out;
}

std::vector<std::string> transportPluginChildEnv() {
  std::vector<std::string> env;
  // environ itself may be null, for instance after clearenv.
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  return transportPluginChildEnv(env);
}

// ---- the process ----

TransportPluginProcess::~TransportPluginProcess() {
  // The callback holds only a weak pointer, so this is to free its place in the relay's context. A
  // relayWatch_ of zero means that none was set.
  if (privateRelay_ && relayWatch_) privateRelay_->context().RemoveOnDone(relayWatch_);
}

// Only asks for the end and returns at once; Close also waits for the exit.
void TransportPluginProcess::Cancel() { cancel_(); }

void TransportPluginProcess::notify() {
  // Taking mu_ matters: a notification sent between a waiter's check and its wait would be lost,
  // and the wait has no time-out of its own.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

Result<size_t> TransportPluginProcess::Read(std::span<uint8_t> buf) { return stdout_->Read(buf); }
Result<size_t> TransportPluginProcess::Write(std::span<const uint8_t> buf) {
  // A program that closed its input makes the write fail with EPIPE; the
  // signal that comes with it stays blocked on this thread and is taken.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
  auto n = stdin_->Write(buf);
  if (!n) {
    // A zero time-out makes sigtimedwait a mere check. A pending SIGPIPE is taken before the old
    // mask comes back, which would otherwise deliver it and by default end this whole process.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n;
}
void TransportPluginProcess::CloseInput() { (void)stdin_->Close(); }

void TransportPluginProcess::DrainOutput() {
  // The detached thread holds the process object alive until its output ends.
  auto self = shared_from_this();
  SpawnDetached("plugin-output", [self] {
    uint8_t buf[4096];
    // The data is thrown away; it is read only because a full pipe would block the program in its
    // next write.
    while (auto n = self->stdout_->Read(buf)) {
      if (*n == 0) break;
    }
  });
}

bool TransportPluginProcess::Exited() {
  std::lock_guard lk(mu_);
  return exited_;
}

// Has no limit and no context, so call it once WaitDone has reported the exit or where waiting
// without end is acceptable. A program killed by Close also counts as failed here.
Status TransportPluginProcess::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return exited_; });
  if (waitErr_) return Fail(waitErr_);
  return Ok();
}

// Waits for one of four events: the wanted signal, the exit, the end of ctx or the limit. forReady
// picks the signal, the ready event for Dial or an address for Listen.
PluginProcessWait TransportPluginProcess::WaitFor(const Context& ctx, Duration limit, bool forReady) {
  auto [bounded, stop] = WithTimeout(onClock(clock_), limit);
  ScopedCancel guard(stop);
  // The wait below has no time-out, so both contexts have to wake it through notify.
  const uint64_t wakeCtx = ctx.OnDone([this] { notify(); });
  const uint64_t wakeTimer = bounded.OnDone([this] { notify(); });
  PluginProcessWait out;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      // Checked first, so a program that reported its address and then ended still counts as Met.
      // When several events have come, this order decides.
      if (forReady ? ready_ : address_.has_value()) {
        out = PluginProcessWait::Met;
        break;
      }
      if (exited_) {
        out = PluginProcessWait::Exited;
        break;
      }
      if (ctx.Done()) {
        out = PluginProcessWait::Cancelled;
        break;
      }
      if (bounded.Done()) {
        out = PluginProcessWait::TimedOut;
        break;
      }
      cv_.wait(lk);
    }
  }
  // Removed after mu_ is released, because the callbacks take mu_ in notify. They use this object
  // directly and so must not stay registered.
  ctx.RemoveOnDone(wakeCtx);
  bounded.RemoveOnDone(wakeTimer);
  return out;
}

bool TransportPluginProcess::WaitDone(Duration limit) {
  auto [bounded, stop] = WithTimeout(onClock(clock_), limit);
  ScopedCancel guard(stop);
  const uint64_t wake = bounded.OnDone([this] { notify(); });
  bool done = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return exited_ || bounded.Done(); });
    // Only the exit counts: if it falls together with the limit, the result is still true.
    done = exited_;
  }
  bounded.RemoveOnDone(wake);
  return done;
}

std::optional<std::string> TransportPluginProcess::Address() {
  std::lock_guard lk(mu_);
  return address_;
}

// Runs fn once: on the exit thread if the program is still alive, otherwise at once on the
// caller's. Either way mu_ is free, so fn may call back into this object.
void TransportPluginProcess::OnExit(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!exited_) {
      onExit_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Status TransportPluginProcess::Close() {
  std::call_once(closeOnce_, [this] {
    (void)stdin_->Close();
    (void)stdout_->Close();
    // Cancelling kills the program, and the wait lets waitExit finish its work. Standard error is
    // closed only after that, so the scanner can still read the last lines.
    cancel_();
    if (!WaitDone(kPluginShutdownTimeout)) closeErr_ = Fail(ErrPluginProcessShutdown);
    (void)stderr_->Close();
  });
  // Every caller gets the first close's result; callers that come during it wait inside call_once.
  return closeErr_;
}

void TransportPluginProcess::waitExit() {
  // Blocks until the child is reaped. All clean-up below happens on this one thread, so it runs
  // once per started program.
  const int status = cmd_->Wait();
  // The scanner reads what the program left in the pipe, and it is done
  // with the manager before the exit is booked. A descriptor that some
  // program outside the group still holds is not waited for.
  if (!scannerDone_.WaitFor(kPluginScannerDrain)) (void)stderr_->Close();
  // Closing standard error ends the scanner's read, and this second wait gives it time to leave.
  // It is bounded as well, so a stuck scanner cannot hold up the exit for good.
  scannerDone_.WaitFor(kPluginShutdownTimeout);
  const bool failed = !platform::ChildProcess::Succeeded(status);
  // Has to be worked out before the cancel_ below, after which ctx_.Done() would be true for every
  // exit. A program killed by our own cancel counts as failed but not as unexpected.
  const bool unexpected = failed && !ctx_.Done();
  if (failed) {
    std::lock_guard lk(mu_);
    waitErr_ = ErrPluginProcessFailed;
  }
  cancel_();
  // The lease on the program is given back only now that nothing runs from it any more.
  if (releaseCopy_) releaseCopy_();
  if (privateRelay_) {
    // The watch goes first, so closing the relay does not call back into this process.
    if (relayWatch_) privateRelay_->context().RemoveOnDone(relayWatch_);
    privateRelay_->Close();
  }
  // The manager drops the session before exited_ is set, so a caller whose Wait returns finds the
  // slot already free.
  manager_->RemoveLiveSession(this, unexpected);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(mu_);
    exited_ = true;
    // The hooks are swapped out to run without mu_. One added from now on is called directly by
    // OnExit, so none is lost or run twice.
    hooks.swap(onExit_);
    cv_.notify_all();
  }
  for (auto& fn : hooks) fn();
}

// ---- standard error ----

void TransportPluginProcess::scanDiagnostics() {
  // Lines are put together from reads of up to 4096 bytes, so a line split over two reads still
  // reaches scanLine whole.
  PluginDiagnosticLines lines([this](std::string_view line) { scanLine(line); });
  uint8_t buf[4096];
  for (;;) {
    auto n = stderr_->Read(buf);
    if (!n || *n == 0) break;
    // After an over-long line the rest is read and dropped.
    if (!lines.Failed()) (void)lines.Feed(std::span<const uint8_t>(buf, *n));
  }
  (void)lines.Finish();
  // Fired after the last line was handled; waitExit relies on it to know that scanLine will not
  // call the manager again.
  scannerDone_.Fire();
}

void TransportPluginProcess::scanLine(std::string_view line) {
  // A stream program reports through structured control lines, the other runtimes through plain
  // diagnostic text that has to be classified.
  if (runtime_ == kStreamRuntime) {
    scanControlEvent(line);
    return;
  }
  const auto ev = classifyPluginDiagnosticLine(line, runtime_ == kTailcatRuntime);
  switch (ev.kind) {
    case PluginDiagnosticEvent::Kind::Status:
      recordTailcatStatus(ev.statusText);
      break;
    case PluginDiagnosticEvent::Kind::Address:
      offerAddress(ev.address);
      break;
    case PluginDiagnosticEvent::Kind::RelayBootstrap:
      manager_->recordRelayBootstrap(id_, ev.relayID, ev.relayRegion);
      break;
    case PluginDiagnosticEvent::Kind::None:
      break;
  }
}

void TransportPluginProcess::offerAddress(std::string_view address) {
  // An address that does not pass is skipped and scanning goes on, so a later line can still
  // supply one. The manager is asked before mu_ is taken.
  if (!manager_->ValidAddress(id_, address)) return;
  std::lock_guard lk(mu_);
  if (address_) return;  // the first valid address wins
  address_ = std::string(address);
  cv_.notify_all();
}

void TransportPluginProcess::scanControlEvent(std::string_view line) {
  auto ev = parsePluginControlLine(line, id_);
  // Lines that are no control event for this plugin are ignored.
  if (!ev) return;
  if (!ev->address.empty()) {
    // A bad address spoils the whole event: ready_ stays false and Dial waits on. An event without
    // an address is enough to set it.
    if (!manager_->ValidAddress(id_, ev->address)) return;
    offerAddress(ev->address);
  }
  std::lock_guard lk(mu_);
  ready_ = true;
  cv_.notify_all();
}

void TransportPluginProcess::recordTailcatStatus(std::string_view text) {
  // Probe sessions leave the plugin's record as it was.
  if (startupHealth_) return;
  auto report = parseTailcatStatus(text);
  if (!report) return;
  TransportPluginSnapshot snap;
  snap.ID = id_;
  snap.Version = version_;
  snap.Runtime = runtime_;
  snap.ActualPath = report->path;
  snap.ActualRelay = report->relay;
  snap.ObservedAt = clock_->WallNow();
  // The counter is unsigned and the field signed: 2^63 is held at 9223372036854775807 and does not
  // turn negative.
  snap.ObservedRxBytes = int64_t(std::min<uint64_t>(report->rxBytes, INT64_MAX));
  snap.ObservedTxBytes = int64_t(std::min<uint64_t>(report->txBytes, INT64_MAX));
  {
    // Released before the manager is called, so the process's and the manager's locks are not held
    // together.
    std::lock_guard lk(mu_);
    pathObservation_ = snap;
  }
  manager_->recordObservedPath(id_, snap);
}

TransportPluginSnapshot TransportPluginProcess::nativePathObservation() {
  // Asks the manager before taking mu_, which keeps the two locks apart here too. A probe, a
  // closed manager or an ended program gives an empty snapshot.
  if (!manager_ || startupHealth_ || manager_->processesClosed()) return {};
  std::lock_guard lk(mu_);
  if (exited_) return {};
  return pathObservation_;
}

// ---- the manager's side ----

void TransportPluginManager::recordRelayBootstrap(std::string_view pluginID, std::string_view relayID,
                                                  std::string_view region) {
  std::lock_guard lk(mu_);
  // A line may still arrive after the manager closed or the plugin was removed; it is then
  // dropped.
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return;
  r->snap.RelayID = std::string(relayID);
  r->snap.RelayRegion = std::string(region);
  r->snap.RelaySource = "bootstrap";
  r->snap.Stage = "relay-bootstrap";
}

void TransportPluginManager::recordObservedPath(std::string_view pluginID, const TransportPluginSnapshot& seen) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return;
  // Only the path fields are copied; the ID, version and runtime in seen do not touch the record.
  r->snap.ActualPath = seen.ActualPath;
  r->snap.ActualRelay = seen.ActualRelay;
  r->snap.ObservedAt = seen.ObservedAt;
  r->snap.ObservedRxBytes = seen.ObservedRxBytes;
  r->snap.ObservedTxBytes = seen.ObservedTxBytes;
  r->snap.ActualPathSource = "native-transfer-status";
}

bool TransportPluginManager::processesClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

Result<std::shared_ptr<TransportPluginProcess>> TransportPluginManager::startProcess(
    const Context& ctx, std::vector<std::string> args, const TransportPluginConfig& cfg,
    const TransportPluginControl* control) {
  if (UsesBuiltinOnly()) return Fail(ErrTransportPluginExternalUnavailable);
  // Comes first because the relay may change the arguments that the program is started with.
  auto prepared = preparePrivateRelay(ctx, std::move(args), cfg);
  if (!prepared) return Fail(prepared.error());
  std::shared_ptr<PrivateRelaySession> relay = prepared->session;
  auto lease = acquireTransportPluginAlias(ctx, cfg);
  if (!lease) {
    // undo does not exist yet, so the relay is closed by hand.
    if (relay) relay->Close();
    return Fail(lease.error());
  }
  auto proc = std::shared_ptr<TransportPluginProcess>(new TransportPluginProcess());
  proc->manager_ = this;
  proc->id_ = cfg.ID;
  proc->runtime_ = std::string(effectiveTransportPluginRuntime(cfg));
  proc->version_ = cfg.Version;
  proc->generation_ = cfg.Generation;
  proc->startupHealth_ = IsStartupProbe(ctx);
  proc->clock_ = clock_;
  // Called by waitExit, which runs only once the program has started. Failures before that release
  // the lease through undo, so it is given back once in either case.
  proc->releaseCopy_ = lease->release;
  proc->privateRelay_ = relay;
  // A child of the caller's context: ending ctx ends the program, while cancel_ leaves ctx alone.
  std::tie(proc->ctx_, proc->cancel_) = WithCancel(ctx);
  // Every failure before the start gives back what was taken.
  auto undo = [&](Error e) -> Result<std::shared_ptr<TransportPluginProcess>> {
    proc->cancel_();
    if (lease->release) lease->release();
    if (relay) relay->Close();
    return Fail(std::move(e));
  };
  if (!lease->program) return undo(ErrPluginProcessStart);

  platform::ChildLaunch launch;
  launch.program = lease->program.get();
  launch.name = std::filesystem::path(lease->path).filename().string();
  launch.args = std::move(prepared->args);
  // The program starts in the relay session's folder if there is one, otherwise beside its own
  // executable.
  launch.workDir = relay && !relay->directory().empty()
                     ? relay->directory()
                     : std::filesystem::path(cfg.Executable).parent_path().string();
  launch.env = transportPluginChildEnv();
  if (proc->runtime_ == kTailcatRuntime) launch.env.emplace_back("TAILCAT_STATUS_LOOP=1");
  if (proc->runtime_ == kStreamRuntime) {
    // This runtime learns its whole task from the control text, so starting it without one is
    // refused.
    if (!control) return undo(ErrPluginControlInvalid);
    auto text = marshalTransportPluginControl(*control);
    if (!text) return undo(text.error());
    launch.env.push_back("PELORVANE_PLUGIN_CONTROL=" + *text);
  }

  // The pipe ends close themselves on every return, so undo has only the context, the lease and
  // the relay to deal with.
  platform::ChildPipeSet pipes;
  if (!platform::MakeChildPipe(pipes.stdinRead, pipes.stdinWrite)) return undo(ErrPluginInputPipe);
  if (!platform::MakeChildPipe(pipes.stdoutRead, pipes.stdoutWrite)) return undo(ErrPluginOutputPipe);
  if (!platform::MakeChildPipe(pipes.stderrRead, pipes.stderrWrite)) return undo(ErrPluginDiagnosticPipe);
  // The stream's pipes hold more than the default 64 KiB, so a large write
  // reaches the program in one hand-off; a refused size keeps the default.
  ::fcntl(pipes.stdinWrite.get(), F_SETPIPE_SZ, int(kPluginStreamPipeBytes));
  ::fcntl(pipes.stdoutWrite.get(), F_SETPIPE_SZ, int(kPluginStreamPipeBytes));
  auto in = pipeWriter(std::move(pipes.stdinWrite));
  if (!in) return undo(ErrPluginInputPipe);
  auto out = pipeReader(std::move(pipes.stdoutRead));
  if (!out) return undo(ErrPluginOutputPipe);
  auto err = pipeReader(std::move(pipes.stderrRead));
  if (!err) return undo(ErrPluginDiagnosticPipe);
  proc->stdin_ = std::move(*in);
  proc->stdout_ = std::move(*out);
  proc->stderr_ = std::move(*err);

  // The slot is taken before the program runs, so a refused start runs nothing.
  const std::string node = cfg.Relay ? cfg.Relay->NodeID : std::string();
  if (!AddLiveSession(cfg.ID, TransportPluginSessionKind::Process, cfg.Generation, node, proc))
    return undo(ErrTransportPluginManagerClosed);
  auto child = platform::ChildProcess::Start(launch, pipes);
  if (!child) {
    // No exit thread exists yet that would free the slot, so it is given back here.
    RemoveLiveSession(proc.get());
    return undo(ErrPluginProcessStart);
  }
  // The kill callback shares the child and not proc; otherwise proc would hold its context and the
  // context proc, and neither would be freed.
  proc->cmd_ = std::shared_ptr<platform::ChildProcess>(std::move(*child));
  // Cancelling the process context kills the program's group.
  proc->ctx_.OnDone([cmd = proc->cmd_] { cmd->Kill(); });
  if (relay) {
    // Weak, because the process already holds the relay session and a strong pointer back would
    // keep both alive.
    std::weak_ptr<TransportPluginProcess> weak = proc;
    proc->relayWatch_ = relay->context().OnDone([weak] {
      if (auto p = weak.lock()) p->cancel_();
    });
  }
  // Both threads hold proc, so it lives until the program has ended and its last lines are read,
  // even if the caller drops its handle at once.
  SpawnDetached("plugin-diagnostics", [proc] { proc->scanDiagnostics(); });
  SpawnDetached("plugin-exit", [proc] { proc->waitExit(); });
  return proc;
}

// ---- listener and stream ----

namespace {

// Ties one loopback socket to the program that connects to it. It hands out a single connection,
// and closing it ends both that connection and the program.
class ProcessListener final : public TransportPluginListener, public std::enable_shared_from_this<ProcessListener> {
 public:
  ProcessListener(UniqueFd socket, std::shared_ptr<TransportPluginProcess> process, TransportPluginEndpoint ep)
      : socket_(std::move(socket)), process_(std::move(process)), endpoint_(std::move(ep)) {}
  ~ProcessListener() override {
    if (follow_) follow_->RemoveOnDone(followID_);
  }

  void setAddress(std::string address) {
    // The endpoint is built with the port alone; the address comes later, once the program has
    // reported it.
    std::lock_guard lk(mu_);
    endpoint_.Address = std::move(address);
  }
  // Closes by itself once ctx ends or the program exits.
  void follow(const Context& ctx) {
    // Weak, so neither the context nor the process keeps a dropped listener alive.
    std::weak_ptr<ProcessListener> weak = shared_from_this();
    auto closeLater = [weak] {
      // Close waits for the program's end, so it gets a thread of its own and does not hold up the
      // one that ended ctx or runs the exit hooks.
      if (auto l = weak.lock()) SpawnDetached("plugin-listener-close", [l] { (void)l->Close(); });
    };
    follow_ = ctx;
    followID_ = ctx.OnDone(closeLater);
    process_->OnExit(closeLater);
  }

  Result<std::shared_ptr<TransportPluginConn>> Accept(const Context& ctx) override {
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      if (process_->Exited()) return Fail(ErrPluginListenerExited);
      // Waits in slices of kPluginAcceptSlice, as neither the end of ctx nor the program's exit
      // would wake poll.
      pollfd p{socket_.get(), POLLIN, 0};
      const int rc = ::poll(&p, 1, int(std::chrono::duration_cast<std::chrono::milliseconds>(kPluginAcceptSlice).count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) continue;
      if (rc < 0) return Fail(ErrPluginListenerClosed);
      UniqueFd conn(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        // The connection can vanish between poll and accept4. The socket does not block, so that
        // shows as EAGAIN or ECONNABORTED and the wait simply goes on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        // Also the way out after Close: accept4 on a socket that was shut down fails with EINVAL.
        return Fail(ErrPluginListenerClosed);
      }
      UniqueFd spare = dupCloexec(conn.get());
      if (!spare) return Fail(ErrPluginListenerClosed);
      auto stream = pluginwire::FdConn::Open(std::move(conn), std::move(spare));
      if (!stream) return Fail(ErrPluginListenerClosed);
      std::shared_ptr<TransportPluginConn> c(std::move(*stream));
      // Checked after the accept and under mu_, so a Close running alongside either finds
      // connection_ and closes it, or has set closed_ and the new connection is closed here.
      std::lock_guard lk(mu_);
      if (closed_ || connection_) {
        (void)c->Close();
        return Fail(ErrPluginAlreadyAccepted);
      }
      connection_ = c;
      return c;
    }
  }

  Status Close() override {
    std::call_once(closeOnce_, [this] {
      // The descriptor stays until the listener goes, so a concurrent
      // Accept never polls a reused number; shutdown stops the listening.
      ::shutdown(socket_.get(), SHUT_RDWR);
      std::shared_ptr<TransportPluginConn> conn;
      {
        std::lock_guard lk(mu_);
        closed_ = true;
        // Copied out so that the connection is closed without mu_ held.
        conn = connection_;
      }
      if (conn) (void)conn->Close();
      // Kills the program and waits for it; its result is what every call of Close returns.
      closeErr_ = process_->Close();
      if (follow_) follow_->RemoveOnDone(followID_);
    });
    return closeErr_;
  }

  TransportPluginEndpoint Endpoint() override {
    std::lock_guard lk(mu_);
    return endpoint_;
  }
  TransportPluginSnapshot PathObservation() override { return process_->nativePathObservation(); }

 private:
  UniqueFd socket_;
  std::shared_ptr<TransportPluginProcess> process_;
  std::mutex mu_;
  TransportPluginEndpoint endpoint_;
  std::shared_ptr<TransportPluginConn> connection_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  Status closeErr_;
  std::optional<Context> follow_;
  uint64_t followID_ = 0;
};

// The program's standard input and output are the connection, so closing the stream also ends the
// program.
class ProcessStream final : public TransportPluginStream {
 public:
  explicit ProcessStream(std::shared_ptr<TransportPluginProcess> p) : process_(std::move(p)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return process_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return process_->Write(buf); }
  Status Close() override { return process_->Close(); }
  Status Wait() override { return process_->Wait(); }
  Status GracefulClose() override {
    // The end of its input tells the program to finish; it can still send what it has left.
    process_->CloseInput();
    Error first;
    if (!process_->WaitDone(kPluginGracefulTimeout)) {
      first = ErrPluginGracefulTimeout;
    } else if (auto st = process_->Wait(); !st) {
      first = st.error();
    }
    Error second;
    // Runs in both cases: after a time-out it kills the program, after a normal end it closes the
    // pipes. Both errors are joined, so a failed exit is not hidden by a clean close.
    if (auto st = process_->Close(); !st) second = st.error();
    if (Error joined = errors::Join(first, second)) return Fail(joined);
    return Ok();
  }
  TransportPluginSnapshot PathObservation() override { return process_->nativePathObservation(); }

 private:
  std::shared_ptr<TransportPluginProcess> process_;
};

// A TCP listener on 127.0.0.1 with a free port.
Result<std::pair<UniqueFd, int64_t>> loopbackListener() {
  // Accept counts on the socket not blocking, see the retry after accept4.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(ErrPluginListenerStart);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so bind picks a free port and getsockname reads it back into the same
  // structure. It arrives in network order, hence the ntohs.
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail(ErrPluginListenerStart);
  return std::make_pair(std::move(fd), int64_t(ntohs(a.sin_port)));
}

}  // namespace

Result<std::shared_ptr<TransportPluginListener>> TransportPluginManager::Listen(const Context& ctx,
                                                                                std::string_view pluginID) {
  auto cfg = executable(ctx, pluginID);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Builtin) return listenBuiltinTailcat(ctx, *cfg);
  // The socket listens before the program starts, so its port can be passed on and an early
  // connection waits in the queue.
  auto listener = loopbackListener();
  if (!listener) return Fail(listener.error());
  auto& [socket, port] = *listener;
  const std::string_view runtime = effectiveTransportPluginRuntime(*cfg);
  TransportPluginControl control;
  control.PluginID = cfg->ID;
  control.Operation = "listen";
  control.ListenPort = port;
  auto proc = startProcess(ctx, transportPluginListenArgs(runtime, port), *cfg, &control);
  if (!proc) return Fail(proc.error());
  TransportPluginEndpoint ep;
  ep.Port = port;
  if (cfg->Relay) ep.RelayNodeID = cfg->Relay->NodeID;
  // The listener owns socket and process from here, so one Close cleans up after any failure. Its
  // data comes through the socket, so the program's output is only drained and its input closed.
  auto l = std::make_shared<ProcessListener>(std::move(socket), *proc, ep);
  (*proc)->DrainOutput();
  (*proc)->CloseInput();
  Error failed;
  // Waits for an address and not for the ready event, as only the stream runtime sends the latter.
  switch ((*proc)->WaitFor(ctx, kPluginReadinessTimeout, false)) {
    case PluginProcessWait::Met:
      break;
    case PluginProcessWait::Exited:
      // The program ends with its context: a caller that gave up may see the
      // exit before its own cancellation.
      failed = ctx.Done() ? ErrPluginListenerCancelled : ErrPluginListenerNotReady;
      break;
    case PluginProcessWait::TimedOut:
      failed = ErrPluginListenerTimeout;
      break;
    case PluginProcessWait::Cancelled:
      failed = ErrPluginListenerCancelled;
      break;
  }
  if (failed) {
    (void)l->Close();
    return Fail(failed);
  }
  // Met means that address_ is set, and it is never cleared again, so the dereference holds.
  l->setAddress(*(*proc)->Address());
  // Follows ctx only after success. If ctx has ended or the program has exited meanwhile, OnExit
  // still runs its hook at once and the listener closes.
  l->follow(ctx);
  return std::shared_ptr<TransportPluginListener>(l);
}

Result<std::shared_ptr<TransportPluginStream>> TransportPluginManager::Dial(const Context& parent,
                                                                            std::string_view pluginID,
                                                                            const TransportPluginEndpoint& endpoint) {
  // The node named by the listening side replaces that of the caller's context, so both ends go
  // over the same relay.
  const Context ctx = endpoint.RelayNodeID.empty() ? parent : WithTransportPluginNode(parent, endpoint.RelayNodeID);
  // Checked before anything is started: a port of 0 or 70000, or an address the plugin does not
  // accept, costs no process.
  if (endpoint.Port < 1 || endpoint.Port > 65535 || !ValidAddress(pluginID, endpoint.Address))
    return Fail(ErrPluginEndpointInvalid);
  auto cfg = executable(ctx, pluginID);
  if (!cfg) return Fail(cfg.error());
  if (cfg->Builtin) return dialBuiltinTailcat(ctx, *cfg, endpoint);
  const std::string_view runtime = effectiveTransportPluginRuntime(*cfg);
  TransportPluginControl control;
  control.PluginID = cfg->ID;
  control.Operation = "dial";
  control.Endpoint = endpoint;
  auto proc = startProcess(ctx, transportPluginDialArgs(runtime, endpoint), *cfg, &control);
  if (!proc) return Fail(proc.error());
  // Only this runtime reports when it is connected. With the others the stream is returned as soon
  // as the program runs, and a failed connection shows in its later calls.
  if (runtime == kStreamRuntime) {
    Error failed;
    switch ((*proc)->WaitFor(ctx, kPluginReadinessTimeout, true)) {
      case PluginProcessWait::Met:
        break;
      case PluginProcessWait::Exited:
        failed = ErrPluginHandshakeFailed;
        break;
      case PluginProcessWait::TimedOut:
        failed = ErrPluginHandshakeTimeout;
        break;
      case PluginProcessWait::Cancelled:
        // Here the caller gets its own context's error, a deadline for instance, where Listen
        // returns a fixed one.
        failed = ctx.Err();
        break;
    }
    if (failed) {
      (void)(*proc)->Close();
      return Fail(failed);
    }
  }
  return std::shared_ptr<TransportPluginStream>(std::make_shared<ProcessStream>(*proc));
}

// The built-in tailcat sessions: builtin_tailcat.cpp.

}  // namespace pelorvane::core
