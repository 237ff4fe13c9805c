// The development server's folder sync: the folder API for the development
// account's devices (rooms, members, handshakes, device names) and the
// rooms' chunk store, a private PostgreSQL 15 cluster under the run folder.
#pragma once

#include <filesystem>
#include <memory>

namespace pelorvane::testing {
class ProductServer;
class SignalHub;
}  // namespace pelorvane::testing

namespace pelorvane::devserver {

class FolderService {
 public:
  virtual ~FolderService() = default;
};

// Serves the folder API on server. The chunk store starts on the first
// folder request (in the background; a room's creation or join waits for
// it) and its connection string goes to the hub's clients; it stops when
// the service ends. runDir keeps the cluster between runs.
std::unique_ptr<FolderService> ServeFolder(testing::ProductServer& server, testing::SignalHub& hub,
                                           const std::filesystem::path& runDir);

}  // namespace pelorvane::devserver
