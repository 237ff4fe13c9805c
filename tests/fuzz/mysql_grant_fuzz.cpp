// The transfer service's database grant: any body decodes or is refused
// without crashing; a decoded grant goes through the validity check and the
// address, and its "caPEM" through the authority parser, safely.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "online/mysql_grant.h"

using namespace pelorvane;
using namespace pelorvane::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto g = DecodeOnlineMySQLGrant(text);
  if (!g) {
    FUZZ_CHECK(g.error().Message() == "transfer authorization unavailable");
    return 0;
  }
  FUZZ_CHECK(size <= kMaxMySQLGrantBytes);
  const int64_t now = 1700000000;
  for (std::string_view role : {kMySQLRoleSender, kMySQLRoleReceiver}) {
    if (g->Valid(g->Attempt, role, now)) {
      FUZZ_CHECK(g->Role == role);
      FUZZ_CHECK(!g->Host.empty() && g->Host.size() <= kMaxMySQLHostChars);
      FUZZ_CHECK(g->Port >= 1 && g->Port <= 65535);
      FUZZ_CHECK(g->Expires > now && g->Expires <= now + kMaxMySQLGrantLifetimeSeconds);
      FUZZ_CHECK(!g->Password.empty() && g->Password.size() <= kMaxMySQLPasswordChars);
      FUZZ_CHECK(g->Username.starts_with(role == kMySQLRoleSender ? "pvow_" : "pvor_"));
      std::string addr = OnlineMySQLAddress(*g);
      FUZZ_CHECK(addr.size() > g->Host.size());
    }
  }
  auto cas = ParseOnlineMySQLCAs(g->CAPEM);
  if (cas) FUZZ_CHECK(!cas->empty());
  return 0;
}
