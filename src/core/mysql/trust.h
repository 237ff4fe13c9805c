// The CA file a database connection is verified against: the system's roots
// alone, or the system's roots and further authorities in a private bundle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::core {

extern const Error ErrMySQLTrust;  // "database trust unavailable"

inline constexpr size_t kMaxMySQLCAPEMChars = 32768;

// The authorities of a PEM text: only CERTIFICATE blocks without headers,
// back to back (white space between them), each a CA with valid basic
// constraints. The result holds each one re-encoded as PEM.
Result<std::vector<std::string>> ParseMySQLCAs(std::string_view text);

// The text of a PEM file of further authorities: a regular file of at most
// kMaxMySQLCAPEMChars bytes that ParseMySQLCAs accepts. Errors are
// ErrMySQLTrust with the path and what is wrong.
Result<std::string> ReadMySQLCAFile(const std::string& path);

// With an empty caPEM the system's roots file itself; otherwise the system's
// roots and caPEM's authorities in a private bundle (a 0700 folder, a 0600
// file) removed with this object.
class MySQLTrust {
 public:
  static Result<std::unique_ptr<MySQLTrust>> Make(std::string_view caPEM);
  ~MySQLTrust();
  MySQLTrust(const MySQLTrust&) = delete;
  MySQLTrust& operator=(const MySQLTrust&) = delete;

  const std::string& caFile() const { return caFile_; }

 private:
  MySQLTrust() = default;
  std::string caFile_;
  std::string tempDir_;  // empty when caFile_ is the system's own file
};

// The system's trusted roots file (SSL_CERT_FILE, else OpenSSL's default).
std::string SystemRootsFile();

}  // namespace pelorvane::core
