// Folder sync between two client processes (the folder rig: account and
// folder API doubles, the signalling double, the chunk store in a local
// PostgreSQL) beside two syncthing instances, on copies of one generated tree
// (fixed seed; about 20,000 files in nested folders totalling 2 GiB, mostly
// small, a few of 64 to 256 MiB). Three steps on each side, each started by
// an explicit scan request and timed until that side reports it done:
//   1. A's full scan of the tree;
//   2. B joins with an empty folder, until it is in sync;
//   3. 100 files edited on A, until B has them.
// Printed: seconds, files/s and MB/s per step, each client's peak RSS
// (VmHWM), the rows left in the room's chunk table, the servers' RSS, and
// the ratios syncthing / ours against the goals (at least 1.0 for each
// step's time; each client's peak RSS at most a syncthing instance's).
// One run, not Google Benchmark, not on CI:
//
//   pv_folder_sync_bench [files] [MiB]
//
// PV_BENCH_FILES and PV_BENCH_MIB stand in for the arguments;
// PV_BENCH_DIR keeps the work folder (and the generated tree) between runs,
// and the clients' logs in its "logs" folder;
// PV_BENCH_NO_SYNCTHING=1 leaves syncthing out.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "bench_measure.h"
#include "folder_sync_ours.h"
#include "folder_tree.h"
#include "support/eventually.h"
#include "syncthing_instance.h"

using namespace pelorvane;
using namespace pelorvane::bench;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// How many planned files of b differ from a's (or are missing).
size_t differingFiles(const fs::path& a, const fs::path& b, const std::vector<TreeFile>& files) {
  const unsigned w = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const auto da = treeDigests(a, files, w), db = treeDigests(b, files, w);
  size_t n = 0;
  for (size_t i = 0; i < files.size(); i++) n += da[i].empty() || da[i] != db[i] ? 1 : 0;
  return n;
}

// The planned files an edit rewrites: 100 small ones spread over the tree.
std::vector<size_t> editSet(const std::vector<TreeFile>& plan, uint64_t bigMin, size_t count) {
  std::vector<size_t> out;
  const size_t stride = std::max<size_t>(1, plan.size() / count);
  for (size_t i = 3; i < plan.size() && out.size() < count; i += stride) {
    size_t j = i;
    while (j < plan.size() && plan[j].size >= bigMin) j++;
    if (j < plan.size()) out.push_back(j);
  }
  return out;
}

bool copyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to.parent_path());
  return runCommand("cp -a --reflink=auto " + shellQuote(from.string()) + " " + shellQuote(to.string()) +
                    " && echo ok") == "ok\n";
}

// The syncthing half: two instances, folder "bench" on A's copy, B's folder empty.
SideRun syncthingRun(const fs::path& work, const fs::path& treeA, const fs::path& treeB,
                     const std::vector<TreeFile>& plan, const std::vector<size_t>& edits, uint64_t editSeed) {
  SideRun r;
  const int64_t n = int64_t(plan.size());
  Syncthing a, b;
  std::string why;
  if (!a.Start(work / "home-a", &why) || !b.Start(work / "home-b", &why)) {
    r.skipped = "did not start: " + why;
    return r;
  }
  auto device = [](const Syncthing& peer, const char* name) {
    return json{{"deviceID", peer.ID()},
                {"name", name},
                {"addresses", json::array({"tcp://127.0.0.1:" + std::to_string(peer.ListenPort())})},
                {"compression", "metadata"},
                {"autoAcceptFolders", false}}
        .dump();
  };
  // The devices know each other and connect before anything is timed.
  if (!a.send("POST", "/rest/config/devices", device(b, "b")) || !b.send("POST", "/rest/config/devices", device(a, "a"))) {
    r.skipped = "the devices could not be configured";
    return r;
  }
  const bool connected = testing::Eventually(
      [&] {
        auto c = a.json("/rest/system/connections");
        return c.is_object() && c["connections"].contains(b.ID()) && c["connections"][b.ID()].value("connected", false);
      },
      std::chrono::seconds(120));
  if (!connected) {
    r.skipped = "the two instances did not connect";
    return r;
  }
  auto folder = [](const fs::path& path, std::vector<std::string> devices) {
    json d = json::array();
    for (auto& id : devices) d.push_back({{"deviceID", id}});
    return json{{"id", "bench"},          {"label", "bench"},       {"path", path.string()},
                {"type", "sendreceive"},  {"rescanIntervalS", 86400}, {"fsWatcherEnabled", false},
                {"devices", d}}
        .dump();
  };
  // An explicit scan, asked again while the folder is still starting.
  auto scan = [](Syncthing& s) {
    for (int i = 0; i < 500 && !s.send("POST", "/rest/db/scan?folder=bench") &&
                    s.json("/rest/db/status?folder=bench").value("state", "") != "idle";
         i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  // 1. A's full scan.
  auto t0 = Steady::now();
  if (!a.send("POST", "/rest/config/folders", folder(treeA, {a.ID()}))) {
    r.skipped = "the folder could not be added on A";
    return r;
  }
  scan(a);
  if (!a.WaitIdle(n)) {
    r.skipped = "A's scan did not end holding every file";
    return r;
  }
  r.scan.sec = since(t0);
  r.scan.ok = true;

  // Shared with B (not timed: syncthing restarts the folder on a change of its devices).
  if (!a.send("PUT", "/rest/config/folders/bench", folder(treeA, {a.ID(), b.ID()})) || !a.WaitIdle(n)) {
    r.skipped = "the folder could not be shared with B";
    return r;
  }
  auto inSync = [&](int64_t minSequence) {
    return [&, minSequence](const json& j) {
      return j.value("state", "") == "idle" && j.value("needTotalItems", int64_t(-1)) == 0 &&
             j.value("globalFiles", int64_t(-1)) >= n && j.value("localFiles", int64_t(-1)) >= n &&
             j.value("localBytes", int64_t(-1)) == j.value("globalBytes", int64_t(-2)) &&
             j.value("sequence", int64_t(-1)) >= minSequence;
    };
  };

  // 2. B joins with its empty folder.
  t0 = Steady::now();
  if (!b.send("POST", "/rest/config/folders", folder(treeB, {a.ID(), b.ID()}))) {
    r.skipped = "the folder could not be added on B";
    return r;
  }
  scan(b);
  if (!b.WaitStatus("bench", inSync(0))) {
    r.skipped = "B never came in sync";
    return r;
  }
  r.join.sec = since(t0);
  r.join.ok = true;

  // 3. 100 files edited on A, until B's index holds them.
  const int64_t seq = b.json("/rest/db/status?folder=bench").value("sequence", int64_t(0));
  for (size_t i : edits) (void)writeTreeFile(treeA / plan[i].rel, plan[i].size, editSeed + i);
  const auto want = editDigests(treeA, plan, edits);
  t0 = Steady::now();
  (void)a.send("POST", "/rest/db/scan?folder=bench");
  const auto synced = inSync(seq + int64_t(edits.size()));
  if (!b.WaitStatus("bench", [&](const json& j) { return synced(j) && hasEdits(treeB, plan, edits, want); })) {
    r.skipped = "B never took the 100 edited files";
    return r;
  }
  r.edit.sec = since(t0);
  r.edit.ok = true;
  r.peakKiB = {a.PeakKiB(), b.PeakKiB()};
  r.monitorKiB = {a.MonitorPeakKiB(), b.MonitorPeakKiB()};
  a.Stop();
  b.Stop();
  return r;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void printStep(const char* side, const char* step, const StepRun& s, size_t files, uint64_t bytes) {
  if (!s.ok) {
    printf("%-10s %-24s failed\n", side, step);
    return;
  }
  printf("%-10s %-24s %8.2f s  %8.0f files/s  %8.1f MB/s\n", side, step, s.sec, double(files) / s.sec,
         double(bytes) / 1e6 / s.sec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string filesArg = argc > 1 ? argv[1] : env("PV_BENCH_FILES");
  const std::string mibArg = argc > 2 ? argv[2] : env("PV_BENCH_MIB");
  TreeShape shape;
  shape.files = filesArg.empty() ? 20000 : std::atoi(filesArg.c_str());
  shape.totalBytes = (mibArg.empty() ? 2048ull : std::strtoull(mibArg.c_str(), nullptr, 10)) << 20;
  if (shape.files < 100 || shape.totalBytes == 0) {
    fprintf(stderr, "usage: pv_folder_sync_bench [files >= 100] [MiB]\n");
    return 2;
  }
  // A few large files of 64 to 256 MiB; in a smaller tree, as large in proportion.
  const double f = std::min(1.0, double(shape.totalBytes) / double(2048ull << 20));
  shape.bigCount = 6;
  shape.bigMin = uint64_t(double(64ull << 20) * f);
  shape.bigSpan = uint64_t(double(192ull << 20) * f);

  const BenchDir work(env("PV_BENCH_DIR"), "pv_folder_sync_bench");
  const fs::path dir = work.path();
  const auto plan = planTree(shape);
  uint64_t bytes = 0;
  size_t big = 0;
  for (const auto& p : plan) {
    bytes += p.size;
    big += p.size >= shape.bigMin ? 1 : 0;
  }
  const fs::path src = dir / "tree";
  auto t0 = Steady::now();
  bool wrote = false;
  if (!ensureTree(src, plan, &wrote)) return 1;
  printf("tree: %d files, %.0f MiB, %zu of them %.0f to %.0f MiB (%s %.1f s)\n", shape.files,
         double(bytes) / 1048576.0, big, double(shape.bigMin) / 1048576.0,
         double(shape.bigMin + shape.bigSpan) / 1048576.0, wrote ? "written in" : "kept from an earlier run,",
         since(t0));
  const auto edits = editSet(plan, shape.bigMin, 100);
  uint64_t editBytes = 0;
  for (size_t i : edits) editBytes += plan[i].size;
  // Other bytes of the same sizes, the same for both sides.
  const uint64_t editSeed = 1ull << 40;

  // Ours.
  const OursRun ours = oursRun(src, plan, edits, editSeed, env("PV_BENCH_DIR").empty() ? fs::path() : dir / "logs");

  // syncthing.
  SideRun st;
  std::optional<size_t> stDiffer;
  if (!env("PV_BENCH_NO_SYNCTHING").empty()) {
    st.skipped = "PV_BENCH_NO_SYNCTHING is set";
  } else if (!haveSyncthing()) {
    st.skipped = "syncthing is not installed (scripts/setup installs it)";
  } else {
    const fs::path stA = dir / "syncthing" / "a-tree", stB = dir / "syncthing" / "b-tree";
    if (!copyTree(src, stA)) {
      st.skipped = "cannot copy the tree";
    } else {
      fs::create_directories(stB);
      st = syncthingRun(dir / "syncthing", stA, stB, plan, edits, editSeed);
      if (st.skipped.empty()) stDiffer = differingFiles(stA, stB, plan);
    }
    fs::remove_all(dir / "syncthing");
  }

  // Report.
  const struct {
    const char* name;
    StepRun SideRun::*step;
    size_t files;
    uint64_t bytes;
  } steps[] = {{"1. full scan (A)", &SideRun::scan, plan.size(), bytes},
               {"2. join until in sync", &SideRun::join, plan.size(), bytes},
               {"3. 100 files edited", &SideRun::edit, edits.size(), editBytes}};
  printf("\n");
  for (const auto& s : steps) {
    if (ours.skipped.empty()) printStep("ours", s.name, ours.*s.step, s.files, s.bytes);
    if (st.skipped.empty()) printStep("syncthing", s.name, st.*s.step, s.files, s.bytes);
  }
  if (!ours.skipped.empty()) printf("ours: not run (%s)\n", ours.skipped.c_str());
  if (!st.skipped.empty()) printf("syncthing: not run (%s)\n", st.skipped.c_str());
  if (ours.compared)
    printf("ours: B's tree %s (%zu part files left)%s%s\n", ours.differ.empty() ? "identical" : "DIFFERS",
           ours.leftovers, ours.differ.empty() ? "" : "\n", ours.differ.substr(0, 4000).c_str());
  if (stDiffer)
    printf("syncthing: B's tree %s (%zu files differ)\n", *stDiffer == 0 ? "identical" : "DIFFERS", *stDiffer);
  if (ours.skipped.empty()) {
    printf("ours: peak RSS (VmHWM) A %ld MiB, B %ld MiB\n", ours.peakKiB[0] / 1024, ours.peakKiB[1] / 1024);
    printOursDetail(ours);
  }
  if (st.skipped.empty())
    printf("syncthing: peak RSS (VmHWM) A %ld MiB, B %ld MiB (inner processes; their monitor processes %ld and %ld MiB)\n",
           st.peakKiB[0] / 1024, st.peakKiB[1] / 1024, st.monitorKiB[0] / 1024, st.monitorKiB[1] / 1024);
  if (ours.skipped.empty() && st.skipped.empty()) {
    const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    printf("\nratios syncthing / ours (goal >= 1.0 each):\n");
    for (const auto& s : steps) {
      const StepRun &o = ours.*s.step, &t = st.*s.step;
      if (o.ok && t.ok)
        printf("  %-24s %6.2f  %s\n", s.name, t.sec / o.sec, verdict(t.sec >= o.sec));
      else
        printf("  %-24s   -    (a side failed)\n", s.name);
    }
    for (int i = 0; i < 2; i++)
      printf("  peak RSS client %c / syncthing instance %c: %ld / %ld MiB = %.2f (goal <= 1.0) %s\n", 'A' + i, 'A' + i,
             ours.peakKiB[i] / 1024, st.peakKiB[i] / 1024, double(ours.peakKiB[i]) / double(st.peakKiB[i]),
             verdict(ours.peakKiB[i] <= st.peakKiB[i]));
  }
  const bool ok = ours.skipped.empty() && ours.scan.ok && ours.join.ok && ours.edit.ok && ours.compared &&
                  ours.differ.empty() && ours.leftovers == 0;
  return ok ? 0 : 1;
}
