// The transfer service's part address replies and the signed URLs they
// carry: any input decodes or is refused without crashing; a URL that
// passes the tests is within its bound and of the allowed form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "online/https_parts.h"

using namespace pelorvane;
using namespace pelorvane::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = DecodeOnlinePartAddress(text);
  if (size > kOnlineCloudReplyMaxBytes) FUZZ_CHECK(!url);
  // The raw bytes as a URL too: replies and redirect targets both end there.
  for (std::string_view u : {text, url ? std::string_view(*url) : std::string_view()}) {
    bool signedOK = ValidOnlineSignedURL(u);
    bool objectOK = ValidOnlineCloudObjectURL(u);
    FUZZ_CHECK(!objectOK || signedOK);
    if (signedOK) {
      FUZZ_CHECK(u.size() <= kOnlineSignedURLMaxChars);
      FUZZ_CHECK(u.find('#') == std::string_view::npos);
      FUZZ_CHECK(u.find('?') != std::string_view::npos);
      FUZZ_CHECK(u.size() > 8 && (u[0] == 'h' || u[0] == 'H'));
    }
    // A usable base URL never carries a query or a fragment.
    if (UsableOnlineBaseURL(u)) {
      FUZZ_CHECK(u.size() <= kOnlineSignedURLMaxChars);
      FUZZ_CHECK(u.find('?') == std::string_view::npos && u.find('#') == std::string_view::npos);
    }
  }
  return 0;
}
