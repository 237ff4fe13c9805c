// A room of four client processes for transfers through members' relays:
// a sender S, a receiver V and two contributing relays R1 and R2. The
// signalling double plays the server's relay planner and passes no WebRTC
// handshake between members, so that S and V have no direct path. The
// relays measure their network against doubles on loopback (a STUN double
// and the product server double's speed test) so that their profile offers
// a relay; S and V have no STUN server and offer none.
#pragma once

#include <fstream>
#include <optional>
#include <set>

#include "pg_room.h"
#include "support/stun_fake.h"

// Rooms of four client processes, two of them measuring their network before
// they offer a relay: left to the release build (the sanitizer build runs
// them several times slower).
#ifdef __SANITIZE_ADDRESS__
#define PV_RELAY_ROOM_RELEASE_ONLY() GTEST_SKIP() << "release build only"
#else
#define PV_RELAY_ROOM_RELEASE_ONLY() (void)0
#endif

namespace pelorvane::e2e {

// The product server double's speed test, which a member measuring its
// network downloads from and uploads to.
inline void serveSpeedTest(testing::ProductServer& server) {
  server.Route(
      "/__down", [](const testing::RecordedRequest&) { return testing::ScriptedResponse{200, std::string(4000000, 'd'), "application/octet-stream"}; },
      "https");
  server.Route("/__up", [](const testing::RecordedRequest&) { return testing::ScriptedResponse{200, "{}"}; },
               "https");
}

// The environment of a member that measures its network against the doubles
// (so that its network profile is ready and it tells the room how it is reached).
inline std::vector<std::string> measuringEnv(const testing::StunFake& stun, const testing::ProductServer& server) {
  return {"PELORVANE_PUBLIC_STUN_SERVERS=" + stun.hostPort(), "PELORVANE_SPEEDTEST_HOST=" + server.hostPort()};
}

inline constexpr size_t kSender = 0, kReceiver = 1, kRelay1 = 2, kRelay2 = 3;
inline constexpr const char* kRelayTokenSecret = "e2e-relay-token-secret";

struct RelayRoom {
  std::string why;
  std::unique_ptr<testing::StunFake> stun = testing::StunFake::Start();
  testing::PgServer* pg = nullptr;
  std::unique_ptr<Room> room;

  // extraEnv goes to every client; pgTable makes the room's chunk table.
  explicit RelayRoom(std::string key, std::vector<std::string> extraEnv = {}, bool pgTable = false) {
    if (!stun) {
      why = "no STUN double";
      return;
    }
    room = std::make_unique<Room>(0, std::move(key));
    if (!room->server) {
      why = "no product server double";
      return;
    }
    testing::HubOptions o = hubOptions();
    if (pgTable) {
      pg = testing::SharedPgServer(&why);
      if (!pg) return;
      if (auto st = pg->CreateChunkTable(room->key); !st) {
        why = st.error().Message();
        pg = nullptr;
        return;
      }
      o.dsn = pg->URL();
    }
    room->hub->SetOptions(o);
    // The speed test of the relays' network assessment.
    serveSpeedTest(*room->server);
    for (size_t i = 0; i < 4; ++i) {
      std::vector<std::string> env = extraEnv;
      env.push_back(std::string("PELORVANE_RELAY_TOKEN_SECRET=") + kRelayTokenSecret);
      if (i >= kRelay1) {
        for (auto& e : measuringEnv(*stun, *room->server)) env.push_back(e);
      }
      room->clients.push_back(std::make_unique<ClientProcess>(room->server->hostPort(), room->server->caFile(),
                                                              room->dir.path() / std::string(1, char('a' + i)), env));
    }
  }
  ~RelayRoom() {
    if (room) room->clients.clear();
    if (pg && room) (void)pg->DropChunkTable(room->key);
  }
  bool ready() const { return room && room->server && (why.empty()); }

  testing::HubOptions hubOptions() const {
    testing::HubOptions o;
    o.relayPlanner = true;
    o.relayTokenSecret = kRelayTokenSecret;
    o.heldKinds = {"offer", "answer", "candidate"};
    if (pg) o.dsn = pg->URL();
    return o;
  }

  ClientProcess& at(size_t i) { return *room->clients[i]; }
  const std::string& id(size_t i) const { return room->ids[i]; }

  // The relays offer their relay; everyone joins; both relays' offers with
  // an address reached the double.
  bool join() {
    for (size_t i = 0; i < room->clients.size(); ++i) {
      auto& c = *room->clients[i];
      if (!c.started() || !c.waitForShell(30s)) return fail("no shell for client " + std::to_string(i));
      c.watchEvents();
      room->ids.push_back(c.call("GetClientID").value("result", ""));
      if (i >= kRelay1 && !contribute(i, true)) return fail("relay settings not saved\n" + c.output());
    }
    for (auto& c : room->clients)
      if (!c->call("JoinGroup", {room->key}).contains("result")) return fail("no join\n" + c->output());
    if (!room->hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room->key).size() == 4; }))
      return fail("not all members joined");
    for (size_t r : {kRelay1, kRelay2})
      if (!eventually([&] { return !relayAddr(r).empty(); }, 180s))
        return fail("relay " + std::to_string(r) + " offers no relay\n" + at(r).output() + "\nits network profile: " +
                    networkProfileOf(r));
    return true;
  }
  bool contribute(size_t i, bool on) {
    json s = {{"canRelay", on},       {"shareBandwidth", on},          {"alwaysRelay", true},
              {"maxSlots", 4},        {"idleBandwidthMbps", 4000},     {"activeBandwidthMbps", 4000}};
    return at(i).call("SaveRelayContributionSettings", {s}).contains("result");
  }
  // Member i's runtime network profile as it wrote it (what decides whether it may relay).
  std::string networkProfileOf(size_t i) {
    const std::string out = at(i).output();
    const std::string mark = "using isolated root: ";
    const size_t at = out.find(mark);
    if (at == std::string::npos) return "(no isolated root in its output)";
    const size_t end = out.find('\n', at);
    const std::string root = out.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    std::ifstream f(root + "/.pelorvane/runtime/config.json");
    std::string text(64 * 1024, '\0');
    f.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(f.gcount()));
    return text.empty() ? "(none)" : text;
  }
  // The relay address of member i's last advertisement that offers a relay ("" when none).
  std::string relayAddr(size_t i) {
    const auto ads = room->written(id(i), "p2p_advertise");
    if (ads.empty()) return "";
    const json& p = *ads.back().payload;
    return p.value("can_relay", false) ? p.value("relay_listen_addr", "") : "";
  }
  json status(ClientProcess& c, const std::string& taskID) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json::object();
  }
  // S offers src and V downloads it: V's task id once it completed, else "".
  std::string deliver(const std::filesystem::path& src, std::chrono::milliseconds limit) {
    const std::string offerID = room->offerPath(kSender, src, 120s);
    if (offerID.empty()) return failed("no offer\n" + at(kSender).output());
    if (!eventually([&] { return at(kReceiver).eventsText().find(offerID) != std::string::npos; }, 60s))
      return failed("offer not seen\n" + at(kReceiver).output());
    const std::string taskID = room->download(kReceiver, offerID);
    if (taskID.empty()) return failed("no download\n" + at(kReceiver).output());
    if (!eventually([&] { return status(at(kReceiver), taskID).value("status", "") == "completed"; }, limit))
      return failed("not completed\n" + at(kReceiver).output() + "\n---- sender ----\n" + at(kSender).output());
    return taskID;
  }
  // The server's relay plan of a task, when one was asked for.
  std::optional<testing::HubRelayPlan> plan(const std::string& taskID) {
    for (auto& p : room->hub->RelayPlans())
      if (p.taskID == taskID) return p;
    return std::nullopt;
  }
  // Whether member i's page was told that its relay admitted the task.
  bool admitted(size_t i, const std::string& taskID) {
    for (const json& d : Room::events(at(i), "relay_tunnel_assign")) {
      const json a = d.is_array() && !d.empty() ? d[0] : d;
      if (a.is_object() && a.value("task_id", "") == taskID) return true;
    }
    return false;
  }
  // The payloads of the "contribution"s member i sent with a role.
  std::vector<json> contributions(size_t i, const std::string& role) {
    std::vector<json> out;
    for (const auto& m : room->written(id(i), "contribution"))
      if ((*m.payload).value("role", "") == role) out.push_back(*m.payload);
    return out;
  }
  bool fail(std::string reason) {
    why = std::move(reason);
    return false;
  }
  std::string failed(std::string reason) {
    why = std::move(reason);
    return {};
  }
};

}  // namespace pelorvane::e2e
