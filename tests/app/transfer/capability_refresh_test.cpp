// The capability refresh of a task between this App and a scripted peer.
#include <future>

#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using common::TransportPluginCapability;

// Own capabilities, and the peer's list read from any payload's "transport_plugins".
class PluginSignalServices : public TransferSignalServices {
 public:
  std::vector<TransportPluginCapability> TransportPluginCapabilities() override {
    // Only the second entry names a node. That difference lets the first test tell the two
    // advertised lists apart: one entry in transport_plugins, two in transport_plugins_extended.
    return {{"etcat", 1, {}}, {"tailcat", 1, {"node-a"}}};
  }
  std::vector<TransportPluginCapability> ParseTransportPluginAdvertisement(const common::JsonValue& p) override {
    std::vector<TransportPluginCapability> out;
    // A payload that is no object, lacks the key or holds something other than an array there
    // gives an empty list. The key is tested before it is subscripted.
    if (p->is_object() && p->contains("transport_plugins") && (*p)["transport_plugins"].is_array())
      for (const auto& e : (*p)["transport_plugins"]) out.push_back({e.value("id", ""), e.value("protocol_version", 0), {}});
    return out;
  }
};

struct RefreshCase : TransferFixture {
  std::shared_ptr<TransferTask> task = makeTask("t1", "transferring");
  RefreshCase() : TransferFixture(std::make_shared<RecordingTransferServices>(), std::make_shared<PluginSignalServices>()) {
    peer->answer = false;
    // Marks the starting state: fed refreshes advertise "etcat", so reading back "old" shows that
    // nothing was taken over, and "etcat" that the list was replaced.
    task->PluginCapabilities = {{"old", 1, {}}};
    AppTestAccess::setActiveTask(*app, task);
  }
  std::vector<std::string> capIDs() {
    std::vector<std::string> ids;
    for (const auto& c : app->taskTransportCapabilities(task)) ids.push_back(c.id);
    return ids;
  }
  // A well-formed frame from the peer by default; the tests spoil one field at a time. The extra
  // braces around the transport_plugins entry make it an array of one object. A bare object there
  // would be parsed as an empty list.
  json refresh(std::string kind, std::string id, std::string task = "t1") {
    return {{"capability_refresh", kind}, {"capability_refresh_id", id}, {"target_client_id", me},
            {"task_id", task},           {"offer_id", "offer_t1"},      {"transport_plugins", {{{"id", "etcat"}, {"protocol_version", 3}}}}};
  }
  std::vector<json> written() {
    std::vector<json> out;
    for (const auto& m : peer->sent("file_req")) out.push_back(*m.payload);
    return out;
  }
};

TEST(CapabilityRefresh, AnAnswerWithinTheSecondUpdatesTheTask) {
  RefreshCase f;
  // The call blocks until an answer or the deadline, so it needs its own thread while the test
  // plays the peer. f is declared before run: the future from std::async waits in its destructor,
  // so the call ends before the fixture goes.
  auto run = std::async(std::launch::async, [&] { return f.app->refreshTaskTransportCapabilities(f.task); });
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
  json req = f.written()[0];
  EXPECT_EQ(req["capability_refresh"], "request");
  EXPECT_EQ(req["target_client_id"], "peer-b");
  EXPECT_EQ(req["relay_candidates"], json::array());
  // Own list: the node entry only in the extended list.
  EXPECT_EQ(req["transport_plugins"].size(), 1u);
  EXPECT_EQ(req["transport_plugins_extended"].size(), 2u);
  f.feed(Frame("file_req", "peer-b", f.refresh("response", req["capability_refresh_id"])));
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(f.capIDs(), (std::vector<std::string>{"etcat"}));
}

TEST(CapabilityRefresh, ALateResponseIsIgnoredAndTheRefreshTimesOut) {
  RefreshCase f;
  auto run = std::async(std::launch::async, [&] { return f.app->refreshTaskTransportCapabilities(f.task); });
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
  const std::string id = f.written()[0]["capability_refresh_id"];
  // The timer must exist before the clock moves; otherwise the second would pass before the
  // deadline was set and the call would keep waiting.
  ASSERT_TRUE(f.clock->WaitForTimers(1));
  f.clock->Advance(1s);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  Status st = run.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // Same id and a valid list: being late is the one thing wrong with this response.
  f.feed(Frame("file_req", "peer-b", f.refresh("response", id)));
  EXPECT_EQ(f.capIDs(), (std::vector<std::string>{"old"}));
}

TEST(CapabilityRefresh, PeerRequestsAreTakenAndAnsweredOffTheReadLoop) {
  RefreshCase f;
  const std::string id(32, 'a');
  f.feed(Frame("file_req", "peer-b", f.refresh("request", id)));
  // Checked without waiting: the peer's list is taken in before feed returns, while the answer may
  // be written later and has to be polled for.
  EXPECT_EQ(f.capIDs(), (std::vector<std::string>{"etcat"}));
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
  json answer = f.written()[0];
  EXPECT_EQ(answer["capability_refresh"], "response");
  EXPECT_EQ(answer["capability_refresh_id"], id);
  EXPECT_EQ(answer["target_client_id"], "peer-b");
  EXPECT_EQ(answer["task_id"], "t1");
  // A response that answers nothing pending changes nothing.
  f.feed(Frame("file_req", "peer-b", f.refresh("response", std::string(32, 'b'))));
  EXPECT_EQ(f.capIDs(), (std::vector<std::string>{"etcat"}));
}

TEST(CapabilityRefresh, MalformedOrMisaddressedRefreshesAreConsumed) {
  struct Case {
    const char* rule;
    std::string sender;
    // Takes the case's own fixture because the payload needs its client id, and each row gets a
    // fresh one.
    std::function<json(RefreshCase&)> payload;
  };
  const std::string id(32, 'c');
  const Case cases[] = {
      {"hello", "peer-b", [&](RefreshCase& f) { return f.refresh("hello", id); }},
      {"bad id", "peer-b", [&](RefreshCase& f) { return f.refresh("request", "xyz"); }},
      {"no such task", "peer-b", [&](RefreshCase& f) { return f.refresh("request", id, "t9"); }},
      {"another sender", "peer-z", [&](RefreshCase& f) { return f.refresh("request", id); }},
      {"another target", "peer-b",
       [&](RefreshCase& f) {
         json p = f.refresh("request", id);
         p["target_client_id"] = "someone";
         return p;
       }},
  };
  for (const auto& c : cases) {
    RefreshCase f;
    EXPECT_TRUE(f.app->handleTaskCapabilityRefresh(
        common::SignalMessage{"file_req", "room-1", c.sender, common::JsonValue(c.payload(f))},
        common::JsonValue(c.payload(f))))
        << c.rule;
    // Lets background work finish first; otherwise an answer still on its way would be missed by
    // the check that nothing was written.
    EXPECT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == 0; }));
    EXPECT_TRUE(f.written().empty()) << c.rule;
    EXPECT_EQ(f.capIDs(), (std::vector<std::string>{"old"})) << c.rule;
    // Never a download request: the active task stays.
    EXPECT_EQ(AppTestAccess::activeTask(*f.app), f.task) << c.rule;
  }
  RefreshCase f;
  // Without a capability_refresh key the frame is not consumed: false tells the caller that it is
  // no refresh.
  EXPECT_FALSE(f.app->handleTaskCapabilityRefresh(
      common::SignalMessage{"file_req", "room-1", "peer-b", common::JsonValue(json{{"offerId", "o"}})},
      common::JsonValue(json{{"offerId", "o"}})));
}

}  // namespace
}  // namespace pelorvane::app
