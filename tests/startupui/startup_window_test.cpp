/*
 * Checks which text and percentage the start-up window passes to its view, and when it completes
 * and closes. Most tests open a Window on a recording view and compare the last entry of its log
 * with the expected one; the last test uses the headless view and compares its printed lines.
 * Completion needs two separate marks, and closing before the second one prevents it.
 */
#include "startupui/startup_window.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace pelorvane::startupui {
namespace {

struct Shown {
  std::string message;
  int percent;
  bool operator==(const Shown&) const = default;
};

// Records what the window asked to show.
class RecordingView : public View {
 public:
  // Kept apart from the view and shared, because the Window takes ownership of the view while the
  // test still has to read what was recorded.
  struct Log {
    std::mutex mu;
    std::vector<Shown> shown;
    int closes = 0;
  };
  explicit RecordingView(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void Show(const std::string& m, int p) override {
    std::lock_guard lk(log_->mu);
    log_->shown.push_back({m, p});
  }
  void Close() override {
    {
      std::lock_guard lk(log_->mu);
      log_->closes++;
    }
    // Fired after the log's lock is released, so code woken by the signal can read the log without
    // waiting on this call.
    done_.Fire();
  }
  const Signal& Done() const override { return done_; }

 private:
  std::shared_ptr<Log> log_;
  Signal done_;
};

// The log is declared before the window because members are initialised in that order and the view
// needs it.
struct Fixture {
  std::shared_ptr<RecordingView::Log> log = std::make_shared<RecordingView::Log>();
  std::shared_ptr<Window> w = Window::Open(std::make_unique<RecordingView>(log));
  // Needs at least one recorded entry; opening the window already supplies the one at 5 percent.
  Shown last() {
    std::lock_guard lk(log->mu);
    return log->shown.back();
  }
};

TEST(StartupWindow, OpensAtFivePercent) {
  Fixture f;
  EXPECT_EQ(f.last(), (Shown{"正在打开软件", 5}));
}

TEST(StartupWindow, TextAndPercentRules) {
  struct Step {
    bool recovery;
    std::string text;
    int percent;
    Shown want;
  };
  // One window, steps applied in order: each shows the rule named beside it.
  const std::vector<Step> steps = {
      {false, "正在准备运行环境", 20, {"正在准备运行环境", 20}},  // allowed text
      {false, "something else", 35, {"正在打开软件", 35}},        // unknown text replaced
      {false, "正在下载启动文件", 40, {"正在打开软件", 40}},      // recovery-only text in normal mode
      {false, "软件已打开", 45, {"正在打开软件", 45}},            // final text only by completion
      {false, "正在打开主界面", 30, {"正在打开主界面", 45}},      // never goes down
      {false, "正在打开主界面", 120, {"正在打开主界面", 99}},     // capped at 99
      {false, "正在打开主界面", 50, {"正在打开主界面", 99}},
      {true, "正在下载启动文件", 50, {"正在下载启动文件", 50}},   // recovery may go down
      {true, "正在重新连接下载服务（3/3）", -5, {"正在重新连接下载服务（3/3）", 0}},
      {true, "正在重新连接下载服务(3/3)", 10, {"正在打开软件", 10}},  // half-width brackets differ
  };
  Fixture f;
  // The percentage carries over between steps, so a request for 30 after 45 still shows 45, and
  // their order matters.
  for (const auto& s : steps) {
    if (s.recovery)
      f.w->RecoveryUpdate(s.text, s.percent);
    else
      f.w->Update(s.text, s.percent);
    EXPECT_EQ(f.last(), s.want) << s.text << " " << s.percent;
    EXPECT_EQ(f.w->Message(), s.want.message);
    EXPECT_EQ(f.w->Percent(), s.want.percent);
  }
}

TEST(StartupWindow, CompletesOnceAfterBothMarksInEitherOrder) {
  for (bool startupFirst : {true, false}) {
    // Completion happens once per window, so each order of the marks needs a new one.
    Fixture f;
    f.w->markReady(startupFirst);
    EXPECT_FALSE(f.w->Closed());
    f.w->markReady(!startupFirst);
    EXPECT_TRUE(f.w->Closed());
    EXPECT_EQ(f.last(), (Shown{"软件已打开", 100}));
    EXPECT_TRUE(f.w->Done().Fired());
    // A repeated mark (a reloaded page) completes nothing again.
    size_t shown = f.log->shown.size();
    f.w->DocumentReady();
    f.w->Update("正在打开主界面", 10);
    // An unchanged count proves that neither the repeated mark nor the late update reached the
    // view.
    EXPECT_EQ(f.log->shown.size(), shown);
    EXPECT_EQ(f.w->Message(), "软件已打开");
  }
}

TEST(StartupWindow, MarkAfterCloseCompletesNothing) {
  Fixture f;
  f.w->StartupReady();
  f.w->Close();
  f.w->Close();  // safe twice
  f.w->DocumentReady();
  // Only one mark arrived before closing, so the opening entry stays last and 100 percent is never
  // shown.
  EXPECT_EQ(f.last(), (Shown{"正在打开软件", 5}));
  EXPECT_EQ(f.w->Percent(), 5);
}

TEST(StartupWindow, HeadlessViewWritesChangedProgressOnly) {
  std::vector<std::string> lines;
  auto w = Window::Open(NewHeadlessView([&](std::string_view l) { lines.emplace_back(l); }));
  w->Update("正在准备运行环境", 20);
  // Asking for 10 resolves to the same text at 20, so no line is written. StartupReady alone adds
  // none either, which leaves three lines for five steps, opening included.
  w->Update("正在准备运行环境", 10);  // unchanged: kept at 20
  w->StartupReady();
  w->DocumentReady();
  EXPECT_EQ(lines, (std::vector<std::string>{"[startup] 正在打开软件 5%", "[startup] 正在准备运行环境 20%",
                                             "[startup] 软件已打开 100%"}));
  EXPECT_TRUE(w->Done().Fired());
}

}  // namespace
}  // namespace pelorvane::startupui
