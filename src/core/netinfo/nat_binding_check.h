// The binding test of NAT type detection: a Binding from one UDP socket to a
// STUN server, then from the same socket to a second server address (the
// answer's OTHER-ADDRESS, else another server of the run), comparing the
// mapped addresses as RFC 5780 describes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

inline constexpr std::string_view kNATOpenInternet = "开放网络 (Open Internet)";
inline constexpr std::string_view kNATSymmetric = "对称NAT (Symmetric NAT)";
inline constexpr std::string_view kNATCone = "锥型NAT (Cone NAT)";
inline constexpr std::string_view kNATRestricted = "受限NAT (Restricted NAT)";
inline constexpr std::string_view kNATUnknown = "Unknown";

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
bool IsPrivateAddress(const webrtc::IpAddress& ip);

struct BindingCheckOptions {
  Duration dialTimeout = std::chrono::seconds(5);  // name resolution and socket
  Duration readTimeout = std::chrono::seconds(5);  // from the socket's opening
};

// The label of one binding test against server ("host:port"). alternates are
// the run's other servers, asked in order for a second address when the
// answer names no OTHER-ADDRESS. Errors in order: "连接STUN服务器失败: %v",
// "发送STUN请求失败: %v", "读取STUN响应失败: %v", "STUN响应数据不完整",
// "无效的STUN响应类型", "无效的Magic Cookie", "解析映射地址失败: %v". Nothing
// of the second exchange fails the test.
Result<std::string> CheckNATTypeRFC5780(const Context& ctx, std::string_view server,
                                        const std::vector<std::string>& alternates = {},
                                        const BindingCheckOptions& options = {});

}  // namespace pelorvane::core
