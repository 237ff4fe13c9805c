/*
 * Settles which runtime a plugin configuration runs under and, from that, which program versions
 * it accepts, and checks the shape of reported addresses. The version check and the public runtime
 * query share one lookup, so they agree on the runtime.
 */
#include "core/plugins/transport_plugin_config.h"

#include "common/transport_plugin_capability.h"

namespace pelorvane::core {

namespace {

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string_view withoutLeadingV(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return v;
}

// The built-in case comes first because it must win even when Runtime names the command-line
// tailcat.
std::string_view runtimeOf(const TransportPluginConfig& cfg) {
  if (cfg.Builtin && cfg.ID == common::kPluginTailcat) return kBuiltinTransportRuntime;
  if (!cfg.Runtime.empty()) return cfg.Runtime;
  if (cfg.ID == common::kPluginEtcat) return kEtcatRuntime;
  if (cfg.ID == common::kPluginTailcat) return kTailcatRuntime;
  return {};
}

}  // namespace

bool registrableTransportPluginRuntime(std::string_view runtime) {
  return runtime == kEtcatRuntime || runtime == kTailcatRuntime || runtime == kStreamRuntime;
}

std::string_view effectiveTransportPluginRuntime(const TransportPluginConfig& cfg) { return runtimeOf(cfg); }

// One leading "v" is ignored for the fixed versions: "v0.1.0" and "0.1.0" pass for etcat,
// "vv0.1.0" does not. A stream runtime takes 1 to 64 bytes of any text, and an unknown or empty
// runtime is refused.
bool transportPluginVersionSupported(const TransportPluginConfig& cfg) {
  const std::string_view runtime = runtimeOf(cfg);
  if (runtime == kEtcatRuntime) return withoutLeadingV(cfg.Version) == "0.1.0";
  if (runtime == kTailcatRuntime || runtime == kBuiltinTransportRuntime)
    return withoutLeadingV(cfg.Version) == "0.7.0";
  if (runtime == kStreamRuntime) return !cfg.Version.empty() && cfg.Version.size() <= 64;
  return false;
}

bool validTransportPluginAddress(std::string_view pluginID, std::string_view address) {
  if (address.size() < 24 || address.size() > 8192) return false;
  // The prefix counts towards the 24-byte minimum.
  const std::string_view prefix = pluginID == common::kPluginEtcat ? "etc2" : "tc";
  if (!address.starts_with(prefix)) return false;
  for (char c : address)
    if (!asciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool validStreamRuntimeAddress(std::string_view address) {
  if (address.size() < 24 || address.size() > 1024) return false;
  for (char c : address)
    if (!asciiAlnum(c) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace pelorvane::core
