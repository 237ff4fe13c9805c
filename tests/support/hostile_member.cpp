#include "support/hostile_member.h"

#include <nlohmann/json.hpp>

namespace pelorvane::testing {

std::unique_ptr<HostileMember> HostileMember::Join(const std::string& hostPort, std::string room, std::string id,
                                                   std::string* why,
                                                   std::function<void(const std::string&)> onFrame) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return nullptr;
  };
  websocket::DialOptions o;
  o.handshakeTimeout = std::chrono::seconds(10);
  auto conn = websocket::Conn::Dial(Context::Background(), "ws://" + hostPort + "/ws", o);
  if (!conn) return fail("dial: " + conn.error().Message());
  std::unique_ptr<HostileMember> m(new HostileMember());
  m->room_ = std::move(room);
  m->id_ = std::move(id);
  m->conn_ = std::move(*conn);
  m->reader_ = std::thread([raw = m.get(), onFrame = std::move(onFrame)] {
    for (auto msg = raw->conn_->Read(); msg; msg = raw->conn_->Read()) {
      raw->received_++;
      if (onFrame) onFrame(msg->data);
    }
  });
  if (!m->Send(m->Frame("join", nlohmann::json::object()))) return fail("join not written");
  return m;
}

HostileMember::~HostileMember() {
  if (conn_) conn_->Close();
  if (reader_.joinable()) reader_.join();
}

std::string HostileMember::Frame(std::string_view type, const nlohmann::json& payload) const {
  common::SignalMessage m{std::string(type), room_, id_, common::JsonValue(payload)};
  return common::EncodeSignalMessage(m).value_or("");
}

bool HostileMember::Send(std::string_view text) {
  if (!conn_->WriteText(text)) return false;
  sent_++;
  return true;
}

bool HostileMember::Flood(size_t n, const std::function<std::string(size_t)>& frame, size_t ratePerSecond) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (!Send(frame(i))) return false;
    // Paced in steps of 100 frames: never ahead of the rate.
    if (ratePerSecond && (i + 1) % 100 == 0) {
      auto due = start + std::chrono::microseconds((i + 1) * 1000000 / ratePerSecond);
      std::this_thread::sleep_until(due);
    }
  }
  return true;
}

}  // namespace pelorvane::testing
