// The start-up progress window shared by the client and the launcher: a fixed
// list of texts, a percentage and a bar, shown while the program starts.
// Window holds the state and its rules; a View draws it (a GTK window when a
// display is present, else progress lines in a log).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"

namespace pelorvane::startupui {

// Texts that may appear; any other text is shown as kOpening.
inline constexpr std::string_view kOpening = "正在打开软件";
inline constexpr std::string_view kOpeningMain = "正在打开主界面";
inline constexpr std::string_view kPreparing = "正在准备运行环境";
inline constexpr std::string_view kCheckingUpdate = "正在检查已准备的更新";
inline constexpr std::string_view kDownloading = "正在下载启动文件";
inline constexpr std::string_view kPreparingFiles = "正在准备启动文件";
inline constexpr std::string_view kVerifying = "正在校验启动文件";
inline constexpr std::string_view kCheckingFiles = "正在检查启动文件";
inline constexpr std::string_view kCheckingLatest = "正在检查最新版本";
inline constexpr std::string_view kReconnecting2 = "正在重新连接下载服务（2/3）";
inline constexpr std::string_view kReconnecting3 = "正在重新连接下载服务（3/3）";
inline constexpr std::string_view kOpened = "软件已打开";  // set only on completion

inline constexpr std::string_view kWindowTitle = "Pelorvane 启动";
inline constexpr std::string_view kProductTitle = "Pelorvane 珀舟";

// Draws the window. Calls may come from any thread; an implementation hands
// them to its own thread.
class View {
 public:
  virtual ~View() = default;
  // Shows this text and percentage.
  virtual void Show(const std::string& message, int percent) = 0;
  // Ends the view; safe more than once.
  virtual void Close() = 0;
  // Fires when the view has ended: closed by the program or by the user.
  virtual const Signal& Done() const = 0;
  // Whether the view was ever on screen (never for a view without one).
  virtual bool EverShown() const { return false; }
};

class Window {
 public:
  // Opens a window on the best view for this machine: GTK with a display,
  // else progress lines on standard error.
  static std::shared_ptr<Window> Open();
  // Opens a window on the given view, showing kOpening at 5 %.
  static std::shared_ptr<Window> Open(std::unique_ptr<View> view);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Normal mode: only the four common texts; the percentage never goes down.
  void Update(std::string_view text, int percent);
  // Recovery mode (launcher): every text of the list; the percentage may go down.
  void RecoveryUpdate(std::string_view text, int percent);
  void StartupReady() { markReady(true); }
  void DocumentReady() { markReady(false); }
  // true marks start-up ready, false the document; both complete the window.
  void markReady(bool startup);
  // Fires when the view has ended.
  const Signal& Done() const;
  void Close();

  std::string Message() const;
  int Percent() const;
  bool Closed() const;

 private:
  explicit Window(std::unique_ptr<View> view);
  void update(std::string_view text, int percent, bool recovery);
  void complete();

  mutable std::mutex mu_;
  std::string message_;
  int percent_ = 0;
  bool closed_ = false;
  bool startupReady_ = false;
  bool documentReady_ = false;
  std::unique_ptr<View> view_;
};

// Progress lines through sink (standard error when none is given).
std::unique_ptr<View> NewHeadlessView(std::function<void(std::string_view)> sink = nullptr);
// A GTK window, or none when there is no display, no GTK in this build, or
// the program does not route the window's child process (see below).
std::unique_ptr<View> NewGtkView();
// Call first thing in main: when this process was started as the window's
// child process it runs the window and returns the exit status; otherwise it
// returns none and lets NewGtkView start such children.
std::optional<int> RunChildIfRequested(int argc, char** argv);
// True when a graphical display is configured for this process.
bool DisplayAvailable();

// The text the window shows for a request in the given mode.
std::string_view AllowedText(std::string_view text, bool recovery);

}  // namespace pelorvane::startupui
