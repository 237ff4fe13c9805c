#include "core/webrtc/dtls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

#include "base/task.h"
#include "core/webrtc/dtls_records.h"
#include "dtls_pipe.h"

namespace pelorvane::core::webrtc {
namespace {

using testing::PipeEnd;
using namespace std::chrono_literals;

struct Side {
  std::shared_ptr<PipeEnd> pipe;
  std::shared_ptr<DtlsCertificate> cert;
  std::shared_ptr<DtlsTransport> dtls;
  Signal connected, failed;
  std::mutex mu;
  std::vector<std::string> received;

  void watch() {
    dtls->OnStateChange([this](DtlsState s) {
      if (s == DtlsState::Connected) connected.Fire();
      if (s == DtlsState::Failed) failed.Fire();
    });
    dtls->SetDatagramReceiver([this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      received.emplace_back(d.begin(), d.end());
    });
  }
  std::vector<std::string> got() {
    std::lock_guard lk(mu);
    return received;
  }
};

std::shared_ptr<DtlsCertificate> cert() {
  auto c = DtlsCertificate::Generate();
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Two ends over a pipe; `clientExpects` is what the client believes the server's fingerprint is.
struct Pair {
  Side client, server;
  explicit Pair(std::shared_ptr<Clock> clock = nullptr, std::string clientExpects = {},
                std::function<void(DtlsConfig& client, DtlsConfig& server)> tweak = {}) {
    auto [a, b] = PipeEnd::Make();
    client.pipe = a;
    server.pipe = b;
    client.cert = cert();
    server.cert = cert();
    DtlsConfig cc{DtlsRole::Client, client.cert,
                  {"sha-256", clientExpects.empty() ? server.cert->Fingerprint() : clientExpects}, clock};
    DtlsConfig sc{DtlsRole::Server, server.cert, {"sha-256", client.cert->Fingerprint()}, clock};
    if (tweak) tweak(cc, sc);
    client.dtls = *DtlsTransport::Create(a, cc);
    server.dtls = *DtlsTransport::Create(b, sc);
    client.watch();
    server.watch();
  }
  void start() {
    ASSERT_TRUE(server.dtls->Start());
    ASSERT_TRUE(client.dtls->Start());
  }
};

Status sendText(DtlsTransport& t, std::string_view s) {
  return t.SendDatagram(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(Dtls, CertificateIsP256WithSha256Fingerprint) {
  auto c = cert();
  // 32 bytes: 64 hex digits and 31 colons.
  EXPECT_EQ(c->Fingerprint().size(), 95u);
  EXPECT_EQ(*NormalizeFingerprint({"sha-256", c->Fingerprint()}), c->Fingerprint());
  EXPECT_NE(cert()->Fingerprint(), c->Fingerprint());
}

TEST(Dtls, NormalizeFingerprintRules) {
  std::string good = cert()->Fingerprint();
  std::string lower = good;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  struct Case {
    DtlsFingerprint fp;
    bool ok;
  } cases[] = {
      {{"sha-256", good}, true},
      {{"SHA-256", lower}, true},                         // either case
      {{"sha-1", good}, false},                           // wrong length for the algorithm
      {{"md5", good}, false},                             // unsupported algorithm
      {{"sha-256", good.substr(0, good.size() - 3)}, false},  // one byte short
      {{"sha-256", good + ":"}, false},
      {{"sha-256", "ZZ" + good.substr(2)}, false},
      {{"sha-256", ""}, false},
  };
  for (const auto& c : cases) {
    auto r = NormalizeFingerprint(c.fp);
    EXPECT_EQ(r.has_value(), c.ok) << c.fp.algorithm << " " << c.fp.value;
    if (r) {
      EXPECT_EQ(*r, good);
    }
  }
}

TEST(Dtls, HandshakeAndRecordsBothWays) {
  Pair p;
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  EXPECT_EQ(p.client.dtls->Role(), DtlsRole::Client);
  ASSERT_TRUE(sendText(*p.client.dtls, "hello server"));
  ASSERT_TRUE(sendText(*p.server.dtls, "hello client"));
  for (int i = 0; i < 200 && (p.server.got().empty() || p.client.got().empty()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.server.got(), std::vector<std::string>{"hello server"});
  EXPECT_EQ(p.client.got(), std::vector<std::string>{"hello client"});
}

TEST(Dtls, SrtpProfileOfferedAndThePeersChoiceAccepted) {
  const std::string kDefault = DtlsConfig{}.srtpProfiles;
  struct Case {
    std::string client, server, agreed;
  } cases[] = {
      {kDefault, kDefault, "SRTP_AEAD_AES_128_GCM"},
      {kDefault, "SRTP_AES128_CM_SHA1_80", "SRTP_AES128_CM_SHA1_80"},  // the server picks
      {"SRTP_AES128_CM_SHA1_80", kDefault, "SRTP_AES128_CM_SHA1_80"},
      {"", kDefault, ""},  // a peer without the extension still connects
      {kDefault, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client + " / " + c.server);
    Pair p(nullptr, {}, [&](DtlsConfig& cc, DtlsConfig& sc) {
      cc.srtpProfiles = c.client;
      sc.srtpProfiles = c.server;
    });
    p.start();
    ASSERT_TRUE(p.client.connected.WaitFor(5s));
    ASSERT_TRUE(p.server.connected.WaitFor(5s));
    EXPECT_EQ(p.client.dtls->SrtpProfile(), c.agreed);
    EXPECT_EQ(p.server.dtls->SrtpProfile(), c.agreed);
  }
}

// Forwards to a pipe end; the thread named by stallOn is held after its
// first datagram until the watched transport has connected.
class StallingTransport : public DatagramTransport {
 public:
  explicit StallingTransport(std::shared_ptr<PipeEnd> inner) : inner_(std::move(inner)) {}
  Status SendDatagram(std::span<const uint8_t> d) override {
    auto st = inner_->SendDatagram(d);
    if (std::this_thread::get_id() == stallOn && watched) {
      stallOn = std::thread::id();
      for (int i = 0; i < 500 && watched->State() != DtlsState::Connected; ++i) std::this_thread::sleep_for(10ms);
    }
    return st;
  }
  void SetDatagramReceiver(Receiver r) override { inner_->SetDatagramReceiver(std::move(r)); }
  std::atomic<std::thread::id> stallOn{};
  DtlsTransport* watched = nullptr;

 private:
  std::shared_ptr<PipeEnd> inner_;
};

TEST(Dtls, StateChangesArriveInOrderWhateverThreadCausesThem) {
  // The handshake finishes on the pipe's thread while the thread that called
  // Start is still on its way out: "connected" must not overtake "connecting".
  std::mutex mu;
  std::vector<DtlsState> seen;
  auto [a, b] = PipeEnd::Make();
  auto stalling = std::make_shared<StallingTransport>(a);
  auto ccert = cert(), scert = cert();
  auto client = *DtlsTransport::Create(stalling, {DtlsRole::Client, ccert, {"sha-256", scert->Fingerprint()}});
  auto server = *DtlsTransport::Create(b, {DtlsRole::Server, scert, {"sha-256", ccert->Fingerprint()}});
  client->OnStateChange([&](DtlsState s) {
    std::lock_guard lk(mu);
    seen.push_back(s);
  });
  ASSERT_TRUE(server->Start());
  stalling->watched = client.get();
  stalling->stallOn = std::this_thread::get_id();
  ASSERT_TRUE(client->Start());
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (seen.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<DtlsState>{DtlsState::Connecting, DtlsState::Connected}));
  EXPECT_EQ(client->State(), DtlsState::Connected);
  client->OnStateChange(nullptr);
}

TEST(Dtls, RecordsBeforeAReceiverIsSetAreHeld) {
  Pair p;
  p.server.dtls->SetDatagramReceiver(nullptr);
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  ASSERT_TRUE(sendText(*p.client.dtls, "first"));
  ASSERT_TRUE(sendText(*p.client.dtls, "second"));
  std::this_thread::sleep_for(100ms);
  std::mutex mu;
  std::vector<std::string> got;
  p.server.dtls->SetDatagramReceiver([&](std::span<const uint8_t> d) {
    std::lock_guard lk(mu);
    got.emplace_back(d.begin(), d.end());
  });
  ASSERT_TRUE(sendText(*p.client.dtls, "third"));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lk(mu);
      if (got.size() >= 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "third"}));
  p.server.dtls->SetDatagramReceiver(nullptr);
}

TEST(Dtls, SendBeforeConnectedFails) {
  Pair p;
  auto st = sendText(*p.client.dtls, "too early");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDtlsNotConnected));
}

TEST(Dtls, FingerprintMismatchRefused) {
  Pair p(nullptr, cert()->Fingerprint());  // the client expects some other certificate
  p.start();
  ASSERT_TRUE(p.client.failed.WaitFor(5s));
  EXPECT_TRUE(errors::Is(p.client.dtls->LastError(), ErrDtlsFingerprint)) << p.client.dtls->LastError().Message();
  EXPECT_NE(p.client.dtls->State(), DtlsState::Connected);
  // The server is told by an alert and never reaches connected either.
  EXPECT_TRUE(p.server.failed.WaitFor(5s));
  EXPECT_FALSE(p.server.connected.Fired());
}

TEST(Dtls, LostFlightsAreRetransmitted) {
  std::atomic<int> dropped{0}, sdropped{0};  // before the pair: its filters outlive the test body
  Pair p;
  // Lose the first two datagrams of each side.
  p.client.pipe->SetFilter([&](std::vector<uint8_t>&) { return dropped.fetch_add(1) >= 2; });
  p.server.pipe->SetFilter([&](std::vector<uint8_t>&) { return sdropped.fetch_add(1) >= 1; });
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(10s));
  ASSERT_TRUE(p.server.connected.WaitFor(10s));
}

TEST(Dtls, HandshakeTimesOut) {
  auto clock = std::make_shared<FakeClock>();
  Pair p(clock);
  p.client.pipe->SetFilter([](std::vector<uint8_t>&) { return false; });  // nothing gets through
  p.start();
  for (int i = 0; i < 40 && p.client.dtls->State() != DtlsState::Failed; ++i) clock->Advance(1s);
  // The handler hears of it on a task of its own, off the clock's thread.
  ASSERT_TRUE(p.client.failed.WaitFor(10s));
  EXPECT_TRUE(errors::Is(p.client.dtls->LastError(), ErrDtlsHandshakeTimeout));
}

// A handler of the handshake's end that takes its time (closing a whole
// connection) does not hold the clock's thread, which every timer shares.
TEST(Dtls, AHandlerOfTheDeadlineLeavesTheClocksThreadFree) {
  Pair p(nullptr, {}, [](DtlsConfig& c, DtlsConfig& s) { c.handshakeTimeout = s.handshakeTimeout = 100ms; });
  p.client.pipe->SetFilter([](std::vector<uint8_t>&) { return false; });
  Signal inHandler, release;
  p.client.dtls->OnStateChange([&](DtlsState s) {
    if (s != DtlsState::Failed) return;
    inHandler.Fire();
    release.WaitFor(30s);
  });
  p.start();
  ASSERT_TRUE(inHandler.WaitFor(10s));
  Signal other;
  auto t = Clock::Real()->AfterFunc(1ms, [&] { other.Fire(); });
  EXPECT_TRUE(other.WaitFor(10s));
  release.Fire();
}

TEST(Dtls, GarbageRecordsAreIgnored) {
  Pair p;
  std::mt19937 rng(7);
  auto garbage = [&](size_t n, uint8_t first) {
    std::vector<uint8_t> d(n);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    d[0] = first;
    return d;
  };
  auto inject = [&](PipeEnd& end) {
    end.Inject(garbage(1, 22));
    end.Inject(garbage(12, 22));           // shorter than a record header
    end.Inject(garbage(200, 22));          // handshake content type, random body
    end.Inject(garbage(200, 23));          // application data with a bad tag
    end.Inject(garbage(1500, 21));         // alert type, oversized
    end.Inject(garbage(40, 0x00));         // STUN range: not DTLS
    std::vector<uint8_t> hdr = garbage(13, 23);
    hdr[1] = 0xfe;
    hdr[2] = 0xfd;
    hdr[11] = 0xff;
    hdr[12] = 0xff;  // claims 65535 bytes
    end.Inject(hdr);
  };
  inject(*p.server.pipe);  // before start: held and replayed
  p.start();
  inject(*p.client.pipe);
  inject(*p.server.pipe);
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  inject(*p.client.pipe);
  inject(*p.server.pipe);
  ASSERT_TRUE(sendText(*p.client.dtls, "still fine"));
  for (int i = 0; i < 200 && p.server.got().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.server.got(), std::vector<std::string>{"still fine"});
  EXPECT_TRUE(p.client.got().empty());
  EXPECT_EQ(p.client.dtls->State(), DtlsState::Connected);
  EXPECT_EQ(p.server.dtls->State(), DtlsState::Connected);
}

TEST(Dtls, SeveralRecordsInOneDatagramAreAllDelivered) {
  std::mutex mu;  // before the pair: its filter outlives the test body
  std::vector<std::vector<uint8_t>> caught;
  Pair p;
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  p.client.pipe->SetFilter([&](std::vector<uint8_t>& d) {
    std::lock_guard lk(mu);
    caught.push_back(d);
    return false;
  });
  for (const char* t : {"one", "two", "three"}) ASSERT_TRUE(sendText(*p.client.dtls, t));
  std::vector<uint8_t> joined;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(caught.size(), 3u);
    for (auto& d : caught) joined.insert(joined.end(), d.begin(), d.end());
  }
  p.server.pipe->Inject(joined);
  for (int i = 0; i < 500 && p.server.got().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.server.got(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(p.server.dtls->State(), DtlsState::Connected);
}

// The records of epoch 1 in a datagram: their sequence numbers.
std::vector<uint64_t> epoch1Seqs(const std::vector<uint8_t>& d) {
  std::vector<uint64_t> out;
  std::span<const uint8_t> rest(d);
  DtlsRecordHeader h;
  while (ReadDtlsRecordHeader(rest, &h)) {
    if (h.epoch == 1) out.push_back(h.seq);
    rest = rest.subspan(kDtlsRecordHeader + h.length);
  }
  return out;
}

bool hasRecordType(const std::vector<uint8_t>& d, uint8_t type) {
  std::span<const uint8_t> rest(d);
  DtlsRecordHeader h;
  while (ReadDtlsRecordHeader(rest, &h)) {
    if (h.type == type) return true;
    rest = rest.subspan(kDtlsRecordHeader + h.length);
  }
  return false;
}

// A record is delivered once, and only as it was sealed: a replay, a
// changed byte of its body or of its header is dropped.
TEST(Dtls, RecordsAreOpenedOnceAndOnlyWhenTheyAuthenticate) {
  std::mutex mu;  // before the pair: its filter outlives the test body
  std::vector<std::vector<uint8_t>> sent;
  Pair p;
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  p.client.pipe->SetFilter([&](std::vector<uint8_t>& d) {
    std::lock_guard lk(mu);
    sent.push_back(d);
    return true;
  });
  ASSERT_TRUE(sendText(*p.client.dtls, "first"));
  ASSERT_TRUE(sendText(*p.client.dtls, "second"));
  for (int i = 0; i < 500 && p.server.got().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::vector<uint8_t> first;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(sent.size(), 2u);
    first = sent[0];
  }
  p.server.pipe->Inject(first);  // replayed
  auto body = first;
  body[body.size() - 20] ^= 0x01;
  p.server.pipe->Inject(body);
  auto header = first;
  header[10] ^= 0x40;  // another sequence number: the header is authenticated too
  p.server.pipe->Inject(header);
  ASSERT_TRUE(sendText(*p.client.dtls, "third"));
  for (int i = 0; i < 500 && p.server.got().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.server.got(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(p.server.dtls->State(), DtlsState::Connected);
}

// When the server's last flight is lost it sends it again; the records it
// writes afterwards never take a sequence number it has used (each is a
// nonce of the session's key).
TEST(Dtls, ALostLastFlightLeavesEverySequenceNumberUsedOnce) {
  std::mutex mu;  // before the pair: its filter outlives the test body
  std::vector<std::vector<uint8_t>> fromServer;
  bool droppedFlight = false;
  Pair p;
  p.server.pipe->SetFilter([&](std::vector<uint8_t>& d) {
    std::lock_guard lk(mu);
    if (!droppedFlight && hasRecordType(d, 20)) {  // change_cipher_spec opens the last flight
      droppedFlight = true;
      return false;
    }
    fromServer.push_back(d);
    return true;
  });
  p.start();
  ASSERT_TRUE(p.client.connected.WaitFor(10s));
  ASSERT_TRUE(p.server.connected.WaitFor(10s));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sendText(*p.server.dtls, "to client " + std::to_string(i)));
    ASSERT_TRUE(sendText(*p.client.dtls, "to server " + std::to_string(i)));
  }
  for (int i = 0; i < 500 && (p.server.got().size() < 20 || p.client.got().size() < 20); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.client.got().size(), 20u);
  EXPECT_EQ(p.server.got().size(), 20u);
  std::lock_guard lk(mu);
  EXPECT_TRUE(droppedFlight);
  std::set<uint64_t> seqs;
  size_t records = 0;
  for (auto& d : fromServer)
    for (uint64_t s : epoch1Seqs(d)) {
      ++records;
      EXPECT_TRUE(seqs.insert(s).second) << "sequence number " << s << " used twice";
    }
  EXPECT_GE(records, 21u);
}

// The records of a datagram, each on its own.
std::vector<std::vector<uint8_t>> recordsOf(const std::vector<uint8_t>& d) {
  std::vector<std::vector<uint8_t>> out;
  std::span<const uint8_t> rest(d);
  DtlsRecordHeader h;
  while (ReadDtlsRecordHeader(rest, &h)) {
    auto whole = rest.first(kDtlsRecordHeader + h.length);
    out.emplace_back(whole.begin(), whole.end());
    rest = rest.subspan(whole.size());
  }
  return out;
}

// What a record of a handshake flight is: "finished" for epoch 1, else its
// content type or handshake message.
std::string recordKind(const std::vector<uint8_t>& r) {
  DtlsRecordHeader h;
  if (!ReadDtlsRecordHeader(r, &h)) return "cut";
  if (h.epoch == 1) return "finished";
  if (h.type == 20) return "change_cipher_spec";
  if (h.type != kDtlsHandshake || h.length < 1) return "other";
  switch (r[kDtlsRecordHeader]) {
    case 1: return "client_hello";
    case 11: return "certificate";
    case 15: return "certificate_verify";
    case 16: return "client_key_exchange";
  }
  return "handshake";
}

// A client that sends its second flight again as it was, record numbers and
// all (as some stacks do), instead of with new numbers: the client's flight
// is taken off the pipe and handed to the server record by record. No clock
// moves, so nothing but these copies reaches the server.
struct ResentFlight {
  std::mutex mu;  // before the pair: the filters outlive the test body
  std::vector<std::vector<uint8_t>> flight;  // the client's records after its ClientHello
  bool dropLastFlight = false;               // lose the server's change_cipher_spec and Finished once
  bool droppedLast = false;
  int serverLastFlights = 0;  // datagrams of the server with a change_cipher_spec
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Pair p{clock};

  ResentFlight() {
    p.client.pipe->SetFilter([this](std::vector<uint8_t>& d) {
      auto recs = recordsOf(d);
      if (!recs.empty() && recordKind(recs[0]) == "client_hello") return true;
      std::lock_guard lk(mu);
      if (!flight.empty() && recordKind(flight.back()) == "finished") return true;  // its data
      flight.insert(flight.end(), recs.begin(), recs.end());
      return false;
    });
    p.server.pipe->SetFilter([this](std::vector<uint8_t>& d) {
      if (!hasRecordType(d, 20)) return true;
      std::lock_guard lk(mu);
      ++serverLastFlights;
      if (dropLastFlight && !droppedLast) {
        droppedLast = true;
        return false;
      }
      return true;
    });
  }
  // The client's whole flight, once it has sent it.
  std::vector<std::vector<uint8_t>> waitForFlight() {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (!flight.empty() && recordKind(flight.back()) == "finished") return flight;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  int lastFlights() {
    std::lock_guard lk(mu);
    return serverLastFlights;
  }
};

// The server completes the handshake when the client's second flight comes
// again with the record numbers of its first sending, whichever record of
// it was lost the first time (a lost record before the change_cipher_spec
// made OpenSSL set that one aside, then drop the copy as a replay), and
// also when its own last flight was lost.
TEST(Dtls, AFlightSentAgainWithTheSameRecordNumbersCompletesTheHandshake) {
  struct Case {
    const char* lost;  // record of the client's flight lost the first time; "" none
    bool serverLastFlightLost;
  };
  for (const Case& c : {Case{"certificate", false}, Case{"client_key_exchange", false},
                        Case{"certificate_verify", false}, Case{"change_cipher_spec", false},
                        Case{"finished", false}, Case{"client_key_exchange", true}, Case{"", true}}) {
    SCOPED_TRACE(std::string("lost: ") + c.lost + (c.serverLastFlightLost ? ", and the server's last flight" : ""));
    ResentFlight t;
    t.dropLastFlight = c.serverLastFlightLost;
    t.p.start();
    auto flight = t.waitForFlight();
    ASSERT_FALSE(flight.empty());
    std::vector<std::string> kinds;
    for (auto& r : flight) kinds.push_back(recordKind(r));
    ASSERT_EQ(kinds, (std::vector<std::string>{"certificate", "client_key_exchange", "certificate_verify",
                                               "change_cipher_spec", "finished"}));
    for (auto& r : flight)
      if (recordKind(r) != c.lost) t.p.server.pipe->Inject(r);
    for (auto& r : flight) t.p.server.pipe->Inject(r);  // the same bytes again
    ASSERT_TRUE(t.p.server.connected.WaitFor(10s)) << DtlsStateName(t.p.server.dtls->State());
    // A lost last flight of the server came again with the client's copy.
    ASSERT_TRUE(t.p.client.connected.WaitFor(10s)) << DtlsStateName(t.p.client.dtls->State());
    EXPECT_GE(t.lastFlights(), c.serverLastFlightLost ? 2 : 1);
    ASSERT_TRUE(sendText(*t.p.client.dtls, "after the handshake"));
    ASSERT_TRUE(sendText(*t.p.server.dtls, "and back"));
    for (int i = 0; i < 500 && (t.p.server.got().empty() || t.p.client.got().empty()); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.p.server.got(), std::vector<std::string>{"after the handshake"});
    EXPECT_EQ(t.p.client.got(), std::vector<std::string>{"and back"});
  }
}

// The server's answer to a Finished sent again: only for one that
// authenticates, a bounded number of times, and never once the client's own
// records show it is done.
TEST(Dtls, ARepeatedFinishedIsAnsweredBoundedAndOnlyWhenItAuthenticates) {
  ResentFlight t;
  t.p.start();
  auto flight = t.waitForFlight();
  ASSERT_EQ(flight.size(), 5u);
  for (auto& r : flight) t.p.server.pipe->Inject(r);
  ASSERT_TRUE(t.p.server.connected.WaitFor(10s));
  ASSERT_TRUE(t.p.client.connected.WaitFor(10s));
  // The server's pipe delivers in order: once a later datagram had its
  // effect, the earlier ones had theirs.
  auto reaches = [&](int want) {
    for (int i = 0; i < 1000 && t.lastFlights() < want; ++i) std::this_thread::sleep_for(10ms);
    return t.lastFlights();
  };
  auto delivered = [&](const std::string& text) {
    if (!sendText(*t.p.client.dtls, text)) return false;
    for (int i = 0; i < 1000; ++i) {
      auto got = t.p.server.got();
      if (!got.empty() && got.back() == text) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_EQ(reaches(1), 1);
  auto forged = flight.back();
  forged[forged.size() - 3] ^= 0x01;
  for (int i = 0; i < 5; ++i) t.p.server.pipe->Inject(forged);
  t.p.server.pipe->Inject(flight.back());
  EXPECT_EQ(reaches(2), 2);
  for (int i = 0; i < 50; ++i) t.p.server.pipe->Inject(flight.back());
  EXPECT_EQ(reaches(11), 11);
  // The client's data, then copies again: no answer at all.
  ASSERT_TRUE(delivered("done"));
  EXPECT_EQ(t.lastFlights(), 11);
  t.p.server.pipe->Inject(flight.back());
  ASSERT_TRUE(delivered("after"));
  EXPECT_EQ(t.lastFlights(), 11);
  EXPECT_EQ(t.p.server.dtls->State(), DtlsState::Connected);
}

TEST(Dtls, StopSendsCloseNotify) {
  Pair p;
  Signal serverClosed;
  p.server.dtls->OnStateChange([&](DtlsState s) {
    if (s == DtlsState::Connected) p.server.connected.Fire();
    if (s == DtlsState::Closed) serverClosed.Fire();
  });
  p.start();
  ASSERT_TRUE(p.server.connected.WaitFor(5s));
  ASSERT_TRUE(p.client.connected.WaitFor(5s));
  p.client.dtls->Stop();
  EXPECT_EQ(p.client.dtls->State(), DtlsState::Closed);
  EXPECT_TRUE(serverClosed.WaitFor(5s));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
