// Mesh node address and key parsers: never crash; whatever they accept
// encodes back to the same text, and an address passes the address character
// rule and the length bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/mesh/node_address.h"
#include "fuzz_check.h"

using namespace pelorvane::core::mesh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto k = ParseNodePublic(text)) FUZZ_CHECK(k->Text() == text && !k->IsZero());
  if (auto k = ParseDiscoPublic(text)) FUZZ_CHECK(k->Text() == text && !k->IsZero());
  if (auto k = NodePrivate::Parse(text)) FUZZ_CHECK(k->Text() == text && !k->Public().IsZero());
  auto a = ParseNodeAddress(text);
  if (!a) return 0;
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
