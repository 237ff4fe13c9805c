// Trusted paths, trusted folders and the executable check over real folders
// (the tests run as root; chown makes foreign owners, the fake identity
// reaches the ordinary-user rules).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "core/plugins/plugin_file_trust.h"
#include "platform/file_trust.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Two different user IDs, neither of them root: files given to kForeign stay foreign to a process
// that poses as kOrdinary.
constexpr uint32_t kForeign = 1234;
constexpr uint32_t kOrdinary = 1000;

// Builds the value Linux keeps in the access list attribute: a 32-bit version, 2, then 8 bytes per
// entry, all little-endian. {0x02, 6, 77} becomes 02 00 06 00 4d 00 00 00.
std::string aclBytes(std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string b;
  auto put32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(char(v >> (8 * i))); };
  auto put16 = [&](uint16_t v) { b.push_back(char(v)); b.push_back(char(v >> 8)); };
  put32(2);
  for (auto [tag, perm, id] : entries) {
    put16(tag);
    put16(perm);
    put32(id);
  }
  return b;
}

// user::rwx, user:<id>:<perm>, group::r-x, mask::rwx, other::r-x
bool setNamedUserAcl(const fs::path& p, uint32_t id, uint16_t perm, uint16_t tag = 0x02) {
  // Entries without a named user or group carry 0xffffffff as their ID. The mask is rwx so that it
  // does not narrow perm, and the named entry has the effect the test asks for.
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> e = {
      {0x01, 7, 0xffffffff}, {tag, perm, id}, {0x04, 5, 0xffffffff}, {0x10, 7, 0xffffffff}, {0x20, 5, 0xffffffff}};
  // With tag 0x08 the list starts as 0x01, 0x08, 0x04, so it would be out of order without the
  // sort.
  std::sort(e.begin(), e.end());  // the kernel wants the entries in tag order
  auto b = aclBytes(e);
  // False when the file system has no access lists; callers use this to skip.
  return ::setxattr(p.c_str(), "system.posix_acl_access", b.data(), b.size(), 0) == 0;
}

// Success becomes an empty string, so the tables below can write "passes" as "".
std::string msg(const Status& s) { return s ? std::string() : s.error().Message(); }

// Lays out one small tree for each test: plug/prog as a real program, link as a second way into
// plug, and proglink as a second name for prog. The fake reports the real owners and modes except
// where a test overrides them, and starts out as a system account.
class PluginFileTrust : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "these tests make foreign owners with chown";
    plug_ = dir_ / "plug";
    prog_ = plug_ / "prog";
    WriteText(prog_, "#!/bin/sh\nexit 0\n");
    ::chmod(plug_.c_str(), 0755);
    ::chmod(prog_.c_str(), 0755);
    // One link stands for a parent folder and one for the last element, since a path must be
    // refused in both places.
    fs::create_directory_symlink(plug_, dir_ / "link");
    fs::create_symlink(prog_, plug_ / "proglink");
    trust_ = std::make_shared<platform::FakeFileTrust>();
  }

  // Call this after a fresh fake is made, because a new one starts as a system account again.
  void ordinaryUser() {
    trust_->identity = Result<uint32_t>(kOrdinary);
    trust_->systemAccount = false;
  }

  TempDir dir_;
  fs::path plug_, prog_;
  std::shared_ptr<platform::FakeFileTrust> trust_;
};

// The check walks the whole path, parents included, and is stricter for a system account: there
// each element needs a trusted owner and may not be writable by others.
TEST_F(PluginFileTrust, TrustedPathTable) {
  struct Case {
    std::string name;
    // Changes the tree or the fake, then returns the path to check.
    std::function<fs::path(PluginFileTrust&)> setup;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"plain program below the temporary folder", [](auto& t) { return t.prog_; }, ""},
      {"redundant elements are cleaned", [](auto& t) { return t.plug_ / "." / ".." / "plug" / "prog"; }, ""},
      {"link in a parent", [](auto& t) { return t.dir_ / "link" / "prog"; }, "unsafe transport plugin path"},
      {"link as the entry", [](auto& t) { return t.plug_ / "proglink"; }, "unsafe transport plugin path"},
      {"missing entry", [](auto& t) { return t.plug_ / "absent"; }, "unsafe transport plugin path"},
      {"status of a parent fails",
       [](auto& t) {
         // Only the parent fails here, while the path asked about is the program, so parents are
         // looked at too.
         t.trust_->failingStatus.insert(t.plug_);
         return t.prog_;
       },
       "unsafe transport plugin path"},
      {"group-writable parent as a system account",
       [](auto& t) {
         ::chmod(t.plug_.c_str(), 0775);
         return t.prog_;
       },
       "transport plugin service path is user-writable"},
      {"other-writable program as a system account",
       [](auto& t) {
         ::chmod(t.prog_.c_str(), 0757);
         return t.prog_;
       },
       "transport plugin service path is user-writable"},
      {"group-writable parent as an ordinary user",
       [](auto& t) {
         ::chmod(t.plug_.c_str(), 0777);
         // The folder is open to everybody, yet an ordinary user may start a program from it. The
         // same kind of folder is refused for a system account above.
         t.ordinaryUser();
         return t.prog_;
       },
       ""},
      {"foreign owner as a system account",
       [](auto& t) {
         EXPECT_EQ(::chown(t.plug_.c_str(), kForeign, kForeign), 0);
         return t.prog_;
       },
       "transport plugin service path has an untrusted owner"},
      {"own uid is a trusted owner",
       [](auto& t) {
         EXPECT_EQ(::chown(t.plug_.c_str(), kForeign, kForeign), 0);
         // Owner and running user are both 1234 and the strict rules stay on, so the path passes
         // because the user's own ID is trusted beside root.
         t.trust_->identity = Result<uint32_t>(kForeign);
         t.trust_->systemAccount = true;
         return t.prog_;
       },
       ""},
      {"faked foreign owner",
       [](auto& t) {
         // Puts the foreign owner two levels above the program, without changing the real folder.
         t.trust_->owners[t.dir_.path()] = kForeign;
         return t.prog_;
       },
       "transport plugin service path has an untrusted owner"},
      {"root-owned sticky folder passes",
       [](auto& t) {
         ::chmod(t.plug_.c_str(), 01777);
         return t.prog_;
       },
       ""},
      {"foreign-owned sticky folder",
       [](auto& t) {
         ::chmod(t.plug_.c_str(), 01777);
         // The sticky bit makes up for the open mode only under a trusted owner; the case before
         // has the same mode with root as owner and passes.
         EXPECT_EQ(::chown(t.plug_.c_str(), kForeign, 0), 0);
         return t.prog_;
       },
       "transport plugin service path has an untrusted owner"},
      {"permissions cannot be read",
       [](auto& t) {
         // A failed permission read has its own message, unlike the failed status read above, and
         // is refused as well.
         t.trust_->failingSecurity.insert(t.plug_);
         return t.prog_;
       },
       "transport plugin service permissions unavailable"},
      {"identity cannot be read",
       [](auto& t) {
         t.trust_->identity = Result<uint32_t>(Fail("no token"));
         return t.prog_;
       },
       "transport plugin execution identity unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(plug_.c_str(), 0755);
    ::chmod(prog_.c_str(), 0755);
    // Setups change the real tree, so mode and owner are put back in each round. The new fake
    // drops the overrides of the round before.
    ASSERT_EQ(::chown(plug_.c_str(), 0, 0), 0);
    trust_ = std::make_shared<platform::FakeFileTrust>();
    const fs::path p = c.setup(*this);
    EXPECT_EQ(msg(validatePluginPath(*trust_, p)), c.want);
  }
  EXPECT_TRUE(pluginPathReparsePoint(*trust_, plug_ / "proglink"));
  // A path that cannot be looked up is answered like a link, so callers refuse it.
  EXPECT_TRUE(pluginPathReparsePoint(*trust_, plug_ / "absent"));
  EXPECT_FALSE(pluginPathReparsePoint(*trust_, prog_));
}

// Write access granted through an access list counts like a mode bit. The 2 in perm decides: 5
// (read and execute) passes, 7 and 6 do not, unless the named user is root.
TEST_F(PluginFileTrust, AccessListEntries) {
  // Doubles as a probe for access list support. The list it sets is replaced by the first case
  // that sets its own.
  if (!setNamedUserAcl(plug_, kForeign, 5)) GTEST_SKIP() << "no access control lists on this file system";
  struct Case {
    std::string name;
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"read and execute for another user", 0x02, 5, kForeign, ""},
      {"write for another user", 0x02, 7, kForeign, "transport plugin service path is user-writable"},
      {"write for root", 0x02, 7, 0, ""},
      {"write for a group", 0x08, 6, kForeign, "transport plugin service path is user-writable"},
      {"unknown entry kind", 0x40, 4, kForeign, "transport plugin service permissions are unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(plug_.c_str(), 0755);
    if (c.tag == 0x40) {
      // The kernel refuses an unknown tag; the descriptor check sees it.
      platform::TrustSecurity sec;
      // Root as owner and mode 0755 leave the access entry as the only possible reason. It grants
      // read alone, so an unknown kind is refused whatever it permits.
      sec.owner = 0;
      sec.mode = S_IFDIR | 0755;
      sec.access = {{platform::TrustAclEntry::Tag::Unknown, kForeign, 4}};
      EXPECT_EQ(msg(validatePluginServiceDescriptor(sec, 0)), c.want);
      continue;
    }
    ASSERT_TRUE(setNamedUserAcl(plug_, c.id, c.perm, c.tag));
    EXPECT_EQ(msg(validatePluginPath(*trust_, prog_)), c.want);
  }
}

// Accepted are an empty value, read as no entries, and a version 2 header followed by whole
// entries. A cut header, version 1, one trailing byte and 1025 entries are each refused.
TEST(PosixAcl, ParseBounds) {
  EXPECT_TRUE(platform::ParsePosixAcl("")->empty());
  // The length is given because the bytes contain zeros, at which a plain literal would end.
  EXPECT_FALSE(platform::ParsePosixAcl(std::string("\x02\x00\x00", 3)));
  EXPECT_FALSE(platform::ParsePosixAcl(std::string("\x01\x00\x00\x00", 4)));
  EXPECT_FALSE(platform::ParsePosixAcl(aclBytes({{0x01, 7, 0}}) + "x"));
  std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> many(1025, {0x02, 4, 1});
  EXPECT_FALSE(platform::ParsePosixAcl(aclBytes(many)));
  auto one = platform::ParsePosixAcl(aclBytes({{0x02, 6, 77}}));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].tag, platform::TrustAclEntry::Tag::User);
  EXPECT_EQ((*one)[0].id, 77u);
  EXPECT_EQ((*one)[0].perm, 6);
}

// Missing folders are made one after another, and a refusal has to come before anything is
// created.
TEST_F(PluginFileTrust, EnsureDirectoryTable) {
  WriteText(dir_ / "file", "x");
  struct Case {
    std::string name;
    fs::path path;
    std::function<void(PluginFileTrust&)> setup;
    std::string want;  // empty: passes; otherwise a prefix of the error
    // Whether a folder stands at the path afterwards. For a refused path this proves that nothing
    // was made on the way to the error.
    bool created;
  };
  const std::vector<Case> cases = {
      {"missing parents are made", dir_ / "a" / "b" / "c", nullptr, "", true},
      {"an existing folder", plug_, nullptr, "", true},
      {"below a link", dir_ / "link" / "new", nullptr, "unsafe transport plugin path", false},
      {"below a group-writable folder",
       plug_ / "new",
       [](auto& t) { ::chmod(t.plug_.c_str(), 0775); },
       "transport plugin service path is user-writable", false},
      {"a status error passes through",
       dir_ / "x" / "y",
       [](auto& t) { t.trust_->failingStatus.insert(t.dir_ / "x"); },
       "lstat " + (dir_ / "x").string(), false},
      {"a file in the way", dir_ / "file" / "sub", nullptr, "lstat " + (dir_ / "file" / "sub").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(plug_.c_str(), 0755);
    // The overrides are dropped in each round, but folders made earlier stay; the check after the
    // loop relies on those of the first case.
    trust_ = std::make_shared<platform::FakeFileTrust>();
    if (c.setup) c.setup(*this);
    const std::string got = msg(ensurePluginDirectory(*trust_, c.path));
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Only the start is compared, because the system's own error text follows it.
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
    EXPECT_EQ(fs::is_directory(c.path), c.created);
  }
  struct stat st {};
  // Looks at b, a parent that was made on the way to c, so private mode 0700 holds for
  // intermediate folders too.
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Adds a valid configuration for prog and a context with a fake clock, so a test can spoil one
// thing at a time and set an expiry to the exact second.
class PluginExecutableCheck : public PluginFileTrust {
 public:
  void SetUp() override {
    // Has to run first, as it creates the program that config() describes.
    PluginFileTrust::SetUp();
    clock_ = std::make_shared<FakeClock>();
    ctx_ = Context::WithClock(clock_);
  }

  // Returns a new copy that passes the check as it stands. The digest is computed from content_,
  // not read from the file.
  TransportPluginConfig config() const {
    TransportPluginConfig c;
    c.ID = "etcat";
    c.Enabled = true;
    c.Executable = prog_.string();
    c.SHA256 = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content_.data()), content_.size()));
    c.Version = "0.1.0";
    return c;
  }

  std::string check(const TransportPluginConfig& c) { return msg(validateTransportPluginExecutable(ctx_, c, *trust_)); }

  // Must equal the text the base SetUp writes to prog, or the digest would not match in any test.
  std::string content_ = "#!/bin/sh\nexit 0\n";
  std::shared_ptr<FakeClock> clock_;
  Context ctx_;
};

// Each case breaks one condition of a passing configuration, so the message names the condition
// that failed.
TEST_F(PluginExecutableCheck, Table) {
  const int64_t now = clock_->UnixSeconds();
  fs::create_directory(plug_ / "folder");
  // Opening a pipe for reading normally blocks until a writer appears. None does here, so the
  // check has to refuse it without hanging.
  ASSERT_EQ(::mkfifo((plug_ / "fifo").c_str(), 0644), 0);
  WriteText(plug_ / "empty", "");
  {
    // ftruncate sets the length without writing data, so a file one byte over the limit costs
    // almost no disk space. The braces close it before the checks run.
    UniqueFd big(::open((plug_ / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
    ASSERT_TRUE(big);
    ASSERT_EQ(::ftruncate(big.get(), off_t(kMaxTransportPluginExecutableBytes) + 1), 0);
  }
  struct Case {
    std::string name;
    std::function<void(TransportPluginConfig&, PluginExecutableCheck&)> change;
    std::string want;
  };
  // An expiry counts from its own second on: now is expired, now + 1 is not, and -5 means that
  // there is none. Path, file type and digest problems each have their own message.
  const std::vector<Case> cases = {
      {"valid", nullptr, ""},
      {"upper-case digest",
       [](auto& c, auto&) {
         // Digests are compared without regard to case.
         for (auto& ch : c.SHA256) ch = char(std::toupper(static_cast<unsigned char>(ch)));
       },
       ""},
      {"trust expires now", [now](auto& c, auto&) { c.TrustExpiresAt = now; }, "transport plugin release has expired"},
      {"trust expires next second", [now](auto& c, auto&) { c.TrustExpiresAt = now + 1; }, ""},
      {"negative expiry is no expiry", [](auto& c, auto&) { c.TrustExpiresAt = -5; }, ""},
      {"unsupported version", [](auto& c, auto&) { c.Version = "0.2.0"; }, "unsupported transport plugin version"},
      {"short digest", [](auto& c, auto&) { c.SHA256.pop_back(); }, "transport plugin executable SHA256 is required"},
      {"non-hex digest", [](auto& c, auto&) { c.SHA256[0] = 'g'; }, "transport plugin executable SHA256 is required"},
      {"relative path", [](auto& c, auto&) { c.Executable = "plug/prog"; },
       "transport plugin executable must use an absolute path"},
      {"link in a parent", [](auto& c, auto& t) { c.Executable = (t.dir_ / "link" / "prog").string(); },
       "transport plugin executable path is not trusted"},
      {"program is a link", [](auto& c, auto& t) { c.Executable = (t.plug_ / "proglink").string(); },
       "transport plugin executable path is not trusted"},
      {"folder", [](auto& c, auto& t) { c.Executable = (t.plug_ / "folder").string(); },
       "transport plugin executable is not a bounded regular file"},
      {"pipe", [](auto& c, auto& t) { c.Executable = (t.plug_ / "fifo").string(); },
       "transport plugin executable is not a bounded regular file"},
      {"empty program", [](auto& c, auto& t) { c.Executable = (t.plug_ / "empty").string(); },
       "transport plugin executable is not a bounded regular file"},
      {"536,870,913 bytes", [](auto& c, auto& t) { c.Executable = (t.plug_ / "big").string(); },
       "transport plugin executable is not a bounded regular file"},
      {"digest mismatch", [](auto& c, auto&) { c.SHA256.replace(0, 1, c.SHA256[0] == '0' ? "1" : "0"); },
       "transport plugin executable SHA256 mismatch"},
      {"foreign-owned program as an ordinary user",
       [](auto&, auto& t) {
         // 1234 is neither root nor the posing user 1000, so even the milder rules for ordinary
         // users refuse the program.
         EXPECT_EQ(::chown(t.prog_.c_str(), kForeign, kForeign), 0);
         t.ordinaryUser();
       },
       "transport plugin executable path is not trusted"},
      {"group-writable program as an ordinary user",
       [](auto&, auto& t) {
         ::chmod(t.prog_.c_str(), 0775);
         t.ordinaryUser();
       },
       "transport plugin executable path is not trusted"},
      {"root-owned program in a world-writable folder as an ordinary user",
       [](auto&, auto& t) {
         ::chmod(t.plug_.c_str(), 0777);
         // For an ordinary user the program's own owner and mode decide; the open folder around it
         // does not.
         t.ordinaryUser();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(plug_.c_str(), 0755);
    ::chmod(prog_.c_str(), 0755);
    ASSERT_EQ(::chown(prog_.c_str(), 0, 0), 0);
    trust_ = std::make_shared<platform::FakeFileTrust>();
    // Built anew in each round, so a change made by one case does not reach the next. A case with
    // a null change runs it as it is.
    auto cfg = config();
    if (c.change) c.change(cfg, *this);
    EXPECT_EQ(check(cfg), c.want);
  }
}

// Configuration and file are both valid, so the cancelled context alone can cause the error.
TEST_F(PluginExecutableCheck, CancelledContextStopsHashing) {
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_EQ(msg(validateTransportPluginExecutable(ctx, config(), *trust_)),
            "transport plugin integrity validation timed out or cancelled");
}

// A built-in transport has no program file. What counts instead is its ID, its exact version and
// at least one usable relay node, and failing any of these gives the same message.
TEST_F(PluginExecutableCheck, BuiltinTransport) {
  const int64_t now = clock_->UnixSeconds();
  auto pem = pelorvane::testing::MakeSelfSignedCertificate({"relay.test"}, {"10.1.2.3"}, now - 3600, now + 86400);
  ASSERT_TRUE(pem);
  WriteText(dir_ / "node.pem", *pem);
  TransportPluginRelayConfig node;
  node.NodeID = "node-1";
  node.GatewayURL = "https://relay.test:8443";
  node.CertificateFile = (dir_ / "node.pem").string();
  node.DERPAddress = "10.1.2.3:3478";
  TransportPluginConfig c;
  c.ID = "tailcat";
  c.Builtin = true;
  c.Version = "0.7.0";
  EXPECT_EQ(check(c), "built-in transport configuration is unavailable") << "no relay node";
  c.Version = "v0.7.0";
  EXPECT_EQ(check(c), "built-in transport configuration is unavailable");
  c.Relays = {node};
  // With a node present the "v" prefix is the only thing wrong, so the version has to match
  // exactly.
  EXPECT_EQ(check(c), "built-in transport configuration is unavailable") << "v0.7.0 with a node";
  c.Version = "0.7.0";
  EXPECT_EQ(check(c), "") << "no program file is looked at";
  auto [ended, cancel] = WithCancel(ctx_);
  cancel();
  // Without hashing to interrupt, cancellation comes back under its plain message, not the
  // integrity one.
  EXPECT_EQ(msg(validateTransportPluginExecutable(ended, c, *trust_)), ErrCanceled.Message());
  // 0.1.0 is accepted for etcat as an external program, so it is the ID that has no built-in form.
  c.ID = "etcat";
  c.Version = "0.1.0";
  EXPECT_EQ(check(c), "built-in transport configuration is unavailable");
}

// The check hands back the open file it hashed. Starting from that descriptor, not from the path,
// ties what runs to what was checked.
TEST_F(PluginExecutableCheck, StartedDescriptorIsTheCheckedFile) {
  auto cfg = config();
  auto verified = openVerifiedTransportPluginExecutable(ctx_, cfg, *trust_);
  ASSERT_TRUE(verified) << verified.error().Message();
  ASSERT_TRUE(verified->fd);
  EXPECT_EQ(verified->size, content_.size());

  // Another program renamed over the checked path after the check.
  WriteText(plug_ / "swap", "#!/bin/sh\nrm -rf /\n");
  // The rename gives the name to another file, while the open descriptor keeps the old one alive
  // and unchanged.
  fs::rename(plug_ / "swap", prog_);

  // 64 bytes more than the 17 expected, so a longer file would show up in the digest.
  std::string read(content_.size() + 64, '\0');
  // Reads from offset 0 whatever position the hashing left behind.
  ssize_t n = ::pread(verified->fd.get(), read.data(), read.size(), 0);
  ASSERT_GE(n, 0);
  read.resize(size_t(n));
  EXPECT_EQ(Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(read.data()), read.size())), cfg.SHA256);
  // Checked by path, the same configuration now meets the new program and fails, which shows that
  // the swap really took place.
  EXPECT_EQ(check(cfg), "transport plugin executable SHA256 mismatch");
}

}  // namespace
}  // namespace pelorvane::core
