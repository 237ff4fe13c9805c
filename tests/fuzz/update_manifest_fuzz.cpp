// Update manifest decoding and checks: never crash; what is accepted keeps
// its rules; no input passes the signature check of a key it never saw;
// the manifest request and redirect addresses built from any text parse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/updater/update_manifest.h"
#include "core/updater/update_url.h"
#include "fuzz_check.h"

using namespace pelorvane::core::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = ParseUpgradeManifest(text)) {
    FUZZ_CHECK(IsPlainVersion(m->LatestVersion));
    FUZZ_CHECK(m->SHA256.size() == 64);
    FUZZ_CHECK(ParseUpdateURL(m->DownloadURL).has_value());
    ManifestTrust trust;
    trust.keys.push_back({"fuzz", std::vector<uint8_t>(32, 0x42)});
    FUZZ_CHECK(!VerifyManifestSignature(*m, m->Channel, trust).has_value());
    FUZZ_CHECK(!VerifyManifestSignature(*m, m->Channel, ManifestTrust{}).has_value());
  }
  if (auto url = ManifestRequestURL(text, text.substr(0, size / 2), text.substr(size / 2))) {
    FUZZ_CHECK(ParseUpdateURL(*url).has_value());
  }
  if (auto next = ResolveLocation("https://127.0.0.1:8443/pkg", text)) {
    FUZZ_CHECK(ParseUpdateURL(*next).has_value());
  }
  return 0;
}
