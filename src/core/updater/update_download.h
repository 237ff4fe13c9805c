// The package download: streams the release package into a partial file,
// resumes it with a range request, bounds it to the launcher's 256 MiB and
// accepts it only when its SHA-256 is the one the manifest names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "config/upgrade_settings.h"

namespace pelorvane::core::updater {

struct DownloadOptions {
  std::string URL;
  std::filesystem::path DestPath;
  std::filesystem::path PartPath;  // empty: DestPath + ".part"
  std::string ExpectedSHA256;      // hexadecimal, either case
  Duration Timeout{0};             // for the whole download; 0 or less: none
  // After every write: bytes in the file so far, total bytes or -1.
  std::function<void(int64_t, int64_t)> OnProgress;
  // Once the file is complete, before its digest is computed.
  std::function<void()> OnVerify;

  // Where packages may come from (the download host outside env "dev").
  config::UpdatePackageOrigin Origin = config::UpdatePackageOrigin::DownloadHost;
  // PEM file of further trusted authorities (the test CA outside env
  // "prod"); verification stays on.
  std::string ExtraCAFile;
};

struct DownloadResult {
  std::filesystem::path Path;  // DestPath
  int64_t BytesDownloaded = 0;  // the file's size, resumed bytes included
  int64_t TotalBytes = -1;      // the announced length, or -1
  std::string SHA256;           // lower-case hexadecimal
  bool Resumed = false;         // a non-empty partial file existed at the start
};

extern const Error ErrDownloadURLRequired;   // "download url is required"
extern const Error ErrDestinationRequired;   // "destination path is required"
extern const Error ErrExpectedSHA256Required;  // "expected sha256 is required"
extern const Error ErrSHA256Mismatch;        // "sha256 mismatch" ("...: expected %s got %s")
extern const Error ErrHeadRequestFailed;     // "head request failed" ("...: <status>")
extern const Error ErrDownloadRequestFailed;  // "download request failed" ("...: <status>")
extern const Error ErrPackageTooLarge;       // "update package exceeds size limit"
extern const Error ErrContentRangeMismatch;  // "download answer does not continue the partial file"
extern const Error ErrTooManyRedirects;      // "too many redirects"

// Downloads options.URL into options.DestPath. A failed transfer keeps the
// partial file for the next call; a digest mismatch keeps the complete file
// at DestPath; a package over 256 MiB, or a partial answer whose
// "Content-Range" does not continue the partial file, drops the partial
// file. Redirects (at most 10) are followed only to https addresses that
// Origin allows.
Result<DownloadResult> DownloadWithResume(const Context& ctx, const DownloadOptions& options);

// Lower-case hexadecimal SHA-256 of the file's bytes.
Result<std::string> ComputeFileSHA256(const std::filesystem::path& path, const Context& ctx = Context());

}  // namespace pelorvane::core::updater
