/*
 * Creates the session object for a transfer task, makes fresh session identifiers and reads the
 * identifier a request asks for. The request reader yields none for bad input instead of an error.
 */
#include "online/session.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelorvane::online {

Result<std::string> NewSessionID() {
  auto b = RandomBytes(16);
  if (!b) return Fail("transport session random generation failed");
  return HexEncode(*b);
}

std::shared_ptr<OnlinePolicySession> NewOnlinePolicySession(std::string id, const common::TransferPolicy* local,
                                                            std::string dsn, int64_t fileRouteVersion) {
  auto s = std::make_shared<OnlinePolicySession>();
  s->id = std::move(id);
  if (local) s->local = local->Clone();
  s->pgDSN = std::move(dsn);
  s->inbox = std::make_shared<Chan<OnlinePolicyControl>>(kInboxCapacity);
  // The default member initialisers create the reply channel, stops and secure state here; for
  // another version fileRoute stays empty.
  if (fileRouteVersion == 1) s->fileRoute = FileRouteControl{};
  return s;
}

std::optional<std::string> RequestedSessionID(const nlohmann::json& p) {
  if (!p.is_object()) return std::nullopt;
  auto v = p.find("online_policy_version");
  auto id = p.find("online_session_id");
  // The types are tested first because get on a value of the wrong type throws.
  if (v == p.end() || id == p.end() || !v->is_number() || !id->is_string()) return std::nullopt;
  if (v->get<double>() != 1.0) return std::nullopt;
  std::string s = id->get<std::string>();
  if (!ValidOnlineSession(s)) return std::nullopt;
  return s;
}

}  // namespace pelorvane::online
