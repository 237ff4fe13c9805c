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

}  // namespace pelorvane::auth
