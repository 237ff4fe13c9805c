// Test double of the account console's offline API on a product server
// double: room bindings, deliveries with their claims, grants and progress
// reports, and transfer requests with their reviews. Every answer can be
// scripted; calls are recorded by the server (RequestsTo).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/product_server.h"

namespace pelorvane::testing {

class OfflineAPI {
 public:
  static constexpr const char* kPrefix = "/api/pv/offline/";

  // Registers the offline routes on server (https).
  explicit OfflineAPI(ProductServer& server);

  // POST "bindings": {"status": status} ("bound" unless set).
  void SetBindStatus(std::string status);
  // The bodies of the binding redemptions received.
  std::vector<nlohmann::json> Bindings() const;

  // GET "deliveries": this list (null unless set).
  void SetDeliveries(nlohmann::json list);
  // POST "deliveries/<id>/download": fn(id) as the grant.
  void SetGrant(std::function<nlohmann::json(const std::string& id)> fn);
  // POST "deliveries/<id>/download/progress": {"status": fn(body)}
  // ("downloading", or "completed" for a body with "sha256", unless set).
  void SetProgress(std::function<std::string(const nlohmann::json& body)> fn);

  // GET "requests?roomKey=": this list.
  void SetRequests(nlohmann::json list);
  // POST "requests": fn(body) (the body with an "id" and status "pending" unless set).
  void SetCreate(std::function<nlohmann::json(const nlohmann::json& body)> fn);
  // POST "requests/<id>/approve" and "/reject": the listed request with its
  // new status; their bodies are recorded.
  std::vector<std::pair<std::string, nlohmann::json>> Reviews() const;

  // Calls of a path below the prefix (e.g. "deliveries/d-1/claim").
  size_t Count(const std::string& suffix) const;

 private:
  struct State;
  ProductServer& server_;
  std::shared_ptr<State> state_;
};

}  // namespace pelorvane::testing
