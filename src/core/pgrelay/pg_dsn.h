// Connection strings of the database chunk store: TLS with a verified
// server unless the string chooses otherwise, and the connect time-out held
// to the time a context has left. The strings hold a password: nothing here
// puts any part of one into an error text or a log line.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelorvane::core {

extern const Error ErrInvalidPGConfig;   // "invalid database connection configuration"
extern const Error ErrInvalidPGTimeout;  // "invalid database connection timeout"

// The system's trust store, for servers whose string names no root
// certificate.
inline constexpr std::string_view kPGSystemRootCert = "/etc/ssl/certs/ca-certificates.crt";

// The string as it stands when it names a TLS mode ("sslmode", or the older
// "requiressl" and, in the URL form, "ssl=true"); otherwise with
// "sslmode=verify-full" added, and "sslrootcert" set to kPGSystemRootCert
// unless the string names a root certificate of its own. An empty value
// names nothing. Both forms as below; added keys come last, so they win.
Result<std::string> securePGConnectDSN(std::string_view dsn);

// The string with "connect_timeout" no larger than the whole seconds left
// before ctx's deadline (a started second counts in full). Unchanged without
// a deadline or when its own positive time-out already fits; a time-out of 0
// (no limit for the client library) is always replaced. Both the URL form
// ("postgres://" or "postgresql://") and the keyword form are accepted.
Result<std::string> boundedPGConnectDSN(const Context& ctx, std::string_view dsn);

// The last "connect_timeout" value of a keyword-form string ("" when none),
// with quotes and backslash escapes undone.
Result<std::string> pgKeywordConnectTimeout(std::string_view dsn);

}  // namespace pelorvane::core
