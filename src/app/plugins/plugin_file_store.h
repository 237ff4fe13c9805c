// The files under a plugin file transfer: the sender's source, the
// receiver's temporary file (or an already verified file) and the
// checkpoint saves between them. Everything the transfer does to a file
// goes through PluginFileStore, so tests can put a fault injector there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "core/pluginwire/plugin_wire.h"


namespace pelorvane::core {
struct ResumeState;
}

namespace pelorvane::app {

using core::pluginwire::TransportPluginFile;

extern const Error ErrPluginFileClosed;     // "plugin transfer file closed"
extern const Error ErrPluginFileIrregular;  // "plugin transfer file is not a regular file"
extern const Error ErrPluginFileChanged;    // "plugin transfer file changed while opening"

// What identifies an open file.
struct PluginFileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  uint64_t size = 0;
  bool regular = false;
};

// One open file of a transfer. Positioned reads and writes come from the
// wire's threads; the other calls from the run that owns the file.
class PluginTransferFile : public TransportPluginFile {
 public:
  // Data to stable storage.
  virtual Status Sync() = 0;
  virtual Status Truncate(int64_t size) = 0;
  virtual Result<PluginFileIdentity> Inspect() = 0;
  // Closes once; the first result, no error later.
  virtual Status Close() = 0;
  virtual bool Closed() const = 0;
};

class PluginFileStore {
 public:
  virtual ~PluginFileStore() = default;
  // The sender's source, read-only.
  virtual Result<std::unique_ptr<PluginTransferFile>> OpenSource(const std::filesystem::path& path) = 0;
  // An already verified file, read-only, never through a link.
  virtual Result<std::unique_ptr<PluginTransferFile>> OpenVerified(const std::filesystem::path& path) = 0;
  // The temporary file read-write (created 0600 when missing), never
  // through a link: the entry looked at first and the opened one must be
  // the same regular file.
  virtual Result<std::unique_ptr<PluginTransferFile>> OpenTemp(const std::filesystem::path& path) = 0;
  // SaveResumeState under base.
  virtual Status SaveCheckpoint(const std::filesystem::path& base, const core::ResumeState& state, Clock* clock) = 0;
};

// Checkpoints of a plugin receive count whole chunks of this size.
inline constexpr int64_t kPluginCheckpointChunk = 2097152;
// The completed chunks of a checkpoint at offset: 0 to offset / chunk - 1,
// and the last partial chunk once offset is the whole (unaligned) size.
std::vector<int64_t> PluginCheckpointChunks(int64_t offset, int64_t fileSize);

// The store on the local file system.
std::shared_ptr<PluginFileStore> LocalPluginFileStore();

}  // namespace pelorvane::app
