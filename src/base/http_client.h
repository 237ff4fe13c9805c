// HTTP client over libcurl: one request at a time per call, bounded in time
// and size, cancelled by its Context.
//
// Rules every request follows: TLS server certificates and host names are
// always verified; redirects are followed only when the request allows them;
// proxies come from the environment (http_proxy, https_proxy, no_proxy);
// only http and https URLs are accepted; the response body is bounded.
//
// Errors name the request ("GET http://host/path: ...") and end in one of the
// fixed errors below, so callers can tell "no response arrived" from "a
// response arrived but could not be read" (ResponseArrived).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane::http {

// No response: the request never got a status line back.
extern const Error ErrTimeout;       // "request timed out"
extern const Error ErrConnect;       // "connection failed" (name lookup, refused, unreachable)
extern const Error ErrTLS;           // "TLS failure" (handshake or certificate verification)
extern const Error ErrTransport;     // "transfer failed" (anything else before a response)
extern const Error ErrBadRequest;    // "invalid request" (bad URL or scheme, bad header)
// A response arrived, but its body could not be taken.
extern const Error ErrResponseTooLarge;  // "response body too large"
extern const Error ErrBodyIncomplete;    // "response body incomplete" (cut off, timed out, sink refused)
// The connection ended before the declared body was in (also ErrBodyIncomplete).
extern const Error ErrBodyTruncated;     // "response body cut short"
// Cancellation ends in the context's own error (ErrCanceled / ErrDeadlineExceeded).

// True when the error happened after the status line arrived.
bool ResponseArrived(const Error& err);

using Header = std::pair<std::string, std::string>;

struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;  // inclusive; open-ended when unset
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given; CR and LF are refused. libcurl's own "Expect:
  // 100-continue" is suppressed unless an "Expect" header is given here.
  std::vector<Header> headers;
  std::string body;             // sent for any method when non-empty (or when method is POST/PUT/PATCH)
  // When set, the body is read from it instead, in pieces, and sent chunked
  // without a declared length: it fills the span and returns the count (0 at
  // the end); an error ends the request with that error. It may block (it
  // runs on the requesting thread) and must watch the request's context.
  std::function<Result<size_t>(std::span<char>)> bodySource;
  // With bodySource: the body's exact length, declared in Content-Length
  // instead of sending the body chunked; the source must give that many bytes.
  std::optional<uint64_t> bodySourceLength;
  // Whole request, body included. Zero means the client's default.
  Duration timeout{0};
  bool followRedirects = false;
  bool noProxy = false;  // straight to the host (devices of the local network)
  int maxRedirects = 5;
  // Larger bodies fail with ErrResponseTooLarge. Zero means the client's default.
  size_t maxBodyBytes = 0;
  std::optional<ByteRange> range;
  // When set, the body is handed over in pieces instead of being kept in the
  // response (still bounded by maxBodyBytes); an error from the sink ends the
  // request with ErrBodyIncomplete.
  std::function<Status(std::string_view)> bodySink;
  // libcurl's receive buffer (larger pieces for long bodies; libcurl caps
  // it at 10 MiB). Zero: its default of 16 KiB.
  size_t receiveBufferBytes = 0;
  // Called once the final response's status line and headers are in (status,
  // headers and effectiveURL set, no body yet). Returning false ends the
  // request there: Do gives that response with an empty body, unread.
  std::function<bool(const Response&)> onHeaders;
  // Connection overrides in libcurl's CONNECT_TO form
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (tests only: names served by a
  // loopback double). The URL's host still names the TLS peer.
  std::vector<std::string> connectTo;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final response, in order
  std::string body;             // empty when the request had a bodySink
  std::string effectiveURL;     // after redirects
  bool stoppedAtHeaders = false;  // onHeaders ended the request before the body

  // First header of that name (case-insensitive).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// The default bound of each phase before a response.
inline constexpr Duration kDefaultPhaseTimeout = std::chrono::seconds(15);

struct ClientOptions {
  Duration timeout = std::chrono::seconds(30);
  // The phases before the response have bounds of their own, so that a
  // slow or silent server ends the request with ErrTimeout long before the
  // overall timeout: the connection (name lookup and TCP, to the proxy when
  // there is one; unset: kDefaultPhaseTimeout), the set-up after it (TLS
  // handshake, proxy tunnel), and, when set, the wait for the status line
  // and headers once the request has been sent (counted from the last byte
  // of the body that went out; unset: only the overall timeout, for servers
  // that may take long to answer).
  std::optional<Duration> connectTimeout;
  Duration tlsTimeout = kDefaultPhaseTimeout;
  std::optional<Duration> headerTimeout;
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;
  std::string userAgent = "Pelorvane";
  // PEM file of further trusted certificate authorities, added to the
  // system's set (for test servers); verification stays on.
  std::string extraCAFile;
  // PEM certificates that are the only trusted roots (the system's set and
  // extraCAFile are not used). A trusted certificate anchors a chain by
  // itself, also when it is a leaf another authority issued.
  std::string rootPEM;
  // The client certificate and its private key, PEM, from memory.
  std::string clientCertPEM;
  std::string clientKeyPEM;
  bool minTLS13 = false;  // refuse TLS 1.2
  bool noProxy = false;   // every request straight to its host
};

class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions opts) : opts_(std::move(opts)) {}

  // Any status is a response; only failures to get one (or to read it) are errors.
  Result<Response> Do(const Context& ctx, const Request& req) const;
  Result<Response> Get(const Context& ctx, std::string url) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string contentType, std::string body) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// A bodySource over bytes that outlive the request, with onRead (may be
// empty) told the size of each piece handed over. Pair it with
// bodySourceLength = bytes.size() to send the length.
std::function<Result<size_t>(std::span<char>)> BytesSource(std::string_view bytes,
                                                           std::function<void(size_t)> onRead = nullptr);

// Percent-encodes a query value (unreserved characters kept).
std::string QueryEscape(std::string_view s);

}  // namespace pelorvane::http
