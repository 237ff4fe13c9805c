// Applying a 200 MiB update package (client executable and service payload
// extracted through flushed temporary files, the manifest written last)
// beside `cp` plus `sync` of the same package in the same run. Prints both
// times and the ratio (goal: the apply within 1.5 x), and what the apply's
// own required steps add to cp plus sync when each runs alone on the same
// bytes: reading every entry with its CRC-32 check, and removing the staged
// package afterwards (the apply overlaps part of them with its flushes). Exits non-zero when the goal is missed
// or the apply fails.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "base/zip_archive.h"
#include "bench_measure.h"
#include "core/installroot/paths.h"
#include "core/updater/apply.h"
#include "core/updater/upgrade_state.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace pelorvane;

namespace {

constexpr size_t kClientBytes = size_t{150} << 20;
constexpr size_t kServiceBytes = size_t{50} << 20;

std::string bytes(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = char(x >> 24);
  }
  return out;
}

double cpSyncSeconds(const fs::path& from, const fs::path& to) {
  auto t0 = bench::Steady::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sh", "sh", "-c", "cp \"$0\" \"$1\" && sync \"$1\"", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return bench::since(t0);
}

// Reads every entry of the package with its CRC-32 check, writing nothing.
double readCheckedSeconds(const fs::path& package) {
  auto t0 = bench::Steady::now();
  auto zip = ZipReader::Open(package);
  if (!zip) return -1;
  for (uint64_t i = 0; i < (*zip)->Count(); ++i)
    if (!(*zip)->CopyTo(Context(), i, -1, uint64_t{256} << 20, [](const char*, size_t) {})) return -1;
  return bench::since(t0);
}

double removeSeconds(const fs::path& file) {
  auto t0 = bench::Steady::now();
  std::error_code ec;
  if (!fs::remove(file, ec)) return -1;
  return bench::since(t0);
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("pv_apply_bench_" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::string pkg = testing::MakeZip({
      {".pelorvane/bin/2.12.0/" + std::string(core::installroot::kClientExeName), bytes(kClientBytes, 1)},
      {".pelorvane/service/pelorvane-service.exe", bytes(kServiceBytes, 2)},
      {".pelorvane/service/install-windows-service.ps1", "install"},
      {".pelorvane/service/uninstall-windows-service.ps1", "uninstall"},
      {".pelorvane/service/config.template.yaml", "config"},
  });
  const fs::path source = work / "package.pkg";
  std::ofstream(source, std::ios::binary).write(pkg.data(), std::streamsize(pkg.size()));

  auto clock = Clock::Real();
  double bestApply = 1e9, bestCopy = 1e9, bestRead = 1e9, bestRemove = 1e9;
  for (int round = 0; round < 3; ++round) {
    const fs::path root = work / ("root" + std::to_string(round));
    const fs::path upgrade = root / ".pelorvane" / "runtime" / "upgrade";
    fs::create_directories(upgrade / "staged");
    fs::copy_file(source, upgrade / "staged" / "upgrade_2.12.0.pkg");
    core::updater::UpgradeRuntimeState s = core::updater::DefaultState("2.11.29", *clock);
    s.State = "staged";
    s.TargetVersion = "2.12.0";
    s.Progress = 100;
    if (!core::updater::SaveState(upgrade / "state.json", &s, *clock)) return 1;
    ::sync();
    core::updater::ApplyOptions o;
    o.CurrentVersion = "2.11.29";
    o.ExecutablePath = root / "Pelorvane-Client";
    o.StatePath = upgrade / "state.json";
    o.StagedDir = upgrade / "staged";
    o.BackupDir = upgrade / "backup";
    o.InstallRoot = root;
    auto t0 = bench::Steady::now();
    auto applied = core::updater::ApplyStagedOnStartup(o, *clock);
    const double applySecs = bench::since(t0);
    if (!applied || !*applied) {
      std::fprintf(stderr, "apply failed: %s\n", applied ? "nothing applied" : applied.error().Message().c_str());
      return 1;
    }
    const double copySecs = cpSyncSeconds(source, work / ("copy" + std::to_string(round)));
    if (copySecs < 0) return 1;
    const double readSecs = readCheckedSeconds(source);
    const double removeSecs = removeSeconds(work / ("copy" + std::to_string(round)));
    if (readSecs < 0 || removeSecs < 0) return 1;
    std::printf("round %d: apply %.3f s, cp+sync %.3f s, checked read %.3f s, remove %.3f s\n", round, applySecs,
                copySecs, readSecs, removeSecs);
    bestApply = std::min(bestApply, applySecs);
    bestCopy = std::min(bestCopy, copySecs);
    bestRead = std::min(bestRead, readSecs);
    bestRemove = std::min(bestRemove, removeSecs);
  }
  fs::remove_all(work);
  const double ratio = bestApply / bestCopy;
  const double withSteps = bestCopy + bestRead + bestRemove;
  std::printf("apply %.3f s, cp+sync %.3f s, ratio %.2f (goal <= 1.50)\n", bestApply, bestCopy, ratio);
  std::printf("cp+sync with the required steps alone (checked read %.3f s, package removal %.3f s): %.3f s = %.2f x "
              "cp+sync; apply %.2f x that\n",
              bestRead, bestRemove, withSteps, withSteps / bestCopy, bestApply / withSteps);
  return ratio <= 1.5 ? 0 : 2;
}
