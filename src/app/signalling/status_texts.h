// The texts of the status line (App::globalStatusText in
// signalling/app_room.cpp): the signalling part before the room connects,
// and the transfer part while no transfer runs.
#pragma once

#include <string_view>

namespace pelorvane::app {

inline constexpr std::string_view kStatusDisconnected = "🔴 未连接";
inline constexpr std::string_view kStatusIdle = "空闲";

}  // namespace pelorvane::app
