// What the data-channel benches share: process CPU time, polling, and a bare
// reliable ordered channel between two of our peer connections on loopback
// moving a byte count in fixed-size messages under buffered-amount marks.
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_measure.h"
#include "core/webrtc/peer_connection.h"

namespace pelorvane::bench {

template <typename P>
bool waitUntil(P pred, std::chrono::seconds limit) {
  auto end = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::shared_ptr<core::webrtc::PeerConnection> makeLoopbackPeer() {
  using namespace core::webrtc;
  PeerConnectionConfig c;
  c.includeLoopback = true;
  c.sockets = std::make_shared<UdpSocketProvider>(std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")});
  auto pc = PeerConnection::Create(std::move(c));
  if (!pc) {
    std::fprintf(stderr, "peer connection: %s\n", pc.error().Message().c_str());
    std::exit(1);
  }
  return *pc;
}

// Trickles each peer's candidates to the other, opens a channel on a and
// runs the offer and answer; b's OnDataChannel gets the far end.
inline std::shared_ptr<core::webrtc::DataChannel> connectLoopbackPair(
    const std::shared_ptr<core::webrtc::PeerConnection>& a, const std::shared_ptr<core::webrtc::PeerConnection>& b,
    std::string label) {
  using namespace core::webrtc;
  std::weak_ptr<PeerConnection> wa = a, wb = b;
  a->OnIceCandidate([wb](const std::optional<IceCandidateInit>& c) {
    if (auto t = wb.lock()) (void)t->AddIceCandidate(c ? *c : IceCandidateInit{});
  });
  b->OnIceCandidate([wa](const std::optional<IceCandidateInit>& c) {
    if (auto t = wa.lock()) (void)t->AddIceCandidate(c ? *c : IceCandidateInit{});
  });
  auto tx = *a->CreateDataChannel(std::move(label));
  auto offer = *a->CreateOffer();
  (void)a->SetLocalDescription(offer);
  (void)b->SetRemoteDescription(offer);
  auto answer = *b->CreateAnswer();
  (void)b->SetLocalDescription(answer);
  (void)a->SetRemoteDescription(answer);
  return tx;
}

// Seconds to move `total` bytes in `chunk`-byte messages between two of our
// peers, each message sent by send(tx, payload) once it found room (false:
// the send failed), after prepare(tx); a negative value on failure.
template <typename Prepare, typename SendOne>
double channelSeconds(size_t total, size_t chunk, Prepare prepare, SendOne send) {
  using namespace core::webrtc;
  auto a = makeLoopbackPeer(), b = makeLoopbackPeer();
  std::atomic<size_t> received{0};
  std::atomic<bool> gotChannel{false};
  std::shared_ptr<DataChannel> rx;
  std::mutex rxMu;
  b->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    ch->OnMessage([&](std::span<const uint8_t> d, bool) { received += d.size(); });
    std::lock_guard lk(rxMu);
    rx = ch;
    gotChannel = true;
  });
  auto tx = connectLoopbackPair(a, b, "bench");
  if (!waitUntil([&] { return tx->State() == DataChannelState::Open && gotChannel; }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "our channel did not open\n");
    return -1;
  }
  prepare(*tx);
  std::vector<uint8_t> payload(chunk, 0x5a);
  auto start = Steady::now();
  for (size_t sent = 0; sent < total; sent += chunk) {
    if (!send(*tx, payload)) {
      std::fprintf(stderr, "send failed\n");
      return -1;
    }
  }
  if (!waitUntil([&] { return received.load() >= total; }, std::chrono::seconds(300))) {
    std::fprintf(stderr, "our transfer stalled at %zu bytes\n", received.load());
    return -1;
  }
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  (void)a->Close();
  (void)b->Close();
  return secs;
}

// The sender waits above `high` buffered bytes until `low` (the channel's
// buffered-amount-low event).
inline double bareChannelSeconds(size_t total, size_t chunk, size_t high, size_t low) {
  using namespace core::webrtc;
  std::mutex mu;
  std::condition_variable cv;
  auto prepare = [&](DataChannel& tx) {
    tx.SetBufferedAmountLowThreshold(low);
    tx.OnBufferedAmountLow([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
  };
  return channelSeconds(total, chunk, prepare, [&](DataChannel& tx, const std::vector<uint8_t>& payload) {
    while (tx.BufferedAmount() > high) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return tx.BufferedAmount() <= low; });
    }
    return bool(tx.Send(payload));
  });
}

// The sender sleeps `poll` at a time while more than `limit` bytes are
// buffered (how a plugin wire's carrier writes).
inline double polledChannelSeconds(size_t total, size_t chunk, size_t limit, std::chrono::microseconds poll) {
  using namespace core::webrtc;
  return channelSeconds(total, chunk, [](DataChannel&) {}, [&](DataChannel& tx, const std::vector<uint8_t>& payload) {
    while (tx.BufferedAmount() > limit) std::this_thread::sleep_for(poll);
    return bool(tx.Send(payload));
  });
}

// The UDP counters of this namespace: receive-buffer drops cost SCTP retransmissions.
struct UdpDrops {
  long rcvbufErrors = 0, inErrors = 0, outDatagrams = 0;
};
inline UdpDrops udpDrops() {
  UdpDrops d;
  std::FILE* f = std::fopen("/proc/self/net/snmp", "r");
  if (!f) return d;
  char names[1024], values[1024];
  while (std::fgets(names, sizeof names, f)) {
    if (std::strncmp(names, "Udp: ", 5) != 0 || !std::fgets(values, sizeof values, f)) continue;
    // Header line, then the values line in the same order.
    std::vector<std::string> n, v;
    for (char* t = std::strtok(names + 5, " \n"); t; t = std::strtok(nullptr, " \n")) n.emplace_back(t);
    for (char* t = std::strtok(values + 5, " \n"); t; t = std::strtok(nullptr, " \n")) v.emplace_back(t);
    for (size_t i = 0; i < n.size() && i < v.size(); ++i) {
      if (n[i] == "RcvbufErrors") d.rcvbufErrors = std::stol(v[i]);
      if (n[i] == "InErrors") d.inErrors = std::stol(v[i]);
      if (n[i] == "OutDatagrams") d.outDatagrams = std::stol(v[i]);
    }
    break;
  }
  std::fclose(f);
  return d;
}

}  // namespace pelorvane::bench
