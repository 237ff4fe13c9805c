/*
 * Supplies folder sync with its signaling connection and its content store by wrapping the core
 * types in the folder interfaces. The factories return closures: one dials a room and sends a join
 * message, the other opens a store from a DSN. Sync code holds only the interfaces, and the last
 * two functions lead back from a store to its PG manager and to a chunk relay on it.
 */
#include "app/folder/folder_room_dial.h"

#include "app/app.h"
#include "app/signalling/room_signalling.h"
#include "base/websocket_client.h"
#include "config/app_config.h"
#include "core/pgrelay/pg_manager.h"
#include "core/signal/ptcp_config_session.h"
#include "core/signal/signal_dial.h"
#include "folder/sync/chunk_relay.h"

namespace pelorvane::app {

namespace {

constexpr const char* kDefaultFolderSignalingHost = "127.0.0.1:50010";

// Owns the socket and shares the key session that was used in dialing, so sealed configs are
// opened with the keys of this same connection.
class SignalingConn : public folder::FolderWSConn {
 public:
  SignalingConn(std::unique_ptr<websocket::Conn> conn, std::shared_ptr<core::PTCPConfigSession> keys)
      : conn_(std::move(conn)), keys_(std::move(keys)) {}

  // Returns the next text frame. Binary frames are skipped, as are oversize ones while the socket
  // is open; other errors go to the caller.
  Result<std::string> ReadText() override {
    for (;;) {
      auto m = conn_->Read();
      // An oversize frame was read past and dropped; the socket lives on.
      if (!m && errors::Is(m.error(), websocket::ErrMessageTooLarge) && !conn_->Closed()) continue;
      if (!m) return Fail(m.error());
      if (!m->binary) return std::move(m->data);
    }
  }
  Status WriteText(std::string_view text, TimePoint deadline) override {
    conn_->SetWriteDeadline(deadline);
    return conn_->WriteText(text);
  }
  Status WritePing(TimePoint deadline) override { return conn_->WritePing("", deadline); }
  void SetReadDeadline(TimePoint deadline) override { conn_->SetReadDeadline(deadline); }
  void SetPongHandler(std::function<void()> fn) override { conn_->SetPongHandler(std::move(fn)); }
  void Close() override { conn_->Close(); }
  std::string OpenSealedConfig(const common::PTCPConfigEnvelope& sealed, std::string_view room,
                               std::string_view device) override {
    return keys_->Open(&sealed, room, device);
  }

 private:
  std::unique_ptr<websocket::Conn> conn_;
  std::shared_ptr<core::PTCPConfigSession> keys_;
};

class PGContentStore : public folder::FolderContentStore {
 public:
  // pg is public so that FolderContentPG can hand out the same manager.
  explicit PGContentStore(std::shared_ptr<core::PGManager> pg) : pg(std::move(pg)) {}
  void Close() override { (void)pg->Close(); }
  std::shared_ptr<core::PGManager> pg;
};

}  // namespace

// The closure keeps a raw App pointer, so app must outlive it. Configuration is read on each dial,
// so a changed host applies from the next connection.
folder::FolderWSDial FolderRoomDialFor(App* app) {
  return [app](const Context& ctx, const std::string& room,
               const std::string& device) -> Result<std::shared_ptr<folder::FolderWSConn>> {
    // Holding the shared_ptr keeps the raw pointers from cfg.get() valid throughout the dial, even
    // if the app replaces its configuration.
    std::shared_ptr<const config::AppConfig> cfg = app->appConfig();
    std::string host = cfg ? config::GetServerHost(cfg.get()) : std::string();
    if (host.empty()) host = kDefaultFolderSignalingHost;
    core::SignalDialer dialer;
    dialer.extraCAFile = SignalingExtraCAFile(cfg.get(), "");
    // A full index travels as one envelope.
    dialer.maxMessageBytes = folder::kMaxFolderWSFrameBytes;
    auto keys = std::make_shared<core::PTCPConfigSession>();
    common::SignalMessage join;
    join.type = "join";
    join.group_key = room;
    join.sender_id = device;
    auto conn = core::DialOnlineRoomSignaling(ctx, cfg.get(), host, &dialer, keys.get(), nullptr, join);
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<folder::FolderWSConn>(std::make_shared<SignalingConn>(std::move(*conn), keys));
  };
}

folder::FolderContentOpen FolderContentOpenPG() {
  return [](const Context& ctx, const std::string& dsn) -> Result<std::shared_ptr<folder::FolderContentStore>> {
    auto pg = std::make_shared<core::PGManager>(dsn);
    if (Status st = pg->ConnectContext(ctx); !st) {
      (void)pg->Close();
      return Fail(st.error());
    }
    return std::shared_ptr<folder::FolderContentStore>(std::make_shared<PGContentStore>(std::move(pg)));
  };
}

// Gives null for a null store or one of another type, so callers must test the result.
std::shared_ptr<core::PGManager> FolderContentPG(const std::shared_ptr<folder::FolderContentStore>& store) {
  auto pg = std::dynamic_pointer_cast<PGContentStore>(store);
  return pg ? pg->pg : nullptr;
}

// Passes that null on: a store without a PG manager has no chunk relay.
std::shared_ptr<folder::ChunkRelay> FolderChunkRelayFor(const std::shared_ptr<folder::FolderContentStore>& store,
                                                        const std::string& room) {
  auto pg = FolderContentPG(store);
  if (!pg) return nullptr;
  return std::make_shared<folder::pgChunkRelay>(pg->FolderContent(), room);
}

}  // namespace pelorvane::app
