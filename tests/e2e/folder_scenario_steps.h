// Steps the folder scenarios share beyond the rig: what the signalling
// double saw of a device's folder frames, a room's conflicts as a client
// lists them, and content digests.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "folder_rig.h"

namespace pelorvane::e2e {

// Prints each step with the seconds since the scenario began, so that a slow
// run shows where its time went.
class StepLog {
 public:
  void operator()(const std::string& step) const {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    std::printf("[scenario +%.1f s] %s\n", s, step.c_str());
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point begin_ = std::chrono::steady_clock::now();
};

inline std::string sha256Of(const std::string& text) { return Sha256Hex(ByteView(text)); }

// The folder envelopes a device's socket sent of one signalling kind (e.g.
// "folder_sync_index"), each as its envelope object.
inline std::vector<json> folderFramesFrom(const testing::SignalHub& hub, const std::string& device,
                                          const std::string& kind, size_t from = 0) {
  std::vector<json> out;
  const std::vector<testing::HubFrame> frames = hub.Frames();
  const std::string tag = "\"" + kind + "\"";
  for (size_t i = from; i < frames.size(); ++i) {
    const testing::HubFrame& f = frames[i];
    if (f.clientID != device || f.text.find(tag) == std::string::npos) continue;
    json m = json::parse(f.text, nullptr, false);
    if (m.is_discarded() || m.value("type", "") != kind) continue;
    json env = m.value("payload", json());
    if (env.is_string()) env = json::parse(env.get<std::string>(), nullptr, false);
    if (env.is_object()) out.push_back(std::move(env));
  }
  return out;
}

// The envelope's payload as an object (it may travel as text).
inline json envelopePayload(const json& env) {
  json p = env.value("payload", json());
  if (p.is_string()) p = json::parse(p.get<std::string>(), nullptr, false);
  return p.is_object() ? p : json::object();
}

// Whether a device sent an index (full or update) naming a file with this
// content since frame number from.
inline bool indexSentWith(const testing::SignalHub& hub, const std::string& device, const std::string& sha,
                          size_t from = 0) {
  for (const char* kind : {"folder_sync_index", "folder_sync_index_update"})
    for (const json& env : folderFramesFrom(hub, device, kind, from))
      if (envelopePayload(env).dump().find(sha) != std::string::npos) return true;
  return false;
}

// A room's conflict rows as client i lists them (empty when the call fails).
inline json conflictsOf(FolderRig& rig, size_t i, const std::string& room) {
  json v = rig.client(i).proc ? callResult(rig.proc(i), "FolderListConflicts", {room}) : json();
  return v.is_array() ? v : json::array();
}

// The hub's options as the rig set them, with kinds held.
inline testing::HubOptions hubOptions(FolderRig& rig, std::set<std::string> held = {}) {
  testing::HubOptions o;
  o.dsn = rig.pg->URL();
  o.maxMessageBytes = folder::kMaxFolderWSFrameBytes;
  o.heldKinds = std::move(held);
  return o;
}

}  // namespace pelorvane::e2e
