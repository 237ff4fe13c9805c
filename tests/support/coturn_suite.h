// A test suite whose tests share one coturn server, started for the suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/coturn_server.h"

namespace pelorvane::testing {

class CoturnSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = CoturnServer::Start({}, &why);
    ASSERT_NE(server_, nullptr) << why;
  }
  static void TearDownTestSuite() { server_.reset(); }
  inline static std::unique_ptr<CoturnServer> server_;
};

}  // namespace pelorvane::testing
