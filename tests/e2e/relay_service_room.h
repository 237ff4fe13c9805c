// The background relay service in temporary roots for a room of client
// processes: the roots every client and what it starts are handed, and the
// service program shipped in a member's working folder.
#pragma once

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "relay_room.h"
#include "support/service_roots.h"

namespace pelorvane::e2e {

struct ServiceRoots {
  explicit ServiceRoots(const std::filesystem::path& d, std::vector<std::string> extra = {})
      : roots(testing::TestServiceRoots(d)),
        extraEnv(std::move(extra)),
        user("pvsvc" + std::to_string(::getpid()) + "x" + std::to_string(counter()++)) {
    // The service user walks down to its files as the real roots allow.
    std::filesystem::permissions(d, std::filesystem::perms(0755));
  }
  ~ServiceRoots() {
    if (stoppedPID > 0) (void)::kill(stoppedPID, SIGCONT);
    (void)platform::ServiceManager(roots.serviceRegistry)
        .Stop(core::relayservice::kHeadlessServiceName, std::chrono::seconds(30));
    if (::geteuid() == 0) (void)platform::RemoveServiceUser(user);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::vector<std::string> env() const {
    std::vector<std::string> e = testing::ServiceRootsEnv(roots);
    e.push_back("PELORVANE_SERVICE_RELAY_LISTEN=127.0.0.1:0");
    e.push_back(std::string(platform::kServiceUserVar) + "=" + user);
    e.insert(e.end(), extraEnv.begin(), extraEnv.end());
    return e;
  }
  platform::SystemRoots roots;
  std::vector<std::string> extraEnv;
  std::string user;      // the service user of this test's own
  pid_t stoppedPID = 0;  // a service held with SIGSTOP, let go at the end
};

// The service program as member i's working folder ships it.
inline void shipService(RelayRoom& f, size_t i) {
  const std::filesystem::path cwd = f.room->dir.path() / std::string(1, char('a' + i));
  std::filesystem::create_directories(cwd / "build" / "bin");
  std::filesystem::copy_file(std::string(PV_BINARY_DIR) + "/cmd/service/pelorvane-service",
                             cwd / "build" / "bin" / "pelorvane-service.exe");
}

}  // namespace pelorvane::e2e
