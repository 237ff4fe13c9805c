// The offline rooms of the client: the offline identity and its room
// binding, the deliveries (list, claim, receive, upload), the transfer
// requests of a room's offers and the shared rooms. It owns their state,
// locks and tasks; what it needs of the rest of the client comes through
// OfflineRoomsHost.
//
// Lock order: the login state's identity transition lock, then
// offlineBindMu_ or offlineReceiveMu_ (an identity change clears the
// binding and the receives under it), or the App's mu_ (shared) or the room
// socket's writer lock (the binding reads the room and socket, and the
// unbind of a failed binding writes, under it). None of the three is taken
// with another of them. offlineBindMu_ is released before any socket write
// and never held with the writer lock or mu_; offlineUploadMu_ nests inside
// nothing and is held while a start decides (and while a failed upload's
// line is logged); offlineReceiveMu_ is held while receives of retired
// deliveries are cancelled and their private files removed.
// The host's calls take the App's locks (mu_ shared, the writer lock) only
// for their own read or write and never call back into this object; with
// one of the three locks held the host is asked only for the life context
// (no lock) and, under offlineUploadMu_, to log a line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/events.h"
#include "app/offline/offline_state.h"
#include "app/signalling/room_records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/installroot/paths.h"
#include "offline/records.h"

namespace pelorvane::auth {
class HTTPClient;
class LoginState;
}  // namespace pelorvane::auth
namespace pelorvane::common {
struct SignalMessage;
}
namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::app {

// What the offline rooms use of the rest of the client.
class OfflineRoomsHost {
 public:
  virtual ~OfflineRoomsHost() = default;
  // The account's client and login state; none while there is no account service.
  virtual std::shared_ptr<auth::HTTPClient> AccountHTTP() = 0;
  virtual std::shared_ptr<auth::LoginState> AccountLogin() = 0;
  // The client's life context: the offline calls and tasks end with it.
  virtual Context Lifetime() const = 0;
  // The current room and this client's member id, read together.
  virtual std::pair<std::string, std::string> RoomAndMember() = 0;
  virtual std::string CurrentRoom() = 0;
  // The room socket, or none.
  virtual std::shared_ptr<SignalConn> RoomSocket() = 0;
  // Runs write with the current room socket (or none) under the socket's writer lock.
  virtual Status WithRoomSocket(const std::function<Status(const std::shared_ptr<SignalConn>&)>& write) = 0;
  // This client's offer of the id while room is the current room.
  virtual std::optional<FileOffer> OwnOffer(std::string_view room, std::string_view offerID) = 0;
  // Whether start-up stored the window's context (dialogs can be opened).
  virtual bool HasWindow() = 0;
  virtual Result<std::string> OpenFileDialog(const DialogOptions& opts) = 0;
  virtual std::optional<core::installroot::Paths> InstallPaths() = 0;
  virtual std::string StoragePath() = 0;
  virtual std::shared_ptr<const config::AppConfig> Config() = 0;
  virtual void Log(std::string_view line) = 0;
};

class OfflineRooms {
 public:
  OfflineRooms(std::shared_ptr<Clock> clock, std::unique_ptr<OfflineRoomsHost> host);
  OfflineRooms(const OfflineRooms&) = delete;
  OfflineRooms& operator=(const OfflineRooms&) = delete;

  // Waits for the receive and upload tasks (they end with the life context).
  void Join();
  // Routes the bound operations of the offline rooms (nullopt: not one of them).
  std::optional<Result<std::string>> Call(std::string_view op, const nlohmann::json& args);

  // "auto" or "guest".
  Status SetOfflineRoomIdentity(std::string_view mode);
  // A request under "/api/pv/offline/" + suffix in the name of the offline
  // identity; the bound form binds the room socket first and pins the
  // offline generation read before.
  Status offlineRequest(std::string_view method, std::string_view suffix, const nlohmann::json* body,
                        nlohmann::json* out);
  Status offlineBoundRequest(std::string_view room, std::string_view method, std::string_view suffix,
                             const nlohmann::json* body, nlohmann::json* out);
  Result<bool> offlineIdentityActive();
  Status ensureOfflineRoomBinding(std::string_view room);
  // The read loop's "offline_bind_challenge"; never blocks.
  void receiveOfflineChallenge(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg);
  // The room socket and this device's member id when the socket may be
  // bound for room.
  std::optional<std::pair<std::shared_ptr<SignalConn>, std::string>> currentOfflineSocket(std::string_view room);
  // Drops the offline room binding (its socket is told "offline_unbind").
  void clearOfflineRoomBinding();
  // Cancels every delivery receive and forgets them.
  void cancelOfflineReceives();
  Result<std::vector<offline::OfflineRoomDelivery>> ListOfflineRoomDeliveries();
  Result<offline::OfflineRoomClaim> ClaimOfflineRoomDelivery(std::string_view id);
  Result<offline::OfflineTransferRequest> RequestOfflineRoomTransfer(const offline::OfflineTransferRequestInput& in);
  Result<std::vector<offline::OfflineTransferRequest>> ListOfflineRoomRequests(std::string_view room);
  Result<offline::OfflineTransferRequest> ReviewOfflineRoomRequest(std::string_view id, bool approve);
  // The private folder of delivery receives, or empty.
  std::filesystem::path offlineReceiveCache() const;
  // Delivery uploads and shared rooms.
  Result<OfflineUploadProgress> StartOfflineRoomUpload(std::string_view id);
  Result<OfflineUploadProgress> ResumeOfflineRoomUpload(std::string_view id);
  Result<std::vector<offline::OfflineSharedRoom>> ListOfflineSharedRooms();
  Result<offline::OfflineSharedRoom> JoinOfflineSharedRoom(std::string_view link);
  Result<offline::OfflineSharedInvite> InviteOfflineSharedRoom(std::string_view room, int64_t maxUses);
  Status RemoveOfflineSharedFile(std::string_view room, std::string_view file);
  Status RevokeOfflineSharedInvite(std::string_view room, std::string_view invite);
  Status UploadOfflineSharedFile(std::string_view room, std::string_view file);
  Status DownloadOfflineSharedFile(std::string_view room, std::string_view file, std::string_view requestID);
  // The folder beside conf.ini of the installation (or of the key file) with
  // this name; empty when neither is absolute.
  std::filesystem::path roomStateDir(std::string_view name) const;

 private:
  Context offlineLifetime() const;
  std::pair<std::shared_ptr<OfflineRoomBinding>, bool> beginOfflineBinding(std::string_view room, Status& err);
  Status redeemOfflineBinding(const std::shared_ptr<OfflineRoomBinding>& b);
  Status finishOfflineBinding(const std::shared_ptr<OfflineRoomBinding>& b, Status result);
  Status writeOfflineSignal(const std::shared_ptr<OfflineRoomBinding>& b, std::string_view kind);
  void unbindOfflineSocket(const std::shared_ptr<OfflineRoomBinding>& b);
  Result<offline::OfflineRoomClaim> startOfflineReceive(std::string_view id);
  void mergeOfflineDownloadProgress(std::vector<offline::OfflineRoomDelivery>& list);
  void mergeOfflineUploadProgress(std::vector<offline::OfflineRoomDelivery>& list);
  Result<OfflineUploadProgress> startOfflineUpload(std::string_view id, bool resume);
  void runOfflineUpload(Context ctx, std::shared_ptr<OfflineUpload> entry, offline::OfflineRoomDelivery d,
                        std::filesystem::path source, std::optional<WallTime> deadline);
  Result<offline::OfflineSharedRoom> sharedRoom(const Context& ctx, uint64_t generation, std::string_view room);
  Status deleteSharedItem(const std::string& suffix, std::string_view expected);
  std::optional<FileOffer> offlineOwnedOffer(std::string_view room, std::string_view offerID);
  Result<offline::OfflineTransferRequest> approveOfflineRequest(uint64_t generation,
                                                                const offline::OfflineTransferRequest& req);

  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<OfflineRoomsHost> host_;
  // Locks (see the order at the top of this file).
  std::mutex offlineBindMu_, offlineUploadMu_, offlineReceiveMu_;
  OfflineState offline_;
};

}  // namespace pelorvane::app
