#include "core/webrtc/sdp.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "base/json.h"

namespace pelorvane::core::webrtc {

const Error ErrSdpMalformed("sdp: malformed session description");

namespace {

constexpr size_t kMaxJsonBytes = kMaxSdpBytes + 4096;

Error malformed(std::string detail) { return Error(std::move(detail), ErrSdpMalformed); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// ALPHA / DIGIT / "+" / "/".
bool iceChars(std::string_view s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  return true;
}

std::optional<SdpSetup> parseSetup(std::string_view v) {
  if (v == "actpass") return SdpSetup::ActPass;
  if (v == "active") return SdpSetup::Active;
  if (v == "passive") return SdpSetup::Passive;
  return std::nullopt;
}

// Attributes that may stand at session level and be overridden per section.
struct Shared {
  std::optional<std::string> ufrag, pwd;
  std::optional<DtlsFingerprint> fingerprint;
  std::optional<SdpSetup> setup;
  bool iceLite = false;
  std::optional<bool> trickle;
};

struct Section {
  OtherSection line;
  uint16_t port = 0;
  Shared shared;
  std::optional<uint16_t> sctpPort;
  std::optional<uint64_t> maxMessageSize;
  std::vector<std::string> candidates;
  bool endOfCandidates = false;
  bool isData = false;
};

Status applyShared(Shared& sh, std::string_view name, std::string_view value) {
  if (name == "ice-ufrag") {
    sh.ufrag = std::string(value);
  } else if (name == "ice-pwd") {
    sh.pwd = std::string(value);
  } else if (name == "ice-lite") {
    sh.iceLite = true;
  } else if (name == "ice-options") {
    bool t = false;
    for (auto f : fields(value)) t = t || f == "trickle";
    sh.trickle = t;
  } else if (name == "fingerprint") {
    auto f = fields(value);
    if (f.size() != 2) return Fail(malformed("sdp: malformed fingerprint attribute"));
    DtlsFingerprint fp{std::string(f[0]), std::string(f[1])};
    auto norm = NormalizeFingerprint(fp);
    if (!norm) return Fail(Error(fmt::format("sdp: {}", norm.error().Message()), ErrSdpMalformed));
    fp.value = *norm;
    sh.fingerprint = fp;
  } else if (name == "setup") {
    auto s = parseSetup(value);
    if (!s) return Fail(malformed(fmt::format("sdp: unknown setup role {:?}", value)));
    sh.setup = s;
  }
  return Ok();
}

void appendSection(std::string& out, const OtherSection& s) {
  out += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", s.media, s.proto, s.formats);
  if (!s.mid.empty()) out += fmt::format("a=mid:{}\r\n", s.mid);
}

}  // namespace

std::string_view SdpSetupName(SdpSetup s) {
  switch (s) {
    case SdpSetup::ActPass: return "actpass";
    case SdpSetup::Active: return "active";
    case SdpSetup::Passive: return "passive";
  }
  return "actpass";
}

// ---------------------------------------------------------------- JSON

std::string SessionDescriptionToJson(const SessionDescription& d) {
  JsonWriter w;
  w.BeginObject().Field("type", d.type).Field("sdp", d.sdp).EndObject();
  return w.Finish().value_or("");
}

Result<SessionDescription> ParseSessionDescriptionJson(std::string_view json) {
  auto v = ParseJson(json, kMaxJsonBytes);
  if (!v) return Fail(Error::Wrap(v.error(), "session description"));
  auto type = GetString(*v, "type");
  if (!type) return Fail(Error::Wrap(type.error(), "session description"));
  if (*type != "offer" && *type != "answer")
    return Failf("session description: unsupported type {:?}", *type);
  auto sdp = GetString(*v, "sdp");
  if (!sdp) return Fail(Error::Wrap(sdp.error(), "session description"));
  if (sdp->size() > kMaxSdpBytes) return Fail(malformed("sdp: description too large"));
  return SessionDescription{std::move(*type), std::move(*sdp)};
}

std::string IceCandidateInitToJson(const IceCandidateInit& c) {
  JsonWriter w;
  w.BeginObject().Field("candidate", c.candidate).Key("sdpMid");
  if (c.sdpMid) {
    w.String(*c.sdpMid);
  } else {
    w.Null();
  }
  w.Key("sdpMLineIndex");
  if (c.sdpMLineIndex) {
    w.Uint(*c.sdpMLineIndex);
  } else {
    w.Null();
  }
  w.Key("usernameFragment");
  if (c.usernameFragment) {
    w.String(*c.usernameFragment);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Finish().value_or("");
}

Result<IceCandidateInit> ParseIceCandidateInitJson(std::string_view json) {
  auto v = ParseJson(json, 16 << 10);
  if (!v) return Fail(Error::Wrap(v.error(), "ice candidate"));
  IceCandidateInit c;
  auto cand = GetString(*v, "candidate");
  if (!cand) return Fail(Error::Wrap(cand.error(), "ice candidate"));
  c.candidate = std::move(*cand);
  auto mid = GetOptionalString(*v, "sdpMid");
  if (!mid) return Fail(Error::Wrap(mid.error(), "ice candidate"));
  c.sdpMid = std::move(*mid);
  auto idx = GetOptionalUint64(*v, "sdpMLineIndex");
  if (!idx) return Fail(Error::Wrap(idx.error(), "ice candidate"));
  if (*idx) {
    if (**idx > 0xffff) return Fail("ice candidate: sdpMLineIndex out of range");
    c.sdpMLineIndex = static_cast<uint16_t>(**idx);
  }
  auto uf = GetOptionalString(*v, "usernameFragment");
  if (!uf) return Fail(Error::Wrap(uf.error(), "ice candidate"));
  c.usernameFragment = std::move(*uf);
  return c;
}

// ---------------------------------------------------------------- SDP text

Result<ParsedSdp> ParseSdp(std::string_view text) {
  if (text.size() > kMaxSdpBytes) return Fail(malformed("sdp: description too large"));
  Shared session;
  std::vector<Section> sections;
  size_t lineNo = 0;
  bool sawVersion = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return Fail(malformed(fmt::format("sdp: malformed line {}", lineNo)));
    char kind = line[0];
    std::string_view value = line.substr(2);
    if (!sawVersion) {
      if (kind != 'v' || value != "0") return Fail(malformed("sdp: description must begin with v=0"));
      sawVersion = true;
      continue;
    }
    if (kind == 'm') {
      auto f = fields(value);
      if (f.size() < 3) return Fail(malformed(fmt::format("sdp: malformed media line {}", lineNo)));
      Section s;
      s.line.media = std::string(f[0]);
      auto port = number<uint16_t>(f[1].substr(0, f[1].find('/')));
      if (!port) return Fail(malformed(fmt::format("sdp: malformed media port on line {}", lineNo)));
      s.port = *port;
      s.line.proto = std::string(f[2]);
      for (size_t i = 3; i < f.size(); ++i) {
        if (i > 3) s.line.formats += ' ';
        s.line.formats += f[i];
      }
      sections.push_back(std::move(s));
      if (sections.size() > 64) return Fail(malformed("sdp: too many media sections"));
      continue;
    }
    if (kind != 'a') continue;
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::string_view arg = colon == std::string_view::npos ? std::string_view{} : trim(value.substr(colon + 1));
    Shared& sh = sections.empty() ? session : sections.back().shared;
    if (auto st = applyShared(sh, name, arg); !st) return Fail(st.error());
    if (sections.empty()) continue;
    Section& s = sections.back();
    if (name == "mid") {
      s.line.mid = std::string(arg);
    } else if (name == "sctp-port") {
      auto p = number<uint16_t>(arg);
      if (!p || *p == 0) return Fail(malformed("sdp: invalid sctp-port"));
      s.sctpPort = p;
    } else if (name == "sctpmap") {
      auto f = fields(arg);
      // A port that is no number, or 0, leaves the default.
      if (auto p = f.empty() ? std::nullopt : number<uint16_t>(f[0]); p && *p != 0 && !s.sctpPort) s.sctpPort = p;
    } else if (name == "max-message-size") {
      auto m = number<uint64_t>(arg);
      if (!m) return Fail(malformed("sdp: invalid max-message-size"));
      s.maxMessageSize = m;
    } else if (name == "candidate") {
      if (s.candidates.size() < 256) s.candidates.push_back("candidate:" + std::string(arg));
    } else if (name == "end-of-candidates") {
      s.endOfCandidates = true;
    }
  }
  if (!sawVersion) return Fail(malformed("sdp: empty description"));

  ParsedSdp out;
  std::optional<size_t> dataAt;
  for (size_t i = 0; i < sections.size(); ++i) {
    auto& s = sections[i];
    bool data = s.line.media == "application" && s.port != 0 &&
                (((s.line.proto == "UDP/DTLS/SCTP" || s.line.proto == "TCP/DTLS/SCTP") &&
                  s.line.formats == "webrtc-datachannel") ||
                 s.line.proto == "DTLS/SCTP");
    if (data && !dataAt) {
      dataAt = i;
      continue;
    }
    (dataAt ? out.sectionsAfter : out.sectionsBefore).push_back(s.line);
  }
  if (!dataAt) return Fail(malformed("sdp: no data channel section"));
  const Section& s = sections[*dataAt];
  DataSection& d = out.data;
  d.mid = s.line.mid.empty() ? std::to_string(*dataAt) : s.line.mid;
  d.mlineIndex = *dataAt;
  auto pick = [&](const auto& own, const auto& sess) { return own ? own : sess; };
  auto ufrag = pick(s.shared.ufrag, session.ufrag);
  auto pwd = pick(s.shared.pwd, session.pwd);
  auto fp = pick(s.shared.fingerprint, session.fingerprint);
  auto setup = pick(s.shared.setup, session.setup);
  auto trickle = pick(s.shared.trickle, session.trickle);
  if (!ufrag || ufrag->size() < 4 || ufrag->size() > 256 || !iceChars(*ufrag))
    return Fail(malformed("sdp: missing or invalid ice-ufrag"));
  if (!pwd || pwd->size() < 22 || pwd->size() > 256 || !iceChars(*pwd))
    return Fail(malformed("sdp: missing or invalid ice-pwd"));
  if (!fp) return Fail(malformed("sdp: missing fingerprint"));
  d.iceUfrag = *ufrag;
  d.icePwd = *pwd;
  d.fingerprint = *fp;
  d.setup = setup.value_or(SdpSetup::ActPass);
  d.iceLite = s.shared.iceLite || session.iceLite;
  d.trickle = trickle.value_or(false);
  d.sctpPort = s.sctpPort.value_or(5000);
  d.maxMessageSize = s.maxMessageSize;
  d.candidates = s.candidates;
  d.endOfCandidates = s.endOfCandidates;
  return out;
}

std::string BuildSdp(const DataSection& d, uint64_t sessionId, uint64_t sessionVersion,
                     const std::vector<OtherSection>& before, const std::vector<OtherSection>& after) {
  std::string out;
  out += "v=0\r\n";
  out += fmt::format("o=- {} {} IN IP4 127.0.0.1\r\n", sessionId, sessionVersion);
  out += "s=-\r\nt=0 0\r\n";
  out += fmt::format("a=group:BUNDLE {}\r\n", d.mid);
  out += "a=msid-semantic: WMS\r\n";
  for (const auto& s : before) appendSection(out, s);
  out += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
  for (const auto& c : d.candidates) out += fmt::format("a={}\r\n", c);
  if (d.endOfCandidates) out += "a=end-of-candidates\r\n";
  out += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\n", d.iceUfrag, d.icePwd);
  if (d.trickle) out += "a=ice-options:trickle\r\n";
  out += fmt::format("a=fingerprint:{} {}\r\n", d.fingerprint.algorithm, d.fingerprint.value);
  out += fmt::format("a=setup:{}\r\n", SdpSetupName(d.setup));
  out += fmt::format("a=mid:{}\r\n", d.mid);
  out += fmt::format("a=sctp-port:{}\r\n", d.sctpPort);
  if (d.maxMessageSize) out += fmt::format("a=max-message-size:{}\r\n", *d.maxMessageSize);
  for (const auto& s : after) appendSection(out, s);
  return out;
}

size_t RemoteMaxMessageSize(const DataSection& d, size_t ownCap) {
  if (!d.maxMessageSize) return std::min<size_t>(65536, ownCap);
  if (*d.maxMessageSize == 0 || *d.maxMessageSize > ownCap) return ownCap;
  return static_cast<size_t>(*d.maxMessageSize);
}

}  // namespace pelorvane::core::webrtc
