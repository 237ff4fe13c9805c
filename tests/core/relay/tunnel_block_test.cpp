#include "core/relay/tunnel_block.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/crypto.h"
#include "core/relay/block_crypto.h"

using namespace pelorvane;
using namespace pelorvane::core::relaypath;

TEST(TunnelBlock, HeaderByteForByte) {
  const Bytes payload = {1, 2, 3, 4, 5};
  Bytes b = EncodeTunnelRelayBlock(0x01020304, 0x1122334455667788ull, 0x0a0b0c0d, payload);
  ASSERT_EQ(b.size(), 56u + 5);
  const uint8_t head[24] = {'P', 'V', 'R', '2', 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55,
                            0x44, 0x33, 0x22, 0x11, 0x0d, 0x0c, 0x0b, 0x0a, 5, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(b.data(), head, sizeof head));
  Sha256Digest d = Sha256(payload);
  EXPECT_EQ(0, std::memcmp(b.data() + 24, d.data(), 32));
  EXPECT_EQ(0, std::memcmp(b.data() + 56, payload.data(), 5));

  auto got = DecodeTunnelRelayBlock(b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->index, 0x01020304u);
  EXPECT_EQ(got->offset, 0x1122334455667788ull);
  EXPECT_EQ(got->total, 0x0a0b0c0du);
  EXPECT_EQ(got->payload, payload);
}

TEST(TunnelBlock, Decoding) {
  const Bytes ten(10, 'x');
  const Bytes good = EncodeTunnelRelayBlock(2, 4096, 3, ten);
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes trailing = good;  // 10 payload bytes announced, 20 carried
  trailing.insert(trailing.end(), 10, 'y');

  struct Case {
    const char* name;
    Bytes in;
    const Error* err;    // none: decodes
    size_t payloadSize;  // when it decodes
  } cases[] = {
      {"55 bytes", Bytes(good.begin(), good.begin() + 55), &ErrTunnelBlockTooShort, 0},
      {"wrong magic", with(3, '1'), &ErrTunnelBlockMagic, 0},
      {"wrong magic before wrong length", [&] {
         Bytes b = with(0, 'X');
         b[20] = 0xff;
         return b;
       }(),
       &ErrTunnelBlockMagic, 0},
      {"length beyond the bytes", with(20, 11), &ErrTunnelBlockLength, 0},
      {"length near 4 GiB", with(23, 0xff), &ErrTunnelBlockLength, 0},
      {"digest differs", with(30, good[30] ^ 1), &ErrBlockHashMismatch, 0},
      {"payload differs", with(60, 'z'), &ErrBlockHashMismatch, 0},
      {"empty payload", EncodeTunnelRelayBlock(0, 0, 1, ByteView()), nullptr, 0},
      {"bytes past the payload ignored", trailing, nullptr, 10},
  };
  for (const auto& c : cases) {
    auto r = DecodeTunnelRelayBlock(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.err)) << c.name << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->payload, Bytes(c.payloadSize, 'x')) << c.name;
    }
  }
}

TEST(TunnelBlock, EncodeIntoReusesTheBuffer) {
  Bytes buf;
  EncodeTunnelRelayBlockInto(buf, 0, 0, 2, Bytes(1000, 'a'));
  const uint8_t* data = buf.data();
  EncodeTunnelRelayBlockInto(buf, 1, 1000, 2, Bytes(500, 'b'));
  EXPECT_EQ(buf.data(), data);
  EXPECT_EQ(buf, EncodeTunnelRelayBlock(1, 1000, 2, Bytes(500, 'b')));
}
