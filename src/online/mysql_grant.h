// The database grant of a "mysql" part-store stage: a short-lived user and
// database of one attempt, exchanged for this peer's role token at the
// transfer service, and the trust the database connection is verified with.
//
// Every failure here is ErrTransferAuthorizationUnavailable, whatever went
// wrong, so nothing about the grant (least of all its password) reaches a
// message or a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/mysql/trust.h"

namespace pelorvane::online {

extern const Error ErrTransferAuthorizationUnavailable;  // "transfer authorization unavailable"

inline constexpr size_t kMaxMySQLGrantBytes = 49152;
using core::kMaxMySQLCAPEMChars;
inline constexpr size_t kMaxMySQLHostChars = 253;
inline constexpr size_t kMaxMySQLPasswordChars = 512;
inline constexpr int64_t kMaxMySQLGrantLifetimeSeconds = 7260;
inline constexpr Duration kMySQLGrantTimeout = std::chrono::seconds(20);

inline constexpr std::string_view kMySQLRoleSender = "sender";
inline constexpr std::string_view kMySQLRoleReceiver = "receiver";

// The grant reply. The password is wiped when the grant goes away; nothing
// prints a grant.
struct OnlineMySQLGrant {
  std::string Host;
  int64_t Port = 0;
  std::string Database;
  std::string Username;
  std::string Password;
  int64_t Expires = 0;  // Unix seconds
  std::string Attempt;
  std::string Role;
  std::string CAPEM;  // optional

  OnlineMySQLGrant() = default;
  OnlineMySQLGrant(const OnlineMySQLGrant&) = default;
  OnlineMySQLGrant& operator=(const OnlineMySQLGrant&);
  OnlineMySQLGrant(OnlineMySQLGrant&& other) noexcept;
  OnlineMySQLGrant& operator=(OnlineMySQLGrant&& other) noexcept;
  ~OnlineMySQLGrant();

  // The requested attempt and role match, the expiry lies in (now, now +
  // 7,260 s] and every field rule holds.
  bool Valid(std::string_view attemptID, std::string_view role, int64_t nowUnix) const;
};

// The reply body as a grant (at most 48 KiB of one JSON object); no field
// rule is applied here, that is Valid's job.
Result<OnlineMySQLGrant> DecodeOnlineMySQLGrant(std::string_view body);

// "host:port", the host in brackets when it is an IPv6 literal.
std::string OnlineMySQLAddress(const OnlineMySQLGrant& grant);

// Checks done before any request: an https origin without anything after
// the authority, 32 hexadecimal characters of attempt ID, a strict unpadded
// base64url token of 32 bytes and a known role.
Status CheckOnlineMySQLGrantRequest(std::string_view baseURL, std::string_view attemptID, std::string_view role,
                                    std::string_view token);

struct OnlineMySQLGrantOptions {
  // PEM file of further authorities trusted for the grant request (test
  // servers); the system's roots stay trusted.
  std::string extraCAFile;
};

// POST {baseURL}/api/transfer/mysql/grant/{attemptID} with the bearer token;
// a valid grant at the context clock's current time.
Result<OnlineMySQLGrant> ExchangeOnlineMySQLGrant(const Context& ctx, std::string_view baseURL,
                                                  std::string_view attemptID, std::string_view role,
                                                  std::string_view token, const OnlineMySQLGrantOptions& options = {});

// The authorities of a "caPEM" text (ParseMySQLCAs); every failure is
// ErrTransferAuthorizationUnavailable.
Result<std::vector<std::string>> ParseOnlineMySQLCAs(std::string_view text);

// The trust of a grant's database connection (the system's roots, and the
// grant's "caPEM" authorities when it has some).
using OnlineMySQLTrust = core::MySQLTrust;
using core::SystemRootsFile;

}  // namespace pelorvane::online
