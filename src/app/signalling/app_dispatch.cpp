// The signalling read loop: one frame at a time from the room socket, decoded
// and handed by its kind to the code that owns it.
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/app.h"
#include "app/json_members.h"
#include "app/signalling/signal_dispatch.h"
#include "base/json.h"
#include "base/log_text.h"
#include "common/peer_frames.h"
#include "core/relay/relay_plan.h"
#include "core/signal/signal_dial.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

// The largest plugin catalog a "transport_plugin_config" may carry.
constexpr size_t kMaxPluginCatalogBytes = 256 * 1024;

// This table is the gate for incoming frames: dispatchSignalFrame drops a type that is not listed.
// A new kind needs a row here and an entry in SignalDispatch::find. Kinds marked Never are
// recognised but refused from every sender.
const std::vector<SignalKindRule> kRules = {
    {"join", SenderRule::Any, false},
    {"leave", SenderRule::Any, false},
    {"member_list", SenderRule::Any, false},
    {"device_profile", SenderRule::Any, false},
    {"config", SenderRule::ServerOnly, false},
    {"offer", SenderRule::SessionPeer, false},
    {"answer", SenderRule::SessionPeer, false},
    {"candidate", SenderRule::SessionPeer, false},
    {"file_offer", SenderRule::NotSelf, false},
    {"file_revoke", SenderRule::Any, false},
    {"file_req", SenderRule::Any, false},
    {"file_req_queued", SenderRule::RequestedPeer, false},
    {"task_term", SenderRule::Any, false},
    {"p2p_advertise", SenderRule::NotSelf, false},
    {"p2p_relay", SenderRule::Any, false},
    {"p2p_reject", SenderRule::Any, false},
    {"relay_plan", SenderRule::TaskPeer, false},
    {"relay_block", SenderRule::Any, false},
    {"relay_reassign", SenderRule::ServerOnly, true},
    {"relay_exhausted", SenderRule::ServerOnly, false},
    {"relay_probe_assign", SenderRule::ServerOnly, true},
    {"relay_tunnel_assign", SenderRule::ServerOnly, false},
    {"relay_tunnel_ready", SenderRule::Any, false},
    {"relay_tunnel_failed", SenderRule::Any, false},
    {"relay_token_refresh", SenderRule::ServerOnly, false},
    {"token_granted", SenderRule::ServerOnly, false},
    {"token_denied", SenderRule::ServerOnly, false},
    {"token_queued", SenderRule::ServerOnly, false},
    {"adaptive_path", SenderRule::Any, false},
    {"transport_plugin", SenderRule::Any, false},
    {"transport_plugin_config", SenderRule::ServerOnly, false},
    {"file_route_reply", SenderRule::ServerOnly, false},
    {"nat_profile_exchange", SenderRule::NotSelf, false},
    {"offline_bind_challenge", SenderRule::ServerOnly, false},
    {"relay_admission_response", SenderRule::ServerOnly, false},
    {"error", SenderRule::ServerOnly, false},
    {"offline_bind_request", SenderRule::Never, false},
    {"offline_unbind", SenderRule::Never, false},
};

// Block assignments of a relay plan (entries a receiver cannot use dropped).
std::vector<RelayBlockAssignment> relayAssignmentsFromPayload(const json* v) {
  // A missing member arrives as a null pointer and counts as an empty plan, which relayPlan then
  // turns away.
  return v ? core::relaypath::RelayAssignmentsFromPayload(*v) : std::vector<RelayBlockAssignment>{};
}

// Decodes a typed relay record from the relay payload object.
template <class R>
Result<R> decodeRelayRecord(const json& obj) {
  R rec;
  if (Status st = common::DecodeJson(obj, rec); !st) return Fail(st.error());
  return rec;
}

}  // namespace

const std::vector<SignalKindRule>& SignalKindTable() { return kRules; }

// The index is built on the first call and points into kRules, so the table must stay unchanged
// afterwards. An unknown kind gives null.
const SignalKindRule* FindSignalKindRule(std::string_view kind) {
  static const std::unordered_map<std::string_view, const SignalKindRule*> index = [] {
    std::unordered_map<std::string_view, const SignalKindRule*> m;
    for (const auto& r : kRules) m.emplace(r.kind, &r);
    return m;
  }();
  auto it = index.find(kind);
  return it == index.end() ? nullptr : it->second;
}

// The kind handlers; each gets one decoded frame.
class SignalDispatch {
 public:
  // msg is owned, but text only views the frame buffer of the read loop and is valid until the
  // handler returns. Work that outlives the handler must capture copies, as the spawned tasks
  // below do.
  struct Frame {
    std::shared_ptr<SignalConn> conn;
    common::SignalMessage msg;
    std::string_view text;
  };
  using Handler = void (*)(App&, const Frame&);

  // Pairs each accepted kind with its handler. The two kinds marked Never have no entry, as
  // senderAccepted refuses them before this lookup. A null result makes dispatchSignalFrame drop
  // the frame.
  static Handler find(std::string_view kind) {
    static const std::unordered_map<std::string_view, Handler> handlers = {
        {"join", join},
        {"leave", memberSignal},
        {"member_list", memberSignal},
        {"device_profile", memberSignal},
        {"config", config},
        {"offer", webrtcOffer},
        {"answer", webrtcAnswer},
        {"candidate", candidate},
        {"file_offer", [](App& a, const Frame& f) { a.applyRemoteFileOffer(f.msg); }},
        {"file_revoke",
         [](App& a, const Frame& f) {
           // A revoke whose payload is not an object stops here, so applyRemoteFileRevoke can
           // count on having one.
           if (f.msg.payload.IsObject()) a.applyRemoteFileRevoke(f.msg);
         }},
        {"file_req", fileReq},
        {"file_req_queued", fileReqQueued},
        {"task_term", [](App& a, const Frame& f) { a.signalServices().TerminateTransferTask(&f.msg); }},
        {"p2p_advertise", p2pAdvertise},
        {"p2p_relay", p2pRelay},
        {"p2p_reject", p2pReject},
        {"relay_plan", relayPlan},
        {"relay_block", relayBlock},
        {"relay_reassign", relayReassign},
        {"relay_exhausted", relayExhausted},
        {"relay_probe_assign", relayProbeAssign},
        {"relay_tunnel_assign", relayTunnelAssign},
        {"relay_tunnel_ready", relayTunnelReady},
        {"relay_tunnel_failed", relayTunnelFailed},
        {"relay_token_refresh", relayTokenRefresh},
        {"token_granted", tokenGranted},
        {"token_denied", tokenDenied},
        {"error", [](App& a, const Frame& f) { a.noteSignalingRefusal(f.conn, f.msg); }},
        {"token_queued", tokenQueued},
        {"adaptive_path", [](App& a, const Frame& f) { a.signalServices().HandleAdaptivePathSignal(f.msg); }},
        {"transport_plugin", [](App& a, const Frame& f) { a.signalServices().HandleTransportPluginSignal(f.msg); }},
        {"transport_plugin_config", pluginConfig},
        {"file_route_reply",
         [](App& a, const Frame& f) { a.signalServices().HandleFileRouteReply(f.conn, f.msg); }},
        {"nat_profile_exchange",
         [](App& a, const Frame& f) { a.signalServices().HandleNATProfileExchange(f.msg); }},
        {"offline_bind_challenge",
         [](App& a, const Frame& f) { a.signalServices().ReceiveOfflineChallenge(f.conn, f.msg); }},
        {"relay_admission_response", [](App& a, const Frame& f) { a.handleRelayAdmissionResponse(f.msg); }},
    };
    auto it = handlers.find(kind);
    return it == handlers.end() ? nullptr : it->second;
  }

  // Decides by sender alone whether a frame may reach its handler. Handlers rely on it:
  // tokenGranted, for example, does not look at the sender again because the table limits that
  // kind to the server.
  static bool senderAccepted(App& a, const SignalKindRule& rule, const common::SignalMessage& msg) {
    // Applies to every kind before its own rule, so SenderRule::Any still means any sender that
    // passes this check.
    if (!common::SenderAllowed(msg)) return false;
    switch (rule.sender) {
      case SenderRule::Any:
        return true;
      case SenderRule::ServerOnly:
        return msg.sender_id == common::kServerSenderID;
      case SenderRule::NotSelf:
        return msg.sender_id != a.GetClientID();
      // Accepts the peer of the active task in either direction. An empty PeerID is refused
      // explicitly, since it would otherwise equal an empty sender id. clientID_ is read directly
      // because mu_ is already held.
      case SenderRule::SessionPeer: {
        std::shared_lock lk(a.mu_);
        return a.activeTask_ && !a.activeTask_->PeerID.empty() && a.activeTask_->PeerID == msg.sender_id &&
               msg.sender_id != a.clientID_;
      }
      // Like SessionPeer but only for a download: a queue position makes sense only from the
      // member this client asked for a file.
      case SenderRule::RequestedPeer: {
        std::shared_lock lk(a.mu_);
        return a.activeTask_ && a.activeTask_->Direction == "download" && !a.activeTask_->PeerID.empty() &&
               a.activeTask_->PeerID == msg.sender_id && msg.sender_id != a.clientID_;
      }
      case SenderRule::TaskPeer:
        return relayPlanSenderAccepted(a, msg);
      case SenderRule::Never:
        return false;
    }
    // Reached only if the rule holds a value outside the enumerators, and then the frame is
    // refused.
    return false;
  }

  // A plan for this client's own download comes from that task's peer; a
  // plan that names this client as a relay comes from a member whose relay
  // request for that task this client accepted. Others' plans are not ours.
  static bool relayPlanSenderAccepted(App& a, const common::SignalMessage& msg) {
    const json obj = *core::ParseRelayPayload(msg.payload);
    const std::string taskID = jsonText(obj, "task_id");
    const std::string& sender = msg.sender_id;
    if (taskID.empty() || sender.empty() || sender == a.GetClientID()) return false;
    // The receiving role is tested first. If this client is both the target and a listed relay,
    // the plan must therefore match its active task in both task id and peer; the relay route
    // below is not tried.
    if (jsonText(obj, "target_client_id") == a.GetClientID()) {
      std::shared_lock lk(a.mu_);
      return a.activeTask_ && a.activeTask_->ID == taskID && a.activeTask_->PeerID == sender;
    }
    if (!namesRelay(obj, a.GetClientID())) return false;
    return a.signalServices().RelayRequestAccepted(sender, taskID);
  }

  // Entries that are not strings are skipped rather than failing the whole list. An empty id never
  // matches, so a client without an id is not taken for a relay.
  static bool namesRelay(const json& obj, const std::string& id) {
    const json* relays = jsonMember(obj, "relays");
    if (!relays || !relays->is_array()) return false;
    for (const auto& r : *relays) {
      if (r.is_string() && !id.empty() && r.get_ref<const std::string&>() == id) return true;
    }
    return false;
  }

 private:
  static void bothLogs(App& a, const std::string& line) {
    a.printWindowLog(line);
    a.writeLog(line);
  }
  // Event values are passed as an argument list, so a single value is wrapped in an array of one.
  static void emit1(App& a, std::string_view name, json value) {
    a.emitEventValues(name, json::array({std::move(value)}));
  }
  // Returns a copy of the payload, which lets a handler read fields from it and then move the
  // whole object into a page event.
  static json relayObject(const Frame& f) { return *core::ParseRelayPayload(f.msg.payload); }

  // Lines that a member's frames cause: the first of a minute per member and
  // kind is written, the rest are counted (texts quoted through LogText).
  static bool peerLine(App& a, const Frame& f, std::string_view kind) {
    return a.peerLog_.Admit(f.msg.sender_id, kind);
  }
  static std::string senderText(const Frame& f) { return LogText(f.msg.sender_id); }
  // A failure that a member's frame of this kind caused.
  static void peerError(App& a, const Frame& f, std::string_view what, const Error& err) {
    if (peerLine(a, f, f.msg.type)) bothLogs(a, fmt::format("❌ {} error: {}", what, LogText(err.Message())));
  }

  // The resend and the presence note run for known members too. Only a sender reported as newly
  // added leads to the announcements at the end.
  static void join(App& a, const Frame& f) {
    const bool added = a.signalServices().ApplyMemberSignal(f.conn, f.msg);
    // New or known: a member that joins again missed what was written meanwhile.
    a.resendDownloadRequestOnJoin(f.conn, f.msg);
    a.noteRequesterPresence(f.conn, f.msg);
    if (!added) return;
    // A burst of joins gets one announcement a second, the last after them all.
    a.requestP2PAdvertise();
    a.requestRebroadcastMyOffers();
  }

  static void memberSignal(App& a, const Frame& f) {
    a.signalServices().ApplyMemberSignal(f.conn, f.msg);
    a.noteRequesterPresence(f.conn, f.msg);
  }

  // An unreadable config is reported and leaves the current settings alone. The connection and
  // room key go along with the parsed config, so it can be tied to the socket it arrived on.
  static void config(App& a, const Frame& f) {
    auto cfg = common::ParseSignalConfigPayload(f.msg.payload);
    if (!cfg) {
      a.stdErr("[Signaling] Invalid config payload");
      return;
    }
    a.signalServices().ApplySignalConfigFromConnection(f.conn, f.msg.group_key, *cfg);
  }

  // The session description in a WebRTC payload (a string of JSON text).
  static std::optional<SessionDescription> description(const common::JsonValue& payload) {
    // The payload is JSON inside a JSON string, so it is decoded twice. A text such as
    // {"type":"offer"} is accepted with an empty sdp, while a type or sdp that is present but not
    // a string rejects the whole description.
    if (!payload.IsString()) return std::nullopt;
    auto v = ParseJson(payload->get<std::string>(), common::kMaxSignalFrameBytes);
    if (!v || !v->is_object()) return std::nullopt;
    const json* type = jsonMember(*v, "type");
    const json* sdp = jsonMember(*v, "sdp");
    if ((type && !type->is_string()) || (sdp && !sdp->is_string())) return std::nullopt;
    return SessionDescription{type ? type->get<std::string>() : "", sdp ? sdp->get<std::string>() : ""};
  }

  static void afterWebRTCExchange(App& a) {
    a.signalServices().SendNATProfileIfPunching();
    a.signalServices().RetryPunchPeerProfile();
  }

  // Answers an offer in the order WebRTC requires: the remote description must be set before an
  // answer can be created, and the answer becomes the local description before it is sent. A
  // failure at any step ends the exchange without a reply.
  static void webrtcOffer(App& a, const Frame& f) {
    // Only a receiver offers: it is trying again.
    a.noteReceiverRequest(f.msg.sender_id);
    // The receiver's request has been noted by now, so it counts even when there is no connection
    // to answer with.
    auto pc = a.signalServices().PeerConnection();
    if (!pc) return;
    bothLogs(a, fmt::format("📥 Received WebRTC Offer from {}", senderText(f)));
    auto offer = description(f.msg.payload);
    if (!offer) return;
    if (Status st = pc->SetRemoteDescription(*offer); !st) {
      peerError(a, f, "SetRemoteDescription", st.error());
      return;
    }
    auto answer = pc->CreateAnswer();
    if (!answer) {
      peerError(a, f, "CreateAnswer", answer.error());
      return;
    }
    if (Status st = pc->SetLocalDescription(*answer); !st) {
      peerError(a, f, "SetLocalDescription", st.error());
      return;
    }
    JsonWriter w;
    // Written as text and sent as a JSON string, the same double encoding that description()
    // unpacks on arrival.
    w.BeginObject().Field("type", answer->type).Field("sdp", answer->sdp).EndObject();
    auto desc = w.Finish();
    // The reply names the offering member as its target. A failed encoding is turned into a Status
    // so that it shares the error path of a failed send.
    Status sent = desc ? a.sendRoomMessage("answer", json(*desc), f.msg.sender_id) : Status(Fail(desc.error()));
    if (!sent) {
      bothLogs(a, fmt::format("❌ Send answer error: {}", sent.error()));
      return;
    }
    bothLogs(a, "📤 Sent WebRTC Answer");
    afterWebRTCExchange(a);
  }

  // Completes the exchange on the offering side: the answer only has to be set as the remote
  // description, and nothing is sent back. The follow-up calls run only once that has succeeded.
  static void webrtcAnswer(App& a, const Frame& f) {
    auto pc = a.signalServices().PeerConnection();
    if (!pc) return;
    bothLogs(a, fmt::format("📥 Received WebRTC Answer from {}", senderText(f)));
    auto answer = description(f.msg.payload);
    if (!answer) return;
    if (Status st = pc->SetRemoteDescription(*answer); !st) {
      peerError(a, f, "SetRemoteDescription", st.error());
      return;
    }
    bothLogs(a, "✅ WebRTC Answer processed");
    afterWebRTCExchange(a);
  }

  static void candidate(App& a, const Frame& f) {
    auto pc = a.signalServices().PeerConnection();
    if (!pc) return;
    auto c = a.signalServices().ParseICECandidatePayload(f.msg.payload);
    if (!c) return;
    if (Status st = pc->AddICECandidate(*c); !st) {
      peerError(a, f, "AddICECandidate", st.error());
      return;
    }
    bothLogs(a, fmt::format("🧊 Added ICE candidate from {}", senderText(f)));
    // Runs only after the connection has taken the candidate, so one it refused is not allowed for
    // punching either.
    a.signalServices().AllowTaskPunchCandidate(f.msg.sender_id, *c);
  }

  // Three uses share this kind and are tried in order. A payload with "capability_refresh" always
  // ends there. One with "online_policy_control" ends only if its handler returns true, and
  // otherwise continues as an ordinary file request.
  static void fileReq(App& a, const Frame& f) {
    const json& p = *f.msg.payload;
    if (!p.is_object()) return;
    if (p.contains("capability_refresh")) {
      a.signalServices().HandleTaskCapabilityRefresh(f.msg, f.msg.payload);
      return;
    }
    if (p.contains("online_policy_control") && a.signalServices().HandleOnlinePolicyControl(f.msg, f.msg.payload))
      return;
    a.acceptFileRequest(f.msg);
  }

  static void fileReqQueued(App& a, const Frame& f) {
    // Only the position that the asked member gives this client for the
    // offer it asked for (a broadcast or another's position is not ours).
    if (jsonText(*f.msg.payload, "target_client_id") != a.GetClientID()) return;
    {
      std::shared_lock lk(a.mu_);
      if (!a.activeTask_ || a.activeTask_->OfferID != jsonText(*f.msg.payload, "offerId")) return;
    }
    const json* pos = jsonMember(*f.msg.payload, "position");
    // A missing or non-numeric position is dropped, so the page never gets a made-up place in the
    // queue. The event carries the number as received, while the log line shows it as a whole
    // number.
    if (!pos || !pos->is_number()) return;
    double position = pos->get<double>();
    emit1(a, events::kFileReqQueuePos, position);
    a.writeLogf("[file_req queue] in queue, position={}", jsonWholeNumber(pos));
  }

  static void p2pAdvertise(App& a, const Frame& f) {
    common::P2PAdvertisePayload rec = core::ParseP2PAdvertisePayload(f.msg.payload);
    // A record without an id is taken to describe its sender, so the stored peer and the page
    // event both carry one.
    if (rec.client_id.empty()) rec.client_id = f.msg.sender_id;
    a.signalServices().UpsertP2PPeer(f.msg.sender_id, rec);
    // Encoding the typed record again, instead of passing the payload on, gives the page the id
    // filled in above.
    auto enc = common::EncodeJson(rec);
    if (!enc) return;
    auto v = ParseJson(*enc, common::kMaxSignalFrameBytes);
    if (v) emit1(a, events::kP2PPeerAdvertise, std::move(*v));
  }

  // One kind carries both directions: with "ack" set to "accepted" it answers this client's own
  // request, and otherwise it asks this client to relay. The target must name this client
  // outright; unlike in addressedToMe, an empty one is refused.
  static void p2pRelay(App& a, const Frame& f) {
    json obj = relayObject(f);
    const std::string target = jsonText(obj, "target_client_id");
    if (target.empty() || target != a.GetClientID()) return;
    const std::string taskID = jsonText(obj, "task_id");
    const std::string& sender = f.msg.sender_id;
    if (jsonText(obj, "ack") == "accepted") {
      a.signalServices().NoteRelayAcceptance(sender, taskID);
      if (peerLine(a, f, "p2p_relay")) {
        a.printWindowLog(fmt::format("✅ Peer relay accepted by {}", senderText(f)));
        a.writeLogf("Peer relay accepted by {}", senderText(f));
      }
      emit1(a, events::kP2PRelayAccepted, std::move(obj));
      return;
    }
    if (a.signalServices().CanActAsRelay()) {
      // The acceptance gets a copy of the request, because obj itself is moved into the page event
      // below.
      a.signalServices().SendP2PRelayAccept(sender, common::JsonValue(obj));
      if (peerLine(a, f, "p2p_relay")) {
        a.printWindowLog(fmt::format("📡 Relay request accepted as candidate from {}", senderText(f)));
        a.writeLogf("Relay request accepted as candidate from {}", senderText(f));
      }
      emit1(a, events::kP2PRelayRequest, std::move(obj));
      return;
    }
    // Tells the requester about the refusal, which arrives there as a "p2p_reject" with this
    // reason.
    a.signalServices().SendP2PReject(sender, taskID, "relay capability unavailable");
  }

  // An empty target counts as addressed to everyone, so only a frame that names another member is
  // turned away.
  static bool addressedToMe(App& a, const json& obj) {
    const std::string target = jsonText(obj, "target_client_id");
    return target.empty() || target == a.GetClientID();
  }

  static void p2pReject(App& a, const Frame& f) {
    json obj = relayObject(f);
    if (!addressedToMe(a, obj)) return;
    const std::string reason = jsonText(obj, "reason");
    // Recorded before the line limiter is asked, so a rejection takes effect even when its log
    // line is suppressed.
    a.signalServices().NoteRelayRejection(f.msg.sender_id, jsonText(obj, "task_id"), reason);
    if (!peerLine(a, f, "p2p_reject")) return;
    const std::string why = LogText(reason);
    a.printWindowLog(fmt::format("⚠️ Peer relay rejected by {}: {}", senderText(f), why));
    a.writeLogf("Peer relay rejected by {}: {}", senderText(f), why);
  }

  // relayPlanSenderAccepted has already checked that the sender may give this client a plan. What
  // remains is to pick the role: the target queues the blocks for receiving, and a relay forwards
  // its share.
  static void relayPlan(App& a, const Frame& f) {
    json obj = relayObject(f);
    const std::string me = a.GetClientID();
    const std::string taskID = jsonText(obj, "task_id");
    const std::string targetFile = jsonText(obj, "target_file");
    const int64_t fileSize = jsonWholeNumber(jsonMember(obj, "file_size"));
    const int64_t blockSize = jsonWholeNumber(jsonMember(obj, "block_size"));
    const int64_t totalBlocks = jsonWholeNumber(jsonMember(obj, "total_blocks"));
    std::vector<RelayBlockAssignment> assignments = relayAssignmentsFromPayload(jsonMember(obj, "assignments"));
    const bool isRelay = namesRelay(obj, me);
    if (jsonText(obj, "target_client_id") == me) {
      if (assignments.empty()) {
        if (peerLine(a, f, "relay_plan"))
          a.writeLogf("relay plan ignored: empty assignments for task {}", LogText(taskID));
        return;
      }
      if (!a.signalServices().QueueOnlinePGRelayPlan(taskID, targetFile, fileSize, blockSize, totalBlocks,
                                                     assignments) &&
          peerLine(a, f, "relay_plan")) {
        a.writeLogf("PG-backed relay plan rejected by online file policy: task={} size={}", LogText(taskID),
                    fileSize);
      }
    } else if (isRelay) {
      bool mine = false;
      // Block indexes start at 0, so only negative ones are ruled out. With this client as R1, a
      // plan holding just {R2, 0} and {R1, -1} leaves it nothing to forward and is ignored.
      for (const auto& as : assignments)
        if (as.RelayClientID == me && as.BlockIndex >= 0) mine = true;
      if (!mine) {
        if (peerLine(a, f, "relay_plan"))
          a.writeLogf("relay plan ignored: no blocks assigned to relay {} for task {}", me, LogText(taskID));
        return;
      }
      // Forwarding runs as a separate task so that the read loop can go on to the next frame. The
      // values are captured by copy because the frame is gone once this handler returns.
      a.spawnPeerTask("relay-forward", [&a, taskID, targetFile, fileSize, assignments] {
        a.signalServices().RunRelayForward(taskID, targetFile, fileSize, assignments);
      });
    }
    // (A plan naming this client in neither role was refused at the gate.)
    emit1(a, events::kRelayPlan, std::move(obj));
  }

  static void relayBlock(App& a, const Frame& f) {
    json obj = relayObject(f);
    if (addressedToMe(a, obj)) emit1(a, events::kRelayBlock, std::move(obj));
  }

  static void relayReassign(App& a, const Frame& f) {
    auto rec = decodeRelayRecord<common::RelayReassignPayload>(relayObject(f));
    if (!rec) {
      a.writeLogf("relay reassign decode failed: {}", rec.error());
      return;
    }
    // The record is moved into the task and from there into the call; the lambda has to be mutable
    // for that second move. The record is used up, so the function can run usefully only once.
    a.spawnPeerTask("relay-reassign", [&a, r = std::move(*rec)]() mutable {
      a.signalServices().HandleRelayReassign(std::move(r));
    });
  }

  static void relayExhausted(App& a, const Frame& f) {
    auto rec = decodeRelayRecord<common::RelayExhaustedPayload>(relayObject(f));
    if (!rec) {
      a.writeLogf("relay exhausted decode failed: {}", rec.error());
      return;
    }
    a.handleRelayExhausted(*rec);
  }

  static void relayProbeAssign(App& a, const Frame& f) {
    auto rec = decodeRelayRecord<common::RelayProbeAssignPayload>(relayObject(f));
    if (!rec) {
      a.writeLogf("relay probe assign decode failed: {}", rec.error());
      return;
    }
    const std::string me = a.GetClientID();
    // The server may address either end of the probe. Each of the two roles must match this
    // client's id, and a record with any other role passes on unchanged.
    if (rec->role == "sender" && rec->sender_id != me) return;
    if (rec->role == "receiver" && rec->receiver_id != me) return;
    a.spawnPeerTask("relay-probe-assign", [&a, r = std::move(*rec)]() mutable {
      a.signalServices().HandleRelayProbeAssign(std::move(r));
    });
  }

  // One frame kind serves both ends of a tunnel and the relay between them. The key exchange comes
  // first, then the relay role, and last the tunnel of a sending or receiving end.
  static void relayTunnelAssign(App& a, const Frame& f) {
    auto rec = decodeRelayRecord<common::RelayTunnelAssignPayload>(relayObject(f));
    if (!rec) {
      a.writeLogf("relay tunnel assign decode failed: {}", rec.error());
      return;
    }
    const std::string me = a.GetClientID();
    SignalServices& svc = a.signalServices();
    // Each end learns the other's public key: the sender takes the receiver's, and the receiver
    // takes the sender's. This has to happen before the record is moved into a task below.
    if (rec->sender_id == me && !rec->receiver_pubkey.empty()) {
      svc.RememberPeerPubKeyAndDerive(rec->task_id, rec->receiver_pubkey);
    } else if (rec->receiver_id == me && !rec->sender_pubkey.empty()) {
      svc.RememberPeerPubKeyAndDerive(rec->task_id, rec->sender_pubkey);
    }
    if (rec->target_role == "relay") {
      // An assignment without a relay id is accepted as meant for this client; one that names
      // another relay is dropped.
      if (!rec->relay_client_id.empty() && rec->relay_client_id != me) return;
      a.spawnPeerTask("relay-tunnel-relay", [&a, r = std::move(*rec)]() mutable {
        a.signalServices().HandleRelayTunnelRelayAssign(std::move(r));
      });
      return;
    }
    if (!rec->task_id.empty() && !rec->relay_addr.empty()) {
      // A tunnel of a configured stage's attempt that is no longer live is dropped.
      if (!a.configuredPeerTunnelAllowed(rec->task_id)) return;
      // Read before the capture moves the record away. With sender_tunnel_id 7 and recv_tunnel_id
      // 8, the sending client uses 7 and any other uses 8.
      uint64_t tunnel = rec->sender_id == me ? rec->sender_tunnel_id : rec->recv_tunnel_id;
      a.spawnPeerTask("relay-tunnel", [&a, r = std::move(*rec), tunnel]() mutable {
        a.signalServices().HandleRelayTunnelAssign(std::move(r), tunnel);
      });
      return;
    }
    a.writeLog("relay tunnel assign missing task or addr");
  }

  static void relayTunnelReady(App& a, const Frame& f) {
    json obj = relayObject(f);
    const std::string taskID = jsonText(obj, "task_id");
    int64_t tunnel = jsonWholeNumber(jsonMember(obj, "tunnel_id"));
    if (!a.configuredPeerTunnelAllowed(taskID)) return;
    // A tunnel id that is zero or negative is passed as 0. Without the test, -1 would convert to
    // 18446744073709551615. The tunnel is marked ready before the receive is attempted.
    a.signalServices().NoteRelayTunnelReady(taskID, tunnel > 0 ? uint64_t(tunnel) : 0);
    a.signalServices().MaybeStartTunnelRelayReceive(taskID);
  }

  static void relayTunnelFailed(App& a, const Frame& f) {
    // The limiter comes first because logging is all this handler does: a suppressed frame is not
    // even parsed.
    if (!peerLine(a, f, "relay_tunnel_failed")) return;
    json obj = relayObject(f);
    std::string reason = jsonText(obj, "error");
    // The text may come under either name; "error" wins when both are filled.
    if (reason.empty()) reason = jsonText(obj, "reason");
    a.writeLogf("relay tunnel peer failed: task={} sender={} reason={}", LogText(jsonText(obj, "task_id")),
                senderText(f), LogText(reason));
  }

  static void relayTokenRefresh(App& a, const Frame& f) {
    auto rec = decodeRelayRecord<common::RelayTokenRefreshPayload>(relayObject(f));
    if (!rec) {
      a.writeLogf("relay token refresh decode failed: {}", rec.error());
      return;
    }
    const std::string me = a.GetClientID();
    for (const auto& t : rec->refreshed_tokens) {
      // The message may list tokens for several relays. Only entries for this client are applied,
      // so a client that is not among them changes nothing.
      if (t.relay_client_id != me) continue;
      a.signalServices().RotateRelayTunnelLease(rec->task_id, t.relay_client_id, t.relay_token, t.expire_ts);
    }
  }

  // TrySend does not wait, so a full channel or an absent receiver cannot hold up the read loop;
  // the grant is then dropped and the log says so.
  static void tokenGranted(App& a, const Frame&) {
    a.stdErr("Received SignalTokenGranted");
    if (a.tokenChan_->TrySend("granted"))
      a.stdErr("Token granted signal sent to channel");
    else
      a.stdErr("Token granted signal dropped (channel full or no receiver)");
  }

  static void tokenDenied(App& a, const Frame&) {
    a.stdErr("Received SignalTokenDenied");
    a.tokenChan_->TrySend("denied");
  }

  static void tokenQueued(App& a, const Frame& f) {
    a.stdErr("Received SignalTokenQueued");
    const json* pos = jsonMember(*f.msg.payload, "position");
    if (pos && pos->is_number()) emit1(a, events::kTokenQueuePos, pos->get<double>());
  }

  static void pluginConfig(App& a, const Frame& f) {
    // A catalog is taken only for the room this client is in now, so a late frame from a room it
    // has left has no effect.
    if (f.msg.group_key.empty() || f.msg.group_key != a.getCurrentGroup()) return;
    auto enc = f.msg.payload.Encode();
    // The limit applies to the payload encoded again, not to the raw frame. Exactly 262144 bytes
    // still pass.
    if (!enc || enc->size() > kMaxPluginCatalogBytes) return;
    (void)a.signalServices().ApplyTransportPluginCatalog(*enc);
  }
};

SignalServices& App::signalServices() const {
  // Without configured services, callers share one default object that lives as long as the
  // program. They can therefore use the reference without a null test.
  static SignalServices none;
  return opts_.signal ? *opts_.signal : none;
}

namespace {
// The first drop and every thousandth after it get a line.
bool reportDrop(uint64_t dropped) { return dropped == 1 || dropped % 1000 == 0; }
}  // namespace

// Returns false when the task was not started, and fn will then not run. The label is copied first
// because name is moved into Spawn but is still needed for the log line.
bool App::spawnRoomTask(std::string name, std::function<void()> fn) {
  std::string label = name;
  if (background_.Spawn(std::move(name), std::move(fn))) return true;
  // With reportDrop, the totals 1, 1000 and 2000 produce a line while 2 to 999 stay silent, so a
  // long run of refusals does not flood the log.
  if (uint64_t n = background_.Dropped(); reportDrop(n)) writeLogf("[tasks] {} not started ({} so far)", label, n);
  return false;
}

// Work caused by other members runs in its own group with its own drop count, so a flood of their
// frames is not counted against the room tasks.
bool App::spawnPeerTask(std::string name, std::function<void()> fn) {
  std::string label = name;
  if (peerTasks_.Spawn(std::move(name), std::move(fn))) return true;
  if (uint64_t n = peerTasks_.Dropped(); reportDrop(n))
    writeLogf("[tasks] {} dropped: too many peer tasks running ({} dropped so far)", label, n);
  return false;
}

void App::requestP2PAdvertise() { advertiseJob_.Notify(); }

void App::requestRebroadcastMyOffers() { rebroadcastJob_.Notify(); }

// Room and sender are filled in from the current state, so a handler supplies only kind, payload
// and target. Encoding and sending failures come back as a Status, and nothing is logged here.
Status App::sendRoomMessage(std::string_view type, const nlohmann::json& payload, std::string_view target) {
  common::SignalMessage m;
  m.type = std::string(type);
  m.group_key = getCurrentGroup();
  m.sender_id = GetClientID();
  m.payload = common::JsonValue(payload);
  auto text = common::EncodeSignalMessageTo(m, target);
  if (!text) return Fail(text.error());
  return writeWS(*text);
}

// The checks run from general to specific: readable frame, known kind, accepted sender, matching
// target. A frame that fails one is dropped silently and leaves no trace in the download or
// handler state.
void App::dispatchSignalFrame(const std::shared_ptr<SignalConn>& conn, std::string_view frame) {
  auto msg = common::ParseSignalMessage(frame);
  if (!msg) return;
  const SignalKindRule* rule = FindSignalKindRule(msg->type);
  if (!rule || !SignalDispatch::senderAccepted(*this, *rule, *msg)) return;
  // A frame addressed to another member (a server that broadcast it).
  if (frame.find(common::kTargetKey) != std::string_view::npos) {
    // The plain text search is a cheap first test, since the key could also occur inside a
    // payload. EnvelopeTarget then gives the real answer, and an empty target means the frame is
    // for everyone.
    if (std::string to = common::EnvelopeTarget(frame); !to.empty() && to != GetClientID()) return;
  }
  // Placed after the checks so that refused frames do not count, and before the message is moved
  // into the Frame below.
  noteDownloadPeerFrame(*msg);
  SignalDispatch::Handler handler = SignalDispatch::find(rule->kind);
  if (!handler) return;
  handler(*this, SignalDispatch::Frame{conn, std::move(*msg), frame});
}

// Handlers run on this thread one after another, so frames take effect in the order they arrive
// and a slow handler delays those behind it. A null connection returns at once.
void App::readSignalingLoop(const std::shared_ptr<SignalConn>& conn) {
  if (!conn) return;
  for (;;) {
    auto frame = conn->ReadText();
    // A read without a frame is the only way out of the loop, since exceptions from a handler are
    // caught below.
    if (!frame) break;
    // A fault on one frame drops that frame only: the room stays connected.
    try {
      dispatchSignalFrame(conn, *frame);
    } catch (const std::exception& e) {
      stdErr(fmt::format("[Signaling] readSignalingLoop recovered from panic: {}", LogText(e.what())));
    } catch (...) {
      stdErr("[Signaling] readSignalingLoop recovered from panic: unknown failure");
    }
  }
  // Runs once the socket has ended and detaches this connection from the services that kept track
  // of it.
  signalServices().ForgetPTCPConnection(conn);
  signalServices().SetComponentWarmupConnection(conn, false);
}

}  // namespace pelorvane::app
