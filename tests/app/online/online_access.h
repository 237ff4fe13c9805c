// What the online route tests reach inside the App.
#pragma once

#include "app/transfer/transfer_fixture.h"
#include "online/session.h"

namespace pelorvane::app {

struct OnlineTestAccess {
  static void setPolicy(App& a, std::optional<common::TransferPolicy> p) {
    std::unique_lock lk(a.mu_);
    a.transferPolicy_.reset();
    a.applyTransferPolicyLocked(p);
  }
  static void applyPolicy(App& a, std::optional<common::TransferPolicy> p) {
    std::unique_lock lk(a.mu_);
    a.applyTransferPolicyLocked(p);
  }
  static void setDSN(App& a, std::string dsn) {
    std::unique_lock lk(a.mu_);
    a.pgDSN_ = std::move(dsn);
  }
  static void setClientID(App& a, std::string id) {
    std::unique_lock lk(a.mu_);
    a.clientID_ = std::move(id);
  }
  static void setStoragePath(App& a, std::filesystem::path p) {
    std::unique_lock lk(a.mu_);
    a.storagePath_ = std::move(p);
  }
  static void setOnlineRoutes(App& a, std::shared_ptr<OnlineRoutes> r) { a.services_.online = std::move(r); }
  // Before any stage runs.
  static void setPartStores(App& a, OnlinePartStores s) { a.opts_.onlinePartStores = std::move(s); }
  static bool deliveryLookupRunning(App& a) { return a.onlineDeliveryLookup_.load(); }
  static std::shared_ptr<online::OnlinePolicySession> downloadSession(App& a) {
    std::unique_lock lk(a.mu_);
    return a.newOnlinePolicyDownloadLocked(1);
  }
  static std::shared_ptr<online::OnlinePolicySession> uploadSession(App& a, const std::string& id) {
    std::unique_lock lk(a.mu_);
    json request = {{"online_policy_version", 1.0}, {"online_session_id", id}};
    return a.newOnlinePolicyUploadLocked(common::JsonValue(request));
  }
  // The peer-relay stage's no-progress limit, and its registered attempts.
  static void setPeerRelayNoProgressLimit(App& a, Duration d) {
    std::unique_lock lk(a.mu_);
    a.peerRelayNoProgressLimit_ = d;
  }
  static size_t peerRelayAttempts(App& a) {
    std::shared_lock lk(a.mu_);
    return a.policyRelayAttempts_.size();
  }
};

}  // namespace pelorvane::app
