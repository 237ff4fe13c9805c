// Mesh relay frames: the reader never keeps more than its bound, a stream
// fed in random pieces gives the same frames as the stream fed whole, and
// every packet, challenge and registration it decodes encodes back to the
// same bytes; a registration's proof never verifies against a challenge of
// the target's own making.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/mesh/relay_frame.h"
#include "core/mesh/relay_register.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::mesh;

namespace {

constexpr size_t kMaxFrames = 256;

struct Out {
  std::vector<std::pair<uint8_t, Bytes>> frames;
  bool tooLarge = false;
};

Out readAll(std::span<const uint8_t> in, size_t piece) {
  Out out;
  FrameReader r;
  size_t off = 0;
  while (out.frames.size() < kMaxFrames) {
    auto f = r.Next();
    if (!f) {
      out.tooLarge = true;
      FUZZ_CHECK(errors::Is(f.error(), ErrFrameTooLarge));
      break;
    }
    if (*f) {
      FUZZ_CHECK((*f)->payload.size() <= kMaxFramePayload);
      out.frames.emplace_back((*f)->type, (*f)->payload.ToBytes());
      continue;
    }
    if (off >= in.size()) break;
    auto space = r.Space();
    FUZZ_CHECK(!space.empty());
    size_t n = std::min({space.size(), in.size() - off, piece ? piece : in.size()});
    std::memcpy(space.data(), in.data() + off, n);
    r.Commit(n);
    off += n;
  }
  return out;
}

// One challenge for the whole run, as a relay keeps one per connection.
const IssuedChallenge& issued() {
  static const IssuedChallenge c = [] {
    auto made = NewRegisterChallenge();
    FUZZ_CHECK(made.has_value());
    return std::move(*made);
  }();
  return c;
}

void checkPayload(uint8_t type, const Bytes& p) {
  if (type == uint8_t(FrameType::Challenge)) {
    auto c = DecodeChallengePayload(p);
    if (!c) return;
    FUZZ_CHECK(!c->relayKey.IsZero() && p.size() == kChallengePayloadSize);
    FUZZ_CHECK(EncodeChallengePayload(*c) == p);
    return;
  }
  if (type == uint8_t(FrameType::Register)) {
    auto r = DecodeRegisterPayload(p);
    if (!r) return;
    FUZZ_CHECK(!r->node.IsZero() && p.size() == kRegisterPayloadSize);
    FUZZ_CHECK(EncodeRegisterPayload(*r) == p);
    // The input never saw the challenge's secret or nonce: no proof fits.
    FUZZ_CHECK(!VerifyRegisterProof(issued(), *r));
    return;
  }
  if (type == uint8_t(FrameType::PeerGone)) {
    auto k = DecodeKeyPayload(p);
    if (k) FUZZ_CHECK(!k->IsZero() && p.size() == kKeySize);
    return;
  }
  auto kp = DecodeKeyedPacket(p);
  if (!kp) return;
  const Packet& pk = kp->packet;
  Bytes body;
  if (pk.kind == PacketKind::Open) body = {uint8_t(pk.port >> 8), uint8_t(pk.port)};
  if (pk.kind == PacketKind::Close) body = {uint8_t(pk.reason)};
  if (pk.kind == PacketKind::Data) body = pk.data.ToBytes();
  Bytes again = EncodePacketFrame(FrameType(type), kp->key, pk.kind, pk.stream, body);
  FUZZ_CHECK(again.size() == kFrameHeaderSize + p.size());
  FUZZ_CHECK(std::equal(p.begin(), p.end(), again.begin() + kFrameHeaderSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  Out whole = readAll(in, 0);
  Out pieces = readAll(in, piece);
  FUZZ_CHECK(whole.frames == pieces.frames);
  FUZZ_CHECK(whole.tooLarge == pieces.tooLarge);
  for (auto& [t, p] : whole.frames) checkPayload(t, p);
  return 0;
}
