// Elevation through Debian's real pkexec and polkitd, on a private system
// bus: a held payload runs under the service's own action (the prompt names
// the service) and what runs is the file behind the held descriptor; control
// runs of the installed executable ask for the service's control action.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "core/relayservice/payload_prepare.h"
#include "core/relayservice/service_control.h"
#include "platform/elevation.h"
#include "support/polkit_lab.h"
#include "support/service_roots.h"
#include "support/temp_dir.h"

namespace pelorvane::core::relayservice {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::PolkitLab;
using pelorvane::testing::TempDir;

TEST(PolkitElevationTest, HeldPayloadAndControlRunUnderTheServicesActions) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const platform::SystemRoots roots = pelorvane::testing::TestServiceRoots(dir.path());
  const std::string bootstrap(kPolkitBootstrapAction), control(kPolkitControlAction);
  // Only the service's two actions are allowed; anything else is refused.
  PolkitLab lab;
  const std::string why = lab.Start({{std::string(kPolkitPolicyFile), servicePolkitPolicy(roots)}},
                                    "polkit.addRule(function(action, subject) {\n"
                                    "  if (action.id == \"" + bootstrap + "\" || action.id == \"" + control +
                                        "\") return polkit.Result.YES;\n"
                                        "  return polkit.Result.NO;\n"
                                        "});\n");
  if (!why.empty()) GTEST_SKIP() << why;

  // What the prompt says names the service.
  for (const auto& [action, words] :
       {std::pair{bootstrap, "install or remove the background relay service pelorvane-relay"},
        std::pair{control, "start, stop or restart the background relay service pelorvane-relay"}}) {
    auto [rc, shown] = lab.Run({"/usr/bin/pkaction", "--action-id", action, "--verbose"});
    ASSERT_EQ(rc, 0) << shown;
    EXPECT_NE(shown.find(std::string("message:           Authentication is required to ") + words), std::string::npos)
        << shown;
  }

  // The held payload is echo; by the time it runs, its path names true.
  const fs::path held = dir / "cache" / "pelorvane-service.exe";
  fs::create_directories(held.parent_path());
  fs::copy_file("/bin/echo", held);
  UniqueFd fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  fs::copy_file("/bin/true", dir / "swap");
  fs::rename(dir / "swap", held);
  preparedServicePayload payload;
  payload.path = held.string();
  payload.fd = fd.get();
  platform::ElevationOptions viaPkexec;
  viaPkexec.asRoot = false;
  viaPkexec.pkexec = lab.Pkexec().string();
  auto ran = runElevatedServiceBootstrap(payload, "install", "QUJD", viaPkexec);
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.output;
  EXPECT_EQ(ran.output, "-service-bootstrap-action install -service-bootstrap-payload QUJD");

  // The same program named by its path is pkexec's generic action, which
  // the rule refuses: the run above was allowed as the service's action.
  auto generic = platform::RunElevated({"/bin/echo", "-service-bootstrap-action"}, viaPkexec);
  ASSERT_TRUE(generic.err);
  EXPECT_NE(generic.output.find("Not authorized"), std::string::npos) << generic.output;

  // A control run of the installed executable asks for the control action.
  const fs::path installed = headlessInstalledBinaryPath(roots);
  fs::create_directories(installed.parent_path());
  fs::copy_file("/bin/echo", installed);
  auto started = runElevatedServiceControl("start", roots, viaPkexec);
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << started.output;
  EXPECT_EQ(started.output, "-service-control-action start");
}

}  // namespace
}  // namespace pelorvane::core::relayservice
