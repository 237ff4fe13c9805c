#include "app/sanitize_error.h"

#include <gtest/gtest.h>

namespace pelorvane::app {
namespace {

TEST(SanitizeError, FirstMatchWins) {
  struct Case {
    const char* rule;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no error", Error(), ""},
      {"the no-route error, also wrapped", Error::Wrap(ErrNoUsableRouteYet, "attempt 3"),
       "暂时未能连接，正在查找其他可用线路"},
      {"reason code with blanks", Error::New("  user_cancelled \n"), "user_cancelled"},
      {"every reason code", Error::New("relay_node_left"), "relay_node_left"},
      {"stall code", Error::New("p2p_stall_timeout"), "p2p_stall_timeout"},
      {"spelled-out termination", Error::New("transfer terminated"), "transfer_terminated"},
      {"grant", Error::New("mysql: invalid grant for user"), "invalid_grant"},
      {"digest", Error::New("verify: hash mismatch"), "hash_mismatch"},
      {"an upload nobody confirmed", Error::New("the receiver did not confirm the file"), "接收端未确认收到文件"},
      {"offline beats the database", Error::New("pq: peer went offline"), "peer_offline"},
      {"database before timeout", Error::New("pq: canceling statement due to timeout"), "暂时未能连接，请稍后重试"},
      {"PG with a blank", Error::New("PG connect failed"), "暂时未能连接，请稍后重试"},
      {"driver relation", Error::New(R"(relation "chunks" does not exist)"), "暂时未能连接，请稍后重试"},
      {"refused", Error::New("dial tcp: connection refused"), "暂时未能连接，请稍后重试"},
      {"DSN", Error::New("missing DSN"), "连接尚未准备好，请稍后重试"},
      {"denied", Error::New("cloud resource denied"), "暂时未能连接，请稍后重试"},
      {"timeout", Error::New("i/o timeout"), "连接等待超时，正在重试"},
      {"case-sensitive tests", Error::New("TIMEOUT while Offline"), "传输失败，请稍后重试"},
      {"anything else", Error::New("disk full"), "传输失败，请稍后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeError(c.err), c.want) << c.rule;
}

}  // namespace
}  // namespace pelorvane::app
