// Session descriptions for one data-channel section, in the shape standard
// WebRTC peers produce and accept (BUNDLE, "m=application 9 UDP/DTLS/SCTP
// webrtc-datachannel", sctp-port, max-message-size, fingerprint, setup, ICE
// credentials, trickle), and the JSON forms of descriptions and candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/webrtc/dtls.h"

namespace pelorvane::core::webrtc {

extern const Error ErrSdpMalformed;  // "sdp: malformed session description"

// Largest description text accepted.
inline constexpr size_t kMaxSdpBytes = 256 << 10;

// {"type":"offer"|"answer","sdp":<text>}.
struct SessionDescription {
  std::string type;
  std::string sdp;
};
std::string SessionDescriptionToJson(const SessionDescription& d);
Result<SessionDescription> ParseSessionDescriptionJson(std::string_view json);

// {"candidate","sdpMid","sdpMLineIndex","usernameFragment"}; absent optional
// fields are written as null. An empty candidate text is the end-of-candidates notice.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  friend bool operator==(const IceCandidateInit&, const IceCandidateInit&) = default;
};
std::string IceCandidateInitToJson(const IceCandidateInit& c);
Result<IceCandidateInit> ParseIceCandidateInitJson(std::string_view json);

enum class SdpSetup { ActPass, Active, Passive };
std::string_view SdpSetupName(SdpSetup s);  // "actpass", "active", "passive"

// The data-channel section and the session attributes that apply to it.
struct DataSection {
  std::string mid = "0";
  size_t mlineIndex = 0;
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  bool trickle = true;
  DtlsFingerprint fingerprint;
  SdpSetup setup = SdpSetup::ActPass;
  uint16_t sctpPort = 5000;
  // Absent in the text: 65536 applies; 0: no limit announced.
  std::optional<uint64_t> maxMessageSize;
  std::vector<std::string> candidates;  // "candidate:..." texts
  bool endOfCandidates = false;
};

// A media section the description also holds (only its first line and mid
// matter here: an answer rejects it).
struct OtherSection {
  std::string media;  // "audio", "video", ...
  std::string proto;
  std::string formats;
  std::string mid;
};

struct ParsedSdp {
  DataSection data;
  std::vector<OtherSection> sectionsBefore;  // in order, before the data section
  std::vector<OtherSection> sectionsAfter;
};

// Parses a remote description; bounded, never throws. Fails with an error
// wrapping ErrSdpMalformed on anything the data section cannot work with.
Result<ParsedSdp> ParseSdp(std::string_view text);

// Writes a description with one data section; `reject` lists the far end's
// other sections (answer only), written with port 0 around it in their order.
std::string BuildSdp(const DataSection& data, uint64_t sessionId, uint64_t sessionVersion,
                     const std::vector<OtherSection>& before = {}, const std::vector<OtherSection>& after = {});

// The remote's limit on message size as SCTP needs it.
size_t RemoteMaxMessageSize(const DataSection& d, size_t ownCap);

}  // namespace pelorvane::core::webrtc
