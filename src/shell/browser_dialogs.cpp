#include "shell/browser_dialogs.h"

#include <fnmatch.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace pelorvane::shell::internal {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Entries read from one folder before the listing stops (a folder of
// millions of files is listed in part).
constexpr size_t kMaxReadEntries = 100000;
constexpr size_t kMaxPathBytes = 4096;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

bool isDirectory(const std::string& p) {
  struct stat st{};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDirectory() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/' && isDirectory(h)) return h;
  struct passwd pw{}, *found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
      isDirectory(found->pw_dir)) {
    return found->pw_dir;
  }
  return "/";
}

// An absolute path without "." and ".." steps; empty when not absolute.
std::string normalPath(const std::string& p) {
  if (p.empty() || p.front() != '/' || p.size() > kMaxPathBytes || p.find('\0') != std::string::npos) return {};
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

const char* kindName(DialogKind k) {
  return k == DialogKind::OpenFile ? "file" : k == DialogKind::OpenDirectory ? "directory" : "message";
}

}  // namespace

Result<std::string> BrowserDialogs::OpenFile(const Context& ctx, const OpenDialogOptions& opts) {
  Dialog d{.kind = DialogKind::OpenFile, .title = opts.title, .file = opts};
  return ask(ctx, std::move(d));
}

Result<std::string> BrowserDialogs::OpenDirectory(const Context& ctx, const OpenDialogOptions& opts) {
  Dialog d{.kind = DialogKind::OpenDirectory, .title = opts.title, .file = opts};
  return ask(ctx, std::move(d));
}

Result<std::string> BrowserDialogs::Message(const Context& ctx, const MessageDialogOptions& opts) {
  // As in the window: one "确定" without buttons; closing answers the cancel button.
  Dialog d{.kind = DialogKind::Message, .title = opts.title, .message = opts.message,
           .buttons = opts.buttons.empty() ? std::vector<std::string>{"确定"} : opts.buttons,
           .defaultButton = opts.defaultButton, .cancelValue = opts.cancelButton};
  return ask(ctx, std::move(d));
}

Result<std::string> BrowserDialogs::ask(const Context& ctx, Dialog d) {
  if (d.kind != DialogKind::Message) {
    d.startDir = isDirectory(d.file.defaultDirectory) ? normalPath(d.file.defaultDirectory) : "";
    if (d.startDir.empty()) d.startDir = homeDirectory();
  }
  std::unique_lock lk(mu_);
  if (closed_ || ctx.Done()) return d.cancelValue;
  if (open_.size() >= kMaxOpenBrowserDialogs) {
    lk.unlock();
    std::fprintf(stderr, "[shell] %zu dialogs already wait in the browser; \"%s\" is cancelled\n", open_.size(),
                 d.title.c_str());
    return d.cancelValue;
  }
  const uint64_t id = nextId_++;
  open_[id] = &d;
  lk.unlock();
  notify_("dialog", dump({{"id", id}}));
  const size_t pages = pages_ ? pages_() : 0;
  std::fprintf(stderr, "[shell] the page asks for a %s (\"%s\"): answer it in the browser%s\n",
               d.kind == DialogKind::OpenFile        ? "file"
               : d.kind == DialogKind::OpenDirectory ? "folder"
                                                     : "reply",
               d.title.c_str(), pages ? "" : " (no page is open: open the headless shell's URL)");
  std::fflush(stderr);
  const uint64_t wake = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return d.done || closed_ || ctx.Done(); });
  if (!d.done) {
    d.done = true;
    d.answer = d.cancelValue;
  }
  open_.erase(id);
  lk.unlock();
  ctx.RemoveOnDone(wake);
  notify_("dialog-closed", dump({{"id", id}}));
  return std::move(d.answer);
}

std::vector<uint64_t> BrowserDialogs::Open() const {
  std::lock_guard lk(mu_);
  std::vector<uint64_t> ids;
  for (const auto& [id, d] : open_) ids.push_back(id);
  return ids;
}

void BrowserDialogs::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void BrowserDialogs::finish(uint64_t, Dialog& d, Result<std::string> value) {
  d.done = true;
  d.answer = std::move(value);
  cv_.notify_all();
}

Reply BrowserDialogs::Handle(std::string_view body) {
  json req = json::parse(body, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return ErrorReply(400, "request must be a JSON object");
  if (!req.contains("op") || !req["op"].is_string()) return ErrorReply(400, "op must be a text");
  if (!req.contains("id") || !req["id"].is_number_unsigned()) return ErrorReply(400, "id must be a whole number");
  const std::string op = req["op"].get<std::string>();
  const uint64_t id = req["id"].get<uint64_t>();
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!req.contains(key)) return std::string();
    if (!req[key].is_string()) return std::nullopt;
    return req[key].get<std::string>();
  };
  std::unique_lock lk(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second->done) return ErrorReply(404, "this dialog is closed");
  Dialog& d = *it->second;
  if (op == "get") return describe(id, d);
  if (op == "cancel") {
    finish(id, d, d.cancelValue);
    return ResultReply("null");
  }
  if (op == "list") {
    auto path = text("path");
    if (!path) return ErrorReply(400, "path must be a text");
    int filter = -1;
    if (req.contains("filter")) {
      if (!req["filter"].is_number_integer()) return ErrorReply(400, "filter must be a whole number");
      filter = req["filter"].get<int>();
    }
    if (d.kind == DialogKind::Message) return ErrorReply(400, "a message dialog lists no folder");
    // The folder is read without the lock: the dialog may close meanwhile.
    Dialog shown{.kind = d.kind, .file = d.file};
    lk.unlock();
    return list(shown, *path, filter);
  }
  if (op == "answer") {
    auto value = text("value");
    if (!value) return ErrorReply(400, "value must be a text");
    return answer(id, d, *value);
  }
  return ErrorReply(400, "unknown op: " + op.substr(0, kMaxNameBytes));
}

Reply BrowserDialogs::describe(uint64_t id, const Dialog& d) const {
  json j = {{"id", id}, {"kind", kindName(d.kind)}, {"title", d.title}};
  if (d.kind == DialogKind::Message) {
    j["message"] = d.message;
    j["buttons"] = d.buttons;
    j["defaultButton"] = d.defaultButton;
    j["cancelButton"] = d.cancelValue;
  } else {
    j["startDir"] = d.startDir;
    j["defaultFilename"] = d.file.defaultFilename;
    json filters = json::array();
    for (const auto& f : d.file.filters) filters.push_back({{"name", f.displayName}, {"pattern", f.pattern}});
    j["filters"] = std::move(filters);
  }
  return ResultReply(dump(j));
}

Reply BrowserDialogs::list(const Dialog& d, const std::string& given, int filter) const {
  const std::string path = normalPath(given);
  if (path.empty()) return ErrorReply(400, "请输入以 / 开头的完整路径");
  std::error_code ec;
  fs::directory_iterator it(path, fs::directory_options::none, ec);
  if (ec) return ErrorReply(400, "无法打开文件夹 " + path + ": " + ec.message());
  std::vector<std::string> patterns;
  if (filter >= 0 && static_cast<size_t>(filter) < d.file.filters.size()) {
    patterns = SplitPatterns(d.file.filters[filter].pattern);
  }
  struct Entry {
    std::string name;
    bool dir;
    int64_t size;
  };
  std::vector<Entry> entries;
  bool truncated = false;
  size_t read = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++read > kMaxReadEntries) {
      truncated = true;
      break;
    }
    std::string name = it->path().filename().string();
    if (name.empty() || (name.front() == '.' && !d.file.showHiddenFiles)) continue;
    std::error_code sec;
    const bool dir = it->is_directory(sec);
    if (d.kind == DialogKind::OpenDirectory && !dir) continue;
    if (!dir && !patterns.empty() &&
        std::none_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return ::fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0; })) {
      continue;
    }
    int64_t size = 0;
    if (!dir) {
      auto s = it->file_size(sec);
      if (!sec) size = static_cast<int64_t>(s);
    }
    entries.push_back(Entry{std::move(name), dir, size});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name < b.name;
  });
  if (entries.size() > kMaxListedEntries) {
    entries.resize(kMaxListedEntries);
    truncated = true;
  }
  json list = json::array();
  for (const auto& e : entries) list.push_back({{"name", e.name}, {"dir", e.dir}, {"size", e.size}});
  const std::string parent = path == "/" ? "" : fs::path(path).parent_path().string();
  return ResultReply(dump({{"path", path}, {"parent", parent}, {"entries", std::move(list)}, {"truncated", truncated}}));
}

Reply BrowserDialogs::answer(uint64_t id, Dialog& d, const std::string& value) {
  if (d.kind == DialogKind::Message) {
    if (std::find(d.buttons.begin(), d.buttons.end(), value) == d.buttons.end()) {
      return ErrorReply(400, "not a button of this dialog");
    }
    finish(id, d, value);
    return ResultReply("null");
  }
  const std::string path = normalPath(value);
  if (path.empty()) return ErrorReply(400, "请输入以 / 开头的完整路径");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return ErrorReply(400, "找不到 " + path + ": " + std::strerror(errno));
  if (d.kind == DialogKind::OpenDirectory && !S_ISDIR(st.st_mode)) return ErrorReply(400, "请选择一个文件夹");
  if (d.kind == DialogKind::OpenFile && S_ISDIR(st.st_mode)) return ErrorReply(400, "请选择一个文件");
  finish(id, d, path);
  return ResultReply("null");
}

}  // namespace pelorvane::shell::internal
