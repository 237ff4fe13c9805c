// The client's end of the relay service's command socket: one command per
// connection, the reply read to the end of the stream, and the replies'
// records. Only a socket served by root (the service's user) is used.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "config/headless_config.h"

namespace pelorvane::core::relayservice {

using namespace std::chrono_literals;

// The time-outs of the commands.
inline constexpr Duration kHeadlessDefaultTimeout = 1200ms;
inline constexpr Duration kHeadlessStatusTimeout = 1200ms;
inline constexpr Duration kHeadlessSyncStatusTimeout = 2s;
inline constexpr Duration kHeadlessConfigureTimeout = 4s;
inline constexpr Duration kHeadlessReloadTimeout = 1500ms;
inline constexpr Duration kHeadlessPauseTimeout = 1200ms;
inline constexpr Duration kHeadlessLogsTimeout = 2s;

// The longest reply read; a longer one fails like a read error.
inline constexpr size_t kMaxHeadlessReplyBytes = 1 << 20;

// "headless service returned an unhealthy status"
extern const Error ErrHeadlessUnhealthy;
// "headless service socket is not served by the service user"
extern const Error ErrHeadlessForeignServer;

struct HeadlessPipeOptions {
  std::filesystem::path socketPath;  // empty: the current roots' socket
  uid_t serverUid = 0;               // the only peer accepted
  size_t maxReplyBytes = kMaxHeadlessReplyBytes;
};

// Sends the command (trimmed, plus "\n") on a fresh connection and returns
// the trimmed reply. A time-out of zero or less means 1.2 s; it bounds the
// connect and, separately, the read.
Result<std::string> callHeadlessIPCCommand(std::string_view command, Duration timeout);
Result<std::string> callHeadlessIPCCommand(const HeadlessPipeOptions& options, std::string_view command,
                                           Duration timeout);

// The pipe client as a command function of the shape the connection-log
// reader and the service operations take.
using HeadlessCommandFunc = std::function<Result<std::string>(std::string_view command, Duration timeout)>;
HeadlessCommandFunc HeadlessPipeCommand(HeadlessPipeOptions options = {});

// RelayLiveStatus of the service.
struct HeadlessRelayLiveStatus {
  bool enabled = false;
  bool delegatedToService = false;
  bool listening = false;
  int64_t active = 0;
  int64_t maxSlots = 0;
  int64_t effectiveBandwidthMbps = 0;
  bool encrypted = false;
  std::string listenAddr;
  bool paused = false;
  int64_t pausedUntilUnix = 0;
  bool operator==(const HeadlessRelayLiveStatus&) const = default;
};

// RelayContributionStats of the service.
struct HeadlessRelayStats {
  int64_t forwardedBytesSession = 0;
  int64_t forwardedSessionsSession = 0;
  bool isPaused = false;
  int64_t pausedUntilUnix = 0;
  bool operator==(const HeadlessRelayStats&) const = default;
};

struct headlessRuntimeIPCStatus {
  bool OK = false;           // "ok"
  bool Ready = false;        // "ready"
  bool Connected = false;    // "connected"
  std::string Version;       // "version"
  std::string GroupKey;      // "group_key"
  std::string ServerHost;    // "server_host"
  std::string ClientID;      // "client_id"
  HeadlessRelayLiveStatus Relay;  // "relay"
  HeadlessRelayStats Stats;       // "stats"
  bool operator==(const headlessRuntimeIPCStatus&) const = default;
};

// The JSON of a "status" reply (unknown keys ignored, a wrong type an error).
Result<headlessRuntimeIPCStatus> DecodeHeadlessRuntimeStatus(std::string_view json);
std::string EncodeHeadlessRuntimeStatus(const headlessRuntimeIPCStatus& status);
// Only the "relay" or the "stats" object of a reply.
Result<HeadlessRelayLiveStatus> DecodeHeadlessRelayLiveStatus(std::string_view json);
Result<HeadlessRelayStats> DecodeHeadlessRelayStats(std::string_view json);

// "status", decoded; "ok" false fails with ErrHeadlessUnhealthy.
Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(Duration timeout);
Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(const HeadlessPipeOptions& options, Duration timeout);
Result<headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(const HeadlessCommandFunc& command, Duration timeout);

// The reply to "configure": "ok" and "error".
struct HeadlessCommandReply {
  bool ok = false;
  std::string error;
  std::string content;  // "content" of a "logs" reply
};
Result<HeadlessCommandReply> DecodeHeadlessCommandReply(std::string_view json);

// "configure " + padded Base64 of the record's compact JSON.
std::string HeadlessConfigureCommand(const config::HeadlessRelayConfig& relay);
// "pause <seconds>", "logs <lines>".
std::string HeadlessPauseCommand(int64_t seconds);
std::string HeadlessLogsCommand(int64_t lines);

}  // namespace pelorvane::core::relayservice
