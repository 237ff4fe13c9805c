// The "file_req" members a transfer task reads from its peer: a capability
// refresh must parse without crashing, and only a well-formed id is valid.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "common/signal_payloads.h"
#include "fuzz_check.h"
#include "transfer/task_messages.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = ParseJson(text, common::kMaxTaskTerminationBytes * 8);
  if (!v) return 0;
  if (auto m = transfer::ParseCapabilityRefresh(*v)) {
    if (m->valid) {
      FUZZ_CHECK(m->kind == "request" || m->kind == "response");
      FUZZ_CHECK(m->id.size() == 32 && HexDecode(m->id).has_value());
    }
  }
  // A termination payload that parses rewrites to one that parses the same.
  if (auto t = common::ParseTaskTerminationPayload(common::JsonValue(*v))) {
    auto back = common::ParseTaskTerminationPayload(transfer::TerminationPayloadJson(*t));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *t);
  }
  return 0;
}
