#include "core/netinfo/runtime_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(RuntimeDirTest, MarkerWalk) {
  TempDir t;
  fs::create_directories(t / "root/.pelorvane");
  fs::create_directories(t / "root/app/bin");
  WriteText(t / "root/app/.pelorvane", "a plain file is no marker");
  fs::create_directories(t / "lone/exe");
  EXPECT_EQ(FindRootByMarker(t / "root/app/bin"), t / "root");
  EXPECT_EQ(RuntimeBinDirFor(t / "root/app/bin"), t / "root/.pelorvane/runtime");
  EXPECT_EQ(RuntimeBaseDirFor(t / "root/app/bin"), t / "root/.pelorvane/runtime");
  // No marker on the way up (the temp folder's ancestors hold none).
  if (!FindRootByMarker(t / "lone/exe")) {
    EXPECT_EQ(RuntimeBinDirFor(t / "lone/exe"), t / "lone/exe/bin");
    EXPECT_EQ(RuntimeBaseDirFor(t / "lone/exe"), t / "lone/exe");
  }
}

TEST(RuntimeDirTest, DevSlots) {
  TempDir t;
  auto first = PickDevRoot(t / "build");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->slot, t / "build/bin1");
  EXPECT_EQ(ReadText(t / "build/bin1/.pelorvane/.dev.lock"), "pid=" + std::to_string(::getpid()) + "\n");
  auto second = PickDevRoot(t / "build");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->slot, t / "build/bin2");

  first->release();
  EXPECT_FALSE(fs::exists(t / "build/bin1/.pelorvane/.dev.lock"));
  EXPECT_TRUE(fs::is_directory(t / "build/bin1/.pelorvane"));
  auto again = PickDevRoot(t / "build");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, t / "build/bin1");

  std::vector<UniqueFd> holders;  // other processes' locks
  for (int n = 3; n <= kMaxDevSlots; ++n) {
    const fs::path lock = t / "build" / ("bin" + std::to_string(n)) / ".pelorvane/.dev.lock";
    WriteText(lock, "pid=1\n");
    auto fd = OpenFile(lock, O_RDWR, 0);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
    holders.push_back(std::move(*fd));
  }
  auto full = PickDevRoot(t / "build");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "all dev slots 1-99 occupied");
}

// A holder that dies without releasing (SIGKILL) leaves its lock file, but
// not its lock: the next start takes the same slot, and a lock file naming
// a process that is gone holds nothing either.
TEST(RuntimeDirTest, DevSlotOfAKilledHolderIsTakenOver) {
  TempDir t;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto slot = PickDevRoot(t / "build");
    if (!slot || slot->slot != t / "build/bin1") ::_exit(1);
    ::raise(SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(ReadText(t / "build/bin1/.pelorvane/.dev.lock"), "pid=" + std::to_string(child) + "\n");

  auto again = PickDevRoot(t / "build");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->slot, t / "build/bin1");
  EXPECT_EQ(ReadText(t / "build/bin1/.pelorvane/.dev.lock"), "pid=" + std::to_string(::getpid()) + "\n");
  // The dead child's pid in slot 2's file, as a holder without flock leaves it.
  WriteText(t / "build/bin2/.pelorvane/.dev.lock", "pid=" + std::to_string(child) + "\n");
  auto second = PickDevRoot(t / "build");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->slot, t / "build/bin2");
}

// Only the lock holds a slot: a file naming a live process that holds no
// lock (the reused pid of a holder that is gone) leaves the slot free.
TEST(RuntimeDirTest, DevSlotWithALivePidButNoLockIsFree) {
  for (pid_t live : {pid_t{1}, ::getppid()}) {
    SCOPED_TRACE(live);
    TempDir t;
    WriteText(t / "build/bin1/.pelorvane/.dev.lock", "pid=" + std::to_string(live) + "\n");
    auto slot = PickDevRoot(t / "build");
    ASSERT_TRUE(slot) << slot.error().Message();
    EXPECT_EQ(slot->slot, t / "build/bin1");
  }
}

// A slot whose holder dropped its release without calling it (an App torn
// down without its shutdown) is free again in the same process.
TEST(RuntimeDirTest, DevSlotDroppedWithoutReleaseIsFree) {
  TempDir t;
  auto keep = PickDevRoot(t / "build");
  ASSERT_TRUE(keep);
  {
    auto dropped = PickDevRoot(t / "build");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->slot, t / "build/bin2");
  }
  auto again = PickDevRoot(t / "build");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, t / "build/bin2");
}

// Each dev slot keeps its own network files; without one the executable's
// folder decides again.
TEST(RuntimeDirTest, DevSlotHoldsTheRuntimeFolder) {
  TempDir t;
  const fs::path installed = GetRuntimeBinDir();
  auto a = PickDevRoot(t / "build");
  auto b = PickDevRoot(t / "build");
  ASSERT_TRUE(a && b);
  UseDevRuntimeRoot(a->slot);
  EXPECT_EQ(GetRuntimeBinDir(), t / "build/bin1/.pelorvane/runtime");
  EXPECT_EQ(GetRuntimeBaseDir(), t / "build/bin1/.pelorvane/runtime");
  auto made = EnsureRuntimeBinDir();
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(t / "build/bin1/.pelorvane/runtime"));
  UseDevRuntimeRoot(b->slot);
  EXPECT_EQ(GetRuntimeBinDir(), t / "build/bin2/.pelorvane/runtime");
  UseDevRuntimeRoot({});
  EXPECT_EQ(GetRuntimeBinDir(), installed);
}

}  // namespace
}  // namespace pelorvane::core
