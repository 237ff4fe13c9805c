// A private mount namespace whose /etc/hosts maps test host names to
// 127.0.0.1, so that a client resolves a test endpoint to loopback by name.
// Only a single-threaded process can enter one (unshare(CLONE_NEWNS)): tests
// enter it in a forked child. The namespace goes with the process.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace pelorvane::testing {

class PrivateHosts {
 public:
  // False (with the reason in *why) when the namespace or the bind mount
  // cannot be made here.
  static bool Enter(const std::vector<std::string>& names, std::string* why) {
    if (::unshare(CLONE_NEWNS) != 0) return fail(why, "unshare(CLONE_NEWNS) refused (needs root, one thread)");
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return fail(why, "cannot make the mounts private");
    char path[] = "/tmp/pv_hosts_XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return fail(why, "mkstemp failed");
    ::close(fd);
    {
      std::ofstream out(path, std::ios::trunc);
      out << "127.0.0.1 localhost\n::1 localhost\n";
      for (const auto& n : names) out << "127.0.0.1 " << n << "\n";
    }
    const bool bound = ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(path);  // the mount keeps the file
    if (!bound) return fail(why, "cannot bind /etc/hosts");
    return true;
  }

 private:
  static bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
  }
};

}  // namespace pelorvane::testing
