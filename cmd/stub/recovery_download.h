// The repair's network side: the update manifest over plain http, checked
// strictly (version, digest, one of two fixed https package addresses and
// the publisher's signature), and the package download with resumption and
// bounded retries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "stub/launch.h"
#include "stub/recovery_files.h"

namespace pelorvane::stub {

struct serverManifest {
  std::string channel;        // "channel"
  std::string latestVersion;  // "latestVersion"
  std::string downloadUrl;    // "downloadUrl"
  std::string sha256;         // "sha256"
  std::string signature;      // "signature"
  std::string releaseNotes;   // "releaseNotes"
  bool forceUpdate = false;   // "forceUpdate"
};

inline constexpr size_t kMaxRecoveryManifestBytes = 65536;

// The JSON object of an update manifest (at most 65,536 bytes); none for
// anything else.
std::optional<serverManifest> parseServerManifest(std::string_view body);

// None when the manifest is given, its version and digest are well formed,
// its address is one of the two permitted ones and its signature is the
// publisher's (unless the build allows unsigned ones, or the manifest is the
// build's own embedded one: signed: false); else errRecoveryManifest.
Status validateRecoveryManifest(const std::optional<serverManifest>& m, const LauncherSettings& settings,
                                bool signed_ = true);

// The launcher's HTTP client: no redirects, no overall limit (the tokens
// bound each attempt), 12 s to connect, headers up to 64 KiB.
http::Client recoveryHTTPClient(const LauncherSettings& settings);

bool recoveryTransient(const Error& err);
// Waits index + 1 seconds; the token's error when it ended first.
Status recoveryRetryWait(const Context& ctx, int index);

using AttemptObserver = std::function<void(int attempt)>;
using DownloadProgress = std::function<void(int64_t written, int64_t total)>;

Result<serverManifest> fetchRecoveryManifest(const Context& ctx, const LauncherSettings& settings,
                                             const http::Client& client,
                                             const std::vector<AttemptObserver>& observers = {});

struct AttemptResult {
  bool retry = false;
  Error err;  // empty on success
};
AttemptResult downloadRecoveryAttempt(const Context& ctx, const http::Client& client, const serverManifest& m,
                                      const RecoveryDir& dir, const std::string& partName,
                                      const DownloadProgress& progress);

// Leaves a verified package dir/packageName (downloaded, resumed or reused).
Status downloadRecoveryPackage(const Context& ctx, const LauncherSettings& settings, const http::Client& client,
                               const serverManifest& m, const RecoveryDir& dir, const std::string& packageName,
                               const DownloadProgress& progress, const std::vector<AttemptObserver>& observers = {});

}  // namespace pelorvane::stub
