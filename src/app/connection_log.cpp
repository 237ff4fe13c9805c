/*
 * Reduces technical connection messages to a closed set of user texts, dropping whatever it does
 * not recognise. Service logs enter through ReadProductConnectionLogs, which unwraps the reply and
 * has each line mapped: the time prefix is split off, then the message is tried as an existing
 * product text and after that against the rules for technical messages. Transfer messages take a
 * second path, from TransferLogSink through TransferLogText, and are judged by their format
 * string. ProductLogMessage stands apart: it rewrites a message but keeps the rest of its text.
 * The tables are constant and the two patterns are built once, on first use.
 */
#include "app/connection_log.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "transfer/connection_diagnostics.h"
#include "app/log.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/utf8.h"

namespace pelorvane::app {

const Error ErrConnectionLogUnavailable = Error::New("暂时无法读取连接记录，请稍后重试");

namespace {

constexpr std::string_view kNoRouteYet = "暂时未能连接，正在查找其他可用线路";
// 4 MiB, applied to the raw reply and again as the limit of the JSON parser.
constexpr size_t kMaxServiceReplyBytes = 4u << 20;

constexpr std::string_view kFixedTexts[] = {
    "等待传输开始",       "连接服务已就绪",           "正在确认连接状态", "正在继续传输文件",
    "正在重新准备传输",   "正在等待对方接收文件",     "暂时无法传输，请稍后重试", kNoRouteYet,
};

// Phases whose complete text is accepted as it stands. The counted ones (attempt, retrying,
// resuming) are absent because their number varies; the patterns below recognise them.
constexpr std::string_view kKeptPhases[] = {
    "network_probe", "candidate_check", "direct_connect", "shared_connect", "server_connect",
    "preparing_alternatives", "server_unavailable", "path_failed", "connected", "transferring",
    "verifying", "saving", "save_blocked", "confirming", "completed", "sender_terminated",
    "receiver_terminated", "ended",
};

enum class Match { Contains, PrefixContains, Prefix, Exact };

// An output is either a phase or a fixed text. When phase is empty, fixed is used, so a rule must
// fill one of the two.
struct Rule {
  Match match;
  std::string_view text;
  std::string_view also;   // PrefixContains: must also contain this
  std::string_view phase;  // the product text is this phase's text...
  std::string_view fixed;  // ...or this fixed text
};

// Order matters, as the first fitting rule wins. The kNoRouteYet rule leads so that a message
// containing that text keeps this meaning even if it also starts like a later rule. With
// PrefixContains, "Transport mode x failed (timeout)" becomes path_failed, while "Transport mode x
// ready" fits no rule and is dropped.
constexpr Rule kRules[] = {
    {Match::Contains, kNoRouteYet, {}, {}, kNoRouteYet},
    {Match::Prefix, "Transport candidates checked(", {}, "candidate_check", {}},
    {Match::PrefixContains, "Transport mode ", " failed (", "path_failed", {}},
    {Match::PrefixContains, "Transfer attempt ", " failed (", {}, kNoRouteYet},
    {Match::Prefix, "Skip transport mode ", {}, "shared_connect", {}},
    {Match::Prefix, "Switching transport mode: ", {}, "shared_connect", {}},
    {Match::Prefix, "Legacy PG multi relay failed;", {}, "shared_connect", {}},
    {Match::Exact, "\U0001F680 Using cloud relay transfer", {}, "server_connect", {}},
    {Match::Exact, "Using cloud relay transfer", {}, "server_connect", {}},
    {Match::Prefix, "\U0001F310 开始NAT类型检测", {}, "network_probe", {}},
    {Match::Prefix, "\U0001F310 正在初始化网络能力配置", {}, "network_probe", {}},
    {Match::Prefix, "\U0001F310 NAT类型检测完成", {}, "network_probe", {}},
    {Match::Prefix, "\U0001F310 网络能力配置已写入", {}, "network_probe", {}},
    {Match::Prefix, "\u26A0\uFE0F NAT类型检测失败", {}, "shared_connect", {}},
    {Match::Prefix, "\u26A0\uFE0F 网络能力配置已降级", {}, "shared_connect", {}},
    {Match::Prefix, "\u2705 Peer relay accepted by ", {}, "shared_connect", {}},
    {Match::Prefix, "\U0001F4E1 Relay request accepted as candidate from ", {}, "shared_connect", {}},
    {Match::Prefix, "\u26A0\uFE0F Peer relay rejected by ", {}, "shared_connect", {}},
    {Match::Prefix, "\U0001F4E5 Received WebRTC Offer from ", {}, {}, "正在确认连接状态"},
    {Match::Prefix, "\U0001F4E5 Received WebRTC Answer from ", {}, {}, "正在确认连接状态"},
    {Match::Exact, "\U0001F4E4 Sent WebRTC Answer", {}, {}, "正在确认连接状态"},
    {Match::Exact, "\u2705 WebRTC Answer processed", {}, {}, "正在确认连接状态"},
    {Match::Prefix, "\U0001F9CA Added ICE candidate from ", {}, {}, "正在确认连接状态"},
    {Match::Prefix, "\u274C SetRemoteDescription error: ", {}, "path_failed", {}},
    {Match::Prefix, "\u274C CreateAnswer error: ", {}, "path_failed", {}},
    {Match::Prefix, "\u274C SetLocalDescription error: ", {}, "path_failed", {}},
    {Match::Prefix, "\u274C Send answer error: ", {}, "path_failed", {}},
    {Match::Prefix, "\u274C AddICECandidate error: ", {}, "path_failed", {}},
};

struct TransferFormat {
  std::string_view format;
  std::string_view text;
};
constexpr TransferFormat kTransferFormats[] = {
    {kTransferLogCleanupFailed, kNoRouteYet},
    {kTransferLogResumeCheckFailed, kNoRouteYet},
    {kTransferLogStaleChunks, "正在重新准备传输"},
    {kTransferLogFlowControl, "正在等待对方接收文件"},
};

bool fits(const Rule& r, std::string_view m) {
  switch (r.match) {
    case Match::Contains:
      return m.find(r.text) != std::string_view::npos;
    case Match::PrefixContains:
      return m.starts_with(r.text) && m.find(r.also) != std::string_view::npos;
    case Match::Prefix:
      return m.starts_with(r.text);
    case Match::Exact:
      return m == r.text;
  }
  return false;
}

const Regex& attemptPattern() {
  // Nine digits at most keep the number within int for toInt: 999999999 is below 2147483647. A
  // leading zero is refused, so attempt 0 does not match.
  static const Regex re = *Regex::Compile("^开始第 ([1-9][0-9]{0,8}) 次尝试$");
  return re;
}
const Regex& retryPattern() {
  static const Regex re = *Regex::Compile("^(暂时未能连接|传输暂时中断)，(0|[1-9][0-9]{0,8}) 秒后重试$");
  return re;
}

// Checks neither digits nor overflow; it relies on the patterns above having limited the input.
int toInt(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Only a is lowered, so b must already be lower case. Bytes outside A to Z are compared unchanged.
bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns -1 on a non-digit. The caller must make sure that pos + n lies within s; validLogTime
// does so by testing for 19 bytes first.
int digitsAt(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether s is "YYYY-MM-DD HH:MM:SS" naming a real calendar time.
bool validLogTime(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
  int h = digitsAt(s, 11, 2), mi = digitsAt(s, 14, 2), se = digitsAt(s, 17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 59) return false;
  // The calendar check supplies the upper limit of the day: 2023-02-29 and 2024-04-31 fail here
  // although their fields passed the range tests.
  auto ymd = std::chrono::year(y) / std::chrono::month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
  return ymd.ok();
}

}  // namespace

std::string ProductLogMessage(std::string_view message) {
  // The whole message is replaced, so whatever surrounded the text, such as error details, is
  // lost.
  if (message.find(kNoRouteYet) != std::string_view::npos) return std::string(kNoRouteYet);
  constexpr std::string_view kWord = "pgrelay";
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    // The length test keeps a short tail from being compared. "PGRelay up" becomes "中转 up"; other
    // bytes are copied one at a time, which leaves multi-byte characters intact.
    if (i + kWord.size() <= message.size() && asciiIEquals(message.substr(i, kWord.size()), kWord)) {
      out += "中转";
      i += kWord.size();
    } else {
      out.push_back(message[i++]);
    }
  }
  return out;
}

std::string ProductConnectionMessage(std::string_view message) {
  for (auto t : kFixedTexts) {
    if (message == t) return std::string(t);
  }
  for (auto p : kKeptPhases) {
    std::string text = transfer::ConnectionProductText(p, 0);
    if (message == text) return text;
  }
  // The number is parsed and the sentence built again from it, so the output comes from the phase
  // text and not from the input: "开始第 3 次尝试" gives phase "attempt" with value 3.
  if (auto m = attemptPattern().FullMatchSubmatch(message)) {
    return transfer::ConnectionProductText("attempt", toInt((*m)[1]));
  }
  if (auto m = retryPattern().FullMatchSubmatch(message)) {
    // The first group tells the two counted waits apart, and the second holds the seconds, where 0
    // is allowed.
    return transfer::ConnectionProductText((*m)[1] == "传输暂时中断" ? "resuming" : "retrying", toInt((*m)[2]));
  }
  return {};
}

std::string LegacyConnectionMessage(std::string_view message) {
  for (const auto& r : kRules) {
    if (!fits(r, message)) continue;
    return r.phase.empty() ? std::string(r.fixed) : transfer::ConnectionProductText(r.phase, 0);
  }
  return {};
}

std::string ProductConnectionLogLine(std::string_view line) {
  line = utf8::TrimSpace(line);
  std::string prefix;
  std::string_view message = line;
  // In "[2024-05-01 12:00:00] text" the brackets sit at 0 and 20, the time fills 1 to 19 and the
  // message starts at 22. If the check fails, the entire line is treated as the message.
  if (line.size() >= 22 && line[0] == '[' && line[20] == ']' && line[21] == ' ' && validLogTime(line.substr(1, 19))) {
    prefix = fmt::format("[{}] ", line.substr(1, 19));
    message = line.substr(22);
  }
  std::string text = ProductConnectionMessage(message);
  // Technical rules come second, so a line that already carries a product text passes through
  // unchanged when mapped again.
  if (text.empty()) text = LegacyConnectionMessage(message);
  if (text.empty()) return {};
  return prefix + text;
}

std::string SafeProductConnectionLogs(std::string_view text) {
  std::string out;
  while (true) {
    size_t nl = text.find('\n');
    // On the last line nl is npos, and substr then takes all that remains. Dropped and empty lines
    // add no separator, so the result has no blank lines and no trailing line feed.
    std::string mapped = ProductConnectionLogLine(text.substr(0, nl));
    if (!mapped.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += mapped;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::string> ReadProductConnectionLogs(int lines, const ServiceCommandFunc& command) {
  if (lines <= 0) lines = 40;
  if (lines > 500) lines = 500;
  if (!command) return Fail(ErrConnectionLogUnavailable);
  auto reply = command(fmt::format("logs {}", lines), std::chrono::seconds(2));
  // A failed command and an oversized reply give the same general error; the command's own error
  // is not passed on.
  if (!reply || reply->size() > kMaxServiceReplyBytes) return Fail(ErrConnectionLogUnavailable);
  // The service may answer in plain text or as a JSON object. Anything not starting with "{" is
  // filtered as plain log text; a reply that starts with it must parse.
  if (!utf8::TrimSpace(*reply).starts_with("{")) return SafeProductConnectionLogs(*reply);
  JsonParseOptions opts;
  opts.maxBytes = kMaxServiceReplyBytes;
  auto doc = ParseJson(*reply, opts);
  if (!doc || !doc->is_object()) return Fail(ErrConnectionLogUnavailable);
  auto ok = GetOptionalBool(*doc, "ok");
  auto content = GetOptionalString(*doc, "content");
  // An "ok" without a value counts as failure, whereas a "content" without a value is a success
  // with an empty log.
  if (!ok || !content || !ok->value_or(false)) return Fail(ErrConnectionLogUnavailable);
  return SafeProductConnectionLogs(content->value_or(""));
}

std::string TransferLogText(std::string_view format, bool hasArgs) {
  for (const auto& f : kTransferFormats) {
    if (format == f.format) return std::string(f.text);
  }
  // A format with arguments that is not in the table is dropped. Without arguments the format is
  // the full message, so it may pass if it already is a product text.
  if (hasArgs) return {};
  return ProductConnectionMessage(format);
}

void WriteTransferLogText(Log& log, std::string_view text) {
  if (!text.empty()) log.Write(text);
}

core::TransferLogFunc TransferLogSink(Log& log) {
  // Only the format and the hasValues flag are read, so the values themselves cannot reach the
  // log.
  return [&log](const core::TransferLogLine& line) {
    WriteTransferLogText(log, TransferLogText(line.format, line.hasValues));
  };
}

}  // namespace pelorvane::app
