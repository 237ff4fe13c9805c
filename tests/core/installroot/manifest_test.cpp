/*
 * Checks the JSON form of the install manifest, the rules for reading it back and the two edits
 * made in memory: choosing the current version and pruning old ones. The first test goes through a
 * temporary folder on disk, while the rest work mostly on text and plain Manifest values. Table
 * rows carry a rule string that is printed on failure, so a broken row names the behaviour it
 * guards.
 */
#include "core/installroot/manifest.h"
#include "core/installroot/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorvane::core::installroot {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(ManifestTest, WriteThenRead) {
  TempDir t;
  fs::path path = t / ".pelorvane/manifest.json";
  Manifest m;
  // The 5 in the entry does not survive: SetCurrent stamps the entry with its second argument, so
  // the text below shows 1000.
  m.SetCurrent({"2.11.29", ClientEntryPath("2.11.29"), 5}, 1000);
  // An install time of 0 is left out of the JSON, and a path with backslashes is kept as it is,
  // only escaped.
  m.versions.push_back({"2.11.28", R"(.pelorvane\bin\2.11.28\Pelorvane-Client.exe)", 0});
  // Nothing here makes the .pelorvane folder, so the write has to. It also stamps the caller's
  // object with 2000.
  ASSERT_TRUE(WriteManifest(path, m, 2000));
  EXPECT_EQ(m.updatedAt, 2000);
  std::string text = ReadText(path);
  // Comparing the whole text fixes the key order, the two-space indent and the lack of a final
  // newline.
  EXPECT_EQ(text, "{\n"
                  "  \"current\": \"2.11.29\",\n"
                  "  \"versions\": [\n"
                  "    {\n"
                  "      \"version\": \"2.11.29\",\n"
                  "      \"path\": \".pelorvane/bin/2.11.29/" +
                      std::string(kClientExeName) +
                      "\",\n"
                      "      \"installed_at\": 1000\n"
                      "    },\n"
                      "    {\n"
                      "      \"version\": \"2.11.28\",\n"
                      "      \"path\": \".pelorvane\\\\bin\\\\2.11.28\\\\Pelorvane-Client.exe\"\n"
                      "    }\n"
                      "  ],\n"
                      "  \"updated_at\": 2000\n"
                      "}");
  // Two layers to test: the outer result fails on an error, the inner optional is empty when there
  // is no file.
  auto back = ReadManifest(path);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().Message());
  EXPECT_EQ((*back)->current, "2.11.29");
  ASSERT_EQ((*back)->versions.size(), 2u);
  EXPECT_EQ((*back)->versions[1].path, R"(.pelorvane\bin\2.11.28\Pelorvane-Client.exe)");
  // A temporary file left beside the manifest by the write would fail here.
  for (const auto& e : fs::directory_iterator(path.parent_path())) EXPECT_EQ(e.path().filename(), "manifest.json");
}

TEST(ManifestTest, ReadingRules) {
  struct Case {
    const char* rule;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"keys in any case, unknown keys ignored", R"({"CURRENT":"1.0.0","Versions":[{"VERSION":"1.0.0","x":1}],"z":2})",
       true},
      {"versions null", R"({"current":"1","versions":null})", true},
      {"versions missing", R"({"current":"1"})", true},
      {"not JSON", "{", false},
      {"not an object", "[]", false},
      {"wrong type", R"({"current":1})", false},
      {"entry of the wrong shape", R"({"versions":["1.0"]})", false},
      {"too large", std::string(kMaxManifestBytes + 1, ' '), false},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.rule;
    if (!m) {
      EXPECT_TRUE(m.error().Message().starts_with("parse manifest")) << m.error().Message();
    }
  }
  auto m = ParseManifest(R"({"CURRENT":"1.0.0","Versions":[{"VERSION":"1.0.0","installed_AT":7}]})");
  EXPECT_EQ(m->current, "1.0.0");
  // at() throws when the entry is missing, which fails the test instead of reading past the end.
  EXPECT_EQ(m->versions.at(0).installedAt, 7);

  TempDir t;
  // A missing file counts as success without a value, so callers can tell it from a manifest that
  // cannot be read.
  auto missing = ReadManifest(t / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(ManifestTest, SetCurrentReplacesTheSameVersion) {
  Manifest m;
  m.SetCurrent({"1", "p1", 0}, 10);
  m.SetCurrent({"2", "p2", 0}, 20);
  // Version 1 is replaced where it stands, at index 0, not appended after version 2; its time
  // becomes 30, not 99.
  m.SetCurrent({"1", "p1b", 99}, 30);
  ASSERT_EQ(m.versions.size(), 2u);
  EXPECT_EQ(m.versions[0].path, "p1b");
  EXPECT_EQ(m.versions[0].installedAt, 30);
  EXPECT_EQ(m.current, "1");
}

TEST(ManifestTest, PruneTable) {
  auto make = [](std::vector<std::pair<std::string, int64_t>> entries, std::string current) {
    Manifest m;
    for (auto& [v, at] : entries) m.versions.push_back({v, "", at});
    m.current = std::move(current);
    return m;
  };
  struct Case {
    const char* rule;
    Manifest m;
    int keep;
    std::vector<std::string> removed;
    std::vector<std::string> left;
  };
  // In the first row keep is 2, which covers c and b, and a stays because it is current. In the
  // last row only c is kept, so both entries named a go along with b.
  Case cases[] = {
      {"three entries, current the oldest: nothing", make({{"a", 1}, {"b", 2}, {"c", 3}}, "a"), 2, {}, {"a", "b", "c"}},
      {"four entries, current among the newest", make({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "d"), 2, {"a", "b"},
       {"c", "d"}},
      {"keep 0 means 2", make({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}, "d"), 0, {"a", "b"}, {"c", "d"}},
      {"not more than keep", make({{"a", 1}, {"b", 2}}, "a"), 2, {}, {"a", "b"}},
      {"duplicates share a fate", make({{"a", 1}, {"b", 5}, {"a", 2}, {"c", 6}}, "c"), 1, {"a", "b", "a"}, {"c"}},
  };
  // Not a const reference, because pruning edits c.m. The returned versions come in manifest
  // order, duplicates included.
  for (auto& c : cases) {
    EXPECT_EQ(c.m.PruneOldVersions(c.keep), c.removed) << c.rule;
    std::vector<std::string> left;
    for (const auto& v : c.m.versions) left.push_back(v.version);
    EXPECT_EQ(left, c.left) << c.rule;
  }
}

}  // namespace
}  // namespace pelorvane::core::installroot
