// The user texts of the task connection phases.
#pragma once

#include <string>
#include <string_view>

namespace pelorvane::app {

// The user text of a phase with its value ("开始第 3 次尝试"); unknown
// phases give "等待传输开始".
std::string ConnectionProductText(std::string_view phase, int value);

}  // namespace pelorvane::app
