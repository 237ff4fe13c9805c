// Shared pieces of the tunnel tests: a node listening on loopback with its
// Serve task, raw frame clients, connected socket pairs, a log capture and
// polling for an awaited state.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <dirent.h>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "core/tunnel/client.h"
#include "core/tunnel/frame.h"
#include "core/tunnel/relay_listener.h"
#include "core/tunnel/relay_node.h"
#include "core/tunnel/relay_probe.h"
#include "core/tunnel/tcp_conn.h"

namespace pelorvane {
// Errors in assertion messages.
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }
}  // namespace pelorvane

namespace pelorvane::core::tunnel::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or limit passes (generous: a verdict never
// depends on speed).
inline bool Eventually(const std::function<bool()>& pred, Duration limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Lines the node logs.
class LogCapture {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(std::string_view part) {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A node behind a loopback listener, served until the fixture ends.
struct NodeServer {
  LogCapture log;
  std::shared_ptr<RelayNode> node;
  std::unique_ptr<RelayListener> listener;
  std::thread serve;

  explicit NodeServer(int slots = 4, std::vector<RelayNodeOption> opts = {}, TokenValidator validate = nullptr,
                      RelayListenerOptions lopts = {}, int64_t rateMbps = 0,
                      std::string_view listenAddr = "127.0.0.1:0") {
    opts.push_back(WithRelayLog(log.sink()));
    node = NewRelayNode(rateMbps, slots, std::move(opts));
    auto ln = NewRelayListener(listenAddr, node, std::move(validate), lopts);
    EXPECT_TRUE(ln.has_value()) << ln.error();
    listener = std::move(*ln);
    serve = std::thread([this] { (void)listener->Serve(); });
  }
  ~NodeServer() {
    listener->Close();
    serve.join();
    listener.reset();
  }
  std::string addr() const { return listener->Addr(); }
};

inline HandshakeReq TunnelReq(uint64_t own, uint64_t peer, std::string token = "tok") {
  HandshakeReq r;
  r.client_id = "client-" + std::to_string(own);
  r.tunnel_id = own;
  r.peer_tunnel = peer;
  r.token = std::move(token);
  r.task_id = "task-1";
  return r;
}

// Two tunnels registered at the node that name each other.
struct TunnelPair {
  std::shared_ptr<RelayTunnel> a, b;
  TunnelPair(const std::string& addr, uint64_t idA, uint64_t idB) {
    auto ta = DialRelayNode(addr, TunnelReq(idA, idB));
    auto tb = DialRelayNode(addr, TunnelReq(idB, idA));
    EXPECT_TRUE(ta.has_value()) << ta.error();
    EXPECT_TRUE(tb.has_value()) << tb.error();
    if (ta) a = *ta;
    if (tb) b = *tb;
  }
  ~TunnelPair() {
    if (a) a->Close();
    if (b) b->Close();
  }
  // A payload each way arrives whole.
  bool forwards(const std::string& tag) {
    if (!a || !b) return false;
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      const std::string msg = tag + "-" + std::to_string(from->ID);
      if (!from->WriteRelayData(to->ID, Bytes(msg))) return false;
      auto got = to->ReadDirectData(30s);
      if (!got || Text(got->span()) != msg) return false;
    }
    return true;
  }
};

// A raw connection that writes whatever frames a test makes.
struct RawConn {
  std::unique_ptr<TcpConn> conn;
  explicit RawConn(const std::string& addr) {
    auto c = DialTcp(addr, 10s);
    EXPECT_TRUE(c.has_value()) << c.error();
    if (c) conn = std::move(*c);
  }
  Status send(uint32_t len, uint16_t mainType, uint16_t subType, std::span<const uint8_t> body = {}) {
    uint8_t h[kHeaderSize];
    EncodeHeader(Header{len, mainType, subType}, h);
    if (auto st = conn->Write(std::span<const uint8_t>(h, kHeaderSize)); !st) return st;
    return body.empty() ? Ok() : conn->Write(body);
  }
  // True when the other end closes the connection within limit (bytes it
  // sent before are skipped).
  bool closedByPeer(Duration limit = 30s) {
    conn->SetReadDeadline(std::chrono::steady_clock::now() + limit);
    uint8_t buf[4096];
    for (;;) {
      auto n = conn->Read(buf);
      if (!n) return !IsTimeout(n.error());
    }
  }
};

// Two connected ends of a local stream socket pair, as frame connections.
inline std::pair<std::shared_ptr<UnderlayTCP>, std::shared_ptr<UnderlayTCP>> SocketPair(int bufBytes = 0) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  if (bufBytes > 0) {
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
    }
  }
  return {std::make_shared<UnderlayTCP>(std::make_unique<TcpConn>(fds[0])),
          std::make_shared<UnderlayTCP>(std::make_unique<TcpConn>(fds[1]))};
}

// An honest probe of the relay at addr is answered (within 10 s).
inline bool ProbeAnswered(const std::string& addr) {
  common::RelayProbeCandidatePayload c;
  c.relay_client_id = "relay";
  c.relay_addr = addr;
  RelayProbeOptions o;
  o.Timeout = 10s;
  auto out = ProbeRelayCandidates(Context::Background(), {c}, o);
  return out.size() == 1 && out[0].reachable;
}

// Threads of this process now.
inline size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
  }
  return n;
}

// Resident memory of this process in bytes.
inline size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(::sysconf(_SC_PAGESIZE));
}

// Raises the descriptor limit to at least n (within the hard limit).
inline void RaiseFdLimit(rlim_t n) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (r.rlim_cur < n) {
    r.rlim_cur = std::min(n, r.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace pelorvane::core::tunnel::testing
