// The framing between a mesh node and its relay, and the packets two nodes
// send each other through it.
//
// Frame: type (1 byte), payload length (4 bytes, big-endian), payload.
//   Challenge   relay -> node   first on every connection: the relay's key of
//                               the connection (32) + nonce (32)
//   Register    node -> relay   the node key (32) + the proof that the node
//                               holds it (32), see relay_register.h
//   Registered  relay -> node   empty: the relay forwards to this key now
//   Send        node -> relay   destination key (32) + packet
//   Recv        relay -> node   source key (32) + packet
//   PeerGone    relay -> node   key (32) of a destination the relay does not know
// Frames of other types are skipped.
//
// Packet: kind (1 byte), stream ID (4 bytes, big-endian), then
//   Open   the mesh port (2 bytes)
//   Data   TLS bytes of the stream
//   Close  a reason (1 byte): no further packet of the stream follows
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/encoding.h"
#include "base/error.h"
#include "core/mesh/node_key.h"

namespace pelorvane::core::mesh {

inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kMaxFramePayload = 64 * 1024;
inline constexpr size_t kPacketHeaderSize = 5;
// The most stream bytes one Send or Recv frame carries.
inline constexpr size_t kMaxPacketData = kMaxFramePayload - kKeySize - kPacketHeaderSize;

extern const Error ErrFrameTooLarge;  // "mesh relay frame too large"
extern const Error ErrBadFrame;       // "malformed mesh relay frame"

enum class FrameType : uint8_t { Register = 1, Registered = 2, Send = 3, Recv = 4, PeerGone = 5, Challenge = 6 };
enum class PacketKind : uint8_t { Open = 1, Data = 2, Close = 3 };
enum class CloseReason : uint8_t { Normal = 0, Refused = 1, Error = 2 };

struct Frame {
  uint8_t type = 0;
  ByteView payload;  // valid until the reader is given more bytes
};

// Splits a byte stream into frames in a fixed buffer: the length is checked
// before any byte of the payload is kept.
class FrameReader {
 public:
  FrameReader();
  // Room for the next bytes (never empty unless Failed()); then Commit.
  std::span<uint8_t> Space();
  void Commit(size_t n);
  // The next whole frame, nullopt when more bytes are needed, or
  // ErrFrameTooLarge (after which the stream is unusable).
  Result<std::optional<Frame>> Next();
  bool Failed() const { return failed_; }

 private:
  Bytes buf_;
  size_t start_ = 0, end_ = 0;
  bool failed_ = false;
};

// Writes a frame header for a payload of len bytes (len <= kMaxFramePayload).
void EncodeFrameHeader(FrameType type, size_t len, uint8_t out[kFrameHeaderSize]);
// A whole frame with the given payload.
Bytes EncodeFrame(FrameType type, ByteView payload);
// The bytes in front of a packet's data in a Send or Recv frame.
inline constexpr size_t kPacketFrameOverhead = kFrameHeaderSize + kKeySize + kPacketHeaderSize;
void EncodePacketFrameHeader(FrameType type, const PublicKey& key, PacketKind kind, uint32_t stream, size_t dataLen,
                             uint8_t out[kPacketFrameOverhead]);
// A Send frame (or, at the relay, a Recv frame) to/from key carrying a
// packet; data at most kMaxPacketData.
Bytes EncodePacketFrame(FrameType type, const PublicKey& key, PacketKind kind, uint32_t stream, ByteView data);

struct Packet {
  PacketKind kind = PacketKind::Data;
  uint32_t stream = 0;
  uint16_t port = 0;                       // Open
  CloseReason reason = CloseReason::Normal;  // Close
  ByteView data;                           // Data
};

// The key and packet of a Send or Recv payload.
struct KeyedPacket {
  PublicKey key;
  Packet packet;
};
Result<KeyedPacket> DecodeKeyedPacket(ByteView payload);
// A PeerGone payload: exactly one non-zero key.
Result<PublicKey> DecodeKeyPayload(ByteView payload);

}  // namespace pelorvane::core::mesh
