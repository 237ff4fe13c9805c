// The device handshake: registers this computer with the account console,
// keeps the answer in memory and in "folder-cache.json" (in the storage
// folder), and serves the cached device id and record.
//
// The account generation lets a handshake that outlived a sign-out or an
// account switch be dropped; the name version keeps a rename made during a
// handshake from being overwritten by the server's older answer.
//
// Locks: mu_ guards the record and the two counters and is never held
// across I/O; fileMu_ (after mu_, never the other way) orders cache writes
// so the file always ends with the newest record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/folder_records.h"
#include "folder/store/server_client.h"
#include "platform/os_version.h"

namespace pelorvane::folder {

inline constexpr const char* kFolderCacheFile = "folder-cache.json";

struct HandshakeOptions {
  std::shared_ptr<const ServerClient> client;
  // Folder of the cache file; empty: no file.
  std::filesystem::path storagePath;
  std::function<std::string()> getMachineID;
  FolderLog logger;
  // The retry waits and the time of a handshake; the real clock when unset.
  std::shared_ptr<Clock> clock;
  // The OS version text; detectOSVersion when unset.
  std::function<std::string()> osVersion;
};

class HandshakeManager {
 public:
  explicit HandshakeManager(HandshakeOptions opts);

  // Called after each successful handshake (context, the account generation
  // it started under), without a lock held.
  void SetOnCacheUpdated(std::function<void(const Context&, uint64_t)> fn);

  // Reads the cache file into the record. A missing, empty, oversized or
  // malformed file is no error (the record stays as it was).
  Status LoadFromDisk();
  // The handshake with up to four attempts (waits 200 ms, 1 s, 5 s).
  Result<HandshakeResponse> RunStartupHandshake(const Context& ctx);
  // After a rename on the server.
  Status UpdateCachedDisplayName(std::string_view deviceID, std::string_view name);
  void InvalidateAccount();
  uint64_t AccountGeneration();
  std::optional<LocalCache> Cached();
  std::string DeviceID();

  std::filesystem::path cachePath() const;

 private:
  void logf(std::string_view line) const;
  // Writes the newest record unless a newer write already happened.
  Status persistLatest();
  Status persistAtomic(const LocalCache& c) const;

  const HandshakeOptions opts_;

  std::mutex hookMu_;
  std::function<void(const Context&, uint64_t)> onCacheUpdated_;

  std::shared_mutex mu_;  // guards the four fields below
  std::optional<LocalCache> cache_;
  uint64_t nameVersion_ = 0;
  uint64_t accountGeneration_ = 0;
  uint64_t cacheSeq_ = 0;  // raised with every stored record

  std::mutex fileMu_;  // guards the two fields below
  uint64_t writtenSeq_ = 0;
  Status lastWrite_;
};

// false for no error, the session-expired error and a server error below
// 500; true for everything else.
bool shouldRetryHandshakeErr(const Error& err);
// "Microsoft Windows [Version %d.%d.%d]", or "windows" for major 0.
std::string probeOSVersion(platform::OSVersionQuery& q);
// probeOSVersion of the system, once per process.
std::string detectOSVersion();

}  // namespace pelorvane::folder
