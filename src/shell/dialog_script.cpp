#include "shell/dialog_script.h"

#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace pelorvane::shell {
namespace {
constexpr size_t kMaxScriptBytes = 1 << 20;
}

void DialogScript::Answer(DialogKind kind, std::string value) {
  std::lock_guard lk(mu_);
  queue_.push_back(Entry{kind, std::move(value), false});
}

void DialogScript::Fail(DialogKind kind, std::string message) {
  std::lock_guard lk(mu_);
  queue_.push_back(Entry{kind, std::move(message), true});
}

Status DialogScript::Load(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Failf("dialog script {}: not a regular file", path);
  if (static_cast<size_t>(st.st_size) > kMaxScriptBytes) return Failf("dialog script {}: larger than 1 MiB", path);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Failf("dialog script {}: not a JSON array", path);
  std::vector<Entry> entries;
  for (const auto& e : j) {
    if (!e.is_object() || !e.contains("kind") || !e["kind"].is_string() || !e.contains("value") ||
        !e["value"].is_string()) {
      return Failf("dialog script {}: each entry needs a text kind and value", path);
    }
    const auto& k = e["kind"].get_ref<const std::string&>();
    DialogKind kind;
    if (k == "file") kind = DialogKind::OpenFile;
    else if (k == "directory") kind = DialogKind::OpenDirectory;
    else if (k == "message") kind = DialogKind::Message;
    else return Failf("dialog script {}: unknown kind {}", path, k);
    entries.push_back(Entry{kind, e["value"].get<std::string>(), false});
  }
  std::lock_guard lk(mu_);
  for (auto& e : entries) queue_.push_back(std::move(e));
  return Ok();
}

std::optional<Result<std::string>> DialogScript::Next(DialogKind kind, std::string title, std::string message) {
  std::lock_guard lk(mu_);
  history_.push_back(Asked{kind, std::move(title), std::move(message)});
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->kind != kind) continue;
    Entry e = std::move(*it);
    queue_.erase(it);
    if (e.failure) return Result<std::string>(pelorvane::Fail(std::move(e.value)));
    return Result<std::string>(std::move(e.value));
  }
  return std::nullopt;
}

Result<std::string> DialogScript::OpenFile(const OpenDialogOptions& opts) {
  return Next(DialogKind::OpenFile, opts.title).value_or(std::string());
}

Result<std::string> DialogScript::OpenDirectory(const OpenDialogOptions& opts) {
  return Next(DialogKind::OpenDirectory, opts.title).value_or(std::string());
}

Result<std::string> DialogScript::Message(const MessageDialogOptions& opts) {
  // Closing the dialog answers its cancel button; with none, the default or only button.
  std::string cancelled = opts.cancelButton;
  if (cancelled.empty()) cancelled = opts.defaultButton;
  if (cancelled.empty() && opts.buttons.size() == 1) cancelled = opts.buttons[0];
  return Next(DialogKind::Message, opts.title, opts.message).value_or(cancelled);
}

std::vector<DialogScript::Asked> DialogScript::History() const {
  std::lock_guard lk(mu_);
  return history_;
}

}  // namespace pelorvane::shell
