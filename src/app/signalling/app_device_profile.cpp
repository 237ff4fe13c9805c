// Device profiles and the member list: this client's own profile (computer
// name and display name), its announcement, and the room's members and their
// profiles as the signalling messages report them.
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "app/app.h"
#include "common/record_json.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"

namespace pelorvane::app {

namespace {

using nlohmann::json;

// These tags say where the stored display name came from. A local name outranks an account name:
// applyAccountDisplayName never overwrites it, and GetDeviceProfile shows it whether or not an
// account is active.
constexpr std::string_view kSourceLocal = "local";
constexpr std::string_view kSourceAccount = "account";
constexpr std::string_view kHeadlessPrefix = "headless_";

// The buffer is zeroed and its last byte is withheld from gethostname, so even a name that fills
// the rest stays terminated. A failed call gives an empty string.
std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

// Goes through the record's own encoder and parses the text back, so the fields keep the encoder's
// order. Parsing does not throw here; an encoding or parsing failure yields an empty object.
nlohmann::ordered_json DeviceProfileJson(const DeviceProfilePayload& p) {
  auto text = common::EncodeJson(p);
  auto j = text ? nlohmann::ordered_json::parse(*text, nullptr, false) : nlohmann::ordered_json::object();
  return j.is_discarded() ? nlohmann::ordered_json::object() : j;
}

// Takes mu_ itself, so callers must not hold it. The host name is fetched before the lock, which
// keeps the callback or system call outside it.
DeviceProfilePayload App::GetDeviceProfile() const {
  DeviceProfilePayload p;
  std::string host = opts_.hostName ? opts_.hostName() : systemHostName();
  if (auto n = common::NormalizeDeviceName(host, common::kMaxHostnameChars)) p.hostname = *n;
  std::shared_lock lk(mu_);
  // An account name stays stored after its account is cleared but is hidden while
  // deviceAccountActive_ is false; others then see only the host name.
  if (deviceDisplayNameSource_ == kSourceLocal || (deviceDisplayNameSource_ == kSourceAccount && deviceAccountActive_)) {
    p.display_name = deviceDisplayName_;
  }
  return p;
}

// Hands out copies, so the caller can walk the result without holding mu_. Members whose profile
// pointer is null are left out.
std::map<std::string, DeviceProfilePayload> App::GetMemberProfiles() const {
  std::shared_lock lk(mu_);
  std::map<std::string, DeviceProfilePayload> out;
  for (const auto& [id, p] : memberProfiles_) {
    if (p) out[id] = *p;
  }
  return out;
}

std::vector<std::string> App::membersSnapshot() const {
  std::shared_lock lk(mu_);
  return members_;
}

// The profile travels inside the join, so applyMemberSignal on the receiving side can store it at
// once without waiting for a separate "device_profile" frame.
common::SignalMessage App::deviceProfileJoinMessage(std::string_view room, std::string_view natType,
                                                    std::string_view ip) const {
  json payload = {
      {"natType", natType},
      {"ip", ip},
      {"transport_plugin_catalog_schema", 2},
      {"device_profile", json(DeviceProfileJson(GetDeviceProfile()))},
      {"transfer_policy_version", 1},
      {"file_route_version", 1},
  };
  return {"join", std::string(room), GetClientID(), common::JsonValue(std::move(payload))};
}

// The returned profile is the current one on failure as well as on success, so the caller can put
// the real name back after a refused edit.
std::pair<DeviceProfilePayload, Status> App::SetDeviceDisplayName(std::string_view name) {
  auto normalized = common::NormalizeDeviceName(name, common::kMaxDisplayNameChars);
  if (!normalized) return {GetDeviceProfile(), Fail(normalized.error())};
  // Held over both the save and the announcement, so two renames cannot be saved in one order and
  // announced in the other.
  std::lock_guard names(deviceNameMu_);
  if (Status st = saveConfigWithDeviceName(DeviceNameUpdate{*normalized, std::string(kSourceLocal)}); !st) {
    writeLogf("device display name not saved: {}", st.error());
    return {GetDeviceProfile(), Fail("本机展示名未能保存，请重试")};
  }
  publishDeviceProfileLocked();
  return {GetDeviceProfile(), Ok()};
}

Status App::persistDeviceDisplayName(std::string name, std::string source) {
  return saveConfigWithDeviceName(DeviceNameUpdate{std::move(name), std::move(source)});
}

// The caller holds deviceNameMu_. The lock order is deviceNameMu_, then signalConfigMu_, then mu_,
// which GetDeviceProfile takes; taking them in another order elsewhere could deadlock.
void App::publishDeviceProfileLocked() {
  std::lock_guard cfg(signalConfigMu_);
  DeviceProfilePayload p = GetDeviceProfile();
  if (shellContext()) emitEventValues(events::kDeviceProfileUpdated, nlohmann::ordered_json::array({DeviceProfileJson(p)}));
  std::string room = getCurrentGroup();
  // Outside a room only the local page is told; the profile reaches the next room with its join
  // message.
  if (room.empty()) return;
  auto value = common::JsonValue::FromText(common::EncodeJson(p).value_or("{}"));
  if (!value) return;
  if (auto text = common::EncodeSignalMessage({"device_profile", room, GetClientID(), *value})) writeWS(*text);
}

void App::clearAccountDeviceProfile() {
  std::lock_guard names(deviceNameMu_);
  if (services_.folder) services_.folder->InvalidateAccount();
  bool wasShown = false;
  {
    std::unique_lock lk(mu_);
    // Must be worked out before the flag is cleared. A local name stays visible without the
    // account, so in that case nothing changed for the room and nothing is announced.
    wasShown = deviceAccountActive_ && deviceDisplayNameSource_ == kSourceAccount && !deviceDisplayName_.empty();
    deviceAccountActive_ = false;
  }
  if (wasShown) publishDeviceProfileLocked();
}

// A name that fails normalization changes nothing. The profile is compared before and after, so
// receiving the same account name again toggles the flag but sends no announcement.
void App::applyAccountDisplayName(std::string_view accountName) {
  std::lock_guard names(deviceNameMu_);
  DeviceProfilePayload before = GetDeviceProfile();
  auto normalized = common::NormalizeDeviceName(accountName, common::kMaxDisplayNameChars);
  if (normalized) {
    bool local = false, matches = false;
    {
      std::unique_lock lk(mu_);
      // Hides the previous account's name while the new one is being saved. If the save fails the
      // flag stays false, so the old name is not shown under the new account.
      deviceAccountActive_ = false;
      local = deviceDisplayNameSource_ == kSourceLocal;
      matches = deviceDisplayName_ == *normalized && deviceDisplayNameSource_ == kSourceAccount;
    }
    bool failed = false;
    if (!local && !matches) {
      if (Status st = persistDeviceDisplayName(*normalized, std::string(kSourceAccount)); !st) {
        writeLog("设备名称暂未保存，将在下次同步信息时重试");
        failed = true;
      }
    }
    std::unique_lock lk(mu_);
    if (!failed) deviceAccountActive_ = true;
  }
  if (GetDeviceProfile() != before) publishDeviceProfileLocked();
}

// Returns true only when a join adds a sender that was not in the list. Frames from a replaced
// socket or for another room are dropped before any state changes.
bool App::applyMemberSignal(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg) {
  std::lock_guard cfg(signalConfigMu_);
  if (!socket || socket != currentSocket() || msg.group_key.empty() || msg.group_key != getCurrentGroup()) return false;
  const std::string self = GetClientID();
  auto eligible = [&](const std::string& id) { return !id.empty() && id != self && !id.starts_with(kHeadlessPrefix); };
  bool membersChanged = false, profilesChanged = false, added = false;
  {
    std::unique_lock lk(mu_);
    const std::string& sender = msg.sender_id;
    bool known = std::find(members_.begin(), members_.end(), sender) != members_.end();
    if (msg.type == "join") {
      if (eligible(sender)) {
        // A known member that joins again also gets a new number, which marks the new session
        // although the member list stays the same.
        memberSessions_[sender] = ++nextMemberSession_;
        // The old profile goes first, so a join without a readable one does not leave the earlier
        // session's profile in place.
        profilesChanged = memberProfiles_.erase(sender) > 0;
        departedMembers_.erase(sender);
        if (!known) {
          members_.push_back(sender);
          membersChanged = added = true;
        }
        if (msg.payload.IsObject()) {
          auto it = msg.payload->find("device_profile");
          if (it != msg.payload->end()) {
            if (auto p = common::ParseDeviceProfile(common::JsonValue(*it))) {
              memberProfiles_[sender] = std::make_shared<DeviceProfilePayload>(*p);
              profilesChanged = true;
            }
          }
        }
      }
    } else if (msg.type == "leave") {
      if (activeTask_ && activeTask_->PeerID == sender) peerLeftTask_ = activeTask_;
      memberSessions_.erase(sender);
      if (auto it = std::find(members_.begin(), members_.end(), sender); it != members_.end()) {
        members_.erase(it);
        membersChanged = true;
        noteDepartedLocked(sender);
      }
      profilesChanged = memberProfiles_.erase(sender) > 0;
    } else if (msg.type == "member_list") {
      if (sender == common::kServerSenderID && msg.payload->is_array()) {
        rejoinRefusals_ = 0;  // this socket's join was accepted
        std::vector<std::string> list;
        for (const auto& e : msg.payload.get()) {
          if (!e.is_string()) continue;
          std::string id = e.get<std::string>();
          // Keeps the server's order and the first of any duplicates. For client "a", the list
          // ["b", "b", "a", 3, "c"] becomes b, c.
          if (eligible(id) && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
        }
        // Compares against the old members_, so it has to run before the new list is moved in
        // below.
        for (const auto& m : members_)
          if (std::find(list.begin(), list.end(), m) == list.end()) noteDepartedLocked(m);
        for (const auto& m : list) departedMembers_.erase(m);
        // On another socket of this client a leave may have been missed:
        // every member listed there begins a session of its own.
        const bool sameSocket = memberSessionsSocket_.lock() == socket;
        std::map<std::string, uint64_t, std::less<>> sessions;
        for (const auto& m : list) {
          auto it = memberSessions_.find(m);
          // With b at session 4 and the counter at 9, a list of b, c on the same socket keeps b at
          // 4 and gives c 10. On another socket b gets 10 and c gets 11.
          sessions[m] = sameSocket && it != memberSessions_.end() ? it->second : ++nextMemberSession_;
        }
        memberSessions_ = std::move(sessions);
        memberSessionsSocket_ = socket;
        members_ = std::move(list);
        membersChanged = true;
        if (activeTask_ && std::find(members_.begin(), members_.end(), activeTask_->PeerID) == members_.end())
          peerLeftTask_ = activeTask_;
        for (auto it = memberProfiles_.begin(); it != memberProfiles_.end();) {
          if (std::find(members_.begin(), members_.end(), it->first) == members_.end()) {
            it = memberProfiles_.erase(it);
            profilesChanged = true;
          } else {
            ++it;
          }
        }
      }
    } else if (msg.type == "device_profile") {
      // A profile never adds a member: the sender must already be listed through a join or a
      // member list.
      if (known && eligible(sender)) {
        if (auto p = common::ParseDeviceProfile(msg.payload)) {
          auto it = memberProfiles_.find(sender);
          // An unchanged profile is ignored, so repeated announcements cause no page event.
          if (it == memberProfiles_.end() || !it->second || *it->second != *p) {
            memberProfiles_[sender] = std::make_shared<DeviceProfilePayload>(*p);
            profilesChanged = true;
          }
        }
      }
    }
  }
  // A burst of member signals reaches the page as one event per 100 ms.
  if (membersChanged) memberEvents_.Notify();
  if (profilesChanged) profileEvents_.Notify();
  return added;
}

// The caller holds mu_ exclusively, as applyMemberSignal does.
void App::noteDepartedLocked(const std::string& id) {
  // Bounded: a room churning through members forgets the earliest ones.
  constexpr size_t kMaxDepartedMembers = 1024;
  if (departedMembers_.size() >= kMaxDepartedMembers) departedMembers_.erase(departedMembers_.begin());
  departedMembers_.insert(id);
}

void App::emitMembersUpdated() {
  if (!shellContext()) return;
  // The whole list is one event argument, hence the nested array: members a and b are sent as
  // [["a","b"]]. Building the snapshot takes mu_, so do not call this with it held.
  emitEventValues(events::kMembersUpdated, json::array({json(membersSnapshot())}));
}

void App::emitMemberProfilesUpdated() {
  if (!shellContext()) return;
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  for (const auto& [id, p] : GetMemberProfiles()) m[id] = DeviceProfileJson(p);
  emitEventValues(events::kMemberProfilesUpdated, nlohmann::ordered_json::array({m}));
}

}  // namespace pelorvane::app
