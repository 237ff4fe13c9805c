// The context values a plugin session reads: the transfer's admission scope,
// the negotiated relay node, the start-up probe flag and the record
// generation a start-up probe began at.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "common/signal_payloads.h"

namespace pelorvane::core {

// Asks the signalling server for a relay ticket (the App's authorizePrivateRelay).
using PrivateRelayAuthorizer = std::function<Result<common::RelayAdmissionResponse>(
    const Context&, const common::RelayAdmissionRequest&)>;

// The key of the admission scope: a common::RelayAdmissionRequest with only
// the session, task, offer and peer IDs filled.
extern const int kRelayAdmissionScopeKey;

Context WithRelayAdmissionScope(const Context& parent, common::RelayAdmissionRequest scope);
Context WithTransportPluginNode(const Context& parent, std::string_view nodeID);
Context WithStartupProbe(const Context& parent);
// Sessions opened under it start only while the plugin's record is still at
// that generation.
Context WithStartupProbeGeneration(const Context& parent, uint64_t generation);

// Null when no scope is attached.
const common::RelayAdmissionRequest* RelayAdmissionScope(const Context& ctx);
// Empty when no node is attached.
std::string TransportPluginNode(const Context& ctx);
bool IsStartupProbe(const Context& ctx);
// None when no generation is attached.
std::optional<uint64_t> StartupProbeGeneration(const Context& ctx);

}  // namespace pelorvane::core
