// The peer's bytes on a plugin wire, for both roles of the hello and probe
// and both sides of a file, stop-and-wait or windowed, with and without
// chunk progress: the wire may not crash, allocate past a frame's limit,
// write outside the file, keep more than the window in flight or report a
// file it did not verify. And the peer's messages on the data-channel
// carrier: only prefixed ones reach the stream, each read within one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/plugin_wire.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::pluginwire;

namespace {

// Reads come from the input, writes are counted and dropped.
class InputConn : public TransportPluginConn {
 public:
  explicit InputConn(ByteView in) : in_(in) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("closed");
    FUZZ_CHECK(buf.size() <= kMaxStreamIO);
    const size_t n = std::min(buf.size(), in_.size() - pos_);
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("closed");
    FUZZ_CHECK(buf.size() <= kMaxStreamIO);
    return buf.size();
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    return Ok();
  }

 private:
  std::mutex mu_;
  ByteView in_;
  size_t pos_ = 0;
  bool closed_ = false;
};

class MemFile : public TransportPluginFile {
 public:
  explicit MemFile(int64_t size) : size_(size) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= int64_t(data.size())) return size_t(0);
    const size_t n = std::min(buf.size(), data.size() - size_t(off));
    std::memcpy(buf.data(), data.data() + off, n);
    return n;
  }
  Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    FUZZ_CHECK(off >= 0 && off + int64_t(buf.size()) <= size_);
    if (data.size() < size_t(off) + buf.size()) data.resize(size_t(off) + buf.size());
    std::memcpy(data.data() + off, buf.data(), buf.size());
    return buf.size();
  }
  Bytes data;

 private:
  int64_t size_;
};

// The source of a send: byte i is (i * 31) mod 256.
class PatternSource : public TransportPluginSource {
 public:
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    for (size_t i = 0; i < buf.size(); i++) buf[i] = uint8_t((off + int64_t(i)) * 31);
    return buf.size();
  }
};

constexpr int64_t kSizes[] = {0, 1, 100, 65636, 200000, 2097157, 4194309};

// A session whose messages come from the input; nothing is sent.
class InputSession : public CarrierSession {
 public:
  MessageHandler OnMessage() const override { return handler; }
  void SetOnMessage(MessageHandler h) override { handler = std::move(h); }
  std::optional<size_t> BufferedAmount() override { return 0; }
  Status Send(std::span<const uint8_t>) override { return Ok(); }
  MessageHandler handler;
};

// Messages of up to 65,535 bytes, each after its 2-byte length; at most the
// carrier's queue of them, so that no delivery waits.
void carrierOne(ByteView in) {
  auto session = std::make_shared<InputSession>();
  size_t passed = 0, expected = 0;
  std::vector<size_t> lengths;
  session->SetOnMessage([&](std::span<const uint8_t>) { passed++; });
  TransportPluginDataChannel carrier(Context(), session);
  size_t pos = 0, messages = 0, foreign = 0;
  while (pos + 2 <= in.size() && messages < kCarrierQueue) {
    const size_t n = std::min<size_t>((size_t(in[pos]) << 8) | in[pos + 1], in.size() - pos - 2);
    ByteView m(in.data() + pos + 2, n);
    const bool ours = n >= 4 && std::memcmp(m.data(), kCarrierPrefix, 4) == 0;
    if (ours) {
      messages++;
      expected += n - 4;
      if (n > 4) lengths.push_back(n - 4);
    } else {
      foreign++;
    }
    session->handler(m.span());
    pos += 2 + n;
  }
  FUZZ_CHECK(passed == foreign);
  size_t got = 0, at = 0, left = lengths.empty() ? 0 : lengths[0];
  uint8_t buf[1000];
  while (got < expected) {
    auto r = carrier.Read(buf);
    FUZZ_CHECK(r && *r > 0 && *r <= left);
    got += *r;
    left -= *r;
    if (left == 0 && ++at < lengths.size()) left = lengths[at];
  }
  carrier.Close();
  auto end = carrier.Read(buf);
  FUZZ_CHECK(end && *end == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] & 32) {
    carrierOne(ByteView(data + 2, size - 2));
    return 0;
  }
  // Byte 0: bits 0-1 the role (0 client probe, 1 server probe then receive,
  // 2 server probe then send, 3 no probe), bit 2 the side without a probe
  // (receive or send), bit 3 hand-off, bit 4 resume at 2 MiB or the size,
  // bit 5 the carrier instead of a wire.
  // Byte 1: the file size.
  const uint8_t mode = data[0];
  const int64_t fileSize = kSizes[data[1] % std::size(kSizes)];
  static const auto clock = std::make_shared<FakeClock>();
  TransportPluginWire wire(std::make_unique<InputConn>(ByteView(data + 2, size - 2)), clock);
  if (mode & 8) wire.EnableHandoff();
  const TransportPluginIdentity id{"0123456789abcdef0123456789abcdef", std::string(64, 'a'), "task-1", "offer-1",
                                   fileSize};
  const Context ctx;
  const int role = mode & 3;
  bool receive = false;
  if (role == 0) {
    auto rtt = wire.ClientProbe(ctx, id);
    FUZZ_CHECK(!rtt);  // the echo cannot match random bytes
    return 0;
  }
  if (role == 1 || role == 2) {
    if (!wire.ServerProbe(ctx, id)) return 0;
    FUZZ_CHECK(wire.WindowChunks() >= 1 && wire.WindowChunks() <= 4);
    FUZZ_CHECK(wire.WindowChunks() == 1 || wire.ChunkProgress());
    receive = role == 1;
  } else {
    receive = (mode & 4) != 0;
  }
  if (receive) {
    int64_t resume = 0;
    if (mode & 16) resume = fileSize > 2097152 ? 2097152 : fileSize;
    MemFile dest(fileSize);
    dest.data.assign(size_t(resume), 0);
    for (int64_t i = 0; i < resume; i++) dest.data[size_t(i)] = uint8_t(i * 31);
    int64_t lastCommit = resume;
    auto st = wire.ReceiveFile(ctx, dest, fileSize, resume, [&](int64_t m) -> Status {
      FUZZ_CHECK(m > lastCommit && m <= fileSize);
      lastCommit = m;
      return Ok();
    });
    if (st) {
      FUZZ_CHECK(lastCommit == fileSize);
      FUZZ_CHECK(int64_t(dest.data.size()) == fileSize);
    }
  } else {
    PatternSource src;
    int64_t last = -1;
    auto st = wire.SendFile(ctx, src, fileSize, [&](int64_t v) -> Status {
      FUZZ_CHECK(v > last && v <= fileSize);
      last = v;
      return Ok();
    });
    if (st) FUZZ_CHECK(last == fileSize);
  }
  auto s = wire.WindowStats();
  FUZZ_CHECK((s.windowChunks == 1 || s.windowChunks == wire.WindowChunks()) && s.inFlightBytes >= 0 &&
             s.inFlightBytes <= s.windowChunks * kChunkSize);
  return 0;
}
