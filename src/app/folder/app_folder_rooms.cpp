// Folder rooms and devices on the folder API, and binding a local folder.
#include <fmt/format.h>
#include <sys/stat.h>

#include <dirent.h>

#include <filesystem>

#include "app/app.h"
#include "app/folder/app_folder.h"
#include "auth/auth_errors.h"
#include "common/signal_payloads.h"

namespace pelorvane::app {

namespace {

// Limits one group of calls, not a whole method: FolderAddLocal opens a fresh one for several of
// its steps, so its total wait can exceed five seconds.
constexpr Duration kRestTimeout = std::chrono::seconds(5);
constexpr Duration kPurgeTimeout = std::chrono::seconds(10);
// The wording is the same whether the local record or the server's joined list reveals the other
// folder; FolderAddLocal puts "join room: " before it when the server's list does.
constexpr const char* kBindRefused = "此同步文件夹已绑定其他本地目录，请先退出同步再加入新目录";

// The cast matters for UTF-8 text: std::isspace is undefined for negative values, which bytes
// above 0x7F become where char is signed. Blank input ends with b equal to e and gives an empty
// string.
std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

Error notInitialized() { return Error::New(std::string(kFolderNotInitialized)); }

}  // namespace

// Yields a normalized absolute path to a readable directory, so " /home/me/docs/../pics/ " becomes
// "/home/me/pics". With create false, a path that does not exist is accepted too, so success alone
// does not prove that the folder is there.
Result<std::string> prepareFolderLocalPath(std::string_view raw, bool create) {
  const std::string trimmed = trimSpace(raw);
  std::filesystem::path p(trimmed);
  if (trimmed.empty() || !p.is_absolute()) return Fail("请选择本机文件夹的完整路径");
  p = p.lexically_normal();
  // Normalizing keeps a trailing slash, so it is stripped here; the size test leaves the root "/"
  // intact.
  std::string cleaned = p.string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  std::error_code ec;
  if (!create) {
    // lexists: a dangling link is a folder that is there, and refused below.
    struct stat st {};
    // Only ENOENT ends early. Other lstat failures, such as a denied parent directory, go on to
    // the directory tests below.
    if (::lstat(cleaned.c_str(), &st) != 0 && errno == ENOENT) return cleaned;
  }
  if (create) std::filesystem::create_directories(cleaned, ec);
  if (ec) return Fail("无法创建或访问此文件夹，请检查路径和访问权限");
  // Adds the 0755 bits and clears none. Its error is not tested, since the next call overwrites
  // ec: a folder whose mode cannot be changed still passes if it can be opened and read.
  std::filesystem::permissions(cleaned, std::filesystem::perms(0755), std::filesystem::perm_options::add, ec);
  if (!std::filesystem::is_directory(cleaned, ec)) return Fail("请选择可访问的文件夹");
  DIR* d = ::opendir(cleaned.c_str());
  if (!d) return Fail("无法读取此文件夹，请检查访问权限");
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be zeroed first and copied before closedir, which may change it.
  errno = 0;
  (void)::readdir(d);
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Fail("无法读取此文件夹，请检查访问权限");
  return cleaned;
}

// Device and inode decide when both paths exist, so a symlink and its target count as one folder.
// If either stat fails, only the spelling is compared: "/a/x/../b" still equals "/a/b", but links
// are not followed.
bool sameFolderPath(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// Refuses a room that local_folders already ties to a different folder. With no database, no row
// or an empty recorded path there is nothing to contradict, so the result is Ok.
Status AppFolderSync::checkExistingFolderPath(const Context& ctx, const std::shared_ptr<Bundle>& b,
                                              const std::string& room, const std::string& path) {
  if (!b || !b->LocalDB) return Ok();
  auto lease = b->LocalDB->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = (*lease)->Prepare("SELECT local_path FROM local_folders WHERE room_id=?");
  if (!stmt) return Fail(stmt.error());
  if (Status st = stmt->Bind(1, room); !st) return st;
  auto row = stmt->Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return Ok();
  const std::string recorded = stmt->Text(0);
  if (!recorded.empty() && !sameFolderPath(recorded, path)) return Fail(kBindRefused);
  return Ok();
}

// Runs a handshake rather than reading the manager's cached reply. An empty optional means the
// room is not among the joined ones, while an error means this could not be determined, so callers
// must test both levels.
Result<std::optional<folder::HandshakeRoomConfig>> AppFolderSync::joinedFolderConfig(const Context& ctx,
                                                                                    const std::shared_ptr<Bundle>& b,
                                                                                    const std::string& room) {
  auto reply = b->Mgr->RunStartupHandshake(ctx);
  if (!reply) return Fail(reply.error());
  for (const auto& r : reply->joined_rooms) {
    if (r.room_id == room) return std::optional<folder::HandshakeRoomConfig>(r);
  }
  return std::optional<folder::HandshakeRoomConfig>();
}

// The short API methods below follow this pattern: the local shared_ptr keeps the bundle alive
// during the call, the deadline hangs off appContext(), and the guard releases the context when
// the method returns.
Result<std::vector<folder::RoomListItem>> AppFolderSync::FolderListRooms(bool archived) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->ListRooms(ctx, archived);
}

// Creates the room without joining it or starting an engine; FolderAddLocal does all three. An
// empty device ID is refused because the request names the creating device.
Result<folder::Room> AppFolderSync::FolderCreateRoom(std::string_view name) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  const std::string device = b->Mgr->DeviceID();
  if (device.empty()) return Fail("device_id 未就绪,请先等 handshake 完成");
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->CreateRoom(ctx, device, name);
}

// Joins without starting an engine or announcing the membership, unlike FolderAddLocal. The local
// record is checked before the server's list, so a conflict found there costs no request.
Status AppFolderSync::FolderJoinRoom(std::string_view room, std::string_view localPath, std::string_view settings) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto prepared = prepareFolderLocalPath(localPath);
  if (!prepared) return Fail(prepared.error());
  const std::string roomID(room);
  if (b->LocalDB) {
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    if (Status st = checkExistingFolderPath(ctx, b, roomID, *prepared); !st) return st;
  }
  const std::string device = b->Mgr->DeviceID();
  if (device.empty()) return Fail("device_id 未就绪");
  const std::string s = trimSpace(settings);
  // The handshake and the join share this one deadline; the database check above had its own.
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  auto joined = joinedFolderConfig(ctx, b, roomID);
  if (!joined) return Fail(joined.error());
  if (*joined) {
    // Joining again with the same folder succeeds without a JoinRoom call, so the given settings
    // are not sent in that case.
    if (sameFolderPath((*joined)->local_path, *prepared)) return Ok();
    return Fail(kBindRefused);
  }
  return b->Client->JoinRoom(ctx, roomID, device, *prepared, s);
}

// Works in the order server, engine, local index. If the server call fails, the engine and index
// stay untouched; once it succeeds, later failures are only logged and the result is still Ok.
Status AppFolderSync::FolderLeaveRoom(std::string_view roomView) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  const std::string room(roomView);
  const std::string device = b->Mgr->DeviceID();
  if (device.empty()) return Fail("device_id 未就绪");
  {
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    if (Status st = b->Client->LeaveRoom(ctx, room, device); !st) return st;
  }
  std::shared_ptr<folder::Engine> e = takeEngine(b, room);
  // The engine is taken out first because the notice uses its display name; without an engine the
  // room ID stands in for the name.
  broadcastFolderMembership(b, room, e ? e->DisplayName() : room, "left");
  b->socket->StopForRoom("");
  if (e) {
    if (Status st = e->Stop(); !st) log(fmt::format("[folder] leave: engine stop error: {}", st.error().Message()));
  }
  if (b->LocalDB) {
    // Background() detaches the purge from appContext(), so cancelling the app's context does not
    // cut it short; kPurgeTimeout bounds it instead. It follows Stop so that the engine is not
    // working on the index being deleted.
    auto [ctx, cancel] = WithTimeout(Context::Background(), kPurgeTimeout);
    ScopedCancel guard(cancel);
    if (Status st = b->LocalDB->PurgeRoom(ctx, room); !st) {
      log(fmt::format("[folder] leave: purge local index failed (retained, retry on next leave): {}",
                      st.error().Message()));
    } else {
      log(fmt::format("[folder] leave: local sync index purged for room {} (versions & files retained)", room));
    }
  }
  return Ok();
}

Status AppFolderSync::FolderArchiveRoom(std::string_view room) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->ArchiveRoom(ctx, room);
}

Status AppFolderSync::FolderUnarchiveRoom(std::string_view room) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->UnarchiveRoom(ctx, room);
}

// Trimming serves only the test for a blank name; the name is sent as given.
Status AppFolderSync::FolderRenameRoom(std::string_view room, std::string_view name) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  if (trimSpace(name).empty()) return Fail("display_name cannot be empty");
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->PatchRoom(ctx, room, name);
}

Result<folder::DevicesResponse> AppFolderSync::FolderListDevices() {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->ListDevices(ctx);
}

Status AppFolderSync::FolderRemoveDevice(std::string_view device) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
  ScopedCancel guard(cancel);
  return b->Client->RemoveDevice(ctx, device);
}

// Renames on the server first and touches local state only if the device is this one. The account
// generation is noted before the request so that an account change during it can be noticed.
Status AppFolderSync::FolderRenameDevice(std::string_view device, std::string_view name) {
  auto b = bundle();
  App* a = app_.load();
  if (!b || !b->Mgr || !b->Client || !a) return Fail(notInitialized());
  auto normalized = common::NormalizeDeviceName(name, 128);
  if (!normalized) return Fail(normalized.error());
  const uint64_t generation = b->Mgr->AccountGeneration();
  {
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    if (Status st = b->Client->PatchDeviceDisplayName(ctx, device, *normalized); !st) return st;
  }
  // Held until the method returns, so the account test and the local writes form one step for
  // other holders of this mutex. The network request above runs without it.
  std::lock_guard names(a->deviceNameMu_);
  // The server has already taken the name here. If the bundle or account changed meanwhile,
  // writing it locally would give the new account a name set under the old one.
  if (bundle() != b || b->Mgr->AccountGeneration() != generation) return Fail("账号已更新，请刷新设备列表");
  if (device != b->Mgr->DeviceID()) return Ok();
  {
    // Cleared before the writes so that a failed save leaves it false. mu_ covers only the flag
    // and is released before the profile is published.
    std::unique_lock lk(a->mu_);
    a->deviceAccountActive_ = false;
  }
  // The save is attempted even if the cache update fails. Either failure is reported at the end,
  // though the rename on the account stands.
  Status cached = b->Mgr->UpdateCachedDisplayName(device, *normalized);
  Status saved = a->persistDeviceDisplayName(*normalized, "account");
  // The account's name is shown exactly when it was saved.
  if (saved) {
    std::unique_lock lk(a->mu_);
    a->deviceAccountActive_ = true;
  }
  a->publishDeviceProfileLocked();
  if (!cached || !saved) return Fail("名称已在账号保存，本机信息暂未保存，请刷新重试");
  return Ok();
}

// The capability test comes first so that no dialog opens where folder sync is unavailable. The
// chosen path is returned unchecked; joining or adding passes it through prepareFolderLocalPath.
Result<std::string> AppFolderSync::FolderSelectLocalPath() {
  App* a = app_.load();
  if (!a) return Fail(notInitialized());
  if (!a->GetDesktopCapabilities().folderSync) return Fail("Mac 测试版暂不支持文件夹同步");
  DialogOptions o;
  o.title = "选择要同步的本地文件夹";
  return a->openDirectoryDialog(o);
}

// Best effort: missing app, manager or device ID drops the notice silently, and a failed send is
// only logged, so leaving or adding a folder does not fail because of it.
void AppFolderSync::broadcastFolderMembership(const std::shared_ptr<Bundle>& b, const std::string& room,
                                              const std::string& roomName, const std::string& event) {
  App* a = app_.load();
  if (!b || !b->Mgr || !a) return;
  auto cached = b->Mgr->Cached();
  if (!cached || cached->device_id.empty()) return;
  auto profile = a->GetDeviceProfile();
  folder::FolderMembershipNotice n;
  n.event = event;
  n.device_id = cached->device_id;
  n.device_name = profile.display_name.empty() ? profile.hostname : profile.display_name;
  n.room_id = room;
  n.room_name = roomName;
  if (Status st = b->socket->BroadcastMembership(n, cached->device_id); !st) {
    log(fmt::format("[folder] membership broadcast ({}) skipped: {}", event, st.error().Message()));
  }
}

// Binds a folder and starts its engine. A given room is joined unless the server already lists it;
// a blank one leads to a new room that this device then joins. The path, local record and device
// ID are settled before the server is asked to create or join.
Result<FolderEngineStatus> AppFolderSync::FolderAddLocal(std::string_view roomView, std::string_view localPath,
                                                         std::string_view displayName) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  if (!b->LocalDB) return Fail("SQLite not opened; check storage path");
  auto prepared = prepareFolderLocalPath(localPath);
  if (!prepared) return Fail(prepared.error());
  if (!roomView.empty()) {
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    if (Status st = checkExistingFolderPath(ctx, b, std::string(roomView), *prepared); !st) return Fail(st.error());
  }
  if (b->Mgr->DeviceID().empty()) {
    auto [ctx, cancel] = WithTimeout(appContext(), opts_.handshakeTimeout);
    ScopedCancel guard(cancel);
    auto r = b->Mgr->RunStartupHandshake(ctx);
    if (!r) {
      if (errors::Is(r.error(), auth::ErrSessionExpired)) {
        log(fmt::format("[folder] add-local handshake 401 (session expired) — 静默,自愈重登: {}",
                        r.error().Message()));
      }
      return Fail(Error::Wrap(r.error(), "device handshake 失败"));
    }
  }
  const std::string device = b->Mgr->DeviceID();
  if (device.empty()) return Fail("device_id 未就绪 (handshake 返空)");
  std::string room = trimSpace(roomView);
  std::string name(displayName);
  std::string settings;
  bool newMembership = false;
  if (!room.empty()) {
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    auto joined = joinedFolderConfig(ctx, b, room);
    if (!joined) return Fail(Error::Wrap(joined.error(), "join room"));
    // For a room already joined, the server's settings and display name replace the caller's, and
    // newMembership stays false, so re-adding the same folder announces nothing.
    if (*joined) {
      if (!sameFolderPath((*joined)->local_path, *prepared)) return Fail(std::string("join room: ") + kBindRefused);
      settings = (*joined)->settings;
      name = (*joined)->display_name;
    } else {
      if (Status st = b->Client->JoinRoom(ctx, room, device, *prepared, ""); !st) {
        return Fail(Error::Wrap(st.error(), "join room"));
      }
      newMembership = true;
    }
  } else {
    folder::Room created;
    {
      auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
      ScopedCancel guard(cancel);
      auto r = b->Client->CreateRoom(ctx, device, name);
      if (!r) return Fail(Error::Wrap(r.error(), "create room"));
      created = *r;
    }
    // A fresh deadline, so time spent creating the room is not taken from the join.
    auto [ctx, cancel] = WithTimeout(appContext(), kRestTimeout);
    ScopedCancel guard(cancel);
    if (Status st = b->Client->JoinRoom(ctx, created.room_id, device, *prepared, ""); !st) {
      return Fail(Error::Wrap(st.error(), "creator join room"));
    }
    room = created.room_id;
    newMembership = true;
  }
  auto status = startFolderEngineWithIntent(room, *prepared, name, device, settings, true);
  // Announced only after the engine has started, and only for a membership made by this call.
  if (status && newMembership) broadcastFolderMembership(b, room, name, "joined");
  return status;
}

}  // namespace pelorvane::app
