/*
 * Builds two starting status entries, etcat and then tailcat, from one template in which just the
 * ID and the runtime differ, so no manager is needed.
 */
#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::core {

std::vector<TransportPluginSnapshot> FreshTransportPluginSnapshots() {
  auto fresh = [](std::string id, std::string runtime) {
    TransportPluginSnapshot s;
    s.ID = std::move(id);
    s.ProtocolVersion = 1;
    s.State = "disabled";
    s.Stage = "configuration";
    s.ActualPath = "unknown";
    s.Runtime = std::move(runtime);
    s.ControlAPI = 1;
    return s;
  };
  return {fresh("etcat", "etcat-cli-v1"), fresh("tailcat", "tailcat-cli-v1")};
}

}  // namespace pelorvane::core
