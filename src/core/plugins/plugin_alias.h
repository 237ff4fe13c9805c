// Protected copies of plugin programs: an etcat or tailcat program is
// started from a verified copy in an owner-only cache folder (root /
// runtime / digest), shared by reference count and reused after a fresh
// check. Without a cache root the copy lives in a fresh folder that goes
// with the last reference.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/transport_plugin_config.h"
#include "platform/file_trust.h"

namespace pelorvane::core {

extern const Error ErrPluginCacheNotAbsolute;     // "transport plugin executable cache must use an absolute path"
extern const Error ErrPluginCacheUnsafe;          // "transport plugin executable cache is unsafe"
extern const Error ErrPluginAliasDirectory;       // "transport plugin alias directory unavailable"
extern const Error ErrPluginCachedCopyInvalid;    // "transport plugin cached executable failed integrity validation"
extern const Error ErrPluginCacheUninspectable;   // "transport plugin executable cache cannot be inspected"
extern const Error ErrPluginAliasSource;          // "transport plugin alias source unavailable"
extern const Error ErrPluginAliasCreate;          // "transport plugin alias cannot be created"
extern const Error ErrPluginAliasInvalid;         // "transport plugin alias failed integrity validation"
extern const Error ErrPluginCacheUntrustedOwner;  // "transport plugin cache has an untrusted owner"
extern const Error ErrPluginCacheInherited;       // "transport plugin cache permissions are inherited"
extern const Error ErrPluginCacheUnrelated;       // "transport plugin cache permits an unrelated principal"

// The copy's file name for a runtime; empty for runtimes that are not copied.
std::string_view transportPluginAliasName(std::string_view runtime);

// A cache folder: the parent passes the trusted-folder rule, the folder is
// made 0700 when missing, owned by root or this user, with no group or
// other bits and no access list entry but the owner's. Refused, not repaired.
Status ensureCachedPluginDirectory(platform::FileTrust& trust, const std::filesystem::path& dir);

struct PreparedTransportPluginAlias {
  std::string path;
  std::function<void()> cleanup;  // may be empty
  VerifiedTransportPluginProgram program;  // the checked copy, open
};

Result<PreparedTransportPluginAlias> prepareTransportPluginAlias(const Context& ctx, const std::filesystem::path& root,
                                                                 const TransportPluginConfig& cfg,
                                                                 platform::FileTrust& trust);

// The shared copies of one manager.
class TransportPluginAliases {
 public:
  TransportPluginAliases(std::filesystem::path root, std::shared_ptr<platform::FileTrust> trust);

  struct Lease {
    std::string path;   // the program to start
    UniqueFd program;   // the checked program itself, open (empty for the built-in transport)
    std::function<void()> release;  // once the program ended or its start failed; repeats do nothing
  };
  Result<Lease> Acquire(const Context& ctx, const TransportPluginConfig& cfg);

  // Copy records held now.
  size_t Records();

 private:
  struct Record;
  using Key = std::tuple<std::string, std::string, std::string>;  // executable, digest, runtime
  std::function<void()> releaser(const Key& key, const std::shared_ptr<Record>& rec);

  const std::filesystem::path root_;
  const std::shared_ptr<platform::FileTrust> trust_;
  std::mutex aliasMu_;
  std::map<Key, std::shared_ptr<Record>> aliases_;
};

}  // namespace pelorvane::core
