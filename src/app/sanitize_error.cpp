#include "app/sanitize_error.h"

#include <array>
#include <string_view>

#include "core/pgrelay/transfer_context.h"

namespace pelorvane::app {

// The database relay's size-limit error is the same value.
const Error& ErrNoUsableRouteYet = core::ErrPGSizeLimit;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::array<std::string_view, 7> kReasonCodes = {"peer_offline",      "peer_cancelled",      "user_cancelled",
                                                          "relay_node_left",   "p2p_stall_timeout",   "transfer_terminated",
                                                          "relay_pool_exhausted"};
constexpr std::array<std::string_view, 6> kDatabaseMarks = {"pq:", "PG ", "postgres", "sql:", "connection refused",
                                                            "relation \""};

}  // namespace

std::string SanitizeError(const Error& err) {
  if (!err) return "";
  if (errors::Is(err, ErrNoUsableRouteYet)) return ErrNoUsableRouteYet.Own();
  const std::string full = err.Message();
  const std::string_view msg = trimSpace(full);
  for (std::string_view code : kReasonCodes) {
    if (msg == code) return std::string(code);
  }
  if (msg == "transfer terminated") return "transfer_terminated";
  if (contains(msg, "invalid grant")) return "invalid_grant";
  if (contains(msg, "hash mismatch")) return "hash_mismatch";
  if (msg == "the receiver did not confirm the file") return "接收端未确认收到文件";
  if (contains(msg, "offline")) return "peer_offline";
  for (std::string_view mark : kDatabaseMarks) {
    if (contains(msg, mark)) return "暂时未能连接，请稍后重试";
  }
  if (contains(msg, "DSN")) return "连接尚未准备好，请稍后重试";
  if (contains(msg, "denied")) return "暂时未能连接，请稍后重试";
  if (contains(msg, "timeout")) return "连接等待超时，正在重试";
  return "传输失败，请稍后重试";
}

}  // namespace pelorvane::app
