// Temporary files and installing: new content is written beside its target
// as ".pvsync.tmp." + 8 hex digits and moved over the target only when it is
// complete and flushed; part files are installed by a replace (the target
// must exist) or by a move that never overwrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/rooted_open.h"

namespace pelorvane::folder {

class filesystemGuard;

class TempFile {
 public:
  virtual ~TempFile() = default;
  // Closes and deletes the temporary file; nothing after a commit.
  virtual Status Abort() = 0;
  // Flush, close, rename onto the target (replacing a file), flush the
  // directory. A second commit does nothing; after an abort it fails.
  virtual Status Commit() = 0;
  virtual Status Sync() = 0;
  // Writes all of data at the current position.
  virtual Result<size_t> Write(const void* data, size_t n) = 0;
};

// The native name in the '\' form the records and digests use.
std::string backslashNative(std::string_view native);
// ".pvsync.tmp." and the first 8 hex digits of SHA-256(native name in its
// '\' form, then the 8 random bytes).
std::string tempFileName(std::string_view finalNative, const uint8_t random[8]);

// The install step of part files, in the guard's pinned directory: with
// replace the target must exist and is replaced, otherwise the target must
// not exist. left: as for replaceDownloadedFile.
Status install(const filesystemGuard& g, std::string_view partNative, std::string_view finalNative, bool replace,
               std::optional<platform::EntryStatus>* left = nullptr);
// Exchanges the source with the existing target, then removes the displaced
// file at the source's name (exchanged back when it is not a regular file);
// fails when the target is gone. A removal that fails after the exchange
// leaves the install done: the displaced file's status goes to *left (when
// given) for a later removal.
Status replaceDownloadedFile(const filesystemGuard& g, std::string_view sourceNative, std::string_view targetNative,
                             std::optional<platform::EntryStatus>* left = nullptr);
// Moves the source to a target that must not exist (renameat2 with
// RENAME_NOREPLACE).
Status installNewFile(const filesystemGuard& g, std::string_view sourceNative, std::string_view targetNative);
// The same for absolute paths, as the receive installer uses it.
Status InstallNewFile(const std::filesystem::path& source, const std::filesystem::path& target);
// The move failed because the target exists.
bool isNewFileCollision(const Error& err);

}  // namespace pelorvane::folder
