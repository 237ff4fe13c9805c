/*
 * Runs the headless shell on a thread and talks to it over loopback sockets, as a page would. The
 * fixture takes port and token from the announced address and waits until the start-up callback
 * has stored the window; after that the tests post calls, runtime operations and dialog answers. A
 * fake app supplies the operations. Some of them block in a dialog, so such a call is sent from a
 * second thread while the test plays the page and answers. Quitting through the runtime path ends
 * the shell, and the runner thread can then be joined.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "shell/dialog_script.h"
#include "shell/shell.h"

namespace pelorvane::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Status 0 means that no complete head came back, for instance because nothing was listening. The
// lifecycle test relies on this.
struct HttpResponse {
  int status = 0;
  std::string head;
  std::string body;
};

// A TCP connection to 127.0.0.1:port, or -1.
int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On success the descriptor belongs to the caller, who has to close it.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A blocking HTTP/1.1 exchange on 127.0.0.1 (the connection closes after it).
HttpResponse httpExchange(uint16_t port, const std::string& request) {
  HttpResponse out;
  int fd = connectLoopback(port);
  if (fd < 0) return out;
  size_t off = 0;
  while (off < request.size()) {
    // One send may take only part of the data, so the offset moves by what was accepted.
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE raised
    // otherwise would end the test program.
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // Leaves the loop but not the function, so that a refusal sent early can still be read below.
    if (n <= 0) break;  // the server may refuse before reading it all
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[4096];
  // Reads until the server closes and does not look at Content-Length. On a connection that is
  // kept open it would return only after five seconds of silence, hence the Connection: close in
  // the requests.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t split = raw.find("\r\n\r\n");
  // A status line needs at least 12 characters: the 9 of "HTTP/1.1 " and three digits, which are
  // cut out at offset 9 below.
  if (split == std::string::npos || raw.size() < 12) return out;
  out.head = raw.substr(0, split);
  out.body = raw.substr(split + 4);
  out.status = std::stoi(raw.substr(9, 3));
  return out;
}

// Operations and the start-up callback run on the shell's threads while the test looks on from its
// own, so the counter is atomic and the window pointer is guarded by mu.
class FakeApp : public Bindings {
 public:
  std::vector<std::string> OperationNames() const override {
    return {"Increment", "Counter", "Fail", "Emit", "Pick", "PickIn", "Ask"};
  }
  Result<std::string> Call(std::string_view name, std::string_view args) override {
    json a = json::parse(args);
    if (name == "Increment") {
      // Arguments are checked before the counter is touched, so a wrong type leaves it as it was.
      if (a.size() != 1 || !a[0].is_number_integer()) return pelorvane::Fail("Increment: takes one whole number");
      // The += of an atomic returns the new value, so the answer includes this call's own step
      // even when others run at the same time.
      return json(counter += a[0].get<int>()).dump();
    }
    if (name == "Counter") return json(counter.load()).dump();
    if (name == "Fail") return pelorvane::Fail("文件不存在: missing.txt");
    if (name == "Emit") {
      window()->Events().Emit(a[0].get<std::string>(), a[1].dump());
      return std::string("null");
    }
    if (name == "Pick") {
      // Blocks until the script or the page answers, and the HTTP reply to the call waits with it.
      // A cancelled dialog is an empty path, not an error.
      auto p = window()->OpenFileDialog(Context::Background(), OpenDialogOptions{.title = "选择文件"});
      if (!p) return pelorvane::Fail(p.error());
      return json(*p).dump();
    }
    if (name == "PickIn") {  // [folder, filter pattern]
      auto p = window()->OpenFileDialog(
          Context::Background(), OpenDialogOptions{.defaultDirectory = a[0].get<std::string>(), .title = "选择要共享的文件",
                                                   .filters = {{"文本", a[1].get<std::string>()}}});
      if (!p) return pelorvane::Fail(p.error());
      return json(*p).dump();
    }
    if (name == "Ask") {
      // Default and cancel button differ, so the tests can tell which of the two a closed dialog
      // answers with.
      auto r = window()->MessageDialog(Context::Background(),
                                       MessageDialogOptions{.title = "退出", .message = "确定退出吗？",
                                                            .buttons = {"取消", "退出"}, .defaultButton = "退出",
                                                            .cancelButton = "取消"});
      if (!r) return pelorvane::Fail(r.error());
      return json(*r).dump();
    }
    return pelorvane::Fail("unreachable");
  }
  // Null until the start-up callback has run. The caller gets its own reference and can use the
  // window after the lock is released.
  std::shared_ptr<Window> window() {
    std::lock_guard lk(mu);
    return win;
  }
  std::atomic<int> counter{0};
  std::mutex mu;
  std::shared_ptr<Window> win;
};

// Runs the headless shell on a task and records the callbacks in order.
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts.mode = ShellMode::Headless;
    opts.handleSignals = false;
    // The shell and the test share this script, so answers can be queued while the shell is
    // running.
    opts.dialogs = dialogs;
    // Carries the address from the runner thread to this one. A promise takes a single value, so
    // onListening must be called only once.
    std::promise<std::string> urlP;
    auto urlF = urlP.get_future();
    opts.onListening = [&urlP](const std::string& u) { urlP.set_value(u); };
    Callbacks cb;
    cb.onStartup = [this](const Context&, const std::shared_ptr<Window>& w) {
      {
        // The window is stored before the event is recorded, and the inner scope releases app.mu
        // before record takes eventsMu, so the two locks are not held together.
        std::lock_guard lk(app.mu);
        app.win = w;
      }
      record("startup");
    };
    cb.onDomReady = [this](const Context&, const std::shared_ptr<Window>&) { record("domready"); };
    // The recorded text depends on whether the context is already done, which lets the lifecycle
    // test check that as well.
    cb.onShutdown = [this](const Context& ctx) { record(ctx.Done() ? "shutdown(ctx done)" : "shutdown"); };
    // The callbacks are copied because they are locals of SetUp, which returns while the shell is
    // still running. Options and app are members and last until the thread has been joined.
    runner = std::thread([this, cb] { status = shell::Run(opts, app, cb); });
    // The limit turns a shell that does not start into a failed check instead of an endless wait.
    ASSERT_EQ(urlF.wait_for(10s), std::future_status::ready);
    url = urlF.get();
    port = static_cast<uint16_t>(std::stoi(url.substr(url.find(':', 5) + 1)));
    // Takes everything after the 6 characters of "token=", so the token has to be the last thing
    // in the address.
    token = url.substr(url.find("token=") + 6);
    host = "127.0.0.1:" + std::to_string(port);
    // The start-up callback runs on a task of its own; calls that need the
    // window must not race it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!app.window() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(app.window());
  }
  void TearDown() override {
    // Tests that quit the shell themselves have joined the thread already. For the others it must
    // end here, because destroying a std::thread that is still joinable terminates the program.
    if (runner.joinable()) {
      post("/__pv/runtime", R"({"op":"quit"})");
      runner.join();
    }
  }
  void record(std::string e) {
    std::lock_guard lk(eventsMu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lk(eventsMu);
    return events;
  }
  // The extra text is placed right before the blank line, so it has to consist of whole header
  // lines, each with its own line end.
  HttpResponse post(const std::string& path, const std::string& body, const std::string& extra = "") {
    return httpExchange(port, "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  }
  int counter() { return json::parse(post("/__pv/call", R"({"name":"Counter"})").body)["result"].get<int>(); }
  // What the page is shown of dialog id once it waits.
  json waitDialog(int id) {
    // Ids start at 1 for each shell and count the dialogs shown in the page; one answered by the
    // script takes no id.
    const std::string body = R"({"op":"get","id":)" + std::to_string(id) + "}";
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto r = post("/__pv/dialog", body);
      // Another status is taken to mean that the dialog is not open yet, so the question is
      // repeated until the time is up.
      if (r.status == 200) return json::parse(r.body)["result"];
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "dialog " << id << " never opened";
    return json::object();
  }
  json dialogReply(const json& req) {
    auto r = post("/__pv/dialog", req.dump());
    json j = json::parse(r.body, nullptr, false);
    // Puts the HTTP status beside the fields of the reply, so a test can check both on one object.
    j["status"] = r.status;
    return j;
  }

  ShellOptions opts;
  std::shared_ptr<DialogScript> dialogs = std::make_shared<DialogScript>();
  FakeApp app;
  std::thread runner;
  Status status;
  std::string url, token, host;
  uint16_t port = 0;
  std::mutex eventsMu;
  std::vector<std::string> events;
};

TEST_F(HeadlessShellTest, BoundCallsSucceedAndFailWithTheErrorText) {
  auto ok = post("/__pv/call", R"({"name":"Increment","args":[2]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"result":2})");
  auto bad = post("/__pv/call", R"({"name":"Fail","args":[]})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(json::parse(bad.body)["error"], "文件不存在: missing.txt");
  EXPECT_NE(ok.head.find("Content-Type: application/json"), std::string::npos);
}

// Bad input gets a clear error and no operation runs.
TEST_F(HeadlessShellTest, BadRequestsAreRefusedAndChangeNothing) {
  const std::string call = R"({"name":"Increment","args":[1]})";
  // Unlike post it adds no Host and no token, so each case sends exactly the headers it is about.
  // The head has to end with a line end.
  auto raw = [&](const std::string& head, const std::string& body) {
    return httpExchange(port, head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  struct Case {
    std::string what;
    HttpResponse res;
    int status;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"no token", raw("POST /__pv/call HTTP/1.1\r\nHost: " + host + "\r\n", call), 401, "missing token"});
  // The wrong token is the right one with a 0 appended, so a comparison that stopped at the
  // shorter length would let it pass.
  cases.push_back({"wrong token",
                   raw("POST /__pv/call HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token + "0\r\n", call),
                   401, "wrong token"});
  // The token is right here, so the refusal comes from the Host alone. The next case does the same
  // with the Origin.
  cases.push_back({"other host",
                   raw("POST /__pv/call HTTP/1.1\r\nHost: evil.example:80\r\nX-Pelorvane-Token: " + token + "\r\n", call),
                   403, "unexpected Host"});
  cases.push_back({"other origin", post("/__pv/call", call, "Origin: http://evil.example\r\n"), 403,
                   "cross-origin request refused"});
  cases.push_back({"unknown operation", post("/__pv/call", R"({"name":"DropTables","args":[]})"), 404,
                   "unknown operation: DropTables"});
  cases.push_back({"args not a list", post("/__pv/call", R"({"name":"Increment","args":1})"), 400,
                   "args must be a JSON array"});
  cases.push_back({"not JSON", post("/__pv/call", "name=Increment"), 400, "request is not valid JSON"});
  // 1048577 bytes, one more than the limit.
  cases.push_back({"oversize", post("/__pv/call", std::string((1 << 20) + 1, ' ')), 413,
                   "request too large (limit 1048576 bytes)"});
  cases.push_back({"call by GET", httpExchange(port, "GET /__pv/call HTTP/1.1\r\nHost: " + host +
                                                     "\r\nX-Pelorvane-Token: " + token + "\r\nConnection: close\r\n\r\n"),
                   405, "method not allowed"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.status, c.status) << c.what;
    auto body = json::parse(c.res.body, nullptr, false);
    // A body that is not a JSON object counts as an empty error text, so the comparison fails with
    // the case's name instead of throwing.
    EXPECT_EQ(body.is_object() ? body.value("error", "") : "", c.error) << c.what;
  }
  // Wrong argument types are the operation's own error.
  EXPECT_EQ(json::parse(post("/__pv/call", R"({"name":"Increment","args":["1"]})").body)["error"],
            "Increment: takes one whole number");
  // Had any of the refused increments run, the count would not be 0.
  EXPECT_EQ(counter(), 0);
}

// Connections that never send a request do not hold the server's slots for long.
TEST_F(HeadlessShellTest, SilentConnectionsAreClosedSoon) {
  std::vector<int> fds;
  for (int i = 0; i < 128; ++i) {
    int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  // Closed by the server well before the 30-second read limit (limits
  // generous for a busy machine).
  auto end = std::chrono::steady_clock::now() + 20s;
  // One deadline covers all the sockets together, so the whole wait stays at about 20 seconds
  // however many are still open.
  for (int fd : fds) {
    char c;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // A result of 0 is an orderly close and a negative one a reset; both count as closed. If a
      // byte arrives instead, the loop reads on until the end of the stream.
      if (::poll(&p, 1, 200) > 0) closed = ::recv(fd, &c, 1, 0) <= 0;
    }
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // With the silent connections gone, an ordinary call is served again.
  EXPECT_EQ(post("/__pv/call", R"({"name":"Increment","args":[1]})").status, 200);
}

// A local process that holds more connections than the server has slots,
// opening a new one whenever one is closed, starves none of the page's calls:
// connections without a whole request give way, the oldest first.
TEST_F(HeadlessShellTest, HeldConnectionsNeverStarveThePagesCalls) {
  struct Case {
    const char* name;
    std::string first;  // sent on connecting
    bool drip;          // then one more byte every 200 ms
  };
  const Case cases[] = {
      {"silent", "", false},
      {"one byte", "P", false},
      {"a body dripping in",
       "POST /__pv/call HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 100000\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<size_t> reopened{0};
    // Plays the greedy process: it takes 140 connections and replaces each one the server closes,
    // until stop is set.
    std::thread holder([&] {
      auto open = [&] {
        int fd = connectLoopback(port);
        if (fd >= 0 && !c.first.empty()) (void)::send(fd, c.first.data(), c.first.size(), MSG_NOSIGNAL);
        return fd;
      };
      std::vector<int> fds;
      for (int i = 0; i < 140; ++i) fds.push_back(open());
      auto nextDrip = std::chrono::steady_clock::now();
      while (!stop) {
        std::vector<pollfd> ps;
        for (int fd : fds) ps.push_back({fd, POLLIN, 0});
        (void)::poll(ps.data(), ps.size(), 50);
        for (size_t i = 0; i < fds.size(); ++i) {
          char buf[256];
          // An open socket without an event is left alone, and one that had data to read is kept.
          // At the end of the stream or on an error it is closed and opened anew. An entry of -1,
          // left by a failed connect, passes both tests and is simply tried again.
          if (fds[i] >= 0 && !(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          if (fds[i] >= 0 && ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT) > 0) continue;
          if (fds[i] >= 0) ::close(fds[i]);
          fds[i] = open();
          ++reopened;
        }
        if (c.drip && std::chrono::steady_clock::now() >= nextDrip) {
          for (int fd : fds)
            if (fd >= 0) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          // Counted on from the planned time rather than from now, so a slow turn is followed by a
          // quicker drip and the average rate holds.
          nextDrip += 200ms;
        }
      }
      for (int fd : fds)
        if (fd >= 0) ::close(fd);
    });
    // The slots are all taken before the page calls.
    std::this_thread::sleep_for(500ms);
    int answered = 0;
    // A call that is dropped or gets no reply has status 0 and is not counted, so 50 means that
    // every single one was served.
    for (int i = 0; i < 50; ++i) answered += post("/__pv/call", R"({"name":"Increment","args":[1]})").status == 200;
    // The holder is stopped and joined before the next case begins, so its connections do not mix
    // with those that follow.
    stop = true;
    holder.join();
    EXPECT_EQ(answered, 50);
  }
}

TEST_F(HeadlessShellTest, TokenInTheUrlSetsASameSiteCookieForTheAssets) {
  auto page = httpExchange(port, "GET /?token=" + token + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  const std::string cookie = "pv_token_" + std::to_string(port) + "=" + token;
  EXPECT_NE(page.head.find("Set-Cookie: " + cookie + "; Path=/; HttpOnly; SameSite=Strict"), std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  // Uses localhost as the Host and puts another cookie in front: both names are accepted, and the
  // token is found by its name and not by its place.
  auto js = httpExchange(port, "GET /__pv/bridge.js HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                               "\r\nCookie: other=1; " + cookie + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(js.status, 200);
  EXPECT_NE(js.head.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos);

  // The same asset without the cookie is refused, so it was the cookie that opened it above.
  auto bare = httpExchange(port, "GET /__pv/bridge.js HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bare.status, 401);
  auto missing = httpExchange(port, "GET /nothing.js HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
                                    "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(HeadlessShellTest, EventsReachTheEventStream) {
  // The stream stays open, so httpExchange, which waits for the end of the connection, is of no
  // use here.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /__pv/events HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Starts with an empty buffer each time: whatever arrives along with the needle is returned by
  // this call and not seen by the next.
  auto readUntil = [&](const std::string& needle) {
    std::string got;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + 5s;
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  };
  // Waits for the ready event before anything is emitted, since an event sent before the stream is
  // connected could be missed.
  EXPECT_NE(readUntil("event: ready").find("text/event-stream"), std::string::npos);
  post("/__pv/call", R"({"name":"Emit","args":["transfer_progress",42.5]})");
  post("/__pv/call", R"({"name":"Emit","args":["offers_updated",[{"fileName":"报告.pdf"}]]})");
  // Waiting for the second event is enough, as the first was emitted before it and has to be in
  // the same text.
  std::string got = readUntil("offers_updated");
  EXPECT_NE(got.find(R"(data: {"name":"transfer_progress","data":42.5})"), std::string::npos) << got;
  EXPECT_NE(got.find(R"(data: {"name":"offers_updated","data":[{"fileName":"报告.pdf"}]})"), std::string::npos) << got;
  ::close(fd);
}

TEST_F(HeadlessShellTest, DialogsAreAnsweredByTheScriptThenInThePage) {
  dialogs->Answer(DialogKind::OpenFile, "/tmp/a.txt");
  EXPECT_EQ(post("/__pv/call", R"({"name":"Pick"})").body, R"({"result":"/tmp/a.txt"})");
  // Nothing queued: the page is asked, and its cancel is the answer.
  auto picked = std::async(std::launch::async, [&] { return post("/__pv/call", R"({"name":"Pick"})").body; });
  json shown = waitDialog(1);
  EXPECT_EQ(shown["kind"], "file");
  EXPECT_EQ(shown["title"], "选择文件");
  EXPECT_EQ(post("/__pv/dialog", R"({"op":"cancel","id":1})").status, 200);
  EXPECT_EQ(picked.get(), R"({"result":""})");
  dialogs->Fail(DialogKind::OpenFile, "no portal");
  EXPECT_EQ(post("/__pv/call", R"({"name":"Pick"})").body, R"({"error":"no portal"})");
  auto asked = dialogs->History();
  // Dialogs answered by the script, by the page and with a failure are all in the history.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].title, "选择文件");
}

TEST_F(HeadlessShellTest, LifecycleRunsInOrderAndTheWindowGoesInertAfterwards) {
  // Ready from the page sets off the domready callback. The loop below waits for it, so that quit
  // does not overtake it.
  post("/__pv/runtime", R"({"op":"ready"})");
  auto until = std::chrono::steady_clock::now() + 5s;
  while (recorded().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  post("/__pv/runtime", R"({"op":"quit"})");
  // The runner thread writes status, so it has to be joined before the value is read.
  runner.join();
  EXPECT_TRUE(status);
  auto ev = recorded();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev.back(), "shutdown(ctx done)");
  auto w = app.window();
  w->Events().Emit("late", "1");  // no crash, nothing sent
  auto r = w->MessageDialog(Context::Background(), MessageDialogOptions{.buttons = {"退出"}, .cancelButton = "退出"});
  // After the shutdown there is nobody to ask, so the message is answered at once with its cancel
  // button.
  EXPECT_EQ(*r, "退出");
  EXPECT_EQ(httpExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 0);  // no longer listening
}

// The chooser in the page: it lists folders of a waiting dialog only, checks
// the answer, and the call gets the chosen path.
TEST_F(HeadlessShellTest, TheChooserListsAFolderAndAnswersAFileDialog) {
  // mkdtemp replaces the X letters in place, so this must be a writable array and not a string
  // constant.
  char dir[] = "/tmp/pv-chooser-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  ::mkdir((root + "/子目录").c_str(), 0700);
  for (const char* f : {"/a.txt", "/b.bin", "/.hidden"}) std::fclose(std::fopen((root + f).c_str(), "w"));

  EXPECT_EQ(dialogReply({{"op", "list"}, {"id", 1}, {"path", root}})["status"], 404);  // nothing waits
  auto picked = std::async(std::launch::async, [&] {
    // The folder ends in a slash and the pattern is in capitals. The dialog reports the folder
    // without the slash, and the filter still finds a.txt.
    return post("/__pv/call", json({{"name", "PickIn"}, {"args", {root + "/", "*.TXT"}}}).dump()).body;
  });
  json asked = waitDialog(1);
  EXPECT_EQ(asked["startDir"], root);
  EXPECT_EQ(asked["title"], "选择要共享的文件");
  EXPECT_EQ(asked["filters"], json::parse(R"([{"name":"文本","pattern":"*.TXT"}])"));
  auto names = [](const json& listing) {
    std::vector<std::string> out;
    // Folders get a slash at the end, so the lists below also check what kind each entry is.
    for (const auto& e : listing["result"]["entries"]) out.push_back(e["name"].get<std::string>() + (e["dir"] ? "/" : ""));
    return out;
  };
  json all = dialogReply({{"op", "list"}, {"id", 1}, {"path", root + "/子目录/.."}});
  EXPECT_EQ(all["result"]["path"], root);
  // The path with the two dots was resolved to the root. Folders come before files, and .hidden is
  // left out.
  EXPECT_EQ(names(all), (std::vector<std::string>{"子目录/", "a.txt", "b.bin"}));
  // Filter 0 is the position in the dialog's list of filters. It drops b.bin but keeps the folder,
  // which would otherwise be out of reach.
  EXPECT_EQ(names(dialogReply({{"op", "list"}, {"id", 1}, {"path", root}, {"filter", 0}})),
            (std::vector<std::string>{"子目录/", "a.txt"}));

  struct Case {
    json req;
    int status;
  };
  // A relative path, a file listed as a folder, an id given as text and an unusable answer get
  // 400; an id with no waiting dialog gets 404. None of them ends the dialog, which is still there
  // for the valid answer below.
  for (const auto& c : std::vector<Case>{
           {{{"op", "list"}, {"id", 1}, {"path", "tmp"}}, 400},
           {{{"op", "list"}, {"id", 1}, {"path", root + "/a.txt"}}, 400},
           {{{"op", "list"}, {"id", 2}, {"path", root}}, 404},
           {{{"op", "list"}, {"id", "1"}, {"path", root}}, 400},
           {{{"op", "answer"}, {"id", 1}, {"value", root}}, 400},             // a folder
           {{{"op", "answer"}, {"id", 1}, {"value", root + "/none"}}, 400},   // missing
           {{{"op", "answer"}, {"id", 1}, {"value", 7}}, 400},
           {{{"op", "format"}, {"id", 1}}, 400},
       }) {
    EXPECT_EQ(dialogReply(c.req)["status"], c.status) << c.req.dump();
  }
  auto noToken = httpExchange(port, "POST /__pv/dialog HTTP/1.1\r\nHost: " + host +
                                        "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(noToken.status, 401);

  EXPECT_EQ(dialogReply({{"op", "answer"}, {"id", 1}, {"value", root + "/子目录/../a.txt"}})["status"], 200);
  // The call receives the resolved path, without the detour through the folder, rather than the
  // text that was sent.
  EXPECT_EQ(picked.get(), json({{"result", root + "/a.txt"}}).dump());
  EXPECT_EQ(dialogReply({{"op", "list"}, {"id", 1}, {"path", root}})["status"], 404);  // closed: no more listing
  // The folder must be empty before rmdir can remove it, so its contents go first.
  for (const char* f : {"/a.txt", "/b.bin", "/.hidden", "/子目录"}) std::remove((root + f).c_str());
  ::rmdir(dir);
}

TEST_F(HeadlessShellTest, TheChooserAnswersAMessageWithItsButtonsAndTellsThePages) {
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  std::string req = "GET /__pv/events HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " + token + "\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  // Kept across calls, unlike in the event test, so text that arrived together with one needle is
  // still there for the next search.
  std::string got;
  auto readUntil = [&](const std::string& needle) {
    char buf[4096];
    for (auto until = std::chrono::steady_clock::now() + 10s;
         got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(needle) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("event: ready"));

  auto first = std::async(std::launch::async, [&] { return post("/__pv/call", R"({"name":"Ask"})").body; });
  json asked = waitDialog(1);
  // The stream names only the id; the page fetches the contents with get, as waitDialog does.
  EXPECT_TRUE(readUntil("event: dialog\ndata: {\"id\":1}\n\n"));
  EXPECT_EQ(asked["message"], "确定退出吗？");
  EXPECT_EQ(asked["buttons"], json::parse(R"(["取消","退出"])"));
  EXPECT_EQ(asked["defaultButton"], "退出");
  // A message dialog has no folders to list, so the request is refused even though the id is
  // right.
  EXPECT_EQ(dialogReply({{"op", "list"}, {"id", 1}, {"path", "/"}})["status"], 400);
  // An answer has to be one of the buttons. After the refusal the dialog is still waiting and
  // accepts 退出.
  EXPECT_EQ(dialogReply({{"op", "answer"}, {"id", 1}, {"value", "删除"}})["status"], 400);
  EXPECT_EQ(dialogReply({{"op", "answer"}, {"id", 1}, {"value", "退出"}})["status"], 200);
  EXPECT_EQ(first.get(), R"({"result":"退出"})");
  EXPECT_TRUE(readUntil("event: dialog-closed\ndata: {\"id\":1}\n\n"));

  auto second = std::async(std::launch::async, [&] { return post("/__pv/call", R"({"name":"Ask"})").body; });
  // The second dialog of the same shell gets the next id.
  waitDialog(2);
  EXPECT_EQ(dialogReply({{"op", "cancel"}, {"id", 2}})["status"], 200);
  EXPECT_EQ(second.get(), R"({"result":"取消"})");  // closing answers the cancel button
  ::close(fd);

  // The chooser page comes with the bridge, framed only by the shell's own page.
  auto page = httpExchange(port, "GET /__pv/chooser.html HTTP/1.1\r\nHost: " + host + "\r\nX-Pelorvane-Token: " +
                                     token + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("X-Frame-Options: SAMEORIGIN"), std::string::npos) << page.head;
}

// A dialog still waiting in the page when the shell closes answers cancelled.
TEST_F(HeadlessShellTest, AWaitingDialogIsCancelledWhenTheShellCloses) {
  auto w = app.window();
  auto pick = std::async(std::launch::async, [w] { return w->OpenFileDialog(Context::Background(), {}); });
  waitDialog(1);
  // OpenFileDialog is still blocking the other thread at this point; closing the shell has to
  // release it.
  post("/__pv/runtime", R"({"op":"quit"})");
  ASSERT_EQ(pick.wait_for(20s), std::future_status::ready);
  // An empty path is the same result as a cancel in the page, so a caller needs no special case
  // for the shutdown.
  EXPECT_EQ(*pick.get(), "");
  runner.join();
  EXPECT_TRUE(status);
}

TEST(DialogScriptTest, AnswersByKindInOrderAndLoadsFiles) {
  DialogScript s;
  s.Answer(DialogKind::Message, "退出");
  s.Answer(DialogKind::OpenDirectory, "/data/in");
  // The message answer was queued first but is not used here, as each kind of dialog takes only
  // answers of its own kind.
  EXPECT_EQ(*s.OpenDirectory({}), "/data/in");
  // With nothing left in the queue a directory dialog counts as cancelled and gives an empty path.
  EXPECT_EQ(*s.OpenDirectory({}), "");
  // A queued answer is returned as it stands, even though 退出 is not among these buttons.
  EXPECT_EQ(*s.Message({.buttons = {"取消", "确定"}}), "退出");
  // The queue is empty now, so the cancel button answers; in the next line none is named and the
  // only button is used.
  EXPECT_EQ(*s.Message({.buttons = {"取消", "确定"}, .cancelButton = "取消"}), "取消");
  EXPECT_EQ(*s.Message({.buttons = {"退出"}}), "退出");

  char dir[] = "/tmp/pv-dialogs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/good.json", bad = std::string(dir) + "/bad.json";
  FILE* f = std::fopen(good.c_str(), "w");
  std::fputs(R"([{"kind":"file","value":"/x/1.bin"},{"kind":"directory","value":"/x"}])", f);
  std::fclose(f);
  f = std::fopen(bad.c_str(), "w");
  std::fputs(R"([{"kind":"printer","value":"p"}])", f);
  std::fclose(f);
  // The entries of the file are queued by kind and then handed out like those added by Answer.
  ASSERT_TRUE(s.Load(good));
  EXPECT_EQ(*s.OpenFile({}), "/x/1.bin");
  EXPECT_EQ(*s.OpenDirectory({}), "/x");
  // An unknown kind, a file that does not exist and a folder in place of a file all make Load
  // fail.
  EXPECT_FALSE(s.Load(bad));
  EXPECT_FALSE(s.Load(std::string(dir) + "/none.json"));
  EXPECT_FALSE(s.Load(dir));
  std::remove(good.c_str());
  std::remove(bad.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace pelorvane::shell
