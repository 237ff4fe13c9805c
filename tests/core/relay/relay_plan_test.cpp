#include "core/relay/relay_plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "common/signal_message.h"

using namespace pelorvane;
using namespace pelorvane::core::relaypath;
using namespace std::chrono_literals;

namespace {

constexpr int64_t MiB = 1024 * 1024;

// "A:size B:size ..." of a plan.
std::string describe(const std::vector<RelayBlockAssignment>& plan) {
  std::string out;
  int64_t offset = 0;
  for (size_t i = 0; i < plan.size(); i++) {
    const auto& a = plan[i];
    EXPECT_EQ(a.BlockIndex, int64_t(i));
    EXPECT_EQ(a.Offset, offset);  // blocks follow each other without gaps
    offset += a.Size;
    if (!out.empty()) out += ' ';
    out += a.RelayClientID + ":" + std::to_string(a.Size);
  }
  return out;
}

common::P2PAdvertisePayload peer(std::string id, int64_t score, bool canRelay = true, int64_t at = 0) {
  common::P2PAdvertisePayload p;
  p.client_id = std::move(id);
  p.relay_score = score;
  p.can_relay = canRelay;
  p.advertise_at = at;
  return p;
}

}  // namespace

TEST(RelayPlan, Assignments) {
  const std::string two = std::to_string(2 * MiB), one = std::to_string(MiB);
  struct Case {
    const char* name;
    int64_t size, block;
    std::vector<RelayTunnelInfo> relays;
    std::string plan;
  } cases[] = {
      {"10 MiB over weights 4 and 1", 10 * MiB, 2 * MiB, {{"A", 4}, {"B", 1}},
       "A:" + two + " B:" + two + " A:" + two + " A:" + two + " A:" + two},
      {"last block carries the remainder", 5 * MiB, 2 * MiB, {{"A", 1}, {"B", 1}},
       "A:" + two + " B:" + two + " A:" + one},
      {"one byte", 1, 2 * MiB, {{"A", 1}, {"B", 1}}, "A:1"},
      {"equal weights take turns, the earlier wins ties", 7, 1, {{"r1", 2}, {"r2", 2}, {"r3", 2}},
       "r1:1 r2:1 r3:1 r1:1 r2:1 r3:1 r1:1"},
      {"first blocks one each whatever the weights", 3, 1, {{"slow", 0.01}, {"fast", 100}}, "slow:1 fast:1 fast:1"},
      {"throughput 0 weighs 0.1", 4, 1, {{"A", 0}, {"B", 1}}, "A:1 B:1 B:1 B:1"},
      {"relays of one id share their load", 4, 1, {{"A", 1}, {"A", 1}, {"B", 1}}, "A:1 A:1 B:1 B:1"},
      {"empty id ignored", 3, 1, {{"", 50}, {"B", 1}}, "B:1 B:1 B:1"},
      {"only empty ids", 3, 1, {{"", 1}}, ""},
      {"no relays", 3, 1, {}, ""},
      {"no size", 0, 1, {{"A", 1}}, ""},
      {"no block size", 3, 0, {{"A", 1}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(BuildRelayAssignments(c.size, c.block, c.relays)), c.plan) << c.name;
}

TEST(RelayPlan, FromPeers) {
  struct Case {
    const char* name;
    int64_t size, block;
    std::vector<int64_t> scores;  // peers p0, p1, ...
    int64_t blockUsed;
    std::string plan;
  } cases[] = {
      {"5 MiB over three peers", 5 * MiB, 2 * MiB, {40, 20, 0}, 1747627,
       "p0:1747627 p1:1747627 p2:1747626"},
      {"100 KiB over two, raised to 64 KiB", 100 * 1024, 2 * MiB, {10, 10}, 65536, "p0:65536 p1:36864"},
      {"10 MiB over scores 40 and 10", 10 * MiB, 2 * MiB, {40, 10}, 2 * MiB,
       "p0:2097152 p1:2097152 p0:2097152 p0:2097152 p0:2097152"},
      {"one peer keeps the block size", 100 * 1024, 2 * MiB, {10}, 2 * MiB, "p0:102400"},
      {"a small block size is never raised", 1500, 1000, {10, 10}, 1000, "p0:1000 p1:500"},
      {"score below the floor weighs the floor", 4, 1, {0, 5}, 1, "p0:1 p1:1 p0:1 p1:1"},
  };
  for (const auto& c : cases) {
    std::vector<common::P2PAdvertisePayload> peers;
    for (size_t i = 0; i < c.scores.size(); i++) peers.push_back(peer("p" + std::to_string(i), c.scores[i]));
    RelayPlan plan = BuildRelayPlanFromPeersWithBlockSize(c.size, c.block, peers, 0);
    EXPECT_EQ(plan.blockSize, c.blockUsed) << c.name;
    EXPECT_EQ(describe(plan.assignments), c.plan) << c.name;
    int64_t counted = 0;
    for (const auto& [id, n] : plan.distribution) counted += n;
    EXPECT_EQ(counted, int64_t(plan.assignments.size())) << c.name;
  }
  RelayPlan three = BuildRelayPlanFromPeersWithBlockSize(5 * MiB, 2 * MiB, {peer("a", 40), peer("b", 20), peer("c", 0)}, 0.5);
  EXPECT_EQ(three.distribution, (std::map<std::string, int64_t>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

TEST(RelayPlan, AssignmentsFromPayload) {
  struct Case {
    const char* name;
    const char* json;
    std::string plan;  // "index@offset+size/relay ..."
  } cases[] = {
      {"float truncated", R"([{"block_index":1.9,"offset":0,"size":10,"relay_client_id":"r"}])", "1@0+10/r"},
      {"size 0 dropped", R"([{"block_index":0,"offset":0,"size":0},{"block_index":1,"offset":5,"size":5}])",
       "1@5+5/"},
      {"negative index dropped", R"([{"block_index":-1,"offset":0,"size":4}])", ""},
      {"negative offset dropped", R"([{"block_index":0,"offset":-1,"size":4}])", ""},
      {"size as text reads 0", R"([{"block_index":0,"offset":0,"size":"5"}])", ""},
      {"missing keys read 0", R"([{"size":3}])", "0@0+3/"},
      {"id not a text is empty", R"([{"size":3,"relay_client_id":7}])", "0@0+3/"},
      {"non-objects dropped, order kept",
       R"([1,{"block_index":2,"offset":4,"size":2,"relay_client_id":"b"},null,{"block_index":1,"offset":2,"size":2,"relay_client_id":"a"}])",
       "2@4+2/b 1@2+2/a"},
      {"out-of-range float reads 0", R"([{"block_index":0,"offset":1e300,"size":1}])", "0@0+1/"},
      {"an object is not a list", R"({"assignments":[{"size":1}]})", ""},
      {"a text is not a list", R"("x")", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& a : RelayAssignmentsFromPayload(nlohmann::json::parse(c.json))) {
      if (!got.empty()) got += ' ';
      got += std::to_string(a.BlockIndex) + "@" + std::to_string(a.Offset) + "+" + std::to_string(a.Size) + "/" +
             a.RelayClientID;
    }
    EXPECT_EQ(got, c.plan) << c.name;
  }
}

TEST(RelayPlan, PeersByScore) {
  std::map<std::string, common::P2PAdvertisePayload> peers = {
      {"k1", peer("old30", 30, true, 100)}, {"k2", peer("new30", 30, true, 200)}, {"k3", peer("me", 90)},
      {"k4", peer("cannot", 80, false)},    {"k5", peer("", 70)},                 {"k6", peer("top", 50)},
      {"k7", peer("low", 1)},
  };
  std::vector<std::string> ids;
  for (const auto& p : RelayPeersByScore(peers, "me")) ids.push_back(p.client_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"top", "new30", "old30", "low"}));
}

TEST(RelayPlan, GoldenMessages) {
  auto relayRequest = BuildRelayRequestMessageWithPubKey("room-1", "client-a", " client-b ", " task-9 ", 5242880,
                                                         " " + std::string(64, 'a') + "\n");
  EXPECT_EQ(*common::EncodeSignalMessage(relayRequest),
            R"({"type":"relay_request","group_key":"room-1","sender_id":"client-a","payload":{"task_id":"task-9",)"
            R"("sender_id":"client-a","receiver_id":"client-b","group_key":"room-1","file_size":5242880,)"
            R"("sender_pubkey":")" + std::string(64, 'a') + R"("}})");
  // Empty room key and public key are left out; the file size never is.
  auto bare = BuildRelayRequestMessageWithPubKey("", "a", "b", "t", 0, "");
  EXPECT_EQ(*bare.payload.Encode(), R"({"task_id":"t","sender_id":"a","receiver_id":"b","file_size":0})");

  common::P2PAdvertisePayload target = peer("relay-c", 42);
  target.peer_id = "12D3KooWpeer";
  target.nat_type = " full_cone ";
  auto p2p = BuildP2PRelayRequestMessage("room-1", "client-a", "task-9", "offer-3",
                                         {target, "client-a", "upload", " grant-x ", " bulk ", " symmetric\t"});
  EXPECT_EQ(*common::EncodeSignalMessage(p2p),
            R"({"type":"p2p_relay","group_key":"room-1","sender_id":"client-a","payload":{)"
            R"("target_client_id":"relay-c","target_peer_id":"12D3KooWpeer","relay_score":42,"task_id":"task-9",)"
            R"("offer_id":"offer-3","request_client_id":"client-a","request_direction":"upload",)"
            R"("relay_grant":"grant-x","qos_class":"bulk","request_nat":"symmetric","relay_nat":"full_cone"}})");
}

TEST(RelayPlan, WaitDecision) {
  struct Case {
    const char* name;
    int rejectAt, acceptAt;  // the poll at which the test reports; -1: never, -2: no test
    bool accepted;
    std::string reason;
    std::string rejectReason = "";
  } cases[] = {
      {"rejected without a reason", 2, -1, false, "rejected"},
      {"rejected with a reason", 0, -1, false, "busy", "busy"},
      {"accepted on the third poll", -1, 3, true, ""},
      {"rejection checked first", 1, 1, false, "rejected"},
      {"neither test", -2, -2, false, "timeout"},
      {"tests that never decide", -1, -1, false, "timeout"},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    int rejectPolls = 0, acceptPolls = 0;
    RelayRejectionTest reject;
    RelayAcceptanceTest accept;
    if (c.rejectAt != -2) reject = [&] { return std::pair{c.rejectReason, rejectPolls++ == c.rejectAt}; };
    if (c.acceptAt != -2) accept = [&] { return acceptPolls++ == c.acceptAt; };
    auto done = std::async(std::launch::async, [&] { return WaitRelayDecision(1s, 100ms, reject, accept, clock); });
    // Each poll sleeps on the fake clock: move it one interval per sleep.
    while (done.wait_for(0ms) != std::future_status::ready) {
      if (clock->WaitForTimers(1, 50ms)) clock->Advance(100ms);
    }
    RelayDecision d = done.get();
    EXPECT_EQ(d.accepted, c.accepted) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
    if (c.reason == "timeout" && c.rejectAt == -1) {
      EXPECT_EQ(rejectPolls, 10) << c.name;  // 1 s in 100 ms polls
    }
  }
}

TEST(RelayPlan, AttemptsExhausted) {
  EXPECT_EQ(BuildRelayAttemptsExhaustedError({}).Message(), "peer relay negotiation failed without candidate attempts");
  EXPECT_EQ(BuildRelayAttemptsExhaustedError({"p1 decision: timeout", "p2 decision: busy"}).Message(),
            "peer relay attempts exhausted: p1 decision: timeout; p2 decision: busy");
}

TEST(RelayPlan, AcquireSlot) {
  std::atomic<int64_t> counter{0};
  std::vector<RelaySlot> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(AcquireSlot(counter, 4));
    EXPECT_TRUE(held.back().acquired);
  }
  RelaySlot full = AcquireSlot(counter, 4);
  EXPECT_FALSE(full.acquired);
  EXPECT_FALSE(full.release);
  EXPECT_EQ(counter.load(), 4);
  held[0].release();
  held[0].release();  // once only
  EXPECT_EQ(counter.load(), 3);
  EXPECT_TRUE(AcquireSlot(counter, 4).acquired);
  for (int i = 0; i < 10; i++) EXPECT_TRUE(AcquireSlot(counter, 0).acquired);
  EXPECT_EQ(counter.load(), 14);

  // Concurrent admissions never pass the budget.
  std::atomic<int64_t> shared{0};
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; i++) {
        if (AcquireSlot(shared, 3).acquired) admitted++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(shared.load(), 3);
}
