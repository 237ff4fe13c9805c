/*
 * Checks which version strings the transport runtimes accept, which address strings the plugin IDs
 * accept, and what a plugin registry admits. The version and address checks run tables of cases
 * through free functions. The registry test drives one object through a sequence in which later
 * steps rely on what earlier ones left registered, so its steps cannot be reordered. The rule text
 * of a table row is printed when that row fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/plugins/transport_plugin_config.h"
#include "core/plugins/transport_plugin_registry.h"

namespace pelorvane::core {
namespace {

TransportPluginConfig cfgOf(std::string id, std::string version, std::string runtime = "", bool builtin = false) {
  TransportPluginConfig c;
  c.ID = std::move(id);
  c.Version = std::move(version);
  c.Runtime = std::move(runtime);
  c.Builtin = builtin;
  return c;
}

// The built-in flag wins over a named runtime, a named runtime wins over the ID, and with neither
// of them the ID decides. So tailcat passes with 0.1.0 under etcat-cli-v1, and with 0.7.0 under
// the same runtime name once Builtin is set.
TEST(TransportPluginVersion, EachRuntimeAcceptsItsVersions) {
  struct Case {
    const char* rule;
    TransportPluginConfig cfg;
    bool want;
  };
  const std::string v64(64, '1'), v65(65, '1');
  // For etcat and tailcat one leading v is dropped before the comparison: v0.1.0 passes, while
  // vv0.1.0 still has a v left and fails. The stream runtime has no fixed version and keeps the v.
  // A lone v is therefore one character there; stripped, it would be refused like the empty row.
  const std::vector<Case> cases = {
      {"etcat 0.1.0", cfgOf("etcat", "0.1.0"), true},
      {"etcat one leading v", cfgOf("etcat", "v0.1.0"), true},
      {"etcat two leading v", cfgOf("etcat", "vv0.1.0"), false},
      {"etcat 0.1.1", cfgOf("etcat", "0.1.1"), false},
      {"etcat tailcat's version", cfgOf("etcat", "0.7.0"), false},
      {"tailcat v0.7.0", cfgOf("tailcat", "v0.7.0"), true},
      {"tailcat 0.7.1", cfgOf("tailcat", "0.7.1"), false},
      {"runtime named wins over the ID", cfgOf("tailcat", "0.1.0", "etcat-cli-v1"), true},
      {"built-in tailcat 0.7.0", cfgOf("tailcat", "0.7.0", "etcat-cli-v1", true), true},
      {"built-in tailcat v0.7.0", cfgOf("tailcat", "v0.7.0", "", true), true},
      {"built-in runtime named", cfgOf("relayx", "0.7.0", std::string(kBuiltinTransportRuntime)), true},
      {"stream 64 characters", cfgOf("relayx", v64, "pelorvane-stream-v1"), true},
      {"stream 65 characters", cfgOf("relayx", v65, "pelorvane-stream-v1"), false},
      {"stream empty", cfgOf("relayx", "", "pelorvane-stream-v1"), false},
      {"stream keeps the v", cfgOf("relayx", "v", "pelorvane-stream-v1"), true},
      {"other ID, no runtime", cfgOf("relayx", "0.1.0"), false},
      {"unknown runtime", cfgOf("etcat", "0.1.0", "etcat-cli-v2"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(transportPluginVersionSupported(c.cfg), c.want) << c.rule;
}

TEST(TransportPluginAddress, FormatByPlugin) {
  struct Case {
    const char* rule;
    std::string id;
    std::string address;
    bool want;
  };
  // The limits count the prefix: 2 + 22 and 4 + 20 make 24 bytes and pass, 2 + 21 and 4 + 19 make
  // 23 and fail. The rows with a colon or a blank are 3 + 21 = 24 bytes long, so the character
  // alone refuses them.
  const std::vector<Case> cases = {
      {"tc + 22 letters", "tailcat", "tc" + std::string(22, 'a'), true},
      {"tc + 21 letters", "tailcat", "tc" + std::string(21, 'a'), false},
      {"etc2 + 19 letters (23 bytes)", "etcat", "etc2" + std::string(19, 'a'), false},
      {"etc2 + 20 letters", "etcat", "etc2" + std::string(20, 'a'), true},
      {"etcat without etc2", "etcat", "tc" + std::string(22, 'a'), false},
      {"tailcat with etc2", "tailcat", "etc2" + std::string(20, 'a'), false},
      {"other IDs take tc", "relayx", "tc" + std::string(22, 'a'), true},
      {"dots, dashes, underscores", "tailcat", "tc-_." + std::string(19, '9'), true},
      {"a colon", "tailcat", "tc:" + std::string(21, 'a'), false},
      {"a blank", "tailcat", "tc " + std::string(21, 'a'), false},
      {"8,192 bytes", "tailcat", "tc" + std::string(8190, 'a'), true},
      {"8,193 bytes", "tailcat", "tc" + std::string(8191, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validTransportPluginAddress(c.id, c.address), c.want) << c.rule;

  // Stream runtime addresses need no prefix and span 24 to 1,024 bytes. A dot is refused here
  // although plugin addresses take it; that string has 23 + 1 = 24 bytes, so its length is not the
  // reason.
  EXPECT_TRUE(validStreamRuntimeAddress(std::string(24, 'a')));
  EXPECT_FALSE(validStreamRuntimeAddress(std::string(23, 'a')));
  EXPECT_TRUE(validStreamRuntimeAddress(std::string(1024, '-')));
  EXPECT_FALSE(validStreamRuntimeAddress(std::string(1025, '_')));
  EXPECT_FALSE(validStreamRuntimeAddress(std::string(23, 'a') + "."));
  EXPECT_FALSE(validStreamRuntimeAddress(std::string(23, 'a') + ":"));
}

TEST(TransportPluginRegistry, RegisterRules) {
  TransportPluginRegistry reg;
  // Two later rows, the identical descriptor and the other runtime for etcat, need this entry to
  // be present.
  ASSERT_TRUE(reg.Register({"etcat", "etcat-cli-v1", 1, 1}));
  struct Case {
    const char* rule;
    TransportPluginDescriptor d;
    Error want;  // empty: accepted
  };
  // The last row registers the ID that the first four were refused under, so a refused attempt
  // must leave no entry that would clash with it.
  const std::vector<Case> cases = {
      {"control interface 2", {"relayx", "pelorvane-stream-v1", 2, 1}, ErrTransportPluginRuntimeUnsupported},
      {"wire protocol 2", {"relayx", "pelorvane-stream-v1", 1, 2}, ErrTransportPluginRuntimeUnsupported},
      {"built-in runtime", {"relayx", std::string(kBuiltinTransportRuntime), 1, 1},
       ErrTransportPluginRuntimeUnsupported},
      {"unknown runtime", {"relayx", "relayx-v1", 1, 1}, ErrTransportPluginRuntimeUnsupported},
      {"invalid ID", {"Relay", "pelorvane-stream-v1", 1, 1}, ErrTransportPluginRuntimeUnsupported},
      {"reserved ID", {"direct", "pelorvane-stream-v1", 1, 1}, ErrTransportPluginRuntimeUnsupported},
      {"same descriptor again", {"etcat", "etcat-cli-v1", 1, 1}, {}},
      {"another runtime for etcat", {"etcat", "pelorvane-stream-v1", 1, 1}, ErrTransportPluginRuntimeReplaced},
      {"a new stream plugin", {"relayx", "pelorvane-stream-v1", 1, 1}, {}},
  };
  for (const auto& c : cases) {
    auto st = reg.Register(c.d);
    if (!c.want) {
      EXPECT_TRUE(st) << c.rule << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.rule;
      EXPECT_TRUE(errors::Is(st.error(), c.want)) << c.rule << ": " << st.error().Message();
    }
  }
  EXPECT_EQ(reg.Lookup("etcat")->Runtime, "etcat-cli-v1");
  EXPECT_FALSE(reg.Lookup("tailcat"));

  // Fills up from the current size, because etcat and relayx already take two places.
  for (int i = 0; reg.Descriptors().size() < kMaxTransportPluginDescriptors; ++i)
    ASSERT_TRUE(reg.Register({"p" + std::to_string(i), "pelorvane-stream-v1", 1, 1}));
  auto full = reg.Register({"one-more", "pelorvane-stream-v1", 1, 1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "transport plugin registry is full");
  // The match with an existing entry has to come before the check for room, or repeating a
  // registration would fail in a full registry.
  EXPECT_TRUE(reg.Register({"etcat", "etcat-cli-v1", 1, 1})) << "an identical descriptor needs no room";

  auto all = reg.Descriptors();
  // Sorted by ID and not by registration: relayx went in before p0 and still has to come after it.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.ID < b.ID; }));
  reg.Remove("relayx");
  EXPECT_FALSE(reg.Lookup("relayx"));
  EXPECT_TRUE(reg.Register({"one-more", "pelorvane-stream-v1", 1, 1}));
}

}  // namespace
}  // namespace pelorvane::core
