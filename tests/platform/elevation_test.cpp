/*
 * Runs small programs through RunElevated, both directly as root would and through pkexec, and
 * compares the joined output and the error text. The asRoot option picks the way, so the tests
 * need no real root, and a shell script takes the place of pkexec and prints a mark to prove it
 * was used. The last test passes an open descriptor and shows that it decides what runs, not the
 * path.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"

#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto p = dir / name;
  WriteText(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(ElevationTest, DirectRunJoinsOutputAndErrorAndReportsExitCodes) {
  TempDir dir;
  // The exit code is the first argument, or 0 without one, so the same script serves the good and
  // the bad run.
  const std::string prog = script(dir, "prog.sh", "echo out; echo err >&2; exit ${1:-0}\n");
  ElevationOptions root;
  root.asRoot = true;
  auto ok = RunElevated({prog}, root);
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.output, "out\nerr\n");
  auto bad = RunElevated({prog, "3"}, root);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), "exit status 3");
  EXPECT_EQ(bad.output, "out\nerr\n");
  EXPECT_TRUE(RunElevated({"relative"}, root).err);
  EXPECT_TRUE(RunElevated({"/nonexistent/prog"}, root).err);
}

TEST(ElevationTest, WithoutRootGoesThroughPkexecAndADeclinedPromptFails) {
  TempDir dir;
  const std::string prog = script(dir, "prog.sh", "echo \"args:$*\"\n");
  ElevationOptions user;
  user.asRoot = false;
  user.pkexec = script(dir, "pkexec", "echo via-pkexec; exec \"$@\"\n");
  auto ran = RunElevated({prog, "a b", "c"}, user);
  EXPECT_FALSE(ran.err) << ran.err.Message();
  EXPECT_EQ(ran.output, "via-pkexec\nargs:a b c\n");
  // pkexec ends with 126 when the user dismisses its prompt.
  user.pkexec = script(dir, "pkexec-declined", "echo 'Not authorized' >&2; exit 126\n");
  auto declined = RunElevated({prog}, user);
  ASSERT_TRUE(declined.err);
  EXPECT_EQ(declined.err.Message(), "exit status 126");
  EXPECT_EQ(declined.output, "Not authorized\n");
}

// What runs is the file behind the descriptor, whatever the path names by then.
TEST(ElevationTest, HeldDescriptorRunsTheFileItHolds) {
  TempDir dir;
  const auto prog = dir / "prog";
  std::filesystem::copy_file("/usr/bin/sha256sum", prog);
  const std::string bytes = pelorvane::testing::ReadText(prog);
  // The program under test is sha256sum hashing its own executable, so its output tells which file
  // really ran.
  const std::string digest = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  UniqueFd fd(::open(prog.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::filesystem::copy_file("/bin/true", dir / "swap");
  // The rename gives the name to another file, while the descriptor still holds the old one.
  // Writing into the file in place would have changed the held one too.
  std::filesystem::rename(dir / "swap", prog);

  ElevationOptions root;
  root.asRoot = true;
  root.executableFd = fd.get();
  auto direct = RunElevated({prog.string(), "/proc/self/exe"}, root);
  ASSERT_FALSE(direct.err) << direct.err.Message();
  EXPECT_EQ(direct.output, digest + "  /proc/self/exe\n");

  ElevationOptions user = root;
  user.asRoot = false;
  user.pkexec = script(dir, "pkexec", "echo \"via-pkexec $1\"; exec \"$@\"\n");
  auto viaPkexec = RunElevated({prog.string(), "/proc/self/exe"}, user);
  ASSERT_FALSE(viaPkexec.err) << viaPkexec.err.Message();
  // The script sees the descriptor's path as its first argument instead of prog, so the descriptor
  // has to stay open across the start of pkexec and of the program after it.
  EXPECT_EQ(viaPkexec.output, "via-pkexec /proc/self/fd/3\n" + digest + "  /proc/self/exe\n");

  // A descriptor of something that cannot run fails to start.
  UniqueFd text(::open((dir / "pkexec").c_str(), O_RDONLY | O_CLOEXEC));
  root.executableFd = text.get();
  auto refused = RunElevated({prog.string()}, root);
  ASSERT_TRUE(refused.err);
  // The prefix tells a failed start from a program that ran and ended with an error, which reads
  // "exit status".
  EXPECT_TRUE(refused.err.Message().starts_with("start ")) << refused.err.Message();
  root.executableFd = -1;
  // A descriptor of -1 is an error and no fallback to the path, which by now names a copy of
  // /bin/true that would have succeeded.
  EXPECT_TRUE(RunElevated({prog.string()}, root).err);
}

}  // namespace
}  // namespace pelorvane::platform
