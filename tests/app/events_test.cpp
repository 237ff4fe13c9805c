#include <gtest/gtest.h>

#include "app/events.h"

namespace pelorvane::app {
namespace {

TEST(EventData, ThePageGetsTheValueItself) {
  struct Case {
    const char* values;
    const char* data;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"([[{"id":"o","fileName":"a","fileSize":3}]])", R"([{"id":"o","fileName":"a","fileSize":3}])"},
           {R"(["信令服务器连接失败"])", R"("信令服务器连接失败")"},
           {"[0]", "0"},
           {"[]", "null"},
           {"[1,2]", "[1,2]"},
           {R"({"k":1})", R"({"k":1})"},
           {"not json", "not json"},
       }) {
    EXPECT_EQ(EventDataFromValues(c.values), c.data) << c.values;
  }
}

}  // namespace
}  // namespace pelorvane::app
