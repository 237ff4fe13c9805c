// SCTP packet reader and chunk parsers: nothing is read outside the packet;
// every chunk and parameter starts on its four-byte boundary inside its
// parent with the length it states; each parser takes exactly the chunks
// of its type that are long enough and views only their own bytes; the
// chunks read write back to a packet that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/webrtc/crc32c.h"
#include "core/webrtc/sctp_wire.h"
#include "fuzz_check.h"

using namespace pelorvane::core::webrtc;
using namespace pelorvane::core::webrtc::sctp;

namespace {

constexpr size_t kMaxPacket = 65535;

bool inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  auto p = reinterpret_cast<uintptr_t>(part.data()), w = reinterpret_cast<uintptr_t>(whole.data());
  return p >= w && part.size() <= whole.size() && p - w <= whole.size() - part.size();
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void checkParam(const Param& p) {
  const auto& v = p.value;
  auto q = ParseOutgoingResetRequest(p);
  FUZZ_CHECK(q.has_value() == (p.type == kParamOutgoingResetRequest && v.size() >= 12));
  if (q) {
    FUZZ_CHECK(q->requestSeq == Get32(v.data()) && q->responseSeq == Get32(v.data() + 4) &&
               q->lastTsn == Get32(v.data() + 8));
    FUZZ_CHECK(inside(q->streams, v) && q->streams.data() == v.data() + 12);
    FUZZ_CHECK(q->streams.size() == (v.size() - 12) / 2 * 2 && q->count() * 2 == q->streams.size());
    for (size_t i = 0; i < q->count(); ++i) FUZZ_CHECK(q->sid(i) == Get16(v.data() + 12 + 2 * i));
  }
  auto r = ParseReconfigResponse(p);
  FUZZ_CHECK(r.has_value() == (p.type == kParamReconfigResponse && v.size() >= 8));
  if (r) FUZZ_CHECK(r->responseSeq == Get32(v.data()) && r->result == Get32(v.data() + 4));
  bool request = p.type == kParamOutgoingResetRequest || p.type == kParamIncomingResetRequest ||
                 p.type == kParamSsnTsnResetRequest || p.type == kParamAddOutgoingStreams ||
                 p.type == kParamAddIncomingStreams;
  auto seq = ParseRequestSeq(p);
  FUZZ_CHECK(seq.has_value() == (request && v.size() >= 4));
  if (seq) FUZZ_CHECK(*seq == Get32(v.data()));
}

// Walks a region of parameters (or error causes) with a model of the walk beside it.
void walkParams(std::span<const uint8_t> region) {
  ParamReader r(region);
  Param p;
  size_t off = 0, n = 0;
  while (r.Next(&p)) {
    FUZZ_CHECK(off < region.size() && p.raw.data() == region.data() + off && inside(p.raw, region));
    FUZZ_CHECK(p.raw.size() >= 4 && p.raw.size() == Get16(p.raw.data() + 2) && p.type == Get16(p.raw.data()));
    FUZZ_CHECK(p.value.data() == p.raw.data() + 4 && p.value.size() == p.raw.size() - 4);
    FUZZ_CHECK(++n <= region.size() / 4);
    checkParam(p);
    off += (p.raw.size() + 3) & ~size_t(3);
  }
  // Stopped at the end, or at a parameter that does not fit what is left.
  FUZZ_CHECK(r.Malformed() == (off < region.size()));
  if (off < region.size()) {
    size_t left = region.size() - off;
    FUZZ_CHECK(left < 4 || Get16(region.data() + off + 2) < 4 || Get16(region.data() + off + 2) > left);
  }
  FUZZ_CHECK(!r.Next(&p));
}

void checkChunk(const Chunk& c) {
  const auto& v = c.value;
  auto d = ParseData(c);
  FUZZ_CHECK(d.has_value() == (c.type == kChunkData && v.size() >= 12));
  if (d) {
    FUZZ_CHECK(d->tsn == Get32(v.data()) && d->sid == Get16(v.data() + 4) && d->ssn == Get16(v.data() + 6) &&
               d->ppid == Get32(v.data() + 8) && d->flags == c.flags);
    FUZZ_CHECK(d->payload.data() == v.data() + 12 && d->payload.size() == v.size() - 12);
  }

  bool initType = c.type == kChunkInit || c.type == kChunkInitAck;
  auto i = ParseInit(c);
  if (initType && v.size() >= 16)
    FUZZ_CHECK(i.has_value() == (Get32(v.data()) != 0 && Get16(v.data() + 8) != 0 && Get16(v.data() + 10) != 0));
  else
    FUZZ_CHECK(!i);
  if (i) {
    FUZZ_CHECK(i->initiateTag == Get32(v.data()) && i->arwnd == Get32(v.data() + 4) &&
               i->outStreams == Get16(v.data() + 8) && i->inStreams == Get16(v.data() + 10) &&
               i->initialTsn == Get32(v.data() + 12));
    FUZZ_CHECK(i->params.data() == v.data() + 16 && i->params.size() == v.size() - 16);
    walkParams(i->params);
  }

  auto s = ParseSack(c);
  bool sackFits = c.type == kChunkSack && v.size() >= 12 &&
                  v.size() >= 12 + 4 * size_t(Get16(v.data() + 8)) + 4 * size_t(Get16(v.data() + 10));
  FUZZ_CHECK(s.has_value() == sackFits);
  if (s) {
    FUZZ_CHECK(s->cumTsn == Get32(v.data()) && s->arwnd == Get32(v.data() + 4));
    FUZZ_CHECK(s->gapCount == Get16(v.data() + 8) && s->dupCount == Get16(v.data() + 10));
    // The gap blocks and the duplicates after them lie inside the chunk.
    FUZZ_CHECK(inside(s->gaps, v) && s->gaps.data() == v.data() + 12 && s->gaps.size() == 4 * size_t(s->gapCount));
    FUZZ_CHECK(12 + s->gaps.size() + 4 * size_t(s->dupCount) <= v.size());
    for (size_t k = 0; k < s->gapCount; ++k)
      FUZZ_CHECK(s->gapStart(k) == Get16(v.data() + 12 + 4 * k) && s->gapEnd(k) == Get16(v.data() + 14 + 4 * k));
  }

  auto f = ParseForwardTsn(c);
  FUZZ_CHECK(f.has_value() == (c.type == kChunkForwardTsn && v.size() >= 4));
  if (f) {
    FUZZ_CHECK(f->newCumTsn == Get32(v.data()));
    FUZZ_CHECK(inside(f->streams, v) && f->streams.data() == v.data() + 4);
    FUZZ_CHECK(f->streams.size() == (v.size() - 4) / 4 * 4 && f->count() * 4 == f->streams.size());
    for (size_t k = 0; k < f->count(); ++k)
      FUZZ_CHECK(f->sid(k) == Get16(v.data() + 4 + 4 * k) && f->ssn(k) == Get16(v.data() + 6 + 4 * k));
  }

  auto sh = ParseShutdown(c);
  FUZZ_CHECK(sh.has_value() == (c.type == kChunkShutdown && v.size() >= 4));
  if (sh) FUZZ_CHECK(*sh == Get32(v.data()));

  switch (c.type) {
    case kChunkReconfig:
    case kChunkHeartbeat:
    case kChunkHeartbeatAck:
    case kChunkAbort:
    case kChunkError: walkParams(v); break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPacket) return 0;
  std::span<const uint8_t> in(data, size);
  auto r = PacketReader::Open(in);
  FUZZ_CHECK(r.has_value() == (size >= kCommonHeaderSize));
  if (!r) return 0;
  (void)SctpChecksumValid(in);
  const CommonHeader& h = r->Header();
  FUZZ_CHECK(h.srcPort == Get16(data) && h.dstPort == Get16(data + 2) && h.vtag == Get32(data + 4) &&
             h.checksum == Get32(data + 8));

  std::vector<Chunk> chunks;
  size_t off = kCommonHeaderSize;
  Chunk c;
  while (r->Next(&c)) {
    FUZZ_CHECK(off < size && c.raw.data() == data + off && inside(c.raw, in));
    FUZZ_CHECK(c.raw.size() >= kChunkHeaderSize && c.raw.size() == Get16(c.raw.data() + 2));
    FUZZ_CHECK(c.type == c.raw[0] && c.flags == c.raw[1]);
    FUZZ_CHECK(c.value.data() == c.raw.data() + kChunkHeaderSize && c.value.size() == c.raw.size() - kChunkHeaderSize);
    FUZZ_CHECK(chunks.size() < size / 4);
    checkChunk(c);
    chunks.push_back(c);
    off += (c.raw.size() + 3) & ~size_t(3);
  }
  FUZZ_CHECK(r->Malformed() == (off < size));
  if (off < size) {
    size_t left = size - off;
    FUZZ_CHECK(left < kChunkHeaderSize || Get16(data + off + 2) < kChunkHeaderSize || Get16(data + off + 2) > left);
  }
  FUZZ_CHECK(!r->Next(&c));

  // Written again, the chunks read back the same, in a packet with a valid checksum.
  std::vector<uint8_t> out;
  PacketWriter w(out, off, h.srcPort, h.dstPort, h.vtag);
  for (const Chunk& k : chunks) {
    FUZZ_CHECK(ChunkSpace(k.value.size()) <= w.Room());
    w.Add(k.type, k.flags, k.value);
  }
  FUZZ_CHECK(w.Chunks() == chunks.size() && w.Empty() == chunks.empty());
  size_t n = w.Finish(false);
  FUZZ_CHECK(n == out.size() && n == off && n % 4 == 0);
  FUZZ_CHECK(SctpChecksumValid(out));
  auto again = PacketReader::Open(out);
  FUZZ_CHECK(again && again->Header().srcPort == h.srcPort && again->Header().dstPort == h.dstPort &&
             again->Header().vtag == h.vtag);
  for (const Chunk& k : chunks) {
    FUZZ_CHECK(again->Next(&c));
    FUZZ_CHECK(c.type == k.type && c.flags == k.flags && same(c.value, k.value));
  }
  FUZZ_CHECK(!again->Next(&c) && !again->Malformed());
  return 0;
}
