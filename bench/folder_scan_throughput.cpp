// The folder scanner over a generated tree (fixed seed; about 20,000 files
// in nested folders totalling 2 GiB, mostly small, a few of 64 to 128 MiB):
// a full scan into a fresh database, a rescan of the unchanged tree and one
// after 1 % of the files changed, beside syncthing scanning the same tree
// and two floors: a plain parallel SHA-256 of the files, and, after our
// scans, the store's per-file work without walk and hashing (perFileFloor).
// One run, not Google Benchmark:
//
//   pv_folder_scan_bench [folder] [files] [MiB]
//
// Goals as ratios (syncthing's time / ours): at least 1.0 for the full scan
// and for the unchanged rescan. syncthing runs with its own home in the
// bench folder, its API on 127.0.0.1, no discovery, relays, NAT, STUN,
// usage or crash reports and no upgrades; it is skipped when not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/crypto.h"
#include "bench_measure.h"
#include "folder_tree.h"
#include "syncthing_instance.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/blocks.h"
#include "folder/store/local_db.h"
#include "folder/store/scanner.h"
#include "folder/store/sqlite_pool.h"
#include "folder/store/version_vector.h"

using namespace pelorvane;
namespace fs = std::filesystem;
namespace sqlite = folder::sqlite;

namespace {

using bench::TreeFile;

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double parallelSha(const fs::path& root, const std::vector<TreeFile>& files, unsigned workers) {
  auto t0 = bench::Steady::now();
  (void)bench::treeDigests(root, files, workers);
  return bench::since(t0);
}

struct Phase {
  double sec = 0;
  long peakKiB = 0;
  folder::ScanResult counts;
  bool ok = false;
};

Phase ourScan(folder::Scanner& sc) {
  Phase p;
  resetPeak();
  auto t0 = bench::Steady::now();
  auto r = sc.FullScan(Context());
  p.sec = bench::since(t0);
  p.peakKiB = bench::statusFieldKiB("/proc/self/status", "VmHWM:");
  p.counts = r.counts;
  p.ok = !r.err;
  if (r.err) fprintf(stderr, "scan failed: %s\n", r.err.Message().c_str());
  return p;
}

void report(const char* name, const Phase& p, int64_t files, uint64_t bytes) {
  printf("%-26s %7.2f s  %9.0f files/s  %7.0f MB/s  peak RSS %ld MiB  (added %lld, modified %lld, unchanged %lld)\n",
         name, p.sec, double(files) / p.sec, double(bytes) / 1e6 / p.sec, p.peakKiB / 1024,
         (long long)p.counts.FilesAdded, (long long)p.counts.FilesModified, (long long)p.counts.FilesUnchanged);
}

using bench::Syncthing;


// ---- the per-file floor ----

// What a full scan must do for each entry whatever its walk and hashing
// cost: for a file, open it stably, check the stable read, look up a case
// conflict, read the existing row, then one transaction writing the file row
// and its block rows and checking the stable read again; for a directory,
// the lookup, the read and its row. The statements are the scanner's for a
// new entry, on a connection of a fresh database opened as the store opens
// it. The digests are computed beforehand and not timed.
struct Floor {
  double open = 0, guardFirst = 0, caseLookup = 0, rowRead = 0, tx = 0, rows = 0, guardInTx = 0, dirs = 0;
  double total = 0;
  size_t dirCount = 0;
  bool ok = false;
  // The part our scan runs on its one writing thread (the open and the first
  // check run on the hashing workers there).
  double writerShare() const { return total - open - guardFirst; }
};

struct Digest {
  folder::ComputedBlocks cb;
  std::string blocksHash;
};

bool digestTree(const fs::path& root, const std::vector<TreeFile>& files, unsigned workers, std::vector<Digest>& out) {
  out.assign(files.size(), {});
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (unsigned w = 0; w < workers; w++) {
    ts.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        FILE* f = fopen((root / files[i].rel).c_str(), "rb");
        if (!f) {
          ok = false;
          continue;
        }
        const folder::ByteReader read = [f](uint8_t* buf, size_t n) -> Result<size_t> { return fread(buf, 1, n, f); };
        auto cb = folder::ComputeBlocks(read, folder::blockSizeForFile(int64_t(files[i].size)));
        fclose(f);
        auto bh = cb ? folder::BlocksHash(cb->blocks) : Result<std::string>(Fail("no blocks"));
        if (!bh) {
          ok = false;
          continue;
        }
        out[i] = {std::move(*cb), std::move(*bh)};
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

// Runs a prepared statement after binding values in order (int64 or text).
using SqlValue = std::variant<int64_t, std::string_view>;
Result<sqlite::Statement> bound(sqlite::Connection& c, std::string_view sql, std::initializer_list<SqlValue> values) {
  auto q = c.Prepare(sql);
  if (!q) return q;
  int i = 1;
  for (const auto& v : values) {
    auto b = std::holds_alternative<int64_t>(v) ? q->Bind(i, std::get<int64_t>(v)) : q->Bind(i, std::get<std::string_view>(v));
    if (!b) return Fail(b.error());
    i++;
  }
  return q;
}

constexpr const char* kRowRead =
    "SELECT sequence, sha256, size, mtime, version_vector, is_deleted, type FROM local_files "
    "WHERE room_id = ? AND device_id = 'self' AND rel_path = ?";
constexpr const char* kDirInsert =
    "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
    "version_vector, is_deleted, block_size, blocks_hash, last_modified_by_self_at) "
    "VALUES (?, 'self', ?, ?, 1, NULL, 0, ?, ?, 0, NULL, NULL, ?)";
constexpr const char* kFileInsert =
    "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime, "
    "version_vector, is_deleted, deleted_at, block_size, blocks_hash, last_modified_by_self_at) "
    "VALUES (?, 'self', ?, ?, 0, ?, ?, ?, ?, 0, NULL, ?, ?, ?) RETURNING sequence";
constexpr const char* kBlockInsert =
    "INSERT INTO blocks (file_sequence, block_index, offset, size, sha256) VALUES (?, ?, ?, ?, ?)";

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Floor perFileFloor(const fs::path& dbPath, const fs::path& root, const std::vector<TreeFile>& files,
                   const std::vector<Digest>& digests) {
  Floor fl;
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(dbPath.string() + end);
  auto db = folder::OpenLocalDB(Context(), dbPath.string());
  auto bfs = folder::NewBasicFilesystem(root.string());
  if (!db || !bfs) return fl;
  auto lease = (*db)->DB().Acquire(Context());
  if (!lease) return fl;
  sqlite::Connection& c = **lease;
  // The walk's order: each directory's names in byte order, a directory
  // before what it holds (full paths sort that way in this tree).
  std::map<std::string, int> entries;  // path -> file index, -1 for a directory
  for (size_t i = 0; i < files.size(); i++) {
    entries[files[i].rel] = int(i);
    for (size_t s = files[i].rel.find('/'); s != std::string::npos; s = files[i].rel.find('/', s + 1))
      entries.emplace(files[i].rel.substr(0, s), -1);
  }
  const Context ctx;
  const std::string room = "bench";
  folder::localCounter counter;
  auto step = [](double& bucket, auto fn) {
    auto t0 = bench::Steady::now();
    auto r = fn();
    bucket += bench::since(t0);
    return r;
  };
  auto fail = [&](const std::string& rel, const Error& e) {
    fprintf(stderr, "floor: %s: %s\n", rel.c_str(), e.Message().c_str());
    return fl;
  };
  auto t0 = bench::Steady::now();
  for (const auto& [rel, index] : entries) {
    const std::string vv = folder::Vector().setOrInsert("dev1", counter.Next()).MarshalJSON();
    const std::string lower = folder::LowerPath(rel);
    if (index < 0) {
      auto d0 = bench::Steady::now();
      auto cc = folder::FindCaseConflict(ctx, c, room, rel);
      auto q = cc ? bound(c, kRowRead, {room, rel}) : Fail(cc.error());
      auto r = q ? q->Step(ctx) : Result<bool>(Fail(q.error()));
      if (!r) return fail(rel, r.error());
      auto ins = bound(c, kDirInsert, {room, rel, lower, wallNs(), vv, wallNs()});
      auto s = ins ? ins->Run(ctx) : Status(Fail(ins.error()));
      if (!s) return fail(rel, s.error());
      fl.dirs += bench::since(d0);
      fl.dirCount++;
      continue;
    }
    const Digest& dg = digests[size_t(index)];
    std::optional<folder::File> file;
    std::optional<platform::EntryStatus> st;
    if (auto s = step(fl.open, [&]() -> Status {
          auto f = (*bfs)->OpenStable(rel);
          if (!f) return Fail(f.error());
          file.emplace(std::move(*f));
          auto fst = file->Stat();
          if (!fst) return Fail(fst.error());
          st = *fst;
          return Ok();
        });
        !s)
      return fail(rel, s.error());
    if (auto s = step(fl.guardFirst, [&] { return (*bfs)->ValidateStable(rel, *file, *st); }); !s) return fail(rel, s.error());
    auto cc = step(fl.caseLookup, [&] { return folder::FindCaseConflict(ctx, c, room, rel); });
    if (!cc || *cc) return fail(rel, cc ? Error::New("case conflict") : cc.error());
    auto row = step(fl.rowRead, [&]() -> Result<bool> {
      auto q = bound(c, kRowRead, {room, rel});
      return q ? q->Step(ctx) : Result<bool>(Fail(q.error()));
    });
    if (!row) return fail(rel, row.error());
    auto tx = step(fl.tx, [&] {
      return c.Transaction(ctx, [&](sqlite::Connection& t) -> Status {
        auto rows = step(fl.rows, [&]() -> Status {
          auto ins = bound(t, kFileInsert,
                           {room, rel, lower, dg.cb.sha256, st->size, st->mtimeNs, vv,
                            folder::blockSizeForFile(st->size), dg.blocksHash, wallNs()});
          if (!ins) return Fail(ins.error());
          auto r = ins->Step(ctx);
          if (!r || !*r) return Fail(r ? Error::New("insert: no sequence") : r.error());
          const int64_t sequence = ins->Int(0);
          if (auto s = ins->Run(ctx); !s) return s;
          for (const auto& b : dg.cb.blocks) {
            auto bq = bound(t, kBlockInsert, {sequence, int64_t(b.Index), b.Offset, int64_t(b.Size), b.SHA256});
            if (!bq) return Fail(bq.error());
            if (auto s = bq->Run(ctx); !s) return s;
          }
          return Ok();
        });
        if (!rows) return rows;
        return step(fl.guardInTx, [&] { return (*bfs)->ValidateStable(rel, *file, *st); });
      });
    });
    if (!tx) return fail(rel, tx.error());
    (void)step(fl.open, [&] { return file->Close(); });
  }
  fl.total = bench::since(t0);
  fl.ok = true;
  return fl;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchDir work(argc > 1 ? argv[1] : "", "pv_folder_scan_bench");
  const fs::path dir = work.path();
  const int nfiles = argc > 2 ? std::atoi(argv[2]) : 20000;
  const uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048ull) << 20;
  const fs::path root = dir / "tree";
  auto plan = bench::planTree({.files = nfiles, .totalBytes = total});
  uint64_t bytes = 0;
  for (const auto& f : plan) bytes += f.size;

  // The tree is kept between runs given the same folder and sizes.
  auto t0 = bench::Steady::now();
  bool wrote = false;
  if (!bench::ensureTree(root, plan, &wrote)) return 1;
  if (wrote)
    printf("tree: %d files, %.0f MiB written in %.1f s\n", nfiles, double(bytes) / 1048576.0, bench::since(t0));
  else
    printf("tree: %d files, %.0f MiB (kept from an earlier run)\n", nfiles, double(bytes) / 1048576.0);
  fs::remove_all(root / ".pvsync");
  fs::remove_all(root / ".stfolder");

  const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  (void)parallelSha(root, plan, workers);  // page cache warm for everyone
  const double floorSec = parallelSha(root, plan, workers);
  printf("%-26s %7.2f s  %9.0f files/s  %7.0f MB/s  (%u threads)\n", "floor: parallel SHA-256", floorSec,
         nfiles / floorSec, double(bytes) / 1e6 / floorSec, workers);

  fs::remove(dir / "folder_sync.db");
  fs::remove(dir / "folder_sync.db-wal");
  fs::remove(dir / "folder_sync.db-shm");
  auto db = folder::OpenLocalDB(Context(), (dir / "folder_sync.db").string());
  auto bfs = folder::NewBasicFilesystem(root.string());
  if (!db || !bfs) {
    fprintf(stderr, "cannot open the database or the tree\n");
    return 1;
  }
  std::shared_ptr<folder::LocalDB> ldb = std::move(*db);
  // A new binding's folder: its internal layout made before the first scan.
  if (Status st = (*bfs)->PrepareInternalLayout(); !st) {
    fprintf(stderr, "cannot prepare the folder: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto sc = folder::NewScanner(*bfs, ldb, nullptr, "bench", "dev1", std::make_shared<folder::localCounter>());
  if (!sc) return 1;
  (*sc)->SetQuietPeriod(Duration(0));
  const Phase full = ourScan(**sc);
  report("ours: full scan", full, nfiles, bytes);
  const Phase same = ourScan(**sc);
  report("ours: unchanged rescan", same, nfiles, 0);

  // 1 % of the files rewritten with other bytes of the same size (new bytes
  // every run and for each side).
  const uint64_t nonce = uint64_t(::getpid()) << 20;
  std::vector<size_t> changed;
  uint64_t changedBytes = 0;
  for (size_t i = 0; i < plan.size(); i += 100) {
    // An empty file rewritten is the same file: it counts as unchanged.
    if (plan[i].size > 0) changed.push_back(i);
    changedBytes += plan[i].size;
    (void)bench::writeTreeFile(root / plan[i].rel, plan[i].size, i + nonce + 1);
  }
  const Phase pct = ourScan(**sc);
  report("ours: rescan, 1 % changed", pct, nfiles, changedBytes);
  const bool ok = full.ok && same.ok && pct.ok && full.counts.FilesAdded >= nfiles &&
                  same.counts.FilesModified == 0 && pct.counts.FilesModified == int64_t(changed.size());
  if (!ok) printf("ours: the counts are not what the tree holds\n");

  // Back to the bytes of the first scan, so the floor and syncthing see the same tree.
  for (size_t i : changed) (void)bench::writeTreeFile(root / plan[i].rel, plan[i].size, i);

  std::vector<Digest> digests;
  Floor fl;
  if (digestTree(root, plan, workers, digests)) fl = perFileFloor(dir / "floor.db", root, plan, digests);
  digests.clear();
  for (const char* end : {"", "-wal", "-shm"}) fs::remove((dir / "floor.db").string() + end);
  if (!fl.ok) {
    fprintf(stderr, "floor: the per-file work failed\n");
    return 1;
  }
  printf("%-26s %7.2f s  %9.0f files/s  (one thread, no walk, no hashing; %zu directories %.2f s)\n",
         "floor: per-file work", fl.total, nfiles / fl.total, fl.dirCount, fl.dirs);
  printf("%-26s open+stat+close %.2f s, first check %.2f s, case lookup %.2f s, row read %.2f s, "
         "transaction %.2f s (row and block inserts %.2f s, second check %.2f s, BEGIN/COMMIT %.2f s)\n",
         "floor: parts", fl.open, fl.guardFirst, fl.caseLookup, fl.rowRead, fl.tx, fl.rows, fl.guardInTx,
         fl.tx - fl.rows - fl.guardInTx);
  printf("%-26s %7.2f s  (without the open and the first check, which our scan runs on its hashing workers)\n",
         "floor: writer's share", fl.writerShare());

  printf("ours / floor: full scan %.2f x the per-file floor, %.2f x its writer's share\n", full.sec / fl.total,
         full.sec / fl.writerShare());

  if (std::getenv("PV_BENCH_NO_SYNCTHING") || !bench::haveSyncthing()) {
    printf("syncthing: not installed, comparison skipped\n");
    return ok ? 0 : 1;
  }
  fs::remove_all(dir / "syncthing");
  Syncthing st;
  if (!st.Start(dir / "syncthing")) {
    printf("syncthing: did not start, comparison skipped\n");
    return ok ? 0 : 1;
  }
  nlohmann::json folderCfg = {{"id", "bench"},        {"label", "bench"},          {"path", root.string()},
                              {"type", "sendonly"},   {"rescanIntervalS", 86400},  {"fsWatcherEnabled", false}};
  auto s0 = bench::Steady::now();
  (void)st.call("POST", "/rest/config/folders", folderCfg.dump());
  const bool idle = st.WaitIdle(nfiles);
  const double stFull = bench::since(s0);
  s0 = bench::Steady::now();
  (void)st.call("POST", "/rest/db/scan?folder=bench");
  (void)st.WaitIdle(nfiles);
  const double stSame = bench::since(s0);
  for (size_t i : changed) (void)bench::writeTreeFile(root / plan[i].rel, plan[i].size, i + nonce + 2);
  s0 = bench::Steady::now();
  (void)st.call("POST", "/rest/db/scan?folder=bench");
  (void)st.WaitIdle(nfiles);
  const double stPct = bench::since(s0);
  const long stPeak = st.PeakKiB();
  st.Stop();
  for (size_t i : changed) (void)bench::writeTreeFile(root / plan[i].rel, plan[i].size, i);
  if (!idle) {
    printf("syncthing: the folder never became idle with every file\n");
    return 1;
  }
  printf("%-26s %7.2f s  %9.0f files/s  %7.0f MB/s  peak RSS %ld MiB (whole run)\n", "syncthing: full scan", stFull,
         nfiles / stFull, double(bytes) / 1e6 / stFull, stPeak / 1024);
  printf("%-26s %7.2f s\n", "syncthing: unchanged", stSame);
  printf("%-26s %7.2f s\n", "syncthing: 1 % changed", stPct);
  printf("ratio syncthing / ours: full scan %.2f (goal >= 1.0), unchanged rescan %.2f (goal >= 1.0), 1 %% changed %.2f\n",
         stFull / full.sec, stSame / same.sec, stPct / pct.sec);
  printf("syncthing vs floor: full scan %.2f s, per-file floor %.2f s (%.2f x syncthing), writer's share %.2f s "
         "(%.2f x syncthing)\n",
         stFull, fl.total, fl.total / stFull, fl.writerShare(), fl.writerShare() / stFull);
  return ok ? 0 : 1;
}
