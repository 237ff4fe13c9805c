// The plugin panel's bound operations: the status list with the snapshots'
// own keys, and the three actions (plugin ID, and the wish for the switch).
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/transport_plugin_snapshot.h"

namespace pelorvane::app {

namespace {

// Longest plugin ID the page may name.
constexpr size_t kMaxPluginIDBytes = 64;

Result<std::string> pluginIDArg(std::string_view op, const nlohmann::json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string() ||
      args[0].get_ref<const std::string&>().size() > kMaxPluginIDBytes)
    return Failf("{}: argument 1 must be a plugin id", op);
  return args[0].get<std::string>();
}

Result<std::string> nullOr(const Status& st) {
  if (!st) return Fail(st.error());
  return std::string("null");
}

}  // namespace

std::optional<Result<std::string>> App::callTransportPluginOperation(std::string_view op, const nlohmann::json& args) {
  if (op == "GetTransportPluginStatus") {
    auto list = common::EncodeTransportPluginSnapshots(services_.plugins->GetTransportPluginStatus());
    if (!list) return Fail(list.error());
    return *list;
  }
  if (op == "SetTransportPluginEnabled") {
    auto id = pluginIDArg(op, args);
    if (!id) return Fail(id.error());
    if (args.size() < 2 || !args[1].is_boolean())
      return Failf("{}: argument 2 must be a boolean", op);
    return nullOr(services_.plugins->SetTransportPluginEnabled(*id, args[1].get<bool>()));
  }
  if (op == "StopTransportPlugin" || op == "ResumeTransportPlugin") {
    auto id = pluginIDArg(op, args);
    if (!id) return Fail(id.error());
    return nullOr(op == "StopTransportPlugin" ? services_.plugins->StopTransportPlugin(*id)
                                              : services_.plugins->ResumeTransportPlugin(*id));
  }
  return std::nullopt;
}

}  // namespace pelorvane::app
