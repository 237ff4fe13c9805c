// The addresses the self-update talks to: the manifest request built from
// the server's base URL, and the rules of package addresses and their
// redirects.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/upgrade_settings.h"

namespace pelorvane::core::updater {

struct UpdateURL {
  std::string scheme;    // "http" or "https", lower case
  std::string host;      // without IPv6 brackets, as written
  std::string hostPort;  // the authority as written
  std::string path;      // "" or starting with "/"
  std::string query;     // without "?", "" when none
};

// An http or https URL with a host, an optional numeric port and no user
// information, control bytes or blanks; the fragment is dropped.
Result<UpdateURL> ParseUpdateURL(std::string_view text);

// "invalid update base URL", "baseURL is required".
extern const Error ErrInvalidBaseURL;
extern const Error ErrBaseURLRequired;

// The manifest request: base URL with trailing "/" removed from its path,
// "/api/upgrade/manifest" appended, "channel" ("stable" when blank) and
// "version" set in its query, every parameter form-encoded in key order.
Result<std::string> ManifestRequestURL(std::string_view baseURL, std::string_view channel,
                                       std::string_view currentVersion);

// "update package address not allowed": not https on the origin's host
// (outside env "dev"), or not on this machine (env "dev").
extern const Error ErrPackageURLNotAllowed;
Status CheckPackageURL(std::string_view url, const config::UpdatePackageOrigin& origin);
// The absolute URL a "Location" header names relative to the request URL
// (absolute URLs and absolute paths).
Result<std::string> ResolveLocation(std::string_view requestURL, std::string_view location);

bool IsLoopbackHost(std::string_view host);

}  // namespace pelorvane::core::updater
