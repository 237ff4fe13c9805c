// What a volunteer relay sees and may do: tunnel relay blocks cross it
// sealed under the task's key, so the bytes it forwards hold no run of the
// file; a block it alters, moves or makes up fails to open; and a tunnel
// registers only under the ids of its own lease, so another member's lease
// cannot take a running transfer's stream over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <unordered_set>

#include "base/crypto.h"
#include "core/relay/relay_tunnel_lease.h"
#include "core/relay/tunnel_block.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "core/tunnel/client.h"
#include "core/tunnel/tunnel_fixture.h"
#include "support/plaintext_runs.h"
#include "support/temp_dir.h"

using namespace pelorvane;
using namespace pelorvane::core;
using namespace std::chrono_literals;
using pelorvane::testing::TempDir;
namespace tunnel = pelorvane::core::tunnel;

namespace {

constexpr int64_t MiB = 1024 * 1024;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char(rng());
  return s;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes keyOf(uint8_t fill) { return Bytes(32, fill); }

// A relay's own view: a TCP hop on loopback in front of a node that keeps
// every byte it passes on, both ways.
class RecordingHop {
 public:
  explicit RecordingHop(std::string target) : target_(std::move(target)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~RecordingHop() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    for (int s : open_) ::shutdown(s, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int s : open_) ::close(s);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(uint16_t(std::stoi(target_.substr(target_.rfind(':') + 1))));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(up);
        continue;
      }
      std::lock_guard lk(mu_);
      open_.push_back(c);
      open_.push_back(up);
      pumps_.emplace_back([this, c, up] { pump(c, up); });
      pumps_.emplace_back([this, c, up] { pump(up, c); });
    }
  }
  void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lk(mu_);
        seen_.append(buf, size_t(n));
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to, buf + done, size_t(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
  std::string seen_;
};

bool holdsARunOf(const std::string& seen, const std::string& file) { return pelorvane::testing::HoldsARunOf(seen, file); }

struct HoppedRelay {
  tunnel::testing::NodeServer node;
  RecordingHop hop{node.addr()};
  std::unique_ptr<tunnel::testing::TunnelPair> pair = std::make_unique<tunnel::testing::TunnelPair>(hop.addr(), 7, 8);
};

// One file from pair a to pair b through relays, sealed with the given keys.
TunnelRelayReceiveResult transfer(std::vector<HoppedRelay*> relays, const TempDir& dir, const std::string& content,
                                  const Bytes& sendKey, const Bytes& receiveKey, TunnelRelayUploadResult* sent) {
  {
    std::ofstream(dir / "source.bin", std::ios::binary).write(content.data(), std::streamsize(content.size()));
  }
  std::vector<TunnelRelayEndpoint> senders, receivers;
  for (size_t i = 0; i < relays.size(); i++) {
    auto& p = *relays[i]->pair;
    senders.push_back({"relay-" + std::to_string(i), p.a, p.b->ID, 1});
    receivers.push_back({"relay-" + std::to_string(i), p.b, p.a->ID, 1});
  }
  TunnelRelayReceiveParams p;
  p.DestPath = dir / "received.bin";
  p.FileSize = int64_t(content.size());
  p.ExpectedMD5 = Md5Hex(content);
  p.Endpoints = receivers;
  p.BlockKey = receiveKey;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 120s);
  p.Context = ctx;
  auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
  auto upload = std::async(std::launch::async, [&, c = ctx] {
    return TunnelRelayUpload(c, dir / "source.bin", int64_t(content.size()), 0, kTunnelRelayBlockSize, senders, nullptr, nullptr,
                             nullptr, sendKey);
  });
  // Either end failing ends the other (its tunnels close with the context).
  TunnelRelayReceiveResult r;
  bool haveReceive = false;
  for (;;) {
    if (!haveReceive && received.wait_for(10ms) == std::future_status::ready) {
      r = received.get();
      haveReceive = true;
      if (r.err) cancel();
    }
    if (upload.wait_for(10ms) == std::future_status::ready) break;
  }
  *sent = upload.get();
  if (sent->err) cancel();
  if (!haveReceive) r = received.get();
  cancel();
  return r;
}

}  // namespace

TEST(SealedTunnelRelay, TheRelaySeesNoRunOfTheFile) {
  const std::string content = randomBytes(size_t(5 * MiB + 12345), 17);
  {
    // The check finds the file in what an unsealed transfer leaves at the relay.
    TempDir dir;
    HoppedRelay r1, r2;
    TunnelRelayUploadResult sent;
    auto got = transfer({&r1, &r2}, dir, content, {}, {}, &sent);
    ASSERT_FALSE(sent.err) << sent.err.Message();
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_TRUE(holdsARunOf(r1.hop.seen() + r2.hop.seen(), content));
  }
  TempDir dir;
  HoppedRelay r1, r2;
  TunnelRelayUploadResult sent;
  auto got = transfer({&r1, &r2}, dir, content, keyOf(5), keyOf(5), &sent);
  ASSERT_FALSE(sent.err) << sent.err.Message();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(readAll(dir / "received.bin"), content);
  const std::string seen = r1.hop.seen() + r2.hop.seen();
  EXPECT_GT(seen.size(), content.size());
  EXPECT_FALSE(holdsARunOf(seen, content)) << "file bytes crossed the relay in the clear";
}

TEST(SealedTunnelRelay, AWrongKeyOrPlainBlocksFailToOpen) {
  const std::string content = randomBytes(size_t(3 * MiB), 23);
  struct Case {
    const char* rule;
    Bytes send, receive;
  } cases[] = {
      {"another key", keyOf(1), keyOf(2)},
      {"unsealed blocks where sealed are expected", {}, keyOf(2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TempDir dir;
    HoppedRelay r1;
    TunnelRelayUploadResult sent;
    auto got = transfer({&r1}, dir, content, c.send, c.receive, &sent);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(errors::Is(got.err, relaypath::ErrTunnelBlockSealed)) << got.err.Message();
    EXPECT_FALSE(std::filesystem::exists(dir / "received.bin"));
  }
  TempDir dir;
  HoppedRelay r1;
  TunnelRelayUploadResult sent;
  auto shortKey = transfer({&r1}, dir, content, Bytes(16, 1), keyOf(1), &sent);
  EXPECT_TRUE(errors::Is(sent.err, ErrTunnelBlockKey)) << sent.err.Message();
  EXPECT_TRUE(shortKey.err);
}

// A relay that rewrites a sealed block's place (and its digest to match)
// or its bytes gets it refused.
TEST(SealedTunnelRelay, AMovedOrAlteredBlockDoesNotOpen) {
  const Bytes key = keyOf(9);
  const std::string plain = randomBytes(1000, 3);
  const ByteView plainView(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  auto sealed = relaypath::SealTunnelRelayBlock(key, 2, 2000, 5, plainView);
  ASSERT_TRUE(sealed);
  auto gcm = AesGcm::New(key);
  ASSERT_TRUE(gcm);
  {
    Bytes copy = *sealed;
    auto opened = relaypath::OpenTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(copy));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->index, 2u);
    EXPECT_EQ(opened->offset, 2000u);
    EXPECT_EQ(opened->total, 5u);
    EXPECT_EQ(opened->payload.str(), plain);
  }
  struct Case {
    const char* rule;
    std::function<void(Bytes&)> change;
    const Error* want;
  } cases[] = {
      {"moved to another offset", [](Bytes& b) { b[8] ^= 1; }, &relaypath::ErrTunnelBlockSealed},
      {"given another index", [](Bytes& b) { b[4] ^= 1; }, &relaypath::ErrTunnelBlockSealed},
      {"given another total", [](Bytes& b) { b[16] ^= 1; }, &relaypath::ErrTunnelBlockSealed},
      {"a ciphertext byte flipped", [](Bytes& b) { b[relaypath::kSealedTunnelBlockPlainAt + 10] ^= 1; },
       &relaypath::ErrTunnelBlockSealed},
      {"cut short", [](Bytes& b) { b.resize(relaypath::kTunnelBlockHeaderSize + 20); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Bytes b = *sealed;
    c.change(b);
    // The relay fixes the digest up, so only the seal can tell.
    if (b.size() >= relaypath::kTunnelBlockHeaderSize + relaypath::kSealedTunnelBlockOverhead) {
      auto v = relaypath::DecodeTunnelRelayBlockView(ByteView(b.data(), b.size()));
      if (!v) {
        Bytes payload(b.begin() + relaypath::kTunnelBlockHeaderSize, b.end());
        uint32_t index = 0, total = 0;
        uint64_t offset = 0;
        std::memcpy(&index, b.data() + 4, 4);
        std::memcpy(&offset, b.data() + 8, 8);
        std::memcpy(&total, b.data() + 16, 4);
        relaypath::PutTunnelRelayBlockHeader(b.data(), index, offset, total, payload);
      }
    }
    auto opened = relaypath::OpenTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(b));
    ASSERT_FALSE(opened);
    if (c.want) {
      EXPECT_TRUE(errors::Is(opened.error(), *c.want)) << opened.error().Message();
    }
  }
}

// Tunnels at a relay are admitted under the leases the server assigned.
namespace {

struct LeasedRelay {
  std::mutex mu;
  relaypath::RelayTunnelLeaseTable leases;
  std::shared_ptr<tunnel::RelayNode> node = tunnel::NewRelayNode(0, 4);
  std::unique_ptr<tunnel::RelayListener> listener;
  std::thread serve;

  LeasedRelay() {
    auto ln = tunnel::NewRelayListener("127.0.0.1:0", node,
                                       tunnel::TunnelAdmitter([this](const tunnel::HandshakeReq& req)
                                                                  -> std::optional<std::string> {
                                         std::lock_guard lk(mu);
                                         if (!leases.AdmitsTunnel(req.token, req.task_id, "relay", req.tunnel_id,
                                                                  req.peer_tunnel, 1000))
                                           return std::nullopt;
                                         return req.task_id;
                                       }));
    EXPECT_TRUE(ln.has_value());
    listener = std::move(*ln);
    serve = std::thread([this] { (void)listener->Serve(); });
  }
  ~LeasedRelay() {
    listener->Close();
    serve.join();
  }
  void lease(const std::string& task, const std::string& token, uint64_t sender, uint64_t receiver) {
    common::RelayTunnelAssignPayload a;
    a.task_id = task;
    a.relay_client_id = "relay";
    a.relay_token = token;
    a.sender_tunnel_id = sender;
    a.recv_tunnel_id = receiver;
    std::lock_guard lk(mu);
    leases.Record(a, 1000);
  }
  Result<std::shared_ptr<tunnel::RelayTunnel>> dial(const std::string& task, const std::string& token, uint64_t own,
                                                    uint64_t peer) {
    tunnel::HandshakeReq r = tunnel::testing::TunnelReq(own, peer, token);
    r.task_id = task;
    return tunnel::DialRelayNode(listener->Addr(), r);
  }
};

}  // namespace

TEST(LeasedTunnels, AnotherLeaseCannotTakeARunningTransferOver) {
  LeasedRelay relay;
  relay.lease("task-a", "tok-a", 10, 11);
  relay.lease("task-b", "tok-b", 20, 21);
  // Task a's ends, by its own lease.
  auto a1 = relay.dial("task-a", "tok-a", 10, 11);
  auto a2 = relay.dial("task-a", "tok-a", 11, 10);
  ASSERT_TRUE(a1 && a2);

  struct Case {
    const char* rule;
    std::string task, token;
    uint64_t own, peer;
  } attacks[] = {
      {"task b's lease under task a's receiver", "task-b", "tok-b", 11, 10},
      {"task b's lease under task a's sender", "task-b", "tok-b", 10, 11},
      {"one of b's ids towards a's", "task-b", "tok-b", 20, 11},
      {"a's task named with b's token", "task-a", "tok-b", 11, 10},
      {"a tunnel naming itself", "task-a", "tok-a", 10, 10},
  };
  for (const auto& c : attacks) {
    SCOPED_TRACE(c.rule);
    auto t = relay.dial(c.task, c.token, c.own, c.peer);
    EXPECT_FALSE(t) << "admitted";
    if (t) (*t)->Close();
  }
  // A lease that names a's ids too (a replayed or faulty assignment) still
  // cannot replace a live registration of another lease.
  relay.lease("task-c", "tok-c", 10, 11);
  auto c1 = relay.dial("task-c", "tok-c", 11, 10);
  ASSERT_FALSE(c1);
  EXPECT_NE(c1.error().Message().find(tunnel::ErrRelayTunnelIdInUse.Message()), std::string::npos)
      << c1.error().Message();
  // b's own tunnels are fine.
  auto b1 = relay.dial("task-b", "tok-b", 20, 21);
  EXPECT_TRUE(b1);

  // a's transfer goes on and arrives identical.
  const std::string content = randomBytes(size_t(3 * MiB + 7), 31);
  TempDir dir;
  {
    std::ofstream(dir / "source.bin", std::ios::binary).write(content.data(), std::streamsize(content.size()));
  }
  TunnelRelayReceiveParams p;
  p.DestPath = dir / "received.bin";
  p.FileSize = int64_t(content.size());
  p.ExpectedMD5 = Md5Hex(content);
  p.Endpoints = {{"relay", *a2, 10, 1}};
  p.BlockKey = keyOf(4);
  auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
  auto sent = TunnelRelayUpload(Context::Background(), dir / "source.bin", int64_t(content.size()), 0, MiB,
                                {{"relay", *a1, 11, 1}}, nullptr, nullptr, nullptr, keyOf(4));
  ASSERT_FALSE(sent.err) << sent.err.Message();
  auto got = received.get();
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(readAll(dir / "received.bin"), content);
  (*a1)->Close();
  (*a2)->Close();
  if (b1) (*b1)->Close();
}
