// The user-facing or reason-code form of a transfer error.
#pragma once

#include <string>

#include "base/error.h"

namespace pelorvane::app {

// The attempt loop's error for a transfer that found no usable route yet:
// "暂时未能连接，正在查找其他可用线路" (the database relay's size-limit
// error, core::ErrPGSizeLimit).
extern const Error& ErrNoUsableRouteYet;

// First match wins: reason codes pass through; database, "DSN", "denied" and
// "timeout" failures become short Chinese texts; anything else
// "传输失败，请稍后重试". An empty error gives "".
std::string SanitizeError(const Error& err);

}  // namespace pelorvane::app
