// Both sides of the direct chunk transfer over an in-process channel pair,
// on a fake clock: what arrives, what goes over the wire, the checkpoints
// left behind, and how a run ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "core/directchunk/chunk_receive.h"
#include "core/directchunk/chunk_send.h"
#include "core/directchunk/chunk_wire.h"
#include "core/receive/receive_checks.h"
#include "core/resume/resume_writer.h"
#include "channel_pair.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelorvane::core::directchunk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorvane::testing::ChannelPair;
using pelorvane::testing::Eventually;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// The chunk index of a chunk message, if it is one.
std::optional<int64_t> chunkIndex(const std::string& msg) {
  auto m = DecodeMessage(ByteView(msg), int64_t(1) << 40);
  if (!m || m->end) return std::nullopt;
  return m->index;
}

int countChunks(const std::vector<std::string>& msgs) {
  int n = 0;
  for (const auto& m : msgs) n += chunkIndex(m).has_value();
  return n;
}

// Records what a side reports.
struct Observed {
  std::mutex mu;
  std::vector<std::pair<int64_t, bool>> progress;
  std::vector<std::string> stages;
  std::vector<std::string> logs;
  int advances() {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& p : progress) n += p.second;
    return n;
  }
  template <class P>
  void attach(P& p) {
    p.OnProgress = [this](int64_t b, bool adv) {
      std::lock_guard lk(mu);
      progress.push_back({b, adv});
    };
    p.SetStage = [this](std::string_view s) {
      std::lock_guard lk(mu);
      stages.emplace_back(s);
    };
    p.Log = [this](std::string_view s) {
      std::lock_guard lk(mu);
      logs.emplace_back(s);
    };
  }
  bool sawStage(std::string_view s) {
    std::lock_guard lk(mu);
    return std::find(stages.begin(), stages.end(), s) != stages.end();
  }
};

class DirectTransfer : public ::testing::Test {
 protected:
  DirectTransfer() {
    auto [c, cancel] = WithCancel(Context::WithClock(clock));
    ctx = c;
    cancelCtx = cancel;
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "root");
  }
  ~DirectTransfer() override {
    held = false;
    cancelCtx();
    writer->Close();
  }

  void withFile(const std::string& content) {
    data = content;
    WriteText(dir / "src.bin", content);
    md5 = Md5Hex(ByteView(content));
  }

  // The fields both sides share, for one side's task.
  template <class P>
  void fill(P& p, std::shared_ptr<ChannelPair::End> end, const char* taskID, const char* direction, Observed& o) {
    p.Context = ctx;
    p.Channel = std::move(end);
    p.TaskID = taskID;
    p.GroupKey = "room";
    p.FileName = "f.bin";
    p.FileMD5 = md5;
    p.ContentKey = BuildContentKey("room", "f.bin", int64_t(data.size()), md5, direction);
    p.FileSize = int64_t(data.size());
    p.Writer = writer;
    p.DataRoot = dir / "root";
    o.attach(p);
  }

  SendParams sendParams() {
    SendParams p;
    fill(p, pair.a(), "task_1", "upload", sent);
    p.Path = dir / "src.bin";
    return p;
  }

  ReceiveParams receiveParams() {
    ReceiveParams p;
    fill(p, pair.b(), "task_2", "download", got);
    p.DestPath = dir / "out" / "f.bin";
    p.Finalize = [](const Context&, const fs::path& temp, const fs::path& dest, const ReceivedFileInfo&) {
      return publishReceivedFile(temp, dest);
    };
    return p;
  }

  std::future<Status> start(std::function<Status()> run) { return std::async(std::launch::async, std::move(run)); }

  // A send of 64 chunks with a small high mark, whose receiver holds each
  // message (after seen) while held is set; returned once the channel is
  // above the mark. held outlives the pair, so its delivery thread always
  // sees it, and the fixture clears it before the pair ends.
  std::future<Status> sendHeldAtTheMark(SendParams& sp, std::function<void()> seen = nullptr) {
    withFile(randomBytes(64 * kChunkSize, 17));
    held = true;
    pair.b()->SetOnMessage([this, seen](std::span<const uint8_t>) {
      if (seen) seen();
      while (held.load()) std::this_thread::sleep_for(1ms);
    });
    sp = sendParams();
    sp.HighWater = 4 * 22000;
    sp.LowWater = 22000;
    auto send = start([sp] { return SendFile(sp); });
    EXPECT_TRUE(Eventually([&] { return pair.a()->BufferedAmount() > sp.HighWater; }));
    return send;
  }

  // A checkpoint of the receiving task that names its staging file.
  static ResumeState stagingCheckpoint(const ReceiveParams& rp) {
    ResumeState cp;
    cp.task_id = rp.TaskID;
    cp.file_size = rp.FileSize;
    cp.temp_path = StagingPath(rp.DestPath).string();
    cp.content_key = rp.ContentKey;
    cp.chunk_size = kChunkSize;
    return cp;
  }

  // The receiver's first progress report, once it has made one.
  std::pair<int64_t, bool> firstReceiveProgress() {
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard lk(got.mu);
      return !got.progress.empty();
    }));
    std::lock_guard lk(got.mu);
    return got.progress.empty() ? std::make_pair(int64_t(-1), false) : got.progress.front();
  }

  // Runs both sides to their end; true when both succeeded.
  bool bothSucceed(const ReceiveParams& rp, const SendParams& sp) {
    auto recv = start([&] { return ReceiveFile(rp); });
    auto send = start([&] { return SendFile(sp); });
    if (!Eventually([&] { return finished(recv) && finished(send); })) return false;
    const Status r = recv.get(), s = send.get();
    if (!r) ADD_FAILURE() << "receive: " << r.error().Message();
    if (!s) ADD_FAILURE() << "send: " << s.error().Message();
    return r && s;
  }

  static bool finished(std::future<Status>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Advances the clock a step at a time until the run has returned.
  Status advanceUntil(std::future<Status>& f, Duration step) {
    EXPECT_TRUE(Eventually([&] {
      if (finished(f)) return true;
      clock->Advance(step);
      return f.wait_for(2ms) == std::future_status::ready;
    }));
    return f.get();
  }

  std::vector<std::string> fileNames(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx;
  CancelFunc cancelCtx;
  std::shared_ptr<ResumeWriter> writer = NewResumeWriter();
  std::atomic<bool> held{false};
  ChannelPair pair;
  std::string data;
  std::string md5;
  Observed sent;
  Observed got;
};

// A filter that drops or changes chosen chunks the first time they are sent.
struct FirstCopy {
  std::mutex mu;
  std::set<int64_t> seen;
  bool first(int64_t idx) {
    std::lock_guard lk(mu);
    return seen.insert(idx).second;
  }
};

struct PairCase {
  const char* name;
  size_t size;
  // Which chunk messages the filter touches, and how.
  enum Kind { None, Drop, Duplicate, Shorten, Flip } kind = None;
  std::set<int64_t> chunks;
};

class DirectPair : public DirectTransfer, public ::testing::WithParamInterface<PairCase> {};

// Every file arrives identical, with one stored chunk per progress advance,
// whatever the sender's first copies suffered; no timer needs to fire.
TEST_P(DirectPair, ArrivesIdentical) {
  const PairCase& c = GetParam();
  withFile(randomBytes(c.size, uint32_t(c.size)));
  auto filter = std::make_shared<FirstCopy>();
  pair.SetFilter([&c, filter](const ChannelPair::End& from,
                              const std::string& msg) -> std::optional<std::vector<std::string>> {
    auto idx = from.side() == 0 ? chunkIndex(msg) : std::nullopt;
    if (!idx || !c.chunks.count(*idx) || !filter->first(*idx)) return std::vector<std::string>{msg};
    auto m = DecodeMessage(ByteView(msg), int64_t(1) << 40);
    switch (c.kind) {
      case PairCase::Drop:
        return std::nullopt;
      case PairCase::Duplicate:
        return std::vector<std::string>{msg, msg, msg};
      case PairCase::Shorten:
        return std::vector<std::string>{EncodeChunk(*idx, ByteView(m->data.data(), m->data.size() / 2))};
      case PairCase::Flip:
        m->data[0] ^= 0x5a;
        return std::vector<std::string>{EncodeChunk(*idx, m->data)};
      default:
        return std::vector<std::string>{msg};
    }
  });
  auto rp = receiveParams();
  auto sp = sendParams();
  ASSERT_TRUE(bothSucceed(rp, sp));

  EXPECT_EQ(ReadText(dir / "out" / "f.bin"), data);
  EXPECT_EQ(fileNames(dir / "out"), std::vector<std::string>{"f.bin"});
  const int64_t chunks = ChunkCount(int64_t(data.size()));
  if (c.kind == PairCase::Flip) {
    EXPECT_TRUE(got.sawStage("transferring"));
    bool repairAsked = false;
    for (const auto& m : pair.b()->Sent()) repairAsked |= m.find(R"("repair":"hash_mismatch")") != std::string::npos;
    EXPECT_TRUE(repairAsked);
  } else {
    EXPECT_EQ(got.advances(), chunks);
    EXPECT_FALSE(got.sawStage("transferring"));
  }
  EXPECT_TRUE(got.sawStage("verifying") && got.sawStage("saving"));
  EXPECT_TRUE(sent.sawStage("confirming"));
  // The sender's checkpoint is gone once confirmed.
  writer->Close();
  EXPECT_FALSE(fs::exists(ResumeDir(dir / "root") / "task_1.json"));
  EXPECT_EQ(pair.b()->Sent().back(), EncodeAllReceived());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectPair,
    ::testing::Values(PairCase{"empty file", 0}, PairCase{"one byte", 1},
                      PairCase{"two full chunks", 2 * kChunkSize},
                      PairCase{"two chunks and a byte", 2 * kChunkSize + 1},
                      PairCase{"lost chunks", 20 * kChunkSize + 7, PairCase::Drop, {1, 5, 6, 19, 20}},
                      PairCase{"every chunk lost once", 12 * kChunkSize, PairCase::Drop,
                               {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                      PairCase{"duplicates", 6 * kChunkSize, PairCase::Duplicate, {0, 2, 5}},
                      PairCase{"wrong length", 6 * kChunkSize, PairCase::Shorten, {3}},
                      PairCase{"hash mismatch repaired", 9 * kChunkSize + 100, PairCase::Flip, {2}},
                      PairCase{"large", 300 * kChunkSize + 5, PairCase::Drop, {0, 150, 299, 300}},
                      // Past the step hashed while later chunks still come.
                      PairCase{"mismatch in the part hashed early", 1100 * kChunkSize + 3, PairCase::Flip, {2, 700}},
                      PairCase{"gaps across the part hashed early", 1100 * kChunkSize + 3, PairCase::Drop,
                               {0, 511, 512, 513, 1100}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(DirectTransfer, ChunkMessagesOfTwoFullChunks) {
  withFile(randomBytes(2 * kChunkSize + 1, 3));
  auto rp = receiveParams();
  auto sp = sendParams();
  ASSERT_TRUE(bothSucceed(rp, sp));
  std::vector<size_t> lengths;
  for (const auto& m : pair.a()->Sent()) {
    auto d = DecodeMessage(ByteView(m), 3);
    if (d && d->index) lengths.push_back(d->data.size());
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{size_t(kChunkSize), size_t(kChunkSize), 1}));
  EXPECT_EQ(pair.a()->Sent()[3], EncodeEnd());
}

// The sender's start: a checkpoint counts only when it is this file's.
TEST(SendStart, UsesOnlyAMatchingCheckpoint) {
  SendParams base;
  base.Path = "/data/f.bin";
  base.FileSize = 10 * kChunkSize + 3;
  base.FileMD5 = "0123456789abcdef0123456789abcdef";
  ResumeState good;
  good.local_path = "/data/f.bin";
  good.file_size = base.FileSize;
  good.file_md5 = "0123456789ABCDEF0123456789ABCDEF";
  good.bytes_done = 4 * kChunkSize;
  good.chunk_idx_done = 4;
  good.chunk_size = kChunkSize;
  struct Case {
    const char* name;
    std::function<void(SendParams&, ResumeState&)> change;
    bool withCheckpoint;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"matching checkpoint", [](SendParams&, ResumeState&) {}, true, 4 * kChunkSize},
      {"other source path", [](SendParams&, ResumeState& s) { s.local_path = "/data/g.bin"; }, true, 0},
      {"other size", [](SendParams&, ResumeState& s) { s.file_size += 1; }, true, 0},
      {"other digest", [](SendParams&, ResumeState& s) { s.file_md5 = std::string(32, '0'); }, true, 0},
      {"finished upload", [](SendParams& p, ResumeState& s) { s.bytes_done = p.FileSize; }, true, 0},
      {"whole file of whole chunks",
       [](SendParams& p, ResumeState& s) {
         p.FileSize = s.file_size = 4 * kChunkSize;
       },
       true, 0},
      {"stale checkpoint, resume offset a chunk start",
       [](SendParams& p, ResumeState& s) {
         s.local_path = "/x";
         p.ResumeBytes = 2 * kChunkSize;
       },
       true, 2 * kChunkSize},
      {"no checkpoint, 20000", [](SendParams& p, ResumeState&) { p.ResumeBytes = 20000; }, false, 0},
      {"no checkpoint, 32768", [](SendParams& p, ResumeState&) { p.ResumeBytes = 32768; }, false, 32768},
      {"no checkpoint, the whole file", [](SendParams& p, ResumeState&) { p.ResumeBytes = p.FileSize; }, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendParams p = base;
    ResumeState s = good;
    c.change(p, s);
    if (c.withCheckpoint) p.Checkpoint = s;
    EXPECT_EQ(SendStartOffset(p), c.want);
  }
}

// A stale checkpoint at the end of a finished upload does not skip the file.
TEST_F(DirectTransfer, StaleSenderCheckpointIsIgnored) {
  withFile(randomBytes(5 * kChunkSize, 11));
  auto sp = sendParams();
  ResumeState stale;
  stale.task_id = "task_1";
  stale.local_path = sp.Path.string();
  stale.file_size = sp.FileSize;
  stale.file_md5 = md5;
  stale.bytes_done = sp.FileSize;
  stale.chunk_idx_done = 5;
  stale.chunk_size = kChunkSize;
  sp.Checkpoint = stale;
  auto rp = receiveParams();
  ASSERT_TRUE(bothSucceed(rp, sp));
  EXPECT_EQ(countChunks(pair.a()->Sent()), 5);
  EXPECT_EQ(ReadText(dir / "out" / "f.bin"), data);
}

// A receiver standing in for the peer: records what the sender sends and
// answers as the test says.
TEST_F(DirectTransfer, SucceedsOnlyOnConfirmation) {
  withFile(randomBytes(5 * kChunkSize, 5));
  std::atomic<int> ends{0};
  pair.b()->SetOnMessage([&](std::span<const uint8_t> m) {
    if (std::string_view(reinterpret_cast<const char*>(m.data()), m.size()) == EncodeEnd()) ++ends;
  });
  auto sp = sendParams();
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
  // Past the quiet rule and up to the wait limit: still waiting, ends resent.
  for (int i = 0; i < 149; ++i) {
    ASSERT_TRUE(clock->WaitForTimerDueIn(kEndResendInterval));
    clock->Advance(kEndResendInterval);
    ASSERT_TRUE(Eventually([&] { return ends.load() == i + 2; })) << i;
  }
  EXPECT_FALSE(finished(send));
  // The checkpoint stays while unconfirmed.
  ASSERT_TRUE(Eventually([&] { return fs::exists(ResumeDir(dir / "root") / "task_1.json"); }));
  // An oversized confirmation is dropped unread.
  const std::string big = R"({"all_received":true,"pad":")" + std::string(kMaxMessageBytes, 'x') + R"("})";
  ASSERT_TRUE(pair.b()->Send(ByteView(big).span()));
  ASSERT_TRUE(Eventually([&] { return pair.a()->Delivered() == 1; }));
  clock->Advance(100ms);
  EXPECT_FALSE(finished(send));
  ASSERT_TRUE(pair.b()->Send(ByteView(EncodeAllReceived()).span()));
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_TRUE(send.get());
  writer->Close();
  EXPECT_FALSE(fs::exists(ResumeDir(dir / "root") / "task_1.json"));
}

// A lost confirmation: 300 s after the end message the wait ends without
// success (the link still up), whatever the receiver asked meanwhile; each
// request is reported. With the link down the link's error wins.
TEST_F(DirectTransfer, AnUnconfirmedWaitEndsAtTheWaitLimit) {
  for (bool linkUp : {true, false}) {
    SCOPED_TRACE(linkUp ? "link up" : "link down");
    ChannelPair channels;
    withFile(randomBytes(3 * kChunkSize, 31));
    std::atomic<int> ends{0};
    channels.b()->SetOnMessage([&](std::span<const uint8_t> m) {
      if (std::string_view(reinterpret_cast<const char*>(m.data()), m.size()) == EncodeEnd()) ++ends;
    });
    auto sp = sendParams();
    sp.Channel = channels.a();
    std::atomic<int> requests{0};
    sp.OnRequest = [&] { ++requests; };
    auto send = start([&] { return SendFile(sp); });
    ASSERT_TRUE(Eventually([&] { return ends.load() == 1; }));
    const std::string ask = R"({"missing_chunks":[1]})";
    for (int i = 0; i < 149; ++i) {
      ASSERT_TRUE(clock->WaitForTimerDueIn(kEndResendInterval));
      clock->Advance(kEndResendInterval);
      ASSERT_TRUE(Eventually([&] { return ends.load() == i + 2; })) << i;
      if (i % 50 == 0) {
        ASSERT_TRUE(channels.b()->Send(ByteView(ask).span()));
      }
    }
    ASSERT_TRUE(Eventually([&] { return requests.load() == 3; }));
    EXPECT_FALSE(finished(send));
    if (!linkUp) channels.Cut();
    const Status st = advanceUntil(send, kEndResendInterval);
    ASSERT_FALSE(st);
    if (linkUp) {
      EXPECT_TRUE(errors::Is(st.error(), ErrUploadNotConfirmed)) << st.error().Message();
    } else {
      EXPECT_TRUE(errors::Is(st.error(), ErrConnectionLost)) << st.error().Message();
    }
  }
}

TEST_F(DirectTransfer, ServesRequestsInsideTheFileOnly) {
  withFile(randomBytes(5 * kChunkSize, 9));
  std::atomic<bool> endSeen{false};
  std::mutex mu;
  std::vector<int64_t> afterEnd;
  pair.b()->SetOnMessage([&](std::span<const uint8_t> m) {
    std::string s(reinterpret_cast<const char*>(m.data()), m.size());
    if (s == EncodeEnd()) {
      endSeen = true;
    } else if (auto idx = chunkIndex(s); idx && endSeen) {
      std::lock_guard lk(mu);
      afterEnd.push_back(*idx);
    }
  });
  auto sp = sendParams();
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return endSeen.load(); }));
  ASSERT_TRUE(pair.b()->Send(ByteView(std::string(R"({"missing_chunks":[3.7,-1,10000]})")).span()));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !afterEnd.empty();
  }));
  ASSERT_TRUE(pair.b()->Send(ByteView(EncodeAllReceived()).span()));
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_TRUE(send.get());
  std::lock_guard lk(mu);
  EXPECT_EQ(afterEnd, std::vector<int64_t>{3});
}

// A confirmation during streaming is kept: the rest goes out, then success.
TEST_F(DirectTransfer, EarlyConfirmationIsKept) {
  withFile(randomBytes(40 * kChunkSize, 13));
  std::atomic<bool> confirmed{false};
  auto b = pair.b();
  b->SetOnMessage([&](std::span<const uint8_t>) {
    if (!confirmed.exchange(true)) (void)b->Send(ByteView(EncodeAllReceived()).span());
  });
  auto sp = sendParams();
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_TRUE(send.get());
  EXPECT_EQ(countChunks(pair.a()->Sent()), 40);
  EXPECT_EQ(pair.a()->Sent().back(), EncodeEnd());
}

// The sender never runs ahead of the channel by more than its high mark.
TEST_F(DirectTransfer, SenderPausesAboveTheHighMark) {
  // Shared with the delivery thread, which may still run after this body.
  auto peak = std::make_shared<std::atomic<size_t>>(0);
  auto a = pair.a();
  auto b = pair.b();
  SendParams sp;
  // One message is in the handler, the rest wait: the sender stops at the mark.
  auto send = sendHeldAtTheMark(sp, [peak, a] { *peak = std::max(peak->load(), a->BufferedAmount()); });
  const size_t sentThen = a->Sent().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->Sent().size(), sentThen);
  EXPECT_LE(a->BufferedAmount(), sp.HighWater + 22000);
  held = false;
  ASSERT_TRUE(Eventually([&] { return a->Sent().size() > size_t(64); }));
  ASSERT_TRUE(b->Send(ByteView(EncodeAllReceived()).span()));
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_TRUE(send.get());
  EXPECT_LE(peak->load(), sp.HighWater + 22000);
}

// A receiver that takes nothing from the channel holds the sender at the
// high mark only up to the sender's wait limit; then the upload fails.
TEST_F(DirectTransfer, AReceiverThatTakesNothingEndsTheUploadAtTheWaitLimit) {
  SendParams sp;
  auto send = sendHeldAtTheMark(sp);
  // Just short of the limit the upload still waits.
  for (int i = 0; i < 299; ++i) {
    clock->Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(finished(send));
  const Status st = advanceUntil(send, 1s);
  held = false;
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrUploadStalled)) << st.error().Message();
}

// A receiver that took the channel but sends nothing: while others wait it
// holds the sender for the quiet limit only, in streaming or in the wait
// for its confirmation; with nobody waiting, or with a request now and
// then, the upload goes on.
TEST_F(DirectTransfer, ASilentReceiverHoldsTheSenderOnlyWhileNobodyWaits) {
  struct Case {
    const char* name;
    bool othersWait;
    bool asks;  // the receiver asks for a chunk every 10 s
    bool held;  // it takes nothing from the channel either (the upload stays in streaming)
  } cases[] = {
      {"silent, others wait, confirming", true, false, false},
      {"silent, others wait, streaming", true, false, true},
      {"silent, nobody waits", false, false, false},
      {"asking, others wait", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelPair channels;
    SendParams sp;
    std::future<Status> send;
    std::atomic<bool> others{c.othersWait};
    if (c.held) {
      held = true;
      channels.b()->SetOnMessage([this](std::span<const uint8_t>) {
        while (held.load()) std::this_thread::sleep_for(1ms);
      });
      withFile(randomBytes(64 * kChunkSize, 17));
      sp = sendParams();
      sp.HighWater = 4 * 22000;
      sp.LowWater = 22000;
    } else {
      withFile(randomBytes(3 * kChunkSize, 23));
      channels.b()->SetOnMessage([](std::span<const uint8_t>) {});
      sp = sendParams();
    }
    sp.Channel = channels.a();
    sp.OthersWait = [&others] { return others.load(); };
    const TimePoint t0 = clock->Now();
    send = start([sp] { return SendFile(sp); });
    if (c.held) {
      ASSERT_TRUE(Eventually([&] { return channels.a()->BufferedAmount() > sp.HighWater; }));
    } else {
      ASSERT_TRUE(Eventually([&] { return !channels.a()->Sent().empty() && channels.a()->Sent().back() == EncodeEnd(); }));
    }
    // Up to just short of the quiet limit (or well past it) the upload goes on.
    const int seconds = c.othersWait && !c.asks ? 29 : 90;
    for (int i = 0; i < seconds; ++i) {
      clock->Advance(1s);
      std::this_thread::sleep_for(1ms);
      if (c.asks && i % 10 == 0) {
        ASSERT_TRUE(channels.b()->Send(ByteView(std::string(R"({"missing_chunks":[1]})")).span()));
      }
    }
    EXPECT_FALSE(finished(send));
    if (c.othersWait && !c.asks) {
      const Status st = advanceUntil(send, 1s);
      held = false;
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), ErrReceiverSilent)) << st.error().Message();
      EXPECT_GE(clock->Now() - t0, kQuietLimit);
      EXPECT_LT(clock->Now() - t0, kQuietLimit + 10s);
      continue;
    }
    held = false;
    ASSERT_TRUE(channels.b()->Send(ByteView(EncodeAllReceived()).span()));
    ASSERT_TRUE(Eventually([&] { return finished(send); }));
    EXPECT_TRUE(send.get());
  }
}

struct EndCase {
  const char* name;
  bool cut;  // the link is lost; else the task is ended
};

class DirectEnd : public DirectTransfer, public ::testing::WithParamInterface<EndCase> {};

// Link loss and termination end both sides, waiting or not; the receiver
// keeps its staging file and checkpoint for the next attempt.
TEST_P(DirectEnd, EndsBothSides) {
  withFile(randomBytes(30 * kChunkSize, 19));
  // The receiver lacks chunk 7 and never gets it: both sides keep waiting.
  pair.SetFilter([](const ChannelPair::End& from, const std::string& msg) -> std::optional<std::vector<std::string>> {
    if (from.side() == 0 && chunkIndex(msg) == 7) return std::nullopt;
    return std::vector<std::string>{msg};
  });
  auto rp = receiveParams();
  auto sp = sendParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return sent.sawStage("confirming"); }));
  ASSERT_TRUE(Eventually([&] { return got.advances() == 29; }));
  const Error reason = Error::New("user_cancelled");
  if (GetParam().cut) pair.Cut();
  else pair.EndTask(reason);
  const Status rs = advanceUntil(recv, 100ms);
  const Status ss = advanceUntil(send, 100ms);
  ASSERT_FALSE(rs);
  ASSERT_FALSE(ss);
  const std::string want = GetParam().cut ? "p2p_connection_lost" : "user_cancelled";
  EXPECT_EQ(rs.error().Message(), want);
  EXPECT_EQ(ss.error().Message(), want);
  EXPECT_TRUE(fs::exists(StagingPath(rp.DestPath)));
  EXPECT_FALSE(fs::exists(rp.DestPath));
  writer->Close();
  auto cp = LoadResumeState(dir / "root", "task_2");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->bytes_done, 29 * kChunkSize);
  EXPECT_EQ(cp->chunk_idx_done, 7);
  EXPECT_EQ(cp->temp_path, StagingPath(rp.DestPath).string());
  auto scp = LoadResumeState(dir / "root", "task_1");
  ASSERT_TRUE(scp);
  EXPECT_EQ(scp->bytes_done, sp.FileSize);
  // Both checkpoints hold their chunks as runs.
  auto runs = LoadResumeState(dir / "root", "task_2", ChunkForm::kRanges);
  ASSERT_TRUE(runs);
  EXPECT_EQ(runs->completed_ranges, (std::vector<ChunkRange>{{0, 7}, {8, 30}}));
  EXPECT_TRUE(runs->completed_chunks.empty());
  auto sentRuns = LoadResumeState(dir / "root", "task_1", ChunkForm::kRanges);
  ASSERT_TRUE(sentRuns);
  EXPECT_EQ(sentRuns->completed_ranges, (std::vector<ChunkRange>{{0, 30}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectEnd, ::testing::Values(EndCase{"link lost", true}, EndCase{"terminated", false}),
                         [](const auto& info) { return std::string(info.param.cut ? "LinkLost" : "Terminated"); });

struct UnnamedCase {
  const char* name;
  bool checkpoints;  // the run has a checkpoint writer
  int64_t stored;    // chunks stored before the link is lost
};

void PrintTo(const UnnamedCase& c, std::ostream* os) { *os << c.name; }

class UnnamedStaging : public DirectTransfer, public ::testing::WithParamInterface<UnnamedCase> {};

// A failed run whose staging file no checkpoint names removes it: the next
// attempt could not take it over and it would stay beside the file that
// attempt installs. Messages after the install leave the file alone.
TEST_P(UnnamedStaging, FailedRunLeavesNoStagingFile) {
  const UnnamedCase c = GetParam();
  withFile(randomBytes(4 * kChunkSize + 5, 53));
  auto first = receiveParams();
  auto firstWriter = NewResumeWriter();
  first.Writer = c.checkpoints ? firstWriter : nullptr;
  auto recv = start([&] { return ReceiveFile(first); });
  for (int64_t j = 0; j < c.stored; ++j) {
    const std::string_view part = std::string_view(data).substr(size_t(j * kChunkSize), size_t(kChunkSize));
    const std::string chunk = EncodeChunk(j, ByteView(part));
    ASSERT_TRUE(pair.a()->Send(ByteView(chunk).span()));
  }
  ASSERT_TRUE(Eventually([&] { return got.advances() == c.stored && fs::exists(StagingPath(first.DestPath)); }));
  pair.Cut();
  const Status st = advanceUntil(recv, 100ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "p2p_connection_lost");
  firstWriter->Close();
  EXPECT_FALSE(LoadResumeState(dir / "root", first.TaskID));
  EXPECT_TRUE(fileNames(dir / "out").empty());

  // The next attempt, over a new link, finds no checkpoint.
  ChannelPair next;
  auto rp = receiveParams();
  rp.Channel = next.b();
  auto sp = sendParams();
  sp.Channel = next.a();
  ASSERT_TRUE(bothSucceed(rp, sp));
  EXPECT_EQ(fileNames(dir / "out"), std::vector<std::string>{"f.bin"});
  const size_t delivered = next.b()->Delivered();
  const std::string late = EncodeChunk(0, ByteView(std::string(size_t(kChunkSize), 'x')));
  ASSERT_TRUE(next.a()->Send(ByteView(late).span()));
  ASSERT_TRUE(Eventually([&] { return next.b()->Delivered() > delivered; }));
  EXPECT_EQ(ReadText(rp.DestPath), data);
  EXPECT_EQ(fileNames(dir / "out"), std::vector<std::string>{"f.bin"});
}

INSTANTIATE_TEST_SUITE_P(Cases, UnnamedStaging,
                         ::testing::Values(UnnamedCase{"NothingStored", true, 0}, UnnamedCase{"NoCheckpoints", false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectTransfer, TheAppsEndEndsTheWait) {
  withFile(randomBytes(3 * kChunkSize, 23));
  pair.b()->SetOnMessage([](std::span<const uint8_t>) {});
  auto sp = sendParams();
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return sent.sawStage("confirming"); }));
  cancelCtx();
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  auto st = send.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
}

// A sender that only repeats its end message: the receiver gives up 300 s
// after its last stored chunk.
TEST_F(DirectTransfer, StalledSenderTimesOut) {
  withFile(randomBytes(4 * kChunkSize, 29));
  auto rp = receiveParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  auto a = pair.a();
  ASSERT_TRUE(a->Send(ByteView(EncodeChunk(0, ByteView(std::string_view(data).substr(0, size_t(kChunkSize))))).span()));
  ASSERT_TRUE(Eventually([&] { return got.advances() == 1; }));
  for (int i = 0; i < 298; ++i) {
    clock->Advance(1s);
    ASSERT_TRUE(a->Send(ByteView(EncodeEnd()).span()));
  }
  ASSERT_TRUE(Eventually([&] { return a->BufferedAmount() == 0; }));
  EXPECT_FALSE(finished(recv));
  const Status st = advanceUntil(recv, 1s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "p2p_stall_timeout");
}

// A digest that never matches: ten repairs, then the eleventh mismatch fails.
TEST_F(DirectTransfer, PersistentMismatchFails) {
  withFile(randomBytes(3 * kChunkSize, 31));
  auto rp = receiveParams();
  rp.FileMD5 = Md5Hex(ByteView("something else"));
  auto sp = sendParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return finished(recv); }));
  const Status st = recv.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "hash_mismatch_persistent");
  int repairs = 0;
  for (const auto& m : pair.b()->Sent()) repairs += m.find(R"("repair":"hash_mismatch")") != std::string::npos;
  EXPECT_EQ(repairs, kMaxRepairs);
  EXPECT_FALSE(fs::exists(rp.DestPath));
  cancelCtx();
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_FALSE(send.get());
}

// A checkpoint of chunks 0 to 9 while the staging file holds 100,000 bytes:
// the run resumes with chunks 0 to 5 and fetches the rest.
TEST_F(DirectTransfer, ResumesWhatTheStagingFileHolds) {
  withFile(randomBytes(20 * kChunkSize, 37));
  auto rp = receiveParams();
  WriteText(StagingPath(rp.DestPath), data.substr(0, 100000));
  ResumeState cp = stagingCheckpoint(rp);
  cp.bytes_done = 10 * kChunkSize;
  for (int64_t j = 0; j < 10; ++j) cp.completed_chunks.push_back(j);
  rp.Checkpoint = cp;
  auto sp = sendParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  EXPECT_EQ(firstReceiveProgress(), std::make_pair(int64_t(6 * kChunkSize), false));
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return finished(recv) && finished(send); }));
  ASSERT_TRUE(recv.get() && send.get());
  EXPECT_EQ(ReadText(rp.DestPath), data);
  EXPECT_EQ(got.advances(), 14);
}

struct RunsCase {
  const char* name;
  std::vector<ChunkRange> runs;  // the checkpoint's
  size_t staged;                 // bytes the staging file holds
  int64_t resumed;               // chunks taken over
};

void PrintTo(const RunsCase& c, std::ostream* os) { *os << c.name; }

class ResumeFromRuns : public DirectTransfer, public ::testing::WithParamInterface<RunsCase> {};

// A checkpoint that holds its chunks as runs resumes what the staging file
// holds of them, and the file arrives whole.
TEST_P(ResumeFromRuns, TakesOverTheRunsTheFileHolds) {
  const RunsCase c = GetParam();
  withFile(randomBytes(20 * kChunkSize - 100, 59));
  auto rp = receiveParams();
  WriteText(StagingPath(rp.DestPath), data.substr(0, c.staged));
  ResumeState cp = stagingCheckpoint(rp);
  cp.bytes_done = int64_t(c.staged);
  cp.completed_ranges = c.runs;
  rp.Checkpoint = cp;
  auto sp = sendParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  // The last chunk is 100 bytes short.
  const bool hasLast = c.resumed > 0 && c.runs.back().second >= 20 && c.staged >= data.size();
  EXPECT_EQ(firstReceiveProgress(), std::make_pair(c.resumed * kChunkSize - (hasLast ? 100 : 0), false));
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return finished(recv) && finished(send); }));
  ASSERT_TRUE(recv.get() && send.get());
  EXPECT_EQ(ReadText(rp.DestPath), data);
  EXPECT_EQ(got.advances(), 20 - c.resumed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeFromRuns,
    ::testing::Values(RunsCase{"OneRunCutByTheFile", {{0, 10}}, 100000, 6},
                      RunsCase{"RunsWithAHole", {{0, 3}, {4, 10}}, 10 * kChunkSize, 9},
                      RunsCase{"RunsPastTheChunkCount", {{-5, 2}, {15, 40}}, 20 * kChunkSize - 100, 7},
                      RunsCase{"NothingHeld", {{0, 10}}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A staging file of another transfer is left alone: a fresh temporary file
// takes the chunks and nothing of it stays.
TEST_F(DirectTransfer, ForeignStagingFileIsLeftAlone) {
  withFile(randomBytes(3 * kChunkSize + 9, 41));
  auto rp = receiveParams();
  WriteText(StagingPath(rp.DestPath), "someone else's");
  ResumeState cp;
  cp.task_id = rp.TaskID;
  cp.file_size = rp.FileSize;
  cp.temp_path = StagingPath(rp.DestPath).string();
  cp.content_key = "another|key";
  cp.chunk_size = kChunkSize;
  cp.completed_chunks = {0, 1};
  rp.Checkpoint = cp;
  auto sp = sendParams();
  ASSERT_TRUE(bothSucceed(rp, sp));
  EXPECT_EQ(ReadText(rp.DestPath), data);
  EXPECT_EQ(ReadText(StagingPath(rp.DestPath)), "someone else's");
  EXPECT_EQ(fileNames(dir / "out"), (std::vector<std::string>{"f.bin", "f.bin.tmp"}));
  EXPECT_EQ(got.advances(), 4);
}

TEST_F(DirectTransfer, StagingLinkIsNotFollowed) {
  withFile(randomBytes(2 * kChunkSize, 43));
  WriteText(dir / "victim", "keep");
  auto rp = receiveParams();
  fs::create_symlink(dir / "victim", StagingPath(rp.DestPath));
  ResumeState cp;
  cp.file_size = rp.FileSize;
  cp.temp_path = StagingPath(rp.DestPath).string();
  cp.content_key = rp.ContentKey;
  cp.chunk_size = kChunkSize;
  rp.Checkpoint = cp;
  auto sp = sendParams();
  ASSERT_TRUE(bothSucceed(rp, sp));
  EXPECT_EQ(ReadText(rp.DestPath), data);
  EXPECT_EQ(ReadText(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(StagingPath(rp.DestPath)));
}

TEST_F(DirectTransfer, RefusesANameWithoutALastElement) {
  withFile("x");
  for (const char* bad : {"", ".", ".."}) {
    auto rp = receiveParams();
    rp.DestPath = dir / "out" / bad;
    if (std::string_view(bad).empty()) rp.DestPath = fs::path(dir.path().string() + "/out/");
    auto st = ReceiveFile(rp);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(errors::Is(st.error(), ErrUnusableFileName)) << bad;
  }
  EXPECT_TRUE(fileNames(dir / "out").empty());
}

// A failed installation fails the run and sends no confirmation.
TEST_F(DirectTransfer, InstallFailureIsNotConfirmed) {
  withFile(randomBytes(kChunkSize, 47));
  auto rp = receiveParams();
  rp.Finalize = [](const Context&, const fs::path&, const fs::path&, const ReceivedFileInfo&) -> Status {
    return Fail("file destination is occupied");
  };
  auto sp = sendParams();
  auto recv = start([&] { return ReceiveFile(rp); });
  auto send = start([&] { return SendFile(sp); });
  ASSERT_TRUE(Eventually([&] { return finished(recv); }));
  auto st = recv.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "file destination is occupied");
  for (const auto& m : pair.b()->Sent()) EXPECT_NE(m, EncodeAllReceived());
  cancelCtx();
  ASSERT_TRUE(Eventually([&] { return finished(send); }));
  EXPECT_FALSE(send.get());
}

}  // namespace
}  // namespace pelorvane::core::directchunk
