// The launcher as users run it, in a private network with the doubles on
// ports 50010 and 443: the fast launch (launcher exec to the stand-in client
// started; goals: median under 20 ms, launcher peak resident under 8 MiB, no
// toolkit library linked), and a repair of a 64 MiB package from an empty
// installation to the client started, beside curl fetching the same package
// from the same double plus cp of it in the same run (goal: within 1.5x).
// Beside the ratio, the same run times what the repair's own rules add to
// any download: three SHA-256 passes over the package (the finished partial
// file, the package under its name, the open package at extraction) and the
// flush of the downloaded file to disk.
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "stub/launcher_fixture.h"
#include "stub/recovery_files.h"
#include "support/private_network.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace pelorvane;
using namespace pelorvane::stub::test;

namespace {

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  ::chmod(p.c_str(), mode);
}

struct Run {
  int code = -1;
};

Run runWait(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  Run r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

long vmHwmKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The program's own peak resident size, read as it exits (a ptrace exit
// stop). A spawned child's ru_maxrss is no use here: it also counts the pages
// of the spawning process, whose memory the child shares until its exec.
long peakRssKiB(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  long hwm = -1;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;  // stopped after its exec
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
    int sig = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      hwm = vmHwmKiB(pid);
      sig = 0;
    } else if (sig == SIGTRAP) {
      sig = 0;
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, sig);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? hwm : -1;
}

// The stand-in's start on the monotonic clock, once its record is there.
long long startedNs(const fs::path& record) {
  for (int i = 0; i < 30000 && !fs::exists(record); ++i) ::usleep(100);
  std::string t = readText(record);
  auto at = t.find("mono ");
  return at == std::string::npos ? -1 : std::stoll(t.substr(at + 5));
}

long long nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(bench::Steady::now().time_since_epoch()).count();
}

}  // namespace

int main() {
  std::string why;
  auto net = testing::PrivateNetwork::Enter(&why);
  if (!net) {
    std::fprintf(stderr, "private network: %s\n", why.c_str());
    return 1;
  }
  auto api = ProductServer::StartOn("127.0.0.1", 50010, testing::ListenMode::Http, &why);
  auto dl = ProductServer::StartOn("127.0.0.1", 443, testing::ListenMode::Https, &why);
  if (!api || !dl) {
    std::fprintf(stderr, "doubles: %s\n", why.c_str());
    return 1;
  }
  dl->SetRecordBodies(false);
  fs::copy_file(dl->caFile(), PV_TEST_LAUNCHER_CA, fs::copy_options::overwrite_existing);
  const fs::path work = fs::temp_directory_path() / ("pv_launcher_bench_" + std::to_string(::getpid()));
  const fs::path root = work / "install", record = work / "record.txt";
  fs::create_directories(root);
  fs::copy_file(PV_TEST_LAUNCHER, root / "Pelorvane");
  fs::copy_file(PV_TEST_LAUNCHER_REPAIR, root / "pelorvane-repair");
  ::setenv("PV_STANDIN_RECORD", record.c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::string standin = readText(PV_STANDIN_CLIENT);

  // Fast launch.
  writeText(root / ".pelorvane/bin/1.2.3/Pelorvane-Client", standin, 0755);
  writeText(root / ".pelorvane/manifest.json", R"({"current":"1.2.3"})");
  std::vector<double> ms;
  for (int i = 0; i < 41; ++i) {
    fs::remove(record);
    long long t0 = nowNs();
    Run r = runWait({(root / "Pelorvane").string(), "--bench"});
    long long t1 = startedNs(record);
    if (r.code != 0 || t1 < 0) {
      std::fprintf(stderr, "fast launch failed (code %d)\n", r.code);
      return 1;
    }
    ms.push_back((t1 - t0) / 1e6);
  }
  long rss = 0;
  for (int i = 0; i < 11; ++i) {
    const long kib = peakRssKiB({(root / "Pelorvane").string(), "--bench"});
    if (kib < 0) {
      std::fprintf(stderr, "fast launch under ptrace failed\n");
      return 1;
    }
    rss = std::max(rss, kib);
  }
  std::sort(ms.begin(), ms.end());
  const int toolkit = std::system(("ldd " + (root / "Pelorvane").string() + " | grep -q -E 'gtk|webkit'").c_str());
  std::printf("fast launch: median %.2f ms (goal < 20), p90 %.2f ms, launcher peak RSS %.1f MiB (VmHWM, max of 11; goal < 8), toolkit linked: %s\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], rss / 1024.0, toolkit == 0 ? "yes" : "no");

  // Repair of a 64 MiB package.
  const std::string v = "1.4.0";
  std::string padding(64 << 20, '\0');
  for (size_t i = 0; i < padding.size(); ++i) padding[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string pkg = testing::MakeZip({{".pelorvane/bin/" + v + "/Pelorvane-Client", standin, 0100755},
                                            {"padding.bin", padding, 0100644}});
  padding.clear();
  const std::string digest = sha256Hex(pkg);
  const std::string path = versionedPath(v, digest);
  api->Respond("/api/upgrade/manifest", {200, manifestJSON({"stable", v, "https://127.0.0.1" + path, digest})});
  servePackage(*dl, path, pkg);
  auto digestDir = stub::ensureRecoveryDirectory(work, {"digest"});
  if (!digestDir) {
    std::fprintf(stderr, "digest folder: %s\n", digestDir.error().Message().c_str());
    return 1;
  }
  std::vector<double> repair, baseline, digests, flush;
  for (int i = 0; i < 5; ++i) {
    fs::remove_all(root / ".pelorvane");
    fs::remove(record);
    long long t0 = nowNs();
    Run r = runWait({(root / "Pelorvane").string()});
    long long t1 = startedNs(record);
    if (r.code != 0 || t1 < 0) {
      std::fprintf(stderr, "repair failed (code %d)\n", r.code);
      return 1;
    }
    repair.push_back((t1 - t0) / 1e9);
    const fs::path got = digestDir->path / "curl.pkg", copy = work / "cp.pkg";
    fs::remove(got);
    fs::remove(copy);
    auto b0 = bench::Steady::now();
    Run c = runWait({"/usr/bin/curl", "-s", "-f", "--cacert", dl->caFile(), "-o", got.string(),
                     "https://127.0.0.1" + path});
    Run p = runWait({"/bin/cp", got.string(), copy.string()});
    baseline.push_back(bench::since(b0));
    if (c.code != 0 || p.code != 0) {
      std::fprintf(stderr, "curl or cp failed\n");
      return 1;
    }
    auto d0 = bench::Steady::now();
    for (int pass = 0; pass < 3; ++pass) {
      if (!stub::verifyRecoveryPackage(*digestDir, "curl.pkg", digest)) {
        std::fprintf(stderr, "digest pass failed\n");
        return 1;
      }
    }
    digests.push_back(bench::since(d0));
    // cp leaves its copy unflushed: the flush the repair makes of its download.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    auto f0 = bench::Steady::now();
    if (fd < 0 || ::fsync(fd) != 0) {
      std::fprintf(stderr, "flush failed\n");
      return 1;
    }
    flush.push_back(bench::since(f0));
    ::close(fd);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mr = median(repair), mb = median(baseline), md = median(digests), mf = median(flush);
  std::printf("repair of %.0f MiB: median %.3f s; curl + cp %.3f s; ratio %.2f (goal <= 1.5)\n", pkg.size() / 1048576.0,
              mr, mb, mr / mb);
  std::printf("  the repair's rules, same run: 3 SHA-256 passes %.3f s (%.0f MiB/s each), flush of the download %.3f s; "
              "curl + cp + these %.3f s, ratio floor %.2f\n",
              md, 3 * pkg.size() / 1048576.0 / md, mf, mb + md + mf, (mb + md + mf) / mb);
  fs::remove_all(work);
  return 0;
}
