// Requesters who leave the room: their queued requests go at once, the
// upload they are served ends after the reconnect grace on the App's clock
// unless they come back within it; a flood of members that leave no longer
// holds a real member out.
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

constexpr Duration kGrace = 30s;

struct PresenceCase : TransferFixture {
  explicit PresenceCase(size_t offers = 1) {
    for (size_t i = 0; i < offers; ++i)
      AppTestAccess::addOffer(*app, FileOffer{1, fmt::format("offer_{}", i), fmt::format("f{}.bin", i), 10, "md5", me,
                                              "available", "/data/f.bin"});
  }
  void frame(std::string_view type, std::string_view sender, json payload = nullptr) {
    app->dispatchSignalFrame(peer, Frame(type, sender, std::move(payload)));
  }
  void ask(std::string_view sender, std::string offer, std::string task) {
    frame("file_req", sender, json{{"offerId", std::move(offer)}, {"task_id", std::move(task)}});
  }
  std::shared_ptr<TransferTask> active() { return AppTestAccess::activeTask(*app); }
  std::string status(const std::shared_ptr<TransferTask>& t) {
    return TransferTestAccess::read(*app, [&] { return t->Status; });
  }
  // Receivers of the queue, in line order.
  std::vector<std::string> line() {
    std::vector<std::string> out;
    for (const auto& e : app->pendingFileReqsCopy()) out.push_back(e.ReceiverID);
    return out;
  }
  // (position, task_id) of the "file_req_queued" answers to one receiver.
  std::vector<std::pair<int, json>> answersTo(std::string_view receiver) {
    std::vector<std::pair<int, json>> out;
    for (const auto& m : peer->sent("file_req_queued"))
      if ((*m.payload)["target_client_id"] == receiver)
        out.emplace_back((*m.payload)["position"].get<int>(), (*m.payload)["task_id"]);
    return out;
  }
  // Waits until the grace task sleeps on the clock, then moves the clock.
  void passGrace(Duration d) {
    ASSERT_TRUE(clock->WaitForTimerDueIn(kGrace));
    clock->Advance(d);
  }
};

TEST(RequesterPresence, TheUploadOfARequesterThatLeftEndsAfterTheGraceAsIfItHadCancelled) {
  PresenceCase f;
  f.frame("join", "peer-c", json::object());
  f.ask("peer-c", "offer_0", "task_c");
  ASSERT_TRUE(eventuallyTrue([&] { return f.active() && f.status(f.active()) == "transferring"; }));
  auto upload = f.active();
  EXPECT_EQ(upload->PeerID, "peer-c");
  EXPECT_EQ(upload->Direction, "upload");
  f.events.take();

  f.frame("leave", "peer-c");
  f.passGrace(kGrace - 1s);
  EXPECT_EQ(f.status(upload), "transferring");
  EXPECT_EQ(f.active(), upload);

  f.clock->Advance(1s);
  ASSERT_TRUE(eventuallyTrue([&] { return !f.active(); }));
  EXPECT_EQ(f.status(upload), "terminated_by_peer");
  EXPECT_EQ(TransferTestAccess::read(*f.app, [&] { return upload->Error; }), "peer_cancelled");
  EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "接收端主动终止");
  EXPECT_TRUE(eventuallyTrue([&] { return f.count(events::kTaskUpdated, "terminated_by_peer") > 0; }));
  // The sender is free again: its own downloads are no longer refused.
  AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_r", "r.bin", 5, "", "peer-d", "available", ""});
  EXPECT_TRUE(f.app->StartDownload("offer_r"));
}

TEST(RequesterPresence, QueuedRequestsGoAtOnceAndARequesterBackWithinTheGraceKeepsItsUpload) {
  struct Case {
    std::string how;
  };
  for (const Case& c : {Case{"join"}, Case{"member_list"}}) {
    PresenceCase f(2);
    auto upload = makeTask("task_u", "transferring", "upload");
    upload->PeerID = "peer-u";
    upload->OfferID = "offer_0";
    AppTestAccess::setActiveTask(*f.app, upload);
    f.ask("peer-c", "offer_1", "task_c");
    f.ask("peer-gone", "offer_1", "task_g");
    f.ask("peer-stays", "offer_1", "task_s");
    ASSERT_EQ(f.line(), (std::vector<std::string>{"peer-c", "peer-gone", "peer-stays"})) << c.how;

    for (const char* id : {"peer-u", "peer-c", "peer-gone"}) f.frame("leave", id);
    // The requests of those who left go at once; nobody waits behind them.
    EXPECT_EQ(f.line(), std::vector<std::string>{"peer-stays"}) << c.how;
    auto retained = f.take(events::kTaskRetained);
    ASSERT_EQ(retained.size(), 2u) << c.how;
    EXPECT_EQ(retained[0]["id"], "task_c");
    EXPECT_EQ(retained[1]["id"], "task_g");
    EXPECT_EQ(retained[1]["status"], "terminated_by_peer");
    EXPECT_EQ(retained[1]["error"], "peer_cancelled");

    f.passGrace(kGrace / 2);
    if (c.how == "join") {
      f.frame("join", "peer-u", json::object());
    } else {
      f.app->dispatchSignalFrame(f.peer, Frame("member_list", "server", json::array({"peer-u", "peer-stays"})));
    }
    // Back within the grace: the upload goes on, now and later.
    f.clock->Advance(2 * kGrace);
    EXPECT_EQ(f.active(), upload) << c.how;
    EXPECT_EQ(f.status(upload), "transferring") << c.how;
    EXPECT_EQ(TransferTestAccess::absentRequesters(*f.app), 0u) << c.how;
    // A member back asks again and queues behind the one that stayed.
    f.ask("peer-c", "offer_1", "task_c2");
    EXPECT_EQ(f.answersTo("peer-c").back().first, 2) << c.how;
  }
}

// A receiver restarted keeps its identity: back in the room, it asks for the
// file under a new task. Its old upload ends at once (nobody reads it) and
// the new request is served next; a request of the same task (a reconnect)
// and a new task of a receiver that never left change nothing.
TEST(RequesterPresence, ARequesterBackWithANewTaskEndsItsOldUpload) {
  PresenceCase f(2);
  auto upload = makeTask("task_u", "transferring", "upload");
  upload->PeerID = "peer-u";
  upload->OfferID = "offer_0";
  AppTestAccess::setActiveTask(*f.app, upload);
  f.ask("peer-u", "offer_1", "task_other");  // never left: it waits its turn
  EXPECT_EQ(f.active(), upload);
  EXPECT_EQ(f.line(), std::vector<std::string>{"peer-u"});

  f.frame("leave", "peer-u");
  f.frame("join", "peer-u", json::object());
  f.ask("peer-u", "offer_0", "task_u");  // the same task again: it goes on
  EXPECT_EQ(f.active(), upload);
  EXPECT_EQ(f.status(upload), "transferring");

  f.ask("peer-u", "offer_0", "task_new");
  EXPECT_EQ(f.status(upload), "terminated_by_peer");
  // The new request is served next (no runner holds the old task here).
  f.app->dispatchNextPendingFileReq();
  ASSERT_TRUE(eventuallyTrue([&] {
    auto t = f.active();
    return t && t != upload && t->PeerID == "peer-u" && t->OfferID == "offer_0";
  }));
  EXPECT_TRUE(f.line().empty());
}

TEST(RequesterPresence, AMemberListWithoutARequesterStartsItsGrace) {
  PresenceCase f;
  auto upload = makeTask("task_u", "transferring", "upload");
  upload->PeerID = "peer-u";
  upload->OfferID = "offer_0";
  AppTestAccess::setActiveTask(*f.app, upload);
  // This client's own socket came back; the room no longer lists the requester.
  f.app->dispatchSignalFrame(f.peer, Frame("member_list", "server", json::array({"peer-x"})));
  f.passGrace(kGrace);
  ASSERT_TRUE(eventuallyTrue([&] { return !f.active(); }));
  EXPECT_EQ(f.status(upload), "terminated_by_peer");
}

TEST(RequesterPresence, AFloodHoldsOneEntryEachAndGoesAtOnceWhenItLeaves) {
  PresenceCase f(3);
  const size_t members = 150;
  for (size_t m = 0; m < members; ++m) {
    const std::string id = fmt::format("flood-{}", m);
    f.frame("join", id, json::object());
    for (size_t o = 0; o < 3; ++o) f.ask(id, fmt::format("offer_{}", o), fmt::format("task_{}_{}", m, o));
  }
  // The first request became the upload; every member holds one entry (the
  // one served too, for its other offers), its later requests having
  // replaced its earlier one.
  ASSERT_TRUE(f.active());
  EXPECT_EQ(f.active()->PeerID, "flood-0");
  auto line = f.app->pendingFileReqsCopy();
  ASSERT_EQ(line.size(), members);
  const QueuedFileReq first = line.front();
  EXPECT_EQ(first.ReceiverID, "flood-0");
  EXPECT_EQ(first.OfferID, "offer_2");

  // A newcomer still gets a place.
  f.frame("join", "real-1", json::object());
  f.ask("real-1", "offer_0", "task_real");
  ASSERT_FALSE(f.answersTo("real-1").empty());
  EXPECT_EQ(f.answersTo("real-1").back().first, int(members) + 1);
  // A request already waiting is still answered at its place.
  f.ask(first.ReceiverID, first.OfferID, first.TaskID);
  EXPECT_EQ(f.answersTo(first.ReceiverID).back().first, 1);

  for (size_t m = 0; m < members; ++m) f.frame("leave", fmt::format("flood-{}", m));
  // The flood's entries go at once; the real member asks again and is first in line.
  ASSERT_EQ(f.line().size(), 1u);
  f.ask("real-1", "offer_0", "task_real");
  ASSERT_FALSE(f.answersTo("real-1").empty());
  EXPECT_EQ(f.answersTo("real-1").back().first, 1);
  // The upload of the first flood member waits out its grace, then the real one is served.
  f.passGrace(kGrace);
  ASSERT_TRUE(advanceUntil(
      *f.clock,
      [&] {
        auto t = f.active();
        return t && t->PeerID == "real-1" && t->ID == "task_real";
      },
      5s));
}

TEST(RequesterPresence, LeaveFramesOfMembersWithoutRequestsLeaveNothingBehind) {
  PresenceCase f;
  f.ask("peer-c", "offer_0", "task_c");  // the upload
  for (int i = 0; i < 1000; ++i) f.frame("leave", fmt::format("nobody-{}", i));
  f.app->dispatchSignalFrame(f.peer, Frame("member_list", "server", json::array({"peer-c"})));
  EXPECT_EQ(TransferTestAccess::absentRequesters(*f.app), 0u);
  // Frames of another room, or on a socket that is not the room's, change nothing.
  f.app->dispatchSignalFrame(f.peer, Frame("leave", "peer-c", nullptr, "room-2"));
  auto other = std::make_shared<ScriptedConn>();
  f.app->dispatchSignalFrame(other, Frame("leave", "peer-c", nullptr));
  EXPECT_EQ(TransferTestAccess::absentRequesters(*f.app), 0u);
  f.frame("leave", "peer-c");
  EXPECT_EQ(TransferTestAccess::absentRequesters(*f.app), 1u);
}

}  // namespace
}  // namespace pelorvane::app
