/*
 * Runs a scriptable HTTP and HTTPS server on real sockets, with one accept thread and one blocking
 * thread for each connection. A connection is first classified as TLS or plain, then loops through
 * requests: parse, record, pick an upgrade route or a handler, and write the scripted answer with
 * its faults. Scripts, switches, the request record and the set of open sockets sit in Impl under
 * one mutex, and one condition variable wakes tests that wait for requests as well as answers that
 * are delayed or hanging. Stopping shuts the open sockets, wakes the waits, then joins the accept
 * thread before the connection threads.
 */
#include "support/product_server.h"

#include "support/test_certs.h"
#include "support/nat_lab.h"

#include <nlohmann/json.hpp>

#include "base/gzip.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace pelorvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Compares names without regard to case and returns the first match, so of a repeated header only
// the earliest value is seen. An absent header gives nullopt, which differs from a header sent
// with an empty value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  auto lower = [](std::string_view s) {
    std::string o(s);
    std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return std::tolower(c); });
    return o;
  };
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return std::nullopt;
}

std::string DecodedBody(const RecordedRequest& r) {
  auto enc = r.Header("Content-Encoding");
  // The value is compared exactly: anything other than the lower-case word gzip, "GZIP" included,
  // returns the body as it was sent.
  if (!enc || *enc != "gzip") return r.body;
  auto plain = Gunzip(ByteView(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()), 8 << 20);
  return plain ? std::string(reinterpret_cast<const char*>(plain->data()), plain->size()) : std::string();
}

namespace {

// ---- built-in endpoints ----

ScriptedResponse builtIn(const RecordedRequest& r) {
  ScriptedResponse out;
  if (r.path == "/api/version") {
    out.body = R"({"latestVersion":"2.11.29","minVersion":"2.0.0","downloadUrl":"https://127.0.0.1/download",)"
               R"("releaseNotes":"","forceUpdate":false})";
  } else if (r.path == "/api/notices") {
    out.body = "[]";
  } else if (r.path == "/feedback") {
    out.body = R"({"success":true})";
  } else if (r.path == "/api/report") {
    out.body = R"({"ok":true})";
  } else if (r.path == "/api/transfer-reports") {
    // Acknowledges every report of the batch.
    nlohmann::json ids = nlohmann::json::array();
    // With exceptions turned off, malformed JSON gives a discarded value that is not an object, so
    // a broken batch is answered with an empty acknowledged list instead of ending the
    // connection's thread by a throw.
    auto batch = nlohmann::json::parse(DecodedBody(r), nullptr, false);
    if (batch.is_object() && batch.contains("reports") && batch["reports"].is_array()) {
      for (const auto& rep : batch["reports"]) {
        // Entries without an id are passed over: {"reports":[{"id":"a"},{"x":1}]} is answered with
        // {"data":{"acknowledged":["a"],"retry_after_seconds":60}}.
        if (rep.is_object() && rep.contains("id")) ids.push_back(rep["id"]);
      }
    }
    out.body = nlohmann::json{{"data", {{"acknowledged", ids}, {"retry_after_seconds", 60}}}}.dump();
  } else {
    out.status = 404;
    out.contentType = "text/plain";
    out.body = "404 page not found";
  }
  return out;
}

bool hasUpgradeHeader(const RecordedRequest& r) { return r.Header("Upgrade").has_value(); }

// The stream of an upgraded connection. Reads block only once input is known
// to be there (socket readable, or TLS bytes already buffered), so that the
// route's thread can wait on its own wake-up descriptor between reads.
template <class Stream>
class UpgradeStreamOf : public UpgradeStream {
 public:
  // Holds references to objects on the stack of serve() and exchange(), so an upgrade handler must
  // not keep the stream after it returns.
  UpgradeStreamOf(Stream& s, tcp::socket& sock, beast::flat_buffer& pre) : s_(s), sock_(sock), pre_(pre) {}

  long ReadSome(void* out, size_t n, std::chrono::milliseconds wait, int wakeFd) override {
    if (n == 0) return 0;
    // The HTTP parser may have read past the request's end. Those bytes are the first of the new
    // protocol and must be handed out before anything from the socket, or the stream would lose
    // its beginning.
    if (pre_.size() > 0) {
      size_t k = asio::buffer_copy(asio::buffer(out, n), pre_.data());
      pre_.consume(k);
      return static_cast<long>(k);
    }
    // poll sees only the socket. Bytes the TLS layer has already taken from it would not show
    // there, and the call could wait out its whole limit with input at hand.
    if (!buffered()) {
      pollfd fds[2] = {{sock_.native_handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // Without a wake descriptor only the first entry is polled. A negative wait makes poll block
      // without limit.
      int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
      // A timeout and an interrupting signal both return 0, so the caller simply calls again;
      // other poll failures count as the end of the connection.
      if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
      // Only the wake descriptor fired. A hang-up or error on the socket goes on to the read
      // instead, which returns what is left or reports the end as -1. When both descriptors are
      // ready, input wins.
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return 0;
    }
    beast::error_code ec;
    size_t k = s_.read_some(asio::buffer(out, n), ec);
    if (ec) return -1;
    return static_cast<long>(k);
  }

  bool WriteAll(const void* data, size_t n) override {
    beast::error_code ec;
    // asio::write repeats until all n bytes are out or an error occurs, so a false result may
    // follow a partial write.
    asio::write(s_, asio::buffer(data, n), ec);
    return !ec;
  }

  void Shutdown() override {
    beast::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  bool buffered() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      return false;
    } else {
      SSL* ssl = s_.native_handle();
      // The first term counts decrypted bytes of the current record, the second encrypted bytes
      // waiting in the BIO that OpenSSL reads from.
      return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
    }
  }

  Stream& s_;
  tcp::socket& sock_;
  beast::flat_buffer& pre_;
};

}  // namespace

struct ProductServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  ssl::context tls{ssl::context::tls_server};
  uint16_t port = 0;
  std::string dir, caFile;
  std::string netns;  // the namespace the listening socket was made in ("" for our own)

  // Guards the fields from mode to live. Handlers run without it, so they may call the server's
  // own methods.
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new requests, hang release, stop
  ListenMode mode = ListenMode::Both;
  std::map<std::pair<std::string, std::string>, Handler> routes;  // (scheme or "", path)
  std::map<std::string, UpgradeHandler> upgradeRoutes;
  std::map<std::string, Handler> prefixRoutes;
  size_t bodyLimit = 8 << 20;
  bool recordBodies = true;
  bool recordRequests = true;
  std::vector<RecordedRequest> requests;
  // Raised by ReleaseHangs(). A wait remembers the number it started with and ends when it
  // changes.
  uint64_t hangGeneration = 0;
  bool stopping = false;
  // Not owned: each socket belongs to its connection. It leaves this set under mu before it is
  // destroyed, so stop() can use the pointers while holding mu.
  std::set<tcp::socket*> live;

  std::thread acceptThread;
  // Guards only the list of threads. It is separate from mu because ending connection threads need
  // mu while stop() collects them.
  std::mutex threadsMu;
  std::list<std::thread> threads;

  UpgradeHandler upgradeFor(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    // An exact script for the path, for this scheme or for both, takes precedence over the upgrade
    // route; a prefix route does not.
    if (!hasUpgradeHeader(r) || routes.count({r.scheme, r.path}) || routes.count({"", r.path})) return nullptr;
    auto it = upgradeRoutes.find(r.path);
    return it == upgradeRoutes.end() ? nullptr : it->second;
  }

  // Returns a copy, so the handler stays valid and runs unlocked even if its route is replaced
  // meanwhile. The order is: exact path with scheme, exact path for both schemes, prefix,
  // built-in.
  Handler handlerFor(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    if (auto it = routes.find({r.scheme, r.path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"", r.path}); it != routes.end()) return it->second;
    // Going backwards through the sorted map meets longer matches first, since a string sorts
    // after its own prefixes. For /api/transfer/x, the prefix /api/transfer/ is tried before
    // /api/.
    for (auto it = prefixRoutes.rbegin(); it != prefixRoutes.rend(); ++it) {
      if (r.path.starts_with(it->first)) return it->second;
    }
    return builtIn;
  }

  // Waits up to d; false when the server stops or hangs are released first.
  bool pause(std::chrono::milliseconds d, bool forever) {
    std::unique_lock lk(mu);
    // Taken under the lock, so only a later release ends this wait: a hang that starts at
    // generation 3 ends at 4, and one that starts at 4 waits for 5. The predicate is also needed
    // because new requests notify the same variable.
    uint64_t gen = hangGeneration;
    auto released = [&] { return stopping || hangGeneration != gen; };
    if (forever) {
      cv.wait(lk, released);
      return false;
    }
    // wait_for returns true when the predicate holds, hence the negation: true here means that the
    // full delay passed undisturbed.
    return !cv.wait_for(lk, d, released);
  }

  void acceptLoop() {
    for (;;) {
      auto sock = std::make_unique<tcp::socket>(io);
      beast::error_code ec;
      acceptor.accept(*sock, ec);
      {
        std::lock_guard lk(mu);
        // Tested in the same locked section that fills live. Once stop() has set the flag and shut
        // the sockets in live, no further one can be added and missed. It also comes before ec, so
        // that a failing accept can end the loop.
        if (stopping) return;
        if (ec) continue;
        live.insert(sock.get());
      }
      {
        // Signalling frames are small: without this each waits for the
        // client's delayed acknowledgement of the one before.
        beast::error_code ignored;
        sock->set_option(tcp::no_delay(true), ignored);
      }
      std::lock_guard lk(threadsMu);
      threads.emplace_back([this, s = std::move(sock)]() mutable {
        serve(*s);
        {
          std::lock_guard lk2(mu);
          // Removed before the socket is closed and destroyed, so stop() cannot reach a dead
          // pointer.
          live.erase(s.get());
        }
        beast::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      });
    }
  }

  void serve(tcp::socket& sock) {
    beast::flat_buffer buf;
    beast::error_code ec;
    // Leaves the bytes it read in buf; the plain path passes them on to the HTTP parser as the
    // start of the first request.
    bool isTls = beast::detect_ssl(sock, buf, ec);
    if (ec) return;
    ListenMode m;
    {
      std::lock_guard lk(mu);
      m = mode;
    }
    // The mode is applied once per connection, after detection. The refused protocol gets no
    // answer, just a close.
    if ((isTls && m == ListenMode::Http) || (!isTls && m == ListenMode::Https)) return;
    if (!isTls) {
      exchange(sock, sock, buf, "http");
      return;
    }
    // The stream refers to the socket instead of owning it, so the pointer in live stays valid for
    // TLS connections too.
    ssl::stream<tcp::socket&> stream(sock, tls);
    // The bytes read while detecting belong to the client's hello.
    stream.handshake(ssl::stream_base::server, buf.data(), ec);
    if (ec) return;
    // The handshake was given these bytes. Left in buf, they would be parsed as the start of an
    // HTTP request.
    buf.consume(buf.size());
    exchange(stream, sock, buf, "https");
    stream.shutdown(ec);
  }

  template <class Stream>
  void exchange(Stream& stream, tcp::socket& sock, beast::flat_buffer& buf, const char* scheme) {
    for (;;) {
      // A parser serves one message, so each request on a kept-alive connection gets a new one,
      // with the body limit in force at that moment. buf outlives it and carries over bytes
      // already read of the next request.
      bhttp::request_parser<bhttp::string_body> parser;
      {
        std::lock_guard lk(mu);
        parser.body_limit(bodyLimit);
      }
      parser.header_limit(64 << 10);
      beast::error_code ec;
      // The header is read on its own so that a client that sent Expect: 100-continue gets its
      // interim answer before the body is awaited; reading the whole message at once would leave
      // both sides waiting.
      bhttp::read_header(stream, buf, parser, ec);
      if (ec) return;
      if (beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser.get().version()};
        bhttp::write(stream, cont, ec);
        if (ec) return;
      }
      // A body over the limit fails here, so such a request is neither recorded nor answered.
      bhttp::read(stream, buf, parser, ec);
      if (ec) return;
      auto& req = parser.get();
      RecordedRequest rec;
      rec.scheme = scheme;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      size_t q = rec.target.find('?');
      // Without a question mark q is npos and substr takes the whole target. For /a?b=1 the path
      // is /a and the query b=1.
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      {
        std::lock_guard lk(mu);
        if (!recordRequests) {
        } else if (recordBodies) {
          requests.push_back(rec);
        } else {
          requests.push_back(RecordedRequest{rec.scheme, rec.method, rec.target, rec.path, rec.query, rec.headers, {}});
        }
      }
      // The request is recorded before its handler runs, so WaitForRequests() can return while the
      // answer is still to come.
      cv.notify_all();

      if (UpgradeHandler up = upgradeFor(rec)) {
        UpgradeStreamOf<Stream> us(stream, sock, buf);
        up(rec, us);
        return;
      }
      ScriptedResponse r = handlerFor(rec)(rec);
      // A hang combined with bodyCut is handled further down, after the headers and the first part
      // of the body have gone out.
      if (r.hang && !r.bodyCut) {
        pause(std::chrono::milliseconds(0), true);
        return;
      }
      // ReleaseHangs() also cuts a running delay short, and the connection then closes unanswered.
      // The delay comes before the drop, so both together give a late close.
      if (r.delay.count() > 0 && !pause(r.delay, false)) return;
      if (r.drop) return;
      // These cases need a head whose length does not come from a string body, so the chunked flag
      // has no effect on them.
      if (r.bodyGenerator || rec.method == "HEAD" || r.noLength) {
        if (!writeHeadOrStreamed(stream, r, req.version(), rec.method == "HEAD", req.keep_alive())) return;
        continue;
      }
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      res.set(bhttp::field::server, "pelorvane-test");
      if (!r.contentType.empty()) res.set(bhttp::field::content_type, r.contentType);
      // insert keeps several headers of one name, such as two Set-Cookie lines; set would leave
      // only the last.
      for (const auto& [k, v] : r.headers) res.insert(k, v);
      res.body() = r.body;
      res.keep_alive(req.keep_alive());
      if (r.bodyCut) {
        // Sets Content-Length from the whole body while only a part follows: with 100 bytes and
        // bodyCut 40 the client is told 100, gets 40 and sees the connection end. A cut beyond the
        // body is held to its size.
        res.prepare_payload();
        bhttp::response_serializer<bhttp::string_body> sr{res};
        bhttp::write_header(stream, sr, ec);
        if (!ec) asio::write(stream, asio::buffer(r.body.data(), std::min(*r.bodyCut, r.body.size())), ec);
        if (!ec && r.hang) pause(std::chrono::milliseconds(0), true);
        return;
      }
      if (r.chunked) {
        res.chunked(true);
      } else {
        res.prepare_payload();
      }
      bhttp::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  // Headers only (HEAD), or a body generated piece by piece or ended by
  // closing the connection. False when the connection is to end.
  template <class Stream>
  bool writeHeadOrStreamed(Stream& stream, const ScriptedResponse& r, unsigned version, bool head, bool keepAlive) {
    const uint64_t length = r.bodyGenerator ? r.bodyLength : r.body.size();
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version};
    res.set(bhttp::field::server, "pelorvane-test");
    if (!r.contentType.empty()) res.set(bhttp::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    // Without a length the client can tell the end of the body only by the close, so the
    // connection cannot be kept. A HEAD answer has no body and is exempt.
    const bool closeDelimited = r.noLength && !head;
    if (!r.noLength) res.content_length(length);
    res.keep_alive(keepAlive && !closeDelimited && !r.bodyCut);
    beast::error_code ec;
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    bhttp::write_header(stream, sr, ec);
    if (ec) return false;
    if (head) return keepAlive;
    // The headers above still declare the full length; only the sending stops early.
    const uint64_t end = r.bodyCut ? std::min<uint64_t>(*r.bodyCut, length) : length;
    std::vector<char> piece(256 << 10);
    // Sends at most 256 KiB at a time from one reused buffer. A body of 614400 bytes goes out as
    // pieces at offsets 0, 262144 and 524288, the last of 90112 bytes.
    for (uint64_t at = 0; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), end - at));
      if (r.bodyGenerator) {
        r.bodyGenerator(at, std::span<char>(piece.data(), n));
      } else {
        std::memcpy(piece.data(), r.body.data() + at, n);
      }
      asio::write(stream, asio::buffer(piece.data(), n), ec);
      if (ec) return false;
      at += n;
    }
    if (r.bodyCut) {
      if (r.hang) pause(std::chrono::milliseconds(0), true);
      return false;
    }
    return keepAlive && !closeDelimited;
  }

  // The order matters: set the flag and shut the sockets, wake the waits, end the accept loop,
  // then join the connections. A handler that blocks on something of its own holds this up until
  // it returns.
  void stop() {
    {
      std::lock_guard lk(mu);
      // A second call returns at once, without waiting for the first to finish.
      if (stopping) return;
      stopping = true;
      beast::error_code ec;
      // Shutting a socket down makes a read or write blocked on it return, while the connection's
      // thread keeps the socket and closes it itself.
      for (tcp::socket* s : live) s->shutdown(tcp::socket::shutdown_both, ec);
    }
    cv.notify_all();
    // Wake the blocking accept with a connection of our own.
    {
      beast::error_code ec;
      auto connect = [&] {
        auto at = acceptor.local_endpoint(ec);
        if (ec) return;  // never listened
        tcp::socket poke(io);
        poke.connect(tcp::endpoint(at.address(), port), ec);
      };
      // A socket reaches only addresses of the namespace it was made in, so for a server in
      // another namespace the waking connection must be made there.
      if (netns.empty()) connect();
      else (void)NatLab::RunIn(netns, connect);
    }
    // Once this thread has ended, no new connection thread can be added to the list collected
    // below.
    if (acceptThread.joinable()) acceptThread.join();
    beast::error_code ec;
    acceptor.close(ec);
    std::list<std::thread> ts;
    {
      std::lock_guard lk(threadsMu);
      ts.swap(threads);
    }
    // Joined with neither mutex held, since each connection thread takes mu to leave live.
    for (auto& t : ts) t.join();
    std::error_code fec;
    if (!dir.empty()) std::filesystem::remove_all(dir, fec);
  }
};

std::unique_ptr<ProductServer> ProductServer::Start(ListenMode mode, std::string* why) {
  return StartOn("127.0.0.1", 0, mode, why);
}

std::unique_ptr<ProductServer> ProductServer::StartOn(std::string host, uint16_t port, ListenMode mode,
                                                      std::string* why) {
  return start(std::move(host), port, mode, "", why, {});
}

std::unique_ptr<ProductServer> ProductServer::StartInNetns(const std::string& netns, std::string host,
                                                           ListenMode mode, std::string* why) {
  if (netns.empty()) {
    if (why) *why = "no network namespace named";
    return nullptr;
  }
  return start(std::move(host), 0, mode, netns, why, {});
}

std::unique_ptr<ProductServer> ProductServer::StartNamed(std::vector<std::string> dnsNames, ListenMode mode,
                                                         std::string* why) {
  return start("127.0.0.1", 0, mode, "", why, dnsNames);
}

std::unique_ptr<ProductServer> ProductServer::start(std::string host, uint16_t port, ListenMode mode,
                                                    const std::string& netns, std::string* why,
                                                    const std::vector<std::string>& dnsNames) {
  auto fail = [&](std::string msg) -> std::unique_ptr<ProductServer> {
    if (why) *why = std::move(msg);
    return nullptr;
  };
  // Owns all that follows, so every early return cleans up through the destructor, the temporary
  // folder included.
  std::unique_ptr<ProductServer> s(new ProductServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.mode = mode;
  im.netns = netns;

  // The listen address is passed as an extra certificate address only for a server in a namespace,
  // where it need not be loopback.
  auto pem = MakeTestCertificates(netns.empty() ? std::vector<std::string>{} : std::vector<std::string>{host}, dnsNames);
  if (!pem) return fail("cannot make the test certificates");
  std::string tmpl = (std::filesystem::temp_directory_path() / "pv_product_server_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) return fail("cannot make a temporary folder");
  im.dir = tmpl;
  im.caFile = (std::filesystem::path(im.dir) / "ca.pem").string();
  std::ofstream(im.caFile) << pem->caCert;

  beast::error_code ec;
  im.tls.use_certificate_chain(asio::buffer(pem->serverCert), ec);
  if (!ec) im.tls.use_private_key(asio::buffer(pem->serverKey), ssl::context::pem, ec);
  if (ec) return fail("TLS set-up: " + ec.message());

  auto addr = asio::ip::make_address(host, ec);
  if (ec || (netns.empty() && !addr.is_loopback()))
    return fail("listen address must be a loopback address: " + host);
  tcp::endpoint ep(addr, port);
  // The listening socket belongs to the namespace it is made in, and so
  // does every connection it accepts.
  auto listen = [&] {
    im.acceptor.open(ep.protocol(), ec);
    // Has to precede bind; it lets a fixed port be taken again while old connections to it linger
    // in TIME_WAIT.
    if (!ec) im.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  };
  if (netns.empty()) listen();
  else if (!NatLab::RunIn(netns, listen)) return fail("cannot enter the network namespace " + netns);
  if (ec) return fail("listen: " + ec.message());
  // Read back from the socket because port 0 asks the system to choose.
  im.port = im.acceptor.local_endpoint().port();
  // The thread keeps a reference to Impl, which stays in place on the heap when the returned
  // pointer is moved.
  im.acceptThread = std::thread([&im] { im.acceptLoop(); });
  return s;
}

ProductServer::~ProductServer() {
  if (impl_) impl_->stop();
}

uint16_t ProductServer::port() const { return impl_->port; }
std::string ProductServer::hostPort() const {
  beast::error_code ec;
  auto addr = impl_->acceptor.local_endpoint(ec).address();
  std::string h = ec ? "127.0.0.1" : addr.to_string();
  // An IPv6 address needs brackets to set it apart from the port: ::1 with port 8080 becomes
  // [::1]:8080.
  if (!ec && addr.is_v6()) h = "[" + h + "]";
  return h + ":" + std::to_string(impl_->port);
}
std::string ProductServer::httpURL(std::string_view path) const { return "http://" + hostPort() + std::string(path); }
std::string ProductServer::httpsURL(std::string_view path) const { return "https://" + hostPort() + std::string(path); }
const std::string& ProductServer::caFile() const { return impl_->caFile; }

void ProductServer::SetMode(ListenMode mode) {
  std::lock_guard lk(impl_->mu);
  // Applies to connections classified from now on; those already past that check continue under
  // the old mode.
  impl_->mode = mode;
}

void ProductServer::Respond(std::string path, ScriptedResponse r, std::string scheme) {
  // The handler holds its own copy of r and returns a fresh copy for each request.
  Route(std::move(path), [r](const RecordedRequest&) { return r; }, std::move(scheme));
}

void ProductServer::Route(std::string path, Handler h, std::string scheme) {
  std::lock_guard lk(impl_->mu);
  // The path is matched without its query. The handler runs on connection threads, possibly
  // several at once, so any state it shares needs its own locking.
  impl_->routes[{std::move(scheme), std::move(path)}] = std::move(h);
}

void ProductServer::ServeMySQLGrant(const std::string& attemptID, const std::string& token, std::string grantJSON) {
  Route(
      "/api/transfer/mysql/grant/" + attemptID,
      [bearer = "Bearer " + token, body = std::move(grantJSON)](const RecordedRequest& r) {
        ScriptedResponse out;
        // The method is checked before the token, so a GET with a wrong token gets 405.
        if (r.method != "POST") {
          out.status = 405;
          out.body = R"({"error":"method not allowed"})";
        } else if (r.Header("Authorization") != bearer) {
          out.status = 401;
          out.body = R"({"error":"unauthorized"})";
        } else {
          out.body = body;
        }
        return out;
      },
      "https");
}

void ProductServer::RouteUpgrade(std::string path, UpgradeHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->upgradeRoutes[std::move(path)] = std::move(h);
}

void ProductServer::RoutePrefix(std::string prefix, Handler h) {
  std::lock_guard lk(impl_->mu);
  impl_->prefixRoutes[std::move(prefix)] = std::move(h);
}

void ProductServer::SetBodyLimit(size_t bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->bodyLimit = bytes;
}

void ProductServer::SetRecordBodies(bool keep) {
  std::lock_guard lk(impl_->mu);
  impl_->recordBodies = keep;
}

void ProductServer::SetRecordRequests(bool keep) {
  std::lock_guard lk(impl_->mu);
  impl_->recordRequests = keep;
  // Switching recording off also drops what was recorded before.
  if (!keep) impl_->requests.clear();
}

void ProductServer::ResetScripts() {
  std::lock_guard lk(impl_->mu);
  impl_->routes.clear();
  impl_->prefixRoutes.clear();
}

void ProductServer::ReleaseHangs() {
  {
    std::lock_guard lk(impl_->mu);
    // Raised under mu so that a wait between testing its predicate and going to sleep cannot miss
    // the change.
    ++impl_->hangGeneration;
  }
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> ProductServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> ProductServer::RequestsTo(std::string_view path, std::string_view scheme) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    // The path is compared without the query, so a request for /a?x=1 counts as one to /a.
    if (r.path == path && (scheme.empty() || r.scheme == scheme)) out.push_back(r);
  }
  return out;
}

void ProductServer::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

bool ProductServer::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Counts all requests held since the last clear, not only new ones, so earlier ones can satisfy
  // it at once. While recording is off the count stays at zero.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->requests.size() >= n; });
}

}  // namespace pelorvane::testing
