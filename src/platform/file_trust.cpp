/*
 * Answers ownership and permission questions from lstat, fstat and the access control list
 * attributes. Raw stat results pass through one conversion, and attribute bytes go through a
 * size-limited read and then a parser that checks length and version before it touches entries.
 * The system class reads the login minimum once, when it is built. The fake class asks a real
 * instance and then lays its scripted owners and failures over the answers.
 */
#include "platform/file_trust.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace pelorvane::platform {
namespace {

constexpr size_t kMaxAclEntries = 1024;
constexpr size_t kAclHeaderBytes = 4;
constexpr size_t kAclEntryBytes = 8;
constexpr uint32_t kAclVersion = 2;

// Assembled byte by byte, so neither the host's byte order nor alignment matters: 02 00 00 00
// gives 2.
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

TrustAclEntry::Tag aclTag(uint16_t t) {
  switch (t) {
    case 0x01: return TrustAclEntry::Tag::UserObj;
    case 0x02: return TrustAclEntry::Tag::User;
    case 0x04: return TrustAclEntry::Tag::GroupObj;
    case 0x08: return TrustAclEntry::Tag::Group;
    case 0x10: return TrustAclEntry::Tag::Mask;
    case 0x20: return TrustAclEntry::Tag::Other;
    // An unrecognised tag is kept as Unknown rather than dropped, so callers still see that the
    // entry is there.
    default: return TrustAclEntry::Tag::Unknown;
  }
}

TrustEntryStatus fromStat(const struct stat& st) {
  TrustEntryStatus s;
  s.exists = true;
  s.symlink = S_ISLNK(st.st_mode);
  s.directory = S_ISDIR(st.st_mode);
  s.regular = S_ISREG(st.st_mode);
  s.owner = st.st_uid;
  s.mode = st.st_mode;
  // st_size is signed; a negative value becomes 0 instead of a huge unsigned size.
  s.size = st.st_size < 0 ? 0 : uint64_t(st.st_size);
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

// The attribute's bytes; empty when the file has none.
Result<std::string> readXattr(const std::filesystem::path& path, const char* name) {
  // Room for the longest list the parser takes: 4 + 1024 * 8 = 8196 bytes.
  constexpr size_t kMax = kAclHeaderBytes + kMaxAclEntries * kAclEntryBytes;
  std::string buf(kMax, '\0');
  ssize_t n = lgetxattr(path.c_str(), name, buf.data(), buf.size());
  if (n < 0) {
    // No such attribute, or a file system without them, both count as having no list.
    if (errno == ENODATA || errno == ENOTSUP) return std::string();
    // ERANGE means the value is larger than the buffer, so it is reported as a file too big, not
    // cut short.
    if (errno == ERANGE) return Fail(PathError("getxattr", path, EFBIG));
    return Fail(PathError("getxattr", path, errno));
  }
  buf.resize(size_t(n));
  return buf;
}

uint32_t readUidMin() {
  std::ifstream in("/etc/login.defs");
  std::string line;
  size_t lines = 0;
  // The first line with a usable UID_MIN wins. A commented line does not match, since its first
  // word is "#" or "#UID_MIN"; a value that is not a number, not positive or 2^31 and above is
  // passed over. The line count bounds the work on an odd file.
  while (lines++ < 10000 && std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    long value = 0;
    if (ls >> key && key == "UID_MIN" && ls >> value && value > 0 && value < (1L << 31)) return uint32_t(value);
  }
  return 1000;
}

}  // namespace

Result<std::vector<TrustAclEntry>> ParsePosixAcl(std::string_view bytes) {
  if (bytes.empty()) return std::vector<TrustAclEntry>{};
  // A header alone (4 bytes) is a valid empty list, and 28 bytes hold (28 - 4) / 8 = 3 entries; 30
  // bytes are refused.
  if (bytes.size() < kAclHeaderBytes || (bytes.size() - kAclHeaderBytes) % kAclEntryBytes != 0)
    return Fail("malformed access control list");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (le32(p) != kAclVersion) return Fail("unsupported access control list version");
  size_t count = (bytes.size() - kAclHeaderBytes) / kAclEntryBytes;
  if (count > kMaxAclEntries) return Fail("access control list too long");
  std::vector<TrustAclEntry> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + kAclHeaderBytes + i * kAclEntryBytes;
    // Within an entry the tag is at byte 0, the permissions at 2 and the id at 4.
    out.push_back({aclTag(le16(e)), le32(e + 4), le16(e + 2)});
  }
  return out;
}

SystemFileTrust::SystemFileTrust() : uidMin_(readUidMin()) {}

Result<uint32_t> SystemFileTrust::ProcessUser() { return uint32_t(geteuid()); }

// With a minimum of 1000, uid 999 is a system account and 1000 is not.
bool SystemFileTrust::SystemAccount(uint32_t uid) { return uid < uidMin_; }

Result<TrustEntryStatus> SystemFileTrust::LinkStatus(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means missing; other failures, such as a denied search on a parent, stay errors
    // so they are not taken for absence.
    if (errno == ENOENT) return TrustEntryStatus{};
    return Fail(PathError("lstat", path, errno));
  }
  return fromStat(st);
}

Result<TrustEntryStatus> SystemFileTrust::DescriptorStatus(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(Error::Format("fstat: {}", std::strerror(errno)));
  return fromStat(st);
}

Result<TrustSecurity> SystemFileTrust::Security(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  TrustSecurity sec;
  sec.owner = st.st_uid;
  sec.mode = st.st_mode;
  auto access = readXattr(path, "system.posix_acl_access");
  if (!access) return Fail(access.error());
  auto entries = ParsePosixAcl(*access);
  // The parser knows only bytes, so the path is added here.
  if (!entries) return Fail(Error::Wrap(entries.error(), path.string()));
  sec.access = std::move(*entries);
  // Only directories can carry a default list. Its presence is all that is reported; its entries
  // are not parsed.
  if (S_ISDIR(st.st_mode)) {
    auto def = readXattr(path, "system.posix_acl_default");
    if (!def) return Fail(def.error());
    sec.hasDefaultAcl = !def->empty();
  }
  return sec;
}

std::shared_ptr<FileTrust> DefaultFileTrust() {
  // Built on the first call and shared afterwards, so a later change to the login minimum is not
  // noticed by this instance.
  static const std::shared_ptr<FileTrust> trust = std::make_shared<SystemFileTrust>();
  return trust;
}

// identity holds a Result, so a test can script a failure as well as a uid.
Result<uint32_t> FakeFileTrust::ProcessUser() { return identity ? *identity : real_->ProcessUser(); }

bool FakeFileTrust::SystemAccount(uint32_t uid) { return systemAccount ? *systemAccount : real_->SystemAccount(uid); }

Result<TrustEntryStatus> FakeFileTrust::LinkStatus(const std::filesystem::path& path) {
  if (failingStatus.contains(path)) return Fail(PathError("lstat", path, EIO));
  auto st = real_->LinkStatus(path);
  // A scripted owner applies only to an entry that exists; it does not make a missing one appear.
  if (st && st->exists) {
    if (auto it = owners.find(path); it != owners.end()) st->owner = it->second;
  }
  return st;
}

Result<TrustSecurity> FakeFileTrust::Security(const std::filesystem::path& path) {
  if (failingSecurity.contains(path)) return Fail(PathError("getxattr", path, EIO));
  auto sec = real_->Security(path);
  if (sec) {
    if (auto it = owners.find(path); it != owners.end()) sec->owner = it->second;
  }
  return sec;
}

}  // namespace pelorvane::platform
