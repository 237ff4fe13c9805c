// Crash safety: a child process using the folder store is SIGKILLed in the
// middle of its work; what it leaves is either the old or the new state,
// and a part it was writing resumes in a fresh process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "folder/store/part_file.h"
#include "folder/store/part_owner_record.h"
#include "folder/store/temp_file.h"
#include "store_fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace pelorvane::folder::testing {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kBlocks = 24;
constexpr size_t kTempSize = 256 * 1024;

std::string block(int i) {
  std::string b(kBlock, char('A' + i % 26));
  std::memcpy(b.data(), &i, sizeof i);
  return b;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void progress(const std::string& file, long n) {
  const std::string line = std::to_string(n) + "\n";
  std::ofstream(file, std::ios::app) << line << std::flush;
}

long lastProgress(const fs::path& file) {
  std::ifstream in(file);
  long n = -1, v;
  while (in >> v) n = v;
  return n;
}

// The crash tests' child: runs only when started by them.
TEST(CrashChild, Run) {
  const std::string mode = env("PV_CRASH_MODE");
  if (mode.empty()) GTEST_SKIP() << "only as the crash tests' child";
  auto fsr = NewBasicFilesystem(env("PV_CRASH_ROOT"));
  if (!fsr) std::_Exit(2);
  const std::string rel = env("PV_CRASH_REL");
  const std::string prog = env("PV_CRASH_PROGRESS");
  if (mode == "part") {
    auto p = (*fsr)->OpenPart(rel, "crash000");
    if (!p) std::_Exit(3);
    for (long n = 0;; ++n) {
      const int i = int(n % kBlocks);
      const std::string b = block(i);
      if (!(*p)->WriteAt(b.data(), b.size(), int64_t(i) * int64_t(kBlock))) std::_Exit(4);
      progress(prog, n);
    }
  }
  for (long i = 1;; ++i) {
    if (mode == "temp") {
      auto t = (*fsr)->CreateTemp(rel);
      if (!t) std::_Exit(5);
      const std::string body(kTempSize, char('a' + i % 26));
      if (!(*t)->Write(body.data(), body.size()) || !(*t)->Commit()) std::_Exit(6);
    } else {
      auto p = (*fsr)->OpenPart(rel, "record00");
      if (!p || !(*p)->WriteAt("x", 1, i % 1000) || !(*p)->Close()) std::_Exit(7);
    }
    progress(prog, i);
  }
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::create_directories(root_);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self_.assign(self, size_t(n));
  }
  // Starts the child, lets it get past `after` steps, then kills it.
  void runAndKill(const std::string& mode, const std::string& rel, long after) {
    const fs::path prog = tmp_ / (mode + ".progress");
    fs::remove(prog);
    pid_t pid = pelorvane::testing::SpawnLogged(
        {"/usr/bin/env", "PV_CRASH_MODE=" + mode, "PV_CRASH_ROOT=" + root_.string(), "PV_CRASH_REL=" + rel,
         "PV_CRASH_PROGRESS=" + prog.string(), self_, "--gtest_filter=CrashChild.Run"},
        (tmp_ / (mode + ".log")).string());
    ASSERT_GT(pid, 0);
    const bool reached = pelorvane::testing::Eventually([&] { return lastProgress(prog) >= after; });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << ReadText(tmp_ / (mode + ".log"));
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  TempDir tmp_;
  fs::path root_;
  std::string self_;
};

TEST_F(Crash, KilledPartWriterResumesToAnIdenticalFile) {
  runAndKill("part", "docs/big.bin", kBlocks + 5);  // past the end once: every block written
  auto f = NewBasicFilesystem(root_.string());
  ASSERT_TRUE(f);
  auto p = (*f)->OpenPart("docs/big.bin", "crash000");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->partRel(), "docs/" + partFileName("docs/big.bin", "crash000"));  // abandoned, resumed
  auto size = (*p)->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, int64_t(kBlocks) * int64_t(kBlock));
  // Whatever block was cut short is written again.
  Sha256Hasher want;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string b = block(i);
    ASSERT_TRUE((*p)->WriteAt(b.data(), b.size(), int64_t(i) * int64_t(kBlock)));
    want.Update(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }
  const std::string digest = want.FinalHex();
  EXPECT_EQ(*(*p)->ContentSHA256(), digest);
  ASSERT_TRUE((*p)->commitChecked(false));
  const std::string installed = ReadText(root_ / "docs/big.bin");
  EXPECT_EQ(Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(installed.data()), installed.size())), digest);
}

TEST_F(Crash, KilledCommitLeavesTheOldOrTheNewTarget) {
  WriteText(root_ / "t.txt", std::string(kTempSize, 'a'));
  for (long after : {3, 17, 40}) {
    runAndKill("temp", "t.txt", after);
    const std::string text = ReadText(root_ / "t.txt");
    ASSERT_EQ(text.size(), kTempSize);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "a partial target after " << after;
  }
}

TEST_F(Crash, KilledRecordWriteLeavesAWholeRecord) {
  for (long after : {2, 11, 29}) {
    runAndKill("record", "r.bin", after);
    const fs::path rec =
        root_ / ".pvsync/state/parts" / (partFileName("r.bin", "record00") + ".json");
    auto r = parsePartOwnerRecord(ReadText(rec));
    ASSERT_TRUE(r) << "a partial record after " << after << ": " << ReadText(rec);
    EXPECT_EQ(r->final, "r.bin");
  }
}

long rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

TEST(StreamingDigest, FiveGiBSparsePartKeepsMemoryNearOneBlock) {
  TempDir tmp;
  auto f = NewBasicFilesystem(tmp.path().string());
  ASSERT_TRUE(f);
  auto p = (*f)->OpenPart("huge.bin", "");
  ASSERT_TRUE(p);
  const int64_t size = 5ll << 30;
  ASSERT_TRUE((*p)->WriteAt("!", 1, size - 1));
  // Reset the peak so it shows this check alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = rssKiB("VmRSS:");
  auto digest = (*p)->ContentSHA256();
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(digest->size(), 64u);
  const long peak = rssKiB("VmHWM:");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  ASSERT_TRUE((*p)->Abort());
}

}  // namespace
}  // namespace pelorvane::folder::testing
