// Tunnel frame reader: never crashes and never allocates beyond its bound;
// a stream read in random pieces with deadlines in between gives the same
// frames, byte for byte, as the stream read whole.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/tunnel/frame.h"
#include "core/tunnel/tcp_conn.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::tunnel;

namespace {

constexpr size_t kMaxFrames = 256;

struct Read {
  std::vector<std::pair<Header, std::vector<uint8_t>>> frames;
  Error end;
};

// Reads frames until the stream fails; piece 0 hands out everything that
// is asked for, otherwise at most piece bytes per call with a deadline
// passing before every other call.
Read readAll(std::span<const uint8_t> in, BodyBound bound, size_t piece) {
  Read out;
  FrameReader reader;
  size_t off = 0, calls = 0;
  auto src = [&](std::span<uint8_t> buf) -> Result<size_t> {
    if (piece && calls++ % 2 == 1) return Fail(ErrIOTimeout);
    if (off >= in.size()) return Fail(ErrEOF);
    size_t n = std::min(buf.size(), in.size() - off);
    if (piece) n = std::min(n, piece);
    std::copy_n(in.data() + off, n, buf.data());
    off += n;
    return n;
  };
  while (out.frames.size() < kMaxFrames) {
    auto f = reader.Next(src, bound);
    if (!f) {
      if (piece && f.error().Same(ErrIOTimeout)) continue;
      out.end = f.error();
      break;
    }
    FUZZ_CHECK(f->body.size() == f->header.DataLen);
    FUZZ_CHECK(f->header.DataLen <= bound(f->header.MainType, f->header.SubType));
    out.frames.emplace_back(f->header, std::vector<uint8_t>(f->body.span().begin(), f->body.span().end()));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const BodyBound bounds[] = {NodeFirstFrameBound, NodeTunnelFrameBound, NodeProbeFrameBound, ClientFrameBound};
  const BodyBound bound = bounds[data[0] % 4];
  const size_t piece = 1 + data[1] % 16;
  std::span<const uint8_t> in(data + 2, size - 2);

  Read whole = readAll(in, bound, 0);
  Read pieces = readAll(in, bound, piece);
  FUZZ_CHECK(whole.frames.size() == pieces.frames.size());
  for (size_t i = 0; i < whole.frames.size(); i++) {
    const auto& [ha, ba] = whole.frames[i];
    const auto& [hb, bb] = pieces.frames[i];
    FUZZ_CHECK(ha.DataLen == hb.DataLen && ha.MainType == hb.MainType && ha.SubType == hb.SubType);
    FUZZ_CHECK(ba == bb);
  }
  if (whole.frames.size() < kMaxFrames) {
    FUZZ_CHECK(bool(whole.end) && bool(pieces.end));
    FUZZ_CHECK(errors::Is(whole.end, ErrFrameTooLarge) == errors::Is(pieces.end, ErrFrameTooLarge));
  }

  // Header coding is its own inverse.
  if (in.size() >= kHeaderSize) {
    uint8_t again[kHeaderSize];
    EncodeHeader(DecodeHeader(in.data()), again);
    FUZZ_CHECK(std::equal(again, again + kHeaderSize, in.begin()));
  }
  return 0;
}
