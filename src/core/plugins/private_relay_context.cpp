#include "core/plugins/private_relay_context.h"

namespace pelorvane::core {

const int kRelayAdmissionScopeKey = 0;

namespace {

struct NodeKey {};
struct ProbeKey {};
const NodeKey kNodeKey{};
const ProbeKey kProbeKey{};

struct NodeValue {
  std::string id;
};
struct ProbeValue {};

}  // namespace

Context WithRelayAdmissionScope(const Context& parent, common::RelayAdmissionRequest scope) {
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

const common::RelayAdmissionRequest* RelayAdmissionScope(const Context& ctx) {
  return ctx.Value<common::RelayAdmissionRequest>(&kRelayAdmissionScopeKey);
}

std::string TransportPluginNode(const Context& ctx) {
  const auto* v = ctx.Value<NodeValue>(&kNodeKey);
  return v ? v->id : std::string();
}

bool IsStartupProbe(const Context& ctx) { return ctx.Value<ProbeValue>(&kProbeKey) != nullptr; }

}  // namespace pelorvane::core
