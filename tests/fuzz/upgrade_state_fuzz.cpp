// The upgrade state file reader: never crashes; whatever it accepts is
// valid and writes back and reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updater/upgrade_state.h"
#include "fuzz_check.h"

using namespace pelorvane::core::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = ParseState(text);
  if (!s) return 0;
  FUZZ_CHECK(ValidateState(&*s).has_value());
  auto written = EncodeState(*s);
  FUZZ_CHECK(written.has_value());
  auto back = ParseState(*written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->CurrentVersion == s->CurrentVersion && back->TargetVersion == s->TargetVersion);
  FUZZ_CHECK(back->State == s->State && back->LastError == s->LastError);
  FUZZ_CHECK(back->Progress == s->Progress && back->UpdatedAt == s->UpdatedAt);
  return 0;
}
