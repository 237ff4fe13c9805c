/*
 * Runs one thread that accepts connections one after another, reads once from each and closes it.
 * Start fills an Impl step by step and launches the thread last, so the thread sees finished
 * fields. An eventfd tells the thread to end, and the Impl destructor cleans up after a full run
 * as well as after a Start that failed half way.
 */
#include "support/closing_server.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_certs.h"

namespace pelorvane::testing {

struct ClosingServer::Impl {
  int listenFd = -1;
  int wakeFd = -1;
  uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::string dir, caFile;
  // Raised by the server thread while the test's thread reads it, hence atomic.
  std::atomic<int> closed{0};
  std::thread thread;

  ~Impl() {
    if (wakeFd >= 0) {
      uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
    // Joined before anything is released, because the thread still uses both descriptors and ctx.
    if (thread.joinable()) thread.join();
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
    SSL_CTX_free(ctx);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }

  // One connection: the handshake, the first bytes, then the close.
  void serve(int fd) {
    // Limits each blocking read or write to 5 seconds. A silent client would otherwise hold up
    // later connections and the join in the destructor.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    char buf[4096];
    if (ctx) {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) (void)SSL_read(ssl, buf, sizeof buf);
      // Frees the session without sending a TLS close_notify. The descriptor stays open, as
      // SSL_set_fd does not hand over its ownership.
      SSL_free(ssl);
    } else {
      (void)::recv(fd, buf, sizeof buf, 0);
    }
    // A FIN first, then (with the client's bytes unread) a reset: the
    // client's next write fails with EPIPE, the case that raises SIGPIPE.
    ::shutdown(fd, SHUT_WR);
    // Counted after the FIN and just before the close; a connection whose handshake failed counts
    // too.
    ++closed;
    ::close(fd);
  }

  void run() {
    // Its own writes to a client that left must not end the test process.
    sigset_t set;
    // Blocked for this thread only, so SIGPIPE in the test's own threads keeps its effect.
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Looked at before the listener, so a stop wins over waiting connections.
      if (p[1].revents) return;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
};

std::unique_ptr<ClosingServer> ClosingServer::Start(bool tls, std::string* why) {
  auto fail = [&](const char* msg) -> std::unique_ptr<ClosingServer> {
    // Returning drops s, whose destructor releases whatever has been set up so far.
    if (why) *why = msg;
    return nullptr;
  };
  std::unique_ptr<ClosingServer> s(new ClosingServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  if (tls) {
    auto pem = MakeTestCertificates();
    if (!pem) return fail("cannot make the test certificates");
    std::string tmpl = (std::filesystem::temp_directory_path() / "pv_closing_server_XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail("cannot make a temporary folder");
    // Set only once mkdtemp has made the folder, since the destructor deletes whatever dir names.
    im.dir = tmpl;
    im.caFile = im.dir + "/ca.pem";
    std::ofstream(im.caFile) << pem->caCert;
    im.ctx = SSL_CTX_new(TLS_server_method());
    // The BIOs read straight from pem's memory, so pem has to outlive them.
    BIO* cb = BIO_new_mem_buf(pem->serverCert.data(), static_cast<int>(pem->serverCert.size()));
    BIO* kb = BIO_new_mem_buf(pem->serverKey.data(), static_cast<int>(pem->serverKey.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    bool ok = im.ctx && cert && key && SSL_CTX_use_certificate(im.ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(im.ctx, key) == 1;
    // The context holds its own references to the certificate and key, so ours can go on success
    // and on failure; these calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) return fail("TLS set-up failed");
  }
  im.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  im.wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (im.listenFd < 0 || im.wakeFd < 0) return fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, which getsockname then writes back into a.
  if (::bind(im.listenFd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(im.listenFd, 16) != 0 ||
      ::getsockname(im.listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail("listen on 127.0.0.1");
  im.port = ntohs(a.sin_port);
  // The reference stays valid when s is moved to the caller, because Impl lives on the heap.
  im.thread = std::thread([&im] { im.run(); });
  return s;
}

ClosingServer::~ClosingServer() = default;
uint16_t ClosingServer::port() const { return impl_->port; }
const std::string& ClosingServer::caFile() const { return impl_->caFile; }
int ClosingServer::Closed() const { return impl_->closed.load(); }

}  // namespace pelorvane::testing
