// Rules of the relayed modes that need no App.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace pelorvane::app {

extern const Error ErrPGConfigNotReady;  // "传输连接配置尚未就绪": no connection string yet
extern const Error ErrPGUnavailable;     // "传输连接暂不可用": the chunk store did not connect

// The block of a tunnel upload: the file spread over the tunnels (64 KiB to
// 2 MiB) when it is smaller than 2 MiB per tunnel, else 2 MiB.
int64_t tunnelRelayBlockSize(int64_t fileSize, size_t tunnels);

}  // namespace pelorvane::app
