// "task_term" notices and acknowledgements in one App on a fake clock.
#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// 32 characters, the length of the IDs this App gives its own notices.
const std::string kNotice = "0123456789abcdef0123456789abcdef";

// An App whose active task t1 is shared with peer-b in room-1. Incoming notices are fed in as
// signalling frames, and what the App answers is read back from the fake connection. Nothing runs
// the task unless a test calls setRunner, which matters because the acknowledgement waits for a
// runner to end.
struct TermCase : TransferFixture {
  std::shared_ptr<TransferTask> task;
  explicit TermCase(std::string direction = "download", std::string status = "transferring") {
    task = makeTask("t1", std::move(status), std::move(direction));
    AppTestAccess::setActiveTask(*app, task);
  }
  // Notices and acknowledgements both travel as task_term and differ in the ack field, so both are
  // returned here, in the order sent. A payload that does not parse is left out and would show up
  // as a missing entry.
  std::vector<common::TaskTerminationPayload> written() {
    std::vector<common::TaskTerminationPayload> out;
    for (const auto& m : peer->sent("task_term"))
      if (auto p = common::ParseTaskTerminationPayload(m.payload)) out.push_back(*p);
    return out;
  }
  void feedTerm(const std::string& sender, json payload, const std::string& group = "room-1") {
    app->dispatchSignalFrame(peer, Frame("task_term", sender, std::move(payload), group));
  }
  // The defaults fit the active task: makeTask derives offer_t1 from t1. An empty id leaves
  // notification_id out of the payload altogether instead of sending an empty string.
  json notice(std::string task = "t1", std::string offer = "offer_t1", std::string id = kNotice) {
    json p = {{"task_id", task}, {"offer_id", offer}, {"target_client_id", me}, {"reason", "user_cancelled"}};
    if (!id.empty()) p["notification_id"] = id;
    return p;
  }
};

TEST(TaskTermination, LocalNoticesAreResentUntilAcknowledged) {
  for (bool acknowledged : {false, true}) {
    TermCase f;
    ASSERT_TRUE(f.app->TerminateTask());
    auto removed = f.take("task_removed");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["taskId"], "t1");
    EXPECT_EQ(removed[0]["direction"], "download");
    EXPECT_EQ(removed[0]["reason"], "local_termination");
    // A task ended on this side is removed at once and leaves no snapshot, unlike one the peer
    // ended, which stays visible until it is dismissed.
    EXPECT_EQ(f.app->GetTransferSnapshot(), nullptr);
    EXPECT_TRUE(TransferTestAccess::removed(*f.app, "t1"));
    EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "任务已终止");
    // The notice is written by a background task, so the test polls for it in real time while the
    // fake clock stands still.
    ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
    const auto first = f.written()[0];
    EXPECT_EQ(first.target_client_id, "peer-b");
    EXPECT_EQ(first.reason, "user_cancelled");
    EXPECT_EQ(first.notification_id.size(), 32u);
    // One second at a time: each pass's timer is set before its write.
    auto nextPass = [&](size_t writes) {
      // A failed ASSERT inside the lambda returns from the lambda alone; the test body goes on
      // after it.
      ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == writes; }));
      // Moving the clock before the pass has set its timers would arm them from the later time,
      // and the expected number of writes would no longer match the seconds passed.
      ASSERT_TRUE(f.clock->WaitForTimers(2));
      f.clock->Advance(1s);
    };
    if (acknowledged) {
      nextPass(1);
      ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 2; }));
      // Addressed to this client and carrying the ID of the notice that was sent, which ties the
      // acknowledgement to it.
      json ack = {{"task_id", "t1"}, {"offer_id", "offer_t1"}, {"target_client_id", f.me},
                  {"notification_id", first.notification_id}, {"ack", true}};
      f.feedTerm("peer-x", ack);  // not the peer: ignored
      f.feedTerm("peer-b", ack);
      f.feedTerm("peer-b", ack);  // acted on once
    } else {
      // Six writes, about a second apart, and none after the six seconds.
      for (size_t w = 1; w <= 6; ++w) nextPass(w);
    }
    // Once no background task runs, the resending has ended and the number of writes is final.
    ASSERT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == 0; }));
    // The acknowledgement comes after the second write and stops the rest; without it all six are
    // sent.
    EXPECT_EQ(f.written().size(), acknowledged ? 2u : 6u);
    auto calls = f.transfer->rec.calls();
    // The words are room, stage, actor, code and task ID, as the recording service formats them. A
    // count of exactly 1 shows that neither the stranger's acknowledgement nor the repeated one
    // was confirmed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "diag room-1 cancel_confirmed system cancelled t1"),
              acknowledged ? 1 : 0);
  }
}

TEST(TaskTermination, ThePeersNoticeIsAcknowledgedOnlyAfterThisSidesRunnerEnded) {
  TermCase f("upload");
  // Gives the task a queueDone signal that has not fired, so the App sees a runner still at work
  // until the test fires it.
  TransferTestAccess::setRunner(*f.app, f.task);
  // Leaves a relay mark on the task, to show that the peer's notice clears it.
  f.app->handleRelayExhausted(common::RelayExhaustedPayload{.task_id = "t1", .reason = "sender offline"});
  ASSERT_TRUE(TransferTestAccess::relayMarked(*f.app, "t1"));
  f.events.take();
  f.feedTerm("peer-b", f.notice());
  EXPECT_EQ(f.task->Status, "terminated_by_peer");
  EXPECT_FALSE(TransferTestAccess::relayMarked(*f.app, "t1"));
  EXPECT_EQ(f.task->Error, "peer_cancelled");
  // The text says that the receiver ended the transfer: this side uploads, so the peer is the
  // receiver.
  EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "接收端主动终止");
  auto updates = f.take("task_updated");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["status"], "terminated_by_peer");
  EXPECT_EQ(f.app->GetTransferSnapshot()->ID, "t1");
  // Still running: no acknowledgement however long it takes.
  for (int i = 0; i < 20; ++i) {
    // The wait is capped at 20 ms of real time, because no timer may be pending. The twenty rounds
    // move the fake clock by 200 ms in all.
    f.clock->WaitForTimers(1, 20ms);
    f.clock->Advance(10ms);
  }
  EXPECT_TRUE(f.written().empty());
  // Stands for the runner's end, which is what the acknowledgement was waiting for.
  f.task->queueDone->Fire();
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
  auto ack = f.written()[0];
  EXPECT_TRUE(ack.ack);
  EXPECT_EQ(ack.target_client_id, "peer-b");
  EXPECT_EQ(ack.notification_id, kNotice);
  // The same notice again: acknowledged again, nothing else changes.
  f.events.take();
  // The peer repeats its notice until it hears an answer, so a lost acknowledgement has to be
  // replaced without ending the task a second time.
  f.feedTerm("peer-b", f.notice());
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 2; }));
  EXPECT_TRUE(f.take("task_updated").empty());
  EXPECT_EQ(f.task->Status, "terminated_by_peer");
}

TEST(TaskTermination, RepeatedNoticesWhileTheWriterIsBusyKeepTheAnswersBounded) {
  // The task starts out already ended by the peer, so each notice fed below is a repeat that asks
  // for nothing but an answer.
  TermCase f("upload", "terminated_by_peer");
  auto writer = TransferTestAccess::holdWriter(*f.app);
  // Each answer gets past its wait and queues for the writer; a flood of the
  // same notice must not queue answers without limit.
  for (int i = 0; i < 80; ++i) {
    f.feedTerm("peer-b", f.notice());
    // Waiting until the set is empty makes the next notice a candidate for another answer and not
    // part of one still waiting. Without this the bound below could hold merely because the
    // notices were merged.
    ASSERT_TRUE(eventuallyTrue([&] { return TransferTestAccess::ackWaits(*f.app) == 0; })) << i;
  }
  // 80 notices were fed, but at most 32 answers may be queued behind the writer.
  EXPECT_LE(AppTestAccess::runningTasks(*f.app), 32u);
  writer.unlock();
  // The answers poll the writer on the App's clock: it moves a millisecond
  // per poll here, so that their six seconds outlast a busy machine's delay
  // in running them.
  ASSERT_TRUE(eventuallyTrue([&] {
    // Checked before the clock moves, so it stops advancing as soon as the last answer has ended.
    if (AppTestAccess::runningTasks(*f.app) == 0) return true;
    f.clock->Advance(1ms);
    return false;
  }));
  EXPECT_GE(f.written().size(), 1u);
  EXPECT_LE(f.written().size(), 32u);
  // Once the writer is free again a repeated notice is answered again.
  const size_t before = f.written().size();
  // Shows that the places taken by the queued answers are given back; otherwise the peer would get
  // no answer after one flood.
  f.feedTerm("peer-b", f.notice());
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == before + 1; }));
}

TEST(TaskTermination, ANoticeWithoutNotificationIdEndsTheTaskUnanswered) {
  TermCase f;
  // The offer ID is empty too and the notice is still accepted, while an offer ID that names
  // another offer is refused in the next test.
  f.feedTerm("peer-b", f.notice("t1", "", ""));
  EXPECT_EQ(f.task->Status, "terminated_by_peer");
  EXPECT_EQ(TransferTestAccess::transferStatus(*f.app), "发送端主动终止");
  // Ten seconds of fake time, longer than the six seconds an unanswered notice is repeated for, so
  // a late answer would show.
  for (int i = 0; i < 10; ++i) {
    f.clock->WaitForTimers(1, 20ms);
    f.clock->Advance(1s);
  }
  EXPECT_TRUE(f.written().empty());
}

TEST(TaskTermination, NoticesThatDoNotFitChangeNothing) {
  struct Case {
    const char* rule;
    std::string sender;
    // A function and not a ready value, because the notice needs the client ID of the fixture that
    // is created for each case.
    std::function<json(TermCase&)> payload;
    std::string group;
  };
  // Each of the first four differs from a fitting notice in one point; the last has a number where
  // the task ID must be a string.
  const Case cases[] = {
      {"another target", "peer-b", [](TermCase& f) { auto p = f.notice(); p["target_client_id"] = "someone"; return p; },
       "room-1"},
      {"another room", "peer-b", [](TermCase& f) { return f.notice(); }, "room-2"},
      {"another peer", "peer-x", [](TermCase& f) { return f.notice(); }, "room-1"},
      {"another offer", "peer-b", [](TermCase& f) { return f.notice("t1", "offer_other"); }, "room-1"},
      {"unparsable", "peer-b", [](TermCase&) { return json{{"task_id", 5}}; }, "room-1"},
  };
  for (const auto& c : cases) {
    TermCase f;
    f.feedTerm(c.sender, c.payload(f), c.group);
    EXPECT_EQ(f.task->Status, "transferring") << c.rule;
    EXPECT_TRUE(f.events.take().empty()) << c.rule;
    // Background work must have ended first, or the check for no writes could pass before a write
    // was made.
    EXPECT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == 0; })) << c.rule;
    EXPECT_TRUE(f.written().empty()) << c.rule;
  }
  // A local termination of a finished task does nothing.
  TermCase done("download", "completed");
  // It still reports success: ending a task that is already finished is not an error.
  ASSERT_TRUE(done.app->TerminateTask());
  EXPECT_EQ(done.task->Status, "completed");
  EXPECT_TRUE(done.events.take().empty());
}

TEST(TaskTermination, AWithdrawnQueuedRequestIsRetainedAndAcknowledgedAtOnce) {
  TermCase f("upload");
  AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_q", "queued.bin", 77, "abc", f.me, "available", "/tmp/q"});
  // t1 occupies the App as its active task, so this request stays in the queue. It comes from
  // peer-c, which is not the peer of t1.
  TransferTestAccess::queueRequest(*f.app, QueuedFileReq{"offer_q", "peer-c", "task_c", common::JsonValue(json::object()), {}});
  f.feedTerm("peer-c", f.notice("task_c", "offer_q"));
  EXPECT_TRUE(f.app->pendingFileReqsCopy().empty());
  auto retained = f.take("task_retained");
  // A queued request has no task object yet, so the retained record is put together: ID and peer
  // from the request, file name and size from the offer.
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0]["id"], "task_c");
  EXPECT_EQ(retained[0]["direction"], "upload");
  EXPECT_EQ(retained[0]["status"], "terminated_by_peer");
  EXPECT_EQ(retained[0]["error"], "peer_cancelled");
  EXPECT_EQ(retained[0]["fileName"], "queued.bin");
  EXPECT_EQ(retained[0]["fileSize"], 77);
  EXPECT_EQ(retained[0]["peerId"], "peer-c");
  // The clock is not advanced: no runner has to end for a request that was still queued.
  ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; }));
  EXPECT_EQ(f.written()[0].target_client_id, "peer-c");
  // The withdrawal concerns the queued request alone, and the active upload goes on.
  EXPECT_EQ(f.task->Status, "transferring");
  // The withdrawn request does not come back.
  f.app->dispatchSignalFrame(f.peer, Frame("file_req", "peer-c", json{{"offerId", "offer_q"}, {"task_id", "task_c"}}));
  EXPECT_TRUE(f.app->pendingFileReqsCopy().empty());
}

TEST(TaskTermination, AFloodOfWithdrawnRequestsIsRememberedWithinABound) {
  TermCase f("upload");
  AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_q", "queued.bin", 77, "", f.me, "available", "/tmp/q"});
  const int n = 5000;
  for (int i = 0; i < n; ++i) {
    const std::string id = "task_" + std::to_string(i);
    TransferTestAccess::queueRequest(*f.app, QueuedFileReq{"offer_q", "peer-c", id, common::JsonValue(json::object()), {}});
    // The empty notification ID means that no acknowledgement is due, so the loop does not start
    // thousands of answers.
    f.feedTerm("peer-c", f.notice(id, "offer_q", ""));
  }
  f.events.take();
  EXPECT_TRUE(f.app->pendingFileReqsCopy().empty());
  // 5000 were withdrawn, so at least 904 have been forgotten.
  EXPECT_LE(TransferTestAccess::cancelledTasks(*f.app), 4096u);
  // The newest withdrawals are still known: their requests do not come back.
  f.app->dispatchSignalFrame(f.peer, Frame("file_req", "peer-c", json{{"offerId", "offer_q"}, {"task_id", "task_4999"}}));
  EXPECT_TRUE(f.app->pendingFileReqsCopy().empty());
}

// However many tasks and requests were cancelled before, a peer's
// withdrawal of a request never seen is kept and acknowledged.
TEST(TaskTermination, AnUnseenWithdrawalIsKeptAfterManyCancellations) {
  struct Case {
    const char* rule;
    std::function<void(TermCase&, int)> cancel;  // the i-th earlier cancellation
  };
  const Case cases[] = {
      {"own tasks ended by the peer",
       [](TermCase& f, int i) {
         const std::string id = "own_" + std::to_string(i);
         AppTestAccess::setActiveTask(*f.app, makeTask(id, "transferring", "upload"));
         // The offer ID follows the pattern of makeTask, so the notice fits the task just made
         // active. The next round replaces that task.
         f.feedTerm("peer-b", f.notice(id, "offer_" + id, ""));
       }},
      {"withdrawn queued requests",
       [](TermCase& f, int i) {
         const std::string id = "queued_" + std::to_string(i);
         TransferTestAccess::queueRequest(*f.app,
                                          QueuedFileReq{"offer_q", "peer-b", id, common::JsonValue(json::object()), {}});
         f.feedTerm("peer-b", f.notice(id, "offer_q", ""));
       }},
  };
  for (const auto& c : cases) {
    TermCase f("upload");
    AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_q", "queued.bin", 77, "", f.me, "available", "/tmp/q"});
    // 1100 is more than the 1024 places that unseen withdrawals get in the flood test below, so
    // counting these against that share would lose the new one.
    for (int i = 0; i < 1100; ++i) c.cancel(f, i);
    // Confirms that the earlier cancellations are really remembered; otherwise the rest would
    // prove nothing.
    ASSERT_GE(TransferTestAccess::cancelledTasks(*f.app), 1100u) << c.rule;
    ASSERT_TRUE(eventuallyTrue([&] { return AppTestAccess::runningTasks(*f.app) == 0; })) << c.rule;
    // The earlier notices had no notification ID and were not answered, so the first write further
    // down must be the new acknowledgement.
    ASSERT_TRUE(f.written().empty()) << c.rule;
    f.events.take();

    // No request task_u was ever queued: the withdrawal has overtaken it.
    f.feedTerm("peer-c", f.notice("task_u", "offer_q"));
    auto retained = f.take("task_retained");
    ASSERT_EQ(retained.size(), 1u) << c.rule;
    EXPECT_EQ(retained[0]["id"], "task_u") << c.rule;
    EXPECT_EQ(retained[0]["status"], "terminated_by_peer") << c.rule;
    ASSERT_TRUE(eventuallyTrue([&] { return f.written().size() == 1; })) << c.rule;
    EXPECT_TRUE(f.written()[0].ack) << c.rule;
    EXPECT_EQ(f.written()[0].target_client_id, "peer-c") << c.rule;
    EXPECT_EQ(f.written()[0].notification_id, kNotice) << c.rule;
    // Its request, arriving late, does not start.
    f.app->dispatchSignalFrame(f.peer, Frame("file_req", "peer-c", json{{"offerId", "offer_q"}, {"task_id", "task_u"}}));
    EXPECT_TRUE(f.app->pendingFileReqsCopy().empty()) << c.rule;
  }
}

// A flood of withdrawals of requests never seen takes only its own share:
// the newest are kept, and this side's cancellations are not pushed out.
TEST(TaskTermination, AFloodOfUnseenWithdrawalsIsBoundedOnItsOwn) {
  TermCase f("upload");
  AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_q", "queued.bin", 77, "", f.me, "available", "/tmp/q"});
  TransferTestAccess::queueRequest(*f.app, QueuedFileReq{"offer_q", "peer-b", "mine", common::JsonValue(json::object()), {}});
  // This request was queued when it was withdrawn, so it is no part of the share of unseen
  // withdrawals that the flood fills.
  f.feedTerm("peer-b", f.notice("mine", "offer_q", ""));
  for (int i = 0; i < 5000; ++i) f.feedTerm("peer-c", f.notice("flood_" + std::to_string(i), "offer_q", ""));
  f.events.take();
  // 1024 unseen withdrawals plus the one for mine.
  EXPECT_LE(TransferTestAccess::cancelledTasks(*f.app), 1025u);
  // flood_3976 is the oldest that must survive: 4999 - 1024 + 1 = 3976.
  for (const char* id : {"mine", "flood_4999", "flood_3976"}) {
    // Each request comes from the peer that withdrew it.
    const std::string sender = std::string_view(id) == "mine" ? "peer-b" : "peer-c";
    f.app->dispatchSignalFrame(f.peer, Frame("file_req", sender, json{{"offerId", "offer_q"}, {"task_id", id}}));
    EXPECT_TRUE(f.app->pendingFileReqsCopy().empty()) << id;
  }
  // The oldest of the flood are forgotten.
  f.app->dispatchSignalFrame(f.peer, Frame("file_req", "peer-c", json{{"offerId", "offer_q"}, {"task_id", "flood_0"}}));
  // Treated as a new request, and it stays queued because t1 is still the active task.
  EXPECT_EQ(f.app->pendingFileReqsCopy().size(), 1u);
}

TEST(TaskTermination, ALocalEndWithoutARunnerStartsTheNextQueuedRequest) {
  TermCase f("upload", "pending");
  AppTestAccess::addOffer(*f.app, FileOffer{0, "offer_q", "queued.bin", 77, "", f.me, "available", "/tmp/q"});
  TransferTestAccess::queueRequest(*f.app, QueuedFileReq{"offer_q", "peer-c", "task_c", common::JsonValue(json::object()), {}});
  // No runner exists whose end could start the next request, so the termination has to do it
  // itself.
  ASSERT_TRUE(f.app->TerminateTask());
  ASSERT_TRUE(eventuallyTrue([&] {
    // Null is possible between the end of t1 and the start of task_c, hence the check before the
    // ID is read.
    auto t = AppTestAccess::activeTask(*f.app);
    return t && t->ID == "task_c";
  }));
}

}  // namespace
}  // namespace pelorvane::app
