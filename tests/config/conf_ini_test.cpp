/*
 * Checks a key=value settings file in both directions, along with the renames that replace it on
 * disk. Reading applies the lines over defaults, and a finishing step then settles rules that span
 * several keys, such as relaying needing an opt-in. Saving writes a temporary file, moves the
 * target to its ".old" companion and moves the temporary into place. The failure and crash tests
 * break that sequence at different points and expect the previous settings to survive.
 */
#include "config/conf_ini.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "core/installroot/paths.h"
#include "support/temp_dir.h"

namespace pelorvane::config {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Stands in for the signalling package's name rule: no control characters,
// at most maxChars code points.
Result<std::string> testNormalizer(std::string_view name, size_t maxChars) {
  // The unsigned type matters: where plain char is signed, the bytes of a Chinese name would be
  // negative and so count as below 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return Fail("名称不能包含控制字符");
  }
  size_t chars = 0;
  // In UTF-8, continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points. A three-byte character such as 我 adds 1.
  for (unsigned char c : name) chars += (c & 0xC0) != 0x80;
  if (chars > maxChars) return Fail("名称过长");
  return std::string(name);
}

// Starts from default settings and runs the finishing step only once all lines are in. That is why
// the opt-in may stand below the relay switches it permits.
DesktopSettings load(std::string_view text) {
  return FinishLoadedSettings(ApplyConfIniText(text, {}, testNormalizer));
}

// Unclear booleans are treated by key. With "true" followed by "maybe", the disclosure flag ends
// up false, and an opt-in of "maybe" also reads as off, while always-relay stays at its earlier
// "on".
TEST(ConfIniTest, ReadingRulesTable) {
  struct Case {
    const char* rule;
    std::string text;
    // A predicate lets a row look at just the fields its rule concerns. A failure prints nothing
    // but the rule.
    std::function<bool(const DesktopSettings&)> check;
  };
  // Some values are dropped at their line and others corrected later: "abc" leaves the slots at 2,
  // whereas an idle bandwidth of 5 is accepted and then raised to 10. Names are tested on both
  // sides of the limit, 128 characters taken and 129 ignored. An ignored name leaves the field
  // without a value, which differs from the empty name that an empty line sets. In "a\x01z" the z
  // isn't a hex digit, so the escape ends where intended.
  const Case cases[] = {
      {"empty file keeps defaults", "", [](auto& s) { return s.storagePath.empty() && s.relay == RelayContributionSettings{}; }},
      {"CRLF lines are harmless", "storage_path=/d/x\r\nenv=dev\r\n",
       [](auto& s) { return s.storagePath == "/d/x" && s.env == "dev"; }},
      {"keys and values trimmed, split at first =", "  server_host =  h:1=2  \n",
       [](auto& s) { return s.serverHost == "h:1=2"; }},
      {"comments, blank and =-less lines skipped", "# storage_path=/no\n\nstorage_path\nstorage_path=/yes\n",
       [](auto& s) { return s.storagePath == "/yes"; }},
      {"unknown keys ignored", "colour=blue\nstorage_path=/a\n", [](auto& s) { return s.storagePath == "/a"; }},
      {"key in capitals ignored", "STORAGE_PATH=/a\nRelay_Max_Slots=5\n",
       [](auto& s) { return s.storagePath.empty() && s.relay.MaxSlots == 2; }},
      {"later duplicate wins", "relay_max_slots=3\nrelay_max_slots=5\n", [](auto& s) { return s.relay.MaxSlots == 5; }},
      {"empty storage path ignored", "storage_path=/a\nstorage_path=\n", [](auto& s) { return s.storagePath == "/a"; }},
      {"relay on without opt-in forced off", "relay_can_relay=yes\nrelay_share_bandwidth=true\n",
       [](auto& s) { return !s.relay.CanRelay && !s.relay.ShareBandwidth && !s.relayExplicitOptIn; }},
      {"relay on with opt-in", "relay_can_relay=YES\nrelay_share_bandwidth=1\nrelay_explicit_opt_in=true\n",
       [](auto& s) { return s.relay.CanRelay && s.relay.ShareBandwidth && s.relayExplicitOptIn; }},
      {"opt-in maybe reads off", "relay_can_relay=yes\nrelay_explicit_opt_in=maybe\n",
       [](auto& s) { return !s.relay.CanRelay && !s.relayExplicitOptIn; }},
      {"always-relay maybe keeps previous", "relay_always_relay=on\nrelay_always_relay=maybe\n",
       [](auto& s) { return s.relay.AlwaysRelay; }},
      {"bad integers keep previous, then clamps", "relay_max_slots=abc\nrelay_idle_bandwidth_mbps=5\n",
       [](auto& s) { return s.relay.MaxSlots == 2 && s.relay.IdleBandwidthMbps == 10; }},
      {"negative slots normalised", "relay_max_slots=-4\n", [](auto& s) { return s.relay.MaxSlots == 2; }},
      {"empty window taken then cleaned", "relay_window_start=\nrelay_window_end=\n",
       [](auto& s) { return s.relay.WindowStart == "00:00" && s.relay.WindowEnd == "23:59"; }},
      {"disclosure maybe reads off", "relay_disclosure_shown=true\nrelay_disclosure_shown=maybe\n",
       [](auto& s) { return !s.relayDisclosureShown; }},
      {"device name read", "device_display_name=Desk 1\ndevice_display_name_source=local\n",
       [](auto& s) { return s.deviceDisplayName == "Desk 1" && s.deviceDisplayNameSource == "local"; }},
      {"device name of 129 characters ignored", "device_display_name=" + std::string(129, 'a') + "\n",
       [](auto& s) { return !s.deviceDisplayName; }},
      {"device name of 128 characters taken", "device_display_name=" + std::string(128, 'a') + "\n",
       [](auto& s) { return s.deviceDisplayName == std::string(128, 'a'); }},
      {"device name with a control character ignored", "device_display_name=a\x01z\n",
       [](auto& s) { return !s.deviceDisplayName; }},
      {"empty device name sets an empty name", "device_display_name=\n",
       [](auto& s) { return s.deviceDisplayName == ""; }},
      {"unknown name source ignored", "device_display_name_source=server\n",
       [](auto& s) { return !s.deviceDisplayNameSource; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(load(c.text))) << c.rule;
}

// Mixes values that differ from the defaults with fields left alone, so the saved text shows both.
// Always-relay, the window end and the active bandwidth come out as false, 23:59 and 10.
DesktopSettings sample() {
  DesktopSettings s;
  s.storagePath = "/home/u/收件";
  // The blanks are deliberate: saving trims them, so a settings object read back holds "dev".
  s.env = " dev ";
  s.serverHost = "127.0.0.1:50010";
  s.relay.CanRelay = true;
  s.relay.ShareBandwidth = true;
  s.relay.MaxSlots = 4;
  s.relay.WindowStart = "08:00";
  s.relay.IdleBandwidthMbps = 30;
  // Needed for the round trip, because loading would otherwise switch off the two relay flags set
  // above.
  s.relayExplicitOptIn = true;
  s.relayDisclosureShown = true;
  s.deviceDisplayName = "我的电脑";
  s.deviceDisplayNameSource = "account";
  return s;
}

TEST(ConfIniTest, SaveWritesEveryKeyInOrder) {
  auto text = FormatConfIni(sample());
  ASSERT_TRUE(text) << text.error().Message();
  // Compares the whole text, so adding, renaming or moving a key in the writer fails here and the
  // literal must be updated with it.
  EXPECT_EQ(*text,
            "storage_path=/home/u/收件\n"
            "env=dev\n"
            "server_host=127.0.0.1:50010\n"
            "relay_can_relay=true\n"
            "relay_share_bandwidth=true\n"
            "relay_max_slots=4\n"
            "relay_always_relay=false\n"
            "relay_window_start=08:00\n"
            "relay_window_end=23:59\n"
            "relay_idle_bandwidth_mbps=30\n"
            "relay_active_bandwidth_mbps=10\n"
            "relay_disclosure_shown=true\n"
            "relay_explicit_opt_in=true\n"
            "device_display_name=我的电脑\n"
            "device_display_name_source=account\n");
  DesktopSettings bare;
  // The first 30 characters are the 14 of "storage_path=" with its line feed plus the 16 of
  // "relay_can_relay=". So nothing stands between them: unset env and server host get no line at
  // all, while the storage path and the device name keys are written with an empty value.
  EXPECT_EQ(FormatConfIni(bare)->substr(0, 30), "storage_path=\nrelay_can_relay=");
  EXPECT_TRUE(FormatConfIni(bare)->ends_with("device_display_name=\ndevice_display_name_source=\n"));
}

TEST(ConfIniTest, RoundTripThroughTheFileDropsForeignLines) {
  TempDir dir;
  fs::path path = dir / "conf.ini";
  // The comment and the unknown key must be gone after the save, which writes from the settings
  // alone and merges nothing from the file it replaces.
  WriteText(path, "# mine\ncolour=blue\nstorage_path=/old\n");
  ASSERT_TRUE(SaveConfIni(path, sample()));
  auto loaded = LoadConfIni(path, testNormalizer);
  EXPECT_TRUE(loaded.fileRead);
  DesktopSettings want = sample();
  want.env = "dev";
  EXPECT_EQ(loaded.settings.storagePath, want.storagePath);
  EXPECT_EQ(loaded.settings.env, want.env);
  EXPECT_EQ(loaded.settings.relay, want.relay);
  EXPECT_EQ(loaded.settings.deviceDisplayName, want.deviceDisplayName);
  EXPECT_EQ(loaded.settings.deviceDisplayNameSource, want.deviceDisplayNameSource);
  EXPECT_EQ(ReadText(path).find("colour"), std::string::npos);
  EXPECT_FALSE(fs::exists(OldCompanion(path)));
  // Walking the folder catches a leftover temporary file whatever its name.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "conf.ini");
  // The mode has to be 0644. The mask limits the comparison to the nine permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// Reading works line by line, so a storage path of "/a" followed by a line feed and
// "relay_explicit_opt_in=true" would come back as a shorter path plus an opt-in nobody gave. The
// writer refuses such values instead of escaping them.
TEST(ConfIniTest, ValuesThatBreakTheLineFormatAreRefused) {
  TempDir dir;
  fs::path path = dir / "conf.ini";
  // Gives each refused save something to destroy; the loop compares its text afterwards to show
  // that the check comes before the file is touched.
  WriteText(path, "storage_path=/keep\n");
  struct Case {
    const char* rule;
    std::function<void(DesktopSettings&)> set;
  };
  // The NUL row passes the length 6 explicitly, because a string built from the bare literal would
  // stop at the NUL and hold just "lo".
  const Case cases[] = {
      {"line feed in storage path", [](auto& s) { s.storagePath = "/a\nrelay_explicit_opt_in=true"; }},
      {"carriage return in storage path", [](auto& s) { s.storagePath = "/a\rb"; }},
      {"line feed in device name", [](auto& s) { s.deviceDisplayName = "pc\nserver_host=evil"; }},
      {"line feed in server host", [](auto& s) { s.serverHost = "h\nx"; }},
      {"carriage return in window", [](auto& s) { s.relay.WindowEnd = "23:59\r"; }},
      {"NUL in name source", [](auto& s) { s.deviceDisplayNameSource = std::string("lo\0cal", 6); }},
  };
  for (const auto& c : cases) {
    DesktopSettings s;
    c.set(s);
    auto st = SaveConfIni(path, s);
    ASSERT_FALSE(st) << c.rule;
    // The cause must stay recognisable behind the "persist desktop config: " prefix, so callers
    // can test for the kind of error without comparing text.
    EXPECT_TRUE(errors::Is(st.error(), ErrConfValueBreaksLine)) << c.rule;
    EXPECT_TRUE(st.error().Message().starts_with("persist desktop config: ")) << st.error().Message();
    EXPECT_EQ(ReadText(path), "storage_path=/keep\n") << c.rule;
  }
}

TEST(ConfIniTest, FailedRenamesKeepThePreviousFile) {
  TempDir dir;
  fs::path path = dir / "conf.ini";
  const std::string before = "storage_path=/before\n";
  // Fails the n-th rename (1: target to ".old", 2: temporary to target).
  for (int failAt : {1, 2}) {
    // Both passes start from the same file, so the second doesn't depend on what the first left
    // behind.
    WriteText(path, before);
    int calls = 0;
    // Fails only the chosen call and really renames on the others. With failAt 2 the target has
    // truly been moved to ".old", so the save must put it back; a rename used for that counts as
    // call 3 and succeeds. With failAt 1 the target never leaves its place.
    RenameFunc rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      if (++calls == failAt) return std::make_error_code(std::errc::io_error);
      if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
      return {};
    };
    auto st = SaveConfIni(path, sample(), rename);
    ASSERT_FALSE(st) << failAt;
    EXPECT_TRUE(st.error().Message().starts_with("persist desktop config: ")) << st.error().Message();
    EXPECT_EQ(ReadText(path), before) << failAt;
    EXPECT_FALSE(fs::exists(OldCompanion(path))) << failAt;
    // Exactly one file may remain, the target. The loop variable is needed only by the syntax,
    // hence the attribute.
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u) << "temporary file left behind, failAt " << failAt;
  }
}

// A rename would move a folder aside just as readily as a file, so the kind has to be checked
// first. The entry still inside, together with the absent ".old", shows that the folder never
// moved.
TEST(ConfIniTest, AFolderInPlaceOfTheFileIsNotReplaced) {
  TempDir dir;
  fs::path path = dir / "conf.ini";
  WriteText(path / "keep", "x");
  auto st = SaveConfIni(path, sample());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotRegular)) << st.error().Message();
  EXPECT_TRUE(fs::exists(path / "keep"));
  EXPECT_FALSE(fs::exists(OldCompanion(path)));
}

TEST(ConfIniTest, CrashStatesRecover) {
  TempDir dir;
  fs::path path = dir / "conf.ini";
  // Crash after the old file moved aside, before the new one arrived.
  WriteText(OldCompanion(path), "storage_path=/previous\nrelay_max_slots=7\n");
  // A half-written temporary must not be mistaken for settings: the load has to give "/previous",
  // not "/half".
  WriteText(dir / ".conf-1234.tmp", "storage_path=/half");
  auto loaded = LoadConfIni(path, testNormalizer);
  EXPECT_TRUE(loaded.recoveredOld);
  EXPECT_TRUE(loaded.fileRead);
  EXPECT_EQ(loaded.settings.storagePath, "/previous");
  EXPECT_EQ(loaded.settings.relay.MaxSlots, 7);
  // Recovery moves the old file back into place instead of merely reading it. The second half of
  // the test builds on the file restored here.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(OldCompanion(path)));

  // Crash after the switch: new file and a stale ".old"; the next save removes it.
  WriteText(OldCompanion(path), "storage_path=/stale\n");
  // With both files present the target wins, and the stale companion isn't consulted.
  EXPECT_EQ(LoadConfIni(path, testNormalizer).settings.storagePath, "/previous");
  ASSERT_TRUE(SaveConfIni(path, sample()));
  EXPECT_FALSE(fs::exists(OldCompanion(path)));
}

// Separates two reasons for defaults: a file that doesn't exist is no error, while one that exists
// but can't be used sets readError, so a caller can tell a first start from a problem.
TEST(ConfIniTest, MissingOrUnreadableFileKeepsDefaults) {
  TempDir dir;
  auto missing = LoadConfIni(dir / "none.ini", testNormalizer);
  EXPECT_FALSE(missing.fileRead);
  EXPECT_FALSE(missing.readError);
  EXPECT_EQ(missing.settings.relay, RelayContributionSettings{});

  fs::create_directories(dir / "adir.ini");
  auto notFile = LoadConfIni(dir / "adir.ini", testNormalizer);
  EXPECT_FALSE(notFile.fileRead);
  EXPECT_TRUE(notFile.readError);

  // One byte over the limit. The content is a single comment line that would otherwise load
  // without complaint, so the size alone causes the error.
  WriteText(dir / "big.ini", std::string(kMaxConfIniBytes + 1, '#'));
  auto big = LoadConfIni(dir / "big.ini", testNormalizer);
  EXPECT_FALSE(big.fileRead);
  EXPECT_TRUE(big.readError);
}

TEST(ConfIniTest, Location) {
  auto paths = core::installroot::NewPaths("/opt/pv");
  // When an installation path is given, the executable's folder has no effect; a null pointer
  // selects that folder instead.
  EXPECT_EQ(ConfIniPath(&paths.ConfPath, "/exe"), fs::path("/opt/pv/.pelorvane/conf.ini"));
  EXPECT_EQ(ConfIniPath(nullptr, "/exe"), fs::path("/exe/conf.ini"));
}

}  // namespace
}  // namespace pelorvane::config
