// What the launcher's tests share: the test publisher key the test launcher
// is built with, signed update manifests, client packages, and a package
// route on the product server double with "Range" answers and a hook.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/product_server.h"
#include "support/update_host.h"
#include "support/zip_writer.h"

namespace pelorvane::stub::test {

using testing::ProductServer;
using testing::RecordedRequest;
using testing::ScriptedResponse;

// The seed of the key in tests/stub/CMakeLists.txt ("launcher-test:...").
inline const std::string kTestSeed = "launcher-test-publisher-seed-32b";
inline const std::string kTestPublisherKey = "launcher-test:IdaEX4+MA3gCbv9kN+Q4BBgD493vb5VaI+xkC+PnXAo=";

inline std::string sha256Hex(const std::string& bytes) {
  Sha256Hasher h;
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return h.FinalHex();
}

struct ManifestFields {
  std::string channel = "stable";
  std::string version;
  std::string url;
  std::string sha256;
  std::optional<std::string> signature;  // none: signed with the test key; "" leaves it out
};

inline std::string manifestJSON(const ManifestFields& s) {
  nlohmann::ordered_json j;
  j["channel"] = s.channel;
  j["latestVersion"] = s.version;
  j["downloadUrl"] = s.url;
  j["sha256"] = s.sha256;
  const std::string sig =
      s.signature ? *s.signature : testing::UpdateHost::SignWithSeed(kTestSeed, s.channel, s.version, s.sha256);
  if (!sig.empty()) j["signature"] = sig;
  j["forceUpdate"] = false;
  return j.dump();
}

inline std::string versionedPath(const std::string& version, const std::string& sha256) {
  return "/assets/pelorvane-releases/" + version + "/" + sha256 + "/Pelorvane-Client-" + version + ".zip";
}

// A package holding client (and, when given, the startup window module) at
// the versioned entry of version.
inline std::string clientPackage(const std::string& version, const std::string& client,
                                 const std::string& module = "") {
  std::vector<testing::ZipTestEntry> e{{".pelorvane/bin/" + version + "/Pelorvane-Client", client, 0100755}};
  if (!module.empty()) e.push_back({".pelorvane/bin/" + version + "/pelorvane-startup-window.so", module, 0100644});
  return testing::MakeZip(e);
}

using Tweak = std::function<void(const RecordedRequest&, ScriptedResponse&)>;

// Serves bytes at path: 200, or 206 with its "Content-Range" for
// "Range: bytes=N-" (416 past the end).
inline void servePackage(ProductServer& server, const std::string& path, std::string bytes, Tweak tweak = nullptr) {
  server.Route(path, [bytes = std::move(bytes), tweak](const RecordedRequest& req) {
    ScriptedResponse r;
    r.contentType = "application/octet-stream";
    size_t start = 0;
    if (auto range = req.Header("Range"); range && range->starts_with("bytes=") && range->ends_with("-")) {
      start = std::stoull(range->substr(6, range->size() - 7));
      if (start >= bytes.size()) {
        r.status = 416;
        if (tweak) tweak(req, r);
        return r;
      }
      r.status = 206;
      r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(bytes.size() - 1) + "/" +
                                                  std::to_string(bytes.size()));
    }
    r.body = bytes.substr(start);
    if (tweak) tweak(req, r);
    return r;
  });
}

inline size_t packageGets(const ProductServer& server, const std::string& path) {
  size_t n = 0;
  for (const auto& r : server.RequestsTo(path))
    if (r.method == "GET") ++n;
  return n;
}

}  // namespace pelorvane::stub::test
