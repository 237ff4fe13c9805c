// The folder operations the page calls: arguments from a JSON array,
// results as JSON.
#include <nlohmann/json.hpp>

#include "app/folder/app_folder.h"
#include "common/signal_message.h"

namespace pelorvane::app {

using json = nlohmann::json;

namespace {

// 1 << 20 is 1,048,576 bytes. The limit applies to the raw text before parsing, and text of
// exactly this size still passes.
constexpr size_t kMaxArgsBytes = 1 << 20;

// Tests the size before indexing, because reading past the end of a const JSON array is undefined.
// The message counts from one, so a bad args[0] is reported as argument 1.
Result<std::string> str(std::string_view op, const json& args, size_t i) {
  if (args.size() <= i || !args[i].is_string()) return Failf("{}: argument {} must be a string", op, i + 1);
  return args[i].get<std::string>();
}

// Adds the quotes and escapes a bare string needs to be JSON: C:\a becomes "C:\\a".
std::string jsonText(std::string_view s) { return json(std::string(s)).dump(); }

// ordered_json keeps the keys in the order written here; the plain json type would sort them by
// name.
std::string statusJSON(const FolderEngineStatus& s) {
  nlohmann::ordered_json j = {
      {"room_id", s.room_id}, {"state", s.state}, {"detail", s.detail}, {"waiting_channel", s.waiting_channel}};
  return j.dump();
}

// A success carries no value, so it becomes the JSON text null; a failure keeps its error.
Result<std::string> done(const Status& st) {
  if (!st) return Fail(st.error());
  return std::string("null");
}

// For operations whose result is already JSON text. Passing it through jsonText would encode it
// twice.
Result<std::string> encoded(const Result<std::string>& r) { return r; }

}  // namespace

// An empty optional means the name is not handled here, while an error Result means the call was
// taken up and failed. The name test comes first, so a foreign name gives the empty optional even
// with malformed arguments.
std::optional<Result<std::string>> AppFolderSync::Call(std::string_view op, std::string_view argsJson) {
  if (!op.starts_with("Folder") && op != "DispatchFolderSignal") return std::nullopt;
  if (argsJson.size() > kMaxArgsBytes) return Result<std::string>(Failf("{}: arguments too large", op));
  // The false turns off parse exceptions, so bad text gives a discarded value, caught below. Empty
  // text counts as an empty array, which suits operations without arguments.
  json args = argsJson.empty() ? json::array() : json::parse(argsJson, nullptr, false);
  if (args.is_discarded() || !args.is_array()) {
    return Result<std::string>(Failf("{}: arguments must be a JSON array", op));
  }
  return callOperation(op, args);
}

std::optional<Result<std::string>> AppFolderSync::callOperation(std::string_view op, const json& args) {
  using R = Result<std::string>;
// A macro because it must return from the calling function. It leaves a Result called name in
// scope, hence the *name in the branches, and it expands to several statements, so it needs a
// braced block.
#define PV_ARG(name, i)                  \
  auto name = str(op, args, i);          \
  if (!name) return R(Fail(name.error()));

  if (op == "FolderRefreshHandshake") {
    auto r = FolderRefreshHandshake();
    if (!r) return R(Fail(r.error()));
    return R(folder::EncodeHandshakeResponse(*r));
  }
  if (op == "FolderCachedState") {
    auto r = FolderCachedState();
    if (!r) return R(Fail(r.error()));
    // Two levels: r holds the error, and *r may be empty without one, which the page gets as null.
    if (!*r) return R(std::string("null"));
    return R(folder::EncodeLocalCache(**r));
  }
  if (op == "FolderListRooms") {
    // A missing or non-boolean argument reads as false rather than failing, so [] and [1] both
    // list with archived false.
    bool archived = !args.empty() && args[0].is_boolean() && args[0].get<bool>();
    auto r = FolderListRooms(archived);
    if (!r) return R(Fail(r.error()));
    return R(folder::EncodeRoomList(*r));
  }
  if (op == "FolderCreateRoom") {
    PV_ARG(name, 0);
    auto r = FolderCreateRoom(*name);
    if (!r) return R(Fail(r.error()));
    return R(folder::EncodeRoom(*r));
  }
  if (op == "FolderJoinRoom") {
    PV_ARG(room, 0);
    PV_ARG(path, 1);
    // Settings are optional: absent or not a string, they become empty text, while room and path
    // are required.
    std::string settings = args.size() > 2 && args[2].is_string() ? args[2].get<std::string>() : std::string();
    return R(done(FolderJoinRoom(*room, *path, settings)));
  }
  if (op == "FolderLeaveRoom") {
    PV_ARG(room, 0);
    return R(done(FolderLeaveRoom(*room)));
  }
  if (op == "FolderArchiveRoom") {
    PV_ARG(room, 0);
    return R(done(FolderArchiveRoom(*room)));
  }
  if (op == "FolderUnarchiveRoom") {
    PV_ARG(room, 0);
    return R(done(FolderUnarchiveRoom(*room)));
  }
  if (op == "FolderRenameRoom") {
    PV_ARG(room, 0);
    PV_ARG(name, 1);
    return R(done(FolderRenameRoom(*room, *name)));
  }
  if (op == "FolderListDevices") {
    auto r = FolderListDevices();
    if (!r) return R(Fail(r.error()));
    return R(folder::EncodeDevicesResponse(*r));
  }
  if (op == "FolderRenameDevice") {
    PV_ARG(device, 0);
    PV_ARG(name, 1);
    return R(done(FolderRenameDevice(*device, *name)));
  }
  if (op == "FolderRemoveDevice") {
    PV_ARG(device, 0);
    return R(done(FolderRemoveDevice(*device)));
  }
  if (op == "FolderSelectLocalPath") {
    auto r = FolderSelectLocalPath();
    if (!r) return R(Fail(r.error()));
    return R(std::string(jsonText(*r)));
  }
  if (op == "FolderAddLocal") {
    PV_ARG(room, 0);
    PV_ARG(path, 1);
    PV_ARG(name, 2);
    auto r = FolderAddLocal(*room, *path, *name);
    if (!r) return R(Fail(r.error()));
    return R(statusJSON(*r));
  }
  if (op == "FolderEngineStatusGet") {
    PV_ARG(room, 0);
    auto r = FolderEngineStatusGet(*room);
    if (!r) return R(Fail(r.error()));
    return R(*r ? statusJSON(**r) : std::string("null"));
  }
  if (op == "FolderListActiveEngines") {
    // FolderListActiveEngines returns a plain vector and cannot report an error, so the missing
    // bundle is caught here.
    if (!bundle()) return R(Fail(std::string(kFolderNotInitialized)));
    std::string out = "[";
    // Only the opening bracket is in out before the first item, so commas start with the second.
    // The parentheses are needed because + binds tighter than ?:.
    for (const auto& s : FolderListActiveEngines()) out += (out.size() > 1 ? "," : "") + statusJSON(s);
    return R(out + "]");
  }
  if (op == "FolderStopEngine") {
    PV_ARG(room, 0);
    return R(done(FolderStopEngine(*room)));
  }
  if (op == "FolderSyncNow") {
    PV_ARG(room, 0);
    return R(done(FolderSyncNow(*room)));
  }
  if (op == "FolderOpenLocalPath") {
    PV_ARG(room, 0);
    return R(done(FolderOpenLocalPath(*room)));
  }
  if (op == "DispatchFolderSignal") {
    if (!bundle()) return R(Fail(std::string(kFolderNotInitialized)));
    if (args.empty() || !args[0].is_object()) return R(Fail("DispatchFolderSignal: argument 1 must be an object"));
    auto msg = common::ParseSignalMessage(args[0].dump());
    if (!msg) return R(Fail(msg.error()));
    return R(done(DispatchFolderSignal(*msg)));
  }
  if (op == "FolderSyncOverview") {
    PV_ARG(room, 0);
    return R(encoded(FolderSyncOverview(*room)));
  }
  if (op == "FolderQueueStatusGet") {
    PV_ARG(room, 0);
    return R(encoded(FolderQueueStatusGet(*room)));
  }
  if (op == "FolderQueueItems") {
    PV_ARG(room, 0);
    return R(encoded(FolderQueueItems(*room)));
  }
  if (op == "FolderTransferHistory") {
    PV_ARG(room, 0);
    return R(encoded(FolderTransferHistory(*room)));
  }
  if (op == "FolderQueueRetry" || op == "FolderQueueClear") {
    // Only a JSON integer passes: "3" and 3.0 are both refused.
    if (args.empty() || !args[0].is_number_integer()) return R(Failf("{}: argument 1 must be an integer", op));
    PV_ARG(direction, 1);
    const int64_t id = args[0].get<int64_t>();
    return R(done(op == "FolderQueueRetry" ? FolderQueueRetry(id, *direction) : FolderQueueClear(id, *direction)));
  }
  if (op == "FolderListConflicts") {
    PV_ARG(room, 0);
    return R(encoded(FolderListConflicts(*room)));
  }
  if (op == "FolderCountConflicts") {
    PV_ARG(room, 0);
    auto r = FolderCountConflicts(*room);
    if (!r) return R(Fail(r.error()));
    return R(std::to_string(*r));
  }
  if (op == "FolderResolveConflict") {
    PV_ARG(room, 0);
    PV_ARG(path, 1);
    PV_ARG(action, 2);
    return R(done(FolderResolveConflict(*room, *path, *action)));
  }
  if (op == "FolderListVersionedPaths") {
    PV_ARG(room, 0);
    return R(encoded(FolderListVersionedPaths(*room)));
  }
  if (op == "FolderListVersions") {
    PV_ARG(room, 0);
    PV_ARG(path, 1);
    return R(encoded(FolderListVersions(*room, *path)));
  }
  if (op == "FolderRestoreVersion") {
    PV_ARG(room, 0);
    // The digest comes before the path. Both are strings, so the type check cannot catch a swap.
    PV_ARG(digest, 1);
    PV_ARG(path, 2);
    return R(done(FolderRestoreVersion(*room, *digest, *path)));
  }
  if (op == "FolderIgnoreReport") {
    PV_ARG(room, 0);
    return R(encoded(FolderIgnoreReport(*room)));
  }
#undef PV_ARG
  // An unknown name starting with Folder ends here, but only after its arguments parsed as an
  // array; otherwise Call has already returned an error.
  return std::nullopt;
}

}  // namespace pelorvane::app
