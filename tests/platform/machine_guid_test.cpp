/*
 * Checks that the machine id comes from the first file in the list that holds a valid one, and
 * that the test program finds its own path. Each table row writes up to two files, reads them
 * through FileMachineGuid and compares the outcome.
 */
#include "platform/machine_guid.h"

#include <gtest/gtest.h>

#include "platform/executable.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(MachineGuidTest, FileSourceTable) {
  TempDir t;
  // For a refused row only the failure counts; the error text in want is a filler and is not
  // compared.
  struct Case {
    const char* rule;
    std::optional<std::string> first, second;  // nullopt: file missing
    Result<std::string> want;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"valid with a line feed", id + "\n", std::nullopt, id},
      {"missing first, second used", std::nullopt, id, id},
      {"invalid first, second used", "not-an-id\n", id, id},
      {"upper-case refused", "0123456789ABCDEF0123456789ABCDEF", std::nullopt, Fail(Error::New("x"))},
      {"too short refused", "0123", std::nullopt, Fail(Error::New("x"))},
      {"empty refused", "", std::nullopt, Fail(Error::New("x"))},
      {"none present", std::nullopt, std::nullopt, Fail(Error::New("x"))},
  };
  // Each row gets its own file names, because the files of earlier rows stay in the folder and
  // would be found where a row wants one missing.
  int n = 0;
  for (const auto& c : cases) {
    auto a = t / ("a" + std::to_string(n)), b = t / ("b" + std::to_string(n));
    ++n;
    if (c.first) WriteText(a, *c.first);
    if (c.second) WriteText(b, *c.second);
    FileMachineGuid src({a, b});
    auto got = src.Read();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.rule;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.rule;
    }
  }
}

TEST(MachineGuidTest, FakeAndExecutable) {
  FakeMachineGuid fake{std::string("abc")};
  EXPECT_EQ(*fake.Read(), "abc");
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  // This ties the test to the name of its binary, so renaming the build target breaks it.
  EXPECT_EQ(exe->filename(), "test_platform");
  EXPECT_EQ(ExecutableDirOrWorkingDir(), exe->parent_path());
}

}  // namespace
}  // namespace pelorvane::platform
