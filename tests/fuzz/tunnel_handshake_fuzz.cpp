// Tunnel handshake decoder: never crashes; what it accepts writes back and
// reads back to the same record, and the written text is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/tunnel/handshake.h"
#include "fuzz_check.h"

using namespace pelorvane::core::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = DecodeHandshakeReq(text)) {
    const std::string written = EncodeHandshakeReq(*req);
    auto back = DecodeHandshakeReq(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *req);
    FUZZ_CHECK(EncodeHandshakeReq(*back) == written);
  }
  if (auto rsp = DecodeHandshakeRsp(text)) {
    const std::string written = EncodeHandshakeRsp(*rsp);
    auto back = DecodeHandshakeRsp(written);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *rsp);
    FUZZ_CHECK(EncodeHandshakeRsp(*back) == written);
  }
  return 0;
}
