// pv-test-plugin: one end of a plugin wire on standard input and output, the
// way a plugin program carries the wire between two clients.
//
//   pv-test-plugin --wire-peer=server --file=DEST --size=N [--resume=OFFSET]
//       ServerProbe, then ReceiveFile into DEST from OFFSET.
//   pv-test-plugin --wire-peer=client --file=SOURCE --size=N
//       ClientProbe, then SendFile of SOURCE.
//   Identity: --session= --nonce= --task= --offer= (test defaults otherwise).
//   --handoff allows the sender to hand the rest of the file to another
//   path; a receive that was handed off ends with status 0.
//
// As a carrier it is a plugin program that the plugin host starts:
//
//   pv-test-plugin --pelorvane-plugin-v1        (stream runtime; the request
//       in PELORVANE_PLUGIN_CONTROL, readiness on a "pelorvane-plugin-v1:" line)
//   pv-test-plugin --key=new --serve=P          (etcat-cli-v1 listen)
//   pv-test-plugin --key=new A Q                (etcat-cli-v1 dial)
//
// Listening, it opens a loopback rendezvous, connects to port P and
// publishes the rendezvous as its address; dialling, it joins the
// rendezvous of the address and carries standard input and output.
//
// Given a relay file (--relay-file=FILE before the etcat arguments) both
// ends meet through the relay instead: each connects to the file's
// "tcp://127.0.0.1:PORT" endpoint, and the listener never accepts on its
// rendezvous.
//
// PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT=N ends the program abruptly
// once N bytes moved through the stream (read and written together).
// PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE=FILE appends one line per wire
// frame header carried ("out|in kind value length").
// PELORVANE_TEST_CARRIER_READY_DELAY_MS=N reports readiness N ms late.
//   pv-test-plugin serve --key=new P           (tailcat-cli-v1 listen; its
//       addresses begin "tc-", etcat's "etc2-")
//
// PELORVANE_TEST_FAKE_TRANSPORT_CLI=SCRIPT changes what the carrier reports:
//   stamped            the address line carries a log time stamp
//   no-address         a listener reports nothing
//   invalid            a listener reports only an address that is not valid
//   invalid-then-valid an invalid address, then the real one
//   two-addresses      the real address, then another valid one
//   long-line-first    a 16,385-byte line, then the real address
//   control-wire2, control-other-id, control-4097
//                      stream runtime: only a readiness line with wire
//                      protocol 2, another plugin ID, or 4,097 bytes long
//   ready-no-address   stream runtime: "ready" without an address
//   relay-status       tailcat: a bootstrap relay line and a status report
//                      of one direct peer before the address
//   exit-3             ends at once with status 3
//   ignore-input       dialling, carries the stream but never ends when its
//                      input ends
//   env                dialling, writes its environment, its arguments and
//                      working folder and the SHA-256 of /proc/self/exe to
//                      standard output, closes it and ends with its input
//   no-echo            carries the stream but drops everything from the
//                      first probe echo frame on, its end included (a probe
//                      that never ends); no filler, no "stderr-drained"
// After a scripted report a listener writes 256 KiB of filler lines to
// standard error and then creates "stderr-drained" in its working folder,
// so a test knows the client has read past the report.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "support/test_plugin/test_plugin_identity.h"

extern char** environ;

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;

namespace {

// Cuts the program after a number of bytes.
class CuttingConn : public TransportPluginConn {
 public:
  CuttingConn(std::unique_ptr<TransportPluginConn> inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return count(inner_->Read(buf.first(clip(buf.size())))); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    return count(inner_->Write(buf.first(clip(buf.size()))));
  }
  Status Close() override { return inner_->Close(); }

 private:
  size_t clip(size_t n) const { return size_t(std::min<uint64_t>(n, left_)); }
  Result<size_t> count(Result<size_t> r) {
    if (r) left_ -= std::min<uint64_t>(*r, left_);
    if (left_ == 0) ::_exit(3);
    return r;
  }
  std::unique_ptr<TransportPluginConn> inner_;
  uint64_t left_;
};

int fail(std::string_view what, const Error& e) {
  std::fprintf(stderr, "pv-test-plugin: %.*s: %s\n", int(what.size()), what.data(), e.Message().c_str());
  return 1;
}

// ---- carrier ----

constexpr std::string_view kAddressPrefix = "pv-test-carrier-";
// What etcat and tailcat addresses begin with, before the carrier's own.
constexpr std::string_view kEtcatAddressPrefix = "etc2-";
constexpr std::string_view kTailcatAddressPrefix = "tc-";
constexpr std::string_view kAddressSuffix = "-rendezvous";

// Appends the frame headers of one direction to the trace file; with a
// kind to drop, nothing goes on from the first frame of that kind, not even
// the end of the stream.
class FrameTrace {
 public:
  FrameTrace(std::FILE* out, std::mutex* mu, const char* dir, int dropKind = -1)
      : out_(out), mu_(mu), dir_(dir), dropKind_(dropKind) {}
  bool active() const { return out_ != nullptr || dropKind_ >= 0; }
  bool dropping() const { return dropping_; }
  // How many of the n bytes go on.
  size_t feed(const uint8_t* p, size_t n) {
    if (dropping_) return 0;
    if (!active()) return n;
    const uint8_t* const start = p;
    const size_t all = n;
    size_t headerAt = 0;  // where the header being read began in this buffer
    while (n > 0) {
      if (skip_ > 0) {
        const size_t k = size_t(std::min<uint64_t>(skip_, n));
        skip_ -= k;
        p += k;
        n -= k;
        continue;
      }
      if (have_ == 0) headerAt = size_t(p - start);
      const size_t k = std::min(kFrameHeaderSize - have_, n);
      std::copy(p, p + k, header_ + have_);
      have_ += k;
      p += k;
      n -= k;
      if (have_ < kFrameHeaderSize) continue;
      have_ = 0;
      uint64_t value = 0;
      uint32_t length = 0;
      for (int i = 0; i < 8; i++) value = (value << 8) | header_[1 + i];
      for (int i = 0; i < 4; i++) length = (length << 8) | header_[9 + i];
      skip_ = length;
      if (out_) {
        std::lock_guard lk(*mu_);
        std::fprintf(out_, "%s %u %llu %u\n", dir_, unsigned(header_[0]), static_cast<unsigned long long>(value),
                     length);
        std::fflush(out_);
      }
      if (int(header_[0]) == dropKind_) {
        dropping_ = true;
        return headerAt;
      }
    }
    return all;
  }

 private:
  std::FILE* out_;
  std::mutex* mu_;
  const char* dir_;
  int dropKind_;
  bool dropping_ = false;
  uint8_t header_[kFrameHeaderSize] = {};
  size_t have_ = 0;
  uint64_t skip_ = 0;
};

std::atomic<uint64_t> carried{0};
uint64_t cutAfter = 0;  // 0: never
std::string relayFile;  // etcat's relay file, when given

// Ends out's writing side once in has ended.
void endOutput(int out, bool outIsSocket) {
  if (outIsSocket) {
    ::shutdown(out, SHUT_WR);
  } else {
    ::close(out);
  }
}

bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

constexpr size_t kSpliceChunk = size_t(1) << 20;

// Waits until fd can be read (or written); false when polling fails.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// One non-blocking splice, waiting while in is empty or out is full. A
// splice that slept would hold the pipe's lock, and the client's close of
// its end of the pipe would wait for it.
ssize_t spliceSome(int in, int out, size_t n) {
  for (;;) {
    const ssize_t r = ::splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (r >= 0 || (errno != EAGAIN && errno != EINTR)) return r;
    if (errno == EAGAIN && (!waitReady(in, POLLIN) || !waitReady(out, POLLOUT))) return -1;
  }
}

// Moves all of in to out in the kernel: directly when one is a pipe, else
// through a pipe of its own. False when nothing could be moved that way
// (the caller copies instead); true once in has ended or out has failed.
bool splicePump(int in, int out, bool outIsSocket) {
  UniqueFd hopRead, hopWrite;
  if (!isPipe(in) && !isPipe(out)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    hopRead.reset(p[0]);
    hopWrite.reset(p[1]);
    ::fcntl(hopWrite.get(), F_SETPIPE_SZ, int(kSpliceChunk));
  }
  const int firstOut = hopWrite ? hopWrite.get() : out;
  bool moved = false;
  for (;;) {
    ssize_t n = spliceSome(in, firstOut, kSpliceChunk);
    if (n < 0 && !moved && errno == EINVAL) return false;
    if (n <= 0) break;
    moved = true;
    while (hopRead && n > 0) {
      const ssize_t w = spliceSome(hopRead.get(), out, size_t(n));
      if (w <= 0) return true;
      n -= w;
    }
  }
  endOutput(out, outIsSocket);
  return true;
}

// Copies from in to out until in ends, then ends out's writing side.
void pump(int in, int out, bool outIsSocket, FrameTrace& trace) {
  // Nothing looks at the bytes: the kernel moves them.
  if (!cutAfter && !trace.active() && splicePump(in, out, outIsSocket)) return;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && waitReady(in, POLLIN)) continue;
    if (n <= 0) break;
    size_t len = size_t(n);
    if (cutAfter) {
      const uint64_t before = carried.fetch_add(len);
      if (before + len >= cutAfter) ::_exit(3);
    }
    len = trace.feed(buf, len);
    for (size_t off = 0; off < len;) {
      ssize_t w = ::write(out, buf + off, len - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN && waitReady(out, POLLOUT)) continue;
      if (w <= 0) return;
      off += size_t(w);
    }
  }
  if (!trace.dropping()) endOutput(out, outIsSocket);
}

int tcpListen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  *port = ntohs(a.sin_port);
  return fd;
}

int tcpConnect(int64_t port) {
  if (port < 1 || port > 65535) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// The rendezvous port of an address this program published; 0 when it is not one.
int64_t rendezvousPort(std::string_view address) {
  if (address.starts_with(kEtcatAddressPrefix)) address.remove_prefix(kEtcatAddressPrefix.size());
  if (address.starts_with(kTailcatAddressPrefix)) address.remove_prefix(kTailcatAddressPrefix.size());
  if (!address.starts_with(kAddressPrefix) || !address.ends_with(kAddressSuffix)) return 0;
  auto digits = address.substr(kAddressPrefix.size(), address.size() - kAddressPrefix.size() - kAddressSuffix.size());
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return std::strtoll(std::string(digits).c_str(), nullptr, 10);
}

constexpr size_t kMaxRelayFileBytes = 4096;

// The port of the relay file's loopback endpoint; 0 when the file is too
// long or holds none.
int64_t relayPort(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::string text(kMaxRelayFileBytes + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  if (have > kMaxRelayFileBytes) return 0;
  text.resize(have);
  constexpr std::string_view kEndpoint = "endpoints = [\"tcp://127.0.0.1:";
  const size_t at = text.find(kEndpoint);
  if (at == std::string::npos) return 0;
  const size_t from = at + kEndpoint.size();
  const size_t to = text.find("\"]", from);
  if (to == std::string::npos || to == from || to - from > 5) return 0;
  const std::string digits = text.substr(from, to - from);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int64_t port = std::strtoll(digits.c_str(), nullptr, 10);
  return port <= 65535 ? port : 0;
}

void streamReady(std::string_view pluginID, std::string_view address) {
  nlohmann::json ev = {{"version", 1}, {"plugin_id", pluginID}, {"wire_protocol", 1}, {"state", "ready"}};
  if (!address.empty()) ev["address"] = address;
  std::fprintf(stderr, "pelorvane-plugin-v1:%s\n", ev.dump().c_str());
  std::fflush(stderr);
}

std::string script() {
  const char* s = std::getenv("PELORVANE_TEST_FAKE_TRANSPORT_CLI");
  return s ? s : "";
}

void errLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Filler the client must read before "stderr-drained" appears.
void markDrained() {
  std::string filler;
  for (int i = 0; i < 4096; i++) filler += "filler line of sixty-four bytes, nothing to see here at all..\n";
  std::fwrite(filler.data(), 1, filler.size(), stderr);
  std::fflush(stderr);
  std::ofstream("stderr-drained") << "1\n";
}

std::string timeStamp() {
  std::time_t now = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&now));
  return buf;
}

void controlLine(std::string_view pluginID, int64_t wire, std::string_view address, size_t padTo = 0) {
  nlohmann::json ev = {{"version", 1}, {"plugin_id", pluginID}, {"wire_protocol", wire}, {"state", "ready"}};
  if (!address.empty()) ev["address"] = address;
  std::string line = "pelorvane-plugin-v1:" + ev.dump();
  if (padTo > line.size()) {
    ev["pad"] = "";
    const size_t base = ("pelorvane-plugin-v1:" + ev.dump()).size();
    ev["pad"] = std::string(padTo > base ? padTo - base : 0, 'p');
    line = "pelorvane-plugin-v1:" + ev.dump();
  }
  errLine(line);
}

// Writes what the program was given to standard output.
int printEnvironment(int argc, char** argv) {
  std::string out;
  for (char** e = environ; *e; e++) out += std::string("env ") + *e + "\n";
  for (int i = 0; i < argc; i++) out += std::string("arg ") + argv[i] + "\n";
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) out += std::string("cwd ") + cwd + "\n";
  std::ifstream exe("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(exe)), std::istreambuf_iterator<char>());
  out += "exe-sha256 " + Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  ::close(1);
  // The session ends when the client closes the program's input.
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

struct Carrier {
  bool stream = false;  // stream runtime, else etcat-cli-v1 or (tailcat) tailcat-cli-v1
  bool tailcat = false;
  std::string pluginID;
  bool listen = false;
  int64_t listenPort = 0;
  std::string address;
  int64_t port = 0;
};

// Carries both directions between a and b (b may be the standard streams).
int carry(int aIn, int aOut, bool aSocket, int bIn, int bOut, bool bSocket) {
  // Sockets do not block, so a splice never sleeps holding a pipe's lock.
  for (int fd : {aIn, aOut, bIn, bOut})
    if (!isPipe(fd)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::FILE* traceFile = nullptr;
  if (const char* t = std::getenv("PELORVANE_TEST_FAKE_TRANSPORT_CLI_TRACE"); t && *t) traceFile = std::fopen(t, "a");
  std::mutex traceMu;
  const int drop = script() == "no-echo" ? int(kProbeEcho) : -1;
  FrameTrace out(traceFile, &traceMu, "out", drop), in(traceFile, &traceMu, "in", drop);
  std::thread t([&] {
    pump(aIn, bOut, bSocket, out);
    // A dialling program ends with its session: standard input may never
    // end while the client waits for the peer.
    if (!bSocket && script() != "ignore-input") ::_exit(0);
  });
  pump(bIn, aOut, aSocket, in);
  if (!bSocket && script() == "ignore-input") {
    for (;;) ::pause();
  }
  t.join();
  if (traceFile) std::fclose(traceFile);
  return 0;
}

void readyDelay() {
  if (const char* d = std::getenv("PELORVANE_TEST_CARRIER_READY_DELAY_MS"); d && *d)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoll(d, nullptr, 10)));
}

int runCarrier(const Carrier& c) {
  readyDelay();
  if (const char* cut = std::getenv("PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT"); cut && *cut)
    cutAfter = std::strtoull(cut, nullptr, 10);
  if (c.listen) {
    uint16_t rport = 0;
    int rendezvous = tcpListen(&rport);
    if (rendezvous < 0) return fail("rendezvous", Error("listen failed"));
    int up = tcpConnect(c.listenPort);
    if (up < 0) return fail("listen port", Error("connect failed"));
    const std::string own = std::string(kAddressPrefix) + std::to_string(rport) + std::string(kAddressSuffix);
    const std::string address =
        c.stream ? own : std::string(c.tailcat ? kTailcatAddressPrefix : kEtcatAddressPrefix) + own;
    const std::string sc = script();
    const std::string marker = "Server listening with new address: ";
    if (c.stream) {
      if (sc == "control-wire2") {
        controlLine(c.pluginID, 2, address);
      } else if (sc == "control-other-id") {
        controlLine("another-plugin", 1, address);
      } else if (sc == "control-4097") {
        controlLine(c.pluginID, 1, address, 4097);
      } else if (sc == "ready-no-address") {
        controlLine(c.pluginID, 1, "");
      } else if (sc != "no-address") {
        streamReady(c.pluginID, address);
      }
    } else if (sc == "stamped") {
      errLine(timeStamp() + " " + marker + address);
    } else if (sc == "invalid") {
      errLine(marker + "not-a-valid-address");
    } else if (sc == "invalid-then-valid") {
      errLine(marker + "not-a-valid-address");
      errLine(marker + address);
    } else if (sc == "two-addresses") {
      errLine(marker + address);
      errLine(marker + (c.tailcat ? "tc-" : "etc2-") + "second-address-never-used");
    } else if (sc == "long-line-first") {
      errLine(std::string(16385, 'x'));
      errLine(marker + address);
    } else if (sc == "relay-status") {
      errLine(timeStamp() + " # Selected bootstrap relay relay-7, eu-west ");
      errLine(R"(status = {"Peer":{"k1":{"Active":true,"CurAddr":"127.0.0.1:9","RxBytes":11,"TxBytes":22}}})");
      errLine(marker + address);
    } else if (sc != "no-address") {
      errLine(marker + address);
    }
    if (!sc.empty() && sc != "no-echo") markDrained();
    if (!relayFile.empty()) {
      ::close(rendezvous);
      int relay = tcpConnect(relayPort(relayFile));
      if (relay < 0) return fail("relay", Error("connect failed"));
      return carry(relay, relay, true, up, up, true);
    }
    int peer = -1;
    while ((peer = ::accept4(rendezvous, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    ::close(rendezvous);
    if (peer < 0) return fail("rendezvous", Error("accept failed"));
    return carry(peer, peer, true, up, up, true);
  }
  if (c.stream && script().starts_with("control-")) {
    const std::string sc = script();
    controlLine(sc == "control-other-id" ? "another-plugin" : c.pluginID, sc == "control-wire2" ? 2 : 1, "",
                sc == "control-4097" ? 4097 : 0);
    markDrained();
    for (;;) ::pause();
  }
  int peer = tcpConnect(relayFile.empty() ? rendezvousPort(c.address) : relayPort(relayFile));
  if (peer < 0) return fail("dial", Error(c.address));
  if (c.stream) streamReady(c.pluginID, "");
  return carry(peer, peer, true, 0, 1, false);
}

// The stream runtime's request, or a usage error.
int streamCarrier() {
  const char* text = std::getenv("PELORVANE_PLUGIN_CONTROL");
  if (!text) return fail("control", Error("PELORVANE_PLUGIN_CONTROL missing"));
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || j.value("version", 0) != 1 || j.value("wire_protocol", 0) != 1)
    return fail("control", Error("invalid control request"));
  Carrier c;
  c.stream = true;
  c.pluginID = j.value("plugin_id", "");
  const std::string op = j.value("operation", "");
  c.listen = op == "listen";
  c.listenPort = j.value("listen_port", int64_t(0));
  if (auto ep = j.find("endpoint"); ep != j.end() && ep->is_object()) {
    c.address = ep->value("address", "");
    c.port = ep->value("port", int64_t(0));
  }
  if (!c.listen && op != "dial") return fail("control", Error("unknown operation"));
  return runCarrier(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (script() == "exit-3") return 3;
  // A private relay's arguments: etcat's relay file comes first, tailcat's
  // key file replaces "--key=new" (a tailcat carrier meets its peer directly).
  std::vector<char*> args(argv, argv + argc);
  if (args.size() > 1 && std::string_view(args[1]).starts_with("--relay-file=")) {
    relayFile = args[1] + std::strlen("--relay-file=");
    args.erase(args.begin() + 1);
  }
  static char keyNew[] = "--key=new";
  for (size_t i = 1; i < args.size(); i++)
    if (std::string_view(args[i]).starts_with("--key=")) args[i] = keyNew;
  const int carrierArgc = int(args.size());
  char** carrierArgv = args.data();
  if (script() == "env" && argc >= 2 && std::string_view(argv[1]) != "serve" &&
      !std::string_view(argv[argc - 1]).starts_with("--serve=")) {
    if (const char* req = std::getenv("PELORVANE_PLUGIN_CONTROL")) {
      auto j = nlohmann::json::parse(req, nullptr, false);
      if (j.is_object()) streamReady(j.value("plugin_id", ""), "");
    }
    return printEnvironment(argc, argv);
  }
  {
    const int argc = carrierArgc;
    char** argv = carrierArgv;
    if (argc == 4 && std::string_view(argv[1]) == "serve" && std::string_view(argv[2]) == "--key=new") {
      Carrier c;
      c.tailcat = true;
      c.listen = true;
      c.listenPort = std::strtoll(argv[3], nullptr, 10);
      return runCarrier(c);
    }
    if (argc == 2 && std::string_view(argv[1]) == "--pelorvane-plugin-v1") return streamCarrier();
    if (argc >= 3 && std::string_view(argv[1]) == "--key=new") {
      Carrier c;
      std::string_view a2 = argv[2];
      if (argc == 3 && a2.starts_with("--serve=")) {
        c.listen = true;
        c.listenPort = std::strtoll(argv[2] + 8, nullptr, 10);
        return runCarrier(c);
      }
      if (argc == 4) {
        c.address = argv[2];
        c.port = std::strtoll(argv[3], nullptr, 10);
        return runCarrier(c);
      }
    }
  }
  std::string role, file;
  int64_t size = -1, resume = 0;
  bool handoff = false;
  TransportPluginIdentity id = testing::TestPluginIdentity(0);
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view key, std::string& out) {
      if (!a.starts_with(key)) return false;
      out = std::string(a.substr(key.size()));
      return true;
    };
    std::string v;
    if (a == "--handoff") {
      handoff = true;
      continue;
    }
    if (value("--wire-peer=", role) || value("--file=", file) || value("--session=", id.session_id) ||
        value("--nonce=", id.nonce) || value("--task=", id.task_id) || value("--offer=", id.offer_id)) {
      continue;
    }
    if (value("--size=", v)) {
      size = std::strtoll(v.c_str(), nullptr, 10);
    } else if (value("--resume=", v)) {
      resume = std::strtoll(v.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "pv-test-plugin: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if ((role != "server" && role != "client") || file.empty() || size < 0) {
    std::fprintf(stderr, "usage: pv-test-plugin --wire-peer=server|client --file=PATH --size=N [--resume=N]\n");
    return 2;
  }
  id.file_size = size;

  auto fd = FdConn::Open(UniqueFd(::dup(0)), UniqueFd(::dup(1)));
  if (!fd) return fail("stream", fd.error());
  std::unique_ptr<TransportPluginConn> conn = std::move(*fd);
  if (const char* cut = std::getenv("PELORVANE_TEST_FAKE_TRANSPORT_CLI_DISCONNECT"); cut && *cut) {
    conn = std::make_unique<CuttingConn>(std::move(conn), std::strtoull(cut, nullptr, 10));
  }
  TransportPluginWire wire(std::move(conn));
  if (handoff) wire.EnableHandoff();
  const Context ctx = Context::Background();

  if (role == "server") {
    UniqueFd out(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!out) return fail("open destination", Error(file));
    if (auto st = wire.ServerProbe(ctx, id); !st) return fail("server probe", st.error());
    FdFile dest(out.get());
    if (auto st = wire.ReceiveFile(ctx, dest, size, resume); !st) {
      if (!errors::Is(st.error(), ErrTransportFileHandedOff)) return fail("receive", st.error());
      std::fprintf(stderr, "pv-test-plugin: handed off\n");
    }
  } else {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail("open source", Error(file));
    if (auto rtt = wire.ClientProbe(ctx, id); !rtt) return fail("client probe", rtt.error());
    FdFile source(in.get());
    if (auto st = wire.SendFile(ctx, source, size); !st) return fail("send", st.error());
  }
  wire.Close();
  return 0;
}
