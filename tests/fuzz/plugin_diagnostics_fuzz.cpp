// A plugin program's standard error: the line splitter, the etcat and
// tailcat markers, control lines and status reports on any bytes. Lines
// stay within their bound and nothing is read past the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/plugins/plugin_process_diagnostics.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the chunk size, so lines also arrive in pieces.
  const size_t chunk = size ? size_t(data[0]) + 1 : 1;
  PluginDiagnosticLines lines([](std::string_view line) {
    FUZZ_CHECK(line.size() <= kPluginDiagnosticLineLimit);
    for (bool tailcat : {false, true}) {
      auto ev = classifyPluginDiagnosticLine(line, tailcat);
      if (ev.kind == PluginDiagnosticEvent::Kind::RelayBootstrap)
        FUZZ_CHECK(validPluginRelayName(ev.relayID) && validPluginRelayName(ev.relayRegion));
      if (ev.kind == PluginDiagnosticEvent::Kind::Status) {
        if (auto r = parseTailcatStatus(ev.statusText)) {
          FUZZ_CHECK(r->path == "direct" || r->path == "relay" || r->path == "peer-relay" || r->path == "unknown");
          FUZZ_CHECK(r->relay.empty() || r->path == "relay");
        }
      }
    }
    if (auto c = parsePluginControlLine(line, "meshy")) {
      FUZZ_CHECK(line.size() <= kPluginControlLineLimit);
      FUZZ_CHECK(c->version == 1 && c->wire_protocol == 1 && c->state == "ready" && c->plugin_id == "meshy");
    }
  });
  for (size_t off = 1; off < size && !lines.Failed(); off += chunk) {
    const size_t n = std::min(chunk, size - off);
    (void)lines.Feed(std::span(data + off, n));
    FUZZ_CHECK(lines.BufferCapacity() <= kPluginDiagnosticLineLimit + 64);
  }
  (void)lines.Finish();
  // The whole input as one status report.
  (void)parseTailcatStatus(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
