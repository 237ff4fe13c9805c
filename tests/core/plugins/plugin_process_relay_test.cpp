// Plugin programs of a plugin with a private relay node: the relay session's
// arguments, files and working folder reach the program, bytes move both
// ways (etcat's through the forwarder and the gateway), and the session's
// folder goes with the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/crypto.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_process.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/eventually.h"
#include "support/plugin_program.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::Eventually;
using pelorvane::testing::RelayGateway;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;

// Runs the installed test plugin as etcat and tailcat under a real manager, both configured for
// relay node-1 on a gateway the fixture starts. SetUp builds the chain in order: gateway and
// certificate, certificate hash, manager, then one config per plugin carrying that hash. Tests
// dial or listen with transferContext, and the manager's authorizer grants each admission it is
// asked for. TMPDIR points into the fixture's own folder, so a relay folder that outlives its
// session shows up when TearDown looks there.
class PluginProcessRelays : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u);
    const int64_t now = Clock::Real()->UnixSeconds();
    certFile_ = (dir_.path() / "node.pem").string();
    std::string why;
    // The gateway joins the listener's and the dialler's forwarded streams.
    gateway_ = pelorvane::testing::StartPairingRelayNode(certFile_, now + 86400, &why);
    ASSERT_TRUE(gateway_) << why;
    fs::create_directories(dir_.path() / "tmp");
    // The certificate is checked once here with no expiry and no hash in the config; the hash it
    // yields is then pinned in both plugins' configs below.
    certSHA_ = checkedPrivateRelayCertificate("etcat",
                                              TransportPluginRelayConfig{"node-1", gateway_->URL() + "/", certFile_,
                                                                         "127.0.0.1:3478", 0, ""},
                                              now)
                   ->SHA256Hex();

    TransportPluginManagerOptions o;
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
      return validateTransportPluginExecutable(c, cfg);
    };
    m_ = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{},
                                                  (dir_.path() / "cache").string(), std::move(o));
    // Echoes the node and plugin of the request, so the grant matches whichever plugin asks, and
    // lets the ticket run for an hour, longer than a test needs.
    m_->SetRelayAuthorizer([](const Context&, const common::RelayAdmissionRequest& r)
                               -> Result<common::RelayAdmissionResponse> {
      common::RelayAdmissionResponse resp;
      resp.node_id = r.node_id;
      resp.plugin_id = r.plugin_id;
      resp.ticket = "ticket-1";
      resp.expires_at = Clock::Real()->UnixSeconds() + 3600;
      return resp;
    });
    for (const std::string id : {"etcat", "tailcat"}) {
      const fs::path exe = pelorvane::testing::InstallTestPlugin(dir_.path() / "plugins" / id, "pv-test-plugin");
      TransportPluginConfig c;
      c.ID = id;
      c.Enabled = true;
      c.Executable = exe.string();
      c.SHA256 = pelorvane::testing::FileSha256(exe);
      c.Version = id == "etcat" ? "0.1.0" : "0.7.0";
      TransportPluginRelayConfig n;
      n.NodeID = "node-1";
      n.GatewayURL = gateway_->URL() + "/";
      n.CertificateFile = certFile_;
      n.DERPAddress = "127.0.0.1:3478";
      // One hour of trust, well inside the 86,400 seconds passed when the gateway was started.
      n.TrustExpiresAt = now + 3600;
      n.CertificateSHA256 = certSHA_;
      c.Relay = n;
      auto st = m_->UpdateConfig(Context::Background(), c, 1);
      ASSERT_TRUE(st) << id << ": " << st.error().Message();
    }
  }
  // GoogleTest calls this even when an assertion in SetUp failed, so the manager may not exist
  // yet. Closing it comes first because live sessions still own folders under tmp.
  void TearDown() override {
    if (m_) {
      EXPECT_TRUE(m_->Close());
    }
    EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp")) << "a relay folder was left behind";
  }

  // Names the task, offer and peer of the transfer; the node and plugin are left unset here.
  Context transferContext() {
    common::RelayAdmissionRequest scope;
    scope.task_id = "task-1";
    scope.offer_id = "offer-1";
    scope.peer_id = "peer-1";
    return WithRelayAdmissionScope(Context::Background(), scope);
  }

  // Declaration order matters: tmp_ reads dir_ while it is being built, and destruction runs
  // backwards, so the manager and the gateway go before the folder does.
  TempDir dir_;
  ScopedEnv tmp_{"TMPDIR", (dir_.path() / "tmp").c_str()};
  std::string certFile_, certSHA_;
  std::unique_ptr<RelayGateway> gateway_;
  std::unique_ptr<TransportPluginManager> m_;
};

// The "env" script makes the program print its arguments and working folder as lines on the
// stream, which the test reads back through the dialled session.
TEST_F(PluginProcessRelays, ArgumentsFilesAndFolderOfTheRelaySession) {
  struct Case {
    std::string plugin, address, fileArg, file;
    // Index into the reported arguments, where 0 is the program's name, so 1 is the first real
    // argument.
    size_t argAt;
  } cases[] = {
      {"etcat", "etc2-pv-test-carrier-1-rendezvous", "--relay-file=", "etcat-relays.toml", 1},
      {"tailcat", "tc-pv-test-carrier-1-rendezvous", "--key=", "tailcat.private.json", 1},
  };
  ScopedEnv script("PELORVANE_TEST_FAKE_TRANSPORT_CLI", "env");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    auto s = m_->Dial(transferContext(), c.plugin, {c.address, 9, "node-1"});
    ASSERT_TRUE(s) << s.error().Message();
    auto text = pelorvane::testing::ReadToEnd(**s);
    ASSERT_TRUE(text);
    std::istringstream in(*text);
    std::vector<std::string> args;
    std::string cwd;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("arg ")) args.push_back(line.substr(4));
      if (line.starts_with("cwd ")) cwd = line.substr(4);
    }
    // etcat gets its name, relay file, --key=new, address and port, which makes 5. tailcat's key
    // file takes the place of both options, which makes 4.
    ASSERT_EQ(args.size(), c.plugin == "etcat" ? 5u : 4u) << *text;
    // The expected side is made canonical so that a symbolic link in the temporary path does not
    // fail the comparison.
    EXPECT_EQ(fs::path(cwd).parent_path(), fs::canonical(dir_.path() / "tmp")) << "the relay session's folder";
    EXPECT_TRUE(fs::path(cwd).filename().string().starts_with("pelorvane-relay-"));
    const std::string file = (fs::path(cwd) / c.file).string();
    EXPECT_EQ(args[c.argAt], c.fileArg + file);
    // Has to come before GracefulClose, after which the folder is expected to vanish.
    EXPECT_TRUE(fs::exists(file)) << "the file is there while the program runs";
    // Skips the program's name and the file argument, both dealt with above.
    const std::vector<std::string> rest(args.begin() + 2, args.end());
    if (c.plugin == "etcat") {
      EXPECT_EQ(rest, (std::vector<std::string>{"--key=new", c.address, "9"}));
    } else {
      EXPECT_EQ(rest, (std::vector<std::string>{c.address, "9"}));
    }
    EXPECT_TRUE((*s)->GracefulClose());
    EXPECT_TRUE(Eventually([&] { return !fs::exists(cwd); })) << "the folder goes with the program";
  }
}

TEST_F(PluginProcessRelays, BytesMoveBothWaysWithARelaySession) {
  // etcat's programs meet through their sessions' forwarders and the
  // gateway; tailcat's private relay is its DERP node, so its programs meet
  // directly and the gateway carries none of their bytes.
  for (const std::string plugin : {"etcat", "tailcat"}) {
    SCOPED_TRACE(plugin);
    const bool relayed = plugin == "etcat";
    // Both plugins share one gateway and its counters keep growing, so each round measures from
    // its own starting values.
    const uint64_t in0 = gateway_->StreamBytesIn(), out0 = gateway_->StreamBytesOut();
    // Waits until both counters have grown by exactly n for etcat, or not at all for tailcat. For
    // etcat, 15 bytes up give 15 in and 15 out; after the 14 bytes down both stand at 29.
    auto carriedByGateway = [&](uint64_t n) {
      const uint64_t want = relayed ? n : 0;
      return Eventually([&] {
        return gateway_->StreamBytesIn() - in0 == want && gateway_->StreamBytesOut() - out0 == want;
      });
    };
    auto l = m_->Listen(transferContext(), plugin);
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ((*l)->Endpoint().RelayNodeID, "node-1");
    auto s = m_->Dial(transferContext(), plugin, (*l)->Endpoint());
    ASSERT_TRUE(s) << s.error().Message();
    auto conn = (*l)->Accept(Context::Background());
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string up = "to the listener", down = "to the dialler";
    ASSERT_TRUE((*s)->Write(std::span(reinterpret_cast<const uint8_t*>(up.data()), up.size())));
    uint8_t buf[64];
    std::string got;
    // One Read may return only part of the message, so the loop gathers until the full length is
    // there.
    while (got.size() < up.size()) {
      auto n = (*conn)->Read(buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, up);
    EXPECT_TRUE(carriedByGateway(up.size())) << "in " << gateway_->StreamBytesIn() - in0 << ", out "
                                             << gateway_->StreamBytesOut() - out0;
    ASSERT_TRUE((*conn)->Write(std::span(reinterpret_cast<const uint8_t*>(down.data()), down.size())));
    got.clear();
    while (got.size() < down.size()) {
      auto n = (*s)->Read(buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, down);
    EXPECT_TRUE(carriedByGateway(up.size() + down.size()))
        << "in " << gateway_->StreamBytesIn() - in0 << ", out " << gateway_->StreamBytesOut() - out0;
    if (relayed) {
      // Counted while both sessions are still open; closing them below brings the number back to
      // 0.
      EXPECT_EQ(gateway_->OpenStreams(), 2u) << "the listener's and the dialler's streams";
    } else {
      EXPECT_GE(gateway_->RequestsTo("/v1/derp/register"), 2u);
    }
    for (const auto& snap : m_->Snapshots()) {
      if (snap.ID == plugin) {
        EXPECT_EQ(snap.NodeID, "node-1");
      }
    }
    EXPECT_TRUE((*s)->Close());
    EXPECT_TRUE((*l)->Close());
    // Sessions and folders may go slightly after Close returns, hence the polling. The next
    // plugin's round then starts from an empty tmp.
    EXPECT_TRUE(Eventually([&] { return m_->LiveSessionCount() == 0 && fs::is_empty(dir_.path() / "tmp"); }));
    EXPECT_TRUE(Eventually([&] { return gateway_->OpenStreams() == 0; })) << "the relayed streams end with them";
  }
}

}  // namespace
}  // namespace pelorvane::core
