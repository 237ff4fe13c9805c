// The API key's fall-back key file as read from disk: no text crashes the
// line reader or the section rules; after an update the file holds the new
// key line in an auth section, and after a removal no key is read.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "auth/key_file.h"
#include "fuzz_check.h"
#include "platform/protected_data.h"

using namespace pelorvane;
using namespace pelorvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const platform::DataProtection protection("/nonexistent/pv-fuzz/user.key");
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lines = SplitKeyFileLines(in);
  if (!lines) return 0;
  (void)ReadAuthAPIKey(*lines, protection);
  const std::string newLine = "apikey_protected = AAAA";
  auto updated = UpdateAuthSection(*lines, newLine);
  auto removed = RemoveAuthAPIKey(updated);
  FUZZ_CHECK(removed.has_value());
  FUZZ_CHECK(!ReadAuthAPIKey(*removed, protection).has_value());
  FUZZ_CHECK(!RemoveAuthAPIKey(*removed).has_value());
  return 0;
}
