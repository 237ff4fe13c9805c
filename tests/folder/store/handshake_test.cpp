// The device handshake against the folder API double: retries on a fake
// clock, the account generation and name version rules, and the cache file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <future>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "folder/store/handshake.h"
#include "folder_api_fixture.h"
#include "support/temp_dir.h"

namespace pelorvane::folder::testing {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::FolderAPI;
using pelorvane::testing::kFolderHandshakePath;
using pelorvane::testing::ReadText;
using pelorvane::testing::ScriptedResponse;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
namespace fs = std::filesystem;

// Runs device handshakes against a local server double and checks the requests sent, the log
// lines, the record in memory and the cache file. The base fixture brings server, api and client,
// and HandshakeTest adds a manager with a fake clock, a temporary storage directory and a fixed
// machine id and OS version. Tests that must act during a handshake run it on a second thread,
// then move the clock, cancel the context, or hold the server's answer. Client and manager write
// to one log list, guarded by logMu. The last test checks the plain rule functions without a
// server.
constexpr const char* kRetryLine = "同步信息暂未更新，将稍后重试";

// The buffer is zeroed and one byte is held back, since gethostname may leave a cut-off name
// without a terminator.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

class HandshakeTest : public FolderAPIFixture {
 protected:
  // The base has to run first: makeManager copies client, which is null until then.
  void SetUp() override {
    FolderAPIFixture::SetUp();
    manager = makeManager(dir.path());
  }
  // Called again with the same directory it acts as a restart, and with another as a fresh device.
  // All managers share the fixture's clock and log.
  std::unique_ptr<HandshakeManager> makeManager(const fs::path& storage) {
    HandshakeOptions o;
    o.client = client;
    o.storagePath = storage;
    o.getMachineID = [] { return std::string("machine-1"); };
    o.logger = [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logs.emplace_back(line);
    };
    o.clock = clock;
    // Uses a fake version, so the request text is the same on whatever host runs the test.
    o.osVersion = [] {
      platform::FakeOSVersion q({10, 0, 19045});
      return probeOSVersion(q);
    };
    return std::make_unique<HandshakeManager>(std::move(o));
  }
  // Compares whole lines, on a copy that Logs() takes under the lock.
  bool logged(std::string_view line) {
    for (const auto& l : Logs())
      if (l == line) return true;
    return false;
  }
  // The async policy forces a real thread. A deferred call would start only at get(), and the
  // waits for a timer or a held request before it would find nothing.
  std::future<Result<HandshakeResponse>> runAsync() {
    return std::async(std::launch::async, [this] { return manager->RunStartupHandshake(Context::Background()); });
  }
  fs::path cacheFile() const { return dir.path() / "folder-cache.json"; }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Declared last, so it is destroyed before the clock and the directory it uses.
  std::unique_ptr<HandshakeManager> manager;
};

TEST_F(HandshakeTest, RetriesServerFailuresThenStoresTheRecord) {
  // Three failures use up the waits of 200 ms, 1 s and 5 s, and the fourth request gets the normal
  // answer.
  for (int i = 0; i < 3; ++i) api->Queue(kFolderHandshakePath, ScriptedResponse{.status = 503, .body = "busy"});
  auto done = runAsync();
  for (Duration d : {Duration(200ms), Duration(1s), Duration(5s)}) {
    // The timer must be set before the clock moves. Advancing too early would leave it due a
    // further full wait later, and the handshake would hang.
    ASSERT_TRUE(clock->WaitForTimerDueIn(d)) << d.count();
    clock->Advance(d);
  }
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(api->Requests(kFolderHandshakePath).size(), 4u);
  EXPECT_EQ(r->device_id, "dev-1");
  EXPECT_EQ(manager->DeviceID(), "dev-1");
  EXPECT_TRUE(logged("同步信息已更新"));

  auto req = nlohmann::json::parse(api->Requests(kFolderHandshakePath).back().body);
  EXPECT_EQ(req["machine_id"], "machine-1");
  EXPECT_EQ(req["hostname"], hostName());
  EXPECT_EQ(req["platform"], "windows");
  EXPECT_EQ(req["os_version"], "Microsoft Windows [Version 10.0.19045]");

  // The file: two-space indentation, 0600, the cache's keys.
  struct stat st {};
  // lstat looks at the name itself, so a link in its place would not pass with its target's mode.
  ASSERT_EQ(::lstat(cacheFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = ReadText(cacheFile());
  EXPECT_TRUE(text.starts_with("{\n  \"device_id\": \"dev-1\",\n")) << text;
  // ordered_json keeps the order of the file. The plain json type sorts its keys and would hide a
  // change of order.
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "display_name", "machine_id", "hostname", "platform",
                                            "last_handshake_at", "joined_rooms", "available_rooms"}))
      << text;
  EXPECT_EQ(j["platform"], "windows");
  // Also shows that no temporary file stays behind after the save.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "folder-cache.json");

  // A restart keeps the device id and name.
  auto again = makeManager(dir.path());
  ASSERT_TRUE(again->LoadFromDisk());
  ASSERT_TRUE(again->Cached());
  EXPECT_EQ(again->Cached()->device_id, "dev-1");
  EXPECT_EQ(again->Cached()->display_name, hostName());
  EXPECT_EQ(again->Cached()->last_handshake_at, manager->Cached()->last_handshake_at);
}

TEST_F(HandshakeTest, ClientFailuresAreNotRetried) {
  struct Case {
    int status;
    const char* line;
  };
  for (const Case& c : {Case{400, kRetryLine}, Case{401, "登录状态已更新"}}) {
    SCOPED_TRACE(c.status);
    // Requests and logs of the previous case are dropped, so the counts below belong to this one.
    server->ClearRequests();
    {
      std::lock_guard lk(logMu);
      logs.clear();
    }
    api->Queue(kFolderHandshakePath, ScriptedResponse{.status = c.status, .body = R"({"code":"bad"})"});
    // Runs on this thread with nobody moving the fake clock, so a wait for a retry would never
    // end.
    auto r = manager->RunStartupHandshake(Context::Background());
    ASSERT_FALSE(r);
    EXPECT_EQ(api->Requests(kFolderHandshakePath).size(), 1u);
    auto lines = Logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    // The line must be the last one and appear once, so the failure is not reported twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.line)), 1);
    EXPECT_FALSE(manager->Cached());
    EXPECT_FALSE(fs::exists(cacheFile()));
  }
}

TEST_F(HandshakeTest, TheRetryWaitEndsWithTheContext) {
  api->Queue(kFolderHandshakePath, ScriptedResponse{.status = 500});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [this, c = ctx] { return manager->RunStartupHandshake(c); });
  // Cancelling only after the timer is set makes sure that it hits the wait, not the request.
  ASSERT_TRUE(clock->WaitForTimerDueIn(200ms));
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Same(ErrCanceled));
  EXPECT_EQ(api->Requests(kFolderHandshakePath).size(), 1u);
}

TEST_F(HandshakeTest, AnInvalidatedAccountDropsTheAnswer) {
  api->HoldNext(kFolderHandshakePath);
  auto done = runAsync();
  ASSERT_TRUE(api->WaitHeld());
  // The request has arrived but its answer is held back. The generation goes from 0 to 1
  // meanwhile, so the answer belongs to an older account and is dropped, in memory and on disk.
  manager->InvalidateAccount();
  EXPECT_EQ(manager->AccountGeneration(), 1u);
  api->Release();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context canceled");
  EXPECT_FALSE(manager->Cached());
  EXPECT_FALSE(fs::exists(cacheFile()));
}

TEST_F(HandshakeTest, ARenameDuringAHandshakeKeepsTheLocalName) {
  std::vector<uint64_t> hooked;
  // The second call comes from the handshake's thread, and done.get() makes reading the vector
  // afterwards sound.
  manager->SetOnCacheUpdated([&](const Context&, uint64_t g) { hooked.push_back(g); });
  ASSERT_TRUE(manager->RunStartupHandshake(Context::Background()));

  api->HoldNext(kFolderHandshakePath);
  auto done = runAsync();
  ASSERT_TRUE(api->WaitHeld());
  // The rename falls between request and answer. The answer must then not overwrite the newer
  // local name, in the result, the record or the file.
  ASSERT_TRUE(manager->UpdateCachedDisplayName("dev-1", "书房电脑"));
  api->Release();
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->display_name, "书房电脑");
  EXPECT_EQ(manager->Cached()->display_name, "书房电脑");
  EXPECT_EQ(nlohmann::json::parse(ReadText(cacheFile()))["display_name"], "书房电脑");
  // One call for each of the two handshakes and none for the rename, both with generation 0 as no
  // account was invalidated.
  EXPECT_EQ(hooked, (std::vector<uint64_t>{0, 0}));

  // Another device id changes nothing.
  const std::string before = ReadText(cacheFile());
  auto st = manager->UpdateCachedDisplayName("dev-9", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "设备信息已更新，请刷新后重试");
  EXPECT_EQ(manager->Cached()->display_name, "书房电脑");
  EXPECT_EQ(ReadText(cacheFile()), before);
}

TEST_F(HandshakeTest, EmptyMachineIDSendsNothing) {
  // Storage, clock and logger are left unset, as the empty id ends the handshake before anything
  // is sent.
  HandshakeOptions o;
  o.client = client;
  o.getMachineID = [] { return std::string(); };
  HandshakeManager m(std::move(o));
  auto r = m.RunStartupHandshake(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "folder: handshake needs machine_id (GetMachineID returned empty)");
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(HandshakeTest, LoadFromDiskTreatsBadFilesAsNoCache) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    const char* line;                    // logged, or nullptr
  };
  // A missing or empty file is normal and logs nothing, while damaged or oversized content logs
  // one line. Loading succeeds in all cases and leaves no record. The last case is one byte over
  // the limit, 2097153 bytes.
  const Case cases[] = {
      {"no file", std::nullopt, nullptr},
      {"empty", std::string(), nullptr},
      {"garbage", std::string("{not json"), "上次同步信息暂不可用"},
      {"wrong type", std::string(R"({"device_id":5})"), "上次同步信息暂不可用"},
      {"over 2 MiB", std::string((2 << 20) + 1, ' '), "上次同步信息暂不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.content) WriteText(d.path() / "folder-cache.json", *c.content);
    {
      std::lock_guard lk(logMu);
      logs.clear();
    }
    auto m = makeManager(d.path());
    ASSERT_TRUE(m->LoadFromDisk());
    EXPECT_FALSE(m->Cached());
    EXPECT_EQ(m->DeviceID(), "");
    EXPECT_EQ(Logs(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST_F(HandshakeTest, ALinkAtTheCacheNameIsNeitherReadNorWrittenThrough) {
  TempDir outside;
  const fs::path target = outside.path() / "target.json";
  const std::string secret = R"({"device_id":"someone-else"})";
  WriteText(target, secret);
  fs::create_symlink(target, cacheFile());
  // A link is an error, unlike bad content, which only counts as no cache.
  auto st = manager->LoadFromDisk();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("folder: open cache: ")) << st.error().Message();
  EXPECT_FALSE(manager->Cached());

  // The save replaces the link itself with a regular file, so the target keeps its bytes.
  ASSERT_TRUE(manager->RunStartupHandshake(Context::Background()));
  EXPECT_EQ(ReadText(target), secret);
  EXPECT_FALSE(fs::is_symlink(cacheFile()));
  EXPECT_EQ(nlohmann::json::parse(ReadText(cacheFile()))["device_id"], "dev-1");
}

TEST(HandshakeRules, RetryRuleAndOSVersionText) {
  EXPECT_FALSE(shouldRetryHandshakeErr(Error()));
  EXPECT_FALSE(shouldRetryHandshakeErr(auth::ErrSessionExpired));
  // The border lies between 499 and 500: client errors are final, server errors are tried again.
  EXPECT_FALSE(shouldRetryHandshakeErr(ServerError{499, "x", "", ""}.ToError()));
  EXPECT_TRUE(shouldRetryHandshakeErr(ServerError{500, "http_500", "", ""}.ToError()));
  // The connect error must still be recognised inside a wrapping error.
  EXPECT_TRUE(shouldRetryHandshakeErr(Error::Wrap(http::ErrConnect, "POST x")));
  EXPECT_TRUE(shouldRetryHandshakeErr(ErrDeadlineExceeded));

  platform::FakeOSVersion win({10, 0, 19045});
  EXPECT_EQ(probeOSVersion(win), "Microsoft Windows [Version 10.0.19045]");
  // A major version of 0 counts as unknown and gives the bare platform name.
  platform::FakeOSVersion none({0, 1, 2});
  EXPECT_EQ(probeOSVersion(none), "windows");
  EXPECT_EQ(detectOSVersion(), "windows");
}

}  // namespace
}  // namespace pelorvane::folder::testing
