#include "app/identity.h"

#include <gtest/gtest.h>

#include "app/log.h"
#include "core/installroot/paths.h"
#include "platform/machine_guid.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";
const std::string kNative = "machine_20725b29e7890ff8741e395b98b445479402bd6210a4e2d93cd0a0d0c7051d70";

TEST(IdentityTest, ClientIDFromInterfaces) {
  using Ifs = std::vector<NetInterface>;
  NetInterface lo{"lo", true, true, {0, 0, 0, 0, 0, 0}};
  NetInterface down{"eth0", false, false, {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22}};
  NetInterface up{"eth1", true, false, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
  NetInterface noAddr{"tun0", true, false, {}};
  struct Case {
    const char* rule;
    Result<Ifs> ifs;
    std::string want;
  };
  const Case cases[] = {
      {"first down, second used", Ifs{lo, down, up}, "client_0a1b2c3d4e5f"},
      {"no hardware address skipped", Ifs{noAddr, up}, "client_0a1b2c3d4e5f"},
      {"only loopback and down", Ifs{lo, down}, "client_1700000000"},
      {"list unreadable", Fail(Error::New("no list")), "client_1700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(MachineClientIDFrom(c.ifs, 1700000000), c.want) << c.rule;
  EXPECT_TRUE(GetMachineClientID().starts_with("client_"));
  EXPECT_EQ(WithDevSuffix("client_1", "4242"), "client_1_dev_4242");
  // A slot keeps its suffix; slots of one name in two working folders differ.
  EXPECT_EQ(DevSlotSuffix("/w/a/build/bin1"), DevSlotSuffix("/w/a/build/./bin1/"));
  EXPECT_NE(DevSlotSuffix("/w/a/build/bin1"), DevSlotSuffix("/w/b/build/bin1"));
  EXPECT_TRUE(DevSlotSuffix("/w/a/build/bin1").starts_with("bin1_"));
  EXPECT_EQ(DevSlotSuffix("/w/a/build/bin1").size(), 5u + 8u);
}

TEST(IdentityTest, NativeIdentifier) { EXPECT_EQ(NativeMachineID(kGuid), kNative); }

std::string fallbackClient() { return "client_fallback"; }

TEST(IdentityTest, StableMachineIDFallbacks) {
  struct Case {
    const char* rule;
    std::optional<std::string> guid;     // nullopt: GUID unreadable
    std::optional<std::string> fileBefore;  // nullopt: no file
    bool dev;
    std::string root;
    std::string wantID;
    bool wantNative;
    std::optional<std::string> wantFile;  // file content after
  };
  const Case cases[] = {
      {"native written to a missing file", kGuid, std::nullopt, false, "", kNative, true, kNative},
      {"native replaces a different file", kGuid, "machine_old", false, "", kNative, true, kNative},
      {"equal file with a line feed kept as is", kGuid, kNative + "\n", false, "", kNative, true, kNative + "\n"},
      {"no GUID: file content used", std::nullopt, "  machine_saved \n", false, "", "machine_saved", false,
       "  machine_saved \n"},
      {"no GUID, no file: client id kept in the file", std::nullopt, std::nullopt, false, "", "client_fallback",
       false, "client_fallback"},
      {"no GUID, empty file: client id", std::nullopt, "  \n", false, "", "client_fallback", false,
       "client_fallback"},
      {"no GUID, garbage file: client id", std::nullopt, std::string("a b\x01", 4), false, "", "client_fallback",
       false, "client_fallback"},
      {"dev with a slot root gets the suffix", kGuid, std::nullopt, true, "/w/build/bin3", kNative + "_dev_bin3",
       true, kNative + "_dev_bin3"},
      {"dev without a root: no suffix", kGuid, std::nullopt, true, "", kNative, true, kNative},
      {"dev, no GUID: stored suffixed id kept as is", std::nullopt, "client_fallback_dev_bin3", true, "/w/build/bin3",
       "client_fallback_dev_bin3", false, "client_fallback_dev_bin3"},
      {"dev, no GUID, no file: suffixed client id stored", std::nullopt, std::nullopt, true, "/w/build/bin3",
       "client_fallback_dev_bin3", false, "client_fallback_dev_bin3"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir / ".pelorvane" / "machine-id";
    if (c.fileBefore) WriteText(file, *c.fileBefore);
    platform::FakeMachineGuid guid(c.guid ? Result<std::string>(*c.guid) : Fail(Error::New("no registry")));
    StableMachineIDInput in;
    in.guid = &guid;
    in.idFile = file;
    in.dev = c.dev;
    in.installRoot = c.root;
    in.clientID = &fallbackClient;
    auto got = ResolveStableMachineID(in, nullptr);
    EXPECT_EQ(got.id, c.wantID) << c.rule;
    EXPECT_EQ(got.native, c.wantNative) << c.rule;
    EXPECT_EQ(ReadText(file), *c.wantFile) << c.rule;
  }
}

TEST(IdentityTest, UnwritableFileIsLoggedAndNotFatal) {
  TempDir dir;
  fs::path file = dir / "machine-id";
  fs::create_directories(file);  // a folder where the file should be
  Log::Options o;
  std::vector<std::string> lines;
  o.echo = [&](std::string_view l) { lines.emplace_back(l.substr(22)); };
  Log log(o);
  log.Open(dir / "x.log");
  platform::FakeMachineGuid guid{std::string(kGuid)};
  StableMachineIDInput in;
  in.guid = &guid;
  in.idFile = file;
  auto got = ResolveStableMachineID(in, &log);
  EXPECT_EQ(got.id, kNative);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[machine] persist machine_id failed (non-fatal): ")) << lines[0];
  EXPECT_EQ(lines[1], "[machine] machine_id resolved: " + kNative + " (native=true)");
}

TEST(IdentityTest, MachineIDFileLocation) {
  auto paths = core::installroot::NewPaths("/opt/pv");
  EXPECT_EQ(MachineIDFilePath(&paths, "/data"), fs::path("/opt/pv/.pelorvane/machine-id"));
  EXPECT_EQ(MachineIDFilePath(nullptr, "/data"), fs::path("/data/machine-id"));
  EXPECT_EQ(MachineIDFilePath(nullptr, ""), std::nullopt);
}

}  // namespace
}  // namespace pelorvane::app
