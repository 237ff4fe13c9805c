// The unprivileged system user the background relay service runs as: made
// by the install (useradd, no home, no login shell, its own group), removed
// by the uninstall only when it is the one an install made, and the drop of
// a root process to it (no supplementary groups, no capability, no new
// privileges through exec).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::platform {

inline constexpr std::string_view kServiceUserVar = "PELORVANE_SERVICE_USER";
inline constexpr std::string_view kDefaultServiceUser = "pelorvane-relay";
// The comment field that marks the user as the one an install made.
inline constexpr std::string_view kServiceUserComment = "Pelorvane relay service";

struct ServiceUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// kServiceUserVar when set to a valid name, else kDefaultServiceUser.
std::string ServiceUserName();

// The user, when it exists and is the service's own: a system user (not
// root) with the comment above. "service user NAME does not exist" when
// missing; a foreign user of that name is refused.
Result<ServiceUser> LookupServiceUser(std::string_view name);
// Makes the user when missing (as root); a foreign user of that name is refused.
Result<ServiceUser> EnsureServiceUser(std::string_view name);
// Removes the user when it is the service's own; nothing when missing.
Status RemoveServiceUser(std::string_view name);

// From root to user for good: supplementary groups dropped, real, effective
// and saved ids set, no new privileges; then checked (no way back to root,
// no capability left). A process that is not root already must be user.
Status DropToServiceUser(const ServiceUser& user);

// The effective capability mask of this process (CapEff of /proc/self/status).
Result<uint64_t> EffectiveCapabilities();

}  // namespace pelorvane::platform
