// What the online route tests reach inside the App.
#pragma once

#include "app/transfer/transfer_fixture.h"
#include "online/session.h"

namespace pelorvane::app {

// Lets tests set and read App internals that have no public way in. The setters write one field
// under the App's mutex where a running App may read it; the wiring of routes and part stores is
// done without it, before work starts. The session and adapter helpers return what the App itself
// builds, so tests exercise the real construction.
struct OnlineTestAccess {
  static void setPolicy(App& a, std::optional<common::TransferPolicy> p) {
    std::unique_lock lk(a.mu_);
    // Dropping the current policy first makes this a fresh start; applyPolicy keeps the old one in
    // place while the new one is applied.
    a.transferPolicy_.reset();
    a.onlineTransfer_->applyTransferPolicyLocked(p);
  }
  static void applyPolicy(App& a, std::optional<common::TransferPolicy> p) {
    std::unique_lock lk(a.mu_);
    a.onlineTransfer_->applyTransferPolicyLocked(p);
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
  static bool deliveryLookupRunning(App& a) { return a.onlineTransfer_->onlineDeliveryLookup_.load(); }
  static std::shared_ptr<online::OnlinePolicySession> downloadSession(App& a) {
    std::unique_lock lk(a.mu_);
    return a.onlineTransfer_->newOnlinePolicyDownloadLocked(1);
  }
  static std::shared_ptr<online::OnlinePolicySession> uploadSession(App& a, const std::string& id) {
    std::unique_lock lk(a.mu_);
    // The version is a floating-point JSON number, so the upload path is tested with 1.0 rather
    // than an integer.
    json request = {{"online_policy_version", 1.0}, {"online_session_id", id}};
    return a.onlineTransfer_->newOnlinePolicyUploadLocked(common::JsonValue(request));
  }
  // The peer-relay stage's no-progress limit, and its registered attempts.
  static void setPeerRelayNoProgressLimit(App& a, Duration d) {
    std::unique_lock lk(a.mu_);
    a.peerRelayNoProgressLimit_ = d;
  }
  // The channel registry's inputs and the adapters of an attempt.
  static void setAccountAPIBaseURL(App& a, std::string url) {
    std::unique_lock lk(a.mu_);
    // Edits a copy and swaps the pointer, so a holder of the earlier config sees no change.
    auto c = std::make_shared<config::AppConfig>(*a.appConfig_);
    c->AccountAPIBaseURL = std::move(url);
    a.appConfig_ = std::move(c);
  }
  static void setAdaptivePathVersion(App& a, int v) {
    std::unique_lock lk(a.mu_);
    a.adaptivePathVersion_ = v;
  }
  static std::map<std::string, online::OnlineChannelAdapter> channelAdapters(App& a, const TaskRef& t) {
    return a.onlineChannelAdapters(t);
  }
  static void setChannelAdapters(App& a,
                                 std::function<std::map<std::string, online::OnlineChannelAdapter>(const TaskRef&)> f) {
    std::unique_lock lk(a.mu_);
    a.onlineChannelAdapterSource_ = std::move(f);
  }
  // The mutex is exclusive and not recursive: let the returned lock go before calling another
  // helper that takes it.
  static std::unique_lock<std::shared_mutex> lock(App& a) { return std::unique_lock(a.mu_); }
  static size_t peerRelayAttempts(App& a) {
    std::shared_lock lk(a.mu_);
    return a.policyRelayAttempts_.size();
  }
};

}  // namespace pelorvane::app
