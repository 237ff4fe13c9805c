// Data-channel throughput: TOTAL bytes (default 1 GiB) in 16 KiB messages over
// one reliable ordered channel between two of our peer connections on
// loopback, beside a plain TCP loopback copy of the same bytes, the same
// transfer between two libwebrtc peers (tests/interop/peer.js bench), and
// CHROMIUM_BYTES (default 256 MiB) from our stack to Debian's Chromium, from
// Chromium to our stack and between two Chromium peers
// (tests/interop/browser_peer.js), and WERIFT_BYTES (default 64 MiB) from our
// stack to werift beside the same between two werift peers
// (tests/interop/werift_peer.js), all in one run. Prints MB/s, the ratio to
// TCP, the CPU seconds per GiB of each of ours, TCP and the libwebrtc pair,
// peak RSS and the namespace's UDP receive-buffer drops per run (with their
// share of the datagrams sent meanwhile).
//
//   pv_datachannel_bench [TOTAL_BYTES [CHROMIUM_BYTES [WERIFT_BYTES]]]
//
// CHROMIUM_BYTES or WERIFT_BYTES 0 leaves out those runs; PV_BENCH_NO_LIBWEBRTC=1
// the libwebrtc pair (quick runs of ours beside TCP).
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "datachannel_pair.h"
#include "interop/node_peer.h"
#include "support/private_network.h"

using namespace pelorvane;
using namespace pelorvane::core::webrtc;
using namespace pelorvane::bench;

namespace {

constexpr size_t kChunk = 16 << 10;
const size_t kHigh = std::getenv("PV_BENCH_HIGH") ? std::stoull(std::getenv("PV_BENCH_HIGH")) : (4 << 20);
constexpr size_t kLow = 256 << 10;

// Seconds for our pair, or a negative value on failure.
double ours(size_t total) { return bareChannelSeconds(total, kChunk, kHigh, kLow); }

// Lines of JSON between the two processes: descriptions, candidates, and
// the receiver's report.
class LineLink {
 public:
  LineLink(int in, int out) : in_(in), out_(out) {}
  void send(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";
    std::lock_guard lk(mu_);
    for (size_t off = 0; off < line.size();) {
      ssize_t n = write(out_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // The next line, or null at the end of the stream.
  nlohmann::json next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto j = nlohmann::json::parse(buf_.substr(0, nl), nullptr, false);
        buf_.erase(0, nl + 1);
        if (!j.is_discarded()) return j;
        continue;
      }
      char chunk[4096];
      ssize_t n = read(in_, chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, size_t(n));
    }
  }

 private:
  int in_, out_;
  std::mutex mu_;
  std::string buf_;
};

nlohmann::json candidateLine(const std::optional<IceCandidateInit>& c) {
  return {{"candidate", c ? nlohmann::json::parse(IceCandidateInitToJson(*c)) : nlohmann::json(nullptr)}};
}

void applyLine(PeerConnection& pc, const nlohmann::json& j) {
  if (j.contains("sdp")) {
    (void)pc.SetRemoteDescription({j["type"], j["sdp"]});
  } else if (j.contains("candidate")) {
    auto c = j["candidate"].is_null() ? Result<IceCandidateInit>(IceCandidateInit{})
                                      : ParseIceCandidateInitJson(j["candidate"].dump());
    if (c) (void)pc.AddIceCandidate(*c);
  }
}

// The child's side: answers on stdin/stdout, counts `total` bytes, then
// reports its CPU seconds from the first message to the last and its peak RSS.
int receiverProcess(size_t total) {
  LineLink link(STDIN_FILENO, STDOUT_FILENO);
  auto pc = makeLoopbackPeer();
  pc->OnIceCandidate([&link](const std::optional<IceCandidateInit>& c) { link.send(candidateLine(c)); });
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  double cpuFirst = -1, cpuLast = 0;
  std::shared_ptr<DataChannel> rx;
  pc->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([&](std::span<const uint8_t> d, bool) {
      std::lock_guard lk(mu);
      if (cpuFirst < 0) cpuFirst = cpuSeconds();
      received += d.size();
      if (received >= total) {
        cpuLast = cpuSeconds();
        cv.notify_all();
      }
    });
    std::lock_guard lk(mu);
    rx = ch;
  });
  std::thread reader([&] {
    for (auto j = link.next(); !j.is_null(); j = link.next()) {
      applyLine(*pc, j);
      if (j.value("type", "") == "offer") {
        auto answer = pc->CreateAnswer();
        if (!answer) break;
        (void)pc->SetLocalDescription(*answer);
        link.send({{"type", answer->type}, {"sdp", answer->sdp}});
      }
    }
    // The parent closed its end: nothing more will come.
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  reader.detach();
  std::unique_lock lk(mu);
  cv.wait_for(lk, std::chrono::seconds(600), [&] { return received >= total; });
  const bool done = received >= total;
  link.send({{"received", received}, {"cpuSeconds", done ? cpuLast - cpuFirst : 0.0}, {"maxRssKiB", peakRssKiB()}});
  lk.unlock();
  (void)pc->Close();
  std::fflush(nullptr);
  // The reader may still be blocked on stdin: leave without joining it.
  std::_Exit(done ? 0 : 1);
}

struct TwoProcessRun {
  double seconds = -1, senderCpu = 0, receiverCpu = 0;
  long senderRssKiB = 0, receiverRssKiB = 0;
};

// Our peer (offerer, sender) here and the receiver in a child started from
// this program: `total` bytes under the same marks as ours().
TwoProcessRun twoProcesses(const char* self, size_t total) {
  TwoProcessRun r;
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return r;
  const std::string count = std::to_string(total);
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    execl(self, self, "--receiver", count.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  LineLink link(fromChild[0], toChild[1]);
  auto pc = makeLoopbackPeer();
  pc->OnIceCandidate([&link](const std::optional<IceCandidateInit>& c) { link.send(candidateLine(c)); });
  auto tx = *pc->CreateDataChannel("bench");
  auto offer = *pc->CreateOffer();
  (void)pc->SetLocalDescription(offer);
  link.send({{"type", offer.type}, {"sdp", offer.sdp}});
  std::mutex mu;
  std::condition_variable cv;
  nlohmann::json report;
  bool ended = false;
  Steady::time_point end;
  std::thread reader([&] {
    for (auto j = link.next(); !j.is_null(); j = link.next()) {
      if (j.contains("received")) {
        std::lock_guard lk(mu);
        end = Steady::now();
        report = j;
        break;
      }
      applyLine(*pc, j);
    }
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  });
  auto finish = [&] {
    close(toChild[1]);
    reader.join();
    close(fromChild[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    (void)pc->Close();
  };
  if (!waitUntil([&] { return tx->State() == DataChannelState::Open; }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "two processes: the channel did not open\n");
    kill(pid, SIGKILL);
    finish();
    return r;
  }
  tx->SetBufferedAmountLowThreshold(kLow);
  tx->OnBufferedAmountLow([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::vector<uint8_t> payload(kChunk, 0x5a);
  const double cpu0 = cpuSeconds();
  const auto start = Steady::now();
  for (size_t sent = 0; sent < total;) {
    if (tx->BufferedAmount() > kHigh) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return tx->BufferedAmount() <= kLow || ended; });
      if (ended) break;
      continue;
    }
    if (!tx->Send(payload)) break;
    sent += kChunk;
  }
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(600), [&] { return ended; });
  }
  r.senderCpu = cpuSeconds() - cpu0;
  r.senderRssKiB = peakRssKiB();
  finish();
  if (report.is_object() && report.value("received", size_t(0)) >= total) {
    r.seconds = std::chrono::duration<double>(end - start).count();
    r.receiverCpu = report.value("cpuSeconds", 0.0);
    r.receiverRssKiB = report.value("maxRssKiB", 0L);
  } else {
    std::fprintf(stderr, "two processes: the transfer did not complete\n");
  }
  return r;
}

double tcpCopy(size_t total) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    int s = accept(ls, nullptr, nullptr);
    std::vector<char> buf(kChunk);
    ssize_t n;
    while ((n = read(s, buf.data(), buf.size())) > 0) got += static_cast<size_t>(n);
    close(s);
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::vector<char> payload(kChunk, 0x5a);
  auto start = Steady::now();
  for (size_t sent = 0; sent < total;) {
    ssize_t n = write(c, payload.data(), payload.size());
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(c, SHUT_WR);
  reader.join();
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  close(c);
  close(ls);
  return got >= total ? secs : -1;
}

// Handles a standard peer's lines until pred holds (false after `limit`):
// descriptions and candidates go to pc, every event line to onEvent.
template <typename Pred>
bool pumpPeer(pelorvane::testing::NodePeer& node, PeerConnection& pc, Pred pred, std::chrono::seconds limit,
              const std::function<void(const nlohmann::json&)>& onEvent) {
  auto end = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > end) return false;
    auto line = node.Next(std::chrono::milliseconds(20));
    if (!line) continue;
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("sdp")) {
      (void)pc.SetRemoteDescription({j["sdp"]["type"], j["sdp"]["sdp"]});
    } else if (j.contains("candidate")) {
      auto cand = j["candidate"].is_null() ? Result<IceCandidateInit>(IceCandidateInit{})
                                           : ParseIceCandidateInitJson(j["candidate"].dump());
      if (cand) (void)pc.AddIceCandidate(*cand);
    } else if (j.contains("event")) {
      onEvent(j);
    }
  }
  return true;
}

// Our peer connection on the namespace's address, offering one channel to a
// standard peer; its candidates and the offer go to the peer.
std::pair<std::shared_ptr<PeerConnection>, std::shared_ptr<DataChannel>> offerTo(pelorvane::testing::NodePeer& node,
                                                                                 const std::string& label) {
  PeerConnectionConfig c;
  c.sockets = std::make_shared<UdpSocketProvider>(
      std::vector<IpAddress>{*IpAddress::Parse(pelorvane::testing::PrivateNetwork::kAddress)});
  auto pc = *PeerConnection::Create(std::move(c));
  pc->OnIceCandidate([&node](const std::optional<IceCandidateInit>& cand) {
    node.Send(cand ? "{\"candidate\":" + IceCandidateInitToJson(*cand) + "}" : std::string("{\"candidate\":null}"));
  });
  auto tx = *pc->CreateDataChannel(label);
  auto offer = *pc->CreateOffer();
  (void)pc->SetLocalDescription(offer);
  node.Send(SessionDescriptionToJson(offer));
  return {pc, tx};
}

struct ChromiumRuns {
  double toChromium = -1, fromChromium = -1;  // seconds
  long dropsTo = 0, dropsFrom = 0;
};

// Our peer connection (offerer) against browser_peer.js in sink mode: TOTAL
// bytes to Chromium, then TOTAL bytes back, on one channel.
ChromiumRuns chromium(size_t total) {
  ChromiumRuns r;
  using pelorvane::testing::NodePeer;
  if (!NodePeer::Available(NodePeer::kChromium)) return r;
  NodePeer node({"sink"}, NodePeer::kChromium);
  if (!node.Started()) return r;
  auto [pc, tx] = offerTo(node, "bench");
  std::atomic<size_t> received{0};
  tx->OnMessage([&](std::span<const uint8_t> d, bool) { received += d.size(); });
  size_t peerGot = 0;
  auto pump = [&](auto pred, std::chrono::seconds limit) {
    return pumpPeer(node, *pc, pred, limit, [&](const nlohmann::json& j) {
      if (j.value("event", "") == "received") peerGot = j.value("bytes", size_t(0));
    });
  };
  if (!pump([&] { return tx->State() == DataChannelState::Open; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "chromium: the channel did not open\n");
    return r;
  }
  node.Send("{\"cmd\":\"expect\",\"bytes\":" + std::to_string(total) + "}");
  std::vector<uint8_t> payload(kChunk, 0x5a);
  auto d0 = udpDrops();
  auto start = Steady::now();
  for (size_t n = 0; n < total;) {
    if (tx->BufferedAmount() > kHigh) {
      pump([&] { return tx->BufferedAmount() <= kLow; }, std::chrono::seconds(1));
      continue;
    }
    if (!tx->Send(payload)) return r;
    n += kChunk;
  }
  if (!pump([&] { return peerGot >= total; }, std::chrono::seconds(600))) return r;
  r.toChromium = std::chrono::duration<double>(Steady::now() - start).count();
  auto d1 = udpDrops();
  r.dropsTo = d1.rcvbufErrors - d0.rcvbufErrors;
  start = Steady::now();
  node.Send("{\"cmd\":\"blast\",\"label\":\"bench\",\"total\":" + std::to_string(total) +
            ",\"chunk\":" + std::to_string(kChunk) + "}");
  if (!pump([&] { return received.load() >= total; }, std::chrono::seconds(600))) return r;
  r.fromChromium = std::chrono::duration<double>(Steady::now() - start).count();
  r.dropsFrom = udpDrops().rcvbufErrors - d1.rcvbufErrors;
  (void)pc->Close();
  return r;
}

struct WeriftRun {
  double seconds = -1;
  long drops = 0, datagrams = 0;
};

// Our peer connection (offerer) to werift_peer.js in sink mode: TOTAL bytes
// in 64 KiB messages (werift's limit), done once werift's digest counts them all.
WeriftRun toWerift(size_t total) {
  WeriftRun r;
  using pelorvane::testing::NodePeer;
  if (!NodePeer::Available(NodePeer::kWerift)) return r;
  NodePeer node({"answer", "--sink"}, NodePeer::kWerift);
  if (!node.Started()) return r;
  auto [pc, tx] = offerTo(node, "file-transfer");
  size_t peerGot = 0;
  auto pump = [&](auto pred, std::chrono::seconds limit) {
    return pumpPeer(node, *pc, pred, limit, [&](const nlohmann::json& j) {
      if (j.value("event", "") == "digest") peerGot = j.value("bytes", size_t(0));
    });
  };
  if (!pump([&] { return tx->State() == DataChannelState::Open; }, std::chrono::seconds(30))) {
    std::fprintf(stderr, "werift: the channel did not open\n");
    return r;
  }
  const size_t chunk = 64 << 10;
  std::vector<uint8_t> payload(chunk, 0x5a);
  auto d0 = udpDrops();
  auto start = Steady::now();
  auto asked = Steady::now();
  auto ask = [&] {
    if (Steady::now() - asked < std::chrono::milliseconds(100)) return;
    node.Send(R"({"cmd":"digest","label":"file-transfer"})");
    asked = Steady::now();
  };
  for (size_t n = 0; n < total;) {
    if (tx->BufferedAmount() > kHigh) {
      pump([&] { return tx->BufferedAmount() <= kLow; }, std::chrono::seconds(1));
      continue;
    }
    if (!tx->Send(payload)) return r;
    n += chunk;
  }
  if (!pump([&] { ask(); return peerGot >= total; }, std::chrono::seconds(600))) return r;
  r.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  auto d1 = udpDrops();
  r.drops = d1.rcvbufErrors - d0.rcvbufErrors;
  r.datagrams = d1.outDatagrams - d0.outDatagrams;
  (void)pc->Close();
  return r;
}

// Two werift peers in one process (peer.js bench), with the namespace's drops.
WeriftRun weriftPair(size_t total) {
  WeriftRun r;
  using pelorvane::testing::NodePeer;
  if (!NodePeer::Available(NodePeer::kWerift)) return r;
  auto d0 = udpDrops();
  NodePeer node({"bench", std::to_string(total), std::to_string(64 << 10)}, NodePeer::kWerift);
  if (!node.Started()) return r;
  while (auto line = node.Next(std::chrono::seconds(600))) {
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.contains("mbps")) {
      r.seconds = j["seconds"].get<double>();
      break;
    }
  }
  auto d1 = udpDrops();
  r.drops = d1.rcvbufErrors - d0.rcvbufErrors;
  r.datagrams = d1.outDatagrams - d0.outDatagrams;
  return r;
}

// {"seconds","mbps"} of two Chromium peers in one page, or null.
nlohmann::json chromiumPair(size_t total) {
  using pelorvane::testing::NodePeer;
  if (!NodePeer::Available(NodePeer::kChromium)) return nullptr;
  NodePeer node({"bench", std::to_string(total), std::to_string(kChunk)}, NodePeer::kChromium);
  if (!node.Started()) return nullptr;
  while (auto line = node.Next(std::chrono::seconds(600))) {
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.contains("mbps")) return j;
  }
  return nullptr;
}

// {"seconds","mbps","maxRssKiB"} of the libwebrtc pair, or null.
nlohmann::json libwebrtc(size_t total) {
  if (!pelorvane::testing::NodePeer::Available()) return nullptr;
  pelorvane::testing::NodePeer node({"bench", std::to_string(total), std::to_string(kChunk)});
  if (!node.Started()) return nullptr;
  while (auto line = node.Next(std::chrono::seconds(600))) {
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j.contains("mbps")) return j;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--receiver") == 0) return receiverProcess(std::stoull(argv[2]));
  size_t total = argc > 1 ? std::stoull(argv[1]) : (size_t(1) << 30);
  total = total / kChunk * kChunk;
  size_t browserTotal = argc > 2 ? std::stoull(argv[2]) : (size_t(256) << 20);
  browserTotal = browserTotal / kChunk * kChunk;
  size_t weriftTotal = argc > 3 ? std::stoull(argv[3]) : (size_t(64) << 20);
  weriftTotal = weriftTotal / (64 << 10) * (64 << 10);
  std::string why;
  auto net = pelorvane::testing::PrivateNetwork::Enter(&why);
  if (!net) std::fprintf(stderr, "no private network namespace (%s): running on the host loopback\n", why.c_str());
  std::printf("transfer: %zu bytes in %zu-byte messages, one reliable ordered channel\n", total, kChunk);
  long rssBefore = peakRssKiB();
  double cpu0 = cpuSeconds();
  double o = ours(total);
  double cpuOurs = cpuSeconds() - cpu0;
  long rssOurs = peakRssKiB();
  long dropsOurs = udpDrops().rcvbufErrors;
  const TwoProcessRun two = twoProcesses("/proc/self/exe", total);
  cpu0 = cpuSeconds();
  double t = tcpCopy(total);
  double cpuTcp = cpuSeconds() - cpu0;
  bool withLibwebrtc = !std::getenv("PV_BENCH_NO_LIBWEBRTC");
  auto lw = withLibwebrtc ? libwebrtc(total) : nlohmann::json(nullptr);
  ChromiumRuns cr;
  nlohmann::json cp;
  if (browserTotal > 0) {
    cr = chromium(browserTotal);
    cp = chromiumPair(browserTotal);
  }
  double gib = double(total) / double(size_t(1) << 30);
  auto mbps = [&](double s) { return s > 0 ? total / s / 1e6 : 0.0; };
  std::printf("pelorvane data channel : %8.1f MB/s (%.2f s), peak RSS %ld KiB (before: %ld KiB), UDP rcvbuf drops %ld\n",
              mbps(o), o, rssOurs, rssBefore, dropsOurs);
  std::printf("  CPU time of both peers: %.2f s, %.2f s per GiB\n", cpuOurs, cpuOurs / gib);
  if (two.seconds > 0) {
    std::printf("pelorvane, two processes: %6.1f MB/s (%.2f s), peak RSS %ld / %ld KiB (sender / receiver)\n",
                mbps(two.seconds), two.seconds, two.senderRssKiB, two.receiverRssKiB);
    std::printf("  CPU: %.2f s per GiB (sender %.2f, receiver %.2f)\n", (two.senderCpu + two.receiverCpu) / gib,
                two.senderCpu / gib, two.receiverCpu / gib);
  } else {
    std::printf("pelorvane, two processes: failed\n");
  }
  std::printf("plain TCP loopback     : %8.1f MB/s (%.2f s), CPU %.2f s per GiB\n", mbps(t), t, cpuTcp / gib);
  if (o > 0 && t > 0) std::printf("ratio to TCP           : %8.3f\n", mbps(o) / mbps(t));
  if (two.seconds > 0 && t > 0) std::printf("  two processes        : %8.3f\n", mbps(two.seconds) / mbps(t));
  if (lw.is_object()) {
    double lm = lw["mbps"].get<double>();
    std::printf("libwebrtc pair (node)  : %8.1f MB/s (%.2f s), peak RSS %ld KiB, CPU %.2f s per GiB\n", lm,
                lw["seconds"].get<double>(), lw["maxRssKiB"].get<long>(), lw.value("cpuSeconds", 0.0) / gib);
    if (o > 0) std::printf("ratio to libwebrtc     : %8.3f\n", mbps(o) / lm);
  } else {
    std::printf("libwebrtc pair (node)  : not run (left out, tests/interop/node_modules missing or the peer failed)\n");
  }
  if (weriftTotal > 0) {
    WeriftRun ow = toWerift(weriftTotal), ww = weriftPair(weriftTotal);
    auto line = [&](const char* name, const WeriftRun& w) {
      if (w.seconds <= 0) return (void)std::printf("  %s : not run (werift missing, or the transfer failed)\n", name);
      std::printf("  %s : %8.2f MB/s (%.2f s), UDP rcvbuf drops %ld of %ld datagrams (%.2f%%)\n", name,
                  weriftTotal / w.seconds / 1e6, w.seconds, w.drops, w.datagrams,
                  w.datagrams > 0 ? 100.0 * double(w.drops) / double(w.datagrams) : 0.0);
    };
    std::printf("%zu bytes with werift (64 KiB messages):\n", weriftTotal);
    line("pelorvane -> werift", ow);
    line("werift -> werift   ", ww);
    if (ow.seconds > 0 && ww.seconds > 0) std::printf("  ratio                : %8.3f\n", ww.seconds / ow.seconds);
  }
  if (browserTotal == 0) return o > 0 ? 0 : 1;
  auto bmbps = [&](double s) { return s > 0 ? browserTotal / s / 1e6 : 0.0; };
  std::printf("%zu bytes with Chromium:\n", browserTotal);
  if (cr.toChromium > 0)
    std::printf("  pelorvane -> Chromium : %8.1f MB/s (%.2f s), UDP rcvbuf drops %ld\n", bmbps(cr.toChromium),
                cr.toChromium, cr.dropsTo);
  else
    std::printf("  pelorvane -> Chromium : not run (Chromium or playwright-core missing, or the transfer failed)\n");
  if (cr.fromChromium > 0)
    std::printf("  Chromium -> pelorvane : %8.1f MB/s (%.2f s), UDP rcvbuf drops %ld\n", bmbps(cr.fromChromium),
                cr.fromChromium, cr.dropsFrom);
  else
    std::printf("  Chromium -> pelorvane : not run\n");
  if (cp.is_object())
    std::printf("  Chromium pair         : %8.1f MB/s (%.2f s)\n", cp["mbps"].get<double>(), cp["seconds"].get<double>());
  else
    std::printf("  Chromium pair         : not run\n");
  return o > 0 ? 0 : 1;
}
