/*
 * Reads, checks and writes the YAML configuration of the headless client, and carries its relay
 * part to and from JSON. Loading runs from bounded file text through character checks and typed
 * key reading to trimming, defaults and relay validation, so a decoded configuration has passed
 * the relay rules. Writing encodes the whole struct in memory and then replaces the file, keeping
 * an old companion that the loading side can fall back on. A relay change is validated, merged
 * into a freshly loaded configuration and written back as a complete file. YAML and JSON errors
 * are returned as values rather than thrown.
 */
#include "config/headless_config.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/files_fd.h"
#include "base/json.h"
#include "base/utf8.h"
#include "config/relay_settings.h"

namespace pelorvane::config {

namespace fs = std::filesystem;

const Error ErrHeadlessConfigPathRequired = Error::New("config path required");
const Error ErrRelayGroupKeyRequired =
    Error::New("group_key is required when relay_enabled is true: relay registration is room-scoped");
const Error ErrRelayMaxSlots = Error::New("relay_max_slots must be between 1 and 16");
const Error ErrRelayWindow = Error::New("relay window must use HH:mm in the 00:00-23:59 range");
const Error ErrRelayBandwidthPositive = Error::New("relay bandwidth limits must be positive");
const Error ErrRelayIdleBelowActive =
    Error::New("relay_idle_bandwidth_mbps must be greater than or equal to relay_active_bandwidth_mbps");

namespace {

// These defaults have to satisfy Validate together: 2 lies within 1 to 16, and 20 idle is not
// below 10 active. Otherwise an empty document would be refused.
constexpr int64_t kDefaultSlots = 2;
constexpr int64_t kDefaultIdleMbps = 20;
constexpr int64_t kDefaultActiveMbps = 10;

std::string trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// The message names the key and the expected type but not the offending value, which may be a
// credential or a group key.
Error keyError(std::string_view key, std::string_view want) {
  return Error::Format("decode headless config: key {:?}: expected {}", std::string(key), want);
}

// The value of a key that is present and not null.
std::optional<YAML::Node> present(const YAML::Node& root, const char* key) {
  // Indexing a const node does not add the key to the map. A missing key gives an invalid node on
  // which IsNull would throw, so IsDefined has to be asked first.
  const YAML::Node n = root[key];
  if (!n.IsDefined() || n.IsNull()) return std::nullopt;
  return n;
}

// A key that is absent or null leaves into as it was, so the defaults of the struct survive; the
// other readers below do the same. Any scalar counts as text: an unquoted "version: 2" is read as
// "2".
Status readText(const YAML::Node& root, const char* key, std::string& into) {
  auto found = present(root, key);
  if (!found) return Ok();
  const YAML::Node& n = *found;
  // An escape may decode to bytes that are no UTF-8.
  if (!n.IsScalar() || !utf8::Valid(n.Scalar())) return Fail(keyError(key, "a text"));
  into = n.Scalar();
  return Ok();
}

Status readBool(const YAML::Node& root, const char* key, std::optional<bool>& into) {
  auto found = present(root, key);
  if (!found) return Ok();
  const YAML::Node& n = *found;
  bool v = false;
  // The yaml-cpp conversion also takes words such as yes, no, on and off, not just true and false.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) return Fail(keyError(key, "a boolean"));
  into = v;
  return Ok();
}

Status readInt(const YAML::Node& root, const char* key, int64_t& into) {
  auto found = present(root, key);
  if (!found) return Ok();
  const YAML::Node& n = *found;
  if (!n.IsScalar()) return Fail(keyError(key, "an integer"));
  auto v = ParseDecimalInt64(n.Scalar());
  // A quoted scalar can carry spaces around its digits. Comparing it with its trimmed form refuses
  // " 5" whatever the number parser makes of it.
  if (!v || utf8::TrimSpace(n.Scalar()) != n.Scalar()) return Fail(keyError(key, "an integer"));
  into = *v;
  return Ok();
}

Status readList(const YAML::Node& root, const char* key, std::vector<std::string>& into) {
  auto found = present(root, key);
  if (!found) return Ok();
  const YAML::Node& n = *found;
  if (!n.IsSequence()) return Fail(keyError(key, "a list of texts"));
  // A list that is present replaces the earlier content instead of adding to it, even when it is
  // empty.
  into.clear();
  for (const YAML::Node& item : n) {
    // A null item becomes an empty text, so the later items keep their positions.
    if (item.IsNull()) {
      into.emplace_back();
      continue;
    }
    if (!item.IsScalar() || !utf8::Valid(item.Scalar())) return Fail(keyError(key, "a list of texts"));
    into.push_back(item.Scalar());
  }
  return Ok();
}

Result<HeadlessConfig> decodeYaml(std::string_view text) {
  YAML::Node root;
  // yaml-cpp reports syntax errors by throwing; they become an error result here.
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Failf("decode headless config: {}", e.what());
  }
  HeadlessConfig c;
  // An empty document is valid and gives the struct's own defaults.
  if (!root.IsDefined() || root.IsNull()) return c;
  if (!root.IsMap()) return Fail("decode headless config: the document is not a mapping");
  try {
    // readBool fills an optional, but RelayEnabled is a plain flag, so the value goes through this
    // local and a missing key means false.
    std::optional<bool> enabled;
    // The braced list runs each reader, in the order written, before the loop looks at a result.
    // With several bad keys the one listed first is reported, and the partly filled c is dropped.
    for (auto st : {readText(root, "version", c.Version), readText(root, "env", c.Env),
                    readText(root, "server_host", c.ServerHost), readText(root, "report_url", c.ReportURL),
                    readList(root, "turn_urls", c.TurnURLs), readText(root, "turn_username", c.TurnUsername),
                    readText(root, "turn_credential", c.TurnCredential), readText(root, "owner_sid", c.OwnerSID),
                    readText(root, "group_key", c.GroupKey), readText(root, "storage_path", c.StoragePath),
                    readBool(root, "relay_enabled", enabled), readInt(root, "relay_max_slots", c.RelayMaxSlots),
                    readBool(root, "relay_always_relay", c.RelayAlwaysRelay),
                    readText(root, "relay_window_start", c.RelayWindowStart),
                    readText(root, "relay_window_end", c.RelayWindowEnd),
                    readInt(root, "relay_idle_bandwidth_mbps", c.RelayIdleBandwidthMbps),
                    readInt(root, "relay_active_bandwidth_mbps", c.RelayActiveBandwidthMbps)}) {
      if (!st) return Fail(st.error());
    }
    c.RelayEnabled = enabled.value_or(false);
  } catch (const std::exception& e) {
    return Failf("decode headless config: {}", e.what());
  }
  return c;
}

}  // namespace

// Only the group key rule depends on the relay being enabled; the ranges are checked for a
// disabled relay too. Start and end are not compared with each other, so 22:00 to 06:00 passes.
// Equal bandwidths pass as well, while 5 idle with 10 active is refused.
Status HeadlessRelayConfig::Validate() const {
  if (RelayEnabled && utf8::TrimSpace(GroupKey).empty()) return Fail(ErrRelayGroupKeyRequired);
  if (RelayMaxSlots < 1 || RelayMaxSlots > 16) return Fail(ErrRelayMaxSlots);
  if (!IsRelayWindowTime(RelayWindowStart) || !IsRelayWindowTime(RelayWindowEnd)) return Fail(ErrRelayWindow);
  if (RelayIdleBandwidthMbps <= 0 || RelayActiveBandwidthMbps <= 0) return Fail(ErrRelayBandwidthPositive);
  if (RelayIdleBandwidthMbps < RelayActiveBandwidthMbps) return Fail(ErrRelayIdleBelowActive);
  return Ok();
}

HeadlessRelayConfig HeadlessConfig::RelayConfig() const {
  HeadlessRelayConfig r;
  r.GroupKey = trimmed(GroupKey);
  r.RelayEnabled = RelayEnabled;
  r.RelayMaxSlots = RelayMaxSlots;
  // The optional is flattened here: unset and false look the same in the relay view.
  r.RelayAlwaysRelay = RelayAlwaysRelay.value_or(false);
  r.RelayWindowStart = trimmed(RelayWindowStart);
  r.RelayWindowEnd = trimmed(RelayWindowEnd);
  r.RelayIdleBandwidthMbps = RelayIdleBandwidthMbps;
  r.RelayActiveBandwidthMbps = RelayActiveBandwidthMbps;
  return r;
}

void HeadlessConfig::SetRelayConfig(const HeadlessRelayConfig& relay) {
  GroupKey = trimmed(relay.GroupKey);
  RelayEnabled = relay.RelayEnabled;
  RelayMaxSlots = relay.RelayMaxSlots;
  // Assigning a plain bool always sets the optional, so the next save writes relay_always_relay
  // even if the file did not have it before.
  RelayAlwaysRelay = relay.RelayAlwaysRelay;
  RelayWindowStart = relay.RelayWindowStart;
  RelayWindowEnd = relay.RelayWindowEnd;
  RelayIdleBandwidthMbps = relay.RelayIdleBandwidthMbps;
  RelayActiveBandwidthMbps = relay.RelayActiveBandwidthMbps;
}

// Copies only the version, environment, server, report and TURN fields; the owner, group key,
// storage path and relay settings are not carried over.
AppConfig HeadlessConfig::ToAppConfig() const {
  AppConfig a;
  a.Version = Version;
  a.Env = Env;
  a.ServerHost = ServerHost;
  a.ReportURL = ReportURL;
  a.TurnURLs = TurnURLs;
  a.TurnUsername = TurnUsername;
  a.TurnCredential = TurnCredential;
  return a;
}

// The order of the steps matters: the raw text is checked before parsing, trimming comes before
// the defaults so that a blank value counts as missing, and validation comes last so that it sees
// the final values.
Result<HeadlessConfig> DecodeHeadlessConfig(std::string_view yaml) {
  if (yaml.size() > kMaxHeadlessConfigBytes) return Fail(ErrFileTooLarge);
  if (!utf8::Valid(yaml)) return Fail("decode headless config: the text is not valid UTF-8");
  // YAML text holds no control characters but tab, line feed and carriage return.
  for (unsigned char c : yaml) {
    // The loop variable must be unsigned: as a signed char, the bytes of non-ASCII characters
    // would be negative and count as below 0x20. A control character written as a YAML escape is
    // plain ASCII at this point and is not caught here.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
      return Fail("decode headless config: the text holds a control character");
    }
  }
  auto decoded = decodeYaml(yaml);
  if (!decoded) return Fail(decoded.error());
  HeadlessConfig c = std::move(*decoded);
  c.GroupKey = trimmed(c.GroupKey);
  c.OwnerSID = trimmed(c.OwnerSID);
  c.StoragePath = trimmed(c.StoragePath);
  c.RelayWindowStart = trimmed(c.RelayWindowStart);
  c.RelayWindowEnd = trimmed(c.RelayWindowEnd);
  // Zero and negative counts become the default of 2, but large ones are not reduced: 17 stays 17
  // and is refused by Validate.
  if (c.RelayMaxSlots <= 0) c.RelayMaxSlots = kDefaultSlots;
  if (c.RelayWindowStart.empty()) c.RelayWindowStart = "00:00";
  if (c.RelayWindowEnd.empty()) c.RelayWindowEnd = "23:59";
  // Each bandwidth is filled in on its own. With only an active limit of 50 in the file, idle
  // becomes 20, and the validation below refuses the pair because 20 is less than 50.
  if (c.RelayIdleBandwidthMbps <= 0) c.RelayIdleBandwidthMbps = kDefaultIdleMbps;
  if (c.RelayActiveBandwidthMbps <= 0) c.RelayActiveBandwidthMbps = kDefaultActiveMbps;
  if (auto st = c.RelayConfig().Validate(); !st) return Fail(st.error());
  return c;
}

Result<HeadlessConfig> LoadHeadlessConfig(const fs::path& path) {
  if (path.empty()) return Fail(ErrHeadlessConfigPathRequired);
  auto text = ReadFileBounded(path, kMaxHeadlessConfigBytes);
  // Without a companion the first error is kept, so the caller still sees "does not exist".
  if (!text && errors::Is(text.error(), ErrNotExist) && Exists(OldCompanion(path))) {
    if (auto rec = RecoverFromOld(path); !rec) return Fail(Error::Wrap(rec.error(), "recover headless config"));
    text = ReadFileBounded(path, kMaxHeadlessConfigBytes);
  }
  if (!text) return Fail(text.error());
  return DecodeHeadlessConfig(*text);
}

// Unlike LoadHeadlessConfig, this does not move the companion back; it opens the old file where it
// lies. If neither can be opened, the error for path itself is returned.
Result<UniqueFd> OpenHeadlessConfig(const fs::path& path) {
  if (path.empty()) return Fail(ErrHeadlessConfigPathRequired);
  auto fd = OpenRegularForRead(path);
  if (!fd && errors::Is(fd.error(), ErrNotExist)) {
    if (auto old = OpenRegularForRead(OldCompanion(path))) return old;
  }
  return fd;
}

// Second half of the open-then-read pair: it applies the same size limit and decoding as
// LoadHeadlessConfig, but to a descriptor the caller already holds.
Result<HeadlessConfig> ReadHeadlessConfig(int fd, const fs::path& path) {
  auto text = ReadOpenFileBounded(fd, path, kMaxHeadlessConfigBytes);
  if (!text) return Fail(text.error());
  return DecodeHeadlessConfig(*text);
}

Result<std::string> EncodeHeadlessConfig(const HeadlessConfig& c) {
  try {
    YAML::Emitter out;
    // Non-ASCII characters as escapes: the line breaks of YAML 1.1 beyond
    // ASCII (U+0085, U+2028, U+2029) would otherwise be folded on reading.
    out.SetOutputCharset(YAML::EscapeNonAscii);
    out << YAML::BeginMap;
    auto text = [&](const char* key, const std::string& v) {
      // Quotes keep an empty text from being read back as null, and let a line break inside a
      // value be written as an escape.
      out << YAML::Key << key << YAML::Value << YAML::DoubleQuoted << v;
    };
    auto integer = [&](const char* key, int64_t v) { out << YAML::Key << key << YAML::Value << v; };
    auto boolean = [&](const char* key, bool v) {
      out << YAML::Key << key << YAML::Value << YAML::TrueFalseBool << YAML::LowerCase << v;
    };
    text("version", c.Version);
    text("env", c.Env);
    text("server_host", c.ServerHost);
    text("report_url", c.ReportURL);
    out << YAML::Key << "turn_urls" << YAML::Value;
    // Flow applies to the next sequence only, and writes an empty list as [] on the key's line.
    if (c.TurnURLs.empty()) out << YAML::Flow;
    out << YAML::BeginSeq;
    for (const std::string& u : c.TurnURLs) out << YAML::DoubleQuoted << u;
    out << YAML::EndSeq;
    text("turn_username", c.TurnUsername);
    text("turn_credential", c.TurnCredential);
    text("owner_sid", c.OwnerSID);
    text("group_key", c.GroupKey);
    text("storage_path", c.StoragePath);
    boolean("relay_enabled", c.RelayEnabled);
    integer("relay_max_slots", c.RelayMaxSlots);
    // An unset optional writes no key, so "not chosen" stays distinct from false after a reload.
    if (c.RelayAlwaysRelay) boolean("relay_always_relay", *c.RelayAlwaysRelay);
    text("relay_window_start", c.RelayWindowStart);
    text("relay_window_end", c.RelayWindowEnd);
    integer("relay_idle_bandwidth_mbps", c.RelayIdleBandwidthMbps);
    integer("relay_active_bandwidth_mbps", c.RelayActiveBandwidthMbps);
    out << YAML::EndMap;
    // The emitter records misuse in its state instead of throwing, so it has to be asked before
    // the text is used.
    if (!out.good()) return Fail(Error::Wrap(Error(out.GetLastError()), "encode headless config"));
    // The final line feed is added before the size check and so counts towards the limit.
    std::string yaml = std::string(out.c_str(), out.size()) + "\n";
    // A file the loader would refuse is never written.
    if (yaml.size() > kMaxHeadlessConfigBytes) return Fail(Error::Wrap(ErrFileTooLarge, "encode headless config"));
    return yaml;
  } catch (const std::exception& e) {
    return Fail(Error::Wrap(Error(e.what()), "encode headless config"));
  }
}

Status replaceFileAtomically(const fs::path& path, std::string_view content, mode_t perm) {
  // A bare file name has an empty parent path, which stands for the working folder.
  if (auto st = MkdirAll(path.parent_path().empty() ? fs::path(".") : path.parent_path(), 0755); !st) return st;
  AtomicWriteOptions opts;
  opts.mode = perm;
  opts.tempPattern = ".headless-config-*.tmp";
  return WriteFileAtomicKeepOld(path, content, opts);
}

Status WriteHeadlessConfig(const fs::path& path, const HeadlessConfig& cfg) {
  if (path.empty()) return Fail(ErrHeadlessConfigPathRequired);
  // Encoding is complete before the disk is touched, so a failure here leaves the existing file as
  // it was.
  auto text = EncodeHeadlessConfig(cfg);
  if (!text) return Fail(text.error());
  return replaceFileAtomically(path, *text, kHeadlessConfigMode);
}

// Validates first, so refused values cause no file access at all. The file is then written anew
// from the struct: fields outside the relay part keep their loaded values, but YAML comments and
// keys the decoder does not read are lost.
Status UpdateHeadlessRelayConfig(const fs::path& path, const HeadlessRelayConfig& relay) {
  if (auto st = relay.Validate(); !st) return st;
  auto loaded = LoadHeadlessConfig(path);
  if (!loaded) return Fail(loaded.error());
  HeadlessConfig c = std::move(*loaded);
  c.SetRelayConfig(relay);
  return WriteHeadlessConfig(path, c);
}

// Writes fields only; the caller opens and closes the object and can add fields of its own around
// them.
void WriteHeadlessRelayFields(JsonWriter& w, const HeadlessRelayConfig& r) {
  w.Field("group_key", r.GroupKey)
      .Field("relay_enabled", r.RelayEnabled)
      .Key("relay_max_slots").Int(r.RelayMaxSlots)
      .Field("relay_always_relay", r.RelayAlwaysRelay)
      .Field("relay_window_start", r.RelayWindowStart)
      .Field("relay_window_end", r.RelayWindowEnd)
      .Key("relay_idle_bandwidth_mbps").Int(r.RelayIdleBandwidthMbps)
      .Key("relay_active_bandwidth_mbps").Int(r.RelayActiveBandwidthMbps);
}

Status ReadHeadlessRelayFields(const nlohmann::json& doc, HeadlessRelayConfig& r) {
  auto text = [&](std::string_view key, std::string& into) -> Status {
    auto v = GetOptionalString(doc, key);
    if (!v) return Fail(v.error());
    // v is a result holding an optional: the first check catches a failed read, this one a key
    // without a value, which leaves the target unchanged.
    if (*v) into = **v;
    return Ok();
  };
  auto boolean = [&](std::string_view key, bool& into) -> Status {
    auto v = GetOptionalBool(doc, key);
    if (!v) return Fail(v.error());
    if (*v) into = **v;
    return Ok();
  };
  auto integer = [&](std::string_view key, int64_t& into) -> Status {
    auto v = GetOptionalInt64(doc, key);
    if (!v) return Fail(v.error());
    if (*v) into = **v;
    return Ok();
  };
  // As in decodeYaml, the readers all run before the first result is checked, but here they write
  // straight into the caller's r. If relay_enabled has the wrong type and relay_max_slots is 4,
  // the call fails with r.RelayMaxSlots already 4.
  for (auto st : {text("group_key", r.GroupKey), boolean("relay_enabled", r.RelayEnabled),
                  integer("relay_max_slots", r.RelayMaxSlots), boolean("relay_always_relay", r.RelayAlwaysRelay),
                  text("relay_window_start", r.RelayWindowStart), text("relay_window_end", r.RelayWindowEnd),
                  integer("relay_idle_bandwidth_mbps", r.RelayIdleBandwidthMbps),
                  integer("relay_active_bandwidth_mbps", r.RelayActiveBandwidthMbps)}) {
    if (!st) return Fail(st.error());
  }
  return Ok();
}

std::string EncodeHeadlessRelayConfigJSON(const HeadlessRelayConfig& r) {
  JsonWriter w;
  w.BeginObject();
  WriteHeadlessRelayFields(w, r);
  w.EndObject();
  return w.str();
}

// Missing fields keep the defaults of HeadlessRelayConfig. Only types are checked here; ranges and
// the group key rule are left to Validate, which UpdateHeadlessRelayConfig calls before it stores
// anything.
Result<HeadlessRelayConfig> DecodeHeadlessRelayConfigJSON(std::string_view json) {
  auto doc = ParseJson(json, kMaxHeadlessRelayConfigJSONBytes);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::Detailed(ErrJsonType, "relay config: expected an object"));
  HeadlessRelayConfig r;
  if (auto st = ReadHeadlessRelayFields(*doc, r); !st) return Fail(st.error());
  return r;
}

}  // namespace pelorvane::config
