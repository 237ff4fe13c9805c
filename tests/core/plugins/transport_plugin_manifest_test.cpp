/*
 * Checks how a plugin manifest is read, both from a path and directly from text. A table of cases
 * creates something at the manifest path in a fresh folder, loads it, and compares either the
 * number of entries or the exact error text. A separate test decodes one full entry and compares
 * its fields one by one. Both tests use the same sample entry, so a change to it must suit both.
 */
#include "core/plugins/transport_plugin_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteText;

// Holds a single entry without the surrounding object, so callers wrap it in {"plugins":[ and ]}.
// The values differ from one another, so a decoder that mixed up two fields would be caught.
const char kEtcat[] =
    R"({"id":"etcat","enabled":true,"executable":"/opt/etcat","sha256":"ab","version":"1.2.0",)"
    R"("relay":{"nodeId":"n1","gatewayUrl":"https://g","certificateFile":"/c.pem","derpAddress":"d:1"},)"
    R"("runtime":"etcat-cli-v1"})";

// One row of the table. `entries` is compared only when `error` is empty; in the refused rows its
// value has no effect.
struct ManifestCase {
  const char* name;
  // Makes the manifest (or not) at the given path.
  std::function<void(const fs::path&)> make;
  std::string error;     // empty: accepted
  size_t entries = 0;
};

void text(const fs::path& p, const std::string& t) { WriteText(p, t); }

TEST(TransportPluginManifest, LoadsAndRefusesAsTheRulesSay) {
  // Three error texts separate the stages: the file itself, the JSON shape, and the plugin IDs. A
  // missing file counts as an empty manifest, but a folder, link or pipe at the path is refused.
  // The row with three entries also repeats an ID and still expects the shape error, so the limit
  // of two entries is applied before IDs are compared.
  const ManifestCase cases[] = {
      {"missing file", [](const fs::path&) {}, "", 0},
      {"empty object", [](const fs::path& p) { text(p, "{}"); }, "", 0},
      {"one etcat entry with blanks after it",
       [](const fs::path& p) { text(p, std::string(R"({"plugins":[)") + kEtcat + "]}  \n\r\n\t \n"); }, "", 1},
      {"both plugins", [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat"},{"id":"tailcat"}]})"); }, "",
       2},
      {"exactly 16384 bytes",
       [](const fs::path& p) {
         // The JSON is 14 bytes long, so 16370 blanks bring the file to exactly 16384, the largest
         // size accepted. The next row adds one more blank and must fail, although its JSON is
         // just as valid.
         std::string t = R"({"plugins":[]})";
         text(p, t + std::string(16384 - t.size(), ' '));
       },
       "", 0},
      {"16385 bytes",
       [](const fs::path& p) {
         std::string t = R"({"plugins":[]})";
         text(p, t + std::string(16385 - t.size(), ' '));
       },
       "transport plugin manifest exceeds limits", 0},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "transport plugin manifest exceeds limits",
       0},
      {"a link to a good file",
       [](const fs::path& p) {
         // The link's target holds a manifest that would load by itself, so the refusal can only
         // come from the path being a link.
         text(p.parent_path() / "real.json", "{}");
         fs::create_symlink(p.parent_path() / "real.json", p);
       },
       "transport plugin manifest exceeds limits", 0},
      {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "transport plugin manifest exceeds limits", 0},
      {"unknown top-level key", [](const fs::path& p) { text(p, R"({"plugins":[],"extra":1})"); },
       "invalid transport plugin manifest", 0},
      {"unknown entry key", [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat","args":[]}]})"); },
       "invalid transport plugin manifest", 0},
      {"unknown relay key",
       [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat","relay":{"nodeId":"n","port":1}}]})"); },
       "invalid transport plugin manifest", 0},
      {"three entries",
       [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat"},{"id":"tailcat"},{"id":"etcat"}]})"); },
       "invalid transport plugin manifest", 0},
      {"two objects", [](const fs::path& p) { text(p, "{} {}"); }, "invalid transport plugin manifest", 0},
      {"not an object", [](const fs::path& p) { text(p, "[]"); }, "invalid transport plugin manifest", 0},
      {"wrong type", [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat","enabled":"yes"}]})"); },
       "invalid transport plugin manifest", 0},
      {"broken JSON", [](const fs::path& p) { text(p, R"({"plugins":[)"); }, "invalid transport plugin manifest", 0},
      {"the same id twice", [](const fs::path& p) { text(p, R"({"plugins":[{"id":"etcat"},{"id":"etcat"}]})"); },
       "unknown or duplicate transport plugin", 0},
      {"another id", [](const fs::path& p) { text(p, R"({"plugins":[{"id":"wirecat"}]})"); },
       "unknown or duplicate transport plugin", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps leftovers such as a link or pipe from affecting the next
    // one.
    TempDir dir;
    const fs::path path = dir / std::string(kTransportPluginManifestName);
    c.make(path);
    // The pipe has no writer, so a loader that opened it for reading in blocking mode would hang
    // here and not return an error.
    auto got = LoadTransportPluginManifest(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->size(), c.entries);
    } else {
      // Must stop the test if loading succeeded, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Goes straight to the decoder, so a failure here points to field mapping and not to file
// handling. The fatal checks guard the accesses to the first entry and to the optional relay.
TEST(TransportPluginManifest, ReadsEveryField) {
  auto got = DecodeTransportPluginManifest(std::string(R"({"plugins":[)") + kEtcat + "]}");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const TransportPluginConfig& c = got->front();
  EXPECT_EQ(c.ID, "etcat");
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Executable, "/opt/etcat");
  EXPECT_EQ(c.SHA256, "ab");
  EXPECT_EQ(c.Version, "1.2.0");
  EXPECT_EQ(c.Runtime, "etcat-cli-v1");
  ASSERT_TRUE(c.Relay.has_value());
  EXPECT_EQ(c.Relay->NodeID, "n1");
  EXPECT_EQ(c.Relay->GatewayURL, "https://g");
  EXPECT_EQ(c.Relay->CertificateFile, "/c.pem");
  EXPECT_EQ(c.Relay->DERPAddress, "d:1");
}

}  // namespace
}  // namespace pelorvane::core
