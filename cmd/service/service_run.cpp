// The service itself: its state in the service manager, the command socket
// (one command per connection, the reply, then the close) and the relay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "config/deployment.h"
#include "config/headless_config.h"
#include "config/relay_settings.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/local_socket.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "service_parts.h"
#include "service_relay.h"
#include "service_room.h"

namespace pelorvane::service {

namespace fs = std::filesystem;
namespace rs = core::relayservice;
using namespace std::chrono_literals;

namespace {

// A command is one line of at most this many bytes, read within kCommandReadTimeout.
constexpr size_t kMaxCommandBytes = 64 * 1024;
// Commands are handled one at a time on the thread that also ticks the relay and checks for a
// stop. These two limits bound how long a slow client can hold up that loop.
constexpr Duration kCommandReadTimeout = 2s;
constexpr Duration kReplyWriteTimeout = 2s;
constexpr size_t kLogLinesKept = 2000;
constexpr int64_t kMaxLogLinesAsked = 500;
// A pause longer than this is cut to it.
constexpr int64_t kMaxPauseSeconds = 365LL * 24 * 3600;
// The longest wait for a connection, and so roughly how late an idle service notices a stop
// signal.
constexpr Duration kTickInterval = 250ms;
constexpr Duration kRelayTickInterval = 5s;
inline constexpr std::string_view kRelayListenVar = "PELORVANE_SERVICE_RELAY_LISTEN";

std::atomic<bool> gStop{false};
// Only stores a flag, since little else is allowed in a signal handler; the loop in Run polls it.
void onSignal(int) { gStop.store(true); }

std::string replyJSON(bool ok, std::string_view error) {
  JsonWriter w;
  w.BeginObject().Field("ok", ok).Field("error", error).EndObject();
  return w.str();
}

// Run's thread sets everything up, executes the commands and ticks the relay. mu_ guards cfg_ and
// logLines_, because the room's task also logs through this object. room_ is declared after relay_
// and so destroyed before it, which matters as the room holds a reference to the relay.
class Service {
 public:
  explicit Service(fs::path configPath) : configPath_(std::move(configPath)) {}

  int Run();

 private:
  void log(std::string_view line);
  std::string dispatch(std::string_view command);
  std::string status();
  std::string configure(std::string_view arg);
  std::string reload();
  // Loads the config file and applies it to the relay and the room.
  std::string applyConfigFile(const std::string& logLine);
  std::string logs(std::string_view arg);
  void handle(UniqueFd conn);

  const fs::path configPath_;
  const platform::SystemRoots roots_ = platform::CurrentSystemRoots();
  std::mutex mu_;
  config::HeadlessConfig cfg_;
  std::deque<std::string> logLines_;
  std::unique_ptr<ServiceRelay> relay_;
  std::unique_ptr<ServiceRoom> room_;
  std::string clientID_;
};

// Takes mu_, so it must not be called with that lock held. The line goes to standard error before
// the lock is taken.
void Service::log(std::string_view line) {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The format gives 19 characters and a NUL, such as "2031-04-05 06:07:08", in local time.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = fmt::format("[{}] {}", stamp, line);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::lock_guard lk(mu_);
  logLines_.push_back(std::move(text));
  while (logLines_.size() > kLogLinesKept) logLines_.pop_front();
}

// Ready can be set unconditionally: commands are served only from Run's loop, which starts after
// the whole setup has succeeded.
std::string Service::status() {
  rs::headlessRuntimeIPCStatus s;
  s.OK = true;
  s.Ready = true;
  {
    std::lock_guard lk(mu_);
    s.GroupKey = cfg_.GroupKey;
    s.ServerHost = cfg_.ServerHost;
  }
  s.Version = std::string(config::kBuildVersion);
  s.ClientID = clientID_;
  s.Relay = relay_->Live();
  s.Stats = relay_->Stats();
  s.Connected = room_->Connected();
  return rs::EncodeHeadlessRuntimeStatus(s);
}

// Decodes and writes the relay part, then loads the whole file again, so the running state comes
// from what is on disk. A payload that fails to decode changes nothing.
std::string Service::configure(std::string_view arg) {
  auto raw = Base64Decode(utf8::TrimSpace(arg));
  if (!raw) return replyJSON(false, "configure payload is not base64");
  auto relay = config::DecodeHeadlessRelayConfigJSON(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!relay) return replyJSON(false, relay.error().Message());
  // Checked there before anything is written.
  if (auto st = config::UpdateHeadlessRelayConfig(configPath_, *relay); !st) {
    return replyJSON(false, st.error().Message());
  }
  return applyConfigFile(
      fmt::format("relay configured: enabled={} max_slots={}", relay->RelayEnabled, relay->RelayMaxSlots));
}

std::string Service::reload() { return applyConfigFile("config reloaded"); }

std::string Service::applyConfigFile(const std::string& logLine) {
  auto loaded = config::LoadHeadlessConfig(configPath_);
  // A failed load leaves the running config in place, even when configure has just rewritten the
  // file.
  if (!loaded) return replyJSON(false, loaded.error().Message());
  {
    std::lock_guard lk(mu_);
    cfg_ = *loaded;
  }
  // The relay goes first because the room reads its live state when it joins or advertises. Apply
  // sends nothing if the room is unchanged, hence the explicit Advertise; after a fresh join that
  // call may find no connection yet, and the member task sends the capacity itself.
  relay_->Apply(*loaded);
  room_->Apply(*loaded);
  room_->Advertise();
  log(logLine);
  return replyJSON(true, "");
}

std::string Service::logs(std::string_view arg) {
  int64_t n = config::ParseConfigInt(arg, 40);
  // Zero and negative counts become 40, and 900 would be cut to 500.
  if (n <= 0) n = 40;
  if (n > kMaxLogLinesAsked) n = kMaxLogLinesAsked;
  std::string content;
  {
    std::lock_guard lk(mu_);
    // With 2000 lines kept and 40 asked for, copying starts at index 1960; with only 10 kept it
    // starts at 0, which also avoids an unsigned underflow.
    const size_t from = logLines_.size() > size_t(n) ? logLines_.size() - size_t(n) : 0;
    for (size_t i = from; i < logLines_.size(); i++) {
      // Each kept line begins with its time stamp, so content is empty only before the first line
      // and no separator leads the text.
      if (!content.empty()) content.push_back('\n');
      content += logLines_[i];
    }
  }
  JsonWriter w;
  w.BeginObject().Field("ok", true).Field("content", content).EndObject();
  return w.str();
}

std::string Service::dispatch(std::string_view command) {
  command = utf8::TrimSpace(command);
  // "pause 60" splits into "pause" and "60". Without a space, find returns npos, so the whole
  // command becomes the word and the argument stays empty.
  const size_t sp = command.find(' ');
  const std::string_view word = command.substr(0, sp);
  const std::string_view arg = sp == std::string_view::npos ? std::string_view() : command.substr(sp + 1);
  if (word == "status") return status();
  if (word == "configure") return configure(arg);
  if (word == "reload") return reload();
  if (word == "pause") {
    auto secs = config::ParseDecimalInt64(arg);
    if (!secs || *secs <= 0) return replyJSON(false, "pause needs a positive number of seconds");
    // The count is capped before the addition, so a huge number cannot overflow the sum. For
    // example, 99999999999 seconds becomes 31536000, which is 365 days.
    const int64_t until = int64_t(std::time(nullptr)) + std::min(*secs, kMaxPauseSeconds);
    relay_->SetPausedUntil(until);
    room_->Advertise();
    log(fmt::format("relay paused for {} s", std::min(*secs, kMaxPauseSeconds)));
    return replyJSON(true, "");
  }
  if (word == "resume") {
    // Zero is the value that stands for no pause; the room is then told the resulting capacity, as
    // after a pause.
    relay_->SetPausedUntil(0);
    room_->Advertise();
    log("relay resumed");
    return replyJSON(true, "");
  }
  if (word == "logs") return logs(arg);
  return replyJSON(false, "unknown command");
}

// Serves one connection and drops it on return. A refused peer, or one that sends no complete line
// in time, gets no reply.
void Service::handle(UniqueFd conn) {
  // Commands come from root or from the user the service was installed for.
  auto peer = platform::LocalSocketPeer(conn.get());
  if (!peer) return;
  uid_t owner = 0;
  {
    std::lock_guard lk(mu_);
    // An owner id that does not parse becomes 0, which leaves root as the only accepted user.
    owner = platform::ParseUserID(cfg_.OwnerSID).value_or(0);
  }
  if (peer->uid != 0 && peer->uid != owner) {
    log(fmt::format("command refused: uid {}", peer->uid));
    return;
  }
  auto line = platform::ReadLineUntil(conn.get(), kMaxCommandBytes, std::chrono::steady_clock::now() + kCommandReadTimeout);
  if (!line) return;
  const std::string reply = dispatch(*line);
  (void)platform::WriteAllUntil(conn.get(), reply, std::chrono::steady_clock::now() + kReplyWriteTimeout);
}

// Returns 0 after a requested stop and 1 when the start fails. The order is strict: the config is
// opened, the socket bound and the running state reported before privileges are dropped, and the
// config is parsed only afterwards.
int Service::Run() {
  platform::ServiceManager scm = platform::ServiceManager::ForRoots(roots_);
  const std::string name(rs::kHeadlessServiceName);
  // The result is ignored: a state that cannot be reported does not stop the service.
  auto reportState = [&](platform::ServiceRunState st) { (void)scm.ReportState(name, st, ::getpid()); };
  auto failed = [&](const Error& e) {
    log(fmt::format("service failed: {}", e));
    reportState(platform::ServiceRunState::Stopped);
    return 1;
  };

  // Both stop signals share one handler. SIGPIPE is ignored so that a client hanging up early
  // makes the write fail instead of ending the process.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  reportState(platform::ServiceRunState::StartPending);
  // Root only takes the socket and reads the files; the service runs as its
  // own unprivileged user. Started as another user, it stays that user.
  const bool root = ::geteuid() == 0 || ::getuid() == 0;
  auto user = platform::LookupServiceUser(platform::ServiceUserName());
  if (root && !user) return failed(Error::Wrap(user.error(), "refusing to run as root"));
  ::umask(022);
  // Root only opens the configuration (its owner may write it); it is read
  // and parsed after the drop.
  auto configFile = config::OpenHeadlessConfig(configPath_);
  if (!configFile) return failed(Error::Wrap(configFile.error(), "load config"));

  // The id is random for each start, so a restarted service appears in the room as a new member.
  auto id = UUID::NewV4();
  if (!id) return failed(id.error());
  clientID_ = "svc-" + id->String();
  // By default it asks for all IPv4 interfaces and a port picked by the system; a non-empty
  // environment variable replaces the address.
  std::string listen = "0.0.0.0:0";
  if (const char* v = std::getenv(std::string(kRelayListenVar).c_str()); v && *v) listen = v;
  relay_ = std::make_unique<ServiceRelay>(clientID_, listen, [this](std::string_view l) { log(l); });
  room_ = std::make_unique<ServiceRoom>(*relay_, [this](std::string_view l) { log(l); });

  const fs::path sock = roots_.headlessSocket;
  if (auto st = MkdirAll(sock.parent_path(), 0755); !st) return failed(st.error());
  // Any local user may connect with this mode; handle decides by the peer's uid whose commands are
  // run.
  auto ln = platform::ListenLocalSocket(sock, 0666);
  if (!ln) return failed(ln.error());
  // The service manager's folder is root's: "running" is written before the drop.
  reportState(platform::ServiceRunState::Running);
  if (auto st = platform::NotifyServiceReady(); !st) log(fmt::format("systemd notify failed: {}", st.error()));
  if (user) {
    if (auto st = platform::DropToServiceUser(*user); !st) return failed(Error::Wrap(st.error(), "drop privileges"));
  } else if (auto caps = platform::EffectiveCapabilities(); !caps || *caps != 0) {
    // Reached when no service user exists and the process is not root. Capabilities that cannot be
    // read are refused just like a non-zero set.
    return failed(Error("refusing to run with capabilities"));
  }
  auto loaded = config::ReadHeadlessConfig(configFile->get(), configPath_);
  configFile->reset();
  if (!loaded) return failed(Error::Wrap(loaded.error(), "load config"));
  {
    std::lock_guard lk(mu_);
    cfg_ = *loaded;
  }
  // cfg_ is read here without mu_ because this thread is the only one that writes it.
  relay_->Apply(cfg_);
  room_->Apply(cfg_);
  log(fmt::format("service running: version={} relay_enabled={} uid={}", config::kBuildVersion, cfg_.RelayEnabled,
                  ::getuid()));

  auto nextRelayTick = std::chrono::steady_clock::now() + kRelayTickInterval;
  while (!gStop.load()) {
    auto conn = platform::AcceptLocalSocket(ln->get(), std::chrono::steady_clock::now() + kTickInterval);
    if (conn) {
      handle(std::move(*conn));
    } else if (!errors::Is(conn.error(), platform::ErrLocalSocketTimeout)) {
      log(fmt::format("accept failed: {}", conn.error()));
      // Keeps a lasting accept error from spinning the loop and flooding the log.
      std::this_thread::sleep_for(kTickInterval);
    }
    if (std::chrono::steady_clock::now() >= nextRelayTick) {
      // Tick may change the listener, so the address is compared around it and the room hears of
      // it only when it differs.
      const std::string before = relay_->Live().listenAddr;
      relay_->Tick();
      if (relay_->Live().listenAddr != before) room_->Advertise();
      // Counted from now rather than from the missed time, so a long command is not followed by a
      // burst of ticks.
      nextRelayTick = std::chrono::steady_clock::now() + kRelayTickInterval;
    }
  }
  reportState(platform::ServiceRunState::StopPending);
  log("service stopping");
  ln->reset();
  (void)::unlink(sock.c_str());
  // The room stops before the relay, since its task calls into the relay until it has been joined.
  room_->Stop();
  relay_->Stop();
  reportState(platform::ServiceRunState::Stopped);
  return 0;
}

}  // namespace

int RunService(const std::string& configPath) {
  Service s{fs::path(configPath)};
  return s.Run();
}

}  // namespace pelorvane::service
