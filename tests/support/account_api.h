// Test double of the account console's API on a product server double. The
// profile query answers a known key with its profile and any other key, or
// a request without one, with 401; a script replaces every answer (a hang,
// a cut body, an odd status). Requests are recorded by the server.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/product_server.h"

namespace pelorvane::testing {

class AccountAPI {
 public:
  // Registers the account routes on server.
  explicit AccountAPI(ProductServer& server);

  void AddKey(const std::string& key, std::string userUID, std::string nickname = {});
  // Every profile request gets r (nullopt: the keys answer again).
  void ScriptProfile(std::optional<ScriptedResponse> r);
  // The console's login page ("/login"): a page saying text.
  void ServeLoginPage(std::string text);
  // Profile requests received, with their headers.
  std::vector<RecordedRequest> ProfileRequests() const;

  // {"code":"ok","data":{"user_uid":...,"nickname":...}}, padded with a
  // "pad" member to exactly size bytes when size is given (and large enough).
  static std::string ProfileBody(const std::string& userUID, const std::string& nickname,
                                 std::optional<size_t> size = std::nullopt);

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, std::pair<std::string, std::string>> keys;
    std::optional<ScriptedResponse> script;
  };
  ProductServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelorvane::testing
