#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace pelorvane::platform
