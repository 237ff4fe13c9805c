// Part files: a download is assembled block by block in ".pvsync.part." +
// 32 hex digits beside its target and installed only once verified. An owner
// record in ".pvsync/state/parts" lets this or a later process resume its
// own part, and never a file some other program left or changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/blocks.h"
#include "folder/store/file.h"
#include "folder/store/filesystem_guard.h"

namespace pelorvane::folder {

// ReadAll holds the whole part in memory: refused above this size (the
// content check streams with ContentSHA256 instead).
inline constexpr int64_t kMaxReadAllBytes = 64ll << 20;

// ".pvsync.part." + hex of the first 16 bytes of SHA-256(target's native
// name in its '\' form, a zero byte, the tag).
std::string partFileName(std::string_view finalNative, std::string_view tag);
// The owner record's native name of a part.
std::string ownerRecordPath(std::string_view partNative);

class partFile {
 public:
  ~partFile();
  Result<int64_t> Size();
  Result<size_t> WriteAt(const void* data, size_t n, int64_t offset);
  // The whole content (at most kMaxReadAllBytes).
  Result<std::string> ReadAll();
  // Lowercase hex SHA-256 of the content, read block by block.
  Result<std::string> ContentSHA256();
  // The blocks and the digest of the content, read block by block.
  Result<ComputedBlocks> ContentBlocks(int64_t blockSize);
  Status Sync();
  // Renames the part over the target, replacing it.
  Status Commit();
  // Installs with a replace (the target must exist) or a move that never
  // overwrites; mtimeNs >= 0 becomes the file's modification time (Unix ns).
  Status commitChecked(bool replace, int64_t mtimeNs = -1);
  // Deletes the part and its owner record.
  Status Abort();
  // Closes the part and marks its record closed, for a later resume.
  Status Close();

  const std::string& partRel() const { return partRel_; }
  const std::string& finalRel() const { return finalRel_; }
  const std::string& partPath() const { return partPath_; }

 private:
  friend class BasicFilesystem;
  partFile() = default;
  template <class Step>
  Status commitWith(Step&& install, int64_t mtimeNs = -1);

  std::mutex mu_;
  File f_;
  std::string partPath_;
  std::string finalPath_;
  std::string parentDir_;
  bool closed_ = false;
  bool committed_ = false;
  bool recordSynced_ = false;  // its owner record
  std::shared_ptr<const BasicFilesystem> fs_;
  filesystemGuard guard_;
  std::string partRel_;
  std::string finalRel_;
};

}  // namespace pelorvane::folder
