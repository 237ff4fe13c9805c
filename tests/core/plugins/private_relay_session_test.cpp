// Private relay sessions against the gateway double: admission, the device
// key, the gateway requests, renewal on a fake clock, the relay files and the
// etcat forwarder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/crypto.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"
#include "support/eventually.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

using pelorvane::testing::Eventually;
using pelorvane::testing::RelayGateway;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// The SHA-256 of a PEM certificate's SubjectPublicKeyInfo.
std::string spkiDigest(const std::string& pem) {
  // The BIO borrows the bytes of pem without copying them, so pem has to outlive it. The parsed
  // certificate stands on its own, which is why the BIO can go before x is looked at.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return {};
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself and returns its length, or a value of zero
  // or less on failure. The digest covers the whole DER structure, algorithm included, and not
  // just the raw key bits.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  std::string out = n > 0 ? Sha256Hex(ByteView(der, static_cast<size_t>(n))) : std::string();
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// Returns a connected socket that the caller must close, or -1 when nothing accepts on the port.
// The forwarder test uses the -1 to see that the listener is gone.
int dialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each receive to 30 seconds, so a forwarder that goes silent ends the read instead of
  // hanging the test run.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads exactly n bytes (or less at the end of the stream).
std::string readN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  // TCP may deliver the bytes in pieces, so one receive is not enough even for a short message.
  while (out.size() < n) {
    // Asking for no more than is still missing leaves later bytes in the socket for the next
    // readN: after "hello" is read, the echo that follows is still intact.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    // Zero is the peer's orderly close; a negative value covers a reset or the timeout. Each ends
    // the loop with what has arrived, so an empty result means no byte came.
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Stands in for the admission service: it records each request and answers it from the current
// script, which stays in force until answer() replaces it. The mutex lets a session ask from
// another thread while the test changes the script or reads the calls.
class ScriptedAuthorizer {
 public:
  struct Answer {
    std::string ticket;
    // Relative on purpose: the expiry is worked out when a request comes in, so the same answer
    // gives a later expiry once the fake clock has moved. Zero or less gives a grant that has
    // already ended.
    int64_t expiresIn = 3600;  // seconds from the clock's present
    bool fail = false;
  };
  explicit ScriptedAuthorizer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void answer(Answer a) {
    std::lock_guard lk(mu_);
    next_ = std::move(a);
  }
  // Hands out a copy made under the lock, so the caller can index it while further requests are
  // being recorded.
  std::vector<common::RelayAdmissionRequest> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The returned function captures this object by pointer, so the authorizer must live as long as
  // anything that may still call it.
  PrivateRelayAuthorizer fn() {
    return [this](const Context&, const common::RelayAdmissionRequest& r) -> Result<common::RelayAdmissionResponse> {
      std::lock_guard lk(mu_);
      // Recorded before the failure branch, so refused requests count in calls() too.
      calls_.push_back(r);
      if (next_.fail) return Fail("private relay authorization rejected");
      common::RelayAdmissionResponse resp;
      resp.node_id = r.node_id;
      resp.plugin_id = r.plugin_id;
      resp.ticket = next_.ticket;
      resp.expires_at = clock_->UnixSeconds() + next_.expiresIn;
      return resp;
    };
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  // Without a script the answer is a success: "ticket-1", valid for 3600 seconds.
  Answer next_{"ticket-1"};
  std::vector<common::RelayAdmissionRequest> calls_;
};

class PrivateRelaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate's validity is set by the real clock, not by the fake one that drives
    // renewal, since the two need not agree. The end lies one day, 86400 seconds, ahead.
    const int64_t realNow = Clock::Real()->UnixSeconds();
    auto node = pelorvane::testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, 1600000000,
                                                                     realNow + 86400);
    ASSERT_TRUE(node);
    certFile_ = (dir_ / "node.pem").string();
    WriteText(certFile_, node->cert);
    std::string why;
    gateway_ = RelayGateway::Start({node->cert, node->key, 0}, &why);
    ASSERT_TRUE(gateway_) << why;
    // TMPDIR already points here when the fixture is constructed, but the directory is made at
    // this point, before a test opens a session. It starts empty, which the leak check in the
    // admission failure test relies on.
    std::filesystem::create_directories(dir_ / "tmp");
  }

  // Builds a manager with an empty manifest; the tests pass each plugin configuration in directly.
  // The scripted authorizer is already set, so a test that wants none has to clear it.
  std::unique_ptr<TransportPluginManager> manager(std::shared_ptr<Clock> clock = nullptr) {
    TransportPluginManagerOptions o;
    o.clock = clock ? std::move(clock) : clock_;
    auto m = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{}, std::nullopt, o);
    m->SetRelayAuthorizer(auth_.fn());
    return m;
  }

  TransportPluginConfig config(std::string id) {
    TransportPluginConfig c;
    c.ID = std::move(id);
    c.Enabled = true;
    TransportPluginRelayConfig n;
    n.NodeID = "node-1";
    // The extra slash tests how paths are joined: the gateway must still see "/v1/derp/register"
    // and not a doubled slash.
    n.GatewayURL = gateway_->URL() + "/";
    n.CertificateFile = certFile_;
    n.DERPAddress = "127.0.0.1:3478";
    c.Relay = n;
    return c;
  }

  // Binds the context to one task, offer and peer. A session cannot be opened without such a
  // scope, and its three values come back in the admission request.
  Context transferContext() {
    common::RelayAdmissionRequest scope;
    scope.task_id = "task-1";
    scope.offer_id = "offer-1";
    scope.peer_id = "peer-1";
    return WithRelayAdmissionScope(Context::WithClock(clock_), scope);
  }

  // Declaration order matters here: tmp_ is built from dir_, and auth_ from clock_, so each source
  // must come before its user.
  TempDir dir_;
  pelorvane::testing::ScopedEnv tmp_{"TMPDIR", (dir_ / "tmp").c_str()};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  ScriptedAuthorizer auth_{clock_};
  std::string certFile_;
  std::unique_ptr<RelayGateway> gateway_;
};

TEST_F(PrivateRelaySessions, TailcatAdmissionRegistersWithTheDeviceKeyOfThePresentedCertificate) {
  auto m = manager();
  auto prepared = m->preparePrivateRelay(transferContext(), {"serve", "--key=new", "--x"}, config("tailcat"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto& s = prepared->session;
  ASSERT_TRUE(s);
  // Just the "--key=new" argument is replaced, in its place; the arguments around it keep their
  // order.
  ASSERT_EQ(prepared->args.size(), 3u);
  EXPECT_EQ(prepared->args[0], "serve");
  EXPECT_EQ(prepared->args[2], "--x");
  const std::string keyPath = (std::filesystem::path(s->directory()) / "tailcat.private.json").string();
  EXPECT_EQ(prepared->args[1], "--key=" + keyPath);

  // One admission, with the node public key already set and a fresh session ID.
  auto calls = auth_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& req = calls[0];
  EXPECT_EQ(req.node_id, "node-1");
  EXPECT_EQ(req.plugin_id, "tailcat");
  EXPECT_EQ(req.task_id, "task-1");
  EXPECT_EQ(req.offer_id, "offer-1");
  EXPECT_EQ(req.peer_id, "peer-1");
  EXPECT_FALSE(req.probe);
  EXPECT_TRUE(IsLowerHex(req.session_id, 32));
  EXPECT_TRUE(IsLowerHex(req.device_key, 64));
  // One key has to show up in three places: the digest sent for admission, the session's client
  // certificate, and the certificate the gateway sees in the TLS handshake below. A mismatch would
  // mean a ticket bound to a key the session does not present.
  EXPECT_EQ(req.device_key, spkiDigest(s->clientCertificatePEM()));
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  ASSERT_EQ(req.node_public.rfind("nodekey:", 0), 0u);

  // The gateway saw the registration with the ticket from that certificate.
  auto seen = gateway_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/derp/register");
  EXPECT_EQ(seen[0].authorization, "Bearer ticket-1");
  EXPECT_EQ(seen[0].clientSPKISHA256, req.device_key);

  // The key file: compact, in order, owner-only.
  struct stat st {};
  // lstat reports on a symbolic link itself, not its target, so a link to a file with the right
  // mode would not pass.
  ASSERT_EQ(::lstat(keyPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(s->directory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = pelorvane::testing::ReadText(keyPath);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The ordered variant keeps keys as they stand in the file, so the comparisons below check their
  // order too; the default JSON type would sort them.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Private", "Public"}));
  EXPECT_EQ(j["Public"]["ServerPublic"], req.node_public);
  // Skips an eight-character prefix; the rest must be 64 lowercase hex digits, which is 32 bytes.
  EXPECT_TRUE(IsLowerHex(j["Private"].get<std::string>().substr(8), 64));
  EXPECT_EQ(j["Public"]["PresharedKey"].get<std::string>().substr(0, 4), "psk:");
  const auto& region = j["Public"]["Region"][0];
  EXPECT_EQ(region["RegionID"], 901);
  EXPECT_EQ(region["RegionCode"], "pelorvane");
  EXPECT_EQ(region["RegionName"], "node-1");
  const auto& n = region["Nodes"][0];
  // The expected text is parsed and dumped as well, so both sides get the same spacing and what
  // remains to differ is content and key order. CertName carries the hash of the node certificate,
  // which pins the relay without a CA.
  EXPECT_EQ(n.dump(), nlohmann::ordered_json::parse(
                          R"({"Name":"pelorvane-1","RegionID":901,"HostName":"127.0.0.1","IPv4":"127.0.0.1",)"
                          R"("IPv6":"none","DERPPort":3478,"STUNPort":-1,"CertName":"sha256-raw:)" +
                          s->certificate().SHA256Hex() + "\"}")
                          .dump());

  // Close twice: the file and the directory are gone.
  const std::string dir = s->directory();
  s->Close();
  // Close must be repeatable, because a session may also have closed itself before its owner does.
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(keyPath));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Each case breaks one thing and must give the same admission error. An expiry equal to the
// present already counts as ended, and the registration has to answer 204 exactly: even 200 is
// refused.
TEST_F(PrivateRelaySessions, AdmissionFailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    ScriptedAuthorizer::Answer answer;
    int registerStatus = 204;
  };
  const std::vector<Case> cases = {
      {"empty ticket", {"", 3600}},
      {"expiry now", {"t", 0}},
      {"expiry past", {"t", -10}},
      {"authorizer error", {"t", 3600, true}},
      {"registration answered 200", {"t", 3600}, 200},
      {"registration redirected", {"t", 3600}, 302},
  };
  auto m = manager();
  for (const auto& c : cases) {
    auth_.answer(c.answer);
    // Set in each round, so the rows with the default 204 do not inherit a status from an earlier
    // one.
    gateway_->SetStatus("/v1/derp/register", c.registerStatus);
    auto got = m->preparePrivateRelay(transferContext(), {"--key=new"}, config("tailcat"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Same(ErrPrivateRelayAdmission)) << c.name << ": " << got.error().Message();
    // Session directories are made under TMPDIR, so an empty directory shows that the failed
    // attempt took its files away.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp")) << c.name;
  }
}

TEST_F(PrivateRelaySessions, OpeningNeedsAuthorizerScopeAndTrustedNode) {
  auto m = manager();
  // The authorizer and the node configuration are good here; what is missing is the scope that
  // transferContext() would add.
  auto got = m->newPrivateRelaySession(Context::WithClock(clock_), config("etcat"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Same(ErrPrivateRelayUnbound));

  auto bad = config("etcat");
  bad.Relay->GatewayURL = "https://127.0.0.1:1/v1";
  // The refusal comes from opening the session, before admit() is called and so before a ticket is
  // asked for.
  got = m->newPrivateRelaySession(transferContext(), bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Same(ErrPrivateRelayUntrusted));

  auto plain = config("etcat");
  plain.Relay.reset();
  // A plugin without a relay section is a success, not an error: the arguments pass through
  // unchanged and the session is null, so callers must test for it.
  auto same = m->preparePrivateRelay(transferContext(), {"a", "b"}, plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->args, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(same->session);

  // This comes last because it changes the shared manager for good.
  m->SetRelayAuthorizer(nullptr);
  got = m->newPrivateRelaySession(transferContext(), config("etcat"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Same(ErrPrivateRelayNoAuthorizer));
}

TEST_F(PrivateRelaySessions, LeaseAnswersOtherThan204AreRejected) {
  auto m = manager();
  auto s = m->newPrivateRelaySession(transferContext(), config("etcat"));
  ASSERT_TRUE(s) << s.error().Message();
  // Admission first, so that the session holds a ticket to send with the lease.
  ASSERT_TRUE((*s)->admit());
  // 200 is in the list because a general success status is not enough, and 302 because a redirect
  // must not count as an answer.
  for (int status : {200, 302, 403}) {
    gateway_->SetStatus("/v1/lease", status);
    Status st = (*s)->updateLease("/v1/lease");
    ASSERT_FALSE(st) << status;
    EXPECT_TRUE(st.error().Same(ErrPrivateRelayLeaseRejected)) << status;
  }
  gateway_->SetStatus("/v1/lease", 204);
  // A refusal is not final: the same session with the same ticket succeeds once the gateway
  // answers 204.
  EXPECT_TRUE((*s)->updateLease("/v1/lease"));
  // With nothing listening, the error has to differ from a refusal, so that a caller can tell
  // "said no" from "not reached".
  gateway_.reset();
  Status st = (*s)->updateLease("/v1/lease");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(ErrPrivateRelayLeaseUnavailable));
  (*s)->Close();
}

TEST_F(PrivateRelaySessions, RenewalRidesOutFailuresWhileTheGrantLastsThenCloses) {
  auto m = manager();
  // Scripted before the session is prepared, since admission takes the answer then. The 60 seconds
  // span three renewal intervals of 20.
  auth_.answer({"ticket-1", 60});
  auto prepared = m->preparePrivateRelay(transferContext(), {}, config("etcat"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto s = prepared->session;
  const std::string relayFile = (std::filesystem::path(s->directory()) / "etcat-relays.toml").string();

  // A good renewal: a new ticket and a lease with it.
  auth_.answer({"ticket-2", 60});
  // The timer must be armed before the clock moves. Advancing too early would arm it from the
  // later time, and the renewal would not come due in this step.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval));
  clock_->Advance(kPrivateRelayRenewInterval);
  ASSERT_TRUE(Eventually([&] { return s->grant().ticket == "ticket-2"; }));
  auto seen = gateway_->Requests();
  // The requests are read as soon as the new ticket shows, so the session may publish a grant only
  // after its lease went through. A count of one also shows that etcat's admission itself sent
  // nothing to the gateway.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/lease");
  EXPECT_EQ(seen[0].authorization, "Bearer ticket-2");
  EXPECT_EQ(auth_.calls().size(), 2u);
  // Renewal keeps the session's identity; a fresh ID would make it a different session to the
  // authorizer.
  EXPECT_EQ(auth_.calls()[1].session_id, auth_.calls()[0].session_id);

  // The lease refused: 60 s granted at t+20; at t+40 40 s remain, kept; at
  // t+60 only 20 remain, closed.
  gateway_->SetStatus("/v1/lease", 403);
  // The authorizer goes on issuing 60-second tickets, but a refused lease must not extend the
  // grant, which still ends at t+80.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval));
  clock_->Advance(kPrivateRelayRenewInterval);
  ASSERT_TRUE(Eventually([&] { return gateway_->RequestsTo("/v1/lease") == 2; }));
  // Waiting for the next timer shows that the failed round has been dealt with, so the checks that
  // follow do not run ahead of it.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval));
  EXPECT_FALSE(s->closed());
  EXPECT_TRUE(std::filesystem::exists(relayFile));
  clock_->Advance(kPrivateRelayRenewInterval);
  ASSERT_TRUE(Eventually([&] { return s->closed(); }));
  // Waited for separately, because closed() may turn true before the files are removed.
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(s->directory()); }));
  EXPECT_EQ(s->grant().ticket, "ticket-2");
  s->Close();
}

TEST_F(PrivateRelaySessions, StartupProbeIsNeverRenewed) {
  auto m = manager();
  auto s = m->newPrivateRelaySession(WithStartupProbe(transferContext()), config("etcat"));
  ASSERT_TRUE(s) << s.error().Message();
  const auto req = (*s)->request();
  EXPECT_TRUE(req.probe);
  EXPECT_TRUE(req.task_id.empty());  // the probe replaces the transfer scope
  EXPECT_TRUE(IsLowerHex(req.session_id, 32));
  ASSERT_TRUE((*s)->admit());
  // Three intervals pass with the timer armed again each time, so the session keeps running but
  // must not ask for anything.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval));
    clock_->Advance(kPrivateRelayRenewInterval);
  }
  // The fourth timer shows that the third tick has been handled, so the counts below are final.
  // The one call is the admission itself.
  ASSERT_TRUE(clock_->WaitForTimerDueIn(kPrivateRelayRenewInterval));
  EXPECT_EQ(auth_.calls().size(), 1u);
  EXPECT_EQ(gateway_->Requests().size(), 0u);
  (*s)->Close();
}

TEST_F(PrivateRelaySessions, EtcatForwardsEightConnectionsAndClosesTheNinth) {
  auto m = manager();
  // These bytes follow directly on the 101 answer and may share a read with its headers. A
  // forwarder that dropped what came after the headers would lose them.
  gateway_->SetUpgradeExtra("hello");
  auto prepared = m->preparePrivateRelay(transferContext(), {"listen"}, config("etcat"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto s = prepared->session;
  ASSERT_EQ(prepared->args.size(), 2u);
  const std::string relayFile = (std::filesystem::path(s->directory()) / "etcat-relays.toml").string();
  EXPECT_EQ(prepared->args[0], "--relay-file=" + relayFile);
  EXPECT_EQ(prepared->args[1], "listen");
  const std::string text = pelorvane::testing::ReadText(relayFile);
  // The port is picked at run time, so the text is checked up to it, the port is cut out, and the
  // whole file is then compared with that port filled in at both places.
  const std::string prefix = "version = 1\n\n[[relay]]\nid = \"pelorvane-private\"\nregion = \"node-1\"\nprobe = \"127.0.0.1:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const size_t portEnd = text.find('"', prefix.size());
  const std::string port = text.substr(prefix.size(), portEnd - prefix.size());
  EXPECT_EQ(text, prefix + port + "\"\npriority = 1\nendpoints = [\"tcp://127.0.0.1:" + port + "\"]\n");
  const auto localPort = static_cast<uint16_t>(std::stoi(port));

  std::vector<int> conns;
  for (int i = 0; i < 8; ++i) {
    int fd = dialLoopback(localPort);
    ASSERT_GE(fd, 0);
    // Reading the greeting before dialling again means each upgrade has finished, so the ninth
    // dial meets eight places in use.
    conns.push_back(fd);
    // The bytes after the 101 arrive first; then the echo proves both ways.
    ASSERT_EQ(readN(fd, 5), "hello") << i;
  }
  ASSERT_TRUE(Eventually([&] { return gateway_->OpenStreams() == 8; }));
  EXPECT_EQ(s->forwardedConnections(), 8u);
  // The connect itself succeeds, as the kernel completes it on a listening socket; the limit shows
  // as an end of stream without data.
  int ninth = dialLoopback(localPort);
  ASSERT_GE(ninth, 0);
  EXPECT_EQ(readN(ninth, 1), "");  // closed at once
  ::close(ninth);
  for (size_t i = 0; i < conns.size(); ++i) {
    const std::string msg = "data-" + std::to_string(i);
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
    // would end the test process. The different texts would expose crossed streams.
    ASSERT_EQ(::send(conns[i], msg.data(), msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(msg.size()));
    EXPECT_EQ(readN(conns[i], msg.size()), msg);
  }
  // A larger stream both ways at once on one of them.
  std::string big(1 << 20, '\0');
  // The first term repeats each 256 bytes and the second adds one per 2048, so the pattern repeats
  // after 512 KiB. Byte 0 is 0 but byte 2048 is 1, which makes a lost or doubled block visible.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  // Writing needs its own thread: if the whole MiB were sent before reading, the echo could fill
  // the buffers and stall both sides.
  std::thread writer([&] {
    size_t done = 0;
    while (done < big.size()) {
      ssize_t n = ::send(conns[0], big.data() + done, big.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  });
  const std::string echoed = readN(conns[0], big.size());
  writer.join();
  // A plain truth check keeps a failure from printing two strings of a MiB each.
  EXPECT_TRUE(echoed == big);
  for (const auto& r : gateway_->Requests()) {
    EXPECT_EQ(r.target, "/v1/etcat");
    EXPECT_EQ(r.authorization, "Bearer ticket-1");
    EXPECT_EQ(r.clientSPKISHA256, s->request().device_key);
  }
  // Eight and not nine: the connection over the limit was dropped without a request to the
  // gateway.
  EXPECT_EQ(gateway_->RequestsTo("/v1/etcat"), 8u);

  // A closed plugin connection frees its place.
  ::close(conns.back());
  conns.pop_back();
  // The forwarder learns of the close from its own socket, so the count falls a little later.
  ASSERT_TRUE(Eventually([&] { return s->forwardedConnections() == 7; }));
  int again = dialLoopback(localPort);
  ASSERT_GE(again, 0);
  EXPECT_EQ(readN(again, 5), "hello");
  conns.push_back(again);

  const std::string dir = s->directory();
  s->Close();
  for (int fd : conns) {
    // Close must end connections that are still open, and each plugin side has to see it.
    EXPECT_EQ(readN(fd, 1), "");
    ::close(fd);
  }
  EXPECT_FALSE(std::filesystem::exists(relayFile));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(dialLoopback(localPort), -1);
  s->Close();
}

TEST_F(PrivateRelaySessions, RefusedUpgradeClosesOnlyThatConnection) {
  auto m = manager();
  auto prepared = m->preparePrivateRelay(transferContext(), {}, config("etcat"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto s = prepared->session;
  std::string file = pelorvane::testing::ReadText(std::filesystem::path(s->directory()) / "etcat-relays.toml");
  const size_t at = file.find("127.0.0.1:") + 10;
  const auto localPort = static_cast<uint16_t>(std::stoi(file.substr(at)));
  gateway_->SetStatus("/v1/etcat", 403);
  int fd = dialLoopback(localPort);
  ASSERT_GE(fd, 0);
  // The plugin gets no error text from a refused upgrade, just an end of stream.
  EXPECT_EQ(readN(fd, 1), "");
  ::close(fd);
  gateway_->SetStatus("/v1/etcat", 101);
  gateway_->SetUpgradeExtra("ok");
  fd = dialLoopback(localPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readN(fd, 2), "ok");
  ::close(fd);
  // The session outlives a refused forward, as the second connection has shown on the same port.
  EXPECT_FALSE(s->closed());
  s->Close();
}

// The caller's context ending stops new forwards (the owner still closes).
TEST_F(PrivateRelaySessions, EndedCallerContextForwardsNothingNew) {
  auto m = manager();
  auto [ctx, cancel] = WithCancel(transferContext());
  auto prepared = m->preparePrivateRelay(ctx, {}, config("etcat"));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  auto s = prepared->session;
  const std::string file =
      pelorvane::testing::ReadText(std::filesystem::path(s->directory()) / "etcat-relays.toml");
  const auto localPort = static_cast<uint16_t>(std::stoi(file.substr(file.find("127.0.0.1:") + 10)));
  cancel();
  // The listener still takes connections after the cancel, but closes them without contacting the
  // gateway.
  int fd = dialLoopback(localPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readN(fd, 1), "");
  ::close(fd);
  EXPECT_TRUE(gateway_->Requests().empty());
  // Cancelling does not clean up; the files stay until the owner calls Close.
  EXPECT_TRUE(std::filesystem::exists(s->directory()));
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(s->directory()));
}

// The gateway must present the pinned certificate (a leaf another authority
// issued anchors itself), over TLS 1.3, whatever proxy the environment names.
TEST_F(PrivateRelaySessions, GatewayTrustIsThePinnedCertificateOnly) {
  // A client that honoured these variables would try port 1 instead of the gateway, and the cases
  // meant to succeed would fail.
  pelorvane::testing::ScopedEnv proxy("https_proxy", "http://127.0.0.1:1");
  pelorvane::testing::ScopedEnv proxyAll("ALL_PROXY", "http://127.0.0.1:1");
  const int64_t realNow = Clock::Real()->UnixSeconds();
  auto other = pelorvane::testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, 1600000000,
                                                                    realNow + 86400);
  auto issued = pelorvane::testing::MakeTestCertificates();
  ASSERT_TRUE(other && issued);
  const std::string leafFile = (dir_ / "leaf.pem").string();
  WriteText(leafFile, issued->serverCert);
  std::string why;
  auto impostor = RelayGateway::Start({other->cert, other->key, 0}, &why);
  auto outdated = RelayGateway::Start({other->cert, other->key, 0, true}, &why);
  auto caIssued = RelayGateway::Start({issued->serverCert, issued->serverKey, 0}, &why);
  ASSERT_TRUE(impostor && outdated && caIssued) << why;

  struct Case {
    std::string name;
    RelayGateway* gateway;
    std::string certFile;  // pinned; the fixture's node certificate when empty
    // An empty error means that the lease must succeed.
    Error want;
  };
  const std::string otherFile = (dir_ / "other.pem").string();
  WriteText(otherFile, other->cert);
  // Each refused case has one cause. The impostor shows a certificate other than the pinned one;
  // the TLS 1.2 gateway shows exactly the certificate pinned for it, so just the protocol can be
  // at fault.
  const std::vector<Case> cases = {
      {"the pinned node", gateway_.get(), "", {}},
      {"another certificate", impostor.get(), "", ErrPrivateRelayLeaseUnavailable},
      {"TLS 1.2 only", outdated.get(), otherFile, ErrPrivateRelayLeaseUnavailable},
      {"a leaf issued by a CA", caIssued.get(), leafFile, {}},
  };
  // The CA's certificates hold from an hour ago on, in real time.
  auto m = manager(Clock::Real());
  // The fixture's authorizer dates its tickets by the fake clock, which would not fit a manager on
  // real time.
  ScriptedAuthorizer realAuth(Clock::Real());
  m->SetRelayAuthorizer(realAuth.fn());
  for (const auto& c : cases) {
    auto cfg = config("etcat");
    cfg.Relay->GatewayURL = c.gateway->URL();
    if (!c.certFile.empty()) cfg.Relay->CertificateFile = c.certFile;
    auto s = m->newPrivateRelaySession(transferContext(), cfg);
    ASSERT_TRUE(s) << c.name << ": " << s.error().Message();
    // Admission passes even against the impostor, because for etcat the gateway is first contacted
    // by the lease.
    ASSERT_TRUE((*s)->admit()) << c.name;
    Status st = (*s)->updateLease("/v1/lease");
    if (!c.want) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      auto seen = c.gateway->Requests();
      ASSERT_FALSE(seen.empty()) << c.name;
      EXPECT_EQ(seen.back().clientSPKISHA256, (*s)->request().device_key) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(st.error().Same(c.want)) << c.name << ": " << st.error().Message();
      // No recorded request means that the connection failed before the ticket could be sent.
      EXPECT_TRUE(c.gateway->Requests().empty()) << c.name;
    }
    (*s)->Close();
  }

  // The forwarder holds to the same trust: the impostor gets no upgrade.
  auto cfg = config("etcat");
  cfg.Relay->GatewayURL = impostor->URL();
  auto prepared = m->preparePrivateRelay(transferContext(), {}, cfg);
  // Preparing succeeds with the wrong gateway too; trust is tested when a plugin connection is
  // forwarded.
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const std::string file =
      pelorvane::testing::ReadText(std::filesystem::path(prepared->session->directory()) / "etcat-relays.toml");
  const auto localPort = static_cast<uint16_t>(std::stoi(file.substr(file.find("127.0.0.1:") + 10)));
  int fd = dialLoopback(localPort);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readN(fd, 1), "");
  ::close(fd);
  EXPECT_TRUE(impostor->Requests().empty());
  prepared->session->Close();
}

}  // namespace
}  // namespace pelorvane::core
