#include "app/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <re2/re2.h>
#include <vector>

#include "app/connection_log.h"
#include "base/files.h"
#include "base/log_text.h"
#include "core/installroot/paths.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

std::string formatTime(WallTime t, const char* layout) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are ignored
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

int openTruncated(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

// The last maxBytes of the file; tail is set when the front was cut (the
// partial first line is then dropped).
bool readTail(int fd, size_t maxBytes, std::string& out, bool& tail) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t size = st.st_size;
  off_t start = size > static_cast<off_t>(maxBytes) ? size - static_cast<off_t>(maxBytes) : 0;
  tail = start > 0;
  out.resize(static_cast<size_t>(size - start));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (tail) {
    size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return true;
}

struct Redaction {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

const std::vector<Redaction>& redactions() {
  static const std::vector<Redaction> list = [] {
    std::vector<Redaction> v;
    auto add = [&](const char* pattern, const char* rewrite) {
      auto re = std::make_unique<RE2>(pattern);
      if (re->ok()) v.push_back({std::move(re), rewrite});
    };
    // Authorization: <scheme> <credentials>
    add(R"re((?i)(authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic|token|digest)\s+)?)[^\s"',;]+)re", R"(\1***)");
    // Bearer tokens anywhere.
    add(R"re((?i)\b(bearer\s+)[A-Za-z0-9._~+/=\-]+)re", R"(\1***)");
    // URL user info: scheme://user:password@host
    add(R"re(([A-Za-z][A-Za-z0-9+.\-]*://[^\s:/@]*:)[^\s@/]+@)re", R"(\1***@)");
    // key=value, key: value and "key":"value" for secret-looking keys.
    add(R"re((?i)([A-Za-z0-9_.\-]*(?:password|passwd|pwd|secret|token|api[_\-]?key|credential|signature|access[_\-]?key|private[_\-]?key|dsn)[A-Za-z0-9_\-]*)(["']?\s*[:=]\s*)("(?:[^"\\]|\\.)*"|'[^']*'|[^\s"'&,;}]+))re",
        R"(\1\2***)");
    return v;
  }();
  return list;
}

// Rewriting and redaction read at most this much of a message; the rest
// could never reach the stored line.
constexpr size_t kMaxLogMessageScanBytes = 4 * kMaxLogLineBytes;

}  // namespace

fs::path InstallLogPath(const core::installroot::Paths* paths, const fs::path& fallbackDir) {
  if (paths && !paths->LogPath.empty()) return paths->LogPath;
  return fallbackDir / core::installroot::kLogName;
}

std::string FormatLocalTime(WallTime t) { return formatTime(t, "%Y-%m-%d %H:%M:%S"); }

std::string RedactSecrets(std::string_view message) {
  std::string out(message);
  for (const auto& r : redactions()) RE2::GlobalReplace(&out, *r.re, r.rewrite);
  return out;
}

void StdLog(std::string_view message) {
  std::string line = formatTime(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += BoundLogLine(message, kMaxLogLineBytes);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(STDERR_FILENO, line);
}

Log::Log() : Log(Options{}) {}

Log::Log(Options opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
  if (!opts_.echo) opts_.echo = [](std::string_view line) { StdLog(line); };
  if (opts_.maxLines == 0) opts_.maxLines = kMaxLogLines;
}

Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

void Log::Open(const fs::path& path) {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  open_ = false;
  path_ = path;
  if (path.has_parent_path()) (void)MkdirAll(path.parent_path(), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    StdLog(fmt::format("Failed to open log file: {}", PathError("open", path, errno)));
    return;
  }
  fd_ = fd;
  lines_ = 0;
  open_ = true;

  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rfd < 0) return;
  std::string text;
  bool tail = false;
  bool ok = readTail(rfd, kMaxLogReadBytes, text, tail);
  ::close(rfd);
  if (!ok) return;

  // Pieces between line feeds (a final line feed yields one more, empty, piece).
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    pieces.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  bool overlong = false;
  for (std::string_view p : pieces) overlong = overlong || p.size() > kMaxLogLineBytes;
  if (pieces.size() <= opts_.maxLines && !tail && !overlong) {
    lines_ = pieces.size();
    return;
  }
  size_t keepFrom = pieces.size() > opts_.maxLines ? pieces.size() - opts_.maxLines : 0;
  ::close(fd_);
  fd_ = openTruncated(path);
  if (fd_ < 0) {
    open_ = false;
    return;
  }
  std::string kept;
  for (size_t i = keepFrom; i < pieces.size(); ++i) {
    if (pieces[i].empty()) continue;
    kept += BoundLogLine(pieces[i], kMaxLogLineBytes);
    kept.push_back('\n');
  }
  writeAll(fd_, kept);
  lines_ = pieces.size() - keepFrom;
}

bool Log::IsOpen() const { return open_; }

fs::path Log::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

size_t Log::LineCount() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Log::restartLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = openTruncated(path_);
  if (fd_ < 0) return false;
  lines_ = 0;
  return true;
}

void Log::Write(std::string_view message) {
  if (!open_) return;
  std::string line;
  {
    std::lock_guard lock(mu_);
    if (!open_) return;
    const std::string_view scanned = CutUTF8(message, kMaxLogMessageScanBytes);
    line = BoundLogLine(
        fmt::format("[{}] {}", FormatLocalTime(opts_.clock->WallNow()), ProductLogMessage(RedactSecrets(scanned))),
        kMaxLogLineBytes, scanned.size() < message.size());
    if ((lines_ >= opts_.maxLines || fd_ < 0) && !restartLocked()) return;
    std::string out = line;
    out.push_back('\n');
    writeAll(fd_, out);
    ++lines_;
  }
  opts_.echo(line);
}

}  // namespace pelorvane::app
