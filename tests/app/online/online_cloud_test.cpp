/*
 * Checks how an App runs a transfer through a cloud part store: which store a channel reaches,
 * when the task's path and checkpoint are published, and how a half-received file resumes. Offer
 * supplies both ends with the same bytes, as a sender task outside the App and a download task for
 * the App under test. In the full transfer the two ends run on separate threads and meet only in
 * one MemoryPartStore, with plans that share an attempt and hold each other's public keys. A task
 * must be the App's active one before its checkpoint can advance.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/online/online_access.h"
#include "base/crypto.h"
#include "core/resume/resume_state.h"
#include "online/part_crypto.h"
#include "online/part_transfer.h"
#include "support/memory_part_store.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::FixedPartKey;
using pelorvane::testing::MemoryPartStore;
using pelorvane::testing::PatternBytes;

constexpr int64_t MiB = 1048576;
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

// Success gives an empty string, so comparing the result with an expected message also fails when
// the call unexpectedly succeeds.
std::string errorText(const Status& st) { return st ? "" : st.error().Message(); }

// The sending peer without an App: the stage with a host that lets it run.
online::OnlineCloudHost passiveSender() {
  // The host finds no checkpoint and reports a prefix of 0, so the only resume offset this sender
  // is given is the ResumeBytes of its plan. The other callbacks accept everything and keep
  // nothing, which leaves the returned Status as the sender's own record of how it ended.
  online::OnlineCloudHost h;
  h.checkTask = [] { return Ok(); };
  h.taskActive = [] { return true; };
  h.location = [] { return online::OnlineReceiveLocation{}; };
  h.findCheckpoint = [] { return std::optional<online::OnlineCloudCheckpoint>(); };
  h.receiverPrefix = [] { return int64_t(0); };
  h.saveCheckpoint = [](const online::OnlineCloudResumeRecord&) { return Ok(); };
  h.advanceCheckpoint = [](int64_t) {};
  h.setPhase = [](std::string_view) {};
  h.activatePath = [] {};
  h.install = [](const Context&, const fs::path&, const fs::path&, const online::OnlineFileStat&) { return Ok(); };
  h.recordDeliveryIntent = [](const fs::path&) { return Ok(); };
  h.rememberSavedFile = [](const fs::path&) {};
  return h;
}

// report.pdf of `size` bytes offered by a sender outside the App.
struct Offer {
  // Must stay above source: members are initialised in the order of declaration, and source is
  // built from dir.
  pelorvane::testing::TempDir dir;
  std::string data;
  fs::path source;
  online::OnlineCloudTask sender;

  // The bytes exist twice: on disk, because the sender task carries only a path, and in data, from
  // which the digests are taken and with which the received copy is compared.
  explicit Offer(int64_t size) : data(PatternBytes(size_t(size), 11)), source(dir / "out" / "report.pdf") {
    pelorvane::testing::WriteText(source, data);
    sender.ID = "t1";
    sender.OfferID = "offer_t1";
    sender.FileSize = size;
    sender.FileMD5 = Md5Hex(ByteView(data));
    sender.FileName = "report.pdf";
    sender.Path = source.string();
    sender.Direction = "upload";
  }
  std::shared_ptr<TransferTask> download(std::string transport) const {
    auto t = makeTask("t1", "transferring", "download", sender.FileSize);
    t->FileName = "report.pdf";
    t->FileMD5 = sender.FileMD5;
    t->Transport = std::move(transport);
    return t;
  }
  // The two keys cross over. The sender holds FixedPartKey(0) and gets the public half of
  // FixedPartKey(32); the receiver holds 32 and gets the public half of 0. Using the same
  // `sending` value for both ends would leave neither with the other's public key.
  online::OnlineCloudPlan plan(bool sending, std::string channel, int64_t resume) const {
    online::OnlineCloudPlan p;
    p.AttemptID = kAttempt;
    p.RoleToken = "token";
    p.SHA256 = Sha256Hex(ByteView(data));
    p.Channel = std::move(channel);
    p.ResumeBytes = resume;
    p.PrivateKey = FixedPartKey(sending ? 0 : 32);
    p.PeerPublicKey = online::EncodeOnlinePublicKey(*X25519PublicFromPrivate(FixedPartKey(sending ? 32 : 0)));
    return p;
  }
};

template <class F>
auto readTask(App& app, F f) {
  return TransferTestAccess::read(app, f);
}

// Three calls separate the conditions: the active task moves to 4 MiB, the inactive one stays at
// 0, and once the active task has failed a call with 6 MiB leaves it at 4 MiB. The confirmed bytes
// of the diagnostics move together with ResumeBytes.
TEST(OnlineCloudApp, AdvancesTheCheckpointOfTheActiveUnfinishedTaskOnly) {
  TransferFixture f;
  auto task = makeTask("t1", "transferring", "download", 10 * MiB);
  auto other = makeTask("t2", "transferring", "download", 10 * MiB);
  AppTestAccess::setActiveTask(*f.app, task);
  f.app->advanceOnlineCloudCheckpoint(task, 4 * MiB);
  f.app->advanceOnlineCloudCheckpoint(other, 4 * MiB);
  EXPECT_EQ(readTask(*f.app, [&] { return task->ResumeBytes; }), 4 * MiB);
  EXPECT_EQ(readTask(*f.app, [&] { return task->connectionDiagnostics->confirmedBytes; }), 4 * MiB);
  EXPECT_EQ(readTask(*f.app, [&] { return other->ResumeBytes; }), 0);
  TransferTestAccess::change(*f.app, [&] { task->Status = "failed"; });
  f.app->advanceOnlineCloudCheckpoint(task, 6 * MiB);
  EXPECT_EQ(readTask(*f.app, [&] { return task->ResumeBytes; }), 4 * MiB);
}

TEST(OnlineCloudApp, PublishesTheStagePathOnce) {
  TransferFixture f;
  auto task = makeTask("t1", "transferring", "download", 1000);
  task->Transport = "CloudRelay";
  AppTestAccess::setActiveTask(*f.app, task);
  // Drains events raised during the setup, so that the single transport_path_updated counted below
  // can come only from the activation.
  f.events.take();
  f.app->activateOnlinePartPath(task, "ark_files");
  auto path = readTask(*f.app, [&] { return task->TransportPath; });
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Route, "relay");
  EXPECT_EQ(path->Protocol, "https");
  EXPECT_EQ(path->Phase, "active");
  EXPECT_EQ(path->Source, "transport-ready");
  EXPECT_EQ(path->TaskID, "t1");
  auto evidence = readTask(*f.app, [&] { return task->routes.final; });
  EXPECT_EQ(evidence.engine, "cloud");
  EXPECT_EQ(evidence.protocol, "https");
  // The route evidence and the published path are tied by this number, so evidence can be matched
  // to the path it was gathered for.
  EXPECT_EQ(evidence.generation, path->Sequence);
  EXPECT_EQ(f.take("transport_path_updated").size(), 1u);
  // Already the active path of the route evidence: nothing new.
  f.app->activateOnlinePartPath(task, "ark_files");
  // Compares pointers: the second activation must leave the same path object in place, not publish
  // an equal one.
  EXPECT_EQ(readTask(*f.app, [&] { return task->TransportPath; }), path);
  EXPECT_TRUE(f.take("transport_path_updated").empty());

  // The MySQL channel: the relay path over TLS.
  auto mysql = makeTask("t2", "transferring", "download", 1000);
  mysql->Transport = "TLSRelay";
  AppTestAccess::setActiveTask(*f.app, mysql);
  f.app->activateOnlinePartPath(mysql, "mysql");
  auto tls = readTask(*f.app, [&] { return mysql->TransportPath; });
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->Route, "relay");
  EXPECT_EQ(tls->Protocol, "tls");
  // The HTTPS path only for a "CloudRelay" task.
  f.app->activateOnlineCloudPath(mysql, false);
  EXPECT_EQ(readTask(*f.app, [&] { return mysql->TransportPath; }), tls);
}

TEST(OnlineCloudApp, ConfirmsTheUploadPathOnlyOnceEveryByteWasSeen) {
  struct Case {
    std::string rule;
    std::function<void(TransferTask&)> change;
    bool published;
  };
  // The first row is the one state that publishes: an active upload over CloudRelay with 1000 of
  // 1000 bytes observed, a time of observation, and a checkpoint still short of the size. Every
  // other row changes a single field, so a failure points to the condition that was lost.
  const std::vector<Case> cases = {
      {"every byte observed", [](TransferTask&) {}, true},
      {"a download", [](TransferTask& t) { t.Direction = "download"; }, false},
      {"no progress observed", [](TransferTask& t) { t.fileObservedAt = WallTime{}; }, false},
      {"bytes missing", [](TransferTask& t) { t.fileObservedBytes = 999; }, false},
      {"checkpoint already at the size", [](TransferTask& t) { t.ResumeBytes = 1000; }, false},
      {"another transport", [](TransferTask& t) { t.Transport = "TLSRelay"; }, false},
      {"an ended task", [](TransferTask& t) { t.Status = "completed"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    auto task = makeTask("t1", "transferring", "upload", 1000);
    task->Transport = "CloudRelay";
    task->fileObservedBytes = 1000;
    task->fileObservedAt = f.clock->WallNow();
    c.change(*task);
    AppTestAccess::setActiveTask(*f.app, task);
    f.app->confirmOnlineCloudUploadPath(task);
    auto path = readTask(*f.app, [&] { return task->TransportPath; });
    EXPECT_EQ(path != nullptr, c.published);
    if (path) {
      EXPECT_EQ(path->Protocol, "https");
    }
  }
}

TEST(OnlineCloudApp, EachChannelReachesItsStore) {
  Offer offer(1000);
  TransferFixture f;
  auto task = offer.download("CloudRelay");
  AppTestAccess::setActiveTask(*f.app, task);
  const Context ctx = Context::Background();
  // The real stores refuse this plan (no base URL) before any request.
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, offer.plan(false, "mysql", 0))),
            "transfer authorization unavailable");
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, offer.plan(false, "ark_files", 0))),
            "transfer service address unavailable");

  OnlinePartStores stores;
  std::vector<std::string> calls;
  // The MySQL store is lent: it lives on this stack frame and body must finish with it before the
  // lambda returns. The HTTPS double instead hands over a store that the caller owns.
  stores.mysql = [&](const Context&, std::string_view direction, const online::OnlineCloudPlan& plan,
                     const OnlinePartStores::Body& body) {
    calls.push_back(fmt::format("mysql {} {}", direction, plan.AttemptID));
    MemoryPartStore store;
    return body(store);
  };
  stores.https = [&](const online::OnlineCloudPlan& plan) -> Result<OnlinePartStores::HTTPStore> {
    calls.push_back("https " + plan.Channel);
    if (plan.BaseURL == "bad") return Fail("transfer service address unavailable");
    return OnlinePartStores::HTTPStore{std::make_unique<MemoryPartStore>(), {}};
  };
  OnlineTestAccess::setPartStores(*f.app, std::move(stores));

  // A plan off the grid reaches the stage's own checks through each store.
  auto offGrid = [&](std::string channel) {
    // An offset of 3 lies inside the 1000-byte file but is not a part boundary. The stage
    // therefore refuses the plan, and that refusal proves the call got past the choice of store
    // without moving any data.
    auto p = offer.plan(false, std::move(channel), 0);
    p.ResumeBytes = 3;
    return p;
  };
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, offGrid("mysql"))), "invalid transfer authorization");
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, offGrid("priority_https"))), "invalid transfer authorization");
  auto bad = offGrid("ark_files");
  bad.BaseURL = "bad";
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, bad)), "transfer service address unavailable");
  // A download from object storage needs the object host.
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, offGrid("bailian_files"))),
            "transfer download origin unavailable");
  auto hosted = offGrid("bailian_files");
  hosted.ObjectDownloadHost = "bucket.example";
  EXPECT_EQ(errorText(f.app->runOnlineCloud(ctx, task, hosted)), "invalid transfer authorization");
  // Two bailian_files entries are expected, because the HTTPS store is opened before the object
  // host is checked. The plan without a host is logged as well, although it ends in an error.
  EXPECT_EQ(calls, (std::vector<std::string>{"mysql download " + kAttempt, "https priority_https", "https ark_files",
                                             "https bailian_files", "https bailian_files"}));
}

// The receiver's App goes away after two of three parts; a new App over
// the same storage folder resumes at 4 MiB and finishes the file.
TEST(OnlineCloudApp, AReceiverTornDownMidFileResumesInANewApp) {
  // With parts of 2 MiB, 5 MiB makes three parts of 2, 2 and 1 MiB. Two finished parts therefore
  // put the checkpoint at 4 MiB and leave 1 MiB for the second App.
  Offer offer(5 * MiB);
  pelorvane::testing::TempDir shared;
  const fs::path storage = shared / "storage";
  fs::create_directories(storage);
  const Context bg = Context::Background();
  {
    // Held by pointer so that the whole App can be destroyed inside the block, before the next one
    // opens the same storage folder.
    auto f = std::make_unique<TransferFixture>();
    OnlineTestAccess::setStoragePath(*f->app, storage);
    auto task = offer.download("TLSRelay");
    AppTestAccess::setActiveTask(*f->app, task);
    EXPECT_EQ(f->app->onlineCloudResume(bg, task), 0);
    MemoryPartStore store;
    store.holdFrom = 2;
    // Each end has its own cancel, so the receiver can be stopped and joined while the sender is
    // still running.
    auto up = WithCancel(bg);
    auto down = WithCancel(bg);
    Status sent, received;
    std::thread sender([&] {
      sent = online::runOnlineWithPartStore(up.first, passiveSender(), offer.sender, store,
                                            offer.plan(true, "mysql", 0));
    });
    std::thread receiver(
        [&] { received = f->app->runOnlineWithPartStore(down.first, task, store, offer.plan(false, "mysql", 0)); });
    // An EXPECT rather than an ASSERT: returning here would destroy two joinable threads, which
    // terminates the process. Two acknowledgements mean that parts 0 and 1 have been taken over by
    // the receiver, so cancelling now gives a known offset.
    EXPECT_TRUE(eventuallyTrue([&] { return store.entries("ack").size() == 2; }));
    down.second();
    receiver.join();
    up.second();
    sender.join();
    EXPECT_FALSE(received);
    EXPECT_EQ(readTask(*f->app, [&] { return task->ResumeBytes; }), 4 * MiB);
    auto tls = readTask(*f->app, [&] { return task->TransportPath; });
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->Protocol, "tls");
    f.reset();
  }
  EXPECT_EQ(fs::file_size(storage / "report.pdf.tmp"), uint64_t(4 * MiB));
  EXPECT_FALSE(fs::exists(storage / "report.pdf"));

  TransferFixture g;
  OnlineTestAccess::setStoragePath(*g.app, storage);
  auto task = offer.download("TLSRelay");
  AppTestAccess::setActiveTask(*g.app, task);
  // Checked before the sender thread starts, so this ASSERT may return early. Both plans below
  // rely on the same 4 MiB offset.
  ASSERT_EQ(g.app->onlineCloudResume(bg, task), 4 * MiB);
  MemoryPartStore store;
  Status sent;
  std::thread sender([&] {
    sent = online::runOnlineWithPartStore(bg, passiveSender(), offer.sender, store, offer.plan(true, "mysql", 4 * MiB));
  });
  Status received = g.app->runOnlineWithPartStore(bg, task, store, offer.plan(false, "mysql", 4 * MiB));
  sender.join();
  ASSERT_TRUE(received) << errorText(received);
  ASSERT_TRUE(sent) << errorText(sent);
  // Parts are numbered from the resume offset, not from the start of the file: the last 1 MiB is
  // the only part of this attempt and has index 0.
  EXPECT_EQ(store.entries("get"), std::vector<std::string>{"get 0"});
  EXPECT_EQ(pelorvane::testing::ReadText(storage / "report.pdf"), offer.data);
  EXPECT_FALSE(fs::exists(storage / "report.pdf.tmp"));
  EXPECT_EQ(readTask(*g.app, [&] { return task->Path; }), (storage / "report.pdf").string());
  EXPECT_EQ(readTask(*g.app, [&] { return task->ResumeBytes; }), 5 * MiB);
  // The checkpoint in the resume store, at the file size.
  auto state = core::LoadResumeState(storage, "t1");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->bytes_done, 5 * MiB);
  EXPECT_EQ(state->temp_path, (storage / "report.pdf.tmp").string());
  EXPECT_EQ(state->local_path, (storage / "report.pdf").string());
  EXPECT_EQ(state->transport, "CloudRelay");
  EXPECT_EQ(state->chunk_size, 2 * MiB);
  // Only full chunks are listed. At 2 MiB each, 5 MiB holds chunks 0 and 1, and the 1 MiB tail
  // shows in bytes_done alone.
  EXPECT_EQ(state->completed_chunks, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(state->group_key, "room-1");
  EXPECT_EQ(state->content_key, g.app->buildTaskContentKey(task.get()));
}

TEST(OnlineCloudApp, TheSenderDigestAndTheReceiverOffset) {
  Offer offer(3 * MiB);
  TransferFixture f;
  auto upload = makeTask("t1", "transferring", "upload", 3 * MiB);
  upload->Path = offer.source.string();
  upload->FileMD5 = offer.sender.FileMD5;
  AppTestAccess::setActiveTask(*f.app, upload);
  auto sha = f.app->onlineCloudSourceDigest(Context::Background(), upload);
  ASSERT_TRUE(sha) << sha.error().Message();
  EXPECT_EQ(*sha, Sha256Hex(ByteView(offer.data)));
  auto none = f.app->onlineCloudSourceDigest(Context::Background(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "transfer source unavailable");

  // A verified copy beside the destination: the whole size.
  const fs::path storage = offer.dir / "storage";
  // The copy has a numbered name instead of report.pdf, and there is no temporary file. The offset
  // must come from finding a sibling whose content matches the task's MD5; answering with the full
  // 3 MiB leaves nothing to send.
  pelorvane::testing::WriteText(storage / "report (2).pdf", offer.data);
  OnlineTestAccess::setStoragePath(*f.app, storage);
  auto download = offer.download("CloudRelay");
  AppTestAccess::setActiveTask(*f.app, download);
  EXPECT_EQ(f.app->onlineCloudResume(Context::Background(), download), 3 * MiB);
}

}  // namespace
}  // namespace pelorvane::app
