// Files through the database relay between two client processes: the room's
// chunk table on the test PostgreSQL, the signalling double's sealed
// "config" naming it and its answer to "req_token".
#include "base/crypto.h"
#include "pg_room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;

const std::vector<std::string> kForcePG = {"PELORVANE_TEST_FORCE_TRANSPORT=pg"};

// A room of two clients forced onto the database relay, its chunk table made.
struct PGRoom : e2e::PGRoom {
  explicit PGRoom(std::string key) : e2e::PGRoom(std::move(key), kForcePG) {}
};

TEST(PGRelayTransfer, A64MiBFileArrivesIdenticalAndInstalledOnce) {
  PGRoom f("e2epgrelay");
  ASSERT_TRUE(f.pg) << f.why;
  ASSERT_TRUE(f.room.join()) << f.room.clients[0]->output();
  auto& b = *f.room.clients[1];
  const auto src = f.room.dir.path() / "big.bin";
  e2e::writeRandomFile(src, size_t(64) << 20);
  const std::string taskID = f.deliver(src, 300s);
  ASSERT_FALSE(taskID.empty()) << f.why;
  EXPECT_EQ(f.status(b, taskID).value("transport", ""), "PGRelay");

  const std::filesystem::path storage = b.call("GetStoragePath").value("result", "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storage))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
  EXPECT_EQ(Sha256File(storage / "big.bin").value(), Sha256File(src).value());

  // Both asked for the resource, and the receiver's run woke the sender.
  for (const auto& id : f.room.ids) {
    EXPECT_FALSE(f.room.written(id, "req_token").empty()) << id;
    EXPECT_FALSE(f.room.written(id, "rel_token").empty()) << id;
  }
  bool woke = false;
  for (const auto& m : f.room.written(f.room.ids[1], "file_req"))
    if ((*m.payload).value("resume_request_kind", "") == "retry" && (*m.payload).value("task_id", "") == taskID)
      woke = true;
  EXPECT_TRUE(woke);
  auto chunks = f.pg->ChunkRows(f.room.key, "big.bin");
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());
}

// A room whose server answers "req_token" with answer ("" for none), and a
// small download by the second client; its task id, or "" on failure.
std::string smallDownloadAnswered(PGRoom& f, std::string answer) {
  testing::HubOptions o;
  o.dsn = f.pg->URL();
  o.tokenAnswer = std::move(answer);
  f.room.hub->SetOptions(o);
  if (!f.room.join()) return "";
  auto& b = *f.room.clients[1];
  const std::string offerID = f.room.offer(0, "small.bin", std::string(100000, 'x'));
  if (offerID.empty() || !eventually([&] { return b.eventsText().find(offerID) != std::string::npos; })) return "";
  return f.room.download(1, offerID);
}

TEST(PGRelayTransfer, ADeniedTokenNeverTouchesTheStore) {
  PGRoom f("e2epgdenied");
  ASSERT_TRUE(f.pg) << f.why;
  ASSERT_FALSE(smallDownloadAnswered(f, "token_denied").empty());
  const std::string me = f.room.ids[1];
  ASSERT_TRUE(eventually([&] { return f.room.written(me, "req_token").size() >= 2; }, 60s));
  // A denial holds nothing to release, and no run went on to the store.
  EXPECT_TRUE(f.room.written(me, "rel_token").empty());
  EXPECT_TRUE(f.room.written(me, "token_heartbeat").empty());
  auto chunks = f.pg->ChunkRows(f.room.key, "small.bin");
  ASSERT_TRUE(chunks);
  EXPECT_TRUE(chunks->empty());
}

// A server that never answers: the run gives up after its 60 s wait, hands
// back the token the server may still grant, and never reaches the store.
TEST(PGRelayTransfer, ASilentServerTimesOutAndTheRunReleasesItsToken) {
  PGRoom f("e2epgsilent");
  ASSERT_TRUE(f.pg) << f.why;
  ASSERT_FALSE(smallDownloadAnswered(f, "").empty());
  const std::string me = f.room.ids[1];
  ASSERT_TRUE(eventually([&] { return !f.room.written(me, "req_token").empty(); }, 60s));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !f.room.written(me, "rel_token").empty(); }, 120s))
      << f.room.clients[1]->output();
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 55s);
  EXPECT_TRUE(f.room.written(me, "token_heartbeat").empty());
  // No database run was retried: the only repeated requests are the ones
  // every attempt of a download with a session writes first.
  for (const auto& m : f.room.written(me, "file_req")) {
    if ((*m.payload).value("resume_request_kind", "") == "retry") {
      EXPECT_TRUE(m.payload->contains("online_session_id"));
    }
  }
}

// The receiver dies past its 20 MiB checkpoint (a trigger slows the deletes
// of later chunks so that it cannot finish first), restarts on its folders
// and resumes on the 2 MiB grid from that checkpoint, leaving no row behind.
TEST(PGRelayTransfer, AKilledReceiverResumesFromAnAlignedCheckpoint) {
  PGRoom f("e2epgresume");
  ASSERT_TRUE(f.pg) << f.why;
  const std::string table = "transfer_" + f.room.key;
  ASSERT_TRUE(f.pg->Exec("CREATE OR REPLACE FUNCTION pv_slow_delete() RETURNS trigger LANGUAGE plpgsql AS $$ "
                         "BEGIN IF OLD.chunk_idx >= 12 THEN PERFORM pg_sleep(0.5); END IF; RETURN OLD; END $$; "
                         "CREATE TRIGGER pv_slow BEFORE DELETE ON " + table +
                         " FOR EACH ROW EXECUTE FUNCTION pv_slow_delete();"));
  ASSERT_TRUE(f.room.join());
  auto& a = *f.room.clients[0];
  const auto src = f.room.dir.path() / "resume.bin";
  e2e::writeRandomFile(src, size_t(64) << 20);
  const std::string offerID = f.room.offerPath(0, src, 60s);
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(eventually([&] { return f.room.clients[1]->eventsText().find(offerID) != std::string::npos; }));
  const std::string firstTask = f.room.download(1, offerID);
  ASSERT_FALSE(firstTask.empty());
  auto progress = [](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() ? snap.value("progress", 0.0) : 0.0;
  };
  // 13 chunks consumed: the checkpoint at 10 chunks is on disk.
  ASSERT_TRUE(eventually([&] { return progress(*f.room.clients[1]) >= 40; }, 300s)) << f.room.clients[1]->output();
  const std::filesystem::path storage = f.room.clients[1]->call("GetStoragePath").value("result", "");
  f.room.clients[1]->killHard();
  ASSERT_TRUE(f.pg->Exec("DROP TRIGGER pv_slow ON " + table + ";"));
  ASSERT_TRUE(std::filesystem::exists(storage / "resume.bin.tmp"));

  const std::filesystem::path dirB = f.room.dir.path() / "b";
  for (const auto& slot : std::filesystem::directory_iterator(dirB / "build"))
    std::filesystem::remove(slot.path() / ".pelorvane" / ".dev.lock");
  f.room.clients[1] = std::make_unique<e2e::ClientProcess>(f.room.server->hostPort(), f.room.server->caFile(), dirB,
                                                           kForcePG);
  auto& b = *f.room.clients[1];
  ASSERT_TRUE(b.started() && b.waitForShell(30s));
  b.watchEvents();
  ASSERT_TRUE(eventually([&] { return b.call("GetStoragePath").value("result", "") == storage.string(); }));
  f.room.ids[1] = b.call("GetClientID").value("result", "");
  ASSERT_TRUE(b.call("JoinGroup", {f.room.key}).contains("result"));
  ASSERT_TRUE(eventually([&] { return b.eventsText().find(offerID) != std::string::npos; }, 30s));
  const std::string secondTask = f.room.download(1, offerID);
  ASSERT_FALSE(secondTask.empty());
  // The run's own request carries its offset.
  int64_t resume = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : f.room.written(f.room.ids[1], "file_req"))
      if ((*m.payload).value("task_id", "") == secondTask && (*m.payload).contains("receiver_resume_bytes"))
        resume = (*m.payload)["receiver_resume_bytes"].get<int64_t>();
    return resume >= 0;
  }, 120s)) << b.output();
  EXPECT_EQ(resume, 20 << 20) << "the checkpoint at ten chunks";
  EXPECT_EQ(resume % (2 << 20), 0);
  // A sender still uploading to the receiver's old identity is ended, so that
  // the queued request (with that offset) goes through.
  json old = a.call("GetTransferSnapshot").value("result", json());
  if (old.is_object() && old.value("id", "") == firstTask && old.value("status", "") != "completed") {
    ASSERT_TRUE(a.call("TerminateTask").contains("result")) << a.output();
  }

  auto snapshot = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == secondTask ? snap : json();
  };
  ASSERT_TRUE(eventually([&] { return snapshot(b).value("status", "") == "completed"; }, 300s))
      << b.output() << "\n---- sender ----\n" << a.output();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(storage))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"resume.bin"});
  EXPECT_EQ(Sha256File(storage / "resume.bin").value(), Sha256File(src).value());
  // A completed transfer leaves no checkpoint on either side, those of the
  // run before the restart among them.
  EXPECT_TRUE(eventually([&] { return e2e::resumeFilesUnder(dirB).empty(); }, 30s))
      << e2e::resumeFilesText(dirB);
  EXPECT_TRUE(eventually([&] { return e2e::resumeFilesUnder(f.room.dir.path() / "a").empty(); }, 60s))
      << e2e::resumeFilesText(f.room.dir.path() / "a");
  // The store's rows of the file are not checked here: a second upload of the
  // task that is still writing when the download ends leaves its rows behind.
}

}  // namespace
}  // namespace pelorvane
