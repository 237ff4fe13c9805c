// SCTP packets as a data-channel association speaks them (RFC 9260, with
// FORWARD-TSN from RFC 3758, RE-CONFIG from RFC 6525 and the zero checksum
// of RFC 9653): a reader that checks every length against the bytes it was
// given, typed views of the chunks and parameters, and a writer that builds
// packets in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace pelorvane::core::webrtc::sctp {

inline constexpr size_t kCommonHeaderSize = 12;
inline constexpr size_t kChunkHeaderSize = 4;
// A DATA chunk's header: the chunk header, TSN, stream, sequence number, PPID.
inline constexpr size_t kDataHeaderSize = 16;

enum ChunkType : uint8_t {
  kChunkData = 0,
  kChunkInit = 1,
  kChunkInitAck = 2,
  kChunkSack = 3,
  kChunkHeartbeat = 4,
  kChunkHeartbeatAck = 5,
  kChunkAbort = 6,
  kChunkShutdown = 7,
  kChunkShutdownAck = 8,
  kChunkError = 9,
  kChunkCookieEcho = 10,
  kChunkCookieAck = 11,
  kChunkShutdownComplete = 14,
  kChunkReconfig = 130,
  kChunkPad = 132,
  kChunkForwardTsn = 192,
};

enum ParamType : uint16_t {
  kParamHeartbeatInfo = 1,
  kParamStateCookie = 7,
  kParamOutgoingResetRequest = 13,
  kParamIncomingResetRequest = 14,
  kParamSsnTsnResetRequest = 15,
  kParamReconfigResponse = 16,
  kParamAddOutgoingStreams = 17,
  kParamAddIncomingStreams = 18,
  kParamZeroChecksumAcceptable = 0x8001,
  kParamSupportedExtensions = 0x8008,
  kParamForwardTsnSupported = 0xc000,
};

// Error causes we send.
enum CauseCode : uint16_t {
  kCauseInvalidStream = 1,
  kCauseUnrecognizedChunk = 6,
  kCauseNoUserData = 9,
  kCauseProtocolViolation = 13,
  kCauseUserAbort = 12,
};

// Results of a re-configuration response.
enum ReconfigResult : uint32_t {
  kReconfigSuccessNothing = 0,
  kReconfigSuccessPerformed = 1,
  kReconfigDenied = 2,
  kReconfigErrorWrongSsn = 3,
  kReconfigErrorInProgress = 4,
  kReconfigErrorBadSequence = 5,
  kReconfigInProgress = 6,
};

// The error detection method that stands in for the checksum: DTLS.
inline constexpr uint32_t kZeroChecksumDtls = 1;

// DATA chunk flags.
inline constexpr uint8_t kDataEnd = 0x01;
inline constexpr uint8_t kDataBegin = 0x02;
inline constexpr uint8_t kDataUnordered = 0x04;
inline constexpr uint8_t kDataImmediate = 0x08;
// ABORT and SHUTDOWN COMPLETE: the tag is the sender's own.
inline constexpr uint8_t kFlagT = 0x01;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct CommonHeader {
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint32_t vtag = 0;
  uint32_t checksum = 0;  // as it stands in the packet, big-endian read
};

// One chunk: its value is what follows the 4-byte header, without padding.
struct Chunk {
  uint8_t type = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> value;
  // The whole chunk as it stands (header and value, no padding).
  std::span<const uint8_t> raw;
};

// Walks a packet's chunks. A chunk whose length runs past the packet, or is
// below its header, ends the walk as malformed.
class PacketReader {
 public:
  // Empty when the packet is shorter than the common header.
  static std::optional<PacketReader> Open(std::span<const uint8_t> packet);
  const CommonHeader& Header() const { return header_; }
  bool Next(Chunk* c);
  bool Malformed() const { return malformed_; }

 private:
  explicit PacketReader(std::span<const uint8_t> p) : packet_(p) {}
  std::span<const uint8_t> packet_;
  CommonHeader header_;
  size_t off_ = kCommonHeaderSize;
  bool malformed_ = false;
};

// Type-length-value parameters (and error causes, which share the layout).
struct Param {
  uint16_t type = 0;
  std::span<const uint8_t> value;
  std::span<const uint8_t> raw;  // header and value
};
class ParamReader {
 public:
  explicit ParamReader(std::span<const uint8_t> region) : region_(region) {}
  bool Next(Param* p);
  bool Malformed() const { return malformed_; }

 private:
  std::span<const uint8_t> region_;
  size_t off_ = 0;
  bool malformed_ = false;
};

struct DataChunk {
  uint32_t tsn = 0;
  uint16_t sid = 0;
  uint16_t ssn = 0;
  uint32_t ppid = 0;
  uint8_t flags = 0;
  std::span<const uint8_t> payload;
  bool begin() const { return flags & kDataBegin; }
  bool end() const { return flags & kDataEnd; }
  bool unordered() const { return flags & kDataUnordered; }
};
std::optional<DataChunk> ParseData(const Chunk& c);

// INIT and INIT ACK share their fixed part.
struct InitChunk {
  uint32_t initiateTag = 0;
  uint32_t arwnd = 0;
  uint16_t outStreams = 0;
  uint16_t inStreams = 0;
  uint32_t initialTsn = 0;
  std::span<const uint8_t> params;
};
std::optional<InitChunk> ParseInit(const Chunk& c);

struct SackChunk {
  uint32_t cumTsn = 0;
  uint32_t arwnd = 0;
  uint16_t gapCount = 0;
  uint16_t dupCount = 0;
  std::span<const uint8_t> gaps;  // gapCount blocks of start and end offsets
  // Block i: TSNs cumTsn + start .. cumTsn + end.
  uint16_t gapStart(size_t i) const { return Get16(gaps.data() + 4 * i); }
  uint16_t gapEnd(size_t i) const { return Get16(gaps.data() + 4 * i + 2); }
};
std::optional<SackChunk> ParseSack(const Chunk& c);

struct ForwardTsnChunk {
  uint32_t newCumTsn = 0;
  std::span<const uint8_t> streams;  // pairs of stream id and sequence number
  size_t count() const { return streams.size() / 4; }
  uint16_t sid(size_t i) const { return Get16(streams.data() + 4 * i); }
  uint16_t ssn(size_t i) const { return Get16(streams.data() + 4 * i + 2); }
};
std::optional<ForwardTsnChunk> ParseForwardTsn(const Chunk& c);

// The cumulative TSN of a SHUTDOWN.
std::optional<uint32_t> ParseShutdown(const Chunk& c);

struct OutgoingResetRequest {
  uint32_t requestSeq = 0;
  uint32_t responseSeq = 0;
  uint32_t lastTsn = 0;
  std::span<const uint8_t> streams;  // 16-bit stream ids; none: all streams
  size_t count() const { return streams.size() / 2; }
  uint16_t sid(size_t i) const { return Get16(streams.data() + 2 * i); }
};
std::optional<OutgoingResetRequest> ParseOutgoingResetRequest(const Param& p);

struct ReconfigResponse {
  uint32_t responseSeq = 0;
  uint32_t result = 0;
};
std::optional<ReconfigResponse> ParseReconfigResponse(const Param& p);

// The request sequence number of any re-configuration request parameter.
std::optional<uint32_t> ParseRequestSeq(const Param& p);

// Builds one packet at the end of a buffer: the common header, then chunks,
// each padded to four bytes, never past maxSize in all.
class PacketWriter {
 public:
  PacketWriter(std::vector<uint8_t>& buf, size_t maxSize, uint16_t srcPort, uint16_t dstPort, uint32_t vtag);
  // Bytes a chunk (header and value) may still take, padding included.
  size_t Room() const { return max_ - size(); }
  size_t size() const { return buf_.size() - start_; }
  bool Empty() const { return chunks_ == 0; }
  size_t Chunks() const { return chunks_; }
  // Adds a chunk with a value of valueLen bytes and returns where the value
  // goes (to be filled by the caller). The caller checks Room first.
  uint8_t* Begin(uint8_t type, uint8_t flags, size_t valueLen);
  void Add(uint8_t type, uint8_t flags, std::span<const uint8_t> value) {
    uint8_t* p = Begin(type, flags, value.size());
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
  }
  // Fills in the checksum (CRC-32C, or zero where the far end accepts it).
  // Returns the packet's size.
  size_t Finish(bool zeroChecksum);
  // Drops the packet from the buffer.
  void Discard();

 private:
  std::vector<uint8_t>& buf_;
  size_t start_;
  size_t max_;
  size_t chunks_ = 0;
};

// Room a chunk of valueLen bytes takes in a packet.
inline size_t ChunkSpace(size_t valueLen) { return (kChunkHeaderSize + valueLen + 3) & ~size_t(3); }

// Appends a TLV parameter (padded to four bytes) to out.
void AppendParam(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value);

}  // namespace pelorvane::core::webrtc::sctp
