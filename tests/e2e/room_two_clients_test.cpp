// Two client processes (headless shell, env "dev", separate working and
// data folders) in one room through the signalling double.
#include "client_process.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProcess;
using e2e::eventually;
using nlohmann::json;

TEST(RoomTwoClients, SeeEachOthersProfilesAndNames) {
  std::string why;
  // Declaration order matters here: locals are destroyed in reverse, so both clients go before the
  // folder they work in, then the hub, then the server it is attached to.
  auto server = testing::ProductServer::Start(testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  auto hub = testing::SignalHub::Attach(*server);
  testing::TempDir dir;
  ClientProcess a(server->hostPort(), server->caFile(), dir.path() / "a");
  ClientProcess b(server->hostPort(), server->caFile(), dir.path() / "b");
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(a.waitForShell(30s)) << a.output();
  ASSERT_TRUE(b.waitForShell(30s)) << b.output();
  std::string idA = a.call("GetClientID").value("result", "");
  std::string idB = b.call("GetClientID").value("result", "");
  ASSERT_FALSE(idA.empty());
  // The ids are the keys of the profile lookups below, so equal ones would let a client's own name
  // pass for the other's.
  ASSERT_NE(idA, idB);

  // A is named before it joins and B only once both are in the room, so both ways a name can reach
  // the other member are covered.
  ASSERT_TRUE(a.call("SetDeviceDisplayName", {"Alice"}).contains("result"));
  ASSERT_TRUE(a.call("JoinGroup", {"e2e-room"}).contains("result")) << a.output();
  ASSERT_TRUE(b.call("JoinGroup", {"e2e-room"}).contains("result")) << b.output();
  // Until A is listed, the empty object default yields "", which differs from "Alice", so the wait
  // goes on.
  EXPECT_TRUE(eventually([&] { return b.call("GetMemberProfiles")["result"].value(idA, json::object()).value("display_name", "") == "Alice"; }));
  ASSERT_TRUE(b.call("SetDeviceDisplayName", {"Bob"}).contains("result"));
  EXPECT_TRUE(eventually([&] { return a.call("GetMemberProfiles")["result"].value(idB, json::object()).value("display_name", "") == "Bob"; }));
  // Both joined over verified wss.
  for (const auto& j : hub->Joins()) EXPECT_EQ(j.scheme, "https");
  // In a room a client reports its diagnostics to the server (every 5 s).
  EXPECT_TRUE(hub->WaitUntil(
      [&](const testing::SignalHub& h) {
        // Each check scans the recorded frames again, so a report written before this wait began
        // also counts.
        for (const auto& f : h.Frames()) {
          auto m = common::ParseSignalMessage(f.text);
          if (!f.dropped && m && m->type == "client_diagnostics" && m->sender_id == idA && m->group_key == "e2e-room" &&
              m->payload.IsObject() && m->payload->contains("snapshot")) {
            return true;
          }
        }
        return false;
      },
      60s));

  ASSERT_TRUE(b.call("LeaveGroup").contains("result"));
  // A is still in the room, so the empty object also shows that a client's own profile is not
  // listed.
  EXPECT_TRUE(eventually([&] { return a.call("GetMemberProfiles")["result"] == json::object(); }));
}

}  // namespace
}  // namespace pelorvane
