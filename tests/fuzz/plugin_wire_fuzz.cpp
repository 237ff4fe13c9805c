// The peer's bytes on a plugin wire, for both roles of the hello and probe
// and both sides of a file, with and without chunk progress: the wire may
// not crash, allocate past a frame's limit, write outside the file or
// report a file it did not verify.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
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

constexpr int64_t kSizes[] = {0, 1, 100, 65636, 200000, 2097157};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Byte 0: bits 0-1 the role (0 client probe, 1 server probe then receive,
  // 2 server probe then send, 3 no probe), bit 2 the side without a probe
  // (receive or send), bit 3 hand-off, bit 4 resume at 2 MiB or the size.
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
    FUZZ_CHECK(wire.WindowChunks() == 1);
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
  FUZZ_CHECK(s.windowChunks == 1 && s.inFlightBytes >= 0 && s.inFlightBytes <= kChunkSize);
  return 0;
}
