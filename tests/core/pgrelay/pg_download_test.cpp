#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/pg_transfer_fixture.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool anyFreshStage(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(".pelorvane-pg-") && n.ends_with(".tmp")) return true;
  }
  return false;
}

TEST_F(PGTransferTest, SixtyFourMiBBetweenTwoThreads) {
  const Bytes data = randomBytes(64 * kMiB, 42);
  writeBytes(dir_ / "src", data);
  PGUploadResult up;
  std::thread sender([&] { up = PGUpload(upload(dir_ / "src", 64 * kMiB)); });
  auto d = download(dir_ / "dest", 64 * kMiB, md5Of(data));
  d.FreshStage = true;
  auto down = PGDownload(d);
  sender.join();
  ASSERT_FALSE(up.err) << up.err.Message();
  ASSERT_FALSE(down.err) << down.err.Message();
  EXPECT_EQ(down.bytes, 64 * kMiB);
  EXPECT_TRUE(readBytes(dir_ / "dest") == data);
  EXPECT_TRUE(rows().empty()) << "the last row goes after publication";
  EXPECT_FALSE(anyFreshStage(dir_.path()));
}

TEST_F(PGTransferTest, DownloadConsumesRowsInOrder) {
  const Bytes data = randomBytes(5 * kMiB, 3);
  writeBytes(dir_ / "src", data);
  ASSERT_FALSE(PGUpload(upload(dir_ / "src", 5 * kMiB)).err);
  std::vector<int64_t> progress;
  std::vector<std::pair<int64_t, int64_t>> atPublish;
  auto d = download(dir_ / "dest", 5 * kMiB, md5Of(data));
  d.OnProgress = [&](int64_t b, double) { progress.push_back(b); };
  d.Finalize = [&](const Context&, const fs::path& temp, const fs::path& dest, const ReceivedFileInfo& info) {
    atPublish = rows();
    EXPECT_EQ(info.size, 5 * kMiB);
    EXPECT_EQ(temp, dest.string() + ".tmp");
    return publishReceivedFile(temp, dest);
  };
  auto r = PGDownload(d);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(progress, (std::vector<int64_t>{2 * kMiB, 4 * kMiB, 5 * kMiB}));
  EXPECT_EQ(atPublish, (std::vector<std::pair<int64_t, int64_t>>{{2, kMiB}})) << "rows 0 and 1 went when written";
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(readBytes(dir_ / "dest") == data);
  EXPECT_FALSE(fs::exists(dir_ / "dest.tmp"));

  // An empty file receives nothing and publishes an empty file.
  auto e = download(dir_ / "empty", 0, md5Of({}));
  auto er = PGDownload(e);
  ASSERT_FALSE(er.err) << er.err.Message();
  EXPECT_TRUE(fs::exists(dir_ / "empty"));
  EXPECT_EQ(fs::file_size(dir_ / "empty"), 0u);
}

TEST_F(PGTransferTest, CutReceiveResumesWithPreservePartial) {
  const Bytes data = randomBytes(10 * kMiB, 5);
  writeBytes(dir_ / "src", data);
  ASSERT_FALSE(PGUpload(upload(dir_ / "src", 10 * kMiB)).err);
  auto d = download(dir_ / "dest", 10 * kMiB, md5Of(data));
  d.PreservePartial = true;
  int64_t checkpoint = 0;
  d.OnProgress = [&](int64_t b, double) { checkpoint = b; };
  d.IsTerminated = [&] { return checkpoint >= 4 * kMiB; };
  d.TerminationReason = [] { return std::string("peer_offline"); };
  auto cut = PGDownload(d);
  EXPECT_EQ(cut.err.Message(), "peer_offline");
  EXPECT_EQ(cut.bytes, 0);
  ASSERT_EQ(checkpoint, 4 * kMiB);
  EXPECT_EQ(fs::file_size(dir_ / "dest.tmp"), static_cast<uintmax_t>(4 * kMiB));
  EXPECT_EQ(rows().size(), 3u) << "rows 2, 3 and 4 wait";

  // Bytes written after the checkpoint: refused unless the tail is allowed.
  std::ofstream(dir_ / "dest.tmp", std::ios::app) << std::string(2 * kMiB, 'z');
  d.IsTerminated = nullptr;
  d.ResumeBytes = 4 * kMiB;
  d.ResumeChunkIdx = 2;
  EXPECT_TRUE(errors::Is(PGDownload(d).err, ErrTempCheckpointMismatch));
  d.UncommittedTail = true;
  auto resumed = PGDownload(d);
  ASSERT_FALSE(resumed.err) << resumed.err.Message();
  EXPECT_EQ(resumed.bytes, 10 * kMiB);
  EXPECT_TRUE(readBytes(dir_ / "dest") == data);
  EXPECT_FALSE(fs::exists(dir_ / "dest.tmp"));
  EXPECT_TRUE(rows().empty());
}

TEST_F(PGTransferTest, DownloadChecksItsArguments) {
  const std::string md5 = md5Of(randomBytes(5 * kMiB, 9));
  writeBytes(dir_ / "done.tmp", randomBytes(5 * kMiB, 9));
  fs::create_symlink(dir_ / "victim", dir_ / "planted.tmp");
  testing::WriteText(dir_ / "victim", "untouched");
  struct Case {
    const char* rule;
    std::function<void(DownloadParams&)> set;
    const Error* want;
  } cases[] = {
      {"size limit", [](DownloadParams& p) { p.OriginalSizeLimit = 10 * kMiB; }, &ErrPGSizeLimit},
      {"bad digest text", [](DownloadParams& p) { p.ExpectedMD5 = "xyz"; }, &ErrInvalidFileDigest},
      {"kept file without digest", [](DownloadParams& p) { p.ExpectedMD5.clear(); p.PreservePartial = true; },
       &ErrInvalidFileDigest},
      {"negative size", [](DownloadParams& p) { p.FileSize = -1; }, &ErrDownloadCheckpoint},
      {"resume past the end", [](DownloadParams& p) { p.ResumeBytes = 11 * kMiB; }, &ErrDownloadCheckpoint},
      {"fresh stage resumes nothing", [](DownloadParams& p) { p.FreshStage = true; p.ResumeBytes = 2 * kMiB; },
       &ErrDownloadCheckpoint},
      {"3 MiB is off the chunk grid",
       [](DownloadParams& p) { p.PreservePartial = true; p.ResumeBytes = 3 * kMiB; p.ResumeChunkIdx = 2; },
       &ErrDownloadCheckpoint},
      {"4 MiB needs chunk 2",
       [](DownloadParams& p) { p.PreservePartial = true; p.ResumeBytes = 4 * kMiB; p.ResumeChunkIdx = 3; },
       &ErrDownloadCheckpoint},
      {"on the grid, but no kept file",
       [](DownloadParams& p) { p.PreservePartial = true; p.ResumeBytes = 4 * kMiB; p.ResumeChunkIdx = 2; },
       &ErrTempCheckpointMismatch},
      {"a planted link at offset 0 is not followed", [&](DownloadParams& p) { p.DestPath = dir_ / "planted"; },
       &ErrTempCheckpointMismatch},
      {"a planted link while resuming",
       [&](DownloadParams& p) { p.DestPath = dir_ / "planted"; p.ResumeBytes = 9; },
       &ErrTempCheckpointMismatch},
  };
  for (const auto& c : cases) {
    auto p = download(dir_ / "dest", 10 * kMiB, md5);
    c.set(p);
    auto r = PGDownload(p);
    EXPECT_TRUE(errors::Is(r.err, *c.want)) << c.rule << ": " << r.err.Message();
    EXPECT_EQ(r.bytes, 0) << c.rule;
  }
  EXPECT_EQ(testing::ReadText(dir_ / "victim"), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir_ / "planted.tmp"));

  // A checkpoint at the file's end goes straight to verification.
  auto whole = download(dir_ / "done", 5 * kMiB, md5);
  whole.PreservePartial = true;
  whole.ResumeBytes = 5 * kMiB;
  whole.ResumeChunkIdx = 3;
  whole.PGMgr = nullptr;  // no statement is needed
  whole.IsTerminated = [] { return true; };
  EXPECT_EQ(PGDownload(whole).err.Message(), "transfer_terminated");
  EXPECT_FALSE(fs::exists(dir_ / "done")) << "a terminated task publishes nothing";
  whole.IsTerminated = nullptr;
  auto r = PGDownload(whole);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(md5Of(readBytes(dir_ / "done")), md5);

  // An empty stream ends at the idle limit.
  auto idle = download(dir_ / "idle", kMiB);
  idle.IdleTimeout = 300ms;
  auto ir = PGDownload(idle);
  EXPECT_TRUE(errors::Is(ir.err, ErrDeadlineExceeded)) << ir.err.Message();
}

TEST_F(PGTransferTest, ChunksThatDoNotFitStayInTheTable) {
  struct Case {
    const char* rule;
    int64_t index;
    int64_t length;
    bool preserve;
  } cases[] = {
      {"index 5 where 3 is next", 5, kMiB, false},
      {"empty chunk", 3, 0, false},
      {"longer than what is left", 3, 5 * kMiB, false},
      {"short chunk with a kept file", 3, kMiB, true},
  };
  const Bytes kept = randomBytes(6 * kMiB, 11);
  for (const auto& c : cases) {
    ASSERT_TRUE(mgr_->DeleteFile(key_, "file.bin"));
    ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", c.index, randomBytes(c.length, 12)));
    writeBytes(dir_ / "dest.tmp", kept);
    auto p = download(dir_ / "dest", 10 * kMiB, md5Of(randomBytes(10 * kMiB)));
    p.ResumeBytes = 6 * kMiB;
    p.ResumeChunkIdx = 3;
    p.PreservePartial = c.preserve;
    auto r = PGDownload(p);
    EXPECT_TRUE(errors::Is(r.err, ErrDownloadChunkMismatch)) << c.rule << ": " << r.err.Message();
    EXPECT_EQ(r.bytes, 6 * kMiB) << c.rule;
    EXPECT_EQ(rows().size(), 1u) << c.rule;
  }
}

TEST_F(PGTransferTest, PlantedRowAboveTheChunkIsRefusedUnread) {
  // Chunk 1 is a 64 MiB row planted under the stream: the receiver never
  // fetches it, fails as for a chunk that does not fit, and keeps chunk 0.
  const Bytes data = randomBytes(4 * kMiB, 21);
  ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", 0, chunkOf(data, 0, 2 * kMiB)));
  plantRow("file.bin", 1, 64 * kMiB);
  auto p = download(dir_ / "dest", 4 * kMiB, md5Of(data));
  p.PreservePartial = true;
  PGDownloadResult r;
  const int64_t growth = peakMemoryGrowth([&] { r = PGDownload(p); });
  RecordProperty("peak_memory_growth_bytes", std::to_string(growth));
  std::printf("peak memory growth while refusing a 64 MiB row: %lld bytes\n", static_cast<long long>(growth));
  EXPECT_TRUE(errors::Is(r.err, ErrDownloadChunkMismatch)) << r.err.Message();
  EXPECT_EQ(r.err.Message(),
            "download chunk does not match checkpoint: database chunk is larger than allowed: chunk 1 holds 67108864 "
            "bytes, at most 2097152");
  EXPECT_EQ(r.bytes, 2 * kMiB);
  EXPECT_TRUE(readBytes(dir_ / "dest.tmp") == chunkOf(data, 0, 2 * kMiB)) << "what was received stays";
  EXPECT_EQ(rows(), (std::vector<std::pair<int64_t, int64_t>>{{1, 64 * kMiB}})) << "the planted row is left";
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, 16 * kMiB) << "the row's bytes never reached this process";
}

TEST_F(PGTransferTest, VerificationAndPublicationFailures) {
  const Bytes data = randomBytes(3 * kMiB, 13);
  writeBytes(dir_ / "src", data);
  const std::string wrong = md5Of(randomBytes(3 * kMiB, 14));

  for (bool fresh : {false, true}) {
    SCOPED_TRACE(fresh);
    ASSERT_FALSE(PGUpload(upload(dir_ / "src", 3 * kMiB)).err);
    auto p = download(dir_ / "bad", 3 * kMiB, wrong);
    p.FreshStage = fresh;
    auto r = PGDownload(p);
    EXPECT_TRUE(errors::Is(r.err, ErrReceivedFileIntegrity)) << r.err.Message();
    EXPECT_EQ(r.err.Message(), "received file integrity check failed: download content digest does not match");
    EXPECT_EQ(r.bytes, 3 * kMiB);
    EXPECT_FALSE(fs::exists(dir_ / "bad"));
    EXPECT_EQ(fs::exists(dir_ / "bad.tmp"), !fresh) << "a kept file stays for another attempt";
    EXPECT_FALSE(anyFreshStage(dir_.path()));
    fs::remove(dir_ / "bad.tmp");
  }

  // An existing destination is never replaced; the temporary file stays.
  testing::WriteText(dir_ / "taken", "keep");
  ASSERT_TRUE(mgr_->DeleteFile(key_, "file.bin"));
  ASSERT_FALSE(PGUpload(upload(dir_ / "src", 3 * kMiB)).err);
  auto r = PGDownload(download(dir_ / "taken", 3 * kMiB, md5Of(data)));
  EXPECT_TRUE(r.err.Message().starts_with("failed to rename temp file: ")) << r.err.Message();
  EXPECT_TRUE(errors::Is(r.err, ErrExist));
  EXPECT_EQ(testing::ReadText(dir_ / "taken"), "keep");
  EXPECT_TRUE(readBytes(dir_ / "taken.tmp") == data);
}

int refuseLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}

TEST(PublishReceivedFileTest, MovesWhereLinksAreRefusedAndNeverOverwrites) {
  testing::TempDir dir;
  testing::WriteText(dir / "a.tmp", "data");
  ASSERT_TRUE(publishReceivedFile(dir / "a.tmp", dir / "a", refuseLinks));
  EXPECT_EQ(testing::ReadText(dir / "a"), "data");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));

  testing::WriteText(dir / "b.tmp", "new");
  testing::WriteText(dir / "b", "old");
  for (LinkFunc link : {static_cast<LinkFunc>(nullptr), static_cast<LinkFunc>(refuseLinks)}) {
    auto st = publishReceivedFile(dir / "b.tmp", dir / "b", link);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrExist)) << st.error().Message();
    EXPECT_EQ(testing::ReadText(dir / "b"), "old");
    EXPECT_EQ(testing::ReadText(dir / "b.tmp"), "new");
  }
  ASSERT_TRUE(publishReceivedFile(dir / "b.tmp", dir / "c"));
  EXPECT_EQ(testing::ReadText(dir / "c"), "new");
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
}

TEST(PGDownloadBackoffTest, PollWaits) {
  Duration firstMinute{};
  for (int n = 1; n <= 120; n++) firstMinute += pgPollBackoff(n);
  EXPECT_EQ(firstMinute, 60s);
  EXPECT_EQ(pgPollBackoff(121), 1500ms);
  EXPECT_EQ(pgPollBackoff(129), 9500ms);
  EXPECT_EQ(pgPollBackoff(130), 10s);
  EXPECT_EQ(pgPollBackoff(100000), 10s);
}

TEST(ReceiveChecksTest, DigestAndVerification) {
  EXPECT_FALSE(decodeReceiveMD5("").value().has_value());
  EXPECT_TRUE(decodeReceiveMD5("D41D8CD98F00B204E9800998ECF8427E").value().has_value());
  for (const char* bad : {"d41d8cd98f00b204e9800998ecf8427", "zz1d8cd98f00b204e9800998ecf8427e", "00"})
    EXPECT_TRUE(errors::Is(decodeReceiveMD5(bad).error(), ErrInvalidFileDigest)) << bad;

  testing::TempDir dir;
  testing::WriteText(dir / "f", "abc");
  auto fd = OpenFile(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  auto digest = *decodeReceiveMD5("900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(verifyReceiveFile(Context(), fd->get(), 3, digest));
  auto size = verifyReceiveFile(Context(), fd->get(), 4, digest);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Message(), "received file integrity check failed: file size does not match");
  auto [ctx, cancel] = WithCancel(Context());
  const Error why = Error::New("task ended");
  cancel(why);
  EXPECT_TRUE(errors::Is(verifyReceiveFile(ctx, fd->get(), 3, digest).error(), why));
}

}  // namespace
}  // namespace pelorvane::core
