/*
 * Turns a TCP byte stream into typed frames and back. Reads pass through one FrameReader under the
 * read lock, which keeps its place in the stream between calls. Writes build the header on the
 * stack and go out under a separate write lock, so reading and writing do not wait for each other.
 * The bound functions limit the announced body length by frame type, and a connection's bound can
 * be changed as its role changes.
 */
#include "core/tunnel/frame.h"

#include <chrono>

#include "core/tunnel/bounds.h"

namespace pelorvane::core::tunnel {

const Error ErrFrameTooLarge = Error::New("tunnel frame too large");

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  for (int i = 0; i < 4; i++) out[i] = uint8_t(h.DataLen >> (8 * i));
  out[4] = uint8_t(h.MainType);
  out[5] = uint8_t(h.MainType >> 8);
  out[6] = uint8_t(h.SubType);
  out[7] = uint8_t(h.SubType >> 8);
}

Header DecodeHeader(const uint8_t in[kHeaderSize]) {
  Header h;
  // Each byte is widened to unsigned before the shift: as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  h.DataLen = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
  h.MainType = uint16_t(in[4] | in[5] << 8);
  h.SubType = uint16_t(in[6] | in[7] << 8);
  return h;
}

uint64_t LoadU64LE(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

void StoreU64LE(uint64_t v, uint8_t* p) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

FrameBody::FrameBody(size_t size) : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

uint64_t NodeFirstFrameBound(uint16_t, uint16_t) { return kMaxHandshakeBody; }

uint64_t NodeTunnelFrameBound(uint16_t mainType, uint16_t subType) {
  if (mainType == kMainKeepAlive) return 0;
  // 8 + 56 + 28 + 2,097,152 = 2,097,244 bytes; a client's bound for (2,0) is 8 less, as that frame
  // has no target id.
  if (mainType == kMainData && subType == kSubRelayData) return kMaxRelayDataBody;
  return kMaxHandshakeBody;
}

uint64_t NodeProbeFrameBound(uint16_t mainType, uint16_t) {
  return mainType == kMainData ? kMaxProbePayload : kMaxHandshakeBody;
}

uint64_t ClientFrameBound(uint16_t mainType, uint16_t subType) {
  if (mainType == kMainKeepAlive) return 0;
  if (mainType == kMainData && subType == kSubData) return kMaxDataBody;
  return kMaxHandshakeBody;
}

UnderlayTCP::UnderlayTCP(std::unique_ptr<TcpConn> conn, BodyBound bound) : conn_(std::move(conn)), bound_(bound) {}

Status UnderlayTCP::Close() { return conn_->Close(); }
std::string UnderlayTCP::LocalAddr() const { return conn_->LocalAddr(); }
std::string UnderlayTCP::RemoteAddr() const { return conn_->RemoteAddr(); }
void UnderlayTCP::SetReadDeadline(std::optional<TimePoint> deadline) { conn_->SetReadDeadline(deadline); }
void UnderlayTCP::SetWriteDeadline(std::optional<TimePoint> deadline) { conn_->SetWriteDeadline(deadline); }

bool UnderlayTCP::SetDefaultWriteTimeout(Duration timeout) {
  writeTimeoutNs_ = std::max<int64_t>(timeout.count(), 0);
  return true;
}

bool UnderlayTCP::SetBodyBound(BodyBound bound) {
  // Takes effect with the next ReadMessage call; a frame whose body buffer is already allocated is
  // finished without a second check.
  bound_ = bound;
  return true;
}

Result<Frame> FrameReader::Next(const ReadFn& read, BodyBound bound) {
  // After a refused length the body bytes are still in the stream, so the next header cannot be
  // found and the error is final.
  if (broken_) return Fail(broken_);
  // Reads may come short. After a failure with 5 header bytes in, the next call asks for the
  // remaining 3.
  while (headerRead_ < kHeaderSize) {
    auto n = read(std::span(header_ + headerRead_, kHeaderSize - headerRead_));
    if (!n) return Fail(n.error());
    headerRead_ += *n;
  }
  const Header h = DecodeHeader(header_);
  // An engaged body_ means this frame passed its bound in an earlier call.
  if (!body_) {
    const uint64_t most = bound(h.MainType, h.SubType);
    if (h.DataLen > most) {
      broken_ = Error(fmt::format("{} byte body for frame {}/{} (at most {})", h.DataLen, h.MainType, h.SubType, most),
                      ErrFrameTooLarge);
      return Fail(broken_);
    }
    body_.emplace(h.DataLen);
    bodyRead_ = 0;
  }
  while (bodyRead_ < body_->size()) {
    auto n = read(body_->span().subspan(bodyRead_));
    if (!n) return Fail(n.error());
    bodyRead_ += *n;
  }
  Frame f{h, std::move(*body_)};
  // Moving out leaves body_ engaged; without the reset the next frame would skip its bound check
  // and be read into the emptied buffer.
  body_.reset();
  headerRead_ = 0;
  bodyRead_ = 0;
  return f;
}

Result<Frame> UnderlayTCP::ReadMessage() {
  std::lock_guard lk(rmu_);
  return reader_.Next([this](std::span<uint8_t> buf) { return conn_->Read(buf); }, bound_.load());
}

template <class F>
Status UnderlayTCP::locked(F&& write) {
  std::lock_guard lk(wmu_);
  const int64_t timeout = writeTimeoutNs_.load();
  // One deadline covers both writes of a frame. It replaces a deadline the caller set, and
  // clearing it afterwards drops that one too; with no default the caller's stays.
  if (timeout > 0) conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout));
  Status st = write();
  if (timeout > 0) conn_->SetWriteDeadline(std::nullopt);
  return st;
}

Status UnderlayTCP::WriteMessageParts(uint16_t mainType, uint16_t subType, std::span<const uint8_t> head,
                                      std::span<const uint8_t> body) {
  const uint64_t len = uint64_t(head.size()) + body.size();
  if (len > UINT32_MAX) return Fail(Error(fmt::format("{} byte body", len), ErrFrameTooLarge));
  // The header and a short head go out as the first write.
  uint8_t first[kHeaderSize + 16];
  if (head.size() > sizeof first - kHeaderSize) return Fail("tunnel frame head too long");
  EncodeHeader(Header{uint32_t(len), mainType, subType}, first);
  std::copy(head.begin(), head.end(), first + kHeaderSize);
  // Both writes share one lock hold, or another thread's frame could land between this header and
  // its body.
  return locked([&]() -> Status {
    if (auto st = conn_->Write(std::span<const uint8_t>(first, kHeaderSize + head.size())); !st) return st;
    if (!body.empty()) return conn_->Write(body);
    return Ok();
  });
}

Status UnderlayTCP::WriteMessage(uint16_t mainType, uint16_t subType, std::span<const uint8_t> body) {
  return WriteMessageParts(mainType, subType, {}, body);
}

Status UnderlayTCP::WriteRaw(std::span<const uint8_t> data) {
  return locked([&] { return conn_->Write(data); });
}

}  // namespace pelorvane::core::tunnel
