/*
 * Runs one HTTP request at a time per call through libcurl, blocking until it ends. Client::Do
 * checks the request, sets up a fresh easy and multi handle, and drives them in a loop on the
 * caller's thread. The callbacks record headers, body, limits and errors in a Transfer on Do's
 * stack, and the loop reads it to bound the connection, the TLS handshake and the header wait
 * separately. A context that ends wakes the loop from its own thread. Afterwards the flags in
 * Transfer, before libcurl's result code, decide between a Response and a classed Error.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pelorvane::http {

const Error ErrTimeout = Error::New("request timed out");
const Error ErrConnect = Error::New("connection failed");
const Error ErrTLS = Error::New("TLS failure");
const Error ErrTransport = Error::New("transfer failed");
const Error ErrBadRequest = Error::New("invalid request");
const Error ErrResponseTooLarge = Error::New("response body too large");
const Error ErrBodyIncomplete = Error::New("response body incomplete");
// Has ErrBodyIncomplete as its cause, so a test for the wider class matches a truncated body too.
const Error ErrBodyTruncated = Error("response body cut short", ErrBodyIncomplete);

bool ResponseArrived(const Error& err) {
  return errors::Is(err, ErrResponseTooLarge) || errors::Is(err, ErrBodyIncomplete);
}

namespace {

// The size test comes first because std::equal walks b by the length of a. The casts matter:
// tolower is undefined for a negative char.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool hasPrefixNoCase(std::string_view s, std::string_view p) { return s.size() >= p.size() && iequals(s.substr(0, p.size()), p); }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// The URL as errors show it: no user information, no query, no fragment
// (signed URLs carry their secrets there).
std::string displayURL(std::string_view url) {
  // Cutting first keeps an "@" in the query from being taken for the end of the user information.
  // Without "?" or "#", cut is npos and substr keeps the whole text.
  size_t cut = url.find_first_of("?#");
  std::string_view base = url.substr(0, cut);
  size_t scheme = base.find("://");
  if (scheme != std::string_view::npos) {
    size_t hostStart = scheme + 3;
    size_t pathStart = base.find('/', hostStart);
    std::string_view authority = base.substr(hostStart, pathStart == std::string_view::npos ? base.npos : pathStart - hostStart);
    // The last "@" ends the user information, so a password holding one is dropped whole: after
    // the scheme, "u:p@q@host/a" becomes "host/a".
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      return std::string(base.substr(0, hostStart)) + std::string(authority.substr(at + 1)) +
             (pathStart == std::string_view::npos ? "" : std::string(base.substr(pathStart)));
    }
  }
  return std::string(base);
}

void globalInit() {
  // curl_global_init has to finish before any handle is made and is not thread-safe in every
  // build, so concurrent first requests wait here for one call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks and Do share for one request. libcurl runs the callbacks inside
// curl_multi_perform, on Do's own thread, so the fields need no lock. ctx and req are borrowed and
// must outlive the transfer.
struct Transfer {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  size_t maxBody = 0;
  size_t maxHeader = 0;
  Response resp;
  size_t bodyBytes = 0;
  size_t headerBytes = 0;
  int lastStatus = 0;
  bool arrived = false;  // final status line and headers complete
  bool tooLarge = false;
  bool headersTooLarge = false;
  bool stoppedAtHeaders = false;
  Error sinkErr;
  Error sourceErr;
  // The last moment the request made progress out (a piece of the body, or
  // the end of an interim or followed answer): the header wait counts from
  // here.
  std::chrono::steady_clock::time_point sentAt{};
  // -1 differs from any real count, so the first progress call stamps sentAt.
  curl_off_t uploaded = -1;
};

std::optional<uint64_t> parseLength(std::string_view v) {
  std::string t = trim(v);
  // Nineteen digits reach at most 9,999,999,999,999,999,999, which is below 2^64, so the sum
  // cannot overflow. A sign, a comma or an inner space makes the value unusable rather than partly
  // read.
  if (t.empty() || t.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// libcurl calls this once per header line, status lines and the closing blank line included.
// Returning 0 makes it fail the transfer with a write error that does not say why, so a flag in
// Transfer is set before each such return. headerBytes runs on over interim and redirect answers,
// so a long chain of them shares one limit.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headerBytes += len;
  if (t->headerBytes > t->maxHeader) {
    t->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after 1xx or a redirect): start its header list afresh.
    t->resp.headers.clear();
    t->lastStatus = 0;
    size_t sp = line.find(' ');
    // Three characters must follow the space: in "HTTP/1.1 200 OK" the space is at 8 and "200" is
    // taken. An unreadable code leaves lastStatus at 0, which never counts as a final answer
    // below.
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      auto code = parseLength(line.substr(sp + 1, 3));
      if (code) t->lastStatus = static_cast<int>(*code);
    }
    return len;
  }
  std::string trimmed = trim(line);
  if (trimmed.empty()) {
    // End of one response's headers.
    bool interim = t->lastStatus >= 100 && t->lastStatus < 200;
    // A 3xx is passed over only when it will be followed, which takes a Location. A 304 without
    // one is therefore a final answer and reaches onHeaders.
    bool redirected = t->req->followRedirects && t->lastStatus >= 300 && t->lastStatus < 400 &&
                      t->resp.HeaderValue("Location").has_value();
    if (interim || redirected) t->sentAt = std::chrono::steady_clock::now();
    if (!interim && !redirected && t->lastStatus != 0) {
      t->arrived = true;
      if (t->req->onHeaders) {
        // Do fills in the status only after the transfer, so the caller's hook needs it set here.
        // A false result ends the transfer, and Do still reports that as a success.
        t->resp.status = t->lastStatus;
        if (!t->req->onHeaders(t->resp)) {
          t->stoppedAtHeaders = true;
          return 0;
        }
      }
      // Refuses a declared length over the limit before any body byte is read. This follows the
      // hook, so a caller that stops at the headers is not held to the body limit.
      if (auto cl = t->resp.HeaderValue("Content-Length")) {
        if (auto v = parseLength(*cl); v && *v > t->maxBody) {
          t->tooLarge = true;
          return 0;
        }
      }
    }
    return len;
  }
  // Only the first colon splits, so a value such as "a:80" stays whole. A line without a colon is
  // dropped.
  size_t colon = trimmed.find(':');
  if (colon != std::string::npos) {
    t->resp.headers.emplace_back(trim(std::string_view(trimmed).substr(0, colon)),
                                 trim(std::string_view(trimmed).substr(colon + 1)));
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->arrived = true;
  // The piece is checked before it is handed on: with a limit of 10, 8 bytes in and a piece of 4,
  // nothing of that piece is delivered.
  if (t->bodyBytes + len > t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  t->bodyBytes += len;
  if (t->req->bodySink) {
    // The view points into libcurl's buffer and is good only during the call. With a sink,
    // resp.body stays empty.
    if (Status st = t->req->bodySink(std::string_view(data, len)); !st) {
      t->sinkErr = st.error();
      return 0;
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

// Feeds bodySource into libcurl's send buffer; a result of 0 ends the body. The time is stamped
// before the source is asked, and the count is capped so that libcurl is never told of more bytes
// than the buffer holds.
size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->sentAt = std::chrono::steady_clock::now();
  auto got = t->req->bodySource(std::span<char>(buf, size * n));
  if (!got) {
    t->sourceErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// Catches upload progress for bodies sent from memory too, where onRead is not installed. A
// non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, which classify turns into the context's
// error.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->sentAt = std::chrono::steady_clock::now();
  }
  return t->ctx->Done() ? 1 : 0;
}

// The sockets of a transfer, so that the loop can tell when its TCP
// connection is up (libcurl's own connect time waits for the TLS handshake
// too). Outlives the handles, whose clean-up closes the sockets.
struct SocketWatch {
  std::vector<curl_socket_t> open;
  std::optional<std::chrono::steady_clock::time_point> connectedAt;

  void look() {
    if (connectedAt) return;
    for (curl_socket_t fd : open) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // getpeername fails while a socket is still connecting, so the first success marks the
      // connection as up. Several sockets may be open when libcurl tries more than one address.
      // The time is when the loop looked, and it is kept from then on.
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        connectedAt = std::chrono::steady_clock::now();
        return;
      }
    }
  }
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* w = static_cast<SocketWatch*>(user);
  // SOCK_CLOEXEC keeps the socket out of programs the process starts meanwhile.
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  w->open.push_back(fd);
  return fd;
}

// With this callback set, libcurl leaves the closing to it. The number is forgotten first, since
// after close it may name some other descriptor, which look must not query.
int onCloseSocket(void* user, curl_socket_t fd) {
  auto* w = static_cast<SocketWatch*>(user);
  std::erase(w->open, fd);
  return ::close(fd);
}

// The phase a transfer is in before its response, and how long it may take.
struct PhaseCheck {
  const char* name = nullptr;  // null: no bound applies now
  std::chrono::steady_clock::time_point deadline{};
};

// Picks the one bound that applies now. The pre-transfer time stays 0 until libcurl is ready to
// send, so 0 without a connected socket means connecting, and 0 with one means the TLS handshake.
// Once the final headers are in, only the overall timeout is left.
PhaseCheck currentPhase(CURL* e, const Transfer& t, SocketWatch& sockets,
                        std::chrono::steady_clock::time_point start, const ClientOptions& o) {
  using std::chrono::microseconds;
  PhaseCheck p;
  if (t.arrived) return p;
  curl_off_t ready = 0;
  curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready <= 0) sockets.look();
  if (ready <= 0 && !sockets.connectedAt) {
    p.name = "connection";
    p.deadline = start + o.connectTimeout.value_or(kDefaultPhaseTimeout);
  } else if (ready <= 0) {
    p.name = "TLS handshake";
    p.deadline = *sockets.connectedAt + o.tlsTimeout;
  } else if (o.headerTimeout) {
    p.name = "response headers";
    // Counts from the later of being ready and last sending. Ready at 200 ms, last upload at 900
    // ms and a headerTimeout of 5 s give a deadline 5.9 s after start, so a long upload does not
    // use up the wait.
    p.deadline = std::max(start + microseconds(ready), t.sentAt) + *o.headerTimeout;
  }
  return p;
}

// A store holding only the PEM certificates, each one an anchor of its own.
X509_STORE* storeFromPEM(const std::string& pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t count = 0;
  bool ok = store && bio;
  while (ok) {
    X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // A failed read is also how the end of the text shows, so it ends the loop without clearing
    // ok; count tells whether there was a certificate at all.
    if (!c) break;
    ok = X509_STORE_add_cert(store, c) == 1;
    // The store holds its own reference, so this one is given up whether or not the add worked.
    X509_free(c);
    ++count;
  }
  // The last read leaves an error in OpenSSL's per-thread queue, where a later TLS call on this
  // thread could take it for its own.
  ERR_clear_error();
  BIO_free(bio);
  if (!ok || count == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  // Lets a certificate that is not self-signed, such as an intermediate, end the chain.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

// Runs after libcurl has set up the SSL_CTX and before the handshake. rootPEM replaces the trust
// store, while extraCAFile adds to the one in place and is not read when rootPEM is set. An error
// code returned here ends the transfer, and classify puts both codes under ErrTLS.
CURLcode onSslCtx(CURL*, void* sslctx, void* user) {
  const auto* opts = static_cast<const ClientOptions*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  if (!opts->rootPEM.empty()) {
    X509_STORE* store = storeFromPEM(opts->rootPEM);
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    // The context takes ownership of the store, so it is not freed here.
    SSL_CTX_set_cert_store(ctx, store);
  } else if (!opts->extraCAFile.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!store || X509_STORE_load_file(store, opts->extraCAFile.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  }
  if (opts->minTLS13 && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

// Wakes the transfer loop when the context ends; safe against the loop
// having finished meanwhile.
struct Waker {
  // Held across the wakeup call, so detach waits for a wake in progress and the multi handle
  // cannot be destroyed under it. curl_multi_wakeup is the multi call that other threads may make.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

long toMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // libcurl reads 0 as "no limit of its own", so zero, negative and sub-millisecond durations
  // become 1 ms. The cap of 2^30 ms, about 12 days, fits a 32-bit long.
  return ms <= 0 ? 1 : static_cast<long>(std::min<int64_t>(ms, 1L << 30));
}

// The order of the tests matters. A callback that stopped the transfer shows in code only as a
// general write or abort error, so the flags and errors stored in t are looked at first, and the
// code only after them.
Error classify(CURLcode code, const char* errbuf, const Transfer& t, const Context& ctx, const std::string& what) {
  std::string detail = errbuf[0] ? trim(errbuf) : curl_easy_strerror(code);
  auto mk = [&](const Error& kind) { return Error(fmt::format("{}: {}", what, detail), kind); };
  if (t.tooLarge) return Error(fmt::format("{}: body over {} bytes", what, t.maxBody), ErrResponseTooLarge);
  if (t.headersTooLarge) return Error(fmt::format("{}: headers over {} bytes", what, t.maxHeader), ErrTransport);
  if (t.sinkErr) return Error(fmt::format("{}: {}", what, t.sinkErr.Message()), ErrBodyIncomplete);
  if (t.sourceErr) return Error::Wrap(t.sourceErr, what);
  if (code == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Error::Wrap(ctx.Err(), what);
  // Once the final headers are in, the phase outweighs the code: a timeout halfway through the
  // body is ErrBodyIncomplete, while the same code before any answer is ErrTimeout.
  if (t.arrived) return mk(code == CURLE_PARTIAL_FILE ? ErrBodyTruncated : ErrBodyIncomplete);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return mk(ErrTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return mk(ErrConnect);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return mk(ErrTLS);
    case CURLE_URL_MALFORMAT:
      return mk(ErrBadRequest);
    default:
      return mk(ErrTransport);
  }
}

}  // namespace

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  // Names compare without case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::function<Result<size_t>(std::span<char>)> BytesSource(std::string_view bytes,
                                                           std::function<void(size_t)> onRead) {
  // The closure holds a view and a position. The bytes must outlive it, and it gives them once:
  // after the last piece it keeps returning 0, so a second request needs a new source.
  return [bytes, onRead = std::move(onRead), sent = size_t(0)](std::span<char> out) mutable -> Result<size_t> {
    size_t n = std::min(out.size(), bytes.size() - sent);
    std::copy_n(bytes.data() + sent, n, out.data());
    sent += n;
    if (onRead && n > 0) onRead(n);
    return n;
  };
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up. A space, 0x20, becomes
  // "%20", and UTF-8 text is escaped byte by byte.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Both handles live for this call only, so no connection is kept for the next one. An HTTP error
// status such as 404 is a normal Response; errors stand for requests that were refused, cut off or
// not completed.
Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  const std::string what = fmt::format("{} {}", req.method, displayURL(req.url));
  if (!hasPrefixNoCase(req.url, "http://") && !hasPrefixNoCase(req.url, "https://")) {
    return Fail(Error(fmt::format("{}: only http and https URLs are allowed", what), ErrBadRequest));
  }
  // The explicit length keeps the leading NUL in the set. A NUL in the URL would cut it short at
  // c_str below.
  if (req.url.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos) {
    return Fail(Error(fmt::format("{}: URL holds white space or control characters", what), ErrBadRequest));
  }
  if (req.method.empty() || req.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    return Fail(Error(fmt::format("{}: bad method", what), ErrBadRequest));
  }
  if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), what));
  globalInit();

  SocketWatch sockets;  // before the handles: their clean-up closes its sockets
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Error(fmt::format("{}: cannot create a transfer", what), ErrTransport));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) -> bool {
    // Append returns the head, which is the old pointer once the list has an entry, and null on
    // failure with the old list intact. Hence release before reset: reset alone would free the
    // list it is given.
    curl_slist* n = curl_slist_append(headers.get(), line.c_str());
    if (!n) return false;
    headers.release();
    headers.reset(n);
    return true;
  };
  for (const auto& [k, v] : req.headers) {
    // A line break would end the header early and let a value add lines of its own, a NUL would
    // cut it short, and a colon would move the end of the name.
    if (k.empty() || k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(Error(fmt::format("{}: bad header {:?}", what, k), ErrBadRequest));
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    if (!addHeader(v.empty() ? k + ";" : k + ": " + v)) return Fail(Error(what + ": out of memory", ErrTransport));
  }
  const bool sendsBody = !req.body.empty() || req.bodySource || req.method == "POST" || req.method == "PUT" ||
                         req.method == "PATCH";
  const bool ownExpect = std::any_of(req.headers.begin(), req.headers.end(),
                                     [](const Header& h) { return iequals(h.first, "Expect"); });
  // A name with nothing after the colon removes libcurl's own header. Left in, its Expect can hold
  // a larger body back until the server answers 100 or a wait runs out.
  if (sendsBody && !ownExpect && !addHeader("Expect:")) return Fail(Error(what + ": out of memory", ErrTransport));
  // An empty body goes without libcurl's default form content type.
  const bool ownType = std::any_of(req.headers.begin(), req.headers.end(),
                                   [](const Header& h) { return iequals(h.first, "Content-Type"); });
  if (sendsBody && !req.bodySource && req.body.empty() && !ownType && !addHeader("Content-Type:")) {
    return Fail(Error(what + ": out of memory", ErrTransport));
  }
  // Without a length the end of the body has to be marked in the stream itself.
  if (req.bodySource && !req.bodySourceLength && !addHeader("Transfer-Encoding: chunked")) {
    return Fail(Error(what + ": out of memory", ErrTransport));
  }

  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  // Zero in the request means the client's own limit, as does a timeout that is not positive
  // below.
  t.maxBody = req.maxBodyBytes ? req.maxBodyBytes : opts_.maxBodyBytes;
  t.maxHeader = opts_.maxHeaderBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const Duration timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  if (req.noProxy) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, req.maxRedirects)));
  // Signals act on the whole process, so libcurl must not use them for timeouts in a program with
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, toMillis(timeout));
  // libcurl's connection phase takes the TLS handshake in; each part has
  // its own bound below.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   toMillis(opts_.connectTimeout.value_or(kDefaultPhaseTimeout) + opts_.tlsTimeout));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Otherwise a proxy's "200" to CONNECT would reach onHeader and pass for the final answer.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (!opts_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
  if (!opts_.extraCAFile.empty() || !opts_.rootPEM.empty() || opts_.minTLS13) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &onSslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &opts_);
  }
  // Turning off the default CA file and folder leaves the given roots as the only anchors;
  // onSslCtx then puts in a store built from the same text.
  if (!opts_.rootPEM.empty()) {
    curl_blob roots{const_cast<char*>(opts_.rootPEM.data()), opts_.rootPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Must come after the TLS 1.2 setting above, as the later call wins.
  if (opts_.minTLS13) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  if (!opts_.clientCertPEM.empty() || !opts_.clientKeyPEM.empty()) {
    // CURL_BLOB_COPY has libcurl keep its own copy, so these local blobs may go out of scope
    // before the transfer starts.
    curl_blob cert{const_cast<char*>(opts_.clientCertPEM.data()), opts_.clientCertPEM.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(opts_.clientKeyPEM.data()), opts_.clientKeyPEM.size(), CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (opts_.noProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps a pointer to the list rather than a copy, so it is declared at this level to
  // last through the transfer, as headers is.
  std::unique_ptr<curl_slist, SlistDeleter> connectTo;
  for (const auto& c : req.connectTo) {
    if (c.find_first_of(std::string_view("\0\r\n ", 4)) != std::string::npos) {
      return Fail(Error(fmt::format("{}: bad connection override", what), ErrBadRequest));
    }
    curl_slist* n = curl_slist_append(connectTo.get(), c.c_str());
    if (!n) return Fail(Error(what + ": out of memory", ErrTransport));
    connectTo.release();
    connectTo.reset(n);
  }
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo.get());

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.bodySource) {
    // UPLOAD makes libcurl pull the body through onRead, and a POST without POSTFIELDS does so by
    // itself. The two ways take their length from different options, hence the choice below.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (req.bodySourceLength) {
      const auto len = static_cast<curl_off_t>(*req.bodySourceLength);
      curl_easy_setopt(e, req.method == "POST" ? CURLOPT_POSTFIELDSIZE_LARGE : CURLOPT_INFILESIZE_LARGE, len);
    }
  } else if (sendsBody) {
    // The size is set so that libcurl does not measure the body as a C string, which would stop at
    // a NUL. POSTFIELDS is not copied; req.body has to stay unchanged until the transfer ends. For
    // PUT and PATCH the verb set above still goes out.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  std::string range;
  if (req.range) {
    // 0 and 99 give "0-99", both ends included; 100 without a last gives "100-", which runs to the
    // end.
    range = req.range->last ? fmt::format("{}-{}", req.range->first, *req.range->last)
                            : fmt::format("{}-", req.range->first);
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (req.receiveBufferBytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(req.receiveBufferBytes));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &sockets);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
  // Progress calls are off by default, and onProgress would not run without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  curl_multi_add_handle(multi.get(), e);
  auto waker = std::make_shared<Waker>();
  // Set before OnDone, since the callback may run on another thread as soon as it is registered.
  // The shared pointer keeps the Waker alive for a callback that runs late.
  waker->multi = multi.get();
  uint64_t doneID = ctx.OnDone([waker] { waker->wake(); });

  CURLcode code = CURLE_OK;
  const auto started = std::chrono::steady_clock::now();
  const char* phaseExpired = nullptr;
  // Each turn lets libcurl work, then looks for the end, the context and the phase bound, in that
  // order, so a transfer that finished in this turn is not reported as late or cancelled.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      // Stands if no completion message turns up, so a missing result cannot pass for success.
      code = CURLE_FAILED_INIT;
      while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE) code = m->data.result;
      }
      break;
    }
    if (ctx.Done()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int waitMs = 1000;
    if (PhaseCheck phase = currentPhase(e, t, sockets, started, opts_); phase.name) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= phase.deadline) {
        phaseExpired = phase.name;
        code = CURLE_OPERATION_TIMEDOUT;
        break;
      }
      // The cast drops fractions, so 0.4 ms left would give a wait of 0 and a busy loop; one is
      // added to sleep past the deadline. 2500 ms left is cut to 1000, and the next turn looks
      // again.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(phase.deadline - now).count() + 1;
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 1, 1000));
    }
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  // The callback goes first, then the Waker lets go of the multi handle, both before that handle
  // is destroyed on return.
  ctx.RemoveOnDone(doneID);
  waker->detach();
  curl_multi_remove_handle(multi.get(), e);

  // Comes before the code is looked at, because stopping in onHeader leaves a write error there.
  // The status was already set in onHeader.
  if (t.stoppedAtHeaders) {
    char* url = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t.resp.effectiveURL = url;
    t.resp.body.clear();
    t.resp.stoppedAtHeaders = true;
    return std::move(t.resp);
  }
  // The loop stopped by itself here, so libcurl has no message of its own; the phase name supplies
  // it, as in "no TLS handshake in time".
  if (phaseExpired) return Fail(Error(fmt::format("{}: no {} in time", what, phaseExpired), ErrTimeout));
  if (code != CURLE_OK) return Fail(classify(code, errbuf, t, ctx, what));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  t.resp.status = static_cast<int>(status);
  // The pointer belongs to the easy handle, so the text is copied before the handle is cleaned up.
  if (effective) t.resp.effectiveURL = effective;
  return std::move(t.resp);
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request r;
  r.url = std::move(url);
  return Do(ctx, r);
}

Result<Response> Client::Post(const Context& ctx, std::string url, std::string contentType, std::string body) const {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  // An empty contentType still goes out, as a header with an empty value, because Do then adds
  // "Content-Type;".
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return Do(ctx, r);
}

}  // namespace pelorvane::http
