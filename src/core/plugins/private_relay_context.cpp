/*
 * Attaches four kinds of values to a Context and reads them back, each stored under the address of
 * its own constant, so a key's identity matters and its contents do not. Each With function
 * returns a context made from its parent, and the matching reader looks the value up by the same
 * address and type. An absent value reads as null, an empty string, false or nullopt.
 */
#include "core/plugins/private_relay_context.h"

namespace pelorvane::core {

const int kRelayAdmissionScopeKey = 0;

namespace {

struct NodeKey {};
struct ProbeKey {};
struct GenerationKey {};
const NodeKey kNodeKey{};
const ProbeKey kProbeKey{};
const GenerationKey kGenerationKey{};

struct NodeValue {
  std::string id;
};
struct ProbeValue {};
struct GenerationValue {
  uint64_t generation = 0;
};

}  // namespace

Context WithRelayAdmissionScope(const Context& parent, common::RelayAdmissionRequest scope) {
  // Copies the four IDs alone, so anything else the caller filled in is dropped here.
  common::RelayAdmissionRequest s;
  s.session_id = std::move(scope.session_id);
  s.task_id = std::move(scope.task_id);
  s.offer_id = std::move(scope.offer_id);
  s.peer_id = std::move(scope.peer_id);
  return WithValue(parent, &kRelayAdmissionScopeKey, std::move(s));
}

Context WithTransportPluginNode(const Context& parent, std::string_view nodeID) {
  return WithValue(parent, &kNodeKey, NodeValue{std::string(nodeID)});
}

Context WithStartupProbe(const Context& parent) { return WithValue(parent, &kProbeKey, ProbeValue{}); }

Context WithStartupProbeGeneration(const Context& parent, uint64_t generation) {
  return WithValue(parent, &kGenerationKey, GenerationValue{generation});
}

const common::RelayAdmissionRequest* RelayAdmissionScope(const Context& ctx) {
  return ctx.Value<common::RelayAdmissionRequest>(&kRelayAdmissionScopeKey);
}

std::string TransportPluginNode(const Context& ctx) {
  const auto* v = ctx.Value<NodeValue>(&kNodeKey);
  return v ? v->id : std::string();
}

bool IsStartupProbe(const Context& ctx) { return ctx.Value<ProbeValue>(&kProbeKey) != nullptr; }

// An attached generation of 0 stays distinct from none, which matters because records start at
// generation 0.
std::optional<uint64_t> StartupProbeGeneration(const Context& ctx) {
  const auto* v = ctx.Value<GenerationValue>(&kGenerationKey);
  if (!v) return std::nullopt;
  return v->generation;
}

}  // namespace pelorvane::core
