// Self-update of a real client: installed in a temporary installation (its
// development slot), it fetches a signed package of itself and the built
// service program from the update host double and hands it to the next
// start; the new version, started from its folder, finds the service program
// in the installation's service folder.
#include <sys/stat.h>
#include <sys/wait.h>

#include "base/crypto.h"
#include "client_process.h"
#include "support/update_host.h"
#include "support/zip_writer.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

void writeAll(const fs::path& p, const std::string& bytes, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  fs::permissions(p, perms);
}

// The view GetUpgradeState answers, whether the shell hands it on as an
// object or as its JSON text.
json upgradeView(e2e::ClientProcess& c) {
  json r = c.call("GetUpgradeState").value("result", json());
  if (r.is_string()) r = json::parse(r.get<std::string>(), nullptr, false);
  return r.is_object() ? r : json::object();
}

// Runs the page check with Chromium; 77 when there is none.
int pageShowsReady(const std::string& url) {
  const std::string script = std::string(PV_SOURCE_DIR) + "/tests/browser/update_ready.mjs";
  const std::string dir = std::string(PV_SOURCE_DIR) + "/tests/browser";
  if (!fs::exists("/usr/bin/node") || !fs::exists(dir + "/node_modules/playwright-core")) return 77;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl("/usr/bin/node", "node", script.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

TEST(SelfUpdateProcess, HandsOffAPackageOfItselfAndTheServiceToTheNextStart) {
  constexpr uint64_t kEntryLimit = uint64_t{256} << 20;
  const std::string client = testing::ReadText(std::string(PV_BINARY_DIR) + "/cmd/client/Pelorvane-Client");
  const std::string service = testing::ReadText(std::string(PV_BINARY_DIR) + "/cmd/service/pelorvane-service");
  ASSERT_FALSE(client.empty());
  ASSERT_FALSE(service.empty());
  if (client.size() > kEntryLimit) GTEST_SKIP() << "this build's client is over a package entry's 256 MiB";

  testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  // A client in env "dev" keeps its installation in the first free slot of
  // its working folder.
  const fs::path root = work / "build" / "bin1";
  const fs::path oldExe = root / ".pelorvane" / "bin" / "2.11.29" / "Pelorvane-Client";
  const fs::path newExe = root / ".pelorvane" / "bin" / "2.12.0" / "Pelorvane-Client";
  const fs::path serviceDir = root / ".pelorvane" / "service";
  writeAll(oldExe, client, fs::perms(0755));
  writeAll(root / ".pelorvane" / "manifest.json", R"({"current":"2.11.29"})");

  auto package = std::make_shared<std::string>(pelorvane::testing::MakeZip({
      {".pelorvane/bin/2.12.0/Pelorvane-Client", client},
      {".pelorvane/service/pelorvane-service.exe", service},
      {".pelorvane/service/install-windows-service.ps1", "install"},
      {".pelorvane/service/uninstall-windows-service.ps1", "uninstall"},
      {".pelorvane/service/config.template.yaml", "relay: {}\n"},
  }));
  std::string why;
  auto host = testing::UpdateHost::Start(&why);
  ASSERT_TRUE(host) << why;
  host->ServePackageBytes("/pkg", package);
  testing::ManifestFields m;
  m.channel = "dev";  // the channel of env "dev"
  m.latestVersion = "2.12.0";
  m.downloadUrl = host->httpURL("/pkg");
  m.sha256 = Sha256Hex(ByteView(std::string_view(*package)));
  host->ServeManifest(testing::ScriptedResponse{.body = host->SignedManifest(m)});

  const fs::path roots = dir.path() / "roots";
  const std::vector<std::string> env = {
      "PELORVANE_TEST_UPDATE_PUBLISHER_KEY=" + host->PublisherKeySetting(),
      "PELORVANE_PROGRAM_FILES_DIR=" + (roots / "programs").string(),
      "PELORVANE_PROGRAM_DATA_DIR=" + (roots / "data").string(),
      "PELORVANE_SERVICE_REGISTRY_DIR=" + (roots / "services").string(),
      "PELORVANE_HEADLESS_SOCKET=" + (roots / "headless.sock").string(),
  };
  {
    e2e::ClientProcess c(host->server().hostPort(), host->caFile(), work, env, {}, {}, oldExe.string());
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.waitForShell(120s)) << c.output();
    // The old-version clean-up holds the upgrade lock for its first 30 s;
    // then the download, staging and hand-off of about 170 MiB.
    json view;
    EXPECT_TRUE(e2e::eventually(
        [&] {
          view = upgradeView(c);
          return view.value("readyToRestart", false);
        },
        600s))
        << view.dump() << "\n" << c.output();
    EXPECT_EQ(view.value("phase", ""), "staged") << view.dump();
    EXPECT_EQ(view.value("state", ""), "staged") << view.dump();
    EXPECT_EQ(view.value("targetVersion", ""), "2.12.0") << view.dump();

    json manifest = json::parse(testing::ReadText(root / ".pelorvane" / "manifest.json"), nullptr, false);
    EXPECT_EQ(manifest.value("current", ""), "2.12.0") << manifest.dump();
    EXPECT_TRUE(testing::ReadText(newExe) == client) << "the new version's executable differs from the package entry";
    EXPECT_EQ(fs::status(newExe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_TRUE(testing::ReadText(oldExe) == client) << "the running executable was changed";
    EXPECT_TRUE(testing::ReadText(serviceDir / "pelorvane-service.exe") == service);
    EXPECT_EQ(testing::ReadText(serviceDir / "payload-version"), "2.12.0\n");
    EXPECT_EQ(fs::status(serviceDir).permissions() & fs::perms::all, fs::perms(0755));

    const int page = pageShowsReady(c.shellURL());
    if (page == 77) {
      std::cout << "page check skipped: no node, playwright-core or Chromium\n";
    } else {
      EXPECT_EQ(page, 0) << "the update indicator did not show the ready update";
    }
  }

  // The new version, started from its own folder, takes the service program
  // from the installation's service folder. Nothing newer is offered now.
  host->ServeManifest(testing::ScriptedResponse{.status = 404, .body = "{}"});
  e2e::ClientProcess next(host->server().hostPort(), host->caFile(), work, env, {}, {}, newExe.string());
  ASSERT_TRUE(next.started());
  ASSERT_TRUE(next.waitForShell(120s)) << next.output();
  json health = next.call("ServiceHealth").value("result", json());
  if (health.is_string()) health = json::parse(health.get<std::string>(), nullptr, false);
  ASSERT_TRUE(health.is_object()) << health.dump();
  EXPECT_TRUE(health.value("hasServiceBinary", false)) << health.dump();
  EXPECT_EQ(health.value("serviceBinary", ""), (serviceDir / "pelorvane-service.exe").string()) << health.dump();
}

}  // namespace
}  // namespace pelorvane
