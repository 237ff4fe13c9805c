// Debian's miniupnpd as the home router of a NAT lab: started in the NAT's
// network namespace with a configuration of its own (a temporary folder,
// never the system's), answering NAT-PMP and UPnP IGD on the inside
// address and forwarding through an nftables table of its own ("pvlab").
// What the router holds is read back from that table.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorvane::testing {

struct MiniUPnPdOptions {
  std::string netns;         // the NAT's namespace
  std::string insideIf = "in", outsideIf = "out";
  std::string lanSubnet = "192.168.77.0/24";
  bool natpmp = true;
  bool upnp = true;
  bool igdv1 = false;  // describe itself as IGD version 1 (else version 2)
};

class MiniUPnPd {
 public:
  // Installed by scripts/setup for the tests (with nft).
  static bool Available();
  // nullptr with the reason in *why when it cannot start.
  static std::unique_ptr<MiniUPnPd> Start(const MiniUPnPdOptions& o, std::string* why);
  ~MiniUPnPd();  // stops the router and removes its table
  MiniUPnPd(const MiniUPnPd&) = delete;
  MiniUPnPd& operator=(const MiniUPnPd&) = delete;

  // Ends the router at once, as a crash or power cut would; its table and
  // the forwards in it stay.
  void Kill();
  // The forwards of the table, "TCP 4001 -> 192.168.77.2:4001", sorted.
  std::vector<std::string> Forwards() const;
  std::string Log() const;

 private:
  MiniUPnPd() = default;
  MiniUPnPdOptions o_;
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace pelorvane::testing
