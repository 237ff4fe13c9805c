// A wire's stream over a connection that its owner keeps too (a path, a
// listener or a probe holds it to close it): reads, writes and close go to
// the connection, and the wrapper offers GracefulClose and FinishReceive
// exactly when the connection does, so the wire's file transfer finishes
// through them as it would on the connection itself.
#pragma once

#include <memory>

#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core::pluginwire {

std::unique_ptr<TransportPluginConn> ShareTransportPluginConn(std::shared_ptr<TransportPluginConn> conn);

}  // namespace pelorvane::core::pluginwire
