#include "app/signalling/signal_fixture.h"

#include "app/signalling/file_req_line.h"
#include "core/directchunk/chunk_send.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kGiB = int64_t(1) << 30;

FileOffer own(const SignalFixture& f, std::string id, int64_t size = 10) {
  return FileOffer{1, std::move(id), "file.bin", size, "md5", f.me, "available", "/data/file.bin"};
}

std::shared_ptr<TransferTask> upload(std::string id, std::string offer, std::string peer, std::string status) {
  auto t = std::make_shared<TransferTask>();
  t->ID = std::move(id);
  t->OfferID = std::move(offer);
  t->PeerID = std::move(peer);
  t->Direction = "upload";
  t->Status = std::move(status);
  return t;
}

json req(std::string offer, json task) {
  json p = {{"offerId", std::move(offer)}};
  if (!task.is_null()) p["task_id"] = std::move(task);
  return p;
}

// (receiver, position, task_id) of each "file_req_queued" written so far.
std::vector<std::tuple<std::string, int, json>> queuedAnswers(SignalFixture& f) {
  std::vector<std::tuple<std::string, int, json>> out;
  for (const auto& m : f.conn->sent("file_req_queued"))
    out.emplace_back((*m.payload)["target_client_id"], (*m.payload)["position"].get<int>(), (*m.payload)["task_id"]);
  return out;
}

TEST(StartDownload, CreatesThePendingTaskAndHandsItToTheGate) {
  struct Case {
    int64_t size;
    bool probe;
    std::string beginOn;
  };
  for (const Case& c : {Case{kGiB, false, "caller"}, Case{kGiB + 1, true, "other"}}) {
    SignalFixture f;
    f.svc->caller = std::this_thread::get_id();
    AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_r", "big.iso", c.size, "m", "peer-b", "available", ""});
    ASSERT_TRUE(f.app->StartDownload("offer_r"));
    auto t = AppTestAccess::activeTask(*f.app);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->ID.starts_with("task_"));
    EXPECT_EQ(t->PeerID, "peer-b");
    EXPECT_EQ(t->Direction, "download");
    EXPECT_EQ(t->Status, "pending");
    EXPECT_EQ(t->startupProbeRequested, c.probe);
    ASSERT_TRUE(t->startupProbeSignals);
    EXPECT_EQ(t->startupProbeSignals->Capacity(), 4u);
    EXPECT_TRUE(eventuallyTrue([&] { return f.svc->rec.has("beginDownload offer_r thread=" + c.beginOn); }))
        << c.size;
    EXPECT_EQ(f.eventsNamed(events::kTaskUpdated).size(), 1u);
    EXPECT_EQ(f.eventsNamed(events::kTransferProgress), (std::vector<json>{json::array({0})}));

    // A second start while this one is pending is refused and changes nothing.
    auto again = f.app->StartDownload("offer_r");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "当前已有传输任务进行中");
    EXPECT_EQ(AppTestAccess::activeTask(*f.app), t);
  }
}

TEST(StartDownload, Refusals) {
  SignalFixture f;
  auto r = f.app->StartDownload("offer_none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "文件不存在");
  AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_r", "a", 1, "", "peer-b", "available", ""});
  AppTestAccess::setActiveTask(*f.app, upload("t", "offer_x", "peer-c", "transferring"));
  r = f.app->StartDownload("offer_r");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "当前已有传输任务进行中");
  // A finished task does not block a new download.
  AppTestAccess::setTaskStatus(*f.app, "failed");
  EXPECT_TRUE(f.app->StartDownload("offer_r"));
  ASSERT_TRUE(f.app->TerminateTask());
  EXPECT_TRUE(f.svc->rec.has("terminate local"));
}

TEST(FileRequests, DroppedWithoutReply) {
  SignalFixture f;
  AppTestAccess::addOffer(*f.app, own(f, "offer_mine"));
  AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_theirs", "b", 1, "", "peer-c", "available", ""});
  AppTestAccess::setCancelledRequest(*f.app, "peer-d", "td", "offer_mine");
  for (const json& p : {req("offer_theirs", "t1"), req("offer_gone", "t1"), json{{"task_id", "t1"}},
                        json{{"offerId", 5}}, req("offer_mine", "td")}) {
    f.feed(Frame("file_req", p.value("task_id", "") == "td" ? "peer-d" : "peer-b", p));
  }
  EXPECT_FALSE(AppTestAccess::activeTask(*f.app));
  EXPECT_TRUE(f.conn->sent().empty());
  // The cancelled task id is accepted for another offer.
  AppTestAccess::addOffer(*f.app, own(f, "offer_two"));
  f.feed(Frame("file_req", "peer-d", req("offer_two", "td")));
  auto t = AppTestAccess::activeTask(*f.app);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID, "td");
}

TEST(FileRequests, FreeSenderStartsTheUpload) {
  SignalFixture f;
  AppTestAccess::addOffer(*f.app, own(f, "offer_mine"));
  AppTestAccess::setAdaptivePathVersion(*f.app, 1);
  f.svc->advertised = {common::TransportPluginCapability{"etcat", 1, {}}};
  json p = req("offer_mine", "task_rx");
  p["relay_candidates"] = {"r1", "", 3, "r2"};
  p["relay_grants"] = {{"r1", "g1"}, {"r2", ""}, {"r3", 4}};
  p["relay_qos"] = "bulk";
  p["receiver_resume_bytes"] = 4.0;
  p["startup_probe_gate"] = true;
  p["adaptive_version"] = 1.0;
  f.feed(Frame("file_req", "peer-b", p));
  auto t = AppTestAccess::activeTask(*f.app);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ID, "task_rx");
  EXPECT_EQ(t->Direction, "upload");
  EXPECT_EQ(t->PeerID, "peer-b");
  EXPECT_EQ(t->Path, "/data/file.bin");
  EXPECT_EQ(t->RelayCandidates, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(t->RelayGrants, (std::map<std::string, std::string>{{"r1", "g1"}}));
  EXPECT_EQ(t->QOSClass, "bulk");
  EXPECT_EQ(t->ResumeBytes, 4);
  EXPECT_TRUE(t->startupProbeRequested);
  EXPECT_EQ(t->adaptiveVersion, 1);
  EXPECT_EQ(t->PluginCapabilities, f.svc->advertised);
  EXPECT_TRUE(eventuallyTrue([&] { return f.svc->rec.has("processQueue"); }));
  EXPECT_TRUE(f.conn->sent("file_req_queued").empty());

  // Without a task id the upload is named by the time; a resume offset
  // beyond the file starts from the beginning.
  SignalFixture g;
  AppTestAccess::addOffer(*g.app, own(g, "offer_mine"));
  json q = req("offer_mine", nullptr);
  q["receiver_resume_bytes"] = 11;
  g.feed(Frame("file_req", "peer-b", q));
  auto u = AppTestAccess::activeTask(*g.app);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->ID.starts_with("task_"));
  EXPECT_EQ(u->ResumeBytes, 0);
  EXPECT_EQ(u->adaptiveVersion, 0);
}

TEST(FileRequests, BusySenderQueuesWithPositions) {
  SignalFixture f;
  AppTestAccess::addOffer(*f.app, own(f, "offer_x"));
  AppTestAccess::addOffer(*f.app, own(f, "offer_y"));
  auto running = upload("ta", "offer_x", "peer-a", "pending");
  AppTestAccess::setActiveTask(*f.app, running);
  f.svc->advertised = {common::TransportPluginCapability{"tailcat", 1, {}}};
  struct Step {
    std::string sender;
    json payload;
    std::optional<std::tuple<std::string, int, json>> answer;  // none: nothing sent
  };
  const std::vector<Step> steps = {
      {"peer-b", req("offer_x", "tb"), std::tuple{"peer-b", 1, json("tb")}},
      {"peer-b", req("offer_x", "tb2"), std::tuple{"peer-b", 1, json("tb2")}},  // same entry, same place
      {"peer-c", req("offer_x", nullptr), std::tuple{"peer-c", 2, json(nullptr)}},
      {"peer-b", req("offer_y", "tb"), std::tuple{"peer-b", 1, json("tb")}},  // another offer: replaced in place
      {"peer-a", req("offer_x", "ta"), std::nullopt},                          // the running upload repeats
      {"peer-a", req("offer_x", "ta-new"), std::tuple{"peer-a", 3, json("ta-new")}},
  };
  for (const auto& s : steps) {
    const size_t before = f.conn->sent("file_req_queued").size();
    f.feed(Frame("file_req", s.sender, s.payload));
    auto answers = queuedAnswers(f);
    if (!s.answer) {
      EXPECT_EQ(answers.size(), before) << s.payload.dump();
    } else {
      ASSERT_EQ(answers.size(), before + 1) << s.payload.dump();
      EXPECT_EQ(answers.back(), *s.answer) << s.payload.dump();
    }
  }
  EXPECT_EQ(running->PluginCapabilities, f.svc->advertised);
  auto q = f.app->pendingFileReqsCopy();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].OfferID, "offer_y");
  EXPECT_EQ(q[0].TaskID, "tb");
  EXPECT_EQ(q[1].TaskID, "");
  const std::string log = f.logText();
  EXPECT_NE(log.find("[file_req queue] receiver=peer-b offer=offer_x position=1 (queued)"), std::string::npos);
  EXPECT_EQ(log.find("position=1 (queued)", log.find("position=1 (queued)") + 1), std::string::npos);
}

TEST(FileRequests, QueueAdvancesAfterEveryEnd) {
  SignalFixture f;
  AppTestAccess::addOffer(*f.app, own(f, "offer_x"));
  AppTestAccess::addOffer(*f.app, own(f, "offer_y"));
  AppTestAccess::setActiveTask(*f.app, upload("ta", "offer_x", "peer-a", "transferring"));
  f.feed(Frame("file_req", "peer-b", req("offer_y", "tb")));
  f.feed(Frame("file_req", "peer-c", req("offer_x", nullptr)));
  f.feed(Frame("file_req", "peer-d", req("offer_x", "td")));
  // Busy: nothing is taken.
  f.app->dispatchNextPendingFileReq();
  EXPECT_EQ(f.app->pendingFileReqsCopy().size(), 3u);

  // A normal completion frees the sender: the oldest request goes next even
  // though the finished task stays the active one.
  AppTestAccess::setTaskStatus(*f.app, "completed");
  ASSERT_TRUE(f.app->RevokeFile("offer_y"));  // peer-b's offer is gone before its turn
  f.app->dispatchNextPendingFileReq();
  auto t = AppTestAccess::activeTask(*f.app);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->PeerID, "peer-c");
  EXPECT_TRUE(t->ID.starts_with("task_"));
  const std::string log = f.logText();
  EXPECT_NE(log.find("[file_req queue] offer offer_y revoked, skip queued receiver peer-b"), std::string::npos);
  EXPECT_NE(log.find("[file_req queue] dispatching: receiver=peer-c offer=offer_x task=" + t->ID + " remaining=1"),
            std::string::npos);
  auto answers = queuedAnswers(f);
  EXPECT_EQ(answers.back(), (std::tuple<std::string, int, json>{"peer-d", 1, json("td")}));
  EXPECT_TRUE(eventuallyTrue([&] { return f.svc->rec.has("processQueue"); }));

  // A request that arrives after a completion while others wait goes behind them.
  AppTestAccess::setTaskStatus(*f.app, "failed");
  f.feed(Frame("file_req", "peer-e", req("offer_x", "te")));
  t = AppTestAccess::activeTask(*f.app);
  EXPECT_EQ(t->PeerID, "peer-d");
  answers = queuedAnswers(f);
  EXPECT_EQ(std::get<0>(answers.back()), "peer-e");
  EXPECT_EQ(std::get<1>(answers.back()), 1);

  // A pending task that no runner holds is run, and the queue waits.
  f.app->dispatchNextPendingFileReq();
  EXPECT_EQ(AppTestAccess::activeTask(*f.app), t);
  EXPECT_EQ(f.app->pendingFileReqsCopy().size(), 1u);
}

// The waiting line holds one entry per receiver and is bounded in all; a
// repeat keeps its place; what is refused gets no answer. Receivers that
// never told the room how they are reached, or whose last upload failed, go
// behind the others, and a full line gives their newest place to one that
// goes ahead.
TEST(FileRequests, QueueIsFairAndBounded) {
  SignalFixture f;
  for (size_t i = 0; i < 20; ++i) AppTestAccess::addOffer(*f.app, own(f, fmt::format("offer_{}", i)));
  AppTestAccess::setActiveTask(*f.app, upload("t0", "offer_0", "peer-a", "transferring"));
  // One receiver asking for many offers, many times: one entry, the last offer, at place 1.
  for (int round = 0; round < 50; ++round)
    for (size_t i = 0; i < 20; ++i) f.feed(Frame("file_req", "peer-b", req(fmt::format("offer_{}", i), "tb")));
  auto queue = f.app->pendingFileReqsCopy();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].OfferID, "offer_19");
  for (const auto& [receiver, position, task] : queuedAnswers(f)) EXPECT_EQ(position, 1) << receiver;
  // Made-up receivers fill the line to its bound.
  for (size_t r = 0; r < kMaxPendingFileReqs + 10; ++r)
    f.feed(Frame("file_req", fmt::format("peer-fake-{}", r), req("offer_0", "t")));
  EXPECT_EQ(f.app->pendingFileReqsCopy().size(), kMaxPendingFileReqs);
  EXPECT_NE(f.logText().find("dropped: queue full (1 dropped so far)"), std::string::npos);
  // A receiver that advertised how it is reached takes the newest made-up
  // one's place and goes ahead of all of them.
  common::P2PAdvertisePayload adv;
  adv.peer_id = "peer-real";
  adv.addrs = {"127.0.0.1:4000"};
  f.app->relayPaths().upsertP2PPeer("peer-real", adv);
  f.feed(Frame("file_req", "peer-real", req("offer_1", "t-real")));
  queue = f.app->pendingFileReqsCopy();
  ASSERT_EQ(queue.size(), kMaxPendingFileReqs);
  EXPECT_EQ(queue.front().ReceiverID, "peer-real");
  EXPECT_EQ(std::get<1>(queuedAnswers(f).back()), 1);
  EXPECT_NE(f.logText().find(fmt::format("receiver=peer-fake-{} offer=offer_0 pushed out of the full queue by "
                                         "receiver=peer-real",
                                         kMaxPendingFileReqs - 2)),
            std::string::npos);
  // Served first once the sender is free.
  AppTestAccess::setTaskStatus(*f.app, "completed");
  f.app->dispatchNextPendingFileReq();
  EXPECT_EQ(AppTestAccess::activeTask(*f.app)->PeerID, "peer-real");
}

// After a failed attempt of an upload: a receiver that acknowledged nothing
// on the open channel for the quiet limit ends the upload while others
// wait, even though it asked again by signalling; with nobody waiting, or
// after another failure, the upload is tried again.
TEST(FileRequests, ASilentChannelEndsTheUploadOnlyWhileOthersWait) {
  struct Case {
    const char* name;
    Error attempt;
    bool others;
    bool ends;
  } cases[] = {
      {"silent channel, others wait", core::directchunk::ErrReceiverSilent, true, true},
      {"silent channel, nobody waits", core::directchunk::ErrReceiverSilent, false, false},
      {"another failure, others wait", Error::New("connection lost"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalFixture f;
    AppTestAccess::addOffer(*f.app, own(f, "offer_0"));
    f.feed(Frame("file_req", "peer-a", req("offer_0", "t-a")));
    auto t = AppTestAccess::activeTask(*f.app);
    ASSERT_TRUE(t && t->ID == "t-a");
    f.feed(Frame("file_req", "peer-a", req("offer_0", "t-a")));  // it asks again
    if (c.others) f.feed(Frame("file_req", "peer-c", req("offer_0", "t-c")));
    ASSERT_EQ(f.app->pendingFileReqsCopy().size(), c.others ? 1u : 0u);
    const Status st = f.app->uploadStillAsked(t, Fail(c.attempt));
    EXPECT_EQ(!st, c.ends);
    if (c.ends) {
      EXPECT_TRUE(errors::Is(st.error(), ErrReceiverNoProgress)) << st.error().Message();
    }
  }
}

// 150 made-up members that each advertised how they are reached and asked
// once, while one of them is served; then a real requester asks. Where it
// goes depends on how its last upload ended: one that moved bytes goes
// ahead (at most one fresh requester before it) and is served within two
// uploads; one with no upload yet, or whose last one moved nothing or was
// never answered, waits in arrival order or behind. Fresh ones keep their
// arrival order.
TEST(FileRequests, AProvenRequesterIsNotQueuedBehindAdvertisingFakes) {
  constexpr size_t kFakes = 150;
  struct Case {
    const char* name;
    std::optional<Status> last;  // the real requester's last upload; none: no upload yet
    bool moved;                  // that upload moved bytes
    size_t place;                // the place it is told
  } cases[] = {
      {"completed", Ok(), true, 2},
      {"failed after moving bytes", Fail("connection lost"), true, 2},
      {"silent while others waited", Fail(ErrReceiverNoProgress), true, kFakes + 1},
      {"never confirmed", Fail(core::directchunk::ErrUploadNotConfirmed), true, kFakes + 1},
      {"failed moving nothing", Fail("no route"), false, kFakes + 1},
      {"no upload yet", std::nullopt, false, kFakes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalFixture f;
    AppTestAccess::addOffer(*f.app, own(f, "offer_0"));
    common::P2PAdvertisePayload adv;
    adv.addrs = {"127.0.0.1:4000"};
    auto advertise = [&](const std::string& id) {
      adv.peer_id = id;
      f.app->relayPaths().upsertP2PPeer(id, adv);
    };
    advertise("peer-real");
    if (c.last) {
      auto earlier = upload("t-earlier", "offer_0", "peer-real", "pending");
      if (c.moved) earlier->fileObservedAt = WallTime{} + 1s;
      AppTestAccess::setActiveTask(*f.app, earlier);
      ASSERT_EQ(f.app->prepareTransferTaskWorker(earlier, nullptr), earlier);
      ASSERT_EQ(f.app->finalizeTransferTask(earlier, *c.last), earlier);
    }
    AppTestAccess::setActiveTask(*f.app, upload("t0", "offer_0", "peer-fake-0", "transferring"));
    for (size_t i = 1; i <= kFakes; ++i) {
      const std::string id = fmt::format("peer-fake-{}", i);
      advertise(id);
      f.feed(Frame("file_req", id, req("offer_0", "t-" + id)));
    }
    ASSERT_EQ(f.app->pendingFileReqsCopy().size(), kFakes);
    f.feed(Frame("file_req", "peer-real", req("offer_0", "t-real")));
    ASSERT_EQ(f.app->pendingFileReqsCopy().size(), kFakes + 1);
    auto answers = queuedAnswers(f);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(std::get<0>(answers.back()), "peer-real");
    EXPECT_EQ(size_t(std::get<1>(answers.back())), c.place);
    // The sender serves the line: the real requester comes at its place,
    // every made-up one in its arrival order.
    std::vector<std::string> served;
    for (size_t n = 0; n < c.place; ++n) {
      AppTestAccess::setTaskStatus(*f.app, "failed");
      f.app->dispatchNextPendingFileReq();
      served.push_back(AppTestAccess::activeTask(*f.app)->PeerID);
    }
    EXPECT_EQ(served.back(), "peer-real");
    size_t fake = 0;
    for (size_t n = 0; n + 1 < served.size(); ++n) EXPECT_EQ(served[n], fmt::format("peer-fake-{}", ++fake));
  }
}

}  // namespace
}  // namespace pelorvane::app
