// The private relay readers on outside bytes: the trust certificate text, the
// gateway URL and DERP address checks, and the gateway's upgrade reply. No
// crash, nothing past the bounds, accepted values keep their promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/plugins/etcat_forwarder.h"
#include "core/plugins/private_relay.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= kMaxPrivateRelayCertificateBytes) {
    if (auto c = parsePrivateRelayCertificate(text, 1800000000)) {
      FUZZ_CHECK(!c->der.empty());
      FUZZ_CHECK(c->SHA256Hex().size() == 64);
      (void)c->ValidForHost("127.0.0.1");
      (void)c->ValidForHost("relay.test");
      (void)c->ValidForHost("::1");
      FUZZ_CHECK(parsePrivateRelayCertificate(c->pem, 1800000000).has_value());
    }
  }
  if (auto g = parsePrivateRelayGateway(text)) {
    FUZZ_CHECK(!g->host.empty());
    FUZZ_CHECK(g->port != 0);
    FUZZ_CHECK(g->base.empty() || g->base.back() != '/');
    FUZZ_CHECK(text.find_first_of("?#@") == std::string_view::npos);
    FUZZ_CHECK(!g->DialAddress().empty());
  }
  if (auto d = parsePrivateRelayDERP(text)) {
    FUZZ_CHECK(!d->host.empty());
    FUZZ_CHECK(d->port != 0);
  }
  if (validPrivateRelayNodeID(text)) FUZZ_CHECK(size >= 1 && size <= 128);
  if (auto r = parseEtcatUpgradeReply(text); r && *r) {
    FUZZ_CHECK((*r)->headerBytes <= size);
    FUZZ_CHECK((*r)->headerBytes <= kMaxEtcatUpgradeReplyBytes);
    FUZZ_CHECK((*r)->status >= 0 && (*r)->status <= 999);
    // More bytes after a complete header block change nothing.
    std::string longer(text.substr(0, (*r)->headerBytes));
    longer += "tail";
    auto again = parseEtcatUpgradeReply(longer);
    FUZZ_CHECK(again && *again && (*again)->headerBytes == (*r)->headerBytes && (*again)->status == (*r)->status);
  }
  return 0;
}
