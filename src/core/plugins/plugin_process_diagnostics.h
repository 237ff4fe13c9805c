// What a plugin program reports on its standard error: lines split with a
// bounded buffer, the log time stamp, the address and relay markers, the
// stream runtime's control lines and tailcat's status reports. Program
// output is untrusted: every length is checked before anything is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::core {

extern const Error ErrPluginDiagnosticLineTooLong;  // "transport plugin diagnostic line too long"

inline constexpr size_t kPluginDiagnosticLineLimit = 16384;
inline constexpr size_t kPluginDiagnosticInitialBuffer = 4096;
inline constexpr size_t kPluginControlLineLimit = 4096;
inline constexpr size_t kPluginRelayNameLimit = 128;
inline constexpr std::string_view kPluginControlPrefix = "pelorvane-plugin-v1:";

// Splits bytes into lines ending with LF or CR LF (the end is not part of
// the line). A line longer than the limit stops the splitter for good.
class PluginDiagnosticLines {
 public:
  using LineFn = std::function<void(std::string_view)>;
  explicit PluginDiagnosticLines(LineFn fn) : fn_(std::move(fn)) {}
  // The first error stays; later input is dropped.
  Status Feed(std::span<const uint8_t> bytes);
  // The input ended: a last line without an end counts too.
  Status Finish();
  bool Failed() const { return failed_; }
  size_t BufferCapacity() const { return buf_.capacity(); }

 private:
  void emit(std::string_view line);
  void append(std::string_view part);
  LineFn fn_;
  std::vector<char> buf_;  // reserve is exact here
  bool failed_ = false;
};

// The line without a leading "YYYY/MM/DD hh:mm:ss " time stamp.
std::string_view stripPluginLogTimestamp(std::string_view line);

// A relay name: 1 to 128 ASCII letters, digits, blanks, "-", "_" or ".".
bool validPluginRelayName(std::string_view name);

// A readiness line of a stream-runtime program that counts: the right
// prefix and length, version and wire protocol 1, the given plugin ID and
// state "ready". Address checks are the caller's.
struct TransportPluginControlEvent {
  int64_t version = 0;
  std::string plugin_id;
  int64_t wire_protocol = 0;
  std::string state;
  std::string address;
};
std::optional<TransportPluginControlEvent> parsePluginControlLine(std::string_view line, std::string_view pluginID);

// The path that a tailcat status report shows.
struct TailcatPathReport {
  std::string path = "unknown";  // "direct", "relay", "peer-relay" or "unknown"
  std::string relay;             // for "relay" only
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};
// One peer of a tailcat status report (or of the built-in server's status).
struct TailcatPeerStatus {
  bool active = false;
  std::string curAddr, relay, peerRelay;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};
// The path of the one active peer that moved bytes; "unknown" unless
// exactly one did.
TailcatPathReport tailcatPathOf(const std::vector<TailcatPeerStatus>& peers);
std::optional<TailcatPathReport> parseTailcatStatus(std::string_view text);

// What one standard-error line of an etcat or tailcat program means.
struct PluginDiagnosticEvent {
  enum class Kind { None, Address, RelayBootstrap, Status };
  Kind kind = Kind::None;
  std::string_view address;      // trimmed; validity is the caller's
  std::string_view relayID;      // untrimmed first part
  std::string_view relayRegion;  // trimmed second part
  std::string_view statusText;   // the report after "status = "
};
PluginDiagnosticEvent classifyPluginDiagnosticLine(std::string_view line, bool tailcat);

}  // namespace pelorvane::core
