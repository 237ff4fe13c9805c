// The user-facing connection log: technical log lines become a small set of
// product texts; everything else is dropped, so no peer identifier,
// address, error chain or route name reaches a user.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/error.h"
#include "core/pgrelay/transfer_log.h"

namespace pelorvane::app {

class Log;

// The log file's light rewrite: a message containing the "no route yet"
// text becomes that text; "pgrelay" in any case becomes "中转".
std::string ProductLogMessage(std::string_view message);
// A message that already is a product text (fixed, phase or counted), else "".
std::string ProductConnectionMessage(std::string_view message);
// The product text of a technical message, else "".
std::string LegacyConnectionMessage(std::string_view message);
// The user-facing form of one line (time prefix kept), or "" to drop it.
std::string ProductConnectionLogLine(std::string_view line);
// The user-facing lines of a multi-line text, joined with line feeds.
std::string SafeProductConnectionLogs(std::string_view text);

// Sends one command to the background relay service and returns its reply.
using ServiceCommandFunc = std::function<Result<std::string>(std::string_view command, Duration timeout)>;
// "暂时无法读取连接记录，请稍后重试"
extern const Error ErrConnectionLogUnavailable;
// The filtered tail of the service's connection log (lines 0 or less → 40,
// at most 500), through the command "logs <n>" with a 2 s time-out.
Result<std::string> ReadProductConnectionLogs(int lines, const ServiceCommandFunc& command);

// The database relay's log formats (written by core), mapped to product texts.
inline constexpr std::string_view kTransferLogCleanupFailed = core::kPGLogCleanupFailed;
inline constexpr std::string_view kTransferLogResumeCheckFailed = core::kPGLogResumeCheckFailed;
inline constexpr std::string_view kTransferLogStaleChunks = core::kPGLogStaleChunks;
inline constexpr std::string_view kTransferLogFlowControl = core::kPGLogFlowControl;

// The text writeTransferLog stores for a format ("" = nothing).
std::string TransferLogText(std::string_view format, bool hasArgs);
// The log sink handed to the database relay: only product texts are logged.
template <typename... Args>
void WriteTransferLog(Log& log, fmt::format_string<Args...> f, Args&&...);
void WriteTransferLogText(Log& log, std::string_view text);
// The same as the log sink of the database transfers (the log must outlive it).
core::TransferLogFunc TransferLogSink(Log& log);

template <typename... Args>
void WriteTransferLog(Log& log, fmt::format_string<Args...> f, Args&&...) {
  fmt::string_view format = f;
  WriteTransferLogText(log, TransferLogText(std::string_view(format.data(), format.size()), sizeof...(Args) > 0));
}

}  // namespace pelorvane::app
