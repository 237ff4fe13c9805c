/*
 * Drives both ends of a file transfer through a part store kept in memory and checks the files
 * left behind, the error messages and the order of the steps. A Side holds the settings and
 * recordings of one peer and turns them into host callbacks; a Pair joins two of them by one
 * store, one temporary folder and matching plans. Tests change those fields or the store's hooks
 * first and start the stage afterwards, because a full run puts each side on its own thread. Side
 * callbacks and the store write to one shared log, which is what the tests compare to prove an
 * order between steps. The last two tests call the digest and verification functions directly,
 * without a Pair.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "online/part_crypto.h"
#include "online/part_transfer.h"
#include "support/memory_part_store.h"
#include "support/temp_dir.h"

namespace pelorvane::online {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::FixedPartKey;
using pelorvane::testing::MemoryPartStore;
using pelorvane::testing::PatternBytes;
using pelorvane::testing::TempDir;

constexpr int64_t MiB = 1048576;
const std::string kAttempt = "0123456789abcdef0123456789abcdef";

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, so each char goes through unsigned char first.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Dereferences the derived key without a check, so it is only for private keys that are known to
// be valid.
std::string publicOf(const SecretBytes& priv) { return EncodeOnlinePublicKey(*X25519PublicFromPrivate(priv)); }

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  pelorvane::testing::WriteText(p, std::string(data));
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeded.
std::string errorText(const Status& st) { return st ? "" : st.error().Message(); }

mode_t modeOf(const fs::path& p) {
  // lstat looks at the entry itself, so a link in place of the file would not pass with its
  // target's mode. The mask keeps the permission bits and drops the file type.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Moves only the modification time and writes the access time back as it was. Size and content
// stay equal, so a reader can notice the change from the timestamps alone. The ASSERT macros need
// a void function, and a failure here returns from this helper but not from its caller.
void shiftMtime(const fs::path& p, int seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ts[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// One peer of a stage: its task, its plan and the application around it,
// recording what the stage asks of it.
struct Side {
  OnlineCloudTask task;
  OnlineCloudPlan plan;
  fs::path storage;
  std::string room = "room-1";
  std::string contentKey = "room-1|report.pdf";
  // Answer to findCheckpoint; empty means that no checkpoint is known.
  std::optional<OnlineCloudCheckpoint> checkpoint;
  // Answer to receiverPrefix. A resume needs this to reach the offset as well as a fitting
  // checkpoint, so checkpointAt() sets the two together.
  int64_t prefix = 0;
  Status check;
  bool active = true;
  // Makes saveCheckpoint fail before it records anything, so neither saved nor the log shows the
  // attempt.
  bool failSave = false;
  MemoryPartStore* store = nullptr;

  // Guards the recordings below. The settings above are read without it, so they must be final
  // before run() starts the threads.
  std::mutex mu;
  std::vector<OnlineCloudResumeRecord> saved;
  std::vector<int64_t> advanced;
  std::vector<std::string> phases;
  int activations = 0;
  std::vector<fs::path> receipts;
  std::optional<fs::path> remembered;
  std::vector<int64_t> observed;

  // Callbacks call this while they hold mu, so it must not lock mu itself: std::mutex is not
  // recursive. Without a store the line is dropped.
  void note(std::string line) {
    if (store) store->note(std::move(line));
  }

  // The callbacks capture this Side by pointer and read its fields at call time. The Side must
  // therefore outlive the host and any stage that uses it.
  OnlineCloudHost host() {
    OnlineCloudHost h;
    h.checkTask = [this] { return check; };
    h.taskActive = [this] { return active; };
    h.location = [this] { return OnlineReceiveLocation{storage, room, contentKey}; };
    h.findCheckpoint = [this] { return checkpoint; };
    h.receiverPrefix = [this] { return prefix; };
    h.saveCheckpoint = [this](const OnlineCloudResumeRecord& r) -> Status {
      if (failSave) return Fail("disk full");
      std::lock_guard lk(mu);
      saved.push_back(r);
      note(fmt::format("checkpoint {}", r.bytesDone));
      return Ok();
    };
    // Kept apart from saved and not logged, so a test can check that progress is advanced only for
    // checkpoints that were really saved.
    h.advanceCheckpoint = [this](int64_t b) {
      std::lock_guard lk(mu);
      advanced.push_back(b);
    };
    h.setPhase = [this](std::string_view p) {
      std::lock_guard lk(mu);
      phases.emplace_back(p);
      note(fmt::format("phase {}", p));
    };
    h.activatePath = [this] {
      std::lock_guard lk(mu);
      activations++;
    };
    // Stands in for the application's final save. The staging file must still have the inode and
    // size that were verified, so a file swapped in between is refused. The receipt is recorded
    // before the move and the remembered path after it, so a failed move leaves a receipt but no
    // remembered file.
    h.install = [this](const Context&, const fs::path& staging, const fs::path& dest,
                       const OnlineFileStat& v) -> Status {
      struct stat st {};
      if (::lstat(staging.c_str(), &st) != 0 || st.st_ino != v.ino || uint64_t(st.st_size) != v.size) {
        return Fail("verified temporary file changed before saving");
      }
      std::lock_guard lk(mu);
      receipts.push_back(dest);
      if (Status m = MoveNoReplace(staging, dest); !m) return m;
      remembered = dest;
      note("install");
      return Ok();
    };
    // Records a receipt without moving anything; this is the path taken when a finished copy is
    // already in the folder.
    h.recordDeliveryIntent = [this](const fs::path& dest) -> Status {
      std::lock_guard lk(mu);
      receipts.push_back(dest);
      return Ok();
    };
    h.rememberSavedFile = [this](const fs::path& p) {
      std::lock_guard lk(mu);
      remembered = p;
    };
    return h;
  }
};

// A file of size bytes offered by the sender and fetched by the receiver
// through one store, each side on a thread of its own.
struct Pair {
  TempDir dir;
  std::string data;
  Side sender, receiver;
  MemoryPartStore store;

  // The size also seeds the pattern, so pairs of equal size hold equal data. Both plans get the
  // same resume offset, but no staging file or checkpoint is made here: a test that resumes must
  // add them.
  Pair(std::string channel, int64_t size, int64_t resume = 0, bool upperMD5 = false)
      : data(PatternBytes(size_t(size), uint32_t(size))) {
    const fs::path source = dir / "out" / "report.pdf";
    writeFile(source, data);
    const std::string md5 = Md5Hex(ByteView(data));
    const std::string sha = Sha256Hex(ByteView(data));
    for (Side* s : {&sender, &receiver}) {
      const bool send = s == &sender;
      s->task.ID = "task_1";
      s->task.OfferID = "offer_1";
      s->task.FileSize = size;
      // With upperMD5 set, both tasks carry the digest in capitals, which must not affect the
      // outcome.
      s->task.FileMD5 = upperMD5 ? upper(md5) : md5;
      s->task.FileName = "report.pdf";
      s->task.Direction = send ? "upload" : "download";
      if (send) s->task.Path = source.string();
      s->plan.AttemptID = kAttempt;
      s->plan.RoleToken = send ? "sender-token" : "receiver-token";
      s->plan.SHA256 = sha;
      s->plan.Channel = channel;
      s->plan.ResumeBytes = resume;
      // The keys cross over: the sender owns key 0 and is given the public half of key 32, and the
      // receiver the reverse. Both sides can then derive the same shared secret.
      s->plan.PrivateKey = FixedPartKey(send ? 0 : 32);
      s->plan.PeerPublicKey = publicOf(FixedPartKey(send ? 32 : 0));
      // The callback and the store pointer refer to members of this Pair, so a Pair has to stay
      // where it was built.
      s->plan.Observe = [s](int64_t total) {
        std::lock_guard lk(s->mu);
        s->observed.push_back(total);
      };
      s->store = &store;
    }
    receiver.storage = dir / "in";
    fs::create_directories(receiver.storage);
  }
  fs::path dest() const { return receiver.storage / "report.pdf"; }
  fs::path staging() const { return receiver.storage / "report.pdf.tmp"; }

  struct Outcome {
    Status sent, received;
  };
  // A side that fails ends the other's wait.
  Outcome run(const BeginPriorityVerification& priority = {}) {
    // Each side has its own context, so that a failure cancels only the other side. Without this,
    // the join below could wait forever for a peer that has already given up.
    auto s = WithCancel(Context::Background());
    auto r = WithCancel(Context::Background());
    Outcome out;
    std::thread up([&] {
      out.sent = runOnlineWithPartStore(s.first, sender.host(), sender.task, store, sender.plan);
      if (!out.sent) r.second();
    });
    std::thread down([&] {
      // The two threads write different members of the outcome, and it is read only after both
      // joins, so it needs no lock. The joins also keep the referenced priority function alive
      // long enough.
      out.received = runOnlineWithPartStore(r.first, receiver.host(), receiver.task, store, receiver.plan, priority);
      if (!out.received) s.second();
    });
    up.join();
    down.join();
    return out;
  }
  // Only the receiver (for stages that must end before any part moves).
  Status receive(const BeginPriorityVerification& priority = {}) {
    return runOnlineWithPartStore(Context::Background(), receiver.host(), receiver.task, store, receiver.plan,
                                  priority);
  }
  // A checkpoint of the receiver that fits the staging file.
  void checkpointAt(int64_t bytes) {
    // Sets the checkpoint and the verified prefix but does not create the staging file, which the
    // test writes itself, with a wrong length or not at all where that is the point.
    receiver.checkpoint = OnlineCloudCheckpoint{staging().string(), receiver.task.FileSize, bytes,
                                                receiver.contentKey};
    receiver.prefix = bytes;
  }
};

TEST(PartTransferStage, MovesTheFileBetweenTwoPeers) {
  struct Case {
    std::string channel;
    int64_t size;
    // Expected sizes in the store, each 28 bytes above its plain part. For 10000001 bytes on
    // ark_files the first part takes 8388608, which leaves 1611393. An empty file has no parts.
    std::vector<size_t> sealed;
    bool upperMD5 = false;
  };
  const std::vector<Case> cases = {
      {"mysql", 5 * MiB, {2 * MiB + 28, 2 * MiB + 28, MiB + 28}},
      {"mysql", 5 * MiB, {2 * MiB + 28, 2 * MiB + 28, MiB + 28}, true},
      {"ark_files", 10000001, {8 * MiB + 28, 1611393 + 28}},
      {"bailian_files", 10000000, {10000000 + 28}},
      {"ark_files", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} upper={}", c.channel, c.size, c.upperMD5));
    Pair p(c.channel, c.size, 0, c.upperMD5);
    auto out = p.run();
    ASSERT_TRUE(out.sent) << errorText(out.sent);
    ASSERT_TRUE(out.received) << errorText(out.received);
    EXPECT_EQ(pelorvane::testing::ReadText(p.dest()), p.data);
    EXPECT_EQ(modeOf(p.dest()), 0600u);
    EXPECT_FALSE(fs::exists(p.staging()));
    EXPECT_EQ(p.store.putSizes(), c.sealed);

    // Every part but the last is acknowledged after its checkpoint; the
    // last one only after the file is installed, then the attempt completes.
    const auto log = p.store.log();
    // The sender writes to the same log from its own thread, so its entries may fall anywhere
    // between these. Only the steps of the receiver have a fixed order.
    std::vector<std::string> receiverSteps;
    for (const auto& l : log)
      if (l.starts_with("ack") || l.starts_with("checkpoint") || l == "install" || l == "complete")
        receiverSteps.push_back(l);
    // A fresh start saves offset 0 before the first part. For 5 MiB the full list is checkpoint 0,
    // checkpoint 2097152, ack 0, checkpoint 4194304, ack 1, install, checkpoint 5242880, ack 2,
    // complete.
    std::vector<std::string> want = {"checkpoint 0"};
    int64_t offset = 0;
    const int64_t n = int64_t(c.sealed.size());
    for (int64_t i = 0; i < n; i++) {
      // Takes off the 28 added bytes to get back to an offset in the plain file.
      offset += int64_t(c.sealed[size_t(i)]) - 28;
      if (i + 1 < n) {
        want.push_back(fmt::format("checkpoint {}", offset));
        want.push_back(fmt::format("ack {}", i));
      }
    }
    want.push_back("install");
    want.push_back(fmt::format("checkpoint {}", c.size));
    // An empty file has nothing to acknowledge, so its steps are checkpoint 0, install, checkpoint
    // 0, complete.
    if (n > 0) want.push_back(fmt::format("ack {}", n - 1));
    want.push_back("complete");
    EXPECT_EQ(receiverSteps, want);
    EXPECT_EQ(log.back(), "delivered");

    // The checkpoints as the resume store gets them.
    ASSERT_FALSE(p.receiver.saved.empty());
    for (const auto& r : p.receiver.saved) {
      EXPECT_EQ(r.taskID, "task_1");
      EXPECT_EQ(r.groupKey, "room-1");
      EXPECT_EQ(r.fileName, "report.pdf");
      EXPECT_EQ(r.fileSize, c.size);
      EXPECT_EQ(r.fileMD5, p.receiver.task.FileMD5);
      EXPECT_EQ(r.direction, "download");
      EXPECT_EQ(r.localPath, p.dest());
      EXPECT_EQ(r.tempPath, p.staging());
      // The record counts in chunks of 2 MiB whatever the part size of the channel. After the
      // first 8 MiB part on ark_files the index is 4, and at 10000001 bytes it is still 4, since
      // the division drops the unfinished chunk.
      EXPECT_EQ(r.chunkSize, 2 * MiB);
      EXPECT_EQ(r.chunkIdxDone, r.bytesDone / (2 * MiB));
      EXPECT_EQ(r.transport, "CloudRelay");
      EXPECT_EQ(r.contentKey, "room-1|report.pdf");
    }
    std::vector<int64_t> savedBytes;
    for (const auto& r : p.receiver.saved) savedBytes.push_back(r.bytesDone);
    // Every saved checkpoint is followed by an advance to the same offset, including the one at 0.
    EXPECT_EQ(p.receiver.advanced, savedBytes);

    EXPECT_EQ(p.sender.phases, std::vector<std::string>{"confirming"});
    EXPECT_EQ(p.receiver.phases, std::vector<std::string>{"verifying"});
    // The path is activated once for the whole stage, however many parts move, and not at all when
    // none does.
    EXPECT_EQ(p.sender.activations, n > 0 ? 1 : 0);
    EXPECT_EQ(p.receiver.activations, n > 0 ? 1 : 0);
    EXPECT_EQ(p.receiver.remembered, p.dest());
    for (Side* s : {&p.sender, &p.receiver}) {
      if (n == 0) {
        EXPECT_TRUE(s->observed.empty());
      } else {
        // One report for each part, holding a running total, so the last one equals the file size.
        ASSERT_EQ(s->observed.size(), size_t(n));
        EXPECT_EQ(s->observed.back(), c.size);
      }
    }
  }
}

TEST(PartTransferStage, ResumesAtTheCheckpointedOffset) {
  Pair p("mysql", 5 * MiB, 4 * MiB);
  // The staging file holds the true first 4 MiB, because the finished file is still verified as a
  // whole.
  writeFile(p.staging(), p.data.substr(0, 4 * MiB));
  p.checkpointAt(4 * MiB);
  auto out = p.run();
  ASSERT_TRUE(out.sent) << errorText(out.sent);
  ASSERT_TRUE(out.received) << errorText(out.received);
  EXPECT_EQ(pelorvane::testing::ReadText(p.dest()), p.data);
  // One part, numbered 0, from 4 MiB: the receiver opened it under the
  // additional data of 0:4194304:1048576.
  EXPECT_EQ(p.store.putSizes(), std::vector<size_t>{MiB + 28});
  EXPECT_EQ(p.store.entries("get"), std::vector<std::string>{"get 0"});
  // The total counts what this stage moved, 1048576 bytes, and leaves out the 4 MiB already on
  // disk.
  EXPECT_EQ(p.receiver.observed, std::vector<int64_t>{MiB});
  // The checkpoint fitted: no fresh one before the part.
  EXPECT_EQ(p.store.entries("checkpoint"), std::vector<std::string>{"checkpoint 5242880"});
}

TEST(PartTransferStage, ResumesAWholeStagingFileWithoutParts) {
  // No checkpoint is set here. A staging file of full length is accepted without one, while the
  // table below shows that a partial one is refused.
  Pair p("mysql", 3 * MiB, 3 * MiB);
  writeFile(p.staging(), p.data);
  auto out = p.run();
  ASSERT_TRUE(out.sent) << errorText(out.sent);
  ASSERT_TRUE(out.received) << errorText(out.received);
  EXPECT_EQ(pelorvane::testing::ReadText(p.dest()), p.data);
  EXPECT_TRUE(p.store.entries("put").empty());
  EXPECT_TRUE(p.store.entries("get").empty());
  EXPECT_EQ(p.store.entries("complete").size(), 1u);
}

TEST(PartTransferStage, RefusesACheckpointThatDoesNotFit) {
  struct Case {
    std::string rule;
    int64_t resume;
    int64_t stagingBytes;  // -1: none
    std::function<void(Pair&)> change;
  };
  const std::vector<Case> cases = {
      {"staging shorter than the offset", 4 * MiB, 3 * MiB, [](Pair& p) { p.checkpointAt(4 * MiB); }},
      {"offset above the verified prefix", 4 * MiB, 3 * MiB,
       [](Pair& p) {
         p.checkpointAt(4 * MiB);
         p.receiver.prefix = 2 * MiB;
       }},
      {"no checkpoint for the offset", 4 * MiB, 4 * MiB, [](Pair&) {}},
      {"checkpoint of another content", 4 * MiB, 4 * MiB,
       [](Pair& p) {
         p.checkpointAt(4 * MiB);
         p.receiver.checkpoint->contentKey = "room-2|report.pdf";
       }},
      {"checkpoint of another staging file", 4 * MiB, 4 * MiB,
       [](Pair& p) {
         p.checkpointAt(4 * MiB);
         p.receiver.checkpoint->tempPath = (p.receiver.storage / "other.tmp").string();
       }},
      {"checkpoint of another size", 4 * MiB, 4 * MiB,
       [](Pair& p) {
         p.checkpointAt(4 * MiB);
         p.receiver.checkpoint->fileSize = 6 * MiB;
       }},
      {"no content key", 4 * MiB, 4 * MiB,
       [](Pair& p) {
         p.checkpointAt(4 * MiB);
         // Both keys are emptied, so they are equal to each other. The refusal shows that two
         // empty keys do not count as a match.
         p.receiver.contentKey.clear();
         p.receiver.checkpoint->contentKey.clear();
       }},
      {"missing staging file", 4 * MiB, -1, [](Pair& p) { p.checkpointAt(4 * MiB); }},
      {"staging file without a checkpoint", 0, 2 * MiB, [](Pair&) {}},
      {"staging file longer than the file", 0, 6 * MiB, [](Pair& p) { p.checkpointAt(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Pair p("mysql", 5 * MiB, c.resume);
    // A stage that should fail must leave this file alone, so its length is compared again at the
    // end.
    if (c.stagingBytes >= 0) writeFile(p.staging(), PatternBytes(size_t(c.stagingBytes), 7));
    c.change(p);
    Status st = p.receive();
    EXPECT_EQ(errorText(st), "transfer checkpoint unavailable");
    EXPECT_TRUE(errors::Is(st.error(), ErrTransferCheckpointUnavailable));
    // The refusal comes before the store is used and before any checkpoint is saved, so nothing of
    // the earlier progress is overwritten.
    EXPECT_TRUE(p.store.log().empty());
    EXPECT_TRUE(p.receiver.saved.empty());
    if (c.stagingBytes >= 0) {
      EXPECT_EQ(fs::file_size(p.staging()), uint64_t(c.stagingBytes));
    }
  }
}

// The finished file may sit under the wanted name or under a numbered one. In both cases the stage
// ends with a single checkpoint at 3145733 and the completion, with no part fetched.
TEST(PartTransferStage, AVerifiedCopyCompletesWithoutFetching) {
  for (const std::string name : {"report.pdf", "report (2).pdf"}) {
    SCOPED_TRACE(name);
    Pair p("mysql", 3 * MiB + 5, 3 * MiB + 5);
    const fs::path copy = p.receiver.storage / name;
    writeFile(copy, p.data);
    Status st = p.receive();
    ASSERT_TRUE(st) << errorText(st);
    EXPECT_EQ(p.store.log(), (std::vector<std::string>{"checkpoint 3145733", "complete"}));
    EXPECT_EQ(p.receiver.remembered, copy);
    // The receipt names the wanted destination even when the copy found is the numbered one, while
    // the remembered path is the copy itself.
    EXPECT_EQ(p.receiver.receipts, std::vector<fs::path>{p.dest()});
    ASSERT_EQ(p.receiver.saved.size(), 1u);
    EXPECT_EQ(p.receiver.saved[0].bytesDone, 3 * MiB + 5);
    EXPECT_EQ(p.receiver.advanced, std::vector<int64_t>{3 * MiB + 5});
    EXPECT_FALSE(fs::exists(p.staging()));
  }
  // The copy's MD5 agrees but the plan's SHA-256 does not.
  Pair p("mysql", 1000, 1000);
  writeFile(p.dest(), p.data);
  p.receiver.plan.SHA256 = Sha256Hex(ByteView("other"));
  EXPECT_EQ(errorText(p.receive()), "transfer file verification failed");
  EXPECT_TRUE(p.store.log().empty());
}

TEST(PartTransferStage, ASourceThatChangesEndsTheUpload) {
  struct Case {
    std::string rule;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"touched", [](const fs::path& f) { shiftMtime(f, 10); }},
      {"shortened", [](const fs::path& f) { fs::resize_file(f, 3 * MiB); }},
      {"grown", [](const fs::path& f) { fs::resize_file(f, 6 * MiB); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Pair p("mysql", 5 * MiB);
    const fs::path source = p.sender.task.Path;
    // The hook runs once part 0 is stored, so the source changes between two parts. In all three
    // cases bytes of part 1 can still be read, even after the cut to 3 MiB, so a successful read
    // does not prove that the source is unchanged.
    p.store.afterPut = [&](int64_t index) {
      if (index == 0) c.change(source);
    };
    auto out = p.run();
    EXPECT_EQ(errorText(out.sent), "transfer source changed");
    EXPECT_TRUE(errors::Is(out.sent.error(), ErrTransferSourceChanged));
    // The receiver has no error of its own here; run() cancels its wait once the sender has
    // failed.
    EXPECT_FALSE(out.received);
    EXPECT_EQ(p.store.entries("put"), std::vector<std::string>{"put 0"});
    EXPECT_FALSE(fs::exists(p.dest()));
  }
}

TEST(PartTransferStage, ABadPartIsNeitherWrittenNorAcknowledged) {
  struct Case {
    std::string rule;
    std::function<void(Bytes&)> change;
    std::string error;
  };
  // A short part has its own message, which shows that the length is checked before the part is
  // opened.
  const std::vector<Case> cases = {
      {"a flipped byte", [](Bytes& b) { b[b.size() / 2] ^= 1; }, "transfer part verification failed"},
      {"a flipped nonce", [](Bytes& b) { b[0] ^= 1; }, "transfer part verification failed"},
      {"a short part", [](Bytes& b) { b.pop_back(); }, "transfer download length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Pair p("mysql", 5 * MiB);
    // Damages part 1 on its way to the receiver and leaves part 0 intact, so the tests below can
    // tell kept progress from rejected data.
    p.store.onGet = [&](int64_t index, Bytes& sealed) {
      if (index == 1) c.change(sealed);
    };
    auto out = p.run();
    EXPECT_EQ(errorText(out.received), c.error);
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(p.store.entries("ack"), std::vector<std::string>{"ack 0"});
    // The staging file and the checkpoint of part 0 stay for the next stage.
    EXPECT_EQ(fs::file_size(p.staging()), uint64_t(2 * MiB));
    EXPECT_EQ(p.receiver.saved.back().bytesDone, 2 * MiB);
    EXPECT_FALSE(fs::exists(p.dest()));
  }
}

TEST(PartTransferStage, AFailedCheckpointStopsBeforeTheAcknowledgement) {
  Pair p("mysql", 5 * MiB);
  // A fresh start saves offset 0 before it fetches, so the very first save fails. The host's own
  // text, "disk full", is replaced by the general message.
  p.receiver.failSave = true;
  auto out = p.run();
  EXPECT_EQ(errorText(out.received), "transfer checkpoint could not be saved");
  EXPECT_TRUE(p.store.entries("ack").empty());
  EXPECT_TRUE(p.receiver.advanced.empty());
}

TEST(PartTransferStage, PriorityVerificationRunsFromTheLastPart) {
  Pair p("priority_https", 3 * MiB);
  int stops = 0;
  Context seen;
  // A pointer, so that the same begin function can log to the store of the second pair later on.
  MemoryPartStore* noted = &p.store;
  BeginPriorityVerification begin = [&](const Context& ctx) -> Result<PriorityVerification> {
    noted->note("verification begun");
    // The derived context ends with the stage's own context or when the returned stop function is
    // called, whichever comes first.
    auto derived = WithCancel(ctx);
    seen = derived.first;
    return PriorityVerification{derived.first, [&stops, cancel = derived.second] {
                                  stops++;
                                  cancel();
                                }};
  };
  auto out = p.run(begin);
  ASSERT_TRUE(out.received) << errorText(out.received);
  ASSERT_TRUE(out.sent) << errorText(out.sent);
  std::vector<std::string> steps;
  // These entries come from the sender's side, and their place in the log depends on thread
  // timing.
  for (const auto& l : p.store.log())
    if (l != "put 0" && l != "delivered" && !l.starts_with("phase confirming")) steps.push_back(l);
  // The 3 MiB travel as one part on this channel, so the first part is also the last. Verification
  // begins once it has been fetched and covers the install and the final checkpoint.
  EXPECT_EQ(steps, (std::vector<std::string>{"checkpoint 0", "get 0", "verification begun", "phase verifying",
                                             "install", "checkpoint 3145728", "ack 0", "complete"}));
  // The stop function must run exactly once, and the context it cancels must be over when the
  // stage returns.
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(seen.Done());

  // Nothing to fetch: the verification begins before the copy is looked for.
  Pair q("priority_https", 1000, 1000);
  writeFile(q.dest(), q.data);
  noted = &q.store;
  ASSERT_TRUE(q.receive(begin));
  // With nothing to fetch, the phase is announced before the verification begins, the reverse of
  // the order above.
  EXPECT_EQ(q.store.log(), (std::vector<std::string>{"phase verifying", "verification begun", "checkpoint 1000", "complete"}));

  // A store without a heartbeat: the last part is written but never acknowledged.
  Pair r("priority_https", 1000);
  // No priority function is passed, so the stage gets an empty one and has to fail instead of
  // skipping the verification.
  auto failed = r.run();
  EXPECT_EQ(errorText(failed.received), "priority verification service unavailable");
  EXPECT_TRUE(r.store.entries("ack").empty());
  EXPECT_FALSE(fs::exists(r.dest()));
}

TEST(PartTransferStage, RefusedBeforeAnyPartMoves) {
  struct Case {
    std::string rule;
    std::function<void(Side&)> change;
    std::string error;
    bool upload = false;
  };
  // Each case breaks one setting of an otherwise valid side. The offset of 3 MiB fails because it
  // is no multiple of the 2 MiB parts of this channel, and key 32 is the receiver's own, so its
  // public half cannot belong to the peer.
  const std::vector<Case> cases = {
      {"another direction", [](Side& s) { s.task.Direction = "sideways"; }, "invalid transfer direction"},
      {"a name with a folder", [](Side& s) { s.task.FileName = "x/report.pdf"; }, "invalid transfer destination name"},
      {"a name with a backslash", [](Side& s) { s.task.FileName = "x\\report.pdf"; },
       "invalid transfer destination name"},
      {"a name with a colon", [](Side& s) { s.task.FileName = "c:report.pdf"; }, "invalid transfer destination name"},
      {"the parent folder", [](Side& s) { s.task.FileName = ".."; }, "invalid transfer destination name"},
      {"no name", [](Side& s) { s.task.FileName.clear(); }, "invalid transfer destination name"},
      {"a failed task check", [](Side& s) { s.check = Fail("transfer_terminated"); }, "transfer_terminated"},
      {"an inactive task", [](Side& s) { s.active = false; }, "context canceled"},
      {"an offset off the grid", [](Side& s) { s.plan.ResumeBytes = 3 * MiB; }, "invalid transfer authorization"},
      {"the own public key", [](Side& s) { s.plan.PeerPublicKey = publicOf(FixedPartKey(32)); },
       "invalid transfer verification material"},
      {"a missing source", [](Side& s) { s.task.Path += ".gone"; }, "transfer source unavailable", true},
      {"a source of another size", [](Side& s) { s.task.FileSize -= 1; }, "transfer source unavailable", true},
      {"a source behind a link",
       [](Side& s) {
         // The link leads to the right file with the right size, so it is refused only for being a
         // link.
         const fs::path link = s.task.Path + ".link";
         fs::create_symlink(s.task.Path, link);
         s.task.Path = link.string();
       },
       "transfer source unavailable", true},
      {"a folder as source", [](Side& s) { s.task.Path = fs::path(s.task.Path).parent_path().string(); },
       "transfer source unavailable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Pair p("mysql", 5 * MiB);
    Side& side = c.upload ? p.sender : p.receiver;
    c.change(side);
    // Only one side runs, on the test's own thread and with a context that nobody cancels, so a
    // case that got past its check could wait forever for the peer.
    Status st = runOnlineWithPartStore(Context::Background(), side.host(), side.task, p.store, side.plan);
    EXPECT_EQ(errorText(st), c.error);
    EXPECT_TRUE(p.store.log().empty());
    EXPECT_FALSE(fs::exists(p.staging()));
  }
  // An ended context.
  Pair p("mysql", 5 * MiB);
  auto ended = WithCancel(Context::Background());
  ended.second();
  EXPECT_EQ(errorText(runOnlineWithPartStore(ended.first, p.receiver.host(), p.receiver.task, p.store,
                                             p.receiver.plan)),
            "context canceled");
}

TEST(PartTransferStage, TheSourceDigest) {
  TempDir dir;
  const std::string data = PatternBytes(200000, 3);
  const fs::path source = dir / "report.pdf";
  writeFile(source, data);
  OnlineCloudTask t;
  t.FileSize = int64_t(data.size());
  // The capitals show that the comparison ignores the case of the MD5.
  t.FileMD5 = upper(Md5Hex(ByteView(data)));
  t.Path = source.string();
  t.Direction = "upload";
  auto sha = onlineCloudSourceDigest(Context::Background(), t);
  ASSERT_TRUE(sha) << sha.error().Message();
  EXPECT_EQ(*sha, Sha256Hex(ByteView(data)));

  struct Case {
    std::string rule;
    std::function<void(OnlineCloudTask&)> change;
    std::string error;
  };
  // A file that is missing or of the wrong size counts as unavailable. One that can be read but
  // has another MD5 counts as changed.
  const std::vector<Case> cases = {
      {"a download", [](OnlineCloudTask& x) { x.Direction = "download"; }, "transfer source unavailable"},
      {"a missing file", [](OnlineCloudTask& x) { x.Path += ".gone"; }, "transfer source unavailable"},
      {"another size", [](OnlineCloudTask& x) { x.FileSize += 1; }, "transfer source unavailable"},
      {"another MD5", [](OnlineCloudTask& x) { x.FileMD5 = Md5Hex(ByteView("other")); }, "transfer source changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each case changes its own copy, so the valid task is still intact for the ended context
    // below.
    OnlineCloudTask x = t;
    c.change(x);
    auto r = onlineCloudSourceDigest(Context::Background(), x);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto ended = WithCancel(Context::Background());
  ended.second();
  auto r = onlineCloudSourceDigest(ended.first, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
}

TEST(PartTransferStage, WholeFileVerification) {
  TempDir dir;
  // The length, 196625 bytes, is no multiple of 65536, so the end of the file is an uneven rest
  // that must be hashed too.
  const std::string data = PatternBytes(3 * 65536 + 17, 5);
  const fs::path f = dir / "report.pdf";
  writeFile(f, data);
  const std::string sha = Sha256Hex(ByteView(data)), md5 = Md5Hex(ByteView(data));
  // The MD5 may be in capitals, but the SHA-256 may not, as one of the cases below shows.
  auto ok = verifyOnlineCloudFile(Context::Background(), f, int64_t(data.size()), sha, upper(md5));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size, data.size());
  EXPECT_TRUE(ok->regular);

  struct Case {
    std::string rule;
    fs::path path;
    int64_t size;
    std::string sha, md5, error;
  };
  // The messages separate two stages: a wrong kind of entry or a wrong size could not be verified,
  // while a file that was hashed and disagrees has failed verification.
  const std::vector<Case> cases = {
      {"missing", dir / "none", int64_t(data.size()), sha, md5, "transfer destination could not be verified"},
      {"another size", f, int64_t(data.size()) - 1, sha, md5, "transfer destination could not be verified"},
      {"a folder", dir.path(), int64_t(data.size()), sha, md5, "transfer destination could not be verified"},
      {"an upper-case SHA-256", f, int64_t(data.size()), upper(sha), md5, "transfer file verification failed"},
      {"another MD5", f, int64_t(data.size()), sha, Md5Hex(ByteView("x")), "transfer file verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto r = verifyOnlineCloudFile(Context::Background(), c.path, c.size, c.sha, c.md5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace pelorvane::online
