// The client's plugin host factory over the real plugin manager, installer
// and controller: what each setting reaches, the catalog from the product
// server double, on-demand preparation through the transfer paths' host,
// and the test publisher key honoured in env "dev" only.
#include <gtest/gtest.h>

#include <fstream>

#include "app/plugins/transport_plugin_host_factory.h"
#include "app/plugins/transport_plugin_setup_fakes.h"
#include "base/encoding.h"
#include "common/record_json.h"
#include "config/app_config.h"
#include "core/plugins/plugin_installer_fixture.h"
#include "core/plugins/plugin_relay_fixture.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using core::testing::InstallerFixture;

std::string text(const Status& st) { return st ? "ok" : st.error().Message(); }

// Adds a signed catalog, controller settings and a state reader to the installer fixture, whose
// server and dir the tests share.
class HostFactory : public InstallerFixture {
 protected:
  // A catalog of one enabled etcat policy: a release for this platform
  // served at /pkg/etcat.zip and one signed relay node.
  common::TransportPluginCatalog catalog() {
    const std::string program = "program of etcat";
    const std::string zip = testing::MakeZip({{"bin/tool.exe", program}});
    serve("/pkg/etcat.zip", zip);
    auto r = release(zip, program, "/pkg/etcat.zip");
    r.id = "etcat";
    r.runtime = "etcat-cli-v1";
    r.version = "0.1.0";
    // Platform fields come from the host, so the release fits whichever machine runs the test.
    r.os = std::string(core::transportPluginHostOS());
    r.arch = std::string(core::transportPluginHostArch());
    // Signed after the last field is set; a later change to the release would no longer match its
    // signature.
    core::testing::signRelease(r);
    common::TransportPluginPolicy p{"etcat", true};
    p.release = r;
    p.relays = {core::testing::relayPolicy("node-1", core::testing::nodeCertificate())};
    common::TransportPluginCatalog c;
    c.schema_version = 2;
    c.revision = 3;
    c.plugins = {p};
    return c;
  }
  TransportPluginControllerSettings controllerSettings(const std::shared_ptr<TransportPluginSetupManager>& m,
                                                       const std::shared_ptr<TransportPluginInstaller>& i) {
    TransportPluginControllerSettings s;
    s.manager = m;
    s.installer = i;
    // Lies under the folder that the first test wipes for each case and in which the second test
    // plants a damaged file.
    s.statePath = dir / "plugins" / "state.json";
    s.serverOrigin = "pv.example.test";
    return s;
  }
  // Joins state and stage, as in "pending/on-demand", or gives "none" when no snapshot has this
  // ID.
  std::string stateOf(core::TransportPluginHost& m, std::string_view id) {
    for (const auto& s : m.Snapshots())
      if (s.ID == id) return s.State + "/" + s.Stage;
    return "none";
  }
};

TEST_F(HostFactory, TrustAndDownloadsReachTheRealHost) {
  // The rows show where each missing setting stops etcat. Without the key, applying the catalog
  // already rejects it. With the key but no CA it stays pending, and the demand then fails at
  // installation with 0 downloads. With both, one download makes it ready.
  struct Case {
    const char* name;
    bool key, ca;
    std::string applied, prepared;  // etcat after the catalog, after a demand
    size_t downloads;
  } cases[] = {
      {"no publisher key", false, true, "rejected/configuration", "rejected/installation", 0},
      {"the test key, not the test CA", true, false, "pending/on-demand", "rejected/installation", 0},
      {"the test key and the test CA", true, true, "pending/on-demand", "ready/integrity", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saved state and installed packages from the case before would change the result, and old
    // requests would spoil the download count at the end.
    fs::remove_all(dir / "plugins");
    server->ClearRequests();
    TransportPluginHostFactoryOptions o;
    if (c.key) o.extraKeys = core::testing::testTrustKeys();
    if (c.ca) o.extraCAFile = server->caFile();
    auto factory = NewTransportPluginHostFactory(o);
    auto mgr = factory->NewManager({}, dir / "exe");
    // Unwraps the core manager behind the host interface, so that settings made through mgr can be
    // checked on the real object.
    auto real = CoreTransportPluginManager(mgr);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->ExecutableRoot(), (dir / "exe").string());
    EXPECT_FALSE(mgr->UsesBuiltinTailcat());
    mgr->EnableBuiltinTailcat();
    EXPECT_TRUE(real->UsesBuiltinTailcat());
    EXPECT_FALSE(mgr->HasDemandPreparation()) << "no controller yet";

    auto installer = factory->NewInstaller({dir / "plugins" / "packages", {}, 1});
    // Making the controller is what gives the manager its demand preparation: the flag is false
    // before this, true after it, and false again once the controller is destroyed.
    auto made = factory->NewController(controllerSettings(mgr, installer));
    ASSERT_TRUE(made) << made.error().Message();
    auto ctrl = std::move(*made);
    EXPECT_TRUE(mgr->HasDemandPreparation());
    ctrl->EnableDemandLoading();
    mgr->Initialize(Context::Background());
    ctrl->Start(Context::Background());

    server->Respond("/api/transport-plugins", testing::ScriptedResponse{200, common::EncodeJson(catalog()).value()});
    auto fetched = factory->FetchCatalog(Context::Background(), server->httpsURL("/"));
    // Without the extra CA the HTTPS fetch must fail, so success has to follow c.ca exactly.
    ASSERT_EQ(c.ca, fetched.has_value()) << (fetched ? "" : fetched.error().Message());
    // The first dereference takes the result, the second the catalog in it. When the fetch failed,
    // a locally built catalog stands in, so that the case without the CA can still go on to the
    // demand step.
    const auto cat = fetched && *fetched ? **fetched : catalog();
    EXPECT_EQ(text(ctrl->Apply(Context::Background(), cat)), "ok");
    // Lets preparation settle before the state is read. Etcat is still only pending here, because
    // demand loading leaves the download to the first demand.
    ctrl->WaitForPreparation(Context::Background());
    EXPECT_EQ(stateOf(*mgr, "etcat"), c.applied);
    const auto probe = mgr->ProbeStartupComponent(Context::Background(), "etcat");
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].ID + " " + probe[0].State, "etcat unavailable") << "not ready before a demand";

    // Through the transfer paths' host, then the warm-up's single ID.
    const Status first = mgr->PrepareForDemand(Context::Background(), {});
    EXPECT_EQ(bool(first), c.downloads == 1) << text(first);
    EXPECT_EQ(stateOf(*mgr, "etcat"), c.prepared);
    if (first) {
      // A second demand for a ready plugin must succeed without another download: the count below
      // stays at 1.
      EXPECT_EQ(text(ctrl->PrepareForDemand(Context::Background(), "etcat")), "ok");
    }
    EXPECT_EQ(server->RequestsTo("/pkg/etcat.zip").size(), c.downloads);

    EXPECT_EQ(text(ctrl->Close()), "ok");
    EXPECT_EQ(text(ctrl->Apply(Context::Background(), cat)), "transport plugin controller closed");
    // Close() alone leaves the object alive and answering with an error, as the line above shows;
    // destroying it is what the next check is about.
    ctrl.reset();
    EXPECT_FALSE(mgr->HasDemandPreparation()) << "the controller is gone";
    EXPECT_EQ(text(mgr->Close()), "ok");
  }
}

TEST_F(HostFactory, ControllersThatCannotBeMade) {
  auto factory = NewTransportPluginHostFactory();
  auto installer = factory->NewInstaller({dir / "plugins" / "packages", {}, 1});
  HostRecorder rec;
  // Implements the host interface but wasn't made by this factory, so NewController has to refuse
  // it with an error.
  auto foreign = std::make_shared<RecordingManager>(rec, "foreign");
  auto refused = factory->NewController(controllerSettings(foreign, installer));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "transport plugin manager of another plugin host");

  fs::create_directories(dir / "plugins");
  fs::permissions(dir / "plugins", fs::perms::owner_all);
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // controller reads it. The folder has to exist first, since ofstream creates no folders.
  std::ofstream(dir / "plugins" / "state.json") << "{not json";
  auto mgr = factory->NewManager({}, std::nullopt);
  auto damaged = factory->NewController(controllerSettings(mgr, installer));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message(), "invalid transport plugin saved configuration");
  // A failed creation must leave the manager as it was, with no demand preparation attached.
  EXPECT_FALSE(mgr->HasDemandPreparation());
  (void)mgr->Close();
}

TEST(HostFactoryOptions, TheTestPublisherKeyOnlyInEnvDev) {
  const auto pub = HexDecode(core::testing::kTestPublicHex).value();
  // The accepted form is a key name, a colon and the Base64 of the raw public key. The later rows
  // break it one way each: empty, no key part, key cut to 31 bytes, and a name with capitals and a
  // space.
  const std::string good = "test-key:" + Base64Encode(ByteView(pub));
  struct Case {
    const char* env;
    std::string key;
    bool trusted;
  } cases[] = {
      {"dev", good, true},
      {"prod", good, false},
      {"test", good, false},
      {"dev", "", false},
      {"dev", "test-key", false},
      {"dev", "test-key:" + Base64Encode(ByteView(pub.data(), 31)), false},
      {"dev", "Test Key:" + Base64Encode(ByteView(pub)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.key);
    // The variables are set before the config is loaded and the options are built, and they last
    // until the end of this iteration.
    testing::ScopedEnv env("PELORVANE_ENV", c.env);
    testing::ScopedEnv key(kTestPluginPublisherKeyVar, c.key.c_str());
    testing::ScopedEnv ca("PELORVANE_SIGNALING_CA_FILE", "/tmp/test-ca.pem");
    auto cfg = config::Load(config::EmbeddedDefaultConfig()).value();
    const auto o = TransportPluginHostFactoryOptionsFor(cfg.get());
    EXPECT_EQ(o.extraKeys == core::testing::testTrustKeys(), c.trusted);
    // Needed beside the check above: a wrong but non-empty key list would also differ from the
    // test keys and pass there.
    EXPECT_EQ(o.extraKeys.empty(), !c.trusted);
    // The CA file follows a wider rule than the key: it is honoured in "test" as well as "dev",
    // and dropped only in "prod" among these rows.
    EXPECT_EQ(o.extraCAFile, std::string(c.env) == "prod" ? "" : "/tmp/test-ca.pem");
  }
}

}  // namespace
}  // namespace pelorvane::app
