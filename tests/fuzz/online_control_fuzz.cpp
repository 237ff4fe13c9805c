// The peer's online policy control messages: any input decodes or is
// refused without crashing; what decodes is within its bounds, writes back
// to a text that decodes the same, and feeds the negotiation and the
// receipt matching safely.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "online/control.h"
#include "online/negotiation.h"
#include "online/policy.h"
#include "online/receipts.h"
#include "online/session.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ParseJson(text, 4 * online::kMaxControlBytes);
  if (!v) return 0;
  (void)online::RequestedSessionID(*v);
  auto c = online::DecodeControl(*v);
  if (!c) return 0;
  FUZZ_CHECK(online::ValidOnlineSession(c->sessionID));
  FUZZ_CHECK(online::IsControlPhase(c->phase));
  auto enc = online::EncodeControl(*c);
  FUZZ_CHECK(enc.has_value());
  // Our text may exceed the bound only where the peer's was near it (we
  // write every task field, also those the peer left out).
  auto back = online::DecodeControlText(*enc);
  FUZZ_CHECK(back || errors::Is(back.error(), online::ErrControlTooLarge));
  if (back) FUZZ_CHECK(*back == *c);

  online::PolicyNegotiation n({true, std::nullopt, "id", true});
  auto r = n.OnMessage(*c);
  if (r) {
    FUZZ_CHECK(r->size() <= 1);
    if (n.PeerHelloProcessed()) FUZZ_CHECK(n.Ready().policyDigest.size() == 64);
  }
  (void)online::PolicyDigest(c->transferPolicy);

  online::ReceiptStore store;
  store.Remember(online::ReceiptLookupKey(*c), "room", "peer", *c, TimePoint{});
  (void)store.Replay(*c, "room", "peer", TimePoint{});
  return 0;
}
