/*
 * Decodes the payloads carried in signalling messages and checks those that have rules of their
 * own. The codec tables tie record fields to their wire keys; the Parse functions sort out the
 * JSON kind first, let DecodeJson fill a fresh record through those tables, and then apply length,
 * text or dependency checks. An error returns at once, so a failed parse hands out no record.
 * Records without a Parse function here have only their table.
 */
#include "common/signal_payloads.h"

#include "base/utf8.h"
#include "common/record_codec.h"

namespace pelorvane::common {

const Error ErrNameInvalidUTF8 = Error::New("名称格式无效");
const Error ErrNameControlChar = Error::New("名称不能包含控制字符");
const Error ErrNameTooLong = Error::New("名称过长");
const Error ErrMissingDeviceProfile = Error::New("缺少设备资料");
const Error ErrInvalidHostname = Error::New("计算机名称格式无效");
const Error ErrInvalidDisplayName = Error::New("展示名称格式无效");
const Error ErrInvalidTaskTermination = Error::New("invalid task termination");
const Error ErrInvalidTaskTerminationReceipt = Error::New("invalid task termination receipt");
const Error ErrTaskTerminationNeedsIdentity = Error::New("task termination receipt requires an identity");
const Error ErrNilNATProfile = Error::New("nil nat profile payload");

// The codec of TransferPolicy is defined in transfer_policy.cpp; this declaration lets the table
// of SignalConfigPayload below use it for its transfer_policy field.
PV_RECORD_CODEC_DECL(TransferPolicy);

// TURN is left out when its three fields are all empty.
bool isZero(const TURNServerConfig& t) { return t.urls.empty() && t.username.empty() && t.credential.empty(); }

// In these tables an F key is always written, while an Opt key is left out when its value is
// empty, so moving a field from one to the other changes the wire form.
PV_RECORD_CODEC(DeviceProfilePayload,  //
                F("hostname", &DeviceProfilePayload::hostname),
                F("display_name", &DeviceProfilePayload::display_name))

PV_RECORD_CODEC(PTCPConfigEnvelope,  //
                F("v", &PTCPConfigEnvelope::v), F("key", &PTCPConfigEnvelope::key),
                F("salt", &PTCPConfigEnvelope::salt), F("ciphertext", &PTCPConfigEnvelope::ciphertext))

PV_RECORD_CODEC(TURNServerConfig,  //
                Opt("urls", &TURNServerConfig::urls), Opt("username", &TURNServerConfig::username),
                Opt("credential", &TURNServerConfig::credential))

namespace {
// ptcp_config is decoded on its own: a malformed envelope stays absent and
// does not fail the rest of the configuration.
codec::Field<SignalConfigPayload> ptcpConfigField() {
  // Only the read step is replaced; the rest of the field stays as Opt made it.
  auto f = codec::Opt("ptcp_config", &SignalConfigPayload::ptcp_config);
  f.read = [](const nlohmann::json& v, SignalConfigPayload& r, codec::DecodeState& outer) {
    // Clearing first means that null or a malformed envelope also removes a value the record held
    // before.
    r.ptcp_config.reset();
    if (v.is_null()) return;
    // Errors of the envelope collect in a state of their own and are dropped with it; written to
    // outer, they would fail the whole configuration. The strict flag is carried over so that the
    // envelope is read under the same mode as the rest.
    codec::DecodeState st;
    st.strict = outer.strict;
    PTCPConfigEnvelope env;
    readValue(v, env, st, "ptcp_config");
    // env is moved in only after a read without errors, so a half-read envelope is not stored. The
    // separate object test leaves the field absent for a value such as 5, whatever readValue
    // reports for it.
    if (!st.first && v.is_object()) r.ptcp_config = std::move(env);
  };
  return f;
}
}  // namespace

// pg_dsn has no entry here, which is what keeps this secret out of encoded configurations and
// stops a payload from setting it.
PV_RECORD_CODEC(SignalConfigPayload,  //
                Opt("adaptive_path_version", &SignalConfigPayload::adaptive_path_version), ptcpConfigField(),
                Opt("turn", &SignalConfigPayload::turn),
                Opt("transport_plugins", &SignalConfigPayload::transport_plugins),
                Opt("transfer_policy", &SignalConfigPayload::transfer_policy),
                Opt("transfer_policy_only", &SignalConfigPayload::transfer_policy_only),
                Opt("file_route_version", &SignalConfigPayload::file_route_version))

PV_RECORD_CODEC(TaskTerminationPayload,  //
                F("task_id", &TaskTerminationPayload::task_id), Opt("offer_id", &TaskTerminationPayload::offer_id),
                Opt("target_client_id", &TaskTerminationPayload::target_client_id),
                Opt("reason", &TaskTerminationPayload::reason),
                Opt("notification_id", &TaskTerminationPayload::notification_id),
                Opt("ack", &TaskTerminationPayload::ack))

PV_RECORD_CODEC(NATProfilePayload,  //
                F("sender_id", &NATProfilePayload::sender_id), F("nat_type", &NATProfilePayload::nat_type),
                F("base_port", &NATProfilePayload::base_port), F("step", &NATProfilePayload::step),
                Opt("public_ip", &NATProfilePayload::public_ip), Opt("probed_at", &NATProfilePayload::probed_at),
                Opt("target_client_id", &NATProfilePayload::target_client_id),
                Opt("session_id", &NATProfilePayload::session_id),
                Opt("target_session_id", &NATProfilePayload::target_session_id),
                Opt("generation", &NATProfilePayload::generation),
                Opt("sample_count", &NATProfilePayload::sample_count),
                Opt("confidence", &NATProfilePayload::confidence), Opt("local_port", &NATProfilePayload::local_port))

PV_RECORD_CODEC(PortMappingPayload,  //
                F("enabled", &PortMappingPayload::enabled), Opt("protocols", &PortMappingPayload::protocols),
                Opt("note", &PortMappingPayload::note))

PV_RECORD_CODEC(P2PAdvertisePayload,  //
                F("peer_id", &P2PAdvertisePayload::peer_id), F("addrs", &P2PAdvertisePayload::addrs),
                F("can_relay", &P2PAdvertisePayload::can_relay), F("relay_score", &P2PAdvertisePayload::relay_score),
                Opt("max_slots", &P2PAdvertisePayload::max_slots), Opt("used_slots", &P2PAdvertisePayload::used_slots),
                Opt("reservation_ttl_seconds", &P2PAdvertisePayload::reservation_ttl_seconds),
                Opt("relay_opt_in", &P2PAdvertisePayload::relay_opt_in),
                Opt("allow_relay", &P2PAdvertisePayload::allow_relay),
                Opt("share_bandwidth", &P2PAdvertisePayload::share_bandwidth),
                Opt("share_bandwidth_mbps", &P2PAdvertisePayload::share_bandwidth_mbps),
                Opt("idle_bandwidth_mbps", &P2PAdvertisePayload::idle_bandwidth_mbps),
                Opt("active_bandwidth_mbps", &P2PAdvertisePayload::active_bandwidth_mbps),
                Opt("always_relay", &P2PAdvertisePayload::always_relay),
                Opt("relay_window_start", &P2PAdvertisePayload::relay_window_start),
                Opt("relay_window_end", &P2PAdvertisePayload::relay_window_end),
                Opt("relay_type", &P2PAdvertisePayload::relay_type),
                Opt("relay_listen_addr", &P2PAdvertisePayload::relay_listen_addr),
                F("nat_type", &P2PAdvertisePayload::nat_type), F("reachable", &P2PAdvertisePayload::reachable),
                F("client_id", &P2PAdvertisePayload::client_id), F("group_key", &P2PAdvertisePayload::group_key),
                F("version", &P2PAdvertisePayload::version), F("advertise_at", &P2PAdvertisePayload::advertise_at),
                F("port_mapping", &P2PAdvertisePayload::port_mapping),
                Opt("race_token", &P2PAdvertisePayload::race_token))

PV_RECORD_CODEC(RelayAdmissionRequest,  //
                F("request_id", &RelayAdmissionRequest::request_id), F("node_id", &RelayAdmissionRequest::node_id),
                F("plugin_id", &RelayAdmissionRequest::plugin_id), F("session_id", &RelayAdmissionRequest::session_id),
                F("device_key", &RelayAdmissionRequest::device_key),
                Opt("node_public", &RelayAdmissionRequest::node_public), Opt("task_id", &RelayAdmissionRequest::task_id),
                Opt("offer_id", &RelayAdmissionRequest::offer_id), Opt("peer_id", &RelayAdmissionRequest::peer_id),
                Opt("probe", &RelayAdmissionRequest::probe))

PV_RECORD_CODEC(RelayAdmissionResponse,  //
                F("request_id", &RelayAdmissionResponse::request_id), F("node_id", &RelayAdmissionResponse::node_id),
                F("plugin_id", &RelayAdmissionResponse::plugin_id), F("client_id", &RelayAdmissionResponse::client_id),
                Opt("ticket", &RelayAdmissionResponse::ticket), Opt("expires_at", &RelayAdmissionResponse::expires_at),
                Opt("error", &RelayAdmissionResponse::error))

// ---------------------------------------------------------------- device profile

Result<std::string> NormalizeDeviceName(std::string_view name, size_t maxChars) {
  // Both tests look at the untrimmed name, so a trailing tab is refused with ErrNameControlChar
  // and not trimmed away.
  if (!utf8::Valid(name)) return Fail(ErrNameInvalidUTF8);
  if (utf8::ContainsControl(name)) return Fail(ErrNameControlChar);
  std::string_view trimmed = utf8::TrimSpace(name);
  // Counted in code points after trimming: with maxChars 128, 128 characters between two blanks
  // pass although the input has 130. A name made only of blanks comes back as an empty string
  // without an error.
  if (utf8::RuneCount(trimmed) > maxChars) return Fail(ErrNameTooLong);
  return std::string(trimmed);
}

Result<DeviceProfilePayload> ParseDeviceProfile(const JsonValue& payload) {
  const nlohmann::json& v = payload.get();
  if (v.is_null()) return Fail(ErrMissingDeviceProfile);
  if (!v.is_object()) return Fail(codec::typeError(v, "", "device profile object"));
  // The two keys must be present exactly so spelled, with text values.
  auto exactText = [&](const char* key) {
    // DecodeJson would also take a key such as "Hostname"; this lookup is exact, so that spelling
    // fails. A null or numeric value fails in the same way as an absent key.
    auto it = v.find(key);
    return it != v.end() && it->is_string();
  };
  if (!exactText("hostname")) return Fail(ErrInvalidHostname);
  if (!exactText("display_name")) return Fail(ErrInvalidDisplayName);
  DeviceProfilePayload rec;
  if (auto st = DecodeJson(v, rec); !st) return Fail(st.error());
  auto host = NormalizeDeviceName(rec.hostname, kMaxHostnameChars);
  if (!host) return Fail(host.error());
  auto display = NormalizeDeviceName(rec.display_name, kMaxDisplayNameChars);
  if (!display) return Fail(display.error());
  return DeviceProfilePayload{std::move(*host), std::move(*display)};
}

// ---------------------------------------------------------------- TURN

TURNServerConfig NormalizeTURNServerConfig(const TURNServerConfig& cfg) {
  // Works on a copy and keeps the order and duplicates of the URLs; entries that are empty after
  // trimming disappear, so the list " a ", " " becomes just "a".
  TURNServerConfig out;
  out.username = std::string(utf8::TrimSpace(cfg.username));
  out.credential = std::string(utf8::TrimSpace(cfg.credential));
  for (const auto& u : cfg.urls) {
    std::string_view t = utf8::TrimSpace(u);
    if (!t.empty()) out.urls.emplace_back(t);
  }
  return out;
}

// Normalising first makes blank text count as missing: a user name of one space becomes empty and
// the result is false.
bool TURNServerConfig::IsConfigured() const {
  TURNServerConfig n = NormalizeTURNServerConfig(*this);
  return !n.urls.empty() && !n.username.empty() && !n.credential.empty();
}

// Surrounding blanks and blank URLs make no difference, but the order of the URLs does, since the
// lists are compared element by element.
bool EqualTURNServerConfig(const TURNServerConfig& a, const TURNServerConfig& b) {
  return NormalizeTURNServerConfig(a) == NormalizeTURNServerConfig(b);
}

// ---------------------------------------------------------------- server configuration

Result<SignalConfigPayload> ParseSignalConfigPayload(const JsonValue& payload) {
  const nlohmann::json& v = payload.get();
  if (v.is_null() || v.is_string()) return SignalConfigPayload{};
  if (!v.is_object()) return Failf("unsupported signal config payload type {}", GenericTypeName(v));
  SignalConfigPayload cfg;
  if (auto st = DecodeJson(v, cfg); !st) return Fail(st.error());
  cfg.pg_dsn.clear();
  // Stored normalised, so a turn made only of blanks ends up equal to an absent one.
  cfg.turn = NormalizeTURNServerConfig(cfg.turn);
  return cfg;
}

// ---------------------------------------------------------------- task termination

Result<TaskTerminationPayload> ParseTaskTerminationPayload(const JsonValue& payload) {
  const nlohmann::json& v = payload.get();
  // Runs before decoding and covers the whole payload; reason has no limit of its own further
  // down, so this is its only bound.
  if (auto st = codec::checkEncodedSize(v, kMaxTaskTerminationBytes, ErrInvalidTaskTermination); !st)
    return Fail(st.error());
  TaskTerminationPayload rec;
  if (!DecodeJson(v, rec)) return Fail(ErrInvalidTaskTermination);
  // Limits are in bytes, not characters, and inclusive: a task_id of 256 bytes passes and one of
  // 257 fails. task_id is required, the other two may be empty.
  if (rec.task_id.empty() || rec.task_id.size() > 256 || rec.offer_id.size() > 256 ||
      rec.target_client_id.size() > 128)
    return Fail(ErrInvalidTaskTermination);
  if (!rec.notification_id.empty()) {
    // When present, the id must be 32 hexadecimal digits, that is 16 bytes; the length is tested
    // before the digits.
    if (rec.notification_id.size() != 32 || !HexDecode(rec.notification_id))
      return Fail(ErrInvalidTaskTerminationReceipt);
  }
  // An acknowledgement has to name the notification it answers; with ack false the id may be
  // missing.
  if (rec.ack && rec.notification_id.empty()) return Fail(ErrTaskTerminationNeedsIdentity);
  return rec;
}

// ---------------------------------------------------------------- NAT profile

Result<NATProfilePayload> ParseNATProfilePayload(const NATProfilePayload& record) { return record; }

Result<NATProfilePayload> ParseNATProfilePayload(const JsonValue& value) {
  const nlohmann::json& v = value.get();
  NATProfilePayload rec;
  if (v.is_null()) return Fail(ErrNilNATProfile);
  if (v.is_object()) {
    if (auto st = DecodeJson(v, rec); !st) return Fail(st.error());
    return rec;
  }
  if (v.is_string()) {
    // JSON nested in a string is bounded by kMaxNATProfileTextBytes, while an object is decoded
    // directly with no size test in this function. A syntax error comes back as the parser reports
    // it.
    auto parsed = ParseJson(v.get_ref<const std::string&>(), kMaxNATProfileTextBytes);
    if (!parsed) return Fail(parsed.error());
    if (auto st = DecodeJson(*parsed, rec); !st) return Fail(st.error());
    return rec;
  }
  return Failf("unsupported nat profile payload type {}", GenericTypeName(v));
}

}  // namespace pelorvane::common
