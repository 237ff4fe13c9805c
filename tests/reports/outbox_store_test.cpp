/*
 * Exercises the on-disk outbox: one gzip file per record, named by the record's ID, next to a
 * state.json and lock files in a private directory. Save checks the record, takes the write lock
 * and puts the file in place by way of a .pending name; Load returns one server's records by file
 * age, and Acknowledge removes them. Damaged files are reported beside the good records and do not
 * stop a load. The tests share a fixture whose store points at a directory that does not exist at
 * first, and several of them edit that directory directly to set up file ages, damage, links or a
 * full queue.
 */
#include "reports/outbox_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/gzip.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace pelorvane::reports {
namespace {

const std::string kServerA(64, 'a');
const std::string kServerB(64, 'b');

// Equal n gives an equal record and a different n a different ID. The server is not part of the
// digest, so the same n for two servers yields the same ID.
OutboxRecord Rec(int n, const std::string& server = kServerA) {
  return *TransferReportRecord(server, R"({"n":)" + std::to_string(n) + R"(,"routeReport":{"version":1}})");
}

std::string RecordFile(const OutboxRecord& r) { return r.id + ".json.gz"; }

// Just the order of the times matters. The offset counts from the file clock's own epoch, which
// need not be 1970.
void SetMtime(const fs::path& p, int seconds) {
  fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000 + seconds)));
}

// Saves, retrying while another holder has the write lock.
Status SaveRetrying(OutboxStore& s, const OutboxRecord& r) {
  // Only a busy lock is retried, and without a limit; success or another error ends the loop at
  // once.
  for (;;) {
    auto st = s.Save(r);
    if (st || !errors::Is(st.error(), ErrOutboxInUse)) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class OutboxStoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp / "telemetry" / "outbox";
  OutboxStore store{dir};
};

TEST_F(OutboxStoreTest, SavesLoadsOldestFirstForOneServerAndAcknowledges) {
  std::vector<OutboxRecord> recs{Rec(1), Rec(2), Rec(3, kServerB), Rec(4)};
  for (const auto& r : recs) ASSERT_TRUE(store.Save(r));
  // The directory must be open to its owner alone (0700), whatever the umask.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Record 4 is the oldest, then 2, then 1.
  SetMtime(dir / RecordFile(recs[0]), 30);
  SetMtime(dir / RecordFile(recs[1]), 20);
  SetMtime(dir / RecordFile(recs[3]), 10);
  OutboxLoad load = store.Load(kServerA, 16);
  EXPECT_FALSE(load.err);
  ASSERT_EQ(load.records.size(), 3u);
  EXPECT_EQ(load.records[0], recs[3]);
  EXPECT_EQ(load.records[1], recs[1]);
  EXPECT_EQ(load.records[2], recs[0]);
  EXPECT_EQ(store.Load(kServerA, 1).records.size(), 1u);
  EXPECT_TRUE(store.Load(kServerA, 0).records.empty());
  // The third ID is well formed but names no stored file. Acknowledging it still succeeds, so
  // repeating an acknowledgement does no harm.
  ASSERT_TRUE(store.Acknowledge({recs[3].id, recs[1].id, std::string(64, 'c')}));
  load = store.Load(kServerA, 16);
  ASSERT_EQ(load.records.size(), 1u);
  EXPECT_EQ(load.records[0], recs[0]);
  EXPECT_EQ(store.Load(kServerB, 16).records.size(), 1u);
}

TEST_F(OutboxStoreTest, OneRecordSavedTwiceIsWrittenOnceAndAClashIsRefused) {
  OutboxRecord r = Rec(1);
  ASSERT_TRUE(store.Save(r));
  SetMtime(dir / RecordFile(r), 5);
  ASSERT_TRUE(store.Save(r));
  // An unchanged time shows that the second Save left the file alone. A rewrite would make the
  // record look new and move it to the back of the load order.
  EXPECT_EQ(fs::last_write_time(dir / RecordFile(r)), fs::file_time_type(std::chrono::seconds(1700000005)));
  // The same ID for another server: the stored file does not hold this record.
  OutboxRecord other = r;
  // The digest covers the payload alone, so this record passes the ID check and fails when it is
  // compared with the file already stored under that name.
  other.server = kServerB;
  auto st = store.Save(other);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOutboxUnreadable));
}

TEST_F(OutboxStoreTest, BadIDsAndLimits) {
  OutboxRecord bad = Rec(1);
  bad.id[0] = 'A';
  EXPECT_TRUE(errors::Is(store.Save(bad).error(), ErrInvalidEntry));
  bad = Rec(1);
  bad.payload += " ";  // still the same compact form: accepted
  EXPECT_TRUE(store.Save(bad));
  bad.payload = R"({"n":2,"routeReport":{}})";  // digest no longer matches
  EXPECT_TRUE(errors::Is(store.Save(bad).error(), ErrInvalidEntry));
  EXPECT_TRUE(errors::Is(store.Load("short", 1).err, ErrInvalidEntry));
  // A limit of 0 is a valid request for nothing, but a negative one is an error.
  EXPECT_TRUE(errors::Is(store.Load(kServerA, -1).err, ErrInvalidEntry));
  // An invalid ID is noted; the valid ones are still processed.
  auto st = store.Acknowledge({"../state", Rec(1).id});
  // The call fails as a whole although Rec(1) is removed, so a caller can't read a failure as
  // "nothing was deleted".
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrInvalidEntry));
  EXPECT_TRUE(store.Load(kServerA, 4).records.empty());
}

TEST_F(OutboxStoreTest, DamagedEntriesAreSkippedAndTheRestLoaded) {
  ASSERT_TRUE(store.Save(Rec(1)));
  OutboxRecord r2 = Rec(2);
  // Too large on disk, not gzip, a record under another record's name, a
  // name that is not an ID, a directory: each skipped.
  testing::WriteText(dir / RecordFile(Rec(10)), std::string(65537, 'x'));
  testing::WriteText(dir / RecordFile(Rec(11)), "not gzip");
  fs::copy_file(dir / RecordFile(Rec(1)), dir / RecordFile(Rec(12)));
  testing::WriteText(dir / "NOT-AN-ID.json.gz", "x");
  fs::create_directory(dir / RecordFile(Rec(13)));
  // Both parts of the result are filled here: err tells that something was skipped, and records
  // holds what could be read.
  OutboxLoad load = store.Load(kServerA, 16);
  EXPECT_TRUE(errors::Is(load.err, ErrOutboxUnreadable));
  ASSERT_EQ(load.records.size(), 1u);
  EXPECT_EQ(load.records[0], Rec(1));
  // Acknowledge looks into the file before deleting it. This one holds Rec(1) under the name of
  // Rec(12), so it stays on disk.
  EXPECT_TRUE(errors::Is(store.Acknowledge({Rec(12).id}).error(), ErrOutboxUnreadable));
  EXPECT_TRUE(fs::exists(dir / RecordFile(Rec(12))));
}

TEST_F(OutboxStoreTest, RecordFilesAreCheckedStrictly) {
  struct Case {
    std::string json;
    bool ok;
  };
  OutboxRecord r = Rec(1);
  // Ends in a brace and a newline. The case with an extra key cuts off those two bytes to add a
  // field before closing the object again.
  std::string good = R"({"id":")" + r.id + R"(","server":")" + r.server + R"(","payload":)" + r.payload + "}\n";
  // Key order and spacing are free, but an unknown key, a repeated key, text after the object, and
  // a payload that is no object or does not match the ID are refused. The last case compresses to
  // a small file yet unpacks to more than 70,000 bytes.
  for (const Case& c : std::vector<Case>{
           {good, true},
           {R"({ "server" : ")" + r.server + R"(", "payload" : )" + r.payload + R"(, "id":")" + r.id + "\"}", true},
           {good.substr(0, good.size() - 2) + R"(,"extra":1})", false},
           {good + "{}", false},
           {R"({"id":")" + r.id + R"(","server":")" + r.server + R"(","payload":{"n":1}})", false},
           {R"({"id":")" + r.id + R"(","id":")" + r.id + R"(","server":")" + r.server + R"(","payload":)" +
                r.payload + "}",
            false},
           {R"({"id":")" + r.id + R"(","server":")" + r.server + R"(","payload":"x"})", false},
           {R"({"id":")" + r.id + R"(","server":")" + r.server + R"(","payload":)" + r.payload + ",\"pad\":\"" +
                std::string(70000, ' ') + "\"}",
            false}}) {
    auto gz = GzipCompress(ByteView(reinterpret_cast<const uint8_t*>(c.json.data()), c.json.size()));
    fs::path p = tmp / "r.json.gz";
    testing::WriteText(p, std::string(reinterpret_cast<const char*>(gz->data()), gz->size()));
    auto got = ReadOutboxRecord(p);
    EXPECT_EQ(got.has_value(), c.ok) << c.json.substr(0, 120);
    if (got) {
      EXPECT_EQ(*got, r);
    }
  }
}

TEST_F(OutboxStoreTest, CapacityCountsEveryEntry) {
  ASSERT_TRUE(EnsureOutboxDir(dir, true));
  { ASSERT_TRUE(AcquireOutboxNamedLock(dir, kWriteLock)); }
  // The write lock's file stays behind after its release and counts as an entry too: 4,092 fillers
  // + 1 = 4,093.
  for (int i = 0; i < 4092; ++i) testing::WriteText(dir / ("filler-" + std::to_string(i)), "");
  // 4,093 entries take one more record, and then no more.
  ASSERT_TRUE(store.Save(Rec(1)));
  auto st = store.Save(Rec(2));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrOutboxCapacity));
  // A Save refused for lack of room must not leave its temporary file, which would itself use up
  // an entry.
  EXPECT_FALSE(fs::exists(dir / (Rec(2).id + ".pending")));
  // Bytes: one large file leaves no room for a record.
  for (int i = 0; i < 100; ++i) fs::remove(dir / ("filler-" + std::to_string(i)));
  // About 4,000 entries are left, well below the count limit, so the refusal comes from the bytes:
  // 10 remain and a gzip record needs more.
  testing::WriteText(dir / "filler-0", std::string(kMaxOutboxBytes - 10, 'x'));
  EXPECT_TRUE(errors::Is(store.Save(Rec(3)).error(), ErrOutboxCapacity));
}

TEST_F(OutboxStoreTest, LocksAreExclusiveAndMustBeEmptyFiles) {
  auto first = AcquireOutboxNamedLock(dir, kWorkerLock);
  ASSERT_TRUE(first);
  // The lock excludes a second holder in the same process as well, not just in another one.
  EXPECT_TRUE(errors::Is(AcquireOutboxNamedLock(dir, kWorkerLock).error(), ErrOutboxInUse));
  // The worker lock does not block writes.
  EXPECT_TRUE(store.Save(Rec(1)));
  {
    auto write = AcquireOutboxNamedLock(dir, kWriteLock);
    ASSERT_TRUE(write);
    EXPECT_TRUE(errors::Is(store.Save(Rec(2)).error(), ErrOutboxInUse));
  }
  EXPECT_TRUE(store.Save(Rec(2)));
  // Releasing twice must be harmless, and the lock must be free afterwards for the next line to
  // take it.
  first->Release();
  first->Release();
  EXPECT_TRUE(AcquireOutboxNamedLock(dir, kWorkerLock));
  // Only a lock name is accepted, so taking a lock can't open or create the scheduling state.
  EXPECT_TRUE(errors::Is(AcquireOutboxNamedLock(dir, "state.json").error(), ErrInvalidEntry));
  testing::WriteText(dir / "worker.lock", "x");
  // The lock is free at this point, so the error comes from the one byte in the file and differs
  // from ErrOutboxInUse.
  EXPECT_TRUE(errors::Is(AcquireOutboxNamedLock(dir, kWorkerLock).error(), ErrInvalidEntry));
}

TEST_F(OutboxStoreTest, ASymbolicLinkOnThePathIsRefused) {
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  OutboxStore linked(tmp / "link" / "outbox");
  // The link is a parent of the outbox, not the outbox itself, so each part of the path has to be
  // checked. Nothing may be created behind it either.
  EXPECT_TRUE(errors::Is(linked.Save(Rec(1)).error(), ErrInvalidEntry));
  EXPECT_TRUE(errors::Is(linked.Load(kServerA, 1).err, ErrInvalidEntry));
  EXPECT_TRUE(errors::Is(EnsureOutboxDir(tmp / "link" / "outbox", false).error(), ErrInvalidEntry));
  EXPECT_FALSE(fs::exists(tmp / "real" / "outbox"));
  EXPECT_TRUE(errors::Is(EnsureOutboxDir("  ", true).error(), ErrInvalidEntry));
  // A linked record or state file is not followed.
  ASSERT_TRUE(store.Save(Rec(1)));
  fs::create_symlink(dir / RecordFile(Rec(1)), dir / RecordFile(Rec(2)));
  // The link leads to a valid record, and ReadOutboxRecord does not compare file names with IDs,
  // so the link itself is what gets refused.
  EXPECT_FALSE(ReadOutboxRecord(dir / RecordFile(Rec(2))));
  EXPECT_FALSE(OutboxPathAllowed(dir / RecordFile(Rec(2))));
  EXPECT_TRUE(OutboxPathAllowed(dir / RecordFile(Rec(1))));
  EXPECT_TRUE(errors::Is(WriteOutboxAtomic(dir / "x.pending", dir / RecordFile(Rec(2)), "x").error(), ErrInvalidEntry));
}

TEST_F(OutboxStoreTest, StateRoundTripAndStrictReading) {
  auto none = store.State();
  ASSERT_TRUE(none);
  // A missing state.json is a normal first start and reads as the default state, not as an error.
  EXPECT_EQ(*none, OutboxState{});
  OutboxState s{1, 3, 1700000000000, 1690000000000};
  ASSERT_TRUE(store.SaveState(s));
  EXPECT_EQ(*store.State(), s);
  EXPECT_EQ(ReadFileBounded(dir / "state.json", 4096).value(),
            R"({"version":1,"failures":3,"next_attempt":1700000000000,"last_attempt":1690000000000})");
  // Version 2, five failures (4 is the highest count kept) and a negative time. Save refuses what
  // reading would refuse, so it can't write a state that later needs recovery.
  for (OutboxState bad : {OutboxState{2, 0, 0, 0}, OutboxState{1, 5, 0, 0}, OutboxState{1, 0, -1, 0}}) {
    EXPECT_TRUE(errors::Is(store.SaveState(bad).error(), ErrInvalidEntry));
  }
  struct Case {
    std::string text;
    bool ok;
  };
  // Absent fields take their defaults, so an empty object is valid. The last text is sound JSON
  // but 12 + 4,100 + 1 = 4,113 bytes long, and is refused for its length.
  for (const Case& c : std::vector<Case>{{R"({"failures":4})", true},
                                         {R"({})", true},
                                         {R"({"version":1,"extra":0})", false},
                                         {R"({"version":2})", false},
                                         {R"({"failures":5})", false},
                                         {R"({"next_attempt":-5})", false},
                                         {R"({"failures":1.5})", false},
                                         {R"({"version":1}{})", false},
                                         {R"([])", false},
                                         {R"({"version":1,"version":1})", false},
                                         {"{\"version\":1" + std::string(4100, ' ') + "}", false}}) {
    auto got = DecodeOutboxState(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text.substr(0, 60);
    if (!got) {
      EXPECT_TRUE(errors::Is(got.error(), ErrOutboxUnreadable));
    }
  }
}

TEST_F(OutboxStoreTest, ACorruptStateIsMovedAsideTwice) {
  ASSERT_TRUE(EnsureOutboxDir(dir, true));
  std::string bad = "{\"version\":";
  std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  // Both rounds use the same bytes and so the same digest. The second finds the name taken and
  // gets "-1", which keeps the first copy from being overwritten.
  for (std::string suffix : {"", "-1"}) {
    testing::WriteText(dir / "state.json", bad);
    EXPECT_TRUE(errors::Is(store.State().error(), ErrOutboxUnreadable));
    ASSERT_TRUE(store.QuarantineState());
    EXPECT_EQ(ReadFileBounded(dir / ("state.corrupt-" + digest + suffix + ".json"), 100).value(), bad);
    EXPECT_FALSE(fs::exists(dir / "state.json"));
    EXPECT_EQ(*store.State(), OutboxState{});
  }
}

TEST_F(OutboxStoreTest, TwoProcessesShareOneDirectory) {
  constexpr int kEach = 40;
  ASSERT_TRUE(EnsureOutboxDir(dir, true));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens a store of its own and reports through its exit code, because a failed
    // expectation in it would not reach the parent. With _exit it skips the fixture's teardown and
    // the test runner's exit handlers.
    OutboxStore mine(dir);
    int failed = 0;
    for (int i = 0; i < kEach; ++i) failed += SaveRetrying(mine, Rec(1000 + i)) ? 0 : 1;
    for (int i = 0; i < kEach; i += 2) failed += SaveRetrying(mine, Rec(i)) ? 0 : 1;  // overlaps the parent's
    ::_exit(failed == 0 ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i) EXPECT_TRUE(SaveRetrying(store, Rec(i)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  OutboxLoad load = store.Load(kServerA, 4096);
  EXPECT_FALSE(load.err);
  // The child adds 1000 to 1039 and the even numbers from 0 to 38, the parent 0 to 39. The 20
  // shared records count once: 40 + 40 = 80.
  EXPECT_EQ(load.records.size(), 2u * kEach);
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().string().ends_with(".pending"));
}

}  // namespace
}  // namespace pelorvane::reports
