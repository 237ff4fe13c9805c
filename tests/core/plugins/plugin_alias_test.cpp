// Protected copies of plugin programs over real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "core/plugins/plugin_alias.h"
#include "platform/file_trust.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Drives TransportPluginAliases against real files, with a fake trust object in place of the
// system's account checks. The fixture writes a small script and config() describes it by path and
// digest. The tests then acquire leases and compare the path, Records() and the folder contents
// before and after release(). Two further tests call the folder check directly and reach the
// aliases through a manager.
const fs::path kEtName = fs::path(u8"Pelorvane-et-加速组件.exe");

// Success becomes an empty string, so the case table can write "" for an accepted folder.
std::string msg(const Status& s) { return s ? std::string() : s.error().Message(); }

// Counts direct children only. A missing folder throws, so call it only where the folder must
// exist.
size_t entriesIn(const fs::path& d) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(d); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class PluginAlias : public ::testing::Test {
 public:
  void SetUp() override {
    // The ownership cases chown folders to another user, which needs root. A failure here is
    // fatal, so the test body does not run.
    ASSERT_EQ(::geteuid(), 0u);
    prog_ = dir_ / "install" / "etcat";
    WriteText(prog_, content_);
    ::chmod(prog_.c_str(), 0755);
    root_ = dir_ / "cache";
    trust_ = std::make_shared<platform::FakeFileTrust>();
  }

  // The digest comes from content_, not from the file at exe. A test that passes another path must
  // write the same bytes there, or the digest will not match.
  TransportPluginConfig config(const fs::path& exe) const {
    TransportPluginConfig c;
    c.ID = "etcat";
    c.Enabled = true;
    c.Executable = exe.string();
    c.SHA256 = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content_.data()), content_.size()));
    c.Version = "0.1.0";
    return c;
  }

  // The install path is not part of this folder's name, only the digest is, so equal programs from
  // different places map to the same folder. Nothing is created here.
  fs::path digestFolder() const { return root_ / "etcat-cli-v1" / config(prog_).SHA256; }

  TempDir dir_;
  std::string content_ = "#!/bin/sh\necho etcat\n";
  fs::path prog_, root_;
  std::shared_ptr<platform::FakeFileTrust> trust_;
};

TEST_F(PluginAlias, ConcurrentAcquiresShareOneCopyRemovedAfterLastRelease) {
  TransportPluginAliases aliases("", trust_);  // no cache root: a fresh folder
  const auto cfg = config(prog_);
  // launch::async forces two threads. A deferred call would run inside get(), and the two acquires
  // would then follow one another.
  auto a = std::async(std::launch::async, [&] { return aliases.Acquire(Context::Background(), cfg); });
  auto b = std::async(std::launch::async, [&] { return aliases.Acquire(Context::Background(), cfg); });
  auto la = a.get(), lb = b.get();
  ASSERT_TRUE(la) << la.error().Message();
  ASSERT_TRUE(lb) << lb.error().Message();
  EXPECT_EQ(la->path, lb->path);
  EXPECT_EQ(fs::path(la->path).filename(), kEtName);
  EXPECT_TRUE(la->program && lb->program);
  // Two leases, one record: the count is of shared copies, not of holders.
  EXPECT_EQ(aliases.Records(), 1u);
  // Taken now because the folder is checked again after the last release has removed it.
  const fs::path folder = fs::path(la->path).parent_path();
  EXPECT_EQ(entriesIn(folder), 1u) << "one copy, no temporary file";
  EXPECT_EQ(ReadText(la->path), content_);

  // Two holders less one leaves one. If the repeated call below also counted, the total would
  // reach zero and the copy would vanish while lb still uses it.
  la->release();
  la->release();  // a repeat does nothing
  EXPECT_TRUE(fs::exists(la->path));
  EXPECT_EQ(aliases.Records(), 1u);
  lb->release();
  // Without a cache root the folder goes as well as the copy; with a root, the copy stays.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(aliases.Records(), 0u);
}

TEST_F(PluginAlias, CachedCopyIsKeptReusedAndARevisedOneRefusedAndLeft) {
  TransportPluginAliases aliases(root_, trust_);
  const auto cfg = config(prog_);
  auto first = aliases.Acquire(Context::Background(), cfg);
  ASSERT_TRUE(first) << first.error().Message();
  const fs::path copy = digestFolder() / kEtName;
  EXPECT_EQ(first->path, copy.string());
  first->release();
  EXPECT_TRUE(fs::exists(copy)) << "a cached copy outlives its record";
  EXPECT_EQ(entriesIn(digestFolder()), 1u);

  auto again = aliases.Acquire(Context::Background(), cfg);
  ASSERT_TRUE(again) << again.error().Message();
  again->release();

  // The folder is still named after the old digest while the file now holds other bytes, so reuse
  // has to check the content and not just find the file.
  WriteText(copy, "#!/bin/sh\necho changed\n");
  auto changed = aliases.Acquire(Context::Background(), cfg);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "transport plugin cached executable failed integrity validation");
  // The altered file is neither repaired nor deleted, and the failed acquire leaves no record
  // behind.
  EXPECT_EQ(ReadText(copy), "#!/bin/sh\necho changed\n");
  EXPECT_EQ(aliases.Records(), 0u);
}

TEST_F(PluginAlias, TwoInstallPathsShareOneCacheFolder) {
  const fs::path other = dir_ / "install2" / "etcat";
  WriteText(other, content_);
  ::chmod(other.c_str(), 0755);
  TransportPluginAliases aliases(root_, trust_);
  auto a = aliases.Acquire(Context::Background(), config(prog_));
  auto b = aliases.Acquire(Context::Background(), config(other));
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Records differ by install path although the digest is equal: two records, one path, one file
  // on disk.
  EXPECT_EQ(aliases.Records(), 2u);
  EXPECT_EQ(a->path, b->path);
  EXPECT_EQ(entriesIn(digestFolder()), 1u);
  a->release();
  b->release();
}

TEST_F(PluginAlias, StreamProgramsAndTheBuiltinAreNotCopied) {
  TransportPluginAliases aliases(root_, trust_);
  auto cfg = config(prog_);
  // With this runtime the lease points at the installed program itself instead of a copy.
  cfg.ID = "relaykit";
  cfg.Runtime = "pelorvane-stream-v1";
  cfg.Version = "1.0";
  auto lease = aliases.Acquire(Context::Background(), cfg);
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(lease->path, prog_.string());
  EXPECT_TRUE(lease->program) << "the checked descriptor is handed on";
  // SetUp only names root_, so its absence shows that not even the cache folder was made.
  EXPECT_FALSE(fs::exists(root_));
  lease->release();
  // Swaps one hex digit for a different one: a leading '0' becomes '1', anything else becomes '0'.
  // The digest keeps its length and form but cannot match, which shows the check also runs when no
  // copy is made.
  cfg.SHA256.replace(0, 1, cfg.SHA256[0] == '0' ? "1" : "0");
  auto bad = aliases.Acquire(Context::Background(), cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "transport plugin executable SHA256 mismatch");
}

TEST_F(PluginAlias, CacheFolderRules) {
  const fs::path d = dir_ / "cachedir";
  struct Case {
    std::string name;
    std::function<bool(PluginAlias&)> setup;  // false: skip (no access lists here)
    // The exact message expected, or empty when the folder must be accepted.
    std::string want;
  };
  // In the one-line set-ups the comma operator drops the result of create_directory, so the chmod
  // or chown alone decides whether set-up worked.
  const std::vector<Case> cases = {
      {"made owner-only", [](auto&) { return true; }, ""},
      {"an existing owner-only folder", [&](auto&) { return fs::create_directory(d), ::chmod(d.c_str(), 0700) == 0; }, ""},
      {"a group bit", [&](auto&) { return fs::create_directory(d), ::chmod(d.c_str(), 0750) == 0; },
       "transport plugin cache permits an unrelated principal"},
      {"a foreign owner as a system account",
       [&](auto&) { return fs::create_directory(d), ::chown(d.c_str(), 1234, 0) == 0; },
       "transport plugin service path has an untrusted owner"},
      {"a foreign owner as an ordinary user",
       [&](auto& t) {
         // The owner is 1234 as in the case before; only the caller's identity changes, and with
         // it the expected message.
         t.trust_->identity = Result<uint32_t>(1000u);
         t.trust_->systemAccount = false;
         return fs::create_directory(d), ::chown(d.c_str(), 1234, 0) == 0;
       },
       "transport plugin cache has an untrusted owner"},
      {"a default access list",
       [&](auto&) {
         // Sets the mode explicitly, since the umask shapes a new folder's mode. With 0700 in
         // place, the refusal must come from the access list.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         const char b[] = {2, 0, 0, 0, 1, 0, 7, 0, -1, -1, -1, -1, 4, 0, 0, 0, -1, -1, -1, -1, 32, 0, 0, 0, -1, -1, -1, -1};
         // A default list governs what new entries inherit, so the folder's own mode bits do not
         // reveal it.
         return ::setxattr(d.c_str(), "system.posix_acl_default", b, sizeof b, 0) == 0;
       },
       "transport plugin cache permissions are inherited"},
      {"a named entry",
       [&](auto&) {
         fs::create_directory(d);
         const char b[] = {2, 0, 0, 0, 1, 0, 7, 0, -1, -1, -1, -1, 2, 0, 5, 0, -46, 4, 0, 0, 4, 0, 0, 0, -1, -1, -1, -1,
                           16, 0, 5, 0, -1, -1, -1, -1, 32, 0, 0, 0, -1, -1, -1, -1};
         // This attribute holds the list for the folder itself, unlike the default list above. The
         // call fails on file systems without access lists.
         return ::setxattr(d.c_str(), "system.posix_acl_access", b, sizeof b, 0) == 0;
       },
       "transport plugin cache permits an unrelated principal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so modes, owners and lists from the previous one cannot
    // leak in. Removing a missing path is not an error.
    fs::remove_all(d);
    // Must come before the set-up, which may change this object; a fresh one drops the identity
    // set by the ordinary-user case.
    trust_ = std::make_shared<platform::FakeFileTrust>();
    if (!c.setup(*this)) {
      ADD_FAILURE() << "set-up failed: " << std::strerror(errno);
      continue;
    }
    EXPECT_EQ(msg(ensureCachedPluginDirectory(*trust_, d)), c.want);
  }
}

TEST_F(PluginAlias, UnsafeDigestFolderFailsTheStart) {
  TransportPluginAliases aliases(root_, trust_);
  const auto cfg = config(prog_);
  auto first = aliases.Acquire(Context::Background(), cfg);
  ASSERT_TRUE(first) << first.error().Message();
  first->release();
  // Opens the folder to its group after a good first run, so the second acquire meets an existing
  // but unsuitable folder and must fail rather than reuse the copy.
  ASSERT_EQ(::chmod(digestFolder().c_str(), 0770), 0);
  auto lease = aliases.Acquire(Context::Background(), cfg);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Message(), "transport plugin executable cache is unsafe");

  // Construction accepts the relative root; the refusal comes from Acquire.
  TransportPluginAliases relative("cache", trust_);
  auto rel = relative.Acquire(Context::Background(), cfg);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "transport plugin executable cache must use an absolute path");
}

TEST_F(PluginAlias, WaiterBoundedByItsContext) {
  // A waiter whose context has ended gets that error and gives its
  // reference back; the preparer's copy is unaffected.
  TransportPluginAliases aliases(root_, trust_);
  const auto cfg = config(prog_);
  auto held = aliases.Acquire(Context::Background(), cfg);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so the result does not depend on timing.
  cancel();
  auto waiter = aliases.Acquire(ctx, cfg);
  ASSERT_FALSE(waiter);
  EXPECT_EQ(aliases.Records(), 1u);
  held->release();
  // Had the failed waiter kept its reference, one record would remain here after the holder's
  // release.
  EXPECT_EQ(aliases.Records(), 0u);
}

}  // namespace
}  // namespace pelorvane::core

#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {
namespace {

TEST_F(PluginAlias, ManagerCopiesBelowItsExecutableRoot) {
  TransportPluginManagerOptions o;
  // Runs the real executable check, so the script on disk has to match its configured digest.
  o.programCheck = [](const Context& c, const TransportPluginConfig& cfg) {
    return validateTransportPluginExecutable(c, cfg);
  };
  o.fileTrust = trust_;
  // The plugin list is empty: the lease is built from the config passed in, not from a registered
  // plugin.
  TransportPluginManager m({}, root_.string(), std::move(o));
  auto lease = m.acquireTransportPluginAlias(Context::Background(), config(prog_));
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_EQ(lease->path, (digestFolder() / kEtName).string());
  lease->release();
  ASSERT_TRUE(m.Close());
}

}  // namespace
}  // namespace pelorvane::core
