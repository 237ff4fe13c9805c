#include "core/webrtc/sctp_wire.h"

#include "core/webrtc/crc32c.h"

namespace pelorvane::core::webrtc::sctp {

std::optional<PacketReader> PacketReader::Open(std::span<const uint8_t> packet) {
  if (packet.size() < kCommonHeaderSize) return std::nullopt;
  PacketReader r(packet);
  const uint8_t* p = packet.data();
  r.header_.srcPort = Get16(p);
  r.header_.dstPort = Get16(p + 2);
  r.header_.vtag = Get32(p + 4);
  r.header_.checksum = Get32(p + 8);
  return r;
}

bool PacketReader::Next(Chunk* c) {
  if (malformed_ || off_ >= packet_.size()) return false;
  if (packet_.size() - off_ < kChunkHeaderSize) {
    malformed_ = true;
    return false;
  }
  const uint8_t* p = packet_.data() + off_;
  size_t len = Get16(p + 2);
  if (len < kChunkHeaderSize || len > packet_.size() - off_) {
    malformed_ = true;
    return false;
  }
  c->type = p[0];
  c->flags = p[1];
  c->raw = packet_.subspan(off_, len);
  c->value = c->raw.subspan(kChunkHeaderSize);
  // Padding up to four bytes; a last chunk left unpadded ends the packet.
  off_ += (len + 3) & ~size_t(3);
  return true;
}

bool ParamReader::Next(Param* p) {
  if (malformed_ || off_ >= region_.size()) return false;
  if (region_.size() - off_ < 4) {
    malformed_ = true;
    return false;
  }
  const uint8_t* d = region_.data() + off_;
  size_t len = Get16(d + 2);
  if (len < 4 || len > region_.size() - off_) {
    malformed_ = true;
    return false;
  }
  p->type = Get16(d);
  p->raw = region_.subspan(off_, len);
  p->value = p->raw.subspan(4);
  off_ += (len + 3) & ~size_t(3);
  return true;
}

std::optional<DataChunk> ParseData(const Chunk& c) {
  if (c.type != kChunkData || c.value.size() < 12) return std::nullopt;
  const uint8_t* p = c.value.data();
  DataChunk d;
  d.tsn = Get32(p);
  d.sid = Get16(p + 4);
  d.ssn = Get16(p + 6);
  d.ppid = Get32(p + 8);
  d.flags = c.flags;
  d.payload = c.value.subspan(12);
  return d;
}

std::optional<InitChunk> ParseInit(const Chunk& c) {
  if ((c.type != kChunkInit && c.type != kChunkInitAck) || c.value.size() < 16) return std::nullopt;
  const uint8_t* p = c.value.data();
  InitChunk i;
  i.initiateTag = Get32(p);
  i.arwnd = Get32(p + 4);
  i.outStreams = Get16(p + 8);
  i.inStreams = Get16(p + 10);
  i.initialTsn = Get32(p + 12);
  i.params = c.value.subspan(16);
  // A zero tag or no streams either way is a protocol violation.
  if (i.initiateTag == 0 || i.outStreams == 0 || i.inStreams == 0) return std::nullopt;
  return i;
}

std::optional<SackChunk> ParseSack(const Chunk& c) {
  if (c.type != kChunkSack || c.value.size() < 12) return std::nullopt;
  const uint8_t* p = c.value.data();
  SackChunk s;
  s.cumTsn = Get32(p);
  s.arwnd = Get32(p + 4);
  s.gapCount = Get16(p + 8);
  s.dupCount = Get16(p + 10);
  size_t need = 12 + 4 * size_t(s.gapCount) + 4 * size_t(s.dupCount);
  if (c.value.size() < need) return std::nullopt;
  s.gaps = c.value.subspan(12, 4 * size_t(s.gapCount));
  return s;
}

std::optional<ForwardTsnChunk> ParseForwardTsn(const Chunk& c) {
  if (c.type != kChunkForwardTsn || c.value.size() < 4) return std::nullopt;
  ForwardTsnChunk f;
  f.newCumTsn = Get32(c.value.data());
  f.streams = c.value.subspan(4, (c.value.size() - 4) / 4 * 4);
  return f;
}

std::optional<uint32_t> ParseShutdown(const Chunk& c) {
  if (c.type != kChunkShutdown || c.value.size() < 4) return std::nullopt;
  return Get32(c.value.data());
}

std::optional<OutgoingResetRequest> ParseOutgoingResetRequest(const Param& p) {
  if (p.type != kParamOutgoingResetRequest || p.value.size() < 12) return std::nullopt;
  const uint8_t* d = p.value.data();
  OutgoingResetRequest r;
  r.requestSeq = Get32(d);
  r.responseSeq = Get32(d + 4);
  r.lastTsn = Get32(d + 8);
  r.streams = p.value.subspan(12, (p.value.size() - 12) / 2 * 2);
  return r;
}

std::optional<ReconfigResponse> ParseReconfigResponse(const Param& p) {
  if (p.type != kParamReconfigResponse || p.value.size() < 8) return std::nullopt;
  return ReconfigResponse{Get32(p.value.data()), Get32(p.value.data() + 4)};
}

std::optional<uint32_t> ParseRequestSeq(const Param& p) {
  switch (p.type) {
    case kParamOutgoingResetRequest:
    case kParamIncomingResetRequest:
    case kParamSsnTsnResetRequest:
    case kParamAddOutgoingStreams:
    case kParamAddIncomingStreams:
      if (p.value.size() < 4) return std::nullopt;
      return Get32(p.value.data());
    default: return std::nullopt;
  }
}

PacketWriter::PacketWriter(std::vector<uint8_t>& buf, size_t maxSize, uint16_t srcPort, uint16_t dstPort,
                           uint32_t vtag)
    : buf_(buf), start_(buf.size()), max_(maxSize) {
  buf_.resize(start_ + kCommonHeaderSize);
  uint8_t* p = buf_.data() + start_;
  Put16(p, srcPort);
  Put16(p + 2, dstPort);
  Put32(p + 4, vtag);
  Put32(p + 8, 0);
}

uint8_t* PacketWriter::Begin(uint8_t type, uint8_t flags, size_t valueLen) {
  size_t at = buf_.size();
  size_t len = kChunkHeaderSize + valueLen;
  size_t padded = (len + 3) & ~size_t(3);
  buf_.resize(at + padded);
  uint8_t* p = buf_.data() + at;
  p[0] = type;
  p[1] = flags;
  Put16(p + 2, static_cast<uint16_t>(len));
  // Padding bytes are zero.
  for (size_t i = len; i < padded; ++i) p[i] = 0;
  ++chunks_;
  return p + kChunkHeaderSize;
}

size_t PacketWriter::Finish(bool zeroChecksum) {
  std::span<uint8_t> pkt(buf_.data() + start_, size());
  if (!zeroChecksum) SetSctpChecksum(pkt);
  return pkt.size();
}

void PacketWriter::Discard() {
  buf_.resize(start_);
  chunks_ = 0;
}

void AppendParam(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  size_t at = out.size();
  size_t len = 4 + value.size();
  out.resize(at + ((len + 3) & ~size_t(3)), 0);
  Put16(out.data() + at, type);
  Put16(out.data() + at + 2, static_cast<uint16_t>(len));
  if (!value.empty()) std::memcpy(out.data() + at + 4, value.data(), value.size());
}

}  // namespace pelorvane::core::webrtc::sctp
