/*
 * Runs the App against a local product server and a fake folder opener. The first test follows
 * bound operations to the server and back, checking both the request that arrived and the JSON
 * that is returned. The others cover received files: opening the folder of a finished download,
 * which depends on the active task and on the file still being the one received, and recording a
 * download's final path.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fakes.h"
#include "platform/shell_open.h"
#include "support/product_server.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The server is declared before the App, so the App is destroyed while the server still exists.
// The client is pointed at the server's address and given its CA file, which it needs to accept
// the server's certificate.
struct AppFixture {
  TempDir dir;
  std::unique_ptr<pelorvane::testing::ProductServer> server = pelorvane::testing::ProductServer::Start();
  std::shared_ptr<platform::FakeShellOpener> opener = std::make_shared<platform::FakeShellOpener>();
  std::unique_ptr<App> app;
  AppFixture() {
    auto cfg = prodConfig();
    cfg->ServerHost = server->hostPort();
    AppOptions o = testOptions(Services{}, dir.path() / "Pelorvane-Client");
    o.productServer.http.extraCAFile = server->caFile();
    o.shellOpener = opener;
    app = App::New(cfg, o);
  }
  // Makes a completed download the App's active task and returns that same object, so a test can
  // change it or see what the App writes to it.
  std::shared_ptr<TransferTask> download(const fs::path& path, std::string name, int64_t size) {
    auto t = std::make_shared<TransferTask>();
    t->ID = "task_1";
    t->Status = task_status::kCompleted;
    t->Direction = "download";
    t->FileName = std::move(name);
    t->FileSize = size;
    t->Path = path.string();
    AppTestAccess::setActiveTask(*app, t);
    return t;
  }
};

TEST(AppServerRequests, BoundOperationsReachTheServer) {
  AppFixture f;
  ASSERT_TRUE(f.server);
  f.app->setCurrentGroup("room-42");
  auto sent = f.app->Call("SubmitFeedback", R"(["a@b.cn","很好用"])");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(*sent, "true");
  // at(0) throws if no request arrived, so a lost request fails the test instead of reading past
  // the end.
  auto body = json::parse(f.server->RequestsTo("/feedback").at(0).body);
  EXPECT_EQ(body["clientID"], f.app->GetClientID());
  EXPECT_EQ(body["groupKey"], "room-42");

  auto refused = f.app->Call("SubmitFeedback", R"(["", "x"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "联系方式和反馈内容不能为空");
  // A missing argument is an error of the call, unlike the empty contact above, which reaches the
  // operation's own check.
  EXPECT_FALSE(f.app->Call("SubmitFeedback", R"(["a@b.cn"])"));

  auto version = f.app->Call("CheckVersion", "[]");
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(json::parse(*version)["latestVersion"], "2.11.29");
  EXPECT_EQ(f.server->RequestsTo("/api/version").at(0).query, "version=2.11.29");

  f.server->Respond("/api/notices", {.body = R"([{"id":3,"title":"t"}])"});
  auto notices = f.app->Call("GetNotices", "[]");
  ASSERT_TRUE(notices);
  // Fields the server left out come back as empty strings. Both sides are parsed first, so the
  // order of keys does not matter.
  EXPECT_EQ(json::parse(*notices), json::parse(R"([{"id":3,"title":"t","content":"","createdAt":""}])"));
}

TEST(AppReceivedFiles, OpenFolderOfTheCompletedDownload) {
  AppFixture f;
  // The name on disk differs from the task's "report.pdf" by a number in brackets, and it must
  // still count as the same download.
  fs::path file = f.dir / "store" / "report (2).pdf";
  writeFile(file, "12345");
  auto task = f.download(file, "report.pdf", 5);
  ASSERT_TRUE(f.app->Call("OpenDownloadedFileFolder", R"(["task_1"])"));
  EXPECT_EQ(f.opener->Opened(), std::vector<fs::path>{f.dir / "store"});

  // The three messages mark three stages: the task is not a finished download with this ID, its
  // path cannot belong to the file, or the file on disk no longer matches.
  const std::string notDone = "当前下载尚未完成或记录已更新", lost = "暂时无法定位已下载的文件",
                    changed = "文件已被移动、删除或更改";
  struct Case {
    const char* rule;
    std::function<void(TransferTask&)> change;
    std::string id;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"other id", [](TransferTask&) {}, "task_2", notDone},
           {"empty id", [](TransferTask&) {}, "", notDone},
           {"still running", [](TransferTask& t) { t.Status = "transferring"; }, "task_1", notDone},
           {"upload", [](TransferTask& t) { t.Direction = "upload"; }, "task_1", notDone},
           {"no path", [](TransferTask& t) { t.Path.clear(); }, "task_1", lost},
           {"relative path", [](TransferTask& t) { t.Path = "store/report.pdf"; }, "task_1", lost},
           {"foreign name", [&](TransferTask& t) { t.Path = (f.dir / "store" / "other.pdf").string(); }, "task_1", lost},
           {"renamed by the user", [&](TransferTask& t) { t.Path = (f.dir / "store" / "report (3).pdf").string(); },
            "task_1", changed},
           {"size changed", [](TransferTask& t) { t.FileSize = 6; }, "task_1", changed},
       }) {
    // Each case changes a fresh copy, so one change cannot leak into the next. "other.pdf" is no
    // variant of "report.pdf" and counts as lost; "report (3).pdf" is a possible name but does not
    // exist, so it counts as changed. The file has 5 bytes, so a task size of 6 fails as well.
    auto t = std::make_shared<TransferTask>(*task);
    c.change(*t);
    AppTestAccess::setActiveTask(*f.app, t);
    auto r = f.app->OpenDownloadedFileFolder(c.id);
    ASSERT_FALSE(r) << c.rule;
    EXPECT_EQ(r.error().Message(), c.want) << c.rule;
  }
  AppTestAccess::setActiveTask(*f.app, nullptr);
  EXPECT_EQ(f.app->OpenDownloadedFileFolder("task_1").error().Message(), notDone);

  // A link put in the file's place.
  AppTestAccess::setActiveTask(*f.app, task);
  fs::rename(file, f.dir / "moved.pdf");
  // The link leads to the same 5 bytes, so a check that followed it would pass; the link itself
  // has to be noticed.
  fs::create_symlink(f.dir / "moved.pdf", file);
  EXPECT_EQ(f.app->OpenDownloadedFileFolder("task_1").error().Message(), changed);
  fs::remove(file);
  fs::rename(f.dir / "moved.pdf", file);

  // The real file is back in place by now, so the call passes the file checks and fails at the
  // opener. The user sees a general message, not the opener's text.
  f.opener->SetResult(Fail("no file manager"));
  EXPECT_EQ(f.app->OpenDownloadedFileFolder("task_1").error().Message(), "暂时无法打开文件夹，请稍后重试");
}

TEST(AppReceivedFiles, FinalPathOnlyOnTheActiveDownload) {
  AppFixture f;
  auto task = f.download("", "a.bin", 1);
  f.app->rememberReceivedFile(task, "/store/a (1).bin");
  EXPECT_EQ(task->Path, "/store/a (1).bin");
  // The copy has the same ID and fields but is not the active object, so its path must stay as it
  // was.
  auto other = std::make_shared<TransferTask>(*task);
  f.app->rememberReceivedFile(other, "/store/x.bin");
  EXPECT_EQ(other->Path, "/store/a (1).bin");
  task->Direction = "upload";
  f.app->rememberReceivedFile(task, "/store/y.bin");
  EXPECT_EQ(task->Path, "/store/a (1).bin");
}

}  // namespace
}  // namespace pelorvane::app
