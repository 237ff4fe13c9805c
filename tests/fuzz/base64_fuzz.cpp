// The table-driven base64 codec against the byte-at-a-time one: the first
// byte picks the variant; the rest is decoded (same bytes or same error as
// the exact decoder) and encoded (same text, and it decodes back).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/encoding_internal.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::encoding_internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 262144) return 0;
  std::string (*encode)(ByteView) = Base64Encode;
  Result<Bytes> (*decode)(std::string_view) = Base64Decode;
  const char* alphabet = Base64StdAlphabet();
  bool pad = true;
  const char* name = "base64";
  switch (data[0] % 3) {
    case 1: encode = Base64URLEncode, decode = Base64URLDecode, alphabet = Base64URLAlphabet(), name = "base64url"; break;
    case 2:
      encode = Base64RawURLEncode, decode = Base64RawURLDecode, alphabet = Base64URLAlphabet(), pad = false;
      name = "base64url";
      break;
  }
  ByteView rest(data + 1, size - 1);
  std::string_view text = rest.str();

  auto got = decode(text);
  auto want = Base64DecodeExact(text, alphabet, pad, name);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (want) {
    FUZZ_CHECK(*got == *want);
  } else {
    FUZZ_CHECK(got.error().Message() == want.error().Message());
  }

  const std::string encoded = encode(rest);
  FUZZ_CHECK(encoded == Base64EncodeBytewise(rest, alphabet, pad));
  auto back = decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == rest.ToBytes());
  return 0;
}
