// Mesh node address and key parsers: never crash; whatever they accept
// encodes back to the same text, and an address passes the address character
// rule and the length bound. The built-in tailcat transport's peer check
// agrees with the parser: it takes an address naming our relay node (unless
// insecure) and gives it our region.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mesh/node_address.h"
#include "core/plugins/builtin_tailcat.h"
#include "fuzz_check.h"

using namespace pelorvane::core::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = ParseNodePublic(text)) FUZZ_CHECK(k->Text() == text && !k->IsZero());
  if (auto k = ParseDiscoPublic(text)) FUZZ_CHECK(k->Text() == text && !k->IsZero());
  if (auto k = NodePrivate::Parse(text)) FUZZ_CHECK(k->Text() == text && !k->Public().IsZero());
  static const RelayRegion fixed{901, "pelorvane", "node-1",
                                 {{"pelorvane-1", 901, "127.0.0.1", "127.0.0.1", "none", 443, -1,
                                   "sha256-raw:" + std::string(64, '0'), false}}};
  auto checked = pelorvane::core::builtinTailcatPeer(text, fixed);
  auto a = ParseNodeAddress(text);
  FUZZ_CHECK(a.has_value() || !checked.has_value());
  if (!a) return 0;
  RelayRegion own = a->Regions[0];
  own.RegionName = "ours";
  own.Nodes[0].InsecureForTests = false;
  auto peer = pelorvane::core::builtinTailcatPeer(text, own);
  FUZZ_CHECK(peer.has_value() == !a->Regions[0].Nodes[0].InsecureForTests);
  if (peer) FUZZ_CHECK(peer->Regions.size() == 1 && peer->Regions[0] == own && peer->Node == a->Node && peer->PSK == a->PSK);
  FUZZ_CHECK(!a->Node.IsZero() && !a->Disco.IsZero() && !a->PSK.IsZero());
  FUZZ_CHECK(a->Regions.size() == 1 && a->Regions[0].Nodes.size() == 1);
  auto again = EncodeNodeAddress(*a);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == text);
  FUZZ_CHECK(again->size() >= 24 && again->size() <= kMaxAddressText && again->starts_with("tc"));
  for (char c : *again) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    FUZZ_CHECK(ok);
  }
  return 0;
}
