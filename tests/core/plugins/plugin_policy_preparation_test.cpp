/*
 * Checks how a policy becomes a plugin configuration: in full, where the release is installed and
 * the relay certificates are stored, and as metadata, where nothing is downloaded. Policies are
 * built from signed releases and signed relay entries and given to a preparation object that works
 * with a manager, an optional installer and a state path in a temporary folder. The two table
 * tests make a new manager for each case, because a case may switch it to built-in plugins.
 * Options hold a plain pointer to that manager, so they have to be built after it is replaced. The
 * certificate tests compare inode numbers to tell a file that was kept from one that was written
 * again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "core/plugins/plugin_installer_fixture.h"
#include "core/plugins/plugin_relay_fixture.h"
#include "core/plugins/plugin_policy_preparation.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/test_certs.h"

namespace pelorvane::core::testing {
namespace {

using common::TransportPluginPolicy;
using common::TransportPluginRelayPolicy;
using pelorvane::testing::MakeZip;

std::string errorText(const Error& e) { return e ? e.Message() : ""; }

// The members are public because the case functions reach them through a PolicyPreparation
// reference, which C++ does not allow for protected members from inside a derived test class.
class PolicyPreparation : public InstallerFixture {
 public:
  void SetUp() override {
    // Has to come first: it starts the server that options() and servedRelease() use.
    InstallerFixture::SetUp();
    manager = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{}, std::nullopt,
                                                       TransportPluginManagerOptions{});
    cert = nodeCertificate();
  }

  TransportPluginPreparationOptions prepOptions(bool withInstaller = true) {
    TransportPluginPreparationOptions o;
    // A plain pointer: the options must not be used after the fixture's manager has been replaced.
    o.manager = manager.get();
    // The installer also brings the publisher keys. Without it relay entries cannot be verified,
    // as the certificate test shows.
    if (withInstaller) o.installer.emplace(options());
    // Also settles where certificates go: the tests expect them in a folder beside this file.
    o.statePath = (dir / "plugins" / "state.json").string();
    // Makes the etcat cases without a relay fail. The pv-test cases pass without one.
    o.requireServerRelay = true;
    o.os = "windows";
    o.arch = "amd64";
    return o;
  }

  TransportPluginRelease servedRelease(const std::string& version = "v1.0.0", const std::string& path = "/pkg/a.zip") {
    // The version is part of the program, so two versions differ in both digests as well as in
    // name.
    const std::string program = "program " + version;
    const std::string zip = MakeZip({{"bin/tool.exe", program}});
    serve(path, zip);
    auto r = release(zip, program, path);
    // release() has already signed "v1.0.0", so the version is changed here and the release signed
    // again.
    r.version = version;
    signRelease(r);
    return r;
  }

  fs::path certFolder() { return dir / "plugins" / "certificates"; }

  std::unique_ptr<TransportPluginManager> manager;
  NodeCertificate cert;
};

// Prepares a whole policy per case. A failing case must also fail before a download starts, so
// each policy is judged completely before its archive is fetched.
TEST_F(PolicyPreparation, FullPreparationCases) {
  struct Case {
    const char* name;
    // Called inside the loop and not while the table is built, because it scripts the server,
    // which each round resets first.
    std::function<TransportPluginPolicy(PolicyPreparation&)> policy;
    // Changes the options, or the manager, after the policy is made. It may be null.
    std::function<void(TransportPluginPreparationOptions&)> setup;
    Error want;
    std::function<void(const TransportPluginConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"only a linux release",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         auto r = f.servedRelease();
         r.os = "linux";
         signRelease(r);
         p.releases = {r};
         return p;
       },
       nullptr, ErrPluginPlatformUnavailable, nullptr},
      {"the amd64 entry is chosen",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         // The arm64 release comes first in the list, so the case passes only if the choice goes
         // by platform and not by position. The differing version shows which one was taken.
         auto arm = f.servedRelease("v1.0.0", "/pkg/arm.zip");
         arm.arch = "arm64";
         signRelease(arm);
         p.releases = {arm, f.servedRelease("v1.0.1", "/pkg/amd.zip")};
         return p;
       },
       nullptr, {},
       [](const TransportPluginConfig& c) {
         EXPECT_EQ(c.Version, "v1.0.1");
         EXPECT_TRUE(c.Enabled);
         EXPECT_TRUE(c.Relays.empty());
       }},
      {"command-line runtime without a relay",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"etcat", true};
         auto r = f.servedRelease();
         r.id = "etcat";
         r.runtime = "etcat-cli-v1";
         r.version = "0.1.0";
         signRelease(r);
         p.release = r;
         return p;
       },
       nullptr, ErrServerRelayRequired, nullptr},
      {"the second relay expired",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         p.release = f.servedRelease();
         // The first relay is good and the second ended ten seconds before kNow. One bad relay is
         // enough to refuse the whole policy.
         p.relays = {relayPolicy("node-1", f.cert), relayPolicy("node-2", f.cert, kNow - 10)};
         return p;
       },
       nullptr, ErrPrivateRelayPolicyUntrusted, nullptr},
      {"a release with relays",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         p.release = f.servedRelease();
         p.relays = {relayPolicy("node-1", f.cert), relayPolicy("node-2", f.cert)};
         return p;
       },
       nullptr, {},
       [this](const TransportPluginConfig& c) {
         ASSERT_EQ(c.Relays.size(), 2u);
         EXPECT_EQ(c.Relays[0].NodeID, "node-1");
         EXPECT_EQ(c.Relays[1].NodeID, "node-2");
         // Both relays use the same certificate, and the file is named after its digest, not after
         // the node.
         EXPECT_EQ(c.Relays[0].CertificateFile, (certFolder() / (cert.sha256 + ".pem")).string());
         EXPECT_EQ(c.Relays[0].DERPAddress, "10.1.2.3:3478");
         EXPECT_EQ(c.Relays[0].TrustExpiresAt, kNow + 86400);
         EXPECT_EQ(c.Relays[0].CertificateSHA256, cert.sha256);
         EXPECT_TRUE(manager->LookupDescriptor("pv-test"));
       }},
      {"no installer",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         p.release = f.servedRelease();
         return p;
       },
       [](TransportPluginPreparationOptions& o) { o.installer.reset(); }, ErrPluginPackageTrustUnavailable, nullptr},
      {"a release that fails verification",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         auto r = f.servedRelease();
         // Changed after signing, so the signature no longer covers the release.
         r.version = "v9.9.9";
         p.release = r;
         return p;
       },
       nullptr, common::ErrReleaseUntrusted, nullptr},
      {"built-in only",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"pv-test", true};
         p.release = f.servedRelease();
         return p;
       },
       [this](TransportPluginPreparationOptions&) { manager->EnableBuiltinOnly(); }, ErrExternalPluginsUnavailable,
       nullptr},
      {"neither release nor base", [](PolicyPreparation&) { return TransportPluginPolicy{"pv-test", true}; }, nullptr,
       ErrPluginPackageNotConfigured, nullptr},
      {"a base configuration without a release",
       [](PolicyPreparation& f) {
         TransportPluginPolicy p{"etcat", true};
         p.relays = {relayPolicy("node-1", f.cert)};
         return p;
       },
       [](TransportPluginPreparationOptions& o) {
         TransportPluginConfig b;
         b.ID = "etcat";
         b.Executable = "/opt/etcat";
         b.Version = "0.1.0";
         // The relay in the base configuration has to give way to the policy's own list, so the
         // check expects Relay to be empty and node-1 in Relays.
         b.Relay = TransportPluginRelayConfig{"manifest-node", "https://m.test"};
         o.base["etcat"] = b;
       },
       {},
       [](const TransportPluginConfig& c) {
         EXPECT_TRUE(c.Enabled);
         EXPECT_EQ(c.Executable, "/opt/etcat");
         EXPECT_FALSE(c.Relay);
         ASSERT_EQ(c.Relays.size(), 1u);
         EXPECT_EQ(c.Relays[0].NodeID, "node-1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manager switched to built-in plugins, or holding a plugin from an earlier case, would
    // change the outcome of the next.
    manager = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{}, std::nullopt,
                                                       TransportPluginManagerOptions{});
    server->ResetScripts();
    server->ClearRequests();
    auto policy = c.policy(*this);
    auto o = prepOptions();
    if (c.setup) c.setup(o);
    TransportPluginPolicyPreparation prep(o);
    // The installer is passed as a pointer into o, which therefore has to outlive the call. It is
    // null in the case that removes it.
    auto cfg = prep.prepareWithInstaller(Context::Background(), o.installer ? &*o.installer : nullptr, policy);
    if (!c.want) {
      ASSERT_TRUE(cfg) << errorText(cfg.error());
      c.check(*cfg);
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(errors::Is(cfg.error(), c.want)) << errorText(cfg.error());
      EXPECT_TRUE(server->Requests().empty());
    }
  }
}

// One certificate goes through several states on disk, and the steps build on each other: the file
// written first is then found again, overwritten and finally replaced by a link.
TEST_F(PolicyPreparation, CertificatesAreWrittenOnceAndChecked) {
  TransportPluginPolicyPreparation prep(prepOptions());
  auto node = prep.prepareRelay(relayPolicy("node-1", cert));
  ASSERT_TRUE(node) << errorText(node.error());
  const fs::path file = certFolder() / (cert.sha256 + ".pem");
  EXPECT_EQ(node->CertificateFile, file.string());
  EXPECT_EQ(pelorvane::testing::ReadText(file), cert.pem);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is private to its owner and so is the folder, as checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(certFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(certFolder())) names.push_back(e.path().filename().string());
  // Only the certificate is there, so no temporary file stayed behind.
  EXPECT_EQ(names, std::vector<std::string>{cert.sha256 + ".pem"});

  // Upper-case digests name the same file; it is not rewritten.
  ::stat(file.c_str(), &st);
  // A file written anew and moved into place would have another inode number, so an equal number
  // after the second call shows that the file was kept.
  const ino_t inode = st.st_ino;
  auto upper = relayPolicy("node-1", cert);
  for (char& ch : upper.certificate_sha256) ch = char(std::toupper(ch));
  // The entry was changed after relayPolicy signed it, so it is signed again.
  upper.signature = testSign(*upper.SigningBytes());
  auto again = prep.prepareRelay(upper);
  ASSERT_TRUE(again) << errorText(again.error());
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);

  // Another valid certificate under that name.
  pelorvane::testing::WriteText(file, nodeCertificate().pem);
  ::chmod(file.c_str(), 0600);
  auto changed = prep.prepareRelay(relayPolicy("node-1", cert));
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), ErrPrivateRelayCertificateChanged)) << errorText(changed.error());

  // No installer: no trust keys.
  auto noInstaller = prepOptions(false);
  // The certificate file has no part in this refusal: the relay entry cannot be trusted without
  // keys.
  auto untrusted = TransportPluginPolicyPreparation(noInstaller).prepareRelay(relayPolicy("node-1", cert));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(errors::Is(untrusted.error(), ErrPrivateRelayPolicyUntrusted));

  // A link in place of the certificate file.
  fs::remove(file);
  fs::create_symlink("/etc/hostname", file);
  EXPECT_FALSE(prep.prepareRelay(relayPolicy("node-1", cert)));
}

// The system's trust, except that another writer stores a certificate file
// just after it was seen missing.
class LateWriterTrust : public platform::SystemFileTrust {
 public:
  explicit LateWriterTrust(std::string pem) : pem_(std::move(pem)) {}
  Result<platform::TrustEntryStatus> LinkStatus(const fs::path& path) override {
    // The status is taken before the file is written, so the caller receives an answer that is
    // already out of date.
    auto st = SystemFileTrust::LinkStatus(path);
    // Acts once and only for .pem paths, so folders and later looks at the file get the true
    // status.
    if (st && !st->exists && path.extension() == ".pem" && !wrote_) {
      wrote_ = true;
      pelorvane::testing::WriteText(path, pem_);
      ::chmod(path.c_str(), 0600);
      struct stat w{};
      if (::stat(path.c_str(), &w) == 0) written = w.st_ino;
    }
    return st;
  }
  ino_t written = 0;  // the file the other writer stored

 private:
  std::string pem_;
  bool wrote_ = false;
};

// Another writer stores the same certificate between the check and the write. The preparation has
// to accept that file and leave it in place.
TEST_F(PolicyPreparation, CertificateStoredMeanwhileIsNotReplaced) {
  auto o = prepOptions();
  // Kept in a shared pointer here as well, so that the inode number can be read after the call.
  auto trust = std::make_shared<LateWriterTrust>(cert.pem);
  o.fileTrust = trust;
  TransportPluginPolicyPreparation prep(std::move(o));
  const fs::path file = certFolder() / (cert.sha256 + ".pem");

  auto node = prep.prepareRelay(relayPolicy("node-1", cert));
  ASSERT_TRUE(node) << errorText(node.error());
  // Shows that the other writer did step in. Without this the test could pass with no race at all.
  ASSERT_NE(trust->written, ino_t(0));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The inode is still the other writer's, so its file was not replaced by a new one.
  EXPECT_EQ(st.st_ino, trust->written);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(certFolder())) names.push_back(e.path().filename().string());
  // The losing write left no temporary file.
  EXPECT_EQ(names, std::vector<std::string>{cert.sha256 + ".pem"});
}

// Prepares the metadata only. The result carries a configuration and an error side by side, so the
// cases also fix how much of the configuration survives each kind of failure.
TEST_F(PolicyPreparation, MetadataCases) {
  // Changed after signing, so the release fails verification.
  auto badRelease = [this] {
    auto r = servedRelease();
    r.version = "v9.9.9";
    return r;
  };
  struct Case {
    const char* name;
    std::function<TransportPluginPolicy()> policy;
    bool builtinTailcat = false;
    bool builtinOnly = false;
    Error want;
    // Runs for failing cases too. A failed release keeps the ID and the relays, while a failed or
    // missing relay gives an empty configuration.
    std::function<void(const TransportPluginConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"built-in tailcat with a relay",
       [this] {
         TransportPluginPolicy p{"tailcat", true};
         p.relays = {relayPolicy("node-1", cert)};
         return p;
       },
       true, false, {},
       [](const TransportPluginConfig& c) {
         EXPECT_TRUE(c.Builtin);
         EXPECT_EQ(c.Runtime, kBuiltinTransportRuntime);
         // The policy names no version, so this one comes from the built-in plugin. With no file
         // to run, the path, digest and expiry stay empty.
         EXPECT_EQ(c.Version, "0.7.0");
         EXPECT_TRUE(c.SHA256.empty());
         EXPECT_EQ(c.TrustExpiresAt, 0);
         EXPECT_TRUE(c.Executable.empty());
         ASSERT_EQ(c.Relays.size(), 1u);
         EXPECT_EQ(c.Relays[0].NodeID, "node-1");
       }},
      {"built-in tailcat without a relay", [] { return TransportPluginPolicy{"tailcat", true}; }, true, false,
       ErrServerRelayRequired, [](const TransportPluginConfig& c) { EXPECT_EQ(c, TransportPluginConfig{}); }},
      {"an external release failing verification",
       [&] {
         TransportPluginPolicy p{"etcat", true};
         p.release = badRelease();
         // The relay is valid although the release is not, and the check expects it in the
         // configuration despite the error.
         p.relays = {relayPolicy("node-1", cert)};
         return p;
       },
       false, false, ErrPluginMetadataUntrusted,
       [](const TransportPluginConfig& c) {
         EXPECT_EQ(c.ID, "etcat");
         EXPECT_TRUE(c.Enabled);
         ASSERT_EQ(c.Relays.size(), 1u);
         EXPECT_EQ(c.Relays[0].NodeID, "node-1");
       }},
      {"a release's metadata",
       [this] {
         TransportPluginPolicy p{"pv-test", true};
         p.release = servedRelease();
         return p;
       },
       false, false, {},
       [](const TransportPluginConfig& c) {
         EXPECT_EQ(c.Runtime, "pelorvane-stream-v1");
         EXPECT_EQ(c.Version, "v1.0.0");
         EXPECT_EQ(c.SHA256.size(), 64u);
         EXPECT_EQ(c.TrustExpiresAt, kReleaseExpiry);
         EXPECT_TRUE(c.Executable.empty());
       }},
      {"no release for the platform",
       [this] {
         TransportPluginPolicy p{"pv-test", true};
         auto r = servedRelease();
         r.os = "darwin";
         signRelease(r);
         p.releases = {r};
         return p;
       },
       false, false, ErrPluginPlatformUnavailable,
       [](const TransportPluginConfig& c) { EXPECT_EQ(c.ID, "pv-test"); }},
      {"built-in only", [&] {
         TransportPluginPolicy p{"pv-test", true};
         // The bad release causes no error here: with built-in plugins only it is left aside, and
         // its digest does not reach the configuration.
         p.release = badRelease();
         return p;
       },
       false, true, {},
       [](const TransportPluginConfig& c) {
         EXPECT_EQ(c.ID, "pv-test");
         EXPECT_TRUE(c.SHA256.empty());
       }},
      {"nothing configured", [] { return TransportPluginPolicy{"pv-test", true}; }, false, false,
       ErrPluginPackageNotConfigured, [](const TransportPluginConfig& c) { EXPECT_EQ(c.ID, "pv-test"); }},
      {"a failing relay", [this] {
         TransportPluginPolicy p{"etcat", true};
         // Ended one second before kNow. Unlike a bad release this leaves nothing of the
         // configuration, not even the ID.
         p.relays = {relayPolicy("node-1", cert, kNow - 1)};
         return p;
       },
       false, false, ErrPrivateRelayPolicyUntrusted,
       [](const TransportPluginConfig& c) { EXPECT_EQ(c, TransportPluginConfig{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{}, std::nullopt,
                                                       TransportPluginManagerOptions{});
    // Both switches change the manager, so they are set before the preparation is created and run.
    if (c.builtinTailcat) manager->EnableBuiltinTailcat();
    if (c.builtinOnly) manager->EnableBuiltinOnly();
    auto policy = c.policy();
    TransportPluginPolicyPreparation prep(prepOptions());
    auto out = prep.prepareMetadata(Context::Background(), policy);
    if (!c.want) {
      EXPECT_FALSE(out.error) << errorText(out.error);
    } else {
      EXPECT_TRUE(errors::Is(out.error, c.want)) << errorText(out.error);
    }
    c.check(out.config);
  }
  // Metadata preparation never downloads.
  EXPECT_TRUE(server->Requests().empty());
}

}  // namespace
}  // namespace pelorvane::core::testing
