#include "app/install_received.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/utf8.h"
#include "common/peer_frames.h"

namespace pelorvane::app {

const Error ErrFileDestinationOccupied = Error::New("file destination is occupied");
const Error ErrVerifiedTempChanged = Error::New("verified temporary file changed before saving");
const Error ErrUnsafeFileName = Error::New("unsafe file name");
const Error ErrFileBusy = Error::New("file is in use");
const Error ErrAccessDenied = Error::New("access denied");
const Error ErrDiskFull = Error::New("no space left on device");

namespace {

constexpr Duration kBriefRetryFor = std::chrono::seconds(3);
constexpr Duration kBriefRetryEvery = std::chrono::milliseconds(100);
constexpr Duration kBlockedRetryEvery = std::chrono::seconds(1);
constexpr std::string_view kStageSaving = "saving";
constexpr std::string_view kStageSaveBlocked = "save_blocked";

std::string_view lastElement(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

bool reservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain) {
    if (stem == r) return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Length of the character to leave out that ends at the last byte of s, or 0:
// control characters (C0 with NUL, DEL, C1) and bidirectional formatting
// characters. Checked after every byte kept, so that no such character forms
// from the bytes around one that was left out.
size_t droppedTail(std::string_view s) {
  for (size_t n = 1; n <= std::min<size_t>(3, s.size()); ++n) {
    const utf8::Decoded d = utf8::DecodeRune(s.substr(s.size() - n));
    if (d.size == n && d.rune != utf8::kRuneError && (utf8::IsControl(d.rune) || utf8::IsBidiControl(d.rune)))
      return n;
  }
  return 0;
}

std::filesystem::path installPathOf(const std::filesystem::path& dest) {
  return dest.parent_path() / ReceivedNameOnDisk(dest.filename().string());
}

Error unsafe(std::string_view name, std::string_view why) {
  return Error(fmt::format("received file name {:?}: {}", name, why), ErrUnsafeFileName);
}

Error renameError(const std::filesystem::path& from, const std::filesystem::path& to, int err) {
  std::string what = fmt::format("rename {} {}", from.string(), to.string());
  switch (err) {
    case EEXIST:
    case ENOTEMPTY:
      return Error(what, ErrExist);
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
      return Error(what, ErrFileBusy);
    case EACCES:
      return Error(what, ErrAccessDenied);
    case EPERM:
      return Error(what, ErrPermission);
    case ENOSPC:
    case EDQUOT:
      return Error(what, ErrDiskFull);
    case ENOENT:
      return Error(what, ErrNotExist);
    default:
      return Error(fmt::format("{}: {}", what, std::strerror(err)));
  }
}

bool saveBlocked(const Error& err) {
  return errors::Is(err, ErrFileDestinationOccupied) || errors::Is(err, ErrPermission) ||
         errors::Is(err, ErrAccessDenied) || retryableFileRename(err) || errors::Is(err, ErrDiskFull);
}

}  // namespace

std::string ReceivedNameOnDisk(std::string_view offeredName) {
  const std::string_view last = lastElement(offeredName);
  std::string name;
  name.reserve(last.size());
  for (char c : last) {
    name.push_back(c);
    name.resize(name.size() - droppedTail(name));
  }
  if (name.empty() || name == "." || name == "..") return std::string(kFallbackReceivedName);
  return name;
}

Result<std::string> SafeReceivedBaseName(std::string_view offeredName) {
  // The same filter as the peer's offer: a NUL or another control character
  // would make the name saved differ from the name shown.
  if (!common::CheckPeerFileName(offeredName))
    return Fail(unsafe(offeredName.substr(0, 64), "control character in the name"));
  std::string name = ReceivedNameOnDisk(offeredName);
  if (name.size() > kMaxReceivedNameBytes) return Fail(unsafe(std::string_view(name).substr(0, 64), "name too long"));
  if (reservedDeviceName(name)) return Fail(unsafe(name, "reserved device name"));
  return name;
}

Result<std::filesystem::path> ReceivedFileDestination(const std::filesystem::path& storageDir,
                                                      std::string_view offeredName) {
  auto base = SafeReceivedBaseName(offeredName);
  if (!base) return Fail(base.error());
  return storageDir / *base;
}

Result<ReceivedFileInfo> StatReceivedFile(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  ReceivedFileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.size = static_cast<uint64_t>(st.st_size);
  info.regular = S_ISREG(st.st_mode);
  return info;
}

Status MoveReceivedFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  // File systems without the flag: the link + unlink form.
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) return MoveNoReplace(from, to);
  return Fail(renameError(from, to, err));
}

bool retryableFileRename(const Error& err) { return errors::Is(err, ErrFileBusy) || errors::Is(err, ErrAccessDenied); }

Result<std::filesystem::path> installOnlineReceiveFile(const std::filesystem::path& temp,
                                                       const std::filesystem::path& dest,
                                                       const MoveNoReplaceFunc& move) {
  const std::string destText = installPathOf(dest).string();
  for (int n = 0; n <= kMaxReceiveNameNumber; ++n) {
    std::filesystem::path candidate = onlineReceiveName(destText, n);
    auto kind = LstatKind(candidate);
    if (!kind) return Fail(kind.error());
    if (*kind == FileKind::Missing) {
      Status st = move ? move(temp, candidate) : MoveReceivedFileNoReplace(temp, candidate);
      if (st) return candidate;
      // Another writer took the name meanwhile.
      if (errors::Is(st.error(), ErrExist)) continue;
      return Fail(st.error());
    }
    if (n == 0 && *kind != FileKind::Regular) return Fail(ErrFileDestinationOccupied);
  }
  return Fail(ErrFileDestinationOccupied);
}

Result<std::filesystem::path> installVerifiedOnlineReceiveFile(const std::filesystem::path& temp,
                                                               const std::filesystem::path& dest,
                                                               int64_t expectedSize,
                                                               const std::optional<ReceivedFileInfo>& info,
                                                               const MoveNoReplaceFunc& move) {
  auto now = StatReceivedFile(temp);
  if (!now) {
    if (errors::Is(now.error(), ErrNotExist)) return Fail(ErrVerifiedTempChanged);
    return Fail(now.error());
  }
  bool same = now->regular && expectedSize >= 0 && now->size == static_cast<uint64_t>(expectedSize);
  if (same && info) same = now->dev == info->dev && now->ino == info->ino && now->mtimeNs == info->mtimeNs;
  if (!same) return Fail(ErrVerifiedTempChanged);
  return installOnlineReceiveFile(temp, dest, move);
}

Status finalizeReceivedFileWithIdentity(const Context& ctx, ReceiveInstallHost& host,
                                        const std::filesystem::path& temp, const std::filesystem::path& dest,
                                        const std::optional<ReceivedFileInfo>& info, const MoveNoReplaceFunc& move) {
  if (Status st = host.RecordDeliveryIntent(dest); !st) return st;
  const auto& clock = ctx.clock();
  const TimePoint deadline = clock->Now() + kBriefRetryFor;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (Status st = host.CheckTask(); !st) return st;
    if (host.TaskEnded()) return Fail(host.CancellationError());
    auto installed = installVerifiedOnlineReceiveFile(temp, dest, host.ExpectedSize(), info, move);
    if (installed) {
      host.RememberReceivedFile(*installed);
      return Ok();
    }
    if (!retryableFileRename(installed.error()) || clock->Now() >= deadline) return Fail(installed.error());
    if (auto kind = LstatKind(installPathOf(dest)); kind && *kind != FileKind::Missing && *kind != FileKind::Regular) {
      return Fail(installed.error());
    }
    if (!ctx.Sleep(kBriefRetryEvery)) return Fail(ctx.Err());
  }
}

Status saveVerifiedOnlinePGFile(const Context& ctx, ReceiveInstallHost& host, const std::filesystem::path& temp,
                                const std::filesystem::path& dest, const std::optional<ReceivedFileInfo>& info,
                                const MoveNoReplaceFunc& move) {
  const int64_t expected = host.ExpectedSize();
  if (!info || !info->regular || expected < 0 || info->size != static_cast<uint64_t>(expected)) {
    return Fail(ErrVerifiedTempChanged);
  }
  if (Status st = host.RecordDeliveryIntent(dest); !st) return st;
  host.SetConnectionStage(kStageSaving);
  bool blockedShown = false;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (!host.TaskStillActive()) return Fail(host.CancellationError());
    auto installed = installVerifiedOnlineReceiveFile(temp, dest, expected, info, move);
    if (installed) {
      host.RememberReceivedFile(*installed);
      return Ok();
    }
    if (!saveBlocked(installed.error())) return Fail(installed.error());
    if (!blockedShown) {
      host.SetConnectionStage(kStageSaveBlocked);
      blockedShown = true;
    }
    if (!ctx.Sleep(kBlockedRetryEvery)) return Fail(ctx.Err());
  }
}

}  // namespace pelorvane::app
