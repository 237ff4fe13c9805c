/*
 * Turns the standard error of a program into events. PluginDiagnosticLines joins chunks of bytes
 * into lines and hands each to a callback as a view that is good only during that call.
 * classifyPluginDiagnosticLine and parsePluginControlLine each take one finished line and keep no
 * state between lines. parseTailcatStatus reads a JSON report and lets tailcatPathOf reduce its
 * peers to one path. Input that a parser cannot use gives an empty result, while the splitter
 * reports an overlong line as a lasting error.
 */
#include "core/plugins/plugin_process_diagnostics.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.h"

namespace pelorvane::core {

const Error ErrPluginDiagnosticLineTooLong("transport plugin diagnostic line too long");

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The caller must see to it that at + n lies within s. With n at most 4, as logTimestamp uses it,
// out cannot overflow.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY/MM/DD hh:mm:ss", a real calendar date and time of day.
bool logTimestamp(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Indexes up to 18 are read unchecked, so s must hold 19 characters; stripPluginLogTimestamp
  // passes exactly that many.
  if (s[4] != '/' || s[7] != '/' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || se > 59 || d < 1) return false;
  // Day 29 of month 2 passes in year 2024 (28 + 1) but fails in 1900, which divides by 100 and not
  // by 400.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

// A getter error sets bad, while an empty optional passes through and leaves it alone. bad is not
// reset here, so one flag gathers the outcome of a whole object and is tested once at the end.
template <class T>
std::optional<T> optionalField(const nlohmann::json& obj, std::string_view key, Result<std::optional<T>> (*get)(const nlohmann::json&, std::string_view), bool& bad) {
  auto v = get(obj, key);
  if (!v) {
    bad = true;
    return std::nullopt;
  }
  return *v;
}

}  // namespace

// ---- lines ----

void PluginDiagnosticLines::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  fn_(line);
}

// 4 KiB at first, growing to the limit and no further.
void PluginDiagnosticLines::append(std::string_view part) {
  // Feed has checked that need is at most the limit plus 1, so the cap never cuts below it.
  // Growing from 4096 to 5000 bytes reserves 8192; the next sizes are 16384 and 16385.
  const size_t need = buf_.size() + part.size();
  if (need > buf_.capacity())
    buf_.reserve(std::min(std::max({need, 2 * buf_.capacity(), kPluginDiagnosticInitialBuffer}),
                          kPluginDiagnosticLineLimit + 1));
  buf_.insert(buf_.end(), part.begin(), part.end());
}

// Lines that lie whole within bytes are passed on without a copy; just an unfinished tail goes
// into buf_ and waits for the next call. Lines before an overlong one have already reached the
// callback when the error comes back.
Status PluginDiagnosticLines::Feed(std::span<const uint8_t> bytes) {
  if (failed_) return Fail(ErrPluginDiagnosticLineTooLong);
  auto tooLong = [&] {
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    return Fail(ErrPluginDiagnosticLineTooLong);
  };
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      // Room for a full line and the CR of its end, no more.
      if (buf_.size() + in.size() > kPluginDiagnosticLineLimit + 1) return tooLong();
      append(in);
      return Ok();
    }
    std::string_view part = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    size_t length = buf_.size() + part.size();
    // The CR may have come with an earlier chunk: with "abc\r" in buf_ and "\n" arriving now, part
    // is empty and the CR is the last byte of buf_. The test of length keeps back() off an empty
    // buffer.
    const bool cr = length > 0 && (part.empty() ? buf_.back() : part.back()) == '\r';
    if (length - (cr ? 1 : 0) > kPluginDiagnosticLineLimit) return tooLong();
    if (buf_.empty()) {
      emit(part);
    } else {
      append(part);
      emit(std::string_view(buf_.data(), buf_.size()));
      buf_.clear();
    }
  }
  return Ok();
}

Status PluginDiagnosticLines::Finish() {
  if (failed_) return Fail(ErrPluginDiagnosticLineTooLong);
  // Feed may hold 16385 bytes because the last could be the CR of a line end. With no LF to come,
  // that byte belongs to the line and makes it too long.
  if (buf_.size() > kPluginDiagnosticLineLimit) {
    failed_ = true;
    return Fail(ErrPluginDiagnosticLineTooLong);
  }
  if (!buf_.empty()) {
    // The swap empties buf_ before the callback runs, so a second Finish emits nothing. fn_ is
    // called directly and not through emit, so a CR without its LF stays in the line.
    std::vector<char> last;
    last.swap(buf_);
    fn_(std::string_view(last.data(), last.size()));
  }
  return Ok();
}

// ---- lines of etcat and tailcat ----

std::string_view stripPluginLogTimestamp(std::string_view line) {
  if (line.size() > 20 && line[19] == ' ' && logTimestamp(line.substr(0, 19))) line.remove_prefix(20);
  return line;
}

bool validPluginRelayName(std::string_view name) {
  if (name.empty() || name.size() > kPluginRelayNameLimit) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The views in the result point into line and live no longer than its storage. The status test
// comes first, so a report whose text contains an address marker stays a Status.
PluginDiagnosticEvent classifyPluginDiagnosticLine(std::string_view line, bool tailcat) {
  static constexpr std::string_view kStatus = "status = ";
  static constexpr std::string_view kNewAddress = "Server listening with new address: ";
  static constexpr std::string_view kSavedKey = "Server listening with saved key ";
  static constexpr std::string_view kBootstrap = "# Selected bootstrap relay ";
  PluginDiagnosticEvent ev;
  line = stripPluginLogTimestamp(line);
  if (tailcat && line.starts_with(kStatus)) {
    ev.kind = PluginDiagnosticEvent::Kind::Status;
    ev.statusText = line.substr(kStatus.size());
    return ev;
  }
  if (size_t at = line.find(kNewAddress); at != std::string_view::npos) {
    ev.kind = PluginDiagnosticEvent::Kind::Address;
    ev.address = trimSpace(line.substr(at + kNewAddress.size()));
    return ev;
  }
  if (line.find(kSavedKey) != std::string_view::npos) {
    // The last ": " is taken, so one inside the saved key text does not start the address too
    // early.
    if (size_t at = line.rfind(": "); at != std::string_view::npos) {
      ev.kind = PluginDiagnosticEvent::Kind::Address;
      ev.address = trimSpace(line.substr(at + 2));
    }
    return ev;
  }
  if (line.starts_with(kBootstrap)) {
    const std::string_view rest = line.substr(kBootstrap.size());
    const size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return ev;
    const std::string_view id = rest.substr(0, comma);
    // A second comma ends up in the region, where validPluginRelayName refuses it and kind stays
    // None.
    const std::string_view region = trimSpace(rest.substr(comma + 1));
    if (!validPluginRelayName(id) || !validPluginRelayName(region)) return ev;
    ev.kind = PluginDiagnosticEvent::Kind::RelayBootstrap;
    ev.relayID = id;
    ev.relayRegion = region;
  }
  return ev;
}

// ---- control lines ----

std::optional<TransportPluginControlEvent> parsePluginControlLine(std::string_view line, std::string_view pluginID) {
  if (line.size() > kPluginControlLineLimit || !line.starts_with(kPluginControlPrefix)) return std::nullopt;
  auto j = ParseJson(line.substr(kPluginControlPrefix.size()), kPluginControlLineLimit);
  if (!j || !j->is_object()) return std::nullopt;
  bool bad = false;
  TransportPluginControlEvent ev;
  // A missing version, wire_protocol or state becomes a value that the test below refuses, while a
  // missing address passes as an empty string. A getter error on any of the five fields refuses
  // the line.
  ev.version = optionalField<int64_t>(*j, "version", &GetOptionalInt64<nlohmann::json>, bad).value_or(0);
  ev.plugin_id = optionalField<std::string>(*j, "plugin_id", &GetOptionalString<nlohmann::json>, bad).value_or("");
  ev.wire_protocol = optionalField<int64_t>(*j, "wire_protocol", &GetOptionalInt64<nlohmann::json>, bad).value_or(0);
  ev.state = optionalField<std::string>(*j, "state", &GetOptionalString<nlohmann::json>, bad).value_or("");
  ev.address = optionalField<std::string>(*j, "address", &GetOptionalString<nlohmann::json>, bad).value_or("");
  if (bad || ev.version != 1 || ev.wire_protocol != 1 || ev.plugin_id != pluginID || ev.state != "ready")
    return std::nullopt;
  return ev;
}

// ---- tailcat status ----

TailcatPathReport tailcatPathOf(const std::vector<TailcatPeerStatus>& peers) {
  TailcatPathReport counted;
  std::string path = "unknown";
  int count = 0;
  for (const auto& peer : peers) {
    if (!peer.active || (peer.rxBytes == 0 && peer.txBytes == 0)) continue;
    std::string relayName;
    // peerRelay wins over curAddr, and curAddr over relay. A relay name that is not valid leaves
    // the path "unknown", yet the peer still counts.
    if (!peer.peerRelay.empty()) {
      path = "peer-relay";
    } else if (!peer.curAddr.empty()) {
      path = "direct";
    } else if (validPluginRelayName(peer.relay)) {
      path = "relay";
      relayName = peer.relay;
    }
    // A second counted peer voids the result: two peers with traffic give "unknown" and zero
    // counters, not a sum.
    if (++count == 1) {
      counted.path = path;
      counted.relay = path == "relay" ? relayName : std::string();
      counted.rxBytes = peer.rxBytes;
      counted.txBytes = peer.txBytes;
    }
  }
  if (count != 1) return TailcatPathReport{};
  return counted;
}

std::optional<TailcatPathReport> parseTailcatStatus(std::string_view text) {
  auto j = ParseJson(text, kPluginDiagnosticLineLimit);
  if (!j || !j->is_object()) return std::nullopt;
  auto peers = GetOptionalObject(*j, "Peer");
  if (!peers) return std::nullopt;
  std::vector<TailcatPeerStatus> seen;
  if (*peers) {
    for (const auto& [key, peer] : (*peers)->items()) {
      if (peer.is_null()) continue;
      if (!peer.is_object()) return std::nullopt;
      bool bad = false;
      TailcatPeerStatus p;
      p.active = optionalField<bool>(peer, "Active", &GetOptionalBool<nlohmann::json>, bad).value_or(false);
      p.curAddr = optionalField<std::string>(peer, "CurAddr", &GetOptionalString<nlohmann::json>, bad).value_or("");
      p.relay = optionalField<std::string>(peer, "Relay", &GetOptionalString<nlohmann::json>, bad).value_or("");
      p.peerRelay =
          optionalField<std::string>(peer, "PeerRelay", &GetOptionalString<nlohmann::json>, bad).value_or("");
      p.rxBytes = optionalField<uint64_t>(peer, "RxBytes", &GetOptionalUint64<nlohmann::json>, bad).value_or(0);
      p.txBytes = optionalField<uint64_t>(peer, "TxBytes", &GetOptionalUint64<nlohmann::json>, bad).value_or(0);
      // One malformed peer refuses the whole report, since leaving it out could make another look
      // like the only active one. A report without peers is different: it gives "unknown", not
      // nullopt.
      if (bad) return std::nullopt;
      seen.push_back(std::move(p));
    }
  }
  return tailcatPathOf(seen);
}

}  // namespace pelorvane::core
