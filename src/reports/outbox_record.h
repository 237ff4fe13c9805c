// The records of the report outbox: where reports go (a server key and the
// endpoint), the compact form of a report and its content digest.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::reports {

inline constexpr size_t kMaxReportBytes = 65536;

extern const Error ErrInvalidDestination;  // "invalid transfer report destination"
extern const Error ErrInvalidReport;       // "invalid transfer report"
extern const Error ErrInvalidEntry;        // "invalid transfer report queue entry"

struct ReportDestination {
  std::string serverKey;  // SHA-256 of the origin, lower-case hex
  std::string endpoint;   // origin + "/api/transfer-reports"
};

// The destination of a server host ("host:port" or an http(s) URL without
// user, path, query or fragment).
Result<ReportDestination> TransferReportDestination(std::string_view serverHost);

// Exactly 64 lower-case hexadecimal digits.
bool ValidOutboxID(std::string_view id);

// Valid JSON text with its insignificant blanks removed; string contents are
// kept byte for byte. Fails with ErrInvalidReport.
Result<std::string> CompactJson(std::string_view json, size_t maxBytes);

struct OutboxRecord {
  std::string id;       // SHA-256 of the compact payload
  std::string server;   // server key
  std::string payload;  // compact JSON object
  bool operator==(const OutboxRecord&) const = default;
};

// The record of a report body for a server key: 1 to 65,536 bytes of JSON
// whose compact form holds a non-null "routeReport".
Result<OutboxRecord> TransferReportRecord(std::string_view serverKey, std::string_view body);

// The record with its compact payload when the IDs are valid, the payload
// is an object of 1 to 65,536 bytes and its digest is the ID; else
// ErrInvalidEntry.
Result<OutboxRecord> CompactOutboxRecord(std::string_view id, std::string_view server, std::string_view payload);

}  // namespace pelorvane::reports
