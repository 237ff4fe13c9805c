/*
 * Sets the override variables to foreign paths and checks when the system roots follow them. The
 * switch is first passed by hand to see both outcomes, then derived from the environment name by
 * SystemRootsMovable and used by CurrentSystemRoots.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

using pelorvane::testing::ScopedEnv;

// The folders and programs root uses move with the environment only in a
// test build or in env "dev"; elsewhere the defaults hold, whatever the
// caller set.
TEST(KnownFoldersTest, VariablesMoveTheRootsOnlyInTestBuildsAndDev) {
  ScopedEnv systemctl(std::string(kSystemctlVar).c_str(), "/tmp/evil/systemctl");
  ScopedEnv units(std::string(kSystemdUnitVar).c_str(), "/tmp/evil/units");
  ScopedEnv polkit(std::string(kPolkitActionsVar).c_str(), "/tmp/evil/actions");
  ScopedEnv programs(std::string(kProgramFilesVar).c_str(), "/tmp/evil/opt");
  // Built while the variables are already set, so the defaults must not depend on them.
  const SystemRoots defaults;

  const SystemRoots fixed = SystemRootsFromEnvironment(false);
  EXPECT_EQ(fixed.systemctl, defaults.systemctl);
  EXPECT_EQ(fixed.systemdUnits, defaults.systemdUnits);
  EXPECT_EQ(fixed.polkitActions, defaults.polkitActions);
  EXPECT_EQ(fixed.programFiles, defaults.programFiles);
  const SystemRoots moved = SystemRootsFromEnvironment(true);
  EXPECT_EQ(moved.systemctl, "/tmp/evil/systemctl");
  EXPECT_EQ(moved.systemdUnits, "/tmp/evil/units");
  EXPECT_EQ(moved.polkitActions, "/tmp/evil/actions");
  EXPECT_EQ(moved.programFiles, "/tmp/evil/opt");
  // No variable was set for this root, so it keeps its default even when the others move.
  EXPECT_EQ(moved.programData, defaults.programData);

  struct Case {
    const char* env;  // nullptr: unset
    bool dev;
  };
  // The name must be "dev" as a whole; case and outer blanks do not matter, but "development" is
  // refused. In a test build every row is movable.
  for (const Case& c : {Case{nullptr, false}, Case{"prod", false}, Case{"", false}, Case{"development", false},
                        Case{"dev", true}, Case{" DEV ", true}}) {
    ScopedEnv env(std::string(kRootsEnvVar).c_str(), c.env);
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    EXPECT_EQ(SystemRootsMovable(), c.dev || kSystemRootsTestBuild);
    EXPECT_EQ(CurrentSystemRoots().systemctl, SystemRootsMovable() ? moved.systemctl : defaults.systemctl);
  }
}

}  // namespace
}  // namespace pelorvane::platform
