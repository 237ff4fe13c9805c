// Events the back end sends to the page, and the window hooks through which
// the App reaches the shell (events, dialogs, the window log). Nothing else
// in the back end calls the shell's event, dialog or log services.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/shell.h"

namespace pelorvane::app {

namespace events {
inline constexpr std::string_view kTransferStatus = "transfer_status";
inline constexpr std::string_view kTransferProgress = "transfer_progress";
inline constexpr std::string_view kTaskUpdated = "task_updated";
inline constexpr std::string_view kTaskRemoved = "task_removed";
inline constexpr std::string_view kTaskRetained = "task_retained";
inline constexpr std::string_view kTaskConnectionUpdated = "task_connection_updated";
inline constexpr std::string_view kTransportPathUpdated = "transport_path_updated";
inline constexpr std::string_view kTransportMode = "transport_mode";
inline constexpr std::string_view kOffersUpdated = "offers_updated";
inline constexpr std::string_view kMembersUpdated = "members_updated";
inline constexpr std::string_view kMemberProfilesUpdated = "member_profiles_updated";
inline constexpr std::string_view kDeviceProfileUpdated = "device_profile_updated";
inline constexpr std::string_view kFileReqQueuePos = "file_req_queue_pos";
inline constexpr std::string_view kTokenQueuePos = "token_queue_pos";
inline constexpr std::string_view kP2PPeerAdvertise = "p2p_peer_advertise";
inline constexpr std::string_view kP2PRelayRequest = "p2p_relay_request";
inline constexpr std::string_view kP2PRelayAccepted = "p2p_relay_accepted";
inline constexpr std::string_view kRelayPlan = "relay_plan";
inline constexpr std::string_view kRelayBlock = "relay_block";
inline constexpr std::string_view kRelayPlanReady = "relay_plan_ready";
inline constexpr std::string_view kRelayExhausted = "relay_exhausted";
inline constexpr std::string_view kRelayTunnelAssign = "relay_tunnel_assign";
inline constexpr std::string_view kRelayProbeResult = "relay_probe_result";
inline constexpr std::string_view kSlowSenderWarning = "slow_sender_warning";
inline constexpr std::string_view kSlowReceiverWarning = "slow_receiver_warning";
inline constexpr std::string_view kOnlineRoomConnectionState = "online_room_connection_state";
inline constexpr std::string_view kOfflineRoomConnectionChanged = "offline_room_connection_changed";
inline constexpr std::string_view kOnlineTransportRatesUpdated = "online_transport_rates_updated";
inline constexpr std::string_view kStartupNetworkProbe = "startup_network_probe";
inline constexpr std::string_view kServiceComponentProgress = "service_component_progress";
inline constexpr std::string_view kFolderMembership = "folder_membership";
inline constexpr std::string_view kAuthLoginSuccess = "auth_login_success";
inline constexpr std::string_view kAuthStateUpdated = "auth_state_updated";
inline constexpr std::string_view kAuthExpired = "auth_expired";
inline constexpr std::string_view kError = "error";

// Every event name the back end sends.
inline constexpr std::array<std::string_view, 35> kAll = {
    kTransferStatus,     kTransferProgress,   kTaskUpdated,          kTaskRemoved,
    kTaskRetained,       kTaskConnectionUpdated, kTransportPathUpdated, kTransportMode,
    kOffersUpdated,      kMembersUpdated,     kMemberProfilesUpdated, kDeviceProfileUpdated,
    kFileReqQueuePos,    kTokenQueuePos,      kP2PPeerAdvertise,     kP2PRelayRequest,
    kP2PRelayAccepted,   kRelayPlan,          kRelayBlock,           kRelayPlanReady,
    kRelayExhausted,     kRelayTunnelAssign,  kRelayProbeResult,     kSlowSenderWarning,
    kSlowReceiverWarning, kOnlineRoomConnectionState, kOfflineRoomConnectionChanged,
    kOnlineTransportRatesUpdated, kStartupNetworkProbe, kServiceComponentProgress, kFolderMembership,
    kAuthLoginSuccess,   kAuthStateUpdated,   kAuthExpired,          kError,
};
}  // namespace events

using DialogOptions = shell::OpenDialogOptions;
using MessageDialogOptions = shell::MessageDialogOptions;

// The shell's event data for a JSON array of payload values: the one value
// itself, null for none, the array when there are several. Text that is not
// an array passes as it is.
std::string EventDataFromValues(std::string_view payloadJson);

// The shell's services as the App uses them. Each takes the shell context
// stored at start-up; the App never calls one before it has that context.
// Unset hooks do nothing (dialogs answer "cancelled").
struct WindowHooks {
  // payloadJson is a JSON array: one element per payload value.
  std::function<void(const Context&, std::string_view name, std::string_view payloadJson)> emitEvent;
  // The chosen path, "" when cancelled.
  std::function<Result<std::string>(const Context&, const DialogOptions&)> openFileDialog;
  std::function<Result<std::string>(const Context&, const DialogOptions&)> openDirectoryDialog;
  // Prints one already rewritten line in the window runtime's log.
  std::function<void(const Context&, std::string_view line)> printWindowLog;
  // Used only by the fatal start-up dialog.
  std::function<void(const Context&, const MessageDialogOptions&)> messageDialog;
  std::function<void(const Context&)> quit;
};

}  // namespace pelorvane::app
