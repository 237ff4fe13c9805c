// The built-in tailcat transport over the mesh relay double and the relay
// gateway double, both presenting one certificate for 127.0.0.1: what the
// peer and the gateway see of a session, the checks on the peer's address,
// the record's states, the edge cases, two managers moving a file over the
// plugin wire, and the start-up probe through it.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "core/mesh/mesh.h"
#include "core/pluginwire/wire_fixture.h"
#include "core/plugins/builtin_tailcat.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_manager_fixture.h"
#include "core/plugins/plugin_probe.h"
#include "core/plugins/private_relay.h"
#include "support/eventually.h"
#include "support/mesh_relay.h"
#include "support/relay_gateway.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::Eventually;
using pelorvane::testing::MeshRelay;
using pelorvane::testing::RelayGateway;
using pelorvane::testing::ScopedEnv;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using testing::FakeLiveSession;
using testing::snapshotOf;

// Linux lists one directory per thread here. SetUp stores the count and TearDown compares with it
// to find threads that a manager left running.
size_t threadCount() {
  return size_t(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Gives an empty text for success, so a table can hold "" as its expected outcome and compare
// success and failure in the same way.
template <typename T>
std::string errorText(const Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

Bytes text(std::string_view s) { return ByteView(s).ToBytes(); }

// Reads exactly n bytes.
Result<Bytes> readExactly(pluginwire::TransportPluginConn& c, size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    // A stream read may return fewer bytes than asked for, so each pass asks for just the part of
    // the buffer still unfilled.
    auto r = c.Read(std::span<uint8_t>(out.data() + got, n - got));
    if (!r) return Fail(r.error());
    // A read of 0 is the end of the stream. Without this check the loop would spin for ever on a
    // stream that ended early.
    if (*r == 0) return Fail("end of stream");
    got += *r;
  }
  return out;
}

// Relies on a successful Write having taken the whole span: the count is not passed on.
Status writeAll(pluginwire::TransportPluginConn& c, ByteView b) {
  auto n = c.Write(b.span());
  if (!n) return Fail(n.error());
  return Ok();
}

// A dial and the listener's accept, which completes the dial's handshake,
// at the same time. A failed dial closes the listener, so the accept ends.
struct Connected {
  Result<std::shared_ptr<TransportPluginStream>> d;
  Result<std::shared_ptr<pluginwire::TransportPluginConn>> c;
  bool ok() const { return d && c; }
};
// Dials the listener's own endpoint unless the caller passes a changed one.
Connected connect(TransportPluginManager& m, TransportPluginListener& l, const Context& ctx,
                  std::optional<TransportPluginEndpoint> ep = std::nullopt) {
  // Accept runs in a thread of its own, as the dial needs it under way. It has no deadline, so
  // something has to end it before get() can return. The references it captures stay valid because
  // get() is reached before this function returns.
  auto accepted = std::async(std::launch::async, [&] { return l.Accept(Context::Background()); });
  Connected out{m.Dial(ctx, "tailcat", ep.value_or(l.Endpoint())), Fail("not accepted")};
  if (!out.d) (void)l.Close();
  out.c = accepted.get();
  return out;
}

// A wire's stream over a plugin connection the test keeps, with the
// connection's own closing abilities.
class SharedConn : public pluginwire::TransportPluginConn,
                   public pluginwire::GracefulCloser,
                   public pluginwire::ReceiveFinisher {
 public:
  // Shares ownership of the connection: the wire destroys its SharedConn, while the test can still
  // hold and close the connection beneath.
  explicit SharedConn(std::shared_ptr<pluginwire::TransportPluginConn> c) : c_(std::move(c)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  Status Close() override { return c_->Close(); }
  // The wrapper offers both closing interfaces whatever it wraps. The cast asks whether the
  // connection beneath has the ability, and without it the call reports success. The counter rises
  // before forwarding, so it counts calls made, not calls that succeeded.
  Status GracefulClose() override {
    ++graceful;
    auto* g = dynamic_cast<pluginwire::GracefulCloser*>(c_.get());
    return g ? g->GracefulClose() : Status(Ok());
  }
  Status FinishReceive(const Context& ctx) override {
    ++finishes;
    auto* f = dynamic_cast<pluginwire::ReceiveFinisher*>(c_.get());
    return f ? f->FinishReceive(ctx) : Status(Ok());
  }
  // Lives inside an object the wire owns, so a test has to read the counters before its wire is
  // destroyed.
  std::atomic<int> graceful{0}, finishes{0};

 private:
  std::shared_ptr<pluginwire::TransportPluginConn> c_;
};

// One client's plugin manager with the built-in transport on and its
// admissions by a scripted authorizer.
struct Side {
  // Ticket expiry is computed from this clock, so a side on a fake clock has its tickets age with
  // that clock.
  std::shared_ptr<Clock> clock;
  std::unique_ptr<TransportPluginManager> m;
  // Guards admissions: the authorizer appends to it when the manager calls, possibly from another
  // thread than the test's.
  std::mutex mu;
  std::vector<common::RelayAdmissionRequest> admissions;
  // Makes the authorizer refuse. The request is recorded before the refusal, so refused requests
  // count in seen() too.
  std::atomic<bool> refuse{false};
  std::atomic<int> tickets{0};
  // Read when a ticket is issued and not atomic, so set it before the first session is opened.
  int64_t ticketSeconds = 3600;

  // Returns a copy taken under the lock; a later admission does not change it.
  std::vector<common::RelayAdmissionRequest> seen() {
    std::lock_guard lk(mu);
    return admissions;
  }
  // Dereferences the lookup without a check, so the id has to be one the manager has configured.
  TransportPluginSnapshot snap(std::string_view id = "tailcat") { return *snapshotOf(*m, id); }
  // Back to "ready" with nothing live.
  bool settled() {
    // The three checks are not the same. Start-up probe sessions leave the state "ready" with 0
    // active sessions while LiveSessionCount still counts them, so leftovers of a probe show only
    // in the last one.
    auto s = snap();
    return s.State == "ready" && s.ActiveSessions == 0 && m->LiveSessionCount() == 0;
  }
};

class BuiltinTailcat : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = Clock::Real()->UnixSeconds();
    // Valid from an hour before now to a day after, and one and the same now_ is used for parsing
    // it and for the trust expiry in node().
    auto cert = pelorvane::testing::MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, now_ - 3600,
                                                                     now_ + 86400);
    ASSERT_TRUE(cert);
    certFile_ = (dir_.path() / "node.pem").string();
    WriteText(certFile_, cert->cert);
    trust_ = *parsePrivateRelayCertificate(cert->cert, now_);
    std::string why;
    gateway_ = RelayGateway::Start({.certPEM = cert->cert, .keyPEM = cert->key}, &why);
    ASSERT_TRUE(gateway_) << why;
    relay_ = MeshRelay::Start(cert->cert, cert->key);
    ASSERT_TRUE(relay_);
    a_ = newSide();
    ASSERT_TRUE(a_);
    // Taken last, so the threads of the gateway, the relay and the first manager are part of the
    // baseline. Both doubles are still running when TearDown counts again.
    baseThreads_ = threadCount();
  }
  void TearDown() override {
    // Closing comes before the resets: the authorizer uses members of Side that are declared after
    // the manager and so are destroyed before it. A side that the test did not create is null and
    // skipped.
    for (auto* s : {a_.get(), b_.get(), fake_.get()}) {
      if (s) {
        EXPECT_TRUE(s->m->Close());
      }
    }
    a_.reset();
    b_.reset();
    fake_.reset();
    // A thread can stay listed for a moment after its work has ended, hence the repeated look.
    EXPECT_TRUE(Eventually([&] { return threadCount() <= baseThreads_; }))
        << threadCount() << " threads, " << baseThreads_ << " before";
  }

  TransportPluginRelayConfig node() {
    TransportPluginRelayConfig n;
    n.NodeID = "node-1";
    // The address is given with a slash at its end, and registrations must still arrive at exactly
    // /v1/derp/register, the path the tests count.
    n.GatewayURL = gateway_->URL() + "/";
    n.CertificateFile = certFile_;
    n.DERPAddress = "127.0.0.1:" + std::to_string(relay_->Port());
    n.TrustExpiresAt = now_ + 3600;
    // Belongs to the same certificate as the file above; the two have to be changed together.
    n.CertificateSHA256 = trust_.SHA256Hex();
    return n;
  }
  mesh::RelayRegion ownRegion() { return *builtinTailcatRegion(node(), trust_); }

  std::unique_ptr<Side> newSide(std::shared_ptr<Clock> clock = nullptr) {
    auto s = std::make_unique<Side>();
    s->clock = clock ? clock : Clock::Real();
    TransportPluginManagerOptions o;
    // Stays null when the caller gave no clock, while the side's own field falls back to the real
    // one.
    o.clock = clock;
    // Built-in components go through the real validation; others pass without a look at their
    // program, so a test can configure one without having an executable.
    o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) -> Status {
      return cfg.Builtin ? validateTransportPluginExecutable(c, cfg) : Status(Ok());
    };
    s->m = std::make_unique<TransportPluginManager>(std::vector<TransportPluginConfig>{},
                                                    (dir_.path() / "cache").string(), std::move(o));
    // The authorizer lives in the manager and points back at its side. The address stays good
    // because the Side is on the heap, and moving the unique_ptr does not move it.
    Side* raw = s.get();
    s->m->SetRelayAuthorizer([raw](const Context&, const common::RelayAdmissionRequest& r)
                                 -> Result<common::RelayAdmissionResponse> {
      {
        // The braces end the lock before the answer is put together, so the list is held just for
        // the append.
        std::lock_guard lk(raw->mu);
        raw->admissions.push_back(r);
      }
      if (raw->refuse) return Fail("admission refused");
      common::RelayAdmissionResponse resp;
      resp.node_id = r.node_id;
      resp.plugin_id = r.plugin_id;
      // Tickets are numbered from 1 per side, which is why the first registration carries "Bearer
      // ticket-1".
      resp.ticket = "ticket-" + std::to_string(++raw->tickets);
      resp.expires_at = raw->clock->UnixSeconds() + raw->ticketSeconds;
      return resp;
    });
    s->m->EnableBuiltinTailcat();
    TransportPluginConfig c;
    c.ID = "tailcat";
    c.Enabled = true;
    c.Builtin = true;
    c.Version = "0.7.0";
    c.Relay = node();
    auto st = s->m->UpdateConfig(Context::Background(), c, 1);
    EXPECT_TRUE(st) << errorText(st);
    // A side that is not ready comes back as null, which the callers assert on before using it.
    if (!st || s->snap().State != "ready") return nullptr;
    return s;
  }

  // The scope travels in the context and comes out in the admission request. Pass a cancellable
  // context or one with a fake clock as the base to control the session's life.
  static Context transfer(const Context& base = Context::Background(), std::string task = "task-1") {
    common::RelayAdmissionRequest scope;
    scope.task_id = std::move(task);
    scope.offer_id = "offer-1";
    scope.peer_id = "peer-1";
    return WithRelayAdmissionScope(base, scope);
  }
  // Marks sessions as start-up probes; their admissions have the probe flag set, and the record
  // does not count them as active.
  static Context probe() { return WithTransportPluginNode(WithStartupProbe(Context::Background()), "node-1"); }

  // A peer address naming our relay node, with the node changed by edit.
  std::string peerAddress(const std::function<void(mesh::RelayNode&)>& edit = nullptr) {
    // Builds a well-formed address with fresh keys that no session listens on. The edit is applied
    // before encoding, so the text stays readable and differs from our node just where the case
    // wants it.
    mesh::NodeAddress a;
    a.Node = mesh::NodePrivate::Generate()->Public();
    a.Disco = mesh::DiscoKey::Generate()->Public;
    a.PSK = *mesh::PreSharedKey::Generate();
    a.Regions = {ownRegion()};
    if (edit) edit(a.Regions[0].Nodes[0]);
    return *mesh::EncodeNodeAddress(a);
  }
  // The same address with its pre-shared key all zero (bytes 64 to 95).
  std::string zeroKeyAddress() {
    const std::string good = peerAddress();
    // Works on the encoded form: cut the four characters of "tc1.", decode, blank 32 bytes from
    // offset 64, encode again. The other bytes remain those of a good address, so a refusal must
    // be due to the key.
    Bytes raw = *Base64RawURLDecode(std::string_view(good).substr(4));
    std::fill(raw.begin() + 64, raw.begin() + 96, 0);
    return "tc1." + Base64RawURLEncode(raw);
  }

  // Declared ahead of tmp_, which takes its path, and of the doubles and sides; it is therefore
  // destroyed after them.
  TempDir dir_;
  ScopedEnv tmp_{"TMPDIR", dir_.path().c_str()};
  int64_t now_ = 0;
  std::string certFile_;
  PrivateRelayCertificate trust_;
  std::unique_ptr<RelayGateway> gateway_;
  std::unique_ptr<MeshRelay> relay_;
  std::unique_ptr<Side> a_, b_, fake_;
  size_t baseThreads_ = 0;
};

TEST_F(BuiltinTailcat, ListenAndDialMeetThroughTheRelayNodeAsThePeerAndGatewayExpect) {
  auto l = a_->m->Listen(transfer(), "tailcat");
  ASSERT_TRUE(l) << errorText(l);
  const TransportPluginEndpoint ep = (*l)->Endpoint();
  EXPECT_EQ(ep.RelayNodeID, "node-1");
  EXPECT_GE(ep.Port, 1);
  EXPECT_LE(ep.Port, 65535);
  auto addr = mesh::ParseNodeAddress(ep.Address);
  ASSERT_TRUE(addr) << "the server's node address";
  // The expected region is written out instead of being taken from ownRegion(). A dialling client
  // compares the node in a peer's address with its own, so clients built with other values here
  // would refuse each other.
  mesh::RelayRegion want;
  want.RegionID = 901;
  want.RegionCode = "pelorvane";
  want.RegionName = "node-1";
  mesh::RelayNode n{"pelorvane-1", 901, "127.0.0.1", "127.0.0.1", "none", relay_->Port(), -1,
                    "sha256-raw:" + trust_.SHA256Hex(), false};
  want.Nodes = {n};
  ASSERT_EQ(addr->Regions.size(), 1u);
  EXPECT_EQ(addr->Regions[0], want);
  EXPECT_EQ(relay_->CertName(), n.CertName) << "the relay presents the trust certificate";

  // One listening session is enough to turn "ready" into "running".
  auto s = a_->snap();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.Stage, "configuration");
  EXPECT_EQ(s.ActiveSessions, 1);
  EXPECT_EQ(s.NodeID, "node-1");
  EXPECT_EQ(s.ActiveVersions, std::vector<std::string>{"0.7.0"});

  // The admission names the node key of the address the peer gets, and the
  // gateway registered it with the ticket.
  auto seen = a_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].node_public, addr->Node.Text());
  EXPECT_TRUE(seen[0].node_public.starts_with("nodekey:"));
  EXPECT_EQ(seen[0].node_id, "node-1");
  EXPECT_EQ(seen[0].plugin_id, "tailcat");
  EXPECT_EQ(seen[0].task_id, "task-1");
  EXPECT_FALSE(seen[0].probe);
  // Listening alone has already registered once, and the ticket of the admission is used as the
  // bearer token.
  ASSERT_EQ(gateway_->RequestsTo("/v1/derp/register"), 1u);
  EXPECT_EQ(gateway_->Requests().back().authorization, "Bearer ticket-1");

  // Both ends run in the same manager, so the dial is a second session with its own admission and
  // the active count goes to 2.
  auto [d, conn] = connect(*a_->m, **l, transfer());
  ASSERT_TRUE(d) << errorText(d);
  ASSERT_TRUE(conn) << errorText(conn);
  EXPECT_EQ(a_->snap().ActiveSessions, 2);
  seen = a_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].node_public.starts_with("nodekey:"));
  EXPECT_NE(seen[1].node_public, seen[0].node_public) << "a fresh node key per session";

  // 100,000 bytes may well arrive in several reads, which is what readExactly is for.
  const Bytes up = pluginwire::RandomData(100000, 1), down = text("to the dialler");
  ASSERT_TRUE(writeAll(**d, up));
  // A failed read turns into empty bytes, so it shows as a mismatch and the test can go on.
  EXPECT_EQ(readExactly(**conn, up.size()).value_or(Bytes{}), up);
  ASSERT_TRUE(writeAll(**conn, down));
  EXPECT_EQ(readExactly(**d, down.size()).value_or(Bytes{}), down);

  const auto path = (*l)->PathObservation();
  EXPECT_EQ(path.ID, "tailcat");
  EXPECT_EQ(path.Runtime, "pelorvane-builtin-tailcat");
  EXPECT_EQ(path.Version, "0.7.0");
  EXPECT_EQ(path.ActualPath, "relay");
  EXPECT_EQ(path.ActualRelay, "node-1");
  EXPECT_EQ(path.ActualPathSource, "native-transfer-status");
  // Seen from the listener, the 100,000 bytes of the upload are received and the 14 bytes of the
  // answer are sent.
  EXPECT_GE(path.ObservedRxBytes, up.size());
  EXPECT_GE(path.ObservedTxBytes, down.size());
  EXPECT_NE(path.ObservedAt, WallTime{});
  EXPECT_EQ((*d)->PathObservation().ActualPath, "unknown") << "a dialling session reports no path";

  // Another listening session has a node key and a pre-shared key of its own.
  auto l2 = a_->m->Listen(transfer(), "tailcat");
  ASSERT_TRUE(l2) << errorText(l2);
  auto addr2 = mesh::ParseNodeAddress((*l2)->Endpoint().Address);
  ASSERT_TRUE(addr2);
  // The keys belong to the session and the region to the node, so the first two differ between
  // sessions and the last is the same.
  EXPECT_NE(addr2->PSK, addr->PSK);
  EXPECT_NE(addr2->Node, addr->Node);
  EXPECT_EQ(addr2->Regions, addr->Regions);

  EXPECT_TRUE((*l2)->Close());
  EXPECT_TRUE((*d)->Close());
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE((*l)->Close()) << "a second close returns the first result";
  // Checked without waiting: Close has to finish the bookkeeping before it returns.
  EXPECT_TRUE(a_->settled());
  // The accepted connection was not closed by itself; closing its listener ended it. The one-byte
  // buffer is borrowed from up, whose contents are no longer needed.
  EXPECT_FALSE((*conn)->Read(std::span<uint8_t>(const_cast<uint8_t*>(up.data()), 1)));
}

TEST_F(BuiltinTailcat, PeerAddressIsReadStrictlyAndMustNameOurRelayNode) {
  const mesh::RelayRegion own = ownRegion();
  // Two kinds of refusal are told apart. Text that cannot be read as an address gives "identity
  // unavailable", and a readable address whose node differs from ours gives "relay identity
  // differs". The long case is 4 + 8,189 = 8,193 characters, one over the limit; the 40 characters
  // of the next case are refused for their form, not their length.
  struct Case {
    const char* rule;
    std::string address;
    std::string error;  // empty: accepted
  } cases[] = {
      {"an address naming our node", peerAddress(), ""},
      {"region name and code are replaced by ours", [&] {
         // Region name and code are labels that a peer may have set otherwise: they are not
         // compared, and the result carries ours.
         mesh::NodeAddress a = *mesh::ParseNodeAddress(peerAddress());
         a.Regions[0].RegionName = "elsewhere";
         a.Regions[0].RegionCode = "other";
         return *mesh::EncodeNodeAddress(a);
       }(), ""},
      {"23 bytes", "tc1." + std::string(19, 'A'), "transport peer identity unavailable"},
      {"over 8,192 bytes", "tc1." + std::string(8189, 'A'), "transport peer identity unavailable"},
      {"not the mesh layer's text", std::string(40, 'x'), "transport peer identity unavailable"},
      {"an all-zero pre-shared key", zeroKeyAddress(), "transport peer identity unavailable"},
      {"trailing bytes", peerAddress() + "AA", "transport peer identity unavailable"},
      {"another certificate name",
       peerAddress([](mesh::RelayNode& n) { n.CertName = "sha256-raw:" + std::string(64, '0'); }),
       "transport peer relay identity differs"},
      {"another DERP port", peerAddress([](mesh::RelayNode& n) { n.DERPPort += 1; }),
       "transport peer relay identity differs"},
      {"another host", peerAddress([](mesh::RelayNode& n) { n.HostName = n.IPv4 = "127.0.0.2"; }),
       "transport peer relay identity differs"},
      {"an IPv6 address added", peerAddress([](mesh::RelayNode& n) { n.IPv6 = "::1"; }),
       "transport peer relay identity differs"},
      {"a STUN port", peerAddress([](mesh::RelayNode& n) { n.STUNPort = 3478; }),
       "transport peer relay identity differs"},
      {"a node insecure for tests", peerAddress([](mesh::RelayNode& n) { n.InsecureForTests = true; }),
       "transport peer relay identity differs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto peer = builtinTailcatPeer(c.address, own);
    EXPECT_EQ(errorText(peer), c.error);
    if (peer) {
      // Compares the whole region, so nothing of the peer's wording survives in what is dialled.
      EXPECT_EQ(peer->Regions, std::vector<mesh::RelayRegion>{own}) << "dialled through our own region";
      EXPECT_TRUE(mesh::EncodeNodeAddress(*peer));
    }
  }
  // The peer's address is good here; the fault lies in our own region. Even a second copy of the
  // same node makes it unusable, as there must be one node to compare with.
  mesh::RelayRegion two = own;
  two.Nodes.push_back(two.Nodes[0]);
  EXPECT_EQ(errorText(builtinTailcatPeer(peerAddress(), two)), "transport peer identity unavailable")
      << "our region must hold one node";
}

TEST_F(BuiltinTailcat, RegionOfTheDERPAddress) {
  struct Case {
    std::string derp;
    std::string host, ipv4, ipv6;  // empty host: refused
    int port;
  } cases[] = {
      {"127.0.0.1:3478", "127.0.0.1", "127.0.0.1", "none", 3478},
      {"[::1]:443", "::1", "none", "::1", 443},
      {"[::ffff:127.0.0.1]:443", "::ffff:127.0.0.1", "::ffff:127.0.0.1", "none", 443},
      {"relay.test:3478", "", "", "", 0},
      {"127.0.0.1:0", "", "", "", 0},
      {"127.0.0.1:65536", "", "", "", 0},
      {"127.0.0.1", "", "", "", 0},
      {"::1:443", "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.derp);
    TransportPluginRelayConfig n = node();
    n.DERPAddress = c.derp;
    auto r = builtinTailcatRegion(n, trust_);
    if (c.host.empty()) {
      EXPECT_EQ(errorText(r), "transport relay identity unavailable");
      continue;
    }
    ASSERT_TRUE(r) << errorText(r);
    EXPECT_EQ(r->RegionID, 901);
    EXPECT_EQ(r->RegionCode, "pelorvane");
    EXPECT_EQ(r->RegionName, "node-1");
    ASSERT_EQ(r->Nodes.size(), 1u);
    const auto& got = r->Nodes[0];
    EXPECT_EQ(got.Name, "pelorvane-1");
    EXPECT_EQ(got.RegionID, 901);
    EXPECT_EQ(got.HostName, c.host);
    EXPECT_EQ(got.IPv4, c.ipv4);
    EXPECT_EQ(got.IPv6, c.ipv6);
    EXPECT_EQ(got.DERPPort, c.port);
    EXPECT_EQ(got.STUNPort, -1);
    EXPECT_EQ(got.CertName, "sha256-raw:" + trust_.SHA256Hex());
    EXPECT_FALSE(got.InsecureForTests);
  }
  // A default-constructed certificate has to be refused here, before a node without a usable
  // certificate name can be built.
  EXPECT_EQ(errorText(builtinTailcatRegion(node(), PrivateRelayCertificate{})), "transport relay identity unavailable")
      << "no trust certificate";
  auto key = newBuiltinTailcatKey();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->Text().starts_with("privkey:"));
  // Two calls must give two different keys, since a session's identity at the gateway rests on its
  // node key.
  EXPECT_NE(key->Public().Text(), newBuiltinTailcatKey()->Public().Text());
}

TEST_F(BuiltinTailcat, EdgeCases) {
  // Each case returns the error it ran into ("" for none); afterwards the
  // record is "ready" again with nothing live.
  struct Case {
    const char* name;
    // The cases run in order on the same manager a_, so a case has to undo what it changed or the
    // ones after it fail.
    std::function<std::string()> run;
    std::string want;
  };
  auto listen = [&](const Context& ctx = transfer()) {
    auto l = a_->m->Listen(ctx, "tailcat");
    EXPECT_TRUE(l) << errorText(l);
    return l ? *l : nullptr;
  };
  // A listening session with its one connection and the dialled stream.
  struct Pair {
    std::shared_ptr<TransportPluginListener> l;
    std::shared_ptr<TransportPluginStream> d;
    std::shared_ptr<pluginwire::TransportPluginConn> c;
    explicit operator bool() const { return d && c; }
    // Casts to a reference, so a connection without this ability throws std::bad_cast at once
    // instead of giving a null pointer.
    pluginwire::ReceiveFinisher& finisher() { return dynamic_cast<pluginwire::ReceiveFinisher&>(*c); }
    // Ends the dialled stream first and then the listener, which takes the accepted connection
    // with it.
    void close() {
      if (d) (void)d->Close();
      if (l) (void)l->Close();
    }
  };
  // Uses two sessions of the manager, one listening and one dialling. On failure the parts are
  // null, so callers test the pair before using it.
  auto pair = [&] {
    Pair p{listen(), nullptr, nullptr};
    if (!p.l) return p;
    auto [d, c] = connect(*a_->m, *p.l, transfer());
    EXPECT_TRUE(d && c) << errorText(d) << errorText(c);
    p.d = d.value_or(nullptr);
    p.c = c.value_or(nullptr);
    return p;
  };
  const Case cases[] = {
      {"a ninth session (built-in sessions and processes together)",
       [&] {
         // The limit of eight covers the whole manager: four process sessions of "etcat" and four
         // built-in listeners fill it. "etcat" stays configured afterwards, which does not disturb
         // the later cases, as they look at "tailcat".
         auto st = a_->m->UpdateConfig(Context::Background(), testing::pluginConfig("etcat"), 1);
         EXPECT_TRUE(st);
         // Has to be read after UpdateConfig, so that the process sessions are added under the
         // configuration now in force.
         const uint64_t gen = *a_->m->Generation("etcat");
         std::vector<std::shared_ptr<FakeLiveSession>> processes;
         for (int i = 0; i < 4; i++) {
           processes.push_back(std::make_shared<FakeLiveSession>("0.1.0"));
           EXPECT_TRUE(a_->m->AddLiveSession("etcat", TransportPluginSessionKind::Process, gen, "", processes.back()));
         }
         std::vector<std::shared_ptr<TransportPluginListener>> live;
         for (int i = 0; i < 4; i++) live.push_back(listen());
         EXPECT_EQ(a_->m->LiveSessionCount(), 8u);
         auto ninth = a_->m->Listen(transfer(), "tailcat");
         // The eight are released after the ninth attempt, not before it; the loop below then
         // expects nothing live.
         for (auto& l : live) (void)l->Close();
         for (auto& p : processes) a_->m->RemoveLiveSession(p.get());
         return errorText(ninth);
       },
       "transport component configuration changed"},
      {"a peer naming a relay node with another certificate name",
       [&] {
         auto addr = peerAddress([](mesh::RelayNode& n) { n.CertName = "sha256-raw:" + std::string(64, 'f'); });
         return errorText(a_->m->Dial(transfer(), "tailcat", {addr, 9, "node-1"}));
       },
       "transport peer relay identity differs"},
      {"a peer naming a relay node with another port",
       [&] {
         auto addr = peerAddress([](mesh::RelayNode& n) { n.DERPPort = 1; });
         return errorText(a_->m->Dial(transfer(), "tailcat", {addr, 9, "node-1"}));
       },
       "transport peer relay identity differs"},
      {"a peer address with an all-zero pre-shared key",
       [&] { return errorText(a_->m->Dial(transfer(), "tailcat", {zeroKeyAddress(), 9, "node-1"})); },
       "transport peer identity unavailable"},
      {"a dial with another node ID (refused before any session)",
       [&] {
         // The refusal must come before an admission is asked for, so the list of requests may not
         // grow.
         const size_t before = a_->seen().size();
         auto d = a_->m->Dial(transfer(), "tailcat", {peerAddress(), 9, "node-2"});
         EXPECT_EQ(a_->seen().size(), before) << "no admission asked";
         return errorText(d);
       },
       "private relay node does not match the session"},
      {"a dial with an empty node ID",
       [&] {
         auto l = listen();
         TransportPluginEndpoint ep = l->Endpoint();
         // An empty node ID makes no claim about the node and is let through, unlike the different
         // ID of the case before.
         ep.RelayNodeID.clear();
         auto [d, c] = connect(*a_->m, *l, transfer(), ep);
         EXPECT_TRUE(c) << errorText(c);
         if (d) (void)(*d)->Close();
         (void)l->Close();
         return errorText(d);
       },
       ""},
      {"a second connection to a listening session",
       [&] {
         auto l = listen();
         auto [first, accepted] = connect(*a_->m, *l, transfer());
         EXPECT_TRUE(first && accepted);
         // A listening session serves one connection. The second dial may still get a stream, but
         // Accept answers with the closed-connection error that the case returns.
         auto [late, refused] = connect(*a_->m, *l, transfer());
         if (late) {
           uint8_t b[1];
           // An error and the end of the stream both count as closed here; receiving a byte would
           // not.
           EXPECT_FALSE((*late)->Read(b).value_or(0) > 0) << "the second connection was closed";
           (void)(*late)->Close();
         }
         // The first still carries bytes both ways.
         EXPECT_TRUE(first && accepted && writeAll(**first, text("still here")));
         if (first && accepted) {
           EXPECT_EQ(readExactly(**accepted, 10).value_or(Bytes{}), text("still here"));
         }
         if (first) (void)(*first)->Close();
         (void)l->Close();
         return errorText(refused);
       },
       "use of closed network connection"},
      {"the peer half-closes with a stray byte before it",
       [&] {
         auto p = pair();
         if (!p) return std::string("no connection");
         // FinishReceive has to meet the end of the stream next. The stray "x" comes first, so the
         // completion cannot be confirmed.
         EXPECT_TRUE(writeAll(*p.d, text("x")));
         // Runs beside FinishReceive because the two ends of the closing handshake answer each
         // other. The streams are closed before the result is collected, so a GracefulClose still
         // waiting cannot hold up the case.
         auto graceful = std::async(std::launch::async, [&] { return p.d->GracefulClose(); });
         Status st = p.finisher().FinishReceive(Context::Background());
         p.close();
         (void)graceful.get();
         return errorText(st);
       },
       "transport completion shutdown was not confirmed"},
      {"the peer half-closes with no byte: both ends finish cleanly",
       [&] {
         auto p = pair();
         if (!p) return std::string("no connection");
         auto graceful = std::async(std::launch::async, [&] { return p.d->GracefulClose(); });
         Status st = p.finisher().FinishReceive(Context::Background());
         uint8_t b[1];
         // A failed read becomes 1 and fails the check; just a proper end of stream gives 0.
         EXPECT_EQ(p.d->Read(b).value_or(1), 0u) << "the dialler read our half-close";
         (void)p.c->Close();
         Status g = graceful.get();
         EXPECT_TRUE(g) << errorText(g);
         p.close();
         return errorText(st);
       },
       ""},
      {"no half-close within 6 s",
       [&] {
         auto p = pair();
         if (!p) return std::string("no connection");
         auto clock = std::make_shared<FakeClock>();
         // The fake clock is given to this call alone; the sessions keep running on the real one,
         // so moving it 6 s does not touch them.
         auto finish =
             std::async(std::launch::async, [&] { return p.finisher().FinishReceive(Context::WithClock(clock)); });
         // Looks for a timer with exactly this distance, so the clock moves only once the deadline
         // is set.
         EXPECT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(6)));
         clock->Advance(std::chrono::seconds(6));
         Status st = finish.get();
         p.close();
         return errorText(st);
       },
       "context deadline exceeded"},
      {"the caller's context ends",
       [&] {
         auto [ctx, cancel] = WithCancel(transfer());
         auto l = listen(ctx);
         cancel();
         // Cancelling closes the session in the background, so the test waits for the record.
         // Accept then gets a context that is still live, which shows that its error comes from
         // the closed session.
         EXPECT_TRUE(Eventually([&] { return a_->settled(); }));
         return errorText(l->Accept(Context::Background()));
       },
       "use of closed network connection"},
      {"the plugin is stopped",
       [&] {
         auto l = listen();
         EXPECT_TRUE(a_->m->Stop("tailcat"));
         auto accepted = l->Accept(Context::Background());
         // Stopping would leave the plugin unusable for the next cases; resuming brings back
         // "ready".
         EXPECT_TRUE(a_->m->Resume(Context::Background(), "tailcat"));
         return errorText(accepted);
       },
       "use of closed network connection"},
      {"the admission is refused",
       [&] {
         a_->refuse = true;
         auto l = a_->m->Listen(transfer(), "tailcat");
         // Set back before returning, or the later cases would be refused as well.
         a_->refuse = false;
         return errorText(l);
       },
       "transport session authorization unavailable"},
      {"a start-up probe session",
       [&] {
         auto l = a_->m->Listen(probe(), "tailcat");
         EXPECT_TRUE(l) << errorText(l);
         if (!l) return std::string("no listener");
         auto [d, c] = connect(*a_->m, **l, probe());
         EXPECT_TRUE(d && c);
         if (d && c) {
           EXPECT_TRUE(writeAll(**d, text("probe")));
           EXPECT_EQ(readExactly(**c, 5).value_or(Bytes{}), text("probe"));
         }
         auto s = a_->snap();
         EXPECT_EQ(s.State, "ready");
         EXPECT_EQ(s.ActiveSessions, 0);
         EXPECT_TRUE(s.ActiveVersions.empty());
         // Both probe sessions are live while the record above shows none active.
         EXPECT_EQ(a_->m->LiveSessionCount(), 2u);
         EXPECT_EQ((*l)->PathObservation().ActualPath, "unknown");
         auto seen = a_->seen();
         // The list has grown through the earlier cases, so the two newest entries are the ones to
         // look at: the listener's and the dialler's.
         EXPECT_TRUE(seen.size() >= 2 && seen.back().probe && seen[seen.size() - 2].probe);
         if (d) (void)(*d)->Close();
         (void)(*l)->Close();
         return std::string();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
    EXPECT_TRUE(Eventually([&] { return a_->settled(); }))
        << a_->snap().State << " with " << a_->snap().ActiveSessions << " sessions";
  }
}

TEST_F(BuiltinTailcat, RelaySessionClosedByFailedRenewalClosesTheSession) {
  // Starts at the real time because the certificate and the trust expiry were made from it; a
  // clock starting elsewhere could fall outside their validity.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  fake_ = newSide(clock);
  ASSERT_TRUE(fake_);
  // Set before listening, since the ticket's life is fixed when it is issued. With 30 s the
  // renewal is due after 20 s.
  fake_->ticketSeconds = 30;
  const Context ctx = transfer(Context::WithClock(clock));
  auto l = fake_->m->Listen(ctx, "tailcat");
  ASSERT_TRUE(l) << errorText(l);
  EXPECT_EQ(fake_->snap().State, "running");
  // Switched on after the first admission has passed, so it is the renewal that fails.
  fake_->refuse = true;
  // The renewal after 20 s fails with the ticket 10 s from its expiry.
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(20)));
  clock->Advance(std::chrono::seconds(20));
  EXPECT_TRUE(Eventually([&] { return fake_->settled(); })) << fake_->snap().State;
  EXPECT_EQ(errorText((*l)->Accept(Context::Background())), "use of closed network connection");
  EXPECT_EQ(fake_->seen().size(), 2u) << "the admission and the failed renewal";
}

TEST_F(BuiltinTailcat, TwoManagersMoveAFileOverThePluginWire) {
  // A second manager puts sender and receiver in separate clients, which share just the relay and
  // the gateway.
  b_ = newSide();
  ASSERT_TRUE(b_);
  constexpr size_t kSize = 64 << 20;
  pluginwire::MemFile source(pluginwire::RandomData(kSize, 11));
  pluginwire::MemFile dest;
  // A stretch of the file that would show in the relay's packets in the clear.
  relay_->Watch(Bytes(source.data.begin() + kSize / 2, source.data.begin() + kSize / 2 + 64));
  // Both sides use this identity in their probe, which comes before the file data on either end.
  const auto identity = pluginwire::TestIdentity(int64_t(kSize));

  auto l = a_->m->Listen(transfer(), "tailcat");
  ASSERT_TRUE(l) << errorText(l);
  // Accept has to be under way while the main thread dials, so the whole receiving side runs in
  // its own thread. It returns its results instead of asserting there.
  auto receiver = std::async(std::launch::async, [&]() -> std::pair<Status, int> {
    auto c = (*l)->Accept(Context::Background());
    if (!c) return {Fail(c.error()), 0};
    auto shared = std::make_unique<SharedConn>(*c);
    // The wire takes over the wrapper; this pointer is good as long as the wire exists, so the
    // count is read before the thread's function ends.
    SharedConn* raw = shared.get();
    pluginwire::TransportPluginWire wire(std::move(shared));
    Status st = wire.ServerProbe(Context::Background(), identity);
    if (st) st = wire.ReceiveFile(Context::Background(), dest, int64_t(kSize), 0);
    const int finishes = raw->finishes;
    (void)wire.Close();
    return {st, finishes};
  });
  auto d = b_->m->Dial(transfer(), "tailcat", (*l)->Endpoint());
  ASSERT_TRUE(d) << errorText(d);
  auto shared = std::make_unique<SharedConn>(*d);
  SharedConn* sender = shared.get();
  pluginwire::TransportPluginWire wire(std::move(shared));
  auto probed = wire.ClientProbe(Context::Background(), identity);
  Status sent = probed ? Status(Ok()) : Status(Fail(probed.error()));
  // A failed probe is kept as the result and skips the sending, so the first error is the one
  // reported.
  if (sent) sent = wire.SendFile(Context::Background(), source, int64_t(kSize));
  EXPECT_TRUE(sent) << errorText(sent);
  EXPECT_EQ(sender->graceful, 1) << "the sender closed the stream gracefully";
  auto [received, finishes] = receiver.get();
  EXPECT_TRUE(received) << errorText(received);
  EXPECT_EQ(finishes, 1) << "the receiver finished through the mesh connection";
  // Compared inside EXPECT_TRUE, so a mismatch does not print two buffers of 64 MiB.
  EXPECT_TRUE(dest.data == source.data);
  EXPECT_GE(relay_->Stats().dataBytes, kSize);
  EXPECT_EQ(relay_->Stats().watchHits, 0u) << "the relay saw the file in the clear";

  // The dialled stream has not been closed by the test at this point; the wire's graceful close
  // must have released the session.
  EXPECT_TRUE(Eventually([&] { return b_->settled(); })) << "the graceful close ended the dialling session";
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE(a_->settled());
  (void)wire.Close();
}

TEST_F(BuiltinTailcat, StartupProbeThroughTheBuiltinTransport) {
  // The gateway's count is taken beforehand, so the check below covers the probe's own two
  // registrations.
  const size_t registered = gateway_->RequestsTo("/v1/derp/register");
  auto results = a_->m->ProbeStartupComponent(Context::Background(), "tailcat");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "ready") << results[0].Error;
  EXPECT_EQ(results[0].ProbeBytes, 16384);
  EXPECT_EQ(results[0].NodeID, "node-1");
  EXPECT_EQ(results[0].Stage, "startup_health");
  EXPECT_TRUE(results[0].Error.empty());
  const auto seen = a_->seen();
  ASSERT_EQ(seen.size(), 2u) << "the listening and the dialling session";
  for (const auto& r : seen) {
    EXPECT_TRUE(r.probe);
    // A probe belongs to no transfer, so its admission is asked for without a task.
    EXPECT_TRUE(r.task_id.empty());
  }
  EXPECT_EQ(gateway_->RequestsTo("/v1/derp/register"), registered + 2);
  auto s = a_->snap();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.ActiveSessions, 0);
  // "startup_health" appears in the probe's result, while the record keeps the stage it had
  // reached when it was configured.
  EXPECT_EQ(s.Stage, "integrity") << "the probe left the record alone";
  EXPECT_EQ(a_->m->LiveSessionCount(), 0u);
}


// The real clock, except that a look at the time from any thread but the one
// that made it waits a while first.
class LateOtherThreadsClock : public Clock {
 public:
  explicit LateOtherThreadsClock(Duration pause) : pause_(pause) {}
  // Delays just this look at the time. WallNow and AfterFunc go straight to the real clock, so
  // timers still fire when due.
  TimePoint Now() override {
    if (std::this_thread::get_id() != owner_) std::this_thread::sleep_for(pause_);
    return real_->Now();
  }
  WallTime WallNow() override { return real_->WallNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return real_->AfterFunc(d, std::move(fn));
  }

 private:
  // Fixed at construction, so the clock has to be made on the thread that is to stay fast.
  const std::thread::id owner_ = std::this_thread::get_id();
  const Duration pause_;
  const std::shared_ptr<Clock> real_ = Clock::Real();
};

// The probe's server side runs late: its last write returns well after the
// dialling side has its echo and is done. The probe still passes.
TEST_F(BuiltinTailcat, AStartupProbeWhoseServerReturnsLateStillPasses) {
  // The clock is made on the thread that later calls the probe, so work in other threads pays 200
  // ms for a look at the time.
  fake_ = newSide(std::make_shared<LateOtherThreadsClock>(std::chrono::milliseconds(200)));
  ASSERT_TRUE(fake_);
  auto results = fake_->m->ProbeStartupComponent(Context::Background(), "tailcat");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].State, "ready") << results[0].Error;
  EXPECT_EQ(results[0].ProbeBytes, 16384);
  // The late server side may still be winding up when the results arrive, so the record is given
  // time to settle.
  EXPECT_TRUE(Eventually([&] { return fake_->settled(); })) << fake_->snap().State;
}

}  // namespace
}  // namespace pelorvane::core
