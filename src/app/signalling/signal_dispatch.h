// The dispatch table of the signalling read loop: for every kind this client
// acts on, who may send it and whether its handling runs on a task of its own.
#pragma once

#include <string_view>
#include <vector>

namespace pelorvane::app {

enum class SenderRule {
  Any,            // the handler checks what it needs
  ServerOnly,     // sender_id exactly "server"
  NotSelf,        // any member but this client
  SessionPeer,    // the peer of the active task's WebRTC session
  RequestedPeer,  // the member that this client's active download asked
  TaskPeer,       // the peer of the named task of this client, or the member
                  // whose relay request for it this client accepted
  Never,          // dropped from anyone
};

struct SignalKindRule {
  std::string_view kind;
  SenderRule sender;
  bool ownTask;  // handled on a background task (else on the loop's task)
};

// nullptr for a kind the table lacks (dropped).
const SignalKindRule* FindSignalKindRule(std::string_view kind);
const std::vector<SignalKindRule>& SignalKindTable();

}  // namespace pelorvane::app
