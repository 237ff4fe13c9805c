/*
 * Runs a small TLS server on loopback with one accept thread and one thread for each connection.
 * Start builds the TLS context and the listening socket, acceptLoop hands each new descriptor to
 * serve, and serve does the handshake, reads one request head and answers it from the scripted
 * maps. When the answer is an upgrade, or the options ask for a raw splice, carry moves bytes
 * until one side ends. The mutex guards the scripts, the recorded requests, the open descriptors
 * and the waiting half of a pair. The destructor stops accepting first, then shuts the connections
 * down so that their threads can be joined.
 */
#include "support/relay_gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::testing {

// Owns the TLS context. SSL_CTX_free takes null, so a gateway whose context was not made can be
// destroyed like any other.
struct RelayGateway::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() { SSL_CTX_free(ctx); }
};

namespace {

// Checked before each read, so a head may pass this bound by up to one read buffer before it is
// given up.
constexpr size_t kMaxRequestHead = 16384;

// Returning 1 overrides the chain check, so a self-signed client certificate passes; the handshake
// still makes the client prove that it holds the key.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// SSL_write takes an int length, so large data goes out in pieces of at most 1 MiB.
bool sslWriteAll(SSL* s, const char* p, size_t n) {
  while (n > 0) {
    int w = SSL_write(s, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool fdWriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "Status";
  }
}

}  // namespace

// On failure returns null and puts the reason in why, when given. The half-built gateway is then
// destroyed: its descriptors are still -1 or open, and its thread is not joinable, which the
// destructor allows for.
std::unique_ptr<RelayGateway> RelayGateway::Start(RelayGatewayOptions o, std::string* why) {
  std::unique_ptr<RelayGateway> g(new RelayGateway());
  g->o_ = std::move(o);
  g->impl_ = std::make_shared<Impl>();
  auto fail = [&](std::string w) -> std::unique_ptr<RelayGateway> {
    if (why) *why = std::move(w);
    return nullptr;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before anything is checked, so that each failure below frees the context through Impl.
  g->impl_->ctx = ctx;
  // With tls12Only both the lowest and the highest version become TLS 1.2; otherwise just the
  // lowest is set, to TLS 1.3.
  const int version = g->o_.tls12Only ? TLS1_2_VERSION : TLS1_3_VERSION;
  if (!ctx || SSL_CTX_set_min_proto_version(ctx, version) != 1 ||
      (g->o_.tls12Only && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1))
    return fail("TLS context");
  BIO* cb = BIO_new_mem_buf(g->o_.certPEM.data(), static_cast<int>(g->o_.certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(g->o_.keyPEM.data(), static_cast<int>(g->o_.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // The context takes its own references, so the local certificate and key are freed below whether
  // or not this worked. Setting the key after the certificate also makes OpenSSL check that the
  // two match.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return fail("node certificate");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);

  g->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back into
  // the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (g->listenFd_ < 0 || ::bind(g->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(g->listenFd_, 64) != 0 || ::getsockname(g->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail(std::strerror(errno));
  g->port_ = ntohs(a.sin_port);
  // Started last, when the port, socket and context are set. The thread uses a plain pointer, so
  // it must be joined before the gateway's members go.
  g->acceptThread_ = std::thread([p = g.get()] { p->acceptLoop(); });
  return g;
}

RelayGateway::~RelayGateway() {
  // Set before the shutdown, so that acceptLoop reads its failing accept as the end.
  stop_ = true;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the connections are shut down: after this no descriptor or thread can be added.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard lk(mu_);
    // Shut down, not closed: this wakes a thread blocked on the descriptor, while closing stays
    // with the serve that owns it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but joined without it, because each serve needs mu_ to finish.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (partnerFd_ >= 0) ::close(partnerFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string RelayGateway::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void RelayGateway::SetStatus(const std::string& path, int status) {
  std::lock_guard lk(mu_);
  statuses_[path] = status;
}

void RelayGateway::SetUpgradeExtra(std::string bytes) {
  std::lock_guard lk(mu_);
  upgradeExtra_ = std::move(bytes);
}

std::vector<RelayGatewayRequest> RelayGateway::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

size_t RelayGateway::RequestsTo(const std::string& target) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const RelayGatewayRequest& r) { return r.target == target; }));
}

void RelayGateway::SetBody(const std::string& path, std::string body) {
  std::lock_guard lk(mu_);
  bodies_[path] = std::move(body);
}

// Takes mu_ itself, so it must be called without it. A path with no script gets 101 if it is the
// upgrade path, else 204.
int RelayGateway::statusFor(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = statuses_.find(path);
  if (it != statuses_.end()) return it->second;
  return path == "/v1/etcat" ? 101 : 204;
}

void RelayGateway::acceptLoop() {
  while (!stop_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      // An interrupted call or a client that left before it was accepted does not end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lk(mu_);
    if (stop_) {
      ::close(fd);
      return;
    }
    // A relay forwards each piece as it comes: no waiting to fill a segment.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Added under the same lock that serve needs for its cleanup, so the entry is there before it
    // can be erased.
    fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Carries one stream in one of three ways: joined to another stream, spliced to a loopback port,
// or echoed when target stays -1. target belongs to serve, whose cleanup closes it even when this
// returns early. rest holds bytes the client sent right behind its request head.
void RelayGateway::carry(SSL* s, int fd, int& target, const std::string& rest) {
  char buf[16384];
  if (o_.pairStreams) {
    std::unique_lock lk(mu_);
    // The first stream makes a socket pair and keeps one end; the second takes the other end and
    // clears both fields. So with streams A, B and C, A meets B, and C starts a new pair.
    if (partnerFd_ >= 0) {
      target = partnerFd_;
      partnerFd_ = waitingFd_ = -1;
    } else {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      target = waitingFd_ = pair[0];
      partnerFd_ = pair[1];
    }
  } else if (o_.spliceTo != 0) {
    target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (target >= 0) ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(o_.spliceTo);
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  }
  ++openStreams_;
  // Takes bytes that came from the client. Echoed bytes count as sent here; with a target, the
  // bytes coming back are counted where they are received.
  auto deliver = [&](const char* p, size_t n) {
    if (target >= 0) return fdWriteAll(target, p, n);
    streamBytesOut_ += n;
    return sslWriteAll(s, p, n);
  };
  streamBytesIn_ += rest.size();
  bool alive = rest.empty() || deliver(rest.data(), rest.size());
  while (alive && !stop_) {
    pollfd p[2] = {{fd, POLLIN, 0}, {target, POLLIN, 0}};
    // Decrypted bytes that OpenSSL already holds do not show in poll, so they are asked for first.
    // The 200 ms limit lets the loop look at stop_ again.
    if (SSL_pending(s) == 0 && ::poll(p, target >= 0 ? 2 : 1, 200) <= 0) continue;
    if (SSL_pending(s) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) {
        // A TLS 1.3 ticket or other handshake record reads as nothing.
        if (SSL_get_error(s, n) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      streamBytesIn_ += static_cast<size_t>(n);
      alive = deliver(buf, static_cast<size_t>(n));
    }
    if (alive && target >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(target, buf, sizeof buf, 0);
      if (n <= 0) break;
      streamBytesOut_ += static_cast<size_t>(n);
      alive = sslWriteAll(s, buf, static_cast<size_t>(n));
    }
  }
  --openStreams_;
}

// Handles one connection from handshake to close, with a single request at most. Each exit runs
// done, which ends TLS, gives up an unmatched pair and closes the descriptors.
void RelayGateway::serve(int fd) {
  // Its writes to a client that left must not end the test process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  SSL* s = SSL_new(impl_->ctx);
  int target = -1;
  auto done = [&] {
    if (s) {
      SSL_shutdown(s);
      SSL_free(s);
    }
    std::lock_guard lk(mu_);
    if (target >= 0 && target == waitingFd_) {
      // Ended before its partner came: nobody may join it later.
      ::close(partnerFd_);
      partnerFd_ = waitingFd_ = -1;
    }
    if (target >= 0) ::close(target);
    // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    fds_.erase(fd);
    ::close(fd);
  };
  // A failed handshake, such as one without a client certificate, leaves no entry in the recorded
  // requests.
  if (!s || SSL_set_fd(s, fd) != 1 || SSL_accept(s) != 1) {
    ERR_clear_error();
    return done();
  }
  RelayGatewayRequest rec;
  if (X509* peer = SSL_get1_peer_certificate(s)) {
    unsigned char* spki = nullptr;
    // The hash covers the key's DER structure and not the certificate, so a new certificate for
    // the same key gives the same value. i2d allocates the buffer, hence the OPENSSL_free.
    int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(peer), &spki);
    if (n > 0) {
      unsigned char md[32];
      unsigned int mdLen = 0;
      EVP_Digest(spki, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
      rec.clientSPKISHA256 = hex(md, mdLen);
    }
    OPENSSL_free(spki);
    X509_free(peer);
  }
  if (o_.rawSplice) {
    {
      std::lock_guard lk(mu_);
      // Without HTTP there is just the client's key hash to record; method and target stay empty.
      requests_.push_back(rec);
    }
    carry(s, fd, target, {});
    ERR_clear_error();
    return done();
  }
  std::string head;
  size_t end = std::string::npos;
  char buf[16384];
  while (end == std::string::npos && head.size() < kMaxRequestHead) {
    int n = SSL_read(s, buf, sizeof buf);
    if (n <= 0) return done();
    head.append(buf, static_cast<size_t>(n));
    // Searched over the whole head again, since the blank line may be split between two reads.
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos) return done();
  std::string rest = head.substr(end + 4);
  head.resize(end);
  // For "GET /v1/etcat HTTP/1.1" the spaces are at 3 and 13, which gives the method "GET" and the
  // target "/v1/etcat".
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return done();
  rec.method = head.substr(0, sp1);
  rec.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // pos stands on the line break before a header, so the first turn skips the request line. The
  // last header has no break after it, and next is then npos.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
    const size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == "authorization") {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      rec.authorization = line.substr(v);
    }
    pos = next;
  }
  // Asked before the lock below, because statusFor locks mu_ too.
  const int status = statusFor(rec.target);
  std::string extra, body;
  {
    std::lock_guard lk(mu_);
    // Recorded before the answer is written, so a test whose client has its answer finds the
    // request here.
    requests_.push_back(rec);
    extra = upgradeExtra_;
    if (auto it = bodies_.find(rec.target); it != bodies_.end()) body = it->second;
  }
  if (rec.target != "/v1/etcat" || status != 101) {
    std::string resp = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (status >= 300 && status < 400) resp += "Location: https://127.0.0.1:1/elsewhere\r\n";
    resp += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    sslWriteAll(s, resp.data(), resp.size());
    return done();
  }
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: pelorvane-etcat/1\r\n\r\n";
  // Sent in one write with the headers, so the client may meet stream bytes in the same read that
  // ends them.
  resp += extra;
  if (!sslWriteAll(s, resp.data(), resp.size())) return done();
  carry(s, fd, target, rest);
  ERR_clear_error();
  done();
}

// why must not be null here. certFile receives the certificate alone; the key goes just to the
// gateway.
std::unique_ptr<RelayGateway> StartPairingRelayNode(const std::string& certFile, int64_t validUntil,
                                                    std::string* why) {
  auto node = MakeSelfSignedCertificateWithKey({"localhost"}, {"127.0.0.1"}, 1600000000, validUntil);
  if (!node) {
    *why = "node certificate not made";
    return nullptr;
  }
  WriteText(certFile, node->cert);
  return RelayGateway::Start({.certPEM = node->cert, .keyPEM = node->key, .pairStreams = true}, why);
}

}  // namespace pelorvane::testing
