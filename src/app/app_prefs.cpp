// Preferences, capabilities, build information, unfinished transfers, and
// the identity and storage operations of the page.
#include <algorithm>
#include <system_error>

#include "app/app.h"
#include "app/storage_path.h"
#include "core/resume/resume_writer.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

// For "  ab " b is 2 and the last other character is at 3, giving length 3 - 2 + 1 = 2, "ab". Text
// of white space alone returns early, before the subtraction could use npos.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Decided by the compiler's target macros, so it names the architecture the program was built for.
constexpr std::string_view buildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// A state that could not be determined counts as not installed; every other state counts as
// installed, whether or not the service is running.
bool serviceInstalled(const ServiceStatus& s) { return s.state != "not_installed" && s.state != "unknown"; }

// A regular file (links followed) larger than 0 bytes.
bool nonEmptyFile(const fs::path& p) {
  // The error_code overloads report failure without throwing, so an unreadable path simply counts
  // as no file.
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

}  // namespace

std::string App::GetAppVersion() const {
  auto cfg = appConfig();
  return cfg ? cfg->Version : "";
}

std::string App::GetClientID() const {
  std::shared_lock lk(mu_);
  return clientID_;
}

std::string App::GetStoragePath() const {
  std::shared_lock lk(mu_);
  return storagePath_.string();
}

Result<std::string> App::SetStoragePath() {
  DialogOptions d;
  d.title = "Select Storage Directory";
  d.defaultDirectory = GetStoragePath();
  auto chosen = openDirectoryDialog(d);
  if (!chosen) return Fail(chosen.error());
  // An empty choice is not an error: the current path is returned and nothing is saved.
  if (chosen->empty()) return GetStoragePath();
  std::optional<core::installroot::Paths> paths = installPaths();
  auto valid = ValidateStorageSelection(paths ? &*paths : nullptr, exeDir(), *chosen);
  if (!valid) return Fail(valid.error());
  if (Status st = setStoragePathAndSave(*valid); !st) return Fail(st.error());
  return valid->string();
}

// The new path is put in place before saving because the save takes no path argument, and the old
// one is restored when the save fails. The lock is dropped around the save, since mu_ must not be
// held by code that may lock it again.
Status App::setStoragePathAndSave(const fs::path& path) {
  fs::path previous;
  {
    std::unique_lock lk(mu_);
    previous = std::exchange(storagePath_, path);
  }
  Status st = saveConfigWithDeviceName();
  if (!st) {
    std::unique_lock lk(mu_);
    storagePath_ = previous;
  }
  return st;
}

BuildInfo App::GetBuildInfo() const {
  auto cfg = appConfig();
  if (!cfg) return BuildInfo{"unknown", "", ""};
  std::string env = trimSpace(cfg->Env);
  // A blank Env reads as "prod", while " dev " becomes "dev".
  return BuildInfo{cfg->Version, env.empty() ? "prod" : env, config::GetServerHost(cfg.get())};
}

DesktopCapabilities App::GetDesktopCapabilities() const {
  // This program has all four features; an operation whose subsystem is not
  // built yet answers its own error.
  DesktopCapabilities c;
  c.platform = "linux";
  c.architecture = std::string(buildArchitecture());
  c.automaticUpdate = true;
  c.backgroundService = true;
  c.externalPlugins = true;
  c.folderSync = true;
  c.browserLogin = false;
  return c;
}

WorkbenchStats App::GetWorkbenchStats() {
  WorkbenchStats s;
  s.thisMonthContributedBytes = relayContribution_->forwardedBytes();
  // When the service does the relaying, its session count replaces the App's own. If its status
  // cannot be read, the own count set above stays.
  if (relayContribution_->delegatedToService()) {
    if (auto st = services_.relay->ReadHeadlessRuntimeStatus(std::chrono::milliseconds(1200)))
      s.thisMonthContributedBytes = st->forwardedBytesSession;
  }
  if (auto h = services_.direct->LoadRuntimeBandwidthHistory()) {
    // The peak is the largest sample in the history; without a history the field keeps its
    // default.
    for (const auto& sample : h->samples) s.peakSpeedMbps = std::max(s.peakSpeedMbps, sample.mbps);
  }
  return s;
}

std::vector<OfflineTransferRecord> App::GetOfflineTransferHistory() const { return {}; }

UserPreferences App::GetUserPreferences() {
  UserPreferences p;
  p.defaultDownloadPath = GetStoragePath();
  if (auto st = services_.relay->GetServiceStatus())
    p.startOnSystemBoot = serviceInstalled(*st) && st->startType == "automatic";
  // Left false so that sending these preferences back unchanged does not touch the service.
  p.applyStartOnSystemBoot = false;
  p.notificationEnabled = true;
  return p;
}

// Applies the storage path first and the service setting second. A service failure is returned
// with the new path already saved.
Status App::SetUserPreferences(const UserPreferences& prefs) {
  const std::string wanted = trimSpace(prefs.defaultDownloadPath);
  // A blank path means "leave it", and an unchanged one skips both validation and saving.
  if (!wanted.empty() && prefs.defaultDownloadPath != GetStoragePath()) {
    std::optional<core::installroot::Paths> paths = installPaths();
    auto valid = ValidateStorageSelection(paths ? &*paths : nullptr, exeDir(), prefs.defaultDownloadPath);
    if (!valid) return Fail(valid.error());
    if (Status st = setStoragePathAndSave(*valid); !st) return st;
  }
  if (prefs.applyStartOnSystemBoot) {
    auto st = services_.relay->GetServiceStatus();
    if (!st) return Fail(st.error());
    const bool installed = serviceInstalled(*st);
    const bool automatic = st->startType == "automatic";
    if (prefs.startOnSystemBoot) {
      // Acts only on a difference: a service already installed with automatic start is left alone,
      // as is an absent one when start on boot is not wanted.
      if (!(installed && automatic)) {
        if (auto r = services_.relay->ServiceInstall(false); !r) return Fail(r.error());
      }
    } else if (installed) {
      if (auto r = services_.relay->ServiceUninstall(); !r) return Fail(r.error());
    }
  }
  return Ok();
}

// An upload can resume only while its source file exists with content, a download only while its
// partial file does. Any other direction counts as dead.
bool App::resumeArtifactAlive(const core::ResumeState& state) {
  if (state.direction == "upload") return nonEmptyFile(state.local_path);
  if (state.direction == "download") return !trimSpace(state.temp_path).empty() && nonEmptyFile(state.temp_path);
  return false;
}

std::vector<UnfinishedTask> App::GetUnfinishedTransfers() {
  std::vector<UnfinishedTask> out;
  for (const core::ResumeState& s : core::ListUnfinishedResumeStates(
           resumeBaseDir(), std::chrono::seconds(kUnfinishedAgeLimitSeconds), clock_.get())) {
    // Such states are only left out of the list; their records stay until something clears them.
    if (!resumeArtifactAlive(s)) continue;
    UnfinishedTask t;
    t.contentKey = s.content_key;
    t.fileName = s.file_name;
    t.fileMD5 = s.file_md5;
    t.direction = s.direction;
    t.fileSize = s.file_size;
    t.bytesDone = s.bytes_done;
    t.groupKey = s.group_key;
    t.updatedAt = s.updated_at;
    // Capped so that unfinished work never shows as complete: 250 of 1000 bytes gives 25, 1000 of
    // 1000 gives 99.9. A size of zero skips the division.
    if (s.file_size > 0) t.progressPct = std::min(99.9, double(s.bytes_done) / double(s.file_size) * 100.0);
    out.push_back(std::move(t));
  }
  return out;
}

Status App::ClearResumeTask(std::string_view contentKey) {
  // A blank key succeeds without clearing anything.
  if (trimSpace(contentKey).empty()) return Ok();
  const fs::path base = resumeBaseDir();
  std::vector<core::ResumeState> states = core::ListResumeStatesByContent(base, contentKey);
  for (const core::ResumeState& s : states) {
    resumeWriter_->Clear(base, s.task_id);
    // For an upload only the record goes, and its source file is not touched.
    if (s.direction != "download" || trimSpace(s.temp_path).empty()) continue;
    std::error_code ec;
    // A partial download is a file; never remove a folder named by a state.
    if (fs::is_directory(fs::symlink_status(s.temp_path, ec))) {
      writeLogf("[resume-clear] remove tmp failed: {}: {}", s.temp_path, "is a directory");
      continue;
    }
    // An already missing file is no failure; other errors are logged and the loop carries on with
    // the next state.
    if (!fs::remove(s.temp_path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      writeLogf("[resume-clear] remove tmp failed: {}: {}", s.temp_path, ec.message());
    }
  }
  if (!states.empty()) {
    writeLogf("[resume-clear] cleared content_key={} file={} direction={} states={}", contentKey, states[0].file_name,
              states[0].direction, states.size());
  }
  return Ok();
}

}  // namespace pelorvane::app
