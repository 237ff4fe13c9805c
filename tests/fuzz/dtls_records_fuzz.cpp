// DTLS datagrams from a far end that may send anything, into a connected
// transport whose application records are opened with the session's own
// keys. The input is a run of datagrams: bytes of its own, or one of the
// peer's real records replayed, cut or with a byte changed. Whatever
// arrives: nothing undefined, every real record delivered at most once and
// as it was sent, nothing else delivered.
//
// An input that starts with 'H' is fed to a server in the middle of its
// handshake instead: the client's real second flight (certificate to
// Finished), its records sent again, with other record numbers, packed
// together, cut or changed, between bytes of its own. Then the whole flight
// comes once more as it was (a client sending it again with the same record
// numbers): unless the input changed a real record or brought bytes of its
// own, the server is connected after it.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/webrtc/dtls.h"
#include "core/webrtc/dtls_records.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::webrtc;

namespace {

constexpr size_t kMaxInput = 16 << 10;
constexpr size_t kRealRecords = 4;

// One end of an in-memory link: what it sends waits in its peer's queue.
class Link : public DatagramTransport {
 public:
  Status SendDatagram(std::span<const uint8_t> d) override {
    std::lock_guard lk(mu_);
    if (capture_) captured_.emplace_back(d.begin(), d.end());
    if (peer_) peer_->push(d);
    return Ok();
  }
  void SetDatagramReceiver(Receiver r) override {
    std::lock_guard lk(mu_);
    receiver_ = std::move(r);
  }
  void push(std::span<const uint8_t> d) {
    std::lock_guard lk(mu_);
    if (q_.size() < 256) q_.emplace_back(d.begin(), d.end());
  }
  // Hands the waiting datagrams to the receiver; false when none waited.
  bool pump() {
    std::deque<std::vector<uint8_t>> q;
    Receiver r;
    {
      std::lock_guard lk(mu_);
      q.swap(q_);
      r = receiver_;
    }
    for (auto& d : q)
      if (r) r(d);
    return !q.empty();
  }
  void deliver(std::span<const uint8_t> d) {
    Receiver r;
    {
      std::lock_guard lk(mu_);
      r = receiver_;
    }
    if (r) r(d);
  }
  void clear() {
    std::lock_guard lk(mu_);
    q_.clear();
  }
  void setPeer(Link* p) { peer_ = p; }
  void capture(bool on) {
    std::lock_guard lk(mu_);
    capture_ = on;
  }
  std::vector<std::vector<uint8_t>> captured() {
    std::lock_guard lk(mu_);
    return captured_;
  }

 private:
  std::mutex mu_;
  Link* peer_ = nullptr;
  Receiver receiver_;
  std::deque<std::vector<uint8_t>> q_;
  bool capture_ = false;
  std::vector<std::vector<uint8_t>> captured_;
};

struct Session {
  std::shared_ptr<Link> clientLink = std::make_shared<Link>(), serverLink = std::make_shared<Link>();
  std::shared_ptr<DtlsTransport> client, server;
  std::mutex mu;
  std::vector<std::string> got;  // what the server's receiver was handed
  std::vector<std::vector<uint8_t>> real;  // the client's records, as sent
  std::vector<std::string> realText;

  bool open() {
    clientLink->setPeer(serverLink.get());
    serverLink->setPeer(clientLink.get());
    auto cc = DtlsCertificate::Generate(), sc = DtlsCertificate::Generate();
    if (!cc || !sc) return false;
    auto c = DtlsTransport::Create(clientLink, {DtlsRole::Client, *cc, {"sha-256", (*sc)->Fingerprint()}});
    auto s = DtlsTransport::Create(serverLink, {DtlsRole::Server, *sc, {"sha-256", (*cc)->Fingerprint()}});
    if (!c || !s) return false;
    client = *c;
    server = *s;
    server->SetDatagramReceiver([this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      got.emplace_back(d.begin(), d.end());
    });
    (void)server->Start();
    (void)client->Start();
    for (int i = 0; i < 64 && (client->State() != DtlsState::Connected || server->State() != DtlsState::Connected); ++i)
      if (!clientLink->pump() && !serverLink->pump()) break;
    if (client->State() != DtlsState::Connected || server->State() != DtlsState::Connected) return false;
    clientLink->capture(true);
    for (size_t i = 0; i < kRealRecords; ++i) {
      std::string t = "record " + std::to_string(i) + std::string(i * 40, 'x');
      (void)client->SendDatagram(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
      realText.push_back(t);
    }
    clientLink->capture(false);
    real = clientLink->captured();
    serverLink->clear();  // not delivered: they are the input's to replay
    return real.size() == kRealRecords;
  }
};

void put48(uint8_t* p, uint64_t v) {
  for (int i = 5; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// A fresh client and server (certificates made once) on a clock that never
// moves, so that no retransmission sends anything but what the input says;
// the server has answered the ClientHello and the client has written its
// second flight, which has not reached the server.
struct Handshake {
  std::shared_ptr<Link> clientLink = std::make_shared<Link>(), serverLink = std::make_shared<Link>();
  std::shared_ptr<DtlsTransport> client, server;
  std::vector<std::vector<uint8_t>> flight;  // the client's records, one each

  bool open() {
    static auto clientCert = DtlsCertificate::Generate(), serverCert = DtlsCertificate::Generate();
    static auto clock = std::make_shared<FakeClock>();
    if (!clientCert || !serverCert) return false;
    clientLink->setPeer(serverLink.get());
    serverLink->setPeer(clientLink.get());
    auto c = DtlsTransport::Create(clientLink, {DtlsRole::Client, *clientCert, {"sha-256", (*serverCert)->Fingerprint()}, clock});
    auto s = DtlsTransport::Create(serverLink, {DtlsRole::Server, *serverCert, {"sha-256", (*clientCert)->Fingerprint()}, clock});
    if (!c || !s) return false;
    client = *c;
    server = *s;
    (void)server->Start();
    (void)client->Start();
    serverLink->pump();  // the ClientHello: the server's flight waits for the client
    clientLink->capture(true);
    clientLink->pump();  // the client's second flight, held back
    clientLink->capture(false);
    serverLink->clear();
    for (auto& d : clientLink->captured()) {
      std::span<const uint8_t> rest(d);
      DtlsRecordHeader h;
      while (ReadDtlsRecordHeader(rest, &h)) {
        auto whole = rest.first(kDtlsRecordHeader + h.length);
        flight.emplace_back(whole.begin(), whole.end());
        rest = rest.subspan(whole.size());
      }
    }
    return !flight.empty() && server->State() == DtlsState::Connecting;
  }
};

void handshakeInput(std::span<const uint8_t> in) {
  Handshake hs;
  if (!hs.open()) return;
  size_t off = 0;
  auto u8 = [&]() -> uint8_t { return off < in.size() ? in[off++] : 0; };
  bool clean = true;  // only real records, their contents as sent
  while (off < in.size()) {
    uint8_t op = u8();
    std::vector<uint8_t> d;
    if (op & 0x80) {
      d = hs.flight[(op & 0x7f) % hs.flight.size()];
      uint8_t how = u8();
      DtlsRecordHeader h;
      (void)ReadDtlsRecordHeader(d, &h);
      switch (how % 5) {
        case 1:  // another record number: the content of epoch 0 is the same
          put48(d.data() + 5, uint64_t(u8()) << 8 | u8());
          clean = clean && h.epoch == 0;
          break;
        case 2: {  // a changed byte
          uint8_t at = u8();
          d[at % d.size()] ^= static_cast<uint8_t>(u8() | 1);
          clean = false;
          break;
        }
        case 3:  // cut
          d.resize(u8() % (d.size() + 1));
          clean = false;
          break;
        case 4: {  // together with the next real record in one datagram
          auto& next = hs.flight[((op & 0x7f) + 1) % hs.flight.size()];
          d.insert(d.end(), next.begin(), next.end());
          break;
        }
      }
    } else {
      size_t n = u8() | (size_t(op & 0x3f) << 8);
      n = std::min(n, in.size() - off);
      d.assign(in.begin() + static_cast<ptrdiff_t>(off), in.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
      clean = false;
    }
    hs.serverLink->deliver(d);
  }
  for (auto& r : hs.flight) hs.serverLink->deliver(r);
  if (clean) FUZZ_CHECK(hs.server->State() == DtlsState::Connected);
  hs.clientLink->clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  if (size > 0 && data[0] == 'H') {
    handshakeInput(std::span<const uint8_t>(data + 1, size - 1));
    return 0;
  }
  // One session for many inputs (a handshake per input would be slow); a
  // new one once an input ended it. Its records stay delivered at most once
  // over all the inputs it sees.
  // Kept past the end of the process: destroyed among the statics at exit,
  // its transports would outlive the thread's buffers they write through.
  static Session* s = nullptr;
  static std::set<std::string>* seen = new std::set<std::string>();
  if (!s || s->server->State() != DtlsState::Connected) {
    delete s;
    s = new Session();
    seen->clear();
    if (!s->open()) {
      delete s;
      s = nullptr;
      return 0;
    }
  }
  std::span<const uint8_t> in(data, size);
  size_t off = 0;
  auto u8 = [&]() -> uint8_t { return off < in.size() ? in[off++] : 0; };
  while (off < in.size()) {
    uint8_t op = u8();
    std::vector<uint8_t> d;
    if (op & 0x80) {
      // A real record of the client, as it was or altered.
      d = s->real[op % kRealRecords];
      uint8_t how = u8();
      uint8_t at = u8();
      if (how % 3 == 1 && !d.empty()) d[at % d.size()] ^= static_cast<uint8_t>(u8() | 1);
      if (how % 3 == 2) d.resize(at % (d.size() + 1));
    } else {
      size_t n = u8() | (size_t(op & 0x3f) << 8);
      n = std::min(n, in.size() - off);
      d.assign(in.begin() + static_cast<ptrdiff_t>(off), in.begin() + static_cast<ptrdiff_t>(off + n));
      off += n;
    }
    s->serverLink->deliver(d);
    s->clientLink->clear();  // what the server answers goes nowhere
  }
  std::vector<std::string> got;
  {
    std::lock_guard lk(s->mu);
    got.swap(s->got);
  }
  for (auto& g : got) {
    FUZZ_CHECK(std::find(s->realText.begin(), s->realText.end(), g) != s->realText.end());
    FUZZ_CHECK(seen->insert(g).second);
  }
  return 0;
}
