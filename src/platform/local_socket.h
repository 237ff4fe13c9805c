// Local command sockets (the Linux form of named pipes): a Unix stream
// socket at a path, the peer's credentials, and bounded reads and writes
// with deadlines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"

namespace pelorvane::platform {

// "i/o timeout", "reply too large"
extern const Error ErrLocalSocketTimeout;
extern const Error ErrLocalSocketTooLarge;

using SteadyTime = std::chrono::steady_clock::time_point;

// Connects to the socket at path. A missing socket or one nobody serves
// fails at once; a full backlog is waited out until timeout.
Result<UniqueFd> DialLocalSocket(const std::filesystem::path& path, Duration timeout);
// Binds and listens at path (a stale socket there is replaced; anything else
// is refused) with the given permission bits.
Result<UniqueFd> ListenLocalSocket(const std::filesystem::path& path, mode_t mode, int backlog = 16);
// Waits until a connection arrives or deadline passes (none: ErrLocalSocketTimeout).
Result<UniqueFd> AcceptLocalSocket(int listenFd, SteadyTime deadline);

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
Result<PeerCredentials> LocalSocketPeer(int fd);

// Writes all of data before deadline.
Status WriteAllUntil(int fd, std::string_view data, SteadyTime deadline);
// Reads until the peer closes its end; more than maxBytes fails with
// ErrLocalSocketTooLarge, the deadline with ErrLocalSocketTimeout.
Result<std::string> ReadToEndUntil(int fd, size_t maxBytes, SteadyTime deadline);
// Reads up to the first line feed (not included) or the end; a longer line
// than maxBytes fails with ErrLocalSocketTooLarge.
Result<std::string> ReadLineUntil(int fd, size_t maxBytes, SteadyTime deadline);

}  // namespace pelorvane::platform
