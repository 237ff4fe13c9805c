// The offline service's list replies and the server's binding challenge over
// arbitrary bytes: no crash; what decodes writes back to a value that decodes
// the same; an accepted challenge is 16 to 128 safe characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "offline/records.h"

using namespace pelorvane;
using nlohmann::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;  // the account client's bound on a reply
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return 0;
  if (auto c = offline::DecodeBindChallenge(v)) {
    FUZZ_CHECK(offline::ValidChallenge(c->challenge));
    FUZZ_CHECK(c->challenge.size() >= 16 && c->challenge.size() <= 128);
  }
  if (auto list = offline::DecodeDeliveryList(v)) {
    FUZZ_CHECK(list->size() <= offline::kMaxListEntries);
    json back = json::array();
    for (const auto& d : *list) back.push_back(json::parse(offline::ToJson(d).dump()));
    auto again = offline::DecodeDeliveryList(back);
    FUZZ_CHECK(again.has_value() && *again == *list);
  }
  if (auto list = offline::DecodeTransferRequestList(v)) {
    json back = json::array();
    for (const auto& r : *list) back.push_back(json::parse(offline::ToJson(r).dump()));
    auto again = offline::DecodeTransferRequestList(back);
    FUZZ_CHECK(again.has_value() && *again == *list);
  }
  if (auto c = offline::DecodeClaim(v)) FUZZ_CHECK(offline::DecodeClaim(json::parse(offline::ToJson(*c).dump())));
  return 0;
}
