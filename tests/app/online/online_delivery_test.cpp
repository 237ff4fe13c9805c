/*
 * Checks the receipts that let an App answer a peer about a download it has already finished. A
 * receipt is a file named by a key over room, peer, session, transfer facts and route stage, and
 * it holds the destination path; it is written before installation. A later question is turned
 * into the same key, and an answer goes out only if the receipt is recent and the delivered file
 * still matches. Further tests cover the resume prefix a receiver reports and a second App that
 * answers from the first one's data root.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "app/online/online_access.h"
#include "app/online/online_deliveries.h"
#include "base/crypto.h"
#include "base/files.h"
#include "online/delivery_receipts.h"
#include "online/test_policy.h"
#include "support/hostile_member.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSession = "0123456789abcdef0123456789abcdef";
const std::string kAttempt = "fedcba9876543210fedcba9876543210";
const std::string kBody = "the delivered report";

std::string md5Of(std::string_view s) { return Md5Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

// The age is counted back from the `now` passed in, which is the App's test clock, so the 7-day
// limit can be met to the second. AT_SYMLINK_NOFOLLOW stamps a link itself and not its target. A
// failed ASSERT leaves only this helper; the calling test carries on.
void setAge(const fs::path& p, WallTime now, Duration age) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Uses lstat, so a symbolic link would report its own mode, and keeps only the nine permission
// bits for comparison with values such as 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A room App whose online routes are the real ones, with a storage folder
// and a completed download of report.pdf that negotiated a policy.
struct DeliveryFixture {
  // Must come first, because storage is built from this fixture's folder while the members are
  // being initialised.
  TransferFixture f;
  std::shared_ptr<AppOnlineRoutes> routes = std::make_shared<AppOnlineRoutes>();
  fs::path storage = f.dir.path() / "storage";
  std::shared_ptr<TransferTask> task = makeTask("t1", "completed", "download", int64_t(kBody.size()));

  // Routes are bound to the App before the App receives them, so it does not hold unbound routes.
  // The session is marked as negotiated and given a policy by hand, in place of an exchange with
  // the peer; without both, recording would skip the task.
  DeliveryFixture() {
    fs::create_directories(storage);
    OnlineTestAccess::setStoragePath(*f.app, storage);
    routes->Bind(f.app.get());
    OnlineTestAccess::setOnlineRoutes(*f.app, routes);
    task->FileName = "report.pdf";
    task->FileMD5 = md5Of(kBody);
    task->onlinePolicy = online::NewOnlinePolicySession(kSession, nullptr, "", 0);
    task->onlinePolicy->negotiated = true;
    task->onlinePolicy->policy = online::testing::ValidPolicy(1);
    AppTestAccess::setActiveTask(*f.app, task);
  }
  fs::path dir() const { return f.app->onlineDeliveryDir(); }
  WallTime now() const { return f.clock->WallNow(); }

  // Without `route` the three route fields are left out altogether. They are part of the receipt
  // key, so a query with them and one without them look for different receipts.
  json query(std::string_view phase, bool route = true) const {
    json p = {{"online_policy_control", phase}, {"online_session_id", kSession}, {"task_id", "t1"},
              {"offer_id", "offer_t1"},         {"target_client_id", f.me},      {"file_size", kBody.size()},
              {"file_md5", md5Of(kBody)}};
    if (route) {
      p["route_attempt"] = kAttempt;
      p["route_channel"] = "cloud";
      p["route_stage"] = 2;
    }
    return p;
  }
  // The receipt a message would look up, written as the recording does.
  fs::path receiptFor(const json& payload, const fs::path& dest, Duration age = 24h) {
    // The key is derived from the decoded payload, the way a lookup derives it, so a query built
    // from the same payload must find this receipt. The age is set last because writing the file
    // would renew its time.
    auto c = online::DecodeControl(payload);
    EXPECT_TRUE(c);
    const std::string key = online::OnlineDeliveryKey(online::ReplayKeyFacts("room-1", "peer-b", *c));
    EXPECT_TRUE(writeOnlineDeliveryReceipt(dir(), key, dest));
    const fs::path p = dir() / (key + ".json");
    setAge(p, now(), age);
    return p;
  }
  // Delivers the payload as a file_req from peer-b in room-1, the same peer and room that
  // receiptFor puts in the key. The ASSERT demands that the control message was handled, which
  // says nothing about whether a reply follows.
  void ask(const json& payload) {
    ASSERT_TRUE(f.app->onlineTransfer().handleOnlinePolicyControl(
        common::SignalMessage{"file_req", "room-1", "peer-b", common::JsonValue(payload)}, common::JsonValue(payload)));
  }
  // Waits until the App is idle, so an empty result means no reply was made and not that one is
  // still on its way. The list grows over the whole test: a second call returns the earlier
  // replies too.
  std::vector<json> replies() {
    AppTestAccess::waitIdle(*f.app);
    std::vector<json> out;
    for (const auto& m : f.peer->sent("file_req")) {
      EXPECT_EQ(m.group_key, "room-1");
      EXPECT_EQ(m.sender_id, f.me);
      out.push_back(*m.payload);
    }
    return out;
  }
};

TEST(DeliveryRecording, WritesTheReceiptBeforeInstalling) {
  DeliveryFixture d;
  const fs::path dest = d.storage / "report.pdf";
  ASSERT_TRUE(d.f.app->recordOnlineDeliveryIntent(d.task, dest));
  // The key facts are spelled out here instead of being taken from the App, so a change in what
  // enters the key shows up as a missing file. The last three are blank because the task has no
  // route stage.
  online::DeliveryKeyFacts facts{"room-1", "peer-b", d.f.me,     kSession, "t1", "offer_t1", int64_t(kBody.size()),
                                 md5Of(kBody), "",      "",      0};
  const fs::path receipt = d.dir() / (online::OnlineDeliveryKey(facts) + ".json");
  // The content is the destination path as a JSON string, quotes included.
  EXPECT_EQ(pelorvane::testing::ReadText(receipt), "\"" + dest.string() + "\"");
  EXPECT_EQ(modeOf(receipt), 0600u);
  EXPECT_EQ(modeOf(d.dir()), 0700u);
  EXPECT_FALSE(fs::exists(d.dir() / (online::OnlineDeliveryKey(facts) + ".pending")));
  // A later recording of the same transfer replaces it.
  ASSERT_TRUE(d.f.app->recordOnlineDeliveryIntent(d.task, dest));
  // One entry in the folder shows that the second recording reused the name and left no pending
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.dir()), fs::directory_iterator()), 1);
}

// A receipt recorded during a route stage answers that stage's query, and
// only that one.
TEST(DeliveryRecording, TheRouteStageIsPartOfTheKey) {
  DeliveryFixture d;
  pelorvane::testing::WriteText(d.storage / "report.pdf", kBody);
  TransferTestAccess::change(*d.f.app, [&] {
    d.task->onlinePolicy->route = online::OnlineTransferStage{kAttempt, "cloud", "ready", "", 2, true};
  });
  ASSERT_TRUE(d.f.app->recordOnlineDeliveryIntent(d.task, d.storage / "report.pdf"));
  // Differs from the recorded stage only in its number, 3 instead of 2. That is enough to give
  // another key, so nothing is found although the delivered file is intact.
  json other = d.query("route-query");
  other["route_stage"] = 3;
  d.ask(other);
  EXPECT_TRUE(d.replies().empty());
  d.ask(d.query("route-query"));
  auto got = d.replies();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["online_policy_control"], "route-state");
  EXPECT_EQ(got[0]["route_outcome"], "complete");
}

// In each case recording reports success without even creating the folder, so that the
// installation goes on. The name elsewhere.bin does not match the task's file name, which would be
// an error for a recorded download; success here shows that these conditions are tested before the
// destination.
TEST(DeliveryRecording, OnlyForDownloadsWithANegotiatedPolicy) {
  struct Case {
    const char* rule;
    std::function<void(TransferTask&)> change;
  };
  const Case cases[] = {
      {"no session", [](TransferTask& t) { t.onlinePolicy.reset(); }},
      {"not negotiated", [](TransferTask& t) { t.onlinePolicy->negotiated = false; }},
      {"no common policy", [](TransferTask& t) { t.onlinePolicy->policy.reset(); }},
      {"an upload", [](TransferTask& t) { t.Direction = "upload"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DeliveryFixture d;
    TransferTestAccess::change(*d.f.app, [&] { c.change(*d.task); });
    ASSERT_TRUE(d.f.app->recordOnlineDeliveryIntent(d.task, d.storage / "elsewhere.bin"));
    EXPECT_FALSE(fs::exists(d.dir()));
  }
}

TEST(DeliveryRecording, FaultsStopTheInstallation) {
  struct Case {
    const char* rule;
    std::function<void(DeliveryFixture&)> setup;
    std::string destName;
    std::string error;
  };
  // The first row breaks the rule that the destination keeps the task's base name. The other two
  // put a symbolic link at the receipt folder or directly above it; both must be refused, or
  // receipts would be written wherever the link leads.
  const Case cases[] = {
      {"another base name", [](DeliveryFixture&) {}, "other.pdf", "delivery receipt destination unavailable"},
      {"a symlinked receipt folder",
       [](DeliveryFixture& d) {
         fs::create_directories(d.f.dir.path() / "elsewhere");
         fs::create_directories(d.dir().parent_path());
         fs::create_directory_symlink(d.f.dir.path() / "elsewhere", d.dir());
       },
       "report.pdf", "invalid transfer report queue entry"},
      {"a symlinked parent folder",
       [](DeliveryFixture& d) {
         fs::create_directories(d.f.dir.path() / "elsewhere");
         fs::create_directory_symlink(d.f.dir.path() / "elsewhere", d.dir().parent_path());
       },
       "report.pdf", "invalid transfer report queue entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DeliveryFixture d;
    c.setup(d);
    const fs::path temp = d.storage / ".pelorvane-pg-1.tmp";
    pelorvane::testing::WriteText(temp, kBody);
    const fs::path dest = d.storage / c.destName;
    // Goes through the real installation with the task's host, not through the recording alone, to
    // show that a failed receipt stops the move to the destination.
    Status st = finalizeReceivedFileWithIdentity(Context::Background(), *d.f.app->taskInstallHost(d.task), temp, dest,
                                                 std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    // The temporary file has to survive, since it is the only copy of the received bytes at this
    // point.
    EXPECT_TRUE(fs::exists(temp)) << "not installed";
    EXPECT_FALSE(fs::exists(dest));
    // The link target must stay empty too: refusing after a write through the link would be too
    // late. The first row never creates that folder.
    EXPECT_TRUE(!fs::exists(d.f.dir.path() / "elsewhere") || fs::is_empty(d.f.dir.path() / "elsewhere"));
  }
}

// A relative storage path gives no receipt folder at all. Recording then fails instead of writing
// relative to whatever the working directory happens to be.
TEST(DeliveryRecording, NoReceiptFolderForARelativeBase) {
  DeliveryFixture d;
  OnlineTestAccess::setStoragePath(*d.f.app, "relative/storage");
  EXPECT_TRUE(d.dir().empty());
  Status st = d.f.app->recordOnlineDeliveryIntent(d.task, d.storage / "report.pdf");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "delivery receipt destination unavailable");
}

TEST(DeliveryReplay, Table) {
  struct Case {
    const char* rule;
    std::string phase;
    bool route = true;
    int64_t bytes = 0;
    std::function<void(DeliveryFixture&)> file;  // the delivered file
    Duration age = 24h;                          // of the receipt
    std::string reply;                           // "" for none
  };
  auto intact = [](DeliveryFixture& d) { pelorvane::testing::WriteText(d.storage / "report.pdf", kBody); };
  const int64_t size = int64_t(kBody.size());
  // The edited file has the same 20 bytes in length as the original, so only the MD5 can tell them
  // apart. For pg-committed a claim of 19 bytes gets no reply and 20 gets pg-confirmed. The age
  // limit is exclusive: 604799 seconds is still used, 604800, which is 7 times 86400, is not.
  const Case cases[] = {
      {"yesterday's session", "route-query", true, 0, intact, 24h, "route-state"},
      {"its numbered copy",
       "route-query", true, 0, [](DeliveryFixture& d) { pelorvane::testing::WriteText(d.storage / "report (2).pdf", kBody); },
       24h, "route-state"},
      {"an edited file", "route-query", true, 0,
       [](DeliveryFixture& d) { pelorvane::testing::WriteText(d.storage / "report.pdf", "the delivered rep0rt"); }, 24h,
       ""},
      {"a removed file", "route-query", true, 0, [](DeliveryFixture&) {}, 24h, ""},
      {"pg-committed with fewer bytes", "pg-committed", false, size - 1, intact, 24h, ""},
      {"pg-committed with all bytes", "pg-committed", false, size, intact, 24h, "pg-confirmed"},
      {"pg-ready", "pg-ready", false, 0, intact, 24h, "pg-complete"},
      {"pg-ready with a route attempt", "pg-ready", true, 0, intact, 24h, ""},
      {"hello", "hello", false, 0, intact, 24h, ""},
      {"a receipt just under 7 days old", "route-query", true, 0, intact, 604799s, "route-state"},
      {"a receipt exactly 7 days old", "route-query", true, 0, intact, 604800s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DeliveryFixture d;
    c.file(d);
    json q = d.query(c.phase, c.route);
    if (c.bytes) q["bytes"] = c.bytes;
    // The receipt is filed under the key of this very query. Where no reply is expected, the cause
    // is therefore the phase, the byte count, the file or the age, and not a receipt under another
    // name.
    d.receiptFor(q, d.storage / "report.pdf", c.age);
    d.ask(q);
    auto got = d.replies();
    ASSERT_EQ(got.size(), c.reply.empty() ? 0u : 1u);
    if (c.reply.empty()) continue;
    const json& r = got[0];
    EXPECT_EQ(r["online_policy_control"], c.reply);
    EXPECT_EQ(r["bytes"], size);
    EXPECT_EQ(r["target_client_id"], "peer-b");
    EXPECT_EQ(r["online_session_id"], kSession);
    EXPECT_EQ(r["task_id"], "t1");
    if (c.reply == "route-state") {
      EXPECT_EQ(r["route_state"], "closed");
      EXPECT_EQ(r["route_outcome"], "complete");
      EXPECT_EQ(r["route_attempt"], kAttempt);
      EXPECT_EQ(r["route_stage"], 2);
    }
    // The running mark has to be cleared after silent lookups as well, because a mark left set
    // would block the next question.
    EXPECT_FALSE(OnlineTestAccess::deliveryLookupRunning(*d.f.app));
  }
}

TEST(DeliveryReplay, ReceiptBounds) {
  struct Case {
    const char* rule;
    std::function<void(const fs::path& receipt, DeliveryFixture&)> spoil;
  };
  // Each row spoils a receipt that would otherwise be answered, while the delivered file stays
  // intact. The link leads to the untouched receipt and the oversized one is still valid JSON,
  // padded with 16384 spaces, so it is the link and the size themselves that are refused. A
  // pending file counts as no receipt, since its recording was not completed.
  const Case cases[] = {
      {"a symbolic link",
       [](const fs::path& r, DeliveryFixture& d) {
         fs::rename(r, d.f.dir.path() / "moved.json");
         fs::create_symlink(d.f.dir.path() / "moved.json", r);
       }},
      {"a directory",
       [](const fs::path& r, DeliveryFixture&) {
         fs::remove(r);
         fs::create_directory(r);
       }},
      {"over 16 KiB", [](const fs::path& r, DeliveryFixture& d) {
         pelorvane::testing::WriteText(r, "\"" + (d.storage / "report.pdf").string() + "\"" + std::string(16384, ' '));
       }},
      {"not a JSON string", [](const fs::path& r, DeliveryFixture&) { pelorvane::testing::WriteText(r, "[1]"); }},
      {"a relative path", [](const fs::path& r, DeliveryFixture&) { pelorvane::testing::WriteText(r, "\"report.pdf\""); }},
      {"a left-over pending file only",
       [](const fs::path& r, DeliveryFixture&) { fs::rename(r, fs::path(r).replace_extension(".pending")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DeliveryFixture d;
    pelorvane::testing::WriteText(d.storage / "report.pdf", kBody);
    json q = d.query("route-query");
    const fs::path receipt = d.receiptFor(q, d.storage / "report.pdf");
    c.spoil(receipt, d);
    d.ask(q);
    EXPECT_TRUE(d.replies().empty());
  }
}

TEST(DeliveryReplay, TwoQueriesAtOnceMakeOneLookup) {
  DeliveryFixture d;
  pelorvane::testing::WriteText(d.storage / "report.pdf", kBody);
  json first = d.query("route-query");
  json second = first;
  // Another attempt gives another key, and both keys get a receipt. If the second question goes
  // unanswered, it is because a lookup was already running.
  second["route_attempt"] = "00000000000000000000000000000001";
  d.receiptFor(first, d.storage / "report.pdf");
  d.receiptFor(second, d.storage / "report.pdf");
  {
    // The first lookup cannot finish while the writer is held.
    auto writer = TransferTestAccess::holdWriter(*d.f.app);
    d.ask(first);
    EXPECT_TRUE(OnlineTestAccess::deliveryLookupRunning(*d.f.app));
    d.ask(second);
  }
  // A lookup that found the writer held polls it on the App's clock: the
  // clock moves one poll at a time, only while such a poll waits, so that
  // its send budget lasts however late its thread runs.
  ASSERT_TRUE(eventuallyTrue([&] {
    if (!d.f.peer->sent("file_req").empty()) return true;
    if (d.f.clock->WaitForTimerDueIn(kWriteWSRetryTick, 5ms)) d.f.clock->Advance(kWriteWSRetryTick);
    return false;
  }));
  auto got = d.replies();
  // A single reply, for the first attempt, shows that the second question was dropped and not
  // queued.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["route_attempt"], kAttempt);
  // Once it ended, the next question is looked up.
  d.ask(second);
  got = d.replies();
  // replies() returns everything sent so far, so the new answer is the second entry.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["route_attempt"], second["route_attempt"]);
}

TEST(DeliveryPruning, SevenDaysOldRecordsGoAtStartUp) {
  DeliveryFixture d;
  pelorvane::testing::WriteText(d.storage / "report.pdf", kBody);
  json q = d.query("route-query");
  // Set to exactly 7 days, the age at which the lookup stops using a receipt. Pruning must remove
  // it at the same age, so the two limits agree.
  const fs::path week = d.receiptFor(q, d.storage / "report.pdf", 604800s);
  d.ask(q);
  EXPECT_TRUE(d.replies().empty()) << "a receipt of exactly 7 days is not used";

  // Pruning goes by name, kind and age. The stem of 64 letters has the shape of a receipt name,
  // and both .json and .pending qualify. notes.json is 30 days old but has another name, and the
  // folder has a fitting name but is not a regular file, so both stay.
  const fs::path fresh = d.dir() / (std::string(64, 'a') + ".json");
  const fs::path stray = d.dir() / (std::string(64, 'b') + ".pending");
  const fs::path other = d.dir() / "notes.json";
  const fs::path folder = d.dir() / (std::string(64, 'c') + ".json");
  for (const auto& p : {fresh, stray, other}) pelorvane::testing::WriteText(p, "\"/x\"");
  fs::create_directory(folder);
  // Ages are set after all files are written and the folder is made, with fresh one second below
  // the limit.
  setAge(fresh, d.now(), 604799s);
  setAge(stray, d.now(), 8 * 24h);
  setAge(other, d.now(), 30 * 24h);
  setAge(folder, d.now(), 30 * 24h);

  d.routes->PruneOnlineDeliveryRecords(d.dir(), d.now());
  EXPECT_FALSE(fs::exists(week));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(folder));
  // Nothing to do without a folder.
  d.routes->PruneOnlineDeliveryRecords({}, d.now());
  d.routes->PruneOnlineDeliveryRecords(d.f.dir.path() / "absent", d.now());
}

// ---- the receiver's resume prefix ----

constexpr int64_t kMiB = 1024 * 1024;

// One saved state, the length of the temporary file beside it, and the offset expected from the
// two.
struct PrefixCase {
  const char* rule;
  std::vector<int64_t> chunks;
  int64_t bytesDone;
  int64_t tempSize;
  bool contentKey = true;  // the state carries the task's content key
  bool requireKey = false;
  int64_t want;
};

TEST(ReceiverPrefix, Table) {
  // The prefix is the unbroken run of chunks from 0, limited by bytes done and by the temporary
  // file, and cut down to whole 2 MiB chunks. With chunks 0 and 1 but a 3 MiB file, only chunk 0
  // is fully there: 2 MiB. With 0 and 2 the gap ends the run at 2 MiB. The last chunk ends at the
  // file size, so 0, 1 and 2 give 5 MiB. A state claiming 6 of 5 MiB is dropped whole.
  const PrefixCase cases[] = {
      {"two chunks, a shorter temporary file", {0, 1}, 4 * kMiB, 3 * kMiB, true, false, 2 * kMiB},
      {"two chunks", {0, 1}, 4 * kMiB, 5 * kMiB, true, false, 4 * kMiB},
      {"a gap", {0, 2}, 5 * kMiB, 5 * kMiB, true, false, 2 * kMiB},
      {"fewer bytes done", {0, 1}, 3 * kMiB, 5 * kMiB, true, false, 2 * kMiB},
      {"complete", {0, 1, 2}, 5 * kMiB, 5 * kMiB, true, false, 5 * kMiB},
      {"no chunk", {}, 0, 5 * kMiB, true, false, 0},
      {"the content key required and present", {0, 1}, 4 * kMiB, 5 * kMiB, true, true, 4 * kMiB},
      {"the content key required and absent", {0, 1}, 4 * kMiB, 5 * kMiB, false, true, 0},
      {"bytes done beyond the size", {0, 1}, 6 * kMiB, 5 * kMiB, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    DeliveryFixture d;
    TransferTestAccess::change(*d.f.app, [&] {
      d.task->FileSize = 5 * kMiB;
      d.task->FileMD5 = "";
    });
    const fs::path temp = d.storage / "report.pdf.tmp";
    pelorvane::testing::WriteText(temp, "");
    // Gives the file its length without writing content; the prefix depends on the size alone.
    fs::resize_file(temp, c.tempSize);
    core::ResumeState s;
    s.task_id = "t1";
    s.group_key = "room-1";
    s.file_name = "report.pdf";
    s.file_size = 5 * kMiB;
    s.direction = "download";
    s.temp_path = temp.string();
    s.bytes_done = c.bytesDone;
    s.chunk_size = 2 * kMiB;
    s.chunk_idx_done = int64_t(c.chunks.size());
    s.completed_chunks = c.chunks;
    // Built after the task's size and MD5 were changed above, because the key in the state must
    // match the task as it is when the prefix is asked for.
    if (c.contentKey) s.content_key = d.f.app->buildTaskContentKey(d.task.get());
    ASSERT_TRUE(core::SaveResumeState(d.f.app->resumeBaseDir(), s));
    EXPECT_EQ(d.f.app->transportPluginReceiverPrefix(d.task, c.requireKey), c.want);
  }
}

TEST(ReceiverPrefix, NoPrefixWithoutAPlainTemporaryFileOrABareName) {
  DeliveryFixture d;
  EXPECT_EQ(d.f.app->transportPluginReceiverPrefix(d.task, false), 0) << "no temporary file";
  // A directory under the temporary file's name must not be taken for received data.
  fs::create_directory(d.storage / "report.pdf.tmp");
  EXPECT_EQ(d.f.app->transportPluginReceiverPrefix(d.task, false), 0) << "a directory";
  // The names are not plain file names: the two dot entries, names with a slash, backslash or
  // colon, and the empty name. Both functions give 0 for them, so the transfer starts from the
  // beginning.
  for (const char* name : {"..", ".", "a/b", "a\\b", "c:d", ""}) {
    TransferTestAccess::change(*d.f.app, [&] { d.task->FileName = name; });
    EXPECT_EQ(d.f.app->transportPluginReceiverPrefix(d.task, false), 0) << name;
    EXPECT_EQ(d.f.app->transportPluginReceiverResumeContext(Context::Background(), d.task), 0) << name;
  }
}

TEST(ReceiverResumeContext, IntactCopiesAndCompleteTemporaryFiles) {
  const int64_t size = 5 * kMiB;
  const std::string body(size_t(size), 'r');
  // Saves a state that claims all 5 MiB as three chunks. What differs between the blocks below is
  // then only which file is on disk, what it contains and whether the task has an MD5 to check it
  // against.
  auto setup = [&](DeliveryFixture& d, bool withMD5) {
    TransferTestAccess::change(*d.f.app, [&] {
      d.task->FileSize = size;
      d.task->FileMD5 = withMD5 ? md5Of(body) : "";
    });
    core::ResumeState s;
    s.task_id = "t1";
    s.file_name = "report.pdf";
    s.file_size = size;
    s.direction = "download";
    s.temp_path = (d.storage / "report.pdf.tmp").string();
    s.bytes_done = size;
    s.chunk_size = 2 * kMiB;
    s.completed_chunks = {0, 1, 2};
    ASSERT_TRUE(core::SaveResumeState(d.f.app->resumeBaseDir(), s));
  };
  {
    SCOPED_TRACE("an intact numbered copy");
    DeliveryFixture d;
    setup(d, true);
    pelorvane::testing::WriteText(d.storage / "report (1).pdf", body);
    // There is no temporary file here, so the full size can come only from the numbered copy
    // matching the MD5.
    EXPECT_EQ(d.f.app->transportPluginReceiverResumeContext(Context::Background(), d.task), size);
  }
  {
    SCOPED_TRACE("an intact temporary file");
    DeliveryFixture d;
    setup(d, true);
    pelorvane::testing::WriteText(d.storage / "report.pdf.tmp", body);
    EXPECT_EQ(d.f.app->transportPluginReceiverResumeContext(Context::Background(), d.task), size);
  }
  {
    SCOPED_TRACE("a complete temporary file that does not verify");
    DeliveryFixture d;
    setup(d, true);
    pelorvane::testing::WriteText(d.storage / "report.pdf.tmp", std::string(size_t(size), 'x'));
    // The two functions part ways here. The prefix looks at sizes and the saved state and reports
    // 5 MiB; the resume context also verifies a complete file and falls back to 0, so that the
    // whole file is sent again instead of a corrupt one being installed.
    EXPECT_EQ(d.f.app->transportPluginReceiverPrefix(d.task, false), size);
    EXPECT_EQ(d.f.app->transportPluginReceiverResumeContext(Context::Background(), d.task), 0);
  }
  {
    SCOPED_TRACE("without an MD5 the whole prefix");
    DeliveryFixture d;
    setup(d, false);
    pelorvane::testing::WriteText(d.storage / "report.pdf.tmp", std::string(size_t(size), 'x'));
    // The same wrong bytes as before, but nothing to check them against, so the prefix stands.
    EXPECT_EQ(d.f.app->transportPluginReceiverResumeContext(Context::Background(), d.task), size);
  }
}

// ---- a restart answers through the signalling double ----

TEST(DeliveryRestart, ANewAppOnTheSameRootAnswersARouteQuery) {
  ::unsetenv("PELORVANE_SERVER_HOST");
  ::unsetenv("PELORVANE_ENV");
  std::string why;
  auto server = pelorvane::testing::ProductServer::Start(pelorvane::testing::ListenMode::Http, &why);
  ASSERT_TRUE(server) << why;
  auto hub = pelorvane::testing::SignalHub::Attach(*server);
  TempDir root;
  const fs::path storage = root.path() / "storage";
  fs::create_directories(storage);
  pelorvane::testing::WriteText(storage / "report.pdf", kBody);
  const std::string room = "room-r";

  struct Client {
    // The services are declared before app because the App is built from them in the constructor,
    // and members are destroyed in reverse order.
    FakeServices fakes;
    std::shared_ptr<AppOnlineRoutes> routes = std::make_shared<AppOnlineRoutes>();
    std::shared_ptr<TransferSignalServices> signal = std::make_shared<TransferSignalServices>();
    std::unique_ptr<App> app;
    Client(const fs::path& root, const fs::path& storage, const pelorvane::testing::ProductServer& server) {
      Services s = fakes.all();
      s.online = routes;
      // Both runs use this data root below the shared folder. The client id and the receipts are
      // kept across runs there, which is what lets the second App recognise the question.
      AppOptions o = testOptions(s, root / "Pelorvane-Client");
      o.signal = signal;
      o.signalingHandshakeTimeout = 30s;
      auto cfg = std::make_shared<config::AppConfig>();
      cfg->Version = "2.11.29";
      cfg->Env = "dev";
      cfg->ServerHost = server.hostPort();
      app = App::New(cfg, o);
      // Signal and routes go into App::New unbound and get their App only now, since there is no
      // App to bind before it returns.
      signal->Bind(app.get());
      routes->Bind(app.get());
      app->initLogger();
      AppTestAccess::setContext(*app, Context::Background());
      OnlineTestAccess::setStoragePath(*app, storage);
    }
    // Leaves the room while the App still exists, then destroys it ahead of the services it uses.
    ~Client() {
      app->LeaveGroup();
      app.reset();
    }
  };

  json q = {{"online_policy_control", "route-query"}, {"online_session_id", kSession},
            {"task_id", "t1"},                        {"offer_id", "offer_t1"},
            {"file_size", kBody.size()},              {"file_md5", md5Of(kBody)},
            {"route_attempt", kAttempt},              {"route_channel", "cloud"},
            {"route_stage", 1}};
  std::string self;
  {
    // The first run records the delivery of its stage and ends.
    Client first(root.path(), storage, *server);
    self = first.app->GetClientID();
    // Filled in before the key is computed, because the target's client id is one of its facts.
    // The same q is sent later without further change.
    q["target_client_id"] = self;
    auto c = online::DecodeControl(q);
    ASSERT_TRUE(c);
    // Room and peer id have to equal those of the member that joins further down; a different peer
    // would lead to another key and no answer.
    const std::string key = online::OnlineDeliveryKey(online::ReplayKeyFacts(room, "sender-peer", *c));
    ASSERT_TRUE(writeOnlineDeliveryReceipt(first.app->onlineDeliveryDir(), key, storage / "report.pdf"));
    // Its shutdown gives back the data root the next run takes.
    first.app->shutdown(Context::Background());
  }

  Client second(root.path(), storage, *server);
  // The receipt key contains the client id, so the test means something only if the second run has
  // the id of the first.
  ASSERT_EQ(second.app->GetClientID(), self);
  auto [offers, st] = second.app->JoinGroup(room);
  ASSERT_TRUE(st) << st.error().Message();
  // The lock and the list are declared before peer, whose callback uses them by reference, so they
  // outlive it.
  std::mutex mu;
  std::vector<json> answers;
  auto peer = pelorvane::testing::HostileMember::Join(server->hostPort(), room, "sender-peer", &why,
                                                      [&](const std::string& frame) {
                                                        auto m = common::ParseSignalMessage(frame);
                                                        // Other traffic in the room is skipped; only
                                                        // file_req messages with an object as payload are
                                                        // kept as answers.
                                                        if (!m || m->type != "file_req" || !m->payload.IsObject()) return;
                                                        std::lock_guard lk(mu);
                                                        answers.push_back(*m->payload);
                                                      });
  ASSERT_TRUE(peer) << why;
  ASSERT_TRUE(hub->WaitUntil([&](const pelorvane::testing::SignalHub& h) { return h.Members(room).size() == 2; }));
  // The hub counting two members is not enough: the App itself must also have learned of the peer
  // before the question is sent.
  ASSERT_TRUE(eventuallyTrue([&] { return second.app->membersSnapshot().size() == 1; }));
  ASSERT_TRUE(peer->Send(peer->Frame("file_req", q)));
  bool answered = eventuallyTrue([&] {
    std::lock_guard lk(mu);
    return !answers.empty();
  }, 10000ms);
  ASSERT_TRUE(answered);
  // Held until the test returns, as r refers into answers. The lock is declared after peer and so
  // is released before peer is destroyed, which leaves a late callback free to finish.
  std::lock_guard lk(mu);
  const json& r = answers.at(0);
  EXPECT_EQ(r["online_policy_control"], "route-state");
  EXPECT_EQ(r["route_state"], "closed");
  EXPECT_EQ(r["route_outcome"], "complete");
  EXPECT_EQ(r["bytes"], kBody.size());
  // The answer turns the address around: the question named this client as its target, the reply
  // names the peer that asked.
  EXPECT_EQ(r["target_client_id"], "sender-peer");
}

}  // namespace
}  // namespace pelorvane::app
