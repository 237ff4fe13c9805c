// Settings of the offline rooms that depend on the environment: the chunk
// reader's options, the object store's endpoint domain and the client of
// signed part uploads.
#pragma once

#include <string>

#include "config/app_config.h"
#include "offline/chunk_reader.h"
#include "offline/upload.h"

namespace pelorvane::app {

// In env "dev" the managed database's host suffix may name a local double.
inline constexpr const char* kOfflineMySQLSuffixVar = "PELORVANE_OFFLINE_MYSQL_HOST_SUFFIX";
// In env "dev" the object store's endpoint domain comes only from this
// variable (a local double); empty there when it is unset or malformed.
inline constexpr const char* kOfflineObjectDomainVar = "PELORVANE_OFFLINE_OBJECT_DOMAIN";

// The chunk reader's options (offline::ReaderOptionsFor, in env "dev" with
// the host suffix of kOfflineMySQLSuffixVar); an unusable CA file is an
// error.
Result<offline::ReaderOptions> OfflineReaderOptions(const config::AppConfig* cfg);
std::string OfflineObjectDomain(const config::AppConfig* cfg);
// TLS verified (in env "dev" also against the dev CA file), no redirect.
offline::PartPutOptions OfflinePutOptions(const config::AppConfig* cfg);
// The host of the account console (join links).
std::string OfflineConsoleHost();

}  // namespace pelorvane::app
