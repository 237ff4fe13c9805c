// The plugin installer: turns one signed release into a checked program on
// disk. The archive is fetched over HTTPS from the hosts the release names,
// checked for its exact size and SHA-256, unpacked under strict entry rules
// into a staging folder and moved by one rename into
// <root>/<id>/<version>/<archive sha256>. A package already in place is
// checked again and reused without any download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "common/transport_plugin_catalog.h"
#include "core/plugins/transport_plugin_config.h"
#include "platform/file_trust.h"

namespace pelorvane {
template <typename T>
class Chan;
}

namespace pelorvane::core {

extern const Error ErrPluginPackageIncompatible;    // "transport plugin package is incompatible"
extern const Error ErrPluginCacheNotProtected;      // "transport plugin cache is not protected"
extern const Error ErrPluginVersionDirUnsafe;       // "transport plugin version directory is unsafe"
extern const Error ErrPluginCachedPackageInvalid;   // "transport plugin cached package failed validation"
extern const Error ErrPluginCacheUnreadable;        // "transport plugin cache cannot be read"
extern const Error ErrPluginStagingFailed;          // "transport plugin staging failed"
extern const Error ErrPluginRedirectRejected;       // "transport plugin redirect rejected"
extern const Error ErrPluginDownloadRequestFailed;  // "transport plugin download request failed"
extern const Error ErrPluginDownloadFailed;         // "transport plugin download failed"
extern const Error ErrPluginDownloadRejected;       // "transport plugin download response rejected"
extern const Error ErrPluginArchiveInvalidated;     // "transport plugin archive failed validation"
extern const Error ErrPluginArchiveInvalid;         // "invalid transport plugin archive"
extern const Error ErrPluginArchiveLimits;          // "transport plugin archive exceeds limits"
extern const Error ErrPluginArchiveEntryUnsafe;     // "unsafe transport plugin archive entry"
extern const Error ErrPluginExtractionFailed;       // "transport plugin extraction failed"
extern const Error ErrPluginExtractionInvalid;      // "transport plugin extraction failed validation"
extern const Error ErrPluginProgramMissing;         // "transport plugin program is missing"
extern const Error ErrPluginActivationFailed;       // "transport plugin activation failed"

inline constexpr size_t kMaxTransportPluginArchiveEntries = 256;
inline constexpr int kMaxTransportPluginRedirects = 4;
inline constexpr Duration kTransportPluginDownloadTimeout = std::chrono::seconds(60);

// The operating system and architecture names of this build ("linux",
// "amd64" or "arm64"), as releases name them.
std::string_view transportPluginHostOS();
std::string_view transportPluginHostArch();

struct TransportPluginInstallerOptions {
  // Absolute path of the install tree's root.
  std::string root;
  common::TransportPluginTrustKeys keys;
  // When set, downloads use a copy of this client's settings (its own
  // redirect handling is never used). When absent: a 60-second overall
  // time-out, proxies from the environment.
  std::optional<http::ClientOptions> client;
  // Further trusted authorities for downloads without a client of their own
  // (a test server's CA); verification stays on.
  std::string extraCAFile;
  // The platform pair releases are picked and accepted for.
  std::string os = std::string(transportPluginHostOS());
  std::string arch = std::string(transportPluginHostArch());
  std::shared_ptr<Clock> clock;                    // the real clock when null
  std::shared_ptr<platform::FileTrust> fileTrust;  // the system's when null
};

// Copies share the install gate (one Install at a time among them);
// WithOwnGate makes a copy with a fresh gate of its own.
class TransportPluginInstaller {
 public:
  explicit TransportPluginInstaller(TransportPluginInstallerOptions options);

  TransportPluginInstaller WithOwnGate() const;

  const common::TransportPluginTrustKeys& Keys() const { return opts_.keys; }
  const std::string& Root() const { return opts_.root; }
  const std::string& OS() const { return opts_.os; }
  const std::string& Arch() const { return opts_.arch; }
  int64_t NowUnix() const;

  // Whether this client may install and run the release.
  Status Verify(const common::TransportPluginRelease& release) const;
  // The prepared package of the release, downloaded and unpacked when it is
  // not yet in place. The result carries no relays.
  Result<TransportPluginConfig> Install(const Context& ctx, const common::TransportPluginRelease& release) const;

  // Fetches the release archive into archivePath (created, must not exist).
  Status download(const Context& ctx, const std::filesystem::path& archivePath,
                  const common::TransportPluginRelease& release) const;

 private:
  Result<TransportPluginConfig> installLocked(const Context& ctx, const common::TransportPluginRelease& release) const;

  TransportPluginInstallerOptions opts_;
  std::shared_ptr<Chan<char>> gate_;
};

// An archive entry name that is a plain relative path on every platform:
// no absolute or drive path, no "." or ".." segment, no "\" or ":", no
// segment ending in "." or a blank, no reserved device name.
bool safePluginArchivePath(std::string_view name);

// Unpacks the zip archive into target (an existing, empty folder) under the
// entry rules: at most 256 entries, safe and distinct names (letter case
// ignored), only files and folders, declared sizes adding up to at most
// unpackedLimit and each entry exactly its declared size and checksum.
// Folders are made 0700 and files 0600; nothing is written outside target.
Status extractTransportPlugin(const Context& ctx, const std::filesystem::path& archivePath,
                              const std::filesystem::path& target, uint64_t unpackedLimit);

}  // namespace pelorvane::core
