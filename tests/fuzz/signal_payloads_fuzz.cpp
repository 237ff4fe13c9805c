// Every payload parser on one generic payload: none may crash, loop or accept
// what its own validator refuses; accepted records write and read back.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "common/adaptive_path.h"
#include "common/relay_payloads.h"
#include "common/signal_payloads.h"
#include "common/transfer_policy.h"
#include "core/p2p/p2p_signal.h"
#include "core/signal/ptcp_config_session.h"
#include "core/startup/startup_gate.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::common;

namespace {

// R must be default-constructible and comparable with ==. A value that DecodeJson refuses ends the
// check quietly; once accepted, every later step has to succeed.
template <class R>
void decodeAndRewrite(const nlohmann::json& v) {
  R rec;
  if (!DecodeJson(v, rec)) return;
  auto text = EncodeJson(rec);
  FUZZ_CHECK(text.has_value());
  auto parsed = ParseJson(*text, text->size());
  FUZZ_CHECK(parsed.has_value());
  // Decoding into a fresh record matters: a member lost in writing would keep its old value in rec
  // and go unnoticed.
  R back;
  FUZZ_CHECK(DecodeJson(*parsed, back).has_value());
  FUZZ_CHECK(back == rec);
}

// The session is built and given its offer on the first call, then shared by all later inputs in
// the process and never deleted. Whatever Open changes in it therefore carries over to the next
// input.
core::PTCPConfigSession& session() {
  static core::PTCPConfigSession* s = [] {
    auto* p = new core::PTCPConfigSession();
    p->offer({"join", "room", "client", {}});
    return p;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Plain-text validators on the raw input.
  (void)NormalizeDeviceName(text, kMaxDisplayNameChars);
  (void)ValidPublicBusinessName(text);
  // The split is at the first newline, so "a\nb\nc" gives "a" and "b\nc". For "ab\n", cut + 1
  // equals the length, which substr allows, and the second part is empty.
  size_t cut = text.find('\n');
  if (cut != std::string_view::npos) (void)ValidStoragePair(text.substr(0, cut), text.substr(cut + 1));

  // Text that is not JSON within 65536 bytes stops here, after the plain-text validators have run.
  auto parsed = ParseJson(text, 1 << 16);
  if (!parsed) return 0;
  JsonValue payload(*parsed);

  if (auto cfg = ParseSignalConfigPayload(payload)) {
    // A config may be accepted with a policy that fails Validate, but such a policy must then
    // report both PG and Pion as disabled.
    if (cfg->transfer_policy) {
      bool valid = cfg->transfer_policy->Validate().has_value();
      if (!valid) FUZZ_CHECK(!cfg->transfer_policy->PGEnabled() && !cfg->transfer_policy->PionEnabled());
    }
    // Room and client repeat the strings given to offer, so a mismatch in those names is not what
    // keeps the result empty.
    FUZZ_CHECK(session().Open(cfg->ptcp_config, "room", "client").empty());
  }
  (void)ParseDeviceProfile(payload);
  if (auto term = ParseTaskTerminationPayload(payload)) {
    FUZZ_CHECK(!term->task_id.empty() && term->task_id.size() <= 256);
    // Only an ack needs the 32-character notification id; without ack its length is not checked.
    FUZZ_CHECK(!term->ack || term->notification_id.size() == 32);
  }
  (void)ParseNATProfilePayload(payload);
  if (auto ap = ParseAdaptivePathPayload(payload)) {
    FUZZ_CHECK(ap->Validate().has_value());
    auto rewritten = EncodeJson(*ap);
    FUZZ_CHECK(rewritten.has_value());
    auto again = ParseAdaptivePathPayload(JsonValue(*ParseJson(*rewritten, rewritten->size())));
    // The rewritten text may be refused only with ErrAdaptiveTooLarge. Any other error, or a
    // record that differs, fails the check.
    FUZZ_CHECK(again ? *again == *ap : errors::Is(again.error(), ErrAdaptiveTooLarge));
  }

  // A remote candidate as an object, or as the JSON text inside a string.
  if (auto c = core::ParseICECandidatePayload(payload)) {
    auto back = core::ParseICECandidatePayload(JsonValue(nlohmann::json(core::SerializeICECandidatePayload(*c))));
    FUZZ_CHECK(back.has_value() && *back == *c);
  }
  (void)core::ParseSessionDescriptionPayload(payload);
  // A start-up phase of the task's peer: only its two phases, bounded waits.
  const core::StartupSignalScope scope{"room", "me", "peer", "task", "offer"};
  // Room and sender are the same strings as in the scope, which leaves the payload as the only
  // part that varies between inputs.
  if (auto sig = core::StartupSignalFor({"transport_plugin", "room", "peer", payload}, scope)) {
    FUZZ_CHECK(sig->phase == "startup_wait" || sig->phase == "startup_ready");
    FUZZ_CHECK(sig->waitSeconds >= 0 && sig->waitSeconds <= 90);
  }

  const nlohmann::json& v = *parsed;
  // Each record type tries the same parsed value on its own, so one refusal does not stop the
  // others.
  decodeAndRewrite<TransferPolicy>(v);
  decodeAndRewrite<P2PAdvertisePayload>(v);
  decodeAndRewrite<RelayReassignPayload>(v);
  decodeAndRewrite<RelayMissingBlocksPayload>(v);
  decodeAndRewrite<RelayProbeAssignPayload>(v);
  decodeAndRewrite<RelayTokenRefreshPayload>(v);
  decodeAndRewrite<RelayTunnelAssignPayload>(v);
  decodeAndRewrite<RelayPlanPayload>(v);
  decodeAndRewrite<RelayAdmissionResponse>(v);
  return 0;
}
