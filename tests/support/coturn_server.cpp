/*
 * Runs a real turnserver process for a test, with a throwaway certificate and its files in a
 * temporary folder. Start picks ports, spawns the server and probes it until UDP, TCP and the TLS
 * port all respond, trying again with new ports if that fails. pid_ is the state that ties this
 * together: above zero means a child that still has to be reaped, -1 means none. The destructor
 * stops the child and then removes the folder.
 */
#include "coturn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace pelorvane::testing {

namespace {

// Looks in these four folders only and does not read PATH.
bool onPath(const char* prog) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin", "/usr/sbin"})
    if (::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
  return false;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& logFile) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // After the open of 1, so that stderr lands in the same log as stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Blocks until the child ends; -1 covers both a failed start and death by a signal.
int runWait(const std::vector<std::string>& args, const std::string& logFile) {
  pid_t pid = spawn(args, logFile);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_in loopback(uint16_t port, const std::string& ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// Runs fn on a thread that has entered the network namespace (here when none).
template <typename F>
bool inNetns(const std::string& netns, F fn) {
  if (netns.empty()) return fn();
  bool result = false;
  // setns moves only the calling thread, so a short-lived one enters the namespace and the test's
  // thread stays where it was. Sockets that fn opens belong to the namespace entered.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // A namespace that cannot be opened or entered leaves result false, which the caller sees as a
    // failed probe.
    if (fd < 0) return;
    bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) result = fn();
  });
  // The thread writes result and uses fn by reference, so both have to stay alive until it is
  // done.
  t.join();
  return result;
}

// A port free for both UDP and TCP on 127.0.0.1 right now.
uint16_t freePort() {
  for (int attempt = 0; attempt < 50; attempt++) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // Binding to port 0 makes the kernel choose, say, 40001; getsockname puts that number in a,
    // and the UDP bind below then tries the same one while the TCP socket still holds it.
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(t);
      continue;
    }
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
  // Zero means that no attempt found a port free for both; Start checks for it.
  return 0;
}

// One plain STUN Binding request over UDP; true when anything answers.
bool stunAnswers(uint16_t port, const std::string& ip) {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(port, ip);
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ::sendto(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{s, POLLIN, 0};
  // A UDP send succeeds even when nobody listens, so only a reply within 200 ms counts.
  bool ok = ::poll(&p, 1, 200) == 1;
  ::close(s);
  return ok;
}

// A completed connect is enough; no TLS handshake is made, even on the TLS port.
bool tcpAccepts(uint16_t port, const std::string& ip) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port, ip);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool CoturnServer::Available() { return onPath("turnserver") && onPath("openssl"); }

std::unique_ptr<CoturnServer> CoturnServer::Start(CoturnOptions options, std::string* why) {
  auto failWith = [&](std::string w) -> std::unique_ptr<CoturnServer> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  if (!Available()) return failWith("turnserver or openssl not installed");
  std::unique_ptr<CoturnServer> s(new CoturnServer());
  s->options_ = std::move(options);
  char tmpl[] = "/tmp/pv_coturn_XXXXXX";
  if (!::mkdtemp(tmpl)) return failWith("mkdtemp failed");
  s->dir_ = tmpl;
  s->cert_ = s->dir_ + "/cert.pem";
  s->key_ = s->dir_ + "/key.pem";
  std::string log = s->dir_ + "/turnserver.log";
  // Has to come before the calls to front() below, which need at least one address.
  if (s->options_.listeningIps.empty()) return failWith("no listening address");
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < s->options_.listeningIps.size(); i++)
    san += (i ? ",IP:" : "IP:") + s->options_.listeningIps[i];
  if (runWait({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
               "-days", "2", "-subj", "/CN=" + s->options_.listeningIps.front(), "-addext", san, "-keyout", s->key_,
               "-out", s->cert_},
              s->dir_ + "/openssl.log") != 0)
    return failWith("openssl could not make a certificate");
  // freePort releases its ports before returning, so another process may take one before
  // turnserver binds it; a new attempt picks new ports. The loop ends as soon as pid_ holds a
  // running server.
  for (int attempt = 0; attempt < 3 && s->pid_ < 0; attempt++) {
    s->port_ = freePort();
    s->tlsPort_ = freePort();
    // Two separate calls can return the same number, and the plain and TLS listeners need
    // different ones.
    if (!s->port_ || !s->tlsPort_ || s->port_ == s->tlsPort_) continue;
    const auto& o = s->options_;
    std::vector<std::string> args;
    // The prefix starts the server inside the namespace, the same one the readiness probe enters.
    if (!o.netns.empty()) args = {"ip", "netns", "exec", o.netns};
    args.push_back("turnserver");
    for (const char* a : {"-n", "--no-cli", "--allow-loopback-peers", "--fingerprint"}) args.push_back(a);
    for (const auto& ip : o.listeningIps) args.push_back("--listening-ip=" + ip);
    // The first listening address is also the relay address, the certificate's CN and the one
    // probed for readiness.
    args.push_back("--relay-ip=" + o.listeningIps.front());
    if (o.noAuth) {
      args.push_back("--no-auth");
    } else {
      args.push_back("--lt-cred-mech");
      args.push_back("--user=" + o.user + ":" + o.password);
    }
    args.insert(args.end(), {"--realm=" + o.realm,
                                     "--listening-port=" + std::to_string(s->port_),
                                     "--tls-listening-port=" + std::to_string(s->tlsPort_),
                                     "--cert=" + s->cert_, "--pkey=" + s->key_, "--no-dtls",
                                     "--userdb=" + s->dir_ + "/turndb", "--pidfile=" + s->dir_ + "/turnserver.pid",
                                     "--log-file=stdout", "--simple-log", "--no-software-attribute"});
    s->pid_ = spawn(args, log);
    if (s->pid_ < 0) continue;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // The server has ended early and is now reaped. Setting pid_ to -1 ends the wait, lets the
      // outer loop try again and keeps stop() from signalling a pid that may be reused.
      if (::waitpid(s->pid_, &st, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        break;
      }
      const std::string& ip = o.listeningIps.front();
      // All three have to respond in the same round, since the listeners need not come up
      // together. The UDP probe goes first and waits up to 200 ms.
      if (inNetns(o.netns, [&] { return stunAnswers(s->port_, ip) && tcpAccepts(s->port_, ip) && tcpAccepts(s->tlsPort_, ip); })) {
        ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Reached after the 10 seconds ran out or the server ended; in the second case pid_ is -1 and
    // stop() does nothing.
    if (!ready) s->stop();
  }
  if (s->pid_ < 0) return failWith("turnserver did not start (see " + log + ")");
  return s;
}

// Asks with SIGTERM, waits up to 3 seconds and then uses SIGKILL. The child is reaped either way,
// and a second call does nothing because pid_ is -1 by then.
void CoturnServer::stop() {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int st = 0;
    // With WNOHANG, 0 means the child is still running; its pid means it has ended and been
    // reaped.
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

CoturnServer::~CoturnServer() {
  // Goes first, so that the server is no longer writing to the folder while it is removed.
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// UDP and TCP share port_, and only the "turns:" URL uses tlsPort_.
std::string CoturnServer::UdpUrl() const { return "turn:" + host() + ":" + std::to_string(port_) + "?transport=udp"; }
std::string CoturnServer::TcpUrl() const { return "turn:" + host() + ":" + std::to_string(port_) + "?transport=tcp"; }
std::string CoturnServer::TlsUrl() const { return "turns:" + host() + ":" + std::to_string(tlsPort_) + "?transport=tcp"; }
// No transport query here, as "stun:" URIs do not have one.
std::string CoturnServer::StunUrl() const { return "stun:" + host() + ":" + std::to_string(port_); }

}  // namespace pelorvane::testing
