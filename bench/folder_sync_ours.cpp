// Our clients' side of pv_folder_sync_bench, through the folder rig (not
// there yet: this side reports itself not run).
#include "folder_sync_ours.h"

#include <stdio.h>

namespace pelorvane::bench {

OursRun oursRun(const std::filesystem::path&, const std::vector<TreeFile>&, const std::vector<size_t>&, uint64_t) {
  OursRun r;
  r.skipped = "the folder rig is not built into this bench yet";
  return r;
}

void printOursDetail(const OursRun& r) {
  for (const auto& line : r.detail) printf("ours: %s\n", line.c_str());
}

}  // namespace pelorvane::bench
