// Preparing the relay service executable for an install or an uninstall:
// the sources in order (the installed copy for an uninstall, which goes
// through the cache and is never used in place; a copy shipped beside the
// client; a download), each accepted only through the payload lock, with the
// progress event's phases and the user texts of every failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/relayservice/payload_lock.h"
#include "core/relayservice/service_payload.h"

namespace pelorvane::core::relayservice {

// The event "service_component_progress" and its messages.
inline constexpr std::string_view kServiceComponentProgressEvent = "service_component_progress";
std::string_view serviceComponentProgressMessage(std::string_view phase);

// User texts.
inline constexpr std::string_view kServicePayloadNoCapability = "当前版本暂不支持独立后台服务";
inline constexpr std::string_view kServicePayloadCanceled = "已取消后台中继组件准备";
inline constexpr std::string_view kServicePayloadNotReady = "后台中继组件尚未就绪，请稍后重试或使用完整组件包";
inline constexpr std::string_view kServicePayloadNoRoot = "无法准备后台中继组件，请重新打开软件后重试";
inline constexpr std::string_view kServicePayloadDownloadFailed = "后台中继组件准备失败，请检查网络后重试";
inline constexpr std::string_view kServicePayloadRejected = "后台中继组件校验未通过，请重试准备组件";

struct servicePayloadSources {
  bool backgroundService = true;  // the capability (an App without a record has it)
  Context ctx;                    // the App's context
  std::string root;               // the installation root; found from the executable when empty
  std::string clientVersion;
  servicePayloadBuildData build;
  std::function<Result<std::string>()> findRoot;
  std::string installedPath;  // the installed executable
  // A copy shipped beside the client (headlessServiceAssetPath when unset).
  std::function<Result<std::string>(std::string_view name)> assetPath;
  std::optional<servicePayloadHTTPClient> http;  // the download's own client when unset
  // Emits "service_component_progress" (may be empty).
  std::function<void(std::string_view phase, int percent)> progress;
};

struct preparedServicePayload {
  std::string path;  // canonical path of the accepted, locked executable
  int fd = -1;       // its held descriptor (read-only) until release
  servicePayloadRelease release = [] {};
};

// The error is one of the user texts above; on failure nothing stays held.
Result<preparedServicePayload> prepareServicePayload(const servicePayloadSources& in, bool allowInstalled);

}  // namespace pelorvane::core::relayservice
