/*
 * Exercises a YAML configuration from opening to rewriting, along with its relay subset, which is
 * validated by itself and also exchanged as JSON. Loading reads a file of bounded size, decodes
 * it, trims texts, fills in defaults and applies the relay rules. Updating validates the new relay
 * values first, then loads the existing file, replaces the relay part and writes the known keys
 * back. Opening and reading also exist as separate steps joined by a descriptor, which ties the
 * read to the file that was opened.
 */
#include "config/headless_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::config {
namespace {

using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Passes all the relay checks, so a test that changes one field knows which rule caused a refusal.
// The idle bandwidth of 20 stays above the active 10, and 4 slots lie inside the range of 1 to 16.
HeadlessRelayConfig validRelay() {
  HeadlessRelayConfig r;
  r.GroupKey = "room1";
  r.RelayEnabled = true;
  r.RelayMaxSlots = 4;
  r.RelayAlwaysRelay = false;
  r.RelayWindowStart = "08:00";
  r.RelayWindowEnd = "22:30";
  r.RelayIdleBandwidthMbps = 20;
  r.RelayActiveBandwidthMbps = 10;
  return r;
}

// Validation reports one error, so the order of the checks is part of the contract. A record with
// no key and 99 slots reports the key, and a bad window is reported ahead of a bandwidth of 0.
TEST(HeadlessRelayConfigTest, ValidationTable) {
  struct Case {
    const char* rule;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(HeadlessRelayConfig&);
    // Points at the shared error object, which errors::Is then looks for in the returned error.
    const Error* want;  // nullptr: valid
  };
  // Limits are tested from both sides: 1 and 16 slots pass, 0 and 17 don't, and equal bandwidths
  // are allowed. Blanks around a time are refused here because trimming belongs to the loader, so
  // a caller that fills the record by hand must trim first. Rows that change two fields join the
  // assignments with the comma operator.
  const Case cases[] = {
      {"valid", [](HeadlessRelayConfig&) {}, nullptr},
      {"enabled with blank key", [](HeadlessRelayConfig& r) { r.GroupKey = "  "; }, &ErrRelayGroupKeyRequired},
      {"disabled with no key", [](HeadlessRelayConfig& r) { r.GroupKey = "", r.RelayEnabled = false; }, nullptr},
      {"key checked before slots", [](HeadlessRelayConfig& r) { r.GroupKey = "", r.RelayMaxSlots = 99; },
       &ErrRelayGroupKeyRequired},
      {"0 slots", [](HeadlessRelayConfig& r) { r.RelayMaxSlots = 0; }, &ErrRelayMaxSlots},
      {"17 slots", [](HeadlessRelayConfig& r) { r.RelayMaxSlots = 17; }, &ErrRelayMaxSlots},
      {"16 slots", [](HeadlessRelayConfig& r) { r.RelayMaxSlots = 16; }, nullptr},
      {"1 slot", [](HeadlessRelayConfig& r) { r.RelayMaxSlots = 1; }, nullptr},
      {"hour 24", [](HeadlessRelayConfig& r) { r.RelayWindowStart = "24:00"; }, &ErrRelayWindow},
      {"one-digit hour", [](HeadlessRelayConfig& r) { r.RelayWindowEnd = "7:30"; }, &ErrRelayWindow},
      {"minute 60", [](HeadlessRelayConfig& r) { r.RelayWindowEnd = "07:60"; }, &ErrRelayWindow},
      {"blanks are not trimmed here", [](HeadlessRelayConfig& r) { r.RelayWindowStart = " 08:00"; }, &ErrRelayWindow},
      {"window before bandwidth", [](HeadlessRelayConfig& r) { r.RelayWindowStart = "x", r.RelayIdleBandwidthMbps = 0; },
       &ErrRelayWindow},
      {"idle 0", [](HeadlessRelayConfig& r) { r.RelayIdleBandwidthMbps = 0; }, &ErrRelayBandwidthPositive},
      {"active negative", [](HeadlessRelayConfig& r) { r.RelayActiveBandwidthMbps = -1; }, &ErrRelayBandwidthPositive},
      {"idle below active", [](HeadlessRelayConfig& r) { r.RelayIdleBandwidthMbps = 10, r.RelayActiveBandwidthMbps = 20; },
       &ErrRelayIdleBelowActive},
      {"idle equal to active", [](HeadlessRelayConfig& r) { r.RelayIdleBandwidthMbps = 10, r.RelayActiveBandwidthMbps = 10; },
       nullptr},
  };
  for (const Case& c : cases) {
    // A fresh record for each row keeps one edit from carrying over into the next.
    HeadlessRelayConfig r = validRelay();
    c.edit(r);
    Status st = r.Validate();
    if (!c.want) {
      // The message after << is evaluated only when the expectation fails, so the error isn't
      // asked for on a valid result.
      EXPECT_TRUE(st) << c.rule << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.rule;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.rule << ": " << st.error().Message();
    }
  }
  // Fixes the wording in full, since the load table below recognises these errors by a part of
  // their text.
  EXPECT_EQ(ErrRelayGroupKeyRequired.Message(),
            "group_key is required when relay_enabled is true: relay registration is room-scoped");
  EXPECT_EQ(ErrRelayIdleBelowActive.Message(),
            "relay_idle_bandwidth_mbps must be greater than or equal to relay_active_bandwidth_mbps");
}

TEST(HeadlessConfigTest, GroupKeyOnlyLoadsWithDefaults) {
  TempDir dir;
  // The quotes keep the blanks inside the YAML value, so it is the loader that has to remove them.
  // Unquoted, the YAML parser would already have dropped them.
  WriteText(dir / "config.yaml", "group_key: \"  room7 \"\n");
  auto c = LoadHeadlessConfig(dir / "config.yaml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->GroupKey, "room7");
  EXPECT_FALSE(c->RelayEnabled);
  EXPECT_EQ(c->RelayMaxSlots, 2);
  EXPECT_EQ(c->RelayWindowStart, "00:00");
  EXPECT_EQ(c->RelayWindowEnd, "23:59");
  EXPECT_EQ(c->RelayIdleBandwidthMbps, 20);
  EXPECT_EQ(c->RelayActiveBandwidthMbps, 10);
  // The file form keeps "not given" apart from false. The conversion to the relay record gives
  // that up and turns a missing value into false.
  EXPECT_FALSE(c->RelayAlwaysRelay.has_value());
  EXPECT_FALSE(c->RelayConfig().RelayAlwaysRelay);
}

TEST(HeadlessConfigTest, LoadTable) {
  struct Case {
    const char* rule;
    const char* yaml;
    // Matching a part of the message leaves room for prefixes added on the way. For a value of the
    // wrong type that part is the key, so the message has to name it.
    const char* wantError;  // a part of the message; nullptr: loads
  };
  // Zero slots is treated like a missing value and becomes 2, though Validate alone refuses 0; 17
  // gets no such treatment and fails. An empty file counts as an empty mapping and loads, whereas
  // a list at the root is an error. The byte C1 can't occur in UTF-8, and in "ro\x19om" the letter
  // o ends the hex escape.
  const Case cases[] = {
      {"enabled without key", "relay_enabled: true\n", "relay registration is room-scoped"},
      {"enabled with blank key", "relay_enabled: true\ngroup_key: \"   \"\n", "relay registration is room-scoped"},
      {"17 slots", "relay_max_slots: 17\n", "relay_max_slots must be between 1 and 16"},
      {"0 slots become 2", "relay_max_slots: 0\n", nullptr},
      {"hour 24", "relay_window_start: \"24:00\"\n", "relay window must use HH:mm"},
      {"one-digit hour", "relay_window_end: \"7:30\"\n", "relay window must use HH:mm"},
      {"window with blanks is trimmed", "relay_window_start: \" 08:00 \"\n", nullptr},
      {"idle below active", "relay_idle_bandwidth_mbps: 10\nrelay_active_bandwidth_mbps: 20\n",
       "relay_idle_bandwidth_mbps must be greater"},
      {"equal bandwidths", "relay_idle_bandwidth_mbps: 10\nrelay_active_bandwidth_mbps: 10\n", nullptr},
      {"slots of the wrong type", "relay_max_slots: [1]\n", "relay_max_slots"},
      {"slots as text", "relay_max_slots: many\n", "relay_max_slots"},
      {"boolean of the wrong type", "relay_enabled: maybe\n", "relay_enabled"},
      {"list of the wrong type", "turn_urls: {a: 1}\n", "turn_urls"},
      {"text of the wrong type", "group_key: {a: 1}\n", "group_key"},
      {"not a mapping", "- a\n- b\n", "not a mapping"},
      {"broken YAML", "group_key: [unclosed\n", "decode headless config"},
      {"empty file", "", nullptr},
      {"control character", "group_key: ro\x19om\n", "control character"},
      {"escape that is no UTF-8", "group_key: \"a\\_b\"\n", "group_key"},
      {"invalid UTF-8", "server_host: \"127.0.0\xC1:1\"\n", "not valid UTF-8"},
      {"extra keys ignored", "other: 1\nnested: {x: [1, 2]}\n", nullptr},
  };
  for (const Case& c : cases) {
    // Decodes from memory, so these rows concern content alone; file size, links and missing files
    // are tested separately.
    auto got = DecodeHeadlessConfig(c.yaml);
    if (!c.wantError) {
      EXPECT_TRUE(got) << c.rule << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.rule;
      EXPECT_NE(got.error().Message().find(c.wantError), std::string::npos) << c.rule << ": " << got.error().Message();
    }
  }
  // The table row shows only that the text loads. This checks that the value kept is the trimmed
  // one.
  auto trimmed = DecodeHeadlessConfig("relay_window_start: \" 08:00 \"\n");
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->RelayWindowStart, "08:00");
}

// The oversized file begins with a valid key followed by a comment, so a reader that cut it at the
// limit would load it happily. An empty path has its own error, distinct from a file that isn't
// there.
TEST(HeadlessConfigTest, BoundsAndPath) {
  TempDir dir;
  EXPECT_TRUE(errors::Is(LoadHeadlessConfig("").error(), ErrHeadlessConfigPathRequired));
  EXPECT_TRUE(errors::Is(LoadHeadlessConfig(dir / "missing.yaml").error(), ErrNotExist));
  // One byte over the bound is refused before it is read.
  WriteText(dir / "big.yaml", "group_key: a\n#" + std::string(kMaxHeadlessConfigBytes, 'x') + "\n");
  EXPECT_TRUE(errors::Is(LoadHeadlessConfig(dir / "big.yaml").error(), ErrFileTooLarge));
  // Deep nesting ends in an error, not a crash.
  EXPECT_FALSE(DecodeHeadlessConfig("a: " + std::string(20000, '[')));
}

// This is the state after an interrupted replacement: the target is gone and its old copy remains.
// The load renames the copy back, which the separate open below must not do.
TEST(HeadlessConfigTest, OldCopyRestoredByLoad) {
  TempDir dir;
  WriteText(dir / "config.yaml.old", "group_key: fromold\n");
  auto c = LoadHeadlessConfig(dir / "config.yaml");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->GroupKey, "fromold");
  EXPECT_TRUE(IsRegularFile(dir / "config.yaml"));
  EXPECT_FALSE(Exists(dir / "config.yaml.old"));
}

// Opened first (as root would), read later: what is read is the file that
// was opened, whatever is put at its path meanwhile; links and other kinds
// are refused at the open, and the open renames nothing.
TEST(HeadlessConfigTest, OpenedThenRead) {
  TempDir dir;
  const auto path = dir / "config.yaml";
  WriteText(path, "group_key: opened\n");
  auto fd = OpenHeadlessConfig(path);
  ASSERT_TRUE(fd) << fd.error().Message();
  WriteText(dir / "swap", "group_key: swapped\n");
  // The rename gives the path to another file, while the open descriptor still refers to the first
  // one. The read below must therefore return "opened".
  std::filesystem::rename(dir / "swap", path);
  // The descriptor is only borrowed here; fd owns it and has to stay alive until the read is done.
  auto c = ReadHeadlessConfig(fd->get(), path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->GroupKey, "opened");

  // Clears the swapped file away so that only the old copy is left to open.
  std::filesystem::remove(path);
  WriteText(dir / "config.yaml.old", "group_key: fromold\n");
  auto old = OpenHeadlessConfig(path);
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(ReadHeadlessConfig(old->get(), path)->GroupKey, "fromold");
  // The path must still be missing: the content came from the old copy, which stayed under its own
  // name.
  EXPECT_FALSE(Exists(path));

  std::filesystem::remove(dir / "config.yaml.old");
  EXPECT_TRUE(errors::Is(OpenHeadlessConfig(path).error(), ErrNotExist));
  EXPECT_TRUE(errors::Is(OpenHeadlessConfig("").error(), ErrHeadlessConfigPathRequired));
  // The link leads to a file that would load, so the refusal can only come from the link itself.
  WriteText(dir / "elsewhere.yaml", "group_key: elsewhere\n");
  std::filesystem::create_symlink(dir / "elsewhere.yaml", path);
  EXPECT_TRUE(errors::Is(OpenHeadlessConfig(path).error(), ErrIsSymlink));
  std::filesystem::remove(path);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. An implementation
  // that waited would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_TRUE(errors::Is(OpenHeadlessConfig(path).error(), ErrNotRegular));
  std::filesystem::remove(path);

  // A file grown past the bound after the open is refused at the read.
  WriteText(path, "group_key: small\n");
  auto grown = OpenHeadlessConfig(path);
  ASSERT_TRUE(grown);
  {
    // Appending keeps the same file behind the descriptor, unlike a replacement. The inner scope
    // closes the stream, so the bytes are written out before the read. A size check made at the
    // open alone would miss this growth.
    std::ofstream f(path, std::ios::app);
    f << "#" << std::string(kMaxHeadlessConfigBytes, 'x') << "\n";
  }
  EXPECT_TRUE(errors::Is(ReadHeadlessConfig(grown->get(), path).error(), ErrFileTooLarge));
}

// Leaves always-relay without a value, so its key is absent from the expected text. The other
// fields are set to values that decoding returns unchanged, which the comparison after the round
// trip needs.
HeadlessConfig fullConfig() {
  HeadlessConfig c;
  c.Version = "2.11.29";
  c.Env = "dev";
  c.ServerHost = "127.0.0.1:8080";
  c.ReportURL = "http://127.0.0.1:8080/report";
  c.TurnURLs = {"turn:127.0.0.1:3478", "turns:127.0.0.1:5349"};
  c.TurnUsername = "u";
  // Contains quotes and a colon followed by a blank, both of which have meaning in YAML. The
  // expected text has a backslash before each inner quote.
  c.TurnCredential = "secret: \"quoted\"";
  // Looks like a number but is text, and the writer puts it in quotes so that a YAML reader takes
  // it as text.
  c.OwnerSID = "1000";
  c.GroupKey = "room1";
  c.StoragePath = "/var/lib/x y";
  c.RelayEnabled = true;
  c.RelayMaxSlots = 3;
  c.RelayWindowStart = "00:00";
  c.RelayWindowEnd = "23:59";
  c.RelayIdleBandwidthMbps = 30;
  c.RelayActiveBandwidthMbps = 10;
  return c;
}

TEST(HeadlessConfigTest, GoldenYamlAndRoundTrip) {
  auto text = EncodeHeadlessConfig(fullConfig());
  ASSERT_TRUE(text) << text.error().Message();
  // Fixes key order, quoting and list layout. Texts are quoted even where YAML wouldn't require
  // it, while numbers and booleans are written bare.
  EXPECT_EQ(*text,
            "version: \"2.11.29\"\n"
            "env: \"dev\"\n"
            "server_host: \"127.0.0.1:8080\"\n"
            "report_url: \"http://127.0.0.1:8080/report\"\n"
            "turn_urls:\n"
            "  - \"turn:127.0.0.1:3478\"\n"
            "  - \"turns:127.0.0.1:5349\"\n"
            "turn_username: \"u\"\n"
            "turn_credential: \"secret: \\\"quoted\\\"\"\n"
            "owner_sid: \"1000\"\n"
            "group_key: \"room1\"\n"
            "storage_path: \"/var/lib/x y\"\n"
            "relay_enabled: true\n"
            "relay_max_slots: 3\n"
            "relay_window_start: \"00:00\"\n"
            "relay_window_end: \"23:59\"\n"
            "relay_idle_bandwidth_mbps: 30\n"
            "relay_active_bandwidth_mbps: 10\n");
  auto back = DecodeHeadlessConfig(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, fullConfig());

  // Texts beyond ASCII, YAML's line breaks among them, come back unchanged.
  HeadlessConfig wide = fullConfig();
  // Holds two Chinese characters, then U+2028 as E2 80 A8 and U+0085 as C2 85. Written raw inside
  // quotes, a line break may be folded into a blank on reading, so the path would change without
  // an error. The letters y and z also end the hex escapes before them.
  wide.StoragePath = "/\xE6\x95\xB0\xE6\x8D\xAE x\xE2\x80\xA8y\xC2\x85z";
  auto wideText = EncodeHeadlessConfig(wide);
  ASSERT_TRUE(wideText);
  auto wideBack = DecodeHeadlessConfig(*wideText);
  ASSERT_TRUE(wideBack) << wideBack.error().Message();
  EXPECT_EQ(wideBack->StoragePath, wide.StoragePath) << *wideText;

  HeadlessConfig empty;
  // The relay values have to be ones that decoding leaves alone. A slot count of 0, for instance,
  // would come back as 2 and the final comparison would fail.
  empty.RelayMaxSlots = 2;
  empty.RelayWindowStart = "00:00";
  empty.RelayWindowEnd = "23:59";
  empty.RelayIdleBandwidthMbps = 20;
  empty.RelayActiveBandwidthMbps = 10;
  // An explicit false is written out, while the missing value in fullConfig produced no line. Both
  // forms must survive the round trip as they are.
  empty.RelayAlwaysRelay = false;
  auto emptyText = EncodeHeadlessConfig(empty);
  ASSERT_TRUE(emptyText);
  // An empty list is written as [] so that the key stays in the file with a value of the right
  // type.
  EXPECT_NE(emptyText->find("turn_urls: []\n"), std::string::npos) << *emptyText;
  EXPECT_NE(emptyText->find("relay_always_relay: false\n"), std::string::npos) << *emptyText;
  auto emptyBack = DecodeHeadlessConfig(*emptyText);
  ASSERT_TRUE(emptyBack);
  EXPECT_EQ(*emptyBack, empty);
}

TEST(HeadlessConfigTest, UpdateKeepsOtherKeysDropsExtrasWritesAlwaysRelay) {
  TempDir dir;
  const auto path = dir / "Relay" / "config.yaml";
  // Deliberately untidy but loadable: plain and quoted values, blanks in the owner, an unknown key
  // and 0 slots. The update has to read it by the loader's rules before it can keep the rest.
  WriteText(path,
            "version: \"1.0\"\nenv: dev\nserver_host: 127.0.0.1:9\nreport_url: http://r\n"
            "turn_urls: [turn:a]\nturn_username: tu\nturn_credential: tc\nowner_sid: \" 1000 \"\n"
            "storage_path: /data\ngroup_key: old\nextra_key: dropped\nrelay_max_slots: 0\n");
  HeadlessRelayConfig r = validRelay();
  // Validation accepts a key with blanks around it, so the update has to trim it before writing.
  r.GroupKey = "  newroom ";
  ASSERT_TRUE(UpdateHeadlessRelayConfig(path, r));
  const std::string text = ReadText(path);
  EXPECT_EQ(text.find("extra_key"), std::string::npos);
  EXPECT_NE(text.find("relay_always_relay: false"), std::string::npos);
  // The elaborated name is needed because stat is both a type and a function; the braces zero the
  // structure.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kHeadlessConfigMode);  // the folder keeps others out
  EXPECT_FALSE(Exists(OldCompanion(path)));

  // Reading back through the loader checks the values themselves, whichever way the writer quotes
  // them.
  auto c = LoadHeadlessConfig(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, "1.0");
  EXPECT_EQ(c->Env, "dev");
  EXPECT_EQ(c->ServerHost, "127.0.0.1:9");
  EXPECT_EQ(c->ReportURL, "http://r");
  EXPECT_EQ(c->TurnURLs, std::vector<std::string>{"turn:a"});
  EXPECT_EQ(c->TurnUsername, "tu");
  EXPECT_EQ(c->TurnCredential, "tc");
  EXPECT_EQ(c->OwnerSID, "1000");
  EXPECT_EQ(c->StoragePath, "/data");
  EXPECT_EQ(c->GroupKey, "newroom");
  // Comparing with an optional that holds false tells a stored false from a missing key, which the
  // plain relay record can't do.
  EXPECT_EQ(c->RelayAlwaysRelay, std::optional<bool>(false));
  HeadlessRelayConfig want = r;
  // The only difference expected between the record passed in and the one read back.
  want.GroupKey = "newroom";
  EXPECT_EQ(c->RelayConfig(), want);
  auto app = c->ToAppConfig();
  EXPECT_EQ(app.ServerHost, "127.0.0.1:9");
  EXPECT_EQ(app.TurnCredential, "tc");
  // The file had no STUN list to carry over, so the converted record has none.
  EXPECT_TRUE(app.StunServers.empty());
}

TEST(HeadlessConfigTest, UpdateFailures) {
  TempDir dir;
  // An invalid record is refused before the file is touched.
  HeadlessRelayConfig bad = validRelay();
  // The same 0 in a file would load as 2, but an update gets no defaults. Since x.yaml doesn't
  // exist either, receiving the slot error also shows that validation runs before the file is
  // looked for.
  bad.RelayMaxSlots = 0;
  EXPECT_TRUE(errors::Is(UpdateHeadlessRelayConfig(dir / "x.yaml", bad).error(), ErrRelayMaxSlots));
  // The client never creates the file.
  EXPECT_TRUE(errors::Is(UpdateHeadlessRelayConfig(dir / "x.yaml", validRelay()).error(), ErrNotExist));
  EXPECT_FALSE(Exists(dir / "x.yaml"));
  // A file that does not load is not repaired.
  WriteText(dir / "bad.yaml", "relay_max_slots: 40\n");
  // The new record is valid and its 4 slots would replace the 40, yet the update still fails
  // because the existing file has to load first. The text is compared afterwards to show that
  // nothing was written.
  EXPECT_TRUE(errors::Is(UpdateHeadlessRelayConfig(dir / "bad.yaml", validRelay()).error(), ErrRelayMaxSlots));
  EXPECT_EQ(ReadText(dir / "bad.yaml"), "relay_max_slots: 40\n");
}

TEST(HeadlessRelayConfigTest, JsonRoundTrip) {
  HeadlessRelayConfig r = validRelay();
  r.RelayAlwaysRelay = true;
  const std::string json = EncodeHeadlessRelayConfigJSON(r);
  // Fixes the key order and the compact form without blanks. The names are the same as in the YAML
  // file.
  EXPECT_EQ(json,
            "{\"group_key\":\"room1\",\"relay_enabled\":true,\"relay_max_slots\":4,\"relay_always_relay\":true,"
            "\"relay_window_start\":\"08:00\",\"relay_window_end\":\"22:30\",\"relay_idle_bandwidth_mbps\":20,"
            "\"relay_active_bandwidth_mbps\":10}");
  auto back = DecodeHeadlessRelayConfigJSON(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  // A number given as text isn't converted, and the root has to be an object.
  EXPECT_FALSE(DecodeHeadlessRelayConfigJSON("{\"relay_max_slots\":\"4\"}"));
  EXPECT_FALSE(DecodeHeadlessRelayConfigJSON("[]"));
}

}  // namespace
}  // namespace pelorvane::config
