#include "platform/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>
#include <string>

namespace pelorvane::platform {
namespace {

// Sets or clears environment variables for one test and restores them.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n, v->c_str(), 1);
      else ::unsetenv(n);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SessionBusTest, WithoutABusTheSettingsStayInMemoryAndNoBridgeStarts) {
  EnvGuard env({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "GSETTINGS_BACKEND", "NO_AT_BRIDGE"});
  char dir[] = "/tmp/pv-bus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  ::unsetenv("GSETTINGS_BACKEND");
  ::setenv("NO_AT_BRIDGE", "0", 1);  // chosen by the user: kept
  EXPECT_FALSE(SessionBusPresent());
  QuietDesktopWithoutSessionBus();
  EXPECT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
  EXPECT_STREQ(std::getenv("NO_AT_BRIDGE"), "0");

  // A bus listening in the runtime folder, or one named, counts: nothing changes.
  const std::string bus = std::string(dir) + "/bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, bus.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_TRUE(SessionBusPresent());
  ::unsetenv("GSETTINGS_BACKEND");
  QuietDesktopWithoutSessionBus();
  EXPECT_EQ(std::getenv("GSETTINGS_BACKEND"), nullptr);
  ::close(fd);
  ::unlink(bus.c_str());
  ::setenv("XDG_RUNTIME_DIR", dir, 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  EXPECT_TRUE(SessionBusPresent());
  ::rmdir(dir);
}

}  // namespace
}  // namespace pelorvane::platform
