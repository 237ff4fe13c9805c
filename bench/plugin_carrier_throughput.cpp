// The plugin wire over the data-channel carrier against the bare data
// channel of pv_datachannel_bench, in the same run: two of our peer
// connections on loopback; the bare run moves 16 KiB messages under its
// buffered-amount marks, the wire run moves a file in memory (window 4,
// chunk digests, the whole file's digest on both ends) through the carrier.
// After an untimed warm-up of both, ROUNDS rounds each time the two (in
// turns, bare first in even rounds) and, for reference, the bare channel
// written the way the carrier writes (a 5 ms sleep while more than 1 MiB is
// buffered). Prints MB/s of each round and the median ratio; the goal is at
// least 0.75. One run, not Google Benchmark.
//
//   pv_plugin_carrier_bench [MiB [ROUNDS]]    (default 256, 3)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/plugin_wire.h"
#include "datachannel_pair.h"

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;
using namespace pelorvane::core::webrtc;
using namespace pelorvane::bench;

namespace {

// The carrier's view of one end of a bare channel.
class ChannelSession : public CarrierSession {
 public:
  explicit ChannelSession(std::shared_ptr<DataChannel> dc) : dc_(std::move(dc)) {
    dc_->OnMessage([this](std::span<const uint8_t> m, bool) {
      MessageHandler h = OnMessage();
      if (h) h(m);
    });
  }
  ~ChannelSession() override { dc_->OnMessage(nullptr); }
  MessageHandler OnMessage() const override {
    std::lock_guard lk(mu_);
    return h_;
  }
  void SetOnMessage(MessageHandler h) override {
    std::lock_guard lk(mu_);
    h_ = std::move(h);
  }
  std::optional<size_t> BufferedAmount() override { return dc_->BufferedAmount(); }
  Status Send(std::span<const uint8_t> m) override { return dc_->Send(m); }

 private:
  std::shared_ptr<DataChannel> dc_;
  mutable std::mutex mu_;
  MessageHandler h_;
};

class MemFile : public TransportPluginFile {
 public:
  explicit MemFile(size_t n) : data(n) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= int64_t(data.size())) return size_t(0);
    const size_t n = std::min(buf.size(), data.size() - size_t(off));
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  }
  Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    std::memcpy(data.data() + off, buf.data(), buf.size());
    return buf.size();
  }
  Bytes data;
};

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// Seconds for the first `size` bytes of src over the wire on the carrier, or
// a negative value.
double wireSeconds(MemFile& src, MemFile& dst, int64_t size) {
  auto a = makeLoopbackPeer(), b = makeLoopbackPeer();
  std::mutex rxMu;
  std::shared_ptr<DataChannel> rx;
  b->OnDataChannel([&](std::shared_ptr<DataChannel> ch) {
    std::lock_guard lk(rxMu);
    rx = ch;
  });
  auto tx = connectLoopbackPair(a, b, "file-transfer");
  auto rxOpen = [&] {
    std::lock_guard lk(rxMu);
    return rx && rx->State() == DataChannelState::Open;
  };
  if (!waitUntil([&] { return tx->State() == DataChannelState::Open && rxOpen(); }, std::chrono::seconds(20))) {
    std::fprintf(stderr, "the channel did not open\n");
    return -1;
  }
  {
    auto sa = std::make_shared<ChannelSession>(tx), sb = std::make_shared<ChannelSession>(rx);
    TransportPluginWire client(std::make_unique<TransportPluginDataChannel>(Context(), sa));
    TransportPluginWire server(std::make_unique<TransportPluginDataChannel>(Context(), sb));
    TransportPluginIdentity id{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "bench", "bench", size};
    std::thread probe([&] {
      if (auto st = server.ServerProbe(Context(), id); !st) die("server probe", st.error().Message());
    });
    if (auto rtt = client.ClientProbe(Context(), id); !rtt) die("client probe", rtt.error().Message());
    probe.join();
    if (client.WindowChunks() != 4) die("window", std::to_string(client.WindowChunks()));
    const auto t0 = Steady::now();
    std::thread receiver([&] {
      if (auto st = server.ReceiveFile(Context(), dst, size, 0); !st) die("receive", st.error().Message());
    });
    if (auto st = client.SendFile(Context(), src, size); !st) die("send", st.error().Message());
    receiver.join();
    const double secs = since(t0);
    client.Close();
    server.Close();
    (void)a->Close();
    (void)b->Close();
    return secs;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int64_t size = mib << 20;
  const size_t total = size_t(size);
  MemFile src(total), dst(total);
  std::mt19937_64 rng(5);
  for (size_t i = 0; i + 8 <= total; i += 8) {
    const uint64_t x = rng();
    std::memcpy(src.data.data() + i, &x, 8);
  }
  auto bare = [&](size_t n) { return bareChannelSeconds(n, 16 << 10, 4 << 20, 256 << 10); };
  // Both paths once before timing, so that neither pays the process's
  // first connections, allocations and caches.
  const int64_t warm = std::min<int64_t>(size, 32 << 20);
  if (bare(size_t(warm)) <= 0 || wireSeconds(src, dst, warm) <= 0) return 1;

  const double mb = double(total) / 1e6;
  std::vector<double> ratios, bares, wires;
  for (int r = 0; r < rounds; r++) {
    double b = 0, w = 0;
    if (r % 2 == 0) {
      b = bare(total);
      w = wireSeconds(src, dst, size);
    } else {
      w = wireSeconds(src, dst, size);
      b = bare(total);
    }
    const double paused = polledChannelSeconds(total, 16 << 10, kCarrierBufferedLimit,
                                               std::chrono::duration_cast<std::chrono::microseconds>(kCarrierPoll));
    if (b <= 0 || w <= 0 || paused <= 0) return 1;
    if (src.data != dst.data) {
      std::printf("plugin wire over the data channel: DIFFERENT\n");
      return 1;
    }
    std::fill(dst.data.begin(), dst.data.end(), 0);
    ratios.push_back(b / w);
    bares.push_back(mb / b);
    wires.push_back(mb / w);
    std::printf("  round %d: wire %.1f MB/s  bare channel %.1f MB/s  ratio %.2f  (bare channel written as the carrier "
                "writes: %.1f MB/s, %.2f of bare)\n",
                r + 1, mb / w, mb / b, b / w, mb / paused, b / paused);
    std::fflush(stdout);
  }
  std::printf("plugin wire over the data channel: %.0f MiB, median of %d rounds  wire %.1f MB/s  bare channel %.1f "
              "MB/s  ratio %.2f (goal 0.75)  identical\n",
              double(mib), rounds, median(wires), median(bares), median(ratios));
  return 0;
}
