#include "core/relay/tunnel_relay_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "base/crypto.h"
#include "core/relay/tunnel_block.h"
#include "core/tunnel/tunnel_fixture.h"
#include "support/temp_dir.h"

using namespace pelorvane;
using namespace pelorvane::core;
using pelorvane::core::tunnel::testing::Eventually;
using pelorvane::core::tunnel::testing::NodeServer;
using pelorvane::core::tunnel::testing::TunnelPair;
using namespace std::chrono_literals;
using pelorvane::testing::TempDir;

namespace {

constexpr int64_t MiB = 1024 * 1024;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (size_t i = n - n % 8; i < n; i++) s[i] = char(rng());
  return s;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// Relays on loopback, each with one tunnel pair: a is the sender's end, b the receiver's.
struct Relays {
  std::vector<std::unique_ptr<NodeServer>> nodes;
  std::vector<std::unique_ptr<TunnelPair>> pairs;
  explicit Relays(int n) {
    for (int i = 0; i < n; i++) {
      nodes.push_back(std::make_unique<NodeServer>());
      pairs.push_back(std::make_unique<TunnelPair>(nodes.back()->addr(), 100 + 2 * i, 101 + 2 * i));
    }
  }
  std::vector<TunnelRelayEndpoint> senders(const std::vector<double>& weights = {}) const {
    std::vector<TunnelRelayEndpoint> out;
    for (size_t i = 0; i < pairs.size(); i++) {
      out.push_back({"relay-" + std::to_string(i), pairs[i]->a, pairs[i]->b->ID, i < weights.size() ? weights[i] : 1});
    }
    return out;
  }
  std::vector<TunnelRelayEndpoint> receivers() const {
    std::vector<TunnelRelayEndpoint> out;
    for (size_t i = 0; i < pairs.size(); i++) out.push_back({"relay-" + std::to_string(i), pairs[i]->b, pairs[i]->a->ID, 1});
    return out;
  }
  // Sends a crafted block from the sender's end of relay i.
  void send(size_t i, const Bytes& block) { ASSERT_TRUE(pairs[i]->a->WriteRelayData(pairs[i]->b->ID, block)); }
};

struct Checkpoints {
  std::mutex mu;
  std::vector<int64_t> offsets;
  std::function<Status(int64_t)> func() {
    return [this](int64_t off) {
      std::lock_guard lk(mu);
      offsets.push_back(off);
      return Ok();
    };
  }
  std::vector<int64_t> get() {
    std::lock_guard lk(mu);
    return offsets;
  }
};

// Flips one byte of the file in place, as a fault of the disk would.
void damageByte(const std::filesystem::path& p, int64_t at) {
  const int fd = ::open(p.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << p;
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd, &b, 1, off_t(at)), 1);
  b ^= 0x20;
  ASSERT_EQ(::pwrite(fd, &b, 1, off_t(at)), 1);
  ::close(fd);
}

// Block i of content in 1 MiB blocks.
Bytes mibBlock(const std::string& content, uint32_t i) {
  const uint32_t total = uint32_t(content.size() / MiB);
  return relaypath::EncodeTunnelRelayBlock(
      i, uint64_t(i) * MiB, total, ByteView(reinterpret_cast<const uint8_t*>(content.data()) + int64_t(i) * MiB, MiB));
}

TunnelRelayReceiveParams receiveParams(const TempDir& dir, const std::string& content,
                                       std::vector<TunnelRelayEndpoint> endpoints) {
  TunnelRelayReceiveParams p;
  p.DestPath = dir / "received.bin";
  p.FileSize = int64_t(content.size());
  p.ExpectedMD5 = Md5Hex(content);
  p.Endpoints = std::move(endpoints);
  return p;
}

}  // namespace

// Whole files through real tunnels at several relays of unequal weight arrive identical.
TEST(TunnelRelayTransfer, ThroughSeveralNodes) {
  struct Case {
    int nodes;
    std::vector<double> weights;
    int64_t size, block;
  } cases[] = {
      {2, {3, 1}, 64 * MiB, 2 * MiB},
      {3, {1, 0, 2.5}, 64 * MiB, 2 * MiB},
      {2, {1, 1}, 5 * MiB, 2 * MiB},  // a shorter last block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.size) + " bytes");
    TempDir dir;
    const std::string content = randomBytes(size_t(c.size), uint32_t(c.nodes * 7 + c.size));
    writeAll(dir / "source.bin", content);
    Relays relays(c.nodes);
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    std::atomic<int64_t> lastProgress{0};
    p.OnProgress = [&](int64_t bytes, double) { lastProgress = std::max(lastProgress.load(), bytes); };
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });

    std::vector<std::pair<int64_t, double>> progress;
    auto up = TunnelRelayUpload(Context(), dir / "source.bin", c.size, 0, c.block, relays.senders(c.weights), nullptr,
                                nullptr, [&](int64_t b, double pct) { progress.emplace_back(b, pct); });
    ASSERT_FALSE(up.err) << up.err;
    // Each block counts its own length.
    EXPECT_EQ(up.bytes, c.size);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), (std::pair<int64_t, double>{c.size, 100.0}));
    auto r = received.get();
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.bytes, c.size);
    EXPECT_EQ(lastProgress.load(), c.size);
    EXPECT_TRUE(readAll(dir / "received.bin") == content);
    EXPECT_FALSE(std::filesystem::exists(dir / "received.bin.tmp"));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "received.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The blocks each relay carries: index, absolute offset, total and length.
TEST(TunnelRelayTransfer, UploadPlan) {
  struct Case {
    const char* name;
    int64_t resume;
    std::vector<std::vector<std::string>> perRelay;  // "index@offset/total+length"
  } cases[] = {
      {"5 MiB in 2 MiB blocks over two equal relays", 0,
       {{"0@0/3+2097152", "2@4194304/3+1048576"}, {"1@2097152/3+2097152"}}},
      {"resumed at 4 MiB", 4 * MiB, {{"0@4194304/1+1048576"}, {}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string content = randomBytes(5 * MiB, 3);
    writeAll(dir / "source.bin", content);
    Relays relays(2);
    auto up = TunnelRelayUpload(Context(), dir / "source.bin", 5 * MiB, c.resume, 2 * MiB, relays.senders(), nullptr,
                                nullptr, nullptr);
    ASSERT_FALSE(up.err) << c.name << ": " << up.err;
    EXPECT_EQ(up.bytes, 5 * MiB - c.resume) << c.name;
    for (size_t i = 0; i < 2; i++) {
      std::vector<std::string> got;
      for (size_t k = 0; k < c.perRelay[i].size(); k++) {
        auto f = relays.pairs[i]->b->ReadDirectData(30s);
        ASSERT_TRUE(f) << c.name;
        auto b = relaypath::DecodeTunnelRelayBlock(f->span());
        ASSERT_TRUE(b) << c.name;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(b->payload.data()), b->payload.size()),
                  std::string_view(content).substr(b->offset, b->payload.size()));
        got.push_back(std::to_string(b->index) + "@" + std::to_string(b->offset) + "/" + std::to_string(b->total) +
                      "+" + std::to_string(b->payload.size()));
      }
      EXPECT_EQ(got, c.perRelay[i]) << c.name << " relay " << i;
    }
  }
}

TEST(TunnelRelayTransfer, UploadRefusals) {
  TempDir dir;
  writeAll(dir / "short.bin", std::string(1000, 'x'));
  Relays relays(1);
  auto ready = relays.senders();
  auto noPeer = ready;
  noPeer[0].PeerTunnelID = 0;
  struct Case {
    const char* name;
    int64_t size, resume;
    std::vector<TunnelRelayEndpoint> eps;
    std::function<bool()> terminated;
    std::string err;
  } cases[] = {
      {"no size", 0, 0, ready, nullptr, "invalid tunnel relay upload params"},
      {"resume beyond the end", 10, 11, ready, nullptr, "invalid tunnel relay upload params"},
      {"no peer tunnel", 1000, 0, noPeer, nullptr, "no tunnel relay endpoints ready"},
      {"file shorter than planned", 5000, 0, ready, nullptr, "unexpected EOF"},
      {"terminated", 1000, 0, ready, [] { return true; }, "stopped by test"},
  };
  for (const auto& c : cases) {
    auto up = TunnelRelayUpload(Context(), dir / "short.bin", c.size, c.resume, 0, c.eps, c.terminated,
                                [] { return std::string("stopped by test"); }, nullptr);
    ASSERT_TRUE(up.err) << c.name;
    EXPECT_EQ(up.err.Message(), c.err) << c.name;
  }
  // Nothing left to send.
  auto done = TunnelRelayUpload(Context(), dir / "short.bin", 1000, 1000, 0, {}, nullptr, nullptr, nullptr);
  EXPECT_FALSE(done.err);
  EXPECT_EQ(done.bytes, 0);
}

// Crafted blocks through real tunnels: which the receiver takes and which
// fail the run.
TEST(TunnelRelayTransfer, ReceiveRules) {
  const std::string content = randomBytes(3000, 9);
  // Payloads are cut from the content, padded for blocks reaching past its end.
  const std::string padded = content + std::string(2000, 'p');
  auto block = [&](uint32_t index, uint64_t offset, uint32_t total, size_t len) {
    return relaypath::EncodeTunnelRelayBlock(index, offset, total, ByteView(padded).str().substr(offset, len));
  };
  struct Send {
    size_t relay;
    Bytes bytes;
  };
  struct Case {
    const char* name;
    std::vector<Send> sends;
    std::string err;  // empty: the file arrives
    int64_t blockSize = 0;  // the sender's, when the receiver knows it
  } cases[] = {
      {"a block via two relays is written once",
       {{0, block(0, 0, 3, 1000)}, {1, block(0, 0, 3, 1000)}, {1, block(2, 2000, 3, 1000)}, {0, block(1, 1000, 3, 1000)}},
       ""},
      {"out of order", {{1, block(2, 2000, 3, 1000)}, {0, block(1, 1000, 3, 1000)}, {1, block(0, 0, 3, 1000)}}, ""},
      {"a total that changes", {{0, block(0, 0, 3, 1000)}, {0, block(1, 1000, 4, 1000)}},
       "invalid tunnel relay block index 1"},
      {"index not below the total", {{0, block(3, 0, 3, 1000)}}, "invalid tunnel relay block index 3"},
      {"same index elsewhere", {{0, block(0, 0, 3, 1000)}, {1, block(0, 1000, 3, 1000)}}, "inconsistent tunnel relay block"},
      {"below the contiguous end", {{0, block(0, 0, 3, 1000)}, {1, block(1, 500, 3, 1000)}}, "overlapping tunnel relay blocks"},
      {"overlapping a later block", {{0, block(2, 2000, 3, 1000)}, {1, block(1, 1500, 3, 1000)}},
       "overlapping tunnel relay blocks"},
      {"empty payload", {{0, block(0, 0, 3, 0)}}, "received block is outside the expected file"},
      {"beyond the end", {{0, block(0, 2500, 3, 1000)}}, "received block is outside the expected file"},
      {"more blocks than the block size allows", {{0, block(0, 0, 4, 1000)}}, "invalid tunnel relay block index 0",
       1000},
      {"payload above the block size", {{0, block(0, 0, 3, 1001)}}, "invalid tunnel relay block length", 1000},
      {"block size known, blocks as planned",
       {{0, block(0, 0, 3, 1000)}, {1, block(1, 1000, 3, 1000)}, {0, block(2, 2000, 3, 1000)}}, "", 1000},
      {"damaged", {{0, [&] { Bytes b = block(0, 0, 3, 1000); b[100] ^= 1; return b; }()}}, "block hash mismatch"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Relays relays(2);
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    p.BlockSize = c.blockSize;
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
    for (const auto& s : c.sends) relays.send(s.relay, s.bytes);
    auto r = received.get();
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err;
      EXPECT_EQ(r.bytes, 3000) << c.name;
      EXPECT_TRUE(readAll(dir / "received.bin") == content) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.Message(), c.err) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir / "received.bin")) << c.name;
    }
  }
}

// Checkpoints while reading fall on 2 MiB boundaries at least 16 MiB apart,
// the whole file's after verification; a wrong digest resets them to 0.
TEST(TunnelRelayTransfer, Checkpoints) {
  struct Case {
    const char* name;
    int64_t size;
    bool rightDigest;
    std::vector<int64_t> checkpoints;
  } cases[] = {
      {"40 MiB in order", 40 * MiB, true, {0, 16 * MiB, 32 * MiB, 40 * MiB}},
      {"digest mismatch", 3 * MiB, false, {0, 0}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string content = randomBytes(size_t(c.size), 11);
    writeAll(dir / "source.bin", content);
    Relays relays(1);
    Checkpoints cps;
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    if (!c.rightDigest) p.ExpectedMD5 = Md5Hex("something else");
    p.Checkpoint = cps.func();
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
    auto up = TunnelRelayUpload(Context(), dir / "source.bin", c.size, 0, MiB, relays.senders(), nullptr, nullptr,
                                nullptr);
    ASSERT_FALSE(up.err) << c.name << ": " << up.err;
    auto r = received.get();
    EXPECT_EQ(bool(r.err), !c.rightDigest) << c.name << ": " << r.err;
    EXPECT_EQ(errors::Is(r.err, ErrReceivedFileIntegrity), !c.rightDigest) << c.name << ": " << r.err;
    EXPECT_EQ(cps.get(), c.checkpoints) << c.name;
    EXPECT_EQ(std::filesystem::exists(dir / "received.bin"), c.rightDigest) << c.name;
  }
}

// The relay node goes away after 21 MiB: the run fails, checkpoints 20 MiB on
// its way out and keeps that prefix in the temporary file.
TEST(TunnelRelayTransfer, NodeClosedMidRun) {
  TempDir dir;
  const std::string content = randomBytes(40 * MiB, 12);
  Relays relays(1);
  Checkpoints cps;
  TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
  p.Checkpoint = cps.func();
  std::atomic<int64_t> got{0};
  p.OnProgress = [&](int64_t bytes, double) { got = bytes; };
  auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
  for (uint32_t i = 0; i < 21; i++) {
    relays.send(0, relaypath::EncodeTunnelRelayBlock(
                       i, uint64_t(i) * MiB, 40, ByteView(reinterpret_cast<const uint8_t*>(content.data()) + i * MiB, MiB)));
  }
  ASSERT_TRUE(Eventually([&] { return got.load() == 21 * MiB; }, 120s));
  relays.nodes.clear();
  auto r = received.get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.bytes, 21 * MiB);
  EXPECT_EQ(cps.get(), (std::vector<int64_t>{0, 16 * MiB, 20 * MiB}));
  const std::string kept = readAll(dir / "received.bin.tmp");
  ASSERT_GE(kept.size(), size_t(20 * MiB));
  EXPECT_TRUE(kept.substr(0, 20 * MiB) == content.substr(0, 20 * MiB));
  EXPECT_FALSE(std::filesystem::exists(dir / "received.bin"));
}

// A kept temporary file goes on from its resume offset; one that changed is refused.
TEST(TunnelRelayTransfer, Resume) {
  const std::string content = randomBytes(5 * MiB, 14);
  struct Case {
    const char* name;
    int64_t resume;
    bool touch;  // the temporary file changes after the caller looked at it
    std::string err;
  } cases[] = {
      {"from 4 MiB", 4 * MiB, false, ""},
      {"nothing left, no endpoints needed", 5 * MiB, false, ""},
      {"changed since", 4 * MiB, true, "tunnel receive checkpoint changed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeAll(dir / "source.bin", content);
    // A longer leftover is cut to the resume offset.
    writeAll(dir / "received.bin.tmp", content.substr(0, size_t(c.resume)) + "garbage");
    auto info = lstatPath(dir / "received.bin.tmp");
    ASSERT_TRUE(info);
    if (c.touch) writeAll(dir / "received.bin.tmp", content.substr(0, size_t(c.resume)) + "other garbage");
    Relays relays(c.resume < 5 * MiB ? 1 : 0);
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    p.ResumeBytes = c.resume;
    p.ExistingTemp = *info;
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
    if (c.err.empty() && c.resume < 5 * MiB) {
      auto up = TunnelRelayUpload(Context(), dir / "source.bin", 5 * MiB, c.resume, 2 * MiB, relays.senders(), nullptr,
                                  nullptr, nullptr);
      ASSERT_FALSE(up.err) << c.name;
    }
    auto r = received.get();
    if (c.err.empty()) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err;
      EXPECT_EQ(r.bytes, 5 * MiB - c.resume) << c.name;
      EXPECT_TRUE(readAll(dir / "received.bin") == content) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(r.err.Message(), c.err) << c.name;
    }
  }
}

TEST(TunnelRelayTransfer, ReceiveRefusals) {
  TempDir dir;
  Relays relays(1);
  struct Case {
    const char* name;
    std::function<void(TunnelRelayReceiveParams&)> change;
    std::string err;
  } cases[] = {
      {"no size", [](auto& p) { p.FileSize = 0; }, "invalid tunnel relay receive params"},
      {"no destination", [](auto& p) { p.DestPath.clear(); }, "invalid tunnel relay receive params"},
      {"resume without the temporary file", [](auto& p) { p.ResumeBytes = 1; }, "invalid tunnel relay receive params"},
      {"digest of 31 digits", [](auto& p) { p.ExpectedMD5.pop_back(); }, "invalid tunnel file digest"},
      {"checkpoints need a digest", [&](auto& p) {
         p.ExpectedMD5.clear();
         p.Checkpoint = [](int64_t) { return Ok(); };
       },
       "invalid tunnel file digest"},
      {"no endpoint", [](auto& p) { p.Endpoints.clear(); }, "no tunnel relay endpoints ready"},
      {"temporary file exists", [&](auto& p) { writeAll(p.DestPath.string() + ".tmp", "x"); }, "file already exists"},
      {"terminated", [](auto& p) { p.IsTerminated = [] { return true; }; }, "transfer_terminated"},
  };
  for (const auto& c : cases) {
    TunnelRelayReceiveParams p = receiveParams(dir, "0123456789", relays.receivers());
    c.change(p);
    auto r = TunnelRelayReceive(p);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_NE(r.err.Message().find(c.err), std::string::npos) << c.name << ": " << r.err;
    std::filesystem::remove(dir / "received.bin.tmp");
  }
}

// The digest is taken from the bytes in the file while blocks still come:
// blocks that fill a gap late still make the file whole, and a byte that
// changes in the file before the check reads it fails the run.
TEST(TunnelRelayTransfer, DigestFromTheFile) {
  const std::string content = randomBytes(24 * MiB, 15);
  auto range = [](uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; i++) v.push_back(i);
    return v;
  };
  auto join = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> rounds;  // blocks sent, one round in before the next
    int64_t damageAt;                           // changed after the first round; -1: none
  } cases[] = {
      {"a gap filled last", {join(range(16, 24), range(0, 8)), range(8, 16)}, -1},
      {"the first block last", {range(1, 24), {0}}, -1},
      {"a byte changed behind a missing first block", {range(1, 24), {0}}, 5 * MiB + 17},
      {"a byte changed behind a gap, the part before it complete", {join(range(9, 24), range(0, 8)), {8}},
       20 * MiB + 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Relays relays(1);
    Checkpoints cps;
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    p.Checkpoint = cps.func();
    std::atomic<int64_t> got{0};
    p.OnProgress = [&](int64_t bytes, double) { got = bytes; };
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
    int64_t sent = 0;
    for (size_t round = 0; round < c.rounds.size(); round++) {
      for (uint32_t i : c.rounds[round]) relays.send(0, mibBlock(content, i));
      sent += int64_t(c.rounds[round].size()) * MiB;
      if (round + 1 == c.rounds.size()) break;
      ASSERT_TRUE(Eventually([&] { return got.load() == sent; }, 120s)) << c.name;
      if (round == 0 && c.damageAt >= 0) damageByte(dir / "received.bin.tmp", c.damageAt);
    }
    auto r = received.get();
    if (c.damageAt < 0) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err;
      EXPECT_TRUE(readAll(dir / "received.bin") == content) << c.name;
      ASSERT_FALSE(cps.get().empty()) << c.name;
      EXPECT_EQ(cps.get().back(), 24 * MiB) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(errors::Is(r.err, ErrReceivedFileIntegrity)) << c.name << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir / "received.bin")) << c.name;
      ASSERT_FALSE(cps.get().empty()) << c.name;
      EXPECT_EQ(cps.get().back(), 0) << c.name;
    }
  }
}

// A run that failed goes on from its checkpoint in a second one. The kept
// part is hashed from the file by the second run: a byte of it changed
// between the runs fails that run and resets the checkpoint.
TEST(TunnelRelayTransfer, RestartFromCheckpoint) {
  const std::string content = randomBytes(40 * MiB, 16);
  struct Case {
    const char* name;
    int64_t damageAt;  // -1: none
  } cases[] = {
      {"kept part intact", -1},
      {"a byte of the kept part changed", 3 * MiB + 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeAll(dir / "source.bin", content);
    {
      Relays relays(1);
      Checkpoints cps;
      TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
      p.Checkpoint = cps.func();
      std::atomic<int64_t> got{0};
      p.OnProgress = [&](int64_t bytes, double) { got = bytes; };
      auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
      for (uint32_t i = 0; i < 21; i++) relays.send(0, mibBlock(content, i));
      ASSERT_TRUE(Eventually([&] { return got.load() == 21 * MiB; }, 120s)) << c.name;
      relays.nodes.clear();
      auto r = received.get();
      ASSERT_TRUE(r.err) << c.name;
      ASSERT_EQ(cps.get().back(), 20 * MiB) << c.name;
    }
    if (c.damageAt >= 0) damageByte(dir / "received.bin.tmp", c.damageAt);
    auto info = lstatPath(dir / "received.bin.tmp");
    ASSERT_TRUE(info) << c.name;

    Relays relays(1);
    Checkpoints cps;
    TunnelRelayReceiveParams p = receiveParams(dir, content, relays.receivers());
    p.Checkpoint = cps.func();
    p.ResumeBytes = 20 * MiB;
    p.ExistingTemp = *info;
    auto received = std::async(std::launch::async, [&] { return TunnelRelayReceive(p); });
    auto up = TunnelRelayUpload(Context(), dir / "source.bin", 40 * MiB, 20 * MiB, 2 * MiB, relays.senders(), nullptr,
                                nullptr, nullptr);
    ASSERT_FALSE(up.err) << c.name << ": " << up.err;
    auto r = received.get();
    ASSERT_FALSE(cps.get().empty()) << c.name;
    if (c.damageAt < 0) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err;
      EXPECT_EQ(r.bytes, 20 * MiB) << c.name;
      EXPECT_TRUE(readAll(dir / "received.bin") == content) << c.name;
      EXPECT_EQ(cps.get().back(), 40 * MiB) << c.name;
    } else {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(errors::Is(r.err, ErrReceivedFileIntegrity)) << c.name << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir / "received.bin")) << c.name;
      EXPECT_EQ(cps.get().back(), 0) << c.name;
    }
  }
}
