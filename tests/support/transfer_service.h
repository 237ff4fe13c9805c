// Test double of the product server's HTTPS transfer service and of the
// object stores its signed URLs point at, on one loopback port of a
// ProductServer whose certificate also names the test object hosts (clients
// reach those through a connection override, connectTo()).
//
// Service paths: /api/transfer/cloud[/bailian|/priority]/{attempt}/parts/{i}
// (PUT stores, GET gives a signed URL or, under /priority, the part itself),
// .../parts/{i}/ack, .../parts/{i}/refresh, {attempt}/complete,
// {attempt}/verifying and GET {attempt}. Parts live in memory until
// acknowledged. A part not stored yet answers 202 with X-Transfer-Progress.
// Scripts per operation answer first; every request is recorded.
//
// Object store: GET /objects/{attempt}/{i}?sig=... on the test object hosts;
// signatures expire on demand (403) and redirect chains can be asked for.
// Signed PUTs to /offline/... on the bucket hosts store the body under its
// path (and "partNumber") and answer 200; every one is recorded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/product_server.h"

namespace pelorvane::testing {

class TransferServiceDouble {
 public:
  // Host patterns (RE2) and names the certificate covers.
  static constexpr const char* kBucketEndpoint = R"(oss-test-1\.bucket-store\.test)";
  static constexpr const char* kObjectEndpoint = R"(tos-test-1\.object-store\.test)";
  static constexpr const char* kBucketHost = "pv-parts.oss-test-1.bucket-store.test";
  static constexpr const char* kObjectHost = "parts.tos-test-1.object-store.test";

  enum class Op { Put, PriorityGet, Address, Refresh, Ack, Complete, Verifying, Status, Object, SignedPut };

  // One signed PUT as it arrived.
  struct SignedPut {
    std::string host;  // the Host header
    std::string path;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    uint64_t size = 0;
    std::string sha256;  // lower-case hex of the body
  };
  // The bucket host's endpoint domain (what signed part URLs must end in).
  static constexpr const char* kBucketDomain = "oss-test-1.bucket-store.test";

  static std::unique_ptr<TransferServiceDouble> Start(std::string* why = nullptr);
  ~TransferServiceDouble();

  ProductServer& server() { return *server_; }
  std::string baseURL() const;         // https://127.0.0.1:<port>
  std::string priorityOrigin() const;  // localhost:<port>
  const std::string& caFile() const;
  // Every host on port 443 to the double.
  std::vector<std::string> connectTo() const;

  // Bearer tokens the service accepts (any of them); others get 401.
  void SetTokens(std::vector<std::string> tokens);
  // The next `times` requests of op get r instead of the normal answer.
  void Push(Op op, ScriptedResponse r, int times = 1);
  // The X-Transfer-Progress sent with 202 answers for missing parts
  // (default: the bytes stored so far).
  void SetProgress(std::optional<int64_t> progress);
  // Signed URLs handed out so far answer 403 from now on.
  void ExpireSignedURLs();
  // Object GETs redirect this many times (to other names of the same store)
  // before the part comes.
  void SetRedirects(int n);
  // The host signed URLs name (default kObjectHost; bailian tests set kBucketHost).
  void SetObjectHost(std::string host);
  // Hands out this URL as every part's address (hostile tests).
  void SetAddressOverride(std::optional<std::string> url);
  // The store's "verifying" and "complete" flags of an attempt.
  void SetVerifying(const std::string& attempt, bool on);

  bool Completed(const std::string& attempt) const;
  size_t StoredParts() const;
  std::optional<std::string> Part(const std::string& attempt, int64_t index) const;
  void StorePart(const std::string& attempt, int64_t index, std::string sealed);
  size_t Count(Op op) const;
  std::vector<SignedPut> SignedPuts() const;
  // Whether signed PUT bodies are kept for SignedObject (they are unless set;
  // the record and its digest are kept either way).
  void SetKeepSignedBodies(bool keep);
  // The body a signed PUT stored under path (and partNumber, "" for none).
  std::optional<std::string> SignedObject(const std::string& path, const std::string& partNumber = "") const;

  struct Impl;

 private:
  TransferServiceDouble() = default;
  std::unique_ptr<ProductServer> server_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::testing
