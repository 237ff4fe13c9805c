// PostgreSQL refuses to run as root: as root, a cluster belongs to the
// postgres user and its programs run as that user (through runuser).
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorvane::testing {

inline constexpr const char* kPg15BinDir = "/usr/lib/postgresql/15/bin";

inline bool RunningAsRoot() { return ::geteuid() == 0; }

inline std::string RunuserPath() {
  for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// The command as the postgres user when we are root, else as ourselves.
inline std::vector<std::string> AsPostgres(std::vector<std::string> args) {
  if (!RunningAsRoot()) return args;
  std::vector<std::string> out = {RunuserPath(), "-u", "postgres", "--"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// Hands p to the postgres user when we are root (a link itself, never its target).
inline Status OwnByPostgres(const std::filesystem::path& p) {
  if (!RunningAsRoot()) return Ok();
  passwd* pw = ::getpwnam("postgres");
  if (!pw) return Fail("no postgres user");
  if (::lchown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Failf("chown {}: {}", p.string(), std::strerror(errno));
  return Ok();
}

// True when the PostgreSQL 15 programs (and as root runuser and the postgres user) are there.
inline bool Pg15Available() {
  for (const char* prog : {"initdb", "pg_ctl", "postgres"})
    if (::access((std::string(kPg15BinDir) + "/" + prog).c_str(), X_OK) != 0) return false;
  return !RunningAsRoot() || (!RunuserPath().empty() && ::getpwnam("postgres"));
}

}  // namespace pelorvane::testing
