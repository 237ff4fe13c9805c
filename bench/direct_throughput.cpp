// Direct transfer throughput: MiB (default 1024) in one loopback run through
//  1. a bare data channel between two of our peers in 16 KiB messages;
//  2. the direct mode between two client processes in one room of the
//     signalling double (real files, checkpoints, MD5, install);
//  3. Debian's magic-wormhole between two processes through its own mailbox
//     server and transit relay, both on loopback.
// Prints MB/s, CPU seconds, the direct mode's rate in file and wire bytes and
// as ratios, each client's peak RSS, and the chunks the sender served again
// (its 16 KiB reads of the file beyond one per chunk, counted by `perf stat`
// on the pread64 tracepoint; not measured without perf).
//
//   pv_direct_bench [MiB]
//
// PV_BENCH_CLIENT_ENV="A=1;B=2" adds variables to both clients' environment.
// PV_BENCH_PERF=DIR also records `perf record -g` of both clients during the
// transfer into DIR/sender.data and DIR/receiver.data (call graphs by frame
// pointers, or as PV_BENCH_PERF_CALL_GRAPH says: "dwarf").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/directchunk/chunk_send.h"
#include "core/directchunk/chunk_wire.h"
#include "datachannel_pair.h"
#include "e2e/room.h"

using namespace pelorvane;
using namespace pelorvane::bench;
namespace dc = pelorvane::core::directchunk;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The bare channel's messages, the wire-byte count and the pread64 filter all use this one size,
// so a change of the chunk size moves all three together.
constexpr size_t kMessage = size_t(dc::kChunkSize);
// The bare channel's marks in pv_datachannel_bench.
constexpr size_t kBareHigh = 4 << 20, kBareLow = 256 << 10;

double since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// A file of incompressible bytes.
bool writeRandomFile(const fs::path& path, size_t total) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seeded with the size, so a run of the same size writes the same bytes again.
  std::mt19937_64 rng(total);
  // 131072 words of 8 bytes make a block of 1 MiB; a total of 2.5 MiB would end with a write of
  // 512 KiB.
  std::vector<uint64_t> block(1 << 17);
  for (size_t done = 0; done < total && out;) {
    for (auto& w : block) w = rng();
    const size_t n = std::min(total - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(n));
    done += n;
  }
  return bool(out);
}

// Compares in steps of 1 MiB. A short read ends the loop for that file, and unequal counts show
// that the lengths differ.
bool sameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), std::streamsize(bx.size()));
    y.read(by.data(), std::streamsize(by.size()));
    if (x.gcount() != y.gcount() || std::memcmp(bx.data(), by.data(), size_t(x.gcount())) != 0) return false;
  }
  // Both files must have reached their end. A file that could not be opened skips the loop without
  // setting eof, so it compares as different.
  return x.eof() && y.eof();
}

// The bytes the chunk protocol puts on the channel for a file: one chunk
// message per chunk and the end message.
uint64_t wireBytes(int64_t fileSize) {
  // Adds up encoded lengths without sending anything. It relies on the length of a full chunk's
  // message depending on its index only through the number of digits.
  const int64_t n = dc::ChunkCount(fileSize);
  uint64_t total = dc::EncodeEnd().size();
  const std::vector<uint8_t> full(kMessage, 0);
  // Only the index digits vary between full chunks: one encoding per digit count.
  std::vector<size_t> fullLen(21, 0);
  // At 1 GiB there are 65536 chunks with indexes 0 to 65535, so five encodings, for one to five
  // digits, stand for all of them.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t len = dc::ChunkLength(fileSize, i);
    const size_t digits = std::to_string(i).size();
    if (len == int64_t(kMessage)) {
      // Zero marks a digit count not yet encoded. A nonnegative int64_t has at most 19 digits, so
      // the 21 slots cover every index.
      if (!fullLen[digits]) fullLen[digits] = dc::EncodeChunk(i, ByteView(full.data(), full.size())).size();
      total += fullLen[digits];
    } else {
      // A last chunk shorter than kMessage is encoded by itself, since its payload length is not
      // the cached one.
      total += dc::EncodeChunk(i, ByteView(full.data(), size_t(len))).size();
    }
  }
  return total;
}

// utime + stime of a process, in seconds.
double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses, so fields can be counted only from the last ')'.
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is number 3, which is
  // where the loop starts counting.
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  // The fields are in clock ticks: 150 user and 50 system ticks at 100 per second give 2.0 s.
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The key carries its colon, and stol skips the blanks after it and stops at the unit: "VmRSS:
// 2048 kB" gives 2048. The result is -1 when the process or the key is not there.
long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

// A child process with its output in a file.
struct Child {
  // Owned by this object until reaped; -1 means there is no process to signal or wait for.
  pid_t pid = -1;
  Child() = default;
  // The source is left at -1, so its destructor does not stop the process that moved here.
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      // The process held so far is ended first; overwriting its pid would leave it running with no
      // owner.
      stop();
      pid = std::exchange(o.pid, -1);
    }
    return *this;
  }
  // The arguments are taken by value because argv needs writable pointers, and these must stay
  // valid until the spawn call returns.
  static Child spawn(std::vector<std::string> args, const fs::path& cwd, const fs::path& out) {
    Child c;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added, so a relative output path is resolved against cwd.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the open file of standard output, and so its offset; the two streams
    // do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // A failed spawn leaves pid at -1, which makes wait return nothing at once and stop do
    // nothing.
    if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return c;
  }
  // Exit status and usage once it ended (within `limit`), else nothing.
  std::optional<std::pair<int, rusage>> wait(std::chrono::seconds limit) {
    auto end = Steady::now() + limit;
    while (pid > 0 && Steady::now() < end) {
      int st = 0;
      rusage ru{};
      if (::wait4(pid, &st, WNOHANG, &ru) == pid) {
        // Once reaped, the number may be given to another process, so it must not be signalled
        // again.
        pid = -1;
        return std::pair{st, ru};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  // Signals, allows ten seconds for a clean exit, then kills and reaps. When it returns the
  // process has ended, so its output files can be read. Perf is stopped with SIGINT, on which it
  // writes out its results.
  void stop(int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    if (!wait(std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~Child() { stop(); }
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Counts on a trivial command, which tests that this user may open the tracepoint as well as that
// perf is installed.
bool havePerf() { return ::system("perf stat -e syscalls:sys_enter_pread64 -- true >/dev/null 2>&1") == 0; }

// `perf stat` of a process's 16 KiB pread64 calls until stopped.
struct ReadCounter {
  Child perf;
  fs::path out;
  ReadCounter(pid_t pid, const fs::path& dir, const std::string& name) : out(dir / (name + ".stat")) {
    // The filter looks at the length the caller asked for, so reads of other sizes are left out.
    // The file is a whole number of MiB, so each of its chunks has the full length.
    perf = Child::spawn({"perf", "stat", "-x,", "-o", out.string(), "-e", "syscalls:sys_enter_pread64", "--filter",
                         "count == " + std::to_string(kMessage), "-p", std::to_string(pid)},
                        dir, dir / (name + ".perf.txt"));
  }
  // The count, or -1.
  long long finish() {
    // Perf writes its totals on the way out, so the file is read only after stop has seen it exit.
    perf.stop(SIGINT);
    const std::string s = slurp(out);
    // With comma separators the count comes first and the unit after it is empty: a line
    // "65600,,syscalls:sys_enter_pread64" gives 65600.
    const size_t at = s.find(",,syscalls:sys_enter_pread64");
    if (at == std::string::npos) return -1;
    // Steps back to the start of that line, past any header lines; without a newline before it the
    // count starts the text.
    const size_t from = s.rfind('\n', at);
    const size_t begin = from == std::string::npos ? 0 : from + 1;
    return std::stoll(s.substr(begin, at - begin));
  }
};

// Records a profile of a process until stopped.
Child profile(pid_t pid, const fs::path& dir, const std::string& name) {
  const char* graph = std::getenv("PV_BENCH_PERF_CALL_GRAPH");
  return Child::spawn({"perf", "record", "-F", "499", "--call-graph", graph ? graph : "fp", "-o",
                       (dir / (name + ".data")).string(), "-p", std::to_string(pid)},
                      dir, dir / (name + ".record.txt"));
}

// The parts add up: handshake, streaming and finishing make seconds, and the two halves make
// streaming. On an early return ok stays false and the other fields may be only partly filled.
struct DirectRun {
  bool ok = false;
  double seconds = 0;       // the download call to the receiver's "completed"
  double handshake = 0;     // to the first stored byte
  double streaming = 0;     // first to last stored byte
  double finishing = 0;     // last byte to "completed": flush, MD5, install
  double firstHalf = 0, secondHalf = 0;  // seconds for each half of the file's bytes
  double cpuSender = 0, cpuReceiver = 0;
  long hwmSender = 0, hwmReceiver = 0;
  // Before the download: resident KiB, and the part of it mapped from files
  // (the binary and its libraries).
  long rssSender = 0, rssReceiver = 0, fileSender = 0, fileReceiver = 0;
  // Stays -1 when perf could not count, which main reports as not measured.
  long long chunkReads = -1;  // the sender's 16 KiB reads during the transfer
  std::string transport;
};

// Gives client i the file and waits until that client has written an available offer with the
// file's name. The id in that message is what the other client needs to start the download.
std::optional<std::string> offerFile(e2e::Room& room, size_t i, const fs::path& path) {
  if (!room.clients[i]->call("AddDroppedFiles", {json::array({path.string()})}).contains("result")) return std::nullopt;
  std::string id;
  const std::string name = path.filename().string();
  e2e::eventually(
      [&] {
        for (const auto& m : room.written(room.ids[i], "file_offer"))
          if ((*m.payload)["fileName"] == name && (*m.payload)["status"] == "available") id = (*m.payload)["id"];
        return !id.empty();
      },
      std::chrono::minutes(5));
  return id.empty() ? std::nullopt : std::optional(id);
}

DirectRun direct(const fs::path& file, const fs::path& work) {
  DirectRun r;
  const int64_t size = int64_t(fs::file_size(file));
  // PV_BENCH_CLIENT_ENV="A=1;B=2" adds variables to both clients' environment.
  std::vector<std::string> env;
  if (const char* v = std::getenv("PV_BENCH_CLIENT_ENV")) {
    // Empty pieces are dropped, so "A=1;;B=2" gives two variables.
    std::istringstream in(v);
    for (std::string e; std::getline(in, e, ';');)
      if (!e.empty()) env.push_back(e);
  }
  e2e::Room room(2, "bench-direct", env);
  if (!room.server || !room.join()) {
    std::fprintf(stderr, "direct: the room did not start\n%s\n", room.clients.empty() ? "" : room.clients[0]->output().c_str());
    return r;
  }
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  auto offerID = offerFile(room, 0, file);
  if (!offerID) {
    std::fprintf(stderr, "direct: no offer\n%s\n", a.output().c_str());
    return r;
  }
  // The receiver must have heard of the offer before StartDownload can name it.
  if (!e2e::eventually([&] { return b.eventsText().find(*offerID) != std::string::npos; })) return r;

  // Held as locals, the counter and the profilers are also stopped on every early return below.
  std::optional<ReadCounter> reads;
  if (havePerf()) reads.emplace(a.pid(), work, "sender");
  std::vector<Child> profiles;
  if (const char* dir = std::getenv("PV_BENCH_PERF")) {
    profiles.push_back(profile(a.pid(), dir, "sender"));
    profiles.push_back(profile(b.pid(), dir, "receiver"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attached
  // The baselines are taken after joining and offering, so the CPU differences leave out that
  // work.
  const double cpuA = processCpu(a.pid()), cpuB = processCpu(b.pid());
  r.rssSender = statusKiB(a.pid(), "VmRSS:");
  r.rssReceiver = statusKiB(b.pid(), "VmRSS:");
  r.fileSender = statusKiB(a.pid(), "RssFile:");
  r.fileReceiver = statusKiB(b.pid(), "RssFile:");

  // A reply without a result becomes a null value, which is why the snapshots are tested with
  // is_object before a field is read.
  auto snapshot = [](e2e::ClientProcess& c) { return c.call("GetTransferSnapshot").value("result", json()); };
  // The clock starts before the call, so the call itself counts towards the handshake.
  const auto start = Steady::now();
  // The task is found in the receiver's snapshot, polled as often as the
  // progress below: a room helper that waits in 100 ms steps would add its
  // wait to the transfer's time.
  if (b.call("StartDownload", {*offerID}) != json{{"result", nullptr}}) {
    std::fprintf(stderr, "direct: the download did not start\n%s\n", b.output().c_str());
    return r;
  }
  // Set once, from the first snapshot that matches both the offer and the download direction;
  // later snapshots are matched by this id alone.
  std::string taskID;
  std::optional<double> first, last, half;
  for (;;) {
    json s = snapshot(b);
    if (taskID.empty() && s.is_object() && s.value("offerId", "") == *offerID && s.value("direction", "") == "download")
      taskID = s.value("id", "");
    if (taskID.empty() && since(start) > 60) {
      std::fprintf(stderr, "direct: no download task\n%s\n", b.output().c_str());
      return r;
    }
    // A snapshot of another task, or none, counts as zero bytes and an empty status, so it can
    // neither set a mark nor end the loop.
    const bool mine = !taskID.empty() && s.is_object() && s.value("id", "") == taskID;
    const int64_t bytes = mine ? s.value("resumeBytes", int64_t(0)) : 0;
    const std::string status = mine ? s.value("status", "") : "";
    // Each mark keeps the time of the first poll that shows it, so it may be late by one poll of
    // 20 ms plus the call. The marks are set before the status test, so the final snapshot can
    // still supply them.
    if (!first && bytes > 0) first = since(start);
    if (!half && bytes >= size / 2) half = since(start);
    if (!last && bytes >= size) last = since(start);
    if (status == "completed") {
      r.seconds = since(start);
      r.transport = s.value("transport", "");
      break;
    }
    if (status == "failed" || status == "cancelled" || since(start) > 1800) {
      std::fprintf(stderr, "direct: the download ended %s: %s\n", status.c_str(), s.dump().c_str());
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The sender ends on the receiver's confirmation.
  if (!e2e::eventually([&] {
        json s = snapshot(a);
        return s.is_object() && s.value("id", "") == taskID && s.value("status", "") == "completed";
      }, std::chrono::seconds(120))) {
    std::fprintf(stderr, "direct: the sender did not complete\n");
    return r;
  }
  // Read after both sides have completed and while both still run, since the /proc entries go with
  // the processes.
  r.cpuSender = processCpu(a.pid()) - cpuA;
  r.cpuReceiver = processCpu(b.pid()) - cpuB;
  r.hwmSender = statusKiB(a.pid(), "VmHWM:");
  r.hwmReceiver = statusKiB(b.pid(), "VmHWM:");
  for (auto& p : profiles) p.stop(SIGINT);
  if (reads) r.chunkReads = reads->finish();
  // With marks at 0.3, 2.3 and 4.5 s and completion at 5.0 s, the handshake is 0.3, streaming 4.2,
  // finishing 0.5 and the halves 2.0 and 2.2 s. If no snapshot showed any bytes, the whole time
  // counts as handshake and the other parts are zero.
  r.handshake = first.value_or(r.seconds);
  r.streaming = last.value_or(r.seconds) - r.handshake;
  r.finishing = r.seconds - last.value_or(r.seconds);
  r.firstHalf = half.value_or(r.seconds) - r.handshake;
  r.secondHalf = last.value_or(r.seconds) - half.value_or(r.seconds);

  const fs::path storage = b.call("GetStoragePath").value("result", "");
  // Compared after the measurements, so reading both files adds nothing to them; only a matching
  // copy sets ok.
  if (!sameFiles(file, storage / file.filename())) {
    std::fprintf(stderr, "direct: the installed file differs from the offered one\n");
    return r;
  }
  r.ok = true;
  return r;
}

// Binding to port 0 lets the kernel choose an unused loopback port, and getsockname reads it back.
// The socket is closed so that the server can bind the port itself. The result is -1 when either
// call fails.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(s);
  return port;
}

// A successful connect shows that a server is listening; the connection is closed at once with
// nothing sent.
bool accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// The figures count only when skipped is empty, which is how main tells a finished run from a
// failed one.
struct WormholeRun {
  std::string skipped;  // why it did not run
  double seconds = 0;
  double cpuSender = 0, cpuReceiver = 0;
  long rssSender = 0, rssReceiver = 0;
};

// User plus system time: 1.25 s and 0.5 s give 1.75.
double cpuOf(const rusage& ru) {
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

WormholeRun wormhole(const fs::path& file, const fs::path& work) {
  WormholeRun r;
  if (::system("command -v wormhole >/dev/null && command -v twist3 >/dev/null") != 0) {
    r.skipped = "wormhole or twist3 missing (scripts/setup installs them)";
    return r;
  }
  const fs::path dir = work / "wormhole";
  fs::create_directories(dir / "in");
  const int mailboxPort = freePort(), relayPort = freePort();
  // Both servers belong to local objects, so every return from here on stops them.
  Child mailbox = Child::spawn({"twist3", "wormhole-mailbox", "--port=tcp:" + std::to_string(mailboxPort) +
                                                                  ":interface=127.0.0.1",
                                "--channel-db=" + (dir / "relay.sqlite").string()},
                               dir, dir / "mailbox.txt");
  Child relay = Child::spawn(
      {"twist3", "transitrelay", "--port=tcp:" + std::to_string(relayPort) + ":interface=127.0.0.1"}, dir,
      dir / "relay.txt");
  // Both ports must answer before the clients start, or a client could find no server and the wait
  // would enter the timing.
  if (!waitUntil([&] { return accepts(mailboxPort) && accepts(relayPort); }, std::chrono::seconds(30))) {
    r.skipped = "the mailbox server or transit relay did not listen: " + slurp(dir / "mailbox.txt") +
                slurp(dir / "relay.txt");
    return r;
  }
  // These options belong to the main command and must come before send or receive, so args appends
  // the subcommand to them.
  const std::vector<std::string> common = {"wormhole", "--relay-url",
                                           "ws://127.0.0.1:" + std::to_string(mailboxPort) + "/v1",
                                           "--transit-helper", "tcp:127.0.0.1:" + std::to_string(relayPort)};
  // Fixed in advance, so both sides can start at once and the sender's output need not be read for
  // it.
  const std::string code = "1-bench-direct";
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> v = common;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const fs::path got = dir / "in" / file.filename();
  // Taken before either spawn, so the time includes the start of both programs.
  const auto start = Steady::now();
  Child send = Child::spawn(args({"send", "--hide-progress", "--code", code, file.string()}), dir, dir / "send.txt");
  Child recv = Child::spawn(args({"receive", "--hide-progress", "--accept-file", "-o", got.string(), code}), dir,
                            dir / "receive.txt");
  auto rs = recv.wait(std::chrono::seconds(1800));
  // The receiver's exit ends the timed span; it is read before waiting for the sender, whose own
  // shutdown is not counted.
  r.seconds = since(start);
  auto ss = send.wait(std::chrono::seconds(60));
  // The receiver must exit with status zero; of the sender only its end is required, because the
  // usage figures come from reaping it.
  if (!rs || !WIFEXITED(rs->first) || WEXITSTATUS(rs->first) != 0 || !ss) {
    r.skipped = "the transfer failed: " + slurp(dir / "receive.txt") + slurp(dir / "send.txt");
    return r;
  }
  if (!sameFiles(file, got)) {
    r.skipped = "the received file differs";
    return r;
  }
  r.cpuReceiver = cpuOf(rs->second);
  r.cpuSender = cpuOf(ss->second);
  // Linux gives ru_maxrss in KiB, the unit of the VmHWM figures of the direct run.
  r.rssReceiver = rs->second.ru_maxrss;
  r.rssSender = ss->second.ru_maxrss;
  fs::remove(got);
  return r;
}

}  // namespace

// Runs the three transfers one after another on the same random file. A failed direct run does not
// keep the third from running, and the exit status depends on the direct run alone once the file
// is written.
int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const size_t total = mib << 20;
  // Decimal megabytes: 1 GiB in 4 s is 268.4 MB/s. A zero time gives 0 instead of a division by
  // zero.
  const auto mbps = [&](double bytes, double s) { return s > 0 ? bytes / s / 1e6 : 0.0; };
  pelorvane::testing::TempDir work;
  const fs::path file = work.path() / "direct-bench.bin";
  if (!writeRandomFile(file, total)) {
    std::fprintf(stderr, "could not write %s\n", file.c_str());
    return 1;
  }
  std::printf("file: %zu bytes (%zu MiB), %" PRId64 " chunks of %zu bytes\n", total, mib, dc::ChunkCount(int64_t(total)),
              kMessage);

  // 1. The bare channel, at pv_datachannel_bench's marks and at the direct sender's.
  auto bare = [&](size_t high, size_t low) {
    // The counters are running totals, so each run is charged with the difference across it.
    const double cpu0 = cpuSeconds();
    const auto d0 = udpDrops();
    const double s = bareChannelSeconds(total, kMessage, high, low);
    return std::tuple{s, cpuSeconds() - cpu0, udpDrops().rcvbufErrors - d0.rcvbufErrors};
  };
  auto [bareS, bareCpu, bareDrops] = bare(kBareHigh, kBareLow);
  auto [markS, markCpu, markDrops] = bare(dc::kSendHighWater, dc::kSendLowWater);
  // The first run, at the bench's own marks, is the base for all ratios and for the rate goal; the
  // second is only printed.
  const double bareRate = mbps(double(total), bareS);
  std::printf("1. bare channel, 16 KiB messages, marks %zu/%zu : %8.1f MB/s (%.2f s), CPU %.2f s, UDP rcvbuf drops %ld\n",
              kBareHigh, kBareLow, bareRate, bareS, bareCpu, bareDrops);
  std::printf("   same, at the direct sender's marks %zu/%zu   : %8.1f MB/s (%.2f s), CPU %.2f s, UDP rcvbuf drops %ld\n",
              dc::kSendHighWater, dc::kSendLowWater, mbps(double(total), markS), markS, markCpu, markDrops);

  // 2. The direct mode between two clients.
  const auto d0 = udpDrops();
  const DirectRun d = direct(file, work.path());
  // The difference also spans the room's start and the offer, not just the transfer.
  const long dDrops = udpDrops().rcvbufErrors - d0.rcvbufErrors;
  const double wire = double(wireBytes(int64_t(total)));
  if (!d.ok) {
    std::printf("2. direct transfer: failed\n");
  } else {
    const double fileRate = mbps(double(total), d.seconds), wireRate = mbps(wire, d.seconds);
    std::printf("2. direct transfer (%s), download call to completed: %.2f s\n", d.transport.c_str(), d.seconds);
    std::printf("   file bytes : %8.1f MB/s, ratio to (1) %.3f\n", fileRate, bareRate > 0 ? fileRate / bareRate : 0);
    std::printf("   wire bytes : %8.1f MB/s, ratio to (1) %.3f (%.0f bytes on the channel, %.4f per file byte)\n",
                wireRate, bareRate > 0 ? wireRate / bareRate : 0, wire, wire / double(total));
    std::printf("   split      : handshake to first byte %.2f s, chunks %.2f s (%.1f MB/s file, %.1f MB/s wire), "
                "last byte to completed (flush, MD5, install) %.2f s\n",
                d.handshake, d.streaming, mbps(double(total), d.streaming), mbps(wire, d.streaming), d.finishing);
    std::printf("   halves     : first half of the file %.1f MB/s, second half %.1f MB/s\n",
                mbps(double(total) / 2, d.firstHalf), mbps(double(total) / 2, d.secondHalf));
    std::printf("   CPU        : sender %.2f s, receiver %.2f s\n", d.cpuSender, d.cpuReceiver);
    std::printf("   peak RSS   : sender %ld KiB, receiver %ld KiB (VmHWM)\n", d.hwmSender, d.hwmReceiver);
    std::printf("   RSS before : sender %ld KiB (%ld from files), receiver %ld KiB (%ld from files)\n", d.rssSender,
                d.fileSender, d.rssReceiver, d.fileReceiver);
    const long long chunks = dc::ChunkCount(int64_t(total));
    // One read per chunk is the minimum, so the surplus is repairs: 65600 reads for 65536 chunks
    // mean 64 sent again, 0.0010 per chunk.
    if (d.chunkReads >= 0)
      std::printf("   repairs    : %lld chunks sent again (%.4f per chunk; sender's 16 KiB reads %lld), "
                  "UDP rcvbuf drops %ld\n",
                  d.chunkReads - chunks, double(d.chunkReads - chunks) / double(chunks), d.chunkReads, dDrops);
    else
      std::printf("   repairs    : not measured (perf with the pread64 tracepoint unavailable), UDP rcvbuf drops %ld\n",
                  dDrops);
    // Scales the CPU goal to the file: at 512 MiB it is 0.5, so each side may use less than 5 s.
    const double gib = double(total) / double(1 << 30);
    const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    std::printf("   goals      : file-byte rate >= 0.6 x (1): %s; CPU per GiB < 10 s each side (%.2f/%.2f s): %s; "
                "peak RSS < 64 MiB each side: %s\n",
                verdict(fileRate >= 0.6 * bareRate), d.cpuSender / gib, d.cpuReceiver / gib,
                verdict(d.cpuSender < 10 * gib && d.cpuReceiver < 10 * gib),
                verdict(d.hwmSender < 64 * 1024 && d.hwmReceiver < 64 * 1024));
  }

  // 3. magic-wormhole.
  const WormholeRun w = wormhole(file, work.path());
  if (!w.skipped.empty()) {
    std::printf("3. magic-wormhole: not run (%s)\n", w.skipped.c_str());
  } else {
    const double rate = mbps(double(total), w.seconds);
    std::printf("3. magic-wormhole, spawn to received: %8.1f MB/s (%.2f s), CPU sender %.2f s, receiver %.2f s, "
                "peak RSS sender %ld KiB, receiver %ld KiB\n",
                rate, w.seconds, w.cpuSender, w.cpuReceiver, w.rssSender, w.rssReceiver);
    // The ratio needs both rates, so it is printed only when the direct run succeeded too.
    if (d.ok) {
      const double times = mbps(double(total), d.seconds) / rate;
      std::printf("   direct transfer / magic-wormhole: %.3f (goal >= 1.5: %s)\n", times, times >= 1.5 ? "met" : "NOT met");
    }
  }
  return d.ok ? 0 : 1;
}
