// Test double of the account console's offline API on a product server
// double: room bindings, deliveries with their claims, grants and progress
// reports, and transfer requests with their reviews. Every answer can be
// scripted; calls are recorded by the server (RequestsTo).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "support/product_server.h"

namespace pelorvane::testing {

class MariaDbServer;
class TransferServiceDouble;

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

  // POST "deliveries/<id>/upload", ".../upload/parts/<n>" and
  // ".../upload/complete": a multipart upload into store's bucket host, the
  // size taken from the listed delivery. The plan lists the parts store
  // holds; a part call gives that part's URL, signed for 200 s; the
  // completion (409 while a part is missing) hands the parts joined in
  // order to complete, whose answer is the status ("ready" when it is empty).
  struct Uploads {
    TransferServiceDouble* store = nullptr;
    int64_t partSize = 256 << 10;
    std::function<std::string(const std::string& id, const std::string& content)> complete;
  };
  void ServeUploads(Uploads u);

  // Calls of a path below the prefix (e.g. "deliveries/d-1/claim").
  size_t Count(const std::string& suffix) const;

 private:
  struct State;
  ProductServer& server_;
  std::shared_ptr<State> state_;
};

// Writes content as the rows (idx from 0, data, lower-case hex SHA-256
// digest) of table, chunkBytes each, as a delivery's chunks are served.
Status StoreOfflineChunks(const MariaDbServer& db, const std::string& table, std::string_view content,
                          int64_t chunkBytes);

}  // namespace pelorvane::testing
