// The room's WebRTC manager as the channel of one chunk transfer run: the
// peer connection and data channel the manager has when the run starts are
// the run's own, and the link is lost once either is replaced, the
// connection is no longer connected or the channel no longer open.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "core/directchunk/chunk_channel.h"

namespace pelorvane::core {
class P2PManager;
}

namespace pelorvane::core::directchunk {

extern const Error ErrP2PManagerNil;          // "p2p manager is nil"
extern const Error ErrP2PConnectionNotReady;  // "p2p connection not ready"

// appCheck runs first in every link check: the App's context, the task
// check, and a replaced manager or terminated task (the termination error).
Result<std::shared_ptr<Channel>> NewP2PChannel(const std::shared_ptr<P2PManager>& manager,
                                               std::function<Status()> appCheck);

}  // namespace pelorvane::core::directchunk
