// A hostile room member for tests: a raw WebSocket client of the signalling
// double that joins a room under its own id and then writes whatever frames
// a test scripts, paced to a rate. It reads what the room sends it (handing
// it to the test when asked), so that the double never holds a backlog for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "base/websocket_client.h"
#include "common/signal_message.h"

namespace pelorvane::testing {

class HostileMember {
 public:
  // Dials ws://hostPort/ws and joins room as id; nullptr (reason in *why) on failure.
  // onFrame, when given, gets the text of every frame the room sends it.
  static std::unique_ptr<HostileMember> Join(const std::string& hostPort, std::string room, std::string id,
                                             std::string* why = nullptr,
                                             std::function<void(const std::string&)> onFrame = nullptr);
  ~HostileMember();
  HostileMember(const HostileMember&) = delete;
  HostileMember& operator=(const HostileMember&) = delete;

  const std::string& id() const { return id_; }
  // The text of a message of this member (its own id and room).
  std::string Frame(std::string_view type, const nlohmann::json& payload) const;
  bool Send(std::string_view text);
  // Writes frame(i) for i in [0, n), at most ratePerSecond frames a second.
  // False at the first failed write.
  bool Flood(size_t n, const std::function<std::string(size_t)>& frame, size_t ratePerSecond = 10000);
  // Frames the room sent it, and frames it wrote, so far.
  size_t Received() const { return received_.load(); }
  size_t Sent() const { return sent_.load(); }

 private:
  HostileMember() = default;

  std::string room_, id_;
  std::unique_ptr<websocket::Conn> conn_;
  std::thread reader_;
  std::atomic<size_t> received_{0};
  std::atomic<size_t> sent_{0};
};

}  // namespace pelorvane::testing
