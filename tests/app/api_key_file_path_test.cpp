// The API key's file stays in an installation's hidden folder whatever the
// storage folder is; only without an installation does it lie there.
#include <gtest/gtest.h>

#include "app/account/app_account.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

TEST(APIKeyFilePath, InstallationFirstThenTheStorageFolder) {
  core::installroot::Paths install;
  install.Root = "/opt/pv";
  install.HiddenDir = "/opt/pv/.pelorvane";
  core::installroot::Paths bare; // found, but without a hidden folder
  bare.Root = "/opt/pv";
  struct Case {
    const char *name;
    std::optional<core::installroot::Paths> install;
    fs::path storage, want;
  };
  const Case cases[] = {
      {"installation", install, "/home/u/Downloads",
       "/opt/pv/.pelorvane/auth/conf.ini"},
      {"installation, storage moved", install, "/mnt/other",
       "/opt/pv/.pelorvane/auth/conf.ini"},
      {"installation without hidden folder", bare, "/home/u/Downloads",
       "/home/u/Downloads/conf.ini"},
      {"no installation", std::nullopt, "/home/u/Downloads",
       "/home/u/Downloads/conf.ini"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(APIKeyFilePath(c.install, c.storage), c.want) << c.name;
}

} // namespace
} // namespace pelorvane::app
