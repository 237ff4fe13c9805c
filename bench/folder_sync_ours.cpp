// Our clients' side of pv_folder_sync_bench, through the folder rig: the
// steps' times, and what each step cost on the wire (frames through the
// signalling double by kind) and in the chunk store (the room table's
// inserts, deletes and index scans, i.e. block uploads, deletes and polls).
#include "folder_sync_ours.h"

#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>
#include <thread>

#include "bench_measure.h"
#include "e2e/folder_rig.h"
#include "syncthing_instance.h"

namespace pelorvane::bench {

namespace {

using e2e::callResult;
using e2e::FolderRig;
using nlohmann::json;
namespace fs = std::filesystem;

struct FrameCount {
  long long frames = 0, bytes = 0;
};
using FrameCounts = std::map<std::string, FrameCount>;

// Frames the double relayed from index `from` on, by signalling kind.
FrameCounts countFrames(const std::vector<testing::HubFrame>& frames, size_t from) {
  FrameCounts out;
  for (size_t i = from; i < frames.size(); i++) {
    const std::string& t = frames[i].text;
    const size_t at = t.find("\"folder_sync_");
    std::string kind = "other";
    if (at != std::string::npos) kind = t.substr(at + 1, t.find('"', at + 1) - at - 1);
    out[kind].frames++;
    out[kind].bytes += (long long)t.size();
  }
  return out;
}

// The room table's counters in pg_stat_user_tables (after a forced flush of
// this session's statistics they lag by at most the server's report interval).
struct TableStats {
  long long ins = 0, del = 0, idx = 0, seq = 0, live = -1;
};
TableStats tableStats(testing::PgServer& pg, const std::string& key) {
  TableStats s;
  auto rows = [&]() -> Result<std::vector<std::vector<std::string>>> {
    auto session = pg.Session();
    if (!session) return Fail(session.error());
    return (*session)->Query(
        "SELECT n_tup_ins, n_tup_del, coalesce(idx_scan, 0), coalesce(seq_scan, 0) FROM pg_stat_user_tables "
        "WHERE relname = 'transfer_" + key + "'");
  }();
  if (rows && !rows->empty() && (*rows)[0].size() == 4) {
    s.ins = std::atoll((*rows)[0][0].c_str());
    s.del = std::atoll((*rows)[0][1].c_str());
    s.idx = std::atoll((*rows)[0][2].c_str());
    s.seq = std::atoll((*rows)[0][3].c_str());
  }
  if (auto n = pg.Scalar("SELECT count(*) FROM \"transfer_" + key + "\""); n) s.live = std::atoll(n->c_str());
  return s;
}

// PostgreSQL's processes (the postmaster of a backend and its children):
// their count and their summed VmHWM and VmRSS (shared memory is counted in each).
void pgMemory(testing::PgServer& pg, OursRun& r) {
  auto pid = pg.Scalar("SELECT pg_backend_pid()");
  if (!pid) return;
  auto ppidOf = [](const std::string& p) -> long {
    std::ifstream f("/proc/" + p + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return -1;
    long ppid = -1;
    char state = 0;
    if (sscanf(s.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return -1;
    return ppid;
  };
  const long master = ppidOf(*pid);
  if (master <= 0) return;
  DIR* d = opendir("/proc");
  if (!d) return;
  for (dirent* e; (e = readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (std::atol(name.c_str()) != master && ppidOf(name) != master) continue;
    const std::string status = "/proc/" + name + "/status";
    r.pgProcesses++;
    r.pgPeakKiB += std::max(0L, statusFieldKiB(status, "VmHWM:"));
    r.pgRssKiB += std::max(0L, statusFieldKiB(status, "VmRSS:"));
  }
  closedir(d);
}

// The block exchange's time per stage as a client logged it ("[folder]
// downloaded …" at each drain's end, "[folder] served …" per tick), oldest
// first. The output holds each log line more than once, with and without a
// date in front: lines are told apart by their own time stamp and figures.
std::vector<std::string> stageLines(FolderRig& rig, size_t i) {
  const std::string out = rig.proc(i).output();
  std::set<std::string> seen;
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    for (const char* tag : {"] [folder] downloaded ", "] [folder] served "}) {
      const size_t p = line.find(tag);
      const size_t stamp = p == std::string::npos ? p : line.rfind('[', p);
      if (stamp == std::string::npos) continue;
      if (std::string key = line.substr(stamp); seen.insert(key).second) lines.push_back(std::move(key));
    }
  }
  // "[YYYY-MM-DD HH:MM:SS] …" sorts by time.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return a.substr(0, 21) < b.substr(0, 21); });
  for (auto& l : lines) l = l.substr(l.find("[folder]"));
  return lines;
}

// The lines of a step (those past the first skip) summed: one text per side.
std::string stageSplit(FolderRig& rig, size_t i, size_t skip) {
  const std::vector<std::string> lines = stageLines(rig, i);
  double down[6] = {}, serve[4] = {};
  long long files = 0, blocks = 0, served = 0;
  for (size_t k = skip; k < lines.size(); k++) {
    const char* line = lines[k].c_str();
    long long n = 0, b = 0;
    double v[6];
    if (sscanf(line,
               "[folder] downloaded %lld files, %lld blocks; per file: rows %lf ms, request %lf ms, wait %lf ms, "
               "part write %lf ms, verify %lf ms, install %lf ms",
               &n, &b, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 8) {
      files += n;
      blocks += b;
      for (int j = 0; j < 6; j++) down[j] += v[j] * double(n);
    } else if (sscanf(line,
                      "[folder] served %lld blocks; per block: read %lf ms, chunk store write %lf ms, rows %lf ms, "
                      "answer %lf ms",
                      &n, &v[0], &v[1], &v[2], &v[3]) == 5) {
      served += n;
      for (int j = 0; j < 4; j++) serve[j] += v[j] * double(n);
    }
  }
  char buf[512];
  std::string text;
  if (files > 0) {
    const double f = double(files);
    snprintf(buf, sizeof buf,
             "downloaded %lld files (%lld blocks), per file: rows %.2f ms, request %.2f ms, wait %.2f ms, "
             "part write %.2f ms, verify %.2f ms, install %.2f ms",
             files, blocks, down[0] / f, down[1] / f, down[2] / f, down[3] / f, down[4] / f, down[5] / f);
    text += buf;
  }
  if (served > 0) {
    const double n = double(served);
    snprintf(buf, sizeof buf,
             "%sserved %lld blocks, per block: read %.2f ms, chunk store write %.2f ms, rows %.2f ms, answer %.2f ms",
             text.empty() ? "" : "; ", served, serve[0] / n, serve[1] / n, serve[2] / n, serve[3] / n);
    text += buf;
  }
  return text.empty() ? "no block exchange logged" : text;
}

std::string describe(const char* step, double sec, const FrameCounts& f, const TableStats& before,
                     const TableStats& after) {
  char buf[512];
  std::string out = std::string(step) + ":";
  for (const auto& [kind, c] : f) {
    snprintf(buf, sizeof buf, " %s %lld (%.1f MB)", kind.c_str(), c.frames, double(c.bytes) / 1e6);
    out += buf;
  }
  const long long puts = after.ins - before.ins, dels = after.del - before.del, scans = after.idx - before.idx;
  const auto req = f.find("folder_sync_request");
  const long long requests = req == f.end() ? 0 : req->second.frames;
  snprintf(buf, sizeof buf,
           "; chunk table: %lld blocks written, %lld deleted, %lld index scans (polls and deletes), "
           "%lld rows left",
           puts, dels, scans, after.live);
  out += buf;
  if (requests > 0) {
    snprintf(buf, sizeof buf, "; %.1f ms per block request, %.2f index scans per block", sec * 1000.0 / double(requests),
             double(scans) / double(requests));
    out += buf;
  }
  return out;
}

json engineStatus(FolderRig& rig, size_t i, const std::string& room) {
  return rig.clients[i].proc ? callResult(*rig.clients[i].proc, "FolderEngineStatusGet", {room}) : json();
}

// Each client's engine state in short (cheap to ask: no database read).
std::string glance(FolderRig& rig, const std::string& room) {
  std::string out;
  for (size_t i = 0; i < rig.clients.size(); i++) {
    json s = engineStatus(rig, i, room);
    out += rig.clients[i].name + "=" + (s.is_object() ? s.value("state", "?") : "none") +
           (s.is_object() && s.value("waiting_channel", false) ? "/wc" : "") + " ";
  }
  return out;
}

// Both engines settled (idle or alone) with their channel.
bool enginesSettled(FolderRig& rig, const std::string& room) {
  for (size_t i = 0; i < rig.clients.size(); i++)
    if (!e2e::engineSettled(engineStatus(rig, i, room))) return false;
  return true;
}

// Every planned file in root at its planned size (a look from outside
// that costs the clients nothing).
bool treeFilled(const fs::path& root, const std::vector<TreeFile>& plan) {
  for (const auto& f : plan) {
    std::error_code ec;
    if (fs::file_size(root / f.rel, ec) != f.size || ec) return false;
  }
  return true;
}

// Polls every 20 ms: the engines' states (noted with their time since t0
// when they change, at most 60 lines), then the cheap gate, and only when it
// holds the costly predicate (the overviews load every entry of both
// indexes), at most every 250 ms.
template <typename Gate, typename Pred>
bool pollUntil(Gate gate, Pred pred, std::chrono::seconds limit, FolderRig& rig, const std::string& room,
               Steady::time_point t0, std::vector<std::string>& timeline) {
  const auto end = Steady::now() + limit;
  auto lastPred = Steady::time_point{};
  std::string last;
  while (Steady::now() < end) {
    const std::string g = glance(rig, room);
    if (g != last && timeline.size() < 60) {
      char t[32];
      snprintf(t, sizeof t, "  +%.2f s ", since(t0));
      timeline.push_back(t + g);
    }
    last = g;
    if (gate() && Steady::now() - lastPred >= std::chrono::milliseconds(250)) {
      lastPred = Steady::now();
      if (pred()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

OursRun oursRun(const fs::path& src, const std::vector<TreeFile>& plan, const std::vector<size_t>& edits,
                uint64_t editSeed, const fs::path& logDir) {
  OursRun r;
  FolderRig rig(2);
  // The clients' logs, kept for reading where the time went.
  struct KeepLogs {
    FolderRig& rig;
    fs::path dir;
    ~KeepLogs() {
      if (dir.empty()) return;
      fs::create_directories(dir);
      for (size_t i = 0; i < rig.clients.size(); i++)
        std::ofstream(dir / (rig.clients[i].name + ".log"))
            << rig.clients[i].earlierLogs << e2e::logsOf(rig.clients[i].home, rig.clients[i].proc.get());
    }
  } keepLogs{rig, logDir};
  if (!rig.ok()) {
    r.skipped = "the folder rig cannot run here: " + rig.why;
    return r;
  }
  const fs::path treeA = rig.client(0).folder, treeB = rig.client(1).folder;
  if (runCommand("rm -rf " + shellQuote(treeA.string()) + " && cp -a --reflink=auto " + shellQuote(src.string()) +
                 " " + shellQuote(treeA.string()) + " && echo ok") != "ok\n") {
    r.skipped = "cannot copy the tree into A's folder";
    return r;
  }
  if (!rig.startSignedIn(0) || !rig.startSignedIn(1)) {
    r.skipped = "a client did not start: " + rig.why;
    return r;
  }
  const std::chrono::seconds limit(7200);

  // 1. A's full scan: the folder bound to a new room, until its engine
  // settled after the scan (the rig's createFolder, with the states seen).
  auto t0 = Steady::now();
  json added = rig.proc(0).call("FolderAddLocal", {"", treeA.string(), "bench"});
  if (added.contains("result") && added["result"].is_string())
    added = json::parse(added["result"].get<std::string>(), nullptr, false);
  else if (added.contains("result"))
    added = added["result"];
  const std::string room = added.is_object() ? added.value("room_id", "") : "";
  if (room.empty()) {
    r.skipped = "A's folder was not added: " + added.dump();
    return r;
  }
  const std::string key = FolderRig::ContentGroupKeyOf(room);
  if (auto st = rig.pg->CreateChunkTable(key); !st) {
    r.skipped = "chunk table: " + st.error().Message();
    return r;
  }
  struct DropTable {
    testing::PgServer* pg;
    std::string key;
    ~DropTable() { (void)pg->DropChunkTable(key); }
  } dropTable{rig.pg, key};
  std::vector<std::string> timeline;
  auto scanDone = [&] {
    json o = rig.overview(0, room);
    return o.is_object() && !o.value("scan_pending", true) && !o.value("manual_scan_pending", true);
  };
  if (!pollUntil([&] { return e2e::engineSettled(engineStatus(rig, 0, room)); }, scanDone, limit, rig, room, t0,
                 timeline)) {
    r.skipped = "A's scan did not end";
    return r;
  }
  r.scan.sec = since(t0);
  r.scan.ok = true;
  r.detail.push_back("scan, the states seen:");
  for (auto& l : timeline) r.detail.push_back(l);
  timeline.clear();
  TableStats stats = tableStats(*rig.pg, key);
  r.rowsLeft[0] = stats.live;

  // 2. B joins with its empty folder, until the room is in sync.
  size_t frames0 = rig.hub->Frames().size();
  size_t outA = stageLines(rig, 0).size(), outB = stageLines(rig, 1).size();
  t0 = Steady::now();
  json joined;
  if (!testing::Eventually(
          [&] { return (joined = rig.proc(1).call("FolderAddLocal", {room, treeB.string(), ""})).contains("result"); },
          std::chrono::seconds(180))) {
    r.skipped = "B did not join: " + joined.dump();
    return r;
  }
  if (!pollUntil([&] { return enginesSettled(rig, room) && treeFilled(treeB, plan); }, [&] { return rig.inSync(room); },
                 limit, rig, room, t0, timeline)) {
    std::string state;
    (void)rig.inSync(room, &state);
    r.skipped = "not in sync after B's join: " + state.substr(0, 2000);
    return r;
  }
  r.join.sec = since(t0);
  r.join.ok = true;
  auto frames = rig.hub->Frames();
  TableStats after = tableStats(*rig.pg, key);
  r.rowsLeft[1] = after.live;
  r.detail.push_back(describe("join", r.join.sec, countFrames(frames, frames0), stats, after));
  r.detail.push_back("join, time per stage: A " + stageSplit(rig, 0, outA) + " | B " + stageSplit(rig, 1, outB));
  r.detail.push_back("join, the states seen:");
  for (auto& l : timeline) r.detail.push_back(l);
  timeline.clear();
  stats = after;

  // 3. 100 files edited on A, an explicit check asked, until B has them.
  frames0 = frames.size();
  frames.clear();
  for (size_t i : edits) (void)writeTreeFile(treeA / plan[i].rel, plan[i].size, editSeed + i);
  const auto want = editDigests(treeA, plan, edits);
  outA = stageLines(rig, 0).size();
  outB = stageLines(rig, 1).size();
  t0 = Steady::now();
  json asked = rig.proc(0).call("FolderSyncNow", {room});
  if (!asked.contains("result")) {
    r.skipped = "FolderSyncNow refused: " + asked.dump();
    return r;
  }
  if (!pollUntil([&] { return enginesSettled(rig, room) && hasEdits(treeB, plan, edits, want); },
                 [&] { return rig.inSync(room); }, limit, rig, room, t0, timeline)) {
    r.skipped = "B never had the edited files";
    return r;
  }
  r.edit.sec = since(t0);
  r.edit.ok = true;
  after = tableStats(*rig.pg, key);
  r.rowsLeft[2] = after.live;
  r.detail.push_back(describe("edit", r.edit.sec, countFrames(rig.hub->Frames(), frames0), stats, after));
  // B logs its drain as it ends and A its served blocks at its next tick,
  // both possibly after B's tree was seen complete.
  (void)testing::Eventually([&] { return stageSplit(rig, 1, outB).starts_with("downloaded"); }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  r.detail.push_back("edit, time per stage: A " + stageSplit(rig, 0, outA) + " | B " + stageSplit(rig, 1, outB));
  r.detail.push_back("edit, the states seen:");
  for (auto& l : timeline) r.detail.push_back(l);

  r.peakKiB = {statusFieldKiB("/proc/" + std::to_string(rig.proc(0).pid()) + "/status", "VmHWM:"),
               statusFieldKiB("/proc/" + std::to_string(rig.proc(1).pid()) + "/status", "VmHWM:")};
  r.benchPeakKiB = statusFieldKiB("/proc/self/status", "VmHWM:");
  pgMemory(*rig.pg, r);

  // B's tree against A's, file by file (not timed).
  const e2e::FolderTree a = e2e::FolderTree::Read(treeA), b = e2e::FolderTree::Read(treeB);
  r.differ = a.diff(b);
  r.leftovers = b.leftovers.size();
  r.compared = true;
  return r;
}

void printOursDetail(const OursRun& r) {
  printf("ours: chunk table rows left after each step: scan %lld, join %lld, edit %lld\n", r.rowsLeft[0],
         r.rowsLeft[1], r.rowsLeft[2]);
  printf("ours: servers: this process (account, folder API and signalling doubles, with the double's frame log) "
         "VmHWM %ld MiB; PostgreSQL %d processes, VmHWM summed %ld MiB, VmRSS summed %ld MiB\n",
         r.benchPeakKiB / 1024, r.pgProcesses, r.pgPeakKiB / 1024, r.pgRssKiB / 1024);
  for (const auto& line : r.detail) printf("ours: %s\n", line.c_str());
}

}  // namespace pelorvane::bench
