// The attempt loop of the server relay's plugin stage.
#pragma once

#include "app/transfer/transfer_services.h"
#include "base/context.h"
#include "common/transport_plugin_payload.h"

namespace pelorvane::app {

inline constexpr int kMaxPluginAttempts = 16;

// Runs attempt again at once only while it is not handled and fails with
// the node-retry marker and ctx lives; at most 16 times. The last result.
template <class F>
StageResult RepeatPluginAttempts(const Context& ctx, F attempt) {
  StageResult last;
  for (int n = 0; n < kMaxPluginAttempts; ++n) {
    last = attempt();
    if (last.handled || last.result || !errors::Is(last.result.error(), common::ErrServerRelayNodeFailed) ||
        ctx.Done())
      break;
  }
  return last;
}

}  // namespace pelorvane::app
