/*
 * Runs mesh streams end to end between a real client and server through a relay inside the test
 * process. The fixture starts the relay, then a server with a listener; tests add clients and get
 * both ends of a stream from one helper. The relay doubles as the instrument: it counts traffic,
 * watches for plaintext, and delays, damages, cuts or injects packets. Blocking calls that depend
 * on each other run on separate threads. A last group talks to the relay with a hand-driven TLS
 * connection to test registration itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "core/mesh/mesh.h"
#include "core/mesh/relay_frame.h"
#include "core/mesh/relay_register.h"
#include "core/mesh/socket.h"
#include "core/mesh/tls_pipe.h"
#include "support/eventually.h"
#include "support/mesh_relay.h"

namespace pelorvane::core::mesh {
namespace {

using pelorvane::testing::MeshRelay;
using namespace std::chrono_literals;

// Bounds each blocking call, so that a hang becomes a failed test after 30 seconds. The cancel
// functions are stored, not called, because calling one would end a context still in use. The list
// has no lock, so call this from the test's own thread.
Context limit(Duration d = 30s) {
  static std::vector<CancelFunc> keep;  // the tests' own contexts end with the process
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  keep.push_back(cancel);
  return ctx;
}

// Everything up to the end of the stream, or the error that ended it.
Result<Bytes> readAll(Conn& c, Sha256Hasher* hash = nullptr) {
  Bytes out, buf(64 * 1024);
  for (;;) {
    auto n = c.Read(buf);
    // An error discards what was read so far; callers get either the whole stream or the reason it
    // broke.
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // With a hash the returned buffer holds only zeros and just its size means something; the
    // content is checked through the digest.
    if (hash) {
      hash->Update(ByteView(buf.data(), *n));
      out.resize(out.size() + *n);  // count only
    } else {
      out.insert(out.end(), buf.begin(), buf.begin() + *n);
    }
  }
}

// Holds one relay, one server and one listener per test. Members are destroyed in reverse order,
// so the listener goes before its server and the server before the relay it is connected to.
class MeshStream : public ::testing::Test {
 protected:
  void SetUp() override {
    relay = MeshRelay::Start();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(startServer(relay->Region()));
  }

  // Returns a bool instead of asserting, because one test expects it to fail and then calls it
  // again with a good region. The keys are new on each call, so clients made earlier do not fit
  // the new server.
  bool startServer(RelayRegion region) {
    auto key = NodePrivate::Generate();
    auto psk = PreSharedKey::Generate();
    if (!key || !psk) return false;
    serverKey = key->Public();
    // Only counts lines. The counter is atomic because the server may log from its own threads.
    auto s = Server::New({*key, *psk, region, [this](std::string_view l) { logLines++; (void)l; }});
    if (!s) return false;
    server = std::move(*s);
    // ":0" lets the server choose a port, which tests read from the listener. A bad relay
    // certificate shows up here, not in Server::New, so this is the error that is kept.
    auto l = server->Listen(limit(), ":0");
    if (!l) {
      listenErr = l.error();
      return false;
    }
    listener = std::move(*l);
    return true;
  }

  // Takes the server's address through its text form, as a real dialler would. A given pre-shared
  // key replaces the right one, and key receives the client's public key, which tests use to pick
  // out its packets at the relay.
  std::unique_ptr<Client> newClient(std::optional<PreSharedKey> psk = std::nullopt, NodePublic* key = nullptr) {
    auto addr = ParseNodeAddress(server->Address());
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(addr);
    if (psk) addr->PSK = *psk;
    auto k = NodePrivate::Generate();
    if (key) *key = k->Public();
    auto c = Client::New({*addr, *k, DiscardLog()});
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  // A dialled stream and the stream the listener accepted for it.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> connect(Client& c) {
    // Accept blocks until a stream arrives, so it waits on its own thread while this one dials.
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto d = c.Dial(limit(), listener->Port());
    EXPECT_TRUE(d) << (d ? "" : d.error().Message());
    auto a = accepted.get();
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    // A failure on either side gives an empty pair, which is why callers check both ends before
    // using them.
    if (!d || !a) return {};
    return {std::move(*d), std::move(*a)};
  }

  std::unique_ptr<MeshRelay> relay;
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  NodePublic serverKey;
  Error listenErr;
  std::atomic<int> logLines{0};
};

TEST_F(MeshStream, BulkThroughRelayIsIdenticalAndEncrypted) {
  constexpr size_t kBlock = 4096, kTotal = 64u << 20;
  Bytes base(kBlock);
  // The fixed seed gives the same block on each run.
  std::mt19937_64 rng(7);
  for (auto& b : base) b = uint8_t(rng());
  // The relay looks for bytes every plaintext block holds.
  relay->Watch(Bytes(base.begin() + 100, base.begin() + 132));

  NodePublic clientKey;
  auto client = newClient(std::nullopt, &clientKey);
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->Port(), listener->Port());
  EXPECT_EQ(in->Peer(), clientKey);

  Sha256Hasher sent;
  // Writing runs beside the reading below: 64 MiB is more than the stream holds back for a reader,
  // so one thread doing both in turn would get stuck.
  auto writer = std::async(std::launch::async, [&]() -> Status {
    Bytes chunk(256 * 1024);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      for (size_t b = 0; b < chunk.size(); b += kBlock) {
        std::copy(base.begin(), base.end(), chunk.begin() + b);
        uint64_t idx = (off + b) / kBlock;
        // Numbers each block in its first 8 bytes, so that a lost, repeated or swapped block
        // changes the digest. At off 262,144 and b 4,096 the number is 65. The watched bytes, 100
        // to 131, lie behind the number and stay the same in each block.
        std::memcpy(chunk.data() + b, &idx, sizeof idx);
      }
      sent.Update(chunk);
      if (auto s = out->Write(chunk); !s) return s;
    }
    return out->CloseWrite();
  });
  Sha256Hasher got;
  auto r = readAll(*in, &got);
  // Waiting for the writer first also makes its digest ready to be read by this thread.
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), kTotal);
  EXPECT_EQ(got.Final(), sent.Final());

  auto seen = relay->Stats();
  // At least the payload went through the relay, so the zero watch hits below are not due to
  // traffic that took another way.
  EXPECT_GE(seen.dataBytes, kTotal);
  EXPECT_EQ(seen.watchHits, 0u);

  auto st = server->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].Node, clientKey);
  EXPECT_TRUE(st[0].Active);  // the server's side is still open
  EXPECT_EQ(st[0].CurAddr, "");
  EXPECT_EQ(st[0].PeerRelay, "");
  EXPECT_EQ(st[0].Relay, "relay-node-1");
  EXPECT_GE(st[0].RxBytes, kTotal);
  // The server's side wrote no data in this test, so what is counted here is the protocol's own
  // traffic.
  EXPECT_GT(st[0].TxBytes, 0u);
}

TEST_F(MeshStream, RelayWithAnotherCertificateIsRefused) {
  RelayRegion other = relay->Region();
  // Host and port stay right and only the expected digest changes, so the certificate check is the
  // one thing that can fail.
  other.Nodes[0].CertName = "sha256-raw:" + Sha256Hex(ByteView("another certificate"));
  uint64_t registered = relay->Stats().registered;
  listener.reset();
  server.reset();
  EXPECT_FALSE(startServer(other));
  EXPECT_TRUE(errors::Is(listenErr, ErrRelayCertificate)) << listenErr.Message();
  // An unchanged count shows that the node turned away before it registered.
  EXPECT_EQ(relay->Stats().registered, registered);

  // A dialler checks the relay named in the peer's address the same way.
  ASSERT_TRUE(startServer(relay->Region()));
  auto addr = ParseNodeAddress(server->Address());
  // The keys in the address stay valid; only the relay entry is swapped.
  addr->Regions = {other};
  auto c = Client::New({*addr, *NodePrivate::Generate(), DiscardLog()});
  auto d = (*c)->Dial(limit(), listener->Port());
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrRelayCertificate)) << d.error().Message();
}

TEST_F(MeshStream, TamperedRecordsEndTheStream) {
  struct Case {
    const char* name;
    MeshRelay::Fault fault;
  } cases[] = {{"flipped byte", MeshRelay::Fault::Flip},
               {"replayed record", MeshRelay::Fault::Replay},
               {"dropped record", MeshRelay::Fault::Drop}};
  for (auto& c : cases) {
    NodePublic clientKey;
    auto client = newClient(std::nullopt, &clientKey);
    // The 10th data packet of the dialler, well after the handshake.
    relay->SetFault([&, clientKey](const MeshRelay::Packet& p) {
      // Matches a single packet: the index counts data packets, and the source check leaves the
      // server's replies alone.
      bool hit = p.src == clientKey.bytes && p.kind == uint8_t(PacketKind::Data) && p.dataIndex == 10;
      return hit ? c.fault : MeshRelay::Fault::None;
    });
    auto [out, in] = connect(*client);
    ASSERT_TRUE(out && in) << c.name;
    // Sends up to 1 MiB, far beyond the damaged packet. Writes may start to fail once the stream
    // is reset, so the writer just stops then.
    auto writer = std::async(std::launch::async, [&, o = out.get()] {
      Bytes chunk(16 * 1024, 0x5a);
      for (int i = 0; i < 64; i++)
        if (!o->Write(chunk)) return;
      (void)o->CloseWrite();
    });
    auto r = readAll(*in);
    // A clean end here would pass off a shortened or altered stream as complete, which is the
    // worst outcome for a dropped record.
    EXPECT_FALSE(r) << c.name << ": the stream ended cleanly after " << (r ? r->size() : 0) << " bytes";
    if (!r) {
      EXPECT_NE(r.error().Message().find("mesh stream"), std::string::npos) << r.error().Message();
    }
    // The dialler learns it too: its stream was reset.
    Bytes one(1);
    Status w;
    // The reset reaches the dialler some time after the reader has failed, so early writes may
    // still succeed. The loop stops at the first failure and gives up after 1,000 tries, about 5
    // seconds.
    for (int i = 0; i < 1000 && (w = out->Write(one)); i++) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(w) << c.name;
    writer.get();
    // The fault function refers to c and would hit later packets too, so it has to go before the
    // next stream and the next row.
    relay->SetFault(nullptr);
    // The next stream is unaffected.
    auto [out2, in2] = connect(*client);
    // The same client dials again, which shows that the damage ended one stream and not the relay
    // connection.
    ASSERT_TRUE(out2 && in2) << c.name;
    ASSERT_TRUE(out2->Write(ByteView("still fine")));
    ASSERT_TRUE(out2->CloseWrite());
    auto r2 = readAll(*in2);
    ASSERT_TRUE(r2);
    EXPECT_EQ(ByteView(*r2).str(), "still fine");
  }
}

TEST_F(MeshStream, CutRelayConnectionEndsBothSides) {
  NodePublic clientKey;
  auto client = newClient(std::nullopt, &clientKey);
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  relay->SetFault([clientKey](const MeshRelay::Packet& p) {
    return p.src == clientKey.bytes && p.kind == uint8_t(PacketKind::Data) && p.dataIndex == 5 ? MeshRelay::Fault::Cut
                                                                                                : MeshRelay::Fault::None;
  });
  auto writer = std::async(std::launch::async, [&, o = out.get()] {
    Bytes chunk(16 * 1024, 1);
    // Loops until a write fails, so the writer ends only because the cut reaches the dialler's
    // side.
    while (o->Write(chunk)) {
    }
  });
  // Both nodes lost the relay, and their streams say so.
  auto r = readAll(*in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRelayLost)) << r.error().Message();
  writer.get();
  auto w = out->Write(ByteView("x"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrRelayLost)) << w.error().Message();
  // The client does not come back by itself: after losing the relay, a new dial on it reports the
  // same cause.
  auto d = client->Dial(limit(), listener->Port());
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrRelayLost)) << d.error().Message();
}

TEST_F(MeshStream, WrongPreSharedKeyIsRefusedAndOthersGoOn) {
  // One Accept waits across both dials. The refused client must not satisfy it, so the stream it
  // returns has to be the good client's, as the "hi" below confirms.
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  auto bad = newClient(*PreSharedKey::Generate());
  auto d = bad->Dial(limit(), listener->Port());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().Message().find("mesh"), std::string::npos) << d.error().Message();

  auto good = newClient();
  auto d2 = good->Dial(limit(), listener->Port());
  ASSERT_TRUE(d2) << d2.error().Message();
  auto a = accepted.get();
  ASSERT_TRUE(a);
  ASSERT_TRUE((*d2)->Write(ByteView("hi")));
  Bytes buf(8);
  auto n = (*a)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(ByteView(buf.data(), *n).str(), "hi");
  EXPECT_GE(logLines.load(), 1);
}

TEST_F(MeshStream, HalfCloseKeepsTheOtherDirection) {
  auto client = newClient();
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(out->Write(ByteView("request")));
  ASSERT_TRUE(out->CloseWrite());
  // Refused on the closing side itself; only the other direction stays usable.
  EXPECT_FALSE(out->Write(ByteView("more")));
  // Reads to the end that CloseWrite sent, which does not close the server's own direction.
  auto req = readAll(*in);
  ASSERT_TRUE(req);
  EXPECT_EQ(ByteView(*req).str(), "request");
  // The server's side is still open: it answers, then ends its side.
  ASSERT_TRUE(in->Write(ByteView("answer")));
  ASSERT_TRUE(in->CloseWrite());
  auto ans = readAll(*out);
  ASSERT_TRUE(ans) << ans.error().Message();
  EXPECT_EQ(ByteView(*ans).str(), "answer");
  Bytes buf(4);
  EXPECT_EQ(*in->Read(buf), 0u);  // the end stays the end
  // Both directions have ended on both sides, so the drains have nothing to wait for and return
  // within the limit.
  ASSERT_TRUE(server->Drain(limit()));
  ASSERT_TRUE(client->Drain(limit()));
}

TEST_F(MeshStream, DrainWaitsAndCloseEndsOpenStreams) {
  auto client = newClient();
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  // An open stream keeps the drain waiting until its context ends.
  auto d = server->Drain(limit(200ms));
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrDeadlineExceeded)) << d.error().Message();

  // Close with a read waiting on each side.
  auto serverRead = std::async(std::launch::async, [&] { return readAll(*in); });
  auto clientRead = std::async(std::launch::async, [&] { return readAll(*out); });
  // The reads may or may not have reached Read by now; in either case the server's own reader has
  // to report ErrClosed.
  ASSERT_TRUE(server->Close());
  auto sr = serverRead.get();
  EXPECT_FALSE(sr);
  EXPECT_TRUE(errors::Is(sr.error(), ErrClosed)) << sr.error().Message();
  // The dialler hears that the server's node left the relay.
  auto cr = clientRead.get();
  // Only the failure is checked on this side, not its kind, since the client did not close
  // anything itself.
  EXPECT_FALSE(cr);
  EXPECT_FALSE(listener->Accept());
  EXPECT_FALSE(in->Write(ByteView("x")));
  ASSERT_TRUE(client->Close());
  EXPECT_TRUE(server->Close());  // once is enough; again is harmless
}

TEST_F(MeshStream, DialErrorsAreClear) {
  auto client = newClient();
  // Chooses a port nobody listens on: 9, or 10 if the listener happens to have 9.
  uint16_t closedPort = listener->Port() == 9 ? 10 : 9;
  auto d = client->Dial(limit(), closedPort);
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrPortRefused)) << d.error().Message();

  // A peer that is not on the relay.
  auto addr = ParseNodeAddress(server->Address());
  // The relay and the pre-shared key stay right, so only the absent node can make this dial fail.
  addr->Node = NodePrivate::Generate()->Public();
  auto lost = Client::New({*addr, *NodePrivate::Generate(), DiscardLog()});
  auto d2 = (*lost)->Dial(limit(), listener->Port());
  ASSERT_FALSE(d2);
  EXPECT_TRUE(errors::Is(d2.error(), ErrPeerGone)) << d2.error().Message();

  // A dial whose context ends first.
  relay->SetDelay(300ms);
  // The 50 ms context runs out well before packets delayed by 300 ms can complete the dial.
  auto d3 = client->Dial(limit(50ms), listener->Port());
  ASSERT_FALSE(d3);
  EXPECT_TRUE(errors::Is(d3.error(), ErrDeadlineExceeded)) << d3.error().Message();
  relay->SetDelay(0ms);

  // Refused in turn: an address with a host part, a port one above the 16-bit limit of 65,535, and
  // the port already in use. A second listener on a free port of the same server works.
  EXPECT_FALSE(server->Listen(limit(), "127.0.0.1:80"));
  EXPECT_FALSE(server->Listen(limit(), ":65536"));
  EXPECT_FALSE(server->Listen(limit(), fmt::format(":{}", listener->Port())));
  auto second = server->Listen(limit(), ":4242");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->Port(), 4242);
}

TEST_F(MeshStream, ReadDeadline) {
  auto client = newClient();
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  Bytes buf(16);
  // The deadline is a point in time, not a length of time, and it ends with ErrTimeout, where an
  // expired context gives ErrDeadlineExceeded.
  in->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = in->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
  // Clears the deadline. The stream survived the timed-out read, so data sent afterwards still
  // arrives.
  in->SetReadDeadline(std::nullopt);
  ASSERT_TRUE(out->Write(ByteView("late")));
  auto n = in->Read(buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(ByteView(buf.data(), *n).str(), "late");
}

TEST_F(MeshStream, SlowReaderHoldsTheWriterBack) {
  auto client = newClient();
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  constexpr size_t kTotal = 128u << 20;
  std::atomic<size_t> written{0};
  auto writer = std::async(std::launch::async, [&, o = out.get()]() -> Status {
    Bytes chunk(64 * 1024, 1);
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      if (auto s = o->Write(chunk); !s) return s;
      // Counts a chunk only after its write has returned, so a blocked write is not included.
      written += chunk.size();
    }
    return o->CloseWrite();
  });
  // Nobody reads: the relayed bytes stop growing well short of the total.
  uint64_t last = ~0ull;
  // Needs five samples in a row without growth, 100 ms apart. Starting last at the largest value
  // keeps the first sample from counting as unchanged, even when it is 0.
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(100ms);
    uint64_t now = relay->Stats().dataBytes;
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  // At most a quarter of the 128 MiB may have gone out while nobody was reading.
  EXPECT_LT(last, 32u << 20);
  EXPECT_LT(written.load(), kTotal);
  // Reading frees the blocked writer, and the full total arrives. Waiting for the writer before
  // this point would never end.
  auto r = readAll(*in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kTotal);
  ASSERT_TRUE(writer.get());
}

TEST_F(MeshStream, HostileRelayFramesCostNothing) {
  NodePublic clientKey;
  auto client = newClient(std::nullopt, &clientKey);
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  // Frames for streams that do not exist, broken packets, unknown types.
  Bytes flood;
  PublicKey stranger;
  stranger.bytes.fill(0x42);
  for (uint32_t i = 0; i < 10000; i++) {
    Bytes f;
    // Gives 2,000 frames of each kind. Case 1 uses the real client's key with stream numbers 2, 7,
    // 12 and so on, and case 2 has a body too short to be a packet. In case 4 the explicit length
    // is needed, because a plain "\0" literal would become an empty view.
    switch (i % 5) {
      case 0: f = EncodePacketFrame(FrameType::Recv, stranger, PacketKind::Data, i, ByteView("junk")); break;
      case 1: f = EncodePacketFrame(FrameType::Recv, clientKey, PacketKind::Data, i + 1, ByteView("junk")); break;
      case 2: f = EncodeFrame(FrameType::Recv, ByteView("short")); break;
      case 3: f = EncodeFrame(FrameType(77), ByteView("later framing")); break;
      case 4: f = EncodePacketFrame(FrameType::Recv, stranger, PacketKind::Close, i, ByteView(std::string_view("\0", 1))); break;
    }
    flood.insert(flood.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(relay->Inject(serverKey.bytes, flood));
  ASSERT_TRUE(relay->Inject(clientKey.bytes, flood));
  // Written after both floods, so a node that had given up on the junk would fail to carry it.
  ASSERT_TRUE(out->Write(ByteView("ping")));
  Bytes buf(16);
  auto n = in->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(ByteView(buf.data(), *n).str(), "ping");
  ASSERT_TRUE(in->Write(ByteView("pong")));
  n = out->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(ByteView(buf.data(), *n).str(), "pong");
  EXPECT_EQ(server->Status().size(), 1u);  // nothing kept for the strangers

  // Opens from a stranger are refused once the pending bound is reached.
  Bytes opens;
  for (uint32_t i = 0; i < 100; i++) {
    // The port goes high byte first: 4242 would be sent as 0x10, 0x92.
    uint8_t port[2] = {uint8_t(listener->Port() >> 8), uint8_t(listener->Port())};
    auto f = EncodePacketFrame(FrameType::Recv, stranger, PacketKind::Open, 1000 + i, ByteView(port, 2));
    opens.insert(opens.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(relay->Inject(serverKey.bytes, opens));
  // Leaves room for 16 of the 100 opens to be held as pending. The count grows while the nodes
  // work through the frames, hence the repeated check.
  ASSERT_TRUE(pelorvane::testing::Eventually([&] { return relay->Stats().peerGone >= 84; }));

  // A frame longer than the bound ends the relay connection, not the process.
  uint8_t huge[kFrameHeaderSize];
  EncodeFrameHeader(FrameType::Recv, 0, huge);
  // Raises one byte of the length field that was encoded as 0. No payload follows, so the header
  // alone has to end the connection, without waiting for or making room for the announced size.
  huge[1] = 0x7f;
  ASSERT_TRUE(relay->Inject(clientKey.bytes, ByteView(huge, sizeof huge)));
  auto r = readAll(*out);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrRelayLost)) << r.error().Message();
}

// A connection to the relay that registers with whatever payload it is
// given, after the relay's challenge.
class RawRelayNode {
 public:
  // Connects, completes TLS and stores the relay's challenge. Has to succeed before registerWith,
  // which uses the pipe and socket set up here.
  bool open(int port) {
    auto sock = Socket::Dial(limit(), "127.0.0.1", port);
    TlsOptions opt;
    // This helper is given a port and no certificate digest to compare with, and it tests
    // registration only.
    opt.insecure = true;
    auto tls = TlsPipe::New(opt);
    if (!sock || !tls) return false;
    sock_ = std::move(*sock);
    tls_ = std::move(*tls);
    for (;;) {
      auto r = tls_->Handshake();
      // Output is sent before the result is looked at, because even a finished or failed handshake
      // can leave bytes that the relay has to receive.
      if (!flush() || !r) return false;
      if (*r) break;
      // Reached only while the handshake is unfinished; reading after its end could block for
      // bytes that are not coming.
      if (!feed()) return false;
    }
    auto f = next();
    if (!f || f->type != uint8_t(FrameType::Challenge)) return false;
    auto c = DecodeChallengePayload(f->payload);
    if (!c) return false;
    challenge = *c;
    return true;
  }
  // True when the relay answered Registered, false when it closed.
  bool registerWith(ByteView payload) {
    if (!tls_->Write(EncodeFrame(FrameType::Register, payload)) || !flush()) return false;
    auto f = next();
    return f && f->type == uint8_t(FrameType::Registered);
  }
  // Filled by open; the payload for registerWith is computed from it.
  RegisterChallenge challenge;

 private:
  // The TLS pipe does no network work itself: its encrypted output waits until it is taken here
  // and written to the socket. Having nothing to send counts as success.
  bool flush() {
    Bytes out(tls_->Pending());
    size_t n = tls_->TakeOutput(out);
    return n == 0 || sock_->WriteAll(ByteView(out.data(), n));
  }
  // Blocks for one socket read and hands the bytes to the TLS pipe. An error and a closed
  // connection both give false.
  bool feed() {
    Bytes buf(16384);
    auto n = sock_->Read(buf);
    if (!n || *n == 0) return false;
    tls_->Feed(ByteView(buf.data(), *n));
    return true;
  }
  // Looks for a frame in the nearest place first: complete frames already buffered, then decrypted
  // bytes, and the socket last. Reading the socket earlier could block although the frame has
  // already arrived.
  std::optional<Frame> next() {
    for (;;) {
      auto f = frames_.Next();
      // A failed result means broken framing, while an empty value inside a good result only means
      // that the frame is not complete yet.
      if (!f) return std::nullopt;
      if (*f) return **f;
      auto got = tls_->Read(frames_.Space());
      if (!got || got->eof) return std::nullopt;
      // Zero bytes without the end flag means that the pipe needs more encrypted input, so the
      // loop goes on to feed.
      if (got->n > 0) {
        // The pipe decrypted straight into the reader's own buffer; Commit tells the reader how
        // much of it is now filled.
        frames_.Commit(got->n);
        continue;
      }
      if (!feed()) return std::nullopt;
    }
  }
  std::unique_ptr<Socket> sock_;
  std::unique_ptr<TlsPipe> tls_;
  FrameReader frames_;
};

TEST_F(MeshStream, RegistrationNeedsProofOfTheNodeKey) {
  // A node whose public key the attacker learnt; it is not on the relay.
  auto victim = NodePrivate::Generate();
  auto attacker = NodePrivate::Generate();
  ASSERT_TRUE(victim && attacker);
  // What the relay answers; "unproven": refused for the proof.
  enum Outcome { Registered, Unproven, Malformed };
  struct Case {
    const char* name;
    // A function and not fixed bytes, since the challenge is known only once the connection is
    // open.
    std::function<Bytes(const RegisterChallenge&)> payload;
    Outcome want;
  };
  const Case cases[] = {
      {"a stolen public key with a proof made with another key",
       [&](const RegisterChallenge& c) {
         auto r = *AnswerRegisterChallenge(*attacker, c);
         // The proof was made with the other key; swapping in the victim's public key afterwards
         // leaves the two at odds.
         r.node = victim->Public();
         return EncodeRegisterPayload(r);
       },
       Unproven},
      {"a stolen public key with a zero proof",
       [&](const RegisterChallenge&) {
         RegisterRequest r{victim->Public(), {}};
         return EncodeRegisterPayload(r);
       },
       Unproven},
      {"a proof for another challenge",
       [&](const RegisterChallenge& c) {
         RegisterChallenge other = c;
         // A single changed bit gives a proof that is sound for its key but belongs to a different
         // challenge.
         other.nonce[0] ^= 1;
         return EncodeRegisterPayload(*AnswerRegisterChallenge(*victim, other));
       },
       Unproven},
      {"a stolen public key alone, as before proofs",
       [&](const RegisterChallenge&) { return Bytes(victim->Public().bytes.begin(), victim->Public().bytes.end()); },
       Malformed},
      // Last: the relay knows the victim from here on.
      {"the node that holds its key",
       [&](const RegisterChallenge& c) { return EncodeRegisterPayload(*AnswerRegisterChallenge(*victim, c)); },
       Registered},
  };
  // Lives outside the loop so that the accepted connection stays open, while the refused ones
  // close at the end of their round.
  RawRelayNode honest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = relay->Stats();
    RawRelayNode attempt;
    RawRelayNode& raw = c.want == Registered ? honest : attempt;
    ASSERT_TRUE(raw.open(relay->Port()));
    EXPECT_EQ(raw.registerWith(c.payload(raw.challenge)), c.want == Registered);
    const auto after = relay->Stats();
    // The counters are compared by difference, because the fixture's own server has registered
    // already. A malformed payload raises neither, which tells it apart from a failed proof.
    EXPECT_EQ(after.unproven - before.unproven, c.want == Unproven ? 1u : 0u);
    EXPECT_EQ(after.registered - before.registered, c.want == Registered ? 1u : 0u);
  }
  // The nodes that proved their keys went on working throughout.
  auto client = newClient();
  auto [out, in] = connect(*client);
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(out->Write(ByteView("ping")));
  Bytes buf(16);
  auto n = in->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(ByteView(buf.data(), *n).str(), "ping");
}

}  // namespace
}  // namespace pelorvane::core::mesh
