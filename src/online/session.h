// The online policy state of one transfer task: the session both peers
// share by its identifier, with this client's policy at the time the task
// was made and the inbox of the peer's control messages.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "common/transfer_policy.h"
#include "online/control.h"
#include "online/file_route.h"
#include "online/stage.h"

namespace pelorvane::app {
class SignalConn;
}  // namespace pelorvane::app

namespace pelorvane::online {

inline constexpr size_t kInboxCapacity = 32;

// The secure transfer connection of a session, captured with the plan, and
// the request ID bound to it. mu is the route mutex.
struct FileRouteSecure {
  std::mutex mu;
  std::shared_ptr<app::SignalConn> socket;  // none: no secure transfer connection
  std::string origin;                       // its verified "https://" origin
  std::string requestID;                    // the latest request sent on it
};

// The file route state of a session (present only when the room's
// configuration announced file route version 1).
struct FileRouteControl {
  bool peerSupported = false;  // the peer's hello carried "file_route_version" 1
  // Written by the plan step only, under the App lock.
  bool planned = false;
  bool storageNames = false;
  std::vector<std::string> channels;
  // The server's replies for this session; the read loop never waits on it.
  std::shared_ptr<Chan<FileRouteReply>> replies = std::make_shared<Chan<FileRouteReply>>(kFileRouteReplyCapacity);
  std::shared_ptr<FileRouteStops> stops = std::make_shared<FileRouteStops>();
  std::shared_ptr<FileRouteSecure> secure = std::make_shared<FileRouteSecure>();
};

struct OnlinePolicySession {
  std::string id;  // 32 hexadecimal characters, the same on both peers
  std::optional<common::TransferPolicy> local;   // this client's policy when the session was made
  std::optional<common::TransferPolicy> policy;  // the negotiated one (none: no common policy)
  std::shared_ptr<Chan<OnlinePolicyControl>> inbox;
  bool negotiated = false;
  bool pgFailed = false;
  std::string pgFinalPhase;
  std::string pgDSN;  // secret: never sent, logged or stored
  int64_t routeIndex = 0;
  uint64_t routeRound = 0;
  std::optional<OnlineTransferStage> route;  // the stage coordinated now or last
  std::optional<FileRouteControl> fileRoute;
};

// 16 random bytes as lower-case hexadecimal; the error "transport session
// random generation failed".
Result<std::string> NewSessionID();

// A session with the given identifier: a copy of local (none when null), the
// DSN, a new inbox, a file route state when fileRouteVersion is 1.
std::shared_ptr<OnlinePolicySession> NewOnlinePolicySession(std::string id, const common::TransferPolicy* local,
                                                            std::string dsn, int64_t fileRouteVersion);

// The session identifier a download request asks for: "online_policy_version"
// 1 (integer or 1.0) and a text "online_session_id" that passes
// ValidOnlineSession; else none.
std::optional<std::string> RequestedSessionID(const nlohmann::json& requestPayload);

}  // namespace pelorvane::online
