/*
 * Turns the install settings into one command-line argument and back. Encoding trims the text
 * fields, validates the trimmed copy, writes compact JSON and wraps it in Base64; decoding undoes
 * this in reverse and ends with the same trimming and validation, so both ends apply one set of
 * rules. The relay fields travel as a HeadlessRelayConfig, whose own reader, writer and checks are
 * reused, while the owner and the three server settings are handled here. Size limits are tested
 * before each costlier step of decoding.
 */
#include "core/relayservice/bootstrap_payload.h"

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/utf8.h"

namespace pelorvane::core::relayservice {

const Error ErrBootstrapRelayNotEnabled =
    Error::New("relay must be explicitly enabled before installing the background service");
const Error ErrBootstrapGroupKey = Error::New("group_key must contain 1-128 letters or digits");
const Error ErrBootstrapOwnerSID = Error::New("owner_sid is required");
const Error ErrBootstrapTooLong = Error::New("bootstrap environment configuration is too long");
const Error ErrBootstrapTooLarge = Error::New("bootstrap payload is too large");

namespace {

std::string trimmed(const std::string& s) { return std::string(utf8::TrimSpace(s)); }

// Plain ASCII ranges are compared, so the result doesn't depend on the locale, and a UTF-8 letter
// such as "é" fails on its first byte. A key of 128 characters passes, one of 129 doesn't.
bool validGroupKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

BootstrapPayload BootstrapPayload::normalized() const {
  // Starting from a full copy carries the flags and numbers over unchanged; a new text field must
  // be added below or it stays untrimmed.
  BootstrapPayload p = *this;
  p.GroupKey = trimmed(GroupKey);
  p.RelayWindowStart = trimmed(RelayWindowStart);
  p.RelayWindowEnd = trimmed(RelayWindowEnd);
  p.OwnerSID = trimmed(OwnerSID);
  p.Environment = trimmed(Environment);
  p.ServerHost = trimmed(ServerHost);
  p.ReportURL = trimmed(ReportURL);
  return p;
}

config::HeadlessRelayConfig BootstrapPayload::RelayConfig() const {
  config::HeadlessRelayConfig r;
  r.GroupKey = GroupKey;
  r.RelayEnabled = RelayEnabled;
  r.RelayMaxSlots = RelayMaxSlots;
  r.RelayAlwaysRelay = RelayAlwaysRelay;
  r.RelayWindowStart = RelayWindowStart;
  r.RelayWindowEnd = RelayWindowEnd;
  r.RelayIdleBandwidthMbps = RelayIdleBandwidthMbps;
  r.RelayActiveBandwidthMbps = RelayActiveBandwidthMbps;
  return r;
}

// Mirror of RelayConfig(): a relay field added to one list but not the other would be lost while
// encoding or decoding. The owner and server fields are left as they were.
void BootstrapPayload::SetRelayConfig(const config::HeadlessRelayConfig& r) {
  GroupKey = r.GroupKey;
  RelayEnabled = r.RelayEnabled;
  RelayMaxSlots = r.RelayMaxSlots;
  RelayAlwaysRelay = r.RelayAlwaysRelay;
  RelayWindowStart = r.RelayWindowStart;
  RelayWindowEnd = r.RelayWindowEnd;
  RelayIdleBandwidthMbps = r.RelayIdleBandwidthMbps;
  RelayActiveBandwidthMbps = r.RelayActiveBandwidthMbps;
}

Status BootstrapPayload::Validate() const {
  const BootstrapPayload p = normalized();
  if (!p.RelayEnabled) return Fail(ErrBootstrapRelayNotEnabled);
  if (!validGroupKey(p.GroupKey)) return Fail(ErrBootstrapGroupKey);
  // Lengths here and below count bytes, not characters. An owner longer than 256 bytes gets the
  // same error as an empty one.
  if (p.OwnerSID.empty() || p.OwnerSID.size() > 256) return Fail(ErrBootstrapOwnerSID);
  if (p.Environment.size() > 128 || p.ServerHost.size() > 1024 || p.ReportURL.size() > 4096) {
    return Fail(ErrBootstrapTooLong);
  }
  // The group key is known to be set, so the relay checks start at the slots.
  return p.RelayConfig().Validate();
}

Result<std::string> EncodeBootstrapPayload(const BootstrapPayload& payload) {
  const BootstrapPayload p = payload.normalized();
  if (auto st = p.Validate(); !st) return Fail(st.error());
  JsonWriter w;
  w.BeginObject();
  config::WriteHeadlessRelayFields(w, p.RelayConfig());
  w.Field("owner_sid", p.OwnerSID);
  // An omitted key decodes to an empty string, so leaving it out loses nothing.
  if (!p.Environment.empty()) w.Field("environment", p.Environment);
  if (!p.ServerHost.empty()) w.Field("server_host", p.ServerHost);
  if (!p.ReportURL.empty()) w.Field("report_url", p.ReportURL);
  w.EndObject();
  auto json = w.Finish();
  if (!json) return Fail(json.error());
  if (json->size() > kMaxBootstrapPayloadJSONBytes) return Fail(ErrBootstrapTooLarge);
  return Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(json->data()), json->size()));
}

Result<BootstrapPayload> DecodeBootstrapPayload(std::string_view text) {
  text = utf8::TrimSpace(text);
  if (text.size() > kMaxBootstrapPayloadTextBytes) return Fail(ErrBootstrapTooLarge);
  auto raw = Base64Decode(text);
  if (!raw) return Fail(Error::Wrap(raw.error(), "decode bootstrap payload"));
  // The text limit alone doesn't settle this: 43,692 characters without padding are 10,923 groups
  // of four and decode to 32,769 bytes, one more than the JSON may have.
  if (raw->size() > kMaxBootstrapPayloadJSONBytes) return Fail(ErrBootstrapTooLarge);
  auto doc = ParseJson(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                       kMaxBootstrapPayloadJSONBytes);
  if (!doc) return Fail(Error::Wrap(doc.error(), "decode bootstrap payload"));
  if (!doc->is_object()) return Fail("decode bootstrap payload: expected an object");
  BootstrapPayload p;
  config::HeadlessRelayConfig relay;
  if (auto st = config::ReadHeadlessRelayFields(*doc, relay); !st)
    return Fail(Error::Wrap(st.error(), "decode bootstrap payload"));
  p.SetRelayConfig(relay);
  Error err;
  auto text_ = [&](std::string_view key, std::string& into) {
    // The first failure sticks and turns the later calls into no-ops, so one test after the last
    // field is enough. An absent key leaves its field empty, which for the owner is then refused
    // by Validate().
    if (err) return;
    auto v = GetOptionalString(*doc, key);
    if (!v) err = v.error();
    else if (*v) into = **v;
  };
  text_("owner_sid", p.OwnerSID);
  text_("environment", p.Environment);
  text_("server_host", p.ServerHost);
  text_("report_url", p.ReportURL);
  if (err) return Fail(Error::Wrap(err, "decode bootstrap payload"));
  p = p.normalized();
  if (auto st = p.Validate(); !st) return Fail(st.error());
  return p;
}

}  // namespace pelorvane::core::relayservice
