/*
 * Plays the transfer service and its object store out of memory, with all state in one Impl behind
 * one mutex. Start hangs three path prefixes on the server, which lead to service() for the API,
 * object() for signed downloads and signedPut() for direct uploads. Each handler asks scripted()
 * before it works out a normal answer, so a queued response wins and the request is still counted.
 * The signature counter ties the sides together: service() stamps each URL it signs with the next
 * number, and object() compares that number with the mark set by ExpireSignedURLs. The public
 * methods take the same mutex, so a test may change behaviour while requests are running.
 */
#include "support/transfer_service.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"

#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace pelorvane::testing {

struct TransferServiceDouble::Impl {
  mutable std::mutex mu;
  uint16_t port = 0;
  std::set<std::string> tokens{"token-s", "token-r"};
  std::map<Op, std::deque<ScriptedResponse>> scripts;
  std::map<Op, size_t> counts;
  // Keyed by attempt and part index. Storing the same key again replaces the body.
  std::map<std::pair<std::string, int64_t>, std::string> parts;
  std::set<std::string> completed, verifying;
  std::optional<int64_t> progress;
  // Grows with every store and is not lowered by an Ack. After two 8-byte parts and one Ack, one
  // part is left but this is still 16.
  int64_t storedBytes = 0;
  // signatures is the last number given out and starts at 0, so the first URL carries 1. Numbers
  // up to and including expiredBelow are refused.
  uint64_t signatures = 0, expiredBelow = 0;
  int redirects = 0;
  std::string objectHost = kObjectHost;
  std::optional<std::string> addressOverride;
  std::vector<SignedPut> signedPuts;
  std::map<std::pair<std::string, std::string>, std::string> signedObjects;
  bool keepSignedBodies = true;

  // Counts the request whether or not a script is waiting, then takes the oldest queued answer. It
  // locks mu itself and the mutex is not recursive, so callers must not hold it.
  std::optional<ScriptedResponse> scripted(Op op) {
    std::lock_guard lk(mu);
    ++counts[op];
    auto& q = scripts[op];
    if (q.empty()) return std::nullopt;
    ScriptedResponse r = std::move(q.front());
    q.pop_front();
    return r;
  }

  static ScriptedResponse status(int code, std::string body = "", std::string type = "text/plain") {
    ScriptedResponse r;
    r.status = code;
    r.body = std::move(body);
    r.contentType = std::move(type);
    return r;
  }

  // Reads progress and storedBytes without locking, so the caller must hold mu.
  ScriptedResponse notYet() {
    ScriptedResponse r = status(202);
    r.headers.emplace_back("Retry-After", "1");
    r.headers.emplace_back("X-Transfer-Progress", std::to_string(progress.value_or(storedBytes)));
    return r;
  }

  // The caller must hold mu, because every call uses up a signature number.
  std::string signedURL(const std::string& attempt, int64_t index, int hop) {
    std::string host = objectHost;
    // Only the default host changes its name along a redirect chain; hop 2 becomes "hop2" under
    // the same domain, which the certificate's wildcard covers. A host set by SetObjectHost stays
    // the same on every hop.
    if (hop > 0 && host == kObjectHost) host = "hop" + std::to_string(hop) + ".tos-test-1.object-store.test";
    return "https://" + host + "/objects/" + attempt + "/" + std::to_string(index) +
           "?sig=" + std::to_string(++signatures) + "&hop=" + std::to_string(hop);
  }

  // Returns the first match as it stands, without percent-decoding. For "hop" in "sig=7&hop=0" the
  // first pair ends at 5, the search goes on at 6 and yields "0".
  static std::optional<std::string> queryValue(const std::string& q, const std::string& key) {
    size_t at = 0;
    while (at <= q.size()) {
      size_t amp = q.find('&', at);
      std::string kv = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (kv.starts_with(key + "=")) return kv.substr(key.size() + 1);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    return std::nullopt;
  }

  // The whole text must be a number that fits: "12x", an empty string and an overflow give
  // nullopt, while "-1" is accepted.
  static std::optional<int64_t> number(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  }

  // Splits the path into attempt and tail, and picks the operation from the tail.
  // "priority/a1/parts/3/ack" gives attempt "a1", tail "/parts/3/ack", index 3 and Op::Ack.
  ScriptedResponse service(const RecordedRequest& r) {
    std::string rest = r.path.substr(std::string("/api/transfer/cloud/").size());
    bool priority = false;
    // Paths with this prefix are handled just like those without one; only "priority/" changes the
    // outcome, and only for fetching a part.
    if (rest.starts_with("bailian/")) {
      rest = rest.substr(8);
    } else if (rest.starts_with("priority/")) {
      priority = true;
      rest = rest.substr(9);
    }
    size_t slash = rest.find('/');
    std::string attempt = rest.substr(0, slash);
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    Op op;
    // Stays -1 for operations on a whole attempt, which do not use the part key.
    int64_t index = -1;
    if (tail.empty()) {
      op = Op::Status;
    } else if (tail == "/complete") {
      op = Op::Complete;
    } else if (tail == "/verifying") {
      op = Op::Verifying;
    } else if (tail.starts_with("/parts/")) {
      std::string p = tail.substr(7);
      size_t s2 = p.find('/');
      auto n = number(p.substr(0, s2));
      if (!n) return status(404);
      index = *n;
      std::string suffix = s2 == std::string::npos ? "" : p.substr(s2);
      if (suffix == "/ack") {
        op = Op::Ack;
      } else if (suffix == "/refresh") {
        op = Op::Refresh;
      } else if (!suffix.empty()) {
        return status(404);
      } else if (r.method == "PUT") {
        op = Op::Put;
      } else {
        op = priority ? Op::PriorityGet : Op::Address;
      }
    } else {
      return status(404);
    }
    // Comes before the token check, so a scripted answer is given even to a request with a bad
    // token, and requests that end in 401 are counted too. Paths answered 404 above are neither.
    if (auto s = scripted(op)) return *s;
    {
      // Held in its own block, since mu is locked again right after it and a second lock on the
      // same thread would deadlock.
      std::lock_guard lk(mu);
      auto auth = r.Header("Authorization");
      if (!auth || !auth->starts_with("Bearer ") || !tokens.count(auth->substr(7))) return status(401);
    }
    std::lock_guard lk(mu);
    auto key = std::make_pair(attempt, index);
    switch (op) {
      case Op::Put:
        if (r.method != "PUT") return status(405);
        storedBytes += static_cast<int64_t>(r.body.size());
        parts[key] = r.body;
        return status(201);
      case Op::PriorityGet: {
        auto it = parts.find(key);
        if (it == parts.end()) return notYet();
        return status(200, it->second, "application/octet-stream");
      }
      case Op::Address:
      // Both operations sign a fresh URL on each call. An override is handed out as it is and uses
      // no signature number, but the part must still be stored.
      case Op::Refresh: {
        if (!parts.count(key)) return notYet();
        std::string url = addressOverride ? *addressOverride : signedURL(attempt, index, 0);
        return status(200, nlohmann::json{{"url", url}}.dump(), "application/json");
      }
      case Op::Ack:
        if (r.method != "POST") return status(405);
        // Erasing an absent key does nothing, so a repeated Ack also gets 204.
        parts.erase(key);
        return status(204);
      case Op::Complete:
        completed.insert(attempt);
        return status(204);
      case Op::Verifying:
        verifying.insert(attempt);
        return status(204);
      case Op::Status:
        return status(200,
                      nlohmann::json{{"complete", completed.count(attempt) > 0},
                                     {"verifying", verifying.count(attempt) > 0}}
                          .dump(),
                      "application/json");
      default:
        return status(500);
    }
  }

  ScriptedResponse signedPut(const RecordedRequest& r);

  ScriptedResponse object(const RecordedRequest& r) {
    if (auto s = scripted(Op::Object)) return *s;
    std::string rest = r.path.substr(std::string("/objects/").size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return status(404);
    std::string attempt = rest.substr(0, slash);
    auto index = number(rest.substr(slash + 1));
    auto sig = queryValue(r.query, "sig");
    auto hop = queryValue(r.query, "hop");
    if (!index || !sig || !hop) return status(403);
    std::lock_guard lk(mu);
    auto sigN = number(*sig);
    auto hopN = number(*hop);
    // With three URLs signed, ExpireSignedURLs sets the mark to 3: sig=3 is refused and the next
    // one, sig=4, passes.
    if (!sigN || !hopN || static_cast<uint64_t>(*sigN) <= expiredBelow) return status(403, "<Error>expired</Error>");
    // The hop travels in the URL, so no chain state is kept here. With redirects at 2, hops 0 and
    // 1 are sent on and hop 2 gets the part. Each redirect is signed anew.
    if (*hopN < redirects) {
      ScriptedResponse red = status(302);
      red.headers.emplace_back("Location", signedURL(attempt, *index, static_cast<int>(*hopN) + 1));
      return red;
    }
    auto it = parts.find({attempt, *index});
    if (it == parts.end()) return status(404);
    return status(200, it->second, "application/octet-stream");
  }
};

ScriptedResponse TransferServiceDouble::Impl::signedPut(const RecordedRequest& r) {
  if (auto s = scripted(Op::SignedPut)) return *s;
  if (r.method != "PUT") return status(405);
  SignedPut p;
  p.host = r.Header("Host").value_or("");
  p.path = r.path;
  p.query = r.query;
  p.headers = r.headers;
  p.size = r.body.size();
  // Hashed before mu is taken, so a large body does not hold up other requests.
  p.sha256 = Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(r.body.data()), r.body.size()));
  std::lock_guard lk(mu);
  signedPuts.push_back(p);
  if (keepSignedBodies) signedObjects[{r.path, queryValue(r.query, "partNumber").value_or("")}] = r.body;
  return status(200);
}

std::unique_ptr<TransferServiceDouble> TransferServiceDouble::Start(std::string* why) {
  auto server = ProductServer::StartNamed(
      {"*.oss-test-1.bucket-store.test", "tos-test-1.object-store.test", "*.tos-test-1.object-store.test"},
      ListenMode::Https, why);
  if (!server) return nullptr;
  std::unique_ptr<TransferServiceDouble> d(new TransferServiceDouble());
  d->impl_ = std::make_shared<Impl>();
  d->impl_->port = server->port();
  // Parts are a little over 8 MiB; the double keeps them, the record does not.
  server->SetBodyLimit(64 << 20);
  server->SetRecordBodies(false);
  // The routes hold Impl weakly and take a strong reference only while handling a request; once
  // Impl is gone they answer 503.
  std::weak_ptr<Impl> weak = d->impl_;
  server->RoutePrefix("/api/transfer/cloud/", [weak](const RecordedRequest& r) {
    auto im = weak.lock();
    return im ? im->service(r) : Impl::status(503);
  });
  server->RoutePrefix("/objects/", [weak](const RecordedRequest& r) {
    auto im = weak.lock();
    return im ? im->object(r) : Impl::status(503);
  });
  server->RoutePrefix("/offline/", [weak](const RecordedRequest& r) {
    auto im = weak.lock();
    return im ? im->signedPut(r) : Impl::status(503);
  });
  d->server_ = std::move(server);
  return d;
}

// server_ is declared before impl_, so by default it would be destroyed after it. The reset takes
// the server down first, while Impl still exists.
TransferServiceDouble::~TransferServiceDouble() { server_.reset(); }

std::string TransferServiceDouble::baseURL() const { return server_->httpsURL(""); }
std::string TransferServiceDouble::priorityOrigin() const { return "localhost:" + std::to_string(server_->port()); }
const std::string& TransferServiceDouble::caFile() const { return server_->caFile(); }
std::vector<std::string> TransferServiceDouble::connectTo() const {
  return {":443:127.0.0.1:" + std::to_string(server_->port())};
}

void TransferServiceDouble::SetTokens(std::vector<std::string> tokens) {
  std::lock_guard lk(impl_->mu);
  impl_->tokens = {tokens.begin(), tokens.end()};
}

// Adds behind answers already queued for op; a times of zero or less adds nothing.
void TransferServiceDouble::Push(Op op, ScriptedResponse r, int times) {
  std::lock_guard lk(impl_->mu);
  for (int i = 0; i < times; ++i) impl_->scripts[op].push_back(r);
}

void TransferServiceDouble::SetProgress(std::optional<int64_t> progress) {
  std::lock_guard lk(impl_->mu);
  impl_->progress = progress;
}

void TransferServiceDouble::ExpireSignedURLs() {
  std::lock_guard lk(impl_->mu);
  impl_->expiredBelow = impl_->signatures;
}

void TransferServiceDouble::SetRedirects(int n) {
  std::lock_guard lk(impl_->mu);
  impl_->redirects = n;
}

void TransferServiceDouble::SetObjectHost(std::string host) {
  std::lock_guard lk(impl_->mu);
  impl_->objectHost = std::move(host);
}

void TransferServiceDouble::SetAddressOverride(std::optional<std::string> url) {
  std::lock_guard lk(impl_->mu);
  impl_->addressOverride = std::move(url);
}

void TransferServiceDouble::SetVerifying(const std::string& attempt, bool on) {
  std::lock_guard lk(impl_->mu);
  if (on) {
    impl_->verifying.insert(attempt);
  } else {
    impl_->verifying.erase(attempt);
  }
}

bool TransferServiceDouble::Completed(const std::string& attempt) const {
  std::lock_guard lk(impl_->mu);
  return impl_->completed.count(attempt) > 0;
}

size_t TransferServiceDouble::StoredParts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->parts.size();
}

std::optional<std::string> TransferServiceDouble::Part(const std::string& attempt, int64_t index) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->parts.find({attempt, index});
  if (it == impl_->parts.end()) return std::nullopt;
  return it->second;
}

// Stores directly, without a request: storedBytes grows as with a PUT, but Count(Op::Put) does
// not.
void TransferServiceDouble::StorePart(const std::string& attempt, int64_t index, std::string sealed) {
  std::lock_guard lk(impl_->mu);
  impl_->storedBytes += static_cast<int64_t>(sealed.size());
  impl_->parts[{attempt, index}] = std::move(sealed);
}

size_t TransferServiceDouble::Count(Op op) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(op);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<TransferServiceDouble::SignedPut> TransferServiceDouble::SignedPuts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->signedPuts;
}

// Applies to later PUTs only; bodies already kept stay available.
void TransferServiceDouble::SetKeepSignedBodies(bool keep) {
  std::lock_guard lk(impl_->mu);
  impl_->keepSignedBodies = keep;
}

std::optional<std::string> TransferServiceDouble::SignedObject(const std::string& path,
                                                              const std::string& partNumber) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->signedObjects.find({path, partNumber});
  if (it == impl_->signedObjects.end()) return std::nullopt;
  return it->second;
}

}  // namespace pelorvane::testing
