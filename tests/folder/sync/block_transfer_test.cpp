// Block keys, the chunk relay over a real PostgreSQL, block serving and the
// block download between two engines of one room.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "block_fixture.h"
#include "core/pgrelay/pg_manager.h"
#include "folder/store/part_file.h"
#include "support/eventually.h"

namespace pelorvane::folder {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using Verdict = pelorvane::testing::FolderSignalRelay::Verdict;
using testing::BlockRoom;
using testing::blockSha;
using testing::body;
using testing::CaptureTransport;

// One transfer block, 131072 bytes. The serving cases show that a block index must go with the
// offset index * B, and that a request for 2 * B is refused.
constexpr int64_t B = 128 * 1024;

// The ID mixes upper and lower case and the path holds characters that some encoders escape, so
// the pinned key below also catches a change in how such text is treated.
RequestPayload sampleRequest() {
  RequestPayload r;
  r.RequestID = "0123456789abcdef0123456789ABCDEF";
  r.TransferID = std::string(64, 'e');
  r.RoomID = "room-1";
  r.RelPath = "docs/a<b>&c.txt";
  r.BlockIndex = 3;
  r.BlockOffset = 3 * B;
  r.BlockSize = B;
  r.FileSHA256 = std::string(64, 'f');
  return r;
}

TEST(BlockKeys, Golden) {
  // The key is "fs" followed by 40 hex digits, 42 characters in all. It names the room's table, so
  // a changed result would make devices look in different tables.
  EXPECT_EQ(ContentGroupKey("room-1"), "fs2cb5ddf410150fdff33e0d2840a0481f82a53303");
  EXPECT_EQ(ContentGroupKey("room-1").size(), 42u);
  const auto r = sampleRequest();
  const std::string key = RequestedBlockGroupKey("dev-a", "dev-b", r);
  // The server and the downloader each work this key out for themselves from the request. A fixed
  // value catches a change that both sides of a single build would make together and so not
  // notice.
  EXPECT_EQ(key, "18a95e49c70bc23d65ed7f5a6c67328c599567c9e3117b8594e2c92fffda51ad");
  auto other = r;
  // The transfer ID has no part in the key, while the request ID does: asking again for the same
  // block under a new ID leads to a different group.
  other.TransferID.clear();
  EXPECT_EQ(RequestedBlockGroupKey("dev-a", "dev-b", other), key);
  other.RequestID[0] = '1';
  EXPECT_NE(RequestedBlockGroupKey("dev-a", "dev-b", other), key);
  // The order of the devices counts, with the serving device first and the requester second.
  EXPECT_NE(RequestedBlockGroupKey("dev-b", "dev-a", r), key);

  auto id = newBlockRequestID();
  ASSERT_TRUE(id);
  EXPECT_TRUE(validBlockRequestID(*id));
  // The lambda lower-cases a copy and compares, so generated IDs must be in lower case already.
  // The validator is wider and takes upper-case digits too.
  EXPECT_EQ(*id, [&] { auto s = *id; for (auto& c : s) c = char(std::tolower(c)); return s; }());
  EXPECT_TRUE(validBlockRequestID(std::string(32, 'A')));
  EXPECT_FALSE(validBlockRequestID(std::string(31, 'a')));
  EXPECT_FALSE(validBlockRequestID(std::string(33, 'a')));
  EXPECT_FALSE(validBlockRequestID(std::string(31, 'a') + "g"));
}

TEST_F(BlockRoom, ChunkRelayAndContentErrors) {
  pgChunkRelay relay(store_, "room");
  const std::string group(64, 'c');
  PolledBlock got;
  auto st = relay.PollBlock(group, "b", B, got);
  ASSERT_FALSE(st);
  // An empty group is reported as pending, an error that stands apart from "not ready", and index
  // -1 says that no row was seen.
  EXPECT_TRUE(errors::Is(st.error(), ErrContentPending));
  EXPECT_EQ(got.index, -1);
  const std::string data = "block bytes";
  ASSERT_TRUE(relay.UploadBlock(group, "b", 4, ByteView(data)));
  ASSERT_TRUE(relay.UploadBlock(group, "b", 4, ByteView(data)));  // overwritten, not doubled
  // Rows are stored under the group and the "b" argument joined by a dot. Each pair is the block
  // index and the stored length, here 4 and 11 bytes.
  auto rows = server_->ChunkRows(ContentGroupKey("room"), group + ".b");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::pair<int64_t, int64_t>>{{4, int64_t(data.size())}}));
  ASSERT_TRUE(relay.PollBlock(group, "b", B, got));
  EXPECT_EQ(got.index, 4);
  EXPECT_EQ(std::string(got.data.begin(), got.data.end()), data);
  // A row longer than the bound is never fetched, but named.
  EXPECT_FALSE(relay.PollBlock(group, "b", 3, got));
  EXPECT_EQ(got.index, 4);
  ASSERT_TRUE(relay.DeleteBlock(group, "b", 4));
  ASSERT_TRUE(relay.DeleteBlock(group, "b", 4));  // gone: no error

  struct NotReady {
    const char* name;
    pgChunkRelay relay;
  } notReady[] = {
      {"empty room", pgChunkRelay(store_, "")},
      {"no store", pgChunkRelay(nullptr, "room")},
      {"never connected", pgChunkRelay(std::make_shared<core::PGManager>(server_->URL()), "room")},
  };
  // None of these three relays can reach a usable table, and all three operations must say so in
  // the same way.
  for (auto& c : notReady) {
    SCOPED_TRACE(c.name);
    auto p = c.relay.PollBlock(group, "b", B, got);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "同步传输尚未准备完成，请稍后重试");
    // On the first pass got still holds index 4 from the oversized poll, so this also shows that a
    // failed poll resets the index instead of leaving an old one behind.
    EXPECT_EQ(got.index, -1);
    EXPECT_TRUE(errors::Is(c.relay.UploadBlock(group, "b", 0, ByteView(data)).error(), ErrContentNotReady));
    EXPECT_TRUE(errors::Is(c.relay.DeleteBlock(group, "b", 0).error(), ErrContentNotReady));
  }

  // The room's table missing on the server: not ready.
  ASSERT_TRUE(server_->DropChunkTable(ContentGroupKey("room")));
  st = relay.PollBlock(group, "b", B, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrContentNotReady));
  EXPECT_TRUE(errors::Is(relay.UploadBlock(group, "b", 0, ByteView(data)).error(), ErrContentNotReady));
  // The table is put back so that the closed-store checks below meet a closed store and not a
  // missing table.
  ASSERT_TRUE(server_->CreateChunkTable(ContentGroupKey("room")));

  // A closed store: the unbound relay is not ready, one bound to the
  // folder-content pool gets the closed pool's error.
  auto bound = relay.WithContext(Context::Background());
  // The upload shows that the bound relay works while the store is open; the failure after Close()
  // then comes from the closing alone.
  ASSERT_TRUE(bound->UploadBlock(group, "b", 0, ByteView(data)));
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(errors::Is(relay.PollBlock(group, "b", B, got).error(), ErrContentNotReady));
  st = bound->PollBlock(group, "b", B, got);
  ASSERT_FALSE(st);
  // This is the text that block_errors_test.cpp expects for content_unavailable, not the one for
  // content_not_ready.
  EXPECT_EQ(st.error().Message(), "同步传输暂不可用，请稍后重试");
}

TEST_F(BlockRoom, Serving) {
  // One and a half blocks, 196608 bytes: block 0 holds 131072 and block 1 the remaining 65536.
  // Offset 2 * B therefore lies past the end.
  const std::string content = body(B + B / 2);
  offer("s.bin", content);
  std::filesystem::create_directories(tmp_ / "a/.pvsync");
  // The internal file really exists, so the ".pvsync/x" case is refused for its path and not
  // because the file is missing.
  std::ofstream(tmp_ / "a/.pvsync/x") << "internal";
  auto base = [&] {
    RequestPayload r;
    r.RequestID = std::string(32, 'd');
    r.TransferID = std::string(64, 'a');
    r.RoomID = "room";
    r.RelPath = "s.bin";
    r.BlockSize = B;
    r.FileSHA256 = blockSha(content);
    return r;
  };
  struct Case {
    const char* name;
    // Changes a valid request in place, so each case departs from base() only in what its name
    // says.
    std::function<void(RequestPayload&)> req;
    // These go into the envelope only. The handler is told throughout that the peer is dev-b, so
    // "another sender" means an envelope whose sender differs from the connected peer.
    std::string from = "dev-b", to = "dev-a";
    const char* answer;  // nullptr: refused unanswered; "": served
    int64_t rowBytes = 0;
    bool relay = true;
  } cases[] = {
      {"first block", [](RequestPayload&) {}, "dev-b", "dev-a", "", B},
      {"short last block", [](RequestPayload& r) { r.BlockIndex = 1, r.BlockOffset = B; }, "dev-b", "dev-a", "",
       B / 2},
      {"no transfer id", [](RequestPayload& r) { r.TransferID.clear(); }, "dev-b", "dev-a", "", B},
      {"upper-case transfer id", [](RequestPayload& r) { r.TransferID = std::string(64, 'A'); }, "dev-b", "dev-a",
       nullptr},
      {"bad request id", [](RequestPayload& r) { r.RequestID = "x"; }, "dev-b", "dev-a", nullptr},
      {"another room", [](RequestPayload& r) { r.RoomID = "other"; }, "dev-b", "dev-a", nullptr},
      {"another addressee", [](RequestPayload&) {}, "dev-b", "dev-c", nullptr},
      {"another sender", [](RequestPayload&) {}, "dev-c", "dev-a", nullptr},
      {"offset past the end", [](RequestPayload& r) { r.BlockIndex = 2, r.BlockOffset = 2 * B; }, "dev-b", "dev-a",
       "file_unavailable"},
      {"unaligned offset", [](RequestPayload& r) { r.BlockOffset = B / 2; }, "dev-b", "dev-a", "file_unavailable"},
      {"negative offset", [](RequestPayload& r) { r.BlockOffset = -B; }, "dev-b", "dev-a", "file_unavailable"},
      {"two blocks at once", [](RequestPayload& r) { r.BlockSize = 2 * B; }, "dev-b", "dev-a", "file_unavailable"},
      {"above 16 MiB", [](RequestPayload& r) { r.BlockSize = kMaxBlockBytes + 1; }, "dev-b", "dev-a",
       "file_unavailable"},
      {"negative size", [](RequestPayload& r) { r.BlockSize = -1; }, "dev-b", "dev-a", "file_unavailable"},
      {"another version", [](RequestPayload& r) { r.FileSHA256 = std::string(64, '0'); }, "dev-b", "dev-a",
       "file_busy"},
      {"missing file", [](RequestPayload& r) { r.RelPath = "gone.bin"; }, "dev-b", "dev-a", "file_unavailable"},
      {"internal path", [](RequestPayload& r) { r.RelPath = ".pvsync/x"; }, "dev-b", "dev-a", "file_unavailable"},
      {"no relay", [](RequestPayload&) {}, "dev-b", "dev-a", "content_not_ready", 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = base();
    // A fresh ID per case gives each its own block group, so rows left by an earlier case can't be
    // counted in this one. It is set before c.req runs, or the "bad request id" case would be
    // overwritten.
    req.RequestID = fmt::format("{:032x}", ++n);
    c.req(req);
    *relayOn_ = c.relay;
    // Taken before the request, to compare with the count after a refusal for want of a relay.
    const int64_t history = scalarIn(*dbA_, "SELECT COUNT(*) FROM transfer_history");
    auto env = NewEnvelope(kTypeRequest, "room", c.from, c.to, req);
    ASSERT_TRUE(env);
    CaptureTransport t;
    auto st = a_->handleBlockRequest(ctx(), t, *env, "dev-b");
    *relayOn_ = true;
    // A request that is malformed or addressed wrongly ends in an error status and sends nothing,
    // so the asker gets no hint of what was wrong.
    if (!c.answer) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "invalid content request");
      EXPECT_TRUE(t.sent.empty());
      continue;
    }
    // A well-formed request for content that can't be given counts as handled: the status is Ok
    // and the reason travels in the response's Error field.
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_EQ(t.sent.size(), 1u);
    EXPECT_EQ(t.sent[0].Type, kTypeResponse);
    EXPECT_EQ(t.sent[0].ToDevice, "dev-b");
    ResponsePayload resp;
    ASSERT_TRUE(DecodePayload(&t.sent[0], &resp));
    EXPECT_EQ(resp.Error, c.answer);
    // The answer repeats the request's ID and block index, which the downloader's waiters need to
    // match it to the request.
    EXPECT_EQ(resp.RequestID, req.RequestID);
    EXPECT_EQ(resp.BlockIndex, req.BlockIndex);
    // Worked out from the request for refused cases too, to prove that a refusal left no row under
    // the key the downloader would poll.
    const std::string group = RequestedBlockGroupKey("dev-a", "dev-b", req);
    auto rows = server_->ChunkRows(ContentGroupKey("room"), group + ".b");
    ASSERT_TRUE(rows);
    if (std::string(c.answer).empty()) {
      EXPECT_EQ(resp.ChunksGroupKey, group);
      // Exactly one row, with the requested index and the real byte count. For the short last
      // block that is index 1 with 65536 bytes, so the block isn't padded to B.
      EXPECT_EQ(*rows, (std::vector<std::pair<int64_t, int64_t>>{{req.BlockIndex, c.rowBytes}}));
    } else {
      EXPECT_EQ(resp.ChunksGroupKey, "");
      EXPECT_TRUE(rows->empty());
    }
    if (!c.relay) {
      // A request that can't be served for lack of a relay leaves no entry in the transfer
      // history.
      EXPECT_EQ(scalarIn(*dbA_, "SELECT COUNT(*) FROM transfer_history"), history);
    }
  }
}

TEST_F(BlockRoom, ServedFileIsReadAboutOnce) {
  // Sixty-four whole blocks, 8 MiB, large enough that reading the whole file again for every block
  // would far exceed the limits below.
  const std::string content = body(64 * B, 'k');
  offer("big.bin", content);
  auto serveAll = [&](int blocks) {
    for (int i = 0; i < blocks; i++) {
      RequestPayload r;
      // The block count is part of the number, so the two calls use separate IDs: 64000 to 64063
      // for 64 blocks, then 2000 and 2001 for two.
      r.RequestID = fmt::format("{:032x}", i + 1000 * blocks);
      r.RoomID = "room";
      r.RelPath = "big.bin";
      r.BlockIndex = i;
      r.BlockOffset = i * B;
      r.BlockSize = B;
      r.FileSHA256 = blockSha(content);
      auto env = NewEnvelope(kTypeRequest, "room", "dev-b", "dev-a", r);
      CaptureTransport t;
      ASSERT_TRUE(a_->handleBlockRequest(ctx(), t, *env, "dev-b"));
      ResponsePayload resp;
      ASSERT_TRUE(DecodePayload(&t.sent.at(0), &resp));
      ASSERT_EQ(resp.Error, "") << i;
    }
  };
  serveAll(64);
  // One whole-file check and the 64 ranges, against 64 whole reads.
  EXPECT_LE(a_->servedBytesRead(), 2 * content.size());
  EXPECT_EQ(a_->servedDigestCount(), 1u);
  // Rewritten (same bytes, new times): checked again once.
  std::this_thread::sleep_for(10ms);
  // The digest stays the same, so requests still name the right version. Only the file's times
  // differ, and those alone must make the server check it again.
  std::ofstream(tmp_ / "a/big.bin", std::ios::binary | std::ios::trunc) << content;
  const uint64_t before = a_->servedBytesRead();
  serveAll(2);
  // At least one full read proves that the new times were noticed. At most one full read plus the
  // two blocks, 8650752 bytes, proves that the check wasn't repeated for the second block.
  EXPECT_GE(a_->servedBytesRead() - before, content.size());
  EXPECT_LE(a_->servedBytesRead() - before, content.size() + 2 * B);
}

TEST_F(BlockRoom, Downloads) {
  const std::string table = "transfer_" + ContentGroupKey("room");
  struct Outcome {
    std::string state, error;
    int attempts;
  };
  // The attempts query has no WHERE clause, so this helper is meant for cases with a single row in
  // the queue.
  auto outcome = [&] { return Outcome{row("state"), row("error_msg"), int(scalar("SELECT attempts FROM download_queue"))}; };
  auto blockIndexes = std::make_shared<std::vector<int64_t>>();
  // Builds a relay filter that notes the block index of each request b sends and gives every
  // message the same verdict. The list is shared by pointer, so a filter and the case body see the
  // same one.
  auto record = [blockIndexes](Verdict v) {
    return [blockIndexes, v](int side, const MessageEnvelope& env) {
      RequestPayload r;
      if (side == 1 && env.Type == kTypeRequest && DecodePayload(&env, &r)) blockIndexes->push_back(r.BlockIndex);
      return v;
    };
  };
  auto writePart = [&](const std::string& rel, const std::string& sha, const std::string& bytes) {
    // The part is opened under the path and the first eight characters of the digest. The drain
    // finds it again by these, so a part written for another version would not be resumed.
    auto p = b_->FS()->OpenPart(rel, sha.substr(0, 8));
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->WriteAt(bytes.data(), bytes.size(), 0));
    ASSERT_TRUE((*p)->Close());
  };

  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"0-byte file asks one empty block",
       [&] {
         // The filter goes in before the drain starts, so that the very first request is recorded.
         relay_.setFilter(record(Verdict::Deliver));
         offer("empty.txt", "");
         drain();
         EXPECT_EQ(row("state"), "done") << row("error_msg");
         EXPECT_EQ(*blockIndexes, std::vector<int64_t>{0});
         // fileB() also returns an empty string for a missing file, so only this check proves that
         // the empty file was installed.
         EXPECT_TRUE(std::filesystem::exists(tmp_ / "b/empty.txt"));
         EXPECT_EQ(fileB("empty.txt"), "");
       }},
      {"a part file resumes from its whole blocks, or restarts when beyond the length",
       [&] {
         // resume.bin has five blocks and a part of two and a half: the half block is thrown away
         // and asking starts at block 2. long.bin has three blocks, but its part of 3 * B + 7
         // bytes is longer than the file, so none of it is kept and asking starts at block 0.
         struct Part {
           const char* rel;
           int64_t size;
           std::function<std::string(const std::string&)> part;
           std::vector<int64_t> asked;
         } parts[] = {
             {"resume.bin", 5 * B - 1000, [](const std::string& c) { return c.substr(0, 2 * B + B / 2); }, {2, 3, 4}},
             {"long.bin", 2 * B + 10, [](const std::string&) { return std::string(3 * B + 7, 'x'); }, {0, 1, 2}},
         };
         for (const auto& p : parts) {
           SCOPED_TRACE(p.rel);
           blockIndexes->clear();
           const std::string c = body(p.size, p.rel[0]);
           writePart(p.rel, blockSha(c), p.part(c));
           relay_.setFilter(record(Verdict::Deliver));
           offer(p.rel, c);
           drain();
           EXPECT_EQ(row("state"), "done") << row("error_msg");
           EXPECT_EQ(*blockIndexes, p.asked);
           EXPECT_EQ(fileB(p.rel), c);
           EXPECT_TRUE(partsB().empty());
           // row() looks at the oldest entry, so the finished row has to go before the second file
           // is checked.
           exec("DELETE FROM download_queue");
         }
       }},
      {"the success answer wakes the poll before its 40 ms",
       [&] {
         // Holding the request makes the first poll find nothing, which forces the drain into its
         // wait.
         relay_.setFilter([](int side, const MessageEnvelope& env) {
           return side == 1 && env.Type == kTypeRequest ? Verdict::Hold : Verdict::Deliver;
         });
         offer("wake.txt", "woken");
         auto running = std::async(std::launch::async, [&] { drain(); });
         // Polled once, now waiting on the fake clock, which never moves.
         ASSERT_TRUE(clock_->WaitForTimers(1));
         // Letting the request go makes a store the block and answer. As the clock stands still,
         // the poll interval can't run out, and get() returns only if the answer itself wakes the
         // drain.
         relay_.releaseHeld();
         running.get();
         EXPECT_EQ(row("state"), "done") << row("error_msg");
         EXPECT_EQ(fileB("wake.txt"), "woken");
       }},
      {"file_busy defers and gives the attempt back",
       [&] {
         offer("busy.txt", "indexed version");
         // Only the disk file changes; a's index and the request keep the old digest. The server
         // sees that the content no longer matches and answers file_busy.
         std::ofstream(tmp_ / "a/busy.txt", std::ios::trunc) << "edited since the scan";
         drain();
         auto o = outcome();
         EXPECT_EQ(o.state, "queued");
         EXPECT_EQ(o.error, "file_busy");
         // A busy source isn't held against the download, so it doesn't use up the limited number
         // of attempts.
         EXPECT_EQ(o.attempts, 0);
         EXPECT_FALSE(std::filesystem::exists(tmp_ / "b/busy.txt"));
       }},
      {"15 s without a block, then another online source",
       [&] {
         // The row is queued for dev-a, with dev-c as the second online holder that it can move
         // to.
         offer("slow.txt", "content", {"dev-a", "dev-c"});
         relay_.setFilter(record(Verdict::Drop));
         auto running = std::async(std::launch::async, [&] { drain(); });
         const TimePoint start = clock_->Now();
         while (running.wait_for(1ms) != std::future_status::ready) {
           // The clock moves only while the drain has a timer pending, so the elapsed time
           // measures its waiting and not how fast the threads run.
           if (clock_->PendingTimers() > 0) clock_->Advance(1s);
         }
         EXPECT_GE(clock_->Now() - start, 15s);
         // The block is asked for once and not repeated during the wait. The row then returns to
         // the queue under dev-c, for a drain of that peer to pick up.
         EXPECT_EQ(*blockIndexes, std::vector<int64_t>{0});
         EXPECT_EQ(row("state"), "queued");
         EXPECT_EQ(row("peer_device_id"), "dev-c");
       }},
      {"requests lost together cost one wait: the next files ask again",
       [&] {
         // The peer went away with the first file's request and the two asked
         // ahead of it; what is asked after that arrives.
         for (const char* rel : {"lost1.txt", "lost2.txt", "lost3.txt"}) offer(rel, std::string("body of ") + rel);
         auto dropped = std::make_shared<std::atomic<int>>(0);
         relay_.setFilter([dropped](int side, const MessageEnvelope& env) {
           if (side != 1 || env.Type != kTypeRequest) return Verdict::Deliver;
           // The counter takes in every request from b, and the old value decides: 0, 1 and 2 are
           // dropped, 3 and later get through.
           return (*dropped)++ < 3 ? Verdict::Drop : Verdict::Deliver;
         });
         auto running = std::async(std::launch::async, [&] { drain(); });
         const TimePoint start = clock_->Now();
         while (running.wait_for(1ms) != std::future_status::ready) {
           if (clock_->PendingTimers() > 0) clock_->Advance(1s);
         }
         EXPECT_EQ(dropped->load(), 5);  // three lost, two asked again
         // One lost request costs about 15 s. Waiting out all three in turn would take about 45 s,
         // so staying below 30 s means that only the first was waited out.
         EXPECT_LT(clock_->Now() - start, 30s) << "each lost request was waited out";
         EXPECT_EQ(fileB("lost2.txt"), "body of lost2.txt");
         EXPECT_EQ(fileB("lost3.txt"), "body of lost3.txt");
         // The first file's wait ran out, so it isn't installed by this drain. The other two were
         // asked for again and arrived.
         EXPECT_FALSE(std::filesystem::exists(tmp_ / "b/lost1.txt"));
       }},
      {"a row longer than asked: four retry_pending, then failed",
       [&] {
         const std::string c = body(1000, 'l');
         // The filter plays a bad source: it stores a row one byte longer than asked under the key
         // that b polls, then drops the request so that a can't replace it with the right block.
         relay_.setFilter([&](int side, const MessageEnvelope& env) {
           RequestPayload r;
           if (side != 1 || env.Type != kTypeRequest || !DecodePayload(&env, &r)) return Verdict::Deliver;
           const std::string longer(size_t(r.BlockSize + 1), 'z');
           EXPECT_TRUE(pgChunkRelay(store_, "room")
                           .UploadBlock(RequestedBlockGroupKey("dev-a", "dev-b", r), "b", r.BlockIndex,
                                        ByteView(longer)));
           return Verdict::Drop;
         });
         offer("wrong.bin", c);
         // Attempts 1 to 4 put the row back in the queue as retry_pending; the fifth marks it
         // failed and keeps the real reason in error_msg.
         for (int attempt = 1; attempt <= 5; attempt++) {
           SCOPED_TRACE(attempt);
           drain();
           auto o = outcome();
           EXPECT_EQ(o.attempts, attempt);
           if (attempt < 5) {
             EXPECT_EQ(o.state, "queued");
             EXPECT_EQ(o.error, "retry_pending");
           } else {
             EXPECT_EQ(o.state, "failed");
             EXPECT_EQ(o.error, "downloaded content changed: invalid block size");
           }
           // Both the bad row and the part file must be gone after every attempt, so that the next
           // one starts from nothing.
           EXPECT_EQ(server_->Scalar("SELECT count(*) FROM " + table).value_or("?"), "0");
           EXPECT_TRUE(partsB().empty());
           // Moves the clock past the retry delay, without which the next drain would not take the
           // row and the attempt count would stop rising.
           clock_->Advance(1h);
         }
       }},
      {"stop mid-block keeps the part file",
       [&] {
         const std::string c = body(3 * B, 's');
         blockIndexes->clear();
         relay_.setFilter([blockIndexes](int side, const MessageEnvelope& env) {
           RequestPayload r;
           if (side != 1 || env.Type != kTypeRequest || !DecodePayload(&env, &r)) return Verdict::Deliver;
           blockIndexes->push_back(r.BlockIndex);
           // Block 0 is served, while the requests for blocks 1 and 2 vanish. That leaves the
           // drain waiting with one whole block on disk.
           return r.BlockIndex == 0 ? Verdict::Deliver : Verdict::Drop;
         });
         offer("stop.bin", c);
         auto [stopCtx, stop] = WithCancel(ctx());
         auto running = std::async(std::launch::async, [&, c2 = stopCtx] { b_->drainDownloadsForPeer(c2, tB_, "dev-a"); });
         // Block 0 written; the others were asked for ahead of it and never answered.
         const bool written = Eventually([&] {
           auto parts = partsB();
           return parts.size() == 1 && std::filesystem::file_size(parts[0]) == uint64_t(B);
         });
         stop();
         running.get();
         ASSERT_TRUE(written);
         // Safe to read without a lock because get() has joined the drain that filled the list.
         EXPECT_EQ(*blockIndexes, (std::vector<int64_t>{0, 1, 2}));
         EXPECT_EQ(row("state"), "queued");
         auto parts = partsB();
         ASSERT_EQ(parts.size(), 1u);
         // Exactly the finished block survives the stop, which is what a later drain resumes from.
         EXPECT_EQ(std::filesystem::file_size(parts[0]), uint64_t(B));
         EXPECT_FALSE(std::filesystem::exists(tmp_ / "b/stop.bin"));
       }},
      {"a row that can never pass the guard is dropped once and holds no other peer's download",
       [&] {
         // Stored before entries without a digest were refused on receipt.
         run(*db_, "INSERT INTO remote_files (remote_sequence, room_id, peer_device_id, peer_index_id, rel_path, "
                   "rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, received_at) VALUES "
                   "(1, 'room', 'dev-h', 1, 'bad.txt', 'bad.txt', 0, '', 5, 1, '[{\"id\":\"dev-h\",\"v\":1}]', 0, 1)");
         // The digest is left empty, as in the stored row, so the entry can't pass however often
         // it is tried.
         FileInfo bad;
         bad.RelPath = "bad.txt";
         bad.Size = 5;
         ASSERT_TRUE(DiffAndEnqueueDownload(Context(), db_.get(), b_->downloadQueue(), "room", "dev-h", bad));
         // Queued for dev-a while the drain below runs for dev-h, so the two peers' work shares
         // one queue.
         offer("good.txt", "good");
         auto [stopCtx, stop] = WithCancel(ctx());
         std::atomic<bool> ended{false};
         auto hostile = std::async(std::launch::async, [&, c2 = stopCtx] {
           b_->drainDownloadsForPeer(c2, tB_, "dev-h");
           ended = true;
         });
         // Watches in real time whether the drain ends by itself. stop() follows in either case,
         // so a drain that keeps looping is ended and reported rather than hanging the test.
         const bool returned = Eventually([&] { return ended.load(); }, 20s);
         stop();
         hostile.get();
         EXPECT_TRUE(returned) << "the drain kept refusing the same row";
         // The row is removed and not marked failed, so it can't come up again in later drains.
         EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_queue WHERE rel_path = 'bad.txt'"), 0);
         drain();
         EXPECT_EQ(fileB("good.txt"), "good");
       }},
      {"a refusal with a passing cause is asked again, not dropped",
       [&] {
         offer("again.txt", "asked again");
         // For the first attempt b's own row says it has that very version.
         run(*db_, "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, "
                   "mtime, version_vector, is_deleted) VALUES ('room', 'self', 'again.txt', 'again.txt', 0, "
                   "'" + blockSha("other") + "', 5, 1, '" + Vector().SetExplicit("dev-a", 1).MarshalJSON() + "', 0)");
         drain();
         // The row stays queued, unlike the entry without a digest above, because the state that
         // blocks it can change.
         EXPECT_EQ(row("state"), "queued");
         EXPECT_EQ(row("error_msg"), "retry_pending");
         EXPECT_EQ(fileB("again.txt"), "");
         // With b's conflicting row gone and the clock past the retry delay, the same queue row
         // must now go through.
         run(*db_, "DELETE FROM local_files WHERE rel_path = 'again.txt'");
         clock_->Advance(1h);
         drain();
         EXPECT_EQ(fileB("again.txt"), "asked again");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blockIndexes->clear();
    c.run();
    // The cases share one fixture, so each leaves it clean. Some filters refer to locals of their
    // case and must not outlive it, row() needs an empty queue, and the stop case leaves a part
    // file that partsB() would count later.
    relay_.setFilter(nullptr);
    exec("DELETE FROM download_queue");
    for (const auto& p : partsB()) std::filesystem::remove(p);
  }
}

// The requests a drain keeps ahead: bounded by count and bytes, one per block.
TEST(BlockWindowTest, BoundsAndOneRequestPerBlock) {
  // Counts the calls to unwatch, to show when the window unregisters a request and when it leaves
  // that to the caller.
  int unwatched = 0;
  auto sent = [&](std::string transfer, int64_t index, int64_t size) {
    BlockWindow::Sent s;
    s.req.TransferID = std::move(transfer);
    s.req.BlockIndex = index;
    s.req.BlockSize = size;
    s.unwatch = [&] { unwatched++; };
    return s;
  };
  {
    BlockWindow w;
    EXPECT_TRUE(w.fits(BlockWindow::kMaxBytes));
    w.put(sent("t1", 0, BlockWindow::kMaxBytes - 10));
    // Ten bytes are left under the limit: 11 is too much, and 10 fills it exactly and is allowed.
    EXPECT_FALSE(w.fits(11));
    EXPECT_TRUE(w.fits(10));
    w.put(sent("t1", 0, 5));  // the same block again: the older request stops waiting
    EXPECT_EQ(unwatched, 1);
    // The replaced request's bytes are taken off again, so the total is that of the new one alone
    // and not the sum of both.
    EXPECT_EQ(w.bytes(), 5);
    // One t1 entry is already in, so the loop adds kMaxRequests - 1 entries for t2. The byte total
    // stays tiny, so the refusal that follows comes from the count.
    for (int64_t i = 1; w.size() < BlockWindow::kMaxRequests; i++) w.put(sent("t2", i, 1));
    EXPECT_FALSE(w.fits(0));
    ASSERT_TRUE(w.take("t1", 0));
    // Taking removes the entry, so a second take finds nothing, and the freed place lets another
    // request in.
    EXPECT_FALSE(w.take("t1", 0));
    EXPECT_TRUE(w.fits(0));
    auto left = w.takeIf([](const std::string& id) { return id == "t2"; });
    EXPECT_EQ(left.size(), BlockWindow::kMaxRequests - 1);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.bytes(), 0);
    EXPECT_EQ(unwatched, 1);  // taken out, not yet unregistered
    // Left in the window on purpose. When the scope ends, only this entry is unregistered; those
    // in left are not, so whoever takes a request out has to call its unwatch.
    w.put(sent("t3", 0, 1));
  }
  EXPECT_EQ(unwatched, 2);  // what a window still holds is unregistered with it
}

// One drain of a thousand small files and a few of several blocks, the
// serving side's answers held and let go in bursts: later files' requests go
// out while earlier ones wait, every block is asked for once, every file is
// installed once and identical, and the chunk store is left empty.
TEST_F(BlockRoom, AThousandFilesInOneDrainAskEachBlockOnce) {
  std::map<std::string, std::string> files;
  // line
  for (int i = 0; i < 1000; i++)
    files[fmt::format("d{}/f{}.txt", i % 10, i)] = body(100 + (i * 37) % 3000, char('a' + i % 20));
  // Sizes are 3 * B + 1, + 101 and + 201, so each has three full blocks and a short fourth one.
  // With the thousand single-block files that makes 1012 blocks.
  for (int i = 0; i < 3; i++) files[fmt::format("big{}.bin", i)] = body(3 * B + 100 * i + 1, char('b' + i));
  for (const auto& [rel, c] : files) offer(rel, c);

  std::mutex mu;
  std::map<std::pair<std::string, int64_t>, int> asked;
  size_t held = 0, mostHeld = 0;
  relay_.setFilter([&](int side, const MessageEnvelope& env) {
    RequestPayload r;
    if (side != 1 || env.Type != kTypeRequest || !DecodePayload(&env, &r)) return Verdict::Deliver;
    // The filter and the releasing thread both change held, so the counters share one lock.
    std::lock_guard l(mu);
    asked[{r.RelPath, r.BlockIndex}]++;
    mostHeld = std::max(mostHeld, ++held);
    // Every request is held, so the drain gets on only through the bursts that the helper thread
    // lets go.
    return Verdict::Hold;
  });
  std::atomic<int> installs{0};
  // The hook is called at several named points of an install; only the one after installing is
  // counted.
  b_->installBarrier = [&](std::string_view name) {
    if (name == kBarrierAfterInstall) installs++;
  };
  std::atomic<bool> drained{false};
  std::thread answers([&] {
    while (!drained) {
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard l(mu);
        // The count is reset under the lock, and the lock is let go before releaseHeld(), so new
        // requests can pass through the filter while the burst is delivered.
        held = 0;
      }
      relay_.releaseHeld();
    }
  });
  drain();
  // Set only after drain() returns. If the helper stopped sooner, the last held requests would
  // stay held and the drain would wait for them.
  drained = true;
  answers.join();
  // The filter and the hook refer to locals of this test, so both are taken off before those go
  // away.
  relay_.setFilter(nullptr);
  b_->installBarrier = nullptr;

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM download_queue WHERE state <> 'done'"), 0);
  EXPECT_EQ(installs.load(), int(files.size()));
  size_t blocks = 0;
  for (const auto& [rel, c] : files) {
    // Rounds up to whole blocks: 3 * B + 1 bytes give 4. An empty file would count as one block,
    // as it does for the downloader.
    const int64_t n = c.empty() ? 1 : (int64_t(c.size()) + B - 1) / B;
    blocks += size_t(n);
    // A block that was not asked for reads as 0 here and fails, and one asked for twice reads as
    // 2.
    for (int64_t i = 0; i < n; i++) EXPECT_EQ((asked[{rel, i}]), 1) << rel << " block " << i;
    EXPECT_EQ(fileB(rel), c) << rel;
  }
  // Together with the check on each block, this rules out requests for blocks that no file has.
  EXPECT_EQ(asked.size(), blocks);
  // More than one request held at a time proves that the drain asks ahead; the upper bound allows
  // the window's full count and one request more.
  EXPECT_GT(mostHeld, 1u);
  EXPECT_LE(mostHeld, BlockWindow::kMaxRequests + 1);
  EXPECT_EQ(server_->Scalar("SELECT count(*) FROM transfer_" + ContentGroupKey("room")).value_or("?"), "0");
  EXPECT_TRUE(partsB().empty());
}

}  // namespace
}  // namespace pelorvane::folder
