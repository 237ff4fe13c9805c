// The server's grant of the database resource: waiting for the answer on
// the App's grant queue, and the heartbeat that keeps a grant alive.
#pragma once

#include <functional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::core {

extern const Error ErrCloudResourceDenied;   // "cloud resource denied"
extern const Error ErrCloudResourceTimeout;  // "timeout waiting for cloud resource"

// Takes the first text from the queue within timeout (60 s when 0 or less,
// on ctx's clock): "granted" is success, any other text (also a closed
// queue) a refusal, nothing in time the time-out error; ctx's end gives its
// cause. Texts that arrive later stay queued.
Status WaitForCloudToken(Chan<std::string>& queue, Duration timeout, const Context& ctx = Context::Background());

// Calls heartbeat every interval (30 s when below 1 s) on a task of its own,
// the first call one interval after the start. The returned function stops
// it and waits until it ended (a beat in progress finishes first); it acts
// once, later or concurrent calls return at once. Without a heartbeat the
// stop function does nothing.
std::function<void()> StartTokenHeartbeat(Duration interval, std::function<void()> heartbeat,
                                          std::shared_ptr<Clock> clock = nullptr);

}  // namespace pelorvane::core
