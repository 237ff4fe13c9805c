// The development server's offline service on the product server's
// "/api/pv/offline/" paths: transfer requests, deliveries with their uploads
// and download grants, and shared rooms (each account's own room, invites,
// files uploaded in parts and downloaded through grants). Uploads go to an object store on 127.0.0.1:443
// (the bucket host "pv-parts.localhost", which clients resolve to loopback
// themselves); a finished upload becomes the file's chunks in a private
// MariaDB on loopback, started on the first offline call.
#pragma once

#include <memory>
#include <string>

namespace pelorvane::testing {
class ProductServer;
class SignalHub;
struct HubOptions;
}  // namespace pelorvane::testing

namespace pelorvane::devserver {

// The object store's endpoint domain and the database host suffix that the
// clients are given (PELORVANE_OFFLINE_OBJECT_DOMAIN and
// PELORVANE_OFFLINE_MYSQL_HOST_SUFFIX).
inline constexpr const char* kObjectDomain = "localhost";
inline constexpr const char* kBucketHost = "pv-parts.localhost";
inline constexpr const char* kDatabaseHost = "127.0.0.1";
inline constexpr const char* kDatabaseSuffix = ".0.0.1";

struct Limits {
  size_t deliveries = 64;
  size_t requests = 256;
  size_t offers = 4096;
  size_t rooms = 64;
  int64_t fileBytes = int64_t(16) << 30;
  int64_t storedBytes = int64_t(32) << 30;
  int64_t partSize = int64_t(8) << 20;
};

class Offline {
 public:
  virtual ~Offline() = default;
};

// Registers the offline routes on server and gives hub the options opts with
// what the service needs of the room hub (bind challenges, the offers of a
// room). The test CAs of the object store and, once it runs, of the
// database are added to caFile (the file the clients trust). Uploads need
// the object store on 127.0.0.1:443 (part addresses name no port), which it
// takes only with uploadsOn443. Everything it started stops with the
// returned object.
std::unique_ptr<Offline> ServeOffline(testing::ProductServer& server, testing::SignalHub& hub,
                                      testing::HubOptions opts, const std::string& caFile,
                                      const std::string& runDir, bool uploadsOn443, Limits limits = {});

}  // namespace pelorvane::devserver
