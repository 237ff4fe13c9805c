#include "base/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "support/closing_server.h"
#include "support/product_server.h"

namespace pelorvane::http {
namespace {

using namespace std::chrono_literals;
using testing::ListenMode;
using testing::ProductServer;
using testing::ScriptedResponse;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = ProductServer::Start(ListenMode::Both, &why);
    ASSERT_TRUE(server) << why;
    ClientOptions o;
    o.extraCAFile = server->caFile();
    o.timeout = 5s;
    client = Client(o);
  }
  std::unique_ptr<ProductServer> server;
  Client client;
  Context ctx;
};

TEST_F(HttpClientTest, GetAndPostOverBothSchemesWithHeaders) {
  server->Respond("/x", {.status = 201, .body = "hello", .headers = {{"X-Reply", "1"}}});
  for (auto url : {server->httpURL("/x?a=1"), server->httpsURL("/x?a=1")}) {
    Request r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Content-Type", "application/json"}, {"X-Custom", "v"}};
    r.body = R"({"k":1})";
    auto res = client.Do(ctx, r);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "hello");
    EXPECT_EQ(res->HeaderValue("x-reply").value_or(""), "1");
  }
  auto reqs = server->RequestsTo("/x");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].scheme, "http");
  EXPECT_EQ(reqs[1].scheme, "https");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, "a=1");
    EXPECT_EQ(r.body, R"({"k":1})");
    EXPECT_EQ(r.Header("X-Custom").value_or(""), "v");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  }
}

TEST_F(HttpClientTest, ErrorStatusIsAResponse) {
  server->Respond("/e", {.status = 503, .body = "busy"});
  auto res = client.Get(ctx, server->httpURL("/e"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "busy");
}

TEST_F(HttpClientTest, CertificateIsVerifiedWithoutTheTestCA) {
  Client plain(ClientOptions{.timeout = 5s});
  auto res = plain.Get(ctx, server->httpsURL("/api/notices"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrTLS)) << res.error().Message();
  EXPECT_FALSE(ResponseArrived(res.error()));
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAllowed) {
  server->Respond("/from", {.status = 302, .headers = {{"Location", "/to"}}});
  server->Respond("/to", {.status = 200, .body = "landed"});
  auto no = client.Get(ctx, server->httpURL("/from"));
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 302);
  EXPECT_TRUE(server->RequestsTo("/to").empty());

  Request r;
  r.url = server->httpURL("/from");
  r.followRedirects = true;
  auto yes = client.Do(ctx, r);
  ASSERT_TRUE(yes);
  EXPECT_EQ(yes->status, 200);
  EXPECT_EQ(yes->body, "landed");
  EXPECT_EQ(yes->effectiveURL, server->httpURL("/to"));
}

TEST_F(HttpClientTest, BodyBoundsFromLengthAndFromStream) {
  server->Respond("/big", {.body = std::string(2000, 'a')});
  Request r;
  r.url = server->httpURL("/big");
  r.maxBodyBytes = 1999;
  auto over = client.Do(ctx, r);
  ASSERT_FALSE(over);
  EXPECT_TRUE(errors::Is(over.error(), ErrResponseTooLarge));
  EXPECT_TRUE(ResponseArrived(over.error()));

  r.maxBodyBytes = 2000;
  auto fits = client.Do(ctx, r);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 2000u);

  // No Content-Length: chunked answer counted as it streams.
  server->Respond("/chunked", {.body = std::string(5000, 'b'), .chunked = true});
  r.url = server->httpURL("/chunked");
  r.maxBodyBytes = 4096;
  auto chunked = client.Do(ctx, r);
  ASSERT_FALSE(chunked);
  EXPECT_TRUE(errors::Is(chunked.error(), ErrResponseTooLarge)) << chunked.error().Message();
}

TEST_F(HttpClientTest, SinkAndRange) {
  server->Route("/file", [](const testing::RecordedRequest& req) {
    ScriptedResponse r{.status = 206, .body = "cdef"};
    r.headers.emplace_back("X-Range", req.Header("Range").value_or(""));
    return r;
  });
  std::string got;
  Request r;
  r.url = server->httpURL("/file");
  r.range = ByteRange{2, 5};
  r.bodySink = [&](std::string_view piece) {
    got.append(piece);
    return Ok();
  };
  auto res = client.Do(ctx, r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->HeaderValue("X-Range").value_or(""), "bytes=2-5");
  EXPECT_EQ(got, "cdef");
  EXPECT_TRUE(res->body.empty());

  r.range = ByteRange{7, std::nullopt};
  r.bodySink = [](std::string_view) -> Status { return Fail("disk full"); };
  auto refused = client.Do(ctx, r);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBodyIncomplete));
  EXPECT_NE(refused.error().Message().find("disk full"), std::string::npos);
  EXPECT_EQ(server->RequestsTo("/file").back().Header("Range").value_or(""), "bytes=7-");
}

TEST_F(HttpClientTest, StreamedBodyWithoutALength) {
  std::string body(10000, 'z');
  size_t off = 0;
  Request r;
  r.method = "POST";
  r.url = server->httpURL("/api/report");
  r.bodySource = [&](std::span<char> out) -> Result<size_t> {
    size_t n = std::min<size_t>({out.size(), 700, body.size() - off});
    std::copy_n(body.data() + off, n, out.data());
    off += n;
    return n;
  };
  auto res = client.Do(ctx, r);
  ASSERT_TRUE(res) << res.error().Message();
  auto got = server->RequestsTo("/api/report").back();
  EXPECT_EQ(got.body, body);
  EXPECT_FALSE(got.Header("Content-Length"));
  EXPECT_EQ(got.Header("Transfer-Encoding").value_or(""), "chunked");
  r.bodySource = [](std::span<char>) -> Result<size_t> { return Fail("source gone"); };
  auto failed = client.Do(ctx, r);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("source gone"), std::string::npos);
}

TEST_F(HttpClientTest, StreamedBodyWithALengthAndExpect) {
  server->Respond("/up", {.status = 204});
  const std::string body(300000, 'b');
  for (bool expect : {false, true}) {
    Request r;
    r.method = "PUT";
    r.url = server->httpsURL("/up");
    if (expect) r.headers = {{"Expect", "100-continue"}};
    size_t told = 0;
    r.bodySourceLength = body.size();
    r.bodySource = BytesSource(body, [&](size_t n) { told += n; });
    auto res = client.Do(ctx, r);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status, 204);
    EXPECT_EQ(told, body.size());
  }
  auto reqs = server->RequestsTo("/up");
  ASSERT_EQ(reqs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].body, body);
    EXPECT_EQ(reqs[i].Header("Content-Length").value_or(""), std::to_string(body.size()));
    EXPECT_FALSE(reqs[i].Header("Transfer-Encoding").has_value());
    EXPECT_EQ(reqs[i].Header("Expect").has_value(), i == 1);
  }
}

TEST_F(HttpClientTest, EmptyPostCarriesNoContentType) {
  server->Respond("/p", {.status = 204});
  Request r;
  r.method = "POST";
  r.url = server->httpURL("/p");
  ASSERT_TRUE(client.Do(ctx, r));
  auto reqs = server->RequestsTo("/p");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].Header("Content-Type").has_value());
  EXPECT_EQ(reqs[0].Header("Content-Length").value_or(""), "0");
}

TEST_F(HttpClientTest, StopAtHeadersLeavesTheBodyUnread) {
  server->Respond("/big", {.status = 403, .body = std::string(1 << 20, 'x'), .headers = {{"X-Why", "expired"}}});
  Request r;
  r.url = server->httpsURL("/big");
  r.maxBodyBytes = 10;
  int calls = 0;
  r.onHeaders = [&](const Response& head) {
    ++calls;
    EXPECT_EQ(head.status, 403);
    return head.status == 200;
  };
  auto res = client.Do(ctx, r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(res->stoppedAtHeaders);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->HeaderValue("X-Why").value_or(""), "expired");
  EXPECT_TRUE(res->body.empty());
}

TEST_F(HttpClientTest, BodyCutShortIsTruncated) {
  server->Respond("/cut", {.status = 200, .body = std::string(5000, 'c'), .bodyCut = 100});
  auto res = client.Get(ctx, server->httpsURL("/cut"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrBodyTruncated)) << res.error().Message();
  EXPECT_TRUE(errors::Is(res.error(), ErrBodyIncomplete));
  EXPECT_TRUE(ResponseArrived(res.error()));
}

TEST(HttpClientConnectTo, NamedHostReachesTheLoopbackDouble) {
  std::string why;
  auto server = ProductServer::StartNamed({"files.example.test"}, ListenMode::Https, &why);
  ASSERT_TRUE(server) << why;
  Client c(ClientOptions{.timeout = 5s, .extraCAFile = server->caFile()});
  Request r;
  r.url = "https://files.example.test/api/notices";
  r.connectTo = {"files.example.test:443:127.0.0.1:" + std::to_string(server->port())};
  auto res = c.Do(Context(), r);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  auto reqs = server->RequestsTo("/api/notices");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Host").value_or(""), "files.example.test");
  r.connectTo = {"bad override\r\n"};
  auto bad = c.Do(Context(), r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrBadRequest));
}

TEST_F(HttpClientTest, NoResponseKinds) {
  server->Respond("/hang", {.hang = true});
  server->Respond("/drop", {.drop = true});
  Request hang;
  hang.url = server->httpURL("/hang");
  hang.timeout = 300ms;
  auto t = client.Do(ctx, hang);
  ASSERT_FALSE(t);
  EXPECT_TRUE(errors::Is(t.error(), ErrTimeout)) << t.error().Message();

  auto d = client.Get(ctx, server->httpURL("/drop"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(errors::Is(d.error(), ErrTransport)) << d.error().Message();

  // A closed port.
  uint16_t port = server->port();
  server.reset();
  auto refused = client.Get(ctx, "http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrConnect)) << refused.error().Message();
  for (const auto& e : {t.error(), d.error(), refused.error()}) EXPECT_FALSE(ResponseArrived(e));
}

// A port that takes connections (the kernel completes them) but never
// reads or answers: a TLS handshake or a request sent there stays silent.
struct SilentPort {
  int fd = -1;
  uint16_t port = 0;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
  }
  ~SilentPort() {
    if (fd >= 0) ::close(fd);
  }
};

// Each phase before the response ends a silent server's request by its own
// bound, long before the request's time-out; the header bound counts from
// the end of the body and applies only when set.
TEST_F(HttpClientTest, PhaseBoundsEndSilentServers) {
  SilentPort silent;
  ASSERT_GT(silent.port, 0);
  server->Respond("/hang", {.hang = true});
  const std::string base = "127.0.0.1:" + std::to_string(silent.port);
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    bool headerBound;
    const char* want;  // in the message
  };
  const Case cases[] = {
      {"no TLS answer", "https://" + base + "/x", "", true, "no TLS handshake in time"},
      {"no answer to a plain request", "http://" + base + "/x", "", true, "no response headers in time"},
      {"a server that reads and never answers", server->httpsURL("/hang"), "", true, "no response headers in time"},
      {"after a body", server->httpURL("/hang"), std::string(256 << 10, 'b'), true, "no response headers in time"},
      {"no header bound set", server->httpURL("/hang"), "", false, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.extraCAFile = server->caFile();
    o.timeout = c.headerBound ? 120s : 2s;
    // Short only where no handshake comes: a real one may take longer than
    // that on a busy machine.
    o.tlsTimeout = std::string_view(c.want) == "no TLS handshake in time" ? 300ms : 60s;
    if (c.headerBound) o.headerTimeout = 300ms;
    Request r;
    r.method = c.body.empty() ? "GET" : "POST";
    r.url = c.url;
    r.body = c.body;
    auto res = Client(o).Do(ctx, r);
    ASSERT_FALSE(res);
    EXPECT_TRUE(errors::Is(res.error(), ErrTimeout)) << res.error().Message();
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    EXPECT_FALSE(ResponseArrived(res.error()));
  }
  server->ReleaseHangs();
}

TEST_F(HttpClientTest, PlainRequestToTlsOnlyPortGetsNoResponse) {
  server->SetMode(ListenMode::Https);
  auto res = client.Get(ctx, server->httpURL("/api/version"));
  ASSERT_FALSE(res);
  EXPECT_FALSE(ResponseArrived(res.error()));
  EXPECT_TRUE(client.Get(ctx, server->httpsURL("/api/version")));
}

TEST_F(HttpClientTest, CancelledByContextPromptly) {
  server->Respond("/hang", {.hang = true});
  auto [c, cancel] = WithCancel(ctx);
  TaskGroup g;
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  g.Spawn("cancel", [&, cancel = cancel] {
    server->WaitForRequests(1);
    std::this_thread::sleep_for(50ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto res = client.Get(c, server->httpURL("/hang"));
  auto ended = std::chrono::steady_clock::now();
  g.Join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), ErrCanceled)) << res.error().Message();
  // Well before the request's own 30 s time-out, however busy the machine.
  EXPECT_LT(ended - cancelledAt.load(), 10s);
}

// A server that closes while a large body is still being sent: the request
// fails, over both schemes, and no write raises SIGPIPE.
TEST(HttpClientRequest, UploadToAServerThatClosedFailsWithoutSigpipe) {
  testing::ScopedDefaultSigpipe sigpipe;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::string why;
    auto server = testing::ClosingServer::Start(tls, &why);
    ASSERT_TRUE(server) << why;
    ClientOptions o;
    o.extraCAFile = server->caFile();
    o.timeout = 20s;
    Client client(o);
    std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server->port()) + "/up";
    auto res = client.Post(Context::Background(), url, "application/octet-stream", std::string(32 << 20, 'x'));
    EXPECT_FALSE(res);
    EXPECT_EQ(server->Closed(), 1);
  }
}

TEST(HttpClientRequest, RefusedBeforeSending) {
  Client client;
  Context ctx;
  struct Case {
    const char* why;
    Request req;
  };
  Request file{.url = "file:///etc/passwd"};
  Request ftp{.url = "ftp://127.0.0.1/x"};
  Request space{.url = "http://127.0.0.1/a b"};
  Request badHeader{.url = "http://127.0.0.1/", .headers = {{"X", "a\r\nInjected: 1"}}};
  Request badName{.url = "http://127.0.0.1/", .headers = {{"X:Y", "1"}}};
  Request badMethod{.method = "GET /", .url = "http://127.0.0.1/"};
  for (const auto& c : std::vector<Case>{{"file scheme", file}, {"ftp scheme", ftp}, {"space", space},
                                          {"CRLF in header", badHeader}, {"colon in name", badName},
                                          {"method", badMethod}}) {
    auto res = client.Do(ctx, c.req);
    ASSERT_FALSE(res) << c.why;
    EXPECT_TRUE(errors::Is(res.error(), ErrBadRequest)) << c.why << ": " << res.error().Message();
  }
}

TEST(HttpClientRequest, ErrorsHideQueryAndUserInfo) {
  Client client(ClientOptions{.timeout = 2s});
  auto res = client.Get(Context(), "http://user:secret@127.0.0.1:1/p?token=abc");
  ASSERT_FALSE(res);
  std::string msg = res.error().Message();
  EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("token"), std::string::npos) << msg;
  EXPECT_NE(msg.find("GET http://127.0.0.1:1/p"), std::string::npos) << msg;
}

TEST(HttpClientRequest, QueryEscape) {
  EXPECT_EQ(QueryEscape("2.11.29"), "2.11.29");
  EXPECT_EQ(QueryEscape("1.0+b &x=#"), "1.0%2Bb%20%26x%3D%23");
}

}  // namespace
}  // namespace pelorvane::http
