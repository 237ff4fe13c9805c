// Files between two client processes behind NATs of network namespaces: the
// signalling double and coturn (STUN on three addresses, TURN) on the "wan",
// each client in a namespace of its own behind a cone, linear or random NAT,
// its NAT checks pointed at the lab's STUN servers and the server's "config"
// naming the lab's TURN relay. Needs root; skipped with the reason where the
// namespaces cannot be made.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "base/crypto.h"
#include "room.h"
#include "support/coturn_server.h"
#include "support/nat_lab.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;
using testing::PunchLab;
using Nat = PunchLab::Nat;

constexpr size_t kFileBytes = size_t(4) << 20;

struct LabRoom {
  std::unique_ptr<PunchLab> lab;
  std::unique_ptr<testing::CoturnServer> coturn;
  std::unique_ptr<e2e::Room> room;
  std::string skip;

  LabRoom(Nat na, Nat nb, const std::string& key) {
    lab = PunchLab::Create(na, nb, &skip);
    if (!lab) return;
    if (!testing::CoturnServer::Available()) {
      skip = "coturn is not installed";
      return;
    }
    testing::CoturnOptions o;
    o.netns = lab->wanNs();
    o.listeningIps = {PunchLab::kStunIps[0], PunchLab::kStunIps[1], PunchLab::kStunIps[2]};
    std::string why;
    coturn = testing::CoturnServer::Start(o, &why);
    if (!coturn) {
      skip = "coturn did not start in the wan namespace: " + why;
      return;
    }
    std::string stun;
    for (const char* ip : PunchLab::kStunIps)
      stun += (stun.empty() ? "" : ",") + std::string(ip) + ":" + std::to_string(coturn->port());
    e2e::Room::Placement at;
    at.serverNs = lab->wanNs();
    at.serverIp = PunchLab::kStunIps[0];
    at.clientNs = {lab->clientNs(0), lab->clientNs(1)};
    at.hub.turn = {{coturn->UdpUrl()}, coturn->user(), coturn->password()};
    room = std::make_unique<e2e::Room>(2, key, std::vector<std::string>{"PELORVANE_PUBLIC_STUN_SERVERS=" + stun}, &at);
  }
  ~LabRoom() {
    room.reset();  // the processes go before their namespaces
    coturn.reset();
    lab.reset();
  }

  json status(e2e::ClientProcess& c, const std::string& taskID) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskID ? snap : json();
  }
  // The NAT class client i measured and sent its peer.
  std::string measuredClass(size_t i) {
    std::string cls;
    for (const auto& m : room->written(room->ids[i], "nat_profile_exchange"))
      if (m.payload.IsObject()) cls = (*m.payload).value("nat_type", "");
    return cls;
  }
  // Client 1 downloads a random file client 0 offers; the source file's
  // digest and the task id, or "" on failure (with the reason recorded).
  std::pair<std::string, std::string> transfer(std::chrono::milliseconds limit) {
    if (!room->join()) {
      ADD_FAILURE() << "the clients did not join: " << room->clients[0]->output();
      return {};
    }
    auto& b = *room->clients[1];
    // Each client's own NAT check at joining is over before the task's
    // probes begin (a linear NAT has one port per server for one flow).
    for (auto& c : room->clients) {
      if (!eventually([&] { return c->output().find("NAT类型检测") != std::string::npos &&
                                   (c->output().find("NAT类型检测完成") != std::string::npos ||
                                    c->output().find("NAT类型检测失败") != std::string::npos); }, 60s)) {
        ADD_FAILURE() << "no NAT check: " << c->output();
        return {};
      }
    }
    std::this_thread::sleep_for(3s);
    const auto src = room->dir.path() / "lab.bin";
    e2e::writeRandomFile(src, kFileBytes);
    const std::string offerID = room->offerPath(0, src, 60s);
    if (offerID.empty() || !eventually([&] { return b.eventsText().find(offerID) != std::string::npos; })) {
      ADD_FAILURE() << "no offer: " << room->clients[0]->output();
      return {};
    }
    const std::string taskID = room->download(1, offerID);
    if (taskID.empty()) {
      ADD_FAILURE() << "no download: " << b.output();
      return {};
    }
    if (!eventually([&] { return status(b, taskID).value("status", "") == "completed"; }, limit)) {
      ADD_FAILURE() << "not completed: " << status(b, taskID).dump() << "\n---- receiver ----\n"
                    << b.output() << "\n---- sender ----\n" << room->clients[0]->output();
      return {};
    }
    return {Sha256File(src).value(), taskID};
  }
  // The receiver installed one file, identical to the source, the task ran
  // on transport and both pages saw its path active on route.
  void expectArrived(const std::string& digest, const std::string& taskID, const std::string& transport,
                     const std::string& route) {
    auto& b = *room->clients[1];
    const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(storage))
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"lab.bin"});
    EXPECT_EQ(Sha256File(storage / "lab.bin").value(), digest);
    EXPECT_EQ(status(b, taskID).value("transport", ""), transport) << status(b, taskID).dump();
    for (auto& c : room->clients) EXPECT_TRUE(e2e::Room::sawActivePath(*c, taskID, route)) << connectionLog();
  }
  // The punch plan's log lines of client i, oldest first.
  std::vector<std::string> strategyLines(size_t i) {
    const std::string out = room->clients[i]->output();
    std::vector<std::string> lines;
    for (size_t at = out.find("[punch] strategy="); at != std::string::npos;
         at = out.find("[punch] strategy=", at + 1))
      lines.push_back(out.substr(at, out.find('\n', at) - at));
    return lines;
  }
  // The lines of both clients that tell how the connection went: NAT checks,
  // punch plans, connection states and attempts; short enough to read whole.
  std::string connectionLog() {
    static const char* kMarks[] = {"NAT类型检测", "[punch]", "Connection State", "开始第", "transport", "relay"};
    std::string text;
    for (size_t i = 0; i < room->clients.size(); i++) {
      text += "---- client " + std::to_string(i) + " ----\n";
      std::istringstream in(room->clients[i]->output());
      for (std::string line; std::getline(in, line);)
        for (const char* m : kMarks)
          if (line.find(m) != std::string::npos) {
            text += line.substr(0, 200) + "\n";
            break;
          }
    }
    return text;
  }
};

#define LAB_OR_SKIP(f)                                   \
  if (!(f).skip.empty()) GTEST_SKIP() << (f).skip;       \
  ASSERT_TRUE((f).room && (f).room->server) << "the signalling double did not start in the wan namespace"

// A pair the direct rung connects: cone with cone by plain ICE (nothing
// predicted), linear with cone through the candidates the cone side
// predicts for the ports the linear NAT gives towards it.
struct DirectCase {
  std::string name;
  Nat nat0, nat1;
  std::string class0, class1, strategy0, strategy1;
  bool predicts;  // client 1 injects predicted candidates; else neither injects any
};

void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class NatLabDirect : public ::testing::TestWithParam<DirectCase> {};

// The direct rung has a few seconds for the handshake; on a machine busy
// enough to push the punch past them the task rightly goes on to a relay.
// Such a round is retried in a fresh room: the pair must go direct in one.
TEST_P(NatLabDirect, TheFileGoesDirect) {
  const DirectCase& c = GetParam();
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; round++) {
    LabRoom f(c.nat0, c.nat1, "e2e-lab-" + c.name + "-" + std::to_string(round));
    LAB_OR_SKIP(f);
    auto [digest, taskID] = f.transfer(180s);
    ASSERT_FALSE(taskID.empty()) << f.connectionLog();
    const std::string transport = f.status(*f.room->clients[1], taskID).value("transport", "");
    if (transport != "DirectP2P" && round < kRounds) {
      std::cerr << "round " << round << " went over " << transport << "; again in a fresh room\n"
                << f.connectionLog();
      continue;
    }
    f.expectArrived(digest, taskID, "DirectP2P", "p2p");
    EXPECT_EQ(f.measuredClass(0), c.class0);
    EXPECT_EQ(f.measuredClass(1), c.class1);
    // A side whose connection came up first may end its session before it
    // applied the other's profile; the predicting side cannot. A plan seen
    // again injects nothing new, so one of its plans has injected some.
    for (size_t i : {0, 1}) {
      const auto lines = f.strategyLines(i);
      const bool predicting = c.predicts && i == 1;
      if (predicting) {
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("injected=0") == std::string::npos; }))
            << f.connectionLog();
      }
      for (const auto& line : lines) {
        EXPECT_NE(line.find("strategy=" + (i == 0 ? c.strategy0 : c.strategy1) + " "), std::string::npos) << line;
        if (!c.predicts) {
          EXPECT_NE(line.find("injected=0"), std::string::npos) << line;
        }
      }
    }
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    NatLabTransfer, NatLabDirect,
    ::testing::Values(DirectCase{"ConeWithCone", Nat::Cone, Nat::Cone, "cone", "cone", "ConeToCone", "ConeToCone", false},
                      DirectCase{"LinearWithCone", Nat::Linear, Nat::Cone, "linear", "cone", "LinearToCone",
                                 "ConeToLinear", true}),
    [](const ::testing::TestParamInfo<DirectCase>& i) { return i.param.name; });

// Plain ICE and punching cannot cross a random mapping: the direct rung
// fails, and the task goes through the server's TURN relay (coturn), which
// both pages see as the relay path. The two clients reach the TURN rung
// at about the same time, so the downloader's relay offer may come before
// or after the uploader's own switch to relay-only; either order meets.
TEST(NatLabTransfer, RandomPairsFallBackToTheTURNRelay) {
  const std::vector<std::tuple<Nat, Nat, std::string>> cases = {
      {Nat::Random, Nat::Cone, "RandomToCone"},
      {Nat::Random, Nat::Random, "BothRandom"},
  };
  for (const auto& [na, nb, strategy] : cases) {
    SCOPED_TRACE(strategy);
    LabRoom f(na, nb, "e2e-lab-random");
    LAB_OR_SKIP(f);
    auto [digest, taskID] = f.transfer(600s);
    ASSERT_FALSE(taskID.empty());
    f.expectArrived(digest, taskID, "ServerSTUNRelay", "relay");
    EXPECT_EQ(f.measuredClass(0), "random");
    // A plan whose session ended while it sprayed logs nothing, so the
    // uploader may have no line; every line it has names the pair.
    for (const auto& line : f.strategyLines(0))
      EXPECT_NE(line.find("strategy=" + strategy + " "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pelorvane
