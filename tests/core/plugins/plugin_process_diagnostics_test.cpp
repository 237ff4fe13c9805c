/*
 * Checks how the text output of plugin programs is cut into lines and how single lines are
 * understood. Raw chunks go through the line splitter, while the three parsers get complete
 * strings from tables and are compared field by field. The classifier's status event carries JSON
 * text of the kind that the status parser reads. No program is started and the tests share no
 * state, so they can run in any order.
 */
#include "core/plugins/plugin_process_diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorvane::core {
namespace {

// Feeds the chunks in order and returns the lines seen, with the last status in end if it is
// given. The first error stops the feeding and skips Finish, but the lines delivered before it are
// still returned.
std::vector<std::string> split(const std::vector<std::string>& chunks, Status* end = nullptr) {
  std::vector<std::string> lines;
  PluginDiagnosticLines s([&](std::string_view l) { lines.emplace_back(l); });
  Status st;
  for (const auto& c : chunks) {
    st = s.Feed(std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
    if (!st) break;
  }
  // Finish delivers a last line that has no line end, such as "c" in "a\nb\r\nc".
  if (st) st = s.Finish();
  if (end) *end = st;
  return lines;
}

TEST(PluginDiagnosticLines, LineEndsLimitAndChunking) {
  EXPECT_EQ(split({"a\nb\r\nc"}), (std::vector<std::string>{"a", "b", "c"}));
  // A line end may be split over two chunks: "c\r" and "\nd" still give "abc" and then "d". The
  // second of two line ends in a row gives an empty line.
  EXPECT_EQ(split({"ab", "c\r", "\nd\n\n"}), (std::vector<std::string>{"abc", "d", ""}));
  // A carriage return counts as part of a line end only directly before a newline; elsewhere it
  // stays in the text.
  EXPECT_EQ(split({"lone\rcr\n"}), (std::vector<std::string>{"lone\rcr"}));

  const std::string full(kPluginDiagnosticLineLimit, 'x');
  Status st;
  // The limit applies to the text without its line end, so a full line followed by "\r\n" still
  // passes.
  EXPECT_EQ(split({full + "\r\n", "next\n"}, &st), (std::vector<std::string>{full, "next"}));
  EXPECT_TRUE(st);
  // One byte more ends scanning: later lines are not seen.
  EXPECT_EQ(split({full + "y\n", "Server listening with new address: late\n"}, &st), std::vector<std::string>{});
  EXPECT_TRUE(errors::Is(st.error(), ErrPluginDiagnosticLineTooLong));
  // The length adds up over chunks: the full chunk alone is allowed and "yz" takes it over. The
  // line "ok", delivered earlier, is kept.
  EXPECT_EQ(split({"ok\n", full, "yz"}, &st), std::vector<std::string>{"ok"});
  EXPECT_FALSE(st);
}

TEST(PluginDiagnosticLines, EndlessOutputCostsOneBoundedBuffer) {
  size_t lines = 0;
  PluginDiagnosticLines s([&](std::string_view) { lines++; });
  const std::string chunk(1000, 'a');
  // Up to 16,000 bytes without a line end. The status is dropped because Failed reports the same
  // outcome and also ends the loop.
  for (int i = 0; i < 16 && !s.Failed(); i++) (void)s.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  EXPECT_LE(s.BufferCapacity(), kPluginDiagnosticLineLimit + 64);
  // Up to 10,000 bytes more, enough to pass the limit if the first loop did not.
  for (int i = 0; i < 10 && !s.Failed(); i++) (void)s.Feed(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  EXPECT_TRUE(s.Failed());
  EXPECT_LT(s.BufferCapacity(), 64u) << "the buffer is given back";
  // Text that never reached a line end is not delivered, not even in part.
  EXPECT_EQ(lines, 0u);
}

TEST(PluginDiagnostics, EtcatAndTailcatLines) {
  using K = PluginDiagnosticEvent::Kind;
  const std::string addr = "etc2AAAAAAAAAAAAAAAAAAAA";
  // What a and b hold depends on the kind: the address, the status text, or the relay's ID and
  // region. The address text is found anywhere in a line, so the impossible date 2023/02/29 before
  // it does no harm. Relay and status lines must start with their own text, after a valid time
  // stamp at most. With month 13 the stamp is not recognised, and the line gives no event.
  struct Case {
    std::string line;
    // Decides whether status lines count: "status = {}" is a status with true and nothing with
    // false.
    bool tailcat;
    K kind;
    std::string a, b;
    const char* rule;
  } cases[] = {
      {"2024/02/29 23:59:59 Server listening with new address: " + addr, false, K::Address, addr, "", "stamped"},
      {"Server listening with new address:   " + addr + " \t", false, K::Address, addr, "", "bare, trimmed"},
      {"2023/02/29 10:00:00 x Server listening with new address: " + addr, false, K::Address, addr, "", "marker anywhere"},
      {"prefix Server listening with saved key abc: def: " + addr, false, K::Address, addr, "", "after the last ': '"},
      {"Server listening with saved key none", false, K::None, "", "", "saved key without ': '"},
      {"# Selected bootstrap relay relay-1,  eu west ", false, K::RelayBootstrap, "relay-1", "eu west", "relay"},
      {"2024/01/01 00:00:00 # Selected bootstrap relay r.1_x, ap", true, K::RelayBootstrap, "r.1_x", "ap",
       "stamped relay"},
      {"# Selected bootstrap relay r1", false, K::None, "", "", "no comma"},
      {"# Selected bootstrap relay r1,a,b", false, K::None, "", "", "two commas"},
      {"# Selected bootstrap relay ,eu", false, K::None, "", "", "empty id"},
      {"# Selected bootstrap relay r/1,eu", false, K::None, "", "", "bad character"},
      {"# Selected bootstrap relay " + std::string(129, 'r') + ",eu", false, K::None, "", "", "id too long"},
      {"x # Selected bootstrap relay r1,eu", false, K::None, "", "", "not at the start"},
      {"status = {\"Peer\":{}}", true, K::Status, "{\"Peer\":{}}", "", "tailcat status"},
      {"2024/01/01 00:00:00 status = {}", true, K::Status, "{}", "", "stamped status"},
      {"status = {}", false, K::None, "", "", "status from etcat"},
      {"2024/13/01 00:00:00 status = {}", true, K::None, "", "", "month 13 is no stamp"},
      {"2024/01/01 24:00:00 status = {}", true, K::None, "", "", "hour 24 is no stamp"},
      {"2024/01/01 00:00:00", true, K::None, "", "", "stamp alone"},
      {"anything else", false, K::None, "", "", "ignored"},
  };
  for (const auto& c : cases) {
    auto ev = classifyPluginDiagnosticLine(c.line, c.tailcat);
    EXPECT_EQ(ev.kind, c.kind) << c.rule;
    // Only the fields that belong to the expected kind are compared.
    if (c.kind == K::Address) {
      EXPECT_EQ(ev.address, c.a) << c.rule;
    }
    if (c.kind == K::Status) {
      EXPECT_EQ(ev.statusText, c.a) << c.rule;
    }
    if (c.kind == K::RelayBootstrap) {
      EXPECT_EQ(ev.relayID, c.a) << c.rule;
      EXPECT_EQ(ev.relayRegion, c.b) << c.rule;
    }
  }
}

TEST(PluginDiagnostics, ControlLines) {
  // Left without its closing brace so that the cases can add keys. A second "state" key added this
  // way replaces "ready", and the line no longer counts.
  const std::string ok = R"(pelorvane-plugin-v1:{"version":1,"plugin_id":"meshy","wire_protocol":1,"state":"ready")";
  struct Case {
    // The padded cases meet the size limit exactly. The text around the padding has 8 bytes before
    // it and 2 after it, so taking off 10 gives 4,096 bytes in all, and taking off 9 gives 4,097,
    // which is refused.
    std::string line;
    bool counts;
    std::string address;
    const char* rule;
  } cases[] = {
      {ok + "}", true, "", "ready without address"},
      {ok + R"(,"address":"abc","extra":[1]})", true, "abc", "address and an unknown key"},
      {R"(pelorvane-plugin-v1:{"version":1,"plugin_id":"meshy","wire_protocol":2,"state":"ready"})", false, "",
       "wire protocol 2"},
      {R"(pelorvane-plugin-v1:{"version":1,"plugin_id":"other","wire_protocol":1,"state":"ready"})", false, "",
       "another plugin"},
      {ok + R"(,"state":"starting"})", false, "", "not ready"},
      {ok + R"(,"address":7})", false, "", "address of the wrong type"},
      {R"(pelorvane-plugin-v1:{"version":"1","plugin_id":"meshy","wire_protocol":1,"state":"ready"})", false, "",
       "version as text"},
      {"x" + ok + "}", false, "", "prefix not at the start"},
      {ok + "", false, "", "broken JSON"},
      {ok + R"(,"pad":")" + std::string(4096 - ok.size() - 10, 'p') + "\"}", true, "", "4,096 bytes"},
      {ok + R"(,"pad":")" + std::string(4096 - ok.size() - 9, 'p') + "\"}", false, "", "4,097 bytes"},
  };
  for (const auto& c : cases) {
    auto ev = parsePluginControlLine(c.line, "meshy");
    // A line that does not count gives no value at all, so an empty address always means a ready
    // line without one.
    EXPECT_EQ(ev.has_value(), c.counts) << c.rule << " (" << c.line.size() << " bytes)";
    if (ev) {
      EXPECT_EQ(ev->address, c.address) << c.rule;
    }
  }
}

TEST(PluginDiagnostics, TailcatStatusReports) {
  struct Case {
    std::string json;
    // No value means the JSON is broken or has a wrong type. An empty report means it was readable
    // but did not point to exactly one counted peer, that is, one that is active and has moved
    // bytes.
    std::optional<TailcatPathReport> want;
    const char* rule;
  } cases[] = {
      {R"({"Peer":{"a":{"Active":true,"CurAddr":"1.2.3.4:5","RxBytes":10,"TxBytes":20}}})",
       TailcatPathReport{"direct", "", 10, 20}, "one direct peer"},
      {R"({"Peer":{"a":{"Active":true,"CurAddr":"x","RxBytes":1},"b":{"Active":true,"TxBytes":2}}})",
       TailcatPathReport{}, "two counted peers"},
      {R"({"Peer":{"a":{"Active":true,"CurAddr":"x"},"b":{"Active":true,"Relay":"fra","TxBytes":2}}})",
       TailcatPathReport{"relay", "fra", 0, 2}, "a peer without bytes is not counted"},
      {R"({"Peer":{"a":{"Active":false,"CurAddr":"x","RxBytes":5}}})", TailcatPathReport{}, "inactive"},
      {R"({"Peer":{"a":{"Active":true,"PeerRelay":"p","CurAddr":"x","RxBytes":5}}})",
       TailcatPathReport{"peer-relay", "", 5, 0}, "peer relay first"},
      {R"({"Peer":{"a":{"Active":true,"Relay":"bad/name","RxBytes":5}}})", TailcatPathReport{"unknown", "", 5, 0},
       "invalid relay name keeps the path"},
      {R"({"Peer":{"a":{"Active":true,"RxBytes":18446744073709551615}}})",
       TailcatPathReport{"unknown", "", 18446744073709551615ull, 0}, "largest count"},
      {R"({"Other":1})", TailcatPathReport{}, "no peers"},
      {R"({"Peer":{"a":{"Active":true,"RxBytes":-1}}})", std::nullopt, "negative count"},
      {R"({"Peer":{"a":{"Active":"yes"}}})", std::nullopt, "wrong type"},
      {R"({"Peer":[]})", std::nullopt, "peers not an object"},
      {R"([1])", std::nullopt, "not an object"},
      {R"({"Peer":)", std::nullopt, "broken"},
  };
  for (const auto& c : cases) {
    // The path follows a fixed order: a peer relay wins over a direct address, and a peer with
    // neither of them nor a valid relay name is "unknown". Byte counts use the full unsigned
    // 64-bit range, so 18446744073709551615 is kept while -1 makes the whole report invalid.
    auto got = parseTailcatStatus(c.json);
    // This must stop the test on a mismatch, because the lines below read both values once got is
    // known to be set.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.rule;
    if (!got) continue;
    EXPECT_EQ(got->path, c.want->path) << c.rule;
    EXPECT_EQ(got->relay, c.want->relay) << c.rule;
    EXPECT_EQ(got->rxBytes, c.want->rxBytes) << c.rule;
    EXPECT_EQ(got->txBytes, c.want->txBytes) << c.rule;
  }
}

}  // namespace
}  // namespace pelorvane::core
