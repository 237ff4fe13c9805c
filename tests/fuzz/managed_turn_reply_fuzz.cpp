// The managed TURN registration reply on outside bytes: no crash; an
// accepted reply meets every rule and names the gateway's host.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/plugins/managed_turn.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr int64_t now = 1700000000;
  auto lease = parseManagedTURNReply(text, now, now + 125, "relay.example");
  if (!lease) return 0;
  FUZZ_CHECK(size <= kMaxManagedTURNReplyBytes);
  FUZZ_CHECK(!lease->username.empty() && lease->username.size() <= 128);
  FUZZ_CHECK(!lease->password.empty() && lease->password.size() <= 256);
  FUZZ_CHECK(lease->expiresAt > now && lease->expiresAt <= now + 125);
  FUZZ_CHECK(managedTURNLeaseID(lease->leaseID));
  FUZZ_CHECK(lease->address.port >= 1);
  auto again = parseManagedTURNURL(lease->turnURL, "relay.example");
  FUZZ_CHECK(again.has_value() && again->Text() == lease->address.Text());
  return 0;
}
