#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "core/plugins/plugin_state.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;

std::string errorText(const Error& e) { return e ? e.Message() : ""; }

const std::string kCatalog7 =
    R"({"schema_version":2,"revision":7,"plugins":[{"id":"pv-test","enabled":false,"stop_revision":5}]})";

void writeRaw(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string padded(std::string json, size_t total) {
  json.resize(total, ' ');
  return json;
}

TEST(PluginState, WritesCompactSortedText) {
  TransportPluginSavedState st;
  st.server = "https://pv.example.test";
  EXPECT_EQ(*EncodeTransportPluginSavedState(st),
            R"({"server":"https://pv.example.test","local_enabled":{},"last_stop":{}})");
  common::TransportPluginCatalog cat;
  cat.schema_version = 2;
  cat.revision = 7;
  cat.plugins.push_back({"pv-test", false, 5});
  st.catalog = cat;
  st.local_enabled = {{"zeta", true}, {"etcat", false}};
  st.last_stop = {{"pv-test", 5}};
  EXPECT_EQ(*EncodeTransportPluginSavedState(st),
            R"({"server":"https://pv.example.test","catalog":)" + kCatalog7 +
                R"(,"local_enabled":{"etcat":false,"zeta":true},"last_stop":{"pv-test":5}})");
}

TEST(PluginState, DecodeCases) {
  const std::string head = R"({"server":"s","catalog":)" + kCatalog7;
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  const std::vector<Case> cases = {
      {"full with unknown keys", head + R"(,"local_enabled":{"etcat":false},"last_stop":{"pv-test":7},"x":[1]})", {}},
      {"empty object", "{}", {}},
      {"not an object", "[]", ErrPluginStateInvalid},
      {"bad json", "{\"server\":", ErrPluginStateInvalid},
      {"server not text", R"({"server":1})", ErrPluginStateInvalid},
      {"choice not a truth value", R"({"local_enabled":{"etcat":1}})", ErrPluginStateInvalid},
      {"negative stop", head + R"(,"last_stop":{"pv-test":-1}})", ErrPluginStateInvalid},
      {"invalid catalog", R"({"catalog":{"schema_version":9,"revision":1,"plugins":[]}})", ErrPluginStateInvalid},
      {"catalog with an unknown key", R"({"catalog":{"schema_version":2,"revision":1,"plugins":[],"x":1}})",
       ErrPluginStateInvalid},
      {"bad preference id", R"({"local_enabled":{"Bad ID":true}})", ErrPluginStatePreferenceInvalid},
      {"stop without catalog", R"({"server":"s","last_stop":{"etcat":1}})", ErrPluginStateStopHistory},
      {"stop above revision", head + R"(,"last_stop":{"pv-test":8}})", ErrPluginStateStopHistory},
      {"bad stop id", head + R"(,"last_stop":{"-x":1}})", ErrPluginStateStopHistory},
  };
  for (const auto& c : cases) {
    auto st = DecodeTransportPluginSavedState(c.text);
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(errorText(st.error()), errorText(c.want)) << c.name;
    } else {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : errorText(st.error()));
    }
  }
}

TEST(PluginState, MapsOf1024EntriesAndNoMore) {
  for (size_t n : {size_t(1024), size_t(1025)}) {
    TransportPluginSavedState st;
    for (size_t i = 0; i < n; ++i) st.local_enabled["p" + std::to_string(i)] = true;
    auto text = EncodeTransportPluginSavedState(st);
    if (n == 1024) {
      ASSERT_TRUE(text);
      EXPECT_TRUE(DecodeTransportPluginSavedState(*text));
    } else {
      EXPECT_EQ(errorText(text.error()), errorText(ErrPluginStateLimits));
      std::string raw = R"({"local_enabled":{)";
      for (size_t i = 0; i < n; ++i) raw += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":true";
      raw += "}}";
      EXPECT_EQ(errorText(DecodeTransportPluginSavedState(raw).error()), errorText(ErrPluginStateInvalid));
    }
  }
}

TEST(PluginState, FileCases) {
  pelorvane::testing::TempDir dir;
  auto trust = platform::DefaultFileTrust();
  const fs::path folder = dir.path() / "plugins";
  ASSERT_TRUE(MkdirAll(folder, 0700));
  const fs::path path = folder / "state.json";
  const std::string small = R"({"server":"s","local_enabled":{"etcat":false}})";
  struct Case {
    const char* name;
    std::function<void()> make;
    Error want;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, {}},
      {"exactly 512 KiB", [&] { writeRaw(path, padded(small, 524288)); }, {}},
      {"one byte more", [&] { writeRaw(path, padded(small, 524289)); }, ErrPluginStateUnsafe},
      {"a link",
       [&] {
         writeRaw(folder / "real.json", small);
         fs::create_symlink(folder / "real.json", path);
       },
       ErrPluginStateUnsafe},
      {"a folder", [&] { fs::create_directory(path); }, ErrPluginStateUnsafe},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ErrPluginStateUnsafe},
      {"damaged", [&] { writeRaw(path, "{\"server\":\"s\",\"local"); }, ErrPluginStateInvalid},
  };
  for (const auto& c : cases) {
    (void)RemoveAll(path);
    (void)RemoveAll(folder / "real.json");
    c.make();
    auto st = ReadTransportPluginSavedState(*trust, path);
    if (c.want) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(errorText(st.error()), errorText(c.want)) << c.name;
    } else {
      ASSERT_TRUE(st) << c.name << ": " << errorText(st.error());
      if (fs::exists(path)) {
        ASSERT_TRUE(st->has_value()) << c.name;
        EXPECT_FALSE((*st)->local_enabled.at("etcat")) << c.name;
      } else {
        EXPECT_FALSE(st->has_value()) << c.name;
      }
    }
  }
}

TEST(PluginState, SaveReplacesWholeAndLeavesNoTemporaryFile) {
  pelorvane::testing::TempDir dir;
  auto trust = platform::DefaultFileTrust();
  const fs::path path = dir.path() / "plugins" / "state.json";
  TransportPluginSavedState st;
  st.server = "s";
  st.local_enabled["etcat"] = true;
  ASSERT_TRUE(WriteTransportPluginSavedState(*trust, path, st));  // the folder is made
  EXPECT_EQ((fs::status(path.parent_path()).permissions() & fs::perms::all), fs::perms::owner_all);

  for (const char* failing : {"create", "write", "sync", "rename"}) {
    TransportPluginSavedState other = st;
    other.local_enabled["etcat"] = false;
    auto res = WriteTransportPluginSavedState(*trust, path, other, [&](std::string_view step) -> Status {
      if (step == failing) return Fail(Error::New("injected"));
      return Ok();
    });
    ASSERT_FALSE(res) << failing;
    EXPECT_EQ(errorText(res.error()), errorText(ErrPluginStateNotSaved)) << failing;
    auto back = ReadTransportPluginSavedState(*trust, path);
    ASSERT_TRUE(back && back->has_value()) << failing;
    EXPECT_TRUE((*back)->local_enabled.at("etcat")) << failing;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << failing;
  }

  // A folder that fails the trusted-path check.
  const fs::path linked = dir.path() / "linked";
  fs::create_directory_symlink(path.parent_path(), linked);
  EXPECT_EQ(errorText(WriteTransportPluginSavedState(*trust, linked / "state.json", st).error()),
            errorText(ErrPluginStateDirUnsafe));
}

}  // namespace
}  // namespace pelorvane::core
