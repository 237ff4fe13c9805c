#include "support/mesh_relay.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>

#include "base/crypto.h"
#include "core/mesh/relay_frame.h"
#include "core/mesh/relay_register.h"
#include "core/mesh/socket.h"
#include "core/mesh/tls_pipe.h"
#include "support/test_certs.h"

namespace pelorvane::testing {

using namespace core::mesh;

namespace {

std::string certNameOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  std::string out;
  unsigned char* der = nullptr;
  int len = x ? i2d_X509(x, &der) : -1;
  if (len > 0) out = "sha256-raw:" + Sha256Hex(ByteView(der, size_t(len)));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(b);
  return out;
}

struct NodeConn {
  std::shared_ptr<Socket> sock;
  std::unique_ptr<TlsPipe> tls;
  std::mutex tlsMu;  // the TLS engine
  PublicKey key;
  std::optional<IssuedChallenge> challenge;  // sent once the TLS handshake is done
  bool registered = false;
  uint64_t dataSent = 0;  // Data packets this node sent (its reader's)

  // Frames to this node, sent by a writer of its own so that one reader
  // decrypts while another thread encrypts.
  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<Bytes> queue;
  size_t queued = 0;
  bool stop = false;
  std::thread writer;

  bool write(Bytes frame) {
    std::unique_lock lk(qMu);
    qCv.wait(lk, [&] { return stop || queued < (1u << 20); });
    if (stop) return false;
    queued += frame.size();
    queue.push_back(std::move(frame));
    qCv.notify_all();
    return true;
  }
  void halt() {
    {
      std::lock_guard lk(qMu);
      stop = true;
      qCv.notify_all();
    }
    sock->Shutdown();
  }
  void writeLoop() {
    Bytes out;
    size_t used = 0;
    for (;;) {
      Bytes f;
      {
        std::unique_lock lk(qMu);
        qCv.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) return;
        f = std::move(queue.front());
        queue.pop_front();
        queued -= f.size();
        qCv.notify_all();
      }
      {
        std::lock_guard l(tlsMu);
        if (!f.empty() && !tls->Write(f)) return;
        size_t pending = tls->Pending();
        if (out.size() < pending) out.resize(pending);
        used = tls->TakeOutput(std::span<uint8_t>(out.data(), pending));
      }
      if (used > 0 && !sock->WriteAll(ByteView(out.data(), used))) return;
    }
  }
};

}  // namespace

struct MeshRelay::Impl {
  std::unique_ptr<SocketListener> listener;
  std::string certPem, keyPem;
  std::thread acceptor;

  mutable std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<NodeConn>> conns;
  std::map<PublicKey, std::shared_ptr<NodeConn>> byKey;
  std::function<Fault(const Packet&)> fault;
  Duration delay{0};
  Bytes needle;
  Seen seen;
  bool stopping = false;

  void acceptLoop() {
    for (;;) {
      auto s = listener->Accept();
      if (!s) return;
      auto c = std::make_shared<NodeConn>();
      c->sock = std::move(*s);
      TlsOptions opt;
      opt.server = true;
      opt.certPem = certPem;
      opt.keyPem = keyPem;
      auto tls = TlsPipe::New(opt);
      if (!tls) continue;
      c->tls = std::move(*tls);
      std::lock_guard lk(mu);
      if (stopping) return;
      conns.push_back(c);
      c->writer = std::thread([c] { c->writeLoop(); });
      threads.emplace_back([this, c] { serve(c); });
    }
  }

  void drop(const std::shared_ptr<NodeConn>& c) {
    c->halt();
    std::vector<std::shared_ptr<NodeConn>> others;
    {
      std::lock_guard lk(mu);
      auto it = byKey.find(c->key);
      if (c->registered && it != byKey.end() && it->second == c) byKey.erase(it);
      else return;
      for (auto& [k, o] : byKey) others.push_back(o);
    }
    // The others learn that this node left.
    for (auto& o : others) (void)o->write(EncodeFrame(FrameType::PeerGone, c->key.bytes));
  }

  void serve(const std::shared_ptr<NodeConn>& c) {
    Bytes buf(64 * 1024);
    FrameReader fr;
    bool handshaken = false;
    for (;;) {
      auto n = c->sock->Read(buf);
      if (!n || *n == 0) return drop(c);
      {
        std::lock_guard l(c->tlsMu);
        c->tls->Feed(ByteView(buf.data(), *n));
      }
      if (!handshaken) {
        Result<bool> r;
        {
          std::lock_guard l(c->tlsMu);
          r = c->tls->Handshake();
        }
        (void)c->write(Bytes());
        if (!r) return drop(c);
        if (!*r) continue;
        handshaken = true;
        // Every registration answers a challenge of its own connection.
        auto issued = NewRegisterChallenge();
        if (!issued) return drop(c);
        c->challenge = std::move(*issued);
        if (!c->write(EncodeFrame(FrameType::Challenge, EncodeChallengePayload(c->challenge->challenge))))
          return drop(c);
      }
      for (;;) {
        Result<TlsPipe::ReadResult> got;
        {
          std::lock_guard l(c->tlsMu);
          got = c->tls->Read(fr.Space());
        }
        if (!got || got->eof) return drop(c);
        if (got->n == 0) break;
        fr.Commit(got->n);
        for (;;) {
          auto f = fr.Next();
          if (!f) return drop(c);
          if (!*f) break;
          if (!handle(c, **f)) return drop(c);
        }
      }
    }
  }

  bool handle(const std::shared_ptr<NodeConn>& c, const Frame& f) {
    if (!c->registered) {
      if (f.type != uint8_t(FrameType::Register) || !c->challenge) return false;
      auto req = DecodeRegisterPayload(f.payload);
      if (!req) return false;
      const PublicKey* k = &req->node;
      // A node that cannot prove it holds the key is refused.
      if (!VerifyRegisterProof(*c->challenge, *req)) {
        std::lock_guard lk(mu);
        seen.refused++;
        seen.unproven++;
        return false;
      }
      {
        std::lock_guard lk(mu);
        if (byKey.contains(*k)) {
          seen.refused++;
          return false;
        }
        c->key = *k;
        c->registered = true;
        byKey[*k] = c;
        seen.registered++;
      }
      return bool(c->write(EncodeFrame(FrameType::Registered, {})));
    }
    if (f.type != uint8_t(FrameType::Send)) return true;
    auto kp = DecodeKeyedPacket(f.payload);
    if (!kp) return true;
    Packet info;
    info.src = c->key.bytes;
    info.dst = kp->key.bytes;
    info.kind = uint8_t(kp->packet.kind);
    info.stream = kp->packet.stream;
    info.size = f.payload.size() - kKeySize - kPacketHeaderSize;
    if (kp->packet.kind == PacketKind::Data) info.dataIndex = c->dataSent++;
    std::shared_ptr<NodeConn> dst;
    std::function<Fault(const Packet&)> script;
    Duration wait;
    bool hit = false;
    {
      std::lock_guard lk(mu);
      auto it = byKey.find(kp->key);
      if (it != byKey.end()) dst = it->second;
      script = fault;
      wait = delay;
      if (kp->packet.kind == PacketKind::Data) seen.dataBytes += info.size;
      if (!needle.empty() && f.payload.size() >= needle.size()) {
        hit = std::search(f.payload.begin(), f.payload.end(), needle.begin(), needle.end()) != f.payload.end();
        if (hit) seen.watchHits++;
      }
    }
    if (!dst) {
      {
        std::lock_guard lk(mu);
        seen.peerGone++;
      }
      return bool(c->write(EncodeFrame(FrameType::PeerGone, kp->key.bytes)));
    }
    Fault what = script ? script(info) : Fault::None;
    if (what == Fault::Drop) {
      std::lock_guard lk(mu);
      seen.dropped++;
      return true;
    }
    if (what == Fault::Cut) {
      c->halt();  // first, so that no word of the other's end reaches it
      dst->halt();
      return false;
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    // Recv carries the source in place of the destination.
    uint8_t head[kFrameHeaderSize];
    EncodeFrameHeader(FrameType::Recv, f.payload.size(), head);
    Bytes out;
    out.reserve(kFrameHeaderSize + f.payload.size());
    out.insert(out.end(), head, head + kFrameHeaderSize);
    out.insert(out.end(), c->key.bytes.begin(), c->key.bytes.end());
    out.insert(out.end(), f.payload.begin() + kKeySize, f.payload.end());
    if (what == Fault::Flip) out.back() ^= 0x01;
    if (what == Fault::Replay) (void)dst->write(out);
    (void)dst->write(std::move(out));
    std::lock_guard lk(mu);
    seen.forwarded++;
    return true;
  }

  void stop() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    listener->Close();
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::shared_ptr<NodeConn>> cs;
    {
      std::lock_guard lk(mu);
      for (auto& c : conns) c->halt();
      ts.swap(threads);
      cs = conns;
    }
    for (auto& t : ts) t.join();
    for (auto& c : cs)
      if (c->writer.joinable()) c->writer.join();
  }
};

std::unique_ptr<MeshRelay> MeshRelay::Start() {
  auto certs = MakeTestCertificates();
  if (!certs) return nullptr;
  return Start(certs->serverCert, certs->serverKey);
}

std::unique_ptr<MeshRelay> MeshRelay::Start(const std::string& certPEM, const std::string& keyPEM) {
  auto l = SocketListener::Listen("127.0.0.1", 0);
  if (!l) return nullptr;
  std::unique_ptr<MeshRelay> r(new MeshRelay());
  r->impl_ = std::make_shared<Impl>();
  r->impl_->listener = std::move(*l);
  r->impl_->certPem = certPEM;
  r->impl_->keyPem = keyPEM;
  r->certName_ = certNameOf(certPEM);
  Impl* impl = r->impl_.get();
  impl->acceptor = std::thread([impl] { impl->acceptLoop(); });
  return r;
}

MeshRelay::~MeshRelay() {
  if (impl_) impl_->stop();
}

int MeshRelay::Port() const { return impl_->listener->Port(); }

RelayRegion MeshRelay::Region() const {
  RelayNode n;
  n.Name = "pelorvane-1";
  n.RegionID = 901;
  n.HostName = "127.0.0.1";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.DERPPort = Port();
  n.STUNPort = -1;
  n.CertName = certName_;
  RelayRegion r;
  r.RegionID = 901;
  r.RegionCode = "pelorvane";
  r.RegionName = "relay-node-1";
  r.Nodes = {n};
  return r;
}

void MeshRelay::SetFault(std::function<Fault(const Packet&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->fault = std::move(fn);
}

void MeshRelay::SetDelay(Duration d) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = d;
}

void MeshRelay::Watch(Bytes needle) {
  std::lock_guard lk(impl_->mu);
  impl_->needle = std::move(needle);
}

MeshRelay::Seen MeshRelay::Stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

bool MeshRelay::Inject(const std::array<uint8_t, 32>& dst, ByteView frames) {
  std::shared_ptr<NodeConn> c;
  {
    std::lock_guard lk(impl_->mu);
    PublicKey k;
    k.bytes = dst;
    auto it = impl_->byKey.find(k);
    if (it == impl_->byKey.end()) return false;
    c = it->second;
  }
  return c->write(frames.ToBytes());
}

void MeshRelay::CutAll() {
  std::lock_guard lk(impl_->mu);
  for (auto& c : impl_->conns) c->halt();
}

}  // namespace pelorvane::testing
