// Tunnel relay frames: an 8-byte little-endian header (body length u32,
// main type u16, sub type u16) and the body, over a TCP connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/tunnel/tcp_conn.h"

namespace pelorvane::core::tunnel {

inline constexpr size_t kHeaderSize = 8;

// Frame types (main, sub).
inline constexpr uint16_t kMainHandshake = 0;
inline constexpr uint16_t kSubHandshakeReq = 0;
inline constexpr uint16_t kSubHandshakeRsp = 1;
inline constexpr uint16_t kMainKeepAlive = 1;     // any sub type but 1 asks for an answer
inline constexpr uint16_t kSubKeepAliveReply = 1; // also the probe acknowledgement
inline constexpr uint16_t kMainData = 2;
inline constexpr uint16_t kSubData = 0;       // raw payload
inline constexpr uint16_t kSubRelayData = 1;  // 8-byte target tunnel id, then the payload

struct Header {
  uint32_t DataLen = 0;
  uint16_t MainType = 0;
  uint16_t SubType = 0;
};

// Little-endian coding of the 8 header bytes.
void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
Header DecodeHeader(const uint8_t in[kHeaderSize]);
uint64_t LoadU64LE(const uint8_t* p);
void StoreU64LE(uint64_t v, uint8_t* p);

// A frame body: one buffer of exactly the announced size, handed over
// without copying.
class FrameBody {
 public:
  FrameBody() = default;
  explicit FrameBody(size_t size);
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a body reads as bytes

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

struct Frame {
  Header header;
  FrameBody body;
};

// The largest body a reader accepts for a frame type; a larger one fails
// the read before anything is allocated.
using BodyBound = uint64_t (*)(uint16_t mainType, uint16_t subType);
// A node's first frame of a connection: the handshake request.
uint64_t NodeFirstFrameBound(uint16_t mainType, uint16_t subType);
// A node reading a registered tunnel: relay data, keep-alives.
uint64_t NodeTunnelFrameBound(uint16_t mainType, uint16_t subType);
// A node reading a probe connection's payload.
uint64_t NodeProbeFrameBound(uint16_t mainType, uint16_t subType);
// A client: handshake replies, data, keep-alives.
uint64_t ClientFrameBound(uint16_t mainType, uint16_t subType);

extern const Error ErrFrameTooLarge;  // "tunnel frame too large"

// The reading state of one frame stream. Partial progress survives a failed
// read (a deadline), so the next call goes on with the same frame; a body
// above the bound fails the call before anything is allocated for it, and
// every later call.
class FrameReader {
 public:
  // Reads at least one byte into the span, or fails.
  using ReadFn = std::function<Result<size_t>(std::span<uint8_t>)>;
  Result<Frame> Next(const ReadFn& read, BodyBound bound);

 private:
  uint8_t header_[kHeaderSize] = {};
  size_t headerRead_ = 0;
  std::optional<FrameBody> body_;
  size_t bodyRead_ = 0;
  Error broken_;
};

// A frame connection.
class Underlay {
 public:
  virtual ~Underlay() = default;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string Protocol() const = 0;
  virtual Result<Frame> ReadMessage() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual void SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  virtual Status WriteMessage(uint16_t mainType, uint16_t subType, std::span<const uint8_t> body) = 0;
  virtual Status WriteRaw(std::span<const uint8_t> data) = 0;
  // One frame whose body is head followed by body, without joining them.
  virtual Status WriteMessageParts(uint16_t mainType, uint16_t subType, std::span<const uint8_t> head,
                                   std::span<const uint8_t> body) = 0;
  // Sets the write time-out of every later write; false when the
  // connection has none.
  virtual bool SetDefaultWriteTimeout(Duration) { return false; }
  // Sets the bound of later reads; false when the connection has none.
  virtual bool SetBodyBound(BodyBound) { return false; }
};

class UnderlayTCP : public Underlay {
 public:
  explicit UnderlayTCP(std::unique_ptr<TcpConn> conn, BodyBound bound = ClientFrameBound);

  Status Close() override;
  std::string LocalAddr() const override;
  std::string Protocol() const override { return "tcp"; }
  // Reads one frame. Partial progress survives a failed read (a deadline),
  // so the next call goes on with the same frame. A body above the bound
  // fails this read and every later one.
  Result<Frame> ReadMessage() override;
  std::string RemoteAddr() const override;
  void SetReadDeadline(std::optional<TimePoint> deadline) override;
  void SetWriteDeadline(std::optional<TimePoint> deadline) override;
  // Header, then the body when not empty: two writes under the write lock,
  // with the default write time-out when one is set.
  Status WriteMessage(uint16_t mainType, uint16_t subType, std::span<const uint8_t> body) override;
  Status WriteRaw(std::span<const uint8_t> data) override;
  Status WriteMessageParts(uint16_t mainType, uint16_t subType, std::span<const uint8_t> head,
                           std::span<const uint8_t> body) override;
  // A negative span becomes 0 (none).
  bool SetDefaultWriteTimeout(Duration timeout) override;
  bool SetBodyBound(BodyBound bound) override;

 private:
  // Runs write under the write lock with the default write time-out.
  template <class F>
  Status locked(F&& write);

  std::unique_ptr<TcpConn> conn_;
  std::mutex wmu_;
  std::mutex rmu_;
  FrameReader reader_;
  std::atomic<int64_t> writeTimeoutNs_{0};
  std::atomic<BodyBound> bound_;
};

}  // namespace pelorvane::core::tunnel
