// B is killed (SIGKILL) while it downloads a 1 GiB file and started again:
// it asks only for the blocks its part file does not hold whole (the
// signalling double counts its block requests), ends with the same file and
// records the file "received" once.
//
// The file is sparse on A (a few random bytes at the head of each 1 MiB),
// so A's disk holds little of it; B writes it whole once. About a minute on
// a two-core machine.
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;

constexpr int64_t kFileBytes = int64_t{1} << 30;

// A sparse file of n bytes whose every MiB begins with 64 bytes of a fixed
// random sequence, so that no two blocks are alike.
void writeSparseFile(const fs::path& p, int64_t n) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, n), 0);
  std::mt19937_64 rng(119);
  for (int64_t at = 0; at < n; at += 1 << 20) {
    uint64_t head[8];
    for (auto& v : head) v = rng();
    ASSERT_EQ(::pwrite(fd, head, sizeof head, at), static_cast<ssize_t>(sizeof head));
  }
  ::close(fd);
}

// The part files under a folder (outside the system's own folder).
std::vector<fs::path> partFiles(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(".pvsync.part.")) out.push_back(it->path());
  return out;
}

struct BlockAsked {
  int64_t index = 0, offset = 0, size = 0;
};

std::vector<BlockAsked> blocksAsked(const testing::SignalHub& hub, const std::string& device, size_t from) {
  std::vector<BlockAsked> out;
  for (const json& env : e2e::folderFramesFrom(hub, device, "folder_sync_request", from)) {
    json p = e2e::envelopePayload(env);
    out.push_back({p.value("block_index", int64_t(-1)), p.value("block_offset", int64_t(-1)),
                   p.value("block_size", int64_t(-1))});
  }
  return out;
}

TEST(FolderSyncKillResume, RestartedReceiverAsksOnlyForMissingBlocks) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  e2e::StepLog step;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  writeSparseFile(a / "disk image.bin", kFileBytes);
  const std::string sha = e2e::FolderTree::fileSha256(a / "disk image.bin");

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Images");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  const std::string devB = rig.client(1).device;

  // Killed once its part holds about a third of the file.
  fs::path part;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        auto parts = partFiles(b);
        std::error_code ec;
        if (parts.size() != 1 || int64_t(fs::file_size(parts[0], ec)) < kFileBytes / 3 || ec) return false;
        part = parts[0];
        return true;
      },
      std::chrono::seconds(600)))
      << rig.tails();
  rig.kill(1);
  const size_t mark = rig.hub->Frames().size();
  const std::vector<BlockAsked> before = blocksAsked(*rig.hub, devB, 0);
  ASSERT_FALSE(before.empty());
  const int64_t blockSize = before.front().size;
  ASSERT_GT(blockSize, 0);
  const int64_t blocks = (kFileBytes + blockSize - 1) / blockSize;
  const int64_t held = int64_t(fs::file_size(part)) / blockSize;
  ASSERT_GT(held, 0);
  ASSERT_LT(held, blocks);
  step("B killed holding " + std::to_string(held) + " of " + std::to_string(blocks) + " blocks");

  ASSERT_TRUE(rig.start(1)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room, std::chrono::seconds(900))) << rig.why;
  step("in sync after the restart");
  EXPECT_EQ(e2e::FolderTree::fileSha256(b / "disk image.bin"), sha);

  // After the restart: each block from the first one not held whole, once.
  const std::vector<BlockAsked> after = blocksAsked(*rig.hub, devB, mark);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().index, held);
  EXPECT_EQ(after.front().offset, held * blockSize);
  std::set<int64_t> asked;
  for (const auto& r : after) {
    EXPECT_GE(r.index, held);
    asked.insert(r.index);
  }
  EXPECT_EQ(int64_t(asked.size()), blocks - held);
  EXPECT_EQ(*asked.rbegin(), blocks - 1);

  json history = e2e::callResult(rig.proc(1), "FolderTransferHistory", {room});
  ASSERT_TRUE(history.is_array()) << history.dump();
  int received = 0;
  for (const json& h : history)
    if (h.value("rel_path", "") == "disk image.bin" && h.value("result", "") == "received") ++received;
  EXPECT_EQ(received, 1) << history.dump();
  EXPECT_TRUE(e2e::FolderTree::Read(b).leftovers.empty());
  EXPECT_FALSE(rig.dsnLogged());
  // The 1 GiB copy goes at once.
  rig.stop(1);
  fs::remove(b / "disk image.bin");
}

}  // namespace
}  // namespace pelorvane
