/*
 * Keeps the start-up progress state and passes accepted changes on to a view, either a GTK one or
 * one that prints lines. An update first swaps a text not allowed in its mode for kOpening, then
 * limits the percentage, and a copy is shown once the lock is released. When both ready marks have
 * arrived, the window shows the final text at 100 and closes, after which updates are ignored.
 */
#include "startupui/startup_window.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace pelorvane::startupui {

namespace {

constexpr std::array<std::string_view, 4> kCommonTexts = {kOpening, kOpeningMain, kPreparing, kCheckingUpdate};
constexpr std::array<std::string_view, 7> kRecoveryTexts = {kDownloading,  kPreparingFiles, kVerifying,    kCheckingFiles,
                                                            kCheckingLatest, kReconnecting2, kReconnecting3};

class HeadlessView : public View {
 public:
  explicit HeadlessView(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {
    if (!sink_) sink_ = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  }
  void Show(const std::string& message, int percent) override {
    std::string line;
    {
      std::lock_guard lk(mu_);
      // Repeats are dropped, so the same text sent twice at 40 prints one line, and nothing is
      // printed once the view has ended.
      if (ended_ || (message == lastMessage_ && percent == lastPercent_)) return;
      lastMessage_ = message;
      lastPercent_ = percent;
      line = "[startup] " + message + " " + std::to_string(percent) + "%";
    }
    // The sink runs after the lock is released, so a slow sink does not hold up Close and one that
    // calls back into the view does not deadlock.
    sink_(line);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
    }
    done_.Fire();
  }
  const Signal& Done() const override { return done_; }

 private:
  std::function<void(std::string_view)> sink_;
  std::mutex mu_;
  bool ended_ = false;
  std::string lastMessage_;
  int lastPercent_ = -1;
  Signal done_;
};

}  // namespace

std::string_view AllowedText(std::string_view text, bool recovery) {
  if (std::find(kCommonTexts.begin(), kCommonTexts.end(), text) != kCommonTexts.end()) return text;
  if (recovery && std::find(kRecoveryTexts.begin(), kRecoveryTexts.end(), text) != kRecoveryTexts.end()) return text;
  return kOpening;
}

std::unique_ptr<View> NewHeadlessView(std::function<void(std::string_view)> sink) {
  return std::make_unique<HeadlessView>(std::move(sink));
}

std::shared_ptr<Window> Window::Open() {
  std::unique_ptr<View> view = NewGtkView();
  if (!view) view = NewHeadlessView();
  return Open(std::move(view));
}

std::shared_ptr<Window> Window::Open(std::unique_ptr<View> view) {
  if (!view) view = NewHeadlessView();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Window> w(new Window(std::move(view)));
  w->view_->Show(w->message_, w->percent_);
  return w;
}

Window::Window(std::unique_ptr<View> view) : message_(kOpening), percent_(5), view_(std::move(view)) {}

Window::~Window() { view_->Close(); }

void Window::Update(std::string_view text, int percent) { update(text, percent, false); }
void Window::RecoveryUpdate(std::string_view text, int percent) { update(text, percent, true); }

void Window::update(std::string_view text, int percent, bool recovery) {
  std::string message;
  int shown;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    message_ = std::string(AllowedText(text, recovery));
    int limited = std::min(percent, 99);
    // At 40, a request for 30 stays at 40 in normal mode but goes down to 30 in recovery mode,
    // where -5 becomes 0. The cap of 99 keeps 100 for complete().
    percent_ = recovery ? std::max(limited, 0) : std::max(percent_, limited);
    message = message_;
    shown = percent_;
  }
  view_->Show(message, shown);
}

void Window::markReady(bool startup) {
  bool both;
  {
    std::lock_guard lk(mu_);
    (startup ? startupReady_ : documentReady_) = true;
    both = startupReady_ && documentReady_ && !closed_;
  }
  // complete() locks mu_ itself, so it must run after the block above has released it.
  if (both) complete();
}

void Window::complete() {
  {
    // Closed in the same step, so no later update can replace the final text.
    std::lock_guard lk(mu_);
    // A repeated ready mark can also see both flags set before closed_ is, so the check is made
    // again here and just one caller shows the final text.
    if (closed_) return;
    message_ = std::string(kOpened);
    percent_ = 100;
    closed_ = true;
  }
  view_->Show(std::string(kOpened), 100);
  view_->Close();
}

void Window::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  view_->Close();
}

const Signal& Window::Done() const { return view_->Done(); }

std::string Window::Message() const {
  std::lock_guard lk(mu_);
  return message_;
}
int Window::Percent() const {
  std::lock_guard lk(mu_);
  return percent_;
}
bool Window::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

}  // namespace pelorvane::startupui
