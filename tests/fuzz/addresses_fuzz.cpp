// Addresses read from servers, peers and settings: STUN and TURN URIs (as
// configured and as the start-up probe reads its endpoint lists), signalling
// WebSocket URLs, IP and socket address literals, UUIDs. No input crashes;
// what is accepted writes back and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "base/websocket_client.h"
#include "core/startup/startup_probe_internal.h"
#include "core/webrtc/socket_address.h"
#include "core/webrtc/stun_uri.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

namespace {

// The text form names a transport on TURN URIs only (the probe also reads
// one on STUN endpoints).
bool sameUri(const webrtc::StunUri& a, const webrtc::StunUri& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port && (!a.IsTurn() || a.transport == b.transport);
}

void checkUri(const Result<webrtc::StunUri>& u) {
  if (!u) return;
  FUZZ_CHECK(!u->host.empty() && u->port != 0);
  FUZZ_CHECK(u->transport == "udp" || u->transport == "tcp");
  // Written out with its default port, a long host can pass the length bound.
  std::string text = u->ToString();
  if (text.size() > 1024) return;
  auto back = webrtc::ParseStunUri(text);
  FUZZ_CHECK(back && sameUri(*back, *u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  checkUri(webrtc::ParseStunUri(text));
  checkUri(probe_internal::ParseEndpointURI(text, "stun"));
  checkUri(probe_internal::ParseEndpointURI(text, "turn"));

  if (auto url = websocket::ParseURL(text)) {
    FUZZ_CHECK(url->scheme == "ws" || url->scheme == "wss");
    FUZZ_CHECK(!url->host.empty() && !url->target.empty());
    FUZZ_CHECK(!url->effectivePort().empty());
  }

  if (auto ip = webrtc::IpAddress::Parse(text)) {
    auto back = webrtc::IpAddress::Parse(ip->ToString());
    FUZZ_CHECK(back && *back == *ip);
  }
  if (auto a = webrtc::SocketAddress::Parse(text)) {
    auto back = webrtc::SocketAddress::Parse(a->ToString());
    FUZZ_CHECK(back && *back == *a);
  }

  if (auto id = UUID::ParseAnyForm(text)) {
    auto back = UUID::Parse(id->String());
    FUZZ_CHECK(back && back->bytes() == id->bytes());
  }
  return 0;
}
