// The update package download (length request, streamed partial file,
// flush, rename and digest) of a 200 MiB package from the update-host
// double on loopback, beside curl fetching the same package from the same
// double in the same run. Prints MB/s, the ratio (goal >= 0.80) and the
// growth of resident memory (goal < 16 MiB). Files go to /dev/shm when it
// exists, so both sides measure the path rather than the disk.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_measure.h"
#include "core/updater/update_download.h"
#include "support/update_host.h"

namespace fs = std::filesystem;
using namespace pelorvane;

namespace {

constexpr uint64_t kSize = uint64_t{200} << 20;
constexpr uint32_t kSeed = 11;

// The second field of statm is the resident size in pages, scaled here to KiB: 1000 pages of 4096
// bytes give 4000. An unreadable or unparsable file counts as 0.
long currentRssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The time includes starting the curl process. With -f an HTTP error status makes curl fail, and
// the size check rejects a short file; both give -1. The file is only measured once curl has
// exited with 0, since file_size throws when it is missing.
double curlSeconds(const std::string& url, const fs::path& out) {
  auto t0 = bench::Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-f", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = bench::since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kSize) return -1;
  return secs;
}

}  // namespace

int main() {
  std::string why;
  auto host = testing::UpdateHost::Start(&why);
  if (!host) {
    std::fprintf(stderr, "update host: %s\n", why.c_str());
    return 1;
  }
  host->ServePackage("/pkg", kSize, kSeed);
  const std::string url = host->httpURL("/pkg");
  const std::string digest = testing::UpdateHost::PackageSHA256(kSeed, kSize);
  fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  dir /= "pv_update_bench_" + std::to_string(::getpid());
  fs::create_directories(dir);

  double best = 1e9, bestCurl = 1e9;
  long rssStart = currentRssKiB(), rssMost = rssStart;
  for (int round = 0; round < 5; ++round) {
    // Each round starts from an empty place, so no bytes left by an earlier one can shorten it.
    fs::remove_all(dir / "ours");
    core::updater::DownloadOptions o;
    o.URL = url;
    o.DestPath = dir / "ours" / "upgrade_9.9.9.pkg";
    o.ExpectedSHA256 = digest;
    o.Origin = config::UpdatePackageOrigin::LoopbackOnly;
    o.OnProgress = [&](int64_t done, int64_t) {
      // Samples memory only when done lies less than 64 KiB past a multiple of 8 MiB, which keeps
      // the /proc reads rare: 8 MiB + 10 KiB is sampled, 8 MiB + 100 KiB is not.
      if ((done & ((8 << 20) - 1)) < (64 << 10)) rssMost = std::max(rssMost, currentRssKiB());
    };
    auto t0 = bench::Steady::now();
    auto res = core::updater::DownloadWithResume(Context::Background(), o);
    double secs = bench::since(t0);
    rssMost = std::max(rssMost, currentRssKiB());
    if (!res) {
      std::fprintf(stderr, "download: %s\n", res.error().Message().c_str());
      fs::remove_all(dir);
      return 1;
    }
    best = std::min(best, secs);
    // Removed before curl runs, so /dev/shm, which is itself memory, does not have to hold both
    // copies.
    fs::remove_all(dir / "ours");

    fs::create_directories(dir / "curl");
    double c = curlSeconds(url, dir / "curl" / "pkg");
    fs::remove_all(dir / "curl");
    if (c < 0) {
      std::fprintf(stderr, "curl failed\n");
      fs::remove_all(dir);
      return 1;
    }
    bestCurl = std::min(bestCurl, c);
  }
  fs::remove_all(dir);
  const double mb = kSize / 1e6;
  // Times for equal bytes, so curl's seconds go on top: 0.40 s for curl and 0.50 s here give 0.80,
  // which just meets the goal.
  const double ratio = bestCurl / best;
  // Whole MiB, rounded towards zero: growth of 16383 KiB counts as 15 and passes, 16384 KiB counts
  // as 16 and misses the goal.
  const long growth = (rssMost - rssStart) / 1024;
  std::printf("package: %llu MiB, best of 5\n", static_cast<unsigned long long>(kSize >> 20));
  std::printf("update download (HEAD, stream, flush, rename, SHA-256): %.1f MB/s (%.2f s)\n", mb / best, best);
  std::printf("curl -o:                                                %.1f MB/s (%.2f s)\n", mb / bestCurl,
              bestCurl);
  std::printf("ratio: %.2f (goal >= 0.80)\n", ratio);
  std::printf("resident memory growth: %ld MiB (goal < 16 MiB)\n", growth);
  // Status 2 means a goal was missed, which keeps it apart from the 1 returned when a download or
  // curl fails.
  return ratio >= 0.8 && growth < 16 ? 0 : 2;
}
