#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using pelorvane::testing::ScopedEnv;

// The folders and programs root uses move with the environment only in
// env "dev"; elsewhere the defaults hold, whatever the caller set.
TEST(KnownFoldersTest, VariablesMoveTheRootsOnlyInDev) {
  ScopedEnv systemctl(std::string(kSystemctlVar).c_str(), "/tmp/evil/systemctl");
  ScopedEnv units(std::string(kSystemdUnitVar).c_str(), "/tmp/evil/units");
  ScopedEnv polkit(std::string(kPolkitActionsVar).c_str(), "/tmp/evil/actions");
  ScopedEnv programs(std::string(kProgramFilesVar).c_str(), "/tmp/evil/opt");
  const SystemRoots defaults;
  struct Case {
    const char* env;  // nullptr: unset
    bool moved;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"prod", false}, Case{"", false}, Case{"development", false},
                        Case{"dev", true}, Case{" DEV ", true}}) {
    ScopedEnv env(std::string(kRootsEnvVar).c_str(), c.env);
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    EXPECT_EQ(SystemRootsMovable(), c.moved);
    const SystemRoots r = CurrentSystemRoots();
    if (c.moved) {
      EXPECT_EQ(r.systemctl, "/tmp/evil/systemctl");
      EXPECT_EQ(r.systemdUnits, "/tmp/evil/units");
      EXPECT_EQ(r.polkitActions, "/tmp/evil/actions");
      EXPECT_EQ(r.programFiles, "/tmp/evil/opt");
      EXPECT_EQ(r.programData, defaults.programData);
    } else {
      EXPECT_EQ(r.systemctl, defaults.systemctl);
      EXPECT_EQ(r.systemdUnits, defaults.systemdUnits);
      EXPECT_EQ(r.polkitActions, defaults.polkitActions);
      EXPECT_EQ(r.programFiles, defaults.programFiles);
    }
  }
}

}  // namespace
}  // namespace pelorvane::platform
