// ICE candidates and their SDP attribute text, in the shape standard WebRTC
// peers produce: "candidate:<foundation> <component> <transport> <priority>
// <address> <port> typ <type> [raddr <a> rport <p>] [tcptype <t>] ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::webrtc {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType t);

// Type preferences of the priority formula.
uint32_t CandidateTypePreference(CandidateType t);
// (2^24)*type + (2^8)*local + (256 - component).
uint32_t CandidatePriority(CandidateType t, uint32_t localPreference, int component = 1);

extern const Error ErrBadCandidate;  // "invalid ICE candidate"

struct IceCandidate {
  std::string foundation;
  int component = 1;
  std::string protocol = "udp";  // "udp" or "tcp", lower case
  uint32_t priority = 0;
  std::string address;  // IP literal, or a host name (e.g. an mDNS name)
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string relatedAddress;
  uint16_t relatedPort = 0;
  bool hasRelated = false;
  std::string tcpType;  // "active", "passive", "so" for TCP candidates
  std::optional<uint32_t> generation;
  std::string ufrag;
  std::optional<uint32_t> networkId;
  std::optional<uint32_t> networkCost;
  // Further name/value pairs, kept in order and written back.
  std::vector<std::pair<std::string, std::string>> extensions;

  // Not part of the text: for a local relay candidate the protocol between
  // this agent and the TURN server ("udp", "tcp", "tls").
  std::string relayProtocol;

  // The address as an IP when it is a literal.
  std::optional<SocketAddress> Endpoint() const;

  // Text with the "candidate:" prefix.
  std::string ToString() const;
  // Accepts the text with or without "a=" and "candidate:" prefixes.
  static Result<IceCandidate> Parse(std::string_view text);

  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

}  // namespace pelorvane::core::webrtc
