// Anonymous usage reports to the product server: the end of a run (at exit,
// or found unfinished at the next start), errors and database relay
// download outcomes. Telemetry keeps a small folder of its own in the user's
// configuration folder ("Pelorvane"): the telemetry client id, a session
// record rewritten by a heartbeat, and a local log of the reports.
//
// Telemetry never fails the caller: without a configuration folder it stays
// off and every operation does nothing.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/task.h"

namespace pelorvane::telemetry {

inline constexpr std::string_view kFolderName = "Pelorvane";
inline constexpr std::string_view kClientIDFile = "client_id";
inline constexpr std::string_view kSessionFile = "session_record.json";
inline constexpr std::string_view kReportLogFile = "transfer.log";
inline constexpr std::string_view kReportOS = "linux";

struct ErrorDetail {
  std::string category;
  std::string message;
  std::string stack;    // left out when empty
  std::string task_id;  // left out when empty
  std::string peer_id;  // left out when empty
};

struct DownloadDetail {
  std::string uuid;
  std::string filename;
  std::string md5;
  double size_mb = 0;
  double duration_s = 0;
  double avg_speed_mbps = 0;
  double peak_speed_mbps = 0;
  double valley_speed_mbps = 0;
  std::string room_id;
  std::string start_time;
  std::string end_time;
  std::string status;
};

struct ReportBody {
  std::string uuid;
  std::string client_id;
  std::string app_version;
  std::string os{kReportOS};
  double online_duration = 0;
  std::string event;  // "session_recover", "app_close", "error", "download"
  std::variant<std::monostate, ErrorDetail, DownloadDetail> detail;
};

struct SessionState {
  std::string session_id;  // "sess_<start_time>"
  int64_t start_time = 0;  // Unix seconds
  int64_t last_active = 0; // Unix seconds
};

// One decimal place, halves away from zero.
double RoundOneDecimal(double v);

// The request body.
std::string EncodeReport(const ReportBody& r);
// The line stored in the report log: room keys masked, every "pgrelay" (any
// letter case) replaced by "中转". No line feed.
std::string ReportLogLine(const ReportBody& r);
std::string EncodeSession(const SessionState& s);
Result<SessionState> DecodeSession(std::string_view json);
// How long the previous session ran when that is worth a report (over ten
// seconds); nullopt otherwise.
std::optional<int64_t> RecoveredSessionSeconds(const SessionState& s);

struct Options {
  std::string appVersion;
  std::string reportURL;
  // The user's configuration folder (the platform's when unset).
  std::function<Result<std::filesystem::path>()> configDir;
  std::shared_ptr<Clock> clock;                   // Clock::Real() when null
  std::function<void(std::string_view)> stdErr;  // standard error log when unset
  // A new random report id (a version 4 UUID when unset).
  std::function<Result<std::string>()> newUUID;
  http::ClientOptions http;
  Duration sendTimeout = std::chrono::seconds(5);
  Duration heartbeatInterval = std::chrono::seconds(60);
};

class Telemetry {
 public:
  explicit Telemetry(Options opts);
  // Stops the heartbeat and waits for background reports.
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Once: folder, client id, tracker, the previous session's report, heartbeat.
  void Init();
  // Stops the heartbeat and sends "app_close" synchronously; the session file
  // is deleted on success and kept for the next start on failure.
  void TrackAppClose();
  // "error" in the background; the detail's own category and message win.
  void TrackError(std::string_view category, std::string_view message, ErrorDetail detail);
  // "download" in the background; an empty uuid gets a random one.
  void TrackDownload(DownloadDetail detail);
  // Logs, sends (plain HTTP falls back once to HTTPS when no response came)
  // and logs again on success.
  Status sendReportSync(const ReportBody& report);

  bool Enabled() const;
  std::string ClientID() const;
  std::filesystem::path Folder() const;
  // Waits for the background reports started so far.
  void WaitBackground();

 private:
  struct Tracker {
    std::string clientID;
    WallTime startWall;
    TimePoint start;
  };
  double onlineSeconds() const;
  void reportPreviousSession();
  void startHeartbeat();
  void stopHeartbeat();
  void writeSession() const;
  void appendReportLog(const ReportBody& r) const;
  void sendInBackground(ReportBody r);
  Result<std::string> newUUID() const;
  // A report with id (a new one when empty), client id, version and online time.
  std::optional<ReportBody> newReport(std::string event, std::string uuid = "");
  Result<http::Response> post(std::string_view url, const std::string& body) const;
  void stdErr(std::string_view line) const;

  Options opts_;
  std::shared_ptr<Clock> clock_;
  http::Client client_;
  std::once_flag initOnce_;
  mutable std::mutex mu_;  // guards tracker_ and the paths (set once in Init)
  std::optional<Tracker> tracker_;
  std::filesystem::path folder_, sessionPath_, reportLogPath_;
  CancelFunc heartbeatStop_;
  TaskGroup heartbeat_;
  TaskGroup background_;
};

// ---- the process-wide telemetry of the program entry ----

// Set by the entry before Init.
void SetAppVersion(std::string version);
void SetReportURL(std::string url);
void Init();
void TrackAppClose();
void TrackError(std::string_view category, std::string_view message, ErrorDetail detail);
void TrackDownload(DownloadDetail detail);
// The process-wide instance (nullptr before Init).
Telemetry* Process();

}  // namespace pelorvane::telemetry
