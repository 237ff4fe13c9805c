// Received files as the App sees them: the final path on the task and the
// bound operation that opens its folder.
#include "app/app.h"
#include "base/files.h"
#include "platform/shell_open.h"

namespace pelorvane::app {

namespace {
constexpr std::string_view kNotCompletedText = "当前下载尚未完成或记录已更新";
constexpr std::string_view kUnlocatableText = "暂时无法定位已下载的文件";
constexpr std::string_view kChangedText = "文件已被移动、删除或更改";
constexpr std::string_view kCannotOpenText = "暂时无法打开文件夹，请稍后重试";
constexpr std::string_view kDirectionDownload = "download";
}  // namespace

// Records the path only while the given task is still the active one and is a download, so a late
// call for a replaced task changes nothing. The exclusive lock matches the shared one under which
// completedDownloadDirectory reads Path.
void App::rememberReceivedFile(const std::shared_ptr<TransferTask>& task, const std::filesystem::path& path) {
  std::unique_lock lk(mu_);
  if (task && task == activeTask_ && task->Direction == kDirectionDownload) task->Path = path.string();
}

Result<std::filesystem::path> App::completedDownloadDirectory(std::string_view taskID) const {
  std::string path, fileName;
  int64_t fileSize = 0;
  {
    // The fields are copied under the lock, and the file system is checked after its release, so a
    // slow disk does not hold up other users of mu_.
    std::shared_lock lk(mu_);
    if (!activeTask_ || taskID.empty() || activeTask_->ID != taskID || activeTask_->Direction != kDirectionDownload ||
        activeTask_->Status != task_status::kCompleted) {
      return Fail(std::string(kNotCompletedText));
    }
    path = activeTask_->Path;
    fileName = activeTask_->FileName;
    fileSize = activeTask_->FileSize;
  }
  std::filesystem::path p(path);
  // The file lies under the name on disk of the offered name, or a numbered one.
  if (path.empty() || !p.is_absolute() || fileSize < 0 ||
      !isOnlineReceiveName(p.filename().string(), ReceivedNameOnDisk(fileName))) {
    return Fail(std::string(kUnlocatableText));
  }
  // Lstat does not follow links, so a symbolic link put in the file's place fails the Regular
  // test.
  auto info = Lstat(p);
  // The size must match exactly: 999 bytes found for a recorded 1000 counts as changed. The cast
  // relies on the negative sizes refused above.
  if (!info || info->kind != FileKind::Regular || info->size != static_cast<uint64_t>(fileSize)) {
    return Fail(std::string(kChangedText));
  }
  return p.parent_path();
}

Status App::launchDownloadDirectory(const std::filesystem::path& folder) const {
  auto opener = opts_.shellOpener ? opts_.shellOpener : platform::SystemShellOpener();
  if (Status st = opener->OpenFolder(folder); !st) {
    // The detailed cause goes to the error output; the caller gets only the general text.
    stdErr(fmt::format("open download folder: {}", st.error()));
    return Fail(std::string(kCannotOpenText));
  }
  return Ok();
}

Status App::OpenDownloadedFileFolder(std::string_view taskID) {
  auto dir = completedDownloadDirectory(taskID);
  if (!dir) return Fail(dir.error());
  return launchDownloadDirectory(*dir);
}

}  // namespace pelorvane::app
