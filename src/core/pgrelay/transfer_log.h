// Log lines of the database transfers. The App's transfer log recognises
// some formats by their text and shows a user text instead: writer and
// mapper share the constants below (fmt syntax).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pelorvane::core {

inline constexpr std::string_view kPGLogCleanupFailed = "Warning: Failed to cleanup DB before upload: {}";
inline constexpr std::string_view kPGLogResumeCheckFailed =
    "[PGUpload] HasChunkAtOrAbove check failed (proceed with resume): {}";
inline constexpr std::string_view kPGLogStaleChunks = "[PGUpload] stale chunks detected at idx>={} \u2014 resetting to 0";
inline constexpr std::string_view kPGLogFlowControl =
    "Flow Control: {} chunks pending (max={}). Pausing 1s for receiver to catch up...";
inline constexpr std::string_view kPGLogUploadMonitor =
    "[cloudpUpload] prefetch buffer: {}/{} used | cloudp pending: {}/{} | avg INSERT RTT: {:.1f}ms (n={})";
inline constexpr std::string_view kPGLogUploadMonitorUnknown =
    "[cloudpUpload] prefetch buffer: {}/{} used | cloudp pending: ?/{} | avg INSERT RTT: {:.1f}ms (n={})";
inline constexpr std::string_view kPGLogDownloadPending = "[cloudpDownload] cloudp pending: {}/{}";
inline constexpr std::string_view kPGLogDeleteChunkFailed = "Failed to delete chunk {}: {}";
inline constexpr std::string_view kPGLogStreamHeld =
    "[PG] stream {} holds another transfer of the same name: waiting for it to end";
inline constexpr std::string_view kPGLogStreamFree = "[PG] stream {} is free again: the upload goes on";

// One line for a log sink: the format it was made from and its text.
struct TransferLogLine {
  std::string_view format;
  std::string text;
  bool hasValues = false;
};
using TransferLogFunc = std::function<void(const TransferLogLine&)>;

// The process's standard log: standard error with a "YYYY/MM/DD HH:MM:SS " prefix.
void StdErrLog(std::string_view line);

// Formats one of the constants and hands it to sink, else to StdErrLog.
template <typename... Args>
void logTransfer(const TransferLogFunc& sink, std::string_view format, Args&&... args) {
  TransferLogLine line{format, fmt::format(fmt::runtime(format), std::forward<Args>(args)...), sizeof...(Args) > 0};
  if (sink) {
    sink(line);
  } else {
    StdErrLog(line.text);
  }
}

}  // namespace pelorvane::core
