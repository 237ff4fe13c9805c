// The task punch session record (app_task_punch.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/direct/room_direct.h"
#include "base/context.h"
#include "core/p2p/p2p_manager.h"
#include "core/punch/nat_class.h"

namespace pelorvane::app {

struct RoomDirect::TaskPunchSession {
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<P2PManager> manager;
  std::shared_ptr<core::P2PManager> core;  // the session behind manager
  std::shared_ptr<core::webrtc::PeerConnection> pc;
  std::string group;
  std::string peerID;
  bool probing = false;
  bool published = false;
  bool applying = false;
  std::optional<common::NATProfilePayload> pending;
  uint64_t pendingSeq = 0;  // which pending profile a running plan applies
  core::punch::NATProfile profile = core::punch::UnknownProfile();
};

}  // namespace pelorvane::app
