// Directory change notification (inotify): one watch per directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane::platform {

struct NotifyRecord {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;
};

// Walks a buffer of kernel records; a record whose length runs past n ends
// the walk (never a read past the buffer).
std::vector<NotifyRecord> ParseNotifyRecords(const uint8_t* buf, size_t n);

// What a watcher needs of a notifier; FileNotifier is the real one, tests
// script their own.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // The watch descriptor; ENOSPC (the watch limit) comes back as its error.
  virtual Result<int> AddDirectory(const std::string& absPath) = 0;
  virtual void Remove(int wd) = 0;
  // Readable (poll) while records wait.
  virtual int fd() const = 0;
  // Reads what is there (non-blocking); empty when nothing waits.
  virtual Result<std::vector<NotifyRecord>> Read() = 0;
  virtual Status Close() = 0;
};

using NotifierFactory = std::function<Result<std::unique_ptr<Notifier>>()>;

class FileNotifier final : public Notifier {
 public:
  static Result<FileNotifier> Open();
  FileNotifier(FileNotifier&&) noexcept = default;
  FileNotifier& operator=(FileNotifier&&) noexcept = default;
  Result<int> AddDirectory(const std::string& absPath) override;
  void Remove(int wd) override;
  int fd() const override { return fd_.get(); }
  Result<std::vector<NotifyRecord>> Read() override;
  Status Close() override;

 private:
  explicit FileNotifier(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// An inotify notifier as a Notifier.
Result<std::unique_ptr<Notifier>> OpenFileNotifier();

bool IsWatchLimit(const Error& err);
// The error AddDirectory gives at the watch limit.
Error WatchLimitError();

}  // namespace pelorvane::platform
