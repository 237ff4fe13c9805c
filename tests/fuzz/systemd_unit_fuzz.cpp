// The unit-file and systemctl readers of the service manager on any text: no
// crash, and a command line they accept is written back and read again as
// the same arguments.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "platform/service_manager.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::SystemdShowValue(text, "LoadState");
  auto argv = platform::SystemdExecStart(text);
  if (argv) {
    FUZZ_CHECK(!argv->empty());
    for (const std::string& a : *argv) FUZZ_CHECK(a.find('\0') == std::string::npos);
    auto again = platform::SystemdExecStart(platform::SystemdUnitText("fuzz", *argv, {}));
    FUZZ_CHECK(again && *again == *argv);
  }
  return 0;
}
