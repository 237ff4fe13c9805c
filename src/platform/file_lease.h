// Read leases in place of "open with read sharing only": while a read lease
// is held, a program that opens the file for writing (or truncates it) is
// noticed. The break notice comes by a real-time signal (F_SETSIG, never
// SIGIO, whose default ends the process); its handler gives the lease up at
// once so the writer is not held up, and the holder later sees the lease
// lost.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace pelorvane::platform {

// The file is open for writing by another program (or holds its lease):
// the Linux form of a sharing violation.
extern const Error ErrSharingViolation;

enum class LeaseState : uint8_t {
  Held,         // the read lease is held
  Unavailable,  // the file system or the owner allow none: compare statuses instead
};

// Takes a read lease on fd, which must be open read-only on a regular file.
// Fails with ErrSharingViolation when some program has the file open for
// writing.
Result<LeaseState> TakeReadLease(int fd);

// True when the read lease taken on fd is gone: broken by a writer (and
// given up by the notice's handler) or released.
bool ReadLeaseLost(int fd);

// The signal that carries break notices.
int LeaseBreakSignal();

}  // namespace pelorvane::platform
