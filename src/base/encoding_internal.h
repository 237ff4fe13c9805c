// The byte-at-a-time base64 codec: the exact decoder gives the error text of
// every refused input, and both serve as the reference the table-driven
// codec is checked against.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"

namespace pelorvane::encoding_internal {

std::string Base64EncodeBytewise(ByteView in, const char* alphabet, bool pad);
Result<Bytes> Base64DecodeExact(std::string_view text, const char* alphabet, bool padded, const char* name);
const char* Base64StdAlphabet();
const char* Base64URLAlphabet();

}  // namespace pelorvane::encoding_internal
