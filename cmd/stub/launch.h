// The launcher's start: its build settings, the fixed repair errors and their
// user texts, the versions manifest as the launcher reads and writes it, and
// the fast launch of the current client version.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/installroot/manifest.h"

namespace pelorvane::stub {

// What a launcher is built with; it has no run-time configuration.
struct LauncherSettings {
  std::string serverHost;        // product server host (manifest request)
  std::string serverPort = "50010";
  std::string downloadHost;      // static download host of the packages (https)
  std::string downloadPageURL;   // the full installer's page, named in failures
  std::string embeddedManifest;  // standard base64 of an update manifest, "" for none
  std::string publisherKey;      // "<key id>:<base64 key>" signing update manifests
  bool allowUnsigned = false;    // take manifests without a valid signature
  std::string extraCAFile;       // PEM of further trusted authorities, "" for none
  std::string channel = "stable";  // the channel a manifest must be signed for
  std::string buildVersion;      // the launcher's own version: no repair installs an older one
};

// Repair errors; each message is the text the user sees.
extern const Error errRecoveryNetwork;       // "暂时无法连接下载服务，请检查网络后重试"
extern const Error errRecoveryManifest;      // "更新信息暂不可用，请稍后重试"
extern const Error errRecoveryIncomplete;    // "下载内容不完整，请重新尝试"
extern const Error errRecoveryVerification;  // "下载内容校验未通过，请重新尝试"
extern const Error errRecoveryStorage;       // "无法保存启动文件，请检查安装目录权限后重试"
// A retryable server answer; never shown.
extern const Error errRecoveryTemporaryResponse;  // "temporary recovery response"

inline constexpr std::string_view kFailureTitle = "Pelorvane 启动失败";
inline constexpr std::string_view kRootFailureText = "无法打开安装目录，请检查目录权限后重试。";
inline constexpr std::string_view kTimeoutText = "下载等待时间较长，请检查网络后重试；已下载内容将保留。";
inline constexpr std::string_view kFallbackText = "暂时无法打开软件，请关闭后重新尝试。";
inline constexpr std::string_view kDownloadPageLine = "\n\n请重试，或到官网下载完整安装包：\n";

// "^[0-9]+\.[0-9]+\.[0-9]+$" (RE2), compiled once.
bool versionPattern(std::string_view version);
// Orders two versions of versionPattern by their numbers (leading zeros
// ignored): negative, 0 or positive.
int compareVersions(std::string_view a, std::string_view b);

// The text the user sees for a repair error.
std::string recoveryUserMessage(const Error& err);

// The folder of the running executable.
Result<std::filesystem::path> stubInstallRoot();

// The versions manifest: none (no error) when the file is missing; a file
// over the codec's bound or one that does not parse is an error.
Result<std::optional<core::installroot::Manifest>> readManifest(const std::filesystem::path& path);
// Stamps updatedAt and rewrites the file whole through ".manifest-*.tmp".
Status writeManifestAtomic(const std::filesystem::path& path, core::installroot::Manifest manifest);

// root/.pelorvane/manifest.json and root/.pelorvane/bin/<v>/<client>.
std::filesystem::path manifestPath(const std::filesystem::path& root);
std::filesystem::path clientExePath(const std::filesystem::path& root, std::string_view version);

// Starts the client detached: its own session, its folder as working folder,
// standard streams on /dev/null, args after the program name; never waited
// for. A program that cannot be executed is an error.
Status spawnDetached(const std::filesystem::path& exe, const std::vector<std::string>& args);

using LaunchFn = std::function<Status(const std::filesystem::path& exe)>;
// Starts the version the manifest names when its executable is a non-empty
// regular file (no link); any failure means the repair must run.
Status launchFromManifest(const std::filesystem::path& root, const LaunchFn& launch);

// The repair is a program of its own beside the launcher, so a fast launch
// maps none of the network libraries. It replaces the launcher's process with
// the same arguments; this returns only when it could not be run.
inline constexpr std::string_view kRepairHelperFile = "pelorvane-repair";
void execRepairHelper(const std::filesystem::path& root, const std::vector<std::string>& args);

// The failure box: a message box where the desktop can show one, always a
// line on standard error.
void showError(std::string_view title, std::string_view text);

}  // namespace pelorvane::stub
