// What the folder room socket reaches the outside through: the signalling
// dial (with the key of the sealed configuration and frames up to the
// socket's bound), the PostgreSQL content store, and the engine's chunk
// relay over that store.
#pragma once

#include <memory>
#include <string>

#include "folder/sync/engine.h"
#include "folder/sync/room_socket.h"

namespace pelorvane::core {
class PGManager;
}

namespace pelorvane::app {

class App;

// Dials the App's signalling server ("127.0.0.1:50010" without one) and
// joins the room as the device.
folder::FolderWSDial FolderRoomDialFor(App* app);
// Opens a PostgreSQL manager on the connection string.
folder::FolderContentOpen FolderContentOpenPG();
// The PostgreSQL manager of a store that FolderContentOpenPG opened; none otherwise.
std::shared_ptr<core::PGManager> FolderContentPG(const std::shared_ptr<folder::FolderContentStore>& store);
// The room's chunk relay over the store; none without a store.
std::shared_ptr<folder::ChunkRelay> FolderChunkRelayFor(const std::shared_ptr<folder::FolderContentStore>& store,
                                                        const std::string& room);

}  // namespace pelorvane::app
