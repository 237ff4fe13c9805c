// Test double of the product server: HTTP and HTTPS on one loopback port
// (the first bytes of a connection tell TLS from plain HTTP), the product
// API endpoints with harmless defaults (the transfer report endpoint
// acknowledges every report of a gzip batch), scripts per path and scheme (status,
// body, headers, delay, hang, dropped connection) and a record of every
// request. The HTTPS side presents a certificate for 127.0.0.1 and localhost
// issued by a test CA made at start; trust caFile() to reach it.
//
// Connections run one thread each, so a hanging request never blocks another
// one; a request with an upgrade to another protocol is meant to be handed to
// an upgrade route on the same port (signalling joins the double that way).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelorvane::testing {

struct RecordedRequest {
  std::string scheme;  // "http" or "https"
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;   // without the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
};

// The request body, decompressed when it was sent with gzip ("" when that
// fails).
std::string DecodedBody(const RecordedRequest& r);

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering.
  std::chrono::milliseconds delay{0};
  // Reads the request and never answers (until ReleaseHangs or the end).
  bool hang = false;
  // Reads the request and closes the connection without an answer.
  bool drop = false;
  // Sends the body in chunked encoding (no Content-Length).
  bool chunked = false;
  // Declares the whole body but sends only its first bodyCut bytes, then
  // closes the connection (with hang: waits for ReleaseHangs or the end
  // first, the stream stalled).
  std::optional<size_t> bodyCut;
  // A body made while it is sent, in place of body: bodyLength bytes, each
  // piece filled by bodyGenerator(offset of the piece, piece), so a large
  // body costs no memory. bodyCut applies to it too.
  uint64_t bodyLength = 0;
  std::function<void(uint64_t, std::span<char>)> bodyGenerator;
  // No Content-Length: the body ends when the connection closes.
  bool noLength = false;
};
// A HEAD request gets the headers its GET would get (Content-Length
// included) and no body.

// A connection handed to an upgrade route once its request asked for an
// upgrade: the route's thread owns it until the route returns (the
// connection then ends). Writes block; reads wait for input with a limit.
class UpgradeStream {
 public:
  virtual ~UpgradeStream() = default;
  // Bytes that arrived (> 0); 0 when nothing arrived within wait or wakeFd
  // became readable first; -1 when the connection ended.
  virtual long ReadSome(void* out, size_t n, std::chrono::milliseconds wait, int wakeFd = -1) = 0;
  virtual bool WriteAll(const void* data, size_t n) = 0;
  // Ends the connection in both directions (no closing handshake).
  virtual void Shutdown() = 0;
};

// Which protocols the port answers; the other one gets its connection closed.
enum class ListenMode { Http, Https, Both };

class ProductServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;
  using UpgradeHandler = std::function<void(const RecordedRequest&, UpgradeStream&)>;

  // Starts on 127.0.0.1 on a free port; nullptr (reason in *why) on failure.
  static std::unique_ptr<ProductServer> Start(ListenMode mode = ListenMode::Both, std::string* why = nullptr);
  // The same on a chosen loopback address and port (0: a free one).
  static std::unique_ptr<ProductServer> StartOn(std::string host, uint16_t port, ListenMode mode = ListenMode::Both,
                                                std::string* why = nullptr);
  // The same inside a network namespace of the test on one of its addresses
  // (a free port); the certificate also names that address.
  static std::unique_ptr<ProductServer> StartInNetns(const std::string& netns, std::string host,
                                                     ListenMode mode = ListenMode::Both, std::string* why = nullptr);
  // The same on 127.0.0.1, with a certificate that also names dnsNames (for
  // clients that reach those names through a connection override).
  static std::unique_ptr<ProductServer> StartNamed(std::vector<std::string> dnsNames,
                                                   ListenMode mode = ListenMode::Both, std::string* why = nullptr);
  ~ProductServer();
  ProductServer(const ProductServer&) = delete;
  ProductServer& operator=(const ProductServer&) = delete;

  uint16_t port() const;
  std::string hostPort() const;  // "127.0.0.1:<port>"
  std::string httpURL(std::string_view path) const;
  std::string httpsURL(std::string_view path) const;
  // PEM file of the test CA that issued the HTTPS certificate.
  const std::string& caFile() const;

  void SetMode(ListenMode mode);

  // Every request to path (over scheme "http" or "https", or either when
  // empty) gets this answer, replacing earlier scripts of that key.
  void Respond(std::string path, ScriptedResponse r, std::string scheme = "");
  void Route(std::string path, Handler h, std::string scheme = "");
  // Requests to path carrying an "Upgrade" header go to h (which writes the
  // answer itself) unless a script of Respond/Route holds that path.
  void RouteUpgrade(std::string path, UpgradeHandler h);
  // The transfer service's database grant: POST (HTTPS)
  // /api/transfer/mysql/grant/<attemptID> with "Authorization: Bearer
  // <token>" answers 200 with grantJSON; another token 401, another method
  // 405.
  void ServeMySQLGrant(const std::string& attemptID, const std::string& token, std::string grantJSON);
  // Requests whose path starts with prefix and that no exact script holds
  // go to h (the longest matching prefix wins).
  void RoutePrefix(std::string prefix, Handler h);
  // Largest request body read (8 MiB unless set); larger ones end the
  // connection unanswered.
  void SetBodyLimit(size_t bytes);
  // Whether recorded requests keep their bodies (they do unless set);
  // handlers always see the whole body.
  void SetRecordBodies(bool keep);
  // Whether requests are recorded at all (they are unless set); off, a
  // long-running server keeps nothing of what it served.
  void SetRecordRequests(bool keep);
  // Forgets scripts; the built-in endpoints answer again.
  void ResetScripts();
  // Lets hanging requests end (their connections are closed unanswered).
  void ReleaseHangs();

  std::vector<RecordedRequest> Requests() const;
  // Requests to path (over scheme, or either when empty).
  std::vector<RecordedRequest> RequestsTo(std::string_view path, std::string_view scheme = "") const;
  void ClearRequests();
  // Blocks until at least n requests were recorded; false after limit.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) const;

  struct Impl;

 private:
  ProductServer() = default;
  static std::unique_ptr<ProductServer> start(std::string host, uint16_t port, ListenMode mode,
                                              const std::string& netns, std::string* why,
                                              const std::vector<std::string>& dnsNames);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorvane::testing
