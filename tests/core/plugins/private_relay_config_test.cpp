// The node checks, the trust certificate reader and the narrowing of a
// configuration to the negotiated node.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "core/plugins/private_relay.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

constexpr int64_t kNow = 1700000000;

class PrivateRelayConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = pelorvane::testing::MakeSelfSignedCertificate({"relay.test"}, {"127.0.0.1", "10.1.2.3"},
                                                              kNow - 3600, kNow + 86400);
    ASSERT_TRUE(cert);
    pem_ = *cert;
    certFile_ = (dir_ / "node.pem").string();
    WriteText(certFile_, pem_);
    auto parsed = parsePrivateRelayCertificate(pem_, kNow);
    ASSERT_TRUE(parsed);
    digest_ = parsed->SHA256Hex();
  }

  TransportPluginRelayConfig node() const {
    TransportPluginRelayConfig n;
    n.NodeID = "node-1";
    n.GatewayURL = "https://relay.test:8443";
    n.CertificateFile = certFile_;
    n.DERPAddress = "10.1.2.3:3478";
    return n;
  }

  TempDir dir_;
  std::string pem_, certFile_, digest_;
};

TEST_F(PrivateRelayConfig, NodeChecksTable) {
  auto upper = digest_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string relativeFile = "node.pem";
  struct Case {
    std::string name;
    std::string plugin;
    std::function<void(TransportPluginRelayConfig&)> change;
    Error want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"as made", "etcat", [](auto&) {}, {}},
      {"tailcat with an IP DERP address", "tailcat", [](auto&) {}, {}},
      {"node ID with a space", "etcat", [](auto& n) { n.NodeID = "node one"; }, {}},
      {"node ID of 128 bytes", "etcat", [](auto& n) { n.NodeID = std::string(128, 'a'); }, {}},
      {"node ID of 129 bytes", "etcat", [](auto& n) { n.NodeID = std::string(129, 'a'); }, ErrPrivateRelayConfigInvalid},
      {"empty node ID", "etcat", [](auto& n) { n.NodeID.clear(); }, ErrPrivateRelayConfigInvalid},
      {"non-ASCII node ID", "etcat", [](auto& n) { n.NodeID = "n\xc3\xb6" "de"; }, ErrPrivateRelayConfigInvalid},
      {"path /v1", "etcat", [](auto& n) { n.GatewayURL = "https://relay.test/v1"; }, ErrPrivateRelayConfigInvalid},
      {"path /", "etcat", [](auto& n) { n.GatewayURL = "https://relay.test/"; }, {}},
      {"a query", "etcat", [](auto& n) { n.GatewayURL = "https://relay.test/?a=1"; }, ErrPrivateRelayConfigInvalid},
      {"a fragment", "etcat", [](auto& n) { n.GatewayURL = "https://relay.test#x"; }, ErrPrivateRelayConfigInvalid},
      {"empty host", "etcat", [](auto& n) { n.GatewayURL = "https://:443"; }, ErrPrivateRelayConfigInvalid},
      {"user information", "etcat", [](auto& n) { n.GatewayURL = "https://u@relay.test"; }, ErrPrivateRelayConfigInvalid},
      {"plain http", "etcat", [](auto& n) { n.GatewayURL = "http://relay.test"; }, ErrPrivateRelayConfigInvalid},
      {"port 0", "etcat", [](auto& n) { n.GatewayURL = "https://relay.test:0"; }, ErrPrivateRelayConfigInvalid},
      {"IP gateway in the certificate", "etcat", [](auto& n) { n.GatewayURL = "https://127.0.0.1:9"; }, {}},
      {"host not in the certificate", "etcat", [](auto& n) { n.GatewayURL = "https://other.test"; },
       ErrPrivateRelayEndpointMismatch},
      {"pinned digest", "etcat", [&](auto& n) { n.CertificateSHA256 = digest_; }, {}},
      {"pinned digest in upper case", "etcat", [&](auto& n) { n.CertificateSHA256 = upper; }, {}},
      {"another pinned digest", "etcat", [](auto& n) { n.CertificateSHA256 = std::string(64, 'a'); },
       ErrPrivateRelayTrustChanged},
      {"relative certificate path", "etcat", [&](auto& n) { n.CertificateFile = relativeFile; },
       ErrPrivateRelayEndpointMismatch},
      {"policy expired", "etcat", [](auto& n) { n.TrustExpiresAt = kNow; }, ErrPrivateRelayPolicyExpired},
      {"policy not yet expired", "etcat", [](auto& n) { n.TrustExpiresAt = kNow + 1; }, {}},
      {"DERP host name for tailcat", "tailcat", [](auto& n) { n.DERPAddress = "relay.test:3478"; },
       ErrPrivateRelayDERPInvalid},
      {"DERP host name for etcat", "etcat", [](auto& n) { n.DERPAddress = "relay.test:3478"; }, {}},
      {"DERP IP not in the certificate", "tailcat", [](auto& n) { n.DERPAddress = "10.9.9.9:3478"; },
       ErrPrivateRelayDERPInvalid},
      {"DERP port 70000", "tailcat", [](auto& n) { n.DERPAddress = "10.1.2.3:70000"; }, ErrPrivateRelayDERPInvalid},
      {"DERP without port", "tailcat", [](auto& n) { n.DERPAddress = "10.1.2.3"; }, ErrPrivateRelayDERPInvalid},
  };
  for (const auto& c : cases) {
    auto n = node();
    c.change(n);
    Status st = validatePrivateRelayConfig(c.plugin, n, kNow);
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Same(c.want)) << c.name << ": " << st.error().Message();
    }
  }
}

TEST_F(PrivateRelayConfig, CertificateFileTable) {
  auto second = pelorvane::testing::MakeSelfSignedCertificate({"relay.test"}, {}, kNow - 3600, kNow + 86400);
  auto old = pelorvane::testing::MakeSelfSignedCertificate({"relay.test"}, {}, kNow - 7200, kNow - 3600);
  ASSERT_TRUE(second && old);
  std::filesystem::create_directories(dir_ / "adir");
  std::filesystem::create_symlink(certFile_, dir_ / "link.pem");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string content;  // written to the file when not empty
    std::string path;     // used as given when not empty
    Error want;
  };
  std::string big = pem_;
  big.resize(8193, '\n');
  std::string atLimit = pem_;
  atLimit.resize(8192, ' ');
  const std::vector<Case> cases = {
      {"followed by blank lines", pem_ + "\n\n  \n", "", {}},
      {"exactly 8,192 bytes", atLimit, "", {}},
      {"8,193 bytes", big, "", ErrPrivateRelayCertUnavailable},
      {"relative path", "", "node.pem", ErrPrivateRelayCertUnavailable},
      {"missing file", "", (dir_ / "missing.pem").string(), ErrPrivateRelayCertUnavailable},
      {"a directory", "", (dir_ / "adir").string(), ErrPrivateRelayCertUnavailable},
      {"a link", "", (dir_ / "link.pem").string(), ErrPrivateRelayCertUnavailable},
      {"a pipe", "", (dir_ / "fifo").string(), ErrPrivateRelayCertUnavailable},
      {"two PEM blocks", pem_ + *second, "", ErrPrivateRelayCertInvalid},
      {"text after the block", pem_ + "junk\n", "", ErrPrivateRelayCertInvalid},
      {"text before the block", "junk\n" + pem_, "", ErrPrivateRelayCertInvalid},
      {"a key block", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "", ErrPrivateRelayCertInvalid},
      {"empty", " ", "", ErrPrivateRelayCertInvalid},
      {"not DER inside", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
       ErrPrivateRelayCertExpired},
      {"expired", *old, "", ErrPrivateRelayCertExpired},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = c.path;
    if (path.empty()) {
      path = (dir_ / ("case" + std::to_string(i++) + ".pem")).string();
      WriteText(path, c.content);
    }
    auto got = privateRelayCertificate(path, kNow);
    if (!c.want) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Same(c.want)) << c.name << ": " << got.error().Message();
    }
  }
  // Valid from NotBefore on, up to but not at NotAfter.
  EXPECT_TRUE(parsePrivateRelayCertificate(pem_, kNow - 3600));
  EXPECT_FALSE(parsePrivateRelayCertificate(pem_, kNow - 3601));
  EXPECT_FALSE(parsePrivateRelayCertificate(pem_, kNow + 86400));
}

TEST_F(PrivateRelayConfig, SessionConfigTable) {
  TransportPluginRelayConfig a = node(), b = node();
  b.NodeID = "node-2";
  TransportPluginConfig pool;
  pool.ID = "etcat";
  pool.Relays = {a, b};
  TransportPluginConfig single;
  single.ID = "etcat";
  single.Relay = a;
  TransportPluginConfig none;
  none.ID = "etcat";
  struct Case {
    std::string name;
    TransportPluginConfig cfg;
    std::string nodeID;
    Error want;
    std::optional<std::string> relay;  // the node chosen, when accepted
  };
  const std::vector<Case> cases = {
      {"pool without a negotiated node", pool, "", ErrPrivateRelayNotCandidate, {}},
      {"pool with an unknown node", pool, "node-9", ErrPrivateRelayNotCandidate, {}},
      {"pool with a known node", pool, "node-2", {}, "node-2"},
      {"relay with its node", single, "node-1", {}, "node-1"},
      {"relay with another node", single, "node-2", ErrPrivateRelayNodeMismatch, {}},
      {"relay without a node", single, "", {}, "node-1"},
      {"neither with a node", none, "node-1", ErrPrivateRelayNodeMismatch, {}},
      {"neither without a node", none, "", {}, {}},
  };
  for (const auto& c : cases) {
    Context ctx = Context::Background();
    if (!c.nodeID.empty()) ctx = WithTransportPluginNode(ctx, c.nodeID);
    auto got = transportPluginSessionConfig(ctx, c.cfg);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Same(c.want)) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_TRUE(got->Relays.empty()) << c.name;
    if (c.relay) {
      ASSERT_TRUE(got->Relay) << c.name;
      EXPECT_EQ(got->Relay->NodeID, *c.relay) << c.name;
    } else {
      EXPECT_FALSE(got->Relay) << c.name;
    }
  }
}

TEST(PrivateRelayGatewayURL, DialAddressAndBase) {
  struct Case {
    std::string url, dial, base;
  };
  const std::vector<Case> cases = {
      {"https://relay.test", "relay.test:443", "https://relay.test"},
      {"https://relay.test/", "relay.test:443", "https://relay.test"},
      {"HTTPS://relay.test:8443//", "", ""},  // a path of "//" is not "/"
      {"https://relay.test:8443", "relay.test:8443", "https://relay.test:8443"},
      {"https://[::1]:9/", "[::1]:9", "https://[::1]:9"},
      {"https://[::1]/", "[::1]:443", "https://[::1]"},
      {"https://10.0.0.1", "10.0.0.1:443", "https://10.0.0.1"},
  };
  for (const auto& c : cases) {
    auto g = parsePrivateRelayGateway(c.url);
    if (c.dial.empty()) {
      EXPECT_FALSE(g) << c.url;
      continue;
    }
    ASSERT_TRUE(g) << c.url;
    EXPECT_EQ(g->DialAddress(), c.dial) << c.url;
    EXPECT_EQ(g->base + "/v1/lease", c.base + "/v1/lease") << c.url;
  }
}

TEST_F(PrivateRelayConfig, DirectoryIsPrivateAndFresh) {
  pelorvane::testing::ScopedEnv tmp("TMPDIR", dir_.path().c_str());
  auto a = newPrivateRelayDirectory();
  auto b = newPrivateRelayDirectory();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  const auto name = std::filesystem::path(*a).filename().string();
  EXPECT_EQ(name.rfind("pelorvane-relay-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("pelorvane-relay-").size() + 32);
  EXPECT_EQ(std::filesystem::path(*a).parent_path(), dir_.path());
  struct stat st {};
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace pelorvane::core
