// Elevation through Debian's real pkexec and polkitd, on a private system
// bus: the service's actions (whose prompts name the service) are bound to
// its installed, root-owned executable; a held payload that is not that copy
// runs as pkexec's own action; control runs of the installed executable ask
// for the service's control action.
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

  // Both actions name the installed executable, a root-owned path; none
  // names the held descriptor's.
  const std::string policy = servicePolkitPolicy(roots);
  EXPECT_EQ(policy.find(std::string(platform::kElevatedExecPath)), std::string::npos) << policy;
  const std::string bound = "<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                            headlessInstalledBinaryPath(roots) + "</annotate>";
  EXPECT_NE(policy.find(bound), policy.rfind(bound)) << policy;

  // Any program handed over on descriptor 3 is pkexec's generic action,
  // which the rule refuses: the service's action no longer covers it.
  const fs::path held = dir / "cache" / "pelorvane-service.exe";
  fs::create_directories(held.parent_path());
  fs::copy_file("/bin/echo", held);
  UniqueFd fd(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  preparedServicePayload payload;
  payload.path = held.string();
  payload.fd = fd.get();
  platform::ElevationOptions viaPkexec;
  viaPkexec.asRoot = false;
  viaPkexec.pkexec = lab.Pkexec().string();
  auto foreign = runElevatedServiceBootstrap(payload, "install", "QUJD", viaPkexec, roots);
  ASSERT_TRUE(foreign.err) << foreign.output;
  EXPECT_NE(foreign.output.find("Not authorized"), std::string::npos) << foreign.output;

  // Once the installed executable is a root-owned copy of the payload, the
  // bootstrap runs it from there under the service's action.
  const fs::path installed = headlessInstalledBinaryPath(roots);
  fs::create_directories(installed.parent_path());
  fs::copy_file("/bin/echo", installed);
  auto ran = runElevatedServiceBootstrap(payload, "install", "QUJD", viaPkexec, roots);
  ASSERT_FALSE(ran.err) << ran.err.Message() << "\n" << ran.output;
  EXPECT_EQ(ran.output, "-service-bootstrap-action install -service-bootstrap-payload QUJD");

  // The same program named by its path with other arguments is pkexec's
  // generic action too.
  auto generic = platform::RunElevated({installed.string(), "-service-control-action-x"}, viaPkexec);
  ASSERT_TRUE(generic.err);
  EXPECT_NE(generic.output.find("Not authorized"), std::string::npos) << generic.output;

  // A control run of the installed executable asks for the control action.
  auto started = runElevatedServiceControl("start", roots, viaPkexec);
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << started.output;
  EXPECT_EQ(started.output, "-service-control-action start");
}

}  // namespace
}  // namespace pelorvane::core::relayservice
