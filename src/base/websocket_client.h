// WebSocket client over Boost.Beast (ws and wss): one connection per Conn,
// its network work on a thread of its own so that a read, a write and a close
// may come from three different threads at once.
//
// Rules every connection follows: TLS certificates and host names are always
// verified (system roots plus an optional extra CA file); the whole opening
// (name lookup, TCP, proxy tunnel, TLS, upgrade) is bounded by one time-out;
// proxies come from the environment unless the caller chooses; incoming
// messages are bounded in size; keep-alive pings and the read deadline are
// the caller's (WritePing, SetReadDeadline, SetPongHandler).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::websocket {

extern const Error ErrBadURL;            // "invalid websocket URL"
extern const Error ErrHandshakeTimeout;  // "websocket handshake timed out"
extern const Error ErrBadHandshake;      // "websocket: bad handshake" (upgrade refused)
extern const Error ErrProxy;             // "proxy connect failed"
extern const Error ErrClosed;            // "websocket: connection closed"
extern const Error ErrWriteTimeout;      // "websocket write deadline exceeded"
extern const Error ErrReadTimeout;       // "websocket read deadline exceeded"
extern const Error ErrMessageTooLarge;   // "websocket message too large"
extern const Error ErrCertificate;       // "websocket: server certificate not trusted" (chain or host name)

// Largest incoming message by default. The signalling vocabulary's largest
// payload is a "config" carrying a 256 KiB plugin catalog besides its other
// members, and its frame decoder refuses more than 1 MiB; the socket refuses
// a message the decoder would refuse anyway (close code 1009), before it is
// buffered whole.
inline constexpr size_t kDefaultMaxMessageBytes = 1 << 20;
inline constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(45);

using Header = std::pair<std::string, std::string>;

struct URL {
  std::string scheme;    // "ws" or "wss" (lower case)
  std::string host;      // as written, without IPv6 brackets
  std::string port;      // as written; empty when the URL names none
  std::string hostPort;  // the authority as written ("[::1]:80", "Example.com")
  std::string target;    // path and query ("/" when empty)

  bool tls() const { return scheme == "wss"; }
  // The port to connect to (80 / 443 when none is written).
  std::string effectivePort() const;
};

// Accepts ws:// and wss:// URLs with a host, an optional port (1..65535) and
// no user information.
Result<URL> ParseURL(std::string_view url);

// The proxy the environment names for a URL, as common HTTP clients read it:
// https_proxy / HTTPS_PROXY for wss, http_proxy / HTTP_PROXY for ws (the lower
// case name first), no_proxy / NO_PROXY ("*", host names and their
// subdomains, IP addresses, CIDR blocks, each with an optional port), and
// never for localhost or a loopback address. A value without a scheme gets
// "http://". nullopt: connect directly.
using EnvLookup = std::function<const char*(const char*)>;
std::optional<std::string> ProxyFromEnvironment(const URL& url, const EnvLookup& getenv = nullptr);

struct DialOptions {
  // Name lookup, TCP, proxy tunnel, TLS and upgrade together.
  Duration handshakeTimeout = kDefaultHandshakeTimeout;
  // Added to the upgrade request (CR and LF refused).
  std::vector<Header> headers;
  // The proxy for a URL ("http://[user:pass@]host:port") or nullopt for none;
  // ProxyFromEnvironment when unset.
  std::function<std::optional<std::string>(const URL&)> proxy;
  // PEM file of further trusted CAs (test servers); verification stays on.
  std::string extraCAFile;
  size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // An oversize message is read to its end and dropped, held at most
  // maxMessageBytes at a time: Read fails with ErrMessageTooLarge and the
  // connection stays open for the next one.
  bool skipOversizeMessages = false;
};

// What the TLS layer of a wss connection saw.
struct TLSState {
  bool handshakeComplete = false;
  // The chain verified against the trust roots and the URL's host name.
  bool chainVerified = false;
  // DER certificates as the server presented them, its own first.
  std::vector<Bytes> peerCertificates;
  // The chains the verification built (DER, leaf first); empty when it failed.
  std::vector<std::vector<Bytes>> verifiedChains;
  // The server name sent in the handshake (none for an IP address).
  std::string serverName;
  std::string version;  // e.g. "TLSv1.3"
};

// True when the first presented certificate is valid for host: a host-name
// (or IP address) check when the chain was verified, else a full
// verification with the other certificates as intermediates and the system
// roots plus extraCAFile.
bool CertificateValidForHost(const TLSState& state, std::string_view host, std::string_view extraCAFile = {});

struct Message {
  bool binary = false;
  std::string data;
};

class Conn {
 public:
  // Opens the connection and completes the upgrade. Errors: ErrBadURL,
  // ErrHandshakeTimeout, ErrProxy, ErrBadHandshake (status in the text),
  // ErrCertificate, connection and other TLS errors, or ctx's own error
  // when it ends first.
  static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url, const DialOptions& opts = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Blocks until the next whole message. ErrClosed once either side closed
  // (Close from another thread ends a waiting Read); ErrMessageTooLarge for
  // an oversize message (the connection is then closed with 1009, or with
  // skipOversizeMessages stays open).
  Result<Message> Read();

  // One text message; writers are served one at a time. A write still
  // running at the write deadline fails with ErrWriteTimeout and closes the
  // connection (its state on the wire is unknown).
  Status WriteText(std::string_view text);
  // Applies to writes that start after the call; nullopt removes it.
  void SetWriteDeadline(std::optional<TimePoint> deadline);

  // One ping control frame beside the message writes (one ping at a time);
  // not done by the deadline: ErrWriteTimeout, and the connection is closed.
  Status WritePing(std::string_view payload, TimePoint deadline);
  // When the deadline passes the connection is closed and the waiting or
  // next Read fails with ErrReadTimeout; nullopt removes it. Messages do not
  // move it.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  // Called on the connection's thread for every pong that a Read sees.
  void SetPongHandler(std::function<void()> fn);

  // Thread-safe and idempotent: sends a close frame (bounded to one second)
  // and closes the socket. Does not wait.
  void Close();
  bool Closed() const;

  const URL& url() const;
  int responseStatus() const;
  // Headers of the upgrade response, in order.
  const std::vector<Header>& responseHeaders() const;
  // First response header of that name (case-insensitive).
  std::optional<std::string> ResponseHeader(std::string_view name) const;
  // nullopt for a plain ws connection.
  const std::optional<TLSState>& tls() const;

  struct Impl;

 private:
  explicit Conn(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::websocket
