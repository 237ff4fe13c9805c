// What every relay and database transfer loop shares: the termination error,
// the database relay's size-limit error, and the transfer context with an
// idle limit and its cancellable wait.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorvane::core {

// "暂时未能连接，正在查找其他可用线路": the file is outside the database
// relay's size limit; recognised by identity.
extern const Error ErrPGSizeLimit;

// A fresh error whose text is the reason (or "transfer_terminated" when
// there is no reason or it is empty). Callers compare texts.
Error TerminationErr(const std::function<std::string()>& reason = {});

struct PGTransferContext {
  Context ctx;
  // Re-arms the idle limit for a full period (nothing without a limit).
  std::function<void()> touch;
  // Ends the context with "context canceled"; harmless twice (the first
  // cause stays).
  std::function<void()> stop;
};

// A context derived from parent that also ends, with "context deadline
// exceeded", when idle > 0 passes without a touch. Timers run on the
// parent's clock. The caller's own cause passes through when parent ends.
PGTransferContext newPGTransferContext(const Context& parent, Duration idle);

// Waits d on ctx's clock: no error after the full time, else ctx's cause.
Status waitPGTransfer(const Context& ctx, Duration d);

}  // namespace pelorvane::core
