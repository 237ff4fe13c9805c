// Holding the relay service executable between its check and its start.
//
// An accepted payload is open (O_NOFOLLOW) and hashed through that very
// descriptor; its canonical path is the descriptor's own final path, and every
// directory above it is held open and checked. Linux cannot stop another
// writer or a rename, so a file or directory level that is neither root's nor
// this user's, or that group or others may write, is refused (a root-owned
// sticky folder such as /tmp excepted); the elevated start then runs the held
// descriptor itself (execveat), so the bytes that run are the bytes hashed.
//
// The cache directory chain is created level by level (0700), each level
// opened without following links and compared with its listed path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane::core::relayservice {

// Closes every descriptor an acceptance or a directory lock holds. Calling it
// more than once, or dropping it uncalled, is harmless: the descriptors close
// with the last copy.
using servicePayloadRelease = std::function<void()>;

struct servicePayloadFileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const servicePayloadFileIdentity&) const = default;
};

struct acceptedServicePayload {
  std::vector<std::string> paths;  // canonical, in the order given
  // The held descriptors of the payload files (read-only), valid until release.
  std::vector<int> fds;
  servicePayloadRelease release = [] {};
};

// Entries "name:digest" separated by ","; each trimmed, split at its first
// ":", name and digest lower-cased; an entry without ":" is skipped.
std::map<std::string, std::string> expectedServicePayloadHashMap(std::string_view table);

Result<acceptedServicePayload> lockAndValidateServicePayload(const std::vector<std::string>& paths,
                                                             std::string_view hashTable);
Result<servicePayloadRelease> lockServicePayloadDownloadDirectory(std::string_view directory);

// The bytes of a held payload file, copied into an anonymous memory file
// that is then sealed (no write, no shrink, no growth, no further seals)
// and hashed again: what the elevated start runs can no longer change, not
// even through the original file's owner. The copy must hash to the
// table's digest for name; the descriptor is read-only and close-on-exec.
Result<UniqueFd> sealedServicePayloadCopy(int fd, std::string_view name, std::string_view hashTable);

// The cleaned final path of an open descriptor (/proc/self/fd/N).
Result<std::string> finalServicePayloadPath(int fd);
// The directories above a file, from its parent upward, "/" left out.
std::vector<std::string> servicePayloadAncestorDirectories(std::string_view path);

}  // namespace pelorvane::core::relayservice
