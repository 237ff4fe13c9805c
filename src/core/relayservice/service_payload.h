// The relay service executable the client installs: its release metadata,
// the download cache under the installation root and the sources it is
// taken from (the installed copy for an uninstall, a copy shipped beside the
// client, a download).
//
// Cache layout: <root>/.pelorvane/service-cache/<version>/<sha256>/
// "pelorvane-service.exe", downloads written to ".download-<32 hex>.partial"
// beside it (new, 0600), an earlier file found invalid moved aside to
// "pelorvane-service.exe.rejected-<the same 32 hex>". One pipeline runs at a
// time in the process, each within 120 s.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/relayservice/payload_lock.h"

namespace pelorvane::core::relayservice {

inline constexpr int64_t kMaxServicePayloadBytes = 134217728;
inline constexpr size_t kMaxServiceReleaseMetadataChars = 4096;
inline constexpr Duration kServicePayloadPipelineTimeout = std::chrono::seconds(120);
inline constexpr std::string_view kServiceCacheDirName = "service-cache";

// What a release build carries: the expected-digest table ("name:sha256"
// entries) and the release metadata (padded Base64 of one JSON object).
struct servicePayloadBuildData {
  std::string hashTable;
  std::string releaseMetadata;
};

struct servicePayloadMetadata {
  std::string Version;  // "version"
  std::string URL;      // "url"
  int64_t Bytes = 0;    // "bytes"
  std::string SHA256;   // "sha256"
  bool operator==(const servicePayloadMetadata&) const = default;
};

// The pinned digest: the table's entry for "pelorvane-service.exe" ("" when none).
std::string pinnedServicePayloadDigest(std::string_view hashTable);
// "https://<host>/assets/pelorvane-service-releases/<version>/<sha256>/pelorvane-service.exe"
std::string servicePayloadDownloadURL(std::string_view version, std::string_view sha256);
// The rules of each field; any failure is "invalid built-in service release metadata".
Status validateServicePayloadMetadata(const servicePayloadMetadata& meta);
// Decodes the built-in metadata and binds it to the client version and the pinned digest.
Result<servicePayloadMetadata> servicePayloadDownloadMetadata(std::string_view encoded,
                                                                  std::string_view clientVersion,
                                                                  std::string_view hashTable);
// The metadata text of a release (what the build writes).
Result<std::string> encodeServicePayloadMetadata(const servicePayloadMetadata& meta);

// A regular file, not a link, of exactly meta.Bytes bytes with meta.SHA256.
bool servicePayloadFileMatches(const std::string& path, const servicePayloadMetadata& meta);
// True when path is a symbolic link or cannot be inspected.
bool servicePayloadDownloadReparse(const std::string& path);
// Renames from to to unless to exists (RENAME_NOREPLACE), then flushes the folder.
Status publishServicePayloadDownload(const std::string& from, const std::string& to);

// A source of payload bytes; closed once by the pipeline.
class servicePayloadStream {
 public:
  virtual ~servicePayloadStream() = default;
  // Bytes read into out (0 at the end).
  virtual Result<size_t> Read(std::span<char> out) = 0;
  virtual void Close() = 0;
};
using servicePayloadFetch = std::function<Result<std::unique_ptr<servicePayloadStream>>(const Context&)>;
using servicePayloadProgress = std::function<void(int percent)>;

// Passes writes to the destination and reports whole percentages of total,
// capped at 99, each only once and only rising.
class servicePayloadProgressWriter {
 public:
  using Destination = std::function<Status(std::string_view)>;
  servicePayloadProgressWriter(Destination dest, int64_t total, std::vector<servicePayloadProgress> progress)
      : dest_(std::move(dest)), total_(total), progress_(std::move(progress)) {}
  Status Write(std::string_view data);
  int64_t written() const { return written_; }

 private:
  Destination dest_;
  int64_t total_ = 0;
  int64_t written_ = 0;
  int last_ = 0;
  std::vector<servicePayloadProgress> progress_;
};

// The cache pipeline: the cached file when it matches, else the fetched
// bytes published under the final name. Returns the final path.
Result<std::string> prepareServicePayloadFile(const Context& ctx, const std::string& root,
                                              const servicePayloadFetch& fetch,
                                              const std::vector<servicePayloadProgress>& progress,
                                              const servicePayloadMetadata& meta);

// How the download reaches the release host (tests: their CA and a
// connection override to a loopback double).
struct servicePayloadHTTPClient {
  std::string extraCAFile;
  std::vector<std::string> connectTo;
  Duration timeout = kServicePayloadPipelineTimeout;
};

// A response's declared length: decimal digits only (none otherwise).
std::optional<int64_t> parseServicePayloadContentLength(std::string_view text);

// The download source: GET meta.URL ("Accept-Encoding: identity", no
// redirects, no proxy, TLS 1.2 at least), accepted only as a 200 with a
// declared length of meta.Bytes and no "Content-Encoding"; then the pipeline.
Result<std::string> prepareDownloadedServicePayload(const Context& ctx, const std::string& root,
                                                    const servicePayloadHTTPClient* client,
                                                    const std::vector<servicePayloadProgress>& progress,
                                                    const servicePayloadMetadata& meta);

// A file shipped beside the client: <exe dir>/../../service/<name>,
// <exe dir>/.pelorvane/service/<name>, <exe dir>/<name>,
// <work dir>/build/bin/<name>, <work dir>/scripts/windows/<name>,
// <work dir>/systemd/<name>; the first that exists and is no folder.
Result<std::string> headlessServiceAssetPath(std::string_view name, const std::string& exePath,
                                             const std::string& workDir);
Result<std::string> headlessServiceAssetPath(std::string_view name);
// Any service executable, for the health report only (never run).
Result<std::string> headlessBinaryPath(const std::string& installedPath, const std::string& exePath,
                                       const std::string& workDir);

}  // namespace pelorvane::core::relayservice
