// Shared rooms: listing, joining by link, invites, removing files, and a
// room file's upload (with its ticket) and download (by request id).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/account/app_account.h"
#include "app/offline/offline_rooms.h"
#include "app/offline/offline_receive_content.h"
#include "app/offline/offline_support.h"
#include "app/offline/room_ticket.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "base/scope_exit.h"
#include "offline/receive.h"
#include "offline/shared_room.h"
#include "offline/upload.h"

namespace pelorvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const Error ErrRoomOrCount("房间或邀请人数无效");
const Error ErrServerInvite("服务端返回的邀请无效");
const Error ErrInviteIDs("房间邀请无效");
const Error ErrNoFileChosen("未选择文件");
const Error ErrNotRegularOr10GiB("请选择不超过 10 GiB 的普通文件");
const Error ErrNotMyFile("请选择本人上传的待传文件");
const Error ErrRoomClosed("房间当前不能添加文件，请刷新状态");
const Error ErrCannotContinue("当前身份不能继续上传此文件");
const Error ErrReceiveFolder("接收目录不可用，请重新选择");

// Resolved by roomStateDir beside the configuration file. Renaming either folder would leave the
// state already written under the old name unread.
constexpr const char* kTicketFolder = "offline-upload-requests";
constexpr const char* kDownloadFolder = "offline-room-downloads";

// Runs fn when the scope ends, on early returns too. fn must be set: calling an empty
// std::function throws, and an exception leaving a destructor ends the process. A copy of the
// object would run fn a second time.
struct CancelOnExit {
  std::function<void()> fn;
  ~CancelOnExit() { fn(); }
};

}  // namespace

// The installation's ConfPath wins and the key file's path is the fallback. With ConfPath
// "/opt/p/conf.ini", the name "offline-room-downloads" gives "/opt/p/offline-room-downloads".
// Relative paths are refused, so the state never depends on the working directory; callers have to
// handle the empty result.
fs::path OfflineRooms::roomStateDir(std::string_view name) const {
  auto paths = host_->InstallPaths();
  if (paths && paths->ConfPath.is_absolute()) return paths->ConfPath.parent_path() / name;
  const fs::path conf = APIKeyFilePath(paths, fs::path(host_->StoragePath()));
  if (conf.is_absolute()) return conf.parent_path() / name;
  return {};
}

// A reply that does not decode is reported as the service being unavailable, the same error the
// other calls here use for a malformed answer.
Result<std::vector<offline::OfflineSharedRoom>> OfflineRooms::ListOfflineSharedRooms() {
  json out;
  if (Status st = offlineRequest("GET", "rooms", nullptr, &out); !st) return Fail(st.error());
  auto list = offline::DecodeSharedRoomList(out);
  if (!list) return Fail(auth::ErrOfflineUnavailable);
  return list;
}

// The token is taken out of the link locally, against the configured console host, so a link that
// InviteToken rejects fails before any request is sent.
Result<offline::OfflineSharedRoom> OfflineRooms::JoinOfflineSharedRoom(std::string_view link) {
  auto token = offline::InviteToken(link, OfflineConsoleHost());
  if (!token) return Fail(token.error());
  json body = {{"token", *token}};
  json out;
  if (Status st = offlineRequest("POST", "invites/redeem", &body, &out); !st) return Fail(st.error());
  auto room = offline::DecodeSharedRoom(out);
  if (!room) return Fail(auth::ErrOfflineUnavailable);
  return room;
}

Result<offline::OfflineSharedInvite> OfflineRooms::InviteOfflineSharedRoom(std::string_view room, int64_t maxUses) {
  if (!offline::IsOfflineID(room) || maxUses <= 0) return Fail(ErrRoomOrCount);
  json body = {{"maxUses", maxUses}};
  json out;
  if (Status st = offlineRequest("POST", "rooms/" + std::string(room) + "/invites", &body, &out); !st)
    return Fail(st.error());
  auto invite = offline::DecodeSharedInvite(out);
  // The returned URL has to pass the same InviteToken check that JoinOfflineSharedRoom applies, so
  // a link handed to the user is one that this client can redeem. The ID is checked because
  // revoking needs it.
  if (!invite || !offline::InviteToken(invite->URL, OfflineConsoleHost()) || !offline::IsOfflineID(invite->ID))
    return Fail(ErrServerInvite);
  return invite;
}

// Both ids are checked before they are joined into the request path; the same holds for the invite
// ids below.
Status OfflineRooms::RemoveOfflineSharedFile(std::string_view room, std::string_view file) {
  if (!offline::IsOfflineID(room) || !offline::IsOfflineID(file)) return Fail(offline::ErrUploadFile);
  return deleteSharedItem("rooms/" + std::string(room) + "/files/" + std::string(file), "deleted");
}

Status OfflineRooms::RevokeOfflineSharedInvite(std::string_view room, std::string_view invite) {
  if (!offline::IsOfflineID(room) || !offline::IsOfflineID(invite)) return Fail(ErrInviteIDs);
  return deleteSharedItem("rooms/" + std::string(room) + "/invites/" + std::string(invite), "revoked");
}

// A request that succeeds is not enough: the reply's status must be the expected word. A file
// removal answered with "revoked" instead of "deleted" therefore fails.
Status OfflineRooms::deleteSharedItem(const std::string& suffix, std::string_view expected) {
  json out;
  if (Status st = offlineRequest("DELETE", suffix, nullptr, &out); !st) return st;
  auto reply = offline::DecodeStatusReply(out);
  if (!reply || reply->Status != expected) return Fail(auth::ErrOfflineUnavailable);
  return Ok();
}

// Reads one room under the caller's context and generation g, so that a whole upload or download
// stays with the identity it began with. The reply must carry the id that was asked for.
Result<offline::OfflineSharedRoom> OfflineRooms::sharedRoom(const Context& ctx, uint64_t g, std::string_view room) {
  if (!offline::IsOfflineID(room)) return Fail(offline::ErrUploadFile);
  auto http = host_->AccountHTTP();
  if (!http) return Fail(auth::ErrOfflineUnavailable);
  json out;
  if (Status st = http->OfflineRequestAt(ctx, g, "GET", "/api/pv/offline/rooms/" + std::string(room), nullptr, &out);
      !st)
    return Fail(st.error());
  auto r = offline::DecodeSharedRoom(out);
  if (!r || r->ID != room) return Fail(auth::ErrOfflineUnavailable);
  return r;
}

// Uploads a file picked in the dialog. With a fileID it continues that record; with an empty one
// it looks for a matching record in the room and registers a new one only if there is none. Blocks
// until the parts are sent or a step fails.
Status OfflineRooms::UploadOfflineSharedFile(std::string_view room, std::string_view fileID) {
  auto http = host_->AccountHTTP();
  if (!http || !host_->HasWindow() || !offline::IsOfflineID(room)) return Fail(auth::ErrOfflineUnavailable);
  // Read before the dialog opens and passed to each request below, because the account may change
  // while the user is choosing.
  const uint64_t g = http->OfflineGeneration();
  auto [ctx, cancel] = http->OfflineContext(offlineLifetime(), g);
  CancelOnExit onExit{cancel};

  DialogOptions opts;
  opts.title = "选择上传到离线房间的文件";
  auto chosen = host_->OpenFileDialog(opts);
  if (!chosen || chosen->empty()) return Fail(ErrNoFileChosen);
  const fs::path path(*chosen);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Such files are then turned away by the S_ISREG
  // test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(offline::ErrUploadFile);
  OnExit closeFd{[fd] { ::close(fd); }};
  struct stat st {};
  // fstat looks at the open descriptor, so the type and size belong to the very file that is
  // hashed and uploaded, even if the path is replaced meanwhile. A file of exactly
  // kMaxSharedFileBytes is still accepted.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > offline::kMaxSharedFileBytes)
    return Fail(ErrNotRegularOr10GiB);
  const int64_t size = st.st_size;
  auto hashes = offline::SharedFileHashes(ctx, fd, size);
  if (!hashes) return Fail(hashes.error());
  auto scope = http->OfflineStateScope(g);
  if (!scope) return Fail(scope.error());
  const std::string base = path.filename().string();
  // The ticket supplies the requestId for registering the file. It is looked up by state scope,
  // room, file name and hash, so it belongs to this content and not merely to this path.
  auto ticket = LoadRoomUploadTicket(roomStateDir(kTicketFolder), *scope, room, base, hashes->sha256);
  if (!ticket) return Fail(ticket.error());
  auto r = sharedRoom(ctx, g, room);
  if (!r) return Fail(r.error());

  const std::string filesPath = "/api/pv/offline/rooms/" + std::string(room) + "/files";
  offline::OfflineSharedFile record;
  if (!fileID.empty()) {
    auto f = offline::FindSharedFile(*r, fileID);
    if (!f) return Fail(f.error());
    if (!f->CanUpload) {
      ticket->release();
      return Fail(ErrNotMyFile);
    }
    record = *f;
  } else {
    const offline::OfflineSharedFile* match = nullptr;
    for (const auto& f : r->Files) {
      // A record counts as this user's if it can still take an upload, or if the user's own upload
      // of it is being verified or is ready. Name, size and hash must agree too. Choosing a file
      // again that is already "ready" thus finds its record and returns Ok below without sending a
      // part.
      const bool mine = f.CanUpload || (f.UploadedByMe && (f.Status == "verifying" || f.Status == "ready"));
      if (mine && f.FileName == base && f.SizeBytes == size && f.SHA256 == hashes->sha256) {
        match = &f;
        break;
      }
    }
    if (match) {
      record = *match;
    } else {
      // The room's own permission matters only for adding a new record; a matched record is judged
      // by its CanUpload further down.
      if (!r->CanUpload) {
        ticket->release();
        return Fail(ErrRoomClosed);
      }
      json body = {{"requestId", ticket->requestID}, {"fileName", base}, {"sizeBytes", size},
                   {"sha256", hashes->sha256}};
      json out;
      Status reg = http->OfflineRequestAt(ctx, g, "POST", filesPath, &body, &out);
      if (!reg) {
        // After these two errors the ticket is kept, since the registration may have reached the
        // service without an answer coming back, and a retry can then send the same requestId.
        // Other errors count as a definite refusal and release it.
        if (!errors::Is(reg.error(), auth::ErrOfflineUnavailable) && !errors::Is(reg.error(), auth::ErrOfflineSwitched))
          ticket->release();
        return reg;
      }
      auto f = offline::DecodeSharedFile(out);
      if (!f) return Fail(offline::ErrUploadFile);
      record = *f;
    }
  }
  // Applies to all three sources of the record. For a given fileID this is the only place where
  // the chosen file is compared with the record, so a different file is stopped here before any
  // part goes out.
  if (!offline::IsOfflineID(record.ID) || !offline::IsOfflineID(record.VersionID) || record.SizeBytes != size ||
      record.SHA256 != hashes->sha256)
    return Fail(offline::ErrUploadFile);
  // From here the service's record identifies the upload. A later attempt finds it by fileID or by
  // the match above and no longer needs the ticket.
  ticket->release();
  if (record.Status == "ready" || record.Status == "verifying") return Ok();
  if (!record.CanUpload) return Fail(ErrCannotContinue);

  const std::string filePath = filesPath + "/" + record.ID;
  offline::SharedUpload job;
  job.roomID = std::string(room);
  job.record = record;
  job.clock = clock_;
  job.bucketDomain = OfflineObjectDomain(host_->Config().get());
  if (job.bucketDomain.empty()) return Fail(offline::ErrUploadGrant);
  // Holds its own copies of the client, context and path. The suffix is appended to this file's
  // path, so the upload job can address nothing outside the record.
  job.request = [http, ctx = ctx, g, filePath](std::string_view suffix, const json* body, json* out) -> Status {
    return http->OfflineRequestAt(ctx, g, "POST", filePath + std::string(suffix), body, out);
  };
  const auto put = OfflinePutOptions(host_->Config().get());
  job.send = [put](const Context& c, const std::string& url, WallTime expiry, std::string_view bytes,
                   const offline::PartHeaders& headers) {
    return offline::PutSignedOfflinePart(c, put, url, expiry, bytes, headers);
  };
  return offline::UploadSharedParts(ctx, fd, hashes->parts, job);
}

// Receives one room file into the storage folder. The requestID names both the request at the
// service and the private folder, so calling again with the same one returns to the same local
// state.
Status OfflineRooms::DownloadOfflineSharedFile(std::string_view room, std::string_view fileID,
                                               std::string_view requestID) {
  auto http = host_->AccountHTTP();
  if (!http || !offline::IsOfflineID(room) || !offline::IsOfflineID(fileID)) return Fail(auth::ErrOfflineUnavailable);
  // Has to precede the use of requestID as a folder name below.
  if (!offline::IsCanonicalRequestID(requestID)) return Fail(offline::ErrGrantUnavailable);
  const uint64_t g = http->OfflineGeneration();
  auto [ctx, cancel] = http->OfflineContext(offlineLifetime(), g);
  CancelOnExit onExit{cancel};
  auto r = sharedRoom(ctx, g, room);
  if (!r) return Fail(r.error());
  auto f = offline::FindSharedFile(*r, fileID);
  if (!f) return Fail(f.error());
  const fs::path dest(host_->StoragePath());
  auto paths = host_->InstallPaths();
  const fs::path state = roomStateDir(kDownloadFolder);
  // Three separate conditions give the same error: a destination that is not absolute, one inside
  // the installation's internal paths, and no folder for the receive state.
  if (dest.empty() || !dest.is_absolute() || (paths && paths->IsInternalPath(dest)) || state.empty())
    return Fail(ErrReceiveFolder);
  const fs::path privateDir = state / std::string(requestID);
  const std::string rid(requestID);
  const std::string filePath = "/api/pv/offline/rooms/" + std::string(room) + "/files/" + std::string(fileID);
  // Captures by reference, so it must only be called within this function, and only after f is
  // known to hold a value.
  auto retire = [&] { offline::Retire(privateDir / "rooms", f->VersionID, f->SHA256); };

  auto fetchGrant = [this, http, ctx = ctx, g, rid, filePath]() -> Result<offline::Grant> {
    // Read before the request goes out, so the time spent waiting for the answer is not added to
    // the local deadline derived from it.
    const WallTime sent = clock_->WallNow();
    json body = {{"requestId", rid}};
    json out;
    if (Status st = http->OfflineRequestAt(ctx, g, "POST", filePath + "/download", &body, &out); !st)
      return Fail(st.error());
    auto grant = offline::DecodeGrant(out);
    if (!grant) return Fail(grant.error());
    if (Status st = grant->SetLocalDeadline(sent); !st) return Fail(st.error());
    return grant;
  };
  auto request = [http, ctx = ctx, g, rid, filePath](std::string_view suffix, const json* body, json* out) -> Status {
    if (suffix == "/download") {
      json grantBody = {{"requestId", rid}};
      return http->OfflineRequestAt(ctx, g, "POST", filePath + "/download", &grantBody, out);
    }
    // Only a progress report that names its lease gets through. requestId is then set here,
    // replacing one the body might carry, so the report belongs to this download.
    if (suffix != "/download/progress" || !body || !body->is_object() || !body->contains("leaseId"))
      return Fail(offline::ErrGrantUnavailable);
    json report = *body;
    report["requestId"] = rid;
    return http->OfflineRequestAt(ctx, g, "POST", filePath + "/download/progress", &report, out);
  };
  auto grant = fetchGrant();
  if (!grant) {
    // Only an expired request retires the local state. After other failures it stays, so that a
    // retry with the same requestID can use it.
    if (errors::Is(grant.error(), auth::ErrOfflineExpired)) retire();
    return Fail(grant.error());
  }
  // ReceiveOfflineContent returns at once for a completed grant without reading a chunk, so the
  // local state has no further use.
  if (grant->Status == "completed") retire();

  OfflineReceiveJob job;
  job.destDir = dest;
  job.privateDir = privateDir;
  job.request = request;
  job.fetchGrant = fetchGrant;
  // The receive calls status unconditionally, and an empty std::function would throw; this
  // download only reports its final result.
  job.status = [](std::string_view, int64_t) {};
  // Selects the room variants of grant validation, chunk reader and receive.
  job.room = true;
  job.file = offline::File{f->VersionID, f->FileName, f->SizeBytes, f->SHA256};
  job.requestID = rid;
  auto reader = OfflineReaderOptions(host_->Config().get());
  if (!reader) return Fail(reader.error());
  job.reader = std::move(*reader);
  job.clock = clock_;
  Status st = ReceiveOfflineContent(ctx, job, std::move(*grant));
  if (!st && errors::Is(st.error(), auth::ErrOfflineExpired)) retire();
  return st;
}

}  // namespace pelorvane::app
