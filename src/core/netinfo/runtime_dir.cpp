#include "core/netinfo/runtime_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "platform/executable.h"

namespace pelorvane::core {

namespace fs = std::filesystem;

namespace {
constexpr const char* kMarker = ".pelorvane";

std::mutex devRootMu;
fs::path devRoot;  // under devRootMu

std::optional<fs::path> runtimeStart() {
  {
    std::lock_guard lk(devRootMu);
    if (!devRoot.empty()) return devRoot;
  }
  if (auto dir = platform::ExecutableDir()) return *dir;
  return std::nullopt;
}
}  // namespace

void UseDevRuntimeRoot(const fs::path& slot) {
  std::lock_guard lk(devRootMu);
  devRoot = slot;
}

std::optional<fs::path> FindRootByMarker(const fs::path& start) {
  fs::path dir = start.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  for (;;) {
    if (IsDirectory(dir / kMarker)) return dir;
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = parent;
  }
}

fs::path RuntimeBaseDirFor(const fs::path& exeDir) {
  if (auto root = FindRootByMarker(exeDir)) return *root / kMarker / "runtime";
  return exeDir;
}

fs::path RuntimeBinDirFor(const fs::path& exeDir) {
  if (auto root = FindRootByMarker(exeDir)) return *root / kMarker / "runtime";
  return exeDir / "bin";
}

fs::path GetRuntimeBaseDir() {
  if (auto dir = runtimeStart()) return RuntimeBaseDirFor(*dir);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

fs::path GetRuntimeBinDir() {
  if (auto dir = runtimeStart()) return RuntimeBinDirFor(*dir);
  return GetRuntimeBaseDir() / "bin";
}

Result<fs::path> EnsureRuntimeBinDir() {
  fs::path dir = GetRuntimeBinDir();
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  return dir;
}

Status WriteRuntimeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  AtomicWriteOptions o;
  o.mode = mode;
  o.tempPattern = "." + path.filename().string() + ".tmp-*";
  o.removeTargetOnRenameFailure = true;
  return WriteFileAtomic(path, bytes, o);
}

Result<DevRoot> PickDevRoot(const fs::path& base) {
  for (int n = 1; n <= kMaxDevSlots; ++n) {
    fs::path slot = base / ("bin" + std::to_string(n));
    fs::path marker = slot / kMarker;
    if (!MkdirAll(marker, 0755)) continue;
    fs::path lock = marker / ".dev.lock";
    auto fd = OpenFile(lock, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) continue;
    std::string content = fmt::format("pid={}\n", ::getpid());
    if (::write(fd->get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      // The lock holds the slot even without its content.
    }
    (void)fd->Close();
    return DevRoot{slot, [lock] { (void)RemoveFile(lock); }};
  }
  return Failf("all dev slots 1-{} occupied", kMaxDevSlots);
}

}  // namespace pelorvane::core
