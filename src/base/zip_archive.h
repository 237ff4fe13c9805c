// Reading zip archives from outside (plugin and update packages): entry
// names checked, entry types from the recorded attributes, and entries
// copied with their size bounded and their CRC-32 checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane {

// A relative archive name that stays inside the folder it is unpacked in on
// every platform: "/"-separated, no "\", ":" or NUL, no empty, ".", ".."
// segment, none ending in "." or a blank, none a Windows device name.
bool SafeArchivePath(std::string_view name);

// The last "/"-separated element of name.
std::string_view ArchiveBaseName(std::string_view name);

// True when the file starts like a zip archive (a local header, or the
// end record of an empty archive).
bool LooksLikeZip(const std::filesystem::path& path);

struct ZipEntryInfo {
  std::string name;  // as stored (raw bytes), a folder's trailing "/" kept
  uint64_t size = 0;  // declared uncompressed size
  bool folder = false;
  bool special = false;  // a link, device, pipe, socket or unknown type
};

extern const Error ErrZipEntryTooLarge;  // "archive entry exceeds size limit"
extern const Error ErrZipEntryDamaged;   // "archive entry is damaged"

class ZipReader {
 public:
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Fails with the reader's text ("Not a zip archive", ...).
  static Result<std::unique_ptr<ZipReader>> Open(const std::filesystem::path& path);
  // The archive in an open file (read from its start; fd stays the caller's),
  // so what is read is the file that was checked.
  static Result<std::unique_ptr<ZipReader>> OpenFd(int fd);

  uint64_t Count() const { return count_; }
  Result<ZipEntryInfo> Entry(uint64_t index) const;
  // Writes the entry's content to fd: at most maxBytes (else
  // ErrZipEntryTooLarge before anything is written), exactly its declared
  // size and a matching CRC-32 (else ErrZipEntryDamaged). tap sees every
  // piece written; fd below 0 only reads (for tap).
  Status CopyTo(const Context& ctx, uint64_t index, int fd, uint64_t maxBytes,
                const std::function<void(const char*, size_t)>& tap = {}) const;

 private:
  explicit ZipReader(void* z, uint64_t count) : z_(z), count_(count) {}
  static Result<std::unique_ptr<ZipReader>> adopt(void* archive, int zerr);
  void* z_;
  uint64_t count_;
};

}  // namespace pelorvane
