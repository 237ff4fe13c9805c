// The durable queue of transfer reports: one directory of gzip records named
// by their content digest, a schedule state file and two lock files through
// which several client processes share the directory. Every file is checked
// (kind, size, exact format, digest, no symbolic link on the path) before it
// is trusted; every write is atomic; the directory is bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "reports/outbox_record.h"

namespace pelorvane::reports {

extern const Error ErrOutboxCapacity;  // "transfer report queue capacity reached"
extern const Error ErrOutboxUnreadable;  // "a transfer report queue entry is unreadable"
extern const Error ErrOutboxInUse;     // "transfer report queue is already in use"

inline constexpr size_t kMaxRecordFileBytes = 65536;
inline constexpr size_t kMaxRecordJsonBytes = 69632;
inline constexpr size_t kMaxStateBytes = 4096;
inline constexpr size_t kMaxOutboxEntries = 4094;
inline constexpr uint64_t kMaxOutboxBytes = 33550336;
inline constexpr size_t kMaxLoad = 4096;
inline constexpr int kMaxQuarantineSuffix = 4095;
inline constexpr std::string_view kWorkerLock = "worker.lock";
inline constexpr std::string_view kWriteLock = "write.lock";

struct OutboxState {
  int64_t version = 1;
  int64_t failures = 0;           // 0..4
  int64_t nextAttemptUnixMs = 0;  // >= 0
  int64_t lastAttemptUnixMs = 0;  // >= 0
  bool operator==(const OutboxState&) const = default;
};

// An exclusive lock on one of the directory's lock files, held until
// Release or destruction.
class OutboxLock {
 public:
  OutboxLock() = default;
  explicit OutboxLock(int fd) : fd_(fd) {}
  OutboxLock(OutboxLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OutboxLock& operator=(OutboxLock&& o) noexcept;
  OutboxLock(const OutboxLock&) = delete;
  OutboxLock& operator=(const OutboxLock&) = delete;
  ~OutboxLock() { Release(); }
  // Closes once; later calls do nothing.
  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes "worker.lock" or "write.lock" of dir without waiting: ErrOutboxInUse
// while another holder (any process) has it.
Result<OutboxLock> AcquireOutboxNamedLock(const std::filesystem::path& dir, std::string_view name);
// Writes tmp (mode 0600, flushed) and renames it onto final; neither may be
// anything but a regular file.
Status WriteOutboxAtomic(const std::filesystem::path& tmp, const std::filesystem::path& final, std::string_view bytes);
// Every existing element of dir's absolute path is a real directory (no
// symbolic link); with create, missing folders are made (0700).
Status EnsureOutboxDir(const std::filesystem::path& dir, bool create);
// The entry can be inspected and is no symbolic link.
bool OutboxPathAllowed(const std::filesystem::path& path);
// One record file, checked whole.
Result<OutboxRecord> ReadOutboxRecord(const std::filesystem::path& path);
// The checked reading of a record file's bytes.
Result<OutboxRecord> DecodeOutboxRecord(std::string_view fileBytes);
// The record's file bytes: gzip of its JSON line.
Result<std::string> EncodeOutboxRecord(const OutboxRecord& r);
// The state's file bytes, and the checked reading of them.
std::string EncodeOutboxState(const OutboxState& s);
Result<OutboxState> DecodeOutboxState(std::string_view bytes);

struct OutboxLoad {
  std::vector<OutboxRecord> records;
  Error err;  // the last entry that was skipped, or a failure
};

class OutboxStore {
 public:
  explicit OutboxStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  Status Save(const OutboxRecord& r);
  // Up to limit records of the server, oldest first.
  OutboxLoad Load(std::string_view serverKey, int64_t limit);
  Status Acknowledge(const std::vector<std::string>& ids);
  // The defaults when the file is missing; an error (meaning the defaults)
  // when it is unusable.
  Result<OutboxState> State();
  Status SaveState(const OutboxState& s);
  // Moves "state.json" aside as "state.corrupt-<sha256>[-n].json".
  Status QuarantineState();
  Status CheckCapacity(const std::filesystem::path& newPath, uint64_t newSize);

 private:
  std::filesystem::path dir_;
};

}  // namespace pelorvane::reports
