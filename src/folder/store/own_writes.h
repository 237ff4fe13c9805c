// The paths this device's sync engine has just written or removed itself,
// with what it left there, so that the watcher's echo of them is not taken
// for a local change. Bounded: when full, the oldest expectation goes and
// its path is handled as any other change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "folder/store/basic_filesystem.h"

namespace pelorvane::folder {

class OwnWrites {
 public:
  explicit OwnWrites(size_t capacity = 4096) : capacity_(capacity < 1 ? 1 : capacity) {}

  // A regular file of this size and modification time (Unix ns) at rel.
  void ExpectFile(const std::string& rel, int64_t size, int64_t mtimeNs);
  // Nothing at rel.
  void ExpectGone(const std::string& rel);
  void Forget(const std::string& rel);
  bool Pending(const std::string& rel);
  // Whether disk, rel as it is now, is what the engine left there; a
  // mismatch drops the expectation, so later events at rel count.
  bool Matches(const std::string& rel, const Result<FileMetadata>& disk);
  size_t Size();

 private:
  struct expected {
    bool gone = false;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    std::list<std::string>::iterator order;
  };
  void put(const std::string& rel, expected e);

  size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, expected> byPath_;
  std::list<std::string> order_;  // oldest first
};

}  // namespace pelorvane::folder
