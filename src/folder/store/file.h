// An open file of a synced folder, as the rooted file system hands it out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "platform/rooted_open.h"

namespace pelorvane::folder {

class File {
 public:
  File() = default;
  // path is the absolute path, for messages; leased: a read lease is held.
  File(UniqueFd fd, std::string path, bool leased = false)
      : fd_(std::move(fd)), path_(std::move(path)), leased_(leased) {}
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  // True while the file was opened for a stable read under a read lease.
  bool Leased() const { return leased_; }

  // Reads at the current position; 0 at the end.
  Result<size_t> Read(void* buf, size_t n);
  Result<size_t> ReadAt(void* buf, size_t n, int64_t offset);
  // Writes all of buf at the current position.
  Result<size_t> Write(const void* buf, size_t n);
  Result<size_t> WriteAt(const void* buf, size_t n, int64_t offset);
  Result<int64_t> Seek(int64_t offset, int whence);
  Result<platform::EntryStatus> Stat() const;
  Status Sync();
  Status Close();

 private:
  UniqueFd fd_;
  std::string path_;
  bool leased_ = false;
};

}  // namespace pelorvane::folder
