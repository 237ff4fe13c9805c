// The update check: asks the product server for the newest release of a
// channel and takes the answer only when it is well formed and signed.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/updater/update_manifest.h"

namespace pelorvane::core::updater {

// "manifest request failed: %d" (the status code) ends in this error.
extern const Error ErrManifestRequestFailed;
extern const Error ErrManifestTooLarge;  // "update manifest exceeds size limit"
extern const Error ErrManifestRedirectNotAllowed;  // "manifest redirect not allowed": to a plain address

struct CheckOptions {
  // The publisher keys and whether unsigned manifests are taken.
  ManifestTrust trust;
  // PEM file of further trusted authorities for an https base URL.
  std::string extraCAFile;
};

// GET <base>/api/upgrade/manifest?channel=..&version=.. (ManifestRequestURL)
// in up to 3 attempts of at most 45 s each, waiting 1 s and then 2 s on the
// context's clock after a transient failure (transport failures, 429, 502,
// 503, 504), all within timeout (75 s when 0 or less). Returns the manifest
// once it passes its rules and its signature for the channel asked for.
Result<UpgradeManifest> CheckManifest(const Context& ctx, std::string_view baseURL, std::string_view channel,
                                      std::string_view currentVersion, Duration timeout,
                                      const CheckOptions& options);

// Whether another attempt may help: time-outs and cut or reset connections
// (never a cancellation); and the statuses 429, 502, 503 and 504.
bool updateTransient(const Error& err);
bool updateTemporaryStatus(int status);

}  // namespace pelorvane::core::updater
