// Directory change notification (inotify): one watch per directory.
#pragma once

#include <cstdint>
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

class FileNotifier {
 public:
  static Result<FileNotifier> Open();
  FileNotifier(FileNotifier&&) noexcept = default;
  FileNotifier& operator=(FileNotifier&&) noexcept = default;
  // The watch descriptor; ENOSPC (the watch limit) comes back as its error.
  Result<int> AddDirectory(const std::string& absPath);
  void Remove(int wd);
  int fd() const { return fd_.get(); }
  // Reads what is there (non-blocking); empty when nothing waits.
  Result<std::vector<NotifyRecord>> Read();
  Status Close();

 private:
  explicit FileNotifier(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

bool IsWatchLimit(const Error& err);

}  // namespace pelorvane::platform
