// The fixed errors of the account client and the installation identities,
// compared with errors::Is. The Chinese texts are shown to the user as they are.
#pragma once

#include "base/error.h"

namespace pelorvane::auth {

// The account origin was refused: a bad base URL, a request to another
// origin or host, or a redirect answer.
extern const Error ErrSecureConnection;  // "账号服务的安全连接不可用，请检查服务配置后重试"
// The account server could not be reached or understood.
extern const Error ErrVerifyUnavailable;  // "暂时无法验证登录，请检查网络后重试"
// The server rejected the key the profile query sent.
extern const Error ErrInvalidAPIKey;  // "API Key 无效，请检查后重试"
// A request sent with the stored key was answered 401.
extern const Error ErrSessionExpired;  // "auth: session expired (server returned 401)"
// The signed-in identity changed since the caller read the generation.
extern const Error ErrSessionChanged;  // "auth: session changed"
// An installation secret that exists but cannot be used.
extern const Error ErrOfflineUnavailable;  // "离线传输服务暂不可用"

// Offline requests.
extern const Error ErrOfflineSwitched;     // "离线身份不可用或已切换，请刷新后重试"
extern const Error ErrGuestUnreadable;     // "本机离线身份暂时无法读取，请检查用户目录后重试"
extern const Error ErrOfflineBadRequest;   // "请检查所选文件、接收人和有效期" (400, 422)
extern const Error ErrOfflineForbidden;    // "当前身份没有操作此文件或订单的权限" (403)
extern const Error ErrOfflineConflict;     // "文件或订单状态已变化，请刷新后重试" (409)
extern const Error ErrOfflineExpired;      // "有效期已结束，请刷新状态" (410)
extern const Error ErrOfflineRoomLimit;    // "房间已达到 10 GiB 或 100 个文件上限，可移除文件后再试" (507 "room_limit")
extern const Error ErrOfflineFull;         // "当前离线空间已满，请稍后再试" (other 507)

}  // namespace pelorvane::auth
