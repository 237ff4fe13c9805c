// Folder sync as a developer tries it: scripts/run started twice (without
// building) runs the development server and two clients of one build, each
// in a dev slot of its own. Both sign in with the development key; they are
// two devices of the account; a nested tree with a 40 MiB file that the
// first binds arrives identical in the folder the second joins it with,
// over the chunk store the development server started on first use. The
// runs end as a user ends them, the store with the server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <set>

#include "folder_rig.h"
#include "support/free_port.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;

constexpr const char* kDevKey = "pv-devserver-key-0001";
constexpr auto kLimit = std::chrono::seconds(240);

// Waits (generously) until pid has ended; it stays a zombie for its owner to reap.
bool waitEnded(pid_t pid, std::chrono::seconds limit) {
  return testing::Eventually(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      },
      limit);
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct DevRun {
  testing::TempDir dir;
  fs::path root = dir.path() / "root", run = dir.path() / "run", xdg = dir.path() / "xdg";
  std::string listen;
  std::vector<std::unique_ptr<e2e::ClientProcess>> runs;

  DevRun() {
    // A copy of the scripts: the dev slots are made under its build folder.
    fs::create_directories(root / "scripts");
    for (const char* s : {"run", "env.sh"})
      fs::copy_file(fs::path(PV_SOURCE_DIR) / "scripts" / s, root / "scripts" / s);
    fs::create_directories(xdg);
    fs::permissions(xdg, fs::perms::owner_all);
    listen = "127.0.0.1:" + std::to_string(testing::FreeLoopbackTcpPort());
  }
  ~DevRun() {
    // The later run first: the first one's server waits for it.
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) stop(**it);
    runs.clear();
  }
  void stop(e2e::ClientProcess& c) {
    if (!c.started()) return;
    ::kill(c.pid(), SIGTERM);
    (void)waitEnded(c.pid(), kLimit);
  }
  e2e::ClientProcess& start(const std::string& name) {
    const std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + xdg.string(),
        "PELORVANE_RUN_NO_BUILD=1",
        "PELORVANE_RUN_LISTEN=" + listen,
        "PELORVANE_RUN_DIR=" + run.string(),
        "PELORVANE_RUN_CLIENT=" + std::string(PV_BINARY_DIR) + "/cmd/client/Pelorvane-Client",
        "PELORVANE_RUN_DEVSERVER=" + std::string(PV_BINARY_DIR) + "/tools/pelorvane-devserver",
        "PELORVANE_TEST_FOLDER_QUIET_MS=1000",
    };
    runs.push_back(std::make_unique<e2e::ClientProcess>(listen, "", dir.path() / ("home-" + name), env, "",
                                                        std::vector<std::string>{},
                                                        (root / "scripts" / "run").string()));
    return *runs.back();
  }
  // The running server's pid from the run's state file (0 when none).
  pid_t serverPid() const {
    const std::string state =
        testing::ReadText(xdg / "pelorvane-run" / ("devserver-" + listen.substr(listen.rfind(':') + 1)));
    const size_t at = state.find("pid=");
    return at == std::string::npos ? 0 : pid_t(std::atoi(state.c_str() + at + 4));
  }
};

std::string deviceOf(e2e::ClientProcess& c) {
  json hs;
  if (!testing::Eventually(
          [&] {
            hs = e2e::callResult(c, "FolderRefreshHandshake");
            return hs.is_object() && !hs.value("device_id", "").empty();
          },
          kLimit))
    return "";
  return hs["device_id"];
}

// FolderAddLocal, asked again while the client may still be setting up.
json addLocal(e2e::ClientProcess& c, const std::string& room, const fs::path& folder, const std::string& name) {
  json added;
  if (!testing::Eventually(
          [&] {
            added = c.call("FolderAddLocal", {room, folder.string(), name});
            return added.contains("result");
          },
          kLimit))
    return json{{"error", added}};
  json v = added["result"];
  return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
}

TEST(FolderSyncDevServer, TwoRunsSyncATreeThroughTheDevServer) {
  if (!testing::PgServer::Available()) GTEST_SKIP() << "PostgreSQL 15 is not installed";
  DevRun dev;
  const fs::path a = dev.dir.path() / "folder-a", b = dev.dir.path() / "folder-b";
  fs::create_directories(a / "项目 资料" / "深 层");
  fs::create_directories(a / "nested" / "one" / "two");
  fs::create_directories(b);
  testing::WriteText(a / "read me.txt", "hello from A\n");
  testing::WriteText(a / "项目 资料" / "深 层" / "笔记.md", "# 笔记\n");
  testing::WriteText(a / "nested" / "one" / "two" / "leaf.txt", "leaf\n");
  testing::WriteText(a / "empty file", "");
  e2e::writeRandomFile(a / "nested" / "one" / "big blob.bin", size_t{40} << 20);
  const e2e::FolderTree source = e2e::FolderTree::Read(a);

  e2e::ClientProcess& first = dev.start("a");
  ASSERT_TRUE(first.started() && first.waitForShell(kLimit)) << first.output();
  const pid_t server = dev.serverPid();
  ASSERT_GT(server, 0) << first.output();
  EXPECT_NE(first.output().find(std::string("development API key: ") + kDevKey), std::string::npos) << first.output();
  // Nothing asked for a folder room yet: no database runs.
  EXPECT_FALSE(fs::exists(dev.run / "pg" / "data" / "postmaster.pid"));
  e2e::ClientProcess& second = dev.start("b");
  ASSERT_TRUE(second.started() && second.waitForShell(kLimit)) << second.output();
  EXPECT_NE(second.output().find("attaching one more client"), std::string::npos) << second.output();

  for (auto* c : {&first, &second}) ASSERT_EQ(e2e::signInByKey(*c, kDevKey), "") << c->output();
  const std::string devA = deviceOf(first), devB = deviceOf(second);
  ASSERT_FALSE(devA.empty()) << first.output();
  ASSERT_FALSE(devB.empty()) << second.output();
  EXPECT_NE(devA, devB) << "the two dev slots must be two devices of the account";
  // The Devices page of either lists both.
  json devices = e2e::callResult(first, "FolderListDevices");
  std::set<std::string> listed;
  for (const json& d : devices.value("items", json::array())) listed.insert(d.value("device_id", ""));
  EXPECT_EQ(listed, (std::set<std::string>{devA, devB})) << devices.dump();

  json made = addLocal(first, "", a, "Docs");
  const std::string room = made.is_object() ? made.value("room_id", "") : "";
  ASSERT_FALSE(room.empty()) << made.dump() << "\n" << testing::ReadText(dev.run / "devserver.log");
  json joined = addLocal(second, room, b, "");
  ASSERT_TRUE(joined.is_object() && !joined.contains("error")) << joined.dump();

  std::string diff;
  const bool synced = testing::Eventually(
      [&] {
        const e2e::FolderTree got = e2e::FolderTree::Read(b);
        diff = got.diff(source);
        for (const auto& l : got.leftovers) diff += "leftover " + l + "\n";
        return diff.empty();
      },
      kLimit);
  ASSERT_TRUE(synced) << diff << "a: " << e2e::callResult(first, "FolderSyncOverview", {room}).dump()
                      << "\nb: " << e2e::callResult(second, "FolderSyncOverview", {room}).dump() << "\n"
                      << testing::ReadText(dev.run / "devserver.log");
  EXPECT_EQ(fs::file_size(b / "nested" / "one" / "big blob.bin"), size_t{40} << 20);

  // The store's password is the server's own; it lives under the run folder.
  struct stat st {};
  ASSERT_EQ(::stat((dev.run / "pg-password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string password = testing::ReadText(dev.run / "pg-password");
  EXPECT_EQ(password.size(), 32u);
  const std::string logs = e2e::logsOf(dev.root / "build", &first) + e2e::logsOf(dev.root / "build", &second) +
                           testing::ReadText(dev.run / "devserver.log");
  EXPECT_EQ(logs.find(password), std::string::npos) << "the store's password was logged";

  // Ended as a user ends them: the server and its database stop with the last.
  dev.stop(second);
  dev.stop(first);
  EXPECT_TRUE(testing::Eventually([&] { return !alive(server); }, kLimit)) << "the development server still runs";
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(dev.run / "pg" / "data" / "postmaster.pid"); }, kLimit))
      << "the database still runs";
}

}  // namespace
}  // namespace pelorvane
