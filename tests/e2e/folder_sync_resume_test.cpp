// A real client (env "dev") signs in, binds a folder of real files and runs
// its room on the signalling double with the sealed store in a real
// PostgreSQL; stopped and started again in the same data folder, it resumes
// the room with the same folder. The store's DSN appears in no log.
#include "folder_rig.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::ClientProcess;
using e2e::engineSettled;
using e2e::logsOf;
using nlohmann::json;

constexpr const char* kKey = "pv-e2e-folder-key-0123456789";
constexpr const char* kRoom = "room-e2e-docs";

std::string ok(const json& data) { return testing::FolderAPI::Envelope("ok", "", data.dump()); }

TEST(FolderSyncE2E, BindsReachesIdleAndResumesAfterRestart) {
  std::string why;
  testing::PgServer* pg = testing::SharedPgServer(&why);
  if (!pg) GTEST_SKIP() << why;
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  testing::AccountAPI account(*server);
  account.AddKey(kKey, "u-folder", "Folder User");
  testing::FolderAPI api(*server);
  auto hub = testing::SignalHub::Attach(*server);
  hub->SetDSN(pg->URL());

  testing::TempDir dir;
  const fs::path home = dir.path() / "a";
  const fs::path docs = dir.path() / "docs";
  fs::create_directories(docs / "sub");
  testing::WriteText(docs / "note.txt", "a note");
  testing::WriteText(docs / "sub" / "list.md", "- one\n- two\n");
  e2e::writeRandomFile(docs / "blob.bin", 3 << 20);

  std::string logs;
  auto start = [&](std::unique_ptr<ClientProcess>& c) {
    c = std::make_unique<ClientProcess>(server->hostPort(), server->caFile(), home);
    ASSERT_TRUE(c->started());
    ASSERT_TRUE(c->waitForShell(60s)) << c->output();
    c->watchEvents();
  };
  auto status = [&](ClientProcess& c) { return e2e::callResult(c, "FolderEngineStatusGet", {kRoom}); };

  std::unique_ptr<ClientProcess> c;
  start(c);
  ASSERT_EQ(e2e::signInByKey(*c, kKey), "") << c->output();
  // Signed in, the client registers its device.
  ASSERT_TRUE(testing::Eventually([&] { return !api.Requests(testing::kFolderHandshakePath).empty(); }, 120s))
      << c->output();

  api.Script("/api/pv/folder/rooms",
             testing::ScriptedResponse{200, ok({{"room_id", kRoom}, {"user_uid", 1}, {"display_name", "Docs"},
                                                {"created_at", "2026-01-01T00:00:00Z"},
                                                {"created_by_device_id", "dev-1"}})});
  // The set-up may still be finishing the handshake: the bind is asked again
  // until it is taken.
  json added;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        added = c->call("FolderAddLocal", {"", docs.string(), "Docs"});
        return added.contains("result");
      },
      120s))
      << added.dump() << c->output();
  json s;
  ASSERT_TRUE(testing::Eventually([&] { return engineSettled(s = status(*c)); }, 120s)) << s.dump() << c->output();
  // The room's socket joined the folder room.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        for (const auto& f : hub->Frames())
          if (f.text.find("folder_sync_membership") != std::string::npos &&
              f.text.find(kRoom) != std::string::npos)
            return true;
        return false;
      },
      120s))
      << c->output();
  logs += logsOf(home, c.get());

  // Stopped and started again: the server names the room as joined by this
  // device at the folder it was bound to.
  // The double named the one machine it saw "dev-1".
  const std::string device = "dev-1";
  c.reset();
  api.Script(testing::kFolderHandshakePath,
             testing::ScriptedResponse{
                 200, ok({{"device_id", device},
                          {"joined_rooms", json::array({{{"room_id", kRoom},
                                                         {"display_name", "Docs"},
                                                         {"local_path", docs.string()},
                                                         {"settings", json::object()}}})},
                          {"available_rooms", json::array()}})});
  const size_t handshakesBefore = api.Requests(testing::kFolderHandshakePath).size();
  start(c);
  ASSERT_TRUE(testing::Eventually(
      [&] { return api.Requests(testing::kFolderHandshakePath).size() > handshakesBefore; }, 120s))
      << c->output();
  json active;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        active = e2e::callResult(*c, "FolderListActiveEngines");
        if (!active.is_array()) return false;
        for (const json& e : active)
          if (e.is_object() && e.value("room_id", "") == kRoom) return true;
        return false;
      },
      120s))
      << active.dump() << c->output();
  ASSERT_TRUE(testing::Eventually([&] { return engineSettled(s = status(*c)); }, 120s)) << s.dump() << c->output();
  // Resumed at the same folder, with its files left as they were.
  ASSERT_TRUE(testing::Eventually(
      [&] { return logsOf(home, c.get()).find("[folder] resumed joined folder " + std::string(kRoom)) != std::string::npos; },
      60s))
      << c->output();
  EXPECT_EQ(logsOf(home, c.get()).find("resume joined folder " + std::string(kRoom) + " skipped"), std::string::npos);
  EXPECT_EQ(testing::ReadText(docs / "note.txt"), "a note");
  EXPECT_EQ(fs::file_size(docs / "blob.bin"), uint64_t(3 << 20));
  c.reset();
  logs += logsOf(home, nullptr);

  EXPECT_EQ(logs.find(pg->URL()), std::string::npos);
}

}  // namespace
}  // namespace pelorvane
