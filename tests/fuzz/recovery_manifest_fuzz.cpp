// The launcher's update manifest and its checks: never crash; an accepted
// manifest names a plain version, a 64-digit digest and one of the two
// fixed package addresses; with unsigned manifests refused nothing passes
// without the publisher's signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "stub/launch.h"
#include "stub/recovery_download.h"

using namespace pelorvane::stub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parseServerManifest(text);
  if (!m) return 0;
  LauncherSettings s;
  s.downloadHost = "dl.example.test";
  s.allowUnsigned = true;
  if (validateRecoveryManifest(m, s)) {
    FUZZ_CHECK(versionPattern(m->latestVersion) && m->latestVersion.size() <= 32);
    FUZZ_CHECK(m->sha256.size() == 64);
    FUZZ_CHECK(m->downloadUrl.starts_with("https://dl.example.test/assets/"));
    FUZZ_CHECK(m->downloadUrl.find_first_of("?#") == std::string::npos);
  }
  // A key the input never saw signs nothing; no key takes nothing.
  s.allowUnsigned = false;
  s.publisherKey = "fuzz:QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  FUZZ_CHECK(!validateRecoveryManifest(m, s).has_value());
  s.publisherKey.clear();
  FUZZ_CHECK(!validateRecoveryManifest(m, s).has_value());
  return 0;
}
