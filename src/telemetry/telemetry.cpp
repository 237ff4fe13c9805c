/*
 * Builds usage reports, logs them locally and posts them as JSON, with a session file as backup
 * for a run that did not close normally. Init sets tracker_, which turns reporting on, then
 * handles a leftover session file and starts the heartbeat that rewrites it. TrackError and
 * TrackDownload fill a report through newReport and send it from a background task, while
 * TrackAppClose sends on the caller's thread. mu_ is held just long enough to read or set the
 * tracker and paths, because the helpers lock it themselves. The free functions at the end forward
 * to one instance per process.
 */
#include "telemetry/telemetry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/uuid.h"
#include "platform/user_dirs.h"

namespace pelorvane::telemetry {

namespace {

constexpr size_t kMaxClientIDBytes = 4096;
constexpr size_t kMaxSessionBytes = 64 * 1024;
constexpr size_t kMaxAnswerBytes = 64 * 1024;
constexpr int64_t kRecoverMinSeconds = 10;

constexpr std::string_view kMsgNoFolder = "本地诊断目录不可用";
constexpr std::string_view kMsgSending = "正在更新传输记录";
constexpr std::string_view kMsgRetrying = "传输记录暂未更新，正在重试";
constexpr std::string_view kMsgRejected = "传输记录暂未更新，请稍后重试";
constexpr std::string_view kMsgLogFailed = "暂时无法保存传输记录";
constexpr std::string_view kRelayWord = "pgrelay";
constexpr std::string_view kRelayText = "中转";

void defaultStdErr(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a local struct, so reports logging from several threads do not share the
  // static buffer of localtime.
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

int64_t unixNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t unixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

void writeDetail(JsonWriter& w, const ErrorDetail& d) {
  w.BeginObject().Field("category", d.category).Field("message", d.message);
  if (!d.stack.empty()) w.Field("stack", d.stack);
  if (!d.task_id.empty()) w.Field("task_id", d.task_id);
  if (!d.peer_id.empty()) w.Field("peer_id", d.peer_id);
  w.EndObject();
}

void writeDetail(JsonWriter& w, const DownloadDetail& d) {
  w.BeginObject()
      .Field("uuid", d.uuid)
      .Field("filename", d.filename)
      .Field("md5", d.md5)
      .Field("size_mb", d.size_mb)
      .Field("duration_s", d.duration_s)
      .Field("avg_speed_mbps", d.avg_speed_mbps)
      .Field("peak_speed_mbps", d.peak_speed_mbps)
      .Field("valley_speed_mbps", d.valley_speed_mbps)
      .Field("room_id", d.room_id)
      .Field("start_time", d.start_time)
      .Field("end_time", d.end_time)
      .Field("status", d.status)
      .EndObject();
}

bool isRelayWordAt(std::string_view s, size_t i) {
  // Too few characters left means no match, and this check also keeps s[i + k] inside the text.
  if (i + kRelayWord.size() > s.size()) return false;
  for (size_t k = 0; k < kRelayWord.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRelayWord[k]) return false;
  }
  return true;
}

}  // namespace

// For example, 0.25 becomes 2.5, rounds to 3 and returns 0.3; -0.25 gives -0.3.
double RoundOneDecimal(double v) { return std::round(v * 10) / 10; }

std::string EncodeReport(const ReportBody& r) {
  JsonWriter w;
  w.BeginObject()
      .Field("uuid", r.uuid)
      .Field("client_id", r.client_id)
      .Field("app_version", r.app_version)
      .Field("os", r.os)
      .Field("online_duration", std::isfinite(r.online_duration) ? r.online_duration : 0.0)
      .Field("event", r.event);
  // Picks the writeDetail overload for the type held in the variant. A report with no detail gets
  // no "detail" key at all.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (!std::is_same_v<T, std::monostate>) {
          w.Key("detail");
          writeDetail(w, d);
        }
      },
      r.detail);
  w.EndObject();
  return w.Finish().value_or("{}");
}

namespace {
// "group=<room key>" (up to the next blank) becomes "group=***".
std::string maskRoomKeys(std::string_view text) {
  constexpr std::string_view kKey = "group=";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // The key counts only at the start or after a blank: "join group=abc now" becomes "join
    // group=*** now", while "subgroup=abc" stays as it is. An empty key, as in "group= now", gets
    // no stars.
    if (text.substr(i, kKey.size()) == kKey && (i == 0 || text[i - 1] == ' ')) {
      out.append(kKey);
      i += kKey.size();
      size_t end = text.find(' ', i);
      if (end == std::string_view::npos) end = text.size();
      if (end > i) out.append("***");
      i = end;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}
}  // namespace

std::string ReportLogLine(const ReportBody& r) {
  // Masking works on a copy, so the caller's report, which is also the one sent, keeps its values.
  ReportBody local = r;
  // The room key lets anyone join the room: it never goes into a local file.
  if (auto* d = std::get_if<DownloadDetail>(&local.detail); d && !d->room_id.empty()) d->room_id = "***";
  if (auto* e = std::get_if<ErrorDetail>(&local.detail)) e->stack = maskRoomKeys(e->stack);
  std::string json = EncodeReport(local);
  std::string out;
  out.reserve(json.size());
  // The replacement runs over the finished JSON, so it reaches every field: "PGRelay-1" in a file
  // name is logged as "中转-1".
  for (size_t i = 0; i < json.size();) {
    if (isRelayWordAt(json, i)) {
      out.append(kRelayText);
      i += kRelayWord.size();
    } else {
      out.push_back(json[i++]);
    }
  }
  return out;
}

std::string EncodeSession(const SessionState& s) {
  JsonWriter w;
  w.BeginObject()
      .Field("session_id", s.session_id)
      .Field("start_time", s.start_time)
      .Field("last_active", s.last_active)
      .EndObject();
  return w.Finish().value_or("{}");
}

// Missing fields are not an error: they become an empty id or 0. A record without both times
// therefore decodes, but its length of 0 seconds is too short to be reported.
Result<SessionState> DecodeSession(std::string_view text) {
  auto j = ParseJson(text, kMaxSessionBytes);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("session record: not a JSON object");
  SessionState s;
  auto id = GetOptionalString(*j, "session_id");
  auto start = GetOptionalInt64(*j, "start_time");
  auto last = GetOptionalInt64(*j, "last_active");
  if (!id) return Fail(id.error());
  if (!start) return Fail(start.error());
  if (!last) return Fail(last.error());
  s.session_id = id->value_or("");
  s.start_time = start->value_or(0);
  s.last_active = last->value_or(0);
  return s;
}

// The limit itself is excluded: start 1000 and last active 1010 give 10 and no report, while 1011
// gives 11. An end before the start is negative and is dropped by the same test.
std::optional<int64_t> RecoveredSessionSeconds(const SessionState& s) {
  int64_t seconds = 0;
  // The file may hold any numbers: a difference past int64 is no session.
  if (__builtin_sub_overflow(s.last_active, s.start_time, &seconds) || seconds <= kRecoverMinSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// The clock and client are built from opts_, not from the moved-from parameter, so opts_ must stay
// declared before them in the class.
Telemetry::Telemetry(Options opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? opts_.clock : Clock::Real()), client_(opts_.http) {}

// Both kinds of task use this object through a captured pointer, so they have to finish before its
// members are destroyed.
Telemetry::~Telemetry() {
  stopHeartbeat();
  background_.Join();
}

void Telemetry::stdErr(std::string_view line) const {
  if (opts_.stdErr) {
    opts_.stdErr(line);
  } else {
    defaultStdErr(line);
  }
}

bool Telemetry::Enabled() const {
  std::lock_guard lk(mu_);
  return tracker_.has_value();
}

std::string Telemetry::ClientID() const {
  std::lock_guard lk(mu_);
  return tracker_ ? tracker_->clientID : std::string();
}

std::filesystem::path Telemetry::Folder() const {
  std::lock_guard lk(mu_);
  return folder_;
}

void Telemetry::WaitBackground() { background_.Join(); }

Result<std::string> Telemetry::newUUID() const {
  if (opts_.newUUID) return opts_.newUUID();
  auto u = UUID::NewV4();
  if (!u) return Fail(u.error());
  return u->String();
}

// Uses the clock's Now(), while the session file uses WallNow(), as its times are read back by a
// later process.
double Telemetry::onlineSeconds() const {
  std::lock_guard lk(mu_);
  if (!tracker_) return 0;
  return std::chrono::duration<double>(clock_->Now() - tracker_->start).count();
}

void Telemetry::Init() {
  // call_once makes a second caller wait for the first and then do nothing. When no folder is
  // found that also counts as done, so tracker_ stays empty and telemetry stays off for the life
  // of this object.
  std::call_once(initOnce_, [this] {
    auto base = opts_.configDir ? opts_.configDir() : platform::UserConfigDir();
    if (!base) {
      stdErr(kMsgNoFolder);
      return;
    }
    std::filesystem::path folder = *base / kFolderName;
    (void)MkdirAll(folder, 0755);

    std::string clientID;
    if (auto text = ReadFileBounded(folder / kClientIDFile, kMaxClientIDBytes)) {
      clientID = std::move(*text);
    } else {
      // Any failed read leads here, not just a missing file. If the new id cannot be saved it
      // still serves this run, and the next start makes another one.
      clientID = "user_" + std::to_string(unixNanos(clock_->WallNow()));
      (void)WriteFileAtomic(folder / kClientIDFile, clientID, 0644);
    }
    {
      std::lock_guard lk(mu_);
      folder_ = folder;
      sessionPath_ = folder / kSessionFile;
      reportLogPath_ = folder / kReportLogFile;
      tracker_ = Tracker{clientID, clock_->WallNow(), clock_->Now()};
    }
    // Must come after the tracker is set, since the report needs the client id, and before the
    // heartbeat, whose first write would replace the old record. The lock is already released
    // because newReport takes it again.
    reportPreviousSession();
    startHeartbeat();
  });
}

void Telemetry::reportPreviousSession() {
  std::filesystem::path path;
  {
    std::lock_guard lk(mu_);
    path = sessionPath_;
  }
  auto text = ReadFileBounded(path, kMaxSessionBytes);
  if (!text) return;
  auto s = DecodeSession(*text);
  // A record that cannot be decoded or is too short sends nothing, but its file is still removed
  // below.
  if (auto seconds = s ? RecoveredSessionSeconds(*s) : std::nullopt) {
    if (auto r = newReport("session_recover")) {
      // Replaces the online time of the current run, which newReport filled in, with the length of
      // the earlier one.
      r->online_duration = static_cast<double>(*seconds);
      sendInBackground(std::move(*r));
    }
  }
  (void)RemoveFile(path);
}

void Telemetry::writeSession() const {
  std::filesystem::path path;
  SessionState s;
  {
    std::lock_guard lk(mu_);
    if (!tracker_) return;
    path = sessionPath_;
    // The start stays fixed for the whole run and also forms the id, so each rewrite changes only
    // last_active.
    s.start_time = unixSeconds(tracker_->startWall);
  }
  s.session_id = "sess_" + std::to_string(s.start_time);
  s.last_active = unixSeconds(clock_->WallNow());
  (void)WriteFileAtomic(path, EncodeSession(s), 0644);
}

void Telemetry::startHeartbeat() {
  auto [ctx, cancel] = WithCancel(Context::WithClock(clock_));
  heartbeatStop_ = cancel;
  heartbeat_.Spawn("telemetry heartbeat", [this, ctx = ctx] {
    // The first record is written at once and then one per interval. With the default of 60
    // seconds, a run that dies after 130 seconds leaves a record of about 120, and one that dies
    // after 50 leaves about 0, which is not reported.
    writeSession();
    while (ctx.Sleep(opts_.heartbeatInterval)) writeSession();
  });
}

void Telemetry::stopHeartbeat() {
  // Cancel before joining, because the heartbeat loop ends only when its Sleep returns false.
  heartbeatStop_();
  heartbeat_.Join();
}

void Telemetry::TrackAppClose() {
  // The heartbeat has to stop first, or a late write could bring the session file back after it is
  // removed and the next start would report this run again.
  stopHeartbeat();
  std::filesystem::path sessionPath;
  {
    std::lock_guard lk(mu_);
    if (!tracker_) return;
    sessionPath = sessionPath_;
  }
  auto r = newReport("app_close");
  // Without a report id the session file stays, so the next start can still report the run as
  // recovered.
  if (!r) return;
  if (Status st = sendReportSync(*r); !st) {
    stdErr("[Telemetry] Failed to send close report: " + st.error().Message() + ". Session file kept.");
    return;
  }
  (void)RemoveFile(sessionPath);
}

// Locks mu_ through ClientID and onlineSeconds, so callers must not hold it. Returns nullopt only
// when an id was needed and could not be made.
std::optional<ReportBody> Telemetry::newReport(std::string event, std::string uuid) {
  if (uuid.empty()) {
    auto id = newUUID();
    if (!id) {
      stdErr("[Telemetry] cannot make a report id: " + id.error().Message());
      return std::nullopt;
    }
    uuid = *id;
  }
  ReportBody r;
  r.uuid = std::move(uuid);
  r.client_id = ClientID();
  r.app_version = opts_.appVersion;
  r.online_duration = RoundOneDecimal(onlineSeconds());
  r.event = std::move(event);
  return r;
}

void Telemetry::TrackError(std::string_view category, std::string_view message, ErrorDetail detail) {
  if (!Enabled()) return;
  if (detail.category.empty()) detail.category = category;
  if (detail.message.empty()) detail.message = message;
  auto r = newReport("error");
  if (!r) return;
  r->detail = std::move(detail);
  sendInBackground(std::move(*r));
}

void Telemetry::TrackDownload(DownloadDetail d) {
  if (!Enabled()) return;
  auto r = newReport("download", d.uuid);
  if (!r) return;
  // Copies the id back, so the report and its detail carry the same one even when it was just
  // generated.
  d.uuid = r->uuid;
  // Rounds the five numbers in place, so 3.14159 becomes 3.1, and turns NaN or infinity into 0.
  for (double* v : {&d.size_mb, &d.duration_s, &d.avg_speed_mbps, &d.peak_speed_mbps, &d.valley_speed_mbps}) {
    *v = std::isfinite(*v) ? RoundOneDecimal(*v) : 0;
  }
  r->detail = std::move(d);
  sendInBackground(std::move(*r));
}

void Telemetry::sendInBackground(ReportBody r) {
  // The task owns its copy of the report. The returned status is dropped, so a failed send does
  // not reach the caller of a Track method.
  background_.Spawn("telemetry report", [this, r = std::move(r)] { (void)sendReportSync(r); });
}

void Telemetry::appendReportLog(const ReportBody& r) const {
  std::filesystem::path path;
  {
    std::lock_guard lk(mu_);
    path = reportLogPath_;
  }
  // The path is empty until Init has found a folder.
  if (path.empty()) return;
  auto fd = OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    stdErr(kMsgLogFailed);
    return;
  }
  // One write per line, so that reports sent at the same time never interleave.
  std::string line = ReportLogLine(r) + "\n";
  size_t off = 0;
  // A short write goes on from where it stopped: if 200 of 300 bytes were taken, the next call
  // writes the last 100. An interrupted call is simply repeated.
  while (off < line.size()) {
    ssize_t n = ::write(fd->get(), line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stdErr(kMsgLogFailed);
      break;
    }
    off += static_cast<size_t>(n);
  }
}

Result<http::Response> Telemetry::post(std::string_view url, const std::string& body) const {
  http::Request req;
  req.method = "POST";
  req.url = std::string(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  // Set for each try, so a send that falls back to HTTPS can take about twice this long, 10
  // seconds with the default.
  req.timeout = opts_.sendTimeout;
  req.maxBodyBytes = kMaxAnswerBytes;
  req.bodySink = [](std::string_view) { return Ok(); };  // the answer's body is not used
  return client_.Do(Context::Background(), req);
}

Status Telemetry::sendReportSync(const ReportBody& report) {
  const std::string body = EncodeReport(report);
  // Logged before sending and again after success, so two lines with one uuid mean the server
  // accepted the report and a single line means it did not, or not yet.
  appendReportLog(report);
  stdErr(kMsgSending);
  const std::string& url = opts_.reportURL;
  auto res = post(url, body);
  if (!res && !http::ResponseArrived(res.error()) && url.starts_with("http://")) {
    stdErr(kMsgRetrying);
    res = post("https://" + url.substr(7), body);
  }
  if (!res) return Fail(res.error());
  // Any status below 400 counts as accepted; 400 and above fails without another try.
  if (res->status < 400) {
    appendReportLog(report);
    return Ok();
  }
  stdErr(kMsgRejected);
  return Failf("server returned status: {}", res->status);
}

// ---- process-wide ----

namespace {
struct ProcessState {
  std::mutex mu;
  std::string version, reportURL;
  Telemetry* instance = nullptr;  // lives until the process ends
};
ProcessState& state() {
  // Allocated once and not deleted, so it can still be used while static objects are destroyed at
  // exit.
  static auto* s = new ProcessState();
  return *s;
}
}  // namespace

void SetAppVersion(std::string version) {
  std::lock_guard lk(state().mu);
  state().version = std::move(version);
}

void SetReportURL(std::string url) {
  std::lock_guard lk(state().mu);
  state().reportURL = std::move(url);
}

void Init() {
  Telemetry* t = nullptr;
  {
    std::lock_guard lk(state().mu);
    if (state().instance) return;
    Options o;
    o.appVersion = state().version;
    o.reportURL = state().reportURL;
    // The pointer is stored under the lock, but the slower file work runs after it. Version and
    // URL are copied here, so setting them later does not change this instance. Track calls made
    // before its Init has set the tracker do nothing.
    state().instance = t = new Telemetry(std::move(o));
  }
  t->Init();
}

Telemetry* Process() {
  std::lock_guard lk(state().mu);
  // The pointer can be used after the lock is released because the instance is not deleted.
  return state().instance;
}

void TrackAppClose() {
  if (Telemetry* t = Process()) t->TrackAppClose();
}

void TrackError(std::string_view category, std::string_view message, ErrorDetail detail) {
  if (Telemetry* t = Process()) t->TrackError(category, message, std::move(detail));
}

void TrackDownload(DownloadDetail detail) {
  if (Telemetry* t = Process()) t->TrackDownload(std::move(detail));
}

}  // namespace pelorvane::telemetry
