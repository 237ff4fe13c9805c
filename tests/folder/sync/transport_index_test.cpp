// The signal transport, index ids, the index this device sends and the
// local counter across a leave and a rejoin.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "folder/store/internal_layout.h"
#include "folder/sync/index_ids.h"
#include "folder/sync/index_update.h"
#include "folder/sync/local_counter.h"
#include "folder/sync/transport.h"
#include "sync_fixture.h"

namespace pelorvane::folder {
namespace {

using testing::SyncDB;

// Checks what this device sends to its peers and what it remembers about them. Messages go through
// WSTransport into a recording sender, and incoming ones wait in a bounded queue. The remaining
// tests use a real database: index ids decide whether a peer's stored rows are still valid,
// sequence and change values decide which own entries are sent, and a saved mark keeps the local
// counter from falling back after a room is purged.
struct RecordingSender : SignalSender {
  std::vector<common::SignalMessage> sent;
  Status SendSignal(const common::SignalMessage& m) override {
    sent.push_back(m);
    return Ok();
  }
};

TEST(WSTransportTest, SendQueueAndClose) {
  auto sender = std::make_shared<RecordingSender>();
  WSTransport t(sender, "room", "me", kPeerQueueCapacity);
  auto env = NewEnvelope(kTypeRequest, "room", "me", "peer", RequestPayload{});
  ASSERT_TRUE(t.Send(Context(), &*env));
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0].type, "folder_sync_request");
  EXPECT_EQ(sender->sent[0].group_key, "room");
  EXPECT_EQ(sender->sent[0].sender_id, "me");
  // The target device and the protocol number travel inside the payload, while the room and the
  // sender are fields of the signal message itself.
  EXPECT_EQ((*sender->sent[0].payload)["to_device"], "peer");
  EXPECT_EQ((*sender->sent[0].payload)["protocol_ver"], 2);

  auto [ctx, cancel] = WithCancel(Context());
  // A cancelled context has to stop the message before it reaches the sender, so the recorded
  // count stays at 1.
  cancel();
  auto st = t.Send(ctx, &*env);
  ASSERT_FALSE(st);
  EXPECT_EQ(sender->sent.size(), 1u);
  MessageEnvelope odd = *env;
  // Each envelope type needs a signal name of its own; one without a mapping gives an error and is
  // not sent under a made-up name.
  odd.Type = "hello";
  EXPECT_EQ(t.Send(Context(), &odd).error().Message(), "envelopeTypeToSignal: unknown type \"hello\"");
  EXPECT_EQ(t.Send(Context(), nullptr).error().Message(), "WSTransport.Send: nil envelope");
  WSTransport noSender(nullptr, "room", "me", 1);
  EXPECT_EQ(noSender.Send(Context(), &*env).error().Message(), "WSTransport.Send: nil sender");

  // Nothing reads the queue during this loop, so a push that waited for space would hang the test.
  // A full queue drops the new message: payloads 0 to 63 stay and 64 is lost.
  for (int i = 0; i < 65; i++) {
    auto e = std::make_shared<MessageEnvelope>(*env);
    e->Payload = std::to_string(i);
    t.PushIncoming(e);
  }
  EXPECT_EQ(t.Recv().Size(), 64u);  // the 65th was dropped
  EXPECT_TRUE(t.Close());
  // A second close has to succeed too.
  EXPECT_TRUE(t.Close());
  t.PushIncoming(std::make_shared<MessageEnvelope>(*env));
  int n = 0;
  // Closing keeps what was already queued. Recv hands out the 64 messages in order and then comes
  // back empty, which ends the loop; the message pushed after the close is not among them.
  while (auto e = t.Recv().Recv()) {
    EXPECT_EQ((*e)->Payload, std::to_string(n));
    n++;
  }
  EXPECT_EQ(n, 64);
  WSTransport beacon(sender, "room", "me", kBeaconQueueCapacity);
  for (int i = 0; i < 10; i++) beacon.PushIncoming(std::make_shared<MessageEnvelope>(*env));
  EXPECT_EQ(beacon.Recv().Size(), 8u);
}

class IndexIDTest : public SyncDB {};

TEST_F(IndexIDTest, SelfIDAndReconcile) {
  int rolls = 0;
  // Zero is refused as an index id. The source of bytes is passed in, so the test can force three
  // zero rolls and see that generation gives up with an error rather than looping on.
  auto zeros = generateIndexIDFrom([&](std::span<uint8_t> b) {
    rolls++;
    std::fill(b.begin(), b.end(), 0);
    return Ok();
  });
  EXPECT_EQ(zeros.error().Message(), "GenerateIndexID: 3 consecutive zero rolls");
  EXPECT_EQ(rolls, 3);
  auto big = generateIndexIDFrom([](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(0x80 + i);
    return Ok();
  });
  // The first byte becomes the highest one: 0x80, 0x81 and so on up to 0x87 read as
  // 0x8081828384858687.
  EXPECT_EQ(*big, 0x8081828384858687ull);

  // Two tasks ask for a new room's id at once and get the same one.
  for (int round = 0; round < 5; round++) {
    const std::string room = "room" + std::to_string(round);
    Result<uint64_t> a, b;
    std::thread ta([&] { a = GetOrCreateSelfIndexID(Context(), db_.get(), room); });
    std::thread tb([&] { b = GetOrCreateSelfIndexID(Context(), db_.get(), room); });
    ta.join();
    tb.join();
    // Both calls must succeed; the thread whose insert comes second has to return the stored id
    // and not an error.
    ASSERT_TRUE(a && b) << (a ? "" : a.error().Message()) << (b ? "" : b.error().Message());
    EXPECT_EQ(*a, *b);
    EXPECT_NE(*a, 0u);
    // A later call reads the same id back and does not make a new one.
    EXPECT_EQ(*GetOrCreateSelfIndexID(Context(), db_.get(), room), *a);
  }
  EXPECT_EQ(GetOrCreateSelfIndexID(Context(), nullptr, "r").error().Message(), "GetOrCreateSelfIndexID: nil db");
  EXPECT_EQ(GetOrCreateSelfIndexID(Context(), db_.get(), "").error().Message(), "GetOrCreateSelfIndexID: empty roomID");

  auto remoteRows = [&] { return scalar("SELECT count(*) FROM remote_files WHERE peer_device_id = 'p'"); };
  auto addRemote = [&] {
    exec("INSERT INTO remote_files (remote_sequence, room_id, peer_device_id, peer_index_id, rel_path, "
         "rel_path_lower, type, mtime, version_vector, received_at) VALUES (3, 'r', 'p', 1, 'x', 'x', 0, 1, '[]', 1)");
  };
  struct Step {
    const char* name;
    uint64_t announced;
    int64_t wantRows;
    int64_t wantMark;
  };
  // The mark is 9 after the first step because the test writes it there. The same id announced
  // again keeps the stored row and the mark. A changed id means the peer's old index no longer
  // counts, so its rows are removed and the mark returns to 0, from where everything is to be
  // received again.
  const Step steps[] = {
      {"new peer", 0x8000000000000005ull, 1, 9},
      {"same id", 0x8000000000000005ull, 1, 9},
      {"changed id", 42, 0, 0},
  };
  // Inserted before the first handshake, which shows that meeting a new peer does not remove rows
  // already stored for it.
  addRemote();
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock_->Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ReconcilePeerIndex(Context(), db_.get(), "r", "p", s.announced, clock_.get()));
    if (std::string(s.name) == "new peer") exec("UPDATE index_ids SET last_seen_remote_sequence = 9 WHERE device_id = 'p'");
    EXPECT_EQ(remoteRows(), s.wantRows);
    // SQLite integers are signed, so 0x8000000000000005 comes back negative; the cast restores the
    // announced value before comparing.
    EXPECT_EQ(static_cast<uint64_t>(scalar("SELECT index_id FROM index_ids WHERE device_id = 'p'")), s.announced);
    EXPECT_EQ(scalar("SELECT last_seen_remote_sequence FROM index_ids WHERE device_id = 'p'"), s.wantMark);
    // The handshake time, in nanoseconds, moves at each step, even when the id is unchanged.
    EXPECT_EQ(scalar("SELECT last_handshake_at FROM index_ids WHERE device_id = 'p'"),
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count());
  }
  // An id with the highest bit set is stored negative.
  ASSERT_TRUE(ReconcilePeerIndex(Context(), db_.get(), "r", "q", ~0ull));
  EXPECT_EQ(scalar("SELECT index_id FROM index_ids WHERE device_id = 'q'"), -1);
  EXPECT_EQ(ReconcilePeerIndex(Context(), db_.get(), "r", "", 1).error().Message(),
            "ReconcilePeerIndex: empty roomID or peerDeviceID");

  // The received-sequence mark of a peer whose rows end below it.
  addRemote();
  // Peer p has one row with sequence 3 under a mark of 9, so entries 4 to 9 may be lost and its
  // mark is reset to 0. Peer q has no rows at all, and its mark stays at 9.
  exec("UPDATE index_ids SET last_seen_remote_sequence = 9 WHERE device_id IN ('p', 'q')");
  ASSERT_TRUE(RecoverFromIndexIDLoss(Context(), db_.get(), "r"));
  EXPECT_EQ(scalar("SELECT last_seen_remote_sequence FROM index_ids WHERE device_id = 'p'"), 0);
  EXPECT_EQ(scalar("SELECT last_seen_remote_sequence FROM index_ids WHERE device_id = 'q'"), 9);
}

TEST_F(IndexIDTest, BuildIndexUpdate) {
  auto empty = BuildIndexUpdate(Context(), db_.get(), "r", 0);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_EQ(empty->IndexID, *GetOrCreateSelfIndexID(Context(), db_.get(), "r"));
  // An update without entries writes files as null, not as an empty list.
  EXPECT_EQ(*MarshalPayload(*empty), fmt::format(R"({{"room_id":"r","index_id":{},"files":null}})", empty->IndexID));

  ownRow("r", "a.txt", testing::hex64('a'), 3, R"([{"id":"me","v":1}])");
  // This row and the next three probe what goes into the index. Paths in the .pvsync folder,
  // .pvsync.part. files and rows with an unreadable vector are left out, while a deleted file is
  // sent so that peers learn of the deletion.
  ownRow("r", ".pvsync/state.db", testing::hex64('b'), 3, R"([{"id":"me","v":2}])");
  ownRow("r", "dir/.pvsync.part.x", testing::hex64('b'), 3, R"([{"id":"me","v":2}])");
  ownRow("r", "bad-vector", testing::hex64('c'), 3, "not json");
  ownRow("r", "gone.txt", "", 0, R"([{"id":"me","v":4}])", true);
  ownRow("other", "x", testing::hex64('d'), 1, "[]");
  exec("INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, mtime, version_vector) "
       "VALUES ('r', 'peer', 'theirs', 'theirs', 0, 1, '[]')");
  auto all = BuildIndexUpdate(Context(), db_.get(), "r", 0);
  ASSERT_TRUE(all);
  // Of the seven rows, two remain: the other room's row and the one that belongs to another device
  // are left out as well.
  ASSERT_EQ(all->Files.size(), 2u);
  EXPECT_EQ(all->Files[0].RelPath, "a.txt");
  EXPECT_EQ(all->Files[1].RelPath, "gone.txt");
  EXPECT_TRUE(all->Files[1].IsDeleted);
  EXPECT_EQ(all->Files[1].SHA256, "");
  EXPECT_LT(all->Files[0].Sequence, all->Files[1].Sequence);
  // The given sequence is not included, so passing that of a.txt returns gone.txt alone.
  auto since = BuildIndexUpdate(Context(), db_.get(), "r", all->Files[0].Sequence);
  ASSERT_EQ(since->Files.size(), 1u);
  EXPECT_EQ(since->Files[0].RelPath, "gone.txt");
  EXPECT_EQ(BuildIndexUpdate(Context(), nullptr, "r", 0).error().Message(), "BuildIndexUpdate: nil db");
  EXPECT_EQ(BuildIndexUpdate(Context(), db_.get(), "", 0).error().Message(), "BuildIndexUpdate: empty roomID");
}

// Changes since a change value: the entries changed after it in change
// order, an edit of an old entry included; skipped rows still move the
// value read, so they are not read again.
TEST_F(IndexIDTest, OwnIndexChangesSinceAValue) {
  ownRow("r", "a.txt", testing::hex64('a'), 3, "[]");
  ownRow("r", "b.txt", testing::hex64('b'), 3, "[]");
  int64_t upTo = 0;
  ASSERT_TRUE(BuildIndexUpdate(Context(), db_.get(), "r", 0, &upTo));
  // Two inserts have moved the change value to 2, and asking for changes after 2 then finds
  // nothing.
  EXPECT_EQ(upTo, 2);
  auto none = BuildOwnIndexChanges(Context(), db_.get(), "r", upTo);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->payload.Files.empty());
  EXPECT_EQ(none->upTo, upTo);

  // The statement sets just the digest, so the database itself has to give the row a new change
  // value. Without that, edits of older entries would not be sent.
  exec("UPDATE local_files SET sha256 = '" + testing::hex64('c') + "' WHERE rel_path = 'a.txt'");
  ownRow("r", "c.txt", testing::hex64('d'), 3, "[]");
  ownRow("r", ".pvsync/state.db", testing::hex64('e'), 3, "[]");
  ownRow("other", "x", testing::hex64('f'), 1, "[]");
  auto changed = BuildOwnIndexChanges(Context(), db_.get(), "r", upTo);
  ASSERT_TRUE(changed);
  std::vector<std::string> paths;
  for (const auto& f : changed->payload.Files) paths.push_back(f.RelPath);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(changed->payload.Files[0].SHA256, testing::hex64('c'));
  EXPECT_EQ(changed->payload.IndexID, *GetOrCreateSelfIndexID(Context(), db_.get(), "r"));
  // The edit took 3, c.txt took 4 and the skipped .pvsync row took 5. Returning 4 would make the
  // next call read that skipped row again.
  EXPECT_EQ(changed->upTo, 5);
  EXPECT_TRUE(BuildOwnIndexChanges(Context(), db_.get(), "r", changed->upTo)->payload.Files.empty());
  EXPECT_EQ(BuildOwnIndexChanges(Context(), nullptr, "r", 0).error().Message(), "BuildOwnIndexChanges: nil db");
}

class CounterTest : public SyncDB {};

TEST_F(CounterTest, RestoreAndRejoin) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> rows;  // vector, deleted
    uint64_t want;
  };
  // The counter resumes at the highest value stored under me, deleted rows included: 4 and 9 give
  // 9, and the 30 that belongs to x is ignored. Missing out the deleted row would hand out 5 to 9
  // a second time.
  const Case cases[] = {
      {"no rows", {}, 0},
      {"own counters 4 and 9, one deleted", {{R"([{"id":"me","v":4}])", false}, {R"([{"id":"me","v":9},{"id":"x","v":30}])", true}}, 9},
      {"unreadable row skipped", {{"oops", false}, {R"([{"id":"me","v":2}])", false}}, 2},
      {"other devices only", {{R"([{"id":"x","v":5}])", false}}, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "room" + std::to_string(n++);
    int i = 0;
    // Rows are stored under device self, while the counter is looked up by the id inside the
    // vector, here me.
    for (const auto& [vv, del] : c.rows) ownRow(room, "f" + std::to_string(i++), testing::hex64('a'), 1, vv, del);
    auto counter = RestoreLocalCounterFromDB(Context(), db_.get(), room, "me");
    ASSERT_TRUE(counter) << counter.error().Message();
    // Peek does not move the counter, so the Next after it gives exactly one more.
    EXPECT_EQ((*counter)->Peek(), c.want);
    EXPECT_EQ((*counter)->Next(), c.want + 1);
  }
  EXPECT_EQ(RestoreLocalCounterFromDB(Context(), nullptr, "r", "me").error().Message(),
            "RestoreLocalCounterFromDB: nil db");
  EXPECT_EQ(RestoreLocalCounterFromDB(Context(), db_.get(), "r", "").error().Message(),
            "RestoreLocalCounterFromDB: empty roomID or selfDeviceID");

  // Stamps up to 9, then the room is left and purged, then joined again with
  // the same device id: the next stamp is above 9, so a peer that holds the
  // old version takes the new edit.
  auto counter = *RestoreLocalCounterFromDB(Context(), db_.get(), "R", "me");
  Vector v;
  for (int k = 0; k < 9; k++) v = v.Update("me", *counter);
  // The row carries the vector me:9, which the purge can read before it removes the row.
  ownRow("R", "doc.txt", testing::hex64('a'), 1, v.MarshalJSON());
  const Vector peerHolds = v;
  ASSERT_TRUE(db_->PurgeRoom(Context(), "R"));
  EXPECT_EQ(scalar("SELECT count(*) FROM local_files WHERE room_id = 'R'"), 0);
  auto again = RestoreLocalCounterFromDB(Context(), db_.get(), "R", "me");
  ASSERT_TRUE(again);
  // The rows are gone, so the 9 has to come from a mark kept outside local_files.
  EXPECT_EQ((*again)->Peek(), 9u);
  // Starting again from 0 would stamp me:1, which compares as older than the me:9 the peer holds,
  // and the edit would lose.
  const Vector edit = Vector{}.Update("me", **again);
  EXPECT_EQ(edit.CounterValue("me"), 10u);
  EXPECT_EQ(edit.Compare(peerHolds), Ordering::Greater);

  // Stamps after the last start still reach the mark through the purge, and
  // SaveLocalCounterMark raises it directly.
  for (int k = 0; k < 5; k++) (void)(*again)->Next();
  ownRow("R", "doc.txt", testing::hex64('b'), 1, Vector{}.SetExplicit("me", (*again)->Peek()).MarshalJSON());
  ASSERT_TRUE(db_->PurgeRoom(Context(), "R"));
  EXPECT_EQ((*RestoreLocalCounterFromDB(Context(), db_.get(), "R", "me"))->Peek(), 15u);
  // This value does not fit a signed 64-bit integer, so it shows that the mark survives storage in
  // the upper half of the unsigned range.
  localCounter high(1ull << 63);
  ASSERT_TRUE(SaveLocalCounterMark(Context(), db_.get(), "R", "me", high));
  EXPECT_EQ((*RestoreLocalCounterFromDB(Context(), db_.get(), "R", "me"))->Peek(), 1ull << 63);
  // Saving a lower counter must leave the mark alone. In a signed comparison the stored value
  // would be negative and 3 would wrongly win.
  localCounter low(3);
  ASSERT_TRUE(SaveLocalCounterMark(Context(), db_.get(), "R", "me", low));
  EXPECT_EQ((*RestoreLocalCounterFromDB(Context(), db_.get(), "R", "me"))->Peek(), 1ull << 63);
}

}  // namespace
}  // namespace pelorvane::folder
