#include "platform/shell_open.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/user_dirs.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

TEST(ShellOpen, StartsTheProgramWithTheFolderAsItsOnlyArgument) {
  TempDir dir;
  auto marker = dir / "args";
  auto script = dir / "opener.sh";
  pelorvane::testing::WriteText(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + marker.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  XdgShellOpener opener(script.string());
  auto folder = dir / "a folder; $(rm -rf x)";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(opener.OpenFolder(folder));
  for (int i = 0; i < 200 && pelorvane::testing::ReadText(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pelorvane::testing::ReadText(marker), "1|" + folder.string() + "|");
}

TEST(ShellOpen, WebAddressesOnly) {
  TempDir dir;
  auto marker = dir / "args";
  auto script = dir / "opener.sh";
  pelorvane::testing::WriteText(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + marker.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  XdgShellOpener opener(script.string());
  const std::string url = "https://console.example.com/login?redirect=%2Fpay%2Fapi-key&x=$(id)";
  ASSERT_TRUE(opener.OpenURL(url));
  for (int i = 0; i < 200 && pelorvane::testing::ReadText(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pelorvane::testing::ReadText(marker), "1|" + url + "|");
  for (const char* bad : {"file:///etc/passwd", "--help", "javascript:alert(1)", "https://a b", "https://a\nb", ""}) {
    EXPECT_FALSE(opener.OpenURL(bad)) << bad;
  }
  FakeShellOpener fake;
  EXPECT_TRUE(fake.OpenURL("https://x.example"));
  EXPECT_EQ(fake.URLs(), std::vector<std::string>{"https://x.example"});
}

TEST(ShellOpen, Failures) {
  XdgShellOpener missing("pelorvane-no-such-program");
  EXPECT_FALSE(missing.OpenFolder("/tmp"));
  XdgShellOpener opener("true");
  EXPECT_FALSE(opener.OpenFolder("relative/folder"));
}

TEST(UserDirs, ConfigFolder) {
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/cfg"), h("HOME", "/home/u");
    EXPECT_EQ(UserConfigDir().value(), "/cfg");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr), h("HOME", "/home/u");
    EXPECT_EQ(UserConfigDir().value(), "/home/u/.config");
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", "rel"), h("HOME", "/home/u");
    EXPECT_FALSE(UserConfigDir());
  }
  {
    ScopedEnv x("XDG_CONFIG_HOME", nullptr), h("HOME", nullptr);
    EXPECT_FALSE(UserConfigDir());
  }
}

}  // namespace
}  // namespace pelorvane::platform
