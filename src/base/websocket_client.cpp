/*
 * Runs a websocket client connection over TCP or TLS, through an HTTP CONNECT proxy when one
 * applies. Each connection owns an io_context run by one thread, and Dial starts a chain of steps
 * there: lookup, connect, proxy tunnel, TLS, websocket upgrade, finishDial. Callers see blocking
 * methods, which post an operation to that thread and sleep on a Waiter until its handler calls
 * finish. Deadlines are timers that close the socket, which makes the outstanding operation fail
 * and so releases its caller. The Conn must outlive every call made on it, because posted work
 * refers to Impl directly.
 */
#include "base/websocket_client.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/task.h"

namespace pelorvane::websocket {

// The kinds of failure that dialing, reading and writing report, either bare or wrapped by
// Error::Wrap with a detail text.
const Error ErrBadURL = Error::New("invalid websocket URL");
const Error ErrHandshakeTimeout = Error::New("websocket handshake timed out");
const Error ErrBadHandshake = Error::New("websocket: bad handshake");
const Error ErrProxy = Error::New("proxy connect failed");
const Error ErrClosed = Error::New("websocket: connection closed");
const Error ErrWriteTimeout = Error::New("websocket write deadline exceeded");
const Error ErrReadTimeout = Error::New("websocket read deadline exceeded");
const Error ErrMessageTooLarge = Error::New("websocket message too large");
const Error ErrCertificate = Error::New("websocket: server certificate not trusted");

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can give for bytes above 0x7f.
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  // The whole text must be consumed, so "80a" fails; five digits can still spell 99999, which the
  // range test refuses.
  return ec == std::errc() && ptr == p.data() + p.size() && v >= 1 && v <= 65535;
}

// host[:port] or [v6][:port]; false when malformed.
bool splitAuthority(std::string_view auth, std::string& host, std::string& port) {
  if (auth.empty()) return false;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    // Refuses "[]" as well as a missing bracket. "[::1]:8080" gives host "::1" and port "8080".
    if (close == std::string_view::npos || close == 1) return false;
    host = std::string(auth.substr(1, close - 1));
    std::string_view rest = auth.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port = std::string(rest.substr(1));
    return validPort(port);
  }
  size_t colon = auth.rfind(':');
  if (colon != std::string_view::npos) {
    if (auth.find(':') != colon) return false;  // IPv6 without brackets
    host = std::string(auth.substr(0, colon));
    port = std::string(auth.substr(colon + 1));
    // A colon with nothing after it is an error, not a missing port, since validPort refuses empty
    // text.
    return !host.empty() && validPort(port);
  }
  // port is left as the caller passed it, so callers start with an empty string and read that as
  // "no port given".
  host = std::string(auth);
  return true;
}

std::optional<asio::ip::address> parseIP(std::string_view host) {
  beast::error_code ec;
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool isLoopbackHost(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  auto ip = parseIP(host);
  return ip && ip->is_loopback();
}

// One no_proxy entry against the URL's host and port.
bool noProxyMatches(std::string entry, const URL& u) {
  entry = lower(trim(entry));
  if (entry.empty()) return false;
  std::string host = lower(u.host);
  // CIDR blocks.
  if (entry.find('/') != std::string::npos) {
    // A block applies only to a URL whose host is written as an address; names are not resolved to
    // test them.
    auto ip = parseIP(host);
    if (!ip) return false;
    beast::error_code ec;
    if (ip->is_v4()) {
      auto net = asio::ip::make_network_v4(entry, ec);
      if (ec) return false;
      return (asio::ip::network_v4(ip->to_v4(), net.prefix_length()).network() == net.network());
    }
    auto net = asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    return asio::ip::network_v6(ip->to_v6(), net.prefix_length()).network() == net.network();
  }
  std::string eh, ep;
  // Addresses are tried first because splitAuthority refuses a bare IPv6 address such as "::1" for
  // its several colons.
  if (parseIP(entry)) {
    eh = entry;
  } else if (!splitAuthority(entry, eh, ep)) {
    return false;
  }
  if (!ep.empty() && ep != u.effectivePort()) return false;
  if (auto eip = parseIP(eh)) {
    auto hip = parseIP(host);
    return hip && *hip == *eip;
  }
  // "*.example.com" becomes ".example.com", which matches "a.example.com" but not "example.com"
  // itself.
  if (eh.starts_with("*.")) eh = eh.substr(1);
  if (eh.starts_with(".")) return host.size() > eh.size() && host.ends_with(eh);
  // A plain "example.com" covers itself and its subdomains; the added dot keeps "myexample.com"
  // from matching.
  return host == eh || (host.size() > eh.size() && host.ends_with("." + eh));
}

struct ProxyTarget {
  std::string host, port, authorization;
};

Result<ProxyTarget> parseProxy(std::string_view proxy) {
  std::string p = trim(proxy);
  size_t sep = p.find("://");
  std::string scheme = sep == std::string::npos ? "http" : lower(p.substr(0, sep));
  std::string rest = sep == std::string::npos ? p : p.substr(sep + 3);
  if (scheme != "http") return Fail(Error::Wrap(ErrProxy, "unsupported proxy scheme \"" + scheme + "\""));
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget t;
  size_t at = rest.rfind('@');
  // The last '@' ends the user information, so a password may itself contain one.
  if (at != std::string::npos) {
    t.authorization = "Basic " + Base64Encode(rest.substr(0, at));
    rest = rest.substr(at + 1);
  }
  if (!splitAuthority(rest, t.host, t.port) || t.host.empty()) return Fail(Error::Wrap(ErrProxy, "invalid proxy address"));
  if (t.port.empty()) t.port = "80";
  return t;
}

// A CR or LF inside a value would end its line early and make the rest of it read as further
// request lines.
bool headerSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// Blocks a caller thread until an operation on the connection's thread ends.
struct Waiter {
  // Guards ec and done. The other results are filled in by the handler before finish, so the
  // caller may read them without the lock once wait has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  bool binary = false;
  bool oversize = false;  // the message being skipped was too large
  std::string data;

  void finish(beast::error_code e) {
    {
      std::lock_guard lk(mu);
      ec = e;
      done = true;
    }
    // The woken caller may drop its reference before this call is over, so handlers hold their
    // Waiter by shared_ptr to keep cv alive.
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
  }
};

using PlainWs = bws::stream<beast::tcp_stream>;
using SecureWs = bws::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

std::string URL::effectivePort() const {
  if (!port.empty()) return port;
  return tls() ? "443" : "80";
}

Result<URL> ParseURL(std::string_view raw) {
  std::string s = trim(raw);
  size_t sep = s.find("://");
  if (sep == std::string::npos) return Fail(Error::Wrap(ErrBadURL, "missing scheme"));
  URL u;
  u.scheme = lower(s.substr(0, sep));
  if (u.scheme != "ws" && u.scheme != "wss") return Fail(Error::Wrap(ErrBadURL, "scheme must be ws or wss"));
  std::string rest = s.substr(sep + 3);
  size_t pathAt = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, pathAt);
  if (auth.find('@') != std::string::npos) return Fail(Error::Wrap(ErrBadURL, "user information not allowed"));
  if (!splitAuthority(auth, u.host, u.port) || u.host.empty()) return Fail(Error::Wrap(ErrBadURL, "invalid host"));
  // splitAuthority does not look at the characters of the host; spaces and control characters are
  // refused here, before the text goes into a request.
  for (char c : auth) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail(Error::Wrap(ErrBadURL, "invalid host"));
  }
  // Kept as written, with brackets and any port, because the upgrade request sends it as the host.
  u.hostPort = auth;
  std::string target = pathAt == std::string::npos ? "" : rest.substr(pathAt);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target.front() == '?') target = "/" + target;
  if (!headerSafe(target) || target.find(' ') != std::string::npos) return Fail(Error::Wrap(ErrBadURL, "invalid path"));
  u.target = target;
  return u;
}

std::optional<std::string> ProxyFromEnvironment(const URL& u, const EnvLookup& getenv) {
  auto get = [&](const char* n) -> std::string {
    const char* v = getenv ? getenv(n) : std::getenv(n);
    return v ? trim(v) : std::string();
  };
  // The first name wins unless it is unset or blank, in which case the second is tried.
  auto firstOf = [&](const char* a, const char* b) {
    std::string v = get(a);
    return v.empty() ? get(b) : v;
  };
  std::string proxy = u.tls() ? firstOf("https_proxy", "HTTPS_PROXY") : firstOf("http_proxy", "HTTP_PROXY");
  if (proxy.empty() || isLoopbackHost(u.host)) return std::nullopt;
  std::string noProxy = firstOf("no_proxy", "NO_PROXY");
  size_t start = 0;
  // The <= lets an empty list or a trailing comma produce one last empty entry, which matches
  // nothing; the break then ends the loop.
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    std::string entry = noProxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (trim(entry) == "*" || noProxyMatches(entry, u)) return std::nullopt;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Callers get a full URL even when the variable holds just "host:port".
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Answers whether the server's certificate would also hold for another host name or address. When
// the handshake verified the chain, only the name on the leaf is compared; otherwise the chain is
// verified anew, from the recorded DER bytes, against the system's roots and the optional extra CA
// file.
bool CertificateValidForHost(const TLSState& state, std::string_view host, std::string_view extraCAFile) {
  if (!state.handshakeComplete || state.peerCertificates.empty() || host.empty()) return false;
  auto d2i = [](const Bytes& der) {
    // d2i_X509 moves the pointer it is given, so it gets a local copy.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  X509* leaf = d2i(state.peerCertificates.front());
  if (!leaf) return false;
  std::string h(host);
  bool ip = parseIP(h).has_value();
  bool ok = false;
  if (state.chainVerified) {
    // These OpenSSL checks return 1 for a match, 0 for none and a negative value on error, so the
    // result must be compared with 1.
    ok = ip ? X509_check_ip_asc(leaf, h.c_str(), 0) == 1
            : X509_check_host(leaf, h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    X509_free(leaf);
    return ok;
  }
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  if (store && chain && vctx && X509_STORE_set_default_paths(store) == 1 &&
      (extraCAFile.empty() || X509_STORE_load_file(store, std::string(extraCAFile).c_str()) == 1)) {
    bool chainOk = true;
    // Element 0 is the leaf. The others only help to build a path; the roots come from the store.
    for (size_t i = 1; i < state.peerCertificates.size(); ++i) {
      X509* c = d2i(state.peerCertificates[i]);
      if (!c || !sk_X509_push(chain, c)) {
        // A certificate that was not pushed is not owned by the chain and must be freed here;
        // X509_free accepts null.
        X509_free(c);
        chainOk = false;
        break;
      }
    }
    if (chainOk && X509_STORE_CTX_init(vctx, store, leaf, chain) == 1) {
      X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // With the host set in the parameters, the single X509_verify_cert call checks chain and
      // name together.
      int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str()) : X509_VERIFY_PARAM_set1_host(param, h.data(), h.size());
      ok = set == 1 && X509_verify_cert(vctx) == 1;
    }
  }
  // The context refers to the store, chain and leaf, so it goes first. Each of these functions
  // accepts null, which covers a failed allocation above.
  X509_STORE_CTX_free(vctx);
  sk_X509_pop_free(chain, X509_free);
  X509_STORE_free(store);
  X509_free(leaf);
  return ok;
}

// ---------------------------------------------------------------- connection

struct Conn::Impl {
  // The context outlives every object that uses it (declared first).
  asio::io_context io;
  // Keeps io.run() from returning while no operation is outstanding, for example between two
  // calls.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  URL url;
  DialOptions opts;
  std::optional<ProxyTarget> proxy;
  ssl::context sslctx{ssl::context::tls_client};
  tcp::resolver resolver{io};
  asio::steady_timer dialTimer{io}, writeTimer{io}, closeTimer{io}, readTimer{io}, pingTimer{io};
  // Dial sets exactly one of these two, by the URL's scheme; withWs and lowest pick the one that
  // is set.
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<SecureWs> secure;
  beast::flat_buffer readBuf, proxyBuf;
  std::optional<bhttp::request<bhttp::empty_body>> proxyReq;
  std::optional<bhttp::response_parser<bhttp::empty_body>> proxyRes;
  bws::response_type upgradeRes;

  // Results of the dial (written before Dial returns, read-only after).
  int status = 0;
  std::vector<Header> headers;
  std::optional<TLSState> tlsState;

  // Owned by the connection's thread.
  bool dialing = false;
  bool dialTimedOut = false;
  // Atomic because the context's callback sets it outside the connection's thread and Dial reads
  // it.
  std::atomic<bool> dialAborted{false};
  bool upgraded = false;
  bool socketClosed = false;
  bool writeActive = false;
  bool writeTimedOut = false;
  // Number of the latest write. A timer handler carries the number it was set for, so one left
  // over from an earlier write does nothing.
  uint64_t writeSeq = 0;
  std::atomic<bool> readTimedOut{false};
  uint64_t readDeadlineSeq = 0;
  bool pingActive = false;
  bool pingTimedOut = false;
  std::function<void()> onPong;
  std::shared_ptr<Waiter> dialWaiter;
  beast::error_code dialEc;
  std::string dialStage;
  // Why the server's certificate failed verification (X509_V_OK when it did not).
  long certVerifyError = X509_V_OK;

  // Shared between threads.
  std::atomic<bool> closing{false};
  // closing means that a close was asked for, closed that the socket is gone. A deadline that
  // passes sets closed without closing.
  std::atomic<bool> closed{false};
  Signal closeDone;
  // readMu and writeMu are held for a whole operation, since Beast allows one outstanding read and
  // one outstanding write. deadlineMu is separate so that setting a deadline does not wait behind
  // a blocked write.
  std::mutex readMu, writeMu, deadlineMu;
  std::optional<TimePoint> writeDeadline;

  ~Impl() { shutdown(); }

  void startThread() {
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  void shutdown() {
    // The thread was never started when Dial failed early, for example on a bad proxy address.
    if (!thread.joinable()) return;
    requestClose();
    // Three seconds exceed the one second startClose gives the peer, so the close usually ends by
    // itself before io.stop() cuts it off.
    closeDone.WaitFor(std::chrono::seconds(3));
    work.reset();
    io.stop();
    // After this no handler runs, so their plain pointers to Impl cannot outlive it. A thread
    // cannot join itself, so the last reference must not be dropped on the connection's thread,
    // such as in a pong handler.
    thread.join();
  }

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain); }

  template <class F>
  void withWs(F&& f) {
    if (secure) {
      f(*secure);
    } else {
      f(*plain);
    }
  }

  // ---- on the connection's thread ----

  void closeSocket() {
    // Several timers and handlers may get here; only the first call acts.
    if (socketClosed) return;
    socketClosed = true;
    closed = true;
    beast::error_code ec;
    // During the lookup no socket operation is outstanding, so the resolver has to be cancelled as
    // well.
    resolver.cancel();
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
    closeDone.Fire();
  }

  void startDial() {
    dialing = true;
    // The context may end before this runs. Its posted close then found dialing false and did
    // nothing, so the flag is tested here.
    if (dialAborted) return finishDial(asio::error::operation_aborted);
    dialTimer.expires_after(opts.handshakeTimeout);
    dialTimer.async_wait([this](beast::error_code ec) {
      if (ec || !dialing) return;
      // Only marks the cause and closes; the step in progress then fails, its handler calls
      // finishDial, and Dial reports the timeout from this flag.
      dialTimedOut = true;
      closeSocket();
    });
    // Names the current step. Dial uses it both to choose the kind of error and as text in the
    // message.
    dialStage = "lookup";
    std::string host = proxy ? proxy->host : url.host;
    std::string port = proxy ? proxy->port : url.effectivePort();
    resolver.async_resolve(host, port, [this](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec || socketClosed) return finishDial(ec ? ec : asio::error::operation_aborted);
      dialStage = "connect";
      lowest().async_connect(results, [this](beast::error_code ec2, const tcp::endpoint&) {
        // A success may already be queued when the timer closes the socket, so socketClosed is
        // tested besides the error.
        if (ec2 || socketClosed) return finishDial(ec2 ? ec2 : asio::error::operation_aborted);
        beast::error_code ignored;
        lowest().socket().set_option(tcp::no_delay(true), ignored);
        if (proxy) return proxyConnect();
        afterTunnel();
      });
    });
  }

  void proxyConnect() {
    dialStage = "proxy";
    // CONNECT takes host:port, and an IPv6 host needs its brackets back: "::1" with port 443
    // becomes "[::1]:443".
    proxyReq.emplace(bhttp::verb::connect, url.host.find(':') != std::string::npos
                                               ? "[" + url.host + "]:" + url.effectivePort()
                                               : url.host + ":" + url.effectivePort(),
                     11);
    proxyReq->set(bhttp::field::host, proxyReq->target());
    if (!proxy->authorization.empty()) proxyReq->set(bhttp::field::proxy_authorization, proxy->authorization);
    bhttp::async_write(lowest(), *proxyReq, [this](beast::error_code ec, size_t) {
      if (ec) return finishDial(ec);
      proxyRes.emplace();
      proxyRes->skip(true);  // an answer to CONNECT has no body
      proxyRes->header_limit(16 << 10);
      bhttp::async_read_header(lowest(), proxyBuf, *proxyRes, [this](beast::error_code ec2, size_t) {
        if (ec2) return finishDial(ec2);
        int code = proxyRes->get().result_int();
        // Bytes after the header would already belong to the tunnel, but the next layer reads from
        // the socket and would miss them, so they count as a failure.
        if (code != 200 || proxyBuf.size() != 0) {
          dialStage = "proxy status " + std::to_string(code);
          return finishDial(asio::error::connection_refused);
        }
        afterTunnel();
      });
    });
  }

  void afterTunnel() {
    if (!secure) return upgrade();
    dialStage = "tls handshake";
    SSL* s = secure->next_layer().native_handle();
    bool ip = parseIP(url.host).has_value();
    // Server name indication carries DNS names only, so it is left out for an address.
    if (!ip) SSL_set_tlsext_host_name(s, url.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Ties the host to the verification, so a certificate for another name fails the handshake
    // itself.
    int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, url.host.data(), url.host.size());
    if (set != 1) return finishDial(asio::error::invalid_argument);
    secure->next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
      if (ec) {
        // The error code alone does not say why verification failed; the saved reason lets Dial
        // return ErrCertificate.
        certVerifyError = SSL_get_verify_result(secure->next_layer().native_handle());
        return finishDial(ec);
      }
      recordTLS();
      upgrade();
    });
  }

  void recordTLS() {
    SSL* s = secure->next_layer().native_handle();
    TLSState st;
    st.handshakeComplete = SSL_is_init_finished(s) == 1;
    // OpenSSL also reports X509_V_OK when nothing was verified, so the verify mode is tested too.
    st.chainVerified = SSL_get_verify_result(s) == X509_V_OK && (SSL_get_verify_mode(s) & SSL_VERIFY_PEER);
    st.version = SSL_get_version(s);
    if (const char* name = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st.serverName = name;
    auto derList = [](STACK_OF(X509)* chain) {
      std::vector<Bytes> out;
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        // With null this returns just the length; the second call writes the bytes and moves p.
        int n = i2d_X509(c, nullptr);
        if (n <= 0) continue;
        Bytes der(static_cast<size_t>(n));
        unsigned char* p = der.data();
        i2d_X509(c, &p);
        out.push_back(std::move(der));
      }
      return out;
    };
    // On the client side this list includes the server's own certificate in front, the order
    // CertificateValidForHost relies on.
    st.peerCertificates = derList(SSL_get_peer_cert_chain(s));
    if (st.chainVerified) {
      auto verified = derList(SSL_get0_verified_chain(s));
      if (!verified.empty()) st.verifiedChains.push_back(std::move(verified));
    }
    tlsState = std::move(st);
  }

  void upgrade() {
    dialStage = "websocket handshake";
    std::vector<Header> extra = opts.headers;
    size_t maxBytes = opts.maxMessageBytes ? opts.maxMessageBytes : kDefaultMaxMessageBytes;
    withWs([&](auto& ws) {
      // Turns off Beast's own timeouts and keep-alive pings; the timers of this struct decide
      // alone.
      ws.set_option(bws::stream_base::timeout{bws::stream_base::none(), bws::stream_base::none(), false});
      ws.set_option(bws::stream_base::decorator([extra](bws::request_type& req) {
        // Removed first, so the request carries a User-Agent only if the caller gave one. insert,
        // unlike set, keeps repeated headers.
        req.erase(bhttp::field::user_agent);
        for (const auto& [k, v] : extra) req.insert(k, v);
      }));
      // Skipping reads a message in pieces and counts its size itself.
      ws.read_message_max(opts.skipOversizeMessages ? 0 : maxBytes);
      ws.async_handshake(upgradeRes, url.hostPort, url.target, [this](beast::error_code ec) {
        // Recorded on failure too, since Dial reports the status of a refused upgrade.
        status = upgradeRes.result_int();
        for (const auto& f : upgradeRes) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        if (!ec) upgraded = true;
        finishDial(ec);
      });
    });
  }

  void finishDial(beast::error_code ec) {
    // The first outcome counts; later calls find dialing false and leave the result alone.
    if (!dialing) return;
    dialing = false;
    dialTimer.cancel();
    if (!ec) lowest().expires_never();
    dialEc = ec;
    // Must come last: it wakes Dial, which then reads dialEc, dialStage and the recorded results
    // without a lock.
    dialWaiter->finish(ec);
  }

  // The outcome of a finished write or ping.
  Status writeStatus(beast::error_code ec) const {
    // The write and ping handlers put this code in place of the one caused by their timer closing
    // the socket.
    if (ec == asio::error::timed_out) return Fail(ErrWriteTimeout);
    if (ec) {
      if (ec == bws::error::closed || closing) return Fail(ErrClosed);
      return Fail(Error::Wrap(ErrClosed, ec.message()));
    }
    return Ok();
  }

  void requestClose() {
    // May be called from any thread; only the first call posts the close.
    if (closing.exchange(true)) return;
    asio::post(io, [this] { startClose(); });
  }

  void startClose() {
    if (socketClosed) return;
    // Without a finished upgrade there is no websocket session to send a close frame on.
    if (!upgraded || dialing) return closeSocket();
    closeTimer.expires_after(std::chrono::seconds(1));
    closeTimer.async_wait([this](beast::error_code ec) {
      // A peer that does not answer the close frame within the second is cut off. Cancelling the
      // timer gives an error code here, so a finished close does not pass through.
      if (!ec) closeSocket();
    });
    withWs([&](auto& ws) {
      ws.async_close(bws::close_code::normal, [this](beast::error_code) {
        closeTimer.cancel();
        closeSocket();
      });
    });
  }
};

Result<std::unique_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view rawURL, const DialOptions& opts) {
  auto u = ParseURL(rawURL);
  if (!u) return Fail(u.error());
  for (const auto& [k, v] : opts.headers) {
    if (k.empty() || !headerSafe(k) || !headerSafe(v)) return Fail(Error::Wrap(ErrBadURL, "invalid request header"));
  }
  if (ctx.Done()) return Fail(ctx.Err());

  auto im = std::make_shared<Impl>();
  im->url = *u;
  im->opts = opts;
  // A proxy function in the options replaces the environment entirely; nullopt from it means a
  // direct connection.
  std::optional<std::string> proxyURL = opts.proxy ? opts.proxy(*u) : ProxyFromEnvironment(*u);
  if (proxyURL) {
    auto p = parseProxy(*proxyURL);
    if (!p) return Fail(p.error());
    im->proxy = *p;
  }
  if (u->tls()) {
    beast::error_code ec;
    im->sslctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                           ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    im->sslctx.set_default_verify_paths(ec);
    if (!opts.extraCAFile.empty()) {
      im->sslctx.load_verify_file(opts.extraCAFile, ec);
      if (ec) return Fail(Error::Format("load CA file: {}", ec.message()));
    }
    im->sslctx.set_verify_mode(ssl::verify_peer);
    im->secure = std::make_unique<SecureWs>(im->io, im->sslctx);
  } else {
    im->plain = std::make_unique<PlainWs>(im->io);
  }
  im->dialWaiter = std::make_shared<Waiter>();
  // Comes after the streams and the waiter are set, because handlers use them without a lock.
  im->startThread();

  std::weak_ptr<Impl> weak = im;
  // The weak pointer keeps the context from holding the connection alive. The close itself is
  // posted, as the socket belongs to the connection's thread.
  uint64_t hook = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      s->dialAborted = true;
      asio::post(s->io, [raw = s.get()] {
        if (raw->dialing) raw->closeSocket();
      });
    }
  });
  asio::post(im->io, [raw = im.get()] { raw->startDial(); });
  im->dialWaiter->wait();
  // From here on the end of ctx no longer touches the connection; it bounds the dial only.
  ctx.RemoveOnDone(hook);

  beast::error_code ec = im->dialEc;
  if (ec) {
    // Cancellation and timeout are tested first, because both close the socket and leave only a
    // general error in ec.
    if (ctx.Done() || im->dialAborted) return Fail(ctx.Done() ? ctx.Err() : ErrCanceled);
    if (im->dialTimedOut) return Fail(ErrHandshakeTimeout);
    // Status 101 is left out: an upgrade that the server accepted but that failed otherwise is
    // reported by the general case below.
    if (ec == bws::error::upgrade_declined || (im->dialStage == "websocket handshake" && im->status != 0 && im->status != 101)) {
      return Fail(Error::Wrap(ErrBadHandshake, fmt::format("status {}", im->status)));
    }
    if (im->dialStage.starts_with("proxy")) return Fail(Error::Wrap(ErrProxy, im->dialStage + ": " + ec.message()));
    if (im->dialStage == "tls handshake" && im->certVerifyError != X509_V_OK) {
      return Fail(Error::Wrap(ErrCertificate, fmt::format("tls handshake: {}",
                                                          X509_verify_cert_error_string(im->certVerifyError))));
    }
    return Fail(Error::Format("{}: {}", im->dialStage, ec.message()));
  }
  // The context may end just as the dial succeeds; dropping im then closes the new connection.
  if (ctx.Done()) return Fail(ctx.Err());
  return std::unique_ptr<Conn>(new Conn(std::move(im)));
}

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

namespace {

// Reads the rest of the current message piece by piece; past maxBytes what
// came is dropped and the rest read to the message's end.
template <class WS>
void readSkippingOversize(Conn::Impl& im, WS& ws, std::shared_ptr<Waiter> w, size_t maxBytes) {
  constexpr size_t kPiece = 64 * 1024;
  ws.async_read_some(im.readBuf, kPiece, [&im, &ws, w, maxBytes](beast::error_code ec, size_t) {
    if (ec) {
      im.readBuf.consume(im.readBuf.size());
      w->finish(ec);
      im.requestClose();
      return;
    }
    // The buffer passes the limit by at most one piece: with maxBytes 100000, two full pieces make
    // 131072 bytes, which are dropped, and later pieces are dropped as they come.
    if (im.readBuf.size() > maxBytes) w->oversize = true;
    if (w->oversize) im.readBuf.consume(im.readBuf.size());
    if (!ws.is_message_done()) return readSkippingOversize(im, ws, w, maxBytes);
    // The connection stays open here, so the next Read gets the message after the skipped one.
    if (w->oversize) return w->finish(bws::error::message_too_big);
    w->binary = !ws.got_text();
    w->data = beast::buffers_to_string(im.readBuf.data());
    im.readBuf.consume(im.readBuf.size());
    w->finish({});
  });
}

}  // namespace

Result<Message> Conn::Read() {
  Impl& im = *impl_;
  std::lock_guard rl(im.readMu);
  // Fails without posting; the read timer sets readTimedOut before it closes, so the reason is
  // already known here.
  if (im.closed) return Fail(im.readTimedOut ? ErrReadTimeout : ErrClosed);
  auto w = std::make_shared<Waiter>();
  asio::post(im.io, [&im, w] {
    if (im.socketClosed) return w->finish(bws::error::closed);
    im.withWs([&](auto& ws) {
      if (im.opts.skipOversizeMessages) {
        const size_t maxBytes = im.opts.maxMessageBytes ? im.opts.maxMessageBytes : kDefaultMaxMessageBytes;
        return readSkippingOversize(im, ws, w, maxBytes);
      }
      ws.async_read(im.readBuf, [&im, &ws, w](beast::error_code ec, size_t) {
        if (!ec) {
          w->binary = !ws.got_text();
          w->data = beast::buffers_to_string(im.readBuf.data());
        }
        // The buffer must be empty before the next read, which would otherwise append its message
        // to this one.
        im.readBuf.consume(im.readBuf.size());
        w->finish(ec);
        // Any failed read ends the connection, including a message over the limit when skipping is
        // off.
        if (ec) im.requestClose();
      });
    });
  });
  w->wait();
  if (w->ec == bws::error::message_too_big) return Fail(ErrMessageTooLarge);
  // Tested before the general case because the timer ends the read by closing the socket, which
  // shows up as an ordinary socket error.
  if (w->ec && im.readTimedOut) return Fail(ErrReadTimeout);
  if (w->ec) {
    if (w->ec == bws::error::closed || im.closing) return Fail(ErrClosed);
    return Fail(Error::Wrap(ErrClosed, w->ec.message()));
  }
  return Message{w->binary, std::move(w->data)};
}

// Takes no writeMu, so a ping can go out while WriteText waits. A deadline that passes closes the
// whole connection, not just the ping.
Status Conn::WritePing(std::string_view payload, TimePoint deadline) {
  Impl& im = *impl_;
  if (im.closed || im.closing) return Fail(ErrClosed);
  if (deadline <= std::chrono::steady_clock::now()) return Fail(ErrWriteTimeout);
  auto w = std::make_shared<Waiter>();
  auto data = std::make_shared<bws::ping_data>();
  // A payload longer than a control frame can hold is cut to max_size() bytes.
  data->assign(payload.substr(0, std::min<size_t>(payload.size(), data->max_size())));
  asio::post(im.io, [&im, w, data, deadline] {
    if (im.socketClosed) return w->finish(bws::error::closed);
    // Beast allows one outstanding ping. This code only marks the case for the caller below, which
    // turns it into an error of its own.
    if (im.pingActive) return w->finish(asio::error::in_progress);
    im.pingActive = true;
    im.pingTimedOut = false;
    im.pingTimer.expires_at(deadline);
    im.pingTimer.async_wait([&im](beast::error_code ec) {
      if (ec || !im.pingActive) return;
      im.pingTimedOut = true;
      im.closeSocket();
    });
    im.withWs([&](auto& ws) {
      ws.async_ping(*data, [&im, w, data](beast::error_code ec) {
        im.pingActive = false;
        im.pingTimer.cancel();
        if (im.pingTimedOut) ec = asio::error::timed_out;
        w->finish(ec);
      });
    });
  });
  w->wait();
  if (w->ec == asio::error::in_progress) return Fail(Error::New("websocket: ping already in progress"));
  return im.writeStatus(w->ec);
}

void Conn::SetReadDeadline(std::optional<TimePoint> deadline) {
  Impl& im = *impl_;
  asio::post(im.io, [&im, deadline] {
    // Makes handlers of earlier deadlines stale, even one already queued when cancel is called.
    // The new deadline also applies to a Read that is already waiting.
    uint64_t seq = ++im.readDeadlineSeq;
    im.readTimer.cancel();
    if (!deadline || im.socketClosed) return;
    im.readTimer.expires_at(*deadline);
    im.readTimer.async_wait([&im, seq](beast::error_code ec) {
      if (ec || seq != im.readDeadlineSeq || im.socketClosed) return;
      // Set before closeSocket, so whoever sees closed also sees the cause.
      im.readTimedOut = true;
      im.closeSocket();
    });
  });
}

void Conn::SetPongHandler(std::function<void()> fn) {
  Impl& im = *impl_;
  asio::post(im.io, [&im, fn = std::move(fn)]() mutable {
    im.onPong = std::move(fn);
    if (!im.upgraded) return;
    im.withWs([&](auto& ws) {
      // Beast calls this while reading, so a pong is noticed only while some thread is in Read.
      // The handler runs on the connection's thread and must not call Read, WriteText or
      // WritePing, which would wait for that same thread.
      ws.control_callback([&im](bws::frame_type kind, beast::string_view) {
        if (kind == bws::frame_type::pong && im.onPong) im.onPong();
      });
    });
  });
}

Status Conn::WriteText(std::string_view text) {
  Impl& im = *impl_;
  // Held until the write has ended, so concurrent callers send whole messages one after the other.
  std::lock_guard wl(im.writeMu);
  if (im.closed || im.closing) return Fail(ErrClosed);
  std::optional<TimePoint> deadline;
  {
    std::lock_guard lk(im.deadlineMu);
    // Copied once: a deadline set while this write runs applies to the next one.
    deadline = im.writeDeadline;
  }
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return Fail(ErrWriteTimeout);
  auto w = std::make_shared<Waiter>();
  // async_write does not copy its buffer, so the handler's reference keeps the text alive until
  // the write ends.
  auto payload = std::make_shared<std::string>(text);
  asio::post(im.io, [&im, w, payload, deadline] {
    if (im.socketClosed) return w->finish(bws::error::closed);
    uint64_t seq = ++im.writeSeq;
    im.writeTimedOut = false;
    im.writeActive = true;
    if (deadline) {
      im.writeTimer.expires_at(*deadline);
      im.writeTimer.async_wait([&im, seq](beast::error_code ec) {
        if (ec || seq != im.writeSeq || !im.writeActive) return;
        im.writeTimedOut = true;
        // A write cut off midway may leave a partial frame on the wire, after which the stream
        // cannot go on.
        im.closeSocket();
      });
    }
    im.withWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(*payload), [&im, w, payload](beast::error_code ec, size_t) {
        im.writeActive = false;
        im.writeTimer.cancel();
        if (im.writeTimedOut) ec = asio::error::timed_out;
        w->finish(ec);
      });
    });
  });
  w->wait();
  return im.writeStatus(w->ec);
}

void Conn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard lk(impl_->deadlineMu);
  impl_->writeDeadline = deadline;
}

// Returns at once; the close frame and the wait for the peer happen on the connection's thread.
void Conn::Close() { impl_->requestClose(); }
bool Conn::Closed() const { return impl_->closed || impl_->closing; }
const URL& Conn::url() const { return impl_->url; }
int Conn::responseStatus() const { return impl_->status; }
const std::vector<Header>& Conn::responseHeaders() const { return impl_->headers; }

std::optional<std::string> Conn::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers) {
    // The first field with that name wins; repeated ones are found through responseHeaders.
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

const std::optional<TLSState>& Conn::tls() const { return impl_->tlsState; }

}  // namespace pelorvane::websocket
