// The account server's profile answer and the configured account base URL:
// no input crashes the readers, an accepted profile names its user, and an
// accepted base URL's own origin is the origin it was accepted with.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/account_origin.h"
#include "auth/profile.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = ParseProfileResponse(in)) FUZZ_CHECK(!p->UserUID.empty());
  for (bool dev : {false, true}) {
    if (auto base = AcceptAccountBaseURL(in, dev)) {
      FUZZ_CHECK(!base->origin.empty());
      FUZZ_CHECK(AccountOrigin(base->baseURL, dev) == base->origin);
      FUZZ_CHECK(AccountOrigin(base->baseURL + "/api/pv/me/profile", dev) == base->origin);
    }
    const std::string origin = AccountOrigin(in, dev);
    if (!origin.empty()) FUZZ_CHECK(AccountOrigin(origin, dev) == origin);
  }
  return 0;
}
