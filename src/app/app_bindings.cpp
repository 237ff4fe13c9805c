// The operations the page calls, by name: arguments arrive as a JSON array,
// results leave as JSON. Operations of subsystems not in this build answer
// with a clear error.
#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

using nlohmann::json;
// Results keep the key order of their records.
using ojson = nlohmann::ordered_json;

namespace {

// Largest argument text a call may carry.
constexpr size_t kMaxArgsBytes = 1 << 20;

// Every bound operation, grouped by the subsystem that specifies it.
const std::vector<std::string>& allOperations() {
  // Built once, on the first call, and shared by reference afterwards. Call refuses a name that is
  // absent here before any dispatch, so a new operation needs an entry in this table as well as a
  // branch or handler that answers it. A name listed here that nobody answers ends in the "not
  // available" error.
  static const std::vector<std::string> names = {
      // identity and storage
      "GetAppVersion", "GetClientID", "GetStoragePath", "SetStoragePath",
      // product server requests
      "CheckVersion", "GetNotices", "SubmitFeedback",
      // received files
      "OpenDownloadedFileFolder",
      // preferences, capabilities, build information, unfinished transfers
      "ClearResumeTask", "GetBuildInfo", "GetDesktopCapabilities", "GetOfflineTransferHistory",
      "GetUnfinishedTransfers", "GetUserPreferences", "GetWorkbenchStats", "SetUserPreferences",
      // rooms, device profiles, offers, requests
      "JoinGroup", "LeaveGroup", "GetDeviceProfile", "GetMemberProfiles", "SetDeviceDisplayName", "AddDroppedFiles",
      "RemoveFile", "ReorderFiles", "RevokeFile", "SelectFile", "RequestTransfer", "StartDownload", "TerminateTask",
      // transfer tasks
      "DismissTransferTask", "GetTransferSnapshot", "GetTaskConnectionDiagnostics",
      // direct connectivity
      "GetStartupNetworkProbeStatus",
      // transport plugins
      "GetTransportPluginStatus", "ResumeTransportPlugin", "SetTransportPluginEnabled", "StopTransportPlugin",
      // relay contribution
      "GetMyContributionRank", "GetRelayContributionSettings", "GetRelayContributionStats", "GetRelayLiveStatus",
      "HasShownRelayDisclosure", "IsRelayPaused", "MarkRelayDisclosureShown", "PauseRelay", "ResumeRelay",
      "SaveRelayContributionSettings", "ServiceHealth", "ServiceInstall", "ServiceLogsTail", "ServiceReload",
      "ServiceRestart", "ServiceStart", "ServiceStatus", "ServiceStop", "ServiceUninstall",
      // account
      "BeginManualLogin", "CancelLogin", "GetMembershipInfo", "HandleAuthDeepLink", "LoginByApikey", "LogoutAuth",
      "OpenLoginKeyPage", "StartLogin",
      // folder sync
      "DispatchFolderSignal", "FolderAddLocal", "FolderArchiveRoom", "FolderCachedState", "FolderCountConflicts",
      "FolderCreateRoom", "FolderEngineStatusGet", "FolderIgnoreReport", "FolderJoinRoom", "FolderLeaveRoom",
      "FolderListActiveEngines", "FolderListConflicts", "FolderListDevices", "FolderListRooms",
      "FolderListVersionedPaths", "FolderListVersions", "FolderOpenLocalPath", "FolderQueueClear", "FolderQueueItems",
      "FolderQueueRetry", "FolderQueueStatusGet", "FolderRefreshHandshake", "FolderRemoveDevice", "FolderRenameDevice",
      "FolderRenameRoom", "FolderResolveConflict", "FolderRestoreVersion", "FolderSelectLocalPath", "FolderStopEngine",
      "FolderSyncNow", "FolderSyncOverview", "FolderTransferHistory", "FolderUnarchiveRoom",
      // offline rooms
      "ClaimOfflineRoomDelivery", "DownloadOfflineSharedFile", "InviteOfflineSharedRoom", "JoinOfflineSharedRoom",
      "ListOfflineRoomDeliveries", "ListOfflineRoomRequests", "ListOfflineSharedRooms", "RemoveOfflineSharedFile",
      "RequestOfflineRoomTransfer", "ResumeOfflineRoomUpload", "ReviewOfflineRoomRequest", "RevokeOfflineSharedInvite",
      "SetOfflineRoomIdentity", "StartOfflineRoomUpload", "UploadOfflineSharedFile",
      // self-update
      "GetUpgradeState",
  };
  return names;
}

// Every inner brace is a string followed by a value, which is the form nlohmann turns into an
// object instead of an array. The page sees the keys in the order written here.
ojson toJson(const BuildInfo& b) { return {{"version", b.version}, {"env", b.env}, {"serverHost", b.serverHost}}; }

ojson toJson(const DesktopCapabilities& c) {
  return {{"platform", c.platform},
          {"architecture", c.architecture},
          {"automaticUpdate", c.automaticUpdate},
          {"backgroundService", c.backgroundService},
          {"externalPlugins", c.externalPlugins},
          {"folderSync", c.folderSync},
          {"browserLogin", c.browserLogin}};
}

ojson toJson(const UserPreferences& p) {
  return {{"defaultDownloadPath", p.defaultDownloadPath},
          {"startOnSystemBoot", p.startOnSystemBoot},
          {"applyStartOnSystemBoot", p.applyStartOnSystemBoot},
          {"notificationEnabled", p.notificationEnabled}};
}

ojson toJson(const WorkbenchStats& s) {
  return {{"thisMonthTransferredBytes", s.thisMonthTransferredBytes},
          {"thisMonthContributedBytes", s.thisMonthContributedBytes},
          {"peakSpeedMbps", s.peakSpeedMbps}};
}

// Built step by step because one key is optional: ordered_json appends each new key at the end, so
// the order of the assignments is the order in the output.
ojson toJson(const UnfinishedTask& t) {
  ojson j = {{"contentKey", t.contentKey}, {"fileName", t.fileName}};
  // An empty hash leaves the key out entirely. When present, it must be added here to sit between
  // fileName and direction.
  if (!t.fileMD5.empty()) j["fileMD5"] = t.fileMD5;
  j["direction"] = t.direction;
  j["fileSize"] = t.fileSize;
  j["bytesDone"] = t.bytesDone;
  j["progressPct"] = t.progressPct;
  j["groupKey"] = t.groupKey;
  j["updatedAt"] = t.updatedAt;
  return j;
}

ojson toJson(const OfflineTransferRecord& r) {
  return {{"fileName", r.fileName},     {"sizeBytes", r.sizeBytes}, {"direction", r.direction},
          {"status", r.status},         {"uploadedAt", r.uploadedAt}, {"expiresAt", r.expiresAt},
          {"downloadedAt", r.downloadedAt}};
}

// Two fields of the status hold JSON as text. They are parsed here and embedded as real values, so
// the page does not have to decode a string inside the result.
ojson toJson(const StartupNetworkProbeStatus& s) {
  ojson j = {{"status", s.status},
            {"remainingSeconds", s.remainingSeconds},
            {"startedAtUnixMs", s.startedAtUnixMs},
            {"deadlineUnixMs", s.deadlineUnixMs}};
  // Zero stands for "no completion time", so the key is left out instead of sending 0 as a
  // timestamp.
  if (s.completedAtUnixMs != 0) j["completedAtUnixMs"] = s.completedAtUnixMs;
  // The last argument turns exceptions off: malformed or empty text yields a discarded value that
  // the next line has to catch.
  j["network"] = ojson::parse(s.networkJson, nullptr, false);
  // A discarded value would be written out as text that is not JSON and spoil the whole result, so
  // the page gets null for the network instead.
  if (j["network"].is_discarded()) j["network"] = nullptr;
  ojson plugins = ojson::parse(s.pluginsJson, nullptr, false);
  // Only a non-empty array is passed on. Malformed text, null, an object or [] all leave the key
  // out, since a discarded value is not an array either.
  if (plugins.is_array() && !plugins.empty()) j["plugins"] = std::move(plugins);
  if (!s.configurationError.empty()) j["configurationError"] = s.configurationError;
  return j;
}

template <typename T>
ojson toJsonList(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector come out as []; a default-constructed
  // value would come out as null.
  ojson a = ojson::array();
  for (const auto& x : v) a.push_back(toJson(x));
  return a;
}

// Fetches one argument by its zero-based index, while the message counts from one: a missing
// args[1] is reported as "argument 2". The size test must come first, because indexing a const
// array past its end is undefined.
Result<std::string> stringArg(std::string_view op, const json& args, size_t i) {
  if (args.size() <= i || !args[i].is_string()) return Failf("{}: argument {} must be a string", op, i + 1);
  return args[i].get<std::string>();
}

// Reads the preferences object into a fresh UserPreferences. A key that is missing or null keeps
// the struct's default, unknown keys are ignored, and the first key of the wrong type fails the
// whole call, so SetUserPreferences is not reached with a half-read object.
Result<UserPreferences> prefsArg(const json& args) {
  if (args.empty() || !args[0].is_object()) return Fail("SetUserPreferences: argument 1 must be an object");
  const json& o = args[0];
  UserPreferences p;
  auto str = [&](const char* k, std::string& out) -> Status {
    // The contains test must precede o[k]: o is const, and looking up an absent key in a const
    // object is undefined instead of inserting null.
    if (!o.contains(k) || o[k].is_null()) return Ok();
    if (!o[k].is_string()) return Failf("SetUserPreferences: {} must be a string", k);
    out = o[k].get<std::string>();
    return Ok();
  };
  auto flag = [&](const char* k, bool& out) -> Status {
    if (!o.contains(k) || o[k].is_null()) return Ok();
    // There is no conversion from other types, so 1 or "true" is refused; only a JSON true or
    // false passes.
    if (!o[k].is_boolean()) return Failf("SetUserPreferences: {} must be a boolean", k);
    out = o[k].get<bool>();
    return Ok();
  };
  if (auto st = str("defaultDownloadPath", p.defaultDownloadPath); !st) return Fail(st.error());
  if (auto st = flag("startOnSystemBoot", p.startOnSystemBoot); !st) return Fail(st.error());
  if (auto st = flag("applyStartOnSystemBoot", p.applyStartOnSystemBoot); !st) return Fail(st.error());
  if (auto st = flag("notificationEnabled", p.notificationEnabled); !st) return Fail(st.error());
  return p;
}

// A finished probe names a refused plugin configuration.
StartupNetworkProbeStatus withPluginConfiguration(StartupNetworkProbeStatus s, TransportPlugins& plugins) {
  // While the probe has not started or is still running, the status goes out unchanged. An error
  // already present is kept, and the manifest is consulted last, only when its answer could
  // matter. The parameter is a copy, so the caller's status stays as it was.
  if (s.status != "not_started" && s.status != "probing" && s.configurationError.empty() &&
      !plugins.ManifestError().empty())
    s.configurationError = "invalid transport plugin manifest";
  return s;
}

// The result text of an operation whose subsystem is not in this build.
std::string NotAvailableText(std::string_view operation) {
  return fmt::format("{}: not available in this build yet", operation);
}

}  // namespace

void App::emitStartupProbeStatus(const StartupNetworkProbeStatus& s) {
  // The event carries an array of values, here with a single element. It passes through the same
  // two helpers as GetStartupNetworkProbeStatus, so a pushed status and a requested one have the
  // same form.
  emitEventValues(events::kStartupNetworkProbe, ojson::array({toJson(withPluginConfiguration(s, *services_.plugins))}));
}

std::vector<std::string> App::OperationNames() const { return allOperations(); }

// Checks the name, the size and the JSON form in that order, then looks for an owner: first the
// operations handled inline, then the handlers of the subsystems one after another. Failures come
// back as a failed Result, successes as JSON text.
Result<std::string> App::Call(std::string_view name, std::string_view argsJson) {
  const std::string op(name);
  const auto& names = allOperations();
  if (std::find(names.begin(), names.end(), op) == names.end()) return Failf("unknown operation: {}", op);
  // Checked before parsing, so oversized text costs no parse. The limit is 1 << 20 = 1048576
  // bytes; text of exactly that length still passes.
  if (argsJson.size() > kMaxArgsBytes) return Failf("{}: arguments too large", op);
  // Empty text counts as a call without arguments and becomes []. Otherwise parsing does not
  // throw, and bad text shows up as a discarded value. Valid JSON of another kind, such as {} or
  // null, is refused too.
  json args = argsJson.empty() ? json::array() : json::parse(argsJson, nullptr, false);
  if (args.is_discarded() || !args.is_array()) return Failf("{}: arguments must be a JSON array", op);

  // Wraps plain values as well as objects: a string leaves with JSON quotes and escapes, a bool as
  // true or false.
  auto done = [](const auto& j) -> Result<std::string> { return ojson(j).dump(); };
  // For operations that return no value: success is the JSON text null, so the page can parse
  // every such answer.
  auto status = [&](const Status& st) -> Result<std::string> {
    if (!st) return Fail(st.error());
    return std::string("null");
  };

  if (op == "GetAppVersion") return done(GetAppVersion());
  if (op == "GetClientID") return done(GetClientID());
  if (op == "GetStoragePath") return done(GetStoragePath());
  if (op == "SetStoragePath") {
    auto r = SetStoragePath();
    if (!r) return Fail(r.error());
    return done(*r);
  }
  if (op == "GetBuildInfo") return done(toJson(GetBuildInfo()));
  if (op == "GetDesktopCapabilities") return done(toJson(GetDesktopCapabilities()));
  if (op == "GetOfflineTransferHistory") return done(toJsonList(GetOfflineTransferHistory()));
  if (op == "GetUnfinishedTransfers") return done(toJsonList(GetUnfinishedTransfers()));
  if (op == "GetUserPreferences") return done(toJson(GetUserPreferences()));
  if (op == "GetWorkbenchStats") return done(toJson(GetWorkbenchStats()));
  if (op == "SetUserPreferences") {
    auto p = prefsArg(args);
    if (!p) return Fail(p.error());
    return status(SetUserPreferences(*p));
  }
  if (op == "ClearResumeTask") {
    auto key = stringArg(op, args, 0);
    if (!key) return Fail(key.error());
    return status(ClearResumeTask(*key));
  }
  if (op == "CheckVersion") {
    auto v = CheckVersion();
    if (!v) return Fail(v.error());
    return done(ToJson(*v));
  }
  if (op == "GetNotices") {
    auto list = GetNotices();
    if (!list) return Fail(list.error());
    // Stays [] when there are no notices, so the page can loop over the result without a null
    // check.
    ojson a = ojson::array();
    for (const auto& n : *list) a.push_back(ToJson(n));
    return done(a);
  }
  if (op == "SubmitFeedback") {
    // The contact is argument 1 and the content argument 2. Both are checked before anything is
    // submitted.
    auto contact = stringArg(op, args, 0);
    if (!contact) return Fail(contact.error());
    auto content = stringArg(op, args, 1);
    if (!content) return Fail(content.error());
    auto ok = SubmitFeedback(*contact, *content);
    if (!ok) return Fail(ok.error());
    return done(*ok);
  }
  if (op == "OpenDownloadedFileFolder") {
    auto id = stringArg(op, args, 0);
    if (!id) return Fail(id.error());
    return status(OpenDownloadedFileFolder(*id));
  }
  // From here on each handler is offered the operation in turn. A result that tests true ends the
  // search and is returned; otherwise the next one is asked. If two handlers ever answered the
  // same name, the earlier one would win.
  if (auto r = callRoomOperation(op, args)) return std::move(*r);
  if (op == "GetStartupNetworkProbeStatus")
    return done(toJson(withPluginConfiguration(services_.direct->GetStartupNetworkProbeStatus(), *services_.plugins)));
  if (auto r = callTransportPluginOperation(op, args)) return std::move(*r);
  if (auto r = callOfferOperation(op, args)) return std::move(*r);
  if (auto r = relayContribution_->callRelayOperation(op, args)) return std::move(*r);
  if (auto r = relayContribution_->callServiceOperation(op, args)) return std::move(*r);
  if (auto r = relayContribution_->callServiceCommandOperation(op, args)) return std::move(*r);
  if (auto r = relayContribution_->callRelayPauseOperation(op, args)) return std::move(*r);
  if (auto r = callTransferOperation(op, args)) return std::move(*r);
  // The text is returned as it stands, without passing through done. When Built() is false, the
  // name falls through to the handlers below and, if none takes it, to the final error.
  if (op == "GetUpgradeState" && services_.update->Built()) return services_.update->GetUpgradeState();
  // The account and folder services get the raw text instead of the parsed array. By now it is
  // known to be a JSON array or empty, so they have to cope with empty text themselves.
  if (auto r = services_.account->Call(op, argsJson)) return std::move(*r);
  if (auto r = services_.folder->Call(op, argsJson)) return std::move(*r);
  if (auto r = offline_.Call(op, args)) return std::move(*r);
  // Reached only by a name that is in the table but that no branch or handler has taken.
  return Fail(NotAvailableText(op));
}

}  // namespace pelorvane::app
