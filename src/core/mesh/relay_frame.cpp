/*
 * Cuts the relay's byte stream into frames and builds and decodes the packets inside them. A
 * caller of FrameReader fills Space, reports the count with Commit, then calls Next until it
 * returns nullopt; a Send or Recv payload goes on to DecodeKeyedPacket, a PeerGone payload to
 * DecodeKeyPayload. Decoded payloads and packet data are views into the reader's buffer, not
 * copies.
 */
#include "core/mesh/relay_frame.h"

#include <cstring>

namespace pelorvane::core::mesh {

const Error ErrFrameTooLarge("mesh relay frame too large");
const Error ErrBadFrame("malformed mesh relay frame");

namespace {
// Room for two of the largest frames, 2 * (5 + 65,536) = 131,082 bytes. Once Next has returned
// nullopt, less than one whole frame is unread, so Space can always offer room for another.
constexpr size_t kBufSize = 2 * (kFrameHeaderSize + kMaxFramePayload);

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

FrameReader::FrameReader() : buf_(kBufSize) {}

// Views handed out by Next end here, since unread bytes may move and freed room is reused. With
// start_ at 60,000 and end_ at 70,000 only 61,082 bytes are free behind, less than a frame's
// 65,541, so the 10,000 unread bytes move to the front and leave 121,082.
std::span<uint8_t> FrameReader::Space() {
  if (failed_) return {};
  if (start_ == end_) {
    start_ = end_ = 0;
  } else if (kBufSize - end_ < kFrameHeaderSize + kMaxFramePayload) {
    // Less than a whole frame of room behind the unread bytes: move them to the front.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return {buf_.data() + end_, kBufSize - end_};
}

void FrameReader::Commit(size_t n) { end_ += std::min(n, kBufSize - end_); }

Result<std::optional<Frame>> FrameReader::Next() {
  if (failed_) return Fail(ErrFrameTooLarge);
  size_t have = end_ - start_;
  if (have < kFrameHeaderSize) return std::optional<Frame>();
  const uint8_t* p = buf_.data() + start_;
  uint32_t len = get32(p + 1);
  // Judged from the header alone, before the payload arrives. Without a usable length the start of
  // the next frame is unknown, so failed_ stays set.
  if (len > kMaxFramePayload) {
    failed_ = true;
    return Fail(ErrFrameTooLarge);
  }
  // start_ has not moved, so the next call reads the same header again with more bytes behind it.
  if (have < kFrameHeaderSize + len) return std::optional<Frame>();
  // The type stays a raw byte and is not checked, which lets the caller skip types it does not
  // know.
  Frame f{p[0], ByteView(p + kFrameHeaderSize, len)};
  start_ += kFrameHeaderSize + len;
  return std::optional<Frame>(f);
}

void EncodeFrameHeader(FrameType type, size_t len, uint8_t out[kFrameHeaderSize]) {
  out[0] = uint8_t(type);
  put32(out + 1, uint32_t(len));
}

Bytes EncodeFrame(FrameType type, ByteView payload) {
  Bytes out(kFrameHeaderSize + payload.size());
  EncodeFrameHeader(type, payload.size(), out.data());
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

// Writes only the 42 bytes in front of the data, which the caller places itself. The length field
// leaves out the frame header: 100 data bytes give 32 + 5 + 100 = 137.
void EncodePacketFrameHeader(FrameType type, const PublicKey& key, PacketKind kind, uint32_t stream, size_t dataLen,
                             uint8_t out[kPacketFrameOverhead]) {
  EncodeFrameHeader(type, kKeySize + kPacketHeaderSize + dataLen, out);
  std::memcpy(out + kFrameHeaderSize, key.bytes.data(), kKeySize);
  out[kFrameHeaderSize + kKeySize] = uint8_t(kind);
  put32(out + kFrameHeaderSize + kKeySize + 1, stream);
}

Bytes EncodePacketFrame(FrameType type, const PublicKey& key, PacketKind kind, uint32_t stream, ByteView data) {
  Bytes out(kPacketFrameOverhead + data.size());
  EncodePacketFrameHeader(type, key, kind, stream, data.size(), out.data());
  if (!data.empty()) std::memcpy(out.data() + kPacketFrameOverhead, data.data(), data.size());
  return out;
}

Result<KeyedPacket> DecodeKeyedPacket(ByteView payload) {
  // Guarantees the key, kind and stream ID are there, and keeps rest below from wrapping under
  // zero.
  if (payload.size() < kKeySize + kPacketHeaderSize) return Fail(ErrBadFrame);
  KeyedPacket kp;
  std::memcpy(kp.key.bytes.data(), payload.data(), kKeySize);
  if (kp.key.IsZero()) return Fail(ErrBadFrame);
  const uint8_t* p = payload.data() + kKeySize;
  size_t rest = payload.size() - kKeySize - kPacketHeaderSize;
  Packet& pk = kp.packet;
  pk.stream = get32(p + 1);
  const uint8_t* body = p + kPacketHeaderSize;
  switch (p[0]) {
    case uint8_t(PacketKind::Open):
      if (rest != 2) return Fail(ErrBadFrame);
      pk.kind = PacketKind::Open;
      pk.port = uint16_t(body[0] << 8 | body[1]);
      if (pk.port == 0) return Fail(ErrBadFrame);
      break;
    case uint8_t(PacketKind::Data):
      if (rest == 0) return Fail(ErrBadFrame);
      pk.kind = PacketKind::Data;
      // Points into payload, so it lasts only as long as the caller's buffer does.
      pk.data = ByteView(body, rest);
      break;
    case uint8_t(PacketKind::Close):
      // The range check comes before the cast, so reason is always one of the named values.
      if (rest != 1 || body[0] > uint8_t(CloseReason::Error)) return Fail(ErrBadFrame);
      pk.kind = PacketKind::Close;
      pk.reason = CloseReason(body[0]);
      break;
    default:
      return Fail(ErrBadFrame);
  }
  return kp;
}

Result<PublicKey> DecodeKeyPayload(ByteView payload) {
  if (payload.size() != kKeySize) return Fail(ErrBadFrame);
  PublicKey k;
  std::memcpy(k.bytes.data(), payload.data(), kKeySize);
  if (k.IsZero()) return Fail(ErrBadFrame);
  return k;
}

}  // namespace pelorvane::core::mesh
