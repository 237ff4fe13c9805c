// The client log file: "[YYYY-MM-DD HH:MM:SS] message" lines, at most 10,000
// kept (trimmed at open, started afresh when the bound is reached) and each
// at most kMaxLogLineBytes, every message rewritten for users
// (ProductLogMessage) and scrubbed of known secret shapes before it is
// stored. Safe to call from any thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"

namespace pelorvane::core::installroot {
struct Paths;
}

namespace pelorvane::app {

inline constexpr size_t kMaxLogLines = 10000;
// At open, at most this much of an existing file's tail is read back.
inline constexpr size_t kMaxLogReadBytes = 16u << 20;
// Bytes of one stored line (time prefix included, line feed not): a longer
// line is cut and ends with kLogCutMark. The standard logger bounds its
// messages the same way.
inline constexpr size_t kMaxLogLineBytes = 4096;

// The log file path: the installation's LogPath when paths is given, else
// "pelorvane.log" in fallbackDir.
std::filesystem::path InstallLogPath(const core::installroot::Paths* paths, const std::filesystem::path& fallbackDir);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string FormatLocalTime(WallTime t);

// Replaces the values of known secret shapes (Authorization headers, bearer
// tokens, passwords and credentials in key=value / JSON / URL user-info
// form, API keys and tokens, DSN passwords) with "***".
std::string RedactSecrets(std::string_view message);

// The standard logger: stderr with a "YYYY/MM/DD HH:MM:SS " prefix.
void StdLog(std::string_view message);
template <typename... Args>
void StdLogf(fmt::format_string<Args...> f, Args&&... args) {
  StdLog(fmt::format(f, std::forward<Args>(args)...));
}

class Log {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;  // Clock::Real() when null
    // Receives every stored line (default: StdLog). Set to a no-op in tests.
    std::function<void(std::string_view line)> echo;
    size_t maxLines = kMaxLogLines;
  };
  Log();
  explicit Log(Options opts);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens (appending, creating folder and file) and trims the file to its
  // last maxLines lines. A failure is reported through StdLog and leaves
  // the log closed: later writes do nothing.
  void Open(const std::filesystem::path& path);
  bool IsOpen() const;
  std::filesystem::path Path() const;
  // Lines counted against the bound since the file was last started.
  size_t LineCount() const;

  // Writes one message (dropped while the log is not open).
  void Write(std::string_view message);
  template <typename... Args>
  void Writef(fmt::format_string<Args...> f, Args&&... args) {
    if (!IsOpen()) return;
    Write(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  bool restartLocked();

  Options opts_;
  mutable std::mutex mu_;
  std::filesystem::path path_;
  int fd_ = -1;
  size_t lines_ = 0;
  std::atomic<bool> open_{false};
};

}  // namespace pelorvane::app
