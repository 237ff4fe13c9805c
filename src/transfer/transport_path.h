// Which way a task's data flows: records of its transport path, each
// published once and never changed afterwards; a change is a new record
// with the next value of one process-wide sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "common/p2p_path_state.h"
#include "common/transport_plugin_snapshot.h"

namespace pelorvane::transfer {

// The observed path of a WebRTC manager's peer connection.
using common::P2PPathState;

struct TransportPathState : P2PPathState {
  std::string TaskID;
  uint64_t Sequence = 0;
};

// The next value of the process-wide path sequence (the first is 1).
uint64_t NextTransportPathSequence();

// A new record of the path for the task with the next sequence number.
TransportPathState NewTransportPath(const P2PPathState& path, std::string_view taskID);
// {Route "unknown", Phase "connecting"}.
P2PPathState ConnectingPath();

// True when a manager's path replaces the current record: there is none, or
// the path has a higher generation, or the same one and a higher revision.
bool ManagerPathIsNewer(const TransportPathState* current, const P2PPathState& path);

// The protocol of a declared relay path: trimmed, lower case, one of "udp",
// "tcp", "quic", "tls", "https"; anything else gives "".
std::string RelayPathProtocol(std::string_view text);
// {Route "relay", Phase "active", Source "transport-ready"} with the protocol.
P2PPathState DeclaredRelayPath(std::string_view protocol);

// The final phase of a task's path: "closed" for a terminated task, "failed"
// for a failed one or one with an error, else "completed".
std::string FinishedPathPhase(std::string_view status, std::string_view error);

// "DirectP2P" or "ServerSTUNRelay" for an active path of a manager.
std::optional<std::string> ConfirmedPathTransport(const P2PPathState& path);

// The status of one transport plugin as its manager reports it.
using common::TransportPluginSnapshot;

inline constexpr Duration kPluginObservationWindow = std::chrono::seconds(10);

// A plugin's path observed since start: "p2p" or "relay" and "active" with
// true when the snapshot is current; {"unknown", "connecting"} and false
// otherwise.
std::pair<P2PPathState, bool> pluginObservedPath(WallTime start, WallTime now, const TransportPluginSnapshot& snap);

std::string TransportPathJson(const TransportPathState& p);

}  // namespace pelorvane::transfer
