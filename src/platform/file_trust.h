// File trust: who this process runs as and who owns and may write a file or
// folder. Statuses never follow symbolic links. On Linux the write rights are
// the group and other write bits and the POSIX access control list
// ("system.posix_acl_access"); a default list ("system.posix_acl_default")
// is reported so callers can refuse inherited rights.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::platform {

struct TrustEntryStatus {
  bool exists = false;
  bool symlink = false;
  bool directory = false;
  bool regular = false;
  uint32_t owner = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// One entry of an access control list.
struct TrustAclEntry {
  enum class Tag : uint8_t { UserObj, User, GroupObj, Group, Mask, Other, Unknown };
  Tag tag = Tag::Unknown;
  uint32_t id = 0;    // the uid or gid of User and Group entries
  uint16_t perm = 0;  // 4 read, 2 write, 1 execute
};

struct TrustSecurity {
  uint32_t owner = 0;
  uint32_t mode = 0;
  std::vector<TrustAclEntry> access;  // empty when the file has no list
  bool hasDefaultAcl = false;
};

// Parses the bytes of a POSIX access control list attribute (version 2,
// entries of tag, permission and id). Bounded: at most 1,024 entries.
Result<std::vector<TrustAclEntry>> ParsePosixAcl(std::string_view bytes);

class FileTrust {
 public:
  virtual ~FileTrust() = default;
  // The effective user of this process.
  virtual Result<uint32_t> ProcessUser() = 0;
  // True for a system account (a uid below the login minimum; root too).
  virtual bool SystemAccount(uint32_t uid) = 0;
  // lstat: a missing entry has exists = false and is no error.
  virtual Result<TrustEntryStatus> LinkStatus(const std::filesystem::path& path) = 0;
  // fstat of an open descriptor.
  virtual Result<TrustEntryStatus> DescriptorStatus(int fd) = 0;
  // Owner, mode and access lists of an entry (not following a link).
  virtual Result<TrustSecurity> Security(const std::filesystem::path& path) = 0;
};

// The system's facility: UID_MIN from /etc/login.defs (1000 when absent).
class SystemFileTrust : public FileTrust {
 public:
  SystemFileTrust();
  Result<uint32_t> ProcessUser() override;
  bool SystemAccount(uint32_t uid) override;
  Result<TrustEntryStatus> LinkStatus(const std::filesystem::path& path) override;
  Result<TrustEntryStatus> DescriptorStatus(int fd) override;
  Result<TrustSecurity> Security(const std::filesystem::path& path) override;

 private:
  uint32_t uidMin_ = 1000;
};

std::shared_ptr<FileTrust> DefaultFileTrust();

// For tests: the system's answers with a scripted identity, owners and
// failing paths.
class FakeFileTrust : public FileTrust {
 public:
  FakeFileTrust() : real_(std::make_shared<SystemFileTrust>()) {}

  std::optional<Result<uint32_t>> identity;      // unset: the real one
  std::optional<bool> systemAccount;             // unset: the real rule
  std::map<std::filesystem::path, uint32_t> owners;    // reported owner per path
  std::set<std::filesystem::path> failingStatus;       // LinkStatus fails (EIO)
  std::set<std::filesystem::path> failingSecurity;     // Security fails (EIO)

  Result<uint32_t> ProcessUser() override;
  bool SystemAccount(uint32_t uid) override;
  Result<TrustEntryStatus> LinkStatus(const std::filesystem::path& path) override;
  Result<TrustEntryStatus> DescriptorStatus(int fd) override { return real_->DescriptorStatus(fd); }
  Result<TrustSecurity> Security(const std::filesystem::path& path) override;

 private:
  std::shared_ptr<FileTrust> real_;
};

}  // namespace pelorvane::platform
