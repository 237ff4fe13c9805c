/*
 * Feeds request text straight into the bridge between page and program, with no window or socket,
 * and compares status and reply. A fixture joins the bridge to fake operations and a fake host
 * that note what reaches them, so a refused request can be shown to have changed nothing. A call
 * takes two steps: parsing yields either a finished reply or a request, and only a request goes on
 * to be invoked. Runtime operations are answered in a single step. The later tests cover event
 * encoding, openable addresses, text comparison, bundled assets and the pool that runs calls side
 * by side.
 */
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "shell/assets.h"

namespace pelorvane::shell::internal {
namespace {

using nlohmann::json;

// Each name stands for one way a call can end: an answer, an error with a cause, text that is not
// JSON, an exception, and an empty answer.
class FakeBindings : public Bindings {
 public:
  std::vector<std::string> OperationNames() const override { return {"Echo", "Fail", "BadJson", "Throw", "Empty"}; }
  Result<std::string> Call(std::string_view name, std::string_view args) override {
    // Counted before the name is looked at, so a call that slipped through under an unknown name
    // would be noticed too.
    calls++;
    if (name == "Echo") return std::string(args);
    if (name == "Fail") return pelorvane::Fail(Error::Wrap(Error::New("disk full"), "保存失败"));
    if (name == "BadJson") return std::string("{not json");
    if (name == "Throw") throw std::runtime_error("bad state");
    return std::string();
  }
  std::atomic<int> calls{0};
};

// The numbers count calls, clipboard keeps the last text and opened keeps every address in order,
// so one let through by mistake would show as an extra entry.
class FakeHost : public RuntimeHost {
 public:
  void PageReady() override { ready++; }
  Status ClipboardSetText(const std::string& t) override {
    clipboard = t;
    return Ok();
  }
  Status OpenURL(const std::string& u) override {
    opened.push_back(u);
    return Ok();
  }
  void Minimise() override { minimised++; }
  void Unminimise() override {}
  void ShowWindow() override {}
  void QuitShell() override { quit++; }
  int ready = 0, minimised = 0, quit = 0;
  std::string clipboard;
  std::vector<std::string> opened;
};

struct Fixture : ::testing::Test {
  FakeBindings b;
  FakeHost h;
  // Has to stay below b and h: members are built in order of declaration and destroyed in reverse,
  // so the bridge starts with finished fakes and is gone before they are.
  Bridge bridge{b, h};
};

using BridgeTest = Fixture;

// Requests the bridge refuses before any bound operation runs.
TEST_F(BridgeTest, RefusedCallsChangeNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The last body would be a valid call but for its size: kMaxRequestBytes letters plus the JSON
  // around them pass the limit, which gives 413 instead of 400.
  const std::vector<Case> cases = {
      {"{", 400, "request is not valid JSON"},
      {"[1]", 400, "request must be a JSON object"},
      {R"({"args":[]})", 400, "name must be a text"},
      {R"({"name":5})", 400, "name must be a text"},
      {R"({"name":""})", 400, "name has a bad length"},
      {json{{"name", std::string(129, 'a')}}.dump(), 400, "name has a bad length"},
      {R"({"name":"Echo","args":{"a":1}})", 400, "args must be a JSON array"},
      {R"({"name":"Echo","args":"x"})", 400, "args must be a JSON array"},
      {R"({"name":"Nope","args":[]})", 404, "unknown operation: Nope"},
      {"{\"name\":\"Echo\",\"args\":[\"" + std::string(kMaxRequestBytes, 'x') + "\"]}", 413,
       "request too large (limit 1048576 bytes)"},
  };
  for (const auto& c : cases) {
    auto r = bridge.ParseCall(c.body);
    // The text shown on failure is cut to 60 bytes because one of the bodies is over a megabyte
    // long.
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << c.body.substr(0, 60);
    const auto& rep = std::get<Reply>(r);
    EXPECT_EQ(rep.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(json::parse(rep.body)["error"], c.error) << c.body.substr(0, 60);
  }
  EXPECT_EQ(b.calls, 0);
}

TEST_F(BridgeTest, CallsReachTheOperationAndCarryItsAnswer) {
  struct Case {
    std::string body;
    std::string reply;
  };
  // Arguments left out reach the operation as an empty list, and an empty answer reaches the page
  // as null. A wrapped error shows the outer text first and then its cause; for a broken result or
  // an exception the operation's name is put in front.
  const std::vector<Case> cases = {
      {R"({"name":"Echo","args":[1,"二",{"k":null}]})", R"({"result":[1,"二",{"k":null}]})"},
      {R"({"name":"Echo"})", R"({"result":[]})"},
      {R"({"name":"Empty","args":[]})", R"({"result":null})"},
      {R"({"name":"Fail","args":[]})", R"({"error":"保存失败: disk full"})"},
      {R"({"name":"BadJson","args":[]})", R"({"error":"BadJson: the result is not valid JSON"})"},
      {R"({"name":"Throw","args":[]})", R"({"error":"Throw: bad state"})"},
  };
  for (const auto& c : cases) {
    auto r = bridge.ParseCall(c.body);
    ASSERT_TRUE(std::holds_alternative<CallRequest>(r)) << c.body;
    auto rep = bridge.Invoke(std::get<CallRequest>(r));
    // An operation that fails is still answered with 200, as the request itself was sound. The
    // page tells the outcomes apart by the key, result or error.
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, c.reply);
  }
}

TEST_F(BridgeTest, RuntimeOperations) {
  struct Case {
    std::string body;
    int status;
    std::string reply;  // exact body, or "" to skip
  };
  // All cases run on the same host, and the counts after the loop rely on that: windowMinimise
  // comes twice, but the one with an argument is refused, so the count is 1. The drag by 1e300
  // must be accepted as well; such a number fits no integer type, and a plain cast of it is
  // undefined in C++.
  const std::vector<Case> cases = {
      {R"({"op":"operations"})", 200, R"({"result":["Echo","Fail","BadJson","Throw","Empty"]})"},
      {R"({"op":"ready"})", 200, R"({"result":null})"},
      {R"({"op":"windowMinimise","args":[]})", 200, R"({"result":null})"},
      {R"({"op":"windowMinimise","args":[1]})", 400, R"({"error":"windowMinimise takes no arguments"})"},
      {R"({"op":"clipboardSetText","args":["复制"]})", 200, R"({"result":true})"},
      {R"({"op":"clipboardSetText","args":[5]})", 400, R"({"error":"clipboardSetText takes one text"})"},
      {R"({"op":"browserOpenURL","args":["https://example.com/a?b=1"]})", 200, R"({"result":true})"},
      {R"({"op":"browserOpenURL","args":["file:///etc/passwd"]})", 400, ""},
      {R"j({"op":"browserOpenURL","args":["javascript:alert(1)"]})j", 400, ""},
      {R"({"op":"startDrag","args":[1e300,-1e300,1]})", 200, R"({"result":null})"},
      {R"({"op":"startDrag","args":["x",0,1]})", 400, ""},
      {R"({"op":"format","args":[]})", 404, R"({"error":"unknown runtime operation: format"})"},
      {R"({"op":"quit"})", 200, R"({"result":null})"},
  };
  for (const auto& c : cases) {
    auto rep = bridge.Runtime(c.body);
    EXPECT_EQ(rep.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(rep.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(h.ready, 1);
  EXPECT_EQ(h.minimised, 1);
  EXPECT_EQ(h.quit, 1);
  EXPECT_EQ(h.clipboard, "复制");
  // Only the web address got here; the file and javascript ones were refused before the host was
  // asked.
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.com/a?b=1"});

  auto env = json::parse(bridge.Runtime(R"({"op":"environment"})").body)["result"];
  EXPECT_EQ(env["platform"], "linux");
  EXPECT_TRUE(env["arch"].is_string());
}

TEST_F(BridgeTest, WindowMessagesRouteByPath) {
  // The path field picks the route. A call comes back as a request still to be invoked, whereas a
  // runtime operation has already run when Message returns, as the ready count shows.
  auto call = bridge.Message(R"({"path":"call","name":"Echo","args":[2]})");
  ASSERT_TRUE(std::holds_alternative<CallRequest>(call));
  EXPECT_EQ(std::get<CallRequest>(call).argsJson, "[2]");
  auto rt = bridge.Message(R"({"path":"runtime","op":"ready"})");
  ASSERT_TRUE(std::holds_alternative<Reply>(rt));
  EXPECT_EQ(h.ready, 1);
  // An unknown path, a missing path and a value that is no object are all refused.
  for (const char* bad : {R"({"path":"other"})", R"({"name":"Echo"})", "7"}) {
    auto r = bridge.Message(bad);
    ASSERT_TRUE(std::holds_alternative<Reply>(r)) << bad;
    EXPECT_GE(std::get<Reply>(r).status, 400) << bad;
  }
}

TEST(EventEncodingTest, FramesAndScriptsCarryTheDataUntouched) {
  auto f = EventFrame("offers_updated", R"([{"name":"a\"b</script>"}])");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, R"({"name":"offers_updated","data":[{"name":"a\"b</script>"}]})");
  // Empty data is sent as null, since a key without a value would not be JSON.
  EXPECT_EQ(*EventFrame("auth_expired", ""), R"({"name":"auth_expired","data":null})");

  // The script hands the data over as a string literal the page parses back.
  auto s = EventScript("error", R"("传输失败\n")");
  ASSERT_TRUE(s);
  // The JSON text is encoded a second time, so its quotes become \" and its \n becomes \\n. The
  // test before && makes the script do nothing while the page has no dispatcher.
  EXPECT_EQ(*s, R"(globalThis.__pelorvaneDispatch&&globalThis.__pelorvaneDispatch("error","\"传输失败\\n\"");)");

  // The second text is a JavaScript value but not JSON, so frame and script both refuse it.
  for (auto bad : {std::string("{"), std::string("undefined")}) {
    EXPECT_FALSE(EventFrame("x", bad));
    EXPECT_FALSE(EventScript("x", bad));
  }
  EXPECT_FALSE(EventFrame("", "1"));
  EXPECT_FALSE(EventFrame(std::string(129, 'n'), "1"));
}

TEST(OpenableUrlTest, OnlyWebAndMailAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  // The scheme is matched without regard to case. A line break inside the address refuses it, and
  // so does length: the 8 characters of the scheme push the last one past kMaxUrlBytes.
  const std::vector<Case> cases = {
      {"https://pelorvane.example/download", true},
      {"HTTP://example.com", true},
      {"mailto:support@example.com", true},
      {"file:///home", false},
      {"javascript:alert(1)", false},
      {"--help", false},
      {"", false},
      {"https://a\n.example", false},
      {"https://" + std::string(kMaxUrlBytes, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckOpenableUrl(c.url)), c.ok) << c.url;
}

// Looks at results only, not at timing. A text that is merely the start of the other is unequal,
// in either order of length.
TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

TEST(AssetsTest, ContentTypesAndLookup) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The ending is matched without regard to case, and only in the last part of the path: the dot
  // in dir.v1 belongs to a folder, so that file has no ending.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/assets/app-1f2e.JS", "text/javascript; charset=utf-8"},
      {"/a.css", "text/css; charset=utf-8"},      {"/logo.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},                 {"/qr.png", "image/png"},
      {"/noext", "application/octet-stream"},     {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;

  const Asset* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  const Asset* bridgeJs = FindAsset("/__pv/bridge.js");
  ASSERT_NE(bridgeJs, nullptr);
  EXPECT_NE(bridgeJs->data.find("export function call"), std::string_view::npos);
  // A path that names no asset gives a null pointer, so callers have to test before they read.
  EXPECT_EQ(FindAsset("/../etc/passwd"), nullptr);
  EXPECT_EQ(FindAsset("/missing.js"), nullptr);
}


// A call that blocks (a dialog waiting for the user) must not hold back a
// call submitted right after it while the pool may still grow.
TEST(CallPoolTest, BackToBackCallsRunSideBySide) {
  // Whether the second call finds a worker depends on timing, so a single round would prove
  // little.
  for (int round = 0; round < 20; ++round) {
    CallPool pool(4, 16);
    std::atomic<bool> warm{false};
    // This first job leaves the pool with a worker that has finished its work. The two jobs below
    // are then submitted while it looks free, though it can take only one of them.
    ASSERT_TRUE(pool.Submit([&] { warm = true; }));
    while (!warm) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the worker is idle again

    std::mutex mu;
    std::condition_variable cv;
    bool secondRan = false, firstSawSecond = false;
    ASSERT_TRUE(pool.Submit([&] {
      std::unique_lock lk(mu);
      // Waiting releases mu, which lets the second job set its flag. If that job were held back
      // behind this one, the wait would end after 30 seconds with false instead of hanging.
      firstSawSecond = cv.wait_for(lk, std::chrono::seconds(30), [&] { return secondRan; });
    }));
    ASSERT_TRUE(pool.Submit([&] {
      std::lock_guard lk(mu);
      secondRan = true;
      cv.notify_all();
    }));
    // Both jobs use locals of this round, and the result is read without the lock, so Stop has to
    // return only after they have finished.
    pool.Stop();
    ASSERT_TRUE(firstSawSecond) << "round " << round;
  }
}

}  // namespace
}  // namespace pelorvane::shell::internal
