// Texts other people choose for the relay: the tunnel token a connecting
// peer presents and the public key an assignment carries. Neither check may
// crash; a token that passes is its own trimmed text, with the task it
// names, and passes the signature test when a secret is set; a key that
// decodes is 32 bytes and encodes back to its text in lower case.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/utf8.h"
#include "core/relay/relay_task_keys.h"
#include "core/relay/relay_tunnel_token.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relaypath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  if (data[0] % 2 == 1) {
    auto key = DecodeRelayPublicKey(in);
    if (key) {
      std::string lower(utf8::TrimSpace(in));
      for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
      FUZZ_CHECK(HexEncode(*key) == lower);
    }
    return 0;
  }

  RelayTokenSettings s;
  s.strict = data[0] % 4 == 2;
  s.window = std::chrono::seconds(90);
  if (data[0] % 8 >= 4) s.secret = "fuzz-secret";
  auto claim = CheckRelayTunnelToken(in, "relay-me", 1'700'000'000, s);
  const bool signedOk = VerifyRelayTunnelTokenSignature(in, "fuzz-secret");
  if (claim) {
    FUZZ_CHECK(in.size() <= kMaxRelayTokenBytes);
    FUZZ_CHECK(claim->token == utf8::TrimSpace(in));
    FUZZ_CHECK(!claim->taskID.empty() && claim->token.find(claim->taskID) != std::string::npos);
    if (!s.secret.empty()) FUZZ_CHECK(signedOk);
  }
  return 0;
}
