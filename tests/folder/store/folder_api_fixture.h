// The folder API double over https with its test CA, and a ServerClient
// that reaches it through a doer over the plain HTTP client (a 401 becomes
// the account client's session-expired error, as the account client does).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/auth_errors.h"
#include "base/http_client.h"
#include "folder/store/server_client.h"
#include "support/folder_api.h"
#include "support/product_server.h"

namespace pelorvane::folder::testing {

class SessionDoer : public HTTPDoer {
 public:
  explicit SessionDoer(http::ClientOptions o) : c_(std::move(o)) {}
  Result<http::Response> Do(const Context& ctx, const http::Request& req) override {
    auto resp = c_.Do(ctx, req);
    if (resp && resp->status == 401) return Fail(auth::ErrSessionExpired);
    return resp;
  }

 private:
  http::Client c_;
};

class FolderAPIFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = pelorvane::testing::ProductServer::Start(pelorvane::testing::ListenMode::Https, &why);
    ASSERT_TRUE(server) << why;
    api = std::make_unique<pelorvane::testing::FolderAPI>(*server);
    http::ClientOptions o;
    o.extraCAFile = server->caFile();
    o.noProxy = true;
    client = std::make_shared<ServerClient>(server->httpsURL("/"), std::make_shared<SessionDoer>(o),
                                            [this](std::string_view line) {
                                              std::lock_guard lk(logMu);
                                              logs.emplace_back(line);
                                            });
  }
  void TearDown() override {
    if (api) api->Release();
  }
  std::vector<std::string> Logs() {
    std::lock_guard lk(logMu);
    return logs;
  }

  std::unique_ptr<pelorvane::testing::ProductServer> server;
  std::unique_ptr<pelorvane::testing::FolderAPI> api;
  std::shared_ptr<ServerClient> client;
  std::mutex logMu;
  std::vector<std::string> logs;
};

}  // namespace pelorvane::folder::testing
