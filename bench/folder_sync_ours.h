// The two sides of pv_folder_sync_bench: what each step took, and our
// clients' run through the folder rig.
#pragma once

#include <stdio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "folder_tree.h"

namespace pelorvane::bench {

struct StepRun {
  double sec = 0;
  bool ok = false;
};

struct SideRun {
  std::string skipped;  // why it did not run
  StepRun scan, join, edit;
  std::array<long, 2> peakKiB{0, 0};  // VmHWM of A and B at the end
  std::array<long, 2> monitorKiB{0, 0};  // syncthing's monitor processes beside
};

struct OursRun : SideRun {
  std::array<long long, 3> rowsLeft{-1, -1, -1};  // rows in the room's chunk table after each step
  long benchPeakKiB = 0;                          // this process: the doubles' servers
  long pgPeakKiB = 0, pgRssKiB = 0;               // PostgreSQL's processes, summed
  int pgProcesses = 0;
  std::vector<std::string> detail;  // lines on where the time went
  bool compared = false;            // B's tree read against A's at the end
  std::string differ;               // the differences, one line each
  size_t leftovers = 0;             // part and temporary files left in B's folder
};

// The edited files' digests under root, in the order of `edits`.
inline std::vector<std::string> editDigests(const std::filesystem::path& root, const std::vector<TreeFile>& plan,
                                            const std::vector<size_t>& edits) {
  std::vector<std::string> out;
  for (size_t i : edits) out.push_back(fileDigest(root / plan[i].rel));
  return out;
}

// Whether root holds the edited files with those digests.
inline bool hasEdits(const std::filesystem::path& root, const std::vector<TreeFile>& plan,
                     const std::vector<size_t>& edits, const std::vector<std::string>& want) {
  for (size_t k = 0; k < edits.size(); k++)
    if (fileDigest(root / plan[edits[k]].rel) != want[k]) return false;
  return true;
}

// A's folder gets a copy of src, B's stays empty; the edit rewrites `edits`
// with bytes drawn from editSeed + index. The clients' logs go into logDir
// (unless empty).
OursRun oursRun(const std::filesystem::path& src, const std::vector<TreeFile>& plan, const std::vector<size_t>& edits,
                uint64_t editSeed, const std::filesystem::path& logDir);

void printOursDetail(const OursRun& r);

}  // namespace pelorvane::bench
