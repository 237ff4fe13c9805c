// The direct mode's entry and handshake on the App, with a scripted peer
// session: every way it ends before the chunk transfer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using transfer::P2PPathState;

class ScriptedSession : public P2PManager {
 public:
  Recorder rec;
  std::atomic<bool> ready{false};
  Status createErr, offerErr;
  P2PPathState path;
  Status Close() override { return Ok(); }
  void SetRelayOnly(bool on) override { rec.add(on ? "relayOnly on" : "relayOnly off"); }
  Status CreateDataChannel() override {
    rec.add("channel");
    return createErr;
  }
  Status SendOffer() override {
    rec.add("offer");
    return offerErr;
  }
  bool IsReady() override { return ready.load(); }
  P2PPathState RefreshPathState() override { return path; }
};

P2PPathState pathOf(std::string route) {
  P2PPathState p;
  p.Generation = 1;
  p.Revision = 1;
  p.Route = std::move(route);
  p.Phase = "active";
  p.Source = "ice-selected-pair";
  return p;
}

TEST(DirectMode, EndsBeforeTheChunkTransfer) {
  struct Case {
    const char* name;
    std::string direction;
    bool manager = true;
    bool fault = false;
    Status createErr, offerErr;
    bool ready = true;
    std::string route = "p2p";
    const char* want;
    std::vector<std::string> calls;
  } cases[] = {
      {"no peer session", "download", false, false, Ok(), Ok(), true, "p2p", "p2p manager is nil", {}},
      {"fault injection", "download", true, true, Ok(), Ok(), true, "p2p",
       "e2e fault injection: forced P2P failure (p2p_fail_then_pg)", {}},
      {"channel refused", "download", true, false, Fail("no sctp"), Ok(), false, "p2p",
       "create data channel failed: no sctp", {"relayOnly off", "channel"}},
      {"offer refused", "download", true, false, Ok(), Fail("socket gone"), false, "p2p",
       "send offer failed: socket gone", {"relayOnly off", "channel", "offer"}},
      {"never ready", "upload", true, false, Ok(), Ok(), false, "p2p", "p2p handshake timeout", {"relayOnly off"}},
      {"never ready after the offer", "download", true, false, Ok(), Ok(), false, "p2p", "p2p handshake timeout",
       {"relayOnly off", "channel", "offer"}},
      // A connection already up takes no second offer: on a relayed pair the
      // rung ends; on its own path it goes on to the transfer.
      {"up on a relayed pair", "download", true, false, Ok(), Ok(), true, "relay",
       "handshake did not confirm the requested ICE path", {"relayOnly off"}},
      {"up on the direct pair", "download", true, false, Ok(), Ok(), true, "p2p", "p2p manager is nil",
       {"relayOnly off"}},
      // A confirmed path goes on to the transfer, which needs the stack's own session.
      {"confirmed", "upload", true, false, Ok(), Ok(), true, "p2p", "p2p manager is nil", {"relayOnly off"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferFixture f;
    auto task = makeTask("t1", "transferring", c.direction);
    AppTestAccess::setActiveTask(*f.app, task);
    auto session = std::make_shared<ScriptedSession>();
    session->createErr = c.createErr;
    session->offerErr = c.offerErr;
    session->ready = c.ready;
    session->path = pathOf(c.route);
    if (c.manager) AppTestAccess::setP2P(*f.app, session);
    if (c.fault) ::setenv("PELORVANE_TEST_FORCE_TRANSPORT", " p2p_fail_then_pg\n", 1);
    auto run = std::async(std::launch::async, [&] { return f.app->roomDirect().executeDirectP2PTransfer(task, 0s); });
    // The handshake waits 8 s at most when none is given.
    const TimePoint start = f.clock->Now();
    ASSERT_TRUE(advanceUntil(*f.clock, [&] { return run.wait_for(0s) == std::future_status::ready; }, 200ms));
    Status st = run.get();
    ::unsetenv("PELORVANE_TEST_FORCE_TRANSPORT");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(session->rec.calls(), c.calls);
    if (c.want == std::string_view("p2p handshake timeout")) {
      EXPECT_GE(f.clock->Now() - start, 8s);
    }
    const bool announced = f.count("transport_mode", "P2P直连") > 0;
    EXPECT_EQ(announced, std::string_view(c.name) == "confirmed" || std::string_view(c.name) == "up on the direct pair");
  }
}

}  // namespace
}  // namespace pelorvane::app
