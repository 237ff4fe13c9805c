// The development server serves this machine only: a --listen address off
// loopback is refused with a clear error; a loopback one serves until a
// signal ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

const std::string kDevServer = std::string(PV_BINARY_DIR) + "/tools/pelorvane-devserver";

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(DevServer, ListensOnLoopbackOnly) {
  testing::TempDir dir;
  const auto ca = (dir.path() / "ca.pem").string();
  struct Case {
    const char* listen;
  } refused[] = {{"192.0.2.1:0"}, {"0.0.0.0:0"}, {"[::]:0"}, {"localhost:0"}};
  for (const auto& c : refused) {
    const auto log = dir.path() / "refused.log";
    const int status = testing::RunLogged({kDevServer, "--listen", c.listen, "--ca-file", ca}, log.string());
    EXPECT_EQ(status, 2) << c.listen << ": " << readAll(log);
    EXPECT_NE(readAll(log).find("listens on a loopback address only"), std::string::npos) << readAll(log);
  }

  const auto log = dir.path() / "served.log";
  pid_t pid = testing::SpawnLogged({kDevServer, "--listen", "127.0.0.1:0", "--ca-file", ca}, log.string());
  ASSERT_GT(pid, 0);
  bool listening = false;
  for (int i = 0; i < 300 && !listening; i++) {
    listening = readAll(log).find("pelorvane-devserver listening on 127.0.0.1:") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(listening) << readAll(log);
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readAll(log);
}

}  // namespace
}  // namespace pelorvane
