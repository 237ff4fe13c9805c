#include "config/upgrade_settings.h"

#include <cstdlib>

#include "base/encoding.h"
#include "config/app_config.h"
#include "config/deployment.h"

// The build setting (CMake cache variable PELORVANE_UPDATE_PUBLISHER_KEY),
// defined for this file only.
#ifndef PELORVANE_UPDATE_PUBLISHER_KEY
#define PELORVANE_UPDATE_PUBLISHER_KEY ""
#endif

namespace pelorvane::config {

std::string_view UpdatePublisherKeySetting() { return PELORVANE_UPDATE_PUBLISHER_KEY; }

namespace {

bool validKeyID(std::string_view id) {
  if (id.empty() || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

UpgradeConfig GetUpgradeConfig(const AppConfig* cfg) {
  UpgradeConfig c;
  const bool dev = cfg && IsDev(cfg);
  c.Channel = dev ? "dev" : "stable";
  c.CheckIntervalSec = dev ? 300 : 3600;
  return c;
}

std::optional<UpdatePublisherKey> ParseUpdatePublisherKey(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view id = text.substr(0, colon);
  std::string_view b64 = text.substr(colon + 1);
  if (!validKeyID(id) || b64.size() != 44) return std::nullopt;
  auto key = Base64Decode(b64);
  if (!key || key->size() != 32) return std::nullopt;
  // Only the canonical text: its re-encoding is the same.
  if (Base64Encode(*key) != b64) return std::nullopt;
  return UpdatePublisherKey{std::string(id), std::vector<uint8_t>(key->begin(), key->end())};
}

std::vector<UpdatePublisherKey> GetUpdatePublisherKeys(const AppConfig* cfg) {
  std::vector<UpdatePublisherKey> keys;
  if (auto k = ParseUpdatePublisherKey(UpdatePublisherKeySetting())) keys.push_back(std::move(*k));
  if (cfg && IsDev(cfg)) {
    const char* v = std::getenv(kTestUpdatePublisherKeyVar);
    if (auto k = ParseUpdatePublisherKey(v ? v : "")) keys.push_back(std::move(*k));
  }
  return keys;
}

bool GetAllowUnsignedUpdates(const AppConfig*) { return kAllowUnsignedUpdates; }

UpdatePackageOrigin GetUpdatePackageOrigin(const AppConfig* cfg) {
  return cfg && IsDev(cfg) ? UpdatePackageOrigin::LoopbackOnly : UpdatePackageOrigin::DownloadHost;
}

}  // namespace pelorvane::config
