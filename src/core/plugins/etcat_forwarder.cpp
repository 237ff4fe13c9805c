/*
 * Carries connections made to a loopback port on to the gateway, each over its own TLS 1.3
 * connection. Listen prepares the TLS context and the acceptor, then starts one thread that runs
 * the io_context. Each accepted socket becomes a Forward, which resolves, connects, shakes hands,
 * sends the upgrade request, reads the reply and then copies bytes both ways; a failure at any
 * step goes to end(). Forwards and the closing flag belong to that thread and need no lock, while
 * the atomic count serves callers elsewhere. Close posts the shutdown to the thread and joins it,
 * so it must not be called from the ticket or active callbacks, which run there.
 */
#include "core/plugins/etcat_forwarder.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace pelorvane::core {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kDialLimit = std::chrono::seconds(4);
constexpr auto kHandshakeLimit = std::chrono::seconds(5);
constexpr auto kUpgradeLimit = std::chrono::seconds(4);
// Must stay at least kMaxEtcatUpgradeReplyBytes, because readReply borrows the down buffer for up
// to that many bytes.
constexpr size_t kCopyBuffer = 16384;

bool isIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Refuses control characters, CR and LF among them, so a ticket cannot end its header line and
// begin another. The casts matter where char is signed: a byte above 0x7f would otherwise be
// negative and count as below 0x20.
bool headerSafe(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

}  // namespace

// Starts again from the first byte on each call, so the caller passes everything received so far
// and keeps no parser state. For "HTTP/1.1 101" followed by two CRLFs the result is status 101 and
// headerBytes 16 (12 + 2 + 2).
Result<std::optional<EtcatUpgradeReply>> parseEtcatUpgradeReply(std::string_view buffered) {
  // Bytes past the limit are not looked at, so a header block must end within the first 4,096
  // bytes however much is buffered.
  const std::string_view window = buffered.substr(0, kMaxEtcatUpgradeReplyBytes);
  size_t pos = 0;
  bool first = true;
  int status = 0;
  while (true) {
    const size_t nl = window.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (window.size() >= kMaxEtcatUpgradeReplyBytes) return Fail("etcat upgrade reply too large");
      return std::optional<EtcatUpgradeReply>();
    }
    std::string_view line = window.substr(pos, nl - pos);
    // A line may end in CRLF or in LF alone.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (first) {
      // "HTTP/1.x NNN[ reason]"
      if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ')
        return Fail("malformed etcat upgrade reply");
      status = 0;
      for (size_t i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9') return Fail("malformed etcat upgrade reply");
        status = status * 10 + (line[i] - '0');
      }
      // Without this a four-digit status such as "1015" would pass as 101.
      if (line.size() > 12 && line[12] != ' ') return Fail("malformed etcat upgrade reply");
      first = false;
      continue;
    }
    if (line.empty()) return std::optional<EtcatUpgradeReply>(EtcatUpgradeReply{status, pos});
    const size_t colon = line.find(':');
    // A header needs a colon after at least one character; names and values are not examined
    // further.
    if (colon == 0 || colon == std::string_view::npos) return Fail("malformed etcat upgrade reply");
  }
}

struct EtcatForwarder::Impl : std::enable_shared_from_this<Impl> {
  struct Forward;

  Options opts;
  asio::io_context io;
  // Keeps run() from returning while no operation is pending; closeAll drops it so that the thread
  // can finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{io};
  ssl::context sslctx{ssl::context::tls_client};
  // Owns each live Forward. Membership also decides the count: end() subtracts one only when it
  // really removed an entry.
  std::set<std::shared_ptr<Forward>> forwards;  // on the io thread only
  std::atomic<size_t> count{0};
  uint16_t port = 0;
  std::thread thread;
  std::mutex closeMu;
  bool closing = false;  // on the io thread only
  bool closed = false;   // under closeMu

  struct Forward : std::enable_shared_from_this<Forward> {
    Impl& owner;
    // Keeps owner valid for as long as the Forward exists. Together with the forwards set this is
    // a reference cycle, broken when end() takes the Forward out of the set.
    std::shared_ptr<Impl> keep;
    tcp::socket local;
    tcp::resolver resolver;
    ssl::stream<tcp::socket> remote;
    asio::steady_timer timer;
    std::string reply;
    std::array<char, kCopyBuffer> up{};
    std::array<char, kCopyBuffer> down{};
    // A member because async_write only refers to the bytes, which must outlive upgrade().
    std::string request;
    bool ended = false;

    Forward(Impl& o, tcp::socket s)
        : owner(o), keep(o.shared_from_this()), local(std::move(s)), resolver(o.io), remote(o.io, o.sslctx),
          timer(o.io) {}

    void deadline(std::chrono::steady_clock::duration d) { deadlineAt(std::chrono::steady_clock::now() + d); }

    // Setting a new expiry cancels the wait before it, whose handler then gets an error and does
    // nothing, so one timer serves the successive stages.
    void deadlineAt(std::chrono::steady_clock::time_point at) {
      timer.expires_at(at);
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->end();
      });
    }

    void start() {
      deadline(kDialLimit);
      resolver.async_resolve(
          owner.opts.dialHost, std::to_string(owner.opts.dialPort),
          tcp::resolver::numeric_service,
          [self = shared_from_this()](const boost::system::error_code& ec, const tcp::resolver::results_type& r) {
            // The ended test is needed besides ec: a completion may already be queued with success
            // when end() closes the sockets.
            if (ec || self->ended) return self->end();
            asio::async_connect(self->remote.next_layer(), r,
                                [self](const boost::system::error_code& ec2, const tcp::endpoint&) {
                                  if (ec2 || self->ended) return self->end();
                                  self->handshake();
                                });
          });
    }

    // The timer still holds start + 4 s, so the new deadline is start + 5 s. A dial that took 1.5
    // s leaves 3.5 s for the handshake.
    void handshake() {
      // The dial used part of the handshake's 5 seconds.
      deadlineAt(timer.expiry() + (kHandshakeLimit - kDialLimit));
      SSL* s = remote.native_handle();
      const std::string& host = owner.opts.tls.serverHost;
      X509_VERIFY_PARAM* param = SSL_get0_param(s);
      bool ok;
      // An IP literal is matched against the certificate's IP entries and sends no server name,
      // since SNI carries host names only. A name is both sent and checked.
      if (isIP(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
      } else {
        ok = SSL_set_tlsext_host_name(s, host.c_str()) == 1 &&
             X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      }
      if (!ok) return end();
      remote.async_handshake(ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->ended) return self->end();
        self->upgrade();
      });
    }

    void upgrade() {
      // One limit covers sending the request and all reads of the reply, because readReply does
      // not set the timer again.
      deadline(kUpgradeLimit);
      // Asked for at this point in each forward, so a ticket renewed since Listen is the one used.
      // A missing callback or an empty ticket ends the forward.
      const std::string ticket = owner.opts.ticket ? owner.opts.ticket() : std::string();
      if (ticket.empty() || !headerSafe(ticket)) return end();
      const bool v6 = owner.opts.dialHost.find(':') != std::string::npos;
      std::string hostHeader = v6 ? "[" + owner.opts.dialHost + "]" : owner.opts.dialHost;
      // The default port is left out: host "gw" gives "gw" on 443 and "gw:8443" on 8443.
      if (owner.opts.dialPort != 443) hostHeader += ":" + std::to_string(owner.opts.dialPort);
      request = "GET /v1/etcat HTTP/1.1\r\nHost: " + hostHeader + "\r\nAuthorization: Bearer " + ticket +
                "\r\nConnection: Upgrade\r\nUpgrade: pelorvane-etcat/1\r\n\r\n";
      asio::async_write(remote, asio::buffer(request),
                        [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                          // The request holds the ticket, so it is overwritten before the error
                          // check, on success and failure alike.
                          std::fill(self->request.begin(), self->request.end(), '\0');
                          if (ec || self->ended) return self->end();
                          self->readReply();
                        });
    }

    void readReply() {
      // The size never reaches 0: once reply holds 4,096 bytes the parser either finds the end or
      // fails. With 1,000 bytes held, at most 3,096 more are read.
      remote.async_read_some(asio::buffer(down.data(), kMaxEtcatUpgradeReplyBytes - reply.size()),
                             [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                               if (ec || self->ended) return self->end();
                               self->reply.append(self->down.data(), n);
                               auto parsed = parseEtcatUpgradeReply(self->reply);
                               if (!parsed) return self->end();
                               if (!*parsed) return self->readReply();
                               if ((*parsed)->status != 101) return self->end();
                               // From here on the connection has no time limit and lasts until
                               // either side ends.
                               self->timer.cancel();
                               self->reply.erase(0, (*parsed)->headerBytes);
                               self->splice();
                             });
    }

    void splice() {
      // The upward copy can start at once. The downward one waits for the leftover bytes, since
      // two writes to local at the same time could mix their data.
      pumpUp();
      if (reply.empty()) return pumpDown();
      // Bytes that came with the reply go first.
      asio::async_write(local, asio::buffer(reply), [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
        if (ec || self->ended) return self->end();
        self->reply.clear();
        self->pumpDown();
      });
    }

    // The next read starts only after the whole write is done, so the buffer is free again and a
    // slow gateway slows the local sender. End of stream arrives as an error too.
    void pumpUp() {
      local.async_read_some(asio::buffer(up), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (ec || self->ended) return self->end();
        asio::async_write(self->remote, asio::buffer(self->up.data(), n),
                          [self](const boost::system::error_code& ec2, size_t) {
                            if (ec2 || self->ended) return self->end();
                            self->pumpUp();
                          });
      });
    }

    void pumpDown() {
      remote.async_read_some(asio::buffer(down), [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (ec || self->ended) return self->end();
        asio::async_write(self->local, asio::buffer(self->down.data(), n),
                          [self](const boost::system::error_code& ec2, size_t) {
                            if (ec2 || self->ended) return self->end();
                            self->pumpDown();
                          });
      });
    }

    // Either side ending ends both.
    void end() {
      // Closing the sockets makes pending handlers complete with errors and call end() again.
      if (ended) return;
      ended = true;
      boost::system::error_code ignored;
      timer.cancel();
      resolver.cancel();
      local.close(ignored);
      remote.next_layer().close(ignored);
      // Erasing may drop the set's reference, so this one keeps the object alive until the
      // function returns.
      auto self = shared_from_this();
      if (owner.forwards.erase(self) > 0) owner.count.fetch_sub(1);
    }
  };

  void accept() {
    acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
      if (ec) {
        // A closed acceptor ends the loop; after other errors accepting goes on.
        if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
        return self->accept();
      }
      const bool active = !self->opts.active || self->opts.active();
      // With a limit of 8, a ninth connection is accepted and closed at once, not left waiting in
      // the backlog.
      if (self->closing || !active || self->forwards.size() >= self->opts.maxConnections) {
        boost::system::error_code ignored;
        s.close(ignored);
      } else {
        auto f = std::make_shared<Forward>(*self, std::move(s));
        self->forwards.insert(f);
        self->count.fetch_add(1);
        f->start();
      }
      self->accept();
    });
  }

  void closeAll() {
    // Set first for an accept that has already completed and whose handler is still queued: it
    // then closes its socket.
    closing = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // A copy, because end() erases from forwards during the loop.
    auto all = forwards;
    for (const auto& f : all) f->end();
    forwards.clear();
    work.reset();
  }
};

Result<std::unique_ptr<EtcatForwarder>> EtcatForwarder::Listen(Options o) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(o);
  boost::system::error_code ec;
  SSL_CTX* native = impl->sslctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1) return Fail("etcat TLS set-up failed");
  impl->sslctx.add_certificate_authority(asio::buffer(impl->opts.tls.rootPEM), ec);
  // Lets the given certificate end the chain even when it is not self-signed.
  if (!ec) X509_STORE_set_flags(SSL_CTX_get_cert_store(native), X509_V_FLAG_PARTIAL_CHAIN);
  if (!ec) impl->sslctx.use_certificate(asio::buffer(impl->opts.tls.certPEM), ssl::context::pem, ec);
  if (!ec) impl->sslctx.use_private_key(asio::buffer(impl->opts.tls.keyPEM), ssl::context::pem, ec);
  if (!ec) impl->sslctx.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail("etcat TLS set-up failed");
  // Port 0 lets the system choose; the number is read back after the bind.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) impl->acceptor.bind(where, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Fail(Error("etcat forwarder listen: " + ec.message()));
  impl->work.emplace(impl->io.get_executor());
  // The guard and the first accept come before the thread starts, as run() returns at once when it
  // has no work.
  impl->accept();
  impl->thread = std::thread([raw = impl.get()] { raw->io.run(); });
  return std::unique_ptr<EtcatForwarder>(new EtcatForwarder(std::move(impl)));
}

EtcatForwarder::~EtcatForwarder() { Close(); }

uint16_t EtcatForwarder::Port() const { return impl_->port; }

size_t EtcatForwarder::Connections() const { return impl_->count.load(); }

void EtcatForwarder::Close() {
  // Held through the join, so a second caller returns only when the shutdown is complete.
  std::lock_guard lk(impl_->closeMu);
  if (impl_->closed) return;
  impl_->closed = true;
  asio::post(impl_->io, [impl = impl_] { impl->closeAll(); });
  if (impl_->thread.joinable()) impl_->thread.join();
  // Handlers not run hold the forwards; drop them with the loop.
  impl_->io.stop();
  // A stopped loop runs nothing until it is restarted, so poll() needs this.
  impl_->io.restart();
  impl_->io.poll();
}

}  // namespace pelorvane::core
