// Two ends of a plugin wire over a socketpair: a wire on one end and, on
// the other, either a second wire or a raw peer that writes and reads
// frames byte by byte the way a foreign client would.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core::pluginwire {

inline std::unique_ptr<TransportPluginConn> ConnOver(int fd) {
  auto c = FdConn::Open(UniqueFd(::dup(fd)), UniqueFd(fd));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

inline std::pair<int, int> SocketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// The peer's end as plain blocking bytes.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Bytes_(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
      ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      b += w;
      n -= size_t(w);
    }
  }
  void Send(uint8_t kind, uint64_t value, ByteView payload) {
    auto h = EncodeFrameHeader(kind, value, uint32_t(payload.size()));
    Bytes_(h.data(), h.size());
    Bytes_(payload.data(), payload.size());
  }
  void SendHeader(uint8_t kind, uint64_t value, uint32_t length) {
    auto h = EncodeFrameHeader(kind, value, length);
    Bytes_(h.data(), h.size());
  }
  bool ReadExactly(uint8_t* out, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, out, n);
      if (r <= 0) return false;
      out += r;
      n -= size_t(r);
    }
    return true;
  }
  // The next frame, or nullopt when the stream ended.
  std::optional<Frame> Read() {
    uint8_t h[kFrameHeaderSize];
    if (!ReadExactly(h, sizeof h)) return std::nullopt;
    Frame f;
    f.kind = h[0];
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | h[1 + i];
    uint32_t len = 0;
    for (int i = 0; i < 4; i++) len = (len << 8) | h[9 + i];
    f.value = int64_t(v);
    f.payload.resize(len);
    if (!ReadExactly(f.payload.data(), len)) return std::nullopt;
    return f;
  }
  // True when the wire closed its end: nothing more, end of stream.
  bool SeesEnd() {
    uint8_t b;
    for (;;) {
      ssize_t r = ::read(fd_, &b, 1);
      if (r <= 0) return true;
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file in memory. failWrites: every write fails.
class MemFile : public TransportPluginFile {
 public:
  MemFile() = default;
  explicit MemFile(Bytes b) : data(std::move(b)) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    std::lock_guard lk(mu);
    if (offset >= int64_t(data.size())) return size_t(0);
    size_t n = std::min(buf.size(), data.size() - size_t(offset));
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  }
  Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    std::lock_guard lk(mu);
    writes++;
    if (failWrites) return Fail("disk full");
    if (data.size() < size_t(offset) + buf.size()) data.resize(size_t(offset) + buf.size());
    std::memcpy(data.data() + offset, buf.data(), buf.size());
    return buf.size();
  }
  std::mutex mu;
  Bytes data;
  bool failWrites = false;
  int writes = 0;
};

inline Bytes RandomData(size_t n, uint32_t seed = 7) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

inline TransportPluginIdentity TestIdentity(int64_t size = 0) {
  return {"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "task-1", "offer-1", size};
}

// Opens wire as the probe server with the raw peer playing the client: a
// current client (chunk progress) or an older one (no options).
inline void OpenAsServer(TransportPluginWire& wire, RawPeer& peer, bool progress,
                         const TransportPluginIdentity& id = TestIdentity()) {
  std::thread client([&] {
    TransportPluginHello h;
    h.identity = id;
    h.request_chunk_progress = progress;
    peer.Send(kHello, 0, EncodeTransportPluginHello(h));
    auto reply = peer.Read();
    ASSERT_TRUE(reply.has_value());
    Bytes probe = RandomData(kProbeSize, 3);
    peer.Send(kProbe, 0, probe);
    auto echo = peer.Read();
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->payload, probe);
  });
  auto st = wire.ServerProbe(Context(), id);
  client.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(wire.ChunkProgress(), progress);
}

// A wire and a raw peer on the two ends of a socketpair.
struct WireAndPeer {
  std::unique_ptr<TransportPluginWire> wire;
  std::unique_ptr<RawPeer> peer;
};
inline WireAndPeer MakeWireAndPeer(std::shared_ptr<Clock> clock = nullptr) {
  auto [a, b] = SocketPair();
  return {std::make_unique<TransportPluginWire>(ConnOver(a), std::move(clock)), std::make_unique<RawPeer>(b)};
}

// Two wires ready for a file: with chunk progress both probed each other
// for the largest window, or (a smaller window) each end was opened by a
// raw peer that asked for or accepted just that; without, the server was opened by an
// older client and the client end is a fresh wire (no options).
struct WirePair {
  std::unique_ptr<TransportPluginWire> server, client;
};
inline WirePair MakeWirePair(bool progress, std::shared_ptr<Clock> clock = nullptr, int window = 1) {
  auto [a, b] = SocketPair();
  WirePair p;
  p.server = std::make_unique<TransportPluginWire>(ConnOver(a), clock);
  if (progress && window == kSupportedWindowChunks) {
    p.client = std::make_unique<TransportPluginWire>(ConnOver(b), clock);
    std::thread server([&] {
      auto st = p.server->ServerProbe(Context(), TestIdentity());
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    });
    auto rtt = p.client->ClientProbe(Context(), TestIdentity());
    server.join();
    EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();
  } else if (progress) {
    {
      RawPeer peer(::dup(b));
      std::thread client([&] {
        TransportPluginHello h;
        h.identity = TestIdentity();
        h.request_chunk_progress = true;
        h.request_window_chunks = window;
        peer.Send(kHello, 0, EncodeTransportPluginHello(h));
        ASSERT_TRUE(peer.Read().has_value());
        Bytes probe = RandomData(kProbeSize, 3);
        peer.Send(kProbe, 0, probe);
        ASSERT_TRUE(peer.Read().has_value());
      });
      auto st = p.server->ServerProbe(Context(), TestIdentity());
      client.join();
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    p.client = std::make_unique<TransportPluginWire>(ConnOver(b), clock);
    // The server wire made its end non-blocking; the raw peer reads it
    // blocking for the hand-shake and gives it back as it was.
    RawPeer peer(::dup(a));
    const int flags = ::fcntl(a, F_GETFL);
    ::fcntl(a, F_SETFL, flags & ~O_NONBLOCK);
    std::thread server([&] {
      auto hello = peer.Read();
      ASSERT_TRUE(hello.has_value());
      TransportPluginHello h;
      h.identity = TestIdentity();
      h.chunk_progress_accepted = true;
      h.window_chunks_accepted = window;
      peer.Send(kHelloReply, 0, EncodeTransportPluginHello(h));
      auto probe = peer.Read();
      ASSERT_TRUE(probe.has_value());
      peer.Send(kProbeEcho, 0, probe->payload);
    });
    auto rtt = p.client->ClientProbe(Context(), TestIdentity());
    server.join();
    ::fcntl(a, F_SETFL, flags);
    EXPECT_TRUE(rtt.has_value()) << rtt.error().Message();
  } else {
    RawPeer peer(::dup(b));
    OpenAsServer(*p.server, peer, false);
    p.client = std::make_unique<TransportPluginWire>(ConnOver(b), clock);
  }
  EXPECT_EQ(p.server->ChunkProgress(), progress);
  EXPECT_EQ(p.client->ChunkProgress(), progress);
  EXPECT_EQ(p.server->WindowChunks(), progress ? window : 1);
  EXPECT_EQ(p.client->WindowChunks(), progress ? window : 1);
  return p;
}

// What both ends of one transfer saw.
struct Outcome {
  Status send, receive;
  std::vector<int64_t> acks, commits, sendProgress, receiveProgress;
  bool confirmed = false;
};

struct Plan {
  int64_t size = 0;
  int64_t resume = 0;
  std::function<Status(int64_t)> ack;  // wrapped: records every offset
  std::function<Status(int64_t)> commit;
  std::function<Status()> confirm;
  bool handoff = false;
};

// Sends src (whose first size bytes are the file) to dest over a pair; a
// side that fails other than by a hand-off closes its wire.
inline Outcome Transfer(WirePair& p, TransportPluginSource& src, MemFile& dest, const Plan& r) {
  Outcome o;
  if (r.handoff) {
    p.client->EnableHandoff();
    p.server->EnableHandoff();
  }
  p.client->SetFileProgressHandler([&](int64_t v) { o.sendProgress.push_back(v); });
  p.server->SetFileProgressHandler([&](int64_t v) { o.receiveProgress.push_back(v); });
  std::thread receiver([&] {
    o.receive = p.server->ReceiveFile(
        Context(), dest, r.size, r.resume,
        [&](int64_t m) -> Status {
          o.commits.push_back(m);
          return r.commit ? r.commit(m) : Ok();
        },
        [&]() -> Status {
          o.confirmed = true;
          return r.confirm ? r.confirm() : Ok();
        });
    if (!o.receive && !errors::Is(o.receive.error(), ErrTransportFileHandedOff)) p.server->Close();
  });
  o.send = p.client->SendFile(Context(), src, r.size, [&](int64_t v) -> Status {
    o.acks.push_back(v);
    return r.ack ? r.ack(v) : Ok();
  });
  if (!o.send && !errors::Is(o.send.error(), ErrTransportFileHandedOff)) p.client->Close();
  receiver.join();
  return o;
}

}  // namespace pelorvane::core::pluginwire
