// The fake plugin host's sessions over real children: a loopback listener
// the listening child connects to, a socket pair as the dialling child's
// standard input and output, readiness read from the child's log.
#include "support/transport_plugin_host_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/plugins/private_relay_context.h"
#include "core/pluginwire/fd_stream.h"
#include "support/child_process.h"

namespace pelorvane::testing {

namespace {

using namespace std::chrono_literals;
using core::pluginwire::FdConn;
using core::pluginwire::TransportPluginConn;

// The longest a starting child may take to become ready. kGracefulLimit bounds a graceful close in
// the same way, and kPoll is the pause between looks in both waits.
constexpr auto kReadyLimit = 15s;
constexpr auto kGracefulLimit = 6s;
constexpr auto kPoll = 10ms;

// One started child; reaped once, by Kill or when seen exited.
class Child {
 public:
  // Raises the count that markReapedLocked lowers, so children is the number of processes started
  // and not yet reaped.
  Child(pid_t pid, std::shared_ptr<PluginChildCounts> counts) : pid_(pid), counts_(std::move(counts)) {
    counts_->children++;
  }
  ~Child() { Kill(); }
  bool Exited() {
    std::lock_guard lk(mu_);
    // Once reaped, the pid may belong to another process, so it must not be waited for or
    // signalled again.
    if (reaped_) return true;
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. The kernel gives the exit status only
    // once, so it is saved here for Wait.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) markReapedLocked(status);
    return reaped_;
  }
  // False when it had already been reaped.
  bool Kill() {
    // Held through the blocking wait below, so that Exited on another thread cannot reap the child
    // between the signal and the wait. A child that ended by itself but was not yet reaped still
    // yields true and keeps its own exit status.
    std::lock_guard lk(mu_);
    if (reaped_) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    markReapedLocked(status);
    return true;
  }
  // Until the child exits; its exit status.
  int Wait() {
    while (!Exited()) std::this_thread::sleep_for(kPoll);
    // The loop above locks only inside each Exited call, which lets Kill on another thread end the
    // wait. The status then tells of a signal, not of a normal exit.
    std::lock_guard lk(mu_);
    return status_;
  }

 private:
  // The caller holds mu_ and has checked reaped_, so this runs once per child and the count stays
  // balanced.
  void markReapedLocked(int status) {
    reaped_ = true;
    status_ = status;
    counts_->children--;
  }
  std::mutex mu_;
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  std::shared_ptr<PluginChildCounts> counts_;
};

std::atomic<int> childSerial{0};

// Listed as started, for killChildren.
void noteStarted(const std::shared_ptr<PluginChildCounts>& counts, std::string_view op, std::string_view plugin,
                 std::string_view node, const std::shared_ptr<Child>& child) {
  // Weak, so that the list does not keep a Child alive: its process is killed when the listener or
  // stream that owns it lets go.
  std::weak_ptr<Child> weak = child;
  std::lock_guard lk(counts->mu);
  counts->started.push_back({std::string(op), std::string(plugin), std::string(node), [weak] {
                               auto c = weak.lock();
                               return c && c->Kill();
                             }});
}

std::string logFor(const PluginChildren& how) {
  // The process id and a rising serial keep the names apart, as in "plugin-child-4021-1.log" and
  // "plugin-child-4021-2.log".
  return fmt::format("{}/plugin-child-{}-{}.log", how.logDir.empty() ? "/tmp" : how.logDir, ::getpid(), ++childSerial);
}

// The text after marker on a line of the log, once one is there.
std::optional<std::string> logLine(const std::string& log, std::string_view marker) {
  // Each call reads the log again from the start, so the caller needs to keep no position between
  // polls.
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find(marker);
    // getline reaches the end of the file on a last line without a newline. Such a line may be
    // half written, so it is passed over until a later poll finds it complete.
    if (at != std::string::npos && !in.eof()) return line.substr(at + marker.size());
  }
  return std::nullopt;
}

// Waits for the child's readiness: the published address (empty when a
// stream-runtime dial reports no address).
Result<std::string> awaitReady(const Context& ctx, Child& child, const std::string& log, const PluginChildren& how,
                               const char* exited, const char* timedOut, const char* cancelled) {
  const bool stream = how.runtime == "pelorvane-stream-v1";
  const auto end = std::chrono::steady_clock::now() + kReadyLimit;
  for (;;) {
    if (stream) {
      if (auto text = logLine(log, "pelorvane-plugin-v1:")) {
        // Parsing without exceptions turns bad JSON into a value that is not an object, and the
        // wait goes on. logLine returns the first marked line, so the ready state has to be
        // reported on that one.
        auto j = nlohmann::json::parse(*text, nullptr, false);
        if (j.is_object() && j.value("state", "") == "ready") return j.value("address", "");
      }
    } else if (auto addr = logLine(log, "Server listening with new address: ")) {
      return *addr;
    }
    // Checked after the log, so a child that reported ready and then exited, or was cancelled in
    // the same round, still counts as ready.
    if (ctx.Done()) return Fail(cancelled);
    if (child.Exited()) return Fail(exited);
    if (std::chrono::steady_clock::now() >= end) return Fail(timedOut);
    std::this_thread::sleep_for(kPoll);
  }
}

std::vector<std::string> childEnv(const PluginChildren& how, std::string_view op, std::string_view plugin,
                                  std::string_view node, nlohmann::json control) {
  std::vector<std::string> env = how.env ? how.env(op, plugin, node) : std::vector<std::string>{};
  // The control message reaches the child through its environment, and only under the stream
  // runtime; the other runtime gets its port or address as arguments.
  if (how.runtime == "pelorvane-stream-v1") env.push_back("PELORVANE_PLUGIN_CONTROL=" + control.dump());
  return env;
}

// An accepted connection whose FinishReceive only counts.
class FinishingConn : public TransportPluginConn, public core::pluginwire::ReceiveFinisher {
 public:
  FinishingConn(std::unique_ptr<TransportPluginConn> c, std::shared_ptr<PluginChildCounts> counts)
      : c_(std::move(c)), counts_(std::move(counts)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  Status Close() override { return c_->Close(); }
  Status FinishReceive(const Context&) override {
    counts_->finishedReceives++;
    return Ok();
  }

 private:
  std::unique_ptr<TransportPluginConn> c_;
  std::shared_ptr<PluginChildCounts> counts_;
};

// Serves a single session: the first accepted connection is kept in conn_, and any later one is
// closed and refused. Close ends the connection, the child and the listening socket together.
class ChildListener : public core::TransportPluginListener {
 public:
  ChildListener(UniqueFd fd, std::shared_ptr<Child> child, core::TransportPluginEndpoint ep,
                std::shared_ptr<PluginChildCounts> counts, const PluginChildren& how, std::string_view plugin)
      : fd_(std::move(fd)),
        child_(std::move(child)),
        ep_(std::move(ep)),
        counts_(std::move(counts)),
        finishing_(how.finishReceive),
        wrap_(how.stream),
        plugin_(plugin) {
    counts_->listeners++;
  }
  ~ChildListener() override { (void)Close(); }

  Result<std::shared_ptr<TransportPluginConn>> Accept(const Context& ctx) override {
    // Polls in steps of 100 ms, so that cancellation, Close and the child's exit are noticed even
    // when nobody connects.
    for (;;) {
      if (ctx.Done()) return Fail(ctx.Err());
      int fd = -1;
      {
        std::lock_guard lk(mu_);
        if (closed_) return Fail("transport plugin session listener closed");
        fd = fd_.get();
      }
      if (child_->Exited()) return Fail("transport plugin listener exited");
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 100);
      // Covers both a timeout and an interrupted poll; each goes back through the checks above.
      if (n <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      UniqueFd conn(c);
      // FdConn takes two descriptors, so the one socket is duplicated.
      auto opened = FdConn::Open(UniqueFd(::dup(c)), std::move(conn));
      if (!opened) return Fail(opened.error());
      std::unique_ptr<TransportPluginConn> stream = std::move(*opened);
      if (wrap_) stream = wrap_("listen", plugin_, std::move(stream));
      std::shared_ptr<TransportPluginConn> shared;
      // Goes on outside the test's own wrapper. The other way round, the wrapper would hide the
      // ReceiveFinisher interface from the caller.
      if (finishing_)
        shared = std::make_shared<FinishingConn>(std::move(stream), counts_);
      else
        shared = std::move(stream);
      std::lock_guard lk(mu_);
      // The lock was free during the poll, so Close or another Accept may have come first; the
      // state has to be checked again.
      if (closed_ || conn_) {
        (void)shared->Close();
        return Fail("transport plugin session closed or already accepted");
      }
      conn_ = shared;
      return shared;
    }
  }
  Status Close() override {
    std::shared_ptr<TransportPluginConn> conn;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Ok();
      // Set before anything is torn down, so a second call, such as the destructor's, returns
      // early and listeners is lowered only once.
      closed_ = true;
      // Moved out so that the connection is closed without holding mu_.
      conn = std::move(conn_);
    }
    if (conn) (void)conn->Close();
    child_->Kill();
    {
      std::lock_guard lk(mu_);
      fd_.reset();
    }
    counts_->listeners--;
    return Ok();
  }
  core::TransportPluginEndpoint Endpoint() override { return ep_; }
  core::TransportPluginSnapshot PathObservation() override { return {}; }

 private:
  std::mutex mu_;
  UniqueFd fd_;
  std::shared_ptr<Child> child_;
  core::TransportPluginEndpoint ep_;
  std::shared_ptr<PluginChildCounts> counts_;
  const bool finishing_;
  const decltype(PluginChildren::stream) wrap_;
  // An own copy, because the constructor is given only a view.
  const std::string plugin_;
  std::shared_ptr<TransportPluginConn> conn_;
  bool closed_ = false;
};

class ChildStream : public core::TransportPluginStream {
 public:
  ChildStream(std::unique_ptr<TransportPluginConn> conn, UniqueFd shut, std::shared_ptr<Child> child,
              std::shared_ptr<PluginChildCounts> counts)
      : conn_(std::move(conn)), shut_(std::move(shut)), child_(std::move(child)), counts_(std::move(counts)) {}
  ~ChildStream() override { (void)Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Status Close() override {
    (void)conn_->Close();
    // Returns once the child is reaped, so no process is left running after Close. On a repeated
    // call it does nothing.
    child_->Kill();
    std::lock_guard lk(mu_);
    shut_.reset();
    return Ok();
  }
  Status Wait() override {
    const int status = child_->Wait();
    // Only a normal exit with code 0 is a success. A child killed by Close ended by a signal, so
    // Wait then fails.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
    return Fail("transport plugin process exited unsuccessfully");
  }
  Status GracefulClose() override {
    counts_->gracefulCloses++;
    {
      std::lock_guard lk(mu_);
      // Ends the child's input while its output can still be read. shutdown acts on the socket
      // itself, so it also ends writing through conn_, which holds other descriptors of it.
      if (shut_) ::shutdown(shut_.get(), SHUT_WR);
    }
    const auto end = std::chrono::steady_clock::now() + kGracefulLimit;
    bool exited = false;
    while (!(exited = child_->Exited()) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPoll);
    (void)Close();
    // Any exit within the limit is enough here, whatever its code; Wait is what judges the status.
    if (!exited) return Fail("transport plugin graceful shutdown timed out");
    return Ok();
  }
  core::TransportPluginSnapshot PathObservation() override { return {}; }

 private:
  std::unique_ptr<TransportPluginConn> conn_;
  std::mutex mu_;
  UniqueFd shut_;
  std::shared_ptr<Child> child_;
  std::shared_ptr<PluginChildCounts> counts_;
};

}  // namespace

// Opens the loopback socket first, because the child must be told its port, then starts the child
// and waits for its address. The caller gets the listener only after the child is ready.
Result<std::shared_ptr<core::TransportPluginListener>> ListenWithChild(const Context& ctx, std::string_view plugin,
                                                                       const PluginChildren& how,
                                                                       const std::shared_ptr<PluginChildCounts>& counts) {
  UniqueFd lfd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname writes it
  // back into a. Listening starts before the child does, so an early connection waits in the
  // queue.
  if (!lfd || ::bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd.get(), 4) != 0 ||
      ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return Fail("transport plugin session listener could not start");
  const int port = ntohs(a.sin_port);
  const std::string node = core::TransportPluginNode(ctx);
  std::vector<std::string> args{how.program};
  if (how.runtime == "pelorvane-stream-v1") {
    args.push_back("--pelorvane-plugin-v1");
  } else {
    args.insert(args.end(), {"--key=new", fmt::format("--serve={}", port)});
  }
  nlohmann::json control = {{"version", 1},
                            {"plugin_id", plugin},
                            {"operation", "listen"},
                            {"wire_protocol", 1},
                            {"listen_port", port},
                            {"endpoint", {{"address", ""}, {"port", 0}}}};
  const std::string log = logFor(how);
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  const pid_t pid = SpawnOnStdio(args, null.get(), log, childEnv(how, "listen", plugin, node, control));
  if (pid < 0) return Fail("transport plugin process could not start");
  // Child owns the process from here on: an early return below destroys it, which kills and reaps
  // the process.
  auto child = std::make_shared<Child>(pid, counts);
  // Listed before the wait, so a test can kill a child that is still starting; awaitReady then
  // reports the exit.
  noteStarted(counts, "listen", plugin, node, child);
  auto addr = awaitReady(ctx, *child, log, how, "transport plugin listener exited before readiness",
                         "transport plugin listener startup timed out", "transport plugin listener cancelled");
  if (!addr) return Fail(addr.error());
  return std::make_shared<ChildListener>(std::move(lfd), std::move(child),
                                         core::TransportPluginEndpoint{*addr, port, node}, counts, how, plugin);
}

Result<std::shared_ptr<core::TransportPluginStream>> DialWithChild(const Context& ctx, std::string_view plugin,
                                                                   const core::TransportPluginEndpoint& e,
                                                                   const PluginChildren& how,
                                                                   const std::shared_ptr<PluginChildCounts>& counts) {
  // Rejected before any socket or process is made. Ports 1 and 65535 are the outermost ones
  // accepted.
  if (e.Port < 1 || e.Port > 65535 || e.Address.empty()) return Fail("invalid transport plugin session endpoint");
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("transport plugin input pipe failed");
  UniqueFd mine(sv[0]), theirs(sv[1]);
  std::vector<std::string> args{how.program};
  if (how.runtime == "pelorvane-stream-v1") {
    args.push_back("--pelorvane-plugin-v1");
  } else {
    args.insert(args.end(), {"--key=new", e.Address, std::to_string(e.Port)});
  }
  nlohmann::json control = {{"version", 1},
                            {"plugin_id", plugin},
                            {"operation", "dial"},
                            {"wire_protocol", 1},
                            {"endpoint", {{"address", e.Address}, {"port", e.Port}}}};
  if (!e.RelayNodeID.empty()) control["endpoint"]["node_id"] = e.RelayNodeID;
  const std::string log = logFor(how);
  const pid_t pid = SpawnOnStdio(args, theirs.get(), log, childEnv(how, "dial", plugin, e.RelayNodeID, control));
  // The child has its own copy. If this one stayed open, reading from mine would not reach end of
  // file when the child exits.
  theirs.reset();
  if (pid < 0) return Fail("transport plugin process could not start");
  auto child = std::make_shared<Child>(pid, counts);
  noteStarted(counts, "dial", plugin, e.RelayNodeID, child);
  // The other runtime is not waited for: the stream is returned at once, and a child that fails
  // later shows it through the stream or Wait.
  if (how.runtime == "pelorvane-stream-v1") {
    auto ready = awaitReady(ctx, *child, log, how, "transport plugin control handshake failed",
                            "transport plugin control handshake timed out", "context canceled");
    if (!ready) {
      // A cancelled context reports its own error in place of the handshake text.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(ready.error());
    }
  }
  // Three descriptors share the one socket: two go to FdConn, and this one lets GracefulClose shut
  // down writing without reaching into the connection.
  UniqueFd shut(::dup(mine.get()));
  UniqueFd w(::dup(mine.get()));
  auto opened = FdConn::Open(std::move(mine), std::move(w));
  if (!opened) return Fail(opened.error());
  std::unique_ptr<TransportPluginConn> conn = std::move(*opened);
  if (how.stream) conn = how.stream("dial", plugin, std::move(conn));
  return std::make_shared<ChildStream>(std::move(conn), std::move(shut), std::move(child), counts);
}

}  // namespace pelorvane::testing
