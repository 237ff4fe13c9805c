/*
 * Checks how a client asks the room's server for a relay ticket and which answers it takes. A call
 * to authorizePrivateRelay sends a request frame and then blocks, so admit runs it on a second
 * thread while the test thread feeds answers and moves the fixture's clock. An answer ends in one
 * of three ways: a ticket, a rejection, or being ignored, in which case the call waits on until it
 * times out. The last test stands apart and checks only the task ids carried in a Context.
 */
#include "base/encoding.h"
#include "app/signalling/signal_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using common::RelayAdmissionRequest;
using common::RelayAdmissionResponse;

// The node and plugin ids must equal those in response(), or the accepted case would turn into a
// rejection.
RelayAdmissionRequest request() {
  RelayAdmissionRequest r;
  r.node_id = "node-1";
  r.plugin_id = "etcat";
  r.session_id = "s1";
  r.device_key = std::string(64, 'a');
  return r;
}

// Runs one admission; respond(requestID) feeds frames while the call waits,
// then 3 s pass on the App's clock.
Result<RelayAdmissionResponse> admit(SignalFixture& f, const std::function<void(const std::string&)>& respond) {
  // Empty until the thread stores its result, so it may be read only after the join.
  std::optional<Result<RelayAdmissionResponse>> out;
  std::thread t([&] { out = f.app->authorizePrivateRelay(Context::WithClock(f.clock), request()); });
  // The App makes up the request ID, so the frame must be out before an answer can be built. This
  // is EXPECT, not a return, because leaving with the thread unjoined would terminate the program.
  EXPECT_TRUE(eventuallyTrue([&] { return !f.conn->sent("relay_admission_request").empty(); }));
  auto sent = f.conn->sent("relay_admission_request");
  if (!sent.empty()) respond((*sent.back().payload)["request_id"].get<std::string>());
  // Must come after respond, or the call could time out before its answer. Without it, a call
  // whose answers are ignored would never end and join would hang.
  f.clock->Advance(3s);
  t.join();
  return *out;
}

// A valid answer to request(); the tests spoil one field at a time. expires is an absolute time in
// Unix seconds.
json response(const std::string& id, int64_t expires) {
  return {{"request_id", id}, {"node_id", "node-1"}, {"plugin_id", "etcat"}, {"client_id", "client_0a1b2c3d4e5f"},
          {"ticket", "tk"}, {"expires_at", expires}};
}

TEST(RelayAdmission, AcceptedTicket) {
  SignalFixture f;
  const int64_t now = f.clock->UnixSeconds();
  auto r = admit(f, [&](const std::string& id) {
    json p = response(id, now + 60);
    // The longest ticket accepted; RejectedResponses tries one byte more.
    p["ticket"] = std::string(8192, 't');
    f.feed(Frame("relay_admission_response", "server", p));
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ticket.size(), 8192u);
  auto sent = f.conn->sent("relay_admission_request")[0];
  EXPECT_EQ(sent.sender_id, f.me);
  EXPECT_EQ(sent.group_key, "room-1");
  const json& p = *sent.payload;
  EXPECT_TRUE(IsLowerHex(p["request_id"].get<std::string>(), 32));
  EXPECT_EQ(p["node_id"], "node-1");
  EXPECT_EQ(p["session_id"], "s1");
}

TEST(RelayAdmission, UnavailableWithoutRoomOrSocket) {
  SignalFixture f;
  f.app->setCurrentGroup("");
  // Called directly, without admit: nobody moves the clock here, so the call has to fail before it
  // starts to wait.
  auto r = f.app->authorizePrivateRelay(Context::WithClock(f.clock), request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "private relay authorization unavailable");
  // The room is restored so that only the missing socket can cause the second failure.
  f.app->setCurrentGroup("room-1");
  AppTestAccess::setConn(*f.app, nullptr);
  r = f.app->authorizePrivateRelay(Context::WithClock(f.clock), request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "private relay authorization unavailable");
  EXPECT_TRUE(f.conn->sent().empty());
}

// The error text tells the cases apart: an ignored frame leaves the call waiting until "timed
// out", while a refused one ends it as "rejected".
TEST(RelayAdmission, ForeignResponsesAreIgnored) {
  struct Case {
    std::string name;
    std::function<void(json&, std::string& sender, std::string& group)> change;
  };
  const std::vector<Case> cases = {
      {"nothing arrives", nullptr},
      {"from a member", [](json&, std::string& s, std::string&) { s = "peer-b"; }},
      {"for another room", [](json&, std::string&, std::string& g) { g = "room-2"; }},
      {"for another client", [](json& p, std::string&, std::string&) { p["client_id"] = "client_other"; }},
      {"for another request", [](json& p, std::string&, std::string&) { p["request_id"] = "0"; }},
      {"over 16 KiB", [](json& p, std::string&, std::string&) { p["pad"] = std::string(16384, 'x'); }},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    const int64_t now = f.clock->UnixSeconds();
    auto r = admit(f, [&](const std::string& id) {
      // With no change set, no frame is fed at all, which gives the plain timeout.
      if (!c.change) return;
      json p = response(id, now + 60);
      std::string sender = "server", group = "room-1";
      c.change(p, sender, group);
      f.feed(Frame("relay_admission_response", sender, p, group));
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "private relay authorization timed out") << c.name;
  }
}

TEST(RelayAdmission, RejectedResponses) {
  struct Case {
    std::string name;
    std::function<void(json&, int64_t now)> change;
  };
  // Each answer matches the request's ID, client and room, so it does reach the waiting call. The
  // limits are exact: 8193 bytes is one over the accepted 8192, and a ticket whose expires_at
  // equals now already counts as expired.
  const std::vector<Case> cases = {
      {"error", [](json& p, int64_t) { p["error"] = "denied"; }},
      {"other node", [](json& p, int64_t) { p["node_id"] = "node-2"; }},
      {"other plugin", [](json& p, int64_t) { p["plugin_id"] = "tailcat"; }},
      {"no ticket", [](json& p, int64_t) { p.erase("ticket"); }},
      {"ticket of 8193 bytes", [](json& p, int64_t) { p["ticket"] = std::string(8193, 't'); }},
      {"expires now", [](json& p, int64_t now) { p["expires_at"] = now; }},
  };
  for (const auto& c : cases) {
    SignalFixture f;
    const int64_t now = f.clock->UnixSeconds();
    auto r = admit(f, [&](const std::string& id) {
      json p = response(id, now + 60);
      c.change(p, now);
      f.feed(Frame("relay_admission_response", "server", p));
      // A second response does not change the first one's verdict.
      f.feed(Frame("relay_admission_response", "server", response(id, now + 60)));
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "private relay authorization rejected") << c.name;
  }
}

TEST(RelayAdmission, LateResponseFindsNothing) {
  SignalFixture f;
  std::string requestID;
  // Only notes the ID, so the call times out and the valid answer below arrives after it has
  // returned.
  auto r = admit(f, [&](const std::string& id) { requestID = id; });
  ASSERT_FALSE(r);
  f.feed(Frame("relay_admission_response", "server", response(requestID, f.clock->UnixSeconds() + 60)));
  EXPECT_TRUE(AppTestAccess::noPendingAdmissions(*f.app));
}

TEST(RelayAdmission, TaskScope) {
  TransferTask t;
  t.ID = "task_1";
  t.OfferID = "offer_1";
  t.PeerID = "peer-b";
  Context ctx = App::privateRelayTaskContext(Context::Background(), t, "sess");
  const auto* scope = ctx.Value<RelayAdmissionRequest>(&kRelayAdmissionScopeKey);
  ASSERT_NE(scope, nullptr);
  // Node, plugin and device key stay unset, since the task scope supplies only these four ids.
  RelayAdmissionRequest want;
  want.task_id = "task_1";
  want.offer_id = "offer_1";
  want.peer_id = "peer-b";
  want.session_id = "sess";
  EXPECT_EQ(*scope, want);
}

}  // namespace
}  // namespace pelorvane::app
