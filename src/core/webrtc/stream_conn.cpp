/*
 * Opens TCP and TLS client connections on non-blocking sockets and gives them blocking reads and
 * writes that end when a Context ends or another thread closes the connection. DialTcp makes the
 * socket; the TLS dialers prepare an SSL_CTX and pass both to tlsOver, which returns the wrapped
 * connection after the handshake. Socket calls are tried first, and the connection's FdWaiter
 * polls only when they would block. StreamWriteQueue sits on top: Write puts frames in a bounded
 * channel and Run drains it, so nothing is sent unless a task is inside Run.
 */
#include "core/webrtc/stream_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace pelorvane::core::webrtc {

// Kept apart from the closed-connection error so that a sender can tell a refused frame from a
// dead stream.
const Error ErrStreamQueueFull("stream write queue full");

namespace {

// A non-blocking fd with a close eventfd; waits honour a Context.
class FdWaiter {
 public:
  FdWaiter() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FdWaiter() {
    if (wake_ >= 0) ::close(wake_);
  }
  // Nothing reads wake_ back, so one Wake is permanent: the counter stays above zero and later
  // calls to Wait return the closed error at once, for reader and writer alike.
  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  // Waits for events on fd; error when closed, ctx ends or its deadline passes.
  Status Wait(const Context& ctx, int fd, short events) {
    // Each call has its own eventfd for the context, because a reader and a writer may wait at the
    // same time under different contexts.
    int ctxWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ctxWake < 0) return Failf("eventfd: {}", std::strerror(errno));
    uint64_t id = ctx.OnDone([ctxWake] {
      uint64_t one = 1;
      (void)!::write(ctxWake, &one, sizeof one);
    });
    // poll gets no timeout, so a deadline can end the wait only through the callback that writes
    // to ctxWake.
    pollfd p[3] = {{fd, events, 0}, {wake_, POLLIN, 0}, {ctxWake, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 3, -1);
    } while (r < 0 && errno == EINTR);
    // The callback goes before the descriptor it writes to; in the other order it could write to a
    // number the system has already reused.
    ctx.RemoveOnDone(id);
    ::close(ctxWake);
    // Closing outranks the context, and both outrank readiness. Ok only means that the call is
    // worth repeating: a socket error or hang-up ends the poll too and shows up in the caller's
    // next socket call.
    if (p[1].revents) return Fail("connection closed");
    if (ctx.Done()) return Fail(ctx.Err());
    return Ok();
  }

 private:
  int wake_;
};

// Writers take turns on writeMu_ while Read takes no lock, so a stalled write does not hold up the
// reader. closed_ is tested before each socket call, and waiter_ reaches a thread that is already
// polling.
class TcpConn : public StreamConn {
 public:
  explicit TcpConn(int fd) : fd_(fd) {}
  ~TcpConn() override {
    Close();
    ::close(fd_);
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    for (;;) {
      if (closed_) return Fail("connection closed");
      // buf must not be empty: recv would return 0 for it, which is taken below as the end of the
      // stream.
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return size_t(n);
      if (n == 0) return Fail("connection closed by peer");
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Failf("tcp read: {}", std::strerror(errno));
      if (auto s = waiter_.Wait(ctx, fd_, POLLIN); !s) return Fail(s.error());
    }
  }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> d) override {
    // Held for the whole buffer, waits included, so that partial sends of two callers cannot
    // interleave. After an error some of the data may already be out, and the result does not say
    // how much.
    std::lock_guard lk(writeMu_);
    size_t off = 0;
    while (off < d.size()) {
      if (closed_) return Fail("connection closed");
      ssize_t n = ::send(fd_, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += size_t(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return Failf("tcp write: {}", std::strerror(errno));
      if (auto s = waiter_.Wait(ctx, fd_, POLLOUT); !s) return s;
    }
    return Ok();
  }
  // Shuts the socket down but leaves the descriptor open until the destructor, so a thread still
  // inside Read or WriteAll cannot end up using a number given to another file. closed_ is set
  // before Wake so that a woken thread finds it set.
  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    waiter_.Wake();
  }
  std::string Protocol() const override { return "tcp"; }
  int fd() const { return fd_; }
  FdWaiter& waiter() { return waiter_; }
  bool closed() const { return closed_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex writeMu_;
  FdWaiter waiter_;
};

// A socket BIO that sends with MSG_NOSIGNAL: OpenSSL's own writes with
// write(2), and a peer that closed its end would raise SIGPIPE.
bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // The retry flag makes SSL_get_error answer WANT_WRITE; without it a full socket buffer would
  // look like a fatal error in TlsConn::io.
  if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}
int bioRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), out, static_cast<size_t>(len), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}
// OpenSSL flushes the BIO during the handshake and takes 0 as failure, so a flush must report 1
// although nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH || cmd == BIO_CTRL_DUP ? 1 : 0; }
int bioCreate(BIO* b) {
  // OpenSSL refuses to read or write through a BIO whose init flag is not set.
  BIO_set_init(b, 1);
  return 1;
}
BIO* newSocketBio(int fd) {
  // Built on first use and kept for the life of the process; C++ makes the initialisation of a
  // local static thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "pelorvane socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  // The descriptor travels inside the data pointer and bioFd turns it back. No destroy callback is
  // set, so freeing the BIO leaves the socket open for TcpConn to close.
  if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// Reports the oldest queued error and drops the rest, so that they cannot affect a later
// SSL_get_error on this thread.
std::string sslError() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Owns the TCP connection, the SSL object and its context. The destructor frees the SSL object
// before tcp_ goes, so the descriptor outlives the BIO that refers to it. mu_ covers one SSL call
// and writeMu_ a whole WriteAll; writeMu_ is taken first.
class TlsConn : public StreamConn {
 public:
  TlsConn(std::unique_ptr<TcpConn> tcp, SSL_CTX* ctx, SSL* ssl) : tcp_(std::move(tcp)), ctx_(ctx), ssl_(ssl) {}
  ~TlsConn() override {
    Close();
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // Runs one SSL call under the lock, waiting outside it while the call wants I/O.
  template <typename F>
  Result<int> io(const Context& ctx, F&& f) {
    for (;;) {
      if (tcp_->closed()) return Fail("connection closed");
      int r, err, sys;
      {
        std::lock_guard lk(mu_);
        // SSL_get_error also looks at this thread's error queue, so stale entries must go before
        // the call. It runs under the same lock, before another thread's call can change the state
        // of ssl_.
        ERR_clear_error();
        errno = 0;
        r = f();
        sys = errno;
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      if (err == SSL_ERROR_NONE) return r;
      // OpenSSL picks the direction, not the caller: SSL_read may need to write and SSL_write to
      // read. mu_ is free by now, so a reader waiting for data does not block writers.
      short ev;
      if (err == SSL_ERROR_WANT_READ) ev = POLLIN;
      else if (err == SSL_ERROR_WANT_WRITE) ev = POLLOUT;
      else if (err == SSL_ERROR_ZERO_RETURN) return Fail("connection closed by peer");
      else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
        return Failf("tls: {}", sys ? std::strerror(sys) : "connection closed by peer");
      else return Failf("tls: {}", sslError());
      if (auto s = tcp_->waiter().Wait(ctx, tcp_->fd(), ev); !s) return Fail(s.error());
    }
  }
  Status Handshake(const Context& ctx) {
    auto r = io(ctx, [&] { return SSL_connect(ssl_); });
    if (!r) return Fail(Error::Wrap(r.error(), "tls handshake"));
    return Ok();
  }
  Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    auto r = io(ctx, [&] { return SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30))); });
    if (!r) return Fail(r.error());
    return size_t(*r);
  }
  Status WriteAll(const Context& ctx, std::span<const uint8_t> d) override {
    std::lock_guard lk(writeMu_);
    size_t off = 0;
    while (off < d.size()) {
      // After WANT_READ or WANT_WRITE, SSL_write must be repeated with the same arguments. That
      // holds because off moves only on success and writeMu_ keeps other writers out. Pieces are
      // at most 1 MiB, so 2.5 MiB goes out as 1, 1 and 0.5.
      auto r = io(ctx, [&] { return SSL_write(ssl_, d.data() + off, int(std::min<size_t>(d.size() - off, 1 << 20))); });
      if (!r) return Fail(r.error());
      off += size_t(*r);
    }
    return Ok();
  }
  // Sends no TLS close_notify, so it needs neither mu_ nor room in the socket buffer and works
  // while another thread is inside io.
  void Close() override { tcp_->Close(); }
  std::string Protocol() const override { return "tls"; }

 private:
  std::unique_ptr<TcpConn> tcp_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::mutex mu_;
  std::mutex writeMu_;
};

}  // namespace

StreamWriteQueue::StreamWriteQueue(std::shared_ptr<StreamConn> conn, size_t maxBytes, Duration writeLimit)
    : conn_(std::move(conn)), maxBytes_(maxBytes), writeLimit_(writeLimit), frames_(1 << 16) {}

Status StreamWriteQueue::Write(std::span<const uint8_t> frame) {
  // Space is reserved before the test, so concurrent callers cannot pass the bound together. With
  // a bound of 1048576 and 1048000 bytes queued, a 600-byte frame makes 1048600 and is refused,
  // and its reservation is taken back.
  if (queued_.fetch_add(frame.size()) + frame.size() > maxBytes_) {
    queued_ -= frame.size();
    return Fail(ErrStreamQueueFull);
  }
  if (!frames_.TrySend(std::vector<uint8_t>(frame.begin(), frame.end()))) {
    queued_ -= frame.size();
    return frames_.Closed() ? Fail("connection closed") : Fail(ErrStreamQueueFull);
  }
  return Ok();
}

void StreamWriteQueue::Run() {
  while (auto f = frames_.Recv()) {
    // A frame stops counting once it is taken out, so the one being written is not part of the
    // bound.
    queued_ -= f->size();
    // The limit starts anew for each frame, when its write begins rather than when it was queued.
    auto [wctx, cancel] = WithTimeout(Context::Background(), writeLimit_);
    ScopedCancel guard(cancel);
    if (!conn_->WriteAll(wctx, *f)) break;
  }
  // After a failed write the channel is still open; closing it makes later Write calls fail
  // instead of filling a queue that nobody drains.
  frames_.Close();
  conn_->Close();
}

void StreamWriteQueue::Close() { frames_.Close(); }

Result<std::unique_ptr<StreamConn>> DialTcp(const Context& ctx, const SocketAddress& to) {
  if (!to.Valid()) return Fail("tcp dial: no address");
  int fd = ::socket(to.ip.IsV4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("tcp socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Owns fd from here on, so the error returns below close it too.
  auto conn = std::make_unique<TcpConn>(fd);
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(&ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Failf("tcp connect {}: {}", to.ToString(), std::strerror(errno));
    if (auto s = conn->waiter().Wait(ctx, fd, POLLOUT); !s)
      return Fail(Error::Wrap(s.error(), "tcp connect " + to.ToString()));
    // Writability only says that the attempt is over; SO_ERROR tells how it ended, with 0 for
    // success.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err) return Failf("tcp connect {}: {}", to.ToString(), std::strerror(err));
  }
  return std::unique_ptr<StreamConn>(std::move(conn));
}

namespace {

// Wraps a connected TCP stream in TLS over a context made by the caller
// (taken over here) and completes the handshake.
Result<std::unique_ptr<StreamConn>> tlsOver(const Context& ctx, std::unique_ptr<TcpConn> plain, SSL_CTX* sctx,
                                            const std::string& host) {
  // sctx must be freed by hand until conn takes it; after that conn's destructor releases socket,
  // SSL object and context, also when the handshake fails.
  SSL* ssl = SSL_new(sctx);
  if (!ssl) {
    SSL_CTX_free(sctx);
    return Failf("tls: {}", sslError());
  }
  BIO* bio = newSocketBio(plain->fd());
  if (!bio) {
    SSL_free(ssl);
    SSL_CTX_free(sctx);
    return Failf("tls: {}", sslError());
  }
  // Passing one BIO for both directions hands over a single reference, which SSL_free drops.
  SSL_set_bio(ssl, bio, bio);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (IpAddress::Parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // Server name indication carries DNS names only, so it is not sent for a literal address.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // A wildcard must fill a whole label: *.example.com can match, w*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  auto conn = std::make_unique<TlsConn>(std::move(plain), sctx, ssl);
  if (auto s = conn->Handshake(ctx); !s) return Fail(s.error());
  return std::unique_ptr<StreamConn>(std::move(conn));
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Adds the PEM certificates of text to the store; false when none is read.
bool addRoots(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  int added = 0;
  // The loop ends at the first block that cannot be read, which is also how the end of the text
  // shows. That leaves an error in the queue, hence the clearing below. The store holds its own
  // reference, so x is freed either way.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();
  return added > 0;
}

// Loads the first certificate of certPEM and the private key, then checks that they belong
// together. The context keeps its own references, so both are freed here; the free calls accept
// null after a failed read.
bool useIdentity(SSL_CTX* sctx, const std::string& certPEM, const std::string& keyPEM) {
  std::unique_ptr<BIO, BioDeleter> cb(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  std::unique_ptr<BIO, BioDeleter> kb(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  if (!cb || !kb) return false;
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  const bool ok = cert && key && SSL_CTX_use_certificate(sctx, cert) == 1 && SSL_CTX_use_PrivateKey(sctx, key) == 1 &&
                  SSL_CTX_check_private_key(sctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

Result<std::unique_ptr<StreamConn>> NetDialer::Dial(const Context& ctx, const DialTarget& target) {
  auto tcp = DialTcp(ctx, target.address);
  if (!tcp || !target.tls) return tcp;
  // DialTcp creates nothing but TcpConn, which makes this downcast valid; a change of that type
  // must be matched here and in DialPinnedTls.
  std::unique_ptr<TcpConn> plain(static_cast<TcpConn*>(tcp->release()));
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return Failf("tls: {}", sslError());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(sctx);
  if (!options_.caFile.empty() && SSL_CTX_load_verify_locations(sctx, options_.caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(sctx);
    return Failf("tls: load CA file: {}", sslError());
  }
  std::string host = target.host.empty() ? target.address.ip.ToString() : target.host;
  return tlsOver(ctx, std::move(plain), sctx, host);
}

Result<std::unique_ptr<StreamConn>> DialPinnedTls(const Context& ctx, const SocketAddress& to,
                                                  const PinnedTlsOptions& options) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_client_method());
  if (!sctx) return Failf("tls: {}", sslError());
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(sctx);
  // Lets a certificate in the store end the chain even if it is not self-signed. The system roots
  // are not loaded, so only rootPEM counts.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  // Done before dialling, so unusable PEM text fails without opening a connection.
  if (!addRoots(store, options.rootPEM) || !useIdentity(sctx, options.certPEM, options.keyPEM)) {
    SSL_CTX_free(sctx);
    return Fail("tls: pinned set-up failed");
  }
  auto tcp = DialTcp(ctx, to);
  if (!tcp) {
    SSL_CTX_free(sctx);
    return Fail(tcp.error());
  }
  std::unique_ptr<TcpConn> plain(static_cast<TcpConn*>(tcp->release()));
  const std::string host = options.serverName.empty() ? to.ip.ToString() : options.serverName;
  return tlsOver(ctx, std::move(plain), sctx, host);
}

}  // namespace pelorvane::core::webrtc
