#include "app/storage_path.h"

#include <gtest/gtest.h>

#include "core/installroot/paths.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

TEST(StoragePathTest, ResolveTable) {
  auto paths = core::installroot::NewPaths("/opt/pv");
  struct Case {
    const char* rule;
    bool withLayout;
    const char* configured;
    const char* want;
  };
  const Case cases[] = {
      {"blank with layout: files folder", true, "  ", "/opt/pv/data"},
      {"blank without layout: data beside the executable", false, "", "/exe/data"},
      {"dot without layout: the executable's folder", false, ".", "/exe"},
      {"relative joined to the root", true, "inbox/../recv", "/opt/pv/recv"},
      {"relative joined to the executable's folder", false, " recv/ ", "/exe/recv"},
      {"absolute cleaned", true, "/home/u//files/./x/", "/home/u/files/x"},
      {"hidden folder refused", true, "/opt/pv/.pelorvane/bin", "/opt/pv/data"},
      {"hidden folder itself refused", true, ".pelorvane", "/opt/pv/data"},
      {"escape back into the hidden folder refused", true, "data/../.pelorvane", "/opt/pv/data"},
      {"root itself allowed", true, "/opt/pv", "/opt/pv"},
      {"hidden folder allowed without layout", false, "/opt/pv/.pelorvane", "/opt/pv/.pelorvane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveStoragePath(c.withLayout ? &paths : nullptr, "/exe", c.configured), fs::path(c.want)) << c.rule;
  }
}

TEST(StoragePathTest, ValidateSelection) {
  auto paths = core::installroot::NewPaths("/opt/pv");
  auto inside = ValidateStorageSelection(&paths, "/exe", "/opt/pv/.pelorvane/runtime");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(errors::Is(inside.error(), ErrStorageInsideInstall));
  EXPECT_EQ(inside.error().Message(), "请选择软件内部目录之外的保存位置");
  auto ok = ValidateStorageSelection(&paths, "/exe", " /home/u/下载/ ");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, fs::path("/home/u/下载"));
  auto rel = ValidateStorageSelection(nullptr, "/exe", "x/y");
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, fs::path("/exe/x/y"));
}

}  // namespace
}  // namespace pelorvane::app
