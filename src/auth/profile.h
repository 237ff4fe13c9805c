// The account profile: who owns an API key, as the profile query answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::auth {

inline constexpr std::string_view kProfilePath = "/api/pv/me/profile";
// Larger profile bodies are refused.
inline constexpr size_t kMaxProfileBodyBytes = 65536;

struct Profile {
  std::string UserUID;   // "user_uid", never empty
  std::string Nickname;  // "nickname", may be empty
};

// A 200 answer's body: a JSON object with "code" exactly "ok" and "data"
// holding a non-empty "user_uid" (other keys are ignored). Anything else,
// and a body over kMaxProfileBodyBytes, is ErrVerifyUnavailable.
Result<Profile> ParseProfileResponse(std::string_view body);

}  // namespace pelorvane::auth
