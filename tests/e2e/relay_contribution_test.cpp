// Files between two client processes through the relays of two other
// members: the signalling double plans the relays, the relays run their
// in-process listeners, and sender and receiver have no direct path.
#include <atomic>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "relay_room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::kReceiver;
using e2e::kRelay1;
using e2e::kRelay2;
using e2e::kSender;
using nlohmann::json;

constexpr size_t kBig = size_t(64) << 20;

size_t framesOfTask(e2e::RelayRoom& f, size_t member, const char* type, const std::string& taskID) {
  size_t n = 0;
  for (const auto& m : f.room->written(f.id(member), type))
    if ((*m.payload).value("task_id", "") == taskID) ++n;
  return n;
}

TEST(RelayContribution, PeerRelayCarries64MiBThroughTwoMembersRelays) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2e-relay-tunnels");
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  const auto src = f.room->dir.path() / "tunnel.bin";
  e2e::writeRandomFile(src, kBig);
  const std::string taskID = f.deliver(src, 480s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(f.at(kReceiver), taskID).value("transport", ""), "TunnelPeerRelay");

  std::map<size_t, size_t> advertsAtEnd;
  for (size_t r : {kRelay1, kRelay2}) advertsAtEnd[r] = f.room->written(f.id(r), "p2p_advertise").size();
  const std::filesystem::path storage = f.at(kReceiver).call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "tunnel.bin").value(), Sha256File(src).value());

  // The server's plan named both relays, and both ends came up on each.
  auto plan = f.plan(taskID);
  ASSERT_TRUE(plan) << "the sender's relay request names the receiver's task";
  EXPECT_EQ(plan->sender, f.id(kSender));
  EXPECT_EQ(plan->receiver, f.id(kReceiver));
  EXPECT_EQ(std::set<std::string>(plan->relays.begin(), plan->relays.end()),
            (std::set<std::string>{f.id(kRelay1), f.id(kRelay2)}));
  EXPECT_TRUE(plan->assigned);
  EXPECT_GE(framesOfTask(f, kSender, "relay_tunnel_ready", taskID), 2u);
  EXPECT_GE(framesOfTask(f, kReceiver, "relay_tunnel_ready", taskID), 2u);
  EXPECT_GE(framesOfTask(f, kReceiver, "relay_probe_result", taskID), 1u);
  // Each relay admitted the task (its page was told of the assignment).
  for (size_t r : {kRelay1, kRelay2}) EXPECT_TRUE(f.admitted(r, taskID)) << r;

  // Sender and receiver reported the bytes they moved through the relays.
  ASSERT_TRUE(eventually([&] { return !f.contributions(kSender, "upload").empty(); }, 60s));
  EXPECT_EQ(f.contributions(kSender, "upload").back().value("bytes", int64_t(0)), int64_t(kBig));
  ASSERT_TRUE(eventually([&] { return !f.contributions(kReceiver, "download").empty(); }, 60s));
  EXPECT_EQ(f.contributions(kReceiver, "download").back().value("bytes", int64_t(0)), int64_t(kBig));
  bool tunnelResult = false;
  for (const auto& m : f.room->written(f.id(kReceiver), "relay_result")) {
    const json& p = *m.payload;
    if (p.value("task_id", "") == taskID && p.value("transport", "") == "tunnel_tcp" &&
        p.value("result", "") == "success" && p.value("fallback_to_pg", true) == false)
      tunnelResult = true;
  }
  EXPECT_TRUE(tunnelResult);

  // The ends closed their tunnels: each relay's next offer has every slot
  // free ("used_slots" is left out when 0).
  for (size_t r : {kRelay1, kRelay2}) {
    json next;
    ASSERT_TRUE(eventually([&] {
      const auto ads = f.room->written(f.id(r), "p2p_advertise");
      if (ads.size() > advertsAtEnd[r]) next = *ads.back().payload;
      return next.is_object() && next.value("used_slots", int64_t(0)) == 0;
    }, 180s)) << r << ": " << next.dump();
    EXPECT_TRUE(next.value("can_relay", false)) << r;
  }
}

// The peer-relay rung gets no tunnel up (the ends' tokens were never
// leased), but its assignments gave both ends each other's key; the
// database relay rung then uploads through R1 and R2, which forward the
// blocks on the test PostgreSQL.
TEST(RelayContribution, MultiRelayUploadThroughTwoMembersOnPostgreSQL) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2erelaymulti", {}, true);
  ASSERT_TRUE(f.ready()) << f.why;
  testing::HubOptions o = f.hubOptions();
  o.relayEndsUnleased = true;
  f.room->hub->SetOptions(o);
  ASSERT_TRUE(f.join()) << f.why;
  const auto src = f.room->dir.path() / "multi.bin";
  e2e::writeRandomFile(src, kBig);
  const std::string taskID = f.deliver(src, 480s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(f.at(kReceiver), taskID).value("transport", ""), "PGRelay");
  const std::filesystem::path storage = f.at(kReceiver).call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "multi.bin").value(), Sha256File(src).value());

  // The sender planned its blocks over both relays...
  std::set<std::string> planned;
  for (const auto& m : f.room->written(f.id(kSender), "relay_plan"))
    if ((*m.payload).value("task_id", "") == taskID)
      for (const auto& r : (*m.payload)["relays"]) planned.insert(r.get<std::string>());
  EXPECT_EQ(planned, (std::set<std::string>{f.id(kRelay1), f.id(kRelay2)}));
  // ...and each relay forwarded its share and told the server.
  int64_t relayed = 0;
  for (size_t r : {kRelay1, kRelay2}) {
    ASSERT_TRUE(eventually([&] { return !f.contributions(r, "relay").empty(); }, 120s)) << f.at(r).output();
    int64_t bytes = 0;
    for (const json& c : f.contributions(r, "relay")) bytes += c.value("bytes", int64_t(0));
    EXPECT_GT(bytes, 0) << r;
    relayed += bytes;
  }
  EXPECT_GE(relayed, int64_t(kBig));
}

// The server's planned "peer_relay" channel carries the file through the
// tunnels of both relays, filed under the stage's attempt key.
TEST(RelayContribution, ConfiguredPeerRelayChannelDeliversThroughTunnels) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2erelaychannel", {}, true);
  ASSERT_TRUE(f.ready()) << f.why;
  testing::HubOptions o = f.hubOptions();
  const json policy = {{"schema_version", 1},
                       {"revision", 1},
                       {"pg_size_limit_bytes", int64_t(1) << 30},
                       {"channel_order", {"pg", "pion", "p2p", "peer_relay", "server_relay"}},
                       {"resources", {{{"id", "pg-default"}, {"kind", "pg"}, {"enabled", true}}}}};
  o.configExtra = json{{"transfer_policy", policy}}.dump();
  f.room->hub->SetOptions(o);
  testing::FileRouteScript script;
  script.answers["plan"] = {{"plan", R"({"channels":["peer_relay"]})"}};
  script.answers["open/peer_relay"] = {{"ready", ""}};
  script.answers["close"] = {{"closed", ""}};
  f.room->hub->SetFileRouteScript(script);
  ASSERT_TRUE(f.join()) << f.why;

  const auto src = f.room->dir.path() / "channel.bin";
  e2e::writeRandomFile(src, size_t(24) << 20);
  const std::string taskID = f.deliver(src, 480s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(f.at(kReceiver), taskID).value("transport", ""), "TunnelPeerRelay");
  const std::filesystem::path storage = f.at(kReceiver).call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "channel.bin").value(), Sha256File(src).value());

  // The tunnels belonged to a stage attempt, not to the task itself.
  std::optional<testing::HubRelayPlan> stage;
  for (auto& p : f.room->hub->RelayPlans())
    if (p.taskID.starts_with("online-peer-") && p.sender == f.id(kSender) && p.assigned) stage = p;
  ASSERT_TRUE(stage) << f.at(kSender).output();
  EXPECT_EQ(stage->receiver, f.id(kReceiver));
  EXPECT_EQ(std::set<std::string>(stage->relays.begin(), stage->relays.end()),
            (std::set<std::string>{f.id(kRelay1), f.id(kRelay2)}));
  EXPECT_GE(framesOfTask(f, kSender, "relay_tunnel_ready", stage->taskID), 2u);
  EXPECT_EQ(framesOfTask(f, kSender, "relay_request", taskID), 0u);
}

// R2 withdraws its relay offer while the sender negotiates: its acceptance
// arrives just behind its new advertisement. The peer-relay rung then ranks
// one relay-capable peer and ends before asking the server for relays
// ("peer relay requires at least 2 relay-capable peers, got 1"); the
// database relay rung after it delivers.
TEST(RelayContribution, WithOneRelayLeftTheNextRungDelivers) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2erelayone", {}, true);
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  const std::string s = f.id(kSender), r2 = f.id(kRelay2);
  json withdrawn = *f.room->written(r2, "p2p_advertise").back().payload;
  withdrawn["can_relay"] = false;
  withdrawn["relay_listen_addr"] = "";
  withdrawn["advertise_at"] = withdrawn.value("advertise_at", int64_t(0)) + 1;
  const std::string advert =
      common::EncodeSignalMessage({"p2p_advertise", f.room->key, r2, common::JsonValue(withdrawn)}).value();
  testing::HubOptions o = f.hubOptions();
  auto sent = std::make_shared<std::atomic<bool>>(false);
  // From then on S hears no other offer of R2's, and R2 goes.
  o.beforeForward = [=](const std::string& from, const std::string& to, const common::SignalMessage& m) {
    testing::HubForward fwd;
    if (from != r2 || to != s) return fwd;
    if (m.type == "p2p_relay" && !sent->exchange(true)) fwd.first.push_back(advert);
    fwd.drop = m.type == "p2p_advertise" && sent->load();
    return fwd;
  };
  f.room->hub->SetOptions(o);
  std::atomic<bool> over{false};
  std::thread gone([&] {
    if (eventually([&] { return sent->load() || over.load(); }, 900s) && !over.load()) f.at(kRelay2).killHard();
  });
  struct Join {
    std::atomic<bool>& over;
    std::thread& t;
    ~Join() {
      over = true;
      t.join();
    }
  } joinGone{over, gone};

  const auto src = f.room->dir.path() / "one.bin";
  e2e::writeRandomFile(src, size_t(8) << 20);
  const std::string taskID = f.deliver(src, 480s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(f.at(kReceiver), taskID).value("transport", ""), "PGRelay");
  const std::filesystem::path storage = f.at(kReceiver).call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / "one.bin").value(), Sha256File(src).value());

  // Both relays accepted the sender's request, yet the rung asked the server
  // for no relays: it stopped at its count of relay-capable peers.
  EXPECT_TRUE(sent->load());
  for (size_t r : {kRelay1, kRelay2}) {
    bool accepted = false;
    for (const auto& m : f.room->written(f.id(r), "p2p_relay"))
      accepted = accepted || ((*m.payload).value("task_id", "") == taskID &&
                              (*m.payload).value("target_client_id", "") == s &&
                              (*m.payload).value("ack", "") == "accepted");
    EXPECT_TRUE(accepted) << r;
  }
  size_t asked = 0;
  for (const auto& m : f.room->written(s, "p2p_relay"))
    if ((*m.payload).value("task_id", "") == taskID) ++asked;
  EXPECT_GE(asked, 2u);
  EXPECT_EQ(framesOfTask(f, kSender, "relay_request", taskID), 0u);
  EXPECT_FALSE(f.plan(taskID));
}

// A token that the relay never leased, or one leased to the other relay, is
// refused by the relay's listener: the dialling member reports the refusal.
TEST(RelayContribution, ARelayRefusesTokensItNeverLeased) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  e2e::RelayRoom f("e2e-relay-foreign");
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() + 600;
  struct Case {
    const char* name;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"signed, never leased", f.room->hub->RelayToken("foreign-task-1", f.id(kRelay1), expiry)},
      {"another relay's", f.room->hub->RelayToken("foreign-task-2", f.id(kRelay2), expiry)},
      {"unsigned", "foreign-task-3|" + f.id(kRelay1) + "|" + std::to_string(expiry) + "|" + std::string(64, 'a')},
  };
  uint64_t tunnel = 9001;
  for (const auto& c : cases) {
    const std::string task = c.token.substr(0, c.token.find('|'));
    f.room->inject(kSender, "relay_tunnel_assign", std::string(common::kServerSenderID),
                   {{"task_id", task},
                    {"group_key", f.room->key},
                    {"sender_id", f.id(kSender)},
                    {"receiver_id", f.id(kReceiver)},
                    {"target_role", "sender"},
                    {"expire_ts", expiry},
                    {"relay_client_id", f.id(kRelay1)},
                    {"relay_addr", f.relayAddr(kRelay1)},
                    {"relay_token", c.token},
                    {"sender_tunnel_id", tunnel},
                    {"recv_tunnel_id", tunnel + 1}});
    tunnel += 2;
    std::string error;
    EXPECT_TRUE(eventually([&] {
      for (const auto& m : f.room->written(f.id(kSender), "relay_tunnel_failed"))
        if ((*m.payload).value("task_id", "") == task) error = (*m.payload).value("error", "");
      return !error.empty();
    }, 60s)) << c.name << "\n" << f.at(kSender).output();
    EXPECT_NE(error.find("invalid token"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(framesOfTask(f, kSender, "relay_tunnel_ready", task), 0u) << c.name;
  }
}

}  // namespace
}  // namespace pelorvane
